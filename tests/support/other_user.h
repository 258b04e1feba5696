// Running a piece of a test in a process of its own, as the test's user or another one.
//
// The piece is a body registered by name (RNB_BODY), and its process is this test program started
// again by exec, never a fork of it: the test's process has threads (a simulated key's host, a
// library's workers), and a fork copies the locks they hold at that moment, the allocator's among
// them, into a child that then waits on them for ever. The new process runs only the body: a
// listener of the test framework takes it over before any test runs, switches to the user it was
// given (it is started as the test's user, root, so that it can load the test program from the
// build wherever that lies), and answers each step it is asked for with the body's result.
#ifndef RNB_TESTS_SUPPORT_OTHER_USER_H
#define RNB_TESTS_SUPPORT_OTHER_USER_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_time.h"

extern char** environ;

namespace rnbtest {

// What a body is given: the step it is asked for (0 for a body run once) and the arguments its
// process was started with.
struct BodyCall {
  int step = 0;
  std::vector<std::string> args;

  const std::string& Text(std::size_t i) const {
    static const std::string none;
    return i < args.size() ? args[i] : none;
  }
  long long Int(std::size_t i) const { return std::strtoll(Text(i).c_str(), nullptr, 0); }
  std::vector<unsigned char> Hex(std::size_t i) const {
    const std::string& hex = Text(i);
    std::vector<unsigned char> out;
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
      out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(k, 2), nullptr, 16)));
    return out;
  }
};

// A body's result: 0 for success, anything else for a failure the test reports.
using Body = std::uint32_t (*)(const BodyCall& call);

// Results of a body process that did not answer with a body's result.
constexpr std::uint32_t kNoSuchUser = 0xDEAD0077u;  // the user cannot be taken here
constexpr std::uint32_t kNoAnswer = 0xDEAD0003u;    // the process ended, or could not start
constexpr std::uint32_t kTimedOut = 0xDEAD0004u;    // no answer within the step's bound

// The test's own user.
constexpr uid_t kSameUser = static_cast<uid_t>(-1);

// Text and hex arguments for bodies.
inline std::string HexArg(const void* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
template <typename Container>
std::string HexArg(const Container& bytes) {
  return HexArg(bytes.data(), bytes.size());
}

// A body's result for a check that holds or not.
inline std::uint32_t Pass(bool holds) { return holds ? 0u : 1u; }

namespace body_detail {

inline std::map<std::string, Body>& Registry() {
  static std::map<std::string, Body> bodies;
  return bodies;
}

inline bool Register(const char* name, Body body) {
  if (!Registry().emplace(name, body).second) {
    std::fprintf(stderr, "two bodies named %s\n", name);
    std::abort();
  }
  return true;
}

constexpr char kBodyFlag[] = "--rnb-body=";
constexpr char kChannelFlag[] = "--rnb-channel=";
constexpr char kUserFlag[] = "--rnb-user=";
constexpr char kPastPermissionsFlag[] = "--rnb-past-permissions";

// The first byte a body process sends: it runs as asked, or the user could not be taken.
constexpr char kReady = 'R';
constexpr char kNoUser = 'U';

// This process's arguments, as it was started.
inline std::vector<std::string> CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return args;
}

inline bool TakeFlag(const std::string& arg, const char* flag, std::string* value) {
  const std::size_t n = std::strlen(flag);
  if (arg.compare(0, n, flag) != 0) return false;
  *value = arg.substr(n);
  return true;
}

// Takes the user uid (and group of the same number, no other groups); with pastPermissions it
// keeps one power of root, to pass file permissions (CAP_DAC_OVERRIDE), as a user who got past
// a folder meant to keep them out.
inline bool TakeUser(uid_t uid, bool pastPermissions) {
  if (pastPermissions && ::prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) return false;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
      ::setresuid(uid, uid, uid) != 0)
    return false;
  if (!pastPermissions) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective |= 1u << CAP_DAC_OVERRIDE;
  return ::syscall(SYS_capset, &header, data) == 0;
}

