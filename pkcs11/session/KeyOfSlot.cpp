// Which key a slot holds: the library's record per slot, the sessions' check and the binding.
#include "KeyOfSlot.h"

#include <map>
#include <mutex>

#include "P11Entry.h"
#include "P11Frame.h"

namespace P11 {

namespace {

using L = KAVROT_FUNCTION_LIST;

// Per slot: the key the library met there last.
struct SlotKey {
  // The key's arrival as the token library reports it; 0 when the slot held no key or the query
  // failed.
  std::uint64_t arrival;
  std::uint32_t generation;
};
// No lock is taken in this file; the shown callers of SyncSlotKey hold LibraryMutex around it.
std::map<CK_SLOT_ID, SlotKey> g_slotKeys;

}  // namespace

// A slot number above 32 bits or a failed query counts as no key (all zero). An unchanged arrival
// returns at once. A changed one closes the slot's sessions of other keys and empties its object
// list before the new record is stored. A slot met for the first time is recorded without clearing
// anything.
KAVROT_KEY_ARRIVAL SyncSlotKey(CK_SLOT_ID slot) {
  KAVROT_KEY_ARRIVAL now = {};
  if (slot > 0xFFFFFFFFul ||
      KavroT(&L::KavroT_ManTokenParam, static_cast<std::uint32_t>(slot),
             static_cast<std::uint32_t>(KAVROT_PARAM_KEY_ARRIVAL), static_cast<void*>(&now)) !=
          KAVROT_OK)
    now = KAVROT_KEY_ARRIVAL{};
  const auto known = g_slotKeys.find(slot);
  if (known != g_slotKeys.end() && known->second.arrival == now.arrival) return now;
  if (known != g_slotKeys.end()) {
    P11_TRACE("slot %lx holds another key: its sessions and objects go\n",
              static_cast<unsigned long>(slot));
    HS_CloseOtherKeysSessions(slot, now.arrival);
    OBJECT_EmptyObjectList(slot, 3);
  }
  // A slot without a key keeps the generation of the last key (no handle is made for none).
  const std::uint32_t generation =
      now.arrival != 0 || known == g_slotKeys.end() ? now.generation : known->second.generation;
  g_slotKeys[slot] = SlotKey{now.arrival, generation};
  return now;
}

std::uint32_t SlotGeneration(CK_SLOT_ID slot) {
  const auto known = g_slotKeys.find(slot);
  return known != g_slotKeys.end() ? known->second.generation : 0;
}

std::uint64_t SlotArrival(CK_SLOT_ID slot) {
  const auto known = g_slotKeys.find(slot);
  return known != g_slotKeys.end() ? known->second.arrival : 0;
}

// The generation of one directory entry of the slot's current key. It falls back to the slot's
// generation when the entry is out of range or the query fails.
std::uint32_t EntryGeneration(CK_SLOT_ID slot, CK_ULONG entry) {
  KAVROT_ENTRY_GENERATION asked = {SlotArrival(slot), static_cast<std::uint32_t>(entry), 0};
  if (slot > 0xFFFFFFFFul || entry > KAVROT_OBJECT_ENTRIES ||
      KavroT(&L::KavroT_ManTokenParam, static_cast<std::uint32_t>(slot),
             static_cast<std::uint32_t>(KAVROT_PARAM_ENTRY_GENERATION),
             static_cast<void*>(&asked)) != KAVROT_OK)
    return SlotGeneration(slot);
  return asked.generation;
}

// Entry 0, an out-of-range entry or a failed query gives revision 0.
std::uint64_t EntryRevision(CK_SLOT_ID slot, CK_ULONG entry) {
  KAVROT_ENTRY_REVISION asked = {static_cast<std::uint32_t>(entry), 0, 0};
  if (slot > 0xFFFFFFFFul || entry < 1 || entry > KAVROT_OBJECT_ENTRIES ||
      KavroT(&L::KavroT_ManTokenParam, static_cast<std::uint32_t>(slot),
             static_cast<std::uint32_t>(KAVROT_PARAM_ENTRY_REVISION),
             static_cast<void*>(&asked)) != KAVROT_OK)
    return 0;
  return asked.revision;
}

// The query hands back the previously bound arrival, which the destructor restores. m_bound is set
// only after a successful bind.
void CKeyBinding::Bind(CK_SLOT_ID slot, std::uint64_t arrival) {
  if (arrival == 0 || slot > 0xFFFFFFFFul) return;
  KAVROT_KEY_ARRIVAL key = {arrival, 0, 0};
  if (KavroT(&L::KavroT_ManTokenParam, static_cast<std::uint32_t>(slot),
             static_cast<std::uint32_t>(KAVROT_PARAM_BIND_ARRIVAL),
             static_cast<void*>(&key)) != KAVROT_OK)
    return;
  m_bound = true;
  m_slot = slot;
  m_previous = key.arrival;
}

// The restore's result is ignored.
CKeyBinding::~CKeyBinding() {
  if (!m_bound) return;
  KAVROT_KEY_ARRIVAL key = {m_previous, 0, 0};
  KavroT(&L::KavroT_ManTokenParam, static_cast<std::uint32_t>(m_slot),
         static_cast<std::uint32_t>(KAVROT_PARAM_BIND_ARRIVAL), static_cast<void*>(&key));
}

// s is found again by handle because SyncSlotKey may have closed sessions. A session whose key has
// left gives CKR_DEVICE_REMOVED.
CK_RV CheckedSession(CK_SESSION_HANDLE h, CKeyBinding& binding, CK_SESSION_OBJECT** session) {
  CK_SESSION_OBJECT* s = m_SessionList.Find(h);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  const CK_SLOT_ID slot = s->slotID;
  const std::uint64_t arrival = s->arrival;
  if (SyncSlotKey(slot).arrival != arrival) return CKR_DEVICE_REMOVED;
  s = m_SessionList.Find(h);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  binding.Bind(slot, arrival);
  *session = s;
  return CKR_OK;
}

// The fields are copied under the lock, so the caller keeps no session pointer once the lock is
// released.
CK_RV CheckSession(CK_SESSION_HANDLE h, CKeyBinding& binding, SessionView* view) {
  std::lock_guard<std::recursive_mutex> lock(LibraryMutex());
  CK_SESSION_OBJECT* s = nullptr;
  const CK_RV rv = CheckedSession(h, binding, &s);
  if (rv != CKR_OK) return rv;
  *view = {s->slotID, s->state, s->flags};
  return CKR_OK;
}

}  // namespace P11
