// The Cryptoki frame end to end: libW5P11_RNB and libW5Token_RNB as shipped, the installed
// ZizeWatch and simulated keys; pkcs11-tool and p11tool load the installed library as any
// application does. Paths that need token-API functions the token library does not offer yet
// skip with a message until it does.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KavroP11.h"
#include "KavroPaths.h"
#include "P11Daemon.h"
#include "ScriptedPinpadDaemon.h"
#include "key_state.h"
#include "other_user.h"
#include "test_provisioning.h"
#include "test_time.h"
#include "thread_wait.h"

namespace {

using rnbtest::Occurrences;
using rnbtest::Peer;

const std::string kModule = rnbtest::InstalledP11Module();

using Frame = rnbtest::P11DaemonTest;

TEST_F(Frame, SlotsTokensAndMechanisms) {
  CK_ULONG count = 9;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 0u) << "no key";
  const CK_SLOT_ID a = Plug("a", {{"user_pin.max", "6"}, {"user_pin.left", "1"}});
  const CK_SLOT_ID b = Plug("b");
  CK_SLOT_ID list[4] = {};
  count = 1;
  EXPECT_EQ(C_GetSlotList(CK_TRUE, list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  count = 4;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, list, &count), CKR_OK);
  ASSERT_EQ(count, 2u);

  CK_SLOT_INFO slot;
  ASSERT_EQ(C_GetSlotInfo(a, &slot), CKR_OK);
  EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(slot.slotDescription), 64),
            "Kavro" + std::string(59, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(slot.manufacturerID), 32),
            "Quorvant Corporation" + std::string(12, ' '));
  EXPECT_EQ(slot.hardwareVersion.major, 1);
  EXPECT_EQ(slot.firmwareVersion.minor, 0);

  Open(a);
  Open(a, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  CK_TOKEN_INFO token;
  ASSERT_EQ(C_GetTokenInfo(a, &token), CKR_OK);
  EXPECT_EQ(token.ulSessionCount, 2u);
  EXPECT_EQ(token.ulRwSessionCount, 1u);
  EXPECT_EQ(token.ulMaxSessionCount, 10u);
  EXPECT_EQ(token.ulMaxRwSessionCount, 5u);
  EXPECT_EQ(token.flags & 0x40C, 0x40Cu);
  EXPECT_EQ(token.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY),
            CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY) << "from the key's counters";
  EXPECT_EQ(token.flags & CKF_SO_PIN_LOCKED, 0u) << "not the fixed 0x0040040C";

  CK_MECHANISM_TYPE types[40];
  count = 40;
  ASSERT_EQ(C_GetMechanismList(b, types, &count), CKR_OK);
  EXPECT_EQ(count, 33u);
  CK_MECHANISM_INFO mi;
  ASSERT_EQ(C_GetMechanismInfo(b, CKM_SHA1_RSA_PKCS, &mi), CKR_OK);
  EXPECT_EQ(mi.ulMaxKeySize, 2048u);

  // A pulled key: the slot reads as empty, its token as removed, pInfo untouched.
  Unplug("b", b);
  ASSERT_EQ(C_GetSlotInfo(b, &slot), CKR_OK);
  EXPECT_EQ(slot.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  std::memset(&token, 0xEE, sizeof(token));
  EXPECT_EQ(C_GetTokenInfo(b, &token), CKR_DEVICE_REMOVED);
  EXPECT_EQ(token.label[0], 0xEE);
}

