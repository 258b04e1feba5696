// The installed ZizeWatch, started as a process: its single-instance lock and socket files, and
// the control protocol byte for byte (no keys are plugged in here).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "control_client.h"

namespace {

using namespace rnbtest;

mode_t ModeOf(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0 ? st.st_mode : 0;
}

class ControlProtocol : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.Start()) << DaemonProcess::Program(); }
  void TearDown() override {
    EXPECT_TRUE(daemon.Running()) << "the daemon ended during the test";
    daemon.Stop();
    ::unlink(KavroPaths::kControlSocket);
  }

  // The ring's write index, asked on a connection of its own.
  std::uint32_t Offset() {
    Client c = ControlClient();
    const Bytes reply = c.Exchange({KAVRO_MSG_GETOFFSET, 0x00, 0x02, 0xFF, 0xFF});
    if (reply.size() != 9) return 0xFFFFFFFFu;
    return (std::uint32_t{reply[3]} << 24) | (std::uint32_t{reply[4]} << 16) |
           (std::uint32_t{reply[5]} << 8) | reply[6];
  }
  void Append(const _KAVRO_EVENT_INFO& record) {
    Client c = ControlClient();
    ASSERT_EQ(c.Exchange(Request(KAVRO_MSG_APPEND, RecordBytes(record))), kEmptyReply);
  }

  DaemonProcess daemon;
};

TEST(ControlStartUp, SocketAndLockFilesAndSecondInstance) {
  // Left-overs of an earlier run: a plain file where the socket goes.
  { std::ofstream(KavroPaths::kControlSocket) << "stale"; }
  DaemonProcess first;
  ASSERT_TRUE(first.Start());
  EXPECT_TRUE(S_ISSOCK(ModeOf(KavroPaths::kControlSocket)));
  EXPECT_EQ(ModeOf(KavroPaths::kControlSocket) & 07777, 0666u);
  EXPECT_TRUE(S_ISREG(ModeOf(KavroPaths::kDaemonLockFile)));
  EXPECT_EQ(ModeOf(KavroPaths::kDaemonLockFile) & 07777, 0777u);

  const int status = DaemonProcess::RunToExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);

  EXPECT_TRUE(first.Running());
  Client c = ControlClient();
  EXPECT_EQ(c.Exchange({0x00, 0x00, 0x02, 0xFF, 0xFF}), (Bytes{0x00, 0x00, 0x02, 0x90, 0x00}));
  first.Stop();

  // An unclean stop leaves the socket file; the next start replaces it.
  ASSERT_TRUE(S_ISSOCK(ModeOf(KavroPaths::kControlSocket)));
  DaemonProcess again;
  ASSERT_TRUE(again.Start());
  Client d = ControlClient();
  EXPECT_EQ(d.Exchange({0x07, 0x00, 0x02, 0xFF, 0xFF}),
            (Bytes{0x07, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x90, 0x00}));
}

TEST(ControlStartUp, LinkPlantedAsLockFileIsNotFollowed) {
  const std::string target = "/tmp/precious";
  { std::ofstream(target) << "x"; }
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ::unlink(KavroPaths::kDaemonLockFile);
  ASSERT_EQ(::symlink(target.c_str(), KavroPaths::kDaemonLockFile), 0);
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start());  // the lock cannot be had; the daemon starts all the same
  EXPECT_EQ(ModeOf(target.c_str()) & 07777, 0600u);
  daemon.Stop();
  ::unlink(KavroPaths::kDaemonLockFile);
}

TEST(ControlStartUp, ControlSocketThatCannotBeCreatedEndsTheStart) {
  // A directory with content where the socket goes: it can be neither removed nor bound.
  ::unlink(KavroPaths::kControlSocket);
  ASSERT_EQ(::mkdir(KavroPaths::kControlSocket, 0755), 0);
  const std::string inside = std::string(KavroPaths::kControlSocket) + "/x";
  { std::ofstream(inside) << "x"; }
  const int status = DaemonProcess::RunToExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);  // -1
  ::unlink(inside.c_str());
  ::rmdir(KavroPaths::kControlSocket);
}

