// Where another thread of the test's process stands: a test that must act while a call of another
// thread waits (a wait for an event, a reply) waits until /proc shows that thread asleep in
// poll(2), instead of sleeping for a moment and hoping it got there.
#ifndef RNB_TESTS_SUPPORT_THREAD_WAIT_H
#define RNB_TESTS_SUPPORT_THREAD_WAIT_H

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "test_time.h"

namespace rnbtest {

// The calling thread's id, as /proc names it.
inline pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while thread `tid` of this process is inside poll(2) or ppoll(2), as /proc shows it (a
// thread in user space shows "running" or -1).
inline bool InPoll(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  if (!(file >> call)) return false;
  return call == SYS_poll || call == SYS_ppoll;
}

// Waits until the thread whose id `tid` holds (0 until the thread has set it) sits in poll(2);
// false after `timeoutMs` (stretched by the build's time factor), or once `gone` says the thread's
// call ended first.
template <typename Gone>
bool WaitUntilPolling(const std::atomic<pid_t>& tid, Gone gone, int timeoutMs = 30000) {
  const auto deadline = DeadlineAfterMs(timeoutMs);
  while (tid == 0 || !InPoll(tid)) {
    if (gone() || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace rnbtest

#endif
