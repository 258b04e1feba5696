// The process's lock of each key's object store and the handle generations of its entries.
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "KavroToken.h"
#include "KavroTokenStore.h"
#include "frame/ProcessState.h"
#include "sm/sm3.h"
#include "unix/krwunix.sync.h"

namespace kavrot {

namespace {

// The digest of a stored record with its entry type: what tells one form of a stored object from
// another.
using RecordDigest = std::array<unsigned char, rnb::sm::SM3_DIGEST_LENGTH>;
using Stamp = std::array<unsigned char, kObjectStampLength>;

// What the process knows of one directory entry: how often its object went, and the object it
// knows there (none: no object known there): its stamp, when its record carries one, and the
// digest of the record it was last seen with.
struct EntryState {
  std::uint32_t gone = 0;
  // How often the process found or made another record of the entry (its object changed, gone,
  // or another there): a copy of the object taken at one count is the key's while it holds.
  std::uint64_t revision = 0;
  bool known = false;
  bool stamped = false;
  Stamp stamp{};
  RecordDigest record{};
};

// Per slot: the entries, and how often a read found an entry other than this process knew it
// (its object changed by another process, gone, or another object there).
struct SlotEntries {
  std::array<EntryState, KAVROT_OBJECT_ENTRIES> entries;
  std::uint64_t changes = 0;
};

// Made when the library is loaded (nothing here is made at a first use under another lock).
struct StoreState {
  std::mutex table;
  // Per slot id: the store lock (kept for the process's life) and its entries (index entry - 1).
  std::map<std::uint32_t, std::unique_ptr<std::recursive_mutex>> locks;
  std::map<std::uint32_t, SlotEntries> slots;
};
StoreState g_store;
// The object layer's reader of an object found changed through a handle (none: nothing read).
std::atomic<ChangedObjectReader> g_changedObjectReader{nullptr};

constexpr std::uint32_t kGenerationBits = 16;
constexpr std::uint32_t kGenerationMask = (1u << kGenerationBits) - 1;

bool ValidEntry(std::uint32_t entry) noexcept {
  return entry >= 1 && entry <= KAVROT_OBJECT_ENTRIES;
}

RecordDigest DigestOf(std::uint32_t type, const unsigned char* record,
                      std::uint32_t length) noexcept {
  rnb::sm::SM3_CTX ctx;
  rnb::sm::SM3_Init(&ctx);
  const unsigned char typeByte = static_cast<unsigned char>(type);
  rnb::sm::SM3_Update(&ctx, &typeByte, 1);
  if (record != nullptr) rnb::sm::SM3_Update(&ctx, record, static_cast<int>(length));
  RecordDigest digest;
  rnb::sm::SM3_Final(digest.data(), &ctx);
  return digest;
}

// The stamp a record carries: the value of its item of type kObjectStampType (items of
// {u32 type, u32 length, value}, little-endian), when it has one of kObjectStampLength bytes.
bool StampOf(const unsigned char* record, std::uint32_t length, Stamp* stamp) noexcept {
  std::uint32_t at = 0;
  while (record != nullptr && length - at >= 8) {
    std::uint32_t type = 0, size = 0;
    for (int i = 3; i >= 0; --i) {
      type = type << 8 | record[at + i];
      size = size << 8 | record[at + 4 + i];
    }
    at += 8;
    if (size > length - at) return false;
    if (type == kObjectStampType && size == kObjectStampLength) {
      std::memcpy(stamp->data(), record + at, size);
      return true;
    }
    at += size;
  }
  return false;
}

// Runs change on the state of an entry of a slot (and the slot's count of changes found) under
// the table's lock. Only a slot's first entry allocates: when that fails, nothing is known of the
// slot and nothing changes.
template <typename Change>
void OnEntry(std::uint32_t slot, std::uint32_t entry, Change change) noexcept {
  if (!ValidEntry(entry)) return;
  try {
    std::lock_guard<std::mutex> lock(g_store.table);
    SlotEntries& known = g_store.slots[slot & KAVROT_SLOT_ID_MASK];
    change(known.entries[entry - 1], known.changes);
  } catch (...) {
  }
}

// The object known in an entry went: its handles name nothing from now on.
void Went(EntryState& state) noexcept {
  ++state.gone;
  state.known = false;
}

}  // namespace

// No store lock is held across fork in the child: its one thread is not the owner the locks
// remember (another thread may hold one for as long as a key takes), so the child starts with
// fresh ones; the table and the process state's short locks are held across the fork so that
// what they guard is whole in the child.
void PrepareTokenApiFork() noexcept {
  g_store.table.lock();
  PrepareProcessStateForFork();
}

void ParentAfterTokenApiFork() noexcept {
  ReleaseProcessStateAfterFork();
  g_store.table.unlock();
}

void ChildAfterTokenApiFork() noexcept {
  FreshProcessStateInChild();
  KRW::FreshMutex(g_store.table.native_handle(), PTHREAD_MUTEX_DEFAULT);
  for (auto& entry : g_store.locks)
    KRW::FreshMutex(entry.second->native_handle(), PTHREAD_MUTEX_RECURSIVE);
}

std::recursive_mutex& StoreMutex(std::uint32_t slot) {
  std::lock_guard<std::mutex> lock(g_store.table);
  std::unique_ptr<std::recursive_mutex>& mutex = g_store.locks[slot & KAVROT_SLOT_ID_MASK];
  if (!mutex) mutex.reset(new std::recursive_mutex);
  return *mutex;
}

void EntryGone(std::uint32_t slot, std::uint32_t entry) noexcept {
  OnEntry(slot, entry, [](EntryState& state, std::uint64_t&) {
    ++state.revision;
    Went(state);
  });
}

void EntriesGone(std::uint32_t slot) noexcept {
  for (std::uint32_t entry = 1; entry <= KAVROT_OBJECT_ENTRIES; ++entry) EntryGone(slot, entry);
}

EntryFound EntrySeen(std::uint32_t slot, std::uint32_t entry, std::uint32_t type,
                     const unsigned char* record, std::uint32_t length) noexcept {
  if (type == 0) {
    EntrySeenFree(slot, entry);
    return EntryFound::kOther;
  }
  const RecordDigest digest = DigestOf(type, record, length);
  Stamp stamp{};
  const bool stamped = StampOf(record, length, &stamp);
  EntryFound found = EntryFound::kSame;
  OnEntry(slot, entry, [&](EntryState& state, std::uint64_t& changes) {
    if (!state.known) found = EntryFound::kOther;
    if (!state.known || state.record != digest) ++state.revision;
    if (state.known && state.record != digest) {
      ++changes;
      // The same object rewritten keeps its stamp; an object without one is told by its record.
      found = state.stamped && stamped && state.stamp == stamp ? EntryFound::kChanged
                                                               : EntryFound::kOther;
      if (found == EntryFound::kOther) Went(state);
    }
    state.known = true;
    state.record = digest;
    state.stamped = stamped;
    state.stamp = stamp;
  });
  return found;
}

bool EntryHolds(std::uint32_t slot, std::uint32_t entry, std::uint32_t type,
                const unsigned char* record, std::uint32_t length) noexcept {
  if (type == 0) return false;
  const RecordDigest digest = DigestOf(type, record, length);
  Stamp stamp{};
  const bool stamped = StampOf(record, length, &stamp);
  bool holds = false;
  OnEntry(slot, entry, [&](EntryState& state, std::uint64_t&) {
    holds = state.known &&
            (state.stamped && stamped ? state.stamp == stamp : state.record == digest);
  });
  return holds;
}

void EntrySeenFree(std::uint32_t slot, std::uint32_t entry) noexcept {
  OnEntry(slot, entry, [](EntryState& state, std::uint64_t& changes) {
    if (!state.known) return;
    ++state.revision;
    Went(state);
    ++changes;
  });
}

void EntryRewritten(std::uint32_t slot, std::uint32_t entry, std::uint32_t type,
                    const unsigned char* record, std::uint32_t length) noexcept {
  const RecordDigest digest = DigestOf(type, record, length);
  Stamp stamp{};
  const bool stamped = StampOf(record, length, &stamp);
  OnEntry(slot, entry, [&](EntryState& state, std::uint64_t&) {
    if (!state.known || state.record != digest) ++state.revision;
    state.known = true;
    state.record = digest;
    state.stamped = stamped;
    state.stamp = stamp;
  });
}

void SetChangedObjectReader(ChangedObjectReader reader) noexcept {
  g_changedObjectReader.store(reader);
}

void ChangedObjectRead(std::uint32_t slot, std::uint32_t entry, std::uint32_t type,
                       const unsigned char* record, std::uint32_t length) noexcept {
  const ChangedObjectReader reader = g_changedObjectReader.load();
  if (reader != nullptr) reader(slot, entry, type, record, length);
}

std::uint64_t StoreChangesSeen(std::uint32_t slot) noexcept {
  std::lock_guard<std::mutex> lock(g_store.table);
  const auto known = g_store.slots.find(slot & KAVROT_SLOT_ID_MASK);
  return known != g_store.slots.end() ? known->second.changes : 0;
}

std::uint64_t EntryRevision(std::uint32_t slot, std::uint32_t entry) noexcept {
  if (!ValidEntry(entry)) return 0;
  std::lock_guard<std::mutex> lock(g_store.table);
  const auto known = g_store.slots.find(slot & KAVROT_SLOT_ID_MASK);
  return known != g_store.slots.end() ? known->second.entries[entry - 1].revision : 0;
}

bool EntryOfHandle(std::uint32_t slot, std::uint32_t entry,
                   std::uint32_t handleGeneration) noexcept {
  return (EntryHandleGeneration(slot, handleGeneration, entry) >> kGenerationBits) ==
         (handleGeneration >> kGenerationBits);
}

std::uint32_t EntryHandleGeneration(std::uint32_t slot, std::uint32_t keyGeneration,
                                    std::uint32_t entry) noexcept {
  std::uint32_t gone = 0;
  if (ValidEntry(entry)) {
    std::lock_guard<std::mutex> lock(g_store.table);
    const auto known = g_store.slots.find(slot & KAVROT_SLOT_ID_MASK);
    if (known != g_store.slots.end()) gone = known->second.entries[entry - 1].gone;
  }
  return (keyGeneration & kGenerationMask) | (gone << kGenerationBits);
}

}  // namespace kavrot
