// The library's function list.
#ifndef KAVRO_P11_FUNCTIONS_H
#define KAVRO_P11_FUNCTIONS_H

#include <vector>

#include "KavroP11.h"

namespace P11 {

// Version 1.0, the 68 standard entries, then C_SignPKCS7, C_Base64Encode, C_Base64Decode.
extern const CK_FUNCTION_LIST_EX g_FunctionList;

// A data object or secret key made in the library's list and, as a token object, stored on the
// key (a secret key always in the private object file); nothing stays when a step fails. Callers
// hold the key's lock (P11::KeyMutex), not the library lock.
CK_RV CreateInLibrary(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                      CK_ATTRIBUTE* tmpl, CK_ULONG count, bool token, bool isPrivate,
                      CK_OBJECT_HANDLE* handle);

// After a session object was made without the library lock: when the session has closed
// meanwhile, its session objects go (as its close would have taken them) and true is returned.
bool DropIfSessionClosed(CK_SLOT_ID slot, CK_SESSION_HANDLE session);

// The object API forgets a slot's stored objects when its cache is dropped (a key pair made, a
// logout); their handles name the same entries once the slot is read again. A handle of that
// form which the object API does not hold has its slot read again (from the key: callers hold
// no lock of this library). Only the slot of the session's key is read: a handle of another slot
// is left to the lookup that follows. The read's failure; CKR_OK when none was needed.
CK_RV ReacquireObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h);

// The value of one attribute of an object of either list (the library's own or the object
// API's); false when the object or the attribute is unknown. Callers hold the library lock
// (and have called ReacquireObject without it).
bool ObjectAttribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE>* value);

}  // namespace P11

#endif
