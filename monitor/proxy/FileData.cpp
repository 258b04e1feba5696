// Range arithmetic and the cached bytes of one card file.
#include "proxy/FileData.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using RANGE = CFileData::RANGE;

// True only when a and b share at least one byte, ends inclusive: [0, 9] and [9, 12] overlap at 9,
// while [0, 9] and [10, 19] do not.
bool Overlaps(const RANGE& a, const RANGE& b) { return a.start <= b.end && a.end >= b.start; }

}  // namespace

bool CFileData::RangeOverLapping(const RANGE& a, const RANGE& b) {
  // Touching counts: [0, 9] and [10, 19] leave no byte between them.
  const bool aReachesB = a.end == 0xFFFFFFFFu || a.end + 1 >= b.start;
  // At 0xFFFFFFFF, end + 1 would wrap to 0, so a range ending there reaches any range starting at
  // or after its own start.
  const bool bReachesA = b.end == 0xFFFFFFFFu || b.end + 1 >= a.start;
  return aReachesB && bReachesA;
}

bool CFileData::GetOverLapRange(const RANGE& a, const RANGE& b, RANGE& out) {
  if (!Overlaps(a, b)) return false;
  out.start = std::max(a.start, b.start);
  out.end = std::min(a.end, b.end);
  return true;
}

bool CFileData::GetMergeRange(const RANGE& a, const RANGE& b, RANGE& out) {
  if (!RangeOverLapping(a, b)) return false;
  out.start = std::min(a.start, b.start);
  out.end = std::max(a.end, b.end);
  return true;
}

// The scan records the first and last ranges that overlap or touch r; because the list is sorted
// and separated, every range between them does too.
void CFileData::addRangeAndMerge(KRW::CKrwArray<RANGE>& ranges, const RANGE& r) {
  const std::size_t count = ranges.GetCount();
  std::size_t first = count;  // first range that overlaps or touches r
  std::size_t last = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!RangeOverLapping(ranges[i], r)) continue;
    if (first == count) first = i;
    last = i;
  }
  // r touches nothing, so it is inserted before the first range that starts later, which keeps the
  // list sorted: [0, 9], [20, 29] with r [12, 15] inserts at index 1.
  if (first == count) {
    std::size_t at = 0;
    while (at < count && ranges[at].start < r.start) ++at;
    ranges.InsertAt(at, r);
    return;
  }
  // The collected ranges are consecutive: the list is sorted and separated.
  const RANGE merged{std::min(ranges[first].start, r.start), std::max(ranges[last].end, r.end)};
  ranges.RemoveAt(first, last - first + 1);
  ranges.InsertAt(first, merged);
}

// [0, 9], [20, 29] with r [5, 25] gives overlaps [5, 9], [20, 25] and one gap [10, 19]; neither
// head nor tail adds one.
void CFileData::GetOverLapAndNonRange(const KRW::CKrwArray<RANGE>& ranges, const RANGE& r,
                                      KRW::CKrwArray<RANGE>& overlaps,
                                      KRW::CKrwArray<RANGE>& gaps) {
  KRW::CKrwArray<RANGE> hit;  // the cached ranges that overlap r, in order
  for (std::size_t i = 0; i < ranges.GetCount(); ++i) {
    RANGE common;
    if (!GetOverLapRange(ranges[i], r, common)) continue;
    hit.Add(ranges[i]);
    overlaps.Add(common);
  }
  if (hit.IsEmpty()) {
    gaps.Add(r);
    return;
  }
  for (std::size_t i = 0; i + 1 < hit.GetCount(); ++i) {
    gaps.Add(RANGE{hit[i].end + 1, hit[i + 1].start - 1});
  }
  const RANGE& head = hit[0];
  const RANGE& tail = hit[hit.GetCount() - 1];
  // Reached only when r.start < head.start, so head.start is at least 1 and head.start - 1 cannot
  // wrap.
  if (r.start < head.start) gaps.Add(RANGE{r.start, head.start - 1});
  if (r.end > tail.end) gaps.Add(RANGE{tail.end + 1, r.end});
}

int CFileData::cmp(const void* a, const void* b) {
  const RANGE* x = static_cast<const RANGE*>(a);
  const RANGE* y = static_cast<const RANGE*>(b);
  // Compared, not subtracted: starts differ by more than an int holds.
  return x->start < y->start ? -1 : (x->start > y->start ? 1 : 0);
}

void CFileData::sortRangeArray(KRW::CKrwArray<RANGE>& ranges) {
  if (ranges.GetCount() > 1) std::qsort(ranges.GetData(), ranges.GetCount(), sizeof(RANGE), cmp);
}

const unsigned char* CFileData::ReadFile(std::uint32_t offset, std::uint32_t length,
                                         KRW::CKrwArray<DATA>& missing) const {
  missing.RemoveAll();
  if (length == 0) return nullptr;
  // The end is clamped when offset + length - 1 would pass 0xFFFFFFFF: offset 0xFFFFFFF0 with
  // length 0x20 gives end 0xFFFFFFFF.
  const std::uint32_t end =
      length - 1 > 0xFFFFFFFFu - offset ? 0xFFFFFFFFu : offset + (length - 1);
  KRW::CKrwArray<RANGE> overlaps;
  KRW::CKrwArray<RANGE> gaps;
  GetOverLapAndNonRange(m_ranges, RANGE{offset, end}, overlaps, gaps);
  // Every cached range was written into m_data by WriteFile, so the whole requested span lies
  // inside the buffer.
  if (gaps.IsEmpty()) return m_data.GetCBuffer() + offset;
  for (std::size_t i = 0; i < gaps.GetCount(); ++i) {
    missing.Add(DATA{gaps[i].start, gaps[i].end - gaps[i].start + 1});
  }
  return nullptr;
}

bool CFileData::WriteFile(const unsigned char* bytes, std::uint32_t offset, std::uint32_t length) {
  if (bytes == nullptr || length == 0) return false;
  // Comparing length with kMaxSize - offset avoids computing offset + length, which could wrap.
  if (offset > kMaxSize || length > kMaxSize - offset) return false;
  const std::uint32_t end = offset + length;
  const int old = m_data.GetLength();
  if (end > static_cast<std::uint32_t>(old)) {
    // Rounds end up to the next multiple past it: end 1000 grows to 1024, and end 1024 grows to
    // 2048.
    const int grown = static_cast<int>(end / kGrowStep * kGrowStep + kGrowStep);
    // The bytes already there stay; the new ones are zero until the key gives them.
    unsigned char* p = m_data.GetBuffer(grown);
    std::memset(p + old, 0, static_cast<std::size_t>(grown - old));
    m_data.SetLength(grown);
  }
  std::memcpy(m_data.GetBuffer() + offset, bytes, length);
  // The range is stored with an inclusive end, hence end - 1.
  addRangeAndMerge(m_ranges, RANGE{offset, end - 1});
  return true;
}