TEST_F(ControlProtocol, RequestsAndRepliesByteForByte) {
  struct Row {
    const char* name;
    Bytes request;
    Bytes reply;  // empty: no reply at all
  };
  _KAVRO_EVENT_INFO partial{};
  partial.EventType = 101;
  const Bytes partialBytes = RecordBytes(partial);
  const std::vector<Row> rows = {
      {"device list, no keys", {0x00, 0x00, 0x02, 0xFF, 0xFF}, {0x00, 0x00, 0x02, 0x90, 0x00}},
      {"slot 0 absent", Cat({{0x01, 0x00, 0x04}, Be32(0)}), {0x01, 0x00, 0x03, 0x00, 0x90, 0x00}},
      {"slot 1 absent", Cat({{0x01, 0x00, 0x04}, Be32(1)}), {0x01, 0x00, 0x03, 0x00, 0x90, 0x00}},
      {"ring offset, fresh daemon", {0x07, 0x00, 0x02, 0xFF, 0xFF},
       {0x07, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x90, 0x00}},
      {"poll with nothing new", WaitRequest(0, 1, 0), {0x08, 0x00, 0x03, 0x00, 0x90, 0x00}},
      {"poll with another mode", WaitRequest(1, 2, 0), {0x08, 0x00, 0x03, 0x00, 0x90, 0x00}},
      {"test message 1", {0x09, 0x00, 0x04, 'T', 'E', 'S', 'T'}, kEmptyReply},
      {"test message 2", {0x10, 0x00, 0x00}, kEmptyReply},
      {"reply type is not a request", {0x05, 0x00, 0x00}, {}},
      {"no-event type is not a request", {0x08, 0x00, 0x03, 0x00, 0x90, 0x00}, {}},
      {"type 10", {0x0A, 0x00, 0x00}, {}},
      {"type 15", {0x0F, 0x00, 0x00}, {}},
      {"type 17", {0x11, 0x00, 0x00}, {}},
      {"type 255", {0xFF, 0x00, 0x00}, {}},
      {"one byte", {0x00}, {}},
      {"two bytes of an arrival", {0x02, 0x00}, {}},
      {"arrival from another process", KeyMessage(KAVRO_MSG_UKEYCOMMING, "3a59-0101-1-5-1"), {}},
      {"removal from another process", KeyMessage(KAVRO_MSG_UKEYREMOVE, "3a59-0101-1-5-1"), {}},
      {"append of a record cut short",
       Cat({{0x06, 0x01, 0x4C}, Bytes(partialBytes.begin(), partialBytes.begin() + 4)}),
       kEmptyReply},
      {"the record, zeros behind its type, its offset set",
       WaitRequest(0, 1, 0),
       [] {
         _KAVRO_EVENT_INFO r{};
         r.EventType = 101;
         r.RingOffset = 1;
         return ReplyFrame(KAVRO_MSG_REPLY, RecordBytes(r));
       }()},
      {"device list, still none", {0x00, 0x00, 0x02, 0xFF, 0xFF}, {0x00, 0x00, 0x02, 0x90, 0x00}},
  };
  // One connection for all rows: a message without reply leaves it usable.
  Client c = ControlClient();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(c.Send(row.request));
    if (row.reply.empty()) {
      EXPECT_TRUE(c.Silent(300));
    } else {
      EXPECT_EQ(c.ReceiveFrame(), row.reply);
    }
  }
}

