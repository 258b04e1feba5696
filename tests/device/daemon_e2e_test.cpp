// The command layer end to end: ZizeWatch's control loop, key registry, key threads, device
// sessions with their secure channel and USB transports (running in this process, which stands in
// for the daemon's hot-plug thread), simulated keys behind the fake libusb, and every API-style
// call over a connection of its own (CSlotAutoConnectAndLock).
// Slot lists, events (wait, append, ring offset), key commands with the device record, card files
// and random bytes, the daemon serving one connection of a key at a time, and the classification
// of status words and of the daemon's error reply.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "inprocess_daemon.h"
#include "registry/SessionKeyProxy.h"
#include "simkey/host.h"

namespace {

using rnbtest::Bytes;
using rnbtest::ThrownCode;

const char kSimSocket[] = "/tmp/simkey.sock";

Bytes ReadDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Text(const char* p, std::size_t n) { return std::string(p, n); }

// Cancels a connection's endless wait after a generous time, so that a missing event fails the
// test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(CKavroSocketIns& ins) : m_thread([this, &ins] {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_done.wait_for(lock, std::chrono::seconds(60), [this] { return m_finished; }))
      ins.Cancel();
  }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_finished = true;
    }
    m_done.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;
  std::thread m_thread;
};

class ThroughDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Start(kSimSocket);
    ::setenv("RNB_SIMKEY_SOCKET", kSimSocket, 1);
    ASSERT_TRUE(daemon.Start());
  }
  void TearDown() override {
    daemon.Stop();
    host.Stop();
  }

  // The ring offset, asked over a connection of its own.
  unsigned int RingOffset() {
    CKavroSocketIns ins;
    CSlotAutoConnectAndLock call(ins, 0);
    unsigned int offset = 0;
    call->Kavro_ContextInit(&offset);
    return offset;
  }
  // The next key arrival or removal after offset, waited for as a client waits.
  _KAVRO_EVENT_INFO NextPlugEvent(unsigned int* offset) {
    CKavroSocketIns ins;
    CSlotAutoConnectAndLock call(ins, 0);
    Watchdog watchdog(ins);
    _KAVRO_EVENT_INFO event{};
    EXPECT_EQ(ThrownCode([&] {
                EXPECT_EQ(call->Kavro_WaitForEvent(KAVRO_WAIT_PARK, KAVRO_FILTER_PLUG_EVENTS,
                                                   &event, offset),
                          0);
              }),
              0u);
    return event;
  }
  // Tells the daemon of an arrival or removal, as its hot-plug thread does.
  void Announce(std::uint8_t type, const simkey::KeyInfo& key) {
    rnbtest::Client c = rnbtest::ControlClient();
    ASSERT_EQ(c.Exchange(rnbtest::KeyMessage(type, key.device_name)), rnbtest::kEmptyReply);
  }
  // Plugs a key in and returns once the daemon has announced its slot.
  std::uint32_t Plug(const std::string& name,
                     std::vector<std::pair<std::string, std::string>> settings = {}) {
    unsigned int offset = RingOffset();
    simkey::PlugSpec spec;
    spec.name = name;
    spec.transport = simkey::Transport::Hid;
    spec.dir = "/tmp/keys/" + name;
    spec.settings = std::move(settings);
    keys[name] = host.Plug(spec);
    Announce(KAVRO_MSG_UKEYCOMMING, keys[name]);
    const _KAVRO_EVENT_INFO event = NextPlugEvent(&offset);
    EXPECT_EQ(event.EventType, KAVRO_EVENT_KEY_ARRIVED);
    return event.SlotID;
  }
  void Unplug(const std::string& name) {
    unsigned int offset = RingOffset();
    host.Unplug(name);
    Announce(KAVRO_MSG_UKEYREMOVE, keys[name]);
    EXPECT_EQ(NextPlugEvent(&offset).EventType, KAVRO_EVENT_KEY_REMOVED);
  }

  simkey::Host host;
  rnbtest::InProcessDaemon daemon{&CSessionKeyProxy::Create};
  std::map<std::string, simkey::KeyInfo> keys;
};

