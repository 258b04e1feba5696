// The session table.
#include "SessionTable.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "P11Frame.h"
#include "TokenLayer.h"

namespace P11 {

// Holds every session of the process. Its destructor runs EmptyList, so the operations of any
// session still open are released when static objects are destroyed.
CCK_Session_List m_SessionList;

namespace {

bool IsRw(const CK_SESSION_OBJECT& s) noexcept { return (s.flags & CKF_RW_SESSION) != 0; }

// Only the public states count as logged out. The SO state exists only in its read-write form.
bool LoggedIn(CK_STATE state) noexcept {
  return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS ||
         state == CKS_RW_SO_FUNCTIONS;
}

// A session's state in the slot's login (0 public, 1 user, 2 SO) and its own RW flag.
CK_STATE StateOf(int login, bool rw) noexcept {
  // The SO login ignores rw, because the SO state has no read-only form. For example, login 1 with
  // rw false gives CKS_RO_USER_FUNCTIONS.
  if (login == 2) return CKS_RW_SO_FUNCTIONS;
  if (login == 1) return rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  return rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

// Undoes StateOf's login part, so a new session can take its slot's login. For example,
// CKS_RW_USER_FUNCTIONS gives 1.
int LoginOf(CK_STATE state) noexcept {
  if (state == CKS_RW_SO_FUNCTIONS) return 2;
  return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS ? 1 : 0;
}

// Each session of the slot keeps its own read-write flag, so one login can leave read-only and
// read-write sessions in different states. Sessions of other slots are untouched.
void SetSlotLogin(CK_SLOT_ID slot, int login) noexcept {
  for (auto& s : m_SessionList.Sessions())
    if (s->slotID == slot) s->state = StateOf(login, IsRw(*s));
}

// Per slot: the private epoch (never reset; the map keeps its entries).
std::map<CK_SLOT_ID, std::uint64_t> g_privateEpochs;

}  // namespace

// Finishing the digest into a throwaway buffer is what frees its context. The pointer is then
// cleared, so a second release does not finish the digest again.
void ReleaseOperations(CK_SESSION_DATA& data) noexcept {
  EndCipher(data.cipher);
  if (data.pDigestContext != nullptr) {
    // The object API's final step frees its context.
    CK_BYTE scratch[64];
    std::uint64_t len = sizeof(scratch);
    P11_TOKEN_DigestFinal(&data.cipher, data.pDigestContext, scratch, &len);
    OPENSSL_cleanse(scratch, sizeof(scratch));
    data.pDigestContext = nullptr;
  }
  OPENSSL_cleanse(data.digest, sizeof(data.digest));
}

// The handle is taken only after the allocation succeeds, so a failed Add uses up no handle. The
// first session gets 101 and the next 102. Putting each session at the front keeps the newest
// first, which HS_OpenSession relies on.
CK_SESSION_OBJECT* CCK_Session_List::Add() {
  auto session = std::make_unique<CK_SESSION_OBJECT>();
  session->handle = m_nextHandle++;
  m_sessions.push_front(std::move(session));
  return m_sessions.front().get();
}

// Handles are never reused, so the first match is the only one.
bool CCK_Session_List::Remove(CK_SESSION_HANDLE handle) noexcept {
  for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
    if ((*it)->handle != handle) continue;
    ReleaseOperations((*it)->data);
    m_sessions.erase(it);
    return true;
  }
  return false;
}

void CCK_Session_List::EmptyList() noexcept {
  for (auto& s : m_sessions) ReleaseOperations(s->data);
  m_sessions.clear();
}

CK_SESSION_OBJECT* CCK_Session_List::Find(CK_SESSION_HANDLE handle) noexcept {
  for (auto& s : m_sessions)
    if (s->handle == handle) return s.get();
  return nullptr;
}

CK_RV HS_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY,
                     CK_SESSION_HANDLE_PTR phSession, std::uint64_t arrival) {
  // The list is newest first, so newest ends up as the state of the slot's most recent session.
  // With no session on the slot it stays read-only public, which means login 0.
  bool seen = false;
  CK_STATE newest = CKS_RO_PUBLIC_SESSION;
  for (auto& s : m_SessionList.Sessions()) {
    if (s->slotID != slotID) continue;
    // The shared session goes to an open that asks for it (the bank plug-in's), never to an
    // application's ordinary open.
    if ((s->flags & CKF_KAVRO_SHARED_SESSION) && (flags & CKF_KAVRO_SHARED_SESSION)) {
      *phSession = s->handle;
      // An existing shared session is handed back as it is: its arrival, flags and state are not
      // refreshed.
      return CKR_OK;
    }
    if (!seen) newest = s->state;
    seen = true;
  }
  const bool rw = (flags & CKF_RW_SESSION) != 0;
  // A read-only session cannot join a slot whose login is SO, since there is no read-only SO
  // state.
  if (!rw && newest == CKS_RW_SO_FUNCTIONS) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  CK_SESSION_OBJECT* s = m_SessionList.Add();
  s->slotID = slotID;
  s->arrival = arrival;
  s->flags = flags;
  s->ulDeviceError = 0;
  s->pApplication = pApplication;
  // A new session takes the slot's login. For example, newest CKS_RO_USER_FUNCTIONS with rw true
  // gives CKS_RW_USER_FUNCTIONS.
  s->state = StateOf(LoginOf(newest), rw);
  std::memset(&s->data, 0, sizeof(s->data));
  *phSession = s->handle;
  return CKR_OK;
}

