/*
 * A fake daemon on Unix sockets. One background thread polls a wake pipe, every listening socket
 * and every accepted connection. It treats each read as one command, appends it to that slot's
 * log, wakes waiters, and sends back what the slot's handler answers. Serve registers a listener
 * and the destructor sets the stop flag; both then write to the pipe so poll returns and the
 * thread rebuilds its descriptor set. The maps and log are guarded by m_mutex, but handlers run
 * without it held.
 */
#include "FakeDaemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "simkey/key.h"
#include "test_time.h"

namespace rnbtest {

FakeDaemon::Handler KeyHandler(simkey::Key& key) {
  return [&key](const Bytes& command) {
    // The announcement of a PIN pad is the daemon's own command: it never reaches the key.
    if (command == Bytes{0x11, 0x11, 0x0A}) return Answer::Reply({0x90, 0x00});
    // Runs inside the daemon thread, so any delay below stalls every other connection and slot
    // until the reply is sent.
    simkey::Key::Exchange x = key.Transmit(command);
    if (x.pulled_out) return Answer::Hangup();
    // None writes nothing and leaves the connection open, so the client sees no reply at all.
    if (!x.answered) return Answer::None();
    std::this_thread::sleep_for(x.delay);
    return Answer::Reply(x.reply);
  };
}

std::string KeyDir() {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string dir = std::string("/tmp/keys/") + t->test_suite_name() + "." + t->name();
  // The directory is only removed here, not created, so each test starts from an empty path.
  std::filesystem::remove_all(dir);
  return dir;
}

Bytes Hex(const std::string& hex) {
  Bytes out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

std::string ToHex(const Bytes& b) {
  std::string s;
  // Four characters fit a space, two hex digits and the terminator.
  char t[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(t, sizeof(t), i == 0 ? "%02X" : " %02X", b[i]);
    s += t;
  }
  return s;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes ControlReply(std::uint8_t type, const Bytes& payload) {
  // The big-endian length counts the payload plus the trailing 90 00. A 3-byte payload gives
  // {type, 0x00, 0x05, payload..., 0x90, 0x00}.
  Bytes out{type, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
            static_cast<std::uint8_t>(payload.size() + 2)};
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

std::string FakeDaemon::SocketPath(unsigned int slot) {
  return slot == 0 ? std::string("/tmp/.QVT_RNB.sock")
                   : "/tmp/.QVT_RNB_" + std::to_string(slot) + ".sock";
}

FakeDaemon::FakeDaemon() {
  // The pipe must exist before the thread starts, because Run polls m_wake[0] from its first pass.
  if (pipe(m_wake) != 0) throw std::runtime_error("pipe");
  m_thread = std::thread([this] { Run(); });
}

FakeDaemon::~FakeDaemon() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  char b = 1;
  // Wakes a poll that would otherwise block forever, so the thread sees m_stop and returns.
  ssize_t n = write(m_wake[1], &b, 1);
  (void)n;
  // Joining before closing any descriptor ensures the thread never polls or reads a closed fd.
  m_thread.join();
  for (auto& l : m_listeners) {
    close(l.first);
    unlink(SocketPath(l.second).c_str());
  }
  for (auto& c : m_connections) close(c.first);
  close(m_wake[0]);
  close(m_wake[1]);
}

void FakeDaemon::Serve(unsigned int slot, Handler handler) {
  const std::string path = SocketPath(slot);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  // Removes a socket file left by an earlier run, because bind fails if the path already exists.
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 5) != 0)
    throw std::runtime_error("cannot listen on " + path);
  // Lets clients running as other users connect to the socket.
  chmod(path.c_str(), 0666);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[slot] = std::move(handler);
    m_listeners[fd] = slot;
  }
  char b = 1;
  // Run only picks up the new listener after poll returns, so this wake is needed before any
  // connection is accepted.
  ssize_t n = write(m_wake[1], &b, 1);
  (void)n;
}

std::vector<Bytes> FakeDaemon::Commands(unsigned int slot) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_log[slot];
}

bool FakeDaemon::WaitForCommands(unsigned int slot, std::size_t n) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate is re-checked on every notify from Run. The result is false only if the scaled
  // timeout passes with fewer than n commands logged.
  return m_changed.wait_for(lock, rnbtest::Scaled(std::chrono::seconds(30)),
                            [&] { return m_log[slot].size() >= n; });
}

void FakeDaemon::ClearLog() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_log.clear();
}

std::vector<std::string> FakeDaemon::TakeCommands(unsigned int slot) {
  std::vector<std::string> out;
  for (const Bytes& c : Commands(slot)) out.push_back(ToHex(c));
  // ClearLog empties the log of every slot, not just this one.
  ClearLog();
  return out;
}

void FakeDaemon::Run() {
  for (;;) {
    // Index 0 is always the wake pipe, and the rest are rebuilt each pass from the current maps.
    std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stop) return;
      for (auto& l : m_listeners) fds.push_back({l.first, POLLIN, 0});
      for (auto& c : m_connections) fds.push_back({c.first, POLLIN, 0});
    }
    // A failed poll, for example one interrupted by a signal, simply retries.
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      char b[16];
      // Drains up to 16 pending wake bytes so the pipe does not stay readable.
      ssize_t n = read(m_wake[0], b, sizeof(b));
      (void)n;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      std::unique_lock<std::mutex> lock(m_mutex);
      auto listener = m_listeners.find(fd);
      if (listener != m_listeners.end()) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // The new connection inherits the listener's slot and is first polled on the next pass.
        if (c >= 0) m_connections[c] = listener->second;
        continue;
      }
      const unsigned int slot = m_connections[fd];
      std::uint8_t buffer[4096];
      // One read is one command, so data the stream splits or merges is logged and answered
      // exactly as read.
      ssize_t n = read(fd, buffer, sizeof(buffer));
      // Zero or a negative count means the peer has closed or the read failed, so the connection
      // is dropped.
      if (n <= 0) {
        close(fd);
        m_connections.erase(fd);
        continue;
      }
      Bytes command(buffer, buffer + n);
      m_log[slot].push_back(command);
      // Copying the handler keeps it alive even if Serve replaces it after the lock is released.
      Handler handler = m_handlers[slot];
      // Unlocking before the notify and the handler lets the handler take its own locks and lets
      // tests call Commands while it runs.
      lock.unlock();
      m_changed.notify_all();
      Answer answer = handler ? handler(command) : Answer::Hangup();
      for (std::size_t w = 0; w < answer.writes.size(); ++w) {
        // Writes after the first are preceded by a 50 ms pause.
        if (w != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // MSG_NOSIGNAL turns a write to a peer that has gone into an error instead of SIGPIPE.
        ssize_t written = send(fd, answer.writes[w].data(), answer.writes[w].size(), MSG_NOSIGNAL);
        (void)written;
      }
      if (answer.close) {
        lock.lock();
        close(fd);
        m_connections.erase(fd);
      }
    }
  }
}

}  // namespace rnbtest
