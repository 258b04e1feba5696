// Object functions. Two lists hold the objects a session sees: the library's own list (objects
// it makes itself, under handles from 10000001 or slot x 1000 + directory entry) and the token
// library's object API (its cache of every slot, handles (slot << 16) | entry or 0x80000000 | n).
// Handles of stored objects carry the handle generation of their entry from bit 32 on (the key's
// arrival and how often the entry's object went as this process saw it, KeyOfSlot.h): a handle
// never names an object that took its entry later, nor one another process changed since. Every
// function taking an object handle asks the library's list first and hands any other handle to
// the object API; the ranges do not overlap. A stored object of the library's list stands for its
// entry while the entry's generation is the one it was stored or read with: once a change, a
// deletion, an operation's start or a search finds another object there, it is unknown and goes.
// Each call's key work is bound to its session's key. A private object is unknown to a session
// that does not see private objects (P11Functions.h).
//
// Locks: the library lock only around the session table and the library's list; loads from the
// key, and every write or deletion on it, run without it. A write or deletion runs under the
// key's store lock (P11::CTokenLock), the one the object API's loads take too, so that the steps
// of one key's work do not interleave, no load of the process takes in what a deletion removes,
// and a slow key holds up no other.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "KeyOfSlot.h"
#include "ObjectList.h"
#include "P11Entry.h"
#include "P11Functions.h"
#include "SessionTable.h"
#include "TokenLayer.h"
#include "TokenObjects.h"

using P11::CFunctionTrace;
using P11::EntryCall;
using P11::Map;

namespace {

using Lock = std::unique_lock<std::recursive_mutex>;

constexpr CK_ULONG kUnavailable = CK_UNAVAILABLE_INFORMATION;
// The object API's handle of a stored object: (generation << 32) | (slot << 16) | directory entry;
// of an object held in the process only: 0x80000000 | n.
constexpr unsigned kApiSlotShift = 16;
constexpr unsigned kApiGenerationShift = 32;
constexpr CK_ULONG kApiEntryMask = 0xFFFF;
constexpr CK_ULONG kApiSlotMask = 0xFFFF;
constexpr CK_ULONG kApiSessionObjects = 0x80000000ul;
// The key's part of a handle generation (its low 16 bits; KeyOfSlot.h).
constexpr CK_ULONG kKeyGenerationMask = 0xFFFF;

bool ApiStoredObject(CK_OBJECT_HANDLE h) noexcept { return (h & kApiSessionObjects) == 0; }
CK_SLOT_ID ApiSlot(CK_OBJECT_HANDLE h) noexcept { return (h >> kApiSlotShift) & kApiSlotMask; }

// Matches taken from the object API per call while a search is collected.
constexpr CK_ULONG kFindChunk = 64;
// Loads and searches a search makes at most while drops of the object API's cache overtake them.
constexpr int kLoadAttempts = 8;

P11::CK_SESSION_OBJECT* Session(CK_SESSION_HANDLE h) noexcept {
  return P11::Initialized() ? P11::m_SessionList.Find(h) : nullptr;
}

bool LoggedIn(CK_STATE state) noexcept {
  return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
}

bool Shared(CK_FLAGS flags) noexcept { return (flags & CKF_KAVRO_SHARED_SESSION) != 0; }

// Whether a session is given private objects, their values and their use now (under the library
// lock): one the user logged in, and the shared session (the bank plug-in's, which verifies the
// PIN through the token layer) while this process holds the user's PIN (held: SharedHold's
// answer).
bool SeesPrivate(const P11::CK_SESSION_OBJECT& s, bool held) noexcept {
  return LoggedIn(s.state) || (Shared(s.flags) && held);
}

bool TrueFlag(const CK_ATTRIBUTE& a) noexcept {
  return a.pValue != nullptr && a.ulValueLen != 0 &&
         *static_cast<const CK_BYTE*>(a.pValue) != CK_FALSE;
}

// The state rule of a new or changed object: what a token or private object needs of the session.
CK_RV StateAllows(CK_STATE state, bool token, bool isPrivate) noexcept {
  switch (state) {
    case CKS_RO_PUBLIC_SESSION:
      return token || isPrivate ? CKR_SESSION_READ_ONLY : CKR_OK;
    case CKS_RO_USER_FUNCTIONS:
      return token ? CKR_SESSION_READ_ONLY : CKR_OK;
    case CKS_RW_PUBLIC_SESSION:
    case CKS_RW_SO_FUNCTIONS:
      return isPrivate ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
    default:
      return CKR_OK;
  }
}

// The token and private flags a template sets (only their first byte is looked at).
void TemplateFlags(const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool* token, bool* isPrivate) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (tmpl[i].type == CKA_TOKEN && TrueFlag(tmpl[i])) *token = true;
    if (tmpl[i].type == CKA_PRIVATE && TrueFlag(tmpl[i])) *isPrivate = true;
  }
}

// Whether a template gives CKA_CLASS another value than the object's class (a CK_ULONG, also
// taken in 4 bytes): an object keeps its class.
bool ChangesClass(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_CLASS cls) noexcept {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (tmpl[i].type != CKA_CLASS) continue;
    CK_ULONG value = 0;
    if (tmpl[i].pValue == nullptr) return true;
    if (tmpl[i].ulValueLen == sizeof(CK_ULONG)) {
      std::memcpy(&value, tmpl[i].pValue, sizeof(value));
    } else if (tmpl[i].ulValueLen == 4) {
      std::uint32_t low = 0;
      std::memcpy(&low, tmpl[i].pValue, 4);
      value = low;
    } else {
      return true;
    }
    if (value != cls) return true;
  }
  return false;
}

