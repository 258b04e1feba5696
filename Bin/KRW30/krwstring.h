// Character traits and the system's string type KRW::CStringT (alias KRW::CString).
//
// A string is a copy-on-write character buffer (krwbuffer.h) whose storage is always
// NUL-terminated. Not thread-safe, like every buffer.
#ifndef KRW_STRING_H
#define KRW_STRING_H

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "krwbuffer.h"

namespace KRW {

template <typename CharT>
struct ChTraitsCRT;

template <>
struct ChTraitsCRT<char> {
  // Formats into buffer of size characters (terminator included); returns the length produced,
  // cut to size - 1, or -1 on an encoding error.
  static int Format(char* buffer, std::size_t size, const char* format, va_list args);
  // The number of characters the formatting produces (terminator not counted), -1 on error.
  static int GetFormattedLength(const char* format, va_list args);
  static int StringCompare(const char* a, const char* b);

  // strlen; 0 for null.
  static int SafeStringLen(const char* text);
  // strstr: the first occurrence of pattern in text, or null.
  static const char* StringFindString(const char* text, const char* pattern);
  static char* StringFindString(char* text, const char* pattern);
  // strcmp of upper-cased copies of both texts (a null text compares as the empty text).
  static int StringCompareIgnore(const char* a, const char* b);
  // Every byte up to the NUL through the system library's toupper, in place; returns text.
  static char* StringUppercase(char* text);
  static bool IsSpace(char c);
  // The next character (one byte: the system's strings are single-byte).
  static const char* CharNext(const char* p) { return p + 1; }
};

// A NUL-terminated copy of a text for one expression or block, from KRW::_krwMemoryManager.
class CTempStrBuff {
 public:
  // length below 0 takes the whole text; a null text with length below 0 makes no copy (null),
  // with length 0 or more a copy of that many zero bytes. Throws KRW_E_OUTOFMEMORY.
  CTempStrBuff(const char* text, int length);
  ~CTempStrBuff();
  CTempStrBuff(const CTempStrBuff&) = delete;
  CTempStrBuff& operator=(const CTempStrBuff&) = delete;

  operator char*() noexcept { return m_psz; }
  operator const char*() const noexcept { return m_psz; }

 private:
  char* m_psz;
};

template <typename CharT>
struct ChTraitsEx;

template <>
struct ChTraitsEx<char> : ChTraitsCRT<char> {
  // Format into at most size bytes (terminator included); return the length written.
  static int FormatN(char* buffer, std::size_t size, const char* format, va_list args);
  static int FormatNP(char* buffer, std::size_t size, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // Appends src behind the string in dst, never writing more than size bytes in all.
  static char* StringCat(char* dst, std::size_t size, const char* src);

  // Trace output (krwtrace.h): the text unchanged on standard output.
  static void SOutputDebugString(const char* text);
  // The part of the path after its last '/' (the whole path when it has none).
  static const char* SPathFindFileName(const char* path);
  // Opens a log file for appending: created with mode 0666, emptied past 100 MiB, never through
  // a symbolic link and only when it is a regular file with no other link. Null when it cannot
  // be opened.
  static std::FILE* SOpenFileAlways(const char* path);
  // The same as a descriptor for appending with blocking writes, and the file's status after
  // any emptying (what the trace writer compares the path with before each line); -1 when the
  // log cannot be opened.
  static int SOpenLogDescriptor(const char* path, struct stat* st);
  // Opens a plain log for appending with the same care, but leaves its mode to the umask and
  // never empties it. Null when it cannot be opened.
  static std::FILE* SOpenFileAppend(const char* path);
};

template <typename CharT, class ChTraits>
struct StrTraitKRW : ChTraits {
  static IKrwBufferMgr* GetDefaultManager() noexcept { return _krwBufferManager; }
};

template <typename BaseType>
class CSimpleStringT;

template <>
class CSimpleStringT<char> {
 public:
  explicit CSimpleStringT(IKrwBufferMgr* mgr) : m_buffer(mgr) {}
  CSimpleStringT(const char* p, IKrwBufferMgr* mgr) : m_buffer(mgr) { SetString(p); }
  // The first n characters of p, embedded NULs kept.
  CSimpleStringT(const char* p, int n, IKrwBufferMgr* mgr) : m_buffer(p, n, mgr) {}
  CSimpleStringT(const CSimpleStringT& other) = default;
  ~CSimpleStringT() = default;

