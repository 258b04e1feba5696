// Loading the device configuration record: a table of key states and the record each gives,
// with every byte the load does not fill keeping the caller's value.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "FakeDaemon.h"
#include "devcmd/KavroSocketIns.h"
#include "krwerror.h"
#include "simkey/key.h"

namespace {

using rnbtest::Bytes;
using rnbtest::FakeDaemon;
using simkey::Key;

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
  std::function<void(Key&)> prepare;
  std::vector<Range> written;
  std::function<void(const _S_DEV_CONFIG&, Key&)> check;
  unsigned int thrown;  // 0: loads
  // The daemon ends the connection when a command beginning so comes (its client silent while
  // others waited), this many times (-1: every time).
  const char* endedAt = nullptr;
  int ended = -1;
};

// The key's device information with its reply cut to `length` bytes, or grown with 0x99.
void DeviceInfoOfLength(Key& k, std::size_t length) {
  Bytes reply = k.Execute(rnbtest::Hex("F0 F6 00 00 00"));
  Bytes info(reply.begin(), reply.end() - 2);
  info.resize(length, 0x99);
  k.ArmFault("status match=F0F6000000 sw=9000 data=" + simkey::Hex(info));
}

void Identity(Key& k, const char* serial, const char* chip, const char* shell) {
  k.Apply("serial", serial);
  k.Apply("chip", chip);
  k.Apply("shell", shell);
}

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
       [](Key&) {},
       {kDeviceInfo, kPinInfo, kPolicy, kToken},
       [](const _S_DEV_CONFIG& c, Key& key) {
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
         const Bytes token = key.File(0xA311).value_or(Bytes(200, 0));
         const std::uint8_t* record = reinterpret_cast<const std::uint8_t*>(&c);
         EXPECT_TRUE(std::equal(token.begin(), token.begin() + 84, record + 164));
         EXPECT_TRUE(std::equal(token.begin() + 100, token.begin() + 184, record + 264));
       },
       0},
      {"a chip number of sixteen zeros: the serial is the shell number",
       [](Key& k) { Identity(k, "SERIALXXXXXXXXXX", "0000000000000000", "SHELL00000000009"); },
       {kDeviceInfo, kPinInfo, kPolicy, kToken},
       [](const _S_DEV_CONFIG& c, Key&) { CheckSerial(c, "SHELL00000000009", true); },
       0},
      {"an empty chip number: the serial is the shell number",
       [](Key& k) { Identity(k, "SERIALXXXXXXXXXX", "", "SHELL00000000010"); },
       {kDeviceInfo, kPinInfo, kPolicy, kToken},
       [](const _S_DEV_CONFIG& c, Key&) { CheckSerial(c, "SHELL00000000010", true); },
       0},
      {"fifteen zeros and a one are a chip number",
       [](Key& k) { Identity(k, "SERIAL0000000002", "0000000000000001", "SHELL00000000011"); },
       {kDeviceInfo, kPinInfo, kPolicy, kToken},
       [](const _S_DEV_CONFIG& c, Key&) { CheckSerial(c, "SERIAL0000000002", true); },
       0},
      {"A310 bytes 2-3 of 00 01: PINs as digests",
       [](Key& k) { k.SetFile(0xA310, PolicyFile("8417", 0x00, 0x01, 0x08)); },
       {kDeviceInfo, kPinInfo, kPolicy, kToken},
       [](const _S_DEV_CONFIG& c, Key&) {
         EXPECT_EQ(c.policy.bPinOptions, 0x68);
         EXPECT_EQ(Str(c.policy.szModelCode, 4), "8417");
       },
       0},
      {"A310 bytes 2-3 of 01 00 change nothing",
       [](Key& k) { k.SetFile(0xA310, PolicyFile("8417", 0x01, 0x00, 0x08)); },
       {kDeviceInfo, kPinInfo, kPolicy, kToken},
       [](const _S_DEV_CONFIG& c, Key&) { EXPECT_EQ(c.policy.bPinOptions, 0x08); },
       0},
      {"A310 selectable but not readable: device and PIN information only",
       [](Key& k) { k.ArmFault("status match=00B0000012 sw=6982"); },  // the read of A310
       {kDeviceInfo, kPinInfo},
       [](const _S_DEV_CONFIG& c, Key&) { CheckSerial(c, "SERIAL0000000001", false); },
       0},
      {"A311 not readable but 5031 present: a zero head and the serial",
       [](Key& k) { k.ArmFault("status match=00B00000B8 sw=6982"); },  // the read of A311
       {kDeviceInfo, kPinInfo, kPolicy, kTokenHead, kTokenSerial},
       [](const _S_DEV_CONFIG& c, Key&) {
         EXPECT_EQ(c.token.bHead[0], 0);
         EXPECT_EQ(c.token.bHead[1], 0);
         CheckSerial(c, "SERIAL0000000001", true);
       },
       0},
      {"A311 not readable and no 5031: the serial only",
       [](Key& k) {
         k.ArmFault("status match=00B00000B8 sw=6982");
         k.RemoveFile(0x5031);
       },
       {kDeviceInfo, kPinInfo, kPolicy, kTokenSerial},
       [](const _S_DEV_CONFIG& c, Key&) { CheckSerial(c, "SERIAL0000000001", true); },
       0},
      {"a longer device information reply is kept within its 128 bytes",
       [](Key& k) { DeviceInfoOfLength(k, 140); },
       {{4, 132}, kPinInfo, kPolicy, kToken},
       [](const _S_DEV_CONFIG& c, Key&) {
         EXPECT_EQ(c.devInfoRest[35], 0x99);
         EXPECT_EQ(Str(c.policy.szModelCode, 4), "8436");
       },
       0},
      {"device information refused", [](Key& k) { k.ArmFault("status match=F0F6 sw=6D00"); }, {},
       nullptr, 0xE0E06D00},
      {"device information cut short", [](Key& k) { DeviceInfoOfLength(k, 60); }, {}, nullptr,
       0xE011FFFF},
      {"A310 missing", [](Key& k) { k.RemoveFile(0xA310); }, {}, nullptr, 0xE0E06A82},
      {"A311 missing", [](Key& k) { k.RemoveFile(0xA311); }, {}, nullptr, 0xE0E06A82},
      {"PIN information refused", [](Key& k) { k.ArmFault("status match=10F6001104 sw=6985"); },
       {}, nullptr, 0xE0E06985},
      // A connection the daemon ended in the middle of the load: each read goes again over a new
      // connection; ended again and again, the load fails with the daemon's word, never a record
      // without the key's policy or token block (which would send the caller down the wrong
      // command variants).
      {"the connection ended at the PIN information: read again, the whole record",
       [](Key&) {}, {kDeviceInfo, kPinInfo, kPolicy, kToken},
       [](const _S_DEV_CONFIG& c, Key&) { EXPECT_EQ(c.soPin.bTriesLeft, 10); }, 0, "10F6001104",
       1},
      {"the connection ended at A310's read every time", [](Key&) {}, {}, nullptr, 0xE0110063,
       "00B0000012"},
      {"the connection ended at A311's read every time", [](Key&) {}, {}, nullptr, 0xE0110063,
       "00B00000B8"},
      {"A311 not readable, the connection ended at the selection of 5031 every time",
       [](Key& k) { k.ArmFault("status match=00B00000B8 sw=6982"); }, {}, nullptr, 0xE0110063,
       "00A40000025031"},
  };
  return cases;
}

