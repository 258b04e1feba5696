// ClientSocket against real peers: socket pairs and listeners in /tmp.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientSocket.h"
#include "KavroPaths.h"
#include "KavroSocketUtil.h"
#include "test_time.h"

// The wall clock of this test program, steppable: while a step is armed, the first reading of
// the wall clock is the true time and every later one is off by the step, as when the system's
// time is set during a wait. The monotonic clock is left alone.
namespace wallclock {
std::atomic<long> step{0};
std::atomic<int> readings{0};
long Offset() {
  const long s = step.load();
  if (s == 0) return 0;
  return readings.fetch_add(1) == 0 ? 0 : s;
}
}  // namespace wallclock

extern "C" int clock_gettime(clockid_t id, struct timespec* tp) noexcept {
  const long r = ::syscall(SYS_clock_gettime, id, tp);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
    tp->tv_sec += wallclock::Offset();
  return static_cast<int>(r);
}

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  timespec now{};
  const long r = ::syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
  if (r != 0) return -1;
  tv->tv_sec = now.tv_sec + wallclock::Offset();
  tv->tv_usec = now.tv_nsec / 1000;
  return 0;
}

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A connected pair: the client adopts one end, the test plays the daemon on the other.
struct Pair {
  Pair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
  }
  ~Pair() {
    CloseClient();
    ClosePeer();
  }
  void CloseClient() {
    if (fd[0] >= 0) close(fd[0]);
    fd[0] = -1;
  }
  void ClosePeer() {
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
  }
  void PeerWrite(const std::string& s) {
    ASSERT_EQ(write(fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  int fd[2] = {-1, -1};
};

std::string TokenTrace() {
  std::ifstream in(KavroPaths::kTokenTraceFile);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A listening socket at path (bound, optionally not listening), closed and unlinked at the end.
class Listener {
 public:
  explicit Listener(const std::string& path, bool listening = true) : m_path(path) {
    m_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    unlink(path.c_str());
    EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << path;
    if (listening) {
      EXPECT_EQ(listen(m_fd, 5), 0);
    }
  }
  ~Listener() {
    close(m_fd);
    unlink(m_path.c_str());
  }
  // Accepts one pending connection without waiting; -1 when none is pending.
  int TryAccept() {
    int flags = fcntl(m_fd, F_GETFL);
    fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    return accept(m_fd, nullptr, nullptr);
  }

 private:
  std::string m_path;
  int m_fd;
};

TEST(ClientSocketReceive, CancelEndsAnEndlessWaitWithinASecond) {
  Pair pair;
  ClientSocket client(pair.fd[0]);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client.Cancal();
  });
  unsigned char buffer[64];
  std::uint32_t length = sizeof(buffer);
  auto start = Clock::now();
  EXPECT_EQ(client.ClientRecvData(buffer, &length, KAVRO_WAIT_FOREVER), -1);
  canceller.join();
  EXPECT_EQ(length, 0u);
  EXPECT_LT(SecondsSince(start), 5.0 * rnbtest::TimeFactor());
  EXPECT_GE(SecondsSince(start), 0.2);
}

TEST(ClientSocketReceive, OneReadIsTheReply) {
  Pair pair;
  ClientSocket client(pair.fd[0]);
  pair.PeerWrite("\x6A\x82");
  unsigned char buffer[64];
  std::uint32_t length = sizeof(buffer);
  ASSERT_EQ(client.ClientRecvData(buffer, &length, KAVRO_WAIT_FOREVER), 0);
  EXPECT_EQ(length, 2u);
  // The rest of a reply written later is not waited for; it is the next read's.
  pair.PeerWrite("\x90");
  length = sizeof(buffer);
  ASSERT_EQ(client.ClientRecvData(buffer, &length, 1000), 0);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(buffer[0], 0x90);
  // A read never exceeds the capacity given.
  pair.PeerWrite("abcdef");
  length = 4;
  ASSERT_EQ(client.ClientRecvData(buffer, &length, 1000), 0);
  EXPECT_EQ(length, 4u);
}

TEST(ClientSocketReceive, PeerClosingBeforeAnsweringIsAFailure) {
  Pair pair;
  ClientSocket client(pair.fd[0]);
  pair.ClosePeer();
  unsigned char buffer[16];
  std::uint32_t length = sizeof(buffer);
  EXPECT_EQ(client.ClientRecvData(buffer, &length, KAVRO_WAIT_FOREVER), -1);
  EXPECT_EQ(length, 0u);
  EXPECT_NE(TokenTrace().find("ClientRecvData  peer closed the socket!!"), std::string::npos);
}

TEST(ClientSocketReceive, TimeOutsEndTheWait) {
  Pair pair;
  ClientSocket client(pair.fd[0]);
  unsigned char buffer[16];
  std::uint32_t length = sizeof(buffer);
  auto start = Clock::now();
  int r = client.ClientRecvData(buffer, &length, 150);
  EXPECT_TRUE(r == -1 || r == -2) << r;
  EXPECT_EQ(length, 0u);
  EXPECT_GE(SecondsSince(start), 0.14);
  EXPECT_LT(SecondsSince(start), 10.0 * rnbtest::TimeFactor());
}

// 4,294,968 ms is about 71.6 minutes; taken in microseconds as a 32-bit product it would wrap to
// 704 us and the wait would end long before the peer answers.
TEST(ClientSocketReceive, LongTimeOutsDoNotWrapAround) {
  Pair pair;
  ClientSocket client(pair.fd[0]);
  std::thread answer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pair.PeerWrite(std::string("\x90\x00", 2));
  });
  unsigned char buffer[16];
  std::uint32_t length = sizeof(buffer);
  EXPECT_EQ(client.ClientRecvData(buffer, &length, 4294968u), 0);
  answer.join();
  EXPECT_EQ(length, 2u);
}

