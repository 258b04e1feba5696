// The object cache: handles, loading and repairs, the search, creation and deletion.
#include "P11ObjectList.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "KavroAlg.h"
#include "KavroOssl.h"
#include "KavroToken.h"
#include "KavroTokenStore.h"
#include "P11Token.h"
#include "TokenApiCalls.h"
#include "TokenParamRecords.h"
#include "devcmd/KeyArrival.h"
#include "devcmd/OwnStoreWrites.h"
#include "krwcategories.h"
#include "krwexception.h"
#include "krwtlv.h"
#include "krwtrace.h"

// Failures of the cache carry the source name "P11ObjectList", the function's name and the line.
#define P11_LIST_THROW(code, message, function) \
  throw ::Kavro::CQVTException((code), (message), "P11ObjectList", (function), __LINE__)

namespace Kavro {

namespace {

typedef std::lock_guard<std::recursive_mutex> Lock;
typedef std::lock_guard<std::recursive_mutex> StoreLock;

// The value of a container-names object, with its terminating zero byte.
const char c_containerNames[] = "kavro-names";
constexpr std::uint64_t kSessionHandleBit = 0x80000000u;
// The private-key blob of an import ("ME 9"): eight 256-byte sections after a 256-byte head.
constexpr std::uint32_t kPrivateBlobSize = 2304;
constexpr std::uint32_t kSection = 256;
constexpr std::uint32_t kImportPrivateFlag = 0x10000;
// Room of a load's first read; a larger store is read again with the room it asks for.
constexpr std::uint32_t kLoadRoom = 65536;
constexpr std::uint32_t kBothKinds = P11T_KIND_PRIVATE | P11T_KIND_PUBLIC;
// Reads of a slot that drops overtake before a load gives up.
constexpr int kLoadAttempts = 8;
// The calling thread's scopes whose caller asks the freshness rule itself (plain data: no
// destructor is registered at a thread's first use).
thread_local unsigned t_refreshScopes = 0;

std::uint32_t Kind(const CP11ObjectNode& node) {
  return node.IsPrivate() ? P11T_KIND_PRIVATE : P11T_KIND_PUBLIC;
}

// A handle's parts: a stored object's slot, directory entry and handle generation.
bool StoredHandle(std::uint64_t handle) {
  return (handle & kSessionHandleBit) == 0 && (handle & 0xFFFF) != 0;
}
std::uint64_t SlotOf(std::uint64_t handle) { return (handle >> 16) & 0xFFFF; }
std::uint64_t EntryOf(std::uint64_t handle) { return handle & 0xFFFF; }
std::uint32_t GenerationOf(std::uint64_t handle) { return static_cast<std::uint32_t>(handle >> 32); }

void ThrowIfFailed(std::uint32_t code, const char* function) {
  if (code != KAVROT_OK) P11_LIST_THROW(code, "", function);
}

// The key-pair mask bit of a key-pair id (the directory's mask has 16 bits).
std::uint32_t KeyPairMask(std::uint8_t keyPairId, const char* function) {
  if (keyPairId == 0) return 0;
  if (keyPairId > 16) P11_LIST_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", function);
  return 1u << (keyPairId - 1);
}

// MD5 of a public value: the container name of a key made without a key-use byte.
KRW::CBufferT<unsigned char> ContainerOf(const unsigned char* value, std::uint64_t len) {
  unsigned char digest[64] = {};
  const int n = ALG_Digest(value, static_cast<unsigned int>(len), digest, 0);
  if (n != 16) P11_LIST_THROW(P11T_E_FUNCTION_FAILED, "Function Failed!", "CreateObject");
  return KRW::CBufferT<unsigned char>(digest, n);
}

// A zero-filled scratch area whose content is wiped when it goes.
class CSecretArea {
 public:
  explicit CSecretArea(std::size_t n) : m_p(new unsigned char[n]()), m_n(n) {}
  ~CSecretArea() {
    OPENSSL_cleanse(m_p, m_n);
    delete[] m_p;
  }
  CSecretArea(const CSecretArea&) = delete;
  CSecretArea& operator=(const CSecretArea&) = delete;
  unsigned char* get() noexcept { return m_p; }

