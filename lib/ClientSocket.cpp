// The token library's Unix-socket client. Waits use poll, so descriptors above FD_SETSIZE (common
// inside browsers) are as safe as any other.
#include "ClientSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "KavroSocketUtil.h"
#include "krwcategories.h"
#include "krwtrace.h"

static_assert(KAVRO_WAIT_FOREVER == kRecvNoLimit, "one value means no limit");

int ClientSocket::ClientInitSession() {
  const int fd = NewUnixStreamSocket();
  if (fd < 0) {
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
  // A non-blocking connect to a Unix socket fails with EAGAIN while the listener's backlog is
  // full (several calls in a row, each on its own connection, can run ahead of the daemon's
  // accepts): it is tried again for a while before it counts as a failure.
  constexpr int kBacklogRetryMs = 5000;
  constexpr int kBacklogPauseMs = 5;
  for (int waited = 0;; waited += kBacklogPauseMs) {
    if (connect(m_fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || waited >= kBacklogRetryMs)
      return fail("KavroTools Error: connect to %s client socket %d: %s\n", errno);
    ::usleep(kBacklogPauseMs * 1000);
  }
}

int ClientSocket::ClientSendData(const unsigned char* data, std::uint32_t length) {
  if (m_fd <= 0 || (data == nullptr && length != 0)) return -1;
  return SendWhenWritable(m_fd, data, length, &g_TokenTrace);
}

int ClientSocket::ClientRecvData(unsigned char* buffer, std::uint32_t* length,
                                 std::uint32_t timeoutMs) {
  if (m_fd <= 0) {
    if (length != nullptr) *length = 0;
    return -1;
  }
  const RecvWait wait{timeoutMs, &m_cancel, &g_TokenTrace, -1};
  return RecvWhenReadable(m_fd, buffer, length, wait);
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
