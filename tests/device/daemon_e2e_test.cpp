// The command layer end to end: the installed ZizeWatch as a process (hot-plug admission, control
// loop, key threads, command proxies with their card-file and PIN caches, device sessions with
// the secure channel and USB transports), simulated keys behind the fake libusb, and every
// API-style call over a connection of its own (CSlotAutoConnectAndLock).
// Slot lists, events (wait, append, ring offset), the device record, card files in full key-socket
// pieces that the daemon cuts to the key's buffer, random bytes, the PIN flags and the PIN cache,
// one connection of a key served at a time, and the classification of status words and of the
// daemon's error reply.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "installed_daemon.h"
#include "other_user.h"
#include "test_time.h"

namespace {

using rnbtest::Bytes;
using rnbtest::KeySpec;
using rnbtest::ThrownCode;
using simkey::Transport;
using Settings = std::vector<std::pair<std::string, std::string>>;

Bytes ReadDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Text(const char* p, std::size_t n) { return std::string(p, n); }

Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * seed + (i >> 8) + 5);
  return out;
}

// Cancels a connection's endless wait after a generous time, so that a missing event fails the
// test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(CKavroSocketIns& ins) : m_thread([this, &ins] {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_done.wait_for(lock, rnbtest::Scaled(std::chrono::seconds(60)),
                         [this] { return m_finished; }))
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

// One READ or UPDATE BINARY the key received.
struct BinaryCommand {
  unsigned offset;
  unsigned length;
  bool extended;  // 00 LH LL rather than one length byte
};

// The key's READ BINARY (0xB0) or UPDATE BINARY (0xD6) commands, in order.
std::vector<BinaryCommand> KeyBinaryCommands(const simkey::Host& host, const std::string& key,
                                             std::uint8_t ins) {
  std::vector<BinaryCommand> out;
  for (const simkey::LogEntry& e : host.Log(key)) {
    const Bytes& c = e.command;
    if (c.size() < 5 || c[0] != 0x00 || c[1] != ins) continue;
    const bool extended = c[4] == 0 && c.size() >= 7;
    out.push_back({simkey::GetBe16(&c[2]), extended ? simkey::GetBe16(&c[5]) : c[4], extended});
  }
  return out;
}

class ThroughZizeWatch : public rnbtest::InstalledDaemonTest {
 protected:
  void SetUp() override {
    rnbtest::InstalledDaemonTest::SetUp();
    ASSERT_TRUE(daemon.Start());
  }

