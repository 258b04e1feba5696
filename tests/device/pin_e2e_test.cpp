// End to end: PIN verification, change, unblock and initialisation through the installed
// ZizeWatch (secure channel up) to simulated keys, the scripted PIN pad daemon polling their
// buttons over the lent connection.
#include <gtest/gtest.h>

#include <fstream>

#include "ScriptedPinpadDaemon.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "installed_daemon.h"
#include "test_provisioning.h"

namespace {

using pinpadsim::ScriptedPinpadDaemon;
using pinpadsim::Step;
namespace prov = rnbtest::provisioning;

const unsigned char* P(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

class PinsThroughZizeWatch : public rnbtest::InstalledDaemonTest {
 protected:
  // Keys are plugged and the provision file written before the daemon starts, so it finds both
  // keys at start-up; the PIN pad daemon starts only once two slots have appeared, and any failed
  // step stops the test before it runs.
  void SetUp() override {
    rnbtest::InstalledDaemonTest::SetUp();
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
    ASSERT_TRUE(prov::WriteProvisionFile());
    host.Plug(rnbtest::KeySpec("k1", simkey::Transport::Hid, {{"user_pin.left", "5"}}));
    host.Plug(rnbtest::KeySpec("k2", simkey::Transport::Ccid, {{"info77", "1"}, {"model", "8436"}}));
    ASSERT_TRUE(daemon.Start());
    ASSERT_TRUE(rnbtest::WaitForSlots(2));
    ASSERT_TRUE(pinpad.Start());
  }

  // The slot of a key, found by the serial in its device record.
  std::uint32_t SlotOf(const std::string& name) {
    // Each slot gets its own connection and lock, and the first whose loaded device record begins
    // with the key's "shell" serial is returned; 0 means no slot matched, which each test asserts
    // against.
    const std::string serial = Setting(name, "shell");
    for (std::uint32_t slot : rnbtest::Slots()) {
      CKavroSocketIns ins;
      CSlotAutoConnectAndLock call(ins, slot);
      _S_DEV_CONFIG config{};
      // Only the first serial.size() characters of szShellNumber are compared, so trailing bytes
      // in the record do not matter.
      if (ins.Kavro_LoadConfig(&config) == 0 &&
          std::string(config.devInfo.szShellNumber, serial.size()) == serial)
        return slot;
    }
    return 0;
  }
  // A setting as the key keeps it in its key.conf.
  std::string Setting(const std::string& name, const std::string& setting) const {
    // The key's directory comes from its spec; the transport given here only builds the spec.
    std::ifstream in(rnbtest::KeySpec(name, simkey::Transport::Hid).dir + "/key.conf");
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      // Strips spaces and tabs from both ends, so " user_pin = 1234 " yields the key "user_pin"
      // and the value "1234"; an all-blank string becomes empty.
      auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t"));
        s.erase(s.find_last_not_of(" \t") + 1);
        return s;
      };
      if (trim(line.substr(0, eq)) == setting) return trim(line.substr(eq + 1));
    }
    // A missing file or setting reads as an empty string.
    return "";
  }
  // Only the first logged command longer than two bytes with this class and instruction byte
  // decides the answer; false when none matched.
  bool Enveloped(const std::string& name, unsigned char cla, unsigned char ins) const {
    for (const simkey::LogEntry& e : host.Log(name))
      if (e.command.size() > 2 && e.command[0] == cla && e.command[1] == ins) return e.enveloped;
    return false;
  }

  ScriptedPinpadDaemon pinpad{{}, Step::Serve(50)};
};

TEST_F(PinsThroughZizeWatch, VerifyChangeReloadInitialise) {
  const std::uint32_t slot = SlotOf("k1");
  ASSERT_NE(0u, slot);
  CKavroSocketIns ins;
  CSlotAutoConnectAndLock call(ins, slot);
  _S_DEV_CONFIG config{};
  ASSERT_EQ(0u, ins.Kavro_LoadConfig(&config));

  // The wrong PIN is tried first so the later check of the remaining-tries setting follows one
  // failure and one success.
  EXPECT_EQ(0xE0E063C4u, ins.Kavro_VerifyPin(&config, 2, P("00000000"), 8));
  EXPECT_EQ(0u, ins.Kavro_VerifyPin(&config, 2, P(prov::kDefaultUserPin), 8));
  EXPECT_TRUE(Enveloped("k1", 0x84, 0x20));
  EXPECT_EQ("6", Setting("k1", "user_pin.left"));

  EXPECT_EQ(0u, ins.Kavro_ChangePin(&config, 2, P(prov::kDefaultUserPin), 8, P("13572468"), 8));
  // key.conf keeps the PIN as the hex of its bytes, so the expected value is built the same way.
  EXPECT_EQ(simkey::Hex(simkey::Bytes(P("13572468"), P("13572468") + 8)), Setting("k1", "user_pin"));

  const simkey::Bytes admin = simkey::FromHex(prov::kAdminPin);
  // The admin PIN is held in hex and decoded to 16 bytes before it is passed.
  EXPECT_EQ(0u, ins.Kavro_ReloadPin(0, admin.data(), 16, P("97531"), 5));
  EXPECT_EQ(simkey::Hex(simkey::Bytes(P("97531"), P("97531") + 5)), Setting("k1", "user_pin"));

  std::string pin = "86420135";
  _S_DEV_INITINFO info{};
  info.dwSize = sizeof(info);
  // The PIN lives in a std::string so that &pin[0] gives the mutable pointer the init structure
  // takes; its length of 8 must match the string.
  info.pbUserPin = reinterpret_cast<unsigned char*>(&pin[0]);
  info.dwUserPinLength = 8;
  EXPECT_EQ(0u, ins.Kavro_InitDevice(&config, &info));
  EXPECT_EQ(simkey::Hex(simkey::Bytes(pin.begin(), pin.end())), Setting("k1", "user_pin"));
  EXPECT_TRUE(Enveloped("k1", 0xE0, 0xF0));
}

TEST_F(PinsThroughZizeWatch, RsaInitialisationOnAn8436) {
  const std::uint32_t slot = SlotOf("k2");
  ASSERT_NE(0u, slot);
  CKavroSocketIns ins;
  CSlotAutoConnectAndLock call(ins, slot);
  _S_DEV_CONFIG config{};
  ASSERT_EQ(0u, ins.Kavro_LoadConfig(&config));
  std::string pin = "24681357";
  _S_DEV_INITINFO info{};
  info.dwSize = sizeof(info);
  info.pbUserPin = reinterpret_cast<unsigned char*>(&pin[0]);
  info.dwUserPinLength = 8;
  EXPECT_EQ(0u, ins.Kavro_InitDevice(&config, &info));
  EXPECT_EQ(simkey::Hex(simkey::Bytes(pin.begin(), pin.end())), Setting("k2", "user_pin"));
  EXPECT_TRUE(rnbtest::Contains(rnbtest::KeyCommands(host, "k2"), "E0F0800000"));
  // Verifying with the new PIN shows the initialisation took effect on the key.
  EXPECT_EQ(0u, ins.Kavro_VerifyPin(&config, 2, P("24681357"), 8));
}

}  // namespace