TEST_F(Frame, LoginWithTheKeysPin) {
  SKIP_WITHOUT(KavroT_Login);
  // A key without a button: its PIN verdicts need no PIN pad to confirm them.
  const CK_SLOT_ID slot =
      Plug("k", {{"user_pin.max", "6"}, {"user_pin.left", "6"}, {"confirm", "none"}});
  const CK_SESSION_HANDLE h = Open(slot);
  std::string pin = rnbtest::provisioning::kDefaultUserPin;
  auto* p = reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data());
  ASSERT_EQ(C_Login(h, CKU_USER, p, 8), CKR_OK);
  EXPECT_EQ(C_Login(h, CKU_USER, p, 8), CKR_USER_ALREADY_LOGGED_IN);
  ASSERT_EQ(C_Logout(h), CKR_OK);
  std::string wrong = "00000000";
  EXPECT_EQ(C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(wrong.data()), 8),
            CKR_PIN_INCORRECT);
  CK_SESSION_INFO info;
  ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
  CK_TOKEN_INFO token;
  ASSERT_EQ(C_GetTokenInfo(slot, &token), CKR_OK);
  EXPECT_NE(token.flags & CKF_USER_PIN_COUNT_LOW, 0u) << "a try spent on the key";

  // pkcs11-tool logs in with the right 8-character PIN to list objects (once the library finds
  // them).
  if (::dlsym(RTLD_DEFAULT, "C_FindObjectsInit") != nullptr) {
    const auto [listed, rc] = Peer("pkcs11-tool --module " + kModule + " --slot " +
                                   std::to_string(slot) + " --login --pin " + pin + " -O");
    EXPECT_EQ(rc, 0) << listed;
  }

  // A blocked PIN.
  const CK_SLOT_ID blocked = Plug("b", {{"user_pin.max", "6"}, {"user_pin.left", "0"}});
  EXPECT_EQ(C_Login(Open(blocked), CKU_USER, p, 8), CKR_PIN_LOCKED);
}

// The private data objects labelled args[2] that a search of session s finds after the slot's
// cache was refreshed (so that the search reads the key): how many, or the search's failure.
CK_RV PrivateDataFound(CK_SLOT_ID slot, CK_SESSION_HANDLE s, const std::string& label,
                       CK_ULONG* found) {
  P11_TOKEN_CleanCache(slot, 0);
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_PRIVATE, &yes, 1},
                      {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  CK_RV rv = C_FindObjectsInit(s, t, 2);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE h[4];
  rv = C_FindObjects(s, h, 4, found);
  C_FindObjectsFinal(s);
  return rv;
}

// A customer's program on the key of slot args[0], asked step by step: step 0 opens a session
// and logs in with the PIN args[1] (a keypad key takes it typed on its keypad); step 1 logs in
// again, searches the private objects, stores a private data object labelled args[2] and finds it
// by a search that reads the key again; every later step searches again, the key read again.
// CKR_OK, else the first failure.
RNB_BODY(CustomerOfAKeypadKey) {
  static CK_SESSION_HANDLE s = 0;
  const CK_SLOT_ID slot = static_cast<CK_SLOT_ID>(call.Int(0));
  const std::string label = call.Text(2);
  CK_ULONG found = 0;
  if (call.step > 1) return static_cast<std::uint32_t>(PrivateDataFound(slot, s, label, &found));
  CK_RV rv = CKR_OK;
  if (call.step == 0) {
    rv = C_Initialize(nullptr);
    if (rv == CKR_OK)
      rv = C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
  }
  std::string pin = call.Text(1);
  if (rv == CKR_OK)
    rv = C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
  if (call.step == 0 || rv != CKR_OK) return static_cast<std::uint32_t>(rv);
  // The first private read of the logged-in process.
  rv = PrivateDataFound(slot, s, label, &found);
  if (rv != CKR_OK) return static_cast<std::uint32_t>(rv);
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  const std::string value = "held on the key";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_PRIVATE, &yes, 1},
                      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                      {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
  CK_OBJECT_HANDLE h = 0;
  rv = C_CreateObject(s, t, 5, &h);
  if (rv == CKR_OK) rv = PrivateDataFound(slot, s, label, &found);
  if (rv == CKR_OK && found != 1) rv = CKR_GENERAL_ERROR;
  return static_cast<std::uint32_t>(rv);
}

// Another process of the user logs out of the key of slot args[0].
RNB_BODY(LogsOutOfTheKey) { return KavroT_Logout(static_cast<std::uint32_t>(call.Int(0)), 0); }

// A program on the key of slot args[0] logs in once with the PIN args[1]: C_Login's answer.
RNB_BODY(LogsInOnce) {
  CK_SESSION_HANDLE s = 0;
  CK_RV rv = C_Initialize(nullptr);
  if (rv == CKR_OK)
    rv = C_OpenSession(static_cast<CK_SLOT_ID>(call.Int(0)), CKF_SERIAL_SESSION, nullptr, nullptr,
                       &s);
  std::string pin = call.Text(1);
  if (rv == CKR_OK)
    rv = C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
  C_Finalize(nullptr);
  return static_cast<std::uint32_t>(rv);
}

