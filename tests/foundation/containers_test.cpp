// Hash map, list, array, smart objects and the TLV reader.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "krw.h"
#include "test_support.h"

using KRW::CKrwArray;
using KRW::CKrwList;
using KRW::CKrwMap;
using KRW::POSITION;

namespace {

using rnbtest::CodeOf;

typedef CKrwMap<unsigned int, unsigned int> UIntMap;

// Routes the library's non-block allocations through a counting heap for one scope.
class HeapSwap {
 public:
  // Saves the current global manager before installing heap, and the destructor puts it back. Only
  // allocations made during this object's lifetime reach the counting heap.
  HeapSwap() : m_saved(KRW::_krwMemoryManager) { KRW::_krwMemoryManager = &heap; }
  ~HeapSwap() { KRW::_krwMemoryManager = m_saved; }
  // Tests keep their containers in an inner scope, so those are destroyed, and their memory freed,
  // while the swap still routes frees to heap.
  rnbtest::CountingHeap heap;

 private:
  KRW::IKrwMemMgr* m_saved;
};

// Keys are k × 7919 rather than consecutive numbers. The map records the bin count right after
// each insertion, keyed by the count at that moment.
TEST(Map, BinCountsFollowTheLoad) {
  UIntMap map;
  std::map<std::size_t, std::uint32_t> binsAt;  // count -> bins right after that insertion
  for (unsigned int k = 1; k <= 367; ++k) {
    map.SetAt(k * 7919u, k);
    binsAt[map.GetCount()] = map.GetHashTableSize();
  }
  const std::vector<std::pair<std::size_t, std::uint32_t>> growth = {
      {1, 17}, {38, 17}, {39, 53}, {119, 53}, {120, 163}, {366, 163}, {367, 521}};
  for (const auto& g : growth) EXPECT_EQ(binsAt[g.first], g.second) << "after insert " << g.first;
  // PickSize returns the same bin counts the growth reaches: 17 for a count of 0 and 53 for 39.
  EXPECT_EQ(map.PickSize(0), 17u);
  EXPECT_EQ(map.PickSize(39), 53u);

  // Shrinking: a 163-bin map drops to 53 once its count falls below 40; 53 bins never shrink.
  UIntMap shrinking;
  // 120 entries exceed 119.25, so the map sits at 163 bins before the removals start.
  for (unsigned int k = 0; k < 120; ++k) shrinking.SetAt(k, k);
  ASSERT_EQ(shrinking.GetHashTableSize(), 163u);
  std::map<std::size_t, std::uint32_t> binsAfter;
  for (unsigned int k = 0; k < 120; ++k) {
    ASSERT_TRUE(shrinking.RemoveKey(k));
    binsAfter[shrinking.GetCount()] = shrinking.GetHashTableSize();
  }
  // With 40 entries the map still has 163 bins. At 39 it drops to 53, and it stays at 53 all the
  // way down to 0.
  EXPECT_EQ(binsAfter[40], 163u);
  EXPECT_EQ(binsAfter[39], 53u);
  EXPECT_EQ(binsAfter[0], 53u);

  // Every entry is still found after the rehashes.
  for (unsigned int k = 1; k <= 367; ++k) {
    unsigned int v = 0;
    ASSERT_TRUE(map.Lookup(k * 7919u, v));
    ASSERT_EQ(v, k);
  }
}

TEST(Map, ReplaceLookupAndRemove) {
  UIntMap map;
  POSITION first = map.SetAt(5, 50);
  // SetAt on an existing key replaces the value and returns the same position, without adding a
  // new entry.
  EXPECT_EQ(map.SetAt(5, 55), first);
  EXPECT_EQ(map.GetCount(), 1u);
  unsigned int v = 0;
  EXPECT_TRUE(map.Lookup(5, v));
  EXPECT_EQ(v, 55u);
  map.SetValueAt(first, 56);
  EXPECT_EQ(map.GetValueAt(first), 56u);
  EXPECT_FALSE(map.Lookup(6, v));
  EXPECT_FALSE(map.RemoveKey(6));
  // Keys 5 and 22 share a bin of 17: removing through a position finds the predecessor.
  map.SetAt(22, 220);
  map.SetAt(39, 390);
  // Removing key 5 by position must unlink it from the bin it shares with 22, leaving 22 and 39
  // both reachable.
  map.RemoveAtPos(first);
  EXPECT_FALSE(map.Lookup(5, v));
  EXPECT_TRUE(map.Lookup(22, v) && map.Lookup(39, v));
  EXPECT_EQ(map.GetCount(), 2u);
}

TEST(Map, RemoveAllKeepsTheMapUsable) {
  UIntMap map;
  // RemoveAll on a map that was never filled is allowed.
  map.RemoveAll();
  EXPECT_TRUE(map.IsEmpty());
  for (unsigned int k = 0; k < 60; ++k) map.SetAt(k, k);
  // 60 entries exceed 38.25 but not 119.25, giving 53 bins.
  ASSERT_EQ(map.GetHashTableSize(), 53u);
  map.RemoveAll();
  EXPECT_EQ(map.GetCount(), 0u);
  EXPECT_EQ(map.GetStartPosition(), nullptr);
  map.SetAt(1, 1);
  EXPECT_EQ(map.GetHashTableSize(), 53u) << "the kept bin count";
  unsigned int v = 0;
  EXPECT_TRUE(map.Lookup(1, v));
}

// Visits the whole map with GetNextAssoc, removing the entries for which remove() holds,
// alternately by position and by key. Returns how often each key was visited.
std::map<unsigned int, int> IterateAndRemove(UIntMap& map,
                                             const std::function<bool(unsigned int)>& remove) {
  // Counts visits per key, so both skipped and repeated entries show up.
  std::map<unsigned int, int> visits;
  int step = 0;
  for (POSITION pos = map.GetStartPosition(); pos != nullptr;) {
    // GetNextAssoc moves pos past the entry it reads, so current is kept to remove that entry.
    // Removing it must not invalidate pos.
    POSITION current = pos;
    unsigned int key = 0, value = 0;
    map.GetNextAssoc(pos, key, value);
    EXPECT_EQ(value, key + 1);
    ++visits[key];
    if (!remove(key)) continue;
    // Removals alternate between going by position and going by key.
    if (++step % 2 == 0) {
      map.RemoveAtPos(current);
    } else {
      EXPECT_TRUE(map.RemoveKey(key));
    }
  }
  return visits;
}

TEST(Map, IteratingWhileRemovingVisitsEveryEntryOnce) {
  struct Case {
    unsigned int entries;
    std::function<bool(unsigned int)> remove;
    std::uint32_t binsAfter;
  };
  // Maps emptied by removal must end at 17 bins. The case that keeps 100 entries must end at 163.
  const std::vector<Case> cases = {
      {5000, [](unsigned int) { return true; }, 17},
      {2000, [](unsigned int k) { return k % 20 != 0; }, 163},  // 100 stay
      {30, [](unsigned int) { return true; }, 17},
  };
  for (const Case& c : cases) {
    UIntMap map;
    // Keys are k × 2654435761 wrapped to 32 bits, and values are key + 1, which IterateAndRemove
    // checks.
    for (unsigned int k = 0; k < c.entries; ++k) map.SetAt(k * 2654435761u, k * 2654435761u + 1);
    auto visits = IterateAndRemove(map, c.remove);
    // Every key was seen exactly once, even though entries were removed during the walk.
    EXPECT_EQ(visits.size(), c.entries);
    for (const auto& v : visits) ASSERT_EQ(v.second, 1) << "key " << v.first;
    std::size_t kept = 0;
    for (unsigned int k = 0; k < c.entries; ++k) {
      unsigned int value = 0;
      bool present = map.Lookup(k * 2654435761u, value);
      // The predicate is applied to the key again, so an entry must be present exactly when it was
      // not chosen for removal.
      EXPECT_EQ(present, !c.remove(k * 2654435761u)) << k;
      kept += present;
    }
    EXPECT_EQ(map.GetCount(), kept);
    EXPECT_EQ(map.GetHashTableSize(), c.binsAfter) << "the held-back shrink happens at the end";
  }
}

TEST(Map, FailedAllocationsLeaveTheMapIntact) {
  HeapSwap swap;
  {
    UIntMap map;
    swap.heap.failAll = true;
    // The first insertion has to allocate the bin array. When that fails, the map stays empty and
    // still usable.
    EXPECT_EQ(CodeOf([&] { map.SetAt(1, 1); }), KRW::KRW_E_OUTOFMEMORY) << "first bin array";
    swap.heap.failAll = false;
    for (unsigned int k = 0; k < 38; ++k) map.SetAt(k, k + 100);  // 4 node blocks of 10
    ASSERT_EQ(map.GetHashTableSize(), 17u);

    swap.heap.failAll = true;  // the 39th insertion needs a bigger bin array only
    EXPECT_EQ(CodeOf([&] { map.SetAt(1000, 1); }), KRW::KRW_E_OUTOFMEMORY);
    // Each of three further insertions fails the same way, and none of them is added.
    EXPECT_EQ(CodeOf([&] { map.SetAt(1001, 1); map.SetAt(1002, 1); map.SetAt(1003, 1); }),
              KRW::KRW_E_OUTOFMEMORY);
    EXPECT_EQ(map.GetCount(), 38u);
    EXPECT_EQ(map.GetHashTableSize(), 17u);
    unsigned int v = 0;
    EXPECT_FALSE(map.Lookup(1000, v));
    for (unsigned int k = 0; k < 38; ++k) ASSERT_TRUE(map.Lookup(k, v) && v == k + 100) << k;
    std::size_t iterated = 0;
    // Iterating finds exactly the 38 old entries, so no half-inserted node is linked in.
    for (POSITION pos = map.GetStartPosition(); pos != nullptr; map.GetNext(pos)) ++iterated;
    EXPECT_EQ(iterated, 38u);
    EXPECT_EQ(map.SetAt(5, 555) != nullptr, true) << "replacing needs no memory";

    swap.heap.failAll = false;
    // With memory back, the 39th insertion succeeds and grows the map to 53 bins.
    map.SetAt(1000, 1);
    EXPECT_EQ(map.GetHashTableSize(), 53u);
    // 81 more entries bring the count to 120, which crosses 119.25 and gives 163 bins.
    for (unsigned int k = 1; k <= 81; ++k) map.SetAt(2000 + k, k);
    ASSERT_EQ(map.GetHashTableSize(), 163u);
    swap.heap.failAll = true;  // a shrink without memory keeps the old bins
    // Removing those 81 leaves 39 entries, below the shrink point of 40. The smaller bin array
    // cannot be allocated, so the map keeps 163 bins and every removal still succeeds.
    for (unsigned int k = 1; k <= 81; ++k) ASSERT_TRUE(map.RemoveKey(2000 + k));
    EXPECT_EQ(map.GetHashTableSize(), 163u);
    EXPECT_TRUE(map.Lookup(1000, v));
    swap.heap.failAll = false;
  }
  // After the scope, all memory the map took from heap must have been freed.
  EXPECT_TRUE(swap.heap.live.empty());
  EXPECT_EQ(swap.heap.foreignFrees, 0);
}

// A counted object whose lifetime the tests watch.
class Tracked : public KRW::ISmartObject {
 public:
  explicit Tracked(int id = 0) : id(id) { ++alive; }
  ~Tracked() override { --alive; }
  int id;
  static int alive;
};
int Tracked::alive = 0;
typedef KRW::CSmartObject<Tracked> TrackedObject;

TEST(Smart, ReferencesKeepObjectsAlive) {
  Tracked* raw = nullptr;
  // CreateInstance returns 0 on success and hands back the object with a reference for raw.
  // Release returns the references left, and reaching 0 destroys the object.
  ASSERT_EQ(TrackedObject::CreateInstance(&raw, 7), 0);
  EXPECT_EQ(Tracked::alive, 1);
  EXPECT_EQ(raw->id, 7);
  EXPECT_EQ(raw->Release(), 0u);
  EXPECT_EQ(Tracked::alive, 0);

  KRW::CSmartPtr<Tracked> a;
  ASSERT_EQ(TrackedObject::CreateInstance(&a), 0);
  {
    KRW::CSmartPtr<Tracked> b(a);
    // Assigning the object it already holds, and self-assignment, must not destroy it before it is
    // held again.
    b = a;  // the object it already holds
    b = b;
    EXPECT_EQ(Tracked::alive, 1);
  }
  KRW::CSmartPtr<Tracked> other;
  ASSERT_EQ(TrackedObject::CreateInstance(&other, 2), 0);
  // a was the first object's only holder, so this assignment destroys it. Afterwards a and other
  // both hold the second object.
  a = other;
  EXPECT_EQ(Tracked::alive, 1) << "the first object went with its last holder";
  EXPECT_EQ(a->id, 2);
  // These two calls drop the last references, so the second object is destroyed.
  a.Release();
  other.Release();
  EXPECT_EQ(Tracked::alive, 0);
}

TEST(Smart, MapEntriesHoldTheirObjects) {
  {
    KRW::CMapToSmartPtr<unsigned long, Tracked> cache(17);
    for (unsigned long h = 1; h <= 100; ++h) {
      KRW::CSmartPtr<Tracked> object;
      ASSERT_EQ(TrackedObject::CreateInstance(&object, static_cast<int>(h)), 0);
      // The cache keeps its own reference, so each object outlives the loop's local pointer.
      cache.SetAt(h, object);
    }
    EXPECT_EQ(Tracked::alive, 100);
    Tracked* raw = nullptr;
    ASSERT_TRUE(cache.Lookup(5ul, raw));
    EXPECT_EQ(raw->id, 5);
    // Storing under key 5 the very object it already has must not free it, so 100 objects stay
    // alive.
    cache.SetAt(5ul, KRW::CSmartPtr<Tracked>(raw));  // the object the key already has
    EXPECT_EQ(Tracked::alive, 100);
    EXPECT_EQ(raw->id, 5);
    // Removing the entry drops its reference, and with it the only holder of object 5.
    EXPECT_TRUE(cache.RemoveKey(5ul));
    EXPECT_EQ(Tracked::alive, 99);
    // Dropping entries while iterating releases exactly those objects.
    for (POSITION pos = cache.GetStartPosition(); pos != nullptr;) {
      POSITION current = pos;
      const auto* pair = cache.GetNext(pos);
      // current was saved before GetNext moved pos, so removal goes through the entry just read.
      if (pair->m_value->id % 2 == 0) cache.RemoveAtPos(current);
    }
    EXPECT_EQ(Tracked::alive, 49);  // 99 left, 50 of them even
    EXPECT_EQ(cache.GetCount(), 49u);
  }
  // Destroying the cache releases the remaining 49 objects.
  EXPECT_EQ(Tracked::alive, 0);
}

TEST(List, OrderFindAndNodeBlocks) {
  HeapSwap swap;
  {
    // Here one node block serves up to ten nodes: the seven AddTail calls take a single
    // allocation, and the 11th node later needs a second.
    CKrwList<unsigned int> list(10);
    for (unsigned int v : {4u, 8u, 15u, 16u, 23u, 42u, 8u}) list.AddTail(v);
    EXPECT_EQ(swap.heap.allocations, 1);
    std::vector<unsigned int> seen;
    for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) seen.push_back(list.GetNext(pos));
    EXPECT_EQ(seen, (std::vector<unsigned int>{4, 8, 15, 16, 23, 42, 8}));

    POSITION first8 = list.Find(8);
    ASSERT_NE(first8, nullptr);
    // When given a position, Find starts searching after it. The second search finds the later 8,
    // and a search after that one finds nothing.
    POSITION second8 = list.Find(8, first8);
    ASSERT_NE(second8, nullptr);
    EXPECT_NE(first8, second8);
    EXPECT_EQ(list.Find(8, second8), nullptr);
    EXPECT_EQ(list.Find(99), nullptr);

    // Removing the head (4), the tail (the last 8) and 16 leaves 8, 15, 23, 42.
    list.RemoveAt(list.GetHeadPosition());
    list.RemoveAt(list.GetTailPosition());
    list.RemoveAt(list.Find(16));
    seen.clear();
    for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) seen.push_back(list.GetNext(pos));
    EXPECT_EQ(seen, (std::vector<unsigned int>{8, 15, 23, 42}));
    seen.clear();
    for (POSITION pos = list.GetTailPosition(); pos != nullptr;) seen.push_back(list.GetPrev(pos));
    EXPECT_EQ(seen, (std::vector<unsigned int>{42, 23, 15, 8}));

