// The card-file cache of one file: which pieces a read still needs from the key, in which order,
// and how written ranges merge.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "proxy/FileData.h"

namespace {

using Range = std::pair<std::uint32_t, std::uint32_t>;  // inclusive
using Ranges = std::vector<Range>;

// Copies the file's cached ranges into inclusive pairs, in the order the file keeps them, so a
// whole list can be compared at once.
Ranges RangesOf(const CFileData& file) {
  Ranges out;
  const auto& ranges = file.GetRanges();
  for (std::size_t i = 0; i < ranges.GetCount(); ++i) out.emplace_back(ranges[i].start, ranges[i].end);
  return out;
}

// Caches every range with bytes equal to the low byte of their offset.
void Fill(CFileData& file, const Ranges& ranges) {
  for (const Range& r : ranges) {
    // Ranges are inclusive, so {10, 19} needs 10 bytes, which hold the values 10 to 19.
    std::vector<unsigned char> bytes(r.second - r.first + 1);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(r.first + i);
    ASSERT_TRUE(file.WriteFile(bytes.data(), r.first, static_cast<std::uint32_t>(bytes.size())));
  }
}

// The pieces a read of [first, last] must get from the key, as ranges.
Ranges Missing(const CFileData& file, std::uint32_t first, std::uint32_t last) {
  KRW::CKrwArray<DATA> missing;
  // ReadFile takes a length, not an end, so [0x10, 0x2F] becomes a read of 0x20 bytes at 0x10.
  const unsigned char* p = file.ReadFile(first, last - first + 1, missing);
  Ranges out;
  for (std::size_t i = 0; i < missing.GetCount(); ++i) {
    // Each missing piece comes as offset and length; offset 0x30 with length 0x10 becomes the
    // inclusive range {0x30, 0x3F}.
    out.emplace_back(missing[i].u32Offset, missing[i].u32Offset + missing[i].u32Length - 1);
  }
  // A read gets bytes back exactly when nothing is missing; a partly cached read gets no pointer
  // at all.
  EXPECT_EQ(p == nullptr, !out.empty());
  return out;
}

struct ReadCase {
  const char* name;
  Ranges cached;
  Range read;
  // Ranges are listed in the order the key is asked for them, so a change of that order fails the
  // case.
  Ranges missing;  // in the order the key is asked
};

class ReadPieces : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadPieces, OnlyTheUncachedPartsInGapsHeadTailOrder) {
  CFileData file;
  Fill(file, GetParam().cached);
  EXPECT_EQ(Missing(file, GetParam().read.first, GetParam().read.second), GetParam().missing);
}

