/*
 * Turns UTF-8 text into the key's 4-byte display cells and back, finds each cell's glyph in the
 * key's font file, and draws glyphs as text art. Every character set conversion goes through iconv
 * by way of Convert. CellsFromText builds the cells and TextFromCells reads them back. GlyphIndex
 * maps a cell to a glyph number: it first converts UTF-16BE cells to GB18030, then walks kRegions
 * and adds up region counts in table order. Display holds the shown cells, the host's glyphs and
 * the font mode, and marks each visible change, so the engine writes the view only when
 * TakeChanged reports one.
 */
#include "display.h"

#include <iconv.h>

#include <fstream>
#include <mutex>

namespace simkey::display {

namespace {

// One character set conversion through the platform's iconv; nothing when it refuses.
std::optional<std::string> Convert(const char* from, const char* to, const std::string& in) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Four output bytes per input byte plus slack covers UTF-8 to UTF-32, where one byte can become
  // four; iconv is called once, so a conversion needing more room fails with nothing.
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  std::size_t r = ::iconv(cd, &src, &src_left, &dst, &dst_left);
  ::iconv_close(cd);
  // An invalid sequence or input left over gives nothing rather than a truncated string.
  if (r == static_cast<std::size_t>(-1) || src_left != 0) return std::nullopt;
  // dst_left is the unused tail; trimming it leaves exactly the converted bytes.
  out.resize(out.size() - dst_left);
  return out;
}

std::string Utf32Be(std::uint32_t cp) {
  // Four big-endian bytes, the form Convert is given as UTF-32BE; e.g. 0x4E2D gives 00 00 4E 2D.
  return std::string{static_cast<char>(cp >> 24), static_cast<char>(cp >> 16),
                     static_cast<char>(cp >> 8), static_cast<char>(cp)};
}

std::string Utf8Of(std::uint32_t cp) {
  // Control characters, DEL, surrogate values and numbers past the Unicode range become '?'
  // without calling iconv.
  if (cp < 0x20 || cp == 0x7F || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return "?";
  return Convert("UTF-32BE", "UTF-8", Utf32Be(cp)).value_or("?");
}

void PutCell(Bytes& out, std::uint16_t high, std::uint16_t low) {
  PutBe16(out, high);
  PutBe16(out, low);
}

// The key's font: the build's FontLib.map, read once.
const Bytes& Font() {
  // Read on first use only; a file that cannot be opened gives an empty font, and then FontGlyph
  // finds nothing for any cell.
  static const Bytes font = [] {
    std::ifstream in(SIMKEY_FONT_FILE, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return font;
}

// The font's regions in order: two-byte GB rectangles, the UCS-2 row and the four-byte ranges.
struct Region {
  enum Form { TwoByte, Ucs2, FourByte } form;
  std::uint32_t first, last;  // lead range (TwoByte), code range (Ucs2), linear range (FourByte)
  std::uint8_t trail_first = 0, trail_last = 0;
  // A TwoByte region holds each lead byte times each trail byte; e.g. leads A1-A9 with trails
  // A1-FE are 9 × 94 = 846 glyphs. The other forms have one glyph per code in the range.
  std::uint32_t Count() const {
    return form == TwoByte ? (last - first + 1) * (trail_last - trail_first + 1u) : last - first + 1;
  }
};

// A four-byte GB18030 code as one number (byte 0 81-FE, 1 30-39, 2 81-FE, 3 30-39).
constexpr std::uint32_t Linear(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  // Bytes 1 and 3 take 10 values and byte 2 takes 126, so 12600 = 10·126·10 and 1260 = 126·10;
  // e.g. 84 30 81 31 gives 3·12600 + 1 = 37801.
  return (b0 - 0x81u) * 12600u + (b1 - 0x30u) * 1260u + (b2 - 0x81u) * 10u + (b3 - 0x30u);
}

// Order matters: a glyph's number is its offset in its region plus the counts of all earlier
// regions, of any form.
const Region kRegions[] = {
    {Region::TwoByte, 0xA1, 0xA9, 0xA1, 0xFE},
    {Region::TwoByte, 0xA8, 0xA9, 0x40, 0x7E},
    {Region::TwoByte, 0xA8, 0xA9, 0x80, 0xA0},
    {Region::TwoByte, 0xB0, 0xF7, 0xA1, 0xFE},
    {Region::TwoByte, 0x81, 0xA0, 0x40, 0x7E},
    {Region::TwoByte, 0x81, 0xA0, 0x80, 0xFE},
    {Region::TwoByte, 0xAA, 0xFE, 0x40, 0x7E},
    {Region::TwoByte, 0xAA, 0xFE, 0x80, 0xA0},
    {Region::TwoByte, 0xAA, 0xAF, 0xA1, 0xFE},
    {Region::TwoByte, 0xF8, 0xFE, 0xA1, 0xFE},
    {Region::TwoByte, 0xA1, 0xA7, 0x40, 0x7E},
    {Region::TwoByte, 0xA1, 0xA7, 0x80, 0xA0},
    {Region::Ucs2, 0x0020, 0x04FF},
    {Region::FourByte, Linear(0x84, 0x30, 0x81, 0x31), Linear(0x84, 0x30, 0xA3, 0x32)},
    {Region::FourByte, Linear(0x81, 0x39, 0xEE, 0x39), Linear(0x82, 0x35, 0x87, 0x38)},
};

// The glyph number of a GB18030 code (2 or 4 bytes) or a UCS-2 code (form Ucs2) in the font.
std::optional<std::uint32_t> GlyphNumber(Region::Form form, const std::string& code) {
  auto b = [&code](std::size_t i) { return static_cast<std::uint8_t>(code[i]); };
  // before sums the counts of every earlier region whatever its form, so numbers follow the file's
  // layout.
  std::uint32_t before = 0;
  for (const Region& r : kRegions) {
    if (r.form == form) {
      // Example: A2 A3 in the first region is before 0 plus (A2 - A1)·94 + (A3 - A1) = 96.
      if (form == Region::TwoByte && code.size() == 2 && b(0) >= r.first && b(0) <= r.last &&
          b(1) >= r.trail_first && b(1) <= r.trail_last)
        return before + (b(0) - r.first) * (r.trail_last - r.trail_first + 1u) + (b(1) - r.trail_first);
      if (form == Region::Ucs2 && code.size() == 2) {
        // The code is the cell's high half; e.g. 00 41 gives before + 0x41 - 0x20.
        std::uint32_t u = static_cast<std::uint32_t>(b(0)) << 8 | b(1);
        if (u >= r.first && u <= r.last) return before + u - r.first;
      }
      // All four bytes must lie in their ranges before Linear is used, so no stray byte lands in
      // another region's numbers.
      if (form == Region::FourByte && code.size() == 4 && b(0) >= 0x81 && b(0) <= 0xFE &&
          b(1) >= 0x30 && b(1) <= 0x39 && b(2) >= 0x81 && b(2) <= 0xFE && b(3) >= 0x30 &&
          b(3) <= 0x39) {
        std::uint32_t v = Linear(b(0), b(1), b(2), b(3));
        if (v >= r.first && v <= r.last) return before + v - r.first;
      }
    }
    before += r.Count();
  }
  // A code in no region has no place in the font.
  return std::nullopt;
}

}  // namespace

Bytes CellsFromText(const std::string& utf8, CellCode code, std::size_t max_cells) {
  // UTF-32BE both checks the UTF-8 and gives four bytes per character, so the size over four is
  // the character count tested against max_cells.
  auto utf32 = Convert("UTF-8", "UTF-32BE", utf8);
  if (!utf32) throw Error("display text is not UTF-8");
  if (utf32->size() / 4 > max_cells)
    throw Error("a display text has at most " + std::to_string(max_cells) + " characters");
  Bytes cells;
  for (std::size_t i = 0; i + 4 <= utf32->size(); i += 4) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(utf32->data() + i);
    std::uint32_t cp = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    if (cp < 0x20 || cp == 0x7F) throw Error("a display text has no control characters");
    // Printable ASCII is its code then FF FF in either encoding, so readers know such a cell by
    // its low half alone.
    if (cp < 0x7F) {
      PutCell(cells, static_cast<std::uint16_t>(cp), 0xFFFF);
    } else if (code == CellCode::Utf16be) {
      if (cp <= 0xFFFF) {
        PutCell(cells, static_cast<std::uint16_t>(cp), 0x0000);
      } else {
        // Past the BMP the cell is a surrogate pair; e.g. U+1F600 leaves 0xF600, giving D8 3D DE
        // 00.
        cp -= 0x10000;
        PutCell(cells, static_cast<std::uint16_t>(0xD800 | cp >> 10), static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
      }
    } else {
      // A two-byte GB code is followed by 00 00, a four-byte code fills the cell; a one-byte
      // result is refused.
      auto gb = Convert("UTF-32BE", "GB18030", Utf32Be(cp));
      if (!gb || (gb->size() != 2 && gb->size() != 4))
        throw Error("a character of the display text has no two- or four-byte GB18030 code");
      cells.insert(cells.end(), gb->begin(), gb->end());
      if (gb->size() == 2) PutBe16(cells, 0x0000);
    }
  }
  return cells;
}

std::string TextFromCells(const Bytes& cells, CellCode code) {
  std::string text;
  // A trailing partial cell is ignored.
  for (std::size_t i = 0; i + 4 <= cells.size(); i += 4) {
    const std::uint8_t* c = &cells[i];
    std::uint16_t high = static_cast<std::uint16_t>(GetBe16(c)), low = static_cast<std::uint16_t>(GetBe16(c + 2));
    if (low == 0xFFFF) {
      text += Utf8Of(high);
    } else if (code == CellCode::Utf16be) {
      // Only a zero low half or a valid surrogate pair reads as a character; any other UTF-16 cell
      // is '?'.
      if (low == 0x0000) text += Utf8Of(high);
      else if (high >= 0xD800 && high < 0xDC00 && low >= 0xDC00 && low < 0xE000)
        text += Utf8Of(0x10000 + ((high - 0xD800u) << 10) + (low - 0xDC00u));
      else text += "?";
    } else {
      // The low half gives the code length: 00 00 means two GB bytes, anything else four.
      std::string gb(reinterpret_cast<const char*>(c), low == 0x0000 ? 2 : 4);
      auto utf8 = Convert("GB18030", "UTF-8", gb);
      // An empty result, or one starting with a control character, shows as '?'.
      text += utf8 && !utf8->empty() && static_cast<unsigned char>((*utf8)[0]) >= 0x20 ? *utf8 : "?";
    }
  }
  return text;
}

namespace {

// The glyph number of a cell in the key's font (its place, whatever the file's length).
std::optional<std::uint32_t> GlyphIndex(const std::uint8_t* cell, CellCode code) {
  std::uint16_t low = static_cast<std::uint16_t>(GetBe16(cell + 2));
  // FF FF cells are found in the UCS-2 row by their high half.
  if (low == 0xFFFF)
    return GlyphNumber(Region::Ucs2, std::string{static_cast<char>(cell[0]), static_cast<char>(cell[1])});
  std::string gb(reinterpret_cast<const char*>(cell), low == 0x0000 ? 2 : 4);
  if (code == CellCode::Utf16be) {  // the font is laid out by GB codes
    // The font is laid out by GB codes, so a UTF-16 unit or pair is converted first; the result's
    // length picks the two- or four-byte regions.
    auto converted = Convert("UTF-16BE", "GB18030", gb);
    if (!converted) return std::nullopt;
    gb = *converted;
  }
  return GlyphNumber(gb.size() == 2 ? Region::TwoByte : Region::FourByte, gb);
}

}  // namespace

std::optional<Bytes> FontGlyph(const std::uint8_t* cell, CellCode code) {
  std::optional<std::uint32_t> number = GlyphIndex(cell, code);
  const Bytes& font = Font();
  // Only a glyph lying wholly inside the file is returned; e.g. a 1000-byte file holds ten whole
  // glyphs, so number 10 is refused.
  if (!number || font.size() / kGlyphBytes <= *number) return std::nullopt;  // wholly inside only
  auto at = font.begin() + static_cast<std::ptrdiff_t>(*number * kGlyphBytes);
  return Bytes(at, at + kGlyphBytes);
}

// Decided from the region table alone, so a short or missing font file does not change which cells
// need host glyphs.
bool HasGlyphPlace(const std::uint8_t* cell, CellCode code) { return GlyphIndex(cell, code).has_value(); }

std::string Picture(const std::vector<Bytes>& glyphs) {
  // 32 rows of 3 bytes are a glyph's 96 bytes; 24 columns are a row's bits.
  constexpr int kRows = 32, kColumns = 24, kRowBytes = 3;
  std::string art;
  for (std::size_t first = 0; first < glyphs.size(); first += kCellsPerLine) {
    // Each row already ends in a newline, so this one leaves the empty line between bands of
    // cells.
    if (first) art += '\n';
    std::size_t last = std::min(glyphs.size(), first + kCellsPerLine);
    for (int row = 0; row < kRows; ++row) {
      for (std::size_t g = first; g < last; ++g)
        for (int column = 0; column < kColumns; ++column) {
          // Column 10 of row 2 reads byte 2·3 + 1 = 7 with mask 0x80 >> 2; a glyph of any other
          // size is dark.
          bool lit = glyphs[g].size() == kGlyphBytes &&
                     (glyphs[g][row * kRowBytes + column / 8] & (0x80 >> (column % 8)));
          art += lit ? '#' : '.';
        }
      art += '\n';
    }
  }
  return art;
}

}  // namespace simkey::display

namespace simkey {

void Display::Show(int operation, Bytes cells, CellCode code) {
  operation_ = operation;
  // A new text is always pending and drops the last text's host glyphs, since AddGlyph fills
  // glyphs_ in cell order from the first cell.
  pending_ = true;
  cells_ = std::move(cells);
  code_ = code;
  glyphs_.clear();
  changed_ = true;
}

void Display::End() {
  // Ending when nothing is pending changes and marks nothing.
  if (!pending_) return;
  pending_ = false;
  changed_ = true;
}

void Display::AddGlyph(Bytes glyph) {
  glyphs_.push_back(std::move(glyph));
  changed_ = true;
}

void Display::SetFontMode(std::uint8_t mode) {
  // Setting the same mode again is no change, so it causes no display write.
  if (mode == font_mode_) return;
  font_mode_ = mode;
  changed_ = true;
}

bool Display::TakeChanged() {
  // Read and clear: each change is reported to one caller only.
  bool changed = changed_;
  changed_ = false;
  return changed;
}

DisplayView Display::View() const {
  DisplayView v;
  v.operation = operation_;
  v.pending = pending_;
  v.font_mode = font_mode_;
  v.code = code_;
  v.cells = cells_;
  v.glyphs = glyphs_.size();
  v.text = display::TextFromCells(cells_, code_);
  std::vector<Bytes> shown;
  for (std::size_t i = 0; i + 4 <= cells_.size(); i += 4) {
    std::size_t n = i / 4;
    // With font mode bit 0 cell n shows the host's glyph n, dark until it arrives; otherwise the
    // key's own font is used.
    if (font_mode_ & 0x01) shown.push_back(n < glyphs_.size() ? glyphs_[n] : Bytes{});
    else shown.push_back(display::FontGlyph(&cells_[i], code_).value_or(Bytes{}));
  }
  v.picture = display::Picture(shown);
  return v;
}

}  // namespace simkey
