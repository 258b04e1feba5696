// Key registration through the control socket with the daemon's loop inside this process:
// slots, events, the usage log, key sockets and their threads, and removal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inprocess_daemon.h"
#include "other_user.h"
#include "test_time.h"

namespace {

using namespace rnbtest;

const std::string kKeyA = "3a59-0101-1-5-1-2.1";
const std::string kKeyB = "3a59-0101-1-6-2";
const std::string kKeyC = "3a59-0102-2-3-1-4.4.1";
const std::string kKeyD = "3a59-0101-3-9-7";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool Exists(const std::string& path) { return ModeOf(path) != 0; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RegistryKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLogs();  // every test starts with an empty usage log and trace
    ASSERT_TRUE(daemon.Start());
  }

  void Arrive(const std::string& device) {
    Client c = ControlClient();
    ASSERT_EQ(c.Exchange(KeyMessage(KAVRO_MSG_UKEYCOMMING, device)), kEmptyReply) << device;
  }
  void Remove(const std::string& device) {
    Client c = ControlClient();
    ASSERT_EQ(c.Exchange(KeyMessage(KAVRO_MSG_UKEYREMOVE, device)), kEmptyReply) << device;
  }
  Bytes SlotList() {
    Client c = ControlClient();
    return c.Exchange({0x00, 0x00, 0x02, 0xFF, 0xFF});
  }
  Bytes Exists(std::uint32_t slot) {
    Client c = ControlClient();
    return c.Exchange(Cat({{0x01, 0x00, 0x04}, Be32(slot)}));
  }
  // The event at a ring position, polled.
  Bytes EventAt(std::uint32_t position) {
    Client c = ControlClient();
    return c.Exchange(WaitRequest(0, 1, position));
  }
  Bytes OffsetReply() {
    Client c = ControlClient();
    return c.Exchange({0x07, 0x00, 0x02, 0xFF, 0xFF});
  }

  InProcessDaemon daemon;
};

TEST_F(RegistryKeys, NewKeysTakeTheLowestFreeSlot) {
  Arrive(kKeyA);
  Arrive(kKeyB);
  EXPECT_EQ(SlotList(), ReplyFrame(0, Cat({HostU32(1), HostU32(2)})));
  EXPECT_TRUE(::Exists(KeySocketPath(1)));
  EXPECT_TRUE(::Exists(KeySocketPath(2)));

  Remove(kKeyA);
  EXPECT_FALSE(::Exists(KeySocketPath(1)));
  EXPECT_EQ(Exists(1), (Bytes{0x01, 0x00, 0x03, 0x00, 0x90, 0x00}));
  EXPECT_EQ(Exists(2), (Bytes{0x01, 0x00, 0x03, 0x01, 0x90, 0x00}));
  EXPECT_EQ(SlotList(), ReplyFrame(0, HostU32(2)));

  Arrive(kKeyC);  // takes slot 1 again
  Arrive(kKeyD);  // then 3
  EXPECT_EQ(SlotList(), ReplyFrame(0, Cat({HostU32(1), HostU32(2), HostU32(3)})));
  // Events in order: A 1, B 2, A gone from 1, C 1, D 3.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {1, 1}, {1, 2}, {2, 1}, {1, 1}, {1, 3}};
  for (std::uint32_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(EventAt(i), ReplyFrame(KAVRO_MSG_REPLY, RecordBytes(Event(
                                                         expected[i].first, expected[i].second,
                                                         i + 1))));
  }
}

TEST_F(RegistryKeys, ArrivalAndRemovalAreLoggedAndPushedToWaiters) {
  Client plug = ControlClient();
  Client all = ControlClient();
  ASSERT_TRUE(plug.Send(WaitRequest(1, 0, 0)));
  ASSERT_TRUE(all.Send(WaitRequest(0, 0, 0)));
  EXPECT_TRUE(plug.Silent(200));

  Arrive(kKeyA);
  const Bytes arrived = ReplyFrame(KAVRO_MSG_REPLY, RecordBytes(Event(1, 1, 1)));
  EXPECT_EQ(plug.ReceiveFrame(), arrived);
  EXPECT_EQ(all.ReceiveFrame(), arrived);
  // The home page is asked for once the arrival has been answered.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> guard(daemon.log.lock);
    return daemon.log.homePageSlots == std::vector<std::uint32_t>{1};
  }));

  ASSERT_TRUE(plug.Send(WaitRequest(1, 0, 1)));
  EXPECT_TRUE(plug.Silent(200));
  Remove(kKeyA);
  EXPECT_EQ(plug.ReceiveFrame(), ReplyFrame(KAVRO_MSG_REPLY, RecordBytes(Event(2, 1, 2))));
  EXPECT_EQ(daemon.log.DestroyedCount(), 1u);

  const std::vector<std::string> records = UsageRecords();
  ASSERT_EQ(records.size(), 2u);
  const std::string shell = "[" + ShellOf(kKeyA) + "]";
  EXPECT_NE(records[0].find(shell + "[Insert]"), std::string::npos) << records[0];
  EXPECT_NE(records[1].find(shell + "[Remove]"), std::string::npos) << records[1];
}

