// Locks: a process-local mutex (CCriticalSection) and a named mutex shared between processes
// (CMutexT, a System V semaphore whose key is derived from the name).
#ifndef KRW_UNIX_SYNC_H
#define KRW_UNIX_SYNC_H

#include <pthread.h>

#include <cstdint>

namespace KRW {

// A non-recursive POSIX mutex with default attributes.
class CCriticalSection {
 public:
  // Statically initialised (default attributes), so it cannot fail and is usable before any
  // dynamic initialiser runs.
  constexpr CCriticalSection() noexcept = default;
  ~CCriticalSection();
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Enter() noexcept;
  void Leave() noexcept;

 private:
  pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a critical section for one scope.
class CCriticalSectionLock {
 public:
  explicit CCriticalSectionLock(CCriticalSection& cs) noexcept : m_cs(cs) { m_cs.Enter(); }
  ~CCriticalSectionLock() { m_cs.Leave(); }
  CCriticalSectionLock(const CCriticalSectionLock&) = delete;
  CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

 private:
  CCriticalSection& m_cs;
};

// Makes a POSIX mutex afresh with a type (PTHREAD_MUTEX_DEFAULT, PTHREAD_MUTEX_RECURSIVE): in a
// forked child, whose one thread is not the owner a lock held across the fork remembers.
inline void FreshMutex(pthread_mutex_t* mutex, int type) noexcept {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, type);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

// The library's process-wide lock (KrwTheadSafe_Enter); never destroyed.
extern CCriticalSection& g_csTheadSafe;

// One opaque handle; null when empty.
class CHandle {
 public:
  CHandle() noexcept : m_h(nullptr) {}
  ~CHandle() {
    if (m_h != nullptr) Close();
  }
  CHandle(const CHandle&) = delete;
  CHandle& operator=(const CHandle&) = delete;

  void Close() noexcept;
  void Attach(void* h) noexcept { m_h = h; }
  void* Get() const noexcept { return m_h; }
  bool IsNull() const noexcept { return m_h == nullptr; }

 private:
  void* m_h;
};

template <typename CharT>
struct SyncTraits;

// System V semaphores named by (vendor id << 16) + CRC-16/ARC(name), mode 0666. Failures are
// traced at level 3 to the general category.
template <>
struct SyncTraits<char> {
  // One semaphore of initial value 1; the set id or -1.
  static int SCreateMutex(void* attributes, bool initialOwner, const char* name);
  // Creates the set, or opens and waits for the one another process is creating; id or -1.
  static int SCreateSemaphore(void* attributes, int initialValue, int count, const char* name);
  // An existing set; id or -1.
  static int SOpenMutex(std::uint32_t access, bool inherit, const char* name);
  static int SOpenSemaphore(std::uint32_t access, bool inherit, const char* name);
  // One semop on semaphore 0; 0 or HResultFromError(errno).
  static int SetSemaphoreValue(int id, int operation, int flags);
  // CRC-16/ARC (reflected 0xA001, initial 0) over the low 8 bits of each character.
  static std::uint16_t CalcCRC16(const char* name);
  // The System V key of a name.
  static int KeyOf(const char* name);
};

// A named mutex between processes and threads. The semaphore set outlives the object and every
// process until Destroy; SEM_UNDO gives a held mutex back when its holder ends.
template <typename CharT>
class CMutexT;

template <>
class CMutexT<char> {
 public:
  CMutexT() noexcept : m_nSemId(-1) {}
  // Drops the handle only; the semaphore stays in the system.
  ~CMutexT() = default;
  CMutexT(const CMutexT&) = delete;
  CMutexT& operator=(const CMutexT&) = delete;

  // 0, or KRW_E_FAIL when no semaphore could be created or opened.
  int Create(void* attributes, bool initialOwner, const char* name);
  // 0, or KRW_E_FAIL when no semaphore of that name exists.
  int Open(std::uint32_t access, bool inherit, const char* name);
  // Takes the mutex without waiting: 0, or HResultFromError(errno) (a held mutex gives
  // 0x8000000B). The time-out is not used.
  int TryWait(std::uint32_t timeout);
  int Release();
  // Removes the semaphore set from the system: 0 or HResultFromError(errno).
  int Destroy();

  int GetId() const noexcept { return m_nSemId; }

 private:
  CHandle m_handle;
  int m_nSemId;
};

}  // namespace KRW

#endif
