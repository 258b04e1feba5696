// The calling thread's tallies of its own writes of a key's object store.
#include "devcmd/OwnStoreWrites.h"

#include "devcmd/KavroSocketIns.h"

namespace devcmd {

namespace {

constexpr unsigned int kSlotMask = 0xFFFF;

// The innermost tally of the calling thread (plain data: a thread's first use registers nothing
// with the C library, see KeyArrival.cpp).
thread_local COwnStoreWrites* t_innermost = nullptr;

}  // namespace

COwnStoreWrites::COwnStoreWrites(unsigned int slot) noexcept
    : m_slot(slot & kSlotMask), m_outer(t_innermost) {
  t_innermost = this;
}

COwnStoreWrites::~COwnStoreWrites() { t_innermost = m_outer; }

void COwnStoreWrites::Take(std::uint64_t arrival, const std::uint64_t (&key)[KAVRO_STORE_FILES],
                           const std::uint64_t (&mine)[KAVRO_STORE_FILES]) noexcept {
  if (arrival == 0 || (m_arrival != 0 && m_arrival != arrival)) {
    m_lost = true;
    return;
  }
  m_arrival = arrival;
  for (std::size_t i = 0; i < KAVRO_STORE_FILES; ++i) {
    // The counts only grow within an arrival: a connection closed later saw at least as many.
    if (key[i] > m_key[i]) m_key[i] = key[i];
    m_mine[i] += mine[i];
  }
}

void COwnStoreWrites::NoteClosing(CKavroSocketIns& ins, unsigned int slot) noexcept {
  slot &= kSlotMask;
  bool asked = false;
  bool told = false;
  std::uint64_t arrival = 0;
  std::uint64_t key[KAVRO_STORE_FILES] = {};
  std::uint64_t mine[KAVRO_STORE_FILES] = {};
  for (COwnStoreWrites* tally = t_innermost; tally != nullptr; tally = tally->m_outer) {
    if (tally->m_slot != slot || !ins.WroteStore()) continue;
    if (!asked) {
      asked = true;
      try {
        told = ins.Kavro_GetOwnStoreWrites(&arrival, key, mine) == 0;
      } catch (...) {
        told = false;
      }
    }
    if (told) {
      tally->Take(arrival, key, mine);
    } else {
      tally->m_lost = true;
    }
  }
}

}  // namespace devcmd
