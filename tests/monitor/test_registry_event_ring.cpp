// The event ring on its own: what a client at a given offset is handed, where it is parked, and
// how the ring wraps after 64 events.
#include <gtest/gtest.h>

#include <vector>

#include "registry/CEventStorage.h"

namespace {

constexpr std::uint32_t kArrived = KAVRO_EVENT_KEY_ARRIVED;
constexpr std::uint32_t kRemoved = KAVRO_EVENT_KEY_REMOVED;
constexpr std::uint32_t kWritten = KAVRO_EVENT_OBJECT_WRITTEN;
constexpr std::uint32_t kChanged = KAVRO_EVENT_TOKEN_CHANGED;

// Builds a record carrying only the event type and slot id, which are the only fields these tests
// check.
_KAVRO_EVENT_INFO Record(std::uint32_t type, std::uint32_t slot) {
  _KAVRO_EVENT_INFO record{};
  record.EventType = type;
  record.SlotID = slot;
  return record;
}

// Copies a waiting list's descriptors in list order, so tests can compare the lists with plain
// vectors.
std::vector<unsigned int> Members(CEventStorage::FdList& list) {
  std::vector<unsigned int> out;
  // GetNext returns the entry at pos and moves pos forward; pos becomes null after the last entry,
  // which ends the loop.
  for (KRW::POSITION pos = list.GetHeadPosition(); pos != nullptr;) out.push_back(list.GetNext(pos));
  return out;
}

// Ring contents: slot ids 10.. with these types at positions 0..; write index after them.
void Fill(CEventStorage& ring, const std::vector<std::uint32_t>& types) {
  // Slot ids start at 10, so a table's expected slot of 13 means the record at ring position 3.
  std::uint32_t slot = 10;
  for (std::uint32_t type : types) {
    const _KAVRO_EVENT_INFO record = Record(type, slot++);
    ASSERT_EQ(ring.AppendEvent(&record), 0u);
  }
}

// Each row fills a fresh ring, calls GetEvent once for descriptor 42 and checks the result, the
// moved offset, the delivered slot and which waiting list now holds 42.
TEST(EventRing, GetEventTable) {
  struct Row {
    const char* name;
    std::vector<std::uint32_t> ring;  // types appended from position 0
    std::uint8_t mode;
    std::uint32_t filter;
    std::uint32_t offset;
    std::uint32_t result;
    std::uint32_t slot;       // slot of the record delivered
    std::uint32_t newOffset;  // offset afterwards
    // Only a wait (mode 0) that finds nothing parks the descriptor: in the all-events list with
    // filter 0, in the plug list with filter 1.
    bool parkedAll, parkedPlug;
  };
  // Returned whenever the offset reaches the write index with nothing deliverable; the offset is
  // then left where it was.
  const std::uint32_t kNone = CEventStorage::kNoEvent;
  const std::vector<Row> rows = {
      {"wait, any filter, next record", {kWritten, kArrived}, 0, 0, 0, 0, 10, 1, false, false},
      {"wait, any filter, nothing new parks", {kWritten}, 0, 0, 1, kNone, 0, 1, true, false},
      {"wait, plug filter skips 101s", {kWritten, kWritten, kChanged, kRemoved, kArrived}, 0, 1, 0,
       0, 13, 4, false, false},
      {"wait, plug filter, only 101s ahead parks", {kArrived, kWritten, kWritten}, 0, 1, 1, kNone, 0,
       1, false, true},
      {"wait, plug filter at write index parks", {kArrived}, 0, 1, 1, kNone, 0, 1, false, true},
      {"poll ignores the plug filter", {kWritten, kArrived}, 1, 1, 0, 0, 10, 1, false, false},
      {"poll at write index", {kArrived}, 1, 0, 1, kNone, 0, 1, false, false},
      {"other modes poll", {kWritten}, 7, 0, 1, kNone, 0, 1, false, false},
      {"offset past the ring is taken modulo 64", {kWritten, kArrived}, 1, 0, 65, 0, 11, 2, false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new ring per row keeps waiting lists and the write index from leaking between rows.
    CEventStorage ring;
    Fill(ring, row.ring);
    _KAVRO_EVENT_INFO out{};
    std::uint32_t offset = row.offset;
    EXPECT_EQ(ring.GetEvent(row.mode, row.filter, 42, &out, &offset), row.result);
    EXPECT_EQ(offset, row.newOffset);
    // The slot is only checked on success, because out is not meaningful when nothing was
    // delivered.
    if (row.result == 0) {
      EXPECT_EQ(out.SlotID, row.slot);
    }
    EXPECT_EQ(Members(ring.GetAllEventList()),
              row.parkedAll ? std::vector<unsigned int>{42} : std::vector<unsigned int>{});
    EXPECT_EQ(Members(ring.GetPlugEventList()),
              row.parkedPlug ? std::vector<unsigned int>{42} : std::vector<unsigned int>{});
  }
}

// The ring holds 64 records, and the write index wraps to 0 after the 64th append.
TEST(EventRing, WrapsAfter64AndClientsFallBehindSilently) {
  CEventStorage ring;
  for (std::uint32_t i = 0; i < 63; ++i) {
    const _KAVRO_EVENT_INFO record = Record(kWritten, i);
    ring.AppendEvent(&record);
  }
  EXPECT_EQ(ring.GetMaxOffset(), 63u);
  const _KAVRO_EVENT_INFO last = Record(kArrived, 63);
  ring.AppendEvent(&last);
  // The write index has wrapped, so an offset of 0 now looks fully caught up even though 64
  // records were never read.
  EXPECT_EQ(ring.GetMaxOffset(), 0u);

  // A client at 0 has 64 unseen events, but its offset equals the write index: nothing new.
  _KAVRO_EVENT_INFO out{};
  std::uint32_t offset = 0;
  EXPECT_EQ(ring.GetEvent(1, 0, 5, &out, &offset), CEventStorage::kNoEvent);

  // The 65th event overwrites position 0; a client at 63 reads 63 and then the newest.
  const _KAVRO_EVENT_INFO newest = Record(kRemoved, 64);
  ring.AppendEvent(&newest);
  offset = 63;
  // Reading position 63 moves the offset to 64, which wraps to 0.
  ASSERT_EQ(ring.GetEvent(1, 0, 5, &out, &offset), 0u);
  EXPECT_EQ(out.SlotID, 63u);
  EXPECT_EQ(offset, 0u);
  // A wait with the plug filter delivers the newest record at position 0, because its removed type
  // passes that filter.
  ASSERT_EQ(ring.GetEvent(0, 1, 5, &out, &offset), 0u);
  EXPECT_EQ(out.SlotID, 64u);
  EXPECT_EQ(offset, 1u);
}

TEST(EventRing, WaitingListsHoldEachDescriptorOnceAndNullRecordsAreRefused) {
  CEventStorage ring;
  _KAVRO_EVENT_INFO out{};
  std::uint32_t offset = 0;
  // Three waits by descriptor 7 leave a single entry in the all-events list.
  for (int i = 0; i < 3; ++i) ring.GetEvent(0, 0, 7, &out, &offset);
  ring.GetEvent(0, 0, 8, &out, &offset);
  ring.GetEvent(0, 1, 7, &out, &offset);
  EXPECT_EQ(Members(ring.GetAllEventList()), (std::vector<unsigned int>{7, 8}));
  EXPECT_EQ(Members(ring.GetPlugEventList()), (std::vector<unsigned int>{7}));
  ring.RemoveBlockAllEvent(7);
  ring.RemoveBlockPlugEvent(7);
  // Removing a descriptor that is not parked has no effect.
  ring.RemoveBlockPlugEvent(99);
  EXPECT_EQ(Members(ring.GetAllEventList()), (std::vector<unsigned int>{8}));
  EXPECT_TRUE(Members(ring.GetPlugEventList()).empty());
  // With no argument, every descriptor in the all-events list is removed.
  ring.RemoveBlockAllEvent();
  EXPECT_TRUE(Members(ring.GetAllEventList()).empty());

  EXPECT_EQ(ring.AppendEvent(nullptr), CEventStorage::kNullRecord);
  EXPECT_EQ(ring.GetEvent(0, 0, 7, nullptr, &offset), CEventStorage::kNullRecord);
  // Refused null records never moved the write index.
  EXPECT_EQ(ring.GetMaxOffset(), 0u);
}

}  // namespace
