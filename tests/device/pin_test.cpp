// PINs, administrator keys, unblock, unlock key and initialisation against the simulated key
// behind the fake daemon; confirmations through the scripted PIN pad daemon, which polls the
// key's button on the lent connection. Commands are compared with what OpenSSL computes from the
// challenge the key gave (tests/support/pin_blocks.h), and the key itself checks them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include "KeyOnSlot.h"
#include "MatrixCrypt.h"
#include "PinpadProtocol.h"
#include "ScriptedPinpadDaemon.h"
#include "TestSupport.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "pin_blocks.h"
#include "simkey/key.h"
#include "test_provisioning.h"

namespace {

using pinpadsim::ScriptedPinpadDaemon;
using pinpadsim::Step;
using rnbtest::Bytes;
using simkey::Key;
namespace pb = rnbtest::pinblocks;
namespace prov = rnbtest::provisioning;

using rnbtest::kSlot;
const std::string kPin = prov::kDefaultUserPin;

using rnbtest::Head;
using rnbtest::L;
using rnbtest::P;
using rnbtest::Starts;
using rnbtest::Text;

const Bytes kGetChallenge8 = {0x00, 0x84, 0x00, 0x00, 0x08};
const Bytes kTries = {0x10, 0xF6, 0x00, 0x10, 0x04};

class Pins : public rnbtest::KeyOnSlot {};

// ---- helpers with known answers -------------------------------------------------------------

TEST(PinBlocks, CrcAndPaddingKnownAnswers) {
  unsigned char crc[2] = {0xEE, 0xEE};
  EXPECT_EQ(0xBB3D, CKavroSocketIns::CalcCRC16(P("123456789"), 9, crc));
  EXPECT_EQ(Bytes({0xBB, 0x3D}), Bytes(crc, crc + 2));
  EXPECT_EQ(0, CKavroSocketIns::CalcCRC16(nullptr, 0, crc));
  EXPECT_EQ(Bytes({0x00, 0x00}), Bytes(crc, crc + 2));
  for (int n = 1; n < 40; ++n) {
    const Bytes data = Bytes(static_cast<std::size_t>(n), static_cast<std::uint8_t>(n * 37));
    CKavroSocketIns::CalcCRC16(data.data(), n, crc);
    EXPECT_EQ(pb::Crc16Arc(data), Bytes(crc, crc + 2));
  }
  unsigned char out[16];
  CKavroSocketIns::FullPinBuff(out, P("1234"), 4, 0xFF);
  EXPECT_EQ(pb::Cat(Text("1234"), Bytes(12, 0xFF)), Bytes(out, out + 16));
  CKavroSocketIns::FullPinBuff(out, P("0123456789ABCDEF"), 16, 0x5A);
  EXPECT_EQ(Text("0123456789ABCDEF"), Bytes(out, out + 16));
}

// ---- user PIN under key 27, verdicts through the key's button -----------------------------------

TEST_F(Pins, VerifyVerdictsThroughTheButton) {
  struct Case {
    std::string pin;
    std::string left;
    unsigned int result;
    unsigned int flags;
  } cases[] = {
      {kPin, "5", 0, 0x20000},
      {"00000000", "5", 0xE0E063C4, 0},
      {"00000000", "1", 0xE0E06983, 0},
      {kPin, "0", 0xE0E06983, 0},  // blocked: refused by the key at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin + " with " + c.left + " tries left");
    Plug({{"user_pin.left", c.left}});
    ServeConfirmations();
    EXPECT_EQ(c.result, ins->Kavro_VerifyPin(&config, 2, P(c.pin), L(c.pin)));
    EXPECT_EQ(c.flags, PinFlags());
    const std::vector<Bytes> sent = Commands();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(kTries, sent[0]);
    EXPECT_TRUE(Starts(First({0x84, 0x20, 0x00, 0x00}), {0x84, 0x20, 0x00, 0x00, 0x80}));
    EXPECT_FALSE(Saw({0xFD, 0x09}));  // a verdict is a done confirmation
  }
}

// Without the tries counter before the PIN a wrong PIN could not be told from a right one: when
// the key's answer lacks it, no PIN is sent and nothing is reported verified.
TEST_F(Pins, UnreadableTriesCounterSendsNoPin) {
  const std::function<unsigned int(CKavroSocketIns&, _S_DEV_CONFIG&)> calls[] = {
      [](CKavroSocketIns& i, _S_DEV_CONFIG& c) { return i.Kavro_VerifyPin(&c, 2, P("00000000"), 8); },
      [](CKavroSocketIns& i, _S_DEV_CONFIG& c) {
        return i.Kavro_ChangePin(&c, 2, P("00000000"), 8, P("11111111"), 8);
      },
  };
  for (const auto& call : calls) {
    Plug({{"user_pin.left", "5"}});
    ServeConfirmations();
    auto first = std::make_shared<std::atomic<bool>>(true);
    intercept = [first](const Bytes& cmd, Bytes* reply) {
      if (cmd != kTries || !first->exchange(false)) return false;
      *reply = {0x00, 0x03, 0x90, 0x00};  // two bytes: no counter
      return true;
    };
    EXPECT_EQ(0xE011FFFFu, call(*ins, config));
    EXPECT_EQ(0u, PinFlags());
    EXPECT_FALSE(Saw({0x84, 0x20}));
    EXPECT_FALSE(Saw({0x84, 0x24}));
  }
}

// A key connection lost in the middle of a PIN verification is the lost connection, whichever
// way the socket noticed it: the daemon gone while the PIN's verdict is awaited, or before the
// command after the tries counter could be sent.
TEST_F(Pins, ALostConnectionIsTheLostConnectionWhateverTheSocketSaw) {
  const Bytes verify = {0x84, 0x20};
  struct Row {
    const char* what;
    Bytes at;
    bool answered;
  } rows[] = {
      {"closed while the verdict is awaited", verify, false},
      {"closed before the next command is sent", kTries, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Plug({{"user_pin.left", "5"}});
    ServeConfirmations();
    hangUp = [&row](const Bytes& cmd, bool* answered) {
      *answered = row.answered;
      return Starts(cmd, row.at);
    };
    EXPECT_EQ(ins->Kavro_VerifyPin(&config, 2, P(kPin), L(kPin)), 0x8010002Eu);
    EXPECT_EQ(0u, PinFlags());
  }
}

// The daemon refuses a step of a PIN command with its word that it served others (0xE0110063)
// when the connection fell silent within the steps, after their tries read (another connection's
// PIN may have come between): none of the operation's PIN commands reached the key, so it begins
// again from a fresh tries read, a bounded number of times, and its verdict is read against that
// one. A PIN the key took is never sent again: a wrong PIN costs one try. The daemon refuses the
// PIN command after the keypad's entry only once it has ended the keypad's operation on the key
// (FD 09 1B: a connection set aside in it): the operation begins again, the PIN typed again.
TEST_F(Pins, PinStepsTheDaemonCutBeginAgainFromTheTriesRead) {
  const Bytes keypadEntry = {0xEB, 0x1E, 0x01, 0xE8, 0x00};
  const Bytes keypadVerify = {0x84, 0x20, 0x00, 0x00, 0x00};
  const struct Row {
    const char* what;
    bool keypad;
    Bytes refused;  // the step refused (its first bytes)
    int times;      // how often (-1: every time)
    std::string pin;
    unsigned int result;
    const char* left;  // the tries left after it (5 before)
    std::size_t triesReads;
    std::size_t pinCommands;  // 84 20 that reached the key
    std::size_t entries = 1;  // the keypad's entries that reached the key (on a keypad)
  } rows[] = {
      {"key 27's public key", false, {0xE0, 0xB4, 0x01, 0x1B}, 1, kPin, 0, "6", 3, 1},
      {"the challenge", false, {0x00, 0x84}, 1, kPin, 0, "6", 3, 1},
      {"the PIN command, twice", false, {0x84, 0x20}, 2, kPin, 0, "6", 4, 1},
      {"a wrong PIN's challenge: one try spent", false, {0x00, 0x84}, 1, "00000000", 0xE0E063C4,
       "4", 3, 1},
      {"every time: the word, no PIN sent", false, {0x00, 0x84}, -1, kPin, 0xE0110063, "5", 3, 0},
      {"the keypad entry", true, keypadEntry, 1, kPin, 0, "6", 3, 1},
      {"the keypad's PIN command, after the entry's wait ended by the daemon: begun again", true,
       keypadVerify, 1, kPin, 0, "6", 3, 1, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Plug(row.keypad ? simkey::Settings{{"keypad", "2"}, {"token.input", "04"}, {"user_pin.left", "5"}}
                    : simkey::Settings{{"user_pin.left", "5"}});
    ServeConfirmations();
    for (std::size_t typed = 0; row.keypad && typed < row.entries; ++typed)
      key->ArmButton("ok pin=" + row.pin);
    auto left = std::make_shared<std::atomic<int>>(row.times);
    const Bytes refused = row.refused;
    auto toKey = rnbtest::KeyHandler(*key);
    intercept = [left, refused, keypadVerify, toKey](const Bytes& cmd, Bytes* reply) {
      if (!Starts(cmd, refused) || *left == 0) return false;
      if (*left > 0) --*left;
      if (refused == keypadVerify) (void)toKey({0xFD, 0x09, 0x1B, 0x00, 0x00});
      *reply = {0xE0, 0x11, 0x00, 0x63, 0xFF, 0xFF};
      return true;
    };
    // Returned (under key 27) or thrown (on the keypad).
    unsigned int result = 0;
    const unsigned int thrown = rnbtest::ThrownCode(
        [&] { result = ins->Kavro_VerifyPin(&config, 2, P(row.pin), L(row.pin)); });
    EXPECT_EQ(thrown != 0 ? thrown : result, row.result);
    EXPECT_EQ(PinFlags(), row.result == 0 ? 0x20000u : 0u);
    EXPECT_EQ(key->Setting("user_pin.left"), row.left);
    std::size_t triesReads = 0, pinCommands = 0, entries = 0;
    for (const Bytes& c : Commands()) {
      triesReads += c == kTries ? 1 : 0;
      pinCommands += Starts(c, {0x84, 0x20}) ? 1 : 0;
      entries += c == keypadEntry ? 1 : 0;
    }
    EXPECT_EQ(triesReads, row.triesReads);
    EXPECT_EQ(pinCommands, row.pinCommands);
    if (row.keypad) {
      EXPECT_EQ(entries, row.entries) << "the times the PIN was typed";
    }
  }
}

TEST_F(Pins, AdministratorVerifyReadsNoTriesAndLeavesTheFlagsCleared) {
  Plug();
  const Bytes key16 = simkey::FromHex(prov::kAdminPin);
  EXPECT_EQ(0u, ins->Kavro_VerifyPin(&config, 1, key16.data(), 16));
  EXPECT_EQ(0u, PinFlags());
  EXPECT_FALSE(Saw(kTries));
  EXPECT_EQ(pb::Cat({0x00, 0x82, 0x00, 0x00, 0x04}, pb::ExternalAuthentication(key16, ChallengeBefore({0x00, 0x82}))),
            First({0x00, 0x82}));
  // A wrong one is thrown as the key's word; one over 16 bytes is refused before anything.
  EXPECT_EQ(0xE0E063C5u, rnbtest::ThrownCode([&] { ins->Kavro_VerifyPin(&config, 1, P("wrong"), 5); }));
  const std::size_t seen = daemon->Commands(kSlot).size();
  EXPECT_EQ(0xE0110001u, rnbtest::ThrownCode([&] {
              ins->Kavro_VerifyPin(&config, 0x10001, P("0123456789ABCDEFG"), 17);
            }));
  EXPECT_EQ(seen, daemon->Commands(kSlot).size());
}

TEST_F(Pins, KeypadKeyVerifiesOnItsOwnKeypad) {
  Plug({{"keypad", "2"}, {"token.input", "04"}, {"user_pin.left", "4"}});
  ServeConfirmations();
  key->ArmButton("ok pin=" + kPin);
  EXPECT_EQ(0u, ins->Kavro_VerifyPin(&config, 2, P("ignored"), 7));
  EXPECT_EQ(0x20000u, PinFlags());
  EXPECT_TRUE(Saw({0xEB, 0x1E, 0x01, 0xE8, 0x00}));
  EXPECT_EQ(Bytes({0x84, 0x20, 0x00, 0x00, 0x00}), First({0x84, 0x20}));
  EXPECT_EQ("6", key->Setting("user_pin.left"));
  key->ArmButton("ok pin=11111111");
  EXPECT_EQ(0xE0E063C5u, rnbtest::ThrownCode([&] { ins->Kavro_VerifyPin(&config, 2, nullptr, 0); }));
  key->ArmButton("cancel");
  EXPECT_EQ(0xFFFFFF9Cu, rnbtest::ThrownCode([&] { ins->Kavro_VerifyPin(&config, 2, nullptr, 0); }));
}

TEST_F(Pins, ChangeAndSetDifferOnARefusedCommand) {
  Plug();
  key->ArmFault("status match=8424 sw=6A82 count=2");
  EXPECT_EQ(0xE0E06A82u, ins->Kavro_ChangePin(&config, 2, P(kPin), L(kPin), P("1111"), 4));
  EXPECT_EQ(0x6A82u, ins->Kavro_SetPin(&config, 2, P(kPin), L(kPin), P("1111"), 4));
}

TEST_F(Pins, ChangeAndSetThroughTheButton) {
  Plug({{"user_pin.left", "3"}});
  ServeConfirmations();
  EXPECT_EQ(0xE0E063C2u, ins->Kavro_SetPin(&config, 2, P("wrong"), 5, P("2468"), 4));
  EXPECT_EQ(simkey::Hex(Text(kPin)), key->Setting("user_pin"));
  EXPECT_EQ(0u, ins->Kavro_ChangePin(&config, 2, P(kPin), L(kPin), P("13579"), 5));
  EXPECT_EQ(simkey::Hex(Text("13579")), key->Setting("user_pin"));
  EXPECT_EQ("6", key->Setting("user_pin.left"));
  key->ArmButton("cancel after=1");
  EXPECT_EQ(0xFFFFFF9Cu, ins->Kavro_ChangePin(&config, 2, P("13579"), 5, P("2468"), 4));
  EXPECT_TRUE(Saw({0xFD, 0x09, 0x1B, 0x00, 0x00}));
  EXPECT_EQ(0u, ins->Kavro_SetPin(&config, 2, P("13579"), 5, P("2468"), 4));
  EXPECT_EQ(simkey::Hex(Text("2468")), key->Setting("user_pin"));
  // A PIN block that no key 27 takes is refused before anything is sent.
  key->ClearLog();
  const std::string huge(250, '1');
  EXPECT_EQ(0xE0110001u, ins->Kavro_ChangePin(&config, 2, P(huge), L(huge), P("1"), 1));
  EXPECT_TRUE(Commands().empty());
}

TEST_F(Pins, ChallengeResponseFormsOfTheUserPin) {
  // Nothing in the system sends them and the key does not take them; their bytes are checked.
  Plug();
  const Bytes pin = Text("1234"), next = Text("567890");
  EXPECT_EQ(0x6A80u, ins->VerifyUserPin(&config, pin.data(), 4));
  Bytes challenge = ChallengeBefore({0x84, 0x20});
  Bytes e = pb::Des3Ecb(pb::Padded(pin, 0xFF), challenge);
  EXPECT_EQ(pb::Cat({0x84, 0x20, 0x00, 0x00, 0x04}, Head(e, 4)), First({0x84, 0x20}));
  EXPECT_EQ(0x6A80u, ins->ChangeUserPin(pin.data(), 4, next.data(), 6));
  challenge = ChallengeBefore({0x84, 0x24});
  const Bytes old = pb::Padded(pin, 0xFF);
  EXPECT_EQ(pb::Cat(pb::Cat({0x84, 0x24, 0x00, 0x00, 0x14}, pb::Des3Ecb(old, pb::Padded(next, 0xFF))),
                    Head(pb::Des3Ecb(old, challenge), 4)),
            First({0x84, 0x24}));
}

// ---- administrator key, unblock, unlock key --------------------------------------------------

TEST_F(Pins, AdministratorKeyChangeUnderTheRetailMac) {
  Plug();
  const Bytes admin = simkey::FromHex(prov::kAdminPin);
  const Bytes next = simkey::FromHex("0011223344556677");  // 8 bytes: padded with 5A
  EXPECT_EQ(0u, ins->Kavro_ChangePin(&config, 1, admin.data(), 16, next.data(), 8));
  const Bytes sent = First({0x84, 0xD4, 0x01, 0x01});
  EXPECT_EQ(33u, sent.size());
  EXPECT_EQ(pb::ChangeAdminKeyCommand(admin, next, ChallengeBefore({0x84, 0xD4})), sent);
  EXPECT_EQ(simkey::Hex(pb::Padded(next, 0x5A)), key->Setting("so_key.0"));
  key->ClearLog();
  // The old key of 8 bytes is padded for the block and the MAC alike.
  EXPECT_EQ(0u, ins->Kavro_ChangePin(&config, 1, next.data(), 8, admin.data(), 16));
  EXPECT_EQ(pb::ChangeAdminKeyCommand(next, admin, ChallengeBefore({0x84, 0xD4})), First({0x84, 0xD4}));
  EXPECT_EQ(0xE0E063C5u, rnbtest::ThrownCode([&] { ins->Kavro_ChangePin(&config, 1, next.data(), 8, admin.data(), 16); }));
}

TEST_F(Pins, ReloadUnblocksWithTheProvisionedMask) {
  Plug({{"user_pin.left", "0"}});
  const Bytes admin = simkey::FromHex(prov::kAdminPin);
  EXPECT_EQ(0u, ins->Kavro_ReloadPin(0, admin.data(), 16, P("97531"), 5));
  EXPECT_EQ(pb::ReloadCommand(admin, Text("97531"), ChallengeBefore({0x80, 0x5E}), simkey::FromHex(prov::kPinUnblockMask)),
            First({0x80, 0x5E}));
  EXPECT_EQ(simkey::Hex(Text("97531")), key->Setting("user_pin"));
  EXPECT_EQ("6", key->Setting("user_pin.left"));
  EXPECT_EQ(0xE0E063C5u, rnbtest::ThrownCode([&] { ins->Kavro_ReloadPin(0, P("x"), 1, P("1"), 1); }));
}

TEST_F(Pins, UnlockKeyWrittenThenUsed) {
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(mode);
    Plug({{"unlock_mode", mode}, {"user_pin.left", "0"}});
    const unsigned char m = config.policy.bUnlockKeyMode;
    EXPECT_EQ(0x9000u, ins->WriteUnlockKey(P("unlock-1234"), 11, m));
    const Bytes write = First({0x84, 0xD4, 0x11, 0x01});
    EXPECT_EQ(pb::UnlockCommand(true, simkey::FromHex(prov::kUnlockWorkKey), pb::Md5(Text("unlock-1234")),
                                ChallengeBefore({0x84, 0xD4, 0x11}), m != 0),
              write);
    EXPECT_EQ(35u, write.size());
    // Written again: now under the digest of the unlock PIN (byte 6 of the key's answer is 0).
    EXPECT_EQ(0x9000u, ins->WriteUnlockKey(P("unlock-1234"), 11, m));
    EXPECT_EQ(0x9000u, ins->UnlockKey(P("unlock-1234"), 11, m));
    const Bytes unlock = First({0x84, 0xD4, 0x10, 0x00});
    EXPECT_EQ(pb::UnlockCommand(false, pb::Md5(Text("unlock-1234")), Text(prov::kUnlockDigits),
                                ChallengeBefore({0x84, 0xD4, 0x10}), m != 0),
              unlock);
    EXPECT_EQ(27u, unlock.size());
    EXPECT_EQ("6", key->Setting("user_pin.left"));
    EXPECT_EQ(0x6988u, ins->UnlockKey(P("other"), 5, m));
  }
}

TEST_F(Pins, WorkKeyOnlyWhenTheKeysAnswerHoldsByteSix) {
  Plug();
  // A 4-byte answer says nothing of byte 6: the digest is the working key, which this fresh key
  // does not take.
  key->ArmFault("status match=10F6011104 sw=9000 data=00060600");
  EXPECT_EQ(0x6988u, ins->WriteUnlockKey(P("unlock"), 6, 0));
}

// ---- provisioning --------------------------------------------------------------------------

TEST_F(Pins, MissingProvisioningSendsNothing) {
  Plug();
  ASSERT_TRUE(prov::WriteProvisionFile());
  std::ofstream(KavroPaths::kProvisionFile, std::ios::trunc) << "[Provision]\nAdminPin=00\n";
  const Bytes admin = simkey::FromHex(prov::kAdminPin);
  EXPECT_EQ(0xE0110003u, ins->ReloadUserPin(admin.data(), 16, P("1"), 1));
  EXPECT_EQ(0xE0110003u, ins->UnlockKey(P("1"), 1, 0));
  _S_DEV_INITINFO info = {};
  info.dwSize = sizeof(info);
  Bytes cipher(16, 0x11);
  info.pbUserPin = cipher.data();
  info.dwUserPinLength = 16;
  info.dwFlags = 0xF0000000;
  EXPECT_EQ(0xE0110003u, ins->Kavro_InitDevice(&config, &info));
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(Bytes(16, 0x11), cipher);
}

// ---- PIN entry on the PIN pad ----------------------------------------------------------------

TEST_F(Pins, PinEntryRequestAsThePinpadDaemonSeesIt) {
  Plug();
  ScriptedPinpadDaemon pad({Step::Code(0xFFFFFF9C)});
  ASSERT_TRUE(pad.Start());
  EXPECT_EQ(0xFFFFFF9Cu, ins->Kavro_VerifyPinEx(3));
  ASSERT_TRUE(pad.WaitForRecords(1));
  const pinpadsim::Record r = pad.Records()[0];
  ASSERT_EQ(243u, r.request.size());
  Bytes expected(243, 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) expected[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(16, 0x2);
  put(24, 0x100001);
  put(29, 2);
  put(33, kSlot);
  expected[37] = 8;
  expected[38] = 8;
  expected[171] = 3;
  put(234, 0x100001);
  put(238, 1);
  EXPECT_EQ(expected, r.request);
  EXPECT_FALSE(r.descriptorMessage);
  EXPECT_TRUE(Commands().empty());  // the key connection is not used
}

// ---- initialisation ------------------------------------------------------------------------

struct InitCase {
  const char* name;
  simkey::Settings settings;
  std::uint32_t flags;
  bool adminKey;       // a 16-byte administrator key at offset 52
  std::string adminPin;
  unsigned int result;
  std::vector<Bytes> expected;  // command prefixes the key must have seen, in order
  bool initialised;
};

TEST_F(Pins, InitialisationTable) {
  const Bytes admin = simkey::FromHex(prov::kAdminPin);
  const Bytes e0f0 = {0xE0, 0xF0, 0x00, 0x00};
  const Bytes auth0 = {0x00, 0x82, 0x00, 0x00}, auth1 = {0x00, 0x82, 0x00, 0x01};
  const InitCase cases[] = {
      {"plain, no administrator", {}, 0, false, "", 0, {kGetChallenge8, {0xE0, 0xF0, 0x00, 0x00, 0x08}, {0x84, 0x24}}, true},
      {"administrator PIN", {{"pin_options", "8"}}, 0, false, prov::kAdminPin, 0,
       {auth0, kGetChallenge8, e0f0, {0x84, 0x24}}, true},
      {"administrator key 0", {{"pin_options", "8"}}, 0, true, "", 0, {auth0, e0f0}, true},
      {"administrator key 1", {{"pin_options", "24"}, {"so_key.1", prov::kAdminPin}}, 0, true, "", 0, {auth1, e0f0}, true},
      {"no administrator check", {{"pin_options", "8"}}, 0x10000, false, "", 0xE0E06982, {e0f0}, false},
      {"administrator PIN of 17 bytes", {{"pin_options", "8"}}, 0, false, "0123456789ABCDEFG", 0xE0110001, {}, false},
      {"RSA on 8417", {{"info77", "1"}}, 0, false, "", 0, {kGetChallenge8, {0xE0, 0xF0, 0x00, 0x00, 0x80}}, true},
      {"RSA on 8436", {{"info77", "1"}, {"model", "8436"}}, 0, false, "", 0,
       {{0xE0, 0xF0, 0x00, 0x00, 0x80}, {0xE0, 0xF0, 0x80, 0x00, 0x00}}, true},
      // Keys without a button take the PIN at once (9000): the temporary PIN's change and the
      // "8436" check still follow.
      {"plain, no button", {{"confirm", "none"}}, 0, false, "", 0,
       {kGetChallenge8, {0xE0, 0xF0, 0x00, 0x00, 0x08}, {0x84, 0x24}}, true},
      {"administrator PIN, no button, 8436", {{"confirm", "none"}, {"pin_options", "8"}, {"model", "8436"}},
       0, false, prov::kAdminPin, 0, {auth0, kGetChallenge8, e0f0, {0x84, 0x24}}, true},
      {"RSA on 8436, no button", {{"confirm", "none"}, {"info77", "1"}, {"model", "8436"}}, 0, false,
       "", 0, {{0xE0, 0xF0, 0x00, 0x00, 0x80}, {0xE0, 0xF0, 0x80, 0x00, 0x00}}, true},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Plug(c.settings);
    ServeConfirmations();
    std::string pin = "86420135";
    _S_DEV_INITINFO info = {};
    info.dwSize = sizeof(info);
    info.pbUserPin = reinterpret_cast<unsigned char*>(&pin[0]);
    info.dwUserPinLength = L(pin);
    info.dwFlags = c.flags;
    Bytes key16 = admin;
    if (c.adminKey) info.pbSoKey = key16.data();
    std::string adminPin = c.adminPin == prov::kAdminPin ? std::string(admin.begin(), admin.end()) : c.adminPin;
    info.pbSoPin = reinterpret_cast<unsigned char*>(&adminPin[0]);
    info.dwSoPinLength = L(adminPin);
    unsigned int result = 0;
    const unsigned int thrown = rnbtest::ThrownCode([&] { result = ins->Kavro_InitDevice(&config, &info); });
    EXPECT_EQ(c.result, thrown ? thrown : result);
    std::size_t at = 0;
    const std::vector<Bytes> sent = Commands();
    for (const Bytes& prefix : c.expected) {
      while (at < sent.size() && !Starts(sent[at], prefix)) ++at;
      EXPECT_LT(at, sent.size()) << "missing " << rnbtest::ToHex(prefix);
    }
    if (c.expected.empty()) {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(c.initialised, key->Setting("user_pin") == simkey::Hex(Text(pin)));
  }
}

TEST_F(Pins, PlainInitialisationTakesARandomTemporaryPinWhenTheChallengeFails) {
  Plug();
  ServeConfirmations();
  key->ArmFault("status match=0084000008 sw=6D00");
  std::string pin = "86420135";
  _S_DEV_INITINFO info = {};
  info.pbUserPin = reinterpret_cast<unsigned char*>(&pin[0]);
  info.dwUserPinLength = L(pin);
  EXPECT_EQ(0u, ins->Kavro_InitDevice(&config, &info));
  const Bytes plain = First({0xE0, 0xF0, 0x00, 0x00, 0x08});
  ASSERT_EQ(13u, plain.size());
  for (std::size_t i = 5; i < 13; ++i)
    EXPECT_NE(nullptr, std::strchr("345679ADEFHJKLMNPQRSTWXY", plain[i])) << i;
  EXPECT_EQ(simkey::Hex(Text(pin)), key->Setting("user_pin"));
}

TEST_F(Pins, NewPinFormsOfTheInitialisation) {
  const Bytes scramble = simkey::FromHex("0123456789ABCDEF");
  auto scrambled = [&](const std::string& p) {
    Bytes out(4 * p.size());
    CMatrixCrypt::Encrypt(scramble.data(), P(p), static_cast<int>(p.size()), out.data());
    return out;
  };
  for (const bool rsa : {false, true}) {
    SCOPED_TRACE(rsa ? "RSA" : "plain");
    // F: the new PIN enciphered under the provisioned key, deciphered in the caller's record.
    Plug(rsa ? simkey::Settings{{"info77", "1"}} : simkey::Settings{});
    ServeConfirmations();
    Bytes cipher = pb::Des3Ecb(simkey::FromHex(prov::kNewPinKey), pb::Cat(Text("24680"), {3, 3, 3}));
    _S_DEV_INITINFO info = {};
    info.pbUserPin = cipher.data();
    info.dwUserPinLength = 8;
    info.dwFlags = 0xF0000000;
    EXPECT_EQ(0u, ins->Kavro_InitDevice(&config, &info));
    EXPECT_EQ(5u, info.dwUserPinLength);
    EXPECT_EQ(Text("24680"), Head(cipher, 5));
    EXPECT_EQ(simkey::Hex(Text("24680")), key->Setting("user_pin"));

    // E: the new PIN scrambled; on the plain path the temporary PIN goes scrambled as the old
    // PIN of the change, which a key that knows the scramble key takes.
    Plug(rsa ? simkey::Settings{{"info77", "1"}} : simkey::Settings{{"scramble_key", simkey::Hex(scramble)}});
    ServeConfirmations();
    Bytes given = scrambled("7531");
    info = {};
    info.pbUserPin = given.data();
    info.dwUserPinLength = static_cast<unsigned int>(given.size());
    info.dwFlags = 0xE0000000;
    std::memcpy(info.abScrambleKey, scramble.data(), 8);
    EXPECT_EQ(0u, ins->Kavro_InitDevice(&config, &info));
    EXPECT_EQ(simkey::Hex(Text("7531")), key->Setting("user_pin"));
    if (rsa) {
      given.resize(15);
      info.pbUserPin = given.data();
      info.dwUserPinLength = 15;
      key->ClearLog();
      EXPECT_EQ(0xE0110001u, ins->Kavro_InitDevice(&config, &info));  // not whole groups of 4
      EXPECT_TRUE(Commands().empty());
    }
  }
}

TEST_F(Pins, CancelledInitialisationChangesNothing) {
  Plug();
  ServeConfirmations();
  key->ArmButton("cancel");
  std::string pin = "86420135";
  _S_DEV_INITINFO info = {};
  info.pbUserPin = reinterpret_cast<unsigned char*>(&pin[0]);
  info.dwUserPinLength = L(pin);
  EXPECT_EQ(0xFFFFFF9Cu, ins->Kavro_InitDevice(&config, &info));
  EXPECT_FALSE(Saw({0x84, 0x24}));
  EXPECT_NE(simkey::Hex(Text(pin)), key->Setting("user_pin"));
}

// Once the key confirmed a plain initialisation it is emptied and holds the temporary PIN: the
// change to the new PIN is asked again while the user cancels it or lets it time out, three asks
// in all; a verdict of the key or a pull is not asked again. What cannot be finished is told as
// a key initialised without its PIN.
TEST_F(Pins, TemporaryPinChangeAskedAgainWhileTheUserCanConfirm) {
  const struct Row {
    const char* what;
    std::vector<std::string> presses;
    unsigned int result;
    std::size_t asks;
  } rows[] = {
      {"cancelled once", {"ok", "cancel"}, 0, 2},
      {"timed out twice", {"ok", "timeout", "timeout"}, 0, 3},
      {"cancelled or timed out at every ask", {"ok", "cancel", "timeout", "cancel"}, 0xE0110064, 3},
      {"the key's wrong-PIN verdict", {"ok", "wrong-pin"}, 0xE0110064, 1},
      {"pulled out", {"ok", "unplug"}, 0xE0110064, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Plug();
    ServeConfirmations();
    for (const std::string& press : row.presses) key->ArmButton(press);
    std::string pin = "86420135";
    _S_DEV_INITINFO info = {};
    info.pbUserPin = reinterpret_cast<unsigned char*>(&pin[0]);
    info.dwUserPinLength = L(pin);
    EXPECT_EQ(row.result, ins->Kavro_InitDevice(&config, &info));
    std::size_t asks = 0;
    for (const Bytes& c : Commands()) asks += Starts(c, {0x84, 0x24}) ? 1 : 0;
    EXPECT_EQ(row.asks, asks);
    const std::string held = key->Setting("user_pin");
    EXPECT_EQ(row.result == 0, held == simkey::Hex(Text(pin)));
    EXPECT_NE(simkey::Hex(Text(kPin)), held) << "the key is initialised";
  }
}

// ---- what the trace shows ------------------------------------------------------------------

TEST_F(Pins, NoPinOrBlockReachesTheTrace) {
  Plug();
  ServeConfirmations();
  rnbtest::ClearTokenTrace();
  ASSERT_EQ(0u, ins->Kavro_VerifyPin(&config, 2, P(kPin), L(kPin)));
  const Bytes admin = simkey::FromHex(prov::kAdminPin);
  ASSERT_EQ(0u, ins->Kavro_VerifyPin(&config, 1, admin.data(), 16));
  ASSERT_EQ(0u, ins->Kavro_ReloadPin(0, admin.data(), 16, P("97531"), 5));
  std::string pin = "86420135";
  _S_DEV_INITINFO info = {};
  info.pbUserPin = reinterpret_cast<unsigned char*>(&pin[0]);
  info.dwUserPinLength = L(pin);
  ASSERT_EQ(0u, ins->Kavro_InitDevice(&config, &info));
  const std::string trace = rnbtest::TokenTrace();
  ASSERT_NE(std::string::npos, trace.find("Ossl_RsaPublic_crypt 1:80"));
  auto hexDump = [](const Bytes& b) {  // as the trace writes its dumps: "%02X "
    std::string s;
    char x[4];
    for (auto c : b) {
      std::snprintf(x, sizeof x, "%02X ", c);
      s += x;
    }
    return s;
  };
  std::vector<Bytes> secrets = {Text(kPin), Text("97531"), Text("86420135"), Head(admin, 8)};
  for (const auto& e : Log()) {
    if (Starts(e.command, {0x00, 0x84})) secrets.push_back(e.reply);  // challenges, temporary PIN
    if (e.command.size() > 12 && (Starts(e.command, {0x84}) || Starts(e.command, {0xE0, 0xF0}) ||
                                  Starts(e.command, {0x80, 0x5E}) || Starts(e.command, {0x00, 0x82})))
      secrets.push_back(Bytes(e.command.begin() + 5, e.command.begin() + 9));
  }
  for (const Bytes& s : secrets) {
    EXPECT_EQ(std::string::npos, trace.find(hexDump(s))) << rnbtest::ToHex(s);
    EXPECT_EQ(std::string::npos, trace.find(std::string(s.begin(), s.end())));
  }
}

}  // namespace
