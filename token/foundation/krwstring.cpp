// Character traits and string formatting.
#include "krwstring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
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

int ChTraitsCRT<char>::SafeStringLen(const char* text) {
  return CSimpleStringT<char>::StringLength(text);
}

const char* ChTraitsCRT<char>::StringFindString(const char* text, const char* pattern) {
  return std::strstr(text, pattern);
}

char* ChTraitsCRT<char>::StringFindString(char* text, const char* pattern) {
  return std::strstr(text, pattern);
}

int ChTraitsCRT<char>::StringCompareIgnore(const char* a, const char* b) {
  CTempStrBuff first(a, -1);
  CTempStrBuff second(b, -1);
  char* x = first;
  char* y = second;
  return std::strcmp(x == nullptr ? "" : StringUppercase(x), y == nullptr ? "" : StringUppercase(y));
}

char* ChTraitsCRT<char>::StringUppercase(char* text) {
  for (char* p = text; p != nullptr && *p != '\0'; ++p) {
    *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  return text;
}

bool ChTraitsCRT<char>::IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

CTempStrBuff::CTempStrBuff(const char* text, int length) : m_psz(nullptr) {
  std::size_t n;
  if (length >= 0) {
    n = static_cast<std::size_t>(length);
  } else if (text != nullptr) {
    n = std::strlen(text);
  } else {
    return;
  }
  m_psz = static_cast<char*>(_krwMemoryManager->Allocate(n + 1));
  if (m_psz == nullptr) KrwThrow(KRW_E_OUTOFMEMORY);
  if (text != nullptr) {
    std::memcpy(m_psz, text, n);
  } else {
    std::memset(m_psz, 0, n);
  }
  m_psz[n] = '\0';
}

CTempStrBuff::~CTempStrBuff() {
  if (m_psz != nullptr) _krwMemoryManager->Free(m_psz);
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

namespace {

// Opens path for appending: never through a symbolic link, never a FIFO, device or hard link
// planted in place of the file (the logs live in /tmp, where anyone can plant a name). A new
// file is created with mode 0666 less the umask; *fresh tells whether it was created now. -1 on
// failure.
int OpenAppendDescriptor(const char* path, bool* fresh, struct stat* st) {
  const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  *fresh = true;
  int fd = ::open(path, flags | O_CREAT | O_EXCL, 0666);
  if (fd < 0 && errno == EEXIST) {
    *fresh = false;
    fd = ::open(path, flags);
  }
  if (fd < 0) return -1;
  // A second link is a name planted for another file (a hard link made by someone else): it is
  // neither appended to nor emptied.
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Blocking writes again on a descriptor opened without waiting.
void BlockingWrites(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK) != 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// A stream over an append descriptor (blocking writes again); null on failure, fd then closed.
std::FILE* AppendStream(int fd) {
  BlockingWrites(fd);
  std::FILE* stream = ::fdopen(fd, "a+b");
  if (stream == nullptr) ::close(fd);
  return stream;
}

}  // namespace

int ChTraitsEx<char>::SOpenLogDescriptor(const char* path, struct stat* st) {
  bool fresh = true;
  const int fd = OpenAppendDescriptor(path, &fresh, st);
  if (fd < 0) return -1;
  if (!fresh && st->st_size > KRW_TRACE_MAX_FILE_SIZE) {
    if (::ftruncate(fd, 0) != 0) {
      ::close(fd);
      return -1;
    }
    st->st_size = 0;
    fresh = true;
  }
  // A created or emptied log is opened to every local user whatever the umask; a log owned by
  // someone else keeps its mode (fchmod then fails, which is harmless).
  if (fresh) (void)::fchmod(fd, 0666);
  BlockingWrites(fd);
  return fd;
}

std::FILE* ChTraitsEx<char>::SOpenFileAlways(const char* path) {
  struct stat st {};
  const int fd = SOpenLogDescriptor(path, &st);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, "a+b");
  if (stream == nullptr) ::close(fd);
  return stream;
}

std::FILE* ChTraitsEx<char>::SOpenFileAppend(const char* path) {
  bool fresh = true;
  struct stat st {};
  int fd = OpenAppendDescriptor(path, &fresh, &st);
  return fd < 0 ? nullptr : AppendStream(fd);
}

int CSimpleStringT<char>::StringLength(const char* p) {
  std::size_t n = API::SafeStringLength(p);
  if (n > static_cast<std::size_t>(INT_MAX)) KrwThrow(KRW_E_INVALIDARG);
  return static_cast<int>(n);
}

void CSimpleStringT<char>::ReleaseBuffer(int n) {
  if (n == -1) {
    n = static_cast<int>(strnlen(m_buffer.GetCBuffer(), static_cast<std::size_t>(GetAllocLength())));
  }
  ReleaseBufferSetLength(n);
}

int KrwReplaceInto(CSimpleStringT<char>& target, const char* from, const char* to) {
  const std::size_t fromLength = from == nullptr ? 0 : std::strlen(from);
  if (fromLength == 0) return 0;
  const std::size_t toLength = to == nullptr ? 0 : std::strlen(to);
  const char* text = target.GetString();
  const std::size_t length = static_cast<std::size_t>(target.GetLength());

  // Count first: nothing changes when there is no occurrence. The pieces are the NUL-separated
  // texts of the buffer; the last one ends at the terminator behind the content.
  std::size_t count = 0;
  for (std::size_t at = 0; at < length;) {
    for (const char* hit = std::strstr(text + at, from); hit != nullptr;
         hit = std::strstr(hit + fromLength, from)) {
      ++count;
    }
    at += std::strlen(text + at) + 1;
  }
  if (count == 0) return 0;
  const long long grown = static_cast<long long>(length) +
                          static_cast<long long>(count) *
                              (static_cast<long long>(toLength) - static_cast<long long>(fromLength));
  if (count > static_cast<std::size_t>(INT_MAX) || grown > INT_MAX) KrwThrow(KRW_E_OUTOFMEMORY);

  // Built apart and handed over whole: to may point into the target itself.
  CBufferT<char> result;
  char* out = result.GetBuffer(static_cast<int>(grown), 0);
  for (std::size_t at = 0; at < length;) {
    const char* piece = text + at;
    const std::size_t pieceLength = std::strlen(piece);
    const char* rest = piece;
    for (const char* hit = std::strstr(rest, from); hit != nullptr; hit = std::strstr(rest, from)) {
      std::memcpy(out, rest, static_cast<std::size_t>(hit - rest));
      out += hit - rest;
      if (toLength != 0) std::memcpy(out, to, toLength);
      out += toLength;
      rest = hit + fromLength;
    }
    const std::size_t tail = pieceLength - static_cast<std::size_t>(rest - piece);
    std::memcpy(out, rest, tail);
    out += tail;
    at += pieceLength;
    if (at < length) *out++ = '\0';  // the NUL between two pieces
    ++at;
  }
  result.ReleaseBufferSetLength(static_cast<int>(grown), 0);
  target.SetString(result.GetCBuffer(), result.GetLength());
  return static_cast<int>(count);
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
