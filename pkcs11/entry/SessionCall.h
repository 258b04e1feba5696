// The common start of a session's C_* function: the initialisation test, the library lock and
// the session lookup.
#ifndef KAVRO_P11_SESSION_CALL_H
#define KAVRO_P11_SESSION_CALL_H

#include <mutex>

#include "P11Frame.h"
#include "SessionTable.h"

namespace P11 {

// body(session) under the library lock; CKR_CRYPTOKI_NOT_INITIALIZED or
// CKR_SESSION_HANDLE_INVALID before it.
template <typename F>
CK_RV InSession(CK_SESSION_HANDLE h, F&& body) {
  if (!Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::lock_guard<std::recursive_mutex> lock(LibraryMutex());
  CK_SESSION_OBJECT* s = m_SessionList.Find(h);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  return body(*s);
}

}  // namespace P11

#endif