TEST_F(RegistryKeys, RefusedRegistrationsLeaveNothingBehind) {
  // A key that cannot be opened, then removals of unknown names.
  Arrive("bad-3a59-0101-1-7-1");
  EXPECT_EQ(SlotList(), (Bytes{0x00, 0x00, 0x02, 0x90, 0x00}));
  EXPECT_FALSE(::Exists(KeySocketPath(1)));
  Arrive(kKeyA);
  EXPECT_EQ(SlotList(), ReplyFrame(0, HostU32(1)));
  Remove(kKeyB);
  Remove("");
  EXPECT_EQ(OffsetReply(), ReplyFrame(KAVRO_MSG_GETOFFSET, Be32(1)));  // only A's arrival
  {
    std::lock_guard<std::mutex> guard(daemon.log.lock);
    EXPECT_EQ(daemon.log.opened, std::vector<std::string>{kKeyA});
    // The home page is asked for after every arrival message, with slot 0 when none was taken.
    EXPECT_EQ(daemon.log.homePageSlots, (std::vector<std::uint32_t>{0, 1}));
  }
  EXPECT_EQ(UsageRecords().size(), 1u);

  // A second removal of the same name finds nothing and changes nothing.
  Remove(kKeyA);
  Remove(kKeyA);
  EXPECT_EQ(OffsetReply(), ReplyFrame(KAVRO_MSG_GETOFFSET, Be32(2)));
  EXPECT_EQ(UsageRecords().size(), 2u);
}

// An arrival at a name that is still registered comes from a key plugged again where the old one
// was, whose removal never arrived: the stale entry goes (event 2, usage-log line, its thread and
// socket) and the new key takes its place.
TEST_F(RegistryKeys, ArrivalAtARegisteredNameReplacesTheStaleEntry) {
  Arrive(kKeyA);
  Arrive(kKeyB);
  Client c(KeySocketPath(1));
  ASSERT_TRUE(c.connected());
  Arrive(kKeyA);
  EXPECT_TRUE(c.ClosedByPeer()) << "the stale entry's key socket stayed";
  EXPECT_EQ(SlotList(), ReplyFrame(0, Cat({HostU32(1), HostU32(2)})));
  const Bytes removed = EventAt(2);
  const Bytes added = EventAt(3);
  ASSERT_EQ(removed.size(), 337u);
  ASSERT_EQ(added.size(), 337u);
  EXPECT_EQ(Bytes(removed.begin() + 3, removed.begin() + 7), HostU32(KAVRO_EVENT_KEY_REMOVED));
  EXPECT_EQ(Bytes(removed.begin() + 15, removed.begin() + 19), HostU32(1));
  EXPECT_EQ(Bytes(added.begin() + 3, added.begin() + 7), HostU32(KAVRO_EVENT_KEY_ARRIVED));
  EXPECT_EQ(Bytes(added.begin() + 15, added.begin() + 19), HostU32(1));
  EXPECT_EQ(OffsetReply(), ReplyFrame(KAVRO_MSG_GETOFFSET, Be32(4)));
  {
    std::lock_guard<std::mutex> guard(daemon.log.lock);
    EXPECT_EQ(daemon.log.opened, (std::vector<std::string>{kKeyA, kKeyB, kKeyA}));
    EXPECT_EQ(daemon.log.destroyed, std::vector<std::string>{kKeyA});
  }
  const std::vector<std::string> records = UsageRecords();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_NE(records[2].find("[Remove]"), std::string::npos) << records[2];
  EXPECT_NE(records[3].find("[Insert]"), std::string::npos) << records[3];
}

