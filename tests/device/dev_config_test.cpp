// Loading the device configuration record: a table of key states and the record each gives,
// with every byte the load does not fill keeping the caller's value.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "FakeDaemon.h"
#include "KeyModel.h"
#include "devcmd/KavroSocketIns.h"
#include "krwerror.h"

namespace {

using rnbtest::Answer;
using rnbtest::Bytes;
using rnbtest::FakeDaemon;
using rnbtest::Hex;
using rnbtest::KeyModel;

const std::uint8_t kSentinel = 0xEE;

Bytes PolicyFile(const char* model, std::uint8_t mark0, std::uint8_t mark1, std::uint8_t options) {
  Bytes f(32, 0);
  f[2] = mark0;
  f[3] = mark1;
  std::memcpy(f.data() + 4, model, 4);
  f[8] = 8;     // key-pair slots
  f[10] = 0x02;  // own keypad
  f[11] = options;
  f[15] = 0x01;
  return f;
}

Bytes TokenFile() {
  Bytes f(200);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(0x30 + i % 64);
  return f;
}

std::string Str(const char* p, std::size_t n) { return std::string(p, n); }

struct Range {
  std::size_t from, to;  // [from, to)
};

// Record areas a successful load writes, by what the key had.
const Range kDeviceInfo{4, 96};
const Range kPinInfo{388, 396};
const Range kPolicy{132, 150};
const Range kToken{164, 348};
const Range kTokenHead{164, 166};
const Range kTokenSerial{248, 264};

struct Case {
  const char* state;
  std::function<void(KeyModel&)> prepare;
  std::vector<Range> written;
  std::function<void(const _S_DEV_CONFIG&, KeyModel&)> check;
  unsigned int thrown;  // 0: loads
};

class DeviceRecord : public ::testing::TestWithParam<int> {};

void CheckSerial(const _S_DEV_CONFIG& c, const std::string& serial, bool inToken) {
  EXPECT_EQ(Str(c.devInfo.szSerial, 16), serial);
  if (inToken) {
    EXPECT_EQ(Str(reinterpret_cast<const char*>(c.token.tokenInfo.serialNumber), 16), serial);
  }
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"a key with a chip number: its serial stays",
       [](KeyModel&) {},
       {kDeviceInfo, kPinInfo, kPolicy, kToken},
       [](const _S_DEV_CONFIG& c, KeyModel& key) {
         CheckSerial(c, "SERIAL0000000001", true);
         EXPECT_EQ(Str(c.devInfo.szCosCode, 4), "4K27");
         EXPECT_EQ(Str(c.devInfo.szShellNumber, 16), "SHELL00000000007");
         EXPECT_EQ(c.devInfo.bBufferUnits, 0x10);
         EXPECT_EQ(c.devInfo.bParam303, 0x33);
         EXPECT_EQ(Str(c.policy.szModelCode, 4), "8436");
         EXPECT_EQ(c.policy.bKeyPairSlots, 8);
         EXPECT_EQ(c.policy.bKeypad, 0x02);
         EXPECT_EQ(c.policy.bPinOptions, 0x18);
         EXPECT_EQ(c.policy.bUnlockKeyMode, 0x01);
         EXPECT_EQ(c.userPin.bMaxTries, 6);
         EXPECT_EQ(c.userPin.bTriesLeft, 5);
         EXPECT_EQ(c.soPin.bTriesLeft, 10);
         const Bytes& token = key.files[0xA311];
         const std::uint8_t* record = reinterpret_cast<const std::uint8_t*>(&c);
         EXPECT_TRUE(std::equal(token.begin(), token.begin() + 84, record + 164));
         EXPECT_TRUE(std::equal(token.begin() + 100, token.begin() + 184, record + 264));
       },
       0},
      {"a chip number of sixteen zeros: the serial is the shell number",
       [](KeyModel& k) {
         k.deviceInfo = KeyModel::DeviceInfo("SERIALXXXXXXXXXX", "0000000000000000", "SHELL00000000009");
       },
       {kDeviceInfo, kPinInfo, kPolicy, kToken},
       [](const _S_DEV_CONFIG& c, KeyModel&) { CheckSerial(c, "SHELL00000000009", true); },
       0},
      {"an empty chip number: the serial is the shell number",
       [](KeyModel& k) { k.deviceInfo = KeyModel::DeviceInfo("SERIALXXXXXXXXXX", "", "SHELL00000000010"); },
       {kDeviceInfo, kPinInfo, kPolicy, kToken},
       [](const _S_DEV_CONFIG& c, KeyModel&) { CheckSerial(c, "SHELL00000000010", true); },
       0},
      {"fifteen zeros and a one are a chip number",
       [](KeyModel& k) {
         k.deviceInfo = KeyModel::DeviceInfo("SERIAL0000000002", "0000000000000001", "SHELL00000000011");
       },
       {kDeviceInfo, kPinInfo, kPolicy, kToken},
       [](const _S_DEV_CONFIG& c, KeyModel&) { CheckSerial(c, "SERIAL0000000002", true); },
       0},
      {"A310 bytes 2-3 of 00 01: PINs as digests",
       [](KeyModel& k) { k.files[0xA310] = PolicyFile("8417", 0x00, 0x01, 0x08); },
       {kDeviceInfo, kPinInfo, kPolicy, kToken},
       [](const _S_DEV_CONFIG& c, KeyModel&) {
         EXPECT_EQ(c.policy.bPinOptions, 0x68);
         EXPECT_EQ(Str(c.policy.szModelCode, 4), "8417");
       },
       0},
      {"A310 bytes 2-3 of 01 00 change nothing",
       [](KeyModel& k) { k.files[0xA310] = PolicyFile("8417", 0x01, 0x00, 0x08); },
       {kDeviceInfo, kPinInfo, kPolicy, kToken},
       [](const _S_DEV_CONFIG& c, KeyModel&) { EXPECT_EQ(c.policy.bPinOptions, 0x08); },
       0},
      {"A310 selectable but not readable: device and PIN information only",
       [](KeyModel& k) { k.unreadable.insert(0xA310); },
       {kDeviceInfo, kPinInfo},
       [](const _S_DEV_CONFIG& c, KeyModel&) { CheckSerial(c, "SERIAL0000000001", false); },
       0},
      {"A311 not readable but 5031 present: a zero head and the serial",
       [](KeyModel& k) { k.unreadable.insert(0xA311); },
       {kDeviceInfo, kPinInfo, kPolicy, kTokenHead, kTokenSerial},
       [](const _S_DEV_CONFIG& c, KeyModel&) {
         EXPECT_EQ(c.token.bHead[0], 0);
         EXPECT_EQ(c.token.bHead[1], 0);
         CheckSerial(c, "SERIAL0000000001", true);
       },
       0},
      {"A311 not readable and no 5031: the serial only",
       [](KeyModel& k) {
         k.unreadable.insert(0xA311);
         k.files.erase(0x5031);
       },
       {kDeviceInfo, kPinInfo, kPolicy, kTokenSerial},
       [](const _S_DEV_CONFIG& c, KeyModel&) { CheckSerial(c, "SERIAL0000000001", true); },
       0},
      {"a longer device information reply is kept within its 128 bytes",
       [](KeyModel& k) {
         k.deviceInfo.resize(140, 0x99);
       },
       {{4, 132}, kPinInfo, kPolicy, kToken},
       [](const _S_DEV_CONFIG& c, KeyModel&) {
         EXPECT_EQ(c.devInfoRest[35], 0x99);
         EXPECT_EQ(Str(c.policy.szModelCode, 4), "8436");
       },
       0},
      {"device information refused", [](KeyModel& k) { k.deviceInfoStatus = 0x6D00; }, {}, nullptr,
       0xE0E06D00},
      {"device information cut short",
       [](KeyModel& k) { k.deviceInfo.resize(60); }, {}, nullptr, 0xE011FFFF},
      {"A310 missing", [](KeyModel& k) { k.files.erase(0xA310); }, {}, nullptr, 0xE0E06A82},
      {"A311 missing", [](KeyModel& k) { k.files.erase(0xA311); }, {}, nullptr, 0xE0E06A82},
      {"PIN information refused",
       [](KeyModel& k) {
         k.intercept = [](const Bytes& c, Answer* a) {
           if (c != Hex("10 F6 00 11 04")) return false;
           *a = Answer::Reply(Hex("69 85"));
           return true;
         };
       },
       {}, nullptr, 0xE0E06985},
  };
  return cases;
}

