// The key's display: what it shows while a confirmation waits for the button, and how it draws
// it. A confirmation's text is a row of 4-byte cells, one per character (GB18030 codes, or
// UTF-16BE units when the host asked for data code 2; printable ASCII as UCS-2 with FF FF).
// In font mode 0 the key draws each cell from its own font, the build's FontLib.map, found by
// the key's own glyph lookup; with bit 0 of the font mode set the host sends the glyphs
// (96 bytes each, in the order of the cells) and the key draws those.
//
// The picture is text art: 32 lines per row of cells, `#` a lit dot, `.` a dark one, 24 dots a
// cell, at most kCellsPerLine cells side by side, rows of cells apart by an empty line. A glyph's
// dots are taken in the key's own order: 32 rows from the top, 3 bytes a row, the most
// significant bit of a row's first byte its leftmost dot.
#ifndef SIMKEY_ENGINE_DISPLAY_H
#define SIMKEY_ENGINE_DISPLAY_H

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "simkey/types.h"

namespace simkey::display {

inline constexpr std::size_t kGlyphBytes = 96;
inline constexpr std::size_t kCellsPerLine = 8;
// The most characters of a text the key sends with an answer: L and the cells stay within the
// 1,024 bytes a reply to the button poll may carry.
inline constexpr std::size_t kMaxTextCells = 255;

// The cells of a UTF-8 text, as the key lays it out for its display; throws Error when the
// text is not UTF-8, a character has no code in that encoding, or it has more than max_cells
// characters.
Bytes CellsFromText(const std::string& utf8, CellCode code, std::size_t max_cells = SIZE_MAX);
// The text of a row of cells, as the key reads it ('?' for a cell it cannot read).
std::string TextFromCells(const Bytes& cells, CellCode code);
// The glyph of one cell in the key's own font; nothing when the font has none.
std::optional<Bytes> FontGlyph(const std::uint8_t* cell, CellCode code);
// Whether the key's font has a place for the cell's glyph (whatever the font file's length):
// the host sends a glyph for such a cell, and only codes for the others.
bool HasGlyphPlace(const std::uint8_t* cell, CellCode code);
// Text art of glyphs (96 bytes each; an empty one is a dark cell).
std::string Picture(const std::vector<Bytes>& glyphs);

}  // namespace simkey::display

namespace simkey {

// What the display holds; kept in the key's session (it goes dark at power-off).
class Display {
 public:
  // A confirmation's text takes the display (the glyphs of the last one go).
  void Show(int operation, Bytes cells, CellCode code);
  // The confirmation ended: the text stays until the next one, no longer pending.
  void End();
  // The glyph the host sent for the next cell (empty: the host has none for it).
  void AddGlyph(Bytes glyph);
  void SetFontMode(std::uint8_t mode);

  int operation() const { return operation_; }
  const Bytes& cells() const { return cells_; }
  CellCode code() const { return code_; }
  std::size_t glyph_count() const { return glyphs_.size(); }
  std::uint8_t font_mode() const { return font_mode_; }

  DisplayView View() const;
  // Whether anything changed since the last call.
  bool TakeChanged();

 private:
  int operation_ = 0;
  bool pending_ = false;
  Bytes cells_;
  CellCode code_ = CellCode::Gb18030;
  std::vector<Bytes> glyphs_;
  std::uint8_t font_mode_ = 0;
  bool changed_ = false;
};

}  // namespace simkey

#endif
