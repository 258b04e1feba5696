// Sessions, login and PIN functions.
#include <cstring>
#include <mutex>

#include "KeyOfSlot.h"
#include "ObjectList.h"
#include "P11Entry.h"
#include "P11Functions.h"
#include "SessionTable.h"
#include "TokenLayer.h"

using P11::CFunctionTrace;
using P11::EntryCall;
using P11::Map;

namespace {

// The key's PINs are 8 characters.
constexpr CK_ULONG kPinLength = 8;

using Lock = std::unique_lock<std::recursive_mutex>;

// The session of a handle (under the caller's lock); null when the library is not initialised in
// this process or the handle names no session.
P11::CK_SESSION_OBJECT* Session(CK_SESSION_HANDLE h) noexcept {
  return P11::Initialized() ? P11::m_SessionList.Find(h) : nullptr;
}

}  // namespace

extern "C" {

P11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                               CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
  CFunctionTrace trace("C_OpenSession");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("SlotID=%x, Flags=%08X\n", static_cast<unsigned>(slotID),
              static_cast<unsigned>(flags));
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    Lock lock(P11::LibraryMutex());
    // A session of the key in the slot now: the sessions of an earlier key are gone first, so
    // that none of them (nor its login) is handed back.
    const KAVROT_KEY_ARRIVAL key = P11::SyncSlotKey(slotID);
    const CK_RV rv =
        P11::HS_OpenSession(slotID, flags, pApplication, Notify, phSession, key.arrival);
    P11_TRACE("C_OpenSession rv=%08x\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  CFunctionTrace trace("C_CloseSession");
  return EntryCall([&]() -> CK_RV {
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    Lock lock(P11::LibraryMutex());
    const P11::CK_SESSION_OBJECT* s = Session(hSession);
    if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
    const CK_SLOT_ID slot = s->slotID;
    CK_RV rv = P11::HS_CloseSession(hSession);
    if (rv != CKR_OK) return rv;
    rv = OBJECT_EmptySessionObject(slot, hSession);
    P11_TRACE("C_CloseSession rv=%08x\n", static_cast<unsigned>(rv));
    return rv;
  });
}

P11_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  CFunctionTrace trace("C_CloseAllSessions");
  return EntryCall([&]() -> CK_RV {
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11_TRACE("C_CloseAllSessions SlotID=%x\n", static_cast<unsigned>(slotID));
    Lock lock(P11::LibraryMutex());
    CK_RV rv = P11::HS_CloseAllSessions(slotID);
    if (rv == CKR_OK) rv = OBJECT_EmptySessionObject(slotID, 0);
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return EntryCall([&]() -> CK_RV {
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    Lock lock(P11::LibraryMutex());
    P11::CKeyBinding binding;
    P11::CK_SESSION_OBJECT* s = nullptr;
    CK_RV rv = P11::CheckedSession(hSession, binding, &s);
    if (rv == CKR_OK) rv = P11::HS_GetSessionInfo(hSession, pInfo);
    P11_TRACE("C_GetSessionInfo rv=%08x\n", static_cast<unsigned>(rv));
    return rv;
  });
}

// Operation state cannot be saved or restored: the standard's answer for that.
P11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  CFunctionTrace trace("C_GetOperationState");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

P11_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                     CK_OBJECT_HANDLE) {
  CFunctionTrace trace("C_SetOperationState");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

P11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                         CK_ULONG ulPinLen) {
  CFunctionTrace trace("C_Login");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08X, Type=%08X\n", static_cast<unsigned>(hSession),
              static_cast<unsigned>(userType));
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (ulPinLen != kPinLength || pPin == nullptr) return CKR_PIN_INCORRECT;
    P11::CKeyBinding binding;
    P11::SessionView session;
    if (const CK_RV rv = P11::CheckSession(hSession, binding, &session); rv != CKR_OK) return rv;
    const CK_SLOT_ID slot = session.slot;
    // The user type is checked before the key sees the PIN (no try spent on a refusal).
    if (userType != CKU_SO && userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC)
      return CKR_USER_TYPE_INVALID;
    const std::uint64_t type = userType == CKU_SO ? KAVROT_USER_SO : KAVROT_USER_USER;
    P11_TRACE("loginType=%08X, Type=%08X\n", static_cast<unsigned>(type),
              static_cast<unsigned>(userType));
    // The key verifies the PIN without the library lock (it may take a while).
    const CK_RV verified = Map(P11_TOKEN_Login(slot, type, pPin, ulPinLen));
    if (verified != CKR_OK) return verified;
    Lock lock(P11::LibraryMutex());
    const CK_RV rv = P11::Initialized() ? P11::HS_Login(hSession, userType, pPin, ulPinLen)
                                        : CKR_SESSION_HANDLE_INVALID;
    P11_TRACE("C_Login rv =%08X\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  CFunctionTrace trace("C_Logout");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08X", static_cast<unsigned>(hSession));
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // The logout ends the private work of other threads at once, before it waits for its turn
    // on the key (a signature's PIN check may hold it for the button): that work asks no PIN
    // entry from then on and tells the logout.
    {
      Lock lock(P11::LibraryMutex());
      const P11::CK_SESSION_OBJECT* s = P11::m_SessionList.Find(hSession);
      if (s != nullptr && (s->state == CKS_RO_USER_FUNCTIONS || s->state == CKS_RW_USER_FUNCTIONS))
        P11::HS_EndPrivateEpoch(s->slotID);
    }
    P11::CKeyBinding binding;
    P11::SessionView session;
    if (const CK_RV checked = P11::CheckSession(hSession, binding, &session); checked != CKR_OK)
      return checked;
    const CK_SLOT_ID slot = session.slot;
    if (session.state == CKS_RO_PUBLIC_SESSION || session.state == CKS_RW_PUBLIC_SESSION) {
      // The shared session of a process that holds the user's PIN through the token layer (the
      // bank plug-in's road) is logged in for its private objects: its logout ends that hold.
      if (!(session.flags & CKF_KAVRO_SHARED_SESSION) || !P11::HoldsUserPin(slot))
        return CKR_USER_NOT_LOGGED_IN;
      {
        Lock lock(P11::LibraryMutex());
        P11::HS_EndPrivateEpoch(slot);
      }
      P11_TRACE("C_Logout rv=%08x\n", static_cast<unsigned>(Map(P11_TOKEN_LogOut(slot))));
      Lock lock(P11::LibraryMutex());
      P11::HS_EndPrivateEpoch(slot);
      return trace.Record(CKR_OK);
    }
    // The slot's private work ends before the object API drops the private objects: a signature
    // or cipher step whose key goes meanwhile tells the logout (CKR_USER_NOT_LOGGED_IN).
    {
      Lock lock(P11::LibraryMutex());
      P11::HS_EndPrivateEpoch(slot);
    }
    P11_TRACE("C_Logout rv=%08x\n", static_cast<unsigned>(Map(P11_TOKEN_LogOut(slot))));
    Lock lock(P11::LibraryMutex());
    return trace.Record(P11::HS_Logout(hSession));
  });
}

