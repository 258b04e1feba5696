// bank-load-race SERIAL DELAY-US [MODE]: one process as a browser bridge, or as a PKCS#11
// application beside one, can make it: a thread's first calls into libW5P11_RNB while the main
// thread loads a build of the bank plug-in, whose constructors call C_Initialize while the dynamic
// loader's lock is held.
//
// MODE list (the default): librnbsQVTK72.so is loaded; a thread then lists the certificates of the
// key SERIAL through it (getAllCertDN: its first PKCS#11 calls in the process), while the main
// thread, DELAY-US microseconds after that thread began, loads librnbsQVTK73.so.
//
// MODE CALL:BESIDE: libW5P11_RNB.so alone is loaded. CALL is the thread's first call of the
// process or of the thread: init (C_Initialize), or, after the main thread initialised the library
// and opened a session on the first slot, login (C_Login with the user PIN), search (a search of
// the certificates) or sign (C_SignInit and C_Sign with the first private key, the session logged
// in). BESIDE is what the main thread loads meanwhile: 72 (librnbsQVTK72.so), 73, both (the one,
// then the other), or finalize (librnbsQVTK72.so while the thread ends with C_Finalize). A
// DELAY-US of 0 or more starts the load that long after the thread's call; a negative one starts
// the call that long after the load began (inside the load while it lasts).
//
// Libraries are loaded by path, RTLD_LOCAL. Exits 0 once both ends were reached, 1 with the
// failing step. Test equipment, never installed.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <p11-kit/pkcs11.h>

#include "KavroPaths.h"
#include "test_provisioning.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "bank-load-race: %s\n", what.c_str());
  return 1;
}

