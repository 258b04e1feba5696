// Test pieces for the PIN pad daemon: a raw peer on its socket that takes each step of the
// exchange by itself (so that a test can hold a connection between steps, lie about a block or
// send nothing), the requests the tests send, and the installed daemon as a child process.
#ifndef TESTS_PINPAD_DAEMON_DAEMON_PEER_H
#define TESTS_PINPAD_DAEMON_DAEMON_PEER_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KavroPaths.h"
#include "PinpadClient.h"
#include "PinpadProtocol.h"
#include "control_client.h"
#include "test_time.h"

namespace daemontest {

using Bytes = std::vector<unsigned char>;

// One connection to the socket of a user's daemon, in that user's folder (by default
// this process's user); every wait is bounded.
class RawPeer {
 public:
  explicit RawPeer(uid_t user = ::geteuid()) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, PinpadSocketPath(user).c_str(), sizeof(address.sun_path) - 1);
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~RawPeer() { Close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  // Exactly n bytes within the time; nullopt on a time-out or the end of the stream.
  std::optional<Bytes> Read(std::size_t n, int timeoutMs = 5000) {
    Bytes out(n);
    std::size_t done = 0;
    const auto deadline = rnbtest::DeadlineAfterMs(timeoutMs);
    while (done < n) {
      if (!Readable(deadline)) return std::nullopt;
      const ssize_t got = ::read(m_fd, out.data() + done, n - done);
      if (got <= 0) return std::nullopt;
      done += static_cast<std::size_t>(got);
    }
    return out;
  }
  // The worker count, or -1 when the daemon closed the connection without one.
  int ReadCount(int timeoutMs = 5000) {
    const std::optional<Bytes> b = Read(4, timeoutMs);
    if (!b) return -1;
    std::int32_t count;
    std::memcpy(&count, b->data(), 4);
    return count;
  }
  bool Write(const void* data, std::size_t n) { return Writen(m_fd, data, n) == static_cast<int>(n); }
  bool SendRequest(const tagPinpadDaemonParam& request) { return Write(&request, sizeof(request)); }
  bool Lend(int descriptor) { return sendShareSocketFd(m_fd, descriptor) == 0; }
  bool SendBlock(const Bytes& block) {
    const std::uint32_t n = static_cast<std::uint32_t>(block.size());
    return Write(&n, 4) && (n == 0 || Write(block.data(), n));
  }
  // A whole reply (u32 length, then its bytes), or nullopt when none came.
  std::optional<Bytes> ReadReply(int timeoutMs = 5000) {
    const std::optional<Bytes> header = Read(4, timeoutMs);
    if (!header) return std::nullopt;
    std::uint32_t n;
    std::memcpy(&n, header->data(), 4);
    if (n > PINPAD_REPLY_CAPACITY) return std::nullopt;
    if (n == 0) return Bytes{};
    return Read(n, timeoutMs);
  }
  // The 4-byte result of a reply, or nullopt.
  std::optional<std::uint32_t> ReadResult(int timeoutMs = 5000) {
    const std::optional<Bytes> r = ReadReply(timeoutMs);
    if (!r || r->size() != 4) return std::nullopt;
    return (std::uint32_t((*r)[0]) << 24) | (std::uint32_t((*r)[1]) << 16) |
           (std::uint32_t((*r)[2]) << 8) | std::uint32_t((*r)[3]);
  }
  // True when the daemon ends the connection within the time without sending anything more.
  bool EndsWithoutReply(int timeoutMs = 5000) {
    const auto deadline = rnbtest::DeadlineAfterMs(timeoutMs);
    if (!Readable(deadline)) return false;
    unsigned char byte;
    const ssize_t n = ::read(m_fd, &byte, 1);
    // Closed with bytes of ours still unread on its side: the end comes as a reset.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool Readable(std::chrono::steady_clock::time_point deadline) {
    return ReadableBefore(m_fd, deadline);
  }

  int m_fd = -1;
};

// A connection that reads the count n, or null when none does within timeoutMs. The count
// follows the requests a moment behind: a worker counts its request just after handing it to
// the dialogs (which may poll a key first) and until just after its client has the reply.
inline std::unique_ptr<RawPeer> Counting(int n, int timeoutMs = 15000) {
  const auto deadline = rnbtest::DeadlineAfterMs(timeoutMs);
  for (;;) {
    auto peer = std::make_unique<RawPeer>();
    if (peer->connected() && peer->ReadCount() == n) return peer;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
// A connection that reads the count 0: the daemon serves it.
inline std::unique_ptr<RawPeer> Served() { return Counting(0); }
// The daemon serves and counts no request: the real client's next request goes to it (with a
// count it would serve the request in its own process).
inline bool Idle() { return Served() != nullptr; }

// A request over the whole record: function and pad type, the request type at 24, the slot.
inline tagPinpadDaemonParam Request(std::uint32_t function, std::uint32_t padType,
                                    std::uint32_t requestType, std::uint32_t slot = 1,
                                    std::uint8_t tries = 6) {
  tagPinpadDaemonParam r;
  r.ZeroFill();
  r.padParam.nRequestType = requestType;
  r.padParam.nUserType = PAD_USER_TYPE_USER;
  r.padParam.nSlotID = slot;
  r.padParam.bPinLenBound1 = r.padParam.bPinLenBound2 = PAD_PIN_LENGTH_BOUND;
  r.padParam.bTriesLeft = tries;
  r.padParam.nFontGroups = PAD_FONT_GROUPS_DEFAULT;
  r.nPadType = padType;
  r.nFunctionType = function;
  return r;
}
// A PIN dialog of a pad type (request type = pad type, as the requesters fill it).
inline tagPinpadDaemonParam PinRequest(std::uint32_t padType, std::uint32_t slot,
                                       std::uint8_t tries = 6) {
  tagPinpadDaemonParam r = Request(PINPAD_FUNC_PIN, padType, padType, slot, tries);
  r.padParam.nOptions = PAD_OPTION_PIN;
  return r;
}

// The installed daemon as a child process on the offscreen platform: as this process's user, or
// as another (through setpriv; the test runs as root).
class PinpadDaemonProcess : public rnbtest::ChildProgram {
 public:
  explicit PinpadDaemonProcess(uid_t user = ::geteuid())
      : ChildProgram("KavroPinpadDaemon", {"-platform", "offscreen"}), m_user(user) {
    if (user != ::geteuid()) SetUser(user);
  }
  // Starts it; true once its user's socket gives a worker count (asked as root or as that user:
  // the daemon serves nobody else).
  bool Start() {
    return ChildProgram::Start(
        [this] {
          RawPeer probe(m_user);
          return probe.connected() && probe.ReadCount() >= 0;
        },
        30000);
  }

 private:
  uid_t m_user;
};

}  // namespace daemontest

#endif
