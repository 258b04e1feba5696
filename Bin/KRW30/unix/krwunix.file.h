// A stdio file holder and an fcntl write lock.
#ifndef KRW_UNIX_FILE_H
#define KRW_UNIX_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "krwbuffer.h"
#include "unix/krwunix.sync.h"

namespace KRW {

// Creation flag: open an existing file only.
enum : std::uint32_t { KRW_FILE_OPEN_EXISTING = 0x20000, KRW_FILE_OPEN_ALWAYS = 0x10000 };

class CFile {
 public:
  CFile() noexcept = default;
  ~CFile() { CloseSelf(); }
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  // Opens path for reading and writing ("rb+"); when it is missing and creation lacks
  // KRW_FILE_OPEN_EXISTING, creates it ("wb+"). 0, or KRW_E_FAIL when no stream was obtained.
  // Only the path and the creation flags are used.
  int Create(const char* path, std::uint32_t access, std::uint32_t share, std::uint32_t creation,
             std::uint32_t attributes, void* security, void* templateFile);
  // Opens an existing regular file for reading only ("rb"); never creates. 0 or KRW_E_FAIL.
  int OpenRead(const char* path);
  // Closes the stream when one is held; returns 0.
  int CloseSelf();
  // Reads exactly length bytes: 0 when all arrived, else KRW_E_FAIL.
  int Read(void* buffer, unsigned int length);
  // The file's size (seeks to the end and back to the current position): 0, or KRW_E_FAIL when
  // there is no stream or a position cannot be read or restored.
  int GetSize(unsigned long long& size) const;
  std::FILE* GetStream() const noexcept { return static_cast<std::FILE*>(m_handle.Get()); }

 private:
  CHandle m_handle;
};

// Whole files.
template <typename CharT>
struct FileHelperT;

template <>
struct FileHelperT<char> {
  // Reads the whole of an existing file (opened read-only, never created) into data. False, and
  // data unchanged, when it cannot be opened or not every byte could be read.
  static bool GetAllData(const char* path, CBufferT<unsigned char>& data);
};

}  // namespace KRW

namespace FL {

// Lock types of Lock_Set and answers of Lock_Get.
enum : int {
  FL_LOCK_READ = 0,
  FL_LOCK_WRITE = 1,
  FL_LOCK_UNLOCK = 2,
  FL_FREE = 0,
  FL_WRITE_LOCKED = 3,
  FL_READ_LOCKED = 4,
  FL_QUERY_FAILED = -1,
};

// fcntl record locks over a whole file.
class CFileLock {
 public:
  // F_SETLK of the given type (0 read, 1 write, 2 unlock) over the whole file: 0, or 1 on failure
  // (errno tells why).
  int Lock_Set(int descriptor, int type);
  // Who would block a write lock over the whole file: 3 (a write lock) or 4 (a read lock) with the
  // holder's process id in pid, 0 when the file is free, -1 when the query itself fails (pid 0,
  // errno tells why).
  int Lock_Get(int descriptor, pid_t* pid);
};

}  // namespace FL

#endif