inline bool SendAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Exactly n bytes within timeoutMs, stretched by the build's time factor (negative: no bound);
// false on a time-out (*timedOut set), the end of the stream or a failure.
inline bool RecvAll(int fd, void* data, std::size_t n, int timeoutMs, bool* timedOut = nullptr) {
  auto* p = static_cast<char*>(data);
  const auto deadline = DeadlineAfterMs(timeoutMs);
  while (n > 0) {
    int wait = -1;
    if (timeoutMs >= 0) {
      wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count());
      if (wait <= 0) {
        if (timedOut != nullptr) *timedOut = true;
        return false;
      }
    }
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;  // the deadline is looked at again
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// In a process started for a body (this program with --rnb-body=NAME): takes the user, then
// answers each step asked on the channel with the body's result, and ends when the channel does.
// Any other process goes on to its tests.
inline void ServeBodyIfAsked() {
  const std::vector<std::string> args = CommandLine();
  std::string name, channel, user, value;
  bool pastPermissions = false;
  BodyCall call;
  std::size_t i = 1;
  for (; i < args.size(); ++i) {
    if (TakeFlag(args[i], kBodyFlag, &value)) {
      name = value;
    } else if (TakeFlag(args[i], kChannelFlag, &value)) {
      channel = value;
    } else if (TakeFlag(args[i], kUserFlag, &value)) {
      user = value;
    } else if (args[i] == kPastPermissionsFlag) {
      pastPermissions = true;
    } else if (args[i] == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (name.empty()) return;
  call.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  const int fd = std::atoi(channel.c_str());
  const auto found = Registry().find(name);
  if (found == Registry().end()) {
    std::fprintf(stderr, "no body named %s in %s\n", name.c_str(), args[0].c_str());
    ::_exit(125);
  }
  const bool taken =
      user.empty() || TakeUser(static_cast<uid_t>(std::strtoul(user.c_str(), nullptr, 10)),
                               pastPermissions);
  const char hello = taken ? kReady : kNoUser;
  if (!SendAll(fd, &hello, 1) || !taken) ::_exit(0);
  int step = 0;
  while (RecvAll(fd, &step, sizeof(step), -1)) {
    call.step = step;
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t answer[2] = {found->second(call), 0};
    answer[1] = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
    std::fflush(nullptr);
    if (!SendAll(fd, answer, sizeof(answer))) break;
  }
  std::fflush(nullptr);
  ::_exit(0);
}

class Dispatch : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override { ServeBodyIfAsked(); }
};

// Installed before main runs: every program that includes this header serves bodies.
inline const bool kDispatchInstalled =
    (::testing::UnitTest::GetInstance()->listeners().Append(new Dispatch), true);

}  // namespace body_detail

// Defines and registers a body: RNB_BODY(Name) { ... return code; } (call: the BodyCall).
#define RNB_BODY(name)                                                                        \
  std::uint32_t name(const ::rnbtest::BodyCall& call);                                       \
  [[maybe_unused]] static const bool name##Registered = ::rnbtest::body_detail::Register(#name, \
                                                                                       &name); \
  std::uint32_t name([[maybe_unused]] const ::rnbtest::BodyCall& call)

// How a body process is started.
struct BodyOptions {
  uid_t user = kSameUser;
  // As user, keeping the power to pass file permissions (CAP_DAC_OVERRIDE).
  bool pastPermissions = false;
  // Descriptors of this process the body uses by number (a key connection lent to it).
  std::vector<int> keep;
};

// A process of its own for body `name`, started at once (with nothing of this process's state:
// a program like any other) and asked step by step: Step(n) runs the body with call.step = n
// there, whatever earlier steps left in that process (a login, a session). Ask(n) and Answer()
// split a step, so that several processes run side by side.
class BodyProcess {
 public:
  // The longest a step may take before its process is ended: far beyond any body's work.
  static constexpr int kStepTimeoutMs = 600000;