    while (!list.IsEmpty()) list.RemoveAt(list.GetHeadPosition());
    EXPECT_FALSE(list.HasNodeBlocks()) << "the last removal frees the node blocks";
    EXPECT_TRUE(swap.heap.live.empty());
    // The blocks were freed, so the 11 new nodes take two fresh allocations, bringing the total
    // from 1 to 3.
    for (unsigned int v = 0; v < 11; ++v) list.AddTail(v);
    EXPECT_EQ(swap.heap.allocations, 3) << "a new block, then a second one for the 11th node";
    swap.heap.failAll = true;
    // The second block holds only the 11th node, so nine more fit with no allocation. The 21st
    // node fails, and the count stays 20.
    for (unsigned int v = 11; v < 20; ++v) list.AddTail(v);  // the second block has room
    EXPECT_EQ(CodeOf([&] { list.AddTail(99); }), KRW::KRW_E_OUTOFMEMORY);
    EXPECT_EQ(list.GetCount(), 20u);
    swap.heap.failAll = false;
    // RemoveAll returns the node blocks as well as emptying the list.
    list.RemoveAll();
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(list.GetHeadPosition(), nullptr);
    EXPECT_TRUE(swap.heap.live.empty());
  }
  EXPECT_EQ(swap.heap.foreignFrees, 0);
}

