// PIN verification through the exports: the key's verdicts as result codes, the daemon's PIN
// cache and which process holds it, keys that keep the user PIN as its digest; against the
// installed ZizeWatch with simulated keys, the scripted PIN pad daemon polling their buttons.
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "KavroPaths.h"
#include "PinpadDaemonTest.h"
#include "SlotPairs.h"
#include "StoreFixture.h"
#include "cache_settings.h"
#include "other_user.h"
#include "peer_command.h"

namespace {

using simkey::Bytes;
namespace prov = rnbtest::provisioning;
using rnbtest::BodyProcess;

constexpr std::uint32_t kUser = KAVROT_USER_USER;
constexpr std::uint32_t kSo = KAVROT_USER_SO;
const std::string kPin = prov::kDefaultUserPin;

std::uint32_t Login(std::uint32_t slot, std::uint32_t userType, const std::string& pin) {
  std::string copy = pin;
  return KavroT_Login(slot, userType, reinterpret_cast<unsigned char*>(&copy[0]),
                      static_cast<std::uint32_t>(copy.size()));
}

std::uint32_t LoginCached(std::uint32_t slot) { return KavroT_Login(slot, kUser, nullptr, 0); }

// The scripted PIN pad daemon as a program of its own, with the token library's KavroT_Login as
// its PIN hook, as the real daemon verifies a typed PIN; its other connections poll buttons.
pinpadsim::ScriptedDaemonProgram PinpadProgram(const std::string& step) {
  return pinpadsim::ScriptedDaemonProgram(
      SCRIPTED_PINPAD_DAEMON, {"--pin-hook", std::string(TOKEN_LIBRARY) + ":KavroT_Login",
                               "--fallback", "serve,poll-ms=50", step});
}

std::string Md5Hex(const std::string& pin) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), digest);
  return simkey::Hex(Bytes(digest, digest + sizeof(digest)));
}

class TokenApiPin : public rnbtest::PinpadDaemonTest {
 protected:
  // The daemon's PIN-cache index of a key (11 11 08: 8 bytes big-endian, then 9000).
  std::uint64_t CacheIndex(std::uint32_t slot) {
    const Bytes reply = rnbtest::KeyExchange(slot, {0x11, 0x11, 0x08});
    std::uint64_t index = 0;
    if (reply.size() < 10) return 0;
    for (int i = 0; i < 8; ++i) index = index << 8 | reply[i];
    return index;
  }
  std::string Setting(const std::string& key, const std::string& name) {
    return simkey::KeyState::Open(Dir(key))->Setting(name);
  }

};