 private:
  unsigned char* m_p;
  std::size_t m_n;
};

// A byte buffer whose content is wiped when it goes.
struct CWipedBuffer : KRW::CBufferT<unsigned char> {
  CWipedBuffer& operator=(const KRW::CBufferT<unsigned char>& other) {
    KRW::CBufferT<unsigned char>::operator=(other);
    return *this;
  }
  ~CWipedBuffer() {
    if (!IsEmpty() && !GetData()->IsShared())
      OPENSSL_cleanse(GetBuffer(), static_cast<std::size_t>(GetLength()));
  }
};

// Reads an attribute the object must have into a buffer of room bytes; its length.
std::uint64_t ReadRequired(const CP11ObjectNode& node, CK_ULONG type, unsigned char* out,
                           std::uint64_t room, const char* message) {
  try {
    return node.GetValue(type, out, room, true);
  } catch (const KRW::CKrwException& e) {
    P11_LIST_THROW(e.GetUCode(), message, "CreateObject");
  }
}

// Whether a template sets CKA_CLASS to another class than the object's (a CK_ULONG in 4 or 8
// bytes; other lengths are the node's to refuse).
bool ChangesClass(const CP11ObjectNode& node, const CK_ATTRIBUTE* tmpl, std::uint64_t count) {
  for (std::uint64_t i = 0; tmpl != nullptr && i < count; ++i) {
    if (tmpl[i].type != CKA_CLASS || tmpl[i].pValue == nullptr) continue;
    CK_ULONG value = 0;
    if (tmpl[i].ulValueLen == 4) {
      std::uint32_t low = 0;
      std::memcpy(&low, tmpl[i].pValue, 4);
      value = low;
    } else if (tmpl[i].ulValueLen == sizeof(CK_ULONG)) {
      std::memcpy(&value, tmpl[i].pValue, sizeof(value));
    } else {
      continue;
    }
    if (value != node.GetClass()) return true;
  }
  return false;
}

bool NamesClass(const CK_ATTRIBUTE* tmpl, std::uint64_t count) {
  for (std::uint64_t i = 0; tmpl != nullptr && i < count; ++i)
    if (tmpl[i].type == CKA_CLASS) return true;
  return false;
}

void PutLe32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

CP11ObjectList::CP11ObjectList()
    : m_u64SessionCounter(0),
      m_u64Drops(0),
      m_u64Refreshes(0),
      m_objects(17),
      m_u64FindSlot(0),
      m_pFindTemplate(nullptr),
      m_u64FindCount(0),
      m_findPosition(nullptr) {}

CP11ObjectList::~CP11ObjectList() {
  ObjectFindFinal();
  RemoveAllObject();
}

std::uint64_t CP11ObjectList::GenerateObjectHanlde(std::uint64_t slot, std::uint64_t index) {
  Lock lock(m_mutex);
  if (index != 0) {
    const auto known = m_slotKeys.find(slot & KAVROT_SLOT_ID_MASK);
    const std::uint64_t generation = kavrot::EntryHandleGeneration(
        static_cast<std::uint32_t>(slot), known != m_slotKeys.end() ? known->second.generation : 0,
        static_cast<std::uint32_t>(index));
    return (generation << 32) | (slot << 16) | index;
  }
  ++m_u64SessionCounter;
  return kSessionHandleBit | m_u64SessionCounter;
}

std::uint64_t CP11ObjectList::Add(CP11ObjectNode* node) {
  Lock lock(m_mutex);
  const std::uint64_t handle = GenerateObjectHanlde(node->GetSlotID(), node->GetIndex());
  const ObjectMap::CPair* old = m_objects.Lookup(handle);
  if (old != nullptr && old == m_findPosition) m_findPosition = nullptr;
  m_objects.SetAt(handle, CP11ObjectNodePtr(node));
  return handle;
}

CP11ObjectNodePtr CP11ObjectList::GetObject(std::uint64_t handle) {
  CP11ObjectNodePtr node;
  GetObject(handle, node);
  return node;
}

void CP11ObjectList::GetObject(std::uint64_t handle, CP11ObjectNodePtr& node) {
  node = Cached(handle);
  if (!node) P11_LIST_THROW(P11T_E_HANDLE_INVALID, "Handle Invalid", "GetObject");
}

bool CP11ObjectList::Holds(std::uint64_t handle) { return static_cast<bool>(Cached(handle)); }

bool CP11ObjectList::Current(std::uint64_t handle) {
  Lock lock(m_mutex);
  return !StoredHandle(handle) || handle == GenerateObjectHanlde(SlotOf(handle), EntryOf(handle));
}

template <typename Pred>
void CP11ObjectList::RemoveIf(Pred drop) {
  for (KRW::POSITION pos = m_objects.GetStartPosition(); pos != nullptr;) {
    const KRW::POSITION current = pos;
    const ObjectMap::CPair* pair = m_objects.GetNext(pos);
    if (!drop(pair->m_key, *pair->m_value.Get())) continue;
    // A search whose next node goes has nothing left to return.
    if (current == m_findPosition) m_findPosition = nullptr;
    m_objects.RemoveAtPos(current);
  }
}

void CP11ObjectList::Remove(std::uint64_t handle) {
  Lock lock(m_mutex);
  RemoveIf([handle](std::uint64_t h, CP11ObjectNode&) { return h == handle; });
}

std::recursive_mutex& CP11ObjectList::StoreMutex(std::uint64_t slot) {
  // The token API's lock of the key's store, which the PKCS#11 library takes too.
  return kavrot::StoreMutex(static_cast<std::uint32_t>(slot));
}

std::uint64_t CP11ObjectList::Drops(std::uint64_t slot, std::uint32_t kinds) {
  Lock lock(m_mutex);
  std::uint64_t drops = m_u64Drops;
  const auto it = m_slotDrops.find(slot);
  if (it == m_slotDrops.end()) return drops;
  if (kinds & P11T_KIND_PRIVATE) drops += it->second.privateKind;
  if (kinds & P11T_KIND_PUBLIC) drops += it->second.publicKind;
  return drops;
}

void CP11ObjectList::CountDrop(std::uint64_t slot, std::uint32_t kinds) {
  Lock lock(m_mutex);
  if (slot == 0) {
    ++m_u64Drops;
    m_emptyLoaded.clear();
    return;
  }
  SlotDrops& drops = m_slotDrops[slot];
  if (kinds & P11T_KIND_PRIVATE) ++drops.privateKind;
  if (kinds & P11T_KIND_PUBLIC) ++drops.publicKind;
  const auto empty = m_emptyLoaded.find(slot);
  if (empty != m_emptyLoaded.end()) empty->second &= ~kinds;
}

void CP11ObjectList::RemoveAllObject() {
  Lock lock(m_mutex);
  CountDrop(0, kBothKinds);
  m_findPosition = nullptr;
  m_objects.RemoveAll();
}

void CP11ObjectList::Remove(std::uint64_t slot, std::uint64_t session, std::uint32_t flags) {
  Lock lock(m_mutex);
  // Session objects are not read from the key: their going overtakes no load.
  if (!(flags & REMOVE_SESSION)) CountDrop(slot, flags & kBothKinds);
  RemoveIf([&](std::uint64_t, CP11ObjectNode& node) {
    if (node.GetSlotID() != slot) return false;
    if (flags & REMOVE_SESSION)
      return node.GetIndex() == 0 && (session == 0 || node.GetSession() == session);
    if (flags & REMOVE_TOKEN) return node.GetIndex() != 0 && (Kind(node) & flags) != 0;
    return (Kind(node) & flags) != 0;
  });
}

void CP11ObjectList::CleanCache(std::uint64_t slot, std::uint32_t) {
  Lock lock(m_mutex);
  // The next search reads every kind again (a load under way records nothing loaded); what the
  // key gives back stays cached under its handles until that load replaces it, so that a search
  // beside the refresh lists the slot's objects as they were before it or as that load found
  // them, never fewer, and a call on a valid object answers as it would alone: the stored
  // objects, and the container-names objects made for their containers, which that load keeps
  // under their handles while a public key still names the container. The session objects the
  // callers made go.
  if (slot == 0) {
    ++m_u64Refreshes;
    m_emptyLoaded.clear();
  } else {
    ++m_slotRefreshes[slot];
    m_emptyLoaded.erase(slot);
  }
  RemoveIf([&](std::uint64_t handle, CP11ObjectNode& node) {
    if (slot != 0 && node.GetSlotID() != slot) return false;
    node.SetLoadedTypes(0);
    if (node.GetIndex() != 0) return false;
    if (!ContainerNames(node)) return true;
    m_refreshedNames[node.GetSlotID()].insert(handle);
    return false;
  });
}

bool CP11ObjectList::ContainerNames(const CP11ObjectNode& node) {
  if (node.GetIndex() != 0 || node.GetSession() != 0 || node.GetClass() != CKO_DATA) return false;
  KRW::CBufferT<unsigned char> value;
  return node.GetValue(CKA_VALUE, value) && value.GetLength() == sizeof(c_containerNames) &&
         std::memcmp(value.GetCBuffer(), c_containerNames, sizeof(c_containerNames)) == 0 &&
         node.HasAttribute(CKA_KAVRO_CONTAINER);
}

void CP11ObjectList::KeepRefreshedNames(std::uint64_t slot) {
  const auto refreshed = m_refreshedNames.find(slot);
  if (refreshed == m_refreshedNames.end()) return;
  const std::set<std::uint64_t> kept = refreshed->second;
  m_refreshedNames.erase(refreshed);
  // The containers the slot's public keys name now, as the load found them.
  std::vector<KRW::CBufferT<unsigned char>> named;
  for (std::uint64_t handle : FindClass(slot, CKO_PUBLIC_KEY)) {
    KRW::CBufferT<unsigned char> container;
    if (GetObject(handle)->GetValue(CKA_KAVRO_CONTAINER, container)) named.push_back(container);
  }
  RemoveIf([&](std::uint64_t handle, CP11ObjectNode& node) {
    if (kept.count(handle) == 0 || node.GetSlotID() != slot) return false;
    KRW::CBufferT<unsigned char> container;
    node.GetValue(CKA_KAVRO_CONTAINER, container);
    for (const auto& c : named)
      if (c.GetLength() == container.GetLength() &&
          std::memcmp(c.GetCBuffer(), container.GetCBuffer(),
                      static_cast<std::size_t>(c.GetLength())) == 0)
        return false;
    return true;
  });
}

std::uint64_t CP11ObjectList::Refreshes(std::uint64_t slot) {
  Lock lock(m_mutex);
  const auto it = m_slotRefreshes.find(slot);
  return m_u64Refreshes + (it != m_slotRefreshes.end() ? it->second : 0);
}

void CP11ObjectList::Forget(std::uint64_t slot) {
  Lock lock(m_mutex);
  CountDrop(slot, kBothKinds);
  if (slot == 0) {
    m_refreshedNames.clear();
    m_privateInPublic.clear();
    m_publicWrites.clear();
    m_privateWrites.clear();
  } else {
    m_refreshedNames.erase(slot);
    m_privateInPublic.erase(slot);
    m_publicWrites.erase(slot & KAVROT_SLOT_ID_MASK);
    m_privateWrites.erase(slot & KAVROT_SLOT_ID_MASK);
  }
  RemoveIf(
      [&](std::uint64_t, CP11ObjectNode& node) { return slot == 0 || node.GetSlotID() == slot; });
}

void CP11ObjectList::DropKinds(std::uint64_t slot, std::uint32_t kinds) {
  Lock lock(m_mutex);
  const std::uint32_t loaded = GetLoadedTypes(slot);
  CountDrop(slot, kinds);
  // A private object whose record lies in the public area (private by its class's default) goes
  // with the private kind; the public area is then read again when the private kind comes back,
  // or it would stay out.
  const auto read = m_privateRead.find(slot);
  bool publicAreaPrivate = false;
  RemoveIf([&](std::uint64_t, CP11ObjectNode& node) {
    if (node.GetSlotID() != slot || (Kind(node) & kinds) == 0) return false;
    if (Kind(node) == P11T_KIND_PRIVATE && node.GetIndex() != 0 &&
        (read == m_privateRead.end() ||
         std::find(read->second.entries.begin(), read->second.entries.end(), node.GetIndex()) ==
             read->second.entries.end()))
      publicAreaPrivate = true;
    return true;
  });
  if (publicAreaPrivate) m_privateInPublic.insert(slot);
  SetLoadedTypes(slot, loaded & ~kinds);
  if (kinds & P11T_KIND_PRIVATE) m_privateRead.erase(slot);
}

bool CP11ObjectList::HoldsBackPrivate(std::uint64_t slot) {
  Lock lock(m_mutex);
  return m_privateInPublic.count(slot) != 0;
}

bool CP11ObjectList::HoldsKind(std::uint64_t slot, std::uint32_t kinds) {
  Lock lock(m_mutex);
  for (KRW::POSITION pos = m_objects.GetStartPosition(); pos != nullptr;) {
    const CP11ObjectNode& node = *m_objects.GetNext(pos)->m_value.Get();
    if (node.GetSlotID() == slot && (Kind(node) & kinds) != 0) return true;
  }
  return false;
}

std::uint32_t CP11ObjectList::GetLoadedTypes(std::uint64_t slot) {
  Lock lock(m_mutex);
  bool cached = false;
  std::uint32_t types = 0;
  for (KRW::POSITION pos = m_objects.GetStartPosition(); pos != nullptr;) {
    const CP11ObjectNode& node = *m_objects.GetNext(pos)->m_value.Get();
    if (node.GetSlotID() != slot) continue;
    cached = true;
    types = node.GetLoadedTypes();
  }
  if (cached) return types;
  const auto empty = m_emptyLoaded.find(slot);
  return empty != m_emptyLoaded.end() ? empty->second : 0;
}

void CP11ObjectList::SetLoadedTypes(std::uint64_t slot, std::uint32_t types) {
  Lock lock(m_mutex);
  bool cached = false;
  for (KRW::POSITION pos = m_objects.GetStartPosition(); pos != nullptr;) {
    CP11ObjectNode& node = *m_objects.GetNext(pos)->m_value.Get();
    if (node.GetSlotID() != slot) continue;
    cached = true;
    node.SetLoadedTypes(types);
  }
  // A slot whose store holds nothing of the kinds read keeps them as loaded all the same.
  if (cached) {
    m_emptyLoaded.erase(slot);
  } else {
    m_emptyLoaded[slot] = types;
  }
}

KAVROT_KEY_ARRIVAL CP11ObjectList::KeyNow(std::uint64_t slot) {
  KAVROT_KEY_ARRIVAL key = {};
  const auto slot32 = static_cast<std::uint32_t>(slot);
  key.arrival = devcmd::BoundArrival(slot32);
  if (key.arrival != 0) {
    key.generation = devcmd::ArrivalGeneration(slot32, key.arrival);
    return key;
  }
  ThrowIfFailed(TokenApi::ManTokenParam(slot32, KAVROT_PARAM_KEY_ARRIVAL, &key), "CheckKey");
  return key;
}

void CP11ObjectList::SyncKey(std::uint64_t slot, const KAVROT_KEY_ARRIVAL& key) {
  Lock lock(m_mutex);
  const std::uint64_t id = slot & KAVROT_SLOT_ID_MASK;
  const auto known = m_slotKeys.find(id);
  if (known != m_slotKeys.end() && known->second.arrival == key.arrival) return;
  if (known != m_slotKeys.end()) {
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "P11 Load: slot %u holds another key: its cached objects are dropped\n",
              static_cast<unsigned>(id));
    Forget(slot);
    m_logins.erase(id);
    m_privateRead.erase(id);
  }
  // The objects of a slot that holds no key keep the generation of the last key (none is made).
  const std::uint32_t generation =
      key.arrival != 0 || known == m_slotKeys.end() ? key.generation : known->second.generation;
  m_slotKeys[id] = SlotKey{key.arrival, generation};
}

std::uint64_t CP11ObjectList::CheckKey(std::uint64_t slot) {
  const KAVROT_KEY_ARRIVAL key = KeyNow(slot);
  SyncKey(slot, key);
  if (key.arrival == 0) P11_LIST_THROW(KAVROT_E_NO_CONNECTION, "No Key!", "CheckKey");
  return key.arrival;
}

std::uint64_t CP11ObjectList::CheckKeyOf(std::uint64_t handle) {
  const std::uint64_t slot = GetSlotID(handle);
  const KAVROT_KEY_ARRIVAL key = KeyNow(slot);
  SyncKey(slot, key);
  // Gone with its key.
  GetObject(handle);
  return key.arrival;
}

void CP11ObjectList::SetLoggedIn(std::uint64_t slot, bool loggedIn) {
  Lock lock(m_mutex);
  if (loggedIn) {
    m_logins.insert(slot & KAVROT_SLOT_ID_MASK);
  } else {
    m_logins.erase(slot & KAVROT_SLOT_ID_MASK);
  }
}

bool CP11ObjectList::IsLoggedIn(std::uint64_t slot) {
  Lock lock(m_mutex);
  return m_logins.count(slot & KAVROT_SLOT_ID_MASK) != 0;
}

std::uint64_t CP11ObjectList::Find(std::uint64_t slot, const CK_ATTRIBUTE* tmpl,
                                   std::uint64_t count, std::uint64_t* handles,
                                   std::uint64_t max) {
  Lock lock(m_mutex);
  std::uint64_t n = 0;
  for (KRW::POSITION pos = m_objects.GetStartPosition(); pos != nullptr;) {
    const ObjectMap::CPair* pair = m_objects.GetNext(pos);
    const CP11ObjectNode& node = *pair->m_value.Get();
    if (node.GetSlotID() != slot || !Current(pair->m_key) || !node.Find(tmpl, count)) continue;
    if (n >= max) P11_LIST_THROW(P11T_E_NO_ROOM, "Out of Memory!", "Find");
    handles[n++] = pair->m_key;
  }
  return n;
}

std::vector<std::uint64_t> CP11ObjectList::FindEvery(std::uint64_t slot, const CK_ATTRIBUTE* tmpl,
                                                     std::uint64_t count) {
  Lock lock(m_mutex);
  std::vector<std::uint64_t> handles;
  for (KRW::POSITION pos = m_objects.GetStartPosition(); pos != nullptr;) {
    const ObjectMap::CPair* pair = m_objects.GetNext(pos);
    const CP11ObjectNode& node = *pair->m_value.Get();
    if (node.GetSlotID() == slot && Current(pair->m_key) && node.Find(tmpl, count))
      handles.push_back(pair->m_key);
  }
  return handles;
}

std::vector<std::uint64_t> CP11ObjectList::FindClass(std::uint64_t slot, CK_ULONG objectClass) {
  CK_ATTRIBUTE tmpl = {CKA_CLASS, &objectClass, sizeof(objectClass)};
  return FindEvery(slot, &tmpl, 1);
}

std::uint32_t CP11ObjectList::FindPairKeyUsed(std::uint64_t slot) {
  Lock lock(m_mutex);
  std::uint32_t used = 0;
  for (CK_ULONG objectClass : {CK_ULONG{CKO_PRIVATE_KEY}, CK_ULONG{CKO_PUBLIC_KEY}}) {
    CK_ATTRIBUTE tmpl = {CKA_CLASS, &objectClass, sizeof(objectClass)};
    std::uint64_t found[16];  // more than 16 keys of a class: 0xE0110004
    const std::uint64_t n = Find(slot, &tmpl, 1, found, 16);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint8_t id = GetObject(found[i])->GetValue_Byte(CKA_KAVRO_KEYPAIR_ID, 0);
      if (id != 0 && id <= 32) used |= 1u << (id - 1);
    }
  }
  return used;
}

