// The calling thread's arrival bindings and the process's handle generations.
#include "devcmd/KeyArrival.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "KavroProtocol.h"
#include "devcmd/KavroSocketIns.h"
#include "krwcategories.h"
#include "krwerror.h"
#include "krwtrace.h"
#include "unix/krwunix.sync.h"

namespace devcmd {

namespace {

constexpr unsigned int kSlotMask = 0xFFFF;

// The calling thread's bindings: slot id and arrival, one entry per slot bound. Plain data with a
// fixed room: a thread_local with a destructor is registered with the C library at the thread's
// first use, under the dynamic loader's lock, and a thread's first binding is made under the
// PKCS#11 library's lock, which a library constructor running under the loader's lock (a bank
// plug-in build's C_Initialize) may be waiting for.
struct Binding {
  unsigned int slot;
  std::uint64_t arrival;
};
constexpr std::size_t kMaxBindings = 64;
thread_local Binding t_bindings[kMaxBindings];
thread_local std::size_t t_bound;

// Per slot id, every arrival the process met there, in the order met: its generation is its place.
std::mutex g_generationsMutex;
std::map<unsigned int, std::vector<std::uint64_t>> g_generations;

}  // namespace

std::uint64_t BoundArrival(unsigned int slot) noexcept {
  for (std::size_t i = 0; i < t_bound; ++i)
    if (t_bindings[i].slot == (slot & kSlotMask)) return t_bindings[i].arrival;
  return 0;
}

std::uint64_t BindArrival(unsigned int slot, std::uint64_t arrival) {
  slot &= kSlotMask;
  for (std::size_t i = 0; i < t_bound; ++i) {
    if (t_bindings[i].slot != slot) continue;
    const std::uint64_t previous = t_bindings[i].arrival;
    // An outer binding to another key holds: the key it names is gone if another is there.
    if (arrival == 0) t_bindings[i] = t_bindings[--t_bound];
    return previous;
  }
  if (arrival == 0) return 0;
  // More slots at once than the room: as when no room could be had.
  if (t_bound == kMaxBindings) throw std::bad_alloc();
  t_bindings[t_bound++] = Binding{slot, arrival};
  return 0;
}

CArrivalBinding::CArrivalBinding(unsigned int slot, std::uint64_t arrival)
    : m_slot(slot), m_bound(arrival != 0), m_previous(0) {
  if (m_bound) m_previous = BindArrival(slot, arrival);
}

CArrivalBinding::~CArrivalBinding() {
  if (!m_bound) return;
  try {
    BindArrival(m_slot, m_previous);
  } catch (...) {
    // Restoring replaces an entry in place or removes one: it never runs out of room.
  }
}

void CheckBoundArrival(CKavroSocketIns& ins, unsigned int slot) {
  const std::uint64_t bound = BoundArrival(slot);
  if (bound == 0) return;
  std::uint64_t reached = 0;
  const unsigned int asked = ins.Kavro_GetConnectedArrival(&reached);
  if (asked == 0 && reached == bound) return;
  if (asked == KAVRO_E_KEY_SERVED_OTHERS) {
    // The daemon ended the connection (too many of this user's wait for the key): the key the
    // call works with is still there.
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "CKavroSocketIns slot %u: the daemon ended the connection, the key is still there\n",
              slot & kSlotMask);
    KRW::KrwThrow(KAVRO_E_KEY_SERVED_OTHERS);
  }
  KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
            "CKavroSocketIns slot %u: another key than the call's is there (asked %08X)\n",
            slot & kSlotMask, asked);
  KRW::KrwThrow(KAVRO_E_NO_CONNECTION);
}

std::uint32_t ArrivalGeneration(unsigned int slot, std::uint64_t arrival) {
  std::lock_guard<std::mutex> lock(g_generationsMutex);
  std::vector<std::uint64_t>& met = g_generations[slot & kSlotMask];
  if (arrival == 0) return met.empty() ? 0 : static_cast<std::uint32_t>(met.size() - 1);
  for (std::size_t i = 0; i < met.size(); ++i)
    if (met[i] == arrival) return static_cast<std::uint32_t>(i);
  met.push_back(arrival);
  return static_cast<std::uint32_t>(met.size() - 1);
}

void PrepareGenerationsForFork() noexcept { g_generationsMutex.lock(); }

void ReleaseGenerationsAfterFork() noexcept { g_generationsMutex.unlock(); }

void FreshGenerationsInChild() noexcept {
  KRW::FreshMutex(g_generationsMutex.native_handle(), PTHREAD_MUTEX_DEFAULT);
}

}  // namespace devcmd