bool Library(CK_OBJECT_HANDLE h) noexcept { return OBJECT_ValidObject(h) == CKR_OK; }

// Reads the slot again into the object API's cache (the search is left as it is).
std::uint32_t LoadSlot(CK_SLOT_ID slot) {
  return P11_TOKEN_FindObjectsInit(slot | P11T_FIND_LOAD_ONLY, nullptr, 0);
}

// One attribute of an object in either list into a buffer of its room; false when absent.
bool ReadAttribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, void* out, CK_ULONG room) {
  CK_ATTRIBUTE a = {type, out, room};
  if (Library(h)) return OBJECT_GetAttribute(h, &a, 1) == CKR_OK;
  return P11_TOKEN_GetAttribute(h, &a, 1) == P11T_OK && a.ulValueLen != kUnavailable;
}

CK_BYTE ByteOf(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_BYTE def) {
  CK_BYTE b = def;
  return ReadAttribute(h, type, &b, 1) ? b : def;
}

// Whether a stored object of the library's list no longer stands for its entry: the entry's
// generation moved on from the one it was stored or read with (under the library lock).
bool Stale(const P11::CK_OBJECT_OBJECT& o) {
  return o.tokenIndex != 0 && P11::EntryGeneration(o.slotId, o.tokenIndex) != o.generation;
}

// Drops the library's object h when it no longer stands for its entry (under the library lock).
void DropIfStale(CK_OBJECT_HANDLE h) {
  P11::m_ObjectList.RemoveIf([h](const P11::CK_OBJECT_OBJECT& o) { return o.handle == h && Stale(o); });
}

// Under the library lock, once the object API's cache of the slot was made fresh: this library's
// stored objects of the slot follow what it holds of their entries. One whose entry holds another
// object now, or none, goes (its handle names nothing); one whose object was changed since its
// attributes were taken (by another process, or by a rewrite that read another process's change
// first) takes the stored form the object API read of it, under its handle. An object the object
// API does not hold (a private one while this process sees none) stays as it was.
void FollowStoredObjects(CK_SLOT_ID slot) {
  P11::m_ObjectList.RemoveIf(
      [slot](const P11::CK_OBJECT_OBJECT& o) { return o.slotId == slot && Stale(o); });
  for (auto* node = P11::m_ObjectList.Head(); node != nullptr; node = node->next) {
    P11::CK_OBJECT_OBJECT& o = node->object;
    if (o.slotId != slot || o.tokenIndex == 0 ||
        P11::EntryRevision(slot, o.tokenIndex) == o.revision)
      continue;
    const CK_OBJECT_HANDLE api = P11::StoredObjectHandle(o);
    P11T_STORED_FORM form = {api, nullptr, 0, 0, 0};
    if (P11_TOKEN_ManTokenParam(static_cast<std::uint32_t>(slot), P11T_PARAM_STORED_FORM,
                                &form) != P11T_OK ||
        form.revision == o.revision)
      continue;
    // The form may hold secret values: wiped once taken.
    std::vector<CK_BYTE> record(form.length);
    form.record = record.data();
    CK_BBOOL isPrivate = CK_FALSE;
    CK_ATTRIBUTE privateFlag = {CKA_PRIVATE, &isPrivate, 1};
    if (P11_TOKEN_ManTokenParam(static_cast<std::uint32_t>(slot), P11T_PARAM_STORED_FORM,
                                &form) == P11T_OK &&
        P11_TOKEN_GetAttribute(api, &privateFlag, 1) == P11T_OK &&
        P11::X_TakeRecord(&o, record.data(), form.length, isPrivate != CK_FALSE) == CKR_OK)
      o.revision = form.revision;
    OPENSSL_cleanse(record.data(), record.size());
  }
}

// Whether an object is hidden from a session: one of another key (P11::OfSlot), and a private
// one from a session that does not see private objects (under the library lock; held:
// SharedHold's answer).
bool HiddenFrom(const P11::CK_SESSION_OBJECT& s, CK_OBJECT_HANDLE h, bool held) {
  return !P11::OfSlot(s.slotID, h) ||
         (!SeesPrivate(s, held) && ByteOf(h, CKA_PRIVATE, CK_FALSE) != CK_FALSE);
}

// Runs body (answering a CK_RV) under the library lock for an object the session may have: the
// session looked up again there, a private object hidden from a session that does not see it
// (the shared session's hold asked before the lock is taken).
template <typename F>
CK_RV OnSeenObject(CK_SESSION_HANDLE hSession, const P11::SessionView& view, CK_OBJECT_HANDLE h,
                   F&& body) {
  const bool held = P11::SharedHold(view, h);
  Lock lock(P11::LibraryMutex());
  const P11::CK_SESSION_OBJECT* s = Session(hSession);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (HiddenFrom(*s, h, held)) return CKR_OBJECT_HANDLE_INVALID;
  return body();
}

// A container-names object's container (the object API makes one for every container of a slot's
// public keys); false for any other object.
bool ContainerNamesOf(CK_OBJECT_HANDLE h, std::vector<CK_BYTE>* container) {
  static constexpr char kNames[] = "kavro-names";
  std::vector<CK_BYTE> value;
  return P11::ObjectAttribute(h, CKA_VALUE, &value) && value.size() == sizeof kNames &&
         std::memcmp(value.data(), kNames, sizeof kNames) == 0 &&
         P11::ObjectAttribute(h, CKA_KAVRO_CONTAINER, container);
}