void CP11ObjectList::GetObjectSize(std::uint64_t handle, std::uint64_t* size) {
  Lock lock(m_mutex);
  CP11ObjectNodePtr node = GetObject(handle);
  if (size == nullptr) P11_LIST_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "GetObjectSize");
  *size = node->GetSize();
}

std::uint64_t CP11ObjectList::GetSlotID(std::uint64_t handle) {
  return GetObject(handle)->GetSlotID();
}

std::uint32_t CP11ObjectList::GetAttribute(std::uint64_t handle, CK_ATTRIBUTE* tmpl,
                                           std::uint64_t count, std::uint32_t flag) {
  Lock lock(m_mutex);
  return GetObject(handle)->GetAttribute(tmpl, count, flag == ATTRIBUTES_WITH_SECRETS);
}

CP11ObjectNodePtr CP11ObjectList::Cached(std::uint64_t handle) {
  Lock lock(m_mutex);
  CP11ObjectNode* raw = nullptr;
  if (!m_objects.Lookup(handle, raw) || !Current(handle)) raw = nullptr;
  return CP11ObjectNodePtr(raw);
}

std::uint64_t CP11ObjectList::CheckStoredHandle(std::uint64_t handle, const char* function) {
  const std::uint64_t slot = SlotOf(handle);
  const KAVROT_KEY_ARRIVAL key = KeyNow(slot);
  SyncKey(slot, key);
  // A handle names nothing of a slot without a key, nor of another key than its own, nor an
  // object that is not the one the process knows in its entry now.
  if (key.arrival == 0 || !Current(handle))
    P11_LIST_THROW(P11T_E_HANDLE_INVALID, "Handle Invalid", function);
  return key.arrival;
}

void CP11ObjectList::ChangeAttributes(std::uint64_t handle, bool changesClass,
                                      const std::function<void(CP11ObjectNode&)>& change,
                                      const char* function) {
  // An object held in the process alone changes under the cache's lock.
  if (!StoredHandle(handle)) {
    const CObjectKeyBinding objectKey(*this, handle);
    CP11ObjectNodePtr node = GetObject(handle);
    if (changesClass) P11_LIST_THROW(P11T_E_ATTRIBUTE_ABSENT, "Attribute Read Only!", function);
    Lock lock(m_mutex);
    change(*node);
    return;
  }
  // A stored object's change is work on the key's store. A handle the cache does not hold may
  // name an object stored on the key in the slot now that another layer of this process wrote (the
  // PKCS#11 library's own objects) or that a drop took out: it is changed from what the key holds
  // all the same. What reaches the key reaches the object's own key, or nothing.
  const std::uint64_t slot = SlotOf(handle);
  const std::uint64_t index = EntryOf(handle);
  const StoreLock store(StoreMutex(slot));
  const std::uint64_t arrival = CheckStoredHandle(handle, function);
  const devcmd::CArrivalBinding slotKey(static_cast<std::uint32_t>(slot), arrival);
  CP11ObjectNodePtr node = Cached(handle);
  // An object keeps its class: the class decides how it is stored and loaded again.
  if (changesClass) P11_LIST_THROW(P11T_E_ATTRIBUTE_ABSENT, "Attribute Read Only!", function);
  // A change the object refuses is refused on a draft of the cached object, before anything
  // reaches the key. Stored forms may hold secret values: wiped when they go.
  if (node) {
    Lock lock(m_mutex);
    CWipedBuffer current;
    current = node->GetBytesFilter();
    CP11ObjectNodePtr draft = NewObjectNode();
    draft->CreateFromTLV(node->GetSlotID(), node->GetIndex(), current.GetCBuffer(),
                         static_cast<std::uint64_t>(current.GetLength()));
    change(*draft);
  }
  const std::uint64_t drops = Drops(slot, kBothKinds);
  // The new stored form is made from what the key holds now, the handle's object (read and
  // written over one connection); the entry keeps the type its writer gave it, but for the kind
  // bits when the change makes the object private or public.
  CP11ObjectNodePtr made;
  bool kindChanged = false;
  const devcmd::COwnStoreWrites own(static_cast<std::uint32_t>(slot));
  const std::uint32_t written = kavrot::X_RewriteObject(
      static_cast<std::uint32_t>(slot), static_cast<std::uint32_t>(index), GenerationOf(handle),
      [&](const unsigned char* current, std::uint32_t length, std::uint32_t type,
          std::vector<unsigned char>& next, std::uint32_t& nextType) {
        CP11ObjectNodePtr draft = NewObjectNode();
        draft->CreateFromTLV(slot, index, current, length);
        const CK_ULONG storedClass = draft->GetClass();
        const std::uint32_t storedKind = Kind(*draft);
        // The object keeps its stamp whatever the change names. One stored without (by an older
        // store) gets its stamp now: from this change on it is told by it. (Another process that
        // knew it unstamped takes it for another object once: its record is all it was told by.)
        KRW::CBufferT<unsigned char> stamp;
        if (!draft->GetValue(CKA_KAVRO_STAMP, stamp)) {
          unsigned char fresh[CKA_KAVRO_STAMP_LENGTH];
          if (RAND_bytes(fresh, sizeof fresh) != 1)
            P11_LIST_THROW(P11T_E_GENERAL, "", function);
          stamp = KRW::CBufferT<unsigned char>(fresh, sizeof fresh);
        }
        change(*draft);
        if (draft->GetClass() != storedClass)
          P11_LIST_THROW(P11T_E_ATTRIBUTE_ABSENT, "Attribute Read Only!", function);
        draft->SetValue(CKA_KAVRO_STAMP, stamp, true);
        CWipedBuffer bytes;
        bytes = draft->GetBytesFilter();
        next.assign(bytes.GetCBuffer(), bytes.GetCBuffer() + bytes.GetLength());
        kindChanged = Kind(*draft) != storedKind;
        if (kindChanged)
          nextType = (type & ~std::uint32_t{P11T_KIND_PRIVATE | P11T_KIND_PUBLIC}) | Kind(*draft);
        made = draft;
      });
  // The entry holds no object, or another one than the handle's: the handle names nothing.
  if (written == KAVROT_E_DATA) {
    Remove(handle);
    P11_LIST_THROW(P11T_E_HANDLE_INVALID, "Handle Invalid", function);
  }
  ThrowIfFailed(written, function);
  const std::uint64_t revision =
      kavrot::EntryRevision(static_cast<std::uint32_t>(slot), static_cast<std::uint32_t>(index));
  Lock lock(m_mutex);
  // The cached object takes the change only once the key holds it (as the rewrite's read left
  // it: another process's change of it read again).
  // The cache then holds what this write left on the key (an object moved to the other kind's
  // file is left to the next load of both).
  if (node) {
    node = Cached(handle);
    if (node) {
      change(*node);
      node->SetRevision(revision);
      if (!kindChanged) TakeOwnWrites(slot, own);
    }
    return;
  }
  if (made) made->SetRevision(revision);
  // The object the key holds now enters the cache when the cache holds the slot's objects of its
  // kind (else the next load reads it), unless the slot was dropped or holds another key since.
  const std::uint32_t loaded = GetLoadedTypes(slot);
  if (!made || Drops(slot, kBothKinds) != drops ||
      m_slotKeys[slot & KAVROT_SLOT_ID_MASK].arrival != arrival || (loaded & Kind(*made)) == 0)
    return;
  made->SetLoadedTypes(loaded);
  Add(made);
  if (!kindChanged) TakeOwnWrites(slot, own);
}

void CP11ObjectList::SetAttribute(std::uint64_t handle, const CK_ATTRIBUTE* tmpl,
                                  std::uint64_t count) {
  const CP11ObjectNodePtr node = Cached(handle);
  // An object the cache does not hold has its class checked on what the key holds.
  ChangeAttributes(handle, node && ChangesClass(*node, tmpl, count),
                   [&](CP11ObjectNode& node) { node.SetAttribute(tmpl, count, true); },
                   "SetAttribute");
}

void CP11ObjectList::RemoveAttribute(std::uint64_t handle, const CK_ATTRIBUTE* tmpl,
                                     std::uint64_t count) {
  ChangeAttributes(handle, NamesClass(tmpl, count),
                   [&](CP11ObjectNode& node) { node.RemoveAttribute(tmpl, count); },
                   "RemoveAttribute");
}

