// The token library's client for the Unix stream sockets of ZizeWatch: the control socket and the
// per-key sockets. No operation throws; results are plain integers.
#ifndef KAVRO_CLIENT_SOCKET_H
#define KAVRO_CLIENT_SOCKET_H

#include <atomic>
#include <cstdint>

#include "KavroProtocol.h"

// A receive time-out meaning "no limit": the wait then runs in one-second slices that look at the
// cancel flag.
constexpr std::uint32_t KAVRO_WAIT_FOREVER = 0xFFFFFFFFu;

class ClientSocket {
 public:
  ClientSocket() noexcept : m_fd(0), m_cancel(0) {}
  // Adopts a descriptor that is already connected (a connection lent by its owner).
  explicit ClientSocket(int fd) noexcept : m_fd(fd), m_cancel(0) {}
  // Never closes: only ClientCloseSession does, so an object around a lent descriptor leaves it
  // open.
  ~ClientSocket() = default;
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // An AF_UNIX stream socket (closed on exec) with SO_REUSEADDR. 0, or 1 on failure.
  int ClientInitSession();
  // Non-blocking mode, then connect to path. 0; 1 after tracing and closing the socket (a path a
  // socket address cannot hold, no listener, a full listen queue).
  int ClientSetupSession(const char* path);
  // Writes all bytes: 0; -1 peer closed or wait error; -2 not writable or send error; -3 the wait
  // ended without the socket becoming writable. A closed peer raises no SIGPIPE.
  int ClientSendData(const unsigned char* data, std::uint32_t length);
  // One read of at most *length bytes after waiting up to timeoutMs (KAVRO_WAIT_FOREVER: no
  // limit, ended by the cancel flag within a second). *length becomes the count read (0 on
  // failure). 0; -1 peer closed, cancelled, error or the wait ran out; -2 the deadline had passed
  // or the socket was not readable.
  int ClientRecvData(unsigned char* buffer, std::uint32_t* length, std::uint32_t timeoutMs);
  // Frames a control message (type, 16-bit big-endian payload length, payload) and sends it in one
  // write; ClientSendData's result, or -2 for a payload longer than 65,535 bytes.
  int ClientSendMessage(MESSAGE_TYPE type, const unsigned char* payload, std::uint32_t length);
  // Closes the descriptor when there is one. Always 0.
  int ClientCloseSession();
  int GetClientID() const noexcept { return m_fd; }
  // Asks a receive without time-out to give up (callable from another thread).
  void Cancal() noexcept { m_cancel.store(1, std::memory_order_relaxed); }
  bool IsCancelled() const noexcept { return m_cancel.load(std::memory_order_relaxed) != 0; }

 private:
  int m_fd;                          // 0: no socket
  std::atomic<std::uint32_t> m_cancel;  // non-zero: an endless receive gives up
};

static_assert(sizeof(ClientSocket) == 8, "descriptor and cancel flag, 32 bits each");

#endif
