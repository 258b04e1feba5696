// The calling thread's arrival bindings and the process's handle generations.
#include "devcmd/KeyArrival.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "devcmd/KavroSocketIns.h"
#include "krwcategories.h"
#include "krwerror.h"
#include "krwtrace.h"

namespace devcmd {

namespace {

constexpr unsigned int kSlotMask = 0xFFFF;

// The calling thread's bindings: slot id and arrival.
thread_local std::vector<std::pair<unsigned int, std::uint64_t>> t_bindings;

// Per slot id, every arrival the process met there, in the order met: its generation is its place.
std::mutex g_generationsMutex;
std::map<unsigned int, std::vector<std::uint64_t>> g_generations;

}  // namespace

std::uint64_t BoundArrival(unsigned int slot) noexcept {
  for (const auto& binding : t_bindings)
    if (binding.first == (slot & kSlotMask)) return binding.second;
  return 0;
}

std::uint64_t BindArrival(unsigned int slot, std::uint64_t arrival) {
  slot &= kSlotMask;
  for (auto it = t_bindings.begin(); it != t_bindings.end(); ++it) {
    if (it->first != slot) continue;
    const std::uint64_t previous = it->second;
    // An outer binding to another key holds: the key it names is gone if another is there.
    if (arrival == 0) t_bindings.erase(it);
    return previous;
  }
  if (arrival != 0) t_bindings.emplace_back(slot, arrival);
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
    // Restoring replaces an entry in place or removes one: nothing to allocate.
  }
}

void CheckBoundArrival(CKavroSocketIns& ins, unsigned int slot) {
  const std::uint64_t bound = BoundArrival(slot);
  if (bound == 0) return;
  std::uint64_t reached = 0;
  const unsigned int asked = ins.Kavro_GetConnectedArrival(&reached);
  if (asked == 0 && reached == bound) return;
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

}  // namespace devcmd
