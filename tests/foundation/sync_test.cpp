// Named mutexes over System V semaphores, between threads and processes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "KavroPaths.h"
#include "krw.h"
#include "test_support.h"
#include "other_user.h"

using KRW::CMutexT;
using KRW::SyncTraits;

namespace {

// A one-byte signal between two processes.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(m_fd), 0); }
  ~Pipe() {
    close(m_fd[0]);
    close(m_fd[1]);
  }
  // Only the low byte of value is written, so Receive returns 0 to 255, or -1 when the read fails
  // or hits end of file.
  void Send(int value = 1) {
    unsigned char b = static_cast<unsigned char>(value);
    ssize_t n = write(m_fd[1], &b, 1);
    (void)n;
  }
  int Receive() {
    unsigned char b = 0;
    return read(m_fd[0], &b, 1) == 1 ? b : -1;
  }
  void SendInt(int value) {
    ssize_t n = write(m_fd[1], &value, sizeof(value));
    (void)n;
  }
  // Writes of an int are far smaller than PIPE_BUF and so atomic. Ids sent by several children
  // therefore never interleave within one value.
  int ReceiveInt() {
    int value = -1;
    return read(m_fd[0], &value, sizeof(value)) == sizeof(value) ? value : -1;
  }

 private:
  int m_fd[2];
};

// A child ended by a signal reports 128, apart from the exit codes 0, 1 and 2 the children use.
int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// "123456789" is the standard CRC-16/ARC check input. The key puts the vendor id in the high 16
// bits and the CRC in the low 16, so two names differ in key only through their CRC.
TEST(NamedMutexKey, Crc16ArcOfTheName) {
  const std::vector<std::pair<const char*, std::uint16_t>> cases = {
      {"123456789", 0xBB3D}, {"", 0x0000}, {"A", 0x30C0}, {"/tmp/.3a59-0001-1-2-3.sem", 0x0C77}};
  for (const auto& c : cases) {
    EXPECT_EQ(SyncTraits<char>::CalcCRC16(c.first), c.second) << c.first;
    EXPECT_EQ(static_cast<std::uint32_t>(SyncTraits<char>::KeyOf(c.first)),
              (std::uint32_t(KAVRO_USB_VENDOR_ID) << 16) + c.second)
        << c.first;
  }
}

TEST(NamedMutexKey, NamesWithEqualCrcNameOneSemaphore) {
  std::map<std::uint16_t, std::string> seen;
  std::string a, b;
  // Tries "lock-0", "lock-1" and so on until two names share a CRC. With 65536 possible values,
  // this ends after a few hundred names on average.
  for (int i = 0; a.empty(); ++i) {
    std::string name = "lock-" + std::to_string(i);
    auto crc = SyncTraits<char>::CalcCRC16(name.c_str());
    auto it = seen.find(crc);
    if (it != seen.end()) {
      a = it->second;
      b = name;
    }
    seen.emplace(crc, name);
  }
  CMutexT<char> first, second;
  ASSERT_EQ(first.Create(nullptr, false, a.c_str()), 0);
  // Opening the other name reaches the same set, because the key depends only on the CRC. A
  // TryWait through it therefore meets first's hold.
  ASSERT_EQ(second.Open(0, false, b.c_str()), 0);
  EXPECT_EQ(first.GetId(), second.GetId());
  ASSERT_EQ(first.TryWait(0), 0);
  rnbtest::StdoutCapture capture;
  EXPECT_EQ(static_cast<std::uint32_t>(second.TryWait(0)), 0x8000000Bu);
  capture.Text();
  EXPECT_EQ(first.Release(), 0);
  EXPECT_EQ(first.Destroy(), 0);
}

TEST(NamedMutex, OpenOfAMissingNameAndDestroyAfterIt) {
  CMutexT<char> m;
  rnbtest::StdoutCapture capture;
  // Opening a name never created fails. The trace is expected to carry semget's error number in
  // hex, and Destroy on the unopened object returns its own code.
  EXPECT_EQ(static_cast<std::uint32_t>(m.Open(0, false, "never-created")), 0x80004005u);
  EXPECT_EQ(static_cast<std::uint32_t>(m.Destroy()), 0x80000016u);  // EINVAL
  std::string out = capture.Text();
  EXPECT_NE(out.find("[TraceGeneral][Level:3]"), std::string::npos) << out;
  EXPECT_NE(out.find("semget 0x2\n"), std::string::npos) << out;  // ENOENT
}

