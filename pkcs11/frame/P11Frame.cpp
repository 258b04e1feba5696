// The library's trace category, lock and token-API table.
#include "P11Frame.h"

#include <pthread.h>

#include "KavroPaths.h"
#include "unix/krwunix.sync.h"

KRW::CTraceCategory g_P11Trace(KRW::KRW_TRACE_FILE_NAME | KRW::KRW_TRACE_TIME,
                               KRW::KRW_TRACE_LEVEL_INFO, "P11", KavroPaths::kP11TraceFile);

namespace P11 {

std::recursive_mutex& LibraryMutex() noexcept {
  static std::recursive_mutex mutex;
  return mutex;
}

std::mutex& SearchMutex() noexcept {
  static std::mutex mutex;
  return mutex;
}

void PrepareLocksForFork() noexcept { LibraryMutex().lock(); }

void ReleaseLocksAfterFork() noexcept { LibraryMutex().unlock(); }

void FreshLocksInChild() noexcept {
  KRW::FreshMutex(LibraryMutex().native_handle(), PTHREAD_MUTEX_RECURSIVE);
  KRW::FreshMutex(SearchMutex().native_handle(), PTHREAD_MUTEX_DEFAULT);
}

const KAVROT_FUNCTION_LIST& KavroTable() noexcept {
  // Filled once by the token library; never changes while it is loaded.
  static const KAVROT_FUNCTION_LIST* const table = [] {
    void* t = nullptr;
    KavroT_GetFunctionList(&t);
    return static_cast<const KAVROT_FUNCTION_LIST*>(t);
  }();
  return *table;
}

}  // namespace P11
