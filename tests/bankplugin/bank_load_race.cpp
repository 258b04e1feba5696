// bank-load-race SERIAL DELAY-US [MODE]: one process as a browser bridge or a PKCS#11 application
// beside one can make it. MODE list (the default): librnbsQVTK72.so is loaded (its constructors
// initialise libW5P11_RNB); a thread then lists the certificates of the key SERIAL through it
// (getAllCertDN: its first PKCS#11 calls in the process), while the main thread, DELAY-US
// microseconds after that thread began, loads librnbsQVTK73.so (whose constructors call
// C_Initialize while the dynamic loader's lock is held). MODE init, init-73, init-both,
// init-finalize: libW5P11_RNB.so alone is loaded, and a thread's C_Initialize (then C_Finalize
// for init-finalize) is the process's first call into it, while the main thread loads
// librnbsQVTK72.so (librnbsQVTK73.so for init-73; the one, then the other for init-both).
// Libraries are loaded by path, RTLD_LOCAL. Exits 0 once both ends were reached, 1 with the
// failing step. Test equipment, never installed.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <p11-kit/pkcs11.h>

#include "KavroPaths.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "bank-load-race: %s\n", what.c_str());
  return 1;
}

void* Load(const char* file) {
  return ::dlopen((std::string(KavroPaths::kInstallDir) + file).c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

// The thread of the init modes: the process's first C_Initialize (and C_Finalize).
int InitRace(const std::string& mode, long delay) {
  void* p11 = Load(KavroPaths::kP11Library);
  if (p11 == nullptr) return Fail(std::string("PKCS#11 library: ") + ::dlerror());
  auto* initialize = reinterpret_cast<CK_C_Initialize>(::dlsym(p11, "C_Initialize"));
  auto* finalize = reinterpret_cast<CK_C_Finalize>(::dlsym(p11, "C_Finalize"));
  if (initialize == nullptr || finalize == nullptr) return Fail("PKCS#11 library: no C_Initialize");
  std::atomic<bool> started{false};
  CK_RV initialized = CKR_GENERAL_ERROR, finalized = CKR_OK;
  std::thread caller([&] {
    started = true;
    initialized = initialize(nullptr);
    if (mode == "init-finalize") finalized = finalize(nullptr);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::microseconds(delay));
  void* first = Load(mode == "init-73" ? KavroPaths::kBankPlugin73 : KavroPaths::kBankPlugin72);
  void* second = mode == "init-both" ? Load(KavroPaths::kBankPlugin73) : first;
  caller.join();
  if (first == nullptr || second == nullptr) return Fail(std::string("bank build: ") + ::dlerror());
  if (initialized != CKR_OK || finalized != CKR_OK) return Fail("C_Initialize or C_Finalize");
  std::printf("initialised\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return Fail("usage: bank-load-race SERIAL DELAY-US [MODE]");
  std::string serial = argv[1];
  const long delay = std::strtol(argv[2], nullptr, 10);
  const std::string mode = argc == 4 ? argv[3] : "list";
  if (mode == "init" || mode == "init-73" || mode == "init-both" || mode == "init-finalize")
    return InitRace(mode, delay);
  if (mode != "list") return Fail("unknown mode " + mode);

  void* first = Load(KavroPaths::kBankPlugin72);
  if (first == nullptr) return Fail(std::string("first build: ") + ::dlerror());
  using AllCertDN = int(char*, char*, int*);
  auto* list = reinterpret_cast<AllCertDN*>(::dlsym(first, "getAllCertDN"));
  if (list == nullptr) return Fail("first build: no getAllCertDN");

  std::atomic<bool> started{false};
  int listed = -1;
  std::thread caller([&] {
    started = true;
    char out[1024];
    int length = sizeof(out);
    listed = list(&serial[0], out, &length);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::microseconds(delay));
  void* second = Load(KavroPaths::kBankPlugin73);
  caller.join();
  if (second == nullptr) return Fail(std::string("second build: ") + ::dlerror());
  std::printf("listed %d\n", listed);
  return 0;
}