// The key's verdict on a user PIN as KavroT_Login returns it.
TEST_F(TokenApiPin, VerdictsOfTheKey) {
  const struct {
    const char* what;
    const char* left;  // the user PIN's tries left before the login
    const char* press;  // the button script ("" presses OK at the first poll)
    bool rightPin;
    std::uint32_t expected;
    const char* leftAfter;
  } rows[] = {
      {"ok", "6", "", true, 0, "6"},
      {"cancel", "6", "cancel", true, KAVROT_E_CANCELLED, "6"},
      {"time-out", "6", "timeout", true, KAVROT_E_TIMEOUT, "6"},
      {"wrong, 3 left", "4", "", false, KAVROT_E_PIN_LOCKED + 3, "3"},
      {"wrong, last try", "1", "", false, KAVROT_E_PIN_LOCKED, "0"},
      {"blocked", "0", "", true, KAVROT_E_PIN_LOCKED, "0"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "k" + std::to_string(n++);
    const std::uint32_t slot = Plug(name, {{"user_pin.left", row.left}});
    if (*row.press) host.ArmButton(name, row.press);
    EXPECT_EQ(Login(slot, kUser, row.rightPin ? kPin : "00000000"), row.expected);
    EXPECT_EQ(Setting(name, "user_pin.left"), row.leftAfter);
    // Only a verified PIN is cached for this process.
    EXPECT_EQ(LoginCached(slot), row.expected == 0 ? 0u : KAVROT_E_GENERAL);
    Unplug(name, slot);
  }
}

// The administrator PIN: a refusal keeps the key's status word; a verified one is never cached
// (the cache serves the user PIN), and the user PIN's tries are not touched.
TEST_F(TokenApiPin, AdministratorPin) {
  const std::uint32_t slot = Plug("k", {{"so_pin.left", "5"}});
  const Bytes admin = simkey::FromHex(prov::kAdminPin);
  std::string wrong(admin.begin(), admin.end());
  wrong[0] = static_cast<char>(wrong[0] ^ 0x80);
  EXPECT_EQ(Login(slot, kSo, wrong), KAVROT_E_STATUS_BASE + 0x63C4);
  EXPECT_EQ(Login(slot, kSo | 0xE0000000u, std::string(admin.begin(), admin.end())), 0u);
  EXPECT_EQ(LoginCached(slot), KAVROT_E_GENERAL);
  EXPECT_EQ(KavroT_Login(slot, kSo, nullptr, 0), KAVROT_E_GENERAL);
  EXPECT_EQ(Setting("k", "user_pin.left"), "6");
}

// That user's own PIN pad daemon, polling confirmations as the fixture's does: a user's clients
// reach only the daemon of their own user.
pinpadsim::ScriptedDaemonProgram OtherUsersPinpad() {
  return pinpadsim::ScriptedDaemonProgram(SCRIPTED_PINPAD_DAEMON,
                                          {"--uid", "65534", "--fallback", "serve,poll-ms=50"});
}

// Processes of their own (of this process's user, or of another), on the key of slot args[0].
RNB_BODY(LogsIn) { return Login(static_cast<std::uint32_t>(call.Int(0)), kUser, kPin); }
RNB_BODY(LogsInWithTheCachedPin) { return LoginCached(static_cast<std::uint32_t>(call.Int(0))); }
// Logs in; then its hold of the cached PIN.
RNB_BODY(LogsInAndHoldsTheCachedPin) {
  const std::uint32_t slot = static_cast<std::uint32_t>(call.Int(0));
  const std::uint32_t login = Login(slot, kUser, kPin);
  return login != 0 ? login : LoginCached(slot);
}

// A process of uid (kSameUser: this process's user) that runs body on slot once asked.
BodyProcess As(uid_t uid, const char* body, std::uint32_t slot) {
  rnbtest::BodyOptions as;
  as.user = uid;
  return BodyProcess(body, {std::to_string(slot)}, as);
}

// A process of another user: it cannot read the daemon's entry (kNoSuchUser when this machine
// cannot change users). Its confirmations go to OtherUsersPinpad().
BodyProcess OtherUsersLogin(std::uint32_t slot) { return As(65534, "LogsIn", slot); }

// Which processes hold the cached PIN: every process of the user that verified the PIN the entry
// holds, until a process of the user rewrites it; another user's login keeps a record of its own;
// a failed verification ends only this process's hold.
TEST_F(TokenApiPin, HoldAcrossProcesses) {
  const std::uint32_t slot = Plug("k");
  BodyProcess looker = As(rnbtest::kSameUser, "LogsInWithTheCachedPin", slot);
  BodyProcess second = As(rnbtest::kSameUser, "LogsInAndHoldsTheCachedPin", slot);
  BodyProcess otherUser = OtherUsersLogin(slot);
  const auto otherPinpad = OtherUsersPinpad();
  // The user type is read as 16 bits (the bank plug-in passes 0xE0000002).
  ASSERT_EQ(Login(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 0xE0000000u | kUser, kPin), 0u);
  const std::uint64_t index = CacheIndex(slot);
  ASSERT_NE(index, 0u);
  // A second login saves nothing; the cached PIN verifies as it is.
  EXPECT_EQ(Login(slot, kUser, kPin), 0u);
  EXPECT_EQ(LoginCached(slot), 0u);
  EXPECT_EQ(CacheIndex(slot), index);

  // Another process does not hold it, though the daemon has a PIN for the key.
  EXPECT_EQ(looker.Step(), KAVROT_E_GENERAL);
  // Its own login with that PIN holds the entry beside this process: nothing is rewritten.
  EXPECT_EQ(second.Step(), 0u);
  EXPECT_EQ(CacheIndex(slot), index);
  EXPECT_EQ(LoginCached(slot), 0u);
  // Another user's login saves a PIN in a record of its own: this process's hold stays.
  const std::uint32_t other = otherUser.Step();
  if (other != rnbtest::kNoSuchUser) {
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(CacheIndex(slot), index);
    EXPECT_EQ(LoginCached(slot), 0u);
  }

  // A wrong PIN ends the hold but leaves the daemon's entry alone.
  const std::uint64_t taken = CacheIndex(slot);
  EXPECT_EQ(Login(slot, kUser, "99999999"), KAVROT_E_PIN_LOCKED + 5);
  EXPECT_EQ(CacheIndex(slot), taken);
  EXPECT_EQ(LoginCached(slot), KAVROT_E_GENERAL);

  // Logout forgets the hold.
  ASSERT_EQ(Login(slot, kUser, kPin), 0u);
  EXPECT_EQ(KavroT_Logout(slot, 0), 0u);
  EXPECT_EQ(LoginCached(slot), KAVROT_E_GENERAL);
}

// The daemon's PIN-cache index of a key as this process's user sees it (0 when unread).
std::uint64_t IndexOf(std::uint32_t slot) {
  const Bytes reply = rnbtest::KeyExchange(slot, {0x11, 0x11, 0x08});
  std::uint64_t index = 0;
  if (reply.size() != 10) return 0;
  for (int i = 0; i < 8; ++i) index = index << 8 | reply[i];
  return index;
}

// Another process of the user, with its own PIN-cache record: step 0 logs in on the key of slot
// args[0] and keeps the record the daemon then has for it, and the index the key of slot args[1]
// has; step n > 0 stores that record there over the index kept (11 11 0C), whose answer it
// returns as stored (1) or not (0), after taking the key's index anew when n is 2.
RNB_BODY(StoresItsRecordOverAnIndex) {
  static Bytes record;
  static std::uint64_t index = 0;
  const std::uint32_t slot = static_cast<std::uint32_t>(call.Int(1));
  if (call.step == 0) {
    const std::uint32_t source = static_cast<std::uint32_t>(call.Int(0));
    const std::uint32_t login = Login(source, kUser, kPin);
    if (login != 0) return login;
    record = rnbtest::KeyExchange(source, {0x11, 0x11, 0x07});
    index = IndexOf(slot);
    return rnbtest::Pass(record.size() == 62 && index != 0);
  }
  if (call.step == 2) index = IndexOf(slot);
  Bytes store = {0x11, 0x11, 0x0C};
  for (int shift = 56; shift >= 0; shift -= 8) store.push_back(static_cast<std::uint8_t>(index >> shift));
  store.insert(store.end(), record.begin() + 8, record.end() - 2);
  const Bytes reply = rnbtest::KeyExchange(slot, store);
  if (reply.size() != 11 || reply[9] != 0x90 || reply[10] != 0x00 || reply[0] > 1) return 0xBADu;
  return reply[0];
}
// Step 0 logs in on the key of slot args[0]; every step answers its hold of the cached PIN.
RNB_BODY(HoldsTheCachedPinOfItsLogin) {
  const std::uint32_t slot = static_cast<std::uint32_t>(call.Int(0));
  const std::uint32_t login = call.step == 0 ? Login(slot, kUser, kPin) : 0;
  return login != 0 ? login : LoginCached(slot);
}

// A process of the user whose login read the daemon's entry before another process stored its
// PIN there (while this one's verification waited for the key) stores its PIN only over the
// entry it read: the other's is left, with that one's hold. A store over the entry as it is
// goes through and ends the other's hold. As an ordinary user.
TEST_F(TokenApiPin, APinIsStoredOnlyOverTheEntryItsProcessRead) {
  constexpr uid_t kCustomer = 65532;
  const std::uint32_t source = Plug("a", {{"confirm", "none"}});
  const std::uint32_t slot = Plug("k", {{"confirm", "none"}});
  rnbtest::BodyOptions as;
  as.user = kCustomer;
  BodyProcess late("StoresItsRecordOverAnIndex", {std::to_string(source), std::to_string(slot)},
                   as);
  BodyProcess login("HoldsTheCachedPinOfItsLogin", {std::to_string(slot)}, as);
  const std::uint32_t first = late.Step(0);
  if (first == rnbtest::kNoSuchUser) GTEST_SKIP() << "no other user can be taken here";
  ASSERT_EQ(first, 0u);
  ASSERT_EQ(login.Step(0), 0u);
  EXPECT_EQ(late.Step(1), 0u) << "stored over an entry stored since it was read";
  EXPECT_EQ(login.Step(1), 0u);
  EXPECT_EQ(late.Step(2), 1u) << "not stored over the entry as it is";
  EXPECT_EQ(login.Step(1), KAVROT_E_GENERAL);
}

// A key that keeps the user PIN as its MD5 digest gets the digest, and the cached digest is sent
// as it is, not hashed again.
TEST_F(TokenApiPin, KeyKeepingTheDigest) {
  const std::uint32_t slot = Plug("k", {{"pin_options", "32"}, {"user_pin", Md5Hex(kPin)}});
  ASSERT_EQ(Login(slot, kUser, kPin), 0u);
  EXPECT_EQ(LoginCached(slot), 0u);
  EXPECT_EQ(Setting("k", "user_pin.left"), "6");
  EXPECT_EQ(Login(slot, kUser, Md5Hex(kPin)), KAVROT_E_PIN_LOCKED + 5);
}

// A PIN change, set or unblock rewrites the daemon's entry (a new index): no other process holds
// a cached PIN afterwards. A logged-in process that changes or sets the PIN stays logged in with
// the new one; after an unblock nobody holds one. The key's token flag "user PIN must be changed"
// goes with a new user PIN.
TEST_F(TokenApiPin, NewPinsEndEveryOtherHold) {
  const std::string newPin = "13572468";
  const Bytes admin = simkey::FromHex(prov::kAdminPin);
  const struct {
    const char* what;
    std::function<std::uint32_t(std::uint32_t)> change;
    std::string pinAfter;
    bool changerHolds;
  } rows[] = {
      {"change",
       [&](std::uint32_t slot) {
         std::string o = kPin, n = newPin;
         return KavroT_ChangePin(slot, kUser, reinterpret_cast<unsigned char*>(&o[0]), 8,
                                 reinterpret_cast<unsigned char*>(&n[0]), 8);
       },
       newPin, true},
      {"set",
       [&](std::uint32_t slot) {
         std::string o = kPin, n = newPin;
         return KavroT_SetPin(slot, kUser, reinterpret_cast<unsigned char*>(&o[0]), 8,
                              reinterpret_cast<unsigned char*>(&n[0]), 8);
       },
       newPin, true},
      {"unblock",
       [&](std::uint32_t slot) {
         Bytes so = admin;
         std::string n = newPin;
         return KavroT_ReloadPin(slot, so.data(), 16, reinterpret_cast<unsigned char*>(&n[0]), 8);
       },
       newPin, false},
  };
  int k = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "k" + std::to_string(k++);
    // Token flags 0x80000 | 0x40D: the user PIN must be changed.
    const std::uint32_t slot = PlugPrepared(name, {}, [](simkey::KeyState& key) {
      Bytes a311 = *key.FileData(0xA311);
      simkey::SetLe32(&a311[100], 0x8040D);
      key.CreateFile(0xA311, a311);
    });
    ASSERT_EQ(Login(slot, kUser, kPin), 0u);
    const std::uint64_t index = CacheIndex(slot);
    EXPECT_EQ(row.change(slot), 0u);
    EXPECT_NE(CacheIndex(slot), index);
    EXPECT_EQ(LoginCached(slot), row.changerHolds ? 0u : KAVROT_E_GENERAL);
    EXPECT_EQ(simkey::Hex(Bytes(row.pinAfter.begin(), row.pinAfter.end())), Setting(name, "user_pin"));
    _S_DEV_CONFIG config{};
    config.dwSize = sizeof(config);
    ASSERT_EQ(KavroT_GetDeviceInfo(slot, 0, &config), 0u);
    EXPECT_EQ(config.token.tokenInfo.flags, 0x40Du);
    EXPECT_EQ(Login(slot, kUser, row.pinAfter), 0u);
    Unplug(name, slot);
  }
}

