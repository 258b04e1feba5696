// Order of the dots inside one 96-byte display glyph, as the key's display takes it.
//
// A glyph is a cell of 24 columns by 32 rows: 32 rows from top to bottom, each 3 bytes, the
// most significant bit of a row's first byte the leftmost dot. A set bit is a lit dot.
//
//   byte 3*r + (c / 8), bit 7 - (c % 8)  <->  column c (0..23), row r (0..31)
//
// The host writes glyphs in this order (the font file FontLib.map holds them so), and the
// simulated key reads them the same way to show what its display would show.
#ifndef TEXTGLYPH_GLYPHDOTS_H
#define TEXTGLYPH_GLYPHDOTS_H

#include <cstddef>
#include <string>

inline constexpr int kGlyphColumns = 24;
inline constexpr int kGlyphRows = 32;
inline constexpr int kGlyphRowBytes = kGlyphColumns / 8;
static_assert(kGlyphRowBytes * kGlyphRows == 96, "a display glyph is 96 bytes");

// Whether the dot at (column, row) is lit; false outside the cell.
inline bool GlyphDot(const unsigned char* glyph, int column, int row) {
  if (column < 0 || column >= kGlyphColumns || row < 0 || row >= kGlyphRows) return false;
  return (glyph[row * kGlyphRowBytes + column / 8] >> (7 - column % 8)) & 1;
}

// Lights the dot at (column, row); nothing outside the cell.
inline void SetGlyphDot(unsigned char* glyph, int column, int row) {
  if (column < 0 || column >= kGlyphColumns || row < 0 || row >= kGlyphRows) return;
  glyph[row * kGlyphRowBytes + column / 8] |= static_cast<unsigned char>(0x80 >> (column % 8));
}

// Text art of `count` glyphs of 96 bytes each, laid side by side as the display shows them:
// 32 lines of 24 * count characters, `lit` for a lit dot and `dark` for a dark one.
inline std::string GlyphTextArt(const unsigned char* glyphs, std::size_t count, char lit = '#',
                                char dark = '.') {
  std::string art;
  art.reserve(static_cast<std::size_t>(kGlyphRows) * (count * kGlyphColumns + 1));
  for (int row = 0; row < kGlyphRows; ++row) {
    for (std::size_t g = 0; g < count; ++g)
      for (int column = 0; column < kGlyphColumns; ++column)
        art += GlyphDot(glyphs + g * 96, column, row) ? lit : dark;
    art += '\n';
  }
  return art;
}

// Where the generated FontLib.map puts a source glyph of 16 rows and 8 or 16 columns: from
// row 8 (so that it sits in the middle of the cell), horizontally centred.
inline constexpr int kFontSourceRows = 16;
inline constexpr int kFontSourceTop = (kGlyphRows - kFontSourceRows) / 2;
constexpr int FontSourceLeft(int sourceColumns) { return (kGlyphColumns - sourceColumns) / 2; }

#endif
