// What every command family shares: the session the key forgets at power-off (CCID IccPowerOn,
// USB reset, unplug), the pending confirmation and its gate, the button script, a key without a
// button, and the key's own failures answered as status words.
#include <filesystem>

#include "sim_fixture.h"
#include "key_fixture.h"
#include "test_family.h"

namespace simkey::test {
namespace {

namespace fs = std::filesystem;

class KeySession : public KeyFixture {
 protected:
  std::unique_ptr<Key> Make(const Settings& settings = {}) {
    auto key = KeyFixture::Make(settings);
    key->AddFamily(std::make_unique<TestFamily>());
    return key;
  }
};

TEST_F(KeySession, TheButtonScriptDecidesEachConfirmation) {
  struct Case {
    const char* script;          // nullptr: nothing armed
    std::vector<std::uint16_t> polls;  // the answers to the polls, the last one ends it
    std::uint8_t confirmed;      // effects run so far
    const char* typed;           // the PIN typed at the last one that took effect
  } cases[] = {
      {nullptr, {0x9000}, 1, ""},                       // no script: OK at the first poll
      {"ok after=2 pin=123456", {0x9001, 0x9001, 0x9000}, 2, "123456"},
      {"wrong-pin pin=111111", {0x63C2}, 3, "111111"},  // the family gives its verdict
      {"cancel after=1", {0x9001, 0x900C}, 3, "111111"},  // no effect
      {"timeout", {0x900F}, 3, "111111"},
      {"sw=6a80", {0x6A80}, 3, "111111"},
  };
  auto key = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script ? c.script : "no script");
    if (c.script) key->ArmButton(c.script);
    EXPECT_EQ(0x9001, Sw(Run(*key, "99030000")));
    for (std::uint16_t sw : c.polls) EXPECT_EQ(sw, Sw(Run(*key, "99050000")));
    Bytes done = Data(Run(*key, "99070000"));  // the confirmation is over: nothing gated
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(c.confirmed, done[0]);
    EXPECT_EQ(c.typed, std::string(done.begin() + 1, done.end()));
    EXPECT_EQ(0x6985, Sw(Run(*key, "99050000")));  // nothing pending
    EXPECT_TRUE(key->Buttons().empty());
  }
  EXPECT_THROW(key->ArmButton("press"), Error);
  EXPECT_THROW(key->ArmButton("sw=6A8"), Error);
  EXPECT_THROW(key->ArmButton("ok after=x"), Error);
  EXPECT_THROW(key->ArmButton("ok colour=red"), Error);

  // Pulled out at a poll: the key is gone before it answers, and nothing stays pending.
  key->ArmButton("unplug after=1");
  Run(*key, "99030000");
  EXPECT_TRUE(key->Transmit(FromHex("99050000")).answered);
  Key::Exchange x = key->Transmit(FromHex("99050000"));
  EXPECT_TRUE(x.pulled_out);
  EXPECT_FALSE(x.answered);
  EXPECT_EQ(FromHex("00000000000000"), Data(Run(*key, "99020000")));
}

TEST_F(KeySession, WhileTheButtonIsAwaitedOnlyTheDialogsCommandsPass) {
  auto key = Make();
  key->ArmButton("ok after=5");  // the polls below find the key still waiting
  Run(*key, "00A4000002A310");
  ASSERT_EQ(0x9001, Sw(Run(*key, "99030000")));
  for (const char* refused : {"00A4000002A311", "00B0000004", "F0F6000000", "0084000008", "99030000", "99020000"})
    EXPECT_EQ(0x6985, Sw(Run(*key, refused))) << refused;
  EXPECT_EQ("waiting for the button", key->Log().back().note);
  // The poll, the coordinate poll and glyph uploads reach their family; the end command ends
  // the confirmation without its effect.
  for (const char* passes : {"FD00000000", "EB1E01E404", "FCE1030000", "FD091B0000"})
    EXPECT_NE(0x6985, Sw(Run(*key, passes))) << passes;
  EXPECT_EQ(0x6985, Sw(Run(*key, "FD00000000")));  // nothing pending any more
  EXPECT_EQ(FromHex("00"), Data(Run(*key, "99070000")));
  EXPECT_EQ(0x9000, Sw(Run(*key, "00B0000004")));  // A310 is still selected
}

