// The library frame in process (no key): the function list, initialisation as a nesting count,
// C_GetInfo, the error map, the session table's state machine, the trace's leave lines and what
// never reaches it, threads and fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "KavroP11.h"
#include "KavroPaths.h"
#include "P11Frame.h"
#include "SessionTable.h"
#include "other_user.h"

namespace {

CK_FUNCTION_LIST_PTR List() {
  CK_FUNCTION_LIST_PTR list = nullptr;
  EXPECT_EQ(C_GetFunctionList(&list), CKR_OK);
  return list;
}

std::string TraceText() {
  std::ifstream in(KavroPaths::kP11TraceFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the library initialised once; finalises whatever a test left.
class Entry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(C_Initialize(nullptr), CKR_OK); }
  void TearDown() override {
    while (C_Finalize(nullptr) == CKR_OK) {
    }
  }
};

// First in the file: the process's first sessions.
TEST_F(Entry, SessionHandlesCountFrom101AndAreNeverReused) {
  CK_SESSION_HANDLE a = 0, b = 0, c = 0;
  ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &a), CKR_OK);
  ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &b), CKR_OK);
  EXPECT_EQ(a, 101u);
  EXPECT_EQ(b, 102u);
  ASSERT_EQ(C_CloseSession(a), CKR_OK);
  ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &c), CKR_OK);
  EXPECT_EQ(c, 103u);
  // Not reset by the last finalisation either.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &c), CKR_OK);
  EXPECT_EQ(c, 104u);
}

TEST(EntryList, OffsetsBeforeInitialisation) {
  CK_FUNCTION_LIST_PTR list = List();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->version.major, 1);
  EXPECT_EQ(list->version.minor, 0);
  EXPECT_EQ(list->C_Initialize, &C_Initialize);
  EXPECT_EQ(list->C_GetFunctionList, &C_GetFunctionList);
  EXPECT_EQ(list->C_WaitForSlotEvent, &C_WaitForSlotEvent);
  const auto* bytes = reinterpret_cast<const unsigned char*>(list);
  const auto* ex = reinterpret_cast<const CK_FUNCTION_LIST_EX*>(list);
  for (std::size_t at : {552u, 560u, 568u}) {
    void* entry = nullptr;
    std::memcpy(&entry, bytes + at, sizeof(entry));
    EXPECT_NE(entry, nullptr) << at;
  }
  EXPECT_EQ(reinterpret_cast<const void*>(bytes + 552), reinterpret_cast<const void*>(&ex->C_SignPKCS7));
  // Every standard entry is there (those still being built answer CKR_FUNCTION_NOT_SUPPORTED).
  for (std::size_t at = 8; at < 552; at += 8) {
    void* entry = nullptr;
    std::memcpy(&entry, bytes + at, sizeof(entry));
    EXPECT_NE(entry, nullptr) << at;
  }
  EXPECT_EQ(list->C_CreateObject(101, nullptr, 0, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

TEST(EntryInit, NestingAndArguments) {
  CK_INFO info;
  EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK) << "nested, never ALREADY_INITIALIZED";
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(C_GetInfo(&info), CKR_OK) << "still initialised";
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  int dummy = 0;
  EXPECT_EQ(C_Finalize(&dummy), CKR_ARGUMENTS_BAD);

  // Callbacks: none or all four (with or without CKF_OS_LOCKING_OK); 1 to 3 are refused and
  // change nothing; pReserved must be null.
  auto create = [](void**) -> CK_RV { return CKR_OK; };
  auto other = [](void*) -> CK_RV { return CKR_OK; };
  const struct {
    int callbacks;  // bits: create, destroy, lock, unlock
    CK_FLAGS flags;
    bool reserved;
    CK_RV rv;
  } cases[] = {
      {0, 0, false, CKR_OK},          {0, CKF_OS_LOCKING_OK, false, CKR_OK},
      {0xF, 0, false, CKR_OK},        {0xF, CKF_OS_LOCKING_OK, false, CKR_OK},
      {0x4, 0, false, CKR_ARGUMENTS_BAD}, {0x3, CKF_OS_LOCKING_OK, false, CKR_ARGUMENTS_BAD},
      {0x7, 0, false, CKR_ARGUMENTS_BAD}, {0, 0, true, CKR_ARGUMENTS_BAD},
  };
  for (const auto& c : cases) {
    CK_C_INITIALIZE_ARGS args;
    std::memset(&args, 0, sizeof(args));
    args.flags = c.flags;
    if (c.callbacks & 1) args.CreateMutex = create;
    if (c.callbacks & 2) args.DestroyMutex = other;
    if (c.callbacks & 4) args.LockMutex = other;
    if (c.callbacks & 8) args.UnlockMutex = other;
    if (c.reserved) args.pReserved = &dummy;
    EXPECT_EQ(C_Initialize(&args), c.rv) << c.callbacks;
    EXPECT_EQ(C_GetInfo(&info), c.rv == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED)
        << c.callbacks << ": the count moves only on success";
    if (c.rv == CKR_OK) {
      EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    }
  }
}

TEST_F(Entry, InfoTextsArePadded) {
  CK_INFO info;
  std::memset(&info, 0xEE, sizeof(info));
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
            "Quorvant Corporation" + std::string(12, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
            "Cryptoki Library" + std::string(16, ' '));
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.libraryVersion.major, 2);
  EXPECT_EQ(info.libraryVersion.minor, 0);
}