bool ClassOf(CK_OBJECT_HANDLE h, CK_OBJECT_CLASS* cls) {
  CK_ULONG v = 0;
  if (!ReadAttribute(h, CKA_CLASS, &v, sizeof v)) return false;
  *cls = v;
  return true;
}

// Whether reading the type from the object is refused: the private components of a private key,
// and the value of a key that is sensitive or not extractable.
bool Sensitive(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
  CK_OBJECT_CLASS cls = 0;
  if (!ClassOf(h, &cls) || (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY)) return false;
  switch (type) {
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return cls == CKO_PRIVATE_KEY;
    case CKA_VALUE:
      return ByteOf(h, CKA_SENSITIVE, CK_FALSE) != CK_FALSE ||
             ByteOf(h, CKA_EXTRACTABLE, CK_TRUE) == CK_FALSE;
    default:
      return false;
  }
}

// The attributes of either list with the Cryptoki copy-out rules; codes: sensitive before an
// unavailable entry before too little room.
CK_RV GetAttributes(CK_OBJECT_HANDLE h, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                    std::uint32_t* raw) {
  const bool library = Library(h);
  if (!library) {
    CK_ULONG size = 0;
    const std::uint32_t known = P11_TOKEN_GetObjectSize(h, &size);
    if (known != P11T_OK) {
      *raw = known;
      return Map(known);
    }
  }
  CK_RV result = CKR_OK;
  auto rank = [](CK_RV rv) {
    return rv == CKR_ATTRIBUTE_SENSITIVE ? 3 : rv == CKR_ATTRIBUTE_TYPE_INVALID ? 2
                                         : rv == CKR_BUFFER_TOO_SMALL         ? 1
                                         : rv == CKR_OK                       ? 0
                                                                              : 4;
  };
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_RV rv = CKR_OK;
    if (Sensitive(h, tmpl[i].type)) {
      tmpl[i].ulValueLen = kUnavailable;
      rv = CKR_ATTRIBUTE_SENSITIVE;
    } else if (library) {
      rv = OBJECT_GetAttribute(h, &tmpl[i], 1);
    } else {
      const std::uint32_t code = P11_TOKEN_GetAttribute(h, &tmpl[i], 1);
      if (code != P11T_OK) *raw = code;
      // An entry that came back unavailable is an attribute the object does not have.
      rv = code == P11T_OK && tmpl[i].ulValueLen == kUnavailable ? CKR_ATTRIBUTE_TYPE_INVALID
                                                                  : Map(code);
    }
    if (rank(rv) > rank(result)) result = rv;
  }
  return result;
}

// Collects the object API's matches of the slot, then the library list's (called without the
// library lock). The object API reads the slot first, without a lock of this library (the key
// may take its time); its one search then runs over what it holds, under the search lock.
CK_RV CollectMatches(CK_SLOT_ID slot, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                     std::vector<CK_OBJECT_HANDLE>* out) {
  std::vector<CK_OBJECT_HANDLE> api;
  std::uint32_t code = P11T_E_NOT_INITIALIZED;
  // A drop of the object API's cache between the load and the search (another thread's) reads
  // the slot again: the search never lists part of the objects.
  for (int attempt = 0; attempt < kLoadAttempts && code == P11T_E_NOT_INITIALIZED; ++attempt) {
    code = LoadSlot(slot);
    if (code != P11T_OK) return Map(code);
    api.clear();
    std::lock_guard<std::mutex> search(P11::SearchMutex());
    code = P11_TOKEN_FindObjectsInit(slot | P11T_FIND_CACHED, tmpl, count);
    if (code != P11T_OK) continue;
    for (;;) {
      std::uint64_t chunk[kFindChunk];
      std::uint64_t n = 0;
      code = P11_TOKEN_FindObjects(chunk, kFindChunk, &n);
      if (code != P11T_OK) break;
      api.insert(api.end(), chunk, chunk + n);
      if (n < kFindChunk) break;
    }
    P11_TOKEN_FindObjectsFinal();
  }
  if (code != P11T_OK) return Map(code);

  Lock lock(P11::LibraryMutex());
  // The containers of the object API's container-names objects among them (objects it holds in
  // the process only).
  std::vector<std::pair<CK_OBJECT_HANDLE, std::vector<CK_BYTE>>> apiNames;
  for (CK_OBJECT_HANDLE h : api) {
    std::vector<CK_BYTE> container;
    if (!ApiStoredObject(h) && ContainerNamesOf(h, &container))
      apiNames.emplace_back(h, std::move(container));
  }
  std::vector<CK_OBJECT_HANDLE> stands;  // object-API entries a library object stands for
  std::vector<CK_OBJECT_HANDLE> library;
  // The load found what each entry holds: objects of this library standing for an entry follow
  // it (they go when it holds another object now, or none).
  FollowStoredObjects(slot);
  for (auto* node = P11::m_ObjectList.Head(); node != nullptr; node = node->next) {
    const P11::CK_OBJECT_OBJECT& o = node->object;
    if (o.slotId != slot) continue;
    if (o.tokenIndex != 0) stands.push_back(P11::StoredObjectHandle(o));
    // A container this library names itself (a key-pair generation's container-names object):
    // the object API's object for it is the same one.
    std::vector<CK_BYTE> container;
    if (apiNames.empty() || !ContainerNamesOf(o.handle, &container)) continue;
    for (const auto& named : apiNames)
      if (named.second == container) stands.push_back(named.first);
  }
  CK_OBJECT_FINDER finder = {};
  CK_RV rv = OBJECT_FindObjectsInit(&finder, slot, tmpl, count);
  while (rv == CKR_OK) {
    CK_OBJECT_HANDLE chunk[kFindChunk];
    CK_ULONG n = 0;
    rv = OBJECT_FindObjects(&finder, chunk, kFindChunk, &n);
    if (rv != CKR_OK) break;
    library.insert(library.end(), chunk, chunk + n);
    if (n < kFindChunk) break;
  }
  OBJECT_FindObjectsFinal(&finder);
  if (rv != CKR_OK) return rv;

  out->clear();
  for (CK_OBJECT_HANDLE h : api) {
    bool shadowed = false;
    for (CK_OBJECT_HANDLE s : stands) shadowed = shadowed || s == h;
    if (!shadowed) out->push_back(h);
  }
  out->insert(out->end(), library.begin(), library.end());
  return CKR_OK;
}

}  // namespace