void CP11ObjectList::TakeChanged(std::uint64_t slot, std::uint64_t index,
                                 const unsigned char* record, std::uint32_t length) {
  CP11ObjectNodePtr fresh = NewObjectNode();
  try {
    fresh->CreateFromTLV(slot, index, record, length);
  } catch (const KRW::CKrwException& e) {
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "P11 Reread: slot %u entry %u left to the next load, Error=%08X\n",
              static_cast<unsigned>(slot), static_cast<unsigned>(index), e.GetUCode());
    return;
  }
  Lock lock(m_mutex);
  const std::uint64_t handle = GenerateObjectHanlde(slot, index);
  const CP11ObjectNodePtr old = Cached(handle);
  // An object the cache does not hold is read by the next load.
  if (!old) return;
  // The public value the key gave is not stored with the object: it stays.
  for (CK_ULONG type : {CK_ULONG{CKA_MODULUS}, CK_ULONG{CKA_EC_POINT}}) {
    KRW::CBufferT<unsigned char> value;
    if (!fresh->HasAttribute(type) && old->GetValue(type, value))
      fresh->SetValue(type, value, true);
  }
  fresh->SetLoadedTypes(old->GetLoadedTypes());
  fresh->SetRevision(
      kavrot::EntryRevision(static_cast<std::uint32_t>(slot), static_cast<std::uint32_t>(index)));
  Add(fresh);
}

std::uint32_t CP11ObjectList::StoredForm(P11T_STORED_FORM& form) {
  Lock lock(m_mutex);
  if (!StoredHandle(form.handle)) return P11T_E_HANDLE_INVALID;
  const CP11ObjectNodePtr node = Cached(form.handle);
  if (!node) return P11T_E_HANDLE_INVALID;
  CWipedBuffer bytes;
  bytes = node->GetBytesFilter();
  const auto length = static_cast<std::uint32_t>(bytes.GetLength());
  const std::uint32_t room = form.length;
  form.length = length;
  form.revision = node->GetRevision();
  if (form.record == nullptr) return P11T_OK;
  if (room < length) return P11T_E_BUFFER_TOO_SMALL;
  std::memcpy(form.record, bytes.GetCBuffer(), length);
  return P11T_OK;
}

// ---- Loading -------------------------------------------------------------------------------

void CP11ObjectList::FindObjectsInit(std::uint64_t slot, const CK_ATTRIBUTE* tmpl,
                                     std::uint64_t count) {
  // A drop between the load and the search (another thread's) loads again.
  for (int attempt = 1;; ++attempt) {
    FindLoad(slot);
    try {
      CachedFindInit(slot, tmpl, count);
      return;
    } catch (const KRW::CKrwException& e) {
      if (e.GetUCode() != P11T_E_NOT_INITIALIZED || attempt == kLoadAttempts) throw;
    }
  }
}

void CP11ObjectList::CachedFindInit(std::uint64_t slot, const CK_ATTRIBUTE* tmpl,
                                    std::uint64_t count) {
  Lock lock(m_mutex);
  const auto load = m_loadDrops.find(slot & KAVROT_SLOT_ID_MASK);
  if (load == m_loadDrops.end() || load->second != Drops(slot, P11T_KIND_PUBLIC))
    P11_LIST_THROW(P11T_E_NOT_INITIALIZED, "Not Loaded!", "FindObjectsInit");
  ObjectFindInit(slot, tmpl, count);
  // Every match now: what the cache holds at this moment, whatever loads or drops come while the
  // caller fetches them.
  m_findMatches = FindEvery(slot, m_pFindTemplate, m_u64FindCount);
  m_findNext = 0;
  m_findFromMatches = true;
}

void CP11ObjectList::FindLoad(std::uint64_t slot) { Load(slot, kBothKinds); }

void CP11ObjectList::Refresh(std::uint64_t slot, std::uint32_t kinds) {
  // Nothing moved since the reads: the cache holds what the key holds, and no key connection is
  // made.
  KAVROT_STORE_WRITES now;
  if (StoreWritesNow(slot, &now) && !ChangedSinceLoad(slot) &&
      (StaleKinds(slot, &now) & (kinds | P11T_KIND_PUBLIC)) == 0)
    return;
  Load(slot, kinds & kBothKinds);
}

void CP11ObjectList::RefreshFor(std::uint64_t handle) {
  if (t_refreshScopes != 0 || !StoredHandle(handle)) return;
  const CP11ObjectNodePtr node = Cached(handle);
  if (!node) return;
  Refresh(node->GetSlotID(), Kind(*node));
}

void CP11ObjectList::RefreshScope(bool begin) noexcept {
  if (begin) {
    ++t_refreshScopes;
  } else if (t_refreshScopes != 0) {
    --t_refreshScopes;
  }
}

void CP11ObjectList::Load(std::uint64_t slot, std::uint32_t wanted) {
  for (int attempt = 1;; ++attempt) {
    StoreLock store(StoreMutex(slot));
    // The load reads the key the slot holds now, and only that key.
    const devcmd::CArrivalBinding binding(static_cast<std::uint32_t>(slot), CheckKey(slot));
    // A logout from here on overtakes what the kinds asked now permit (counted before they are
    // asked: a logout and a new login between the answer and the private read leave the private
    // read without the PIN it was permitted with).
    const std::uint64_t privateDrops = Drops(slot, P11T_KIND_PRIVATE);
    // The store's writes before anything of it is read: what the reads below find is at least
    // as new.
    KAVROT_STORE_WRITES writes;
    const bool counted = StoreWritesNow(slot, &writes);
    // The kinds the slot permits now: private ones only while the user is logged in. A search
    // that cannot tell lists nothing rather than part of the objects.
    const std::uint32_t types = PermittedKinds(slot);
    const std::uint32_t loaded = GetLoadedTypes(slot);
    // Objects another process changed, deleted, replaced or added since the last read of their
    // kind: that kind is read again, the same objects under their handles.
    const std::uint32_t stale = StaleKinds(slot, counted ? &writes : nullptr);
    const std::uint32_t reread = stale & (loaded | wanted | P11T_KIND_PUBLIC);
    std::uint32_t need = types & ((wanted & ~loaded) | reread);
    // Private objects the public area holds come in with the private kind.
    if ((need & P11T_KIND_PRIVATE) != 0 && HoldsBackPrivate(slot)) need |= P11T_KIND_PUBLIC;
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_INFO,
              "P11 Load: Ready Loaded Type 0x%08X Need to Load 0x%08X\n", loaded, need);
    // A login through this API outlasts the key's verified state: its private objects are read
    // on their own, so that the public ones load even when this process holds no PIN any more.
    const bool privateOfLogin = (types & P11T_KIND_PRIVATE) == 0 && IsLoggedIn(slot);
    // Private objects cached before (a refresh keeps them) go once the slot permits none.
    if ((types & P11T_KIND_PRIVATE) == 0 && !privateOfLogin && HoldsKind(slot, P11T_KIND_PRIVATE))
      DropKinds(slot, P11T_KIND_PRIVATE);
    const KAVROT_STORE_WRITES* before = counted ? &writes : nullptr;
    bool whole = need == 0 || FindPrepare(slot, need, privateDrops, before);
    if (whole && privateOfLogin &&
        ((wanted & ~loaded & P11T_KIND_PRIVATE) != 0 || (reread & P11T_KIND_PRIVATE) != 0))
      whole = FindPrepare(slot, P11T_KIND_PRIVATE, privateDrops, before);
    if (whole) {
      // What a search over the cache now finds is the slot's whole store (CachedFindInit).
      if (wanted == kBothKinds) {
        Lock lock(m_mutex);
        m_loadDrops[slot & KAVROT_SLOT_ID_MASK] = Drops(slot, P11T_KIND_PUBLIC);
      }
      return;
    }
    // Overtaken by a drop or a logout: the kinds the slot permits are asked again.
    if (attempt == kLoadAttempts) P11_LIST_THROW(KAVROT_E_GENERAL, "Dropped!", "FindObjectsInit");
  }
}

bool CP11ObjectList::StoreWritesNow(std::uint64_t slot, KAVROT_STORE_WRITES* now) {
  std::memset(now, 0, sizeof(*now));
  return TokenApi::ManTokenParam(static_cast<std::uint32_t>(slot), KAVROT_PARAM_STORE_WRITES,
                                 now) == KAVROT_OK &&
         now->arrival != 0;
}

std::uint32_t CP11ObjectList::StaleKinds(std::uint64_t slot, const KAVROT_STORE_WRITES* now) {
  if (now == nullptr || ChangedSinceLoad(slot)) return kBothKinds;
  Lock lock(m_mutex);
  const std::uint64_t id = slot & KAVROT_SLOT_ID_MASK;
  std::uint32_t stale = 0;
  const auto pub = m_publicWrites.find(id);
  if (pub == m_publicWrites.end() || pub->second.arrival != now->arrival ||
      pub->second.directory != now->directory || pub->second.publicArea != now->publicArea)
    stale |= P11T_KIND_PUBLIC;
  const auto pri = m_privateWrites.find(id);
  if (pri == m_privateWrites.end() || pri->second.arrival != now->arrival ||
      pri->second.privateArea != now->privateArea)
    stale |= P11T_KIND_PRIVATE;
  return stale;
}

bool CP11ObjectList::ChangedSinceLoad(std::uint64_t slot) {
  Lock lock(m_mutex);
  const auto load = m_loadChanges.find(slot & KAVROT_SLOT_ID_MASK);
  return kavrot::StoreChangesSeen(static_cast<std::uint32_t>(slot)) !=
         (load != m_loadChanges.end() ? load->second : 0);
}

void CP11ObjectList::TakeOwnWrites(std::uint64_t slot, const devcmd::COwnStoreWrites& own) {
  if (!own.Whole() || !own.Wrote()) return;
  Lock lock(m_mutex);
  const std::uint64_t id = slot & KAVROT_SLOT_ID_MASK;
  if (m_slotKeys[id].arrival != own.Arrival()) return;
  const std::uint64_t* key = own.Key();
  const std::uint64_t* mine = own.Mine();
  const KAVROT_STORE_WRITES after = {own.Arrival(), key[0], key[1], key[2]};
  // A kind read at counts that this process's writes alone made the key's now (the files that
  // tell it, as StaleKinds reads them).
  const auto pub = m_publicWrites.find(id);
  if (pub != m_publicWrites.end() && pub->second.arrival == after.arrival &&
      pub->second.directory + mine[0] == after.directory &&
      pub->second.publicArea + mine[2] == after.publicArea)
    pub->second = after;
  const auto pri = m_privateWrites.find(id);
  if (pri != m_privateWrites.end() && pri->second.arrival == after.arrival &&
      pri->second.privateArea + mine[1] == after.privateArea)
    pri->second = after;
}

std::uint32_t CP11ObjectList::PermittedKinds(std::uint64_t slot) {
  std::uint32_t types = KAVROT_LOAD_PUBLIC;
  ThrowIfFailed(
      TokenApi::ManTokenParam(static_cast<std::uint32_t>(slot), KAVROT_PARAM_LOAD_TYPE, &types),
      "FindObjectsInit");
  return types;
}

bool CP11ObjectList::FindPrepare(std::uint64_t slot, std::uint32_t types) {
  return FindPrepare(slot, types, Drops(slot, P11T_KIND_PRIVATE));
}

