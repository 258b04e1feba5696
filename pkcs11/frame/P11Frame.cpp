// The library's trace category, lock and token-API table.
#include "P11Frame.h"

#include <pthread.h>

#include <map>
#include <memory>

#include "KavroPaths.h"

KRW::CTraceCategory g_P11Trace(KRW::KRW_TRACE_FILE_NAME | KRW::KRW_TRACE_TIME,
                               KRW::KRW_TRACE_LEVEL_INFO, "P11", KavroPaths::kP11TraceFile);

namespace P11 {

namespace {

// The key locks, one per slot id (made at its first use, kept for the process's life).
struct KeyLocks {
  std::mutex table;
  std::map<CK_SLOT_ID, std::unique_ptr<std::recursive_mutex>> locks;
};

KeyLocks& Keys() {
  static KeyLocks keys;
  return keys;
}

void Fresh(pthread_mutex_t* mutex, int type) noexcept {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, type);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

}  // namespace

std::recursive_mutex& LibraryMutex() noexcept {
  static std::recursive_mutex mutex;
  return mutex;
}

std::recursive_mutex& KeyMutex(CK_SLOT_ID slot) {
  KeyLocks& keys = Keys();
  std::lock_guard<std::mutex> lock(keys.table);
  // The slot id the token API reads (its low 16 bits).
  std::unique_ptr<std::recursive_mutex>& mutex = keys.locks[slot & KAVROT_SLOT_ID_MASK];
  if (!mutex) mutex.reset(new std::recursive_mutex);
  return *mutex;
}

std::mutex& SearchMutex() noexcept {
  static std::mutex mutex;
  return mutex;
}

void PrepareLocksForFork() noexcept {
  LibraryMutex().lock();
  Keys().table.lock();
}

void ReleaseLocksAfterFork() noexcept {
  Keys().table.unlock();
  LibraryMutex().unlock();
}

void FreshLocksInChild() noexcept {
  KeyLocks& keys = Keys();
  Fresh(LibraryMutex().native_handle(), PTHREAD_MUTEX_RECURSIVE);
  Fresh(keys.table.native_handle(), PTHREAD_MUTEX_DEFAULT);
  for (auto& entry : keys.locks) Fresh(entry.second->native_handle(), PTHREAD_MUTEX_RECURSIVE);
  Fresh(SearchMutex().native_handle(), PTHREAD_MUTEX_DEFAULT);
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