TEST_F(ThroughDaemon, SlotListsAndEvents) {
  CKavroSocketIns ins;
  unsigned int offset = 99;
  {
    CSlotAutoConnectAndLock call(ins, 0);
    EXPECT_EQ(call->Kavro_ContextInit(&offset), 0);
    EXPECT_EQ(offset, 0u);
    unsigned int count = 9;
    EXPECT_EQ(call->Kavro_GetReaderList(nullptr, &count, 0), 0);
    EXPECT_EQ(count, 0u);
  }

  // A client parked before the key arrives hears of it.
  _KAVRO_EVENT_INFO heard{};
  unsigned int heardOffset = offset;
  std::thread waiter([&] { heard = NextPlugEvent(&heardOffset); });
  EXPECT_EQ(Plug("k1"), 1u);
  waiter.join();
  EXPECT_EQ(heard.EventType, KAVRO_EVENT_KEY_ARRIVED);
  EXPECT_EQ(heard.SlotID, 1u);
  EXPECT_EQ(heardOffset, 1u);
  EXPECT_EQ(Plug("k2"), 2u);

  {
    CSlotAutoConnectAndLock call(ins, 0);
    unsigned int ids[4] = {};
    unsigned int count = 0;
    EXPECT_EQ(call->Kavro_GetReaderList(ids, &count, 4), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 2u);
  }
  {
    CSlotAutoConnectAndLock call(ins, 0);
    EXPECT_EQ(call->Kavro_DeviceExists(2), 0);
  }
  {
    CSlotAutoConnectAndLock call(ins, 0);
    EXPECT_EQ(static_cast<unsigned int>(call->Kavro_DeviceExists(3)), 0x8010002Eu);
  }

  // An appended event: seen by a poll, skipped by a wait for arrivals and removals.
  const unsigned int beforeAppend = RingOffset();
  {
    CSlotAutoConnectAndLock call(ins, 0);
    _KAVRO_EVENT_INFO written{};
    written.EventType = KAVRO_EVENT_OBJECT_WRITTEN;
    written.SlotID = 2;
    EXPECT_EQ(call->Kavro_AppendEventInfo(0, &written), 0);
  }
  {
    CSlotAutoConnectAndLock call(ins, 0);
    _KAVRO_EVENT_INFO event{};
    unsigned int at = beforeAppend;
    EXPECT_EQ(call->Kavro_WaitForEvent(KAVRO_WAIT_POLL, 0, &event, &at), 0);
    EXPECT_EQ(event.EventType, KAVRO_EVENT_OBJECT_WRITTEN);
    EXPECT_EQ(event.SlotID, 2u);
    EXPECT_EQ(at, beforeAppend + 1);
    EXPECT_EQ(static_cast<unsigned int>(call->Kavro_WaitForEvent(KAVRO_WAIT_POLL, 0, &event, &at)),
              0xE011FFFFu);
    EXPECT_EQ(at, beforeAppend + 1);
  }
  unsigned int plugOffset = beforeAppend;
  host.Unplug("k1");
  Announce(KAVRO_MSG_UKEYREMOVE, keys["k1"]);
  const _KAVRO_EVENT_INFO removed = NextPlugEvent(&plugOffset);
  EXPECT_EQ(removed.EventType, KAVRO_EVENT_KEY_REMOVED);
  EXPECT_EQ(removed.SlotID, 1u);
  EXPECT_EQ(plugOffset, beforeAppend + 2);
}

