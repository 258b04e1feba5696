// The library's function list.
#ifndef KAVRO_P11_FUNCTIONS_H
#define KAVRO_P11_FUNCTIONS_H

#include <vector>

#include "KavroP11.h"
#include "KeyOfSlot.h"
#include "ObjectList.h"
#include "SessionTable.h"

namespace P11 {

// Version 1.0, the 68 standard entries, then C_SignPKCS7, C_Base64Encode, C_Base64Decode.
extern const CK_FUNCTION_LIST_EX g_FunctionList;

// A data object or secret key made in the library's list and, as a token object, stored on the
// key (a secret key always in the private object file); nothing stays when a step fails. Callers
// hold the key's store lock (P11::CTokenLock), not the library lock.
CK_RV CreateInLibrary(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                      CK_ATTRIBUTE* tmpl, CK_ULONG count, bool token, bool isPrivate,
                      CK_OBJECT_HANDLE* handle);

// After a session object was made without the library lock: when the session has closed
// meanwhile, its session objects go (as its close would have taken them) and true is returned.
bool DropIfSessionClosed(CK_SLOT_ID slot, CK_SESSION_HANDLE session);

// Before a call on object h of the session (callers hold no lock of this library): a stored
// object of either list on the session's key is made what the key holds now. The object API's
// cache of the object's kind (and of the public kind) is read again when the key's store was
// written since it was read (P11T_FIND_REFRESH_*: one exchange with the daemon, no key
// connection, when it was not), and this library's copies of stored objects follow it: the same
// object under its handle with another process's change, and none once another process deleted
// it. The object API forgets a slot's stored objects when its cache is dropped (a key pair made,
// a logout); their handles name the same entries once the slot is read again: a handle of that
// form which the object API does not hold has its slot read again. Only the slot of the
// session's key is read: a handle of another slot is left to the lookup that follows. The read's
// failure; CKR_OK when none was needed.
// refresh false: only what the object API forgot is read again (a call that checks the object on
// the key itself: a change or a destruction).
CK_RV ReacquireObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, bool refresh = true);

// Private objects, their values and their use go to sessions that see them: one the user logged
// in (C_Login, until the logout), and the shared session while this process holds the user's PIN
// of the slot's key (the bank plug-in verifies it through the token layer), until a logout ends
// that hold. Every function taking an object handle checks it; to any other session a private
// object is unknown (CKR_OBJECT_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID for a key an operation
// starts with).
//
// Whether this process holds the user's PIN of the slot's key (KAVROT_PARAM_PIN_HELD: the
// daemon's cached PIN is the one this process verified; no key command). Callers hold no lock of
// this library.
bool HoldsUserPin(CK_SLOT_ID slot);
// Whether object h belongs to the key of the slot (under the library lock): an object of the
// library's list by its slot, a stored object of the object API by the slot of its handle; the
// object API's session objects are held in the process, on no key. Every function taking an
// object handle refuses one of another key than its session's, as it refuses an unknown one: a
// call works on its session's key alone (and holds one key's store lock at a time).
bool OfSlot(CK_SLOT_ID slot, CK_OBJECT_HANDLE h);
// OfSlot, taking the library lock itself.
bool ObjectOfSlot(CK_SLOT_ID slot, CK_OBJECT_HANDLE h);
// Before an operation starts with key h (a key of either list stored on the key of the session's
// slot): whether the key still holds the object h was given for, its record read and compared
// over one connection (KavroTokenStore.h), so that no operation reaches another process's object
// that took its entry. CKR_OK, also for a key held in the process only; CKR_KEY_HANDLE_INVALID
// when the entry holds another object or none (this library's object for it goes); else the
// read's mapped code. Callers hold no lock of this library.
CK_RV CheckStoredKey(CK_SLOT_ID slot, CK_OBJECT_HANDLE h);
// The object API's handle of the stored object a library object stands for (its entry and the
// handle generation it was stored or read with).
CK_OBJECT_HANDLE StoredObjectHandle(const CK_OBJECT_OBJECT& o);
// Whether object h of either list is private (it takes the library lock itself).
bool PrivateObject(CK_OBJECT_HANDLE h);
// Asked before the library lock is taken for a call on object h: for a shared session that is
// not logged in, whether this process holds the user's PIN (asked only when h is private); false
// otherwise.
bool SharedHold(const SessionView& view, CK_OBJECT_HANDLE h);
// Under the library lock: whether session s may have object h (held: SharedHold's answer).
bool MayUse(const CK_SESSION_OBJECT& s, CK_OBJECT_HANDLE h, bool held);
// True when the object API had forgotten the stored object h of the session's key, and holds it
// again once its slot is read again (callers hold no lock of this library).
bool RegainObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h);

// The value of one attribute of an object of either list (the library's own or the object
// API's); false when the object or the attribute is unknown. Callers hold the library lock
// (and have called ReacquireObject without it).
bool ObjectAttribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE>* value);

// Runs call, a step on object h of the session that answers a CK_RV, once ReacquireObject read
// again what the object API forgot. Another thread may drop the object API's cache meanwhile (a
// refresh of the slot's objects): a call that then finds the handle unknown is made again once the
// slot is read again, a few times at most, so that a valid object's call answers as it would
// alone. refresh: as ReacquireObject's. Callers hold no lock of this library.
template <typename F>
CK_RV OnObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, F&& call, bool refresh = true) {
  constexpr int kAttempts = 4;
  if (const CK_RV loaded = ReacquireObject(session, h, refresh); loaded != CKR_OK) return loaded;
  for (int attempt = 1;; ++attempt) {
    const CK_RV rv = call();
    if ((rv != CKR_OBJECT_HANDLE_INVALID && rv != CKR_KEY_HANDLE_INVALID) || attempt == kAttempts ||
        !RegainObject(session, h))
      return rv;
  }
}

}  // namespace P11

#endif