// A change is refused without a key command when the PIN has no try left; a wrong old PIN costs
// a try and is reported as a wrong PIN.
TEST_F(TokenApiPin, ChangeRefusals) {
  const std::uint32_t slot = Plug("k", {{"user_pin.left", "0"}});
  std::string o = kPin, n = "24682468";
  const std::size_t before = host.Log("k").size();
  EXPECT_EQ(KavroT_ChangePin(slot, kUser, reinterpret_cast<unsigned char*>(&o[0]), 8,
                             reinterpret_cast<unsigned char*>(&n[0]), 8),
            KAVROT_E_PIN_LOCKED);
  std::size_t keyCommands = 0;
  const std::vector<std::string> log = rnbtest::KeyCommands(host, "k");
  for (std::size_t i = before; i < log.size(); ++i)
    if (log[i].compare(0, 4, "8424") == 0) ++keyCommands;
  EXPECT_EQ(keyCommands, 0u);

  const std::uint32_t other = Plug("k2", {{"user_pin.left", "3"}});
  std::string wrong = "00000000";
  EXPECT_EQ(KavroT_ChangePin(other, kUser, reinterpret_cast<unsigned char*>(&wrong[0]), 8,
                             reinterpret_cast<unsigned char*>(&n[0]), 8),
            KAVROT_E_PIN_LOCKED + 2);
  EXPECT_EQ(Setting("k2", "user_pin"), simkey::Hex(Bytes(kPin.begin(), kPin.end())));
}

