// Test side of the daemon's sockets: a blocking Unix-socket client with time-outs, control
// frames, and the installed ZizeWatch started as a child process. The time-outs of the waits for
// something that must come (a reply, a state, a peer's close) are stretched by the build's time
// factor (test_time.h); Silent's window is not.
#ifndef RNB_TESTS_MONITOR_CONTROL_CLIENT_H
#define RNB_TESTS_MONITOR_CONTROL_CLIENT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "KavroProtocol.h"
#include "KavroPaths.h"
#include "test_time.h"

namespace rnbtest {

using Bytes = std::vector<std::uint8_t>;

// Generous: tests run on a loaded machine (and stretched for slower builds).
constexpr int kReplyTimeoutMs = 10000;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

inline Bytes HostU32(std::uint32_t v) {
  Bytes out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

// A request frame: type, payload length (big-endian), payload.
inline Bytes Request(std::uint8_t type, const Bytes& payload) {
  Bytes out{type, static_cast<std::uint8_t>(payload.size() >> 8),
            static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A reply frame as the daemon builds it.
inline Bytes ReplyFrame(std::uint8_t type, const Bytes& payload) {
  const std::size_t n = payload.size() + 2;
  Bytes out{type, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

inline const Bytes kEmptyReply{0x05, 0x00, 0x02, 0x90, 0x00};

inline Bytes WaitRequest(std::uint32_t filter, std::uint8_t mode, std::uint32_t offset) {
  return Cat({{KAVRO_MSG_REQUEST, 0x00, 0x09}, Be32(filter), {mode}, Be32(offset)});
}

// A key arrival or removal message for a device name.
inline Bytes KeyMessage(std::uint8_t type, const std::string& device) {
  return Request(type, Bytes(device.begin(), device.end()));
}

inline Bytes RecordBytes(const _KAVRO_EVENT_INFO& record) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
  return Bytes(p, p + sizeof(record));
}

inline _KAVRO_EVENT_INFO Event(std::uint32_t type, std::uint32_t slot, std::uint32_t offset = 0) {
  _KAVRO_EVENT_INFO record{};
  record.EventType = type;
  record.SlotID = slot;
  record.RingOffset = offset;
  return record;
}

// Polls cond until it holds or the time-out (stretched) passes.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = kReplyTimeoutMs) {
  const auto deadline = DeadlineAfterMs(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Client {
 public:
  // Connects without waiting for room in the listener's backlog (the connection is then
  // non-blocking); fails at once when there is none.
  enum NoWait { kNoWait };

  Client() = default;
  explicit Client(const std::string& path) { Connect(path); }
  Client(NoWait, const std::string& path) { Connect(path, SOCK_NONBLOCK); }
  ~Client() { Close(); }
  Client(Client&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connect(const std::string& path, int flags = 0) {
    Close();
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      Close();
      return false;
    }
    return true;
  }
  bool connected() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  bool Send(const Bytes& bytes) {
    return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads exactly n bytes; fewer when the time-out (stretched) passes or the peer closes.
  Bytes Receive(std::size_t n, int timeoutMs = kReplyTimeoutMs) {
    Bytes out;
    const auto deadline = DeadlineAfterMs(timeoutMs);
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t chunk[4096];
      const ssize_t got = ::read(m_fd, chunk, std::min(sizeof(chunk), n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), chunk, chunk + got);
    }
    return out;
  }
  // One control reply: header, then as many bytes as its length field announces.
  Bytes ReceiveFrame(int timeoutMs = kReplyTimeoutMs) {
    Bytes head = Receive(3, timeoutMs);
    if (head.size() < 3) return head;
    Bytes rest = Receive((static_cast<std::size_t>(head[1]) << 8) | head[2], timeoutMs);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }
  // One read, whatever it brings (key sockets have no framing), within the time-out (stretched).
  Bytes ReceiveOnce(int timeoutMs = kReplyTimeoutMs) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, ScaledMs(timeoutMs)) <= 0) return {};
    std::uint8_t chunk[8192];
    const ssize_t got = ::read(m_fd, chunk, sizeof(chunk));
    return got > 0 ? Bytes(chunk, chunk + got) : Bytes();
  }
  // True when nothing arrives within timeoutMs and the peer has not closed.
  bool Silent(int timeoutMs) {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 0;
  }
  // True when the peer closes the connection within timeoutMs, stretched (pending data is drained).
  bool ClosedByPeer(int timeoutMs = kReplyTimeoutMs) {
    const auto deadline = DeadlineAfterMs(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      std::uint8_t chunk[4096];
      const ssize_t got = ::read(m_fd, chunk, sizeof(chunk));
      if (got == 0) return true;
      if (got < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
  }
  // Sends a request and reads its reply frame.
  Bytes Exchange(const Bytes& request, int timeoutMs = kReplyTimeoutMs) {
    if (!Send(request)) return {};
    return ReceiveFrame(timeoutMs);
  }

 private:
  int m_fd = -1;
};

inline Client ControlClient() { return Client(KavroPaths::kControlSocket); }

// A program of the installation run as a child of the test, with its arguments.
class ChildProgram {
 public:
  ChildProgram(std::string name, std::vector<std::string> args)
      : m_name(std::move(name)), m_args(std::move(args)) {}
  ~ChildProgram() { Stop(); }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  std::string Program() const { return std::string(KavroPaths::kInstallDir) + m_name; }
  // Where the program's standard output and standard error go from the next Spawn (empty: the
  // test's own), appended.
  void SetOutput(const std::string& path) { m_output = path; }
  void SetErrors(const std::string& path) { m_errors = path; }
  // Runs it from the next Spawn as that user (and group of the same number), through setpriv.
  void SetUser(uid_t uid) { m_user = uid; }

  // Starts it; true once ready() holds while it runs (false when it ended first or the wait ran
  // out).
  bool Start(const std::function<bool()>& ready, int timeoutMs = kReplyTimeoutMs) {
    m_pid = Spawn();
    if (m_pid <= 0) return false;
    return WaitFor([&] { return !Running() || ready(); }, timeoutMs) && m_pid > 0;
  }
  // Runs another instance to its end; its wait status.
  int RunToExit() const {
    const pid_t pid = Spawn();
    int status = -1;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return status;
  }
  bool Running() {
    if (m_pid <= 0) return false;
    int status;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      m_status = status;
      return false;
    }
    return true;
  }
  // Ends it with sig (SIGTERM: as an administrator would); returns its wait status.
  int Stop(int sig = SIGTERM) {
    if (m_pid > 0) {
      ::kill(m_pid, sig);
      ::waitpid(m_pid, &m_status, 0);
      m_pid = -1;
    }
    return m_status;
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t Spawn() const {
    const std::string target = Program();
    const std::string user = std::to_string(m_user);
    const std::string reuid = "--reuid=" + user;
    const std::string regid = "--regid=" + user;
    std::vector<char*> argv;
    if (m_user != static_cast<uid_t>(-1)) {
      for (const std::string* a :
           std::initializer_list<const std::string*>{&kSetpriv, &reuid, &regid, &kClearGroups, &target}) {
        argv.push_back(const_cast<char*>(a->c_str()));
      }
    } else {
      argv.push_back(const_cast<char*>(m_name.c_str()));
    }
    for (const std::string& a : m_args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string& program = m_user != static_cast<uid_t>(-1) ? kSetpriv : target;
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (const auto& [path, target] : {std::pair{&m_output, STDOUT_FILENO}, std::pair{&m_errors, STDERR_FILENO}}) {
        if (path->empty()) continue;
        const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || ::dup2(fd, target) < 0) ::_exit(126);
      }
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    return pid;
  }

  static inline const std::string kSetpriv = "/usr/bin/setpriv";
  static inline const std::string kClearGroups = "--clear-groups";

  std::string m_name;
  std::vector<std::string> m_args;
  std::string m_output;
  std::string m_errors;
  uid_t m_user = static_cast<uid_t>(-1);
  pid_t m_pid = -1;
  int m_status = -1;
};

// The installed ZizeWatch, run as a child of the test.
class DaemonProcess : public ChildProgram {
 public:
  DaemonProcess() : ChildProgram("ZizeWatch", {}) {}
  static std::string Program() { return std::string(KavroPaths::kInstallDir) + "ZizeWatch"; }

  // Starts the program; true once its control socket answers.
  bool Start() {
    return ChildProgram::Start([] {
      Client probe;
      return probe.Connect(KavroPaths::kControlSocket);
    });
  }
  // Runs another instance to its end (as user, when given); returns its wait status, and what it
  // wrote on standard error in *errors when asked.
  static int RunToExit(std::string* errors = nullptr, uid_t user = static_cast<uid_t>(-1)) {
    DaemonProcess other;
    const std::string path = "/tmp/.zizewatch-errors-" + std::to_string(::getpid());
    ::unlink(path.c_str());
    if (errors != nullptr) other.SetErrors(path);
    if (user != static_cast<uid_t>(-1)) other.SetUser(user);
    const int status = other.ChildProgram::RunToExit();
    if (errors != nullptr) {
      std::ifstream in(path);
      errors->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      ::unlink(path.c_str());
    }
    return status;
  }
};

}  // namespace rnbtest

#endif
