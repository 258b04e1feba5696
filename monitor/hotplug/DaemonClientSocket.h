// The daemon's own client of its control socket, used by the hot-plug thread to post key
// arrivals and removals: the socket descriptor only (0 when closed), non-blocking from the
// start, and waits that have no cancel flag to look at.
#ifndef ZIZEWATCH_DAEMON_CLIENT_SOCKET_H
#define ZIZEWATCH_DAEMON_CLIENT_SOCKET_H

#include <cstdint>

#include "KavroProtocol.h"

namespace zizewatch {

class ClientSocket {
 public:
  // A receive time-out meaning one wait without any limit.
  static constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

  ClientSocket() noexcept : m_fd(0) {}
  ~ClientSocket() { ClientCloseSession(); }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // An AF_UNIX stream socket (closed on exec) with SO_REUSEADDR, made non-blocking at once.
  // 0, or 1 on failure (traced when the mode cannot be changed; the socket is closed).
  int ClientInitSession();
  // Connects to path without changing the socket's mode. 0, or 1 after tracing and closing.
  int ClientSetupSession(const char* path);
  // Writes all bytes, waiting for room without time-out. 0; -1 wait error or a send that wrote
  // nothing; -2 not writable or a send error. A closed peer raises no SIGPIPE.
  int ClientSendData(const unsigned char* data, std::uint32_t length);
  // One read of at most *length bytes after waiting up to timeoutMs (kWaitForever: one wait
  // without limit). *length becomes the count read (0 on failure). 0; -1 wait error, end of
  // stream or read error; -2 the deadline passed or the socket was not readable.
  int ClientRecvData(unsigned char* buffer, std::uint32_t* length, std::uint32_t timeoutMs);
  // Frames a control message (type, 16-bit big-endian payload length, payload) and sends it in
  // one write; ClientSendData's result, or -2 for a payload longer than 65,535 bytes.
  int ClientSendMessage(MESSAGE_TYPE type, const unsigned char* payload, std::uint32_t length);
  // Closes the descriptor when there is one. Always 0.
  int ClientCloseSession();
  int GetClientID() const noexcept { return m_fd; }

 private:
  int m_fd;  // 0: no socket
};

}  // namespace zizewatch

#endif
