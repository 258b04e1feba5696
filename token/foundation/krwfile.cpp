// stdio file holder and fcntl record locks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "krwerror.h"
#include "unix/krwunix.file.h"

namespace KRW {

// Any stream already held is closed first. An existing file is opened for reading and writing.
// Only when that open fails, and creation lacks KRW_FILE_OPEN_EXISTING, is the file created or
// truncated with "wb+". The other arguments are ignored. Returns 0 or KRW_E_FAIL.
int CFile::Create(const char* path, std::uint32_t, std::uint32_t, std::uint32_t creation,
                  std::uint32_t, void*, void*) {
  CloseSelf();
  if (path == nullptr) return static_cast<int>(KRW_E_FAIL);
  std::FILE* stream = std::fopen(path, "rb+");
  if (stream == nullptr && !(creation & KRW_FILE_OPEN_EXISTING)) stream = std::fopen(path, "wb+");
  if (stream == nullptr) return static_cast<int>(KRW_E_FAIL);
  m_handle.Attach(stream);
  return 0;
}

// Only a regular file is accepted, and the stream is held only after that check passes.
int CFile::OpenRead(const char* path) {
  CloseSelf();
  if (path == nullptr) return static_cast<int>(KRW_E_FAIL);
  std::FILE* stream = std::fopen(path, "rb");
  if (stream == nullptr) return static_cast<int>(KRW_E_FAIL);
  struct stat st {};
  if (::fstat(::fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(stream);  // a directory opens for reading too, and reads as nothing
    return static_cast<int>(KRW_E_FAIL);
  }
  m_handle.Attach(stream);
  return 0;
}

// All or nothing: success needs exactly length bytes, so a short read at the end of the file fails
// even though the position has moved. A length of 0 succeeds without touching the stream, even
// with a null buffer.
int CFile::Read(void* buffer, unsigned int length) {
  std::FILE* stream = GetStream();
  if (stream == nullptr || (buffer == nullptr && length != 0)) return static_cast<int>(KRW_E_FAIL);
  if (length == 0) return 0;
  return std::fread(buffer, 1, length, stream) == length ? 0 : static_cast<int>(KRW_E_FAIL);
}

// Measures by seeking to the end and back to where the stream stood. If the seek back fails, the
// position may be left at the end.
int CFile::GetSize(unsigned long long& size) const {
  std::FILE* stream = GetStream();
  if (stream == nullptr) return static_cast<int>(KRW_E_FAIL);
  const off_t here = ::ftello(stream);
  if (here < 0 || ::fseeko(stream, 0, SEEK_END) != 0) return static_cast<int>(KRW_E_FAIL);
  const off_t end = ::ftello(stream);
  if (::fseeko(stream, here, SEEK_SET) != 0 || end < 0) return static_cast<int>(KRW_E_FAIL);
  size = static_cast<unsigned long long>(end);
  return 0;
}

bool FileHelperT<char>::GetAllData(const char* path, CBufferT<unsigned char>& data) {
  CFile file;
  unsigned long long size = 0;
  // The buffer length is an int, so files over INT_MAX bytes are refused.
  if (file.OpenRead(path) != 0 || file.GetSize(size) != 0 ||
      size > static_cast<unsigned long long>(INT_MAX)) {
    return false;
  }
  try {
    CBufferT<unsigned char> content;
    unsigned char* p = content.GetBufferSetLength(static_cast<int>(size));
    if (file.Read(p, static_cast<unsigned int>(size)) != 0) return false;
    // data is only assigned on success; on every failure it keeps its previous content.
    data = content;
    return true;
  } catch (const CKrwException&) {
    return false;  // no memory for the content
  }
}

int CFile::CloseSelf() {
  if (!m_handle.IsNull()) {
    // The stream is closed before the handle is cleared. Always returns 0.
    std::fclose(static_cast<std::FILE*>(m_handle.Get()));
    m_handle.Close();
  }
  return 0;
}

}  // namespace KRW

namespace FL {

namespace {

struct flock WholeFile(short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof(lock));
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // A length of 0 from offset 0 covers the whole file, including bytes appended after the lock is
  // taken.
  lock.l_len = 0;
  return lock;
}

}  // namespace

// F_SETLK does not wait. It returns 1 when another process holds a conflicting lock (errno from
// fcntl) or when type is unknown (EINVAL), and 0 on success.
int CFileLock::Lock_Set(int descriptor, int type) {
  short kind;
  switch (type) {
    case FL_LOCK_READ: kind = F_RDLCK; break;
    case FL_LOCK_WRITE: kind = F_WRLCK; break;
    case FL_LOCK_UNLOCK: kind = F_UNLCK; break;
    default: errno = EINVAL; return 1;
  }
  struct flock lock = WholeFile(kind);
  return fcntl(descriptor, F_SETLK, &lock) == 0 ? 0 : 1;
}

int CFileLock::Lock_Get(int descriptor, pid_t* pid) {
  // Asks whether a write lock could be taken. The calling process's own locks never conflict with
  // it, so they read as FL_FREE, and *pid is left untouched then.
  struct flock lock = WholeFile(F_WRLCK);
  if (fcntl(descriptor, F_GETLK, &lock) != 0) {
    if (pid != nullptr) *pid = 0;
    return FL_QUERY_FAILED;
  }
  if (lock.l_type == F_UNLCK) return FL_FREE;
  if (pid != nullptr) *pid = lock.l_pid;
  return lock.l_type == F_WRLCK ? FL_WRITE_LOCKED : FL_READ_LOCKED;
}

}  // namespace FL
