// The process's lock of each key's object store and the handle generations of its entries.
#include <pthread.h>

#include <array>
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

// The digest of a stored record with its entry type: what tells one stored object from another.
using RecordDigest = std::array<unsigned char, rnb::sm::SM3_DIGEST_LENGTH>;

// What the process knows of one directory entry: how often its object went, and the record the
// object it knows there has (none: no object known there).
struct EntryState {
  std::uint32_t gone = 0;
  bool known = false;
  RecordDigest record{};
};

// Made when the library is loaded (nothing here is made at a first use under another lock).
struct StoreState {
  std::mutex table;
  // Per slot id: the store lock (kept for the process's life) and its entries (index entry - 1).
  std::map<std::uint32_t, std::unique_ptr<std::recursive_mutex>> locks;
  std::map<std::uint32_t, std::array<EntryState, KAVROT_OBJECT_ENTRIES>> entries;
};
StoreState g_store;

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

// Runs change on the state of an entry of a slot under the table's lock. Only a slot's first
// entry allocates: when that fails, nothing is known of the slot and nothing changes.
template <typename Change>
void OnEntry(std::uint32_t slot, std::uint32_t entry, Change change) noexcept {
  if (!ValidEntry(entry)) return;
  try {
    std::lock_guard<std::mutex> lock(g_store.table);
    change(g_store.entries[slot & KAVROT_SLOT_ID_MASK][entry - 1]);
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
  OnEntry(slot, entry, Went);
}

void EntriesGone(std::uint32_t slot) noexcept {
  for (std::uint32_t entry = 1; entry <= KAVROT_OBJECT_ENTRIES; ++entry) EntryGone(slot, entry);
}

void EntrySeen(std::uint32_t slot, std::uint32_t entry, std::uint32_t type,
               const unsigned char* record, std::uint32_t length) noexcept {
  if (type == 0) {
    EntrySeenFree(slot, entry);
    return;
  }
  const RecordDigest digest = DigestOf(type, record, length);
  OnEntry(slot, entry, [&](EntryState& state) {
    if (state.known && state.record != digest) Went(state);
    state.known = true;
    state.record = digest;
  });
}

void EntrySeenFree(std::uint32_t slot, std::uint32_t entry) noexcept {
  OnEntry(slot, entry, [](EntryState& state) {
    if (state.known) Went(state);
  });
}

void EntryRewritten(std::uint32_t slot, std::uint32_t entry, std::uint32_t type,
                    const unsigned char* record, std::uint32_t length) noexcept {
  const RecordDigest digest = DigestOf(type, record, length);
  OnEntry(slot, entry, [&](EntryState& state) {
    state.known = true;
    state.record = digest;
  });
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
    const auto known = g_store.entries.find(slot & KAVROT_SLOT_ID_MASK);
    if (known != g_store.entries.end()) gone = known->second[entry - 1].gone;
  }
  return (keyGeneration & kGenerationMask) | (gone << kGenerationBits);
}

}  // namespace kavrot
