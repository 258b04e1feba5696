// The token library's Unix-socket client. Waits use poll, so descriptors above FD_SETSIZE (common
// inside browsers) are as safe as any other.
#include "ClientSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "KavroSocketUtil.h"
#include "krwcategories.h"
#include "krwtrace.h"

namespace {

const int kSliceMs = 1000;

void TraceErrno(const char* format, int error) {
  KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR, format, error, std::strerror(error));
}

// Milliseconds left until limitUs has passed since start (rounded up), or -1 when it has passed.
int RemainingMs(const timeval& start, std::int64_t limitUs) {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::int64_t elapsed = time_sub(now, start);
  if (elapsed > limitUs) return -1;
  std::int64_t left = (limitUs - elapsed + 999) / 1000;
  return left > kSliceMs * 3600 ? kSliceMs * 3600 : static_cast<int>(left);
}

}  // namespace

int ClientSocket::ClientInitSession() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    close(fd);
    m_fd = 0;
    return 1;
  }
  m_fd = fd;
  return 0;
}

int ClientSocket::ClientSetupSession(const char* path) {
  if (m_fd <= 0) return 1;
  // Traces the failure with the path and the error, closes the socket and returns 1.
  auto fail = [this, path](const char* format, int error) {
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR, format, path != nullptr ? path : "",
              error, std::strerror(error));
    ClientCloseSession();
    return 1;
  };
  if (setnonblock(m_fd) != 0)
    return fail("KavroTools Error: connect to %s setnonblock socket %d: %s\n", errno);
  sockaddr_un address{};
  socklen_t length = 0;
  if (FillUnixAddress(path, &address, &length) != 0)
    return fail("KavroTools Error: connect to %s client socket %d: %s\n", ENAMETOOLONG);
  if (connect(m_fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return fail("KavroTools Error: connect to %s client socket %d: %s\n", errno);
  return 0;
}

int ClientSocket::ClientSendData(const unsigned char* data, std::uint32_t length) {
  if (m_fd <= 0 || (data == nullptr && length != 0)) return -1;
  return SendWhenWritable(m_fd, data, length, &g_TokenTrace);
}

int ClientSocket::ClientRecvData(unsigned char* buffer, std::uint32_t* length,
                                 std::uint32_t timeoutMs) {
  if (length == nullptr) return -1;
  const std::uint32_t capacity = *length;
  *length = 0;
  if (m_fd <= 0 || buffer == nullptr || capacity == 0) return -1;
  const bool unlimited = timeoutMs == KAVRO_WAIT_FOREVER;
  const std::int64_t limitUs = static_cast<std::int64_t>(timeoutMs) * 1000;
  timeval start{};
  gettimeofday(&start, nullptr);
  for (;;) {
    int waitMs = kSliceMs;
    if (!unlimited) {
      waitMs = RemainingMs(start, limitUs);
      if (waitMs < 0) return -2;
    }
    pollfd p{m_fd, POLLIN, 0};
    int r = poll(&p, 1, waitMs);
    if (r == 0) {
      if (unlimited && !IsCancelled()) continue;
      return -1;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if ((p.revents & (POLLIN | POLLHUP)) == 0) {
      TraceErrno("KavroTools ClientRecvData  very strange situation!! errno:%d,%s\n", errno);
      return -2;
    }
    ssize_t n = read(m_fd, buffer, capacity);
    if (n > 0) {
      *length = static_cast<std::uint32_t>(n);
      return 0;
    }
    if (n == 0) {
      TraceErrno("KavroTools ClientRecvData  peer closed the socket!! errno:%d,%s\n", errno);
      return -1;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    TraceErrno("KavroTools ClientRecvData  ignore the signals!! errno:%d,%s\n", errno);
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
  if (m_fd != 0) {
    close(m_fd);
    m_fd = 0;
  }
  return 0;
}
