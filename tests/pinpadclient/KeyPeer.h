// A key connection for tests: one end of a socket pair handed to the code under test, the other
// served by a thread that answers each command with the next scripted reply (an empty reply
// closes the connection) and records the commands. Once the replies run out it closes the
// connection, or, made with silent, reads on and never answers (a peer that hangs). The client's end is not close-on-exec, as a
// key connection of the token library is not until it is lent.
#ifndef PINPADCLIENT_KEY_PEER_H
#define PINPADCLIENT_KEY_PEER_H

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace pinpadtest {

using Bytes = std::vector<std::uint8_t>;

class KeyPeer {
 public:
  explicit KeyPeer(std::vector<Bytes> replies, bool silent = false)
      : m_replies(replies.begin(), replies.end()), m_silent(silent) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      m_client = fds[0];
      m_key = fds[1];
      ::fcntl(m_key, F_SETFD, FD_CLOEXEC);
      m_thread = std::thread([this] { Serve(); });
    }
  }
  ~KeyPeer() {
    if (m_client >= 0) ::shutdown(m_client, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_client >= 0) ::close(m_client);
  }
  KeyPeer(const KeyPeer&) = delete;
  KeyPeer& operator=(const KeyPeer&) = delete;

  // The descriptor the code under test uses.
  int fd() const { return m_client; }
  std::vector<Bytes> Commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
  }

 private:
  void Serve() {
    for (;;) {
      std::uint8_t buffer[2048];
      const ssize_t n = ::read(m_key, buffer, sizeof(buffer));
      if (n <= 0) break;
      Bytes reply;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.emplace_back(buffer, buffer + n);
        if (m_replies.empty()) {
          if (m_silent) continue;
          break;
        }
        reply = m_replies.front();
        m_replies.pop_front();
      }
      if (reply.empty()) break;
      if (::write(m_key, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    }
    ::close(m_key);
  }

  mutable std::mutex m_mutex;
  std::deque<Bytes> m_replies;
  std::vector<Bytes> m_commands;
  bool m_silent = false;
  int m_client = -1;
  int m_key = -1;
  std::thread m_thread;
};

inline const Bytes kPoll = {0xFD, 0x00, 0x00, 0x00, 0x00};

}  // namespace pinpadtest

#endif
