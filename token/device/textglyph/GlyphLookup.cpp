// Locating a character's glyph in the font image.
#include "textglyph/GlyphLookup.h"

#include <cstring>

#include "GlyphLocate.h"

namespace {

constexpr bool InRange(unsigned int value, unsigned int first, unsigned int last) {
  return value >= first && value <= last;
}

// A four-byte GB18030 code: bytes 0 and 2 in 81-FE, bytes 1 and 3 in 30-39.
bool IsFourByteForm(const unsigned char* code) {
  // All four bytes are checked one by one rather than the packed number, since a number between
  // two valid codes can still hold a byte outside these ranges.
  return InRange(code[0], 0x81, 0xFE) && InRange(code[1], 0x30, 0x39) &&
         InRange(code[2], 0x81, 0xFE) && InRange(code[3], 0x30, 0x39);
}

// Position of a valid four-byte code counted from 81 30 81 30.
unsigned int FourByteIndex(unsigned int code) {
  // This is the difference of the two linear values, so 81 30 81 30 itself gives 0; the caller
  // must have checked the four-byte form first.
  return QuadGB18030Linear(code) - QuadGB18030Linear(0x81308130u);
}

// The cell is packed most significant byte first, so 81 30 81 30 becomes 0x81308130 and the
// numbers compare in the same order as the byte strings.
unsigned int BigEndian32(const unsigned char* code) {
  return (static_cast<unsigned int>(code[0]) << 24) | (static_cast<unsigned int>(code[1]) << 16) |
         (static_cast<unsigned int>(code[2]) << 8) | code[3];
}

// The row's region offset is added to the glyph's place inside it, and glyphSize bytes are copied.
// The end check runs in 64 bits, so a position near the top of the range cannot wrap below
// fontLength.
bool FetchGlyph(const unsigned char* code, const unsigned char* font, unsigned int fontLength,
                unsigned int glyphSize, unsigned char* out) {
  if (!code || !font || !out) return false;
  const auto glyph = textglyph_detail::LocateGlyph(code);
  if (!glyph) return false;
  const std::uint64_t position =
      GlyphRegionOffset(glyph->row, glyphSize) + std::uint64_t{glyph->index} * glyphSize;
  if (position + glyphSize > fontLength) return false;
  std::memcpy(out, font + position, glyphSize);
  return true;
}

// The offset is relative to the row's own region in the font image; unlike FetchGlyph,
// GlyphRegionOffset is not added.
bool Address(const unsigned char* code, unsigned int glyphSize, int& row, unsigned int& offset) {
  if (!code) return false;
  const auto glyph = textglyph_detail::LocateGlyph(code);
  if (!glyph) return false;
  row = glyph->row;
  offset = glyph->index * glyphSize;  // below 6,768 * 96: no wrap
  return true;
}

}  // namespace

namespace textglyph_detail {

std::optional<GlyphPlace> LocateGlyph(const unsigned char* code) {
  const unsigned int number = BigEndian32(code);
  // A cell whose first three bytes are 0 and whose last byte is below 80 has no glyph.
  if (number < 128) return std::nullopt;

  // The UCS-2 form carries the code in bytes 0-1 and FF FF after it. Only the Unicode row is
  // searched, and a code equal to f[2] gives index 0.
  if (code[2] == 0xFF && code[3] == 0xFF) {
    const unsigned int ucs2 = (static_cast<unsigned int>(code[0]) << 8) | code[1];
    const unsigned int* f = GBKTable[kUnicodeRow];
    if (!InRange(ucs2, f[2], f[3])) return std::nullopt;
    return GlyphPlace{kUnicodeRow, ucs2 - f[2]};
  }

  for (int row = 0; row < kGlyphRowCount; ++row) {
    const unsigned int* f = GBKTable[row];
    switch (GlyphRowKindOf(row)) {
      case GlyphRowKind::kUnicode:
        break;
      case GlyphRowKind::kFourByte:
        // Only a valid four-byte form has a distance: anything else between the row's ends
        // would wrap to another row's glyph.
        if (InRange(number, f[0], f[1]) && IsFourByteForm(code))
          return GlyphPlace{row, FourByteIndex(number) - FourByteIndex(f[0])};
        break;
      case GlyphRowKind::kTwoByte:
        // f[0]-f[2] bound the lead byte and f[1]-f[3] the trail byte, and the index counts line by
        // line. For example, with f = {B0, A1, F7, FE} the width is 94, and B1 A3 gives 1 * 94 + 2
        // = 96.
        if (InRange(code[0], f[0], f[2]) && InRange(code[1], f[1], f[3]))
          return GlyphPlace{row, (code[0] - f[0]) * (f[3] - f[1] + 1) + (code[1] - f[1])};
        break;
    }
  }
  return std::nullopt;
}

}  // namespace textglyph_detail

unsigned int QuadGB18030Offset(unsigned int a, unsigned int b) {
  return QuadGB18030Linear(a) - QuadGB18030Linear(b);
}

bool GetFontSignAddr(const unsigned char* code, int& row, unsigned int& offset) {
  return Address(code, kSignGlyphSize, row, offset);
}

bool GetDotMatrixSign(const unsigned char* code, const unsigned char* font,
                      unsigned int fontLength, unsigned char* out) {
  return FetchGlyph(code, font, fontLength, kSignGlyphSize, out);
}

bool GetFontMatrixAddr(const unsigned char* code, int& row, unsigned int& offset) {
  return Address(code, kMatrixGlyphSize, row, offset);
}

bool GetDotMatrix(const unsigned char* code, const unsigned char* font, unsigned int fontLength,
                  unsigned char* out) {
  return FetchGlyph(code, font, fontLength, kMatrixGlyphSize, out);
}

// This is the inverse of LocateGlyph: it rebuilds the cell code that sits at a row's index, in the
// same four-byte cell layout.
bool GlyphCodeAt(int row, unsigned int index, unsigned char code[4]) {
  if (row < 0 || row >= kGlyphRowCount || index >= GlyphRowSize(row) || !code) return false;
  const unsigned int* f = GBKTable[row];
  switch (GlyphRowKindOf(row)) {
    case GlyphRowKind::kTwoByte: {
      const unsigned int width = f[3] - f[1] + 1;
      code[0] = static_cast<unsigned char>(f[0] + index / width);
      code[1] = static_cast<unsigned char>(f[1] + index % width);
      code[2] = code[3] = 0;
      return true;
    }
    case GlyphRowKind::kUnicode: {
      const unsigned int ucs2 = f[2] + index;
      code[0] = static_cast<unsigned char>(ucs2 >> 8);
      code[1] = static_cast<unsigned char>(ucs2 & 0xFF);
      code[2] = code[3] = 0xFF;
      return true;
    }
    case GlyphRowKind::kFourByte:
      break;
  }
  // Four-byte codes form a mixed-radix number: 12600 = 10 * 126 * 10 codes per first byte, 1260
  // per second byte and 10 per third. For example, n = 1261 gives 81 31 81 31.
  unsigned int n = FourByteIndex(f[0]) + index;
  code[0] = static_cast<unsigned char>(0x81 + n / 12600);
  n %= 12600;
  code[1] = static_cast<unsigned char>(0x30 + n / 1260);
  n %= 1260;
  code[2] = static_cast<unsigned char>(0x81 + n / 10);
  code[3] = static_cast<unsigned char>(0x30 + n % 10);
  return true;
}
