// What the C_* functions share: the error map, the function tracer and the library's state.
#ifndef KAVRO_P11_ENTRY_H
#define KAVRO_P11_ENTRY_H

#include <cstdint>

#include "KavroP11.h"
#include "P11Frame.h"

namespace P11 {

// Maps a token or object API code.
inline CK_RV Map(std::uint32_t code) noexcept {
  return X_ErrToP11ErrConvert(static_cast<std::int32_t>(code));
}

// The entry line of a C_* function at level 5 and, when it goes, its leave line: "OK" unless the
// function recorded a non-zero result (only the functions that record their last step's result).
class CFunctionTrace {
 public:
  explicit CFunctionTrace(const char* name) noexcept : m_trace(nullptr, 0, &g_P11Trace) {
    m_trace.Entry(KRW::KRW_TRACE_LEVEL_INFO, name);
  }
  CK_RV Record(CK_RV rv) noexcept {
    m_trace.SetErrorNo(static_cast<std::uint32_t>(rv));
    return rv;
  }

 private:
  KRW::CTrace m_trace;
};

// For its life, the object API's calls on objects made by the calling thread answer from its
// cache as it stands (P11T_PARAM_REFRESH_SCOPE): within a C_* function this library asks the
// cache's freshness rule itself, once and under none of its locks, where the function answers what
// the key holds (ReacquireObject before a call on an object, a search's load).
class CObjectApiScope {
 public:
  CObjectApiScope() noexcept;
  ~CObjectApiScope();
  CObjectApiScope(const CObjectApiScope&) = delete;
  CObjectApiScope& operator=(const CObjectApiScope&) = delete;
};

// The frame of a C_* function: a thrown foundation code is mapped, exhausted memory is
// CKR_HOST_MEMORY, anything else CKR_GENERAL_ERROR.
template <typename F>
CK_RV EntryCall(F&& body) noexcept {
  const CObjectApiScope scope;
  return P11Call(Map, CKR_GENERAL_ERROR, body);
}

}  // namespace P11

#define P11_TRACE(...) KRW_TRACE(g_P11Trace, KRW::KRW_TRACE_LEVEL_INFO, __VA_ARGS__)

#endif