TEST(Array, GrowthSteps) {
  struct Case {
    std::size_t count;  // a full array of this many elements
    int growBy;
    std::size_t allocatedAfterAdd;
  };
  const std::vector<Case> cases = {
      {0, 0, 1}, {5, 0, 9}, {100, 0, 112}, {20000, 0, 21024}, {9000, 0, 10024}, {10, 3, 13},
      {0, 6, 6}};
  for (const Case& c : cases) {
    CKrwArray<int> array;
    // After SetCount the array is full, with capacity equal to count, so the Add below must grow
    // it.
    ASSERT_TRUE(array.SetCount(c.count, c.growBy));
    ASSERT_EQ(array.GetAllocCount(), c.count);
    array.Add(1);
    EXPECT_EQ(array.GetAllocCount(), c.allocatedAfterAdd) << c.count << "/" << c.growBy;
    EXPECT_EQ(array.GetAt(c.count), 1);
    if (c.count > 0) {
      EXPECT_EQ(array.GetAt(0), 0) << "new elements are zero";
    }
  }
}

struct Range {
  unsigned int offset;
  unsigned int length;
};

TEST(Array, InsertRemoveAndBounds) {
  CKrwArray<Range> ranges;
  ranges.Add(Range{0, 10});
  ranges.Add(Range{30, 5});
  ranges.InsertAt(1, Range{12, 3});
  // Index 5 is past the count of 3, so slots 3 and 4 get zeroed ranges. The two copies land at 5
  // and 6, giving a count of 7.
  ranges.InsertAt(5, Range{99, 1}, 2);  // beyond the count: extended to 7
  ASSERT_EQ(ranges.GetCount(), 7u);
  const unsigned int offsets[] = {0, 12, 30, 0, 0, 99, 99};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(ranges.GetData()[i].offset, offsets[i]) << i;
  // Removing the last two leaves 5 elements. Removing index 0 then leaves offsets 12, 30, 0, 0.
  ranges.RemoveAt(5, 2);  // the tail, nothing to move
  ranges.RemoveAt(0);
  ASSERT_EQ(ranges.GetCount(), 4u);
  EXPECT_EQ(ranges.GetAt(0).offset, 12u);
  EXPECT_EQ(ranges.GetAt(1).offset, 30u);

  const std::vector<std::pair<const char*, std::function<void()>>> bad = {
      {"GetAt(count)", [&] { ranges.GetAt(4); }},
      {"SetAt(count)", [&] { ranges.SetAt(4, Range{}); }},
      {"RemoveAt past the end", [&] { ranges.RemoveAt(3, 2); }},
      {"RemoveAt with a huge count", [&] { ranges.RemoveAt(1, static_cast<std::size_t>(-1)); }},
  };
  // Each bad call throws, and the count stays 4.
  for (const auto& b : bad) EXPECT_EQ(CodeOf(b.second), KRW::KRW_E_INVALIDARG) << b.first;
  EXPECT_EQ(ranges.GetCount(), 4u);

  // An element of the array itself, added while the array has to move.
  CKrwArray<Range> self;
  self.Add(Range{7, 7});
  // The argument is an element of the array itself, while adding may move the storage. 41 elements
  // result, then 100 copies of element 40 are inserted at the front, giving 141.
  for (int i = 0; i < 40; ++i) self.Add(self.GetAt(0));
  self.InsertAt(0, self.GetAt(40), 100);
  EXPECT_EQ(self.GetCount(), 141u);
  for (std::size_t i = 0; i < self.GetCount(); ++i) ASSERT_EQ(self.GetAt(i).offset, 7u);
  self.RemoveAll();
  // RemoveAll releases the storage as well, so the capacity falls to 0.
  EXPECT_EQ(self.GetAllocCount(), 0u);
}