bool P11::HoldsUserPin(CK_SLOT_ID slot) {
  return slot <= 0xFFFFFFFFul &&
         P11::KavroT(&KAVROT_FUNCTION_LIST::KavroT_ManTokenParam, static_cast<std::uint32_t>(slot),
                     static_cast<std::uint32_t>(KAVROT_PARAM_PIN_HELD),
                     static_cast<void*>(nullptr)) == KAVROT_OK;
}

CK_OBJECT_HANDLE P11::StoredObjectHandle(const CK_OBJECT_OBJECT& o) {
  return (CK_OBJECT_HANDLE{o.generation} << kApiGenerationShift) | (o.slotId << kApiSlotShift) |
         o.tokenIndex;
}

bool P11::OfSlot(CK_SLOT_ID slot, CK_OBJECT_HANDLE h) {
  if (const P11::CK_OBJECT_OBJECT* o = P11::X_HandleToObject(h))
    return o->slotId == slot && !Stale(*o);
  return !ApiStoredObject(h) || ApiSlot(h) == slot;
}

CK_RV P11::CheckStoredKey(CK_SLOT_ID slot, CK_OBJECT_HANDLE h) {
  KAVROT_ENTRY_GENERATION entry = {};
  {
    Lock lock(P11::LibraryMutex());
    if (const P11::CK_OBJECT_OBJECT* o = P11::X_HandleToObject(h)) {
      if (o->tokenIndex == 0) return CKR_OK;  // held in the process only
      entry.entry = static_cast<std::uint32_t>(o->tokenIndex);
      entry.generation = o->generation;
    } else if (ApiStoredObject(h) && ApiSlot(h) == slot && (h & kApiEntryMask) != 0) {
      // A key the object API does not hold (dropped with a logout, or never known) is unknown.
      std::uint64_t size = 0;
      if (P11_TOKEN_GetObjectSize(h, &size) != P11T_OK) return CKR_KEY_HANDLE_INVALID;
      entry.entry = static_cast<std::uint32_t>(h & kApiEntryMask);
      entry.generation = static_cast<std::uint32_t>(h >> kApiGenerationShift);
    } else {
      return CKR_OK;  // an object of the object API held in the process only
    }
    entry.arrival = P11::SlotArrival(slot);
  }
  std::uint32_t code = KAVROT_E_DATA;
  if (slot <= 0xFFFFFFFFul) {
    const P11::CTokenLock key(slot);
    code = P11::KavroT(&KAVROT_FUNCTION_LIST::KavroT_ManTokenParam,
                       static_cast<std::uint32_t>(slot),
                       static_cast<std::uint32_t>(KAVROT_PARAM_CHECK_ENTRY),
                       static_cast<void*>(&entry));
  }
  if (code == KAVROT_E_DATA) {
    Lock lock(P11::LibraryMutex());
    DropIfStale(h);
    return CKR_KEY_HANDLE_INVALID;
  }
  return Map(code);
}

bool P11::ObjectOfSlot(CK_SLOT_ID slot, CK_OBJECT_HANDLE h) {
  Lock lock(P11::LibraryMutex());
  return OfSlot(slot, h);
}

bool P11::PrivateObject(CK_OBJECT_HANDLE h) {
  Lock lock(P11::LibraryMutex());
  return ByteOf(h, CKA_PRIVATE, CK_FALSE) != CK_FALSE;
}

bool P11::SharedHold(const SessionView& view, CK_OBJECT_HANDLE h) {
  return Shared(view.flags) && !LoggedIn(view.state) && PrivateObject(h) && HoldsUserPin(view.slot);
}

bool P11::MayUse(const CK_SESSION_OBJECT& s, CK_OBJECT_HANDLE h, bool held) {
  return !HiddenFrom(s, h, held);
}

bool P11::RegainObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h) {
  if (!ApiStoredObject(h) || ApiSlot(h) == 0 || Library(h)) return false;
  {
    Lock lock(P11::LibraryMutex());
    const P11::CK_SESSION_OBJECT* s = Session(session);
    if (s == nullptr || s->slotID != ApiSlot(h)) return false;
  }
  std::uint64_t size = 0;
  if (P11_TOKEN_GetObjectSize(h, &size) != P11T_E_HANDLE_INVALID) return false;
  return LoadSlot(ApiSlot(h)) == P11T_OK && P11_TOKEN_GetObjectSize(h, &size) == P11T_OK;
}