// On a key that keeps the user PIN as its digest a change sends both digests, and the new PIN
// then verifies (and is cached as its digest).
TEST_F(TokenApiPin, ChangeOnADigestKey) {
  const std::uint32_t slot = Plug("k", {{"pin_options", "32"}, {"user_pin", Md5Hex(kPin)}});
  std::string o = kPin, n = "97531864";
  ASSERT_EQ(KavroT_ChangePin(slot, kUser, reinterpret_cast<unsigned char*>(&o[0]), 8,
                             reinterpret_cast<unsigned char*>(&n[0]), 8),
            0u);
  EXPECT_EQ(Setting("k", "user_pin"), Md5Hex("97531864"));
  EXPECT_EQ(Login(slot, kUser, "97531864"), 0u);
  EXPECT_EQ(LoginCached(slot), 0u);
}

// The user PIN typed on the PIN pad: the PIN pad daemon verifies it with its own KavroT_Login,
// which caches it; then this process holds it.
TEST_F(TokenApiPin, PinEntryOnThePinPad) {
  pinpad.Stop();
  const std::uint32_t slot = Plug("k");
  {
    const auto program = PinpadProgram("pins=" + kPin);
    ASSERT_TRUE(program.ready());
    EXPECT_EQ(LoginCached(slot), KAVROT_E_GENERAL);
    EXPECT_EQ(KavroT_LoginEx(slot), 0u);
    EXPECT_EQ(LoginCached(slot), 0u);
    std::uint32_t loadType = 0;
    EXPECT_EQ(KavroT_ManTokenParam(slot, KAVROT_PARAM_LOAD_TYPE, &loadType), 0u);
    EXPECT_EQ(loadType, static_cast<std::uint32_t>(KAVROT_LOAD_ALL));
  }
  EXPECT_EQ(KavroT_Logout(slot, 0), 0u);
  {
    const auto program = PinpadProgram("pins=");
    ASSERT_TRUE(program.ready());
    EXPECT_EQ(KavroT_LoginEx(slot), KAVROT_E_CANCELLED);
    EXPECT_EQ(LoginCached(slot), KAVROT_E_GENERAL);
  }
}

// The load type: all objects while the user PIN is verified on the key and this process holds
// the cached PIN (another process of the user verifying the same PIN leaves it so, and so does
// another user's login, which keeps a record of its own); public ones after logout or once the
// key's verified state ended.
TEST_F(TokenApiPin, LoadType) {
  const std::uint32_t slot = Plug("k");
  BodyProcess other = OtherUsersLogin(slot);
  const auto otherPinpad = OtherUsersPinpad();
  BodyProcess sameUser = As(rnbtest::kSameUser, "LogsIn", slot);
  auto loadType = [&] {
    std::uint32_t type = 0;
    EXPECT_EQ(KavroT_ManTokenParam(slot, KAVROT_PARAM_LOAD_TYPE, &type), 0u);
    return type;
  };
  EXPECT_EQ(loadType(), static_cast<std::uint32_t>(KAVROT_LOAD_PUBLIC));
  ASSERT_EQ(Login(slot, kUser, kPin), 0u);
  EXPECT_EQ(loadType(), static_cast<std::uint32_t>(KAVROT_LOAD_ALL));
  EXPECT_EQ(KavroT_Logout(slot, 0), 0u);
  EXPECT_EQ(loadType(), static_cast<std::uint32_t>(KAVROT_LOAD_PUBLIC));
  ASSERT_EQ(Login(slot, kUser, kPin), 0u);
  ASSERT_EQ(sameUser.Step(), 0u);
  EXPECT_EQ(loadType(), static_cast<std::uint32_t>(KAVROT_LOAD_ALL));
  // The daemon's PIN flags cleared, as a signature leaves them.
  ASSERT_EQ(rnbtest::KeyExchange(slot, {0x11, 0x11, 0x01, 0, 0, 0, 0}).size(), 2u);
  EXPECT_EQ(loadType(), static_cast<std::uint32_t>(KAVROT_LOAD_PUBLIC));
  // Another user's login verifies the PIN on the key again and keeps its own record.
  const std::uint32_t otherLogin = other.Step();
  if (otherLogin != rnbtest::kNoSuchUser) {
    ASSERT_EQ(otherLogin, 0u);
    EXPECT_EQ(loadType(), static_cast<std::uint32_t>(KAVROT_LOAD_ALL));
  }
  EXPECT_EQ(KavroT_ManTokenParam(slot, KAVROT_PARAM_LOAD_TYPE, nullptr), KAVROT_E_INVALID_ARGUMENT);
}

