// The process's lock of each key's object store and the handle generations of its entries.
#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>

#include "KavroToken.h"
#include "KavroTokenStore.h"
#include "unix/krwunix.sync.h"

namespace kavrot {

namespace {

// Made when the library is loaded (nothing here is made at a first use under another lock).
struct StoreState {
  std::mutex table;
  // Per slot id: the store lock (kept for the process's life) and how often each entry's object
  // went (index entry - 1).
  std::map<std::uint32_t, std::unique_ptr<std::recursive_mutex>> locks;
  std::map<std::uint32_t, std::uint32_t[KAVROT_OBJECT_ENTRIES]> gone;
};
StoreState g_store;

// No store lock is held across fork in the child: its one thread is not the owner the locks
// remember (another thread may hold one for as long as a key takes), so the child starts with
// fresh ones; the table is held across the fork so that it is whole in the child.
void PrepareFork() noexcept { g_store.table.lock(); }
void ParentAfterFork() noexcept { g_store.table.unlock(); }
void ChildAfterFork() noexcept {
  KRW::FreshMutex(g_store.table.native_handle(), PTHREAD_MUTEX_DEFAULT);
  for (auto& entry : g_store.locks)
    KRW::FreshMutex(entry.second->native_handle(), PTHREAD_MUTEX_RECURSIVE);
}

[[maybe_unused]] const int g_forkHandlers =
    pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);

constexpr std::uint32_t kGenerationBits = 16;
constexpr std::uint32_t kGenerationMask = (1u << kGenerationBits) - 1;

}  // namespace

std::recursive_mutex& StoreMutex(std::uint32_t slot) {
  std::lock_guard<std::mutex> lock(g_store.table);
  std::unique_ptr<std::recursive_mutex>& mutex = g_store.locks[slot & KAVROT_SLOT_ID_MASK];
  if (!mutex) mutex.reset(new std::recursive_mutex);
  return *mutex;
}

void EntryGone(std::uint32_t slot, std::uint32_t entry) noexcept {
  if (entry < 1 || entry > KAVROT_OBJECT_ENTRIES) return;
  try {
    std::lock_guard<std::mutex> lock(g_store.table);
    ++g_store.gone[slot & KAVROT_SLOT_ID_MASK][entry - 1];
  } catch (...) {
    // Only the map's first entry of a slot allocates.
  }
}

void EntriesGone(std::uint32_t slot) noexcept {
  for (std::uint32_t entry = 1; entry <= KAVROT_OBJECT_ENTRIES; ++entry) EntryGone(slot, entry);
}

std::uint32_t EntryHandleGeneration(std::uint32_t slot, std::uint32_t keyGeneration,
                                    std::uint32_t entry) noexcept {
  std::uint32_t gone = 0;
  if (entry >= 1 && entry <= KAVROT_OBJECT_ENTRIES) {
    std::lock_guard<std::mutex> lock(g_store.table);
    const auto known = g_store.gone.find(slot & KAVROT_SLOT_ID_MASK);
    if (known != g_store.gone.end()) gone = known->second[entry - 1];
  }
  return (keyGeneration & kGenerationMask) | (gone << kGenerationBits);
}

}  // namespace kavrot