  // The ring offset, asked over a connection of its own.
  unsigned int RingOffset() {
    CKavroSocketIns ins;
    CSlotAutoConnectAndLock call(ins, 0);
    unsigned int offset = 0;
    EXPECT_EQ(call->Kavro_ContextInit(&offset), 0);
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
  // Plugs a key in and returns its slot once the daemon has announced it.
  std::uint32_t Plug(const std::string& name, Settings settings = {},
                     Transport transport = Transport::Hid) {
    unsigned int offset = RingOffset();
    keys[name] = host.Plug(KeySpec(name, transport, std::move(settings)));
    const _KAVRO_EVENT_INFO event = NextPlugEvent(&offset);
    EXPECT_EQ(event.EventType, KAVRO_EVENT_KEY_ARRIVED);
    return event.SlotID;
  }
  // Pulls a key out and returns once the daemon has announced its removal.
  void Unplug(const std::string& name) {
    unsigned int offset = RingOffset();
    host.Unplug(name);
    EXPECT_EQ(NextPlugEvent(&offset).EventType, KAVRO_EVENT_KEY_REMOVED);
  }
  std::string Dir(const std::string& name) { return keys[name].dir; }
  // The slot list over a connection of its own, with room for capacity ids (0: the count only);
  // the ids copied, in a buffer of capacity + 1 whose last id must stay untouched.
  std::vector<unsigned int> ReaderList(unsigned int capacity, unsigned int* count) {
    CKavroSocketIns ins;
    CSlotAutoConnectAndLock call(ins, 0);
    std::vector<unsigned int> ids(capacity + 1, 0xDEAD);
    *count = 99;
    EXPECT_EQ(call->Kavro_GetReaderList(capacity != 0 ? ids.data() : nullptr, count, capacity), 0);
    EXPECT_EQ(ids.back(), 0xDEADu) << "an id copied past the room given";
    ids.resize(std::min(capacity, *count));
    return ids;
  }

  std::map<std::string, simkey::KeyInfo> keys;
};

TEST_F(ThroughZizeWatch, SlotListsAndEvents) {
  CKavroSocketIns ins;
  unsigned int offset = 99;
  {
    CSlotAutoConnectAndLock call(ins, 0);
    EXPECT_EQ(call->Kavro_ContextInit(&offset), 0);
    EXPECT_EQ(offset, 0u);
  }
  unsigned int count = 0;
  EXPECT_TRUE(ReaderList(4, &count).empty());
  EXPECT_EQ(count, 0u);

  // A client parked before the key arrives hears of it.
  _KAVRO_EVENT_INFO heard{};
  unsigned int heardOffset = offset;
  std::thread waiter([&] { heard = NextPlugEvent(&heardOffset); });
  EXPECT_EQ(Plug("k1"), 1u);
  waiter.join();
  EXPECT_EQ(heard.EventType, KAVRO_EVENT_KEY_ARRIVED);
  EXPECT_EQ(heard.SlotID, 1u);
  EXPECT_EQ(heardOffset, 1u);
  EXPECT_EQ(Plug("k2", {}, Transport::Ccid), 2u);

  EXPECT_EQ(ReaderList(4, &count), (std::vector<unsigned int>{1, 2}));
  EXPECT_EQ(count, 2u);
  // Room for one id: the count says two, one is copied.
  EXPECT_EQ(ReaderList(1, &count), std::vector<unsigned int>{1});
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(ReaderList(0, &count).empty());
  EXPECT_EQ(count, 2u);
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
  EXPECT_EQ(beforeAppend, 2u);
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
  const _KAVRO_EVENT_INFO removed = NextPlugEvent(&plugOffset);
  EXPECT_EQ(removed.EventType, KAVRO_EVENT_KEY_REMOVED);
  EXPECT_EQ(removed.SlotID, 1u);
  EXPECT_EQ(plugOffset, beforeAppend + 2);
  EXPECT_EQ(ReaderList(4, &count), std::vector<unsigned int>{2});
  EXPECT_EQ(count, 1u);
}

TEST_F(ThroughZizeWatch, KeyCommandsEachOverTheirOwnConnection) {
  const std::uint32_t slot =
      Plug("k1", {{"serial", "SER0000000000123"}, {"chip", ""}, {"shell", "9200000000000456"},
                  {"model", "8436"}, {"slots", "4"}, {"user_pin.left", "3"}, {"units", "20"}});
  const std::string dir = Dir("k1");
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

  // Written over one connection, read back whole over the next.
  const Bytes data = Pattern(5000, 13);
  Bytes back(5000);
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->Kavro_UpdateBin(0xA313, 100, 5000, data.data()), 0u);
  }
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->Kavro_ReadBin(0xA313, 100, 5000, back.data()), 0u);
  }
  EXPECT_EQ(back, data);
  const Bytes a313 = ReadDisk(dir + "/files/A313");
  ASSERT_GE(a313.size(), 5100u);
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
  EXPECT_TRUE(std::equal(random.begin() + 16, random.end(), log[2].reply.begin()));
}

// A card file larger than one key-socket piece, read and written in full pieces (2,046 and
// 2,041 data bytes); the daemon cuts every piece into the key's buffer size (units x 128) and
// serves repeated reads from its cache. 20 units: a key buffer larger than the daemon's own
// reply buffer, so that its read chunks are bounded by what that buffer holds.
class FullPieces : public ThroughZizeWatch, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(BufferUnits, FullPieces, ::testing::Values(1, 2, 20),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "units" + std::to_string(info.param);
                         });