// A time-out is measured on the monotonic clock: the wall clock set forward during a wait must
// not end it early, nor set back make it last (an hour) longer. (The longer times are stretched
// by the build's time factor, so that a slow build's answer still comes within the time-out, or
// the time-out well before the answer.)
TEST(ClientSocketReceive, WallClockStepsNeitherCutNorStretchTimeOuts) {
  struct Case {
    const char* what;
    long step;
    int answerAfterMs;    // the peer's answer
    std::uint32_t timeoutMs;
    int result;
    double atLeast, below;  // seconds the receive takes
  };
  const double f = rnbtest::TimeFactor();
  const Case cases[] = {
      {"set forward an hour", 3600, 300, static_cast<std::uint32_t>(rnbtest::ScaledMs(3000)), 0,
       0.25, 2.5 * f},
      {"set back an hour", -3600, rnbtest::ScaledMs(2500), 300, -1, 0.25, 2.0 * f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    ClientSocket client(pair.fd[0]);
    std::thread answer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.answerAfterMs));
      pair.PeerWrite(std::string("\x90\x00", 2));
    });
    unsigned char buffer[16];
    std::uint32_t length = sizeof(buffer);
    wallclock::readings = 0;
    wallclock::step = c.step;
    const auto start = Clock::now();
    const int r = client.ClientRecvData(buffer, &length, c.timeoutMs);
    const double took = SecondsSince(start);
    wallclock::step = 0;
    answer.join();
    EXPECT_EQ(r, c.result);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

TEST(ClientSocketSend, ClosedPeerGivesANegativeCodeAndNoSignal) {
  Pair pair;
  ClientSocket client(pair.fd[0]);
  pair.ClosePeer();
  std::vector<unsigned char> data(4096, 0x5A);
  // The default action of SIGPIPE would end this test program.
  int r = client.ClientSendData(data.data(), static_cast<std::uint32_t>(data.size()));
  EXPECT_LT(r, 0);
  EXPECT_NE(TokenTrace().find("ClientSendData  ignore the signals!!"), std::string::npos);
}

TEST(ClientSocketSend, MessagesAreFramedInOneWrite) {
  Pair pair;
  ClientSocket client(pair.fd[0]);
  const unsigned char name[] = {'3', 'a', '5', '9', '-', '0', '1'};
  ASSERT_EQ(client.ClientSendMessage(KAVRO_MSG_UKEYCOMMING, name, sizeof(name)), 0);
  unsigned char got[32];
  ssize_t n = read(pair.fd[1], got, sizeof(got));
  ASSERT_EQ(n, 10);
  const unsigned char want[] = {0x02, 0x00, 0x07, '3', 'a', '5', '9', '-', '0', '1'};
  EXPECT_EQ(std::memcmp(got, want, sizeof(want)), 0);

  std::vector<unsigned char> big(0x10000);
  EXPECT_EQ(client.ClientSendMessage(KAVRO_MSG_TEST1, big.data(), 0x10000), -2);
  ASSERT_EQ(client.ClientSendMessage(KAVRO_MSG_GETOFFSET, nullptr, 0), 0);
  ASSERT_EQ(read(pair.fd[1], got, sizeof(got)), 3);
  EXPECT_EQ(got[0], 7);
  EXPECT_EQ(got[2], 0);
}