TEST(EntryErrors, TableOfTokenCodes) {
  const struct {
    std::uint32_t code;
    CK_RV rv;
  } cases[] = {
      {0, CKR_OK},
      {0xE0110011, CKR_PIN_INCORRECT},      {0xE011001E, CKR_PIN_INCORRECT},
      {0xE011001F, CKR_PIN_INCORRECT},      {0xE0E063C1, CKR_PIN_INCORRECT},
      {0xE0E063CF, CKR_PIN_INCORRECT},      {0xE0E063C0, CKR_PIN_LOCKED},
      {0xE0110010, CKR_PIN_LOCKED},         {0xE0E06983, CKR_PIN_LOCKED},
      {0xFFFFFF9C, CKR_FUNCTION_CANCELED},  {0x8010002E, CKR_DEVICE_REMOVED},
      {0xE0110001, CKR_ARGUMENTS_BAD},      {0xE0110003, CKR_FUNCTION_NOT_SUPPORTED},
      {0xE0110004, CKR_DEVICE_MEMORY},      {0xE0110005, CKR_PIN_INVALID},
      {0xE011000F, CKR_DEVICE_ERROR},       {0xE0110050, CKR_MECHANISM_INVALID},
      {0xE0110051, CKR_SIGNATURE_INVALID},  {0xE0110052, CKR_OBJECT_HANDLE_INVALID},
      {0xE0110053, CKR_FUNCTION_FAILED},    {0xE0110054, CKR_OPERATION_NOT_INITIALIZED},
      {0xE0110055, CKR_BUFFER_TOO_SMALL},   {0xE0110056, CKR_ENCRYPTED_DATA_INVALID},
      {0xE0110057, CKR_DATA_LEN_RANGE},     {0xE0110058, CKR_HOST_MEMORY},
      {0xE0110059, CKR_ATTRIBUTE_TYPE_INVALID}, {0xE0110060, CKR_DEVICE_MEMORY},
      {0xE0110062, CKR_NO_EVENT},           {0xE0E06931, CKR_SIGNATURE_INVALID},
      // A key connection the daemon ended, the key still there: not a removed key.
      {0xE0110063, CKR_DEVICE_ERROR},
      // The key initialised (emptied) without its new user PIN.
      {0xE0110064, CKR_USER_PIN_NOT_INITIALIZED},
      {0xE0E06B00, CKR_DEVICE_MEMORY},      {0xE0E06A80, CKR_DATA_INVALID},
      {0xE0E06982, CKR_USER_NOT_LOGGED_IN},  // the user PIN not verified for this user
      // Codes the table does not name: a data error (unlike the direct token layer's table).
      {0xE0110002, CKR_DATA_INVALID},       {0xE0110007, CKR_DATA_INVALID},
      {0xE0110061, CKR_DATA_INVALID},       {0xE011FFFF, CKR_DATA_INVALID},
      {0xE0110020, CKR_DATA_INVALID},       {1, CKR_DATA_INVALID},
  };
  for (const auto& c : cases)
    EXPECT_EQ(X_ErrToP11ErrConvert(static_cast<std::int32_t>(c.code)), c.rv) << std::hex << c.code;
}

