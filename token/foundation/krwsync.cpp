// Critical sections and named mutexes over System V semaphores.
#include "unix/krwunix.sync.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

#include "KavroPaths.h"
#include "krwapi.h"
#include "krwerror.h"
#include "krwtrace.h"

namespace KRW {

CCriticalSection::~CCriticalSection() { pthread_mutex_destroy(&m_mutex); }
void CCriticalSection::Enter() noexcept { pthread_mutex_lock(&m_mutex); }
void CCriticalSection::Leave() noexcept { pthread_mutex_unlock(&m_mutex); }

void CHandle::Close() noexcept {
  if (m_h == nullptr) return;
  API::CloseHandle(m_h);
  m_h = nullptr;
}

namespace {

const int kSemMode = 0666;
const int kInitWaitTries = 3;

void TraceErrno(const char* format) {
  int e = errno;
  CTraceFileAndLineInfo(__FILE__, __LINE__)(krwTraceGeneral, KRW_TRACE_LEVEL_ERROR, format,
                                            static_cast<unsigned int>(e));
  errno = e;
}

// Whether some process has operated on the set (a semop sets the time of the last semop).
// -1 when the status cannot be read.
int InUse(int id) {
  struct semid_ds ds {};
  if (semctl(id, 0, IPC_STAT, &ds) != 0) return -1;
  return ds.sem_otime != 0 ? 1 : 0;
}

void SetValue(int id, int value) {
  if (semctl(id, 0, SETVAL, value) != 0) TraceErrno("semctl 0x%x\n");
}

}  // namespace

std::uint16_t SyncTraits<char>::CalcCRC16(const char* name) {
  std::uint16_t crc = 0;
  for (const char* p = name; p != nullptr && *p != '\0'; ++p) {
    unsigned int c = static_cast<unsigned char>(*p);
    for (int bit = 0; bit < 8; ++bit, c >>= 1) {
      if ((c ^ crc) & 1) {
        crc = static_cast<std::uint16_t>((crc >> 1) ^ 0xA001);
      } else {
        crc = static_cast<std::uint16_t>(crc >> 1);
      }
    }
  }
  return crc;
}

int SyncTraits<char>::KeyOf(const char* name) {
  return static_cast<int>((static_cast<std::uint32_t>(KAVRO_USB_VENDOR_ID) << 16) +
                          CalcCRC16(name));
}

int SyncTraits<char>::SCreateMutex(void* attributes, bool, const char* name) {
  return SCreateSemaphore(attributes, 1, 1, name);
}

int SyncTraits<char>::SCreateSemaphore(void*, int initialValue, int count, const char* name) {
  const key_t key = KeyOf(name);
  int id = semget(key, count, IPC_CREAT | IPC_EXCL | kSemMode);
  if (id >= 0) {
    SetValue(id, initialValue);
    return id;
  }
  if (errno != EEXIST) {
    TraceErrno("semget 0x%x\n");
    return -1;
  }
  // Another process created the set: wait until it is initialised (someone operated on it).
  id = semget(key, count, IPC_CREAT | kSemMode);
  if (id < 0) {
    TraceErrno("semget 0x%x\n");
    return -1;
  }
  for (int i = 0; i < kInitWaitTries; ++i) {
    int used = InUse(id);
    if (used != 0) return id;  // in use, or its status cannot be read
    sleep(1);
  }
  // Still untouched after about three seconds: its creator never set it up. Look once more right
  // before setting the value, so that a holder who arrived during the last wait keeps it.
  if (InUse(id) == 0) SetValue(id, initialValue);
  return id;
}

int SyncTraits<char>::SOpenMutex(std::uint32_t access, bool inherit, const char* name) {
  return SOpenSemaphore(access, inherit, name);
}

int SyncTraits<char>::SOpenSemaphore(std::uint32_t, bool, const char* name) {
  int id = semget(KeyOf(name), 0, kSemMode);
  if (id < 0) TraceErrno("semget 0x%x\n");
  return id;
}

int SyncTraits<char>::SetSemaphoreValue(int id, int operation, int flags) {
  struct sembuf op {};
  op.sem_num = 0;
  op.sem_op = static_cast<short>(operation);
  op.sem_flg = static_cast<short>(flags);
  if (semop(id, &op, 1) == 0) return 0;
  int e = errno;
  TraceErrno("semop 0x%x\n");
  return API::HResultFromError(e);
}

int CMutexT<char>::Create(void* attributes, bool initialOwner, const char* name) {
  int id = SyncTraits<char>::SCreateMutex(attributes, initialOwner, name);
  if (id < 0) return static_cast<int>(KRW_E_FAIL);
  m_nSemId = id;
  m_handle.Attach(&m_nSemId);
  return 0;
}

int CMutexT<char>::Open(std::uint32_t access, bool inherit, const char* name) {
  int id = SyncTraits<char>::SOpenMutex(access, inherit, name);
  if (id < 0) return static_cast<int>(KRW_E_FAIL);
  m_nSemId = id;
  m_handle.Attach(&m_nSemId);
  return 0;
}

int CMutexT<char>::TryWait(std::uint32_t) {
  return SyncTraits<char>::SetSemaphoreValue(m_nSemId, -1, IPC_NOWAIT | SEM_UNDO);
}

int CMutexT<char>::Release() {
  return SyncTraits<char>::SetSemaphoreValue(m_nSemId, 1, SEM_UNDO);
}

int CMutexT<char>::Destroy() {
  if (semctl(m_nSemId, 0, IPC_RMID) != 0) return API::HResultFromError(errno);
  m_nSemId = -1;
  m_handle.Close();
  return 0;
}

}  // namespace KRW