TEST(NamedMutex, TryWaitAgainstAHolderInAnotherProcess) {
  const char* name = "/tmp/.held.sem";
  Pipe held, go, released;
  pid_t child = rnbtest::ForkOfOneThread();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CMutexT<char> m;
    // Exit codes 1 and 2 tell the parent whether setup or Release failed.
    if (m.Create(nullptr, false, name) != 0 || m.TryWait(0) != 0) _exit(1);
    held.Send();
    // The child blocks on go while it holds the mutex, so the parent's Create and TryWait run
    // against a live holder.
    go.Receive();
    int rc = m.Release();
    released.Send();
    go.Receive();
    _exit(rc == 0 ? 0 : 2);
  }
  ASSERT_EQ(held.Receive(), 1);
  CMutexT<char> m;
  auto start = std::chrono::steady_clock::now();
  // Because the set exists and is held, Create returns at once, unlike the idle takeover test,
  // which waits at least 2.5 seconds.
  ASSERT_EQ(m.Create(nullptr, false, name), 0);  // the set exists and is in use: no wait
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  std::string out;
  int busy;
  {
    rnbtest::StdoutCapture capture;
    busy = m.TryWait(0);
    out = capture.Text();
  }
  EXPECT_EQ(static_cast<std::uint32_t>(busy), 0x8000000Bu);
  EXPECT_NE(out.find("semop 0xb\n"), std::string::npos) << out;
  go.Send();
  ASSERT_EQ(released.Receive(), 1);
  EXPECT_EQ(m.TryWait(0), 0);
  EXPECT_EQ(m.Release(), 0);
  // The second go lets the child leave its last Receive and exit, so WaitChild returns.
  go.Send();
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(m.Destroy(), 0);
}

TEST(NamedMutex, AHolderThatEndsGivesTheMutexBack) {
  const char* name = "/tmp/.undo.sem";
  pid_t child = rnbtest::ForkOfOneThread();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CMutexT<char> m;
    // The child exits while still holding the mutex. The parent's TryWait then succeeds only
    // because the system hands the hold back when the holder ends.
    _exit(m.Create(nullptr, false, name) == 0 && m.TryWait(0) == 0 ? 0 : 1);  // never released
  }
  ASSERT_EQ(WaitChild(child), 0);
  CMutexT<char> m;
  ASSERT_EQ(m.Open(0, false, name), 0);
  EXPECT_EQ(m.TryWait(0), 0);
  EXPECT_EQ(m.Release(), 0);
  EXPECT_EQ(m.Destroy(), 0);
}

TEST(NamedMutex, AnUnusedSetIsTakenOverAfterAboutThreeSeconds) {
  const char* name = "/tmp/.idle.sem";
  CMutexT<char> creator, late;
  ASSERT_EQ(creator.Create(nullptr, false, name), 0);
  auto start = std::chrono::steady_clock::now();
  // Nobody uses creator's set, so late's Create waits about three seconds and then takes the same
  // set over.
  ASSERT_EQ(late.Create(nullptr, false, name), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(2500));
  EXPECT_EQ(late.GetId(), creator.GetId());
  EXPECT_EQ(late.TryWait(0), 0);
  rnbtest::StdoutCapture capture;
  // creator and late share one semaphore, so creator cannot take it while late holds it.
  EXPECT_NE(creator.TryWait(0), 0);
  capture.Text();
  EXPECT_EQ(late.Release(), 0);
  EXPECT_EQ(creator.Destroy(), 0);
}

TEST(NamedMutex, ProcessesRacingToCreateShareOneMutex) {
  const char* name = "/tmp/.race.sem";
  const int kProcesses = 4;
  const int kRounds = 25;
  // Shared between the processes: how many are inside the critical section, and overlaps seen.
  auto* shared = static_cast<std::atomic<int>*>(
      mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (&shared[0]) std::atomic<int>(0);
  new (&shared[1]) std::atomic<int>(0);
  Pipe start, ids;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = rnbtest::ForkOfOneThread();
    ASSERT_GE(child, 0);
    if (child == 0) {
      start.Receive();
      CMutexT<char> m;
      if (m.Create(nullptr, false, name) != 0) _exit(1);
      ids.SendInt(m.GetId());
      int fd = open("/dev/null", O_WRONLY);
      // Standard output is pointed at /dev/null so the trace of many busy TryWaits does not flood
      // the test log.
      dup2(fd, 1);  // the busy TryWaits trace to standard output
      for (int round = 0; round < kRounds; ++round) {
        while (m.TryWait(0) != 0) usleep(1000);
        // shared[0] counts the processes inside. A nonzero value before the increment means
        // another process is inside too, and shared[1] counts such overlaps.
        if (shared[0].fetch_add(1) != 0) shared[1].fetch_add(1);
        usleep(500);
        shared[0].fetch_sub(1);
        if (m.Release() != 0) _exit(2);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  // All children are released at nearly the same moment, so their Create calls race on the same
  // name.
  for (int p = 0; p < kProcesses; ++p) start.Send();
  std::vector<int> seen;
  for (int p = 0; p < kProcesses; ++p) seen.push_back(ids.ReceiveInt());
  for (pid_t child : children) EXPECT_EQ(WaitChild(child), 0);
  // Each racing process must report the id of the one set that won.
  for (int id : seen) EXPECT_EQ(id, seen[0]);
  EXPECT_EQ(shared[1].load(), 0) << "two processes held the mutex at once";
  CMutexT<char> m;
  ASSERT_EQ(m.Open(0, false, name), 0);
  EXPECT_EQ(m.TryWait(0), 0) << "the mutex is free once every holder released it";
  EXPECT_EQ(m.Destroy(), 0);
  munmap(shared, 2 * sizeof(std::atomic<int>));
}

}  // namespace
