// A POSIX thread with a virtual body.
#ifndef KRW_UNIX_THREAD_H
#define KRW_UNIX_THREAD_H

#include <pthread.h>

#include <cstdint>

#include "unix/krwunix.sync.h"

namespace KRW {

// Derive, implement OnRun, Start, and Wait before destroying the object (the destructor neither
// joins nor detaches). Threads use deferred cancellation; nothing cancels them: a thread ends by
// returning from OnRun.
class CThread {
 public:
  CThread() noexcept : m_thread(), m_bStarted(false), m_nExitCode(0) {}
  virtual ~CThread() = default;
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts a joinable thread running OnRun: 0, KRW_E_THREAD_STARTED when already started, or
  // HResultFromError of the creation error. The priority is not used.
  int Start(int priority = 0);
  // Waits until the thread has ended: 0 or HResultFromError of the join error (ESRCH when the
  // thread was never started or was already waited for). The time-out is not used.
  int Wait(std::uint32_t timeout = 0xFFFFFFFFu);
  bool IsStarted() const noexcept { return m_bStarted; }
  // OnRun's result, once Wait has returned 0.
  std::uint32_t GetExitCode() const noexcept { return m_nExitCode; }

 protected:
  virtual std::uint32_t OnRun() = 0;

 private:
  static void* _ThreadProc(void* object);

  CHandle m_handle;
  pthread_t m_thread;
  bool m_bStarted;
  std::uint32_t m_nExitCode;
};

}  // namespace KRW

#endif
