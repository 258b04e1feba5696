// Threads with a virtual body.
#include "unix/krwunix.thread.h"

#include <cerrno>
#include <cstdint>

#include "krwapi.h"
#include "krwerror.h"

namespace KRW {

int CThread::Start(int) {
  if (m_bStarted) return static_cast<int>(KRW_E_THREAD_STARTED);
  int rc = pthread_create(&m_thread, nullptr, &CThread::_ThreadProc, this);
  if (rc != 0) return API::HResultFromError(rc);
  m_bStarted = true;
  m_handle.Attach(&m_thread);
  return 0;
}

int CThread::Wait(std::uint32_t) {
  if (!m_bStarted || m_handle.IsNull()) return API::HResultFromError(ESRCH);
  void* result = nullptr;
  int rc = pthread_join(m_thread, &result);
  if (rc != 0) return API::HResultFromError(rc);
  m_nExitCode = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(result));
  m_handle.Close();  // joined: the id must not be joined again
  return 0;
}

void* CThread::_ThreadProc(void* object) {
  // Deferred cancellation: nothing cancels these threads, and asynchronous cancellation would
  // be unsafe in any code that allocates or takes locks.
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  std::uint32_t result = static_cast<CThread*>(object)->OnRun();
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(result));
}

}  // namespace KRW