bool CP11ObjectList::FindPrepare(std::uint64_t slot, std::uint32_t types,
                                 std::uint64_t permittedDrops, const KAVROT_STORE_WRITES* before) {
  StoreLock store(StoreMutex(slot));
  const std::uint64_t publicDrops = Drops(slot, P11T_KIND_PUBLIC);
  const std::uint64_t privateDrops = Drops(slot, P11T_KIND_PRIVATE);
  const std::uint64_t refreshes = Refreshes(slot);
  // Read without the cache's lock: for private kinds the key checks the cached PIN, which may
  // wait for its button. The usual room first; a larger store is read again with its own size.
  const auto slot32 = static_cast<std::uint32_t>(slot);
  KRW::CBufferT<unsigned char> buffer;
  std::uint32_t length = kLoadRoom;
  kavrot::KeyPairSlotState keyPairSlots;
  std::uint32_t pinFailure = KAVROT_E_GENERAL;
  std::uint32_t result =
      kavrot::X_ReadObjects(slot32, types, buffer.GetBufferSetLength(static_cast<int>(length)),
                            &length, &keyPairSlots, &pinFailure);
  // What the read found of the entries, counted once it is in (under the store lock: no other
  // read of this process comes between).
  std::uint64_t changes = kavrot::StoreChangesSeen(slot32);
  if (result == KAVROT_E_BUFFER_TOO_SMALL) {
    if (length > static_cast<std::uint32_t>(INT_MAX / 2))
      P11_LIST_THROW(P11T_E_HOST_MEMORY, "Host Memory!", "FindPrepare");
    result = kavrot::X_ReadObjects(slot32, types,
                                   buffer.GetBufferSetLength(static_cast<int>(length)), &length,
                                   &keyPairSlots, &pinFailure);
    changes = kavrot::StoreChangesSeen(slot32);
  }
  // A read that fails (a lost key included; for private objects, no usable PIN held: the
  // answer 1, or the private area refused for want of one) fails the search: it never lists part
  // of the objects as all of them. A logout that overtook the private read, since the kinds were
  // asked, is no failure, whatever the read answered: the load is then what it is after the
  // logout, the public objects alone. (Asked in this order: a login after that logout comes after
  // its drop.)
  if (result != KAVROT_OK && (types & P11T_KIND_PRIVATE) != 0) {
    const bool permitted = PrivateStillPermitted(slot);
    if (!permitted || Drops(slot, P11T_KIND_PRIVATE) != permittedDrops)
      return (types & P11T_KIND_PUBLIC) == 0 ||
             FindPrepare(slot, types & ~P11T_KIND_PRIVATE, permittedDrops, before);
  }
  // The PIN's own code: a wrong or blocked PIN, or none held (not logged in).
  if (result == 1) P11_LIST_THROW(pinFailure, "No PIN!", "FindPrepare");
  ThrowIfFailed(result, "FindPrepare");
  // A store with nothing of those kinds records nothing loaded, so that the next search reads
  // again, but for the private kind: an empty private area is loaded, and the next search neither
  // reads it nor verifies the PIN on the key again for it. Cached objects of those kinds go
  // either way.
  buffer.Truncate(static_cast<int>(length));
  CLoad load = Parse(slot, buffer, types);
  load.privateRead.slots = keyPairSlots;
  load.directoryRead = true;
  LeaveOutLeftovers(slot, buffer, load);
  FetchPublicValues(slot, types, load);
  const auto unpaired = LeaveOutUnpaired(slot, load);
  std::uint32_t loaded = 0;
  std::uint32_t kept = types;
  {
    Lock lock(m_mutex);
    // The slot's objects dropped meanwhile (another key, or its store initialised): what was read
    // may be stale; the caller reads again. A logout meanwhile keeps the public part alone; a
    // refresh meanwhile keeps what was read, loaded for this search only (the next reads again).
    if (Drops(slot, P11T_KIND_PUBLIC) != publicDrops) return false;
    if (Drops(slot, P11T_KIND_PRIVATE) != privateDrops) kept &= ~P11T_KIND_PRIVATE;
    if (kept == 0) return true;
    std::uint32_t read = length != 0 ? kept : kept & P11T_KIND_PRIVATE;
    if (Refreshes(slot) != refreshes) read = 0;
    Apply(slot, load, kept);
    m_loadChanges[slot & KAVROT_SLOT_ID_MASK] = changes;
    // The store's writes the read is at least as new as, for the kinds it took in, while the key
    // is the one they were counted for (else the kinds are read again next time).
    const std::uint64_t id = slot & KAVROT_SLOT_ID_MASK;
    for (auto* written : {&m_publicWrites, &m_privateWrites}) {
      const bool kind = (kept & (written == &m_publicWrites ? P11T_KIND_PUBLIC
                                                             : P11T_KIND_PRIVATE)) != 0;
      if (!kind) continue;
      if (before != nullptr && m_slotKeys[id].arrival == before->arrival) {
        (*written)[id] = *before;
      } else {
        written->erase(id);
      }
    }
    loaded = read | GetLoadedTypes(slot);
    SetLoadedTypes(slot, loaded);
  }
  // Still under the store lock: no other work on this key comes between. Every object of the
  // key is known once both kinds were read, now or before: a public area read empty counts,
  // though it is not recorded as loaded.
  if (((loaded | kept) & kBothKinds) == kBothKinds) {
    RemoveHalfKeyPairs(slot);
    ReclaimKeyPairs(slot);
  }
  if ((kept & P11T_KIND_PRIVATE) != 0) TakeBackUnpaired(slot, unpaired);
  return true;
}

bool CP11ObjectList::PrivateStillPermitted(std::uint64_t slot) {
  return (PermittedKinds(slot) & P11T_KIND_PRIVATE) != 0 || IsLoggedIn(slot);
}

void CP11ObjectList::Rebuild(std::uint64_t slot, const KRW::CBufferT<unsigned char>& buffer,
                             std::uint32_t types) {
  CLoad load = Parse(slot, buffer, types);
  FetchPublicValues(slot, types, load);
  Lock lock(m_mutex);
  Apply(slot, load, types);
}

CP11ObjectList::CLoad CP11ObjectList::Parse(std::uint64_t slot,
                                            const KRW::CBufferT<unsigned char>& buffer,
                                            std::uint32_t types) {
  CLoad load;
  if (buffer.IsEmpty()) return load;
  const KRW::CTLVFinderT<KRW::TLVITEM> items(buffer);
  for (int i = 0; i < items.GetCount(); ++i) {
    const KRW::TLVITEM& item = items.GetAt(i);
    const std::uint64_t index = item.tag & 0xFFFF;
    const bool privateEntry =
        (types & P11T_KIND_PRIVATE) != 0 && ((item.tag >> 16) & KAVROT_OBJECT_PRIVATE) != 0;
    if (privateEntry) load.privateRead.entries.push_back(static_cast<std::uint32_t>(index));
    CP11ObjectNodePtr node = NewObjectNode();
    // An object that does not parse (or of a class this library does not know) is left out; the
    // rest of the slot loads.
    try {
      node->CreateFromTLV(slot, index, item.value, item.length);
      // As the read found it (the key's store lock is held from the read to here).
      node->SetRevision(kavrot::EntryRevision(static_cast<std::uint32_t>(slot),
                                              static_cast<std::uint32_t>(index)));
    } catch (const KRW::CKrwException& e) {
      KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "P11 Load: slot %u entry %u skipped, Error=%08X\n", static_cast<unsigned>(slot),
                static_cast<unsigned>(index), e.GetUCode());
      if (privateEntry) load.privateRead.unreadable = true;
      continue;
    }
    const std::uint8_t keyPairId = node->GetValue_Byte(CKA_KAVRO_KEYPAIR_ID, 0);
    if (privateEntry && keyPairId != 0 && keyPairId <= 32)
      load.privateRead.keyPairs |= 1u << (keyPairId - 1);
    load.nodes.emplace_back(index, node);
  }
  return load;
}

namespace {

// The attribute that holds a key's public value: the point of an EC key, else the modulus.
CK_ULONG PublicValueType(const CP11ObjectNode& key) {
  return key.GetValue_ULong(CKA_KEY_TYPE, 0) == CKK_EC ? CKA_EC_POINT : CKA_MODULUS;
}

}  // namespace

void CP11ObjectList::FetchPublicValues(std::uint64_t slot, std::uint32_t types, CLoad& load) {
  std::set<std::uint8_t> wanted;
  const std::uint16_t directoryHeld = kavrot::HeldKeyPairSlots(load.privateRead.slots);
  {
    Lock lock(m_mutex);
    // The slot's keys once the load is in: the cached ones it does not replace, then its own.
    std::vector<CP11ObjectNodePtr> keys;
    for (KRW::POSITION pos = m_objects.GetStartPosition(); pos != nullptr;) {
      CP11ObjectNode* node = m_objects.GetNext(pos)->m_value.Get();
      if (node->GetSlotID() != slot || (node->GetIndex() != 0 && (Kind(*node) & types) != 0))
        continue;
      keys.push_back(CP11ObjectNodePtr(node));
    }
    for (const auto& item : load.nodes) keys.push_back(item.second);
    for (const CP11ObjectNodePtr& key : keys) {
      const CK_ULONG objectClass = key->GetClass();
      const std::uint8_t id = key->GetValue_Byte(CKA_KAVRO_KEYPAIR_ID, 0);
      const CK_ULONG type = PublicValueType(*key);
      if ((objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY) || id == 0) continue;
      if (objectClass == CKO_PRIVATE_KEY) {
        // Taken from the pair's one public key when that holds it.
        int publicKeys = 0;
        bool held = false;
        for (const CP11ObjectNodePtr& other : keys) {
          if (other->GetClass() != CKO_PUBLIC_KEY ||
              other->GetValue_Byte(CKA_KAVRO_KEYPAIR_ID, 0) != id)
            continue;
          ++publicKeys;
          held = other->HasAttribute(type);
        }
        // A private key whose slot the directory neither claims nor marks, or with no public key
        // of its pair beside it: the key tells whether it holds the pair (LeaveOutUnpaired),
        // whatever value the object holds.
        const bool asked = load.directoryRead &&
                           ((id <= 16 && ((directoryHeld >> (id - 1)) & 1) == 0) || publicKeys == 0);
        if (!asked && (key->HasAttribute(type) || (publicKeys == 1 && held))) continue;
      } else if (key->HasAttribute(type)) {
        continue;
      }
      wanted.insert(id);
    }
  }
  for (std::uint8_t id : wanted) {
    auto& value = load.values[id];
    value.first = TokenApi::ExportPublicValue(static_cast<std::uint32_t>(slot), id, value.second);
  }
}