CK_RV HS_CloseSession(CK_SESSION_HANDLE hSession) noexcept {
  return m_SessionList.Remove(hSession) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

namespace {

// Closes the slot's sessions for which close is true; whether any was.
template <typename Pred>
bool CloseSessionsOf(CK_SLOT_ID slotID, Pred close) noexcept {
  // erase hands back the next iterator, so the loop can remove entries while it walks the list.
  // Operations are released before each entry goes.
  bool removed = false;
  auto& sessions = m_SessionList.Sessions();
  for (auto it = sessions.begin(); it != sessions.end();) {
    if ((*it)->slotID != slotID || !close(**it)) {
      ++it;
      continue;
    }
    ReleaseOperations((*it)->data);
    it = sessions.erase(it);
    removed = true;
  }
  return removed;
}

}  // namespace

CK_RV HS_CloseAllSessions(CK_SLOT_ID slotID) noexcept {
  // A slot that had no session answers CKR_SLOT_ID_INVALID, even when the slot itself exists.
  return CloseSessionsOf(slotID, [](const CK_SESSION_OBJECT&) { return true; })
             ? CKR_OK
             : CKR_SLOT_ID_INVALID;
}

void HS_CloseOtherKeysSessions(CK_SLOT_ID slotID, std::uint64_t arrival) noexcept {
  CloseSessionsOf(slotID, [arrival](const CK_SESSION_OBJECT& s) { return s.arrival != arrival; });
}

CK_RV HS_EmptySessionList() noexcept {
  m_SessionList.EmptyList();
  return CKR_OK;
}

CK_RV HS_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR, CK_ULONG) noexcept {
  CK_SESSION_OBJECT* s = m_SessionList.Find(hSession);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // Only this session's state is checked. Since a login moves the whole slot, this also stands for
  // the slot.
  if (LoggedIn(s->state)) return CKR_USER_ALREADY_LOGGED_IN;
  int login = 0;
  if (userType == CKU_SO) {
    for (auto& other : m_SessionList.Sessions())
      if (other->slotID == s->slotID && !IsRw(*other)) return CKR_SESSION_READ_ONLY_EXISTS;
    login = 2;
  } else if (userType == CKU_USER || userType == CKU_CONTEXT_SPECIFIC) {
    login = 1;
  } else {
    return CKR_USER_TYPE_INVALID;
  }
  SetSlotLogin(s->slotID, login);
  return CKR_OK;
}

CK_RV HS_Logout(CK_SESSION_HANDLE hSession) noexcept {
  CK_SESSION_OBJECT* s = m_SessionList.Find(hSession);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (!LoggedIn(s->state)) return CKR_USER_NOT_LOGGED_IN;
  SetSlotLogin(s->slotID, 0);
  // The states move to public first, then the epoch ends, so any operation that checks afterwards
  // sees both changes.
  HS_EndPrivateEpoch(s->slotID);
  return CKR_OK;
}

std::uint64_t HS_PrivateEpoch(CK_SLOT_ID slotID) noexcept {
  const auto it = g_privateEpochs.find(slotID);
  // 0 until the slot's first epoch ends.
  return it != g_privateEpochs.end() ? it->second : 0;
}

void HS_EndPrivateEpoch(CK_SLOT_ID slotID) noexcept {
  try {
    // operator[] inserts 0 the first time, so the first end gives 1.
    ++g_privateEpochs[slotID];
  } catch (...) {
    // Only a slot's first entry allocates; without it no epoch has begun.
  }
}

bool HS_LoggedOutSince(bool privateKey, std::uint64_t epoch, CK_SLOT_ID slotID) noexcept {
  return privateKey && epoch != HS_PrivateEpoch(slotID);
}

// For example, with rv CKR_DEVICE_ERROR, privateKey set, epoch 3 and the slot now at 4, the answer
// is CKR_USER_NOT_LOGGED_IN. With privateKey false, rv always comes back unchanged.
CK_RV HS_TellLogout(CK_RV rv, bool privateKey, std::uint64_t epoch, CK_SLOT_ID slotID) noexcept {
  if (rv == CKR_OK || rv == CKR_DEVICE_REMOVED || rv == CKR_FUNCTION_CANCELED ||
      rv == CKR_BUFFER_TOO_SMALL || !HS_LoggedOutSince(privateKey, epoch, slotID))
    return rv;
  return CKR_USER_NOT_LOGGED_IN;
}

// info must not be null; C_GetSessionInfo checks this before calling.
CK_RV HS_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR info) noexcept {
  const CK_SESSION_OBJECT* s = m_SessionList.Find(hSession);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  info->slotID = s->slotID;
  info->state = s->state;
  info->flags = s->flags;
  info->ulDeviceError = s->ulDeviceError;
  return CKR_OK;
}

// The pointer leads into the session's own record, so it stays valid only until that session is
// removed from the list.
CK_RV HS_GetSessionData(CK_SESSION_HANDLE hSession, CK_SESSION_DATA** data) noexcept {
  CK_SESSION_OBJECT* s = m_SessionList.Find(hSession);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  *data = &s->data;
  return CKR_OK;
}

CK_ULONG HS_GetSessionCount(CK_SLOT_ID slotID) noexcept {
  CK_ULONG n = 0;
  // Each match adds 1, because a bool counts as 0 or 1 when added.
  for (auto& s : m_SessionList.Sessions()) n += s->slotID == slotID;
  return n;
}

CK_ULONG HS_GetRwSessionCount(CK_SLOT_ID slotID) noexcept {
  CK_ULONG n = 0;
  for (auto& s : m_SessionList.Sessions()) n += s->slotID == slotID && IsRw(*s);
  return n;
}

}  // namespace P11
