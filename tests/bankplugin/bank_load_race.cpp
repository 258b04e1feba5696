// bank-load-race SERIAL DELAY-US: one process as a browser bridge can make it. librnbsQVTK72.so
// is loaded (its constructors initialise libW5P11_RNB); a thread then lists the certificates of
// the key SERIAL through it (getAllCertDN: its first PKCS#11 calls in the process), while the
// main thread, DELAY-US microseconds after that thread began, loads librnbsQVTK73.so (whose
// constructors call C_Initialize while the dynamic loader's lock is held). Both builds are
// loaded by path, RTLD_LOCAL. Exits 0 once both ends were reached, 1 with the failing step.
// Test equipment, never installed.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: bank-load-race SERIAL DELAY-US");
  std::string serial = argv[1];
  const long delay = std::strtol(argv[2], nullptr, 10);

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