  CSimpleStringT& operator=(const CSimpleStringT& other) {
    m_buffer = other.m_buffer;
    return *this;
  }
  CSimpleStringT& operator=(const char* p) {
    SetString(p);
    return *this;
  }

  void SetString(const char* p) { SetString(p, StringLength(p)); }
  void SetString(const char* p, int n) { m_buffer.SetCBuffer(p, n); }
  void Append(const char* p) { m_buffer.Append(p, StringLength(p)); }
  void Append(const char* p, int n) { m_buffer.Append(p, n); }
  // Safe with this very string as other.
  void Append(const CSimpleStringT& other) { m_buffer.Append(other.GetString(), other.GetLength()); }
  static int StringLength(const char* p);

  const char* GetString() const noexcept { return m_buffer.GetCBuffer(); }
  operator const char*() const noexcept { return m_buffer.GetCBuffer(); }
  int GetLength() const noexcept { return m_buffer.GetLength(); }
  int GetAllocLength() const noexcept { return m_buffer.GetAllocLength(); }
  bool IsEmpty() const noexcept { return m_buffer.GetLength() == 0; }
  void Empty() { m_buffer.Empty(); }
  CBufferData* GetData() const noexcept { return m_buffer.GetData(); }

  char* GetBuffer() { return m_buffer.GetBuffer(); }
  char* GetBuffer(int n) { return m_buffer.GetBuffer(n, 0); }
  char* GetBufferSetLength(int n) { return m_buffer.GetBufferSetLength(n, 0); }
  void ReleaseBufferSetLength(int n) { m_buffer.ReleaseBufferSetLength(n, 0); }
  // Ends writing through GetBuffer: n characters, or with -1 the text up to its first NUL.
  void ReleaseBuffer(int n = -1);
  void SetLength(int n) { m_buffer.SetLength(n); }
  void Truncate(int n) { m_buffer.Truncate(n); }
  IKrwBufferMgr* GetManager() const { return m_buffer.GetManager(); }

  // The character at index; the length itself gives the terminating NUL. KRW_E_INVALIDARG below
  // 0 or beyond the length.
  char operator[](int index) const { return m_buffer.GetAt(index); }
  char GetAt(int index) const { return m_buffer.GetAt(index); }

 protected:
  CSimpleBufferT<char> m_buffer;
};

template <typename BaseType, class StringTraits>
class CStringT;

template <class StringTraits>
class CStringT<char, StringTraits> : public CSimpleStringT<char> {
 public:
  CStringT() : CSimpleStringT<char>(StringTraits::GetDefaultManager()) {}
  CStringT(const char* p)  // NOLINT: implicit like the character pointer it stands for
      : CSimpleStringT<char>(p, StringTraits::GetDefaultManager()) {}
  CStringT(const char* p, int n) : CSimpleStringT<char>(StringTraits::GetDefaultManager()) {
    SetString(p, n);
  }
  CStringT(const char* p, int n, IKrwBufferMgr* mgr) : CSimpleStringT<char>(p, n, mgr) {}
  CStringT(const CStringT& other) = default;

  CStringT& operator=(const CStringT& other) {
    CSimpleStringT<char>::operator=(other);
    return *this;
  }
  CStringT& operator=(const char* p) {
    SetString(p);
    return *this;
  }
  CStringT& operator+=(const char* p) {
    Append(p);
    return *this;
  }
  CStringT& operator+=(const CStringT& other) {
    Append(other);
    return *this;
  }

  // strcmp of the characters with p.
  int Compare(const char* p) const { return StringTraits::StringCompare(GetString(), p); }
  // The same without regard to case (both sides upper-cased).
  int CompareNoCase(const char* p) const {
    return StringTraits::StringCompareIgnore(GetString(), p);
  }

