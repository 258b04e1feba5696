// Key-pair slots of the directory and the modulus comparison of key blobs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KavroToken.h"
#include "keypair/KeyPairSlots.h"

namespace {

using kavrot::_STOKEN_OBJECTS_HEADER;

_STOKEN_OBJECTS_HEADER WithMask(std::uint16_t mask) {
  _STOKEN_OBJECTS_HEADER h{};
  h.wKeyPairMask = mask;
  return h;
}

TEST(TokenApiKeyPairSlots, LowestFreeBelowTheSlotCount) {
  const struct {
    std::uint16_t mask;
    std::uint32_t slots, lowest;
  } rows[] = {
      {0x0000, 8, 1}, {0x0003, 3, 3}, {0x0007, 3, 0}, {0x0005, 8, 2},
      {0x0000, 0, 0}, {0xFFFF, 255, 0}, {0x7FFF, 255, 16},  // the mask holds 16 slots
  };
  for (const auto& row : rows)
    EXPECT_EQ(kavrot::LowestFreeSlot(WithMask(row.mask), row.slots), row.lowest)
        << std::hex << row.mask << " " << std::dec << row.slots;
}

TEST(TokenApiKeyPairSlots, RelatedSetsTakeTheLowestFreeSlots) {
  std::uint32_t a = 99, b = 99, c = 99;
  _STOKEN_OBJECTS_HEADER h = WithMask(0x0000);
  ASSERT_EQ(kavrot::X_GMGetPairID(&h, 8, 2, &a, &b, &c), 0u);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(c, 99u);
  h = WithMask(0x0005);
  ASSERT_EQ(kavrot::X_GMGetPairID(&h, 8, 3, &a, &b, &c), 0u);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 3u);
  EXPECT_EQ(c, 4u);
  h = WithMask(0x0006);
  EXPECT_EQ(kavrot::X_GMGetPairID(&h, 3, 2, &a, &b, &c), KAVROT_E_NO_ROOM);
  EXPECT_EQ(kavrot::X_GMGetPairID(&h, 3, 4, &a, &b, &c), KAVROT_E_INVALID_ARGUMENT);
  EXPECT_EQ(kavrot::X_GMGetPairID(&h, 3, 0, &a, &b, &c), KAVROT_E_INVALID_ARGUMENT);
}