void CP11ObjectList::Apply(std::uint64_t slot, CLoad& load, std::uint32_t types) {
  Lock lock(m_mutex);
  // The load's objects replace the cached ones of its kinds (no drop: the load is what came), and
  // those whose entry it found holding another object.
  RemoveIf([&](std::uint64_t handle, CP11ObjectNode& node) {
    return node.GetSlotID() == slot && node.GetIndex() != 0 &&
           ((Kind(node) & types) != 0 || !Current(handle));
  });
  if (types & P11T_KIND_PRIVATE) m_privateRead[slot] = load.privateRead;
  const std::vector<std::uint32_t>& privateEntries = load.privateRead.entries;
  // An object private by its attributes (CKA_PRIVATE, or its class's default when the record
  // leaves it out) is of the private kind wherever its record lies, as a logout drops it and the
  // PKCS#11 library hides it: a process that sees no private objects does not find it.
  const bool seesPrivate = (types & P11T_KIND_PRIVATE) != 0 || IsLoggedIn(slot);
  if ((types & P11T_KIND_PUBLIC) != 0 && seesPrivate) m_privateInPublic.erase(slot);
  for (const auto& item : load.nodes) {
    // What the read took from the private area stays out when the private kind does.
    if (!(types & P11T_KIND_PRIVATE) &&
        std::find(privateEntries.begin(), privateEntries.end(), item.first) != privateEntries.end())
      continue;
    if (!seesPrivate && Kind(*item.second) == P11T_KIND_PRIVATE) {
      m_privateInPublic.insert(slot);
      continue;
    }
    m_objects.SetAt(GenerateObjectHanlde(slot, item.first), item.second);
  }
  // Container-names objects kept across a refresh stay under their handles while a public key
  // of the load names their container; the others go as the refresh would have taken them.
  if (types & P11T_KIND_PUBLIC) KeepRefreshedNames(slot);
  RecoverContainerNameObject(slot);
  RecoverModulus(slot, CKO_PUBLIC_KEY, "RecoverPublicKeyModulus", load.values);
  RecoverModulus(slot, CKO_PRIVATE_KEY, "RecoverPrivateKeyModulus", load.values);
  KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR, "befor RecoverCertificateLabel\n");
  RecoverCertificateLabel(slot);
}

// ---- Repairs -------------------------------------------------------------------------------

void CP11ObjectList::AddContainerNames(std::uint64_t slot,
                                       const KRW::CBufferT<unsigned char>& container) {
  CK_ULONG dataClass = CKO_DATA;
  const CK_ATTRIBUTE tmpl[3] = {
      {CKA_CLASS, &dataClass, sizeof(dataClass)},
      {CKA_VALUE, const_cast<char*>(c_containerNames), sizeof(c_containerNames)},
      {CKA_KAVRO_CONTAINER, const_cast<unsigned char*>(container.GetCBuffer()),
       static_cast<CK_ULONG>(container.GetLength())},
  };
  if (!FindEvery(slot, tmpl, 3).empty()) return;
  CP11ObjectNodePtr node = NewObjectNode();
  node->CreateFromAttr(slot, 0, tmpl, 3);
  node->SetLoadedTypes(GetLoadedTypes(slot));
  Add(node);
}

void CP11ObjectList::RecoverContainerNameObject(std::uint64_t slot) {
  Lock lock(m_mutex);
  for (std::uint64_t handle : FindClass(slot, CKO_PUBLIC_KEY)) {
    KRW::CBufferT<unsigned char> container;
    if (!GetObject(handle)->GetValue(CKA_KAVRO_CONTAINER, container)) continue;
    AddContainerNames(slot, container);
  }
}

void CP11ObjectList::RecoverModulus(std::uint64_t slot, CK_ULONG objectClass,
                                    const char* function, const PublicValues& values) {
  for (std::uint64_t handle : FindClass(slot, objectClass)) {
    CP11ObjectNodePtr key = GetObject(handle);
    const std::uint8_t keyPairId = key->GetValue_Byte(CKA_KAVRO_KEYPAIR_ID, 0);
    if (keyPairId == 0) continue;
    const CK_ULONG wanted = PublicValueType(*key);
    if (key->HasAttribute(wanted)) continue;
    // One key's repair that fails is traced; the others still take place.
    try {
      KRW::CBufferT<unsigned char> value;
      bool found = false;
      if (objectClass == CKO_PRIVATE_KEY) {
        CK_ULONG publicClass = CKO_PUBLIC_KEY;
        std::uint8_t id = keyPairId;
        const CK_ATTRIBUTE pair[2] = {{CKA_CLASS, &publicClass, sizeof(publicClass)},
                                      {CKA_KAVRO_KEYPAIR_ID, &id, 1}};
        const std::vector<std::uint64_t> publicKeys = FindEvery(slot, pair, 2);
        if (publicKeys.size() == 1) found = GetObject(publicKeys[0])->GetValue(wanted, value);
      }
      if (!found) {
        // No "ME 3" record from the key (a failed export included): the value cannot be had.
        const auto given = values.find(keyPairId);
        if (given == values.end() || given->second.first != KAVROT_OK)
          P11_LIST_THROW(P11T_E_DATA, "Invalid Data!", function);
        value = given->second.second;
      }
      key->SetValue(wanted, value, true);
    } catch (const KRW::CKrwException& e) {
      KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR, "%s: key-pair %u skipped, Error=%08X\n",
                function, keyPairId, e.GetUCode());
    }
  }
}

void CP11ObjectList::RecoverPublicKeyModulus(std::uint64_t slot) {
  CLoad none;
  FetchPublicValues(slot, 0, none);
  Lock lock(m_mutex);
  RecoverModulus(slot, CKO_PUBLIC_KEY, "RecoverPublicKeyModulus", none.values);
}

void CP11ObjectList::RecoverPrivateKeyModulus(std::uint64_t slot) {
  CLoad none;
  FetchPublicValues(slot, 0, none);
  Lock lock(m_mutex);
  RecoverModulus(slot, CKO_PRIVATE_KEY, "RecoverPrivateKeyModulus", none.values);
}

void CP11ObjectList::RecoverCertificateLabel(std::uint64_t slot) {
  Lock lock(m_mutex);
  const std::vector<std::uint64_t> certificates = FindClass(slot, CKO_CERTIFICATE);
  for (std::size_t p = 0; p < certificates.size(); ++p) {
    try {
      CP11ObjectNodePtr cert = GetObject(certificates[p]);
      unsigned char label[256] = {};
      const std::uint64_t len = cert->GetValue(CKA_LABEL, label, sizeof(label), false);
      if (len != 5 || std::memcmp(label, "cert", 5) != 0) continue;
      KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "RecoverCertificateLabel memcmp==0 len %d\n", static_cast<int>(len));
      char named[64];
      const int n = std::snprintf(named, sizeof(named), "cert%d%d", static_cast<int>(slot),
                                  static_cast<int>(p + 1));
      cert->SetValue(CKA_LABEL, named, static_cast<std::uint64_t>(n) + 1, true);
    } catch (const KRW::CKrwException& e) {
      KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "RecoverCertificateLabel: certificate skipped, Error=%08X\n", e.GetUCode());
    }
  }
}

namespace {

// A public value bare: a modulus as it is; a point (64 bytes X Y) without the DER OCTET STRING
// an object holds it in (04 len) and without its leading 04.
std::pair<const unsigned char*, int> BareValue(const KRW::CBufferT<unsigned char>& value,
                                               bool point) {
  const unsigned char* p = value.GetCBuffer();
  int n = value.GetLength();
  if (point && (n == 66 || n == 67) && p[0] == 0x04 && p[1] == n - 2) {
    p += 2;
    n -= 2;
  }
  if (point && n == 65 && p[0] == 0x04) {
    ++p;
    --n;
  }
  return {p, n};
}

// The public value an object holds against the one the key exports.
bool SamePublicValue(const KRW::CBufferT<unsigned char>& held,
                     const KRW::CBufferT<unsigned char>& exported, bool point) {
  const auto a = BareValue(held, point);
  const auto b = BareValue(exported, point);
  return a.second > 0 && a.second == b.second &&
         std::memcmp(a.first, b.first, static_cast<std::size_t>(a.second)) == 0;
}

}  // namespace

void CP11ObjectList::RemoveHalfKeyPairs(std::uint64_t slot) {
  struct Half {
    std::uint64_t handle;
    std::uint64_t index;
    std::uint8_t keyPairId;
    CK_ULONG wanted;  // the attribute that holds the public value
    KRW::CBufferT<unsigned char> value;
  };
  std::vector<Half> halves;
  CPrivateRead read;
  {
    Lock lock(m_mutex);
    const auto known = m_privateRead.find(slot);
    if (known == m_privateRead.end()) return;
    read = known->second;
    // A private object that could not be taken apart may be the private key of any pair.
    if (read.unreadable) {
      KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "RemoveHalfKeyPairs: slot %u has a private object not read, no pair removed\n",
                static_cast<unsigned>(slot));
      return;
    }
    for (std::uint64_t handle : FindClass(slot, CKO_PUBLIC_KEY)) {
      CP11ObjectNodePtr key = GetObject(handle);
      const std::uint8_t id = key->GetValue_Byte(CKA_KAVRO_KEYPAIR_ID, 0);
      if (key->GetIndex() == 0 || id == 0 || id > 16) continue;
      // A private object of the read names the pair, whatever its class.
      if (read.keyPairs & (1u << (id - 1))) continue;
      CK_ULONG privateClass = CKO_PRIVATE_KEY;
      std::uint8_t pairId = id;
      const CK_ATTRIBUTE pair[2] = {{CKA_CLASS, &privateClass, sizeof(privateClass)},
                                    {CKA_KAVRO_KEYPAIR_ID, &pairId, 1}};
      if (!FindEvery(slot, pair, 2).empty()) continue;
      Half half{handle, key->GetIndex(), id, PublicValueType(*key), {}};
      if (key->GetValue(half.wanted, half.value)) halves.push_back(half);
    }
  }
  // The key's part without the cache's lock.
  for (const Half& half : halves) {
    KRW::CBufferT<unsigned char> held;
    if (TokenApi::ExportPublicValue(static_cast<std::uint32_t>(slot), half.keyPairId, held) !=
            KAVROT_OK ||
        !SamePublicValue(half.value, held, half.wanted == CKA_EC_POINT))
      continue;
    // Checked again on the key in the call that deletes: another process may have stored the
    // private key (or reused the entry) since this cache was read.
    const bool point = half.wanted == CKA_EC_POINT;
    const std::uint32_t removed = kavrot::X_DeleteUnpairedObject(
        static_cast<std::uint32_t>(slot), static_cast<std::uint32_t>(half.index),
        1u << (half.keyPairId - 1), read.entries,
        [&](const unsigned char* current, std::uint32_t length, std::uint32_t) {
          try {
            CP11ObjectNodePtr stored = NewObjectNode();
            stored->CreateFromTLV(slot, half.index, current, length);
            KRW::CBufferT<unsigned char> storedValue;
            return stored->GetClass() == CKO_PUBLIC_KEY &&
                   stored->GetValue_Byte(CKA_KAVRO_KEYPAIR_ID, 0) == half.keyPairId &&
                   (!stored->GetValue(half.wanted, storedValue) ||
                    SamePublicValue(half.value, storedValue, point));
          } catch (const KRW::CKrwException&) {
            return false;
          }
        });
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "RemoveHalfKeyPairs: public key of key pair %u without its private key, "
              "removed=%08X\n",
              half.keyPairId, removed);
    if (removed == KAVROT_OK) Remove(half.handle);
  }
}