// In GapsFirstThenHeadThenTail, ranges 10-19, 30-39 and 50-59 are cached and 0-69 is read: the
// gaps 20-29 and 40-49 come first, then the head 0-9, then the tail 60-69.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPieces,
    ::testing::Values(
        ReadCase{"Empty", {}, {0x10, 0x2F}, {{0x10, 0x2F}}},
        ReadCase{"AllCached", {{0x10, 0x2F}}, {0x10, 0x2F}, {}},
        ReadCase{"InsideOne", {{0, 99}}, {10, 20}, {}},
        ReadCase{"HeadAndTail", {{0x10, 0x2F}}, {0x00, 0x3F}, {{0x00, 0x0F}, {0x30, 0x3F}}},
        ReadCase{"GapBetweenTwo", {{0, 9}, {20, 29}}, {5, 24}, {{10, 19}}},
        ReadCase{"GapsFirstThenHeadThenTail",
                 {{10, 19}, {30, 39}, {50, 59}},
                 {0, 69},
                 {{20, 29}, {40, 49}, {0, 9}, {60, 69}}},
        ReadCase{"DisjointBefore", {{100, 199}}, {0, 9}, {{0, 9}}},
        ReadCase{"DisjointAfter", {{0, 9}}, {100, 109}, {{100, 109}}},
        ReadCase{"TouchingStart", {{10, 19}}, {5, 10}, {{5, 9}}},
        ReadCase{"TouchingEnd", {{10, 19}}, {19, 25}, {{20, 25}}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

struct MergeCase {
  const char* name;
  Ranges writes;
  Ranges after;
};

class MergeRanges : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeRanges, SortedSeparatedAndMerged) {
  CFileData file;
  Fill(file, GetParam().writes);
  EXPECT_EQ(RangesOf(file), GetParam().after);
}

// Writes come in the listed order; ranges that touch, like 19 and 20, join into one, while 29 and
// 31 leave byte 30 uncached and stay two.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeRanges,
    ::testing::Values(
        MergeCase{"TouchingMerges", {{20, 29}, {10, 19}}, {{10, 29}}},
        MergeCase{"OneByteApartStaysTwo", {{20, 29}, {10, 19}, {31, 40}}, {{10, 29}, {31, 40}}},
        MergeCase{"InsertedInOrder", {{50, 59}, {10, 19}, {30, 39}}, {{10, 19}, {30, 39}, {50, 59}}},
        MergeCase{"SpanSwallowsSeveral", {{10, 19}, {30, 39}, {50, 59}, {15, 52}}, {{10, 59}}},
        MergeCase{"FillsGapExactly", {{0, 9}, {20, 29}, {10, 19}}, {{0, 29}}},
        MergeCase{"Inside", {{0, 99}, {10, 20}}, {{0, 99}}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

TEST(FileData, ReadAfterFillingTheGapServesTheBytesAtTheirOffsets) {
  CFileData file;
  Fill(file, {{0, 9}, {20, 29}});
  // Filling 10-19 between 0-9 and 20-29 joins all three into one range.
  Fill(file, {{10, 19}});
  EXPECT_EQ(RangesOf(file), (Ranges{{0, 29}}));
  KRW::CKrwArray<DATA> missing;
  const unsigned char* p = file.ReadFile(5, 20, missing);
  ASSERT_NE(p, nullptr);
  // The pointer is at offset 5, so byte i holds 5 + i from Fill's pattern.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(p[i], 5 + i);
}

TEST(FileData, BufferGrowsInKilobyteStepsAndKeepsWhatItHad) {
  CFileData file;
  std::vector<unsigned char> bytes(1000, 0xAB);
  ASSERT_TRUE(file.WriteFile(bytes.data(), 24, 1000));
  EXPECT_EQ(file.GetDataLength(), 2048u);  // (24 + 1000) rounded down to 1024, plus 1024
  std::vector<unsigned char> more(10, 0xCD);
  ASSERT_TRUE(file.WriteFile(more.data(), 5000, 10));
  // By the same rule, 5000 + 10 = 5010 rounds down to 4096, plus 1024 gives 5120.
  EXPECT_EQ(file.GetDataLength(), 5120u);
  KRW::CKrwArray<DATA> missing;
  // The 1000 bytes written before the buffer grew are still served from offset 24.
  const unsigned char* p = file.ReadFile(24, 1000, missing);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(p, p + 1000), bytes);
  // The filler between the ranges is never served.
  EXPECT_EQ(Missing(file, 1000, 5009), (Ranges{{1024, 4999}}));
}

TEST(FileData, RefusedWritesChangeNothing) {
  CFileData file;
  unsigned char byte = 1;
  EXPECT_FALSE(file.WriteFile(nullptr, 0, 1));
  EXPECT_FALSE(file.WriteFile(&byte, 0, 0));
  // An offset of 0xFFFFFFFF with length 1 would end past the largest 32-bit offset.
  EXPECT_FALSE(file.WriteFile(&byte, 0xFFFFFFFFu, 1));
  EXPECT_TRUE(file.GetRanges().IsEmpty());
  EXPECT_EQ(file.GetDataLength(), 0u);
  // A read of nothing is never "cached".
  KRW::CKrwArray<DATA> missing;
  // Length zero gets no pointer, though nothing is reported as missing either.
  EXPECT_EQ(file.ReadFile(0, 0, missing), nullptr);
  EXPECT_TRUE(missing.IsEmpty());
}

TEST(FileData, RangeHelpers) {
  using R = CFileData::RANGE;
  R out{};
  // Ranges that only touch, 9 then 10, count as overlapping here; with byte 10 between them they
  // do not.
  EXPECT_TRUE(CFileData::RangeOverLapping(R{0, 9}, R{10, 19}));
  EXPECT_FALSE(CFileData::RangeOverLapping(R{0, 9}, R{11, 19}));
  EXPECT_TRUE(CFileData::RangeOverLapping(R{0, 0xFFFFFFFFu}, R{5, 6}));
  // GetOverLapRange is stricter: touching ranges share no byte, so it reports none.
  EXPECT_FALSE(CFileData::GetOverLapRange(R{0, 9}, R{10, 19}, out));
  ASSERT_TRUE(CFileData::GetOverLapRange(R{0, 15}, R{10, 19}, out));
  EXPECT_EQ(out.start, 10u);
  EXPECT_EQ(out.end, 15u);
  // Merging is order-free: the later range given first still yields 0 to 19.
  ASSERT_TRUE(CFileData::GetMergeRange(R{10, 19}, R{0, 9}, out));
  EXPECT_EQ(out.start, 0u);
  EXPECT_EQ(out.end, 19u);
  // Starts further apart than an int holds still sort the right way.
  KRW::CKrwArray<R> ranges;
  ranges.Add(R{0xF0000000u, 0xF0000001u});
  ranges.Add(R{1, 2});
  ranges.Add(R{0x80000000u, 0x80000001u});
  CFileData::sortRangeArray(ranges);
  EXPECT_EQ(ranges[0].start, 1u);
  EXPECT_EQ(ranges[1].start, 0x80000000u);
  EXPECT_EQ(ranges[2].start, 0xF0000000u);
}

}  // namespace