CK_RV P11::ReacquireObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, bool refresh) {
  // A stored object of either list on the session's key, and its kind.
  CK_SLOT_ID slot = 0;
  bool library = false;
  bool isPrivate = false;
  {
    Lock lock(P11::LibraryMutex());
    const P11::CK_SESSION_OBJECT* s = Session(session);
    if (s == nullptr) return CKR_OK;
    slot = s->slotID;
    if (const P11::CK_OBJECT_OBJECT* o = P11::X_HandleToObject(h)) {
      if (o->tokenIndex == 0 || o->slotId != slot) return CKR_OK;
      library = true;
      isPrivate = P11::FirstByte(*o, CKA_PRIVATE, CK_FALSE) != CK_FALSE;
    } else {
      if (!ApiStoredObject(h) || slot == 0 || ApiSlot(h) != slot || (h & kApiEntryMask) == 0)
        return CKR_OK;
      // A handle of an earlier key in the slot names nothing of the key there now.
      if (((h >> kApiGenerationShift) & kKeyGenerationMask) !=
          (P11::SlotGeneration(slot) & kKeyGenerationMask))
        return CKR_OK;
      isPrivate = ByteOf(h, CKA_PRIVATE, CK_FALSE) != CK_FALSE;
    }
  }
  // The object as the key holds it now: the object API's cache of its kind read again when the
  // key's store was written since (one exchange with the daemon when it was not), and this
  // library's copies following it.
  if (refresh) {
    const std::uint64_t kinds =
        slot | P11T_FIND_REFRESH_PUBLIC | (isPrivate ? P11T_FIND_REFRESH_PRIVATE : 0);
    const std::uint32_t fresh = P11_TOKEN_FindObjectsInit(kinds, nullptr, 0);
    if (fresh != P11T_OK) return Map(fresh);
    if (library) {
      Lock lock(P11::LibraryMutex());
      FollowStoredObjects(slot);
    }
  }
  if (library) return CKR_OK;
  // A handle the object API forgot (its cache dropped) is read again with the whole slot.
  std::uint64_t size = 0;
  if (P11_TOKEN_GetObjectSize(h, &size) != P11T_E_HANDLE_INVALID) return CKR_OK;
  return Map(LoadSlot(slot));
}

bool P11::ObjectAttribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type,
                          std::vector<CK_BYTE>* value) {
  CK_ATTRIBUTE a = {type, nullptr, 0};
  const bool library = Library(h);
  if (library ? OBJECT_GetAttribute(h, &a, 1) != CKR_OK
              : P11_TOKEN_GetAttribute(h, &a, 1) != P11T_OK || a.ulValueLen == kUnavailable)
    return false;
  value->assign(a.ulValueLen, 0);
  if (value->empty()) return true;
  a.pValue = value->data();
  return library ? OBJECT_GetAttribute(h, &a, 1) == CKR_OK
                 : P11_TOKEN_GetAttribute(h, &a, 1) == P11T_OK;
}

// A data object or secret key, which the object API does not make: made in the library's list
// and, as a token object, stored on the key (a secret key always in the private object file).
CK_RV P11::CreateInLibrary(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                           CK_ATTRIBUTE* tmpl, CK_ULONG count, bool token, bool isPrivate,
                           CK_OBJECT_HANDLE* handle) {
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = cls == CKO_DATA ? OBJECT_CreateData(slot, session, tmpl, count, &h)
                             : OBJECT_CreateSecKey(slot, session, tmpl, count, &h);
  if (rv != CKR_OK) return rv;
  if (cls == CKO_SECRET_KEY && token && !isPrivate) {
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE privateFlag = {CKA_PRIVATE, &yes, 1};
    rv = OBJECT_SetAttribute(h, &privateFlag, 1);
    isPrivate = true;
  }
  if (rv == CKR_OK && token) {
    // Stored objects belong to the slot, not to the session that made them.
    {
      Lock lock(P11::LibraryMutex());
      if (P11::CK_OBJECT_OBJECT* o = P11::X_HandleToObject(h)) o->session = 0;
    }
    rv = P11::X1_WriteObjectAndSetIndex(slot, &h, isPrivate ? 1 : 0, 0);
    if (rv != CKR_OK) return rv;  // the object is gone with the refused write
  }
  if (rv != CKR_OK) {
    OBJECT_DestroyObject(slot, h);
    return rv;
  }
  // A session object whose session closed meanwhile goes with it.
  if (!token && P11::DropIfSessionClosed(slot, session)) return CKR_SESSION_CLOSED;
  *handle = h;
  return CKR_OK;
}

bool P11::DropIfSessionClosed(CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
  Lock lock(P11::LibraryMutex());
  if (Session(session) != nullptr) return false;
  (void)OBJECT_EmptySessionObject(slot, session);
  return true;
}