TEST_P(FullPieces, AreCutToTheKeysBufferAndCached) {
  const unsigned chunk = static_cast<unsigned>(GetParam()) * 128u;
  const std::uint32_t slot = Plug("k", {{"units", std::to_string(GetParam())}});
  const unsigned size = 8192;  // the first 8,192 bytes of A313
  const Bytes data = Pattern(size, 29);
  CKavroSocketIns ins;

  // Every chunk the key sees is one of its buffer at most, the pieces cover the file in order,
  // and lengths over 255 travel in the extended form.
  auto checkCoverage = [&](std::uint8_t instruction, unsigned from) {
    const std::vector<BinaryCommand> seen = KeyBinaryCommands(host, "k", instruction);
    unsigned at = from;
    for (const BinaryCommand& c : seen) {
      EXPECT_EQ(c.offset, at);
      EXPECT_LE(c.length, chunk);
      EXPECT_EQ(c.extended, c.length > 255) << c.length;
      at = c.offset + c.length;
    }
    EXPECT_EQ(at, size);
    return seen.size();
  };

  host.ClearLog("k");
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->Kavro_UpdateBin(0xA313, 0, size, data.data()), 0u);
  }
  const Bytes onDisk = ReadDisk(Dir("k") + "/files/A313");
  ASSERT_GE(onDisk.size(), size);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), onDisk.begin()));
  // Pieces of 2,041 bytes and the rest, each cut on its own: no key chunk spans two pieces.
  std::size_t chunks = 0;
  for (unsigned at = 0; at < size; at += 2041) chunks += (std::min(2041u, size - at) + chunk - 1) / chunk;
  EXPECT_EQ(checkCoverage(0xD6, 0), chunks);

  // What was written is cached: reading it back costs no key command.
  Bytes back(size, 0xEE);
  host.ClearLog("k");
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->Kavro_ReadBin(0xA313, 0, size, back.data()), 0u);
  }
  EXPECT_EQ(back, data);
  EXPECT_TRUE(KeyBinaryCommands(host, "k", 0xB0).empty());

  // With the cache dropped, the file comes from the key in pieces of 2,046 bytes.
  std::fill(back.begin(), back.end(), 0xEE);
  host.ClearLog("k");
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->CleanCacheInServer(), 0);
    EXPECT_EQ(call->Kavro_ReadBin(0xA313, 0, size, back.data()), 0u);
  }
  EXPECT_EQ(back, data);
  checkCoverage(0xB0, 0);

  // A piece whose first chunk the key refuses: the call fails with the key's status, the piece
  // before it stays in the caller's buffer and in the daemon's cache, nothing after it is written.
  host.ArmFault("k", "status match=00B007FE sw=6982");
  std::fill(back.begin(), back.end(), 0xEE);
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->CleanCacheInServer(), 0);
    EXPECT_EQ(call->Kavro_ReadBin(0xA313, 0, size, back.data()), 0xE0E06982u);
  }
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 2046, data.begin()));
  EXPECT_EQ(Bytes(back.begin() + 2046, back.end()), Bytes(size - 2046, 0xEE));
  host.ClearLog("k");
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->Kavro_ReadBin(0xA313, 0, size, back.data()), 0u);
  }
  EXPECT_EQ(back, data);
  checkCoverage(0xB0, 2046);
}

// Another user on the key of slot args[0]: its record is empty, with the index of the session's
// start args[1], until it stores one of its own (the key block args[2], hex).
RNB_BODY(KeepsAPinRecordOfItsOwn) {
  const unsigned int slot = static_cast<unsigned int>(call.Int(0));
  const std::uint64_t start = static_cast<std::uint64_t>(call.Int(1));
  const Bytes keyBlock = call.Hex(2);
  CKavroSocketIns mine;
  std::uint64_t theirIndex = 0, theirRecordIndex = 0, storedIndex = 0;
  unsigned char c[32] = {}, k[16] = {};
  unsigned int p = 9, kl = 9;
  const Bytes theirs = Pattern(32, 3);
  try {
    {
      CSlotAutoConnectAndLock call(mine, slot);
      if (call->Kavro_GetPinFromServer(&theirRecordIndex, c, &p, k, &kl) != 0u ||
          call->Kavro_GetRemotePinIndexFromServer(&theirIndex) != 0u)
        return 1;
    }
    CSlotAutoConnectAndLock call(mine, slot);
    if (call->Kavro_SavePinToServer(theirs.data(), 8, keyBlock.data(), 16) != 0u ||
        call->Kavro_GetPinFromServer(&storedIndex, c, &p, k, &kl) != 0u)
      return 1;
  } catch (...) {
    return 1;
  }
  return rnbtest::Pass(theirRecordIndex == start && theirIndex == start && storedIndex > start &&
                       p == 8 && Bytes(c, c + 32) == theirs);
}

