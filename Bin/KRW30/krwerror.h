// Result codes of the foundation library and the exception that carries them.
//
// Inside the library every failure travels as a KRW::CKrwException holding a 32-bit code; at a
// library's border the code is returned. KrwThrow is the one way the library raises an error.
#ifndef KRW_ERROR_H
#define KRW_ERROR_H

#include <cstdint>

namespace KRW {

// Codes the foundation library itself raises or returns.
enum : std::uint32_t {
  KRW_S_OK = 0,
  KRW_E_FAIL = 0x80004005u,          // a named mutex, file or trace file cannot be created/opened
  KRW_E_THREAD_STARTED = 0x80000002u,  // a thread object started twice
  KRW_E_INVALIDARG = 0x80070057u,    // bad argument (length, index, null source, null format)
  KRW_E_OUTOFMEMORY = 0x8007000Eu,   // a block, node block or array that cannot be allocated
  KRW_E_INVALIDDATA = 0x8007000Du,   // malformed data (TLV items)
};

// The library's exception: a code and nothing else. Thrown and caught by value.
class CKrwException {
 public:
  explicit CKrwException(int code) noexcept : m_nCode(code) {}
  operator int() const noexcept { return m_nCode; }
  int GetCode() const noexcept { return m_nCode; }
  std::uint32_t GetUCode() const noexcept { return static_cast<std::uint32_t>(m_nCode); }

 private:
  int m_nCode;
};

// Throws a CKrwException carrying code.
[[noreturn]] void KrwThrow(int code);
[[noreturn]] inline void KrwThrow(std::uint32_t code) { KrwThrow(static_cast<int>(code)); }

}  // namespace KRW

#endif
