// The token of a PIN pad daemon's start: the client's run of the start script and the daemon's
// taking of the token.
#include "PinpadStart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KavroPaths.h"
#include "unix/krwunix.fd.h"

extern char** environ;

namespace {

// This process's environment without the token's variable, with `entry` added when it is not
// empty. The pointers stay valid while the environment and `entry` are left alone.
std::vector<char*> EnvironmentWith(std::string& entry) {
  std::vector<char*> environment;
  const std::size_t nameLength = std::strlen(KavroPaths::kPinpadStartVariable);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, KavroPaths::kPinpadStartVariable, nameLength) == 0 &&
        (*e)[nameLength] == '=')
      continue;
    environment.push_back(*e);
  }
  if (!entry.empty()) environment.push_back(&entry[0]);
  environment.push_back(nullptr);
  return environment;
}

}  // namespace

int RunPinpadStartScript(const char* script) {
  if (script == nullptr) return -1;
  char line[512];
  const int n = std::snprintf(line, sizeof(line), "%s once &", script);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(line)) return -1;

  // Both ends close-on-exec: only the shell below gets the write end, through its file action.
  int ends[2] = {-1, -1};
  const bool piped = ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0;
  KRW::UniqueFd readEnd(piped ? ends[0] : -1);
  KRW::UniqueFd writeEnd(piped ? ends[1] : -1);
  // The write end blocks as a pipe normally does for whoever might write to it.
  if (piped) ::fcntl(writeEnd.get(), F_SETFL, ::fcntl(writeEnd.get(), F_GETFL) & ~O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  // Onto its own number: the action clears its close-on-exec flag in the child.
  if (piped && ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), writeEnd.get()) != 0) {
    readEnd.reset();
    writeEnd.reset();
  }
  // The daemon must not inherit a signal mask the calling thread keeps (a stop signal blocked
  // would leave it unable to end).
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  std::string entry;
  if (writeEnd.valid())
    entry = std::string(KavroPaths::kPinpadStartVariable) + "=" + std::to_string(writeEnd.get());
  std::vector<char*> environment = EnvironmentWith(entry);
  char shell[] = "sh";
  char command[] = "-c";
  char* arguments[] = {shell, command, line, nullptr};
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, arguments, environment.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  // This process keeps no write end: the end of file comes once the start's processes have let
  // theirs go.
  writeEnd.reset();
  if (spawned != 0) return -1;
  // The shell ends as soon as it has put the script in the background. A process that reaps its
  // children itself may have taken it already (ECHILD).
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return readEnd.release();
}

bool PinpadStartUnderWay(int token, int waitMs) {
  if (token < 0) return false;
  for (;;) {
    pollfd p{token, POLLIN, 0};
    const int ready = ::poll(&p, 1, waitMs);
    if (ready == 0) return true;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Nothing of the start writes to it; whatever came is read away. Only the end of file ends it.
    char drained[64];
    const ssize_t n = ::read(token, drained, sizeof(drained));
    if (n == 0) return false;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (waitMs == 0) return true;
  }
}

int TakePinpadStartToken() {
  const char* named = std::getenv(KavroPaths::kPinpadStartVariable);
  int token = -1;
  if (named != nullptr) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(named, &end, 10);
    // Never one of the standard streams.
    if (errno == 0 && end != named && *end == '\0' && value > STDERR_FILENO && value < 65536)
      token = static_cast<int>(value);
  }
  ::unsetenv(KavroPaths::kPinpadStartVariable);
  if (token < 0) return -1;
  struct stat st {};
  const int status = ::fcntl(token, F_GETFL);
  if (::fstat(token, &st) != 0 || !S_ISFIFO(st.st_mode) || status < 0 ||
      (status & O_ACCMODE) != O_WRONLY)
    return -1;
  const int flags = ::fcntl(token, F_GETFD);
  if (flags < 0 || ::fcntl(token, F_SETFD, flags | FD_CLOEXEC) != 0) return -1;
  return token;
}
