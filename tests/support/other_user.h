// Running a piece of a test in a child process, as the test's user or another one.
#ifndef RNB_TESTS_SUPPORT_OTHER_USER_H
#define RNB_TESTS_SUPPORT_OTHER_USER_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace rnbtest

#endif