// Another process (same user) forges a removal of args[0] and an arrival of args[1]: neither is
// answered, and the connection still works for everything else.
RNB_BODY(ForgesKeyMessages) {
  Client c = ControlClient();
  bool answered = false;
  for (const Bytes& forged : {KeyMessage(KAVRO_MSG_UKEYREMOVE, call.Text(0)),
                              KeyMessage(KAVRO_MSG_UKEYCOMMING, call.Text(1))}) {
    c.Send(forged);
    answered = answered || !c.Silent(300);
  }
  const Bytes offset = c.Exchange({0x07, 0x00, 0x02, 0xFF, 0xFF});
  return answered ? 1 : offset.size() == 9 ? 0 : 2;
}

TEST_F(RegistryKeys, KeyMessagesFromOtherProcessesAreIgnored) {
  Arrive(kKeyA);
  EXPECT_EQ(rnbtest::InChild("ForgesKeyMessages", {kKeyA, kKeyB}), 0u);
  EXPECT_EQ(SlotList(), ReplyFrame(0, HostU32(1)));
  EXPECT_TRUE(daemon.IsExistDev(kKeyA));
  EXPECT_FALSE(daemon.IsExistDev(kKeyB));
}

TEST_F(RegistryKeys, RegistryLookupsFromAnotherThreadDuringChanges) {
  // The hot-plug thread asks whether a departing device is registered while the main loop adds
  // and removes entries (under AddressSanitizer an unguarded read shows as a use after free).
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    while (!done.load()) seen += daemon.IsExistDev(kKeyA) ? 1 : 0;
  });
  for (int i = 0; i < 40; ++i) {
    Arrive(kKeyA);
    Arrive(kKeyB);
    Remove(kKeyA);
    Remove(kKeyB);
  }
  done = true;
  reader.join();
  EXPECT_EQ(SlotList(), (Bytes{0x00, 0x00, 0x02, 0x90, 0x00}));
  EXPECT_EQ(OffsetReply(), ReplyFrame(KAVRO_MSG_GETOFFSET, Be32(160 % 64)));
}

TEST_F(RegistryKeys, KeySocketServesOneCommandAndReplyAtATime) {
  // A stale file where the key's socket goes is replaced.
  { std::ofstream(KeySocketPath(1)) << "stale"; }
  Arrive(kKeyA);
  EXPECT_TRUE(S_ISSOCK(ModeOf(KeySocketPath(1))));
  EXPECT_EQ(ModeOf(KeySocketPath(1)) & 07777, 0666u);

  Client key(KeySocketPath(1));
  ASSERT_TRUE(key.connected());
  struct Row {
    const char* name;
    Bytes command;
    Bytes reply;
  };
  Bytes full(CThreadDevSocket::kMaxMessage);
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i);
  Bytes fullReply(full.begin(), full.begin() + CThreadDevSocket::kMaxMessage - 2);
  fullReply.insert(fullReply.end(), {0x90, 0x00});
  const std::vector<Row> rows = {
      {"select", {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x11},
       {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x11, 0x90, 0x00}},
      {"one byte", {0x80}, {0x80, 0x90, 0x00}},
      {"2048 bytes, read whole", full, fullReply},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(key.Send(row.command));
    EXPECT_EQ(key.Receive(row.reply.size()), row.reply);
  }
  std::lock_guard<std::mutex> guard(daemon.log.lock);
  ASSERT_EQ(daemon.log.commands.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(daemon.log.commands[i].bytes, rows[i].command);
    EXPECT_EQ(daemon.log.commands[i].device, kKeyA);
    EXPECT_TRUE(daemon.log.commands[i].peer.known);
    EXPECT_EQ(daemon.log.commands[i].peer.pid, ::getpid());
    EXPECT_EQ(daemon.log.commands[i].peer.uid, ::getuid());
  }
}