void* Load(const char* file) {
  return ::dlopen((std::string(KavroPaths::kInstallDir) + file).c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The two ends of a round: the thread's call and the main thread's load, the later one started
// |delay| microseconds after the earlier.
class Race {
 public:
  explicit Race(long delayUs) : m_delay(delayUs) {}

  template <typename Call, typename LoadStep>
  void Run(Call call, LoadStep load) {
    std::thread caller([&] {
      m_started = true;
      while (!m_go) std::this_thread::yield();
      if (m_delay < 0) std::this_thread::sleep_for(std::chrono::microseconds(-m_delay));
      call();
    });
    while (!m_started) std::this_thread::yield();
    m_go = true;
    if (m_delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(m_delay));
    load();
    caller.join();
  }

 private:
  long m_delay;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_go{false};
};

// What the main thread has ready before the race: the library, its list and a session.
struct Prepared {
  CK_FUNCTION_LIST_PTR list = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE privateKey = 0;
};

CK_RV Login(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session) {
  std::string pin = rnbtest::provisioning::kDefaultUserPin;
  return list->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
}

// The first object of a class in the session; CKR_OK with *found 0 when there is none.
CK_RV FindFirst(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                CK_OBJECT_HANDLE* found) {
  CK_ATTRIBUTE t = {CKA_CLASS, &objectClass, sizeof(objectClass)};
  CK_RV rv = list->C_FindObjectsInit(session, &t, 1);
  if (rv != CKR_OK) return rv;
  CK_ULONG n = 0;
  *found = 0;
  rv = list->C_FindObjects(session, found, 1, &n);
  const CK_RV final = list->C_FindObjectsFinal(session);
  return rv != CKR_OK ? rv : final;
}

// The session on the first slot, logged in with the first private key for sign.
int Prepare(CK_FUNCTION_LIST_PTR list, const std::string& call, Prepared* p) {
  p->list = list;
  if (call == "init") return 0;
  if (list->C_Initialize(nullptr) != CKR_OK) return Fail("C_Initialize before the race");
  CK_SLOT_ID slot = 0;
  CK_ULONG count = 1;
  if (list->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count == 0)
    return Fail("no slot");
  if (list->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                          &p->session) != CKR_OK)
    return Fail("C_OpenSession");
  if (call != "sign") return 0;
  if (Login(list, p->session) != CKR_OK) return Fail("C_Login before the race");
  if (FindFirst(list, p->session, CKO_PRIVATE_KEY, &p->privateKey) != CKR_OK || p->privateKey == 0)
    return Fail("no private key");
  return 0;
}

// The thread's call; CKR_OK when it did what it should.
CK_RV FirstCall(const Prepared& p, const std::string& call) {
  if (call == "init") return p.list->C_Initialize(nullptr);
  if (call == "login") return Login(p.list, p.session);
  if (call == "search") {
    CK_OBJECT_HANDLE cert = 0;
    const CK_RV rv = FindFirst(p.list, p.session, CKO_CERTIFICATE, &cert);
    return rv == CKR_OK && cert == 0 ? CKR_GENERAL_ERROR : rv;
  }
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_RV rv = p.list->C_SignInit(p.session, &m, p.privateKey);
  if (rv != CKR_OK) return rv;
  unsigned char data[] = "pay 10.00 to account 6222 0000 1111";
  unsigned char signature[512];
  CK_ULONG n = sizeof(signature);
  rv = p.list->C_Sign(p.session, data, sizeof(data) - 1, signature, &n);
  return rv == CKR_OK && n == 0 ? CKR_GENERAL_ERROR : rv;
}

int SessionRace(const std::string& call, const std::string& beside, long delay) {
  void* p11 = Load(KavroPaths::kP11Library);
  if (p11 == nullptr) return Fail(std::string("PKCS#11 library: ") + ::dlerror());
  auto* getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(p11, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR list = nullptr;
  if (getList == nullptr || getList(&list) != CKR_OK) return Fail("no function list");
  Prepared prepared;
  if (const int failed = Prepare(list, call, &prepared); failed != 0) return failed;

  CK_RV called = CKR_GENERAL_ERROR, finalized = CKR_OK;
  void* first = nullptr;
  void* second = nullptr;
  Race(delay).Run(
      [&] {
        called = FirstCall(prepared, call);
        if (beside == "finalize") finalized = list->C_Finalize(nullptr);
      },
      [&] {
        first = Load(beside == "73" ? KavroPaths::kBankPlugin73 : KavroPaths::kBankPlugin72);
        second = beside == "both" ? Load(KavroPaths::kBankPlugin73) : first;
      });
  if (first == nullptr || second == nullptr) return Fail(std::string("bank build: ") + ::dlerror());
  if (called != CKR_OK) return Fail(call + " answered " + std::to_string(called));
  if (finalized != CKR_OK) return Fail("C_Finalize answered " + std::to_string(finalized));
  std::printf("%s beside %s\n", call.c_str(), beside.c_str());
  return 0;
}

int ListRace(std::string serial, long delay) {
  void* first = Load(KavroPaths::kBankPlugin72);
  if (first == nullptr) return Fail(std::string("first build: ") + ::dlerror());
  using AllCertDN = int(char*, char*, int*);
  auto* list = reinterpret_cast<AllCertDN*>(::dlsym(first, "getAllCertDN"));
  if (list == nullptr) return Fail("first build: no getAllCertDN");
  int listed = -1;
  void* second = nullptr;
  Race(delay).Run(
      [&] {
        char out[1024];
        int length = sizeof(out);
        listed = list(&serial[0], out, &length);
      },
      [&] { second = Load(KavroPaths::kBankPlugin73); });
  if (second == nullptr) return Fail(std::string("second build: ") + ::dlerror());
  std::printf("listed %d\n", listed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return Fail("usage: bank-load-race SERIAL DELAY-US [MODE]");
  const long delay = std::strtol(argv[2], nullptr, 10);
  const std::string mode = argc == 4 ? argv[3] : "list";
  if (mode == "list") return ListRace(argv[1], delay);
  const std::size_t colon = mode.find(':');
  const std::string call = mode.substr(0, colon);
  const std::string beside = colon == std::string::npos ? "" : mode.substr(colon + 1);
  if ((call != "init" && call != "login" && call != "search" && call != "sign") ||
      (beside != "72" && beside != "73" && beside != "both" && beside != "finalize"))
    return Fail("unknown mode " + mode);
  return SessionRace(call, beside, delay);
}