void CP11ObjectList::LeaveOutLeftovers(std::uint64_t,
                                       const KRW::CBufferT<unsigned char>& buffer, CLoad& load) {
  // Whatever the arrival: a mark of the arrival now may be a killed process's, which nothing
  // tells from work under way, and neither is listed before its pair is finished.
  const std::uint16_t leftovers = kavrot::UnfinishedKeyPairSlots(load.privateRead.slots);
  if (leftovers == 0) return;
  const std::vector<std::uint32_t> left = kavrot::LeftoverEntries(
      buffer, static_cast<std::uint32_t>(buffer.GetLength()), leftovers);
  load.nodes.erase(std::remove_if(load.nodes.begin(), load.nodes.end(),
                                  [&](const std::pair<std::uint64_t, CP11ObjectNodePtr>& item) {
                                    return std::find(left.begin(), left.end(), item.first) !=
                                           left.end();
                                  }),
                   load.nodes.end());
}

std::vector<std::pair<std::uint64_t, CP11ObjectNodePtr>> CP11ObjectList::LeaveOutUnpaired(
    std::uint64_t slot, CLoad& load) {
  std::vector<std::pair<std::uint64_t, CP11ObjectNodePtr>> unpaired;
  const auto gone = [&](const std::pair<std::uint64_t, CP11ObjectNodePtr>& item) {
    const CP11ObjectNode& node = *item.second;
    const std::uint8_t id = node.GetValue_Byte(CKA_KAVRO_KEYPAIR_ID, 0);
    if (node.GetClass() != CKO_PRIVATE_KEY || id == 0) return false;
    const auto value = load.values.find(id);
    if (value == load.values.end() || value->second.first != KAVRO_E_KEYPAIR_SLOT_EMPTY)
      return false;
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "P11 Load: slot %u entry %u, a private key whose key pair %u the key does not "
              "hold, left out\n",
              static_cast<unsigned>(slot), static_cast<unsigned>(item.first),
              static_cast<unsigned>(id));
    unpaired.push_back(item);
    return true;
  };
  load.nodes.erase(std::remove_if(load.nodes.begin(), load.nodes.end(), gone), load.nodes.end());
  return unpaired;
}

void CP11ObjectList::TakeBackUnpaired(
    std::uint64_t slot, const std::vector<std::pair<std::uint64_t, CP11ObjectNodePtr>>& unpaired) {
  for (const auto& item : unpaired) {
    const std::uint64_t entry = item.first;
    const CP11ObjectNodePtr& node = item.second;
    // The very object the load read: its stamp (an object without one is left).
    KRW::CBufferT<unsigned char> stamp;
    if (!node->GetValue(CKA_KAVRO_STAMP, stamp) || stamp.IsEmpty()) continue;
    const std::uint8_t keyPair = node->GetValue_Byte(CKA_KAVRO_KEYPAIR_ID, 0);
    const std::uint32_t removed = kavrot::X_DeleteUnpairedPrivateKey(
        static_cast<std::uint32_t>(slot), static_cast<std::uint32_t>(entry), keyPair,
        [&](const unsigned char* current, std::uint32_t length, std::uint32_t) {
          try {
            CP11ObjectNodePtr stored = NewObjectNode();
            stored->CreateFromTLV(slot, entry, current, length);
            KRW::CBufferT<unsigned char> storedStamp;
            return stored->GetClass() == CKO_PRIVATE_KEY &&
                   stored->GetValue_Byte(CKA_KAVRO_KEYPAIR_ID, 0) == keyPair &&
                   stored->GetValue(CKA_KAVRO_STAMP, storedStamp) &&
                   storedStamp.GetLength() == stamp.GetLength() &&
                   std::memcmp(storedStamp.GetCBuffer(), stamp.GetCBuffer(),
                               static_cast<std::size_t>(stamp.GetLength())) == 0;
          } catch (const KRW::CKrwException&) {
            return false;
          }
        });
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "TakeBackUnpaired: slot %u entry %u, private key of key pair %u gone, "
              "removed=%08X\n",
              static_cast<unsigned>(slot), static_cast<unsigned>(entry),
              static_cast<unsigned>(keyPair), removed);
  }
}

void CP11ObjectList::ReclaimKeyPairs(std::uint64_t slot) {
  kavrot::KeyPairSlotState slots;
  std::uint64_t arrival = 0;
  {
    Lock lock(m_mutex);
    const auto known = m_privateRead.find(slot);
    if (known == m_privateRead.end()) return;
    slots = known->second.slots;
    const auto key = m_slotKeys.find(slot & KAVROT_SLOT_ID_MASK);
    if (key != m_slotKeys.end()) arrival = key->second.arrival;
  }
  const std::uint16_t leftovers = kavrot::LeftoverKeyPairSlots(slots, arrival);
  if (leftovers == 0) return;
  std::vector<std::uint32_t> deleted;
  const std::uint32_t result =
      kavrot::X_ReclaimKeyPairs(static_cast<std::uint32_t>(slot), leftovers, &deleted);
  KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
            "ReclaimKeyPairs: slot %u key-pair slots %04X left unfinished, %u objects, "
            "Error=%08X\n",
            static_cast<unsigned>(slot), leftovers, static_cast<unsigned>(deleted.size()), result);
  Lock lock(m_mutex);
  // The objects taken back with their pairs leave the cache.
  RemoveIf([&](std::uint64_t, CP11ObjectNode& node) {
    return node.GetSlotID() == slot && node.GetIndex() != 0 &&
           std::find(deleted.begin(), deleted.end(), node.GetIndex()) != deleted.end();
  });
  // Looked after: a later search of this load (an empty public area is read again each time)
  // does not ask the key again; the next load reads the directory afresh.
  const auto known = m_privateRead.find(slot);
  if (known != m_privateRead.end())
    known->second.slots.held = static_cast<std::uint16_t>(known->second.slots.held & ~leftovers);
}

// ---- The search ----------------------------------------------------------------------------

void CP11ObjectList::ObjectFindInit(std::uint64_t slot, const CK_ATTRIBUTE* tmpl,
                                    std::uint64_t count) {
  Lock lock(m_mutex);
  ObjectFindFinal();
  if (tmpl == nullptr && count != 0)
    P11_LIST_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "ObjectFindInit");
  for (std::uint64_t i = 0; i < count; ++i)
    if (tmpl[i].pValue == nullptr && tmpl[i].ulValueLen != 0)
      P11_LIST_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "ObjectFindInit");
  CK_ATTRIBUTE* copy = count != 0 ? new (std::nothrow) CK_ATTRIBUTE[count]() : nullptr;
  if (count != 0 && copy == nullptr)
    P11_LIST_THROW(P11T_E_NO_ROOM, "Out of Memory!", "ObjectFindInit");
  for (std::uint64_t i = 0; i < count; ++i) {
    copy[i].type = tmpl[i].type;
    copy[i].ulValueLen = tmpl[i].ulValueLen;
    if (tmpl[i].ulValueLen == 0) continue;
    auto* value = new (std::nothrow) unsigned char[tmpl[i].ulValueLen];
    if (value == nullptr) {
      for (std::uint64_t j = 0; j < i; ++j) delete[] static_cast<unsigned char*>(copy[j].pValue);
      delete[] copy;
      P11_LIST_THROW(P11T_E_NO_ROOM, "Out of Memory!", "ObjectFindInit");
    }
    std::memcpy(value, tmpl[i].pValue, tmpl[i].ulValueLen);
    copy[i].pValue = value;
  }
  m_u64FindSlot = slot;
  m_pFindTemplate = copy;
  m_u64FindCount = count;
  m_findPosition = m_objects.GetStartPosition();
}

void CP11ObjectList::ObjectFindFinal() {
  Lock lock(m_mutex);
  for (std::uint64_t i = 0; i < m_u64FindCount; ++i)
    delete[] static_cast<unsigned char*>(m_pFindTemplate[i].pValue);
  delete[] m_pFindTemplate;
  m_pFindTemplate = nullptr;
  m_u64FindCount = 0;
  m_u64FindSlot = 0;
  m_findPosition = nullptr;
  m_findMatches.clear();
  m_findNext = 0;
  m_findFromMatches = false;
}

void CP11ObjectList::FindObjectsFinal() { ObjectFindFinal(); }

void CP11ObjectList::Find2(std::uint64_t slot, const CK_ATTRIBUTE* tmpl, std::uint64_t count,
                           std::uint64_t* handles, std::uint64_t max, std::uint64_t* found) {
  KRW::CTrace trace(__FILE__, __LINE__, &g_TokenTrace);
  trace.Entry(KRW::KRW_TRACE_LEVEL_INFO, "CP11ObjectList::Find2");
  *found = 0;
  if (m_findPosition == nullptr) return;
  // The walk continues where the last call stopped; the position is compared, never read.
  KRW::POSITION pos = m_objects.GetStartPosition();
  while (pos != nullptr && pos != m_findPosition) m_objects.GetNext(pos);
  std::uint64_t n = 0;
  while (pos != nullptr && n < max) {
    const ObjectMap::CPair* pair = m_objects.GetNext(pos);
    const CP11ObjectNode& node = *pair->m_value.Get();
    if (node.GetSlotID() == slot && Current(pair->m_key) && node.Find(tmpl, count))
      handles[n++] = pair->m_key;
  }
  m_findPosition = pos;
  *found = n;
}

void CP11ObjectList::FindObejcts(std::uint64_t* handles, std::uint64_t max,
                                 std::uint64_t* found) {
  Lock lock(m_mutex);
  if (found == nullptr || (handles == nullptr && max != 0))
    P11_LIST_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "FindObejcts");
  if (!m_findFromMatches) {
    Find2(m_u64FindSlot, m_pFindTemplate, m_u64FindCount, handles, max, found);
    return;
  }
  std::uint64_t n = 0;
  while (n < max && m_findNext < m_findMatches.size()) handles[n++] = m_findMatches[m_findNext++];
  *found = n;
}

// ---- Creation and deletion -----------------------------------------------------------------