TEST_F(RegistryKeys, SecondConnectionWaitsForTheFirst) {
  Arrive(kKeyA);
  Client first(KeySocketPath(1));
  Client second(KeySocketPath(1));
  ASSERT_TRUE(first.connected() && second.connected());
  ASSERT_TRUE(first.Send({0x00, 0x84, 0x00, 0x00, 0x08}));
  EXPECT_EQ(first.Receive(7), (Bytes{0x00, 0x84, 0x00, 0x00, 0x08, 0x90, 0x00}));
  ASSERT_TRUE(second.Send({0x00, 0x84, 0x00, 0x00, 0x10}));
  EXPECT_TRUE(second.Silent(300));  // served only once the first connection ends
  first.Close();
  EXPECT_EQ(second.Receive(7), (Bytes{0x00, 0x84, 0x00, 0x00, 0x10, 0x90, 0x00}));
}

TEST_F(RegistryKeys, RemovalDoesNotWaitForAnIdleClient) {
  Arrive(kKeyA);
  Arrive(kKeyB);
  Client idle(KeySocketPath(1));
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(idle.Send({0x00, 0xB0, 0x00, 0x00, 0x04}));
  ASSERT_EQ(idle.Receive(7).size(), 7u);
  // The key's socket file may already be gone when the removal comes.
  ::unlink(KeySocketPath(1).c_str());

  const auto start = std::chrono::steady_clock::now();
  Remove(kKeyA);
  EXPECT_LT(std::chrono::steady_clock::now() - start, rnbtest::Scaled(std::chrono::seconds(3)));
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_EQ(SlotList(), ReplyFrame(0, HostU32(2)));
  EXPECT_EQ(EventAt(2), ReplyFrame(KAVRO_MSG_REPLY, RecordBytes(Event(2, 1, 3))));
  // The other key is untouched.
  Client other(KeySocketPath(2));
  ASSERT_TRUE(other.Send({0x00, 0xCA, 0x01, 0x02, 0x00}));
  EXPECT_EQ(other.Receive(7), (Bytes{0x00, 0xCA, 0x01, 0x02, 0x00, 0x90, 0x00}));
}

// The key thread's lines of one connection's end and the next one's start are written in
// order, and the closing lines are in the file while the thread waits for the next client.
TEST_F(RegistryKeys, ConnectionLinesAreInOrderAndWrittenBeforeTheThreadWaits) {
  Arrive(kKeyA);
  auto closings = [] {
    const std::string trace = ReadFile(KavroPaths::kDaemonTraceFile);
    int n = 0;
    for (std::size_t at = trace.find("Close sock:"); at != std::string::npos;
         at = trace.find("Close sock:", at + 1)) {
      ++n;
    }
    return n;
  };
  for (int round = 1; round <= 2; ++round) {
    Client key(KeySocketPath(1));
    ASSERT_TRUE(key.Send({0x00, 0x84, 0x00, 0x00, 0x08}));
    ASSERT_EQ(key.Receive(7).size(), 7u);
    key.Close();
    EXPECT_TRUE(WaitFor([&] { return closings() == round; }, 3000)) << "round " << round;
  }
  Remove(kKeyA);
  const std::string trace = ReadFile(KavroPaths::kDaemonTraceFile);
  std::size_t at = 0;
  for (const char* line : {"DevSocAccept m_i32CommSocketID:", "Socket Read Error", "Close sock:",
                           "DevSocAccept m_i32CommSocketID:", "Socket Read Error", "Close sock:",
                           "m_bClose:1"}) {
    at = trace.find(line, at);
    ASSERT_NE(at, std::string::npos) << line;
    at += std::strlen(line);
  }
}

TEST_F(RegistryKeys, KeyTrafficIsTracedWithHeaderAndLengthOnly) {
  Arrive(kKeyA);
  Client key(KeySocketPath(1));
  // VERIFY with a PIN, and a command whose whole body is secret.
  const Bytes verify = {0x00, 0x20, 0x00, 0x01, 0x08, 0x3A, 0x5B, 0x7C, 0x9D, 0xAE, 0xBF, 0xC1, 0xD2};
  ASSERT_TRUE(key.Send(verify));
  ASSERT_EQ(key.Receive(verify.size() + 2).size(), verify.size() + 2);
  key.Close();
  Remove(kKeyA);  // the key thread has ended: its trace lines are written
  const std::string trace = ReadFile(KavroPaths::kDaemonTraceFile);
  EXPECT_NE(trace.find("00 20 00 01 08"), std::string::npos);
  EXPECT_EQ(trace.find("3A 5B 7C"), std::string::npos);
  EXPECT_EQ(trace.find("AE BF C1"), std::string::npos);
}

}  // namespace