TEST_F(ThroughZizeWatch, PinFlagsAndPinCache) {
  const std::uint32_t slot = Plug("k1", {}, Transport::Ccid);
  CKavroSocketIns ins;
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->SetPinFlags(0x20000), 0);
    const unsigned char get[] = {0x11, 0x11, 0x00};
    ASSERT_EQ(call->Execute(get, sizeof(get)), 0x9000);
    EXPECT_EQ(Bytes(call->GetData(), call->GetData() + call->GetLength()),
              (Bytes{0x00, 0x02, 0x00, 0x00}));
  }

  std::uint64_t start = 0;
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->Kavro_GetRemotePinIndexFromServer(&start), 0u);
  }
  EXPECT_NE(start, 0u);  // the time the key's session began

  const Bytes cryptogram = Pattern(32, 7), keyBlock = Pattern(16, 11);
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->Kavro_SavePinToServer(cryptogram.data(), 6, keyBlock.data(), 16), 0u);
  }
  std::uint64_t index = 0, again = 0;
  unsigned char gotCryptogram[32] = {}, gotKey[16] = {};
  unsigned int pinLength = 0, keyLength = 0;
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->Kavro_GetPinFromServer(&index, gotCryptogram, &pinLength, gotKey, &keyLength),
              0u);
  }
  EXPECT_GE(index, start);
  EXPECT_EQ(pinLength, 6u);
  EXPECT_EQ(Bytes(gotCryptogram, gotCryptogram + 32), cryptogram);
  EXPECT_EQ(Bytes(gotKey, gotKey + 16), keyBlock);
  EXPECT_EQ(keyLength, 16u);
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->Kavro_GetRemotePinIndexFromServer(&again), 0u);
  }
  EXPECT_EQ(again, index);

  // Another user has a record of its own: empty, with the index of the session's start, until it
  // stores one, which leaves this user's as it was.
  const long long other = rnbtest::AsOtherUser(
      65534, "KeepsAPinRecordOfItsOwn",
      {std::to_string(slot), std::to_string(start), rnbtest::HexArg(keyBlock)});
  if (other < 0) GTEST_SKIP() << "no other user can be taken here";
  EXPECT_EQ(other, 0) << "another user got this user's record, or could not keep its own";
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->Kavro_GetPinFromServer(&again, gotCryptogram, &pinLength, gotKey, &keyLength),
              0u);
  }
  EXPECT_EQ(again, index);
  EXPECT_EQ(Bytes(gotCryptogram, gotCryptogram + 32), cryptogram);

  // The card-file cache: a repeated read stays in the daemon until the cache is cleaned.
  Bytes label(32);
  auto readLabel = [&] {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->Kavro_ReadBin(0xA311, 4, 32, label.data()), 0u);
  };
  readLabel();
  host.ClearLog("k1");
  readLabel();
  EXPECT_TRUE(KeyBinaryCommands(host, "k1", 0xB0).empty());
  {
    CSlotAutoConnectAndLock call(ins, slot);
    EXPECT_EQ(call->CleanCacheInServer(), 0);
  }
  readLabel();
  const std::vector<BinaryCommand> reads = KeyBinaryCommands(host, "k1", 0xB0);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].offset, 4u);
  EXPECT_EQ(reads[0].length, 32u);
  const Bytes a311 = ReadDisk(Dir("k1") + "/files/A311");
  ASSERT_GE(a311.size(), 36u);
  EXPECT_EQ(label, Bytes(a311.begin() + 4, a311.begin() + 36));
}

// The daemon serves one connection of a key at a time: a second call waits until the first
// call's connection closes.
TEST_F(ThroughZizeWatch, OneConnectionOfAKeyIsServedAtATime) {
  const std::uint32_t slot = Plug("k1");
  const unsigned char info[] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
  std::atomic<bool> connected{false};
  std::atomic<int> second{0};
  std::thread other;
  {
    CKavroSocketIns first;
    CSlotAutoConnectAndLock call(first, slot);
    EXPECT_EQ(call->Execute(info, sizeof(info)), 0x9000);
    host.ClearLog("k1");
    other = std::thread([&] {
      CKavroSocketIns ins;
      CSlotAutoConnectAndLock call2(ins, slot);
      connected = true;
      second = call2->Execute(info, sizeof(info)) == 0x9000 ? 1 : 2;
    });
    ASSERT_TRUE(rnbtest::WaitFor([&] { return connected.load(); }));
    // Nothing of the second call reaches the key while the first holds its connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(second.load(), 0);
    EXPECT_TRUE(host.Log("k1").empty());
    EXPECT_EQ(call->Execute(info, sizeof(info)), 0x9000);
  }
  other.join();
  EXPECT_EQ(second.load(), 1);
  EXPECT_EQ(host.Log("k1").size(), 2u);
}