// A key that takes the PIN on its own keypad asks for it at the login alone: an entry the user
// cancels on the key answers CKR_FUNCTION_CANCELED, one the key ends by its own time-out
// CKR_DEVICE_ERROR (neither spends a try), a wrong one CKR_PIN_INCORRECT. The logged-in
// process's first private read, its private object stored and read back reach the key with no
// second keypad entry and no try spent. A PIN check that fails answers the PIN's own code, never
// CKR_DATA_INVALID: once the user's verified PIN is gone from the key (another process of the
// user logged out), the private read answers CKR_USER_NOT_LOGGED_IN, again with no keypad entry;
// on a key without a keypad, the key's verdicts on the cached PIN at a private read, wrong and
// blocked, answer CKR_PIN_INCORRECT and CKR_PIN_LOCKED, and the PIN no longer held
// CKR_USER_NOT_LOGGED_IN. (The customer is an ordinary user: root passes every per-user check.)
TEST_F(Frame, AKeypadKeyAsksForThePinAtTheLoginAlone) {
  SKIP_WITHOUT(KavroT_Login);
  if (!rnbtest::OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  constexpr uid_t kCustomer = 65532;
  // The customer's own PIN pad daemon polls the keypad's entries (a user's clients reach only
  // their own user's).
  const pinpadsim::ScriptedDaemonProgram customersPinpad(
      SCRIPTED_PINPAD_DAEMON,
      {"--uid", std::to_string(kCustomer), "--fallback", "serve,poll-ms=50"});
  ASSERT_TRUE(customersPinpad.ready());
  const std::string pin = rnbtest::provisioning::kDefaultUserPin;
  const CK_SLOT_ID slot = Plug("kp", {{"keypad", "2"}, {"token.input", "04"},
                                      {"user_pin.max", "6"}, {"user_pin.left", "6"}});
  const auto triesLeft = [&](const std::string& key) {
    return simkey::KeyState::Open(Dir(key))->Setting("user_pin.left");
  };
  rnbtest::BodyOptions customer;
  customer.user = kCustomer;
  // Entries the key ends without a verdict on the PIN.
  const struct {
    const char* press;
    CK_RV code;
  } ended[] = {{"cancel", CKR_FUNCTION_CANCELED}, {"timeout", CKR_DEVICE_ERROR}};
  for (const auto& entry : ended) {
    SCOPED_TRACE(entry.press);
    host.ArmButton("kp", entry.press);
    const std::uint32_t code =
        rnbtest::BodyProcess("LogsInOnce", {std::to_string(slot), pin}, customer).Step();
    if (code == rnbtest::kNoSuchUser) GTEST_SKIP() << "no other user can be taken here";
    EXPECT_EQ(code, entry.code);
    EXPECT_EQ(triesLeft("kp"), "6") << "no try spent";
  }
  const std::size_t entries = Sent("kp", "EB1E01E8");
  rnbtest::BodyProcess program("CustomerOfAKeypadKey", {std::to_string(slot), pin, "kept"},
                               customer);
  // A wrong PIN typed at the login spends a try; the right one logs in.
  host.ArmButton("kp", "ok pin=11111111");
  const std::uint32_t wrong = program.Step(0);
  if (wrong == rnbtest::kNoSuchUser) GTEST_SKIP() << "no other user can be taken here";
  EXPECT_EQ(wrong, CKR_PIN_INCORRECT);
  EXPECT_EQ(triesLeft("kp"), "5");
  host.ArmButton("kp", "ok pin=" + pin);
  EXPECT_EQ(program.Step(1), CKR_OK);
  EXPECT_EQ(Sent("kp", "EB1E01E8"), entries + 2) << "an entry for each login alone";
  EXPECT_EQ(triesLeft("kp"), "6");
  EXPECT_EQ(program.Step(2), CKR_OK) << "found again";
  EXPECT_EQ(rnbtest::BodyProcess("LogsOutOfTheKey", {std::to_string(slot)}, customer).Step(), 0u);
  EXPECT_EQ(program.Step(3), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Sent("kp", "EB1E01E8"), entries + 2) << "no keypad entry for the check";
  EXPECT_EQ(triesLeft("kp"), "6");

  // A key without a keypad: the cached PIN verified again at a private read, and refused there.
  const CK_SLOT_ID k = Plug("k", {{"confirm", "none"}, {"user_pin.max", "6"}, {"user_pin.left", "6"}});
  const CK_SESSION_HANDLE s = Open(k);
  std::string typed = pin;
  const auto login = [&] {
    return C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(typed.data()), typed.size());
  };
  const struct Row {
    const char* what;
    const char* verdict;  // the key's answer to the check's verification
    CK_RV first;          // of the search at it
    CK_RV next;           // of the search after it
  } rows[] = {
      {"a wrong PIN", "63C4", CKR_PIN_INCORRECT, CKR_USER_NOT_LOGGED_IN},
      {"a blocked PIN", "6983", CKR_PIN_LOCKED, CKR_USER_NOT_LOGGED_IN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(login(), CKR_OK);
    host.ArmFault("k", std::string("status match=8420 sw=") + row.verdict);
    CK_ULONG found = 0;
    EXPECT_EQ(PrivateDataFound(k, s, "none", &found), row.first);
    EXPECT_EQ(PrivateDataFound(k, s, "none", &found), row.next);
    EXPECT_EQ(C_Logout(s), CKR_OK);
  }
  ASSERT_EQ(login(), CKR_OK);
  CK_ULONG found = 9;
  EXPECT_EQ(PrivateDataFound(k, s, "none", &found), CKR_OK) << "the PIN good again";
  EXPECT_EQ(found, 0u);
}

// Another process tells that objects were written on the key of slot args[0].
RNB_BODY(AppendsObjectsWritten) {
  _KAVRO_EVENT_INFO ev;
  std::memset(&ev, 0, sizeof(ev));
  ev.EventType = P11T_EVENT_OBJECTS_WRITTEN;
  ev.SlotID = static_cast<std::uint32_t>(call.Int(0));
  return KavroT_AppendEventInfo(0, &ev);
}

TEST_F(Frame, SlotEventsAndTheirSessions) {
  CK_SLOT_ID got = 77;
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &got, nullptr), CKR_NO_EVENT);
  EXPECT_EQ(got, 77u) << "written only for an event";
  const CK_SLOT_ID a = Plug("a");
  const CK_SLOT_ID b = Plug("b");
  // The two arrivals.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(C_WaitForSlotEvent(0, &got, nullptr), CKR_OK);
  EXPECT_EQ(got, b);
  const CK_SESSION_HANDLE onA = Open(a);
  const CK_SESSION_HANDLE onB = Open(b);
  // Another process writes a certificate on b: only b's sessions close.
  ASSERT_EQ(rnbtest::InChild("AppendsObjectsWritten", {std::to_string(b)}), 0u);
  ASSERT_EQ(C_WaitForSlotEvent(0, &got, nullptr), CKR_OK);
  EXPECT_EQ(got, b);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(onB, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_GetSessionInfo(onA, &info), CKR_OK);
}

