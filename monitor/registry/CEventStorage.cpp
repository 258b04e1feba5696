// The event ring and its waiting lists.
#include "registry/CEventStorage.h"

#include <cstring>

namespace {

// These two event types are the only ones KAVRO_FILTER_PLUG_EVENTS lets through.
bool IsPlugEvent(const _KAVRO_EVENT_INFO& record) {
  return record.EventType == KAVRO_EVENT_KEY_ARRIVED ||
         record.EventType == KAVRO_EVENT_KEY_REMOVED;
}

// The index wraps from 63 back to 0.
std::uint32_t Next(std::uint32_t position) { return (position + 1) % KAVRO_EVENT_RING_SIZE; }

}  // namespace

CEventStorage::CEventStorage() : m_u32MaxOffset(0), m_AllEventList(10), m_PlugEventList(10) {
  std::memset(m_EventInfo, 0, sizeof(m_EventInfo));
}

CEventStorage& CEventStorage::Instance() {
  static CEventStorage instance;
  return instance;
}

std::uint32_t CEventStorage::AppendEvent(const _KAVRO_EVENT_INFO* record) {
  if (record == nullptr) return kNullRecord;
  // Once the ring is full, the oldest record is overwritten. No count is kept, so after 64 appends
  // the write index is back where it started.
  std::memcpy(&m_EventInfo[m_u32MaxOffset], record, sizeof(_KAVRO_EVENT_INFO));
  m_u32MaxOffset = Next(m_u32MaxOffset);
  return 0;
}

std::uint32_t CEventStorage::GetEvent(std::uint8_t mode, std::uint32_t filter, int fd,
                                      _KAVRO_EVENT_INFO* record, std::uint32_t* offset) {
  if (record == nullptr || offset == nullptr) return kNullRecord;
  const std::uint32_t w = m_u32MaxOffset;
  // For example, an offset of 70 is read as 6.
  std::uint32_t o = *offset % KAVRO_EVENT_RING_SIZE;

  if (mode == KAVRO_WAIT_PARK && filter == KAVRO_FILTER_PLUG_EVENTS) {
    // The scan runs from o up to the write index, skips other event types and returns the first
    // plug event; *offset then points just past it.
    for (; o != w; o = Next(o)) {
      if (IsPlugEvent(m_EventInfo[o])) {
        std::memcpy(record, &m_EventInfo[o], sizeof(_KAVRO_EVENT_INFO));
        *offset = Next(o);
        return 0;
      }
    }
    // When nothing is found, *offset is left as it was, so the skipped events are scanned again on
    // the next call.
    AppendBlockPlugEvent(fd);
    return kNoEvent;
  }

  // Every other mode/filter pair takes the next record of any type.
  if (o != w) {
    std::memcpy(record, &m_EventInfo[o], sizeof(_KAVRO_EVENT_INFO));
    *offset = Next(o);
    return 0;
  }
  // A poll that finds nothing gets kNoEvent without parking fd.
  if (mode == KAVRO_WAIT_PARK) AppendBlockAllEvent(fd);
  return kNoEvent;
}

void CEventStorage::AddOnce(FdList& list, int fd) {
  const unsigned int value = static_cast<unsigned int>(fd);
  // The list never holds the same descriptor twice.
  if (list.Find(value) == nullptr) list.AddTail(value);
}

void CEventStorage::Remove(FdList& list, int fd) {
  KRW::POSITION pos = list.Find(static_cast<unsigned int>(fd));
  if (pos != nullptr) list.RemoveAt(pos);
}

std::uint32_t CEventStorage::AppendBlockAllEvent(int fd) {
  AddOnce(m_AllEventList, fd);
  return 0;
}

std::uint32_t CEventStorage::AppendBlockPlugEvent(int fd) {
  AddOnce(m_PlugEventList, fd);
  return 0;
}

std::uint32_t CEventStorage::RemoveBlockAllEvent(int fd) {
  Remove(m_AllEventList, fd);
  return 0;
}

std::uint32_t CEventStorage::RemoveBlockPlugEvent(int fd) {
  Remove(m_PlugEventList, fd);
  return 0;
}

std::uint32_t CEventStorage::RemoveBlockAllEvent() {
  m_AllEventList.RemoveAll();
  return 0;
}

std::uint32_t CEventStorage::RemoveBlockPlugEvent() {
  m_PlugEventList.RemoveAll();
  return 0;
}