// How Execute classifies what comes back: the key's status words, and the daemon's 6-byte error
// reply for failures of the daemon's own work and of the key's transport.
TEST_F(ThroughZizeWatch, StatusWordsAndTheDaemonsErrorReply) {
  const std::uint32_t slot = Plug("k1");
  struct Row {
    const char* what;
    const char* fault;  // armed on the key first, when given
    Bytes command;
    int result;
    unsigned int error;
    unsigned int length;
  };
  const std::vector<Row> rows = {
      // First, while the key's proxy has seen no SELECT.
      {"READ BINARY before a SELECT", nullptr, {0x00, 0xB0, 0x00, 0x00, 0x10}, -1, 0xE0110002u, 6},
      {"unknown file", nullptr, simkey::FromHex("00A40000021234"), 0x6A82, 0xE0E06A82u, 0},
      {"SELECT", nullptr, simkey::FromHex("00A4000002A311"), 0x9000, 0xE0E09000u, 0},
      {"chunk of the daemon's read refused", "status match=00B0 sw=6982",
       {0x00, 0xB0, 0x00, 0x00, 0x10}, -1, 0xE0E06982u, 6},
      {"unknown daemon command", nullptr, {0x11, 0x11, 0x7F}, -1, 0xE0110003u, 6},
      {"the key's arrival number, from the daemon", nullptr, {0x11, 0x11, 0x09}, 0x9000,
       0xE0E09000u, 8},
      {"command the key does not know", nullptr, {0x00, 0x77, 0x00, 0x00, 0x00}, 0x6D00,
       0xE0E06D00u, 0},
      {"data and status", nullptr, {0xF0, 0xF6, 0x00, 0x00, 0x00}, 0x9000, 0xE0E09000u, 92},
      // Last: the key is gone.
      {"key pulled out while answering", "unplug-mid", {0xF0, 0xF6, 0x00, 0x00, 0x00}, -1,
       0x8010002Eu, 6},
  };
  CKavroSocketIns ins;
  CSlotAutoConnectAndLock call(ins, slot);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.fault != nullptr) host.ArmFault("k1", row.fault);
    EXPECT_EQ(call->Execute(row.command.data(), static_cast<unsigned int>(row.command.size())),
              row.result);
    EXPECT_EQ(call->GetErrNo(), row.error);
    EXPECT_EQ(call->GetLength(), row.length);
    if (row.result == -1) {
      // The reply itself: the code big-endian, then FF FF.
      const unsigned char* reply = call->GetData();
      EXPECT_EQ(simkey::GetBe16(reply) << 16 | simkey::GetBe16(reply + 2), row.error);
      EXPECT_EQ(simkey::GetBe16(reply + 4), 0xFFFFu);
    }
  }
  // Once the daemon has removed the key it closes the connection: a transport failure.
  ASSERT_TRUE(rnbtest::WaitForSlots(0));
  const unsigned char info[] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
  EXPECT_LT(call->Execute(info, sizeof(info)), 0);
  EXPECT_EQ(call->GetErrNo(), 0x8010002Eu);
  EXPECT_EQ(call->GetLength(), 0u);
  EXPECT_EQ(ThrownCode([&] { call->SetPinFlags(0); }), 0x8010002Eu);
}

TEST_F(ThroughZizeWatch, NoKeyInTheSlotMeansNoConnection) {
  CKavroSocketIns ins;
  EXPECT_EQ(ThrownCode([&] { CSlotAutoConnectAndLock call(ins, 1); }), 0x8010002Eu);
  EXPECT_EQ(ins.GetErrNo(), 0x8010002Eu);
  const std::uint32_t slot = Plug("k1");
  Unplug("k1");
  EXPECT_EQ(ThrownCode([&] { CSlotAutoConnectAndLock call(ins, slot); }), 0x8010002Eu);

  // The daemon's function lines (admission and removal of the key) carry no source file.
  std::ifstream in(KavroPaths::kDaemonTraceFile);
  std::string line;
  int functionLines = 0;
  while (std::getline(in, line)) {
    if (line.find("<Function ") == std::string::npos) continue;
    ++functionLines;
    EXPECT_EQ(line.find(".cpp("), std::string::npos) << line;
  }
  EXPECT_GT(functionLines, 0);
}