extern "C" {

P11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
  CFunctionTrace trace("C_CreateObject");
  return EntryCall([&]() -> CK_RV {
    P11_LogAttrs("C_CreateObject", pTemplate, ulCount);
    if (phObject != nullptr) *phObject = 0;
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11::CKeyBinding binding;
    Lock lock(P11::LibraryMutex());
    P11::CK_SESSION_OBJECT* s = nullptr;
    if (const CK_RV checked = P11::CheckedSession(hSession, binding, &s); checked != CKR_OK)
      return checked;
    if (phObject == nullptr || (ulCount != 0 && pTemplate == nullptr)) return CKR_ARGUMENTS_BAD;
    const CK_SLOT_ID slot = s->slotID;
    bool token = false;
    bool isPrivate = false;
    TemplateFlags(pTemplate, ulCount, &token, &isPrivate);
    CK_OBJECT_CLASS cls = 0;
    bool hasClass = false;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      if (pTemplate[i].type == CKA_CLASS && pTemplate[i].pValue != nullptr &&
          pTemplate[i].ulValueLen == sizeof(CK_ULONG)) {
        std::memcpy(&cls, pTemplate[i].pValue, sizeof cls);
        hasClass = true;
      }
    }
    // A token secret key is kept as a private object, so it needs what a private object needs.
    const bool storedPrivate = isPrivate || (hasClass && cls == CKO_SECRET_KEY && token);
    CK_RV rv = StateAllows(s->state, token, storedPrivate);
    // Made and stored without the library lock (the key takes its time).
    lock.unlock();
    if (rv == CKR_OK) {
      CK_OBJECT_HANDLE h = 0;
      if (hasClass && (cls == CKO_DATA || cls == CKO_SECRET_KEY)) {
        P11::CTokenLock key(slot);
        rv = P11::CreateInLibrary(slot, hSession, cls, pTemplate, ulCount, token, isPrivate, &h);
      } else {
        std::uint64_t apiHandle = 0;
        rv = Map(P11_TOKEN_CreateObjcet(slot, hSession, pTemplate, ulCount, &apiHandle));
        h = apiHandle;
      }
      if (rv == CKR_OK) *phObject = h;
    }
    P11_TRACE("C_CreateObject rv=%08x\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

// Copies are not offered.
P11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                              CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

P11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  CFunctionTrace trace("C_DestroyObject");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("hObject=0x%08x,Session=%08X", static_cast<unsigned>(hObject),
              static_cast<unsigned>(hSession));
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11::CKeyBinding binding;
    P11::SessionView session;
    if (const CK_RV checked = P11::CheckSession(hSession, binding, &session); checked != CKR_OK)
      return checked;
    // Only the shared session destroys objects; any other is told so, not a false success.
    if (!(session.flags & CKF_KAVRO_SHARED_SESSION)) return trace.Record(CKR_ACTION_PROHIBITED);
    if (!(session.flags & CKF_RW_SESSION)) return trace.Record(CKR_SESSION_READ_ONLY);
    const CK_SLOT_ID slot = session.slot;
    const CK_RV rv = P11::OnObject(hSession, hObject, [&]() -> CK_RV {
      // From the check of both lists to the deletion on the key, no load of the process reads
      // the key's store: the object API cannot take in an object deleted here meanwhile.
      P11::CTokenLock key(slot);
      // What the key's part needs, taken under the library lock.
      bool isPrivate = false;
      bool library = false;
      CK_OBJECT_HANDLE api = hObject;  // the stored object in the object API (library: 0 = none)
      {
        Lock lock(P11::LibraryMutex());
        const P11::CK_SESSION_OBJECT* s = Session(hSession);
        if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
        CK_OBJECT_CLASS cls = 0;
        if (!ClassOf(hObject, &cls) || !P11::OfSlot(slot, hObject))
          return CKR_OBJECT_HANDLE_INVALID;
        isPrivate = ByteOf(hObject, CKA_PRIVATE, CK_FALSE) != CK_FALSE;
        if (isPrivate && LoggedIn(s->state)) isPrivate = false;  // the session holds the PIN
        if (const P11::CK_OBJECT_OBJECT* o = P11::X_HandleToObject(hObject)) {
          library = true;
          api = o->tokenIndex != 0 ? P11::StoredObjectHandle(*o) : 0;
        }
      }
      // A private object needs this process to hold the PIN (asked without the library lock).
      if (isPrivate &&
          P11::KavroT(&KAVROT_FUNCTION_LIST::KavroT_Login, static_cast<std::uint32_t>(slot),
                      static_cast<std::uint32_t>(KAVROT_USER_USER), nullptr,
                      static_cast<std::uint32_t>(0)) != 0)
        return CKR_USER_NOT_LOGGED_IN;

      // The key's part without the library lock, through the object API (its cache forgets the
      // object too), which deletes the stored object only while the key holds the record the
      // handle names, whether its cache holds it or not.
      CK_RV done = api != 0 ? Map(P11_TOKEN_DeleteObject(api)) : CKR_OK;
      if (done == CKR_OBJECT_HANDLE_INVALID && library) {
        // Another object holds the entry now, or none: this library's object names nothing.
        Lock lock(P11::LibraryMutex());
        DropIfStale(hObject);
      }
      if (done == CKR_OK) {
        Lock lock(P11::LibraryMutex());
        if (library) {
          done = OBJECT_DestroyObject(slot, hObject);
        } else if (ApiStoredObject(hObject)) {
          // The library-side object standing for the same entry goes with it.
          const CK_SLOT_ID s = ApiSlot(hObject);
          const CK_ULONG entry = hObject & kApiEntryMask;
          P11::m_ObjectList.RemoveIf([&](const P11::CK_OBJECT_OBJECT& o) {
            return o.slotId == s && o.tokenIndex == entry;
          });
        }
      }
      return done;
    }, false);  // checked on the key where it is deleted
    P11_TRACE("C_DestroyObject rv=%08x\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ULONG_PTR pulSize) {
  CFunctionTrace trace("C_GetObjectSize");
  return EntryCall([&]() -> CK_RV {
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11::CKeyBinding binding;
    P11::SessionView session;
    if (const CK_RV checked = P11::CheckSession(hSession, binding, &session); checked != CKR_OK)
      return checked;
    if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
    return P11::OnObject(hSession, hObject, [&] {
      return OnSeenObject(hSession, session, hObject, [&] {
        CK_RV rv = CKR_OK;
        if (Library(hObject)) {
          rv = OBJECT_GetObjectSize(hObject, pulSize);
        } else {
          std::uint64_t size = 0;
          rv = Map(P11_TOKEN_GetObjectSize(hObject, &size));
          if (rv == CKR_OK) *pulSize = size;
        }
        P11_TRACE("C_GetObjectSize rv=%08x\n", static_cast<unsigned>(rv));
        return rv;
      });
    });
  });
}

P11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  CFunctionTrace trace("C_GetAttributeValue");
  return EntryCall([&]() -> CK_RV {
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11_TRACE("C_GetAttributeValue  hSession=%08X  hObject = %08X\n",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hObject));
    P11::CKeyBinding binding;
    P11::SessionView session;
    if (const CK_RV checked = P11::CheckSession(hSession, binding, &session); checked != CKR_OK)
      return checked;
    if (ulCount != 0 && pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
    P11_LogAttrsType(pTemplate, ulCount);
    // The room of a lone key type, before the copy-out sets the length.
    const bool keyType = ulCount == 1 && pTemplate[0].type == CKA_KEY_TYPE;
    const CK_ULONG room = keyType ? pTemplate[0].ulValueLen : 0;
    // A stored object the object API forgot is read again first, without the library lock.
    // A private object and its values go only to a session that sees private objects.
    return P11::OnObject(hSession, hObject, [&] {
      return OnSeenObject(hSession, session, hObject, [&] {
        if (keyType) pTemplate[0].ulValueLen = room;
        std::uint32_t raw = 0;
        const CK_RV rv = GetAttributes(hObject, pTemplate, ulCount, &raw);
        P11_TRACE("C_GetAttributeValue ulRet %08X rv=%08x\n", static_cast<unsigned>(raw),
                  static_cast<unsigned>(rv));
        if (rv == CKR_OK) P11_LogAttrs("C_GetAttributeValue Success", pTemplate, ulCount);
        // A key type kept in 4 bytes is handed out as the 8 of a CK_ULONG, written only into room
        // for 8.
        if (keyType && pTemplate[0].ulValueLen == 4 &&
            (pTemplate[0].pValue == nullptr || room >= sizeof(CK_ULONG))) {
          P11_TRACE("C_GetAttributeValue pTemplate->ulValueLen %08X\n", 4u);
          pTemplate[0].ulValueLen = sizeof(CK_ULONG);
          if (pTemplate[0].pValue != nullptr)
            std::memset(static_cast<CK_BYTE*>(pTemplate[0].pValue) + 4, 0, 4);
        }
        return rv;
      });
    });
  });
}

P11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  CFunctionTrace trace("C_SetAttributeValue");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("hObject=%08X", static_cast<unsigned>(hObject));
    P11_LogAttrs("C_SetAttributeValue", pTemplate, ulCount);
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11::CKeyBinding binding;
    P11::SessionView session;
    if (const CK_RV checked = P11::CheckSession(hSession, binding, &session); checked != CKR_OK)
      return checked;
    if (ulCount == 0 || pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_SLOT_ID slot = session.slot;
    const CK_RV rv = P11::OnObject(hSession, hObject, [&]() -> CK_RV {
      const bool held = P11::SharedHold(session, hObject);
      P11::CTokenLock key(slot);
      CK_OBJECT_HANDLE api = hObject;  // the stored object the change is written through
      bool isPrivate = false;
      CK_RV changed = CKR_OK;
      {
        Lock lock(P11::LibraryMutex());
        const P11::CK_SESSION_OBJECT* s = Session(hSession);
        if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
        CK_OBJECT_CLASS cls = 0;
        if (!ClassOf(hObject, &cls) || HiddenFrom(*s, hObject, held))
          return CKR_OBJECT_HANDLE_INVALID;
        if (ChangesClass(pTemplate, ulCount, cls)) return CKR_ATTRIBUTE_READ_ONLY;
        // The object's own flags and those the change would give it.
        bool token = ByteOf(hObject, CKA_TOKEN, CK_FALSE) != CK_FALSE;
        isPrivate = ByteOf(hObject, CKA_PRIVATE, CK_FALSE) != CK_FALSE;
        TemplateFlags(pTemplate, ulCount, &token, &isPrivate);
        changed = StateAllows(s->state, token, isPrivate);
        if (changed == CKR_OK) {
          if (const P11::CK_OBJECT_OBJECT* o = P11::X_HandleToObject(hObject)) {
            // A library-side object that is not stored changes here alone.
            if (o->tokenIndex == 0) changed = OBJECT_SetAttribute(hObject, pTemplate, ulCount);
            api = o->tokenIndex != 0 ? P11::StoredObjectHandle(*o) : 0;
          }
        }
      }
      if (changed == CKR_OK && api != 0) {
        // The key's part without the library lock, written through the object API: the new
        // stored form is made from what the key holds now (another process may have changed the
        // object since), with the caller's change, over one connection of the key. The object
        // API changes a stored object of the session's key also when its cache does not hold it
        // (the objects this library stores itself).
        changed = Map(P11_TOKEN_SetAttribute(api, pTemplate, ulCount));
        // An object of this library the object API does not know: its key may have gone, or
        // another object holds its entry now (it names nothing then).
        if (changed == CKR_OBJECT_HANDLE_INVALID && api != hObject) {
          P11::CKeyBinding again;
          P11::SessionView view;
          if (const CK_RV checked = P11::CheckSession(hSession, again, &view); checked != CKR_OK) {
            changed = checked;
          } else {
            Lock lock(P11::LibraryMutex());
            DropIfStale(hObject);
          }
        }
        if (changed == CKR_OK && ApiStoredObject(api)) {
          // The library-side objects standing for the entry take the change too.
          Lock lock(P11::LibraryMutex());
          const CK_SLOT_ID s = ApiSlot(api);
          const CK_ULONG entry = api & kApiEntryMask;
          for (auto* node = P11::m_ObjectList.Head(); node != nullptr; node = node->next) {
            const P11::CK_OBJECT_OBJECT& o = node->object;
            if (o.slotId == s && o.tokenIndex == entry)
              (void)OBJECT_SetAttribute(o.handle, pTemplate, ulCount);
          }
        }
      }
      return changed;
    }, false);  // written from what the key holds
    P11_TRACE("C_SetAttributeValue rv=%08x\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount) {
  CFunctionTrace trace("C_FindObjectsInit");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08X ulCount %x\n", static_cast<unsigned>(hSession),
              static_cast<unsigned>(ulCount));
    P11_LogAttrs("C_FindObjectsInit", pTemplate, ulCount);
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11::CKeyBinding binding;
    P11::SessionView session;
    if (const CK_RV checked = P11::CheckSession(hSession, binding, &session); checked != CKR_OK)
      return checked;
    if (ulCount != 0 && pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_SLOT_ID slot = session.slot;
    // Collected without the library lock: the object API may read the slot from the key.
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = CollectMatches(slot, pTemplate, ulCount, &found);
    std::vector<bool> isPrivate;
    bool anyPrivate = false;
    if (rv == CKR_OK) {
      Lock lock(P11::LibraryMutex());
      for (CK_OBJECT_HANDLE h : found) {
        isPrivate.push_back(ByteOf(h, CKA_PRIVATE, CK_FALSE) != CK_FALSE);
        anyPrivate = anyPrivate || isPrivate.back();
      }
    }
    // The shared session sees them while this process holds the user's PIN (asked without the
    // library lock, and only when it matters).
    const bool held =
        anyPrivate && Shared(session.flags) && !LoggedIn(session.state) && P11::HoldsUserPin(slot);
    if (rv == CKR_OK) {
      Lock lock(P11::LibraryMutex());
      P11::CK_SESSION_OBJECT* s = Session(hSession);
      if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
      // Private objects only for a session that sees them.
      s->found.clear();
      s->foundPrivate.clear();
      const bool sees = SeesPrivate(*s, held);
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (isPrivate[i] && !sees) continue;
        s->found.push_back(found[i]);
        s->foundPrivate.push_back(isPrivate[i]);
      }
      s->foundNext = 0;
      s->findEpoch = P11::HS_PrivateEpoch(slot);
      s->findActive = true;
    }
    P11_TRACE("C_FindObjectsInit rv=0x%08X\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                               CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  CFunctionTrace trace("C_FindObjects");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08X , MaxCount=%08X\n", static_cast<unsigned>(hSession),
              static_cast<unsigned>(ulMaxObjectCount));
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    Lock lock(P11::LibraryMutex());
    P11::CKeyBinding binding;
    P11::CK_SESSION_OBJECT* s = nullptr;
    if (const CK_RV checked = P11::CheckedSession(hSession, binding, &s); checked != CKR_OK)
      return checked;
    if (!s->findActive) return trace.Record(CKR_OPERATION_NOT_INITIALIZED);
    if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount != 0))
      return CKR_ARGUMENTS_BAD;
    // A logout since the search began: the private objects it found are not handed out.
    if (s->findEpoch != P11::HS_PrivateEpoch(s->slotID)) {
      std::size_t kept = s->foundNext;
      for (std::size_t i = s->foundNext; i < s->found.size(); ++i) {
        if (s->foundPrivate[i]) continue;
        s->found[kept] = s->found[i];
        s->foundPrivate[kept] = false;
        ++kept;
      }
      s->found.resize(kept);
      s->foundPrivate.resize(kept);
      s->findEpoch = P11::HS_PrivateEpoch(s->slotID);
    }
    CK_ULONG n = 0;
    while (n < ulMaxObjectCount && s->foundNext < s->found.size())
      phObject[n++] = s->found[s->foundNext++];
    *pulObjectCount = n;
    P11_TRACE("*pulObjectCount=%08X\n", static_cast<unsigned>(n));
    for (CK_ULONG i = 0; phObject != nullptr && i < n; ++i)
      P11_TRACE("find, Object%d=%08X\n", static_cast<int>(i + 1),
                static_cast<unsigned>(phObject[i]));
    P11_TRACE("C_FindObjects rv=0x%08X\n", 0u);
    return CKR_OK;
  });
}

P11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  CFunctionTrace trace("C_FindObjectsFinal");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("C_FindObjectsFinal Session=%08X\n", static_cast<unsigned>(hSession));
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    Lock lock(P11::LibraryMutex());
    P11::CKeyBinding binding;
    P11::CK_SESSION_OBJECT* s = nullptr;
    if (const CK_RV checked = P11::CheckedSession(hSession, binding, &s); checked != CKR_OK)
      return checked;
    const CK_RV rv = s->findActive ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
    s->findActive = false;
    s->found.clear();
    s->foundPrivate.clear();
    s->foundNext = 0;
    P11_TRACE("C_FindObjectsFinal rv=0x%08X\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

}  // extern "C"