// The window in which the cached PIN may be used for signing: marked and held within the
// time-out; closed after it, without a mark, or with caching off; another process's login, of
// the user or of another user, leaves it open. The time-out is the settings file's, read at each
// check: far longer than the test's calls where the window must stay open, a second the mark has
// outlived where it must be closed.
TEST_F(TokenApiPin, SigningWindow) {
  const std::uint32_t slot = Plug("k");
  BodyProcess sameUser = As(rnbtest::kSameUser, "LogsIn", slot);
  BodyProcess other = OtherUsersLogin(slot);
  const auto otherPinpad = OtherUsersPinpad();
  auto valid = [&] { return KavroT_ManTokenParam(slot, KAVROT_PARAM_SIGN_PIN_VALID, nullptr); };
  auto mark = [&] { return KavroT_ManTokenParam(slot, KAVROT_PARAM_SIGN_PIN_MARK, nullptr); };
  rnbtest::WriteCacheSettings(true, 300);
  ASSERT_EQ(Login(slot, kUser, kPin), 0u);
  EXPECT_EQ(valid(), KAVROT_E_GENERAL) << "never marked";
  ASSERT_EQ(mark(), 0u);
  const auto marked = std::chrono::steady_clock::now();
  EXPECT_EQ(valid(), 0u);
  rnbtest::WriteCacheSettings(true, 1);
  std::this_thread::sleep_until(marked + std::chrono::milliseconds(2100));
  EXPECT_EQ(valid(), KAVROT_E_GENERAL) << "past the time-out";
  rnbtest::WriteCacheSettings(true, 300);
  ASSERT_EQ(mark(), 0u);
  EXPECT_EQ(KavroT_ManTokenParam(slot, KAVROT_PARAM_SIGN_PIN_FORGET, nullptr), 0u);
  EXPECT_EQ(valid(), KAVROT_E_GENERAL) << "mark forgotten";
  ASSERT_EQ(mark(), 0u);
  rnbtest::WriteCacheSettings(false, 300);
  EXPECT_EQ(valid(), KAVROT_E_GENERAL) << "caching off";
  rnbtest::WriteCacheSettings(true, 300);
  EXPECT_EQ(valid(), 0u);
  ASSERT_EQ(sameUser.Step(), 0u);
  EXPECT_EQ(valid(), 0u) << "the same PIN verified by another process of the user";
  const std::uint32_t otherLogin = other.Step();
  if (otherLogin != rnbtest::kNoSuchUser) {
    ASSERT_EQ(otherLogin, 0u);
    EXPECT_EQ(valid(), 0u) << "another user's login";
  }
}

// Private objects are stored and read only while this process holds the verified PIN.
TEST_F(TokenApiPin, PrivateObjectsNeedTheCachedPin) {
  const std::uint32_t slot = Plug("k");
  Bytes secret = rnbtest::ObjectBytes(300, 7);
  std::uint32_t index = 0;
  EXPECT_EQ(KavroT_CreateObject(slot, 1, &index, secret.data(), 300, 0), KAVROT_E_GENERAL);
  ASSERT_EQ(Login(slot, kUser, kPin), 0u);
  ASSERT_EQ(KavroT_CreateObject(slot, 1, &index, secret.data(), 300, 0), 0u);
  std::uint32_t size = 0;
  ASSERT_EQ(KavroT_ReadObjectEx(slot, 1, nullptr, &size), 0u);
  EXPECT_EQ(size, 308u);
  Bytes all(size, 0xEE);
  ASSERT_EQ(KavroT_ReadObjectEx(slot, 1, all.data(), &size), 0u);
  EXPECT_EQ(Bytes(all.begin() + 8, all.end()), secret);

  ASSERT_EQ(KavroT_Logout(slot, 0), 0u);
  Bytes untouched(size, 0xEE);
  EXPECT_EQ(KavroT_ReadObjectEx(slot, 1, untouched.data(), &size), 1u);
  EXPECT_EQ(untouched, Bytes(size, 0xEE));
}

// The status of a read of the key's private file on a connection of this process's user.
Bytes ReadPrivate(std::uint32_t slot) {
  rnbtest::Client c(rnbtest::KeySocket(slot));
  if (!c.Send(simkey::FromHex("00A4000002A313")) || c.ReceiveOnce() != Bytes{0x90, 0x00})
    return Bytes{};
  if (!c.Send(simkey::FromHex("00B0000010"))) return Bytes{};
  const Bytes reply = c.ReceiveOnce();
  return reply.size() < 2 ? reply : Bytes(reply.end() - 2, reply.end());
}
RNB_BODY(ReadsThePrivateFile) {
  return rnbtest::Pass(ReadPrivate(static_cast<std::uint32_t>(call.Int(0))) == Bytes{0x90, 0x00});
}
RNB_BODY(IsRefusedThePrivateFile) {
  return rnbtest::Pass(ReadPrivate(static_cast<std::uint32_t>(call.Int(0))) == Bytes{0x69, 0x82});
}
RNB_BODY(LogsInAndStoresAPrivateObject) {
  const std::uint32_t slot = static_cast<std::uint32_t>(call.Int(0));
  Bytes secret = rnbtest::ObjectBytes(100, 3);
  std::uint32_t index = 0;
  std::uint32_t r = Login(slot, kUser, kPin);
  if (r == 0) r = KavroT_CreateObject(slot, 1, &index, secret.data(), 100, 0);
  return r;
}
RNB_BODY(HoldsNothingAndLogsOut) {
  const std::uint32_t slot = static_cast<std::uint32_t>(call.Int(0));
  std::uint32_t r = LoginCached(slot) == KAVROT_E_GENERAL ? 0u : 1u;  // holds nothing itself
  if (r == 0) r = KavroT_Logout(slot, 0);
  return r;
}

// The daemon gives the key's private file only to the users whose PIN the key verified: another
// user never, the customer's other processes while the customer is logged in, and nobody of
// the customer's after KavroT_Logout, though the key stays verified (root still reads it).
TEST_F(TokenApiPin, LogoutEndsTheUsersRightToThePrivateFile) {
  const std::uint32_t slot = Plug("k");
  constexpr uid_t kCustomer = 65534;  // the user of OtherUsersPinpad()
  constexpr uid_t kAnother = 65533;
  BodyProcess session = As(kCustomer, "LogsInAndStoresAPrivateObject", slot);
  BodyProcess logout = As(kCustomer, "HoldsNothingAndLogsOut", slot);
  BodyProcess duringOwn = As(kCustomer, "ReadsThePrivateFile", slot);
  BodyProcess afterOwn = As(kCustomer, "IsRefusedThePrivateFile", slot);
  BodyProcess before = As(kAnother, "IsRefusedThePrivateFile", slot);
  BodyProcess during = As(kAnother, "IsRefusedThePrivateFile", slot);
  BodyProcess after = As(kAnother, "IsRefusedThePrivateFile", slot);
  const auto pinpad = OtherUsersPinpad();

  const std::uint32_t first = before.Step();
  if (first == rnbtest::kNoSuchUser) GTEST_SKIP() << "no other user can be taken here";
  EXPECT_EQ(first, 0u) << "another user before the customer's login";
  ASSERT_EQ(session.Step(), 0u);
  EXPECT_EQ(duringOwn.Step(), 0u) << "another process of the customer's";
  EXPECT_EQ(during.Step(), 0u) << "another user during the customer's session";
  ASSERT_EQ(logout.Step(), 0u);
  EXPECT_EQ(afterOwn.Step(), 0u) << "the customer's after the logout";
  EXPECT_EQ(after.Step(), 0u) << "another user after the logout";
  ASSERT_EQ(rnbtest::KeyExchange(slot, {0x11, 0x11, 0x04, 0x00}), (Bytes{0x90, 0x00}));
  EXPECT_EQ(ReadPrivate(slot), (Bytes{0x90, 0x00})) << "the key is still verified";
}