TEST(Array, FailedGrowthLeavesTheArrayUnchanged) {
  HeapSwap swap;
  {
    CKrwArray<unsigned int> array;
    for (unsigned int i = 0; i < 4; ++i) array.Add(i);
    ASSERT_TRUE(array.SetCount(4));
    swap.heap.failAll = true;
    while (array.GetCount() < array.GetAllocCount()) array.Add(0);
    const std::size_t count = array.GetCount();
    // Add, inserting 3 copies, and SetCount(count + 100) all need a larger block and fail. The
    // count and the first four values stay as they were.
    EXPECT_EQ(CodeOf([&] { array.Add(9); }), KRW::KRW_E_OUTOFMEMORY);
    EXPECT_EQ(CodeOf([&] { array.InsertAt(1, 9, 3); }), KRW::KRW_E_OUTOFMEMORY);
    EXPECT_FALSE(array.SetCount(count + 100));
    EXPECT_EQ(array.GetCount(), count);
    for (unsigned int i = 0; i < 4; ++i) EXPECT_EQ(array.GetAt(i), i);
    swap.heap.failAll = false;
  }
  EXPECT_TRUE(swap.heap.live.empty());
}

// Builds a string from byte values, keeping zero bytes.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(Tlv, ItemsMustFitTheBufferExactly) {
  struct Item {
    std::uint32_t tag;
    std::string value;
  };
  struct Case {
    const char* what;
    std::string data;
    bool ok;
    std::vector<Item> items;
  };
  // Each item is a 4-byte tag and a 4-byte length, least significant byte first, followed by the
  // value. So 78 56 34 12 reads as tag 0x12345678, and twoItems is 8+3 + 8+1 = 20 bytes.
  const std::string twoItems =
      Bytes({0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c',
             0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00, 'z'});
  const std::vector<Case> cases = {
      {"one empty item", Bytes({0x05, 0, 0, 0, 0, 0, 0, 0}), true, {{5, ""}}},
      {"two items", twoItems, true, {{1, "abc"}, {0x12345678, "z"}}},
      {"empty buffer", "", false, {}},
      {"seven bytes", Bytes({1, 0, 0, 0, 0, 0, 0}), false, {}},
      {"value longer than the rest", Bytes({1, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c'}), false, {}},
      {"length near 2^32", Bytes({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}), false, {}},
      {"bytes after the last item", twoItems + Bytes({0, 0, 0}), false, {}},
      {"a second header cut short", twoItems + Bytes({2, 0, 0, 0, 0}), false, {}},
  };
  for (const Case& c : cases) {
    KRW::CBufferT<unsigned char> buffer(reinterpret_cast<const unsigned char*>(c.data.data()),
                                        static_cast<int>(c.data.size()));
    std::vector<Item> parsed;
    // The finder is built inside CodeOf, so a refused buffer throws there. parsed then stays
    // empty, matching the empty items of every failing case.
    std::uint32_t code = CodeOf([&] {
      KRW::CTLVFinderT<KRW::TLVITEM> finder(buffer);
      for (int i = 0; i < finder.GetCount(); ++i) {
        const KRW::TLVITEM& item = finder.GetAt(i);
        // Each value and its end must lie inside the buffer's content.
        EXPECT_GE(item.value, buffer.GetCBuffer());
        EXPECT_LE(item.value + item.length, buffer.GetCBuffer() + buffer.GetLength());
        parsed.push_back({item.tag, std::string(reinterpret_cast<const char*>(item.value),
                                                item.length)});
      }
    });
    EXPECT_EQ(code, c.ok ? 0u : KRW::KRW_E_INVALIDDATA) << c.what;
    ASSERT_EQ(parsed.size(), c.items.size()) << c.what;
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      EXPECT_EQ(parsed[i].tag, c.items[i].tag) << c.what;
      EXPECT_EQ(parsed[i].value, c.items[i].value) << c.what;
    }
  }
}

}  // namespace