// Marked slots count as taken in a directory; the marks of the arrival now (or all of them when
// it is not known) are work that may be under way, those of another arrival the store's own
// leftovers unless the mask claims them, and nothing else is: a claimed slot never. Unfinished
// (never listed) are all marked slots the mask does not claim, whatever the arrival. Marking
// slots in one arrival keeps every mark already there, now the arrival's.
TEST(TokenApiKeyPairSlots, MarkedSlotsBelongToOneArrival) {
  _STOKEN_OBJECTS_HEADER h = WithMask(0x0001);
  kavrot::WriteMarks(h, {0x000A, kavrot::ArrivalTag(0x34)});
  EXPECT_EQ(kavrot::TakenSlots(h), 0x000B);
  EXPECT_EQ(kavrot::LowestFreeSlot(h, 8), 3u);
  const struct {
    const char* what;
    std::uint64_t arrival;
    std::uint16_t underWay, leftover;
    std::uint8_t markedTag;
  } rows[] = {
      {"the same arrival: under way", 0x1234, 0x000A, 0x0000, 4},
      {"another arrival: left behind", 0x1235, 0x0000, 0x000A, 5},
      {"the low three bits decide", 0x993C, 0x000A, 0x0000, 4},
      {"the arrival not known: nothing judged", 0, 0x000A, 0x0000, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(kavrot::UnderWaySlots(h, row.arrival), row.underWay);
    EXPECT_EQ(kavrot::LeftoverSlots(h, row.arrival), row.leftover);
    EXPECT_EQ(kavrot::UnfinishedSlots(h), 0x000A);
    _STOKEN_OBJECTS_HEADER marked = h;
    kavrot::HoldSlots(marked, 0x0004, row.arrival);
    // Copies: the packed directory's fields are not aligned.
    EXPECT_EQ(std::uint16_t{marked.wKeyPairMask}, 0x0001) << "the mask is left as it is";
    EXPECT_EQ(kavrot::ReadMarks(marked).slots, 0x000E);
    EXPECT_EQ(kavrot::ReadMarks(marked).tag, row.markedTag);
    EXPECT_EQ(kavrot::TakenSlots(marked), 0x000F);
    EXPECT_EQ(kavrot::LeftoverSlots(marked, row.arrival), 0x0000);
  }
  // A mark the mask claims too (a key written so by hand) is no leftover.
  _STOKEN_OBJECTS_HEADER claimed = WithMask(0x0002);
  kavrot::WriteMarks(claimed, {0x0006, 1});
  EXPECT_EQ(kavrot::LeftoverSlots(claimed, 2), 0x0004);
  EXPECT_EQ(kavrot::UnfinishedSlots(claimed), 0x0004);
}

// The 5-bit check the store's marks once had (over 16 slot bits and the tag), in byte 43 over
// the tag, the slots in bytes 41-42.
std::uint8_t FiveBitMarkByte(std::uint16_t slots, std::uint8_t tag) {
  const std::uint32_t data = static_cast<std::uint32_t>(slots) << 3 | tag;
  unsigned crc = 0x1F;
  for (int bit = 18; bit >= 0; --bit) {
    const bool top = ((crc >> 4) & 1) != ((data >> bit) & 1);
    crc = (crc << 1) & 0x1F;
    if (top) crc ^= 0x05;
  }
  return static_cast<std::uint8_t>(crc << 3 | tag);
}

// Bytes 41-43 are marks only under the store's check: zeros and values it did not write are no
// mark, and dropping marks leaves such bytes as they are; what it writes reads back. Of every
// value of the three bytes, one per slot set (1 to 8) and tag is a mark: 2,040 of 2^24, and
// slots above 8 are never written.
TEST(TokenApiKeyPairSlots, OnlyTheStoresMarksAreMarks) {
  _STOKEN_OBJECTS_HEADER written = WithMask(0);
  kavrot::WriteMarks(written, {0x0005, 6});
  const std::uint8_t fiveBits = FiveBitMarkByte(0x0005, 6);
  const struct {
    const char* what;
    std::uint8_t bytes[3];
    std::uint16_t slots;
  } rows[] = {
      {"zeros", {0, 0, 0}, 0},
      {"every bit set", {0xFF, 0xFF, 0xFF}, 0},
      {"slot 1 with an arrival's low byte (no check)", {0x01, 0x00, 0x34}, 0},
      {"a mark of the store", {written.bPairMarks[0], written.bPairMarks[1], written.bPairMarks[2]},
       0x0005},
      {"that mark with a check bit turned",
       {written.bPairMarks[0], written.bPairMarks[1],
        static_cast<std::uint8_t>(written.bPairMarks[2] ^ 0x40)},
       0},
      {"that mark with a slot added", {0x07, written.bPairMarks[1], written.bPairMarks[2]}, 0},
      {"that mark under the earlier 5-bit check", {0x05, 0x00, fiveBits}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    _STOKEN_OBJECTS_HEADER h = WithMask(0);
    std::memcpy(h.bPairMarks, row.bytes, 3);
    EXPECT_EQ(kavrot::ReadMarks(h).slots, row.slots);
    EXPECT_EQ(kavrot::TakenSlots(h), row.slots);
    kavrot::DropMarks(h, 0x0001);
    if (row.slots == 0) {
      EXPECT_EQ(std::memcmp(h.bPairMarks, row.bytes, 3), 0) << "left as they were";
    } else {
      EXPECT_EQ(kavrot::ReadMarks(h).slots, 0x0004);
      EXPECT_EQ(kavrot::ReadMarks(h).tag, 6);
    }
  }
  kavrot::DropMarks(written, 0x0005);
  const std::uint8_t zeros[3] = {};
  EXPECT_EQ(std::memcmp(written.bPairMarks, zeros, 3), 0) << "no mark left: zeros";

  std::uint32_t marks = 0;
  _STOKEN_OBJECTS_HEADER h = WithMask(0);
  for (std::uint32_t v = 0; v < (1u << 24); ++v) {
    h.bPairMarks[0] = static_cast<std::uint8_t>(v);
    h.bPairMarks[1] = static_cast<std::uint8_t>(v >> 8);
    h.bPairMarks[2] = static_cast<std::uint8_t>(v >> 16);
    const kavrot::PairMarks read = kavrot::ReadMarks(h);
    if (read.slots == 0) continue;
    ++marks;
    _STOKEN_OBJECTS_HEADER again = WithMask(0);
    kavrot::WriteMarks(again, read);
    ASSERT_EQ(std::memcmp(again.bPairMarks, h.bPairMarks, 3), 0) << std::hex << v;
  }
  EXPECT_EQ(marks, 2040u);
  _STOKEN_OBJECTS_HEADER high = WithMask(0);
  kavrot::WriteMarks(high, {0x0F00, 3});
  EXPECT_EQ(kavrot::ReadMarks(high).slots, 0u) << "slots 9 to 12 are not marked";
  kavrot::HoldSlots(high, 0x0101, 3);
  EXPECT_EQ(kavrot::ReadMarks(high).slots, 0x0001u);
}

// "ME 3"-shaped blobs: the modulus length at 4, the modulus from a third of the blob on.
std::vector<unsigned char> Blob(std::uint32_t length, std::uint32_t modulusLength, unsigned char seed) {
  std::vector<unsigned char> blob(length, 0);
  std::memcpy(blob.data() + 4, &modulusLength, 4);
  for (std::uint32_t i = 0; i < modulusLength && length / 3 + i < length; ++i)
    blob[length / 3 + i] = static_cast<unsigned char>(seed + i);
  return blob;
}

TEST(TokenApiKeyPairSlots, ModulusComparisonStaysInsideBothBlobs) {
  const auto a = Blob(768, 256, 1), same = Blob(768, 256, 1), other = Blob(768, 256, 2);
  EXPECT_TRUE(kavrot::SameModulus(a.data(), 768, same.data(), 768));
  EXPECT_FALSE(kavrot::SameModulus(a.data(), 768, other.data(), 768));
  // A private blob (2304 bytes) holds its modulus from 768 on.
  const auto big = Blob(2304, 256, 1);
  EXPECT_TRUE(kavrot::SameModulus(a.data(), 768, big.data(), 2304));
  // A header that claims more than either blob holds: no match, nothing read outside.
  const auto lying = Blob(768, 600, 1);
  EXPECT_FALSE(kavrot::SameModulus(lying.data(), 768, same.data(), 768));
  const auto shortExport = Blob(300, 256, 1);
  EXPECT_FALSE(kavrot::SameModulus(a.data(), 768, shortExport.data(), 300));
  EXPECT_FALSE(kavrot::SameModulus(a.data(), 4, same.data(), 768));
}

}  // namespace