// Before ZizeWatch starts, another user binds the names of a key socket and of the control
// socket. The library refuses both and sends them nothing; once ZizeWatch serves in their place,
// the same calls work.
// The squatter: another user listening at the names args[0] and args[1], which signals args[2]
// once it listens, accepts every connection until args[3] ends, and reports whether any byte
// reached it.
RNB_BODY(SquatsTheSockets) {
  const int ready = static_cast<int>(call.Int(2));
  const int done = static_cast<int>(call.Int(3));
  int listeners[2];
  for (int i = 0; i < 2; ++i) {
    listeners[i] = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, call.Text(static_cast<std::size_t>(i)).c_str(), sizeof(a.sun_path) - 1);
    if (::bind(listeners[i], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listeners[i], 4) != 0)
      return 1;
  }
  char b = 1;
  if (::write(ready, &b, 1) != 1) return 1;
  bool heard = false;
  int accepted = 0;
  for (;;) {
    pollfd p[3] = {{listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}, {done, POLLIN, 0}};
    if (::poll(p, 3, rnbtest::ScaledMs(30000)) <= 0) return 1;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & POLLIN) == 0) continue;
      const int c = ::accept(listeners[i], nullptr, nullptr);
      ++accepted;
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, rnbtest::ScaledMs(10000)) != 1 || ::read(c, &b, 1) != 0) heard = true;
      ::close(c);
    }
    if (p[2].revents != 0) break;
  }
  return rnbtest::Pass(!heard && accepted == 2);
}

class BeforeZizeWatch : public ThroughZizeWatch {
 protected:
  void SetUp() override { rnbtest::InstalledDaemonTest::SetUp(); }
};

TEST_F(BeforeZizeWatch, SocketsOfAnotherUserAreRefused) {
  int ready[2], done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const std::string names[2] = {"/tmp/.QVT_RNB_1.sock", KavroPaths::kControlSocket};
  // Earlier tests of this program left their daemon's socket files behind.
  for (const std::string& name : names) ::unlink(name.c_str());
  rnbtest::BodyOptions as;
  as.user = 65534;
  as.keep = {ready[1], done[0]};
  auto squatting = std::make_unique<rnbtest::BodyProcess>(
      "SquatsTheSockets",
      std::vector<std::string>{names[0], names[1], std::to_string(ready[1]), std::to_string(done[0])},
      as);
  squatting->Ask();
  std::uint32_t squatter = rnbtest::kNoAnswer;
  char b = 0;
  pollfd started{ready[0], POLLIN, 0};
  if (::poll(&started, 1, rnbtest::ScaledMs(30000)) != 1) {
    ::close(done[1]);
    squatter = squatting->Answer();
    if (squatter == rnbtest::kNoSuchUser) GTEST_SKIP() << "no other user can be taken here";
    FAIL() << "the squatter did not get its sockets";
  }
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  CKavroSocketIns ins;
  for (unsigned int slot : {1u, 0u}) {
    EXPECT_EQ(ThrownCode([&] { CSlotAutoConnectAndLock call(ins, slot); }), 0x8010002Eu) << slot;
    EXPECT_EQ(ins.GetSocketID(), 0);
  }
  ASSERT_EQ(::write(done[1], &b, 1), 1);
  squatter = squatting->Answer();
  squatting.reset();  // its listeners end with it
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  if (squatter == rnbtest::kNoSuchUser) GTEST_SKIP() << "no other user can be taken here";
  EXPECT_EQ(squatter, 0u) << "the squatter read something, or was not reached";

  ASSERT_TRUE(daemon.Start());
  EXPECT_EQ(Plug("k1"), 1u);
  unsigned int count = 0;
  EXPECT_EQ(ReaderList(4, &count), std::vector<unsigned int>{1});
  CSlotAutoConnectAndLock call(ins, 1);
  EXPECT_EQ(call->SetPinFlags(0), 0);
}

}  // namespace