// The key every case starts from: a COS "4K27" key with a chip number, 16 buffer units, 5 of 6
// user PIN tries, a model "8436" policy file, a 200-byte token file and 5031.
simkey::Settings BaseKey(std::uint8_t options = 0x18) {
  return {{"cos", "4K27"}, {"serial", "SERIAL0000000001"}, {"chip", "CHIP000000000042"},
          {"shell", "SHELL00000000007"}, {"units", "16"}, {"info77", "1"}, {"info78", "1"},
          {"info80", "0x33"}, {"user_pin.max", "6"}, {"user_pin.left", "5"}, {"so_pin.max", "10"},
          {"so_pin.left", "10"},
          {"file.A310", simkey::Hex(PolicyFile("8436", 0x00, 0x00, options))},
          {"file.A311", simkey::Hex(TokenFile())}, {"file.5031", simkey::Hex(Bytes(16, 0))}};
}

TEST_P(DeviceRecord, KeyStatesGiveTheirRecords) {
  const Case& c = Cases()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(c.state);
  Key key(rnbtest::KeyDir(), BaseKey());
  c.prepare(key);
  FakeDaemon daemon;
  const FakeDaemon::Handler toKey = rnbtest::KeyHandler(key);
  const Bytes endedAt = c.endedAt != nullptr ? simkey::FromHex(c.endedAt) : Bytes();
  int ended = 0;
  daemon.Serve(2, [&](const Bytes& command) {
    if (!endedAt.empty() && command.size() >= endedAt.size() &&
        std::equal(endedAt.begin(), endedAt.end(), command.begin()) &&
        (c.ended < 0 || ended < c.ended)) {
      ++ended;
      return rnbtest::Answer{{rnbtest::Hex("E0 11 00 63 FF FF")}, true};
    }
    return toKey(command);
  });

  CKavroSocketIns ins;
  ins.Init(2);
  // A read made again is the first command of its connection: ended there, it is not asked
  // again as one turned away before its turn.
  ins.SetTurnedAwayBound(0);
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
  Key key(rnbtest::KeyDir(), BaseKey(0));
  FakeDaemon daemon;
  daemon.Serve(1, rnbtest::KeyHandler(key));
  CKavroSocketIns ins;
  ins.Init(1);
  ins.ConnectSocket();
  _S_DEV_CONFIG config{};
  EXPECT_EQ(ins.Kavro_LoadConfig(&config), 0u);
  ins.CloseSocket();
  EXPECT_EQ(daemon.TakeCommands(1),
            (std::vector<std::string>{"F0 F6 00 00 00", "10 F6 00 10 04", "10 F6 00 11 04",
                                      "00 A4 00 00 02 A3 10", "00 B0 00 00 12",
                                      "00 A4 00 00 02 A3 11", "00 B0 00 00 B8"}));
}

}  // namespace
