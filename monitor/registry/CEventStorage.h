// The event ring: the last 64 events (keys arriving and leaving, events clients append) and the
// client connections parked until the next event. Changed only on the daemon's main thread.
#ifndef ZIZEWATCH_CEVENTSTORAGE_H
#define ZIZEWATCH_CEVENTSTORAGE_H

#include <cstdint>

#include "KavroProtocol.h"
#include "krwcoll.h"

// Number of records in the ring.
constexpr std::uint32_t KAVRO_EVENT_RING_SIZE = 64;

class CEventStorage {
 public:
  using FdList = KRW::CKrwList<unsigned int>;

  // Codes of GetEvent and AppendEvent.
  static constexpr std::uint32_t kNoEvent = 0xE011FFFFu;
  static constexpr std::uint32_t kNullRecord = 0xE0110001u;

  CEventStorage();
  CEventStorage(const CEventStorage&) = delete;
  CEventStorage& operator=(const CEventStorage&) = delete;

  // The daemon's ring.
  static CEventStorage& Instance();

  // Copies the record into the slot at the write index and advances the index (modulo 64).
  std::uint32_t AppendEvent(const _KAVRO_EVENT_INFO* record);
  // The write index: where the next event goes; a client at this offset has seen everything.
  std::uint32_t GetMaxOffset() const noexcept { return m_u32MaxOffset; }
  // Looks for the next event for a client at *offset (mode 0 waits, any other mode polls; filter
  // 1 in mode 0 skips everything but key arrivals and removals). Delivers it into *record and
  // moves *offset past it (0), or finds nothing (kNoEvent), in mode 0 parking fd in the waiting
  // list of its filter. An offset outside the ring is taken modulo 64.
  std::uint32_t GetEvent(std::uint8_t mode, std::uint32_t filter, int fd,
                         _KAVRO_EVENT_INFO* record, std::uint32_t* offset);

  FdList& GetAllEventList() noexcept { return m_AllEventList; }
  FdList& GetPlugEventList() noexcept { return m_PlugEventList; }
  // Add a descriptor unless it is already there / remove it if present / empty the list; 0.
  std::uint32_t AppendBlockAllEvent(int fd);
  std::uint32_t AppendBlockPlugEvent(int fd);
  std::uint32_t RemoveBlockAllEvent(int fd);
  std::uint32_t RemoveBlockPlugEvent(int fd);
  std::uint32_t RemoveBlockAllEvent();
  std::uint32_t RemoveBlockPlugEvent();

 private:
  static void AddOnce(FdList& list, int fd);
  static void Remove(FdList& list, int fd);

  _KAVRO_EVENT_INFO m_EventInfo[KAVRO_EVENT_RING_SIZE];
  std::uint32_t m_u32MaxOffset;
  FdList m_AllEventList;
  FdList m_PlugEventList;
};

#endif
