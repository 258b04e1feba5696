// Character traits and the system's string type KRW::CStringT (alias KRW::CString).
//
// A string is a copy-on-write character buffer (krwbuffer.h) whose storage is always
// NUL-terminated. Not thread-safe, like every buffer.
#ifndef KRW_STRING_H
#define KRW_STRING_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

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
  // a symbolic link and only when it is a regular file. Null when it cannot be opened.
  static std::FILE* SOpenFileAlways(const char* path);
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
  void SetLength(int n) { m_buffer.SetLength(n); }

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

  // strcmp of the characters with p.
  int Compare(const char* p) const { return StringTraits::StringCompare(GetString(), p); }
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

}  // namespace KRW

#endif