TEST_F(KeySession, AKeyWithoutAButtonAnswersTheVerdictAtOnce) {
  auto key = Make({{"confirm", "none"}});
  key->ArmButton("cancel");  // never consulted
  EXPECT_EQ(0x9000, Sw(Run(*key, "99030000")));
  EXPECT_EQ(FromHex("01"), Data(Run(*key, "99070000")));
  EXPECT_EQ(0x6985, Sw(Run(*key, "99050000")));
  EXPECT_THROW(key->Apply("confirm", "later"), Error);
}

TEST_F(KeySession, TheKeysOwnFailuresAreStatusWords) {
  auto key = Make();
  EXPECT_EQ(FromHex("6F00"), Run(*key, "99040000"));
  EXPECT_EQ("failed: the test family fails", key->Log().back().note);

  // The directory is gone: a change cannot be stored, and the key keeps what it had.
  Run(*key, "00A4000002A316");
  ASSERT_EQ(0x9000, Sw(Run(*key, "00D6000002AABB")));
  fs::remove_all(dir_);
  EXPECT_EQ(FromHex("6581"), Run(*key, "00D6000002CCDD"));
  EXPECT_EQ(0, key->Log().back().note.find("state not written")) << key->Log().back().note;
  EXPECT_EQ(FromHex("AABB9000"), Run(*key, "00B0000002"));
  EXPECT_EQ(0x9000, Sw(Run(*key, "F0F6000000")));
}

// ---- power-off over USB ------------------------------------------------------------------------

struct PowerOffWay {
  const char* name;
  Transport transport;
};

class PowerOff : public SimFixture, public ::testing::WithParamInterface<PowerOffWay> {};

INSTANTIATE_TEST_SUITE_P(Ways, PowerOff,
                         ::testing::Values(PowerOffWay{"IccPowerOn", Transport::Ccid},
                                           PowerOffWay{"UsbReset", Transport::Hid},
                                           PowerOffWay{"Unplug", Transport::Bot}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PowerOff, TheSessionGoesWithThePower) {
  host_.AddFamily([] { return std::make_unique<TestFamily>(); });
  KeyInfo info = Plug("k", GetParam().transport);
  auto key = Open(info);
  ASSERT_TRUE(key);
  Bytes data;
  EXPECT_EQ(0x9000, key->Apdu(FromHex("99010000"), data));
  EXPECT_EQ(0x9000, key->Apdu(FromHex("0084000008"), data));
  EXPECT_EQ(0x9000, key->Apdu(FromHex("00A4000002A310"), data));
  EXPECT_EQ(0x9000, key->Apdu(FromHex("99020000"), data));
  EXPECT_EQ(FromHex("07010101080100"), data);
  EXPECT_EQ(0x9001, key->Apdu(FromHex("99030000"), data));
  EXPECT_EQ(0x6985, key->Apdu(FromHex("00A4000002A311"), data));  // waiting for the button

  const std::string way = GetParam().name;
  if (way == "IccPowerOn") {
    std::uint8_t power_on[10] = {0x62, 0, 0, 0, 0, 0, 0x77, 0, 0, 0};
    std::uint8_t in[64];
    int got = 0;
    ASSERT_EQ(0, libusb_bulk_transfer(key->handle(), key->out(), power_on, 10, &got, 1000));
    ASSERT_EQ(0, libusb_bulk_transfer(key->handle(), key->in(), in, 64, &got, 1000));
    EXPECT_EQ("80020000000077000000" "3B00", Hex(in, static_cast<std::size_t>(got)));
  } else if (way == "UsbReset") {
    ASSERT_EQ(0, libusb_reset_device(key->handle()));
  } else {
    key.reset();
    host_.Unplug("k");
    key = Open(host_.Plug(Spec("k", GetParam().transport)));
    ASSERT_TRUE(key);
  }
  EXPECT_EQ(0x9000, key->Apdu(FromHex("99020000"), data));
  EXPECT_EQ(FromHex("00000000000000"), data);
  EXPECT_EQ(0x6986, key->Apdu(FromHex("00B0000004"), data));  // no file selected
}

}  // namespace
}  // namespace simkey::test