TEST_P(DeviceRecord, KeyStatesGiveTheirRecords) {
  const Case& c = Cases()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(c.state);
  KeyModel key;
  key.files[0xDF20] = Bytes();
  key.files[0xA310] = PolicyFile("8436", 0x00, 0x00, 0x18);
  key.files[0xA311] = TokenFile();
  key.files[0x5031] = Bytes(16, 0);
  c.prepare(key);
  FakeDaemon daemon;
  daemon.Serve(2, key.AsHandler());

  CKavroSocketIns ins;
  ins.Init(2);
  ins.ConnectSocket();
  _S_DEV_CONFIG config;
  std::memset(&config, kSentinel, sizeof(config));
  config.dwSize = sizeof(config);
  unsigned int thrown = 0;
  try {
    EXPECT_EQ(ins.Kavro_LoadConfig(&config, 0), 0u);
  } catch (const KRW::CKrwException& e) {
    thrown = e.GetUCode();
  }
  ins.CloseSocket();
  EXPECT_EQ(thrown, c.thrown);
  if (c.thrown != 0) return;

  c.check(config, key);
  EXPECT_EQ(config.dwSize, 577u);
  // Every byte outside the areas the key's state fills keeps the caller's value.
  const std::uint8_t* record = reinterpret_cast<const std::uint8_t*>(&config);
  std::set<std::size_t> written;
  for (const Range& r : c.written)
    for (std::size_t i = r.from; i < r.to; ++i) written.insert(i);
  for (std::size_t i = 4; i < sizeof(config); ++i) {
    if (written.count(i) == 0) {
      EXPECT_EQ(record[i], kSentinel) << "offset " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(States, DeviceRecord,
                         ::testing::Range(0, static_cast<int>(Cases().size())));

TEST(DeviceRecordCommands, LoadingSendsTheseCommandsInOrder) {
  KeyModel key;
  key.files[0xA310] = PolicyFile("8436", 0, 0, 0);
  key.files[0xA311] = TokenFile();
  FakeDaemon daemon;
  daemon.Serve(1, key.AsHandler());
  CKavroSocketIns ins;
  ins.Init(1);
  ins.ConnectSocket();
  _S_DEV_CONFIG config{};
  EXPECT_EQ(ins.Kavro_LoadConfig(&config), 0u);
  ins.CloseSocket();
  std::vector<std::string> sent;
  for (const Bytes& c : daemon.Commands(1)) sent.push_back(rnbtest::ToHex(c));
  EXPECT_EQ(sent, (std::vector<std::string>{"F0 F6 00 00 00", "10 F6 00 10 04", "10 F6 00 11 04",
                                            "00 A4 00 00 02 A3 10", "00 B0 00 00 12",
                                            "00 A4 00 00 02 A3 11", "00 B0 00 00 B8"}));
}

}  // namespace
