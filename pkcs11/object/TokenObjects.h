// Library-side objects on the key: writing one to the key's object store, where it takes the
// handle its directory entry gives.
#ifndef KAVRO_P11_TOKEN_OBJECTS_H
#define KAVRO_P11_TOKEN_OBJECTS_H

#include <cstdint>

#include "KavroP11.h"

namespace P11 {

// Writes the library-side object *handle to the key (the private object file when isPrivate),
// marking keyPairSlot (0: none) in the directory. On success *handle becomes slot x 1000 + the
// directory entry; when the key refuses the write the object is destroyed and the key's answer
// returned; an object that cannot be encoded stays and its code is returned. Callers hold the
// key's store lock (P11::CTokenLock), not the library lock: the key is written without it.
CK_RV X1_WriteObjectAndSetIndex(CK_SLOT_ID slot, CK_OBJECT_HANDLE* handle, CK_BYTE isPrivate,
                                CK_BYTE keyPairSlot);

// Reloads the slot's stored objects of the load type the token library asks for (nothing to
// load: CKR_OK), then completes them: container-name objects and moduli. They are the objects of
// the key in the slot now (an earlier key's objects go first, KeyOfSlot.h).
CK_RV X1_LoadTokenObjectst(CK_SLOT_ID slot);
// A container-name data object for each public key's container that has none yet.
CK_RV X_CreateContainerName(CK_SLOT_ID slot);
// CKA_MODULUS for the slot's public or private keys that lack it.
CK_RV X_ReadPublicKeyModulus(CK_SLOT_ID slot);
CK_RV X_ReadPrivateKeyModulus(CK_SLOT_ID slot);
// The object's CKA_MODULUS from the key pair's exported public part, or from the slot's public
// key of the same key pair.
CK_RV X_ObjectAddModulusFromToken(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot, CK_BYTE keyPairSlot);
CK_RV X_ObjectAddModulusFromPublicKey(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot,
                                      CK_BYTE keyPairSlot);

// Tell every process of the machine that a certificate of the slot was added (event 101) or
// deleted (event 102); only the slot is used. CKR_OK.
CK_RV X1_AddCertToSystem(CK_SLOT_ID slot, CK_BYTE_PTR certificate, CK_ULONG type,
                         CK_BYTE_PTR container, CK_ULONG containerLen);
CK_RV X1_DelCertFromSystem(CK_SLOT_ID slot, CK_BYTE_PTR certificate, CK_ULONG type,
                           CK_BYTE_PTR container, CK_ULONG containerLen);

// The select-certificate dialog of the PIN pad library: a negative answer is returned as it is
// (0xE011FFFF when the library offers no dialog); else *selected is the chosen entry.
std::uint32_t XP11_Dlg_SelectCert(char16_t** list, std::uint32_t* selected, std::uint32_t count);

// Nothing to manage: CKR_OK.
CK_RV X1_MaxCertNumManage(CK_SLOT_ID slot, CK_ULONG maxCount);
// Before a certificate of container joins the slot: every object of any other container of the
// slot is destroyed through C_DestroyObject in session (its checks apply). CKR_OK once searched.
CK_RV X1_ImportCertManage(CK_SESSION_HANDLE session, CK_SLOT_ID slot, CK_BYTE_PTR certificate,
                          CK_ULONG certificateLen, CK_BYTE_PTR container, CK_ULONG containerLen);

}  // namespace P11

#endif
