// The installed ZizeWatch, started as a process: its single-instance lock and socket files, and
// the control protocol byte for byte (no keys are plugged in here).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "control_client.h"
#include "other_user.h"
#include "test_time.h"

namespace {

using namespace rnbtest;

// What the daemon writes on a connection it ends itself before it closes it.
const Bytes kEndedByDaemon = {0xE0, 0x11, 0x00, 0x63, 0xFF, 0xFF};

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
  // Only the daemon may write its lock file, so only the daemon can hold the write lock.
  EXPECT_EQ(ModeOf(KavroPaths::kDaemonLockFile) & 07777, 0644u);

  // A second instance, of root and of an ordinary user, ends with 2 and one line on standard
  // error that says why.
  const struct {
    uid_t user;
    const char* why;
  } seconds[] = {
      {static_cast<uid_t>(-1), "ZizeWatch: not started: another instance runs (process "},
      {65534, "ZizeWatch: not started: its lock file /tmp/ZizeWatch_RNB.lock is user 0's, which "
              "user 65534 cannot replace"},
  };
  rnbtest::RowsOfOtherUsers others;
  for (const auto& second : seconds) {
    const std::string row = second.user == static_cast<uid_t>(-1)
                                ? "a second instance of root"
                                : "a second instance of user " + std::to_string(second.user);
    if (!others.Runs(row, second.user != static_cast<uid_t>(-1))) continue;
    SCOPED_TRACE(second.user);
    std::string errors;
    const int status = DaemonProcess::RunToExit(&errors, second.user);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(errors.rfind(second.why, 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }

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

  // The trace lines of the refused second instance end their lines.
  std::ifstream trace(KavroPaths::kDaemonTraceFile);
  const std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
  for (const char* line : {"Set write lock filed errno =11!!!\n", "Write lock already set by Pid = "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  const std::size_t held = text.find("Write lock already set by Pid = ");
  ASSERT_NE(held, std::string::npos);
  EXPECT_NE(text.find(" !!!\n", held), std::string::npos);
  // And why it stopped, as on its standard error.
  const std::size_t why = text.find("not started: another instance runs (process ");
  ASSERT_NE(why, std::string::npos);
  EXPECT_NE(text.find(" holds /tmp/ZizeWatch_RNB.lock)\n", why), std::string::npos);
  others.ReportLeftOut(std::size(seconds));
}

// A process of another user that opens args[0] read-write (when it can) and holds a write lock
// on it for as long as it lives.
RNB_BODY(HoldsAWriteLock) {
  static int fd = -1;
  fd = ::open(call.Text(0).c_str(), O_RDWR);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return rnbtest::Pass(fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0);
}

// Another user's process that holds a write lock on path until this object ends.
class OtherUsersLock {
 public:
  explicit OtherUsersLock(const char* path)
      : m_process("HoldsAWriteLock", {path}, Options()), m_locked(m_process.Step() == 0) {}
  bool locked() const { return m_locked; }

  static constexpr uid_t kOtherUid = 65534;

 private:
  static rnbtest::BodyOptions Options() {
    rnbtest::BodyOptions options;
    options.user = kOtherUid;
    return options;
  }
  rnbtest::BodyProcess m_process;
  bool m_locked;
};

// Whatever a local user plants at the daemon's lock and control socket names before it starts:
// the daemon starts, its files are its own afterwards, what a planted link points at is left as
// it was, and a second instance is still refused.
TEST(ControlStartUp, PlantedEntriesAtLockAndSocketNames) {
  const std::string precious = "/tmp/precious";
  struct Row {
    const char* name;
    const char* path;
    std::function<bool()> plant;
    bool otherUser = false;  // the row plants another user's file: left out where none exists
  };
  auto symlinkTo = [&](const char* path) { return ::symlink(precious.c_str(), path) == 0; };
  auto hardLinkTo = [&](const char* path) { return ::link(precious.c_str(), path) == 0; };
  auto directory = [](const char* path) {
    const std::string inside = std::string(path) + "/deeper";
    return ::mkdir(path, 0777) == 0 && ::mkdir(inside.c_str(), 0777) == 0 &&
           std::ofstream(inside + "/x").put('x').good();
  };
  auto fifo = [](const char* path) { return ::mkfifo(path, 0666) == 0; };
  auto othersFile = [](const char* path, mode_t mode) {
    std::ofstream(path) << "planted";
    return ::chown(path, OtherUsersLock::kOtherUid, OtherUsersLock::kOtherUid) == 0 &&
           ::chmod(path, mode) == 0;
  };
  const char* lock = KavroPaths::kDaemonLockFile;
  const char* control = KavroPaths::kControlSocket;
  const std::vector<Row> rows = {
      {"symbolic link at the lock", lock, [&] { return symlinkTo(lock); }},
      {"hard link at the lock", lock, [&] { return hardLinkTo(lock); }},
      {"directory at the lock", lock, [&] { return directory(lock); }},
      {"FIFO at the lock", lock, [&] { return fifo(lock); }},
      {"another user's file at the lock", lock, [&] { return othersFile(lock, 0644); }, true},
      {"symbolic link at the socket", control, [&] { return symlinkTo(control); }},
      {"hard link at the socket", control, [&] { return hardLinkTo(control); }},
      {"directory at the socket", control, [&] { return directory(control); }},
      {"FIFO at the socket", control, [&] { return fifo(control); }},
  };
  rnbtest::RowsOfOtherUsers others;
  for (const Row& row : rows) {
    if (!others.Runs(row.name, row.otherUser)) continue;
    SCOPED_TRACE(row.name);
    { std::ofstream(precious) << "keep"; }
    ASSERT_EQ(::chmod(precious.c_str(), 0600), 0);
    ::unlink(row.path);  // the daemon's own file of the row before
    ASSERT_TRUE(row.plant());

    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start());
    Client c = ControlClient();
    EXPECT_EQ(c.Exchange({0x07, 0x00, 0x02, 0xFF, 0xFF}).size(), 9u);
    struct stat st {};
    ASSERT_EQ(::lstat(lock, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(S_ISSOCK(ModeOf(control)));
    EXPECT_EQ(ModeOf(control) & 07777, 0666u);
    // The planted link's target: same mode, same content, no longer linked from the names.
    ASSERT_EQ(::stat(precious.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    std::ifstream in(precious);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");

    const int second = DaemonProcess::RunToExit();
    ASSERT_TRUE(WIFEXITED(second));
    EXPECT_EQ(WEXITSTATUS(second), 2);
    EXPECT_TRUE(daemon.Running());
    daemon.Stop();
    ::unlink(precious.c_str());
  }

  // A lock file others may write (as an earlier version left it), whose lock another user holds.
  ::unlink(lock);
  { std::ofstream(lock) << ""; }
  ASSERT_EQ(::chmod(lock, 0777), 0);
  OtherUsersLock squatter(lock);
  if (!squatter.locked()) GTEST_SKIP() << "no other user here";
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start());
  EXPECT_EQ(ModeOf(lock) & 07777, 0644u);
  EXPECT_EQ(WEXITSTATUS(DaemonProcess::RunToExit()), 2);
  EXPECT_TRUE(daemon.Running());
  others.ReportLeftOut(rows.size());
}

// A daemon run as an ordinary user cannot clear what another user planted at its lock's name in
// the sticky /tmp: it refuses to start, as when another instance holds the lock, instead of
// running without its lock.
TEST(ControlStartUp, OrdinaryUsersDaemonRefusesALockNameItCannotClear) {
  constexpr uid_t kDaemonUser = 65534;
  constexpr uid_t kPlanter = 65533;
  const char* lock = KavroPaths::kDaemonLockFile;
  const char* control = KavroPaths::kControlSocket;
  if (std::system("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0) {
    GTEST_SKIP() << "no other user here";
  }
  auto clear = [&] {
    ::unlink(lock);
    ::unlink(control);
  };
  clear();
  {
    // Nothing planted: the ordinary user's daemon starts, its lock file its own.
    DaemonProcess daemon;
    daemon.SetUser(kDaemonUser);
    ASSERT_TRUE(daemon.Start());
    struct stat st {};
    ASSERT_EQ(::lstat(lock, &st), 0);
    EXPECT_EQ(st.st_uid, kDaemonUser);
    daemon.Stop();
  }
  struct Row {
    const char* name;
    std::function<bool()> plant;
  };
  const std::vector<Row> rows = {
      {"another user's file",
       [&] {
         std::ofstream(lock) << "planted";
         return ::chown(lock, kPlanter, kPlanter) == 0 && ::chmod(lock, 0644) == 0;
       }},
      {"another user's symbolic link",
       [&] { return ::symlink("/tmp/elsewhere", lock) == 0 && ::lchown(lock, kPlanter, kPlanter) == 0; }},
      {"another user's directory",
       [&] { return ::mkdir(lock, 0755) == 0 && ::chown(lock, kPlanter, kPlanter) == 0; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clear();
    ::rmdir(lock);
    ASSERT_TRUE(row.plant());
    DaemonProcess daemon;
    daemon.SetUser(kDaemonUser);
    const std::string errors = "/tmp/zizewatch.err";
    ::unlink(errors.c_str());
    daemon.SetErrors(errors);
    EXPECT_FALSE(daemon.Start()) << "the daemon serves without its lock";
    const int status = daemon.Stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::ifstream said(errors);
    std::string line;
    EXPECT_TRUE(std::getline(said, line));
    EXPECT_EQ(line.rfind("ZizeWatch: not started: its lock file /tmp/ZizeWatch_RNB.lock is user "
                         "65533's, which user 65534 cannot replace",
                         0),
              0u)
        << line;
    EXPECT_EQ(ModeOf(control), 0u) << "the refused daemon made its control socket";
    struct stat st {};
    ASSERT_EQ(::lstat(lock, &st), 0);
    EXPECT_EQ(st.st_uid, kPlanter);
  }
  clear();
  ::rmdir(lock);
}

// Something at the socket's name that cannot be removed (a mount point) ends the start with -1.
TEST(ControlStartUp, ControlSocketThatCannotBeCreatedEndsTheStart) {
  ::unlink(KavroPaths::kControlSocket);
  const std::string file = "/tmp/mounted";
  { std::ofstream(file) << "x"; }
  { std::ofstream(KavroPaths::kControlSocket) << "x"; }
  ASSERT_EQ(::mount(file.c_str(), KavroPaths::kControlSocket, nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  std::string errors;
  const int status = DaemonProcess::RunToExit(&errors);
  ::umount(KavroPaths::kControlSocket);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);  // -1
  EXPECT_EQ(errors.rfind("ZizeWatch: not started: its control socket /tmp/.QVT_RNB.sock cannot be "
                         "made (bind: ",
                         0),
            0u)
      << errors;
  ::unlink(KavroPaths::kControlSocket);
  ::unlink(file.c_str());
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
      {"arrival number of slot 1: no key", Cat({{0x0A, 0x00, 0x04}, Be32(1)}),
       ReplyFrame(KAVRO_MSG_DEVICE_ARRIVAL, Bytes(8, 0))},
      {"ring offset, fresh daemon", {0x07, 0x00, 0x02, 0xFF, 0xFF},
       {0x07, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x90, 0x00}},
      {"poll with nothing new", WaitRequest(0, 1, 0), {0x08, 0x00, 0x03, 0x00, 0x90, 0x00}},
      {"poll with another mode", WaitRequest(1, 2, 0), {0x08, 0x00, 0x03, 0x00, 0x90, 0x00}},
      {"test message 1", {0x09, 0x00, 0x04, 'T', 'E', 'S', 'T'}, kEmptyReply},
      {"test message 2", {0x10, 0x00, 0x00}, kEmptyReply},
      {"reply type is not a request", {0x05, 0x00, 0x00}, {}},
      {"no-event type is not a request", {0x08, 0x00, 0x03, 0x00, 0x90, 0x00}, {}},
      {"arrival number without a slot", {0x0A, 0x00, 0x00}, {}},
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
  const auto limit = rnbtest::DeadlineAfterMs(120000);
  bool stalled = false;
  while (!stalled && !hogDropped() && std::chrono::steady_clock::now() < limit) stalled = !taken();
  ASSERT_TRUE(stalled || hogDropped()) << "the daemon never blocked on the hog";

  // While the daemon is stuck on the hog, another client still gets its answer in bounded time.
  const auto start = std::chrono::steady_clock::now();
  Client other = ControlClient();
  EXPECT_EQ(other.Exchange({0x07, 0x00, 0x02, 0xFF, 0xFF}),
            (Bytes{0x07, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x90, 0x00}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, rnbtest::Scaled(std::chrono::seconds(9)));

  // And the hog is dropped (on a slow machine the first stall may have been a slow read).
  while (!hogDropped() && std::chrono::steady_clock::now() < limit) {
    if (taken()) continue;
    WaitFor(hogDropped, 10000);
  }
  EXPECT_TRUE(hogDropped());
  EXPECT_EQ(other.Exchange({0x07, 0x00, 0x02, 0xFF, 0xFF}).size(), 9u);
}

// Another user's APPEND (args[0], hex), answered with the empty reply.
RNB_BODY(AppendsAnEvent) {
  Client c = ControlClient();
  return rnbtest::Pass(c.Exchange(call.Hex(0)) == kEmptyReply);
}

// Key arrivals and removals come only from the daemon's own user: another user's APPEND of
// them is answered but neither stored nor pushed; other events stay open to everyone.
TEST_F(ControlProtocol, AppendedKeyEventsAreTakenOnlyFromTheDaemonsUser) {
  struct Row {
    const char* name;
    bool otherUser;
    std::uint32_t type;
    bool stored;
  };
  const std::vector<Row> rows = {
      {"key arrival from another user", true, 1, false},
      {"key removal from another user", true, 2, false},
      {"certificate written, from another user", true, 101, true},
      {"key initialised, from another user", true, 5, true},
      {"key arrival from the daemon's user", false, 1, true},
      {"key removal from the daemon's user", false, 2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint32_t before = Offset();
    Client waiter = ControlClient();
    ASSERT_TRUE(waiter.Send(WaitRequest(0, 0, before)));
    ASSERT_TRUE(waiter.Silent(100));
    const Bytes append = Request(KAVRO_MSG_APPEND, RecordBytes(Event(row.type, 7)));
    if (row.otherUser) {
      const long long rc =
          AsOtherUser(OtherUsersLock::kOtherUid, "AppendsAnEvent", {HexArg(append)});
      if (rc < 0) GTEST_SKIP() << "no other user here";
      EXPECT_EQ(rc, 0) << "no empty reply";
    } else {
      Client c = ControlClient();
      EXPECT_EQ(c.Exchange(append), kEmptyReply);
    }
    EXPECT_EQ(Offset(), row.stored ? (before + 1) % 64 : before);
    if (row.stored) {
      EXPECT_EQ(waiter.ReceiveFrame(),
                ReplyFrame(KAVRO_MSG_REPLY, RecordBytes(Event(row.type, 7, (before + 1) % 64))));
    } else {
      EXPECT_TRUE(waiter.Silent(200));
    }
  }
}

// Ten clients that ask and never read their replies: each is dropped once its replies pile up,
// and meanwhile every other client is answered at once (the loop never waits on a client).
TEST_F(ControlProtocol, ClientsThatNeverReadNeverHoldUpTheLoop) {
  Append(Event(101, 1));
  std::vector<Client> hogs;
  for (int i = 0; i < 10; ++i) hogs.push_back(ControlClient());
  Client parked = ControlClient();
  ASSERT_TRUE(parked.Send(WaitRequest(0, 0, 1)));
  auto dropped = [](const Client& c) {
    pollfd p{c.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
  const Bytes ask = WaitRequest(0, 1, 0);
  const auto limit = rnbtest::DeadlineAfterMs(60000);
  std::chrono::steady_clock::duration slowest{};
  std::size_t left = hogs.size();
  while (left > 0 && std::chrono::steady_clock::now() < limit) {
    left = 0;
    for (Client& hog : hogs) {
      if (dropped(hog)) continue;
      ++left;
      for (int i = 0; i < 20; ++i) {
        if (!hog.Send(ask)) break;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    Client probe = ControlClient();
    EXPECT_EQ(probe.Exchange({0x07, 0x00, 0x02, 0xFF, 0xFF}).size(), 9u);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  EXPECT_EQ(left, 0u) << "clients that never read were kept";
  EXPECT_LT(slowest, rnbtest::Scaled(std::chrono::seconds(2)));
  // An event reaches the parked client that reads; no reply is owed to the dropped ones.
  Append(Event(101, 2));
  EXPECT_EQ(parked.ReceiveFrame(), ReplyFrame(KAVRO_MSG_REPLY, RecordBytes(Event(101, 2, 2))));
}

// Another user tries args[1] control connections: args[0] are answered, the others told why and
// closed; once some are gone, the user may connect again.
RNB_BODY(HoldsConnectionsOverTheBound) {
  const std::size_t bound = static_cast<std::size_t>(call.Int(0));
  const std::size_t tried = static_cast<std::size_t>(call.Int(1));
  std::vector<Client> held;
  for (std::size_t i = 0; i < tried; ++i) held.push_back(ControlClient());
  std::size_t answered = 0, closed = 0;
  for (Client& c : held) {
    c.Send({0x07, 0x00, 0x02, 0xFF, 0xFF});  // may find the connection ended already
    const Bytes reply = c.ReceiveFrame();
    if (reply.size() == 9) {
      ++answered;
    } else if (reply == kEndedByDaemon && c.ClosedByPeer(2000)) {
      ++closed;
    }
  }
  for (std::size_t i = 0; i < 4; ++i) held[i].Close();
  const bool reconnected = WaitFor([&] {
    Client again = ControlClient();
    return again.Exchange({0x07, 0x00, 0x02, 0xFF, 0xFF}).size() == 9;
  });
  return rnbtest::Pass(answered == bound && closed == tried - bound && reconnected);
}

// One user holds a bounded number of control connections; root is not bound. A connection over
// the bound is told why before it is closed (the daemon's word for a connection it ends, not a
// frame), so that its client reports no lost key.
TEST_F(ControlProtocol, ConnectionsOfOneUserAreBounded) {
  const std::size_t bound = 32;
  const std::size_t tried = bound + 8;
  const long long rc = AsOtherUser(OtherUsersLock::kOtherUid, "HoldsConnectionsOverTheBound",
                                  {std::to_string(bound), std::to_string(tried)});
  if (rc < 0) GTEST_SKIP() << "no other user here";
  EXPECT_EQ(rc, 0);

  std::vector<Client> root;
  for (std::size_t i = 0; i < tried; ++i) root.push_back(ControlClient());
  for (Client& c : root) EXPECT_EQ(c.Exchange({0x07, 0x00, 0x02, 0xFF, 0xFF}).size(), 9u);
}

// A connection that neither asks nor waits is closed after the idle time-out, told why first; a
// parked waiter keeps waiting however long the next event takes.
TEST_F(ControlProtocol, IdleConnectionsCloseButParkedWaitersStay) {
  Client idle = ControlClient();
  Client asked = ControlClient();
  EXPECT_EQ(asked.Exchange(WaitRequest(0, 1, 0)).size(), 6u);
  Client parked = ControlClient();
  ASSERT_TRUE(parked.Send(WaitRequest(0, 0, 0)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.Receive(kEndedByDaemon.size(), 45000), kEndedByDaemon);
  EXPECT_TRUE(idle.ClosedByPeer(10000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_EQ(asked.Receive(kEndedByDaemon.size(), 10000), kEndedByDaemon);
  EXPECT_TRUE(asked.ClosedByPeer(10000));
  EXPECT_TRUE(parked.Silent(0)) << "the parked waiter was closed";
  Append(Event(101, 3));
  EXPECT_EQ(parked.ReceiveFrame(), ReplyFrame(KAVRO_MSG_REPLY, RecordBytes(Event(101, 3, 1))));
}

// The daemon's CPU time in clock ticks (user and system).
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The lowest descriptor number the process has free: the next one it gets.
rlim_t LowestFreeDescriptor(pid_t pid) {
  std::set<long> used;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') used.insert(std::stol(entry->d_name));
    }
    ::closedir(dir);
  }
  long fd = 0;
  while (used.count(fd) != 0) ++fd;
  return static_cast<rlim_t>(fd);
}

// A connection without a descriptor left for it: the daemon pauses accepting instead of spinning,
// says so once, and accepts it as soon as descriptors are free again.
TEST_F(ControlProtocol, AcceptingPausesWhileDescriptorsAreShort) {
  const std::string output = "/tmp/zizewatch.out";
  daemon.Stop();
  daemon.SetOutput(output);
  ASSERT_TRUE(daemon.Start());
  rlimit full{};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &full), 0);
  // Descriptors the daemon opens for a moment (its trace file) may be counted: the lowest of
  // a few looks.
  rlim_t lowest = LowestFreeDescriptor(daemon.pid());
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lowest = std::min(lowest, LowestFreeDescriptor(daemon.pid()));
  }
  const rlimit none{lowest, full.rlim_max};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &none, nullptr), 0);

  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, KavroPaths::kControlSocket, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const Bytes ask = {0x07, 0x00, 0x02, 0xFF, 0xFF};
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), 5);
    waiting.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = CpuTicks(daemon.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const long spent = CpuTicks(daemon.pid()) - before;
  EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 2) << "the daemon spins while it cannot accept";
  for (int fd : waiting) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "answered without a descriptor?";
  }

  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &full, nullptr), 0);
  for (int fd : waiting) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, rnbtest::ScaledMs(5000)), 1);
    std::uint8_t reply[16];
    EXPECT_EQ(::read(fd, reply, sizeof(reply)), 9);
    ::close(fd);
  }
  // One report of the episode on standard output at once, one trace line once it is over.
  auto linesWith = [](const std::string& path, const std::string& text) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(linesWith(output, "accept failed!! errno:24,"), 1u);
  EXPECT_EQ(linesWith(KavroPaths::kDaemonTraceFile, "accept failed errno:24 "), 1u);
}

}  // namespace
