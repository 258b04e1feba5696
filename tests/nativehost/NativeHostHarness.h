// Framing harness for nativernb: starts the host in a working directory with pipes on its
// standard input and output (standard error to <dir>/host.stderr), sends frames or raw bytes,
// reads frames, and finishes: input closed, the rest of the output read and checked to be whole
// frames only, the exit status collected.
#ifndef RNB_TESTS_NATIVEHOST_HARNESS_H
#define RNB_TESTS_NATIVEHOST_HARNESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_time.h"

namespace nativehost {

// A frame as the browser writes it: the length in the host's byte order, then the bytes.
inline std::string Frame(const std::string& body) {
  const std::uint32_t n = static_cast<std::uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

struct Finished {
  int status = -1;                  // exit status, or -1 when the host did not end by itself
  std::vector<std::string> frames;  // whole frames that were still unread
  std::string stray;                // bytes after the last whole frame (must stay empty)
  double seconds = 0;               // from closing the input to the end of the output
};

class HostProcess {
 public:
  HostProcess(const std::string& program, const std::string& dir) : m_dir(dir) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // Made before the fork: the child only opens, moves descriptors and execs.
    const std::string errors = dir + "/host.stderr";
    m_pid = ::fork();
    if (m_pid == 0) {
      int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (::chdir(dir.c_str()) != 0 || err < 0) ::_exit(126);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execl(program.c_str(), program.c_str(), "chrome-extension://test/", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~HostProcess() {
    CloseInput();
    if (m_out >= 0) ::close(m_out);
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool Started() const { return m_pid > 0; }

  void Send(const std::string& json) { SendRaw(Frame(json)); }
  void SendRaw(const std::string& bytes) {
    std::size_t done = 0;
    while (m_in >= 0 && done < bytes.size()) {
      ssize_t n = ::write(m_in, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  void CloseInput() {
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
  }

  // The next frame's body; nothing when the output ends or nothing comes in time.
  std::optional<std::string> Receive(int timeoutMs = 10000) {
    std::string header;
    if (!ReadBytes(header, 4, timeoutMs)) return std::nullopt;
    std::uint32_t n = 0;
    std::memcpy(&n, header.data(), 4);
    std::string body;
    if (!ReadBytes(body, n, timeoutMs)) return std::nullopt;
    m_lastFrame = header + body;
    return body;
  }
  // The bytes of the last frame received, length included.
  const std::string& LastFrame() const { return m_lastFrame; }

  // Closes the input (the browser closing the port), reads the output to its end and collects
  // the exit status.
  Finished Finish(int timeoutMs = 20000) {
    CloseInput();
    return Collect(timeoutMs);
  }

  // A whole conversation: writes input and then closes it while the output is read, so that
  // large requests and replies never leave both sides waiting on a full pipe; then as Finish.
  Finished Converse(const std::string& input, int timeoutMs = 20000) {
    std::thread writer([this, &input] {
      SendRaw(input);
      CloseInput();
    });
    Finished f = Collect(timeoutMs);
    writer.join();
    return f;
  }

  std::string Stderr() const {
    std::ifstream in(m_dir + "/host.stderr");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // Reads the output to its end and collects the exit status.
  Finished Collect(int timeoutMs) {
    Finished f;
    auto start = std::chrono::steady_clock::now();
    std::string rest;
    char chunk[65536];
    while (m_out >= 0) {
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, rnbtest::ScaledMs(timeoutMs)) <= 0) break;
      ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n <= 0) break;
      rest.append(chunk, static_cast<std::size_t>(n));
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t at = 0;
    while (rest.size() - at >= 4) {
      std::uint32_t n = 0;
      std::memcpy(&n, rest.data() + at, 4);
      if (rest.size() - at - 4 < n) break;
      f.frames.push_back(rest.substr(at + 4, n));
      at += 4 + n;
    }
    f.stray = rest.substr(at);
    for (int waited = 0; m_pid > 0 && waited <= rnbtest::ScaledMs(timeoutMs); waited += 10) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m_pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f;
  }

  bool ReadBytes(std::string& out, std::size_t n, int timeoutMs) {
    out.clear();
    char chunk[65536];
    while (out.size() < n) {
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, rnbtest::ScaledMs(timeoutMs)) <= 0) return false;
      std::size_t want = std::min(sizeof chunk, n - out.size());
      ssize_t got = ::read(m_out, chunk, want);
      if (got <= 0) return false;
      out.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  std::string m_dir;
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_lastFrame;
};

}  // namespace nativehost

#endif