void CP11ObjectList::CreateObject(std::uint64_t slot, std::uint64_t session,
                                  const CK_ATTRIBUTE* tmpl, std::uint64_t count,
                                  std::uint64_t* handle) {
  if (handle == nullptr) P11_LIST_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "CreateObject");
  // The object is built and stored without the cache's lock (the key may check the cached PIN
  // on its button); it enters the cache at the end.
  StoreLock store(StoreMutex(slot));
  const devcmd::COwnStoreWrites own(static_cast<std::uint32_t>(slot));
  CP11ObjectNodePtr node = NewObjectNode();
  node->CreateFromAttr(slot, session, tmpl, count);
  const CK_ULONG objectClass = node->GetClass();
  const std::uint8_t spec = node->GetValue_Byte(CKA_KAVRO_KEY_SPEC, 0);
  const auto slot32 = static_cast<std::uint32_t>(slot);
  const std::uint8_t one = 1;
  KRW::CBufferT<unsigned char> container;
  // A key pair this call imported, removed again when its object cannot be stored; whether the
  // held PIN was verified for it.
  std::uint8_t importedPair = 0;
  bool pinVerified = false;
  // The key in the slot the object belongs to: every key command of the creation (its undo
  // included) reaches that key or fails.
  std::uint64_t arrival = 0;
  std::optional<devcmd::CArrivalBinding> binding;
  const auto bind = [&] {
    arrival = CheckKey(slot);
    binding.emplace(slot32, arrival);
  };
  // The pair goes with whatever of its private key's store reached the key (a write that failed
  // after it did): taken back by what the key holds, the object's key-pair slot and container.
  struct CImportUndo {
    std::uint32_t slot;
    std::uint8_t& keyPairId;
    const CP11ObjectNodePtr& node;
    ~CImportUndo() {
      if (keyPairId == 0) return;
      KRW::CBufferT<unsigned char> named;
      node->GetValue(CKA_KAVRO_CONTAINER, named);
      const KAVROT_CALL_PAIR pair = {keyPairId, static_cast<std::uint32_t>(named.GetLength()),
                                     named.GetCBuffer()};
      KAVROT_TAKE_BACK back = {1, 0, &pair};
      const std::uint32_t removed =
          TokenApi::ManTokenParam(slot, KAVROT_PARAM_TAKE_BACK_PAIRS, &back);
      KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "CreateObject: key pair %u of an object not stored removed, Error=%08X\n",
                static_cast<unsigned>(keyPairId), removed);
    }
  } undo{slot32, importedPair, node};

  // A private key is checked once its parts are read.
  if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_CERTIFICATE) bind();
  if (objectClass == CKO_PRIVATE_KEY) {
    // The key's secret goes into a key-pair slot: only for an object stored on the key, whose
    // entry claims that slot.
    if (!node->IsToken()) P11_LIST_THROW(P11T_E_NOT_SUPPORTED, "Not Supported!", "CreateObject");
    static const CK_ULONG components[8] = {CKA_MODULUS,     CKA_PUBLIC_EXPONENT,
                                           CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                           CKA_PRIME_2,     CKA_EXPONENT_1,
                                           CKA_EXPONENT_2,  CKA_COEFFICIENT};
    CSecretArea blob(kPrivateBlobSize);
    std::memcpy(blob.get(), "ME 9", 4);
    for (int i = 0; i < 8; ++i) {
      unsigned char* section = blob.get() + kSection * (i + 1);
      const std::uint64_t len =
          ReadRequired(*node, components[i], section, kSection, "GetAttribute Fail!");
      PutLe32(blob.get() + 4 + 4 * i, static_cast<std::uint32_t>(len));
    }
    const CK_ATTRIBUTE publicParts[2] = {{CKA_MODULUS, nullptr, 0},
                                         {CKA_PUBLIC_EXPONENT, nullptr, 0}};
    node->RemoveAttribute(publicParts, 2);
    std::uint32_t modulusLength = 0;
    std::memcpy(&modulusLength, blob.get() + 4, 4);
    if (spec == 0) container = ContainerOf(blob.get() + kSection, modulusLength);
    // Nothing reaches the key before the object is sure to find its place: a private object
    // needs this process's login (the held PIN, verified on the key now) and the directory a free
    // entry.
    bind();
    if (node->IsPrivate()) {
      ThrowIfFailed(TokenApi::Login(slot32, KAVROT_USER_USER, nullptr, 0), "CreateObject");
      pinVerified = true;
    }
    std::uint32_t used = 0;
    ThrowIfFailed(TokenApi::GetObjectList(slot32, 0xFF, nullptr, &used), "CreateObject");
    if (used >= KAVROT_OBJECT_ENTRIES)
      P11_LIST_THROW(P11T_E_NO_ROOM, "Out of Memory!", "CreateObject");
    std::uint32_t keyPairId = 0;
    ThrowIfFailed(TokenApi::ImportPairKey(slot32, &keyPairId, kImportPrivateFlag, blob.get(),
                                          kPrivateBlobSize),
                  "CreateObject");
    importedPair = static_cast<std::uint8_t>(keyPairId);
    // The private components leave the object: the key holds them now.
    const CK_ATTRIBUTE secrets[6] = {{CKA_PRIVATE_EXPONENT, nullptr, 0}, {CKA_PRIME_1, nullptr, 0},
                                     {CKA_PRIME_2, nullptr, 0},          {CKA_EXPONENT_1, nullptr, 0},
                                     {CKA_EXPONENT_2, nullptr, 0},       {CKA_COEFFICIENT, nullptr, 0}};
    node->RemoveAttribute(secrets, 6);
    const auto id = static_cast<std::uint8_t>(keyPairId);
    node->SetValue(CKA_KAVRO_KEYPAIR_ID, &id, 1, true);
    if (spec == 0) {
      node->SetValue(CKA_KAVRO_KEY_SPEC, &one, 1, true);
      node->SetValue(CKA_KAVRO_CONTAINER, container, true);
    }
  } else if (objectClass == CKO_PUBLIC_KEY) {
    if (spec == 0) {
      unsigned char value[kSection] = {};
      std::uint64_t len = 0;
      if (node->GetValue_ULong(CKA_KEY_TYPE, 0) == CKK_EC) {
        len = ReadRequired(*node, CKA_EC_POINT, value, 64, "Get Attribute Failed!");
      } else {
        unsigned char exponent[kSection];
        len = ReadRequired(*node, CKA_MODULUS, value, kSection, "Get Attribute Failed!");
        ReadRequired(*node, CKA_PUBLIC_EXPONENT, exponent, kSection, "Get Attribute Failed!");
      }
      container = ContainerOf(value, len);
      const std::uint8_t none = 0;
      node->SetValue(CKA_KAVRO_KEYPAIR_ID, &none, 1, true);
      node->SetValue(CKA_KAVRO_KEY_SPEC, &one, 1, true);
      node->SetValue(CKA_KAVRO_CONTAINER, container, true);
    }
  } else if (objectClass == CKO_CERTIFICATE) {
    unsigned char cert[4096];
    const std::uint64_t certLength =
        ReadRequired(*node, CKA_VALUE, cert, sizeof(cert), "Get Attribute failed!");
    if (spec != 0) {
      unsigned char name[kSection];
      const std::uint64_t len =
          ReadRequired(*node, CKA_KAVRO_CONTAINER, name, sizeof(name), "Get Attribute Failed!");
      container = KRW::CBufferT<unsigned char>(name, static_cast<int>(len));
    } else {
      unsigned char key[kSection] = {};
      unsigned int keyLength = 0;
      if (Ossl_GetCertPublicKeyN(cert, static_cast<unsigned int>(certLength), key, &keyLength) !=
          1)
        P11_LIST_THROW(P11T_E_DATA_INVALID, "Data Invalid!", "CreateObject");
      container = ContainerOf(key, keyLength);
      node->SetValue(CKA_KAVRO_KEY_SPEC, &one, 1, true);
      node->SetValue(CKA_KAVRO_CONTAINER, container, true);
    }
    _KAVRO_EVENT_INFO event;
    std::memset(&event, 0, sizeof(event));
    event.EventType = P11T_EVENT_OBJECTS_WRITTEN;
    event.SlotID = slot32;
    ThrowIfFailed(KavroT_AppendEventInfo(0, &event), "CreateObject");
  } else {
    P11_LIST_THROW(P11T_E_ATTRIBUTE_ABSENT, "Data Invalid!", "CreateObject");
  }
  // A key given a key-use byte names its container itself, if it names one.
  if (spec != 0 && container.IsEmpty()) node->GetValue(CKA_KAVRO_CONTAINER, container);

  if (node->IsToken()) node->WriteToToken(pinVerified);
  importedPair = 0;  // stored: the key pair stays
  Lock lock(m_mutex);
  // Another key came meanwhile (a stored object could not have been written then): the object
  // would be taken for one of the key there now.
  if (m_slotKeys[slot & KAVROT_SLOT_ID_MASK].arrival != arrival)
    P11_LIST_THROW(KAVROT_E_NO_CONNECTION, "No Key!", "CreateObject");
  // The slot's objects stay loaded as they were: the new one is what the key holds now.
  node->SetLoadedTypes(GetLoadedTypes(slot));
  const std::uint64_t made = Add(node);
  if (!container.IsEmpty()) AddContainerNames(slot, container);
  if (node->IsToken()) TakeOwnWrites(slot, own);
  *handle = made;
}

void CP11ObjectList::DeleteObject(std::uint64_t handle) {
  // An object held in the process alone goes from the cache.
  if (!StoredHandle(handle)) {
    const CObjectKeyBinding binding(*this, handle);
    GetObject(handle);
    Remove(handle);
    return;
  }
  // A stored object's deletion is work on the key's store, on the key it came from: the object
  // the handle names, checked on the key and deleted over one connection (a private key with its
  // key pair). A handle the cache does not hold names it all the same (see ChangeAttributes). Key
  // work without the cache's lock: the key may wait for its button.
  const std::uint64_t slot = SlotOf(handle);
  const StoreLock store(StoreMutex(slot));
  const devcmd::CArrivalBinding binding(static_cast<std::uint32_t>(slot),
                                        CheckStoredHandle(handle, "DeleteObject"));
  const devcmd::COwnStoreWrites own(static_cast<std::uint32_t>(slot));
  const std::uint32_t removed = kavrot::X_DeleteStoredObject(
      static_cast<std::uint32_t>(slot) | KAVROT_SLOT_SKIP_PIN_CHECK,
      static_cast<std::uint32_t>(EntryOf(handle)), GenerationOf(handle),
      [&](const unsigned char* current, std::uint32_t length, std::uint32_t) -> std::uint8_t {
        CP11ObjectNodePtr stored = NewObjectNode();
        stored->CreateFromTLV(slot, EntryOf(handle), current, length);
        if (stored->GetClass() != CKO_PRIVATE_KEY) return 0;
        const std::uint8_t keyPairId = stored->GetValue_Byte(CKA_KAVRO_KEYPAIR_ID, 0);
        KeyPairMask(keyPairId, "DeleteObject");  // the directory's mask has 16 bits
        return keyPairId;
      });
  // The entry holds no object, or another one than the handle's: the handle names nothing.
  if (removed == KAVROT_E_DATA) {
    Remove(handle);
    P11_LIST_THROW(P11T_E_HANDLE_INVALID, "Handle Invalid", "DeleteObject");
  }
  ThrowIfFailed(removed, "DeleteObject");
  Lock lock(m_mutex);
  Remove(handle);
  TakeOwnWrites(slot, own);
}

}  // namespace Kavro
