// The glyph lookup: where each character's glyph lies in the font file, and the glyph records
// built from display texts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "textglyph/GlyphDots.h"
#include "textglyph/GlyphLookup.h"

namespace {

using Cell = std::vector<unsigned char>;

// A font image whose every glyph starts with its own glyph number (big-endian), then a byte
// pattern of that number, so a test can tell exactly which glyph it got.
std::vector<unsigned char> NumberedFont(std::size_t length, unsigned int glyphSize) {
  std::vector<unsigned char> font(length);
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t glyph = i / glyphSize, k = i % glyphSize;
    font[i] = k < 4 ? static_cast<unsigned char>(glyph >> (8 * (3 - k)))
                    : static_cast<unsigned char>(glyph * 7 + k);
  }
  return font;
}

unsigned int GlyphNumber(const unsigned char* glyph) {
  return (unsigned{glyph[0]} << 24) | (unsigned{glyph[1]} << 16) | (unsigned{glyph[2]} << 8) |
         glyph[3];
}

struct LookupCase {
  Cell code;
  int row;                // -1: no glyph
  std::uint64_t position;  // region offset + offset in the sign font
};

const LookupCase kLookupCases[] = {
    {{0xB0, 0xA1, 0, 0}, 3, 99648},                          // first hanzi
    {{0xA1, 0xA1, 0, 0}, 0, 0},                              // first glyph of the file
    {{0xD6, 0xD0, 0, 0}, 3, 99648 + ((0xD6 - 0xB0) * 94 + (0xD0 - 0xA1)) * 96},
    {{0xF7, 0xFE, 0, 0}, 3, 749376 - 96},                    // last of row 3
    {{0x81, 0x40, 0, 0}, 4, 749376},
    {{0xA9, 0xA0, 0, 0}, 2, 99648 - 96},
    {{0xFE, 0xA0, 0, 0}, 7, 2116416 - 96},                   // last of row 7
    {{0xAA, 0xA1, 0, 0}, 8, 2116416},
    {{0xA1, 0x40, 0, 0}, 10, 2233728},
    {{0xA7, 0xA0, 0, 0}, 11, 2298240 - 96},
    {{0x00, 0x41, 0xFF, 0xFF}, 12, 2298240 + 33 * 96},       // "A" in the UCS-2 form
    {{0x00, 0x20, 0xFF, 0xFF}, 12, 2298240},
    {{0x04, 0xFF, 0xFF, 0xFF}, 12, 2418048 - 96},
    {{0x05, 0x00, 0xFF, 0xFF}, -1, 0},
    {{0x00, 0x1F, 0xFF, 0xFF}, -1, 0},
    {{0x84, 0x30, 0x81, 0x31}, 13, 2418048},
    {{0x84, 0x30, 0xA3, 0x32}, 13, 2450880 - 96},
    {{0x84, 0x30, 0xA3, 0x33}, -1, 0},                       // just past row 13
    {{0x81, 0x39, 0xEE, 0x39}, 14, 2450880},                 // first of row 14
    {{0x81, 0x39, 0xEF, 0x30}, 14, 2450880 + 96},            // across a third-byte step
    {{0x82, 0x30, 0x81, 0x30}, 14, 2450880 + (1 + 10 * (0xFE - 0xEE) + 0) * 96},
    {{0x82, 0x35, 0x87, 0x38}, 14, 3077760 - 96},            // last glyph of the file
    {{0x82, 0x35, 0x87, 0x39}, -1, 0},
    {{0x00, 0x00, 0x00, 0x41}, -1, 0},                       // below 128
    {{0x00, 0x00, 0x00, 0x80}, -1, 0},
    {{0x81, 0x30, 0x81, 0x30}, -1, 0},                       // a four-byte code no row holds
    {{0x81, 0x7F, 0x00, 0x00}, -1, 0},                       // trail 7F: no two-byte row
    {{0x81, 0x39, 0xEF, 0x00}, -1, 0},  // not a four-byte form: would wrap into row 13
    {{0x81, 0x39, 0xEE, 0x3A}, -1, 0},
    {{0x82, 0x30, 0xFF, 0x30}, -1, 0},
};

TEST(GlyphLookup, EdgeCases) {
  for (const LookupCase& c : kLookupCases) {
    SCOPED_TRACE(::testing::PrintToString(c.code));
    int row = 99;
    unsigned int offset = 12345;
    const bool found = GetFontSignAddr(c.code.data(), row, offset);
    ASSERT_EQ(found, c.row >= 0);
    if (!found) {
      EXPECT_EQ(row, 99);  // outputs unchanged
      EXPECT_EQ(offset, 12345u);
      continue;
    }
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(GlyphRegionOffset(row) + offset, c.position);
    unsigned int matrixOffset = 0;
    ASSERT_TRUE(GetFontMatrixAddr(c.code.data(), row, matrixOffset));
    EXPECT_EQ(std::uint64_t{matrixOffset} * 3, offset);
  }
}

