// The key's PIN family: blocks built by OpenSSL (tests/support/pin_blocks.h) as a host sends
// them, verdicts at the button poll, tries, challenges used once, the administrator and unlock
// keys, initialisation in its three forms and the keypad.
#include <filesystem>

#include "MatrixCrypt.h"
#include "card_files.h"
#include "key_fixture.h"
#include "pin_blocks.h"
#include "test_family.h"
#include "test_provisioning.h"

namespace simkey::test {
namespace {

namespace fs = std::filesystem;
namespace pb = rnbtest::pinblocks;
namespace prov = rnbtest::provisioning;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Apdu(Bytes header, const Bytes& data) {
  header.push_back(static_cast<std::uint8_t>(data.size()));
  return pb::Cat(header, data);
}

const std::string kPin = prov::kDefaultUserPin;

class PinFamily : public KeyFixture {
 protected:
  Key& Make(const Settings& settings = {}) {
    key_ = KeyFixture::Make(settings);
    key_->AddFamily(std::make_unique<TestFamily>());
    return *key_;
  }
  Bytes Run(const Bytes& command) { return key_->Execute(command); }
  Bytes Run(const std::string& hex) { return KeyFixture::Run(*key_, hex); }
  std::uint16_t Poll() { return Sw(Run("FD00000000")); }
  Bytes Challenge(int n) {
    Bytes r = Run(Bytes{0x00, 0x84, 0x00, 0x00, static_cast<std::uint8_t>(n)});
    EXPECT_EQ(Sw(r), 0x9000);
    return Data(r);
  }
  // An RSA block under key 27: data || a fresh challenge.
  Bytes Wrapped(const Bytes& data) {
    return pb::RsaEncryptPkcs1(dir_ + "/transport-key.pem", pb::Cat(data, Challenge(8)));
  }
  std::string Left(const char* pin = "user_pin") { return key_->Setting(std::string(pin) + ".left"); }
  bool UserVerified() { return Data(Run("99020000"))[1] != 0; }

