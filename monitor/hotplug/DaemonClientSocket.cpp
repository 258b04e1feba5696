// The daemon's client of its own control socket.
#include "hotplug/DaemonClientSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "KavroSocketUtil.h"
#include "krwcategories.h"
#include "krwtrace.h"

namespace zizewatch {

int ClientSocket::ClientInitSession() {
  // Any earlier socket is closed first, so a repeated call does not keep the old descriptor open.
  ClientCloseSession();
  const int fd = NewUnixStreamSocket();
  // Nothing to close: no socket was made.
  if (fd < 0) return 1;
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO, "Error: F_GETFL socket %d flags: %s",
              errno, std::strerror(errno));
    ::close(fd);
    return 1;
  }
  // Because the socket is non-blocking from here on, a connect that cannot finish at once fails in
  // ClientSetupSession instead of waiting.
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
  // 0 marks a closed session, so descriptor 0 counts as no socket.
  if (m_fd <= 0) return 1;
  sockaddr_un address{};
  socklen_t length = 0;
  // Traced when FillUnixAddress refuses the path, since no connect ran to set errno.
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
  // A null buffer is accepted only with a length of 0.
  if (m_fd <= 0 || (data == nullptr && length != 0)) return -1;
  return SendWhenWritable(m_fd, data, length, nullptr);
}

int ClientSocket::ClientRecvData(unsigned char* buffer, std::uint32_t* length,
                                 std::uint32_t timeoutMs) {
  if (m_fd <= 0) {
    if (length != nullptr) *length = 0;
    return -1;
  }
  static_assert(kWaitForever == kRecvNoLimit, "one value means no limit");
  // timeoutMs passes through unchanged; the assertion makes kWaitForever the value
  // RecvWhenReadable reads as no limit.
  const RecvWait wait{timeoutMs, nullptr, nullptr, -2};
  return RecvWhenReadable(m_fd, buffer, length, wait);
}

int ClientSocket::ClientSendMessage(MESSAGE_TYPE type, const unsigned char* payload,
                                    std::uint32_t length) {
  std::vector<unsigned char> frame;
  // The frame is built whole, so ClientSendData writes the header and payload in one call.
  if (!FrameControlRequest(type, payload, length, frame)) return -2;
  return ClientSendData(frame.data(), static_cast<std::uint32_t>(frame.size()));
}

int ClientSocket::ClientCloseSession() {
  if (m_fd > 0) ::close(m_fd);
  // Reset whether or not a descriptor was open, so a second close or the destructor after a close
  // does nothing.
  m_fd = 0;
  return 0;
}

}  // namespace zizewatch