TEST(GlyphLookup, FourByteDistance) {
  EXPECT_EQ(QuadGB18030Offset(0x8139EE39, 0x8139EE39), 0u);
  EXPECT_EQ(QuadGB18030Offset(0x82358738, 0x8139EE39), 6529u);
  EXPECT_EQ(QuadGB18030Offset(0x8430A332, 0x84308131), 341u);
  EXPECT_EQ(QuadGB18030Offset(0x8139EF30, 0x8139EE39), 1u);
  // Taken as it is, an invalid code below the first one wraps: the lookup never uses it so.
  EXPECT_EQ(QuadGB18030Offset(0x8139EF00, 0x8139EE39), 0u - 47u);
}

// Every glyph of every row has one code, and the codes' positions tile the whole file.
TEST(GlyphLookup, CodesTileTheFile) {
  std::vector<bool> used(kSignFontLength / kSignGlyphSize, false);
  for (int row = 0; row < kGlyphRowCount; ++row) {
    for (unsigned int index = 0; index < GlyphRowSize(row); ++index) {
      unsigned char code[4];
      ASSERT_TRUE(GlyphCodeAt(row, index, code));
      int foundRow = -1;
      unsigned int offset = 0;
      ASSERT_TRUE(GetFontSignAddr(code, foundRow, offset)) << row << "/" << index;
      ASSERT_EQ(foundRow, row);
      ASSERT_EQ(offset, index * kSignGlyphSize);
      const std::uint64_t glyph = (GlyphRegionOffset(row) + offset) / kSignGlyphSize;
      ASSERT_FALSE(used[glyph]);
      used[glyph] = true;
    }
    unsigned char code[4];
    EXPECT_FALSE(GlyphCodeAt(row, GlyphRowSize(row), code));
  }
  // The two-byte rows hold every code of lead 81-FE and trail 40-7E or 80-FE exactly once.
  std::set<std::uint64_t> positions;
  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
      const unsigned char code[4] = {static_cast<unsigned char>(lead),
                                     static_cast<unsigned char>(trail), 0, 0};
      int row = -1;
      unsigned int offset = 0;
      const bool found = GetFontSignAddr(code, row, offset);
      ASSERT_EQ(found, trail != 0x7F) << lead << " " << trail;
      if (found) {
        ASSERT_TRUE(positions.insert(GlyphRegionOffset(row) + offset).second);
      }
    }
  }
  EXPECT_EQ(positions.size(), 126u * 190u);
}

TEST(GlyphLookup, GlyphMustLieWhollyInsideTheFont) {
  const std::vector<unsigned char> font = NumberedFont(kSignFontLength, kSignGlyphSize);
  const unsigned char last[4] = {0x82, 0x35, 0x87, 0x38};
  const unsigned char hanzi[4] = {0xB0, 0xA1, 0, 0};
  const unsigned char partial[4] = {0x9A, 0x5C, 0, 0};   // 64 of its 96 bytes in a short file
  const unsigned char complete[4] = {0x9A, 0x5B, 0, 0};  // the glyph before it
  const unsigned char ucsA[4] = {0x00, 0x41, 0xFF, 0xFF};
  struct Case {
    unsigned int length;
    const unsigned char* code;
    bool found;
  } cases[] = {
      {3077760, last, true},
      {3077759, last, false},  // one byte short loses the last glyph
      {903328, hanzi, true},
      {903328, complete, true},
      {903328, partial, false},
      {903328, ucsA, false},   // located, but outside a short file
      {0, hanzi, false},
  };
  for (const Case& c : cases) {
    unsigned char out[kSignGlyphSize + 1];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(GetDotMatrixSign(c.code, font.data(), c.length, out), c.found) << c.length;
    EXPECT_EQ(out[kSignGlyphSize], 0xEE);  // never more than 96 bytes
    if (!c.found) {
      EXPECT_EQ(out[0], 0xEE);  // untouched
      continue;
    }
    int row = 0;
    unsigned int offset = 0;
    ASSERT_TRUE(GetFontSignAddr(c.code, row, offset));
    const std::uint64_t position = GlyphRegionOffset(row) + offset;
    EXPECT_EQ(0, std::memcmp(out, font.data() + position, kSignGlyphSize));
  }
  unsigned char out[kSignGlyphSize];
  EXPECT_FALSE(GetDotMatrixSign(hanzi, nullptr, 3077760, out));

  // The 32-byte font follows the same layout in 32-byte steps.
  const std::vector<unsigned char> matrix = NumberedFont(kSignFontLength / 3, kMatrixGlyphSize);
  unsigned char small[kMatrixGlyphSize];
  ASSERT_TRUE(GetDotMatrix(ucsA, matrix.data(), static_cast<unsigned int>(matrix.size()), small));
  EXPECT_EQ(GlyphNumber(small), (2298240 / 96) + 33);
  EXPECT_FALSE(GetDotMatrix(last, matrix.data(), static_cast<unsigned int>(matrix.size() - 1),
                            small));
}