// The session table's state machine as a table of steps on one slot.
TEST_F(Entry, SessionStatesMoveTogether) {
  using P11::HS_Login;
  using P11::HS_Logout;
  CK_SESSION_HANDLE ro = 0, rw = 0, other = 0;
  ASSERT_EQ(C_OpenSession(5, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  ASSERT_EQ(C_OpenSession(5, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
  ASSERT_EQ(C_OpenSession(6, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &other),
            CKR_OK);
  auto state = [](CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info = {};
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    return info.state;
  };
  const struct {
    const char* step;
    CK_RV (*run)(CK_SESSION_HANDLE, CK_SESSION_HANDLE);
    CK_RV rv;
    CK_STATE roState, rwState;
  } steps[] = {
      {"opened", [](CK_SESSION_HANDLE, CK_SESSION_HANDLE) { return CKR_OK; }, CKR_OK,
       CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION},
      {"SO login with a RO session", [](CK_SESSION_HANDLE, CK_SESSION_HANDLE w) {
         return HS_Login(w, CKU_SO, nullptr, 0); }, CKR_SESSION_READ_ONLY_EXISTS,
       CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION},
      {"user login through RW", [](CK_SESSION_HANDLE, CK_SESSION_HANDLE w) {
         return HS_Login(w, CKU_USER, nullptr, 0); }, CKR_OK,
       CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS},
      {"login again", [](CK_SESSION_HANDLE r, CK_SESSION_HANDLE) {
         return HS_Login(r, CKU_USER, nullptr, 0); }, CKR_USER_ALREADY_LOGGED_IN,
       CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS},
      {"logout", [](CK_SESSION_HANDLE r, CK_SESSION_HANDLE) { return HS_Logout(r); }, CKR_OK,
       CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION},
      {"logout again", [](CK_SESSION_HANDLE r, CK_SESSION_HANDLE) { return HS_Logout(r); },
       CKR_USER_NOT_LOGGED_IN, CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION},
      {"user login through RO", [](CK_SESSION_HANDLE r, CK_SESSION_HANDLE) {
         return HS_Login(r, CKU_USER, nullptr, 0); }, CKR_OK,
       CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS},  // each by its own RW flag
      {"bad user type", [](CK_SESSION_HANDLE r, CK_SESSION_HANDLE) {
         HS_Logout(r);
         return HS_Login(r, 7, nullptr, 0); }, CKR_USER_TYPE_INVALID,
       CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION},
  };
  for (const auto& s : steps) {
    std::lock_guard<std::recursive_mutex> lock(P11::LibraryMutex());
    EXPECT_EQ(s.run(ro, rw), s.rv) << s.step;
    EXPECT_EQ(state(ro), s.roState) << s.step;
    EXPECT_EQ(state(rw), s.rwState) << s.step;
    EXPECT_EQ(state(other), CKS_RW_PUBLIC_SESSION) << s.step << ": another slot";
  }
  // SO: only with every session RW; a RO open then is refused, a RW open joins in state 4.
  ASSERT_EQ(C_CloseSession(ro), CKR_OK);
  ASSERT_EQ(HS_Login(rw, CKU_SO, nullptr, 0), CKR_OK);
  CK_SESSION_HANDLE more = 0;
  EXPECT_EQ(C_OpenSession(5, CKF_SERIAL_SESSION, nullptr, nullptr, &more),
            CKR_SESSION_READ_WRITE_SO_EXISTS);
  ASSERT_EQ(C_OpenSession(5, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &more), CKR_OK);
  EXPECT_EQ(state(more), CKS_RW_SO_FUNCTIONS);
  // Closing every session of the slot forgets its login; none left: CKR_SLOT_ID_INVALID.
  EXPECT_EQ(C_CloseAllSessions(5), CKR_OK);
  EXPECT_EQ(C_CloseAllSessions(5), CKR_SLOT_ID_INVALID);
  ASSERT_EQ(C_OpenSession(5, CKF_SERIAL_SESSION, nullptr, nullptr, &more), CKR_OK);
  EXPECT_EQ(state(more), CKS_RO_PUBLIC_SESSION);
}

// The shared session goes back to every open that asks for it (the bank plug-in's flags); an
// application's ordinary open gets a session of its own beside it.
TEST_F(Entry, SharedSessionIsHandedBack) {
  CK_SESSION_HANDLE shared = 0, again = 0, own = 0;
  ASSERT_EQ(C_OpenSession(3, 0x80010006, nullptr, nullptr, &shared), CKR_OK);
  ASSERT_EQ(
      C_OpenSession(3, CKF_SERIAL_SESSION | CKF_KAVRO_SHARED_SESSION, nullptr, nullptr, &again),
      CKR_OK);
  EXPECT_EQ(again, shared);
  ASSERT_EQ(C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &own), CKR_OK);
  EXPECT_NE(own, shared);
  CK_SESSION_INFO info;
  ASSERT_EQ(C_GetSessionInfo(own, &info), CKR_OK);
  EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_SERIAL_SESSION));
  ASSERT_EQ(C_GetSessionInfo(shared, &info), CKR_OK);
  EXPECT_EQ(info.flags, 0x80010006u);
  EXPECT_EQ(C_OpenSession(3, CKF_RW_SESSION, nullptr, nullptr, &again),
            CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  CK_BYTE_PTR none = nullptr;
  CK_ULONG len = 0;
  EXPECT_EQ(C_GetOperationState(shared, none, &len), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(Entry, ChecksBeforeTheKey) {
  CK_SESSION_HANDLE ro = 0;
  ASSERT_EQ(C_OpenSession(9, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  CK_UTF8CHAR pin[] = "123456789";
  EXPECT_EQ(C_Login(ro, CKU_USER, pin, 6), CKR_PIN_INCORRECT);
  EXPECT_EQ(C_Login(ro, CKU_USER, pin, 9), CKR_PIN_INCORRECT);
  EXPECT_EQ(C_Login(ro, CKU_USER, nullptr, 0), CKR_PIN_INCORRECT);
  EXPECT_EQ(C_Login(ro, 7, pin, 8), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(C_Login(4242, CKU_USER, pin, 8), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_Logout(ro), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(C_SetPIN(ro, pin, 8, pin, 8), CKR_PIN_INVALID);
  EXPECT_EQ(C_SetPIN(ro, pin, 8, pin, 7), CKR_PIN_LEN_RANGE);
  CK_UTF8CHAR other[] = "87654321";
  EXPECT_EQ(C_SetPIN(ro, pin, 8, other, 8), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(C_InitPIN(ro, pin, 8), CKR_USER_NOT_LOGGED_IN);
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof(label));
  EXPECT_EQ(C_InitToken(9, pin, 8, label), CKR_SESSION_EXISTS);
  CK_MECHANISM_INFO mi;
  EXPECT_EQ(C_GetMechanismInfo(9, CKM_SHA224, &mi), CKR_MECHANISM_INVALID);
  CK_MECHANISM_TYPE types[32];
  CK_ULONG count = 32;
  EXPECT_EQ(C_GetMechanismList(9, types, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 33u);
}

TEST_F(Entry, LeaveLinesAndNothingSecretInTheTrace) {
  CK_SESSION_HANDLE ro = 0;
  ASSERT_EQ(C_OpenSession(9, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  CK_UTF8CHAR pin[] = "40183725";
  C_Login(ro, CKU_USER, pin, 8);  // no key: fails in the token layer
  EXPECT_EQ(C_CloseSession(4242), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_CloseAllSessions(77), CKR_SLOT_ID_INVALID);
  unsigned char secret[] = {0x5A, 0xA5, 0x3C, 0xC3, 0x96, 0x69};
  unsigned char label[] = {'L', 'b', 'l'};
  CK_ATTRIBUTE t[2] = {{CKA_VALUE, secret, sizeof(secret)}, {CKA_LABEL, label, sizeof(label)}};
  P11_LogAttrs("test", t, 2);
  P11_LogAttrsType(t, 2);

  const std::string text = TraceText();
  // A failed lookup leaves with "OK" (only a function's last step records its result).
  EXPECT_NE(text.find("<Function C_CloseSession Leave> OK"), std::string::npos);
  EXPECT_NE(text.find("<Function C_CloseAllSessions Leave> Error!!!=0x3(3)"), std::string::npos);
  EXPECT_NE(text.find("test Template, TYPE:00000011, DATA<6>"), std::string::npos);
  EXPECT_NE(text.find("4C 62 6C"), std::string::npos) << "a label is dumped";
  EXPECT_EQ(text.find("5A A5 3C C3"), std::string::npos) << "a secret value is not";
  EXPECT_NE(text.find("Template[2], TYPE:00000003"), std::string::npos);
  EXPECT_EQ(text.find("40183725"), std::string::npos);
  EXPECT_EQ(text.find("34 30 31 38"), std::string::npos);
}

TEST_F(Entry, EightThreadsOpenUseAndClose) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        CK_SESSION_HANDLE h = 0;
        const CK_SLOT_ID slot = 20 + t % 3;
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
                  CKR_OK);
        CK_SESSION_INFO info;
        ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.slotID, slot);
        ASSERT_EQ(C_CloseSession(h), CKR_OK);
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

// A forked child is uninitialised until its own C_Initialize, and then works, also when a thread
// of its parent held a lock of the library at the fork (here the forking thread itself: a test
// forks only while its process has one thread): rows, nothing held or one lock held across the
// fork, which the child then takes as the library's calls would, within a bounded wait.
TEST_F(Entry, ForkedChildIsUninitialisedUntilItsOwnInitialize) {
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  const struct {
    const char* what;
    void (*hold)();
    void (*release)();
  } rows[] = {
      {"nothing held", [] {}, [] {}},
      {"the library lock", [] { P11::LibraryMutex().lock(); },
       [] { P11::LibraryMutex().unlock(); }},
      {"the search lock", [] { P11::SearchMutex().lock(); }, [] { P11::SearchMutex().unlock(); }},
      {"the shared sessions' lock", [] { P11_LockSharedSession(); },
       [] { P11_UnlockSharedSession(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.hold();
    const pid_t child = rnbtest::ForkOfOneThread();
    if (child == 0) {
      CK_INFO info;
      CK_SESSION_INFO si;
      int failures = 0;
      failures += C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED;
      failures += C_CloseSession(h) != CKR_CRYPTOKI_NOT_INITIALIZED;
      failures += C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED;
      failures += C_Initialize(nullptr) != CKR_OK;
      failures += C_GetInfo(&info) != CKR_OK;
      failures += C_GetSessionInfo(h, &si) != CKR_SESSION_HANDLE_INVALID;  // the parent's
      row.hold();  // taken as its users take it
      row.release();
      failures += C_Finalize(nullptr) != CKR_OK;
      _exit(failures);
    }
    row.release();
    ASSERT_GE(child, 0);
    const int status = rnbtest::WaitForChild(child, std::chrono::seconds(60));
    ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << "the child hung (status " << status << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    CK_SESSION_INFO si;
    EXPECT_EQ(C_GetSessionInfo(h, &si), CKR_OK) << "the parent keeps its session";
  }
}

}  // namespace
