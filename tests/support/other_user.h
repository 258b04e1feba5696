// Running a piece of a test in a child process, as the test's user or another one.
#ifndef RNB_TESTS_SUPPORT_OTHER_USER_H
#define RNB_TESTS_SUPPORT_OTHER_USER_H

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

namespace rnbtest {

// Runs fn in a child process (fn sees the test's memory as it was; only the calling thread
// goes along). 0 when fn returned true, 1 when false, the child's own exit status otherwise.
inline int InChild(const std::function<bool()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// Runs fn in a child process with another user id; its exit status, or -1 when the user cannot
// be changed here.
inline int AsOtherUser(uid_t uid, const std::function<bool()>& fn) {
  const int status = InChild([&] {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(77);
    return fn();
  });
  return status == 77 ? -1 : status;
}

// True when other users can be had here: their ids taken and files given to them. They cannot
// when the test runs as an ordinary user, also inside a user namespace of its own, which maps that
// user alone (to root): the test command run by a user other than root.
inline bool OtherUsersHere() { return AsOtherUser(65534, [] { return true; }) == 0; }

// Runs fn in a child process with another user id that keeps one power of root: to pass file
// permissions (CAP_DAC_OVERRIDE), as a user who got past a folder meant to keep them out. Its
// exit status, or -1 when the user or the power cannot be had here.
inline int AsOtherUserPastPermissions(uid_t uid, const std::function<bool()>& fn) {
  const int status = InChild([&] {
    if (::prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
      ::_exit(77);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(77);
    data[0].effective |= 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(77);
    return fn();
  });
  return status == 77 ? -1 : status;
}

// Another process, forked at once and waiting to be asked (so it starts with the state the test
// had then: forked before anything is verified, it holds nothing, as any other program): it runs
// body when asked, once, and reports the result code.
class OtherProcess {
 public:
  explicit OtherProcess(std::function<std::uint32_t()> body) {
    if (::pipe(m_go) != 0 || ::pipe(m_done) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      // The child holds no write end of its own go pipe and the parent none of the done pipe:
      // a parent that never asks (a test ended early) and a child that dies show as the end of
      // the pipe instead of a wait without end.
      ::close(m_go[1]);
      ::close(m_done[0]);
      char go = 0;
      std::uint32_t result = 0xDEAD0001u;
      if (::read(m_go[0], &go, 1) == 1) result = body();
      const bool written = ::write(m_done[1], &result, sizeof(result)) == sizeof(result);
      ::_exit(written ? 0 : 1);
    }
    ::close(m_done[1]);
  }
  ~OtherProcess() {
    ::close(m_go[1]);
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    ::close(m_go[0]);
    ::close(m_done[0]);
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  // Starts body; Wait() gives its result (0xDEAD0003 when the child could not report).
  void Start() { m_started = m_pid > 0 && ::write(m_go[1], "g", 1) == 1; }
  std::uint32_t Wait() {
    std::uint32_t result = 0xDEAD0002u;
    if (!m_started || ::read(m_done[0], &result, sizeof(result)) != sizeof(result))
      return 0xDEAD0003u;
    return result;
  }
  std::uint32_t Run() {
    Start();
    return Wait();
  }

 private:
  int m_go[2] = {-1, -1};
  int m_done[2] = {-1, -1};
  pid_t m_pid = -1;
  bool m_started = false;
};

// Another process that runs a step each time it is asked, with whatever the earlier steps left in
// it (a login, a session): forked at once, as OtherProcess, and with a user id other than 0 as
// that user. Step(n) runs body(n) there and gives its result; 0xDEAD0077 when the user cannot be
// taken here, 0xDEAD0003 when the process could not answer.
class StepProcess {
 public:
  StepProcess(uid_t uid, std::function<std::uint32_t(int)> body) {
    if (::pipe(m_ask) != 0 || ::pipe(m_answer) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(m_ask[1]);
      ::close(m_answer[0]);
      const bool taken = uid == 0 || (::setgid(uid) == 0 && ::setuid(uid) == 0);
      int step = 0;
      while (::read(m_ask[0], &step, sizeof(step)) == sizeof(step)) {
        const std::uint32_t result = taken ? body(step) : 0xDEAD0077u;
        if (::write(m_answer[1], &result, sizeof(result)) != sizeof(result)) break;
      }
      ::_exit(0);
    }
    ::close(m_ask[0]);
    ::close(m_answer[1]);
  }
  ~StepProcess() {
    ::close(m_ask[1]);
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    ::close(m_answer[0]);
  }
  StepProcess(const StepProcess&) = delete;
  StepProcess& operator=(const StepProcess&) = delete;

  std::uint32_t Step(int n) {
    std::uint32_t result = 0xDEAD0003u;
    if (m_pid <= 0 || ::write(m_ask[1], &n, sizeof(n)) != sizeof(n) ||
        ::read(m_answer[0], &result, sizeof(result)) != sizeof(result))
      return 0xDEAD0003u;
    return result;
  }

 private:
  int m_ask[2] = {-1, -1};
  int m_answer[2] = {-1, -1};
  pid_t m_pid = -1;
};

}  // namespace rnbtest

#endif
