// Display glyphs from the font file: the range table `GBKTable` and the lookup of one
// character's glyph in the font image.
//
// A character reaches the lookup as a 4-byte cell in one of three forms:
//   - a two-byte GB18030 code in bytes 0 and 1 (bytes 2 and 3 normally 00 00);
//   - a four-byte GB18030 code in bytes 0 to 3;
//   - a UCS-2 code, big-endian, in bytes 0 and 1, followed by FF FF.
// The font file FontLib.map has no header: one region per `GBKTable` row, in row order, each
// holding the row's glyphs in code order. A sign glyph is 96 bytes (dot order: GlyphDots.h);
// the smaller matrix glyph of the 32-byte font follows the same layout in 32-byte steps. The
// file may have any length: a glyph that does not lie wholly inside it is absent.
//
// The lookup keeps no state and allocates nothing; any thread may call it.
#ifndef TEXTGLYPH_GLYPHLOOKUP_H
#define TEXTGLYPH_GLYPHLOOKUP_H

#include <cstdint>

inline constexpr int kGlyphRowCount = 15;
inline constexpr unsigned int kSignGlyphSize = 96;
inline constexpr unsigned int kMatrixGlyphSize = 32;
inline constexpr unsigned int kUnicodeRowMark = 0xFFFF;
inline constexpr int kUnicodeRow = 12;

// Rows of codes. First field < 256: two-byte row {first lead, first trail, last lead, last
// trail}, a rectangle of codes. First field FFFF: the Unicode row {FFFF, FFFF, first UCS-2,
// last UCS-2}. Otherwise: four-byte row {first code, last code, 0, 0}, each the big-endian
// number of its four bytes, holding every four-byte code between them in GB18030 order.
inline constexpr unsigned int GBKTable[kGlyphRowCount][4] = {
    {0xA1, 0xA1, 0xA9, 0xFE},              // 0: GB2312 symbols
    {0xA8, 0x40, 0xA9, 0x7E},              // 1
    {0xA8, 0x80, 0xA9, 0xA0},              // 2
    {0xB0, 0xA1, 0xF7, 0xFE},              // 3: GB2312 hanzi
    {0x81, 0x40, 0xA0, 0x7E},              // 4
    {0x81, 0x80, 0xA0, 0xFE},              // 5
    {0xAA, 0x40, 0xFE, 0x7E},              // 6
    {0xAA, 0x80, 0xFE, 0xA0},              // 7
    {0xAA, 0xA1, 0xAF, 0xFE},              // 8
    {0xF8, 0xA1, 0xFE, 0xFE},              // 9
    {0xA1, 0x40, 0xA7, 0x7E},              // 10
    {0xA1, 0x80, 0xA7, 0xA0},              // 11
    {0xFFFF, 0xFFFF, 0x20, 0x4FF},         // 12: UCS-2 U+0020 to U+04FF
    {0x84308131, 0x8430A332, 0, 0},        // 13: U+F900 to U+FA6A
    {0x8139EE39, 0x82358738, 0, 0},        // 14: U+3400 to U+4DB5
};

enum class GlyphRowKind { kTwoByte, kFourByte, kUnicode };

constexpr GlyphRowKind GlyphRowKindOf(int row) {
  return GBKTable[row][0] == kUnicodeRowMark ? GlyphRowKind::kUnicode
         : GBKTable[row][0] < 256            ? GlyphRowKind::kTwoByte
                                             : GlyphRowKind::kFourByte;
}

// Linear position of a four-byte code (big-endian number) in GB18030 code order.
constexpr unsigned int QuadGB18030Linear(unsigned int code) {
  return (code >> 24) * 12600u + ((code >> 16) & 0xFF) * 1260u + ((code >> 8) & 0xFF) * 10u +
         (code & 0xFF);
}

// Number of glyphs of a row.
constexpr unsigned int GlyphRowSize(int row) {
  const unsigned int* f = GBKTable[row];
  switch (GlyphRowKindOf(row)) {
    case GlyphRowKind::kTwoByte:
      return (f[2] - f[0] + 1) * (f[3] - f[1] + 1);
    case GlyphRowKind::kUnicode:
      return f[3] - f[2] + 1;
    case GlyphRowKind::kFourByte:
      break;
  }
  return QuadGB18030Linear(f[1]) - QuadGB18030Linear(f[0]) + 1;
}