TEST(ClientSocketSession, ConnectsToAListenerNonBlockingAndClosedOnExec) {
  Listener listener("/tmp/.QVT_RNB_7.sock");
  ClientSocket client;
  ASSERT_EQ(client.ClientInitSession(), 0);
  ASSERT_EQ(client.ClientSetupSession("/tmp/.QVT_RNB_7.sock"), 0);
  int fd = client.GetClientID();
  EXPECT_GT(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int served = listener.TryAccept();
  EXPECT_GE(served, 0);
  if (served >= 0) close(served);
  EXPECT_EQ(client.ClientCloseSession(), 0);
  EXPECT_EQ(client.GetClientID(), 0);
  EXPECT_EQ(client.ClientCloseSession(), 0);
}

// Several calls in a row can fill the daemon's backlog before it accepts: the connection waits
// for room instead of failing, and fails only when no room comes.
TEST(ClientSocketSession, AFullBacklogIsWaitedOut) {
  const std::string path = "/tmp/.QVT_RNB_8.sock";
  Listener listener(path);
  std::vector<int> queued;  // connections nobody accepts yet, until the backlog is full
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      close(fd);
      break;
    }
    queued.push_back(fd);
    ASSERT_LT(queued.size(), 64u);
  }
  std::thread daemon([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int served = listener.TryAccept();
    if (served >= 0) close(served);
  });
  ClientSocket client;
  ASSERT_EQ(client.ClientInitSession(), 0);
  const auto start = Clock::now();
  EXPECT_EQ(client.ClientSetupSession(path.c_str()), 0);
  EXPECT_GE(SecondsSince(start), 0.2);
  daemon.join();
  for (int fd : queued) close(fd);
}

TEST(ClientSocketSession, ConnectFailuresAreImmediate) {
  struct Case {
    const char* what;
    bool file;
    bool listening;
  };
  const Case cases[] = {{"no socket file", false, false}, {"file without listener", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "/tmp/.QVT_RNB_9.sock";
    std::unique_ptr<Listener> listener;
    if (c.file) listener.reset(new Listener(path, c.listening));
    ClientSocket client;
    ASSERT_EQ(client.ClientInitSession(), 0);
    auto start = Clock::now();
    EXPECT_EQ(client.ClientSetupSession(path.c_str()), 1);
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(client.GetClientID(), 0);
  }
  EXPECT_NE(TokenTrace().find("KavroTools Error: connect to /tmp/.QVT_RNB_9.sock client socket"),
            std::string::npos);
}

// A path longer than a socket address holds must not reach the socket its first 107 characters
// name.
TEST(ClientSocketSession, OverlongPathsAreRefusedNotCut) {
  std::string cut = "/tmp/" + std::string(102, 'k');
  ASSERT_EQ(cut.size(), 107u);
  Listener listener(cut);
  ClientSocket client;
  ASSERT_EQ(client.ClientInitSession(), 0);
  EXPECT_EQ(client.ClientSetupSession((cut + "-other.sock").c_str()), 1);
  EXPECT_LT(listener.TryAccept(), 0);
  // The 107-character path itself is fine.
  ASSERT_EQ(client.ClientInitSession(), 0);
  EXPECT_EQ(client.ClientSetupSession(cut.c_str()), 0);
  client.ClientCloseSession();
}

TEST(ClientSocketSession, OperationsWithoutASocketFail) {
  ClientSocket client;
  unsigned char b[4] = {};
  std::uint32_t length = sizeof(b);
  EXPECT_EQ(client.ClientSetupSession("/tmp/.QVT_RNB.sock"), 1);
  EXPECT_EQ(client.ClientSendData(b, sizeof(b)), -1);
  EXPECT_EQ(client.ClientRecvData(b, &length, 10), -1);
  EXPECT_EQ(length, 0u);
}

}  // namespace