TEST_F(Frame, FinalizeReleasesAWaiter) {
  CK_RV waited = CKR_OK;
  std::atomic<bool> done{false};
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = rnbtest::ThreadId();
    CK_SLOT_ID slot = 0;
    waited = C_WaitForSlotEvent(0, &slot, nullptr);
    done = true;
  });
  // The wait is under way: its thread waits for the daemon's reply.
  EXPECT_TRUE(rnbtest::WaitUntilPolling(tid, [&] { return done.load(); }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  waiter.join();
  EXPECT_EQ(waited, CKR_NO_EVENT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, rnbtest::Scaled(std::chrono::seconds(10)));
}

// The initialisation is confirmed on the key's button, through the PIN pad daemon's poll.
TEST_F(Frame, InitTokenConfirmedOrRefusedOnTheKey) {
  SKIP_WITHOUT(KavroT_InitToken);
  ASSERT_TRUE(rnbtest::provisioning::WriteProvisionFile());
  // Every confirmation polled (a plain initialisation asks twice: the temporary PIN, then its
  // change to the new one).
  pinpadsim::ScriptedPinpadDaemon pinpad({}, pinpadsim::Step::Serve(50));
  ASSERT_TRUE(pinpad.Start());
  const CK_SLOT_ID slot = Plug("k");
  std::string pin = "40183725";
  std::string label = "Refused label";
  label.resize(32, ' ');
  host.ArmButton("k", "cancel");
  EXPECT_EQ(C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), 8,
                        reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())),
            CKR_FUNCTION_CANCELED);
  CK_TOKEN_INFO token;
  ASSERT_EQ(C_GetTokenInfo(slot, &token), CKR_OK);
  EXPECT_NE(std::string(reinterpret_cast<char*>(token.label), 32), label);
  label = "Confirmed label";
  label.resize(32, ' ');
  host.ArmButton("k", "ok");
  ASSERT_EQ(C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), 8,
                        reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())),
            CKR_OK);
  ASSERT_EQ(C_GetTokenInfo(slot, &token), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.label), 32), label);
  pinpad.Stop();
}