TEST_F(ThroughDaemon, KeyCommandsEachOverTheirOwnConnection) {
  const std::uint32_t slot =
      Plug("k1", {{"serial", "SER0000000000123"}, {"chip", ""}, {"shell", "9200000000000456"},
                  {"model", "8436"}, {"slots", "4"}, {"user_pin.left", "3"}, {"units", "20"}});
  const std::string dir = keys["k1"].dir;
  CKavroSocketIns ins;
  _S_DEV_CONFIG config;
  std::memset(&config, 0xEE, sizeof(config));
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->Kavro_LoadConfig(&config), 0u);
  }
  // No chip number: the serial is the shell number, in the record and in its token information.
  EXPECT_EQ(Text(config.devInfo.szSerial, 16), "9200000000000456");
  EXPECT_EQ(Text(reinterpret_cast<const char*>(config.token.tokenInfo.serialNumber), 16),
            "9200000000000456");
  EXPECT_EQ(Text(config.policy.szModelCode, 4), "8436");
  EXPECT_EQ(config.policy.bKeyPairSlots, 4);
  EXPECT_EQ(config.userPin.bMaxTries, 6);
  EXPECT_EQ(config.userPin.bTriesLeft, 3);
  EXPECT_EQ(config.devInfo.bBufferUnits, 20);
  const Bytes a311 = ReadDisk(dir + "/files/A311");
  ASSERT_GE(a311.size(), 184u);
  EXPECT_EQ(0, std::memcmp(config.token.tokenInfo.label, a311.data() + 4, 32));
  EXPECT_EQ(config.devInfoRest[0], 0xEE);

  Bytes directory(228);
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->Kavro_ReadBin(0xA312, 0, 228, directory.data()), 0u);
  }
  EXPECT_EQ(directory, ReadDisk(dir + "/files/A312"));

  // A write of several pieces at the key socket's limit, read back in pieces the key's own
  // buffer holds with the secure channel's padding (the daemon passes reads through as they come).
  Bytes data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);
  Bytes back(5000);
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->Kavro_UpdateBin(0xA313, 100, 5000, data.data()), 0u);
    EXPECT_EQ(call->Kavro_SelectPath(0xA313), 0u);
    for (unsigned int at = 0; at < 5000; at += 1000)
      EXPECT_EQ(call->Kavro_ReadBin(0, 100 + at, 1000, back.data() + at), 0u);
  }
  EXPECT_EQ(back, data);
  const Bytes a313 = ReadDisk(dir + "/files/A313");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), a313.begin() + 100));

  host.ClearLog("k1");
  Bytes random(20, 0);
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->Kavro_GetRandBytes(random.data(), 20), 0u);
  }
  EXPECT_NE(random, Bytes(20, 0));
  const std::vector<simkey::LogEntry> log = host.Log("k1");
  ASSERT_EQ(log.size(), 3u);
  for (const simkey::LogEntry& e : log) EXPECT_EQ(e.command, Bytes({0x00, 0x84, 0x00, 0x00, 0x08}));
  EXPECT_TRUE(std::equal(random.begin(), random.begin() + 8, log[0].reply.begin()));
}

// The daemon serves one connection of a key at a time: a second call waits until the first
// call's connection closes.
TEST_F(ThroughDaemon, OneConnectionOfAKeyIsServedAtATime) {
  const std::uint32_t slot = Plug("k1");
  const unsigned char info[] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
  std::atomic<int> second{0};
  std::thread other;
  {
    CKavroSocketIns first;
    CSlotAutoConnectAndLock call(first, slot);
    EXPECT_EQ(call->Execute(info, sizeof(info)), 0x9000);
    other = std::thread([&] {
      CKavroSocketIns ins;
      CSlotAutoConnectAndLock call2(ins, slot);
      second = call2->Execute(info, sizeof(info)) == 0x9000 ? 1 : 2;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(second.load(), 0);
    EXPECT_EQ(call->Execute(info, sizeof(info)), 0x9000);
  }
  other.join();
  EXPECT_EQ(second.load(), 1);
}

TEST_F(ThroughDaemon, StatusWordsAndTheDaemonsErrorReply) {
  const std::uint32_t slot = Plug("k1");
  CKavroSocketIns ins;
  CSlotAutoConnectAndLock call(ins, slot);
  EXPECT_EQ(call->Kavro_SelectPath(0x1234), 0xE0E06A82u);
  EXPECT_EQ(call->GetLength(), 0u);

  // The key is pulled out while this call holds its connection: the daemon answers the next
  // command with its 6-byte error reply.
  host.Unplug("k1");
  const unsigned char info[] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
  EXPECT_EQ(call->Execute(info, sizeof(info)), -1);
  ASSERT_EQ(call->GetLength(), 6u);
  const unsigned char* reply = call->GetData();
  EXPECT_EQ(reply[4], 0xFF);
  EXPECT_EQ(reply[5], 0xFF);
  const unsigned int code = (unsigned(reply[0]) << 24) | (unsigned(reply[1]) << 16) |
                            (unsigned(reply[2]) << 8) | reply[3];
  EXPECT_EQ(call->GetErrNo(), code);
  EXPECT_NE(code, 0u);
  EXPECT_EQ(ThrownCode([&] { call->Kavro_LoadConfig(nullptr); }), 0xE0110001u);
}

TEST_F(ThroughDaemon, NoKeyInTheSlotMeansNoConnection) {
  CKavroSocketIns ins;
  EXPECT_EQ(ThrownCode([&] { CSlotAutoConnectAndLock call(ins, 1); }), 0x8010002Eu);
  const std::uint32_t slot = Plug("k1");
  Unplug("k1");
  EXPECT_EQ(ThrownCode([&] { CSlotAutoConnectAndLock call(ins, slot); }), 0x8010002Eu);
}

}  // namespace
