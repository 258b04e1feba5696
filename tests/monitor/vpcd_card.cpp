// The virtual card on vpcd's framing.
#include "vpcd_card.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace rnbtest {

// TS 3B, T0 80 (TD1 follows, no historical bytes), TD1 80 (TD2 follows, T=0), TD2 01 (T=1),
// TCK 01.
const VpcdCard::Bytes VpcdCard::kAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};

namespace {

bool ReadExactly(int fd, std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, data, n, MSG_WAITALL);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  // vpcd sends a message's length and its data apart: acknowledged at once, its data never
  // waits for a delayed acknowledgement (the kernel drops this setting after a while).
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
  return true;
}

// One message: its length, then the data, in one send.
bool SendMessage(int fd, const VpcdCard::Bytes& data) {
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(data.size() >> 8),
                                  static_cast<std::uint8_t>(data.size())};
  frame.insert(frame.end(), data.begin(), data.end());
  return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(frame.size());
}

}  // namespace

VpcdCard::VpcdCard(std::uint16_t port, Bytes reply)
    : m_port(port), m_reply(std::move(reply)), m_thread([this] { Run(); }) {}

VpcdCard::~VpcdCard() {
  m_stop.store(true);
  const int fd = m_fd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  m_thread.join();
}

void VpcdCard::Run() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (!m_stop.load()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      m_fd.store(fd);
      // A card taken out by the reader (connection closed) is put in again.
      if (!m_stop.load()) Serve(fd);
      m_fd.store(-1);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // vpcd not listening yet
    }
    ::close(fd);
  }
}

bool VpcdCard::Serve(int fd) {
  std::vector<std::uint8_t> message;
  for (;;) {
    std::uint8_t head[2];
    if (!ReadExactly(fd, head, sizeof(head))) return false;
    message.resize(static_cast<std::size_t>(head[0]) << 8 | head[1]);
    if (!ReadExactly(fd, message.data(), message.size())) return false;
    if (message.size() == 1) {
      if (message[0] == kGetAtr && !SendMessage(fd, kAtr)) return false;
      continue;  // power off, power on and reset are not answered
    }
    if (!SendMessage(fd, m_reply)) return false;
    m_commands.fetch_add(1);
  }
}

}  // namespace rnbtest