TEST_F(Frame, InitTokenNeedsNoSessionOpen) {
  const CK_SLOT_ID slot = Plug("k");
  Open(slot);
  std::string pin = "12345678";
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof(label));
  EXPECT_EQ(C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), 8, label),
            CKR_SESSION_EXISTS);
}

TEST_F(Frame, Pkcs11ToolAndP11toolReadTheKeys) {
  Plug("a");
  Plug("b");
  const auto [info, rcI] = Peer("pkcs11-tool --module " + kModule + " -I");
  EXPECT_EQ(rcI, 0) << info;
  EXPECT_NE(info.find("Quorvant Corporation"), std::string::npos) << info;
  EXPECT_NE(info.find("Cryptoki Library"), std::string::npos) << info;
  const auto [slots, rcL] = Peer("pkcs11-tool --module " + kModule + " -L");
  EXPECT_EQ(rcL, 0) << slots;
  EXPECT_EQ(Occurrences(slots, "Slot "), 2u) << "a slot per key\n" << slots;
  const auto [mechs, rcM] = Peer("pkcs11-tool --module " + kModule + " -M");
  EXPECT_EQ(rcM, 0) << mechs;
  EXPECT_EQ(Occurrences(mechs, "\n  "), 33u) << mechs;
  const auto [tokens, rcT] = Peer("pkcs11-tool --module " + kModule + " -T");
  EXPECT_EQ(rcT, 0) << tokens;
  const auto [p11tool, rcP] = Peer("p11tool --provider " + kModule + " --list-tokens");
  EXPECT_EQ(rcP, 0) << p11tool;
  EXPECT_NE(p11tool.find("Token 1:"), std::string::npos) << "a token per key\n" << p11tool;
  EXPECT_NE(p11tool.find("Type: Hardware token"), std::string::npos) << p11tool;
}