// The customer's process on the key of slot args[0], step by step: 0 the login and a private
// object of its own; 1 its private work (a signature, the private object, the cached PIN); 2 a
// PIN change; 3 the change back.
RNB_BODY(CustomerWorks) {
  const std::uint32_t slot = static_cast<std::uint32_t>(call.Int(0));
  const std::string newPin = "24681357";
  const Bytes secret = rnbtest::ObjectBytes(40, 9);
  static std::uint32_t object = 0;
  const auto change = [slot](std::string from, std::string to) {
    return KavroT_ChangePin(slot, kUser, reinterpret_cast<unsigned char*>(&from[0]), 8,
                            reinterpret_cast<unsigned char*>(&to[0]), 8);
  };
  switch (call.step) {
    case 0: {
      std::uint32_t r = Login(slot, kUser, kPin);
      Bytes data = secret;
      if (r == 0) r = KavroT_CreateObject(slot, 1, &object, data.data(), 40, 0);
      return r;
    }
    case 1: {
      unsigned char digest[32] = {1, 2, 3};
      unsigned char signature[256];
      std::uint32_t length = sizeof(signature);
      std::uint32_t r = KavroT_RsaSign(slot, rnbtest::kRsaPairId, KAVROT_HASH_SHA256, digest, 32,
                                       signature, &length);
      Bytes read(40);
      std::uint32_t size = 40;
      if (r == 0) r = KavroT_ReadObject(slot, 1, object, read.data(), &size);
      if (r == 0 && read != secret) r = 0xBAD0DA7Au;
      if (r == 0) r = LoginCached(slot);
      return r;
    }
    case 2:
      return change(kPin, newPin);
    default:
      return change(newPin, kPin);
  }
}
// Another process of the customer's: 0 logs in and out; 1 gives a wrong PIN.
RNB_BODY(LogsOutOrGivesAWrongPin) {
  const std::uint32_t slot = static_cast<std::uint32_t>(call.Int(0));
  if (call.step == 0) {
    const std::uint32_t r = Login(slot, kUser, kPin);
    return r != 0 ? r : KavroT_Logout(slot, 0);
  }
  const std::uint32_t wrong = Login(slot, kUser, "00000000");
  return wrong >= KAVROT_E_PIN_LOCKED + 1 && wrong <= KAVROT_E_PIN_LOCKED + 15 ? 0u : wrong;
}
// Another user: 0 logs in; 1 stores a PIN cache record of its own.
RNB_BODY(LogsInOrStoresACacheRecord) {
  const std::uint32_t slot = static_cast<std::uint32_t>(call.Int(0));
  if (call.step == 0) return Login(slot, kUser, kPin);
  const Bytes save = simkey::FromHex("111106" "00000008" + std::string(64, 'E') +
                                     std::string(32, 'F'));
  return rnbtest::Pass(rnbtest::KeyExchange(slot, save) == Bytes{0x90, 0x00});
}