// Offset of a row's region in a font of glyphs of `glyphSize` bytes.
constexpr std::uint64_t GlyphRegionOffset(int row, unsigned int glyphSize = kSignGlyphSize) {
  std::uint64_t offset = 0;
  for (int r = 0; r < row; ++r) offset += std::uint64_t{GlyphRowSize(r)} * glyphSize;
  return offset;
}

// Length of a sign font that holds every region.
inline constexpr std::uint64_t kSignFontLength = GlyphRegionOffset(kGlyphRowCount);
static_assert(GlyphRegionOffset(3) == 99648 && GlyphRegionOffset(12) == 2298240 &&
              GlyphRegionOffset(14) == 2450880 && kSignFontLength == 3077760);

// Distance from four-byte code b to four-byte code a (linear(a) - linear(b), unsigned 32-bit).
unsigned int QuadGB18030Offset(unsigned int a, unsigned int b);

// Finds the row of a 4-byte character cell and the offset of its 96-byte glyph within the row's
// region. False, with the outputs unchanged, for a cell below 128, a UCS-2 code outside the
// Unicode row, an invalid four-byte form and a code no row holds.
bool GetFontSignAddr(const unsigned char* code, int& row, unsigned int& offset);

// Copies the 96-byte glyph of a character cell from a font image of `fontLength` bytes.
// False, with the output untouched, when the cell has no row or the glyph does not lie wholly
// inside the image.
bool GetDotMatrixSign(const unsigned char* code, const unsigned char* font,
                      unsigned int fontLength, unsigned char* out);

// The same two for the 32-byte glyphs of a matrix font.
bool GetFontMatrixAddr(const unsigned char* code, int& row, unsigned int& offset);
bool GetDotMatrix(const unsigned char* code, const unsigned char* font, unsigned int fontLength,
                  unsigned char* out);

// The character cell of glyph `index` of `row` (two-byte code + 00 00, four-byte code, or
// UCS-2 + FF FF). False when the row has no such glyph.
bool GlyphCodeAt(int row, unsigned int index, unsigned char code[4]);

// Whether a character cell lies in one of the table's ranges. With `fromUtf16` set, the cell
// holds a UTF-16BE character (one unit followed by 00 00, or a surrogate pair) that is first
// converted to GB18030; a cell in the UCS-2 form is taken as it is.
bool IsFontInRange(const unsigned char* code, bool fromUtf16);

// Glyph records of a display text: for each 4-byte cell (the length must be a multiple of 4)
// the GB form (4 bytes), the UTF-16BE form (4 bytes) and the 96-byte glyph, or FF FF FF FF in
// place of the glyph when the cell has no row. A glyph outside the font image is sent as zeros.
// `fromUtf16` tells the cells' form (UTF-16BE, else GB18030); cells in the UCS-2 form carry
// both codes unchanged. *outLength is the room at `out` on entry and the bytes written on
// return; false, with nothing written, when the text is malformed or the room too small.
inline constexpr unsigned int kSignRecordSize = 8 + kSignGlyphSize;
inline constexpr unsigned int kNoGlyphRecordSize = 12;
bool CommGetMatrixWithSign(const unsigned char* text, unsigned int textLength,
                           const unsigned char* font, unsigned int fontLength, bool fromUtf16,
                           unsigned char* out, unsigned int* outLength);

// Neighbour groups of a text in the 32-byte font: for each 4-byte cell, `groupCount` entries of
// 40 bytes {GB form, UTF-16BE form, 32-byte glyph} for consecutive codes of the cell's row,
// from the cell's code onwards (moved back at the row's end so that the group stays inside the
// row; a row shorter than the group is padded with entries of FF bytes and blank glyphs).
// A cell without a row gets its own entry with a blank glyph, then padding. Output room and
// result as for CommGetMatrixWithSign. `CommGetMatrix` reads glyphs from a font image,
// `CommGetMatrix_FromFontExt` from a font file given by its path.
inline constexpr unsigned int kMatrixEntrySize = 8 + kMatrixGlyphSize;
bool CommGetMatrix(const unsigned char* text, unsigned int textLength, const unsigned char* font,
                   unsigned int fontLength, unsigned int groupCount, bool fromUtf16,
                   unsigned char* out, unsigned int* outLength);
bool CommGetMatrix_FromFontExt(const unsigned char* text, unsigned int textLength,
                               const char* fontPath, unsigned int groupCount, bool fromUtf16,
                               unsigned char* out, unsigned int* outLength);

#endif
