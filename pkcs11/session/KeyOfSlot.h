// Which key a slot holds. Every session, login and library-side object belongs to one arrival of
// one key (KavroProtocol.h), told apart by the daemon's arrival number without a command to the
// key. Once that key has left its slot (pulled out, or another key plugged in), its sessions are
// closed and its objects dropped: the first call that finds it gone answers CKR_DEVICE_REMOVED,
// later calls with those handles CKR_SESSION_HANDLE_INVALID or CKR_OBJECT_HANDLE_INVALID; never
// does a call act on the key there now. A session opened on the new key starts with no login.
//
// Callers hold the library lock (P11::LibraryMutex).
#ifndef KAVRO_P11_KEY_OF_SLOT_H
#define KAVRO_P11_KEY_OF_SLOT_H

#include <cstdint>

#include "KavroP11.h"
#include "SessionTable.h"

namespace P11 {

// Asks the token library which key the slot holds now (no key command; a failure to ask counts
// as no key). When it is another arrival than the library met there last, the slot's sessions of
// earlier keys are closed and the slot's library-side objects dropped first.
KAVROT_KEY_ARRIVAL SyncSlotKey(CK_SLOT_ID slot);
// The handle generation of the key the library met last in the slot (0 before any), and its
// arrival (0: none).
std::uint32_t SlotGeneration(CK_SLOT_ID slot);
std::uint64_t SlotArrival(CK_SLOT_ID slot);
// The handle generation of the object stored in a directory entry of that key (the token
// library's KAVROT_PARAM_ENTRY_GENERATION: the key's generation in the low 16 bits, how often the
// entry's object went in this process in the high 16 bits; no key command).
std::uint32_t EntryGeneration(CK_SLOT_ID slot, CK_ULONG entry);
// How often this process found or made another record in that entry (the token library's
// KAVROT_PARAM_ENTRY_REVISION; no key command): a copy of the object taken at one count holds
// what the key holds while the count stays. 0 when it cannot be asked.
std::uint64_t EntryRevision(CK_SLOT_ID slot, CK_ULONG entry);

// For its life, binds the calling thread's token-library calls on a slot to one arrival of its
// key (KAVROT_PARAM_BIND_ARRIVAL): a key connection that would reach another key fails as a lost
// connection. The binding it replaced comes back when it goes.
class CKeyBinding {
 public:
  CKeyBinding() = default;
  ~CKeyBinding();
  CKeyBinding(const CKeyBinding&) = delete;
  CKeyBinding& operator=(const CKeyBinding&) = delete;
  // Arrival 0 (a session opened without a key) binds nothing.
  void Bind(CK_SLOT_ID slot, std::uint64_t arrival);

 private:
  bool m_bound = false;
  CK_SLOT_ID m_slot = 0;
  std::uint64_t m_previous = 0;
};

// The session of a call: CKR_SESSION_HANDLE_INVALID when there is none; CKR_DEVICE_REMOVED when
// the key it was opened on has left its slot (SyncSlotKey closes it). On CKR_OK the call's key
// work is bound to the session's key through binding.
CK_RV CheckedSession(CK_SESSION_HANDLE h, CKeyBinding& binding, CK_SESSION_OBJECT** session);

// What a call whose key work runs without the library lock needs of its session.
struct SessionView {
  CK_SLOT_ID slot = 0;
  CK_STATE state = 0;
  CK_FLAGS flags = 0;
};
// CheckedSession under the library lock, taken for the lookup alone (callers hold no lock): the
// session's slot, state and flags into *view on CKR_OK.
CK_RV CheckSession(CK_SESSION_HANDLE h, CKeyBinding& binding, SessionView* view);

}  // namespace P11

#endif