TEST_F(ControlProtocol, ParkedWaitersAreAnsweredByTheNextEventOfTheirFilter) {
  Client all = ControlClient();
  Client plug = ControlClient();
  ASSERT_TRUE(all.Send(WaitRequest(0, 0, 0)));
  ASSERT_TRUE(plug.Send(WaitRequest(1, 0, 0)));
  EXPECT_TRUE(all.Silent(200));
  EXPECT_TRUE(plug.Silent(0));

  Append(Event(101, 4));
  EXPECT_EQ(all.ReceiveFrame(), ReplyFrame(KAVRO_MSG_REPLY, RecordBytes(Event(101, 4, 1))));
  // An appended event is not a key event: the plug waiter stays parked.
  EXPECT_TRUE(plug.Silent(300));

  // A waiter that went away is no longer in the list: a new connection (which may get the same
  // descriptor) is not sent the next event.
  {
    Client gone = ControlClient();
    ASSERT_TRUE(gone.Send(WaitRequest(0, 0, 1)));
    EXPECT_TRUE(gone.Silent(200));
  }
  Client fresh = ControlClient();
  EXPECT_EQ(fresh.Exchange({0x07, 0x00, 0x02, 0xFF, 0xFF}),
            (Bytes{0x07, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x90, 0x00}));
  Append(Event(5, 2));
  EXPECT_EQ(fresh.Exchange({0x07, 0x00, 0x02, 0xFF, 0xFF}),
            (Bytes{0x07, 0x00, 0x06, 0x00, 0x00, 0x00, 0x02, 0x90, 0x00}));

  // The plug filter in wait mode skips appended events and delivers the key event behind them.
  Append(Event(101, 1));
  Append(Event(2, 3));  // as a key removal would be recorded
  Client reader = ControlClient();
  EXPECT_EQ(reader.Exchange(WaitRequest(1, 0, 1)),
            ReplyFrame(KAVRO_MSG_REPLY, RecordBytes(Event(2, 3, 4))));
  // Nothing of its kind after that: parked.
  ASSERT_TRUE(reader.Send(WaitRequest(1, 0, 4)));
  EXPECT_TRUE(reader.Silent(300));
}

TEST_F(ControlProtocol, RingWrapsAfter64Events) {
  for (std::uint32_t i = 0; i < 63; ++i) Append(Event(101, 100 + i));
  EXPECT_EQ(Offset(), 63u);
  Append(Event(101, 163));
  EXPECT_EQ(Offset(), 0u);

  // A client still at 0 is 64 events behind and sees nothing new.
  Client behind = ControlClient();
  EXPECT_EQ(behind.Exchange(WaitRequest(0, 1, 0)), (Bytes{0x08, 0x00, 0x03, 0x00, 0x90, 0x00}));
  Append(Event(1, 164));
  EXPECT_EQ(behind.Exchange(WaitRequest(0, 1, 0)),
            ReplyFrame(KAVRO_MSG_REPLY, RecordBytes(Event(1, 164, 1))));
  EXPECT_EQ(behind.Exchange(WaitRequest(0, 1, 63)),
            ReplyFrame(KAVRO_MSG_REPLY, RecordBytes(Event(101, 163, 0))));
}

TEST_F(ControlProtocol, ClientThatNeverReadsIsDroppedAndOthersAreServed) {
  // The hog asks for an event record again and again and reads nothing, until the daemon's
  // replies fill its socket: the daemon must give up on it instead of waiting for ever.
  Append(Event(101, 1));
  Client hog = ControlClient();
  const Bytes ask = WaitRequest(0, 1, 0);
  auto hogDropped = [&] {
    pollfd p{hog.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
  // Sends one request; false when the daemon did not take it off the socket in time.
  auto taken = [&] {
    if (!hog.Send(ask)) return true;
    return WaitFor([&] {
      int pending = 0;
      return ::ioctl(hog.fd(), SIOCOUTQ, &pending) == 0 && pending == 0;
    }, 500);
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool stalled = false;
  while (!stalled && !hogDropped() && std::chrono::steady_clock::now() < limit) stalled = !taken();
  ASSERT_TRUE(stalled || hogDropped()) << "the daemon never blocked on the hog";

  // While the daemon is stuck on the hog, another client still gets its answer in bounded time.
  const auto start = std::chrono::steady_clock::now();
  Client other = ControlClient();
  EXPECT_EQ(other.Exchange({0x07, 0x00, 0x02, 0xFF, 0xFF}),
            (Bytes{0x07, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x90, 0x00}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));

  // And the hog is dropped (on a slow machine the first stall may have been a slow read).
  while (!hogDropped() && std::chrono::steady_clock::now() < limit) {
    if (taken()) continue;
    WaitFor(hogDropped, 10000);
  }
  EXPECT_TRUE(hogDropped());
  EXPECT_EQ(other.Exchange({0x07, 0x00, 0x02, 0xFF, 0xFF}).size(), 9u);
}

}  // namespace
