// What the calling thread's own connections wrote of a key's object store, as the daemon counted
// it (KavroProtocol.h, KAVRO_KEY_OP_STORE_WRITES).
//
// While a tally lasts, every connection of the calling thread to the slot's key that sent a
// write (an UPDATE BINARY, or a drop of the daemon's card-file cache) asks the daemon, as it
// closes, for the key's counts and for those of its own writes: the tally sums the latter and
// keeps the former of the last such connection. A cache that read the store at counts n, and
// took in what those connections wrote, holds what the key holds while the counts are n plus the
// tally's: any other writer's write makes them more. A connection that cannot tell (the daemon
// not asked, another daemon connection made after a write) leaves the tally not whole: nothing
// is known of it.
#ifndef KAVRO_OWN_STORE_WRITES_H
#define KAVRO_OWN_STORE_WRITES_H

#include <cstdint>

#include "KavroProtocol.h"

class CKavroSocketIns;

namespace devcmd {

class COwnStoreWrites {
 public:
  // Begins a tally of the calling thread's writes of the slot's store (its low 16 bits). Tallies
  // nest; each counts the connections closed while it lasts.
  explicit COwnStoreWrites(unsigned int slot) noexcept;
  ~COwnStoreWrites();
  COwnStoreWrites(const COwnStoreWrites&) = delete;
  COwnStoreWrites& operator=(const COwnStoreWrites&) = delete;

  // Whether every connection of the tally that wrote told its writes, all to one arrival.
  bool Whole() const noexcept { return !m_lost; }
  // Whether a connection of the tally wrote.
  bool Wrote() const noexcept { return m_arrival != 0; }
  // The arrival they were made on, the key's counts after the last of them (directory, private
  // area, public area) and the tally's own.
  std::uint64_t Arrival() const noexcept { return m_arrival; }
  const std::uint64_t* Key() const noexcept { return m_key; }
  const std::uint64_t* Mine() const noexcept { return m_mine; }

  // As a connection of the calling thread closes (CSlotAutoConnectAndLock): a connection to the
  // key of slot that wrote is asked for its writes by every tally of that slot that lasts.
  static void NoteClosing(CKavroSocketIns& ins, unsigned int slot) noexcept;

 private:
  void Take(std::uint64_t arrival, const std::uint64_t (&key)[KAVRO_STORE_FILES],
            const std::uint64_t (&mine)[KAVRO_STORE_FILES]) noexcept;

  unsigned int m_slot;
  COwnStoreWrites* m_outer;
  bool m_lost = false;
  std::uint64_t m_arrival = 0;
  std::uint64_t m_key[KAVRO_STORE_FILES] = {};
  std::uint64_t m_mine[KAVRO_STORE_FILES] = {};
};

}  // namespace devcmd

#endif