TEST(GlyphLookup, InRange) {
  EXPECT_TRUE(IsFontInRange(Cell{0xD6, 0xD0, 0, 0}.data(), false));
  EXPECT_FALSE(IsFontInRange(Cell{0x81, 0x7F, 0, 0}.data(), false));
  EXPECT_TRUE(IsFontInRange(Cell{0x4E, 0x2D, 0, 0}.data(), true));         // UTF-16 "中"
  EXPECT_TRUE(IsFontInRange(Cell{0x34, 0x00, 0, 0}.data(), true));         // to a four-byte code
  EXPECT_FALSE(IsFontInRange(Cell{0xD8, 0x40, 0xDC, 0x00}.data(), true));  // U+20000: no row
  EXPECT_TRUE(IsFontInRange(Cell{0x00, 0x41, 0xFF, 0xFF}.data(), true));   // UCS-2 form as is
  EXPECT_FALSE(IsFontInRange(Cell{0x00, 0x41, 0x00, 0x00}.data(), false));
}

// Glyph records: GB form, UTF-16 form, then the glyph or FF FF FF FF.
TEST(GlyphRecords, SignRecordsOfATextInEitherForm) {
  const std::vector<unsigned char> font = NumberedFont(903328, kSignGlyphSize);
  const unsigned int length = static_cast<unsigned int>(font.size());
  const Cell gbText = {0xD6, 0xD0, 0, 0,  0x00, 0x41, 0xFF, 0xFF,  0x81, 0x30, 0x81, 0x30,
                       0xB0, 0xA1, 0, 0};
  const Cell utf16Text = {0x4E, 0x2D, 0, 0,  0x00, 0x41, 0xFF, 0xFF,  0x00, 0x80, 0, 0,
                          0x55, 0x4A, 0, 0};
  for (const Cell* text : {&gbText, &utf16Text}) {
    const bool fromUtf16 = text == &utf16Text;
    std::vector<unsigned char> out(1024, 0xEE);
    unsigned int outLength = static_cast<unsigned int>(out.size());
    ASSERT_TRUE(CommGetMatrixWithSign(text->data(), static_cast<unsigned int>(text->size()),
                                      font.data(), length, fromUtf16, out.data(), &outLength));
    ASSERT_EQ(outLength, 104u + 104u + 12u + 104u);
    const unsigned char* r = out.data();
    // 中: both forms and its glyph.
    EXPECT_EQ(Cell(r, r + 8), (Cell{0xD6, 0xD0, 0, 0, 0x4E, 0x2D, 0, 0}));
    EXPECT_EQ(GlyphNumber(r + 8), (99648 / 96) + (0xD6 - 0xB0) * 94 + (0xD0 - 0xA1));
    r += 104;
    // "A" in the UCS-2 form: both codes unchanged; its glyph lies beyond this short font.
    EXPECT_EQ(Cell(r, r + 8), (Cell{0x00, 0x41, 0xFF, 0xFF, 0x00, 0x41, 0xFF, 0xFF}));
    EXPECT_EQ(Cell(r + 8, r + 104), Cell(96, 0));
    r += 104;
    // U+0080 (GB 81 30 81 30) has no row: a short record.
    EXPECT_EQ(Cell(r, r + 12),
              (Cell{0x81, 0x30, 0x81, 0x30, 0x00, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    r += 12;
    EXPECT_EQ(Cell(r, r + 8), (Cell{0xB0, 0xA1, 0, 0, 0x55, 0x4A, 0, 0}));
    EXPECT_EQ(GlyphNumber(r + 8), 99648u / 96);
  }
}

TEST(GlyphRecords, MalformedTextsAndShortRoomWriteNothing) {
  const std::vector<unsigned char> font = NumberedFont(3077760, kSignGlyphSize);
  const Cell text = {0xD6, 0xD0, 0, 0, 0xB0, 0xA1, 0, 0};
  std::vector<unsigned char> out(300, 0xEE);
  unsigned int room = 207;  // one byte short of two records
  EXPECT_FALSE(CommGetMatrixWithSign(text.data(), 8, font.data(), 3077760, false, out.data(),
                                     &room));
  EXPECT_EQ(room, 207u);
  room = 300;
  EXPECT_FALSE(CommGetMatrixWithSign(text.data(), 7, font.data(), 3077760, false, out.data(),
                                     &room));
  EXPECT_EQ(out[0], 0xEE);
  room = 300;
  EXPECT_TRUE(CommGetMatrixWithSign(text.data(), 0, font.data(), 3077760, false, out.data(),
                                    &room));
  EXPECT_EQ(room, 0u);
  room = 300;
  EXPECT_FALSE(CommGetMatrix(text.data(), 8, font.data(), 1000, 0, false, out.data(), &room));
  room = 2 * 3 * 40 - 1;
  EXPECT_FALSE(CommGetMatrix(text.data(), 8, font.data(), 1000, 3, false, out.data(), &room));
  EXPECT_EQ(out[0], 0xEE);
}

TEST(GlyphRecords, NeighbourGroupsStayInTheRow) {
  const std::vector<unsigned char> font = NumberedFont(kSignFontLength / 3, kMatrixGlyphSize);
  const unsigned int length = static_cast<unsigned int>(font.size());
  const Cell text = {0xD6, 0xD0, 0, 0,  0xF7, 0xFE, 0, 0,  0x00, 0x41, 0xFF, 0xFF,
                     0x81, 0x30, 0x81, 0x30};
  std::vector<unsigned char> out(4 * 3 * 40);
  unsigned int outLength = static_cast<unsigned int>(out.size());
  ASSERT_TRUE(CommGetMatrix(text.data(), static_cast<unsigned int>(text.size()), font.data(),
                            length, 3, false, out.data(), &outLength));
  ASSERT_EQ(outLength, out.size());
  auto entry = [&](int cell, int k) { return out.data() + (cell * 3 + k) * 40; };
  const unsigned int hanzi = (99648 / 96) + (0xD6 - 0xB0) * 94 + (0xD0 - 0xA1);
  // From the character onwards.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(Cell(entry(0, k), entry(0, k) + 4),
              (Cell{0xD6, static_cast<unsigned char>(0xD0 + k), 0, 0}));
    EXPECT_EQ(GlyphNumber(entry(0, k) + 8), hanzi + k);
  }
  EXPECT_EQ(Cell(entry(0, 0) + 4, entry(0, 0) + 8), (Cell{0x4E, 0x2D, 0, 0}));
  // At the row's end the group moves back and still holds the character.
  EXPECT_EQ(Cell(entry(1, 0), entry(1, 0) + 4), (Cell{0xF7, 0xFC, 0, 0}));
  EXPECT_EQ(Cell(entry(1, 2), entry(1, 2) + 4), (Cell{0xF7, 0xFE, 0, 0}));
  EXPECT_EQ(GlyphNumber(entry(1, 2) + 8), 749376u / 96 - 1);
  // The UCS-2 row.
  EXPECT_EQ(Cell(entry(2, 1), entry(2, 1) + 8),
            (Cell{0x00, 0x42, 0xFF, 0xFF, 0x00, 0x42, 0xFF, 0xFF}));
  EXPECT_EQ(GlyphNumber(entry(2, 1) + 8), 2298240u / 96 + 34);
  // No row: the character with a blank glyph, then padding.
  EXPECT_EQ(Cell(entry(3, 0), entry(3, 0) + 8),
            (Cell{0x81, 0x30, 0x81, 0x30, 0x00, 0x80, 0, 0}));
  EXPECT_EQ(Cell(entry(3, 0) + 8, entry(3, 0) + 40), Cell(32, 0));
  EXPECT_EQ(Cell(entry(3, 1), entry(3, 1) + 8), Cell(8, 0xFF));
}

TEST(GlyphDots, OrderAndTextArt) {
  unsigned char glyph[96] = {};
  SetGlyphDot(glyph, 0, 0);
  SetGlyphDot(glyph, 23, 31);
  SetGlyphDot(glyph, 9, 1);
  SetGlyphDot(glyph, 24, 0);  // outside: ignored
  EXPECT_EQ(glyph[0], 0x80);
  EXPECT_EQ(glyph[95], 0x01);
  EXPECT_EQ(glyph[4], 0x40);
  EXPECT_TRUE(GlyphDot(glyph, 9, 1));
  EXPECT_FALSE(GlyphDot(glyph, 8, 1));
  const std::string art = GlyphTextArt(glyph, 1);
  ASSERT_EQ(art.size(), 32u * 25u);
  EXPECT_EQ(art.substr(0, 25), "#.......................\n");
  EXPECT_EQ(art.substr(25, 25), ".........#..............\n");
  EXPECT_EQ(GlyphTextArt(glyph, 0), std::string(32, '\n'));
}

}  // namespace
