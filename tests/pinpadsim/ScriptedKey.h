// The key's end of a key connection, on a socket pair: a test lends host() where a client lends
// its connection to the key, and this end answers every command (one read) with the next status
// word of its script, then with the fallback word, recording the commands. A fallback of 0 leaves
// further commands unanswered (the exchange then waits, as with a key that says nothing). The
// announcement of a PIN pad (11 11 0A) is answered 90 00 as the monitor daemon answers it,
// outside the script, and counted apart.
#ifndef PINPADSIM_SCRIPTED_KEY_H
#define PINPADSIM_SCRIPTED_KEY_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace pinpadsim {

class ScriptedKey {
 public:
  explicit ScriptedKey(std::vector<unsigned> words, unsigned fallback = 0)
      : m_words(std::move(words)), m_fallback(fallback) {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      m_host = pair[0];
      m_key = pair[1];
      m_thread = std::thread([this] { Serve(); });
    }
  }
  ~ScriptedKey() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_host >= 0) ::close(m_host);
    if (m_key >= 0) ::close(m_key);
  }
  ScriptedKey(const ScriptedKey&) = delete;
  ScriptedKey& operator=(const ScriptedKey&) = delete;

  // The end a client lends.
  int host() const { return m_host; }
  // The word for commands after the script (for example 9001 while a test holds a confirmation
  // open, then 9000 to let it end).
  void SetFallback(unsigned word) { m_fallback = word; }
  std::vector<std::vector<unsigned char>> Commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
  }
  std::size_t CommandCount() const { return Commands().size(); }
  unsigned Announcements() const { return m_announcements.load(); }

 private:
  void Serve() {
    while (!m_stop) {
      pollfd p{m_key, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char command[2048];
      const ssize_t n = ::read(m_key, command, sizeof(command));
      if (n <= 0) return;
      if (n == 3 && command[0] == 0x11 && command[1] == 0x11 && command[2] == 0x0A) {
        ++m_announcements;
        const unsigned char ok[2] = {0x90, 0x00};
        if (::write(m_key, ok, 2) != 2) return;
        continue;
      }
      std::size_t index;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.emplace_back(command, command + n);
        index = m_commands.size() - 1;
      }
      const unsigned word = index < m_words.size() ? m_words[index] : m_fallback.load();
      if (word == 0) continue;
      const unsigned char reply[2] = {static_cast<unsigned char>(word >> 8),
                                      static_cast<unsigned char>(word)};
      if (::write(m_key, reply, 2) != 2) return;
    }
  }

  std::vector<unsigned> m_words;
  std::atomic<unsigned> m_fallback;
  int m_host = -1;
  int m_key = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<unsigned> m_announcements{0};
  mutable std::mutex m_mutex;
  std::vector<std::vector<unsigned char>> m_commands;
  std::thread m_thread;
};

}  // namespace pinpadsim

#endif
