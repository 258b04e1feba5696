// The session table: every PKCS#11 session of the process with its slot, state, flags and
// operation state, and the per-slot login state. Handles count from 101 and are never reused.
// A login or logout on one session moves every session of its slot. A shared session
// (CKF_KAVRO_SHARED_SESSION) is handed back to every later open on its slot.
//
// Callers hold the library lock (P11::LibraryMutex) around every use.
#ifndef KAVRO_P11_SESSION_TABLE_H
#define KAVRO_P11_SESSION_TABLE_H

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "KavroP11.h"
#include "SignState.h"

namespace P11 {

struct CK_SESSION_OBJECT {
  CK_SESSION_HANDLE handle = 0;
  CK_SLOT_ID slotID = 0;
  // The arrival of the key the session was opened on (0: none); see KeyOfSlot.h.
  std::uint64_t arrival = 0;
  CK_STATE state = CKS_RO_PUBLIC_SESSION;
  CK_FLAGS flags = 0;
  CK_ULONG ulDeviceError = 0;
  CK_VOID_PTR pApplication = nullptr;
  CK_SESSION_DATA data;
  // The session's search: every match collected by C_FindObjectsInit, handed out in order, with
  // whether it is a private object, and the slot's private epoch the search began in.
  bool findActive = false;
  std::vector<CK_OBJECT_HANDLE> found;
  std::vector<bool> foundPrivate;
  std::size_t foundNext = 0;
  std::uint64_t findEpoch = 0;
  // Its signing and verification operations.
  CK_SIGN_STATE signState;
  // The cipher operation in data.cipher runs in the library's own engine (a key of its list),
  // not in the object API's.
  bool libraryCipher = false;
  // Its key is a private object: the operation lasts only while the private epoch it began in.
  bool cipherPrivate = false;
  std::uint64_t cipherEpoch = 0;
};

class CCK_Session_List {
 public:
  CCK_Session_List() = default;
  ~CCK_Session_List() { EmptyList(); }
  CCK_Session_List(const CCK_Session_List&) = delete;
  CCK_Session_List& operator=(const CCK_Session_List&) = delete;

  // A new session at the head with the next handle (std::bad_alloc when memory runs out).
  CK_SESSION_OBJECT* Add();
  // Frees the session and what its operations hold; false when it is not in the list.
  bool Remove(CK_SESSION_HANDLE handle) noexcept;
  void EmptyList() noexcept;
  CK_SESSION_OBJECT* Find(CK_SESSION_HANDLE handle) noexcept;
  // Sessions, newest first.
  std::list<std::unique_ptr<CK_SESSION_OBJECT>>& Sessions() noexcept { return m_sessions; }

 private:
  CK_SESSION_HANDLE m_nextHandle = 101;
  std::list<std::unique_ptr<CK_SESSION_OBJECT>> m_sessions;
};

extern CCK_Session_List m_SessionList;

// Releases what a session's operations hold: the software cipher context, the software key blob
// (wiped), the object API's digest context; the cipher record (key value, pending input) and
// the held digest are wiped.
void ReleaseOperations(CK_SESSION_DATA& data) noexcept;

// A session of the slot's key of that arrival (the caller has closed those of earlier keys). An
// open that asks for a shared session gets the slot's shared one while it is open; any other open
// gets a session of its own.
CK_RV HS_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY notify,
                     CK_SESSION_HANDLE_PTR phSession, std::uint64_t arrival);
CK_RV HS_CloseSession(CK_SESSION_HANDLE hSession) noexcept;
// CKR_SLOT_ID_INVALID when the slot had no session.
CK_RV HS_CloseAllSessions(CK_SLOT_ID slotID) noexcept;
// Closes the slot's sessions of every other key than the one of that arrival.
void HS_CloseOtherKeysSessions(CK_SLOT_ID slotID, std::uint64_t arrival) noexcept;
CK_RV HS_EmptySessionList() noexcept;
// The state change of a login (the PIN is not looked at): each session of the slot takes the
// state its own CKF_RW_SESSION gives (user: 1 read-only, 3 read-write; SO: 4).
CK_RV HS_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin,
               CK_ULONG len) noexcept;
// A logout moves every session of the slot to its public state and ends the slot's private epoch.
CK_RV HS_Logout(CK_SESSION_HANDLE hSession) noexcept;
// The slot's private epoch: it ends with every logout of the slot in this process (and when the
// shared session gives up the PIN this process holds, HS_EndPrivateEpoch). The private objects
// a search found and the operations begun with a private key do not outlast the epoch they were
// found or begun in.
std::uint64_t HS_PrivateEpoch(CK_SLOT_ID slotID) noexcept;
void HS_EndPrivateEpoch(CK_SLOT_ID slotID) noexcept;
// Whether an operation begun with a private key (privateKey) in epoch of the slot has seen that
// epoch end since: a logout ended it.
bool HS_LoggedOutSince(bool privateKey, std::uint64_t epoch, CK_SLOT_ID slotID) noexcept;
// What a step of an operation begun with a private key in epoch of the slot answers when the
// epoch has ended since (a logout of another thread while the step ran, C_Logout ending it before
// the private objects go): CKR_USER_NOT_LOGGED_IN for every failure but a pulled key, a cancelled
// entry and too little room, which say so themselves; rv otherwise (an operation with another
// key, or no logout).
CK_RV HS_TellLogout(CK_RV rv, bool privateKey, std::uint64_t epoch, CK_SLOT_ID slotID) noexcept;
CK_RV HS_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR info) noexcept;
CK_RV HS_GetSessionData(CK_SESSION_HANDLE hSession, CK_SESSION_DATA** data) noexcept;
CK_ULONG HS_GetSessionCount(CK_SLOT_ID slotID) noexcept;
CK_ULONG HS_GetRwSessionCount(CK_SLOT_ID slotID) noexcept;

}  // namespace P11

#endif