// What happens between a logged-in process's login and its private work never undoes that work:
// a process of an ordinary user keeps signing and reading its private objects after another
// process of its user logged out or gave a wrong PIN, after another user logged in or stored a
// PIN cache record of its own, and after its own PIN change. Each of the customer's steps runs in
// one process, the others' in processes of their own between them.
TEST_F(TokenApiPin, ALoggedInProcessKeepsItsWorkWhateverOthersDo) {
  constexpr uid_t kCustomer = 65532;
  constexpr uid_t kAnother = 65533;
  const std::uint32_t slot = PlugPrepared("k", {{"confirm", "none"}}, rnbtest::WriteSlotPairs);
  BodyProcess customer = As(kCustomer, "CustomerWorks", slot);
  BodyProcess sameUser = As(kCustomer, "LogsOutOrGivesAWrongPin", slot);
  BodyProcess anotherUser = As(kAnother, "LogsInOrStoresACacheRecord", slot);

  const std::uint32_t first = customer.Step(0);
  if (first == rnbtest::kNoSuchUser) GTEST_SKIP() << "no other user can be taken here";
  ASSERT_EQ(first, 0u);
  ASSERT_EQ(customer.Step(1), 0u);
  const struct {
    const char* what;
    std::function<std::uint32_t()> run;
  } rows[] = {
      {"another process of the user logs in and out", [&] { return sameUser.Step(0); }},
      {"another process of the user gives a wrong PIN", [&] { return sameUser.Step(1); }},
      {"another user logs in", [&] { return anotherUser.Step(0); }},
      {"another user stores a PIN cache record", [&] { return anotherUser.Step(1); }},
      {"its own PIN change", [&] { return customer.Step(2); }},
      {"its own PIN change back", [&] { return customer.Step(3); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(row.run(), 0u);
    EXPECT_EQ(customer.Step(1), 0u);
  }
}

// The last two bytes of the reply to the second of two commands on one connection of this
// process's user: a file selected, then a command on it.
Bytes OnFile(std::uint32_t slot, const std::string& file, const std::string& command) {
  rnbtest::Client c(rnbtest::KeySocket(slot));
  if (!c.Send(simkey::FromHex("00A4000002" + file)) || c.ReceiveOnce() != Bytes{0x90, 0x00})
    return Bytes{};
  if (!c.Send(simkey::FromHex(command))) return Bytes{};
  const Bytes reply = c.ReceiveOnce();
  return reply.size() < 2 ? reply : Bytes(reply.end() - 2, reply.end());
}

// The unblock with the administrator PIN, giving the key pin as its new user PIN.
std::uint32_t Reload(std::uint32_t slot, std::string pin) {
  Bytes admin = simkey::FromHex(prov::kAdminPin);
  return KavroT_ReloadPin(slot, admin.data(), static_cast<std::uint32_t>(admin.size()),
                          reinterpret_cast<unsigned char*>(&pin[0]),
                          static_cast<std::uint32_t>(pin.size()));
}
constexpr char kCustomersNewPin[] = "24681357";
// The customer on the key of slot args[0]: 0 unblocks its PIN with a new one; 1 logs in with it.
RNB_BODY(UnblocksOrLogsIn) {
  const std::uint32_t slot = static_cast<std::uint32_t>(call.Int(0));
  return call.step == 0 ? Reload(slot, kCustomersNewPin) : Login(slot, kUser, kCustomersNewPin);
}
// Another user on the key of slot args[0]: 0 a wrong PIN; 1 an unblock with a PIN of its own; 2
// the object directory and the public file overwritten, both refused.
RNB_BODY(GivesAWrongPinUnblocksOrWrites) {
  const std::uint32_t slot = static_cast<std::uint32_t>(call.Int(0));
  switch (call.step) {
    case 0: return Login(slot, kUser, "00000000");
    case 1: return Reload(slot, "13572468");
    default: {
      const Bytes refused = {0x69, 0x82};
      return rnbtest::Pass(OnFile(slot, "A312", "00D6000004" "00000000") == refused &&
                           OnFile(slot, "A314", "00D6000004" "00000000") == refused);
    }
  }
}

// Once the customer gave the PIN on the key's arrival, what changes the key is the customer's:
// another user, whatever it does meanwhile (a wrong PIN that ends every user's right, then wrong
// PINs until the PIN is blocked), can neither write the key's files (the object directory and
// the public file overwritten, a certificate through pkcs11-tool) nor unblock its PIN, and the
// files stay as they were. The customer's honest roads stay, each run by processes of an ordinary
// user: an enrolment through the bank plug-in (CreatePKCS10 with the PIN typed on the customer's
// PIN pad, then, after the other user's wrong PIN, WritePKCS7 in a process that gives no PIN), a
// certificate written by another of its processes without a login (pkcs11-tool), and the unblock
// of its blocked PIN with the administrator PIN (the token API).
TEST_F(TokenApiPin, AfterTheCustomersPinOnlyTheCustomerChangesTheKey) {
  constexpr uid_t kCustomer = 65534;
  constexpr uid_t kAnother = 65533;
  const std::string serial = "93A0002";
  const std::string newPin = kCustomersNewPin;
  // A key without a button (no PIN pad polls a verdict) that blocks its PIN after three wrong.
  const std::uint32_t slot =
      Plug("k", {{"serial", serial}, {"chip", "C000000000000001"}, {"shell", serial + "000000002"},
                 {"model", "8436"}, {"confirm", "none"}, {"user_pin.max", "3"},
                 {"user_pin.left", "3"}});
  BodyProcess customer = As(kCustomer, "UnblocksOrLogsIn", slot);
  BodyProcess another = As(kAnother, "GivesAWrongPinUnblocksOrWrites", slot);
  if (!rnbtest::OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  // The customer's PIN pad daemon types its PIN, verified by the token library in that daemon.
  const pinpadsim::ScriptedDaemonProgram customersPinpad(
      SCRIPTED_PINPAD_DAEMON,
      {"--uid", std::to_string(kCustomer), "--pin-hook",
       std::string(TOKEN_LIBRARY) + ":KavroT_Login", "--fallback",
       "serve,poll-ms=50,pins=" + kPin});
  ASSERT_TRUE(customersPinpad.ready());
  const auto as = [](uid_t uid) {
    const std::string id = std::to_string(uid);
    return "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups ";
  };
  const std::string p11tool = "pkcs11-tool --module " + rnbtest::InstalledP11Module();
  const std::string certificate = "/tmp/written.der";
  const auto [made, madeRc] = rnbtest::Peer(
      "openssl req -x509 -newkey rsa:1024 -nodes -keyout /tmp/written.key -subj /CN=Written "
      "-outform DER -out " + certificate);
  ASSERT_EQ(madeRc, 0) << made;
  const auto writeCertificate = [&](uid_t uid) {
    return rnbtest::Peer(as(uid) + p11tool + " --write-object " + certificate +
                         " --type cert --label Written");
  };
  const auto files = [&] {
    return std::vector<Bytes>{rnbtest::KeyFile(Dir("k"), 0xA312),
                              rnbtest::KeyFile(Dir("k"), 0xA314)};
  };

  // The customer's enrolment in two processes, as a bank's pages take it: the request with the
  // PIN typed on its PIN pad, then, in a later process that gives no PIN, the issued certificate
  // written. Between the two another user acts.
  const std::string dir = "/tmp/enrolment";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), kCustomer, kCustomer), 0);
  const auto enrol = [&](const std::string& half) {
    // The installation directory on the loader path, as the sanitizers' dlopen takes no run path.
    return rnbtest::Peer(as(kCustomer) + "env LD_LIBRARY_PATH=\"$LD_LIBRARY_PATH:" +
                         KavroPaths::kInstallDir + "\" " + BANK_ENROL_TOOL + " " + half + " " +
                         serial + " " + dir);
  };
  const auto [requested, requestedRc] = enrol("--request");
  ASSERT_EQ(requestedRc, 0) << requested;
  EXPECT_EQ(another.Step(0), KAVROT_E_PIN_LOCKED + 2) << "another user's wrong PIN";
  {
    const std::vector<Bytes> before = files();
    EXPECT_EQ(another.Step(2), 0u);
    const auto [othersObject, othersObjectRc] = writeCertificate(kAnother);
    EXPECT_NE(othersObjectRc, 0) << othersObject;
    EXPECT_EQ(files(), before) << "another user's writes reach no file";
  }
  const auto [enrolled, enrolledRc] = enrol("--write");
  ASSERT_EQ(enrolledRc, 0) << enrolled;
  EXPECT_NE(enrolled.find("written"), std::string::npos) << enrolled;
  const std::vector<Bytes> before = files();
  const auto [object, objectRc] = writeCertificate(kCustomer);
  EXPECT_EQ(objectRc, 0) << object;
  EXPECT_NE(files(), before);
  const auto [listed, listedRc] = rnbtest::Peer(as(kCustomer) + p11tool + " -O");
  EXPECT_EQ(listedRc, 0) << listed;
  EXPECT_NE(listed.find("CN=Test Customer"), std::string::npos) << listed;
  EXPECT_NE(listed.find("CN=Written"), std::string::npos) << listed;

  // Another user's wrong PINs spend the customer's tries until the key blocks its PIN; that user
  // cannot unblock it.
  EXPECT_EQ(another.Step(0), KAVROT_E_PIN_LOCKED + 1);
  EXPECT_EQ(another.Step(0), KAVROT_E_PIN_LOCKED);
  EXPECT_EQ(Setting("k", "user_pin.left"), "0");
  EXPECT_NE(another.Step(1), 0u);
  EXPECT_EQ(Setting("k", "user_pin.left"), "0");
  EXPECT_EQ(Setting("k", "user_pin"), simkey::Hex(Bytes(kPin.begin(), kPin.end())));
  // The customer unblocks it with a PIN of its own and logs in with that.
  EXPECT_EQ(customer.Step(0), 0u);
  EXPECT_EQ(Setting("k", "user_pin"), simkey::Hex(Bytes(newPin.begin(), newPin.end())));
  EXPECT_EQ(customer.Step(1), 0u);
}