  BodyProcess(const char* name, std::vector<std::string> args = {}, BodyOptions options = {}) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    m_channel = ends[0];
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::vector<std::string> argv;
    if (n > 0) {
      argv.push_back(self);
      argv.push_back(std::string(body_detail::kBodyFlag) + name);
      argv.push_back(std::string(body_detail::kChannelFlag) + std::to_string(ends[1]));
      if (options.user != kSameUser)
        argv.push_back(std::string(body_detail::kUserFlag) + std::to_string(options.user));
      if (options.pastPermissions) argv.push_back(body_detail::kPastPermissionsFlag);
      argv.push_back("--");
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(&a[0]);
      raw.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // Kept open across the exec (a descriptor given to itself loses its close-on-exec flag).
      posix_spawn_file_actions_adddup2(&actions, ends[1], ends[1]);
      for (int fd : options.keep) posix_spawn_file_actions_adddup2(&actions, fd, fd);
      if (::posix_spawn(&m_pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) m_pid = -1;
      posix_spawn_file_actions_destroy(&actions);
    }
    ::close(ends[1]);
    if (m_pid <= 0) return;
    char hello = 0;
    if (!body_detail::RecvAll(m_channel, &hello, 1, kStepTimeoutMs)) return;
    m_state = hello == body_detail::kReady ? State::kReady : State::kNoUser;
  }
  ~BodyProcess() {
    if (m_channel >= 0) ::close(m_channel);  // the process ends at the end of its channel
    if (m_pid <= 0) return;
    const auto deadline = DeadlineAfterMs(30000);
    while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  BodyProcess(const BodyProcess&) = delete;
  BodyProcess& operator=(const BodyProcess&) = delete;

  // False when the user could not be taken here (kNoSuchUser from every step).
  bool userTaken() const { return m_state != State::kNoUser; }

  // Asks for step n without waiting for its result.
  void Ask(int n = 0) {
    m_asked = m_state == State::kReady && body_detail::SendAll(m_channel, &n, sizeof(n));
  }
  // The result of the step asked last: the body's, or kNoSuchUser, kNoAnswer, kTimedOut.
  std::uint32_t Answer(int timeoutMs = kStepTimeoutMs) {
    if (m_state == State::kNoUser) return kNoSuchUser;
    if (!m_asked) return kNoAnswer;
    m_asked = false;
    std::uint32_t answer[2] = {kNoAnswer, 0};
    bool timedOut = false;
    if (body_detail::RecvAll(m_channel, answer, sizeof(answer), timeoutMs, &timedOut)) {
      m_ms = answer[1];
      return answer[0];
    }
    if (timedOut && m_pid > 0) ::kill(m_pid, SIGKILL);
    m_state = State::kGone;
    return timedOut ? kTimedOut : kNoAnswer;
  }
  std::uint32_t Step(int n = 0, int timeoutMs = kStepTimeoutMs) {
    Ask(n);
    return Answer(timeoutMs);
  }
  // How long the body took at the last step answered, in milliseconds.
  long long ms() const { return m_ms; }
  // The body's process (to stop it in the middle of a step).
  pid_t pid() const { return m_pid; }
  // Ends the process at once (SIGKILL), whatever its step is doing, and waits for it: a program
  // killed in the middle of a call.
  void Kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    m_state = State::kGone;
  }

 private:
  enum class State { kNotStarted, kReady, kNoUser, kGone };
  int m_channel = -1;
  pid_t m_pid = -1;
  State m_state = State::kNotStarted;
  bool m_asked = false;
  long long m_ms = 0;
};

// Runs body `name` once in a process of its own (as the test's user): its result (0 success).
inline std::uint32_t InChild(const char* name, std::vector<std::string> args = {},
                             std::vector<int> keep = {}) {
  BodyOptions options;
  options.keep = std::move(keep);
  return BodyProcess(name, std::move(args), options).Step();
}