  // Position of the first occurrence of p at or after start (the search ends at the first NUL);
  // -1 for a null p, a start below 0 or beyond the length, or no occurrence.
  int Find(const char* p, int start = 0) const {
    if (p == nullptr || start < 0 || start > GetLength()) return -1;
    const char* found = StringTraits::StringFindString(GetString() + start, p);
    return found == nullptr ? -1 : static_cast<int>(found - GetString());
  }

  // count characters from first (negative values count as 0, count is cut to what is there);
  // the whole string shares this string's block, any other part is a copy made by the manager's
  // clone.
  CStringT Mid(int first, int count) const {
    const int length = GetLength();
    if (first < 0) first = 0;
    if (count < 0) count = 0;
    if (first > length) first = length;
    if (count > length - first) count = length - first;
    if (first == 0 && count == length) return *this;
    return CStringT(GetString() + first, count, GetManager());
  }
  // The last count characters (count below 0 counts as 0); the whole string when count is not
  // below the length.
  CStringT Right(int count) const {
    const int length = GetLength();
    if (count < 0) count = 0;
    if (count >= length) return *this;
    return CStringT(GetString() + length - count, count, GetManager());
  }

  // Removes count characters at first (negative values count as 0, count is cut to what is
  // there); returns the new length.
  int Delete(int first, int count = 1) {
    const int length = GetLength();
    if (first < 0) first = 0;
    if (count < 0) count = 0;
    if (first > length) first = length;
    if (count > length - first) count = length - first;
    if (count > 0) {
      char* p = GetBuffer();
      std::memmove(p + first, p + first + count, static_cast<std::size_t>(length - first - count));
      SetLength(length - count);
    }
    return GetLength();
  }

  // Replaces every occurrence of from by to in each NUL-separated piece of the string (searching
  // on behind each replacement); returns the number replaced. A null or empty from changes
  // nothing. Throws KRW_E_OUTOFMEMORY when the result would not fit a string.
  int Replace(const char* from, const char* to);

  // Every character through the system library's toupper.
  CStringT& MakeUpper() {
    const int length = GetLength();
    if (length == 0) return *this;
    char* p = GetBuffer();
    for (int i = 0; i < length; ++i) {
      p[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[i])));
    }
    return *this;
  }
  // Drops the white space that ends the text; the scan stops at the first NUL, so white space
  // in front of an embedded NUL is dropped together with everything behind it, and a text that
  // ends at an embedded NUL after other characters keeps its length.
  CStringT& TrimRight() {
    const char* begin = GetString();
    const char* run = nullptr;  // start of the current run of white space
    for (const char* p = begin; *p != '\0'; p = StringTraits::CharNext(p)) {
      if (StringTraits::IsSpace(*p)) {
        if (run == nullptr) run = p;
      } else {
        run = nullptr;
      }
    }
    if (run != nullptr) Truncate(static_cast<int>(run - begin));
    return *this;
  }
  bool operator==(const char* p) const { return Compare(p) == 0; }
  bool operator!=(const char* p) const { return Compare(p) != 0; }

  // printf-style formatting that replaces the content; a null format throws KRW_E_INVALIDARG.
  // Any length works, and the arguments may point into this string itself.
  [[gnu::format(printf, 2, 3)]] void Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    try {
      FormatV(format, args);
    } catch (...) {
      va_end(args);
      throw;
    }
    va_end(args);
  }
  void FormatV(const char* format, va_list args);
};

// The system's string type.
typedef CStringT<char, StrTraitKRW<char, ChTraitsEx<char> > > CString;

// Formats into a fresh block of characters and hands it to the string (used by FormatV).
void KrwFormatInto(CSimpleStringT<char>& target, const char* format, va_list args);

template <class StringTraits>
void CStringT<char, StringTraits>::FormatV(const char* format, va_list args) {
  KrwFormatInto(*this, format, args);
}

// The content of target with every occurrence of from replaced by to (see CStringT::Replace);
// returns the number replaced, target unchanged when there is none.
int KrwReplaceInto(CSimpleStringT<char>& target, const char* from, const char* to);

template <class StringTraits>
int CStringT<char, StringTraits>::Replace(const char* from, const char* to) {
  return KrwReplaceInto(*this, from, to);
}

}  // namespace KRW

#endif