P11_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                             CK_UTF8CHAR_PTR pLabel) {
  CFunctionTrace trace("C_InitToken");
  return EntryCall([&]() -> CK_RV {
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (ulPinLen > 0xFFFFFFFFul) return CKR_ARGUMENTS_BAD;
    // The key in the slot now is initialised (sessions of an earlier key no longer count), or
    // none: another key plugged in meanwhile is not.
    P11::CKeyBinding binding;
    {
      Lock lock(P11::LibraryMutex());
      const KAVROT_KEY_ARRIVAL key = P11::SyncSlotKey(slotID);
      if (P11::HS_GetSessionCount(slotID) != 0) return CKR_SESSION_EXISTS;
      binding.Bind(slotID, key.arrival);
    }
    // The standard's SO PIN becomes the key's new user PIN; the key's own confirmation on its
    // button guards the initialisation.
    _S_DEV_INITINFO request = P11::InitTokenRequest(pPin, ulPinLen, pLabel);
    const CK_RV rv = Map(P11_TOKEN_InitToken(slotID, &request));
    P11_TRACE("C_InitToken rv=%08x\n", static_cast<unsigned>(rv));
    return rv;
  });
}

P11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  CFunctionTrace trace("C_InitPIN");
  return EntryCall([&]() -> CK_RV {
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11::CKeyBinding binding;
    P11::SessionView session;
    if (const CK_RV checked = P11::CheckSession(hSession, binding, &session); checked != CKR_OK)
      return checked;
    if (session.state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    const CK_SLOT_ID slot = session.slot;
    const CK_RV rv = Map(P11_TOKEN_InitPIN(slot, pPin, ulPinLen));
    P11_TRACE("C_InitPIN rv=%08x\n", static_cast<unsigned>(rv));
    return rv;
  });
}

P11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                          CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  CFunctionTrace trace("C_SetPIN");
  return EntryCall([&]() -> CK_RV {
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (ulNewLen != kPinLength || pNewPin == nullptr) return CKR_PIN_LEN_RANGE;
    if (pOldPin == nullptr && ulOldLen != 0) return CKR_ARGUMENTS_BAD;
    if (ulOldLen == ulNewLen && std::memcmp(pOldPin, pNewPin, ulNewLen) == 0)
      return CKR_PIN_INVALID;
    P11::CKeyBinding binding;
    P11::SessionView session;
    if (const CK_RV checked = P11::CheckSession(hSession, binding, &session); checked != CKR_OK)
      return checked;
    if (!(session.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    const CK_SLOT_ID slot = session.slot;
    const CK_STATE state = session.state;
    const std::uint64_t type = state == CKS_RW_SO_FUNCTIONS ? KAVROT_USER_SO : KAVROT_USER_USER;
    const CK_RV rv = Map(P11_TOKEN_SetPIN(slot, type, pOldPin, ulOldLen, pNewPin, ulNewLen));
    P11_TRACE("C_SetPIN rv=%08x\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

}  // extern "C"
