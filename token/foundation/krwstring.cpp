// Character traits and string formatting.
#include "krwstring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "krwapi.h"
#include "krwtrace.h"

namespace KRW {

int ChTraitsCRT<char>::Format(char* buffer, std::size_t size, const char* format, va_list args) {
  if (size == 0) return 0;
  int n = std::vsnprintf(buffer, size, format, args);
  if (n < 0) {
    buffer[0] = '\0';
    return -1;
  }
  return static_cast<std::size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

int ChTraitsCRT<char>::GetFormattedLength(const char* format, va_list args) {
  return std::vsnprintf(nullptr, 0, format, args);
}

int ChTraitsCRT<char>::StringCompare(const char* a, const char* b) {
  return std::strcmp(a, b == nullptr ? "" : b);
}

int ChTraitsEx<char>::FormatN(char* buffer, std::size_t size, const char* format, va_list args) {
  int n = Format(buffer, size, format, args);
  return n < 0 ? 0 : n;
}

int ChTraitsEx<char>::FormatNP(char* buffer, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatN(buffer, size, format, args);
  va_end(args);
  return n;
}

char* ChTraitsEx<char>::StringCat(char* dst, std::size_t size, const char* src) {
  std::size_t used = strnlen(dst, size);
  if (used + 1 >= size || src == nullptr) return dst;
  std::size_t room = size - used - 1;
  std::size_t n = strnlen(src, room);
  std::memcpy(dst + used, src, n);
  dst[used + n] = '\0';
  return dst;
}

void ChTraitsEx<char>::SOutputDebugString(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

const char* ChTraitsEx<char>::SPathFindFileName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

std::FILE* ChTraitsEx<char>::SOpenFileAlways(const char* path) {
  // Never through a symbolic link, never a FIFO or device planted in place of the log, modes set
  // on the descriptor: the logs live in /tmp, where anyone can plant a name.
  const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  bool fresh = true;
  int fd = ::open(path, flags | O_CREAT | O_EXCL, 0666);
  if (fd < 0 && errno == EEXIST) {
    fresh = false;
    fd = ::open(path, flags);
  }
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  if (!fresh && st.st_size > KRW_TRACE_MAX_FILE_SIZE) {
    if (::ftruncate(fd, 0) != 0) {
      ::close(fd);
      return nullptr;
    }
    fresh = true;
  }
  // A created or emptied log is opened to every local user whatever the umask; a log owned by
  // someone else keeps its mode (fchmod then fails, which is harmless).
  if (fresh) (void)::fchmod(fd, 0666);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  std::FILE* stream = ::fdopen(fd, "a+b");
  if (stream == nullptr) ::close(fd);
  return stream;
}

int CSimpleStringT<char>::StringLength(const char* p) {
  std::size_t n = API::SafeStringLength(p);
  if (n > static_cast<std::size_t>(INT_MAX)) KrwThrow(KRW_E_INVALIDARG);
  return static_cast<int>(n);
}

void KrwFormatInto(CSimpleStringT<char>& target, const char* format, va_list args) {
  if (format == nullptr) KrwThrow(KRW_E_INVALIDARG);
  // Format into separate storage first: the arguments may point into the target itself.
  char local[KRW_TRACE_PART_SIZE];
  va_list measure;
  va_copy(measure, args);
  int n = std::vsnprintf(local, sizeof(local), format, measure);
  va_end(measure);
  if (n < 0) KrwThrow(KRW_E_INVALIDARG);
  if (static_cast<std::size_t>(n) < sizeof(local)) {
    target.SetString(local, n);
    return;
  }
  if (n == INT_MAX) KrwThrow(KRW_E_OUTOFMEMORY);
  CBufferT<char> wide;
  char* storage = wide.GetBuffer(n, 0);
  va_list again;
  va_copy(again, args);
  std::vsnprintf(storage, static_cast<std::size_t>(n) + 1, format, again);
  va_end(again);
  wide.ReleaseBufferSetLength(n, 0);
  target.SetString(wide.GetCBuffer(), n);
}

}  // namespace KRW
