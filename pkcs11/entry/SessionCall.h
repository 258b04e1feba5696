// The common start of a session's C_* function: the initialisation test, the library lock, the
// session lookup with its key's check, and the call's key work bound to that key (KeyOfSlot.h).
#ifndef KAVRO_P11_SESSION_CALL_H
#define KAVRO_P11_SESSION_CALL_H

#include <mutex>

#include "KeyOfSlot.h"
#include "P11Frame.h"
#include "SessionTable.h"

namespace P11 {

// body(session) under the library lock; CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID
// or CKR_DEVICE_REMOVED (the session's key has left its slot) before it.
template <typename F>
CK_RV InSession(CK_SESSION_HANDLE h, F&& body) {
  if (!Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::lock_guard<std::recursive_mutex> lock(LibraryMutex());
  CKeyBinding binding;
  CK_SESSION_OBJECT* s = nullptr;
  const CK_RV rv = CheckedSession(h, binding, &s);
  if (rv != CKR_OK) return rv;
  return body(*s);
}

}  // namespace P11

#endif