  std::unique_ptr<Key> key_;
};

TEST_F(PinFamily, VerificationVerdictsAtThePoll) {
  struct Case {
    std::string pin;
    const char* button;  // nullptr: OK at the first poll
    std::string left;    // tries before
    std::uint16_t command, poll;
    std::string after;
    bool verified;
  } cases[] = {
      {kPin, nullptr, "5", 0x9001, 0x9000, "6", true},
      {"12345678", nullptr, "5", 0x9001, 0x63C4, "4", false},
      {"12345678", nullptr, "1", 0x9001, 0x63C0, "0", false},
      {kPin, "wrong-pin", "3", 0x9001, 0x63C2, "2", false},  // the key's user says wrong
      {kPin, "cancel after=2", "3", 0x9001, 0x900C, "3", false},
      {kPin, nullptr, "0", 0x6983, 0, "0", false},            // blocked: refused at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin + " " + (c.button ? c.button : "ok") + " left " + c.left);
    Make({{"user_pin.left", c.left}});
    if (c.button) key_->ArmButton(c.button);
    EXPECT_EQ(Sw(Run(Apdu({0x84, 0x20, 0x00, 0x00}, Wrapped(Text(c.pin))))), c.command);
    if (c.poll) {
      std::uint16_t sw;
      while ((sw = Poll()) == 0x9001) {}
      EXPECT_EQ(sw, c.poll);
    }
    EXPECT_EQ(Left(), c.after);
    EXPECT_EQ(UserVerified(), c.verified);
    key_.reset();
    fs::remove_all(dir_);
  }
}

TEST_F(PinFamily, ChallengesServeOneCommandAndBlocksMustDecrypt) {
  Make();
  const Bytes block = Wrapped(Text(kPin));
  EXPECT_EQ(Sw(Run(Apdu({0x84, 0x20, 0x00, 0x00}, block))), 0x9001);
  EXPECT_EQ(Poll(), 0x9000);
  EXPECT_EQ(Sw(Run(Apdu({0x84, 0x20, 0x00, 0x00}, block))), 0x6985);  // used
  Challenge(8);
  const Bytes other = pb::RsaEncryptPkcs1(dir_ + "/transport-key.pem", pb::Cat(Text(kPin), Bytes(8, 1)));
  EXPECT_EQ(Sw(Run(Apdu({0x84, 0x20, 0x00, 0x00}, other))), 0x6985);  // not the challenge
  Challenge(8);
  EXPECT_EQ(Sw(Run(Apdu({0x84, 0x20, 0x00, 0x00}, Bytes(128, 0x42)))), 0x6A80);
  Challenge(4);  // a challenge of another length
  EXPECT_EQ(Sw(Run(Apdu({0x84, 0x20, 0x00, 0x00}, other))), 0x6985);
  EXPECT_EQ(Sw(Run("842001000100")), 0x6A86);
  EXPECT_EQ(Left(), "6");
}

TEST_F(PinFamily, ChangeSplitsByTheStoredPin) {
  Make();
  // A new PIN that holds 00 bytes (a digest may) is taken whole.
  const Bytes fresh = {0x00, 0x31, 0x00, 0x32};
  EXPECT_EQ(Sw(Run(Apdu({0x84, 0x24, 0x00, 0x00}, Wrapped(pb::Cat(pb::Cat(Text(kPin), {0}), fresh))))), 0x9001);
  EXPECT_EQ(Poll(), 0x9000);
  EXPECT_EQ(key_->Setting("user_pin"), Hex(fresh));
  // A wrong old PIN costs a try and changes nothing.
  EXPECT_EQ(Sw(Run(Apdu({0x84, 0x24, 0x00, 0x00}, Wrapped(pb::Cat(pb::Cat(Text("0000"), {0}), Text("1111")))))), 0x9001);
  EXPECT_EQ(Poll(), 0x63C5);
  EXPECT_EQ(key_->Setting("user_pin"), Hex(fresh));
  // A new PIN over 16 bytes is refused before the button.
  EXPECT_EQ(Sw(Run(Apdu({0x84, 0x24, 0x00, 0x00}, Wrapped(pb::Cat(pb::Cat(fresh, {0}), Bytes(17, '1')))))), 0x6A80);
}

TEST_F(PinFamily, ChangeTakesScrambledPinsWithTheScrambleKey) {
  // After a plain initialisation whose caller scrambles its PINs, old and new may arrive
  // scrambled (4 bytes a PIN byte, as the host's CMatrixCrypt makes them).
  const Bytes scramble = FromHex("0123456789ABCDEF");
  auto scrambled = [&](const std::string& pin) {
    Bytes out(4 * pin.size());
    CMatrixCrypt::Encrypt(scramble.data(), reinterpret_cast<const unsigned char*>(pin.data()),
                          static_cast<int>(pin.size()), out.data());
    return out;
  };
  Make({{"scramble_key", Hex(scramble)}, {"user_pin", Hex(Text("ABCDEFGH"))}});
  EXPECT_EQ(Sw(Run(Apdu({0x84, 0x24, 0x00, 0x00},
                        Wrapped(pb::Cat(pb::Cat(scrambled("ABCDEFGH"), {0}), scrambled("13579")))))),
            0x9001);
  EXPECT_EQ(Poll(), 0x9000);
  EXPECT_EQ(key_->Setting("user_pin"), Hex(Text("13579")));
  // Clear PINs still work on such a key.
  EXPECT_EQ(Sw(Run(Apdu({0x84, 0x24, 0x00, 0x00}, Wrapped(pb::Cat(pb::Cat(Text("13579"), {0}), Text("2468")))))),
            0x9001);
  EXPECT_EQ(Poll(), 0x9000);
  EXPECT_EQ(key_->Setting("user_pin"), Hex(Text("2468")));
}

TEST_F(PinFamily, AdministratorKeys) {
  Make({{"so_pin.left", "5"}});
  const Bytes admin = FromHex(prov::kAdminPin);
  Bytes c = Challenge(8);
  EXPECT_EQ(Sw(Run(Apdu({0x00, 0x82, 0x00, 0x00}, pb::ExternalAuthentication(admin, c)))), 0x9000);
  EXPECT_EQ(Left("so_pin"), "6");
  c = Challenge(8);
  EXPECT_EQ(Sw(Run(Apdu({0x00, 0x82, 0x00, 0x00}, pb::ExternalAuthentication(Text("wrong"), c)))), 0x63C5);
  c = Challenge(8);
  EXPECT_EQ(Sw(Run(Apdu({0x00, 0x82, 0x00, 0x01}, pb::ExternalAuthentication(admin, c)))), 0x6A88);  // no key 1
  EXPECT_EQ(Sw(Run(Apdu({0x00, 0x82, 0x00, 0x00}, Bytes(4, 0)))), 0x6985);  // no challenge

  // The key change under the retail MAC, with an old key of 16 bytes and one of 8.
  const Bytes next = FromHex("0011223344556677");
  c = Challenge(4);
  EXPECT_EQ(Sw(Run(pb::ChangeAdminKeyCommand(admin, next, c))), 0x9000);
  EXPECT_EQ(key_->Setting("so_key.0"), Hex(pb::Padded(next, 0x5A)));
  c = Challenge(4);
  Bytes forged = pb::ChangeAdminKeyCommand(admin, admin, c);  // the old key is no longer admin
  EXPECT_EQ(Sw(Run(forged)), 0x63C5);
  c = Challenge(4);
  EXPECT_EQ(Sw(Run(pb::ChangeAdminKeyCommand(next, admin, c))), 0x9000);
  EXPECT_EQ(key_->Setting("so_key.0"), Hex(admin));
}

TEST_F(PinFamily, ReloadSetsANewUserPin) {
  Make({{"user_pin.left", "0"}});
  const Bytes admin = FromHex(prov::kAdminPin);
  const Bytes mask = FromHex(prov::kPinUnblockMask);
  Bytes c = Challenge(8);
  EXPECT_EQ(Sw(Run(pb::ReloadCommand(admin, Text("2468"), c, mask))), 0x9000);
  EXPECT_EQ(key_->Setting("user_pin"), Hex(Text("2468")));
  EXPECT_EQ(Left(), "6");
  c = Challenge(8);
  EXPECT_EQ(Sw(Run(pb::ReloadCommand(admin, Text("1357"), c, Bytes(16, 0)))), 0x9000);  // wrong mask
  EXPECT_NE(key_->Setting("user_pin"), Hex(Text("1357")));
  c = Challenge(8);
  EXPECT_EQ(Sw(Run(pb::ReloadCommand(Text("x"), Text("1357"), c, mask))), 0x63C5);
}

TEST_F(PinFamily, UnlockKeyWrittenThenUsed) {
  for (std::uint8_t mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Make({{"unlock_mode", std::to_string(mode)}, {"user_pin.left", "0"}});
    EXPECT_EQ(Data(Run("10F6011104"))[6], 1);  // the provisioned working key is in force
    const Bytes work = FromHex(prov::kUnlockWorkKey);
    const Bytes digest = pb::Md5(Text("unlock-1234"));
    Bytes c = Challenge(8);
    // Unlocking before any unlock key is written is refused.
    EXPECT_EQ(Sw(Run(pb::UnlockCommand(false, digest, Text(prov::kUnlockDigits), c, mode))), 0x6985);
    c = Challenge(8);
    EXPECT_EQ(Sw(Run(pb::UnlockCommand(true, digest, digest, c, mode))), 0x6988);  // wrong key
    c = Challenge(8);
    Bytes write = pb::UnlockCommand(true, work, digest, c, mode);
    ASSERT_EQ(write.size(), 35u);
    EXPECT_EQ(Sw(Run(write)), 0x9000);
    EXPECT_EQ(key_->Setting("unlock_digest"), Hex(digest));
    EXPECT_EQ(Data(Run("10F6011100"))[6], 0);
    c = Challenge(8);
    Bytes unlock = pb::UnlockCommand(false, digest, Text(prov::kUnlockDigits), c, mode);
    ASSERT_EQ(unlock.size(), 27u);
    EXPECT_EQ(Sw(Run(unlock)), 0x9000);
    EXPECT_EQ(Left(), "6");
    c = Challenge(8);
    EXPECT_EQ(Sw(Run(pb::UnlockCommand(false, digest, Text("00000000"), c, mode))), 0x6A80);
    c = Challenge(8);
    EXPECT_EQ(Sw(Run(pb::UnlockCommand(false, digest, Text(prov::kUnlockDigits), c, !mode))), 0x6988);
    key_.reset();
    fs::remove_all(dir_);
  }
}

TEST_F(PinFamily, InitialisationForms) {
  struct Case {
    Settings settings;
    bool admin;       // authenticate SO key 0 first
    bool rsa;
    std::uint16_t command;
  } cases[] = {
      {{}, false, false, 0x9001},
      {{{"pin_options", "8"}}, false, false, 0x6982},
      {{{"pin_options", "8"}}, true, false, 0x9001},
      {{{"pin_options", "24"}}, true, false, 0x6982},  // 0x10: key 1 is asked for
      {{{"info77", "1"}, {"model", "8436"}}, false, true, 0x9001},
      {{{"info77", "1"}}, false, false, 0x6A80},       // a plain PIN where RSA is due
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Make(c.settings);
    key_->SetFile(cardfile::kObjectDirectory, Bytes(228, 0x77));
    ASSERT_EQ(Sw(Run("E046000102001" "0")), 0x9000);  // an RSA-1024 pair in slot 1
    if (c.admin) {
      Bytes ch = Challenge(8);
      ASSERT_EQ(Sw(Run(Apdu({0x00, 0x82, 0x00, 0x00}, pb::ExternalAuthentication(FromHex(prov::kAdminPin), ch)))), 0x9000);
    }
    const Bytes pin = Text("87654321");
    EXPECT_EQ(Sw(Run(Apdu({0xE0, 0xF0, 0x00, 0x00}, c.rsa ? Wrapped(pin) : pin))), c.command);
    if (c.command == 0x9001) {
      EXPECT_EQ(Poll(), 0x9000);
      EXPECT_EQ(key_->Setting("user_pin"), Hex(pin));
      EXPECT_EQ(*key_->File(cardfile::kObjectDirectory), Bytes(228, 0));
      EXPECT_EQ(Sw(Run("E0B4010102200" "0")), 0x6A88);  // the slot emptied
      if (c.rsa) {
        EXPECT_EQ(Run("E0F0800000"), FromHex("019000"));
      }
    } else {
      EXPECT_EQ(*key_->File(cardfile::kObjectDirectory), Bytes(228, 0x77));
      EXPECT_EQ(Sw(Run("E0B4010102200" "0")), 0x9000);
    }
    key_.reset();
    fs::remove_all(dir_);
  }
  Make();
  EXPECT_EQ(Sw(Run("E0F0800000")), 0x6A86);  // "8417": no such command
}

TEST_F(PinFamily, KeypadEntries) {
  Make({{"keypad", "2"}, {"user_pin.left", "4"}});
  EXPECT_EQ(Sw(Run("8420000000")), 0x6985);  // no entry begun
  EXPECT_EQ(Sw(Run("EB1E01E800")), 0x9001);
  EXPECT_EQ(Sw(Run("8420000000")), 0x9001);
  key_->ArmButton("ok after=1 pin=" + kPin);
  EXPECT_EQ(Poll(), 0x9001);
  EXPECT_EQ(Poll(), 0x9000);
  EXPECT_EQ(Left(), "6");

  EXPECT_EQ(Sw(Run("EB1E01E800")), 0x9001);
  EXPECT_EQ(Sw(Run("8420000000")), 0x9001);
  key_->ArmButton("ok pin=11111111");
  EXPECT_EQ(Poll(), 0x63C5);

  // A change: two entries, old and new typed "OLD/NEW".
  EXPECT_EQ(Sw(Run("EB1E01E800")), 0x9001);
  EXPECT_EQ(Sw(Run("EB1E02E800")), 0x9001);
  EXPECT_EQ(Sw(Run("8424000000")), 0x9001);
  key_->ArmButton("ok pin=" + kPin + "/2580");
  EXPECT_EQ(Poll(), 0x9000);
  EXPECT_EQ(key_->Setting("user_pin"), Hex(Text("2580")));

  // Initialisation with the PIN typed on the keypad.
  EXPECT_EQ(Sw(Run("EB1E01E800")), 0x9001);
  EXPECT_EQ(Sw(Run("E0F0000000")), 0x9001);
  key_->ArmButton("ok pin=97531");
  EXPECT_EQ(Poll(), 0x9000);
  EXPECT_EQ(key_->Setting("user_pin"), Hex(Text("97531")));

  // An entry waits for the keypad operation that takes it: any other command, the entry asked
  // again and the button poll among them, is refused until the end command ends it.
  EXPECT_EQ(Sw(Run("EB1E01E800")), 0x9001);
  for (const char* refused : {"EB1E01E800", "FD00000000", "F0F6000000", "0084000008"})
    EXPECT_EQ(Sw(Run(refused)), 0x6985) << refused;
  EXPECT_EQ(Sw(Run("FD091B0000")), 0x9000);
  EXPECT_EQ(Sw(Run("F0F6000000")), 0x9000);
  EXPECT_EQ(Sw(Run("8420000000")), 0x6985) << "the entry was ended";

  key_.reset();
  fs::remove_all(dir_);
  Make();  // a key without a keypad
  EXPECT_EQ(Sw(Run("EB1E01E800")), 0x6985);
}

TEST_F(PinFamily, PrivatePartsWaitForTheUserPinWhenRequired) {
  Make({{"pin_policy", "required"}});
  EXPECT_EQ(Sw(Run("00A4000002A313")), 0x9000);
  EXPECT_EQ(Sw(Run("00B0000010")), 0x6982);
  EXPECT_EQ(Sw(Run("00D6000001FF")), 0x6982);
  EXPECT_EQ(Sw(Run("E0460001020010")), 0x6982);    // generation
  EXPECT_EQ(Sw(Run("E02281BA030100" "00")), 0x6982);  // deletion's environment
  EXPECT_EQ(Sw(Run("E0B4011B022000")), 0x9000);    // a public part stays open
  EXPECT_EQ(Sw(Run(Apdu({0x84, 0x20, 0x00, 0x00}, Wrapped(Text(kPin))))), 0x9001);
  EXPECT_EQ(Poll(), 0x9000);
  EXPECT_EQ(Sw(Run("00B0000010")), 0x9000);
  EXPECT_EQ(Sw(Run("E0460001020010")), 0x9000);
  key_->PowerOff();
  EXPECT_EQ(Sw(Run("00A4000002A313")), 0x9000);
  EXPECT_EQ(Sw(Run("00B0000010")), 0x6982);
}

}  // namespace
}  // namespace simkey::test