// Runs body `name` once in a process of user uid: -1 when the user cannot be taken here, else
// the body's result (0 success).
inline long long AsOtherUser(uid_t uid, const char* name, std::vector<std::string> args = {}) {
  BodyOptions options;
  options.user = uid;
  const std::uint32_t result = BodyProcess(name, std::move(args), options).Step();
  return result == kNoSuchUser ? -1 : static_cast<long long>(result);
}

// As AsOtherUser, the user keeping the power to pass file permissions (CAP_DAC_OVERRIDE), as
// one who got past a folder meant to keep them out.
inline long long AsOtherUserPastPermissions(uid_t uid, const char* name,
                                            std::vector<std::string> args = {}) {
  BodyOptions options;
  options.user = uid;
  options.pastPermissions = true;
  const std::uint32_t result = BodyProcess(name, std::move(args), options).Step();
  return result == kNoSuchUser ? -1 : static_cast<long long>(result);
}

namespace body_detail {
inline std::uint32_t Nothing(const BodyCall&) { return 0; }
inline const bool kNothingRegistered = Register("RnbNothing", &Nothing);
}  // namespace body_detail

// True when other users can be had here: their ids taken and files given to them. They cannot
// when the test runs as an ordinary user, also inside a user namespace of its own, which maps that
// user alone (to root): the test command run by a user other than root.
inline bool OtherUsersHere() {
  static const bool here = AsOtherUser(65534, "RnbNothing") == 0;
  return here;
}

// The rows of a table of which some act as another user. Where no other user can be taken here,
// each of those is left out and said so on standard output ("skipped: <row>: ...") as it is met,
// and the test, once its other rows have run, ends skipped naming them (ReportLeftOut, called
// last): a run that left rows out never reads as one that ran them all.
class RowsOfOtherUsers {
 public:
  // Whether the row runs here: it acts as no other user, or other users can be taken here.
  bool Runs(const std::string& row, bool actsAsAnotherUser) {
    if (!actsAsAnotherUser || OtherUsersHere()) return true;
    std::printf("skipped: %s: no other user can be taken here\n", row.c_str());
    std::fflush(stdout);
    m_leftOut.push_back(row);
    return false;
  }
  // Ends the test skipped when rows were left out (a failure of the others stands).
  void ReportLeftOut(std::size_t rows) const {
    if (m_leftOut.empty()) return;
    std::string names;
    for (const std::string& row : m_leftOut) names += (names.empty() ? "" : "; ") + row;
    GTEST_SKIP() << m_leftOut.size() << " of " << rows
                 << " rows left out, no other user can be taken here: " << names;
  }

 private:
  std::vector<std::string> m_leftOut;
};

// For a test of what a forked child does (a library's state after a fork, locks of a process
// that ends): fork() only while the calling thread is the process's only one, when no lock can
// be held by another. A process that keeps other threads for 5 s (stretched; threads that are
// ending are waited for) gets no child: -1, with a line on standard error. ThreadSanitizer's
// runtime keeps a thread of its own, which takes its locks around a fork itself.
inline pid_t ForkOfOneThread() {
#if defined(__SANITIZE_THREAD__)
  constexpr int kOwnThreads = 2;
#else
  constexpr int kOwnThreads = 1;
#endif
  const auto threads = [] {
    char text[4096];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* at = std::strstr(text, "Threads:");
    return at != nullptr ? std::atoi(at + 8) : -1;
  };
  const auto deadline = DeadlineAfterMs(5000);
  int count = threads();
  while (count > kOwnThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = threads();
  }
  if (count < 1 || count > kOwnThreads) {
    std::fprintf(stderr, "not forked: the process has %d threads\n", count);
    return -1;
  }
  return ::fork();
}

// The exit status of a forked child (as waitpid gives it), waited for at most `bound` (stretched by
// the build's time factor): a child still running then is killed and -1 comes back.
inline int WaitForChild(pid_t child, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(bound);
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) return status;
    if (ended < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return -1;
}

}  // namespace rnbtest

#endif