// A burst of one ordinary user's programs: 20 processes start at once and list the slots and the
// public objects with pkcs11-tool, three times each, while the key's socket holds as many of the
// user's connections as the daemon lets one user keep waiting (and more come): every slot is
// listed with its token and every listing finds one. A connection the daemon turned away at that
// bound is made again by the library, never taken for a key without its token.
TEST_F(Frame, TwentyProcessesOfOneUserListEverySlotWithItsToken) {
  if (!rnbtest::OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  Plug("a");
  Plug("b");
  const std::string dir = "/tmp/p11-burst";
  constexpr int kProcesses = 20;
  constexpr int kRounds = 3;
  // The shells run without the sanitizer runtime that the peers preload (the shell of
  // ThreadSanitizer's runs does not start under it); pkcs11-tool takes it again.
  const std::string tool = "env LD_PRELOAD=\"$RNB_PEER_PRELOAD\" pkcs11-tool --module " + kModule;
  // Each process waits for the start, then lists; its outputs go to files of its own.
  const std::string one = "while [ ! -e " + dir + "/go ]; do sleep 0.01; done; for r in " +
                          "1 2 3; do " + tool + " -L > " + dir + "/L$0.$r 2>&1; echo $? >> " +
                          dir + "/rc; " + tool + " -O > " + dir + "/O$0.$r 2>&1; echo $? >> " +
                          dir + "/rc; done";
  std::string burst = "rm -rf " + dir + " && mkdir -m 777 " + dir + " && for p in $(seq " +
                      std::to_string(kProcesses) +
                      "); do setpriv --reuid=65534 --regid=65534 --clear-groups env -u LD_PRELOAD "
                      "RNB_PEER_PRELOAD=\"$LD_PRELOAD\" sh -c '" + one +
                      "' $p & done; sleep 0.5; touch " + dir + "/go; wait";
  const auto [out, rc] = rnbtest::Peer(burst);
  ASSERT_EQ(rc, 0) << out;
  std::size_t listings = 0;
  for (int p = 1; p <= kProcesses; ++p) {
    for (int r = 1; r <= kRounds; ++r) {
      const std::string at = std::to_string(p) + "." + std::to_string(r);
      const auto [listed, rcL] = rnbtest::Peer("cat " + dir + "/L" + at);
      EXPECT_EQ(Occurrences(listed, "token label"), 2u) << "process " << at << "\n" << listed;
      EXPECT_EQ(Occurrences(listed, "(empty)"), 0u) << listed;
      const auto [objects, rcO] = rnbtest::Peer("cat " + dir + "/O" + at);
      EXPECT_EQ(Occurrences(objects, "No slot with a token"), 0u) << objects;
      EXPECT_EQ(Occurrences(objects, "error"), 0u) << objects;
      ++listings;
    }
  }
  EXPECT_EQ(listings, static_cast<std::size_t>(kProcesses * kRounds));
  const auto [codes, rcC] = rnbtest::Peer("cat " + dir + "/rc");
  EXPECT_EQ(Occurrences(codes, "0\n"), static_cast<std::size_t>(2 * kProcesses * kRounds))
      << codes;
}

TEST_F(Frame, NssAndPyKcs11LoadTheLibrary) {
  Plug("a");
  Plug("b");
  const std::string db = "sql:/tmp/p11-nss-db";
  const auto [made, rcC] = Peer("mkdir -p /tmp/p11-nss-db && modutil -dbdir " + db +
                                " -create -force && modutil -dbdir " + db +
                                " -add rnb -libfile " + kModule + " -force");
  ASSERT_EQ(rcC, 0) << made;
  const auto [listed, rcL] = Peer("modutil -dbdir " + db + " -list rnb");
  EXPECT_EQ(rcL, 0) << listed;
  EXPECT_NE(listed.find("Quorvant Corporation"), std::string::npos) << listed;
  EXPECT_EQ(Occurrences(listed, "  Slot: Kavro"), 2u) << listed;

  const std::string script =
      "import PyKCS11, sys\n"
      "lib = PyKCS11.PyKCS11Lib(); lib.load(sys.argv[1])\n"
      "slots = lib.getSlotList(tokenPresent=True); print('slots', len(slots))\n"
      "print('library', lib.getInfo().libraryDescription.strip())\n"
      "s = lib.openSession(slots[0])\n"
      "for pin in ['123456', '123456789']:\n"
      "  try:\n"
      "    s.login(pin); print('login ok')\n"
      "  except PyKCS11.PyKCS11Error as e:\n"
      "    print('login', e.value)\n";
  const auto [out, rcP] = Peer("/usr/bin/python3 -c \"" + script + "\" " + kModule);
  EXPECT_EQ(rcP, 0) << out;
  EXPECT_NE(out.find("slots 2"), std::string::npos) << out;
  EXPECT_NE(out.find("library Cryptoki Library"), std::string::npos) << out;
  const std::string incorrect = "login " + std::to_string(CKR_PIN_INCORRECT);
  const std::size_t first = out.find(incorrect);
  EXPECT_NE(first, std::string::npos) << "PINs of 6 and 9 characters\n" << out;
  EXPECT_NE(out.find(incorrect, first + 1), std::string::npos) << out;
}

}  // namespace
