// The hot-plug thread's client of the control socket (zizewatch::ClientSocket) against a listener
// the test plays: non-blocking from the start, framed messages in one write, a closed peer
// without SIGPIPE, and receives that either wait without limit or end at their deadline with -2.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "hotplug/DaemonClientSocket.h"
#include "test_time.h"

namespace {

using Clock = std::chrono::steady_clock;
using zizewatch::ClientSocket;

const char kPath[] = "/tmp/.QVT_RNB.sock";

// The daemon's side: a listener at kPath and the one connection it accepts.
class Peer {
 public:
  Peer() {
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, kPath, sizeof(a.sun_path) - 1);
    ::unlink(kPath);
    EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(m_listen, 5), 0);
  }
  ~Peer() {
    CloseConnection();
    ::close(m_listen);
    ::unlink(kPath);
  }
  // Connects client and accepts its connection.
  void Connect(ClientSocket& client) {
    ASSERT_EQ(client.ClientInitSession(), 0);
    EXPECT_NE(::fcntl(client.GetClientID(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(client.ClientSetupSession(kPath), 0);
    m_conn = ::accept(m_listen, nullptr, nullptr);
    ASSERT_GE(m_conn, 0);
  }
  std::vector<unsigned char> ReadOnce() {
    pollfd p{m_conn, POLLIN, 0};
    if (::poll(&p, 1, rnbtest::ScaledMs(10000)) <= 0) return {};
    unsigned char buffer[256];
    const ssize_t n = ::read(m_conn, buffer, sizeof(buffer));
    return n > 0 ? std::vector<unsigned char>(buffer, buffer + n) : std::vector<unsigned char>();
  }
  void Write(const std::vector<unsigned char>& bytes) {
    ASSERT_EQ(::write(m_conn, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseConnection() {
    if (m_conn >= 0) ::close(m_conn);
    m_conn = -1;
  }

 private:
  int m_listen = -1;
  int m_conn = -1;
};

TEST(DaemonClientSocket, PostsFramedMessagesAndSurvivesAClosedPeer) {
  Peer peer;
  ClientSocket client;
  peer.Connect(client);
  const unsigned char name[] = {'3', 'a', '5', '9', '-', '0', '1'};
  ASSERT_EQ(client.ClientSendMessage(KAVRO_MSG_UKEYREMOVE, name, sizeof(name)), 0);
  EXPECT_EQ(peer.ReadOnce(), (std::vector<unsigned char>{0x03, 0x00, 0x07, '3', 'a', '5', '9',
                                                          '-', '0', '1'}));
  std::vector<unsigned char> big(0x10000, 0x5A);
  EXPECT_EQ(client.ClientSendMessage(KAVRO_MSG_TEST1, big.data(), 0x10000), -2);
  EXPECT_EQ(client.ClientSendMessage(KAVRO_MSG_TEST1, nullptr, 1), -2);

  // The default action of SIGPIPE would end this test program.
  peer.CloseConnection();
  EXPECT_LT(client.ClientSendData(big.data(), static_cast<std::uint32_t>(big.size())), 0);
}

TEST(DaemonClientSocket, ReceivesWaitWithoutLimitOrUntilTheirDeadline) {
  Peer peer;
  ClientSocket client;
  peer.Connect(client);
  unsigned char buffer[1024];

  // Nothing comes: the deadline ends the wait with -2 and nothing read.
  std::uint32_t length = sizeof(buffer);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(client.ClientRecvData(buffer, &length, 150), -2);
  EXPECT_EQ(length, 0u);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(140));

  // A reply that comes late is waited for without limit; one read is the reply.
  std::thread answer([&peer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peer.Write({0x05, 0x00, 0x02, 0x90, 0x00});
  });
  length = sizeof(buffer);
  EXPECT_EQ(client.ClientRecvData(buffer, &length, ClientSocket::kWaitForever), 0);
  answer.join();
  EXPECT_EQ(length, 5u);

  // The peer closes: -1.
  peer.CloseConnection();
  length = sizeof(buffer);
  EXPECT_EQ(client.ClientRecvData(buffer, &length, 10000), -1);
  EXPECT_EQ(length, 0u);
}

}  // namespace
