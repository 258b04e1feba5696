// The daemon's client of its own control socket.
#include "hotplug/DaemonClientSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "KavroSocketUtil.h"
#include "krwcategories.h"
#include "krwtrace.h"

namespace zizewatch {

namespace {

std::int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int ClientSocket::ClientInitSession() {
  ClientCloseSession();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    ::close(fd);
    return 1;
  }
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO, "Error: F_GETFL socket %d flags: %s",
              errno, std::strerror(errno));
    ::close(fd);
    return 1;
  }
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
              "Error: F_SETFL socket %d nonblocking: %s", errno, std::strerror(errno));
    ::close(fd);
    return 1;
  }
  m_fd = fd;
  return 0;
}

int ClientSocket::ClientSetupSession(const char* path) {
  if (m_fd <= 0) return 1;
  sockaddr_un address{};
  socklen_t length = 0;
  int error = ENAMETOOLONG;
  if (FillUnixAddress(path, &address, &length) == 0) {
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return 0;
    error = errno;
  }
  KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
            "Error: connect to device %s socket %d: %s\n", path != nullptr ? path : "", error,
            std::strerror(error));
  ClientCloseSession();
  return 1;
}

int ClientSocket::ClientSendData(const unsigned char* data, std::uint32_t length) {
  if (m_fd <= 0 || (data == nullptr && length != 0)) return -1;
  return SendWhenWritable(m_fd, data, length, nullptr);
}

int ClientSocket::ClientRecvData(unsigned char* buffer, std::uint32_t* length,
                                 std::uint32_t timeoutMs) {
  if (length == nullptr) return -1;
  const std::uint32_t capacity = *length;
  *length = 0;
  if (m_fd <= 0 || buffer == nullptr || capacity == 0) return -1;
  const bool unlimited = timeoutMs == kWaitForever;
  const std::int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int waitMs = -1;
    if (!unlimited) {
      const std::int64_t left = deadline - NowMs();
      if (left < 0) return -2;
      waitMs = static_cast<int>(left);
    }
    pollfd p{m_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0) return -2;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return -2;
    const ssize_t n = ::read(m_fd, buffer, capacity);
    if (n > 0) {
      *length = static_cast<std::uint32_t>(n);
      return 0;
    }
    if (n == 0) return -1;
    if (errno == EINTR || errno == EAGAIN) continue;
    return -1;
  }
}

int ClientSocket::ClientSendMessage(MESSAGE_TYPE type, const unsigned char* payload,
                                    std::uint32_t length) {
  std::vector<unsigned char> frame;
  if (!FrameControlRequest(type, payload, length, frame)) return -2;
  return ClientSendData(frame.data(), static_cast<std::uint32_t>(frame.size()));
}

int ClientSocket::ClientCloseSession() {
  if (m_fd > 0) ::close(m_fd);
  m_fd = 0;
  return 0;
}

}  // namespace zizewatch