// Initialising the key: the new PIN and label on the key, the daemon's copies of its files and
// its cached PIN gone, so the next access finds the blank store (empty; the next write formats
// it).
TEST_F(TokenApiPin, InitialisingTheKey) {
  const std::uint32_t slot = Plug("k");
  Bytes data = rnbtest::ObjectBytes(50, 1);
  std::uint32_t index = 0;
  ASSERT_EQ(KavroT_CreateObject(slot, 2, &index, data.data(), 50, 0), 0u);
  std::uint32_t count = 46;
  std::uint32_t list[46];
  ASSERT_EQ(KavroT_GetObjectList(slot, 2, list, &count), 0u);
  ASSERT_EQ(count, 1u);
  ASSERT_EQ(Login(slot, kUser, kPin), 0u);

  Bytes admin = simkey::FromHex(prov::kAdminPin);
  std::string pin = "86420135";
  std::string label = "Bank key";
  _S_DEV_INITINFO info{};
  info.dwSize = sizeof(info);
  info.dwSoPinLength = 16;
  info.pbSoPin = admin.data();
  info.dwUserPinLength = 8;
  info.pbUserPin = reinterpret_cast<unsigned char*>(&pin[0]);
  info.dwLabelLength = static_cast<std::uint32_t>(label.size());
  info.pbLabel = reinterpret_cast<unsigned char*>(&label[0]);
  EXPECT_EQ(KavroT_InitToken(slot, nullptr), KAVROT_E_INVALID_ARGUMENT);
  ASSERT_EQ(KavroT_InitToken(slot, &info), 0u);

  EXPECT_EQ(Setting("k", "user_pin"), simkey::Hex(Bytes(pin.begin(), pin.end())));
  const Bytes a311 = rnbtest::KeyFile(Dir("k"), 0xA311);
  EXPECT_EQ(std::string(a311.begin() + 4, a311.begin() + 36), label + std::string(24, ' '));
  EXPECT_EQ(LoginCached(slot), KAVROT_E_GENERAL);
  count = 46;
  ASSERT_EQ(KavroT_GetObjectList(slot, 3, list, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(rnbtest::Le16(rnbtest::KeyFile(Dir("k"), 0xA312), 0), 0u) << "read, not written";
  ASSERT_EQ(KavroT_CreateObject(slot, 2, &index, data.data(), 50, 0), 0u);
  EXPECT_NE(rnbtest::Le16(rnbtest::KeyFile(Dir("k"), 0xA312), 0), 0u) << "formatted anew";
  EXPECT_EQ(Login(slot, kUser, pin), 0u);
}

// Clearing the store: the directory zeroed on the key (the next access formats it), the label
// blanked only when asked.
TEST_F(TokenApiPin, ClearingTheStore) {
  const std::uint32_t slot = Plug("k");
  Bytes data = rnbtest::ObjectBytes(50, 1);
  std::uint32_t index = 0;
  ASSERT_EQ(KavroT_CreateObject(slot, 2, &index, data.data(), 50, 0x0003), 0u);
  auto label = [&] {
    const Bytes a311 = rnbtest::KeyFile(Dir("k"), 0xA311);
    return Bytes(a311.begin() + 4, a311.begin() + 36);
  };
  const Bytes before = label();
  ASSERT_EQ(KavroT_ClearToken(slot, 0), 0u);
  EXPECT_EQ(rnbtest::KeyFile(Dir("k"), 0xA312), Bytes(228, 0));
  EXPECT_EQ(label(), before);

  ASSERT_EQ(KavroT_CreateObject(slot, 2, &index, data.data(), 50, 0), 0u);
  ASSERT_EQ(KavroT_ClearToken(slot, 1), 0u);
  EXPECT_EQ(rnbtest::KeyFile(Dir("k"), 0xA312), Bytes(228, 0));
  EXPECT_EQ(label(), Bytes(32, ' '));
  std::uint32_t count = 46;
  std::uint32_t list[46];
  ASSERT_EQ(KavroT_GetObjectList(slot, 3, list, &count), 0u);
  EXPECT_EQ(count, 0u);
}

}  // namespace
