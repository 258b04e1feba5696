// The cached contents of one card file of a key: the bytes at their own offsets and the byte
// ranges of them that were read from or written to the key. Only those ranges are ever served;
// everything else of the buffer is filler.
#ifndef ZIZEWATCH_FILE_DATA_H
#define ZIZEWATCH_FILE_DATA_H

#include <cstdint>

#include "krw.h"

// A piece of a file that must be read from the key.
struct DATA {
  std::uint32_t u32Offset;
  std::uint32_t u32Length;
};

class CFileData {
 public:
  // A byte range, both ends inclusive.
  struct RANGE {
    std::uint32_t start;
    std::uint32_t end;
  };
  // The data buffer grows in steps of this many bytes and never shrinks.
  static constexpr std::uint32_t kGrowStep = 1024;
  // Largest offset + length a file may reach.
  static constexpr std::uint32_t kMaxSize = 0x7FFFF000u;

  CFileData() = default;
  CFileData(const CFileData&) = delete;
  CFileData& operator=(const CFileData&) = delete;

  // The data at offset when [offset, offset + length - 1] is cached whole; else null, with one
  // piece per uncached part appended to missing (gaps between cached ranges first, then the head,
  // then the tail). A length of 0 clears missing and gives null.
  const unsigned char* ReadFile(std::uint32_t offset, std::uint32_t length,
                                KRW::CKrwArray<DATA>& missing) const;
  // Stores bytes at offset and marks them cached. False (nothing changed) for null bytes, a
  // length of 0, or a range past kMaxSize.
  bool WriteFile(const unsigned char* bytes, std::uint32_t offset, std::uint32_t length);

  const KRW::CKrwArray<RANGE>& GetRanges() const noexcept { return m_ranges; }
  std::uint32_t GetDataLength() const noexcept {
    return static_cast<std::uint32_t>(m_data.GetLength());
  }

  // ---- range arithmetic ---------------------------------------------------------------------
  // Whether a and b overlap or touch (no byte between them).
  static bool RangeOverLapping(const RANGE& a, const RANGE& b);
  // Whether a and b overlap; their common part in out when they do.
  static bool GetOverLapRange(const RANGE& a, const RANGE& b, RANGE& out);
  // The union of a and b in out when they overlap or touch.
  static bool GetMergeRange(const RANGE& a, const RANGE& b, RANGE& out);
  // Adds r to sorted, separated ranges, merging every range it overlaps or touches.
  static void addRangeAndMerge(KRW::CKrwArray<RANGE>& ranges, const RANGE& r);
  // Splits r against sorted, separated ranges: the overlaps in ascending order, and the gaps
  // (between consecutive overlapping ranges, then head, then tail).
  static void GetOverLapAndNonRange(const KRW::CKrwArray<RANGE>& ranges, const RANGE& r,
                                    KRW::CKrwArray<RANGE>& overlaps,
                                    KRW::CKrwArray<RANGE>& gaps);
  // Sorts ranges by start.
  static void sortRangeArray(KRW::CKrwArray<RANGE>& ranges);
  // qsort comparison by start.
  static int cmp(const void* a, const void* b);

 private:
  KRW::CBufferT<unsigned char> m_data;
  KRW::CKrwArray<RANGE> m_ranges;
};

#endif
