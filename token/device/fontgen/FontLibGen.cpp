// Generates the key display's font file FontLib.map from a Unifont .hex font.
//
//   rnb_fontlibgen UNIFONT_HEX OUTPUT
//
// Every code of every GBKTable row is mapped to its Unicode character with iconv (the UCS-2
// row is Unicode already) and the character's Unifont glyph (16 rows of 8 or 16 dots) is
// placed into the 96-byte display cell as GlyphDots.h describes. Codes that iconv refuses and
// characters Unifont has no glyph for stay blank. The output is written to a temporary file
// and renamed into place, so an interrupted build never leaves a partial font behind.
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "textglyph/GlyphDots.h"
#include "textglyph/GlyphLookup.h"

namespace {

// One Unifont glyph: 16 rows, each left-aligned in 16 bits (bit 15 the leftmost dot).
struct SourceGlyph {
  int columns = 0;
  std::uint16_t rows[kFontSourceRows] = {};
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Parses "XXXX:<32 or 64 hex digits>"; other lines (other widths, comments) are skipped.
bool ParseLine(const std::string& line, std::uint32_t& codePoint, SourceGlyph& glyph) {
  const auto colon = line.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 6) return false;
  codePoint = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    const int v = HexValue(line[i]);
    if (v < 0) return false;
    codePoint = codePoint * 16 + static_cast<std::uint32_t>(v);
  }
  std::string bits = line.substr(colon + 1);
  while (!bits.empty() && (bits.back() == '\r' || bits.back() == ' ')) bits.pop_back();
  const std::size_t digitsPerRow = bits.size() / kFontSourceRows;
  if (bits.size() % kFontSourceRows != 0 || (digitsPerRow != 2 && digitsPerRow != 4))
    return false;
  glyph.columns = static_cast<int>(digitsPerRow * 4);
  for (int row = 0; row < kFontSourceRows; ++row) {
    std::uint32_t value = 0;
    for (std::size_t d = 0; d < digitsPerRow; ++d) {
      const int v = HexValue(bits[row * digitsPerRow + d]);
      if (v < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(v);
    }
    glyph.rows[row] = static_cast<std::uint16_t>(value << (16 - glyph.columns));
  }
  return true;
}

// Owns the GB18030 to UCS-4 converter of the generator.
class Decoder {
 public:
  Decoder() : cd_(iconv_open("UCS-4BE", "GB18030")) {}
  ~Decoder() {
    if (ok()) iconv_close(cd_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The one character the GB bytes stand for; false when iconv refuses them.
  bool CodePoint(const unsigned char* gb, std::size_t length, std::uint32_t& codePoint) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char in[4];
    std::memcpy(in, gb, length);
    unsigned char out[8] = {};
    char* inPos = in;
    char* outPos = reinterpret_cast<char*>(out);
    std::size_t inLeft = length;
    std::size_t outLeft = sizeof out;
    if (iconv(cd_, &inPos, &inLeft, &outPos, &outLeft) == static_cast<std::size_t>(-1) ||
        inLeft != 0 || sizeof out - outLeft != 4)
      return false;
    codePoint = (std::uint32_t{out[0]} << 24) | (std::uint32_t{out[1]} << 16) |
                (std::uint32_t{out[2]} << 8) | out[3];
    return true;
  }

 private:
  iconv_t cd_;
};

void Render(const SourceGlyph& source, unsigned char* cell) {
  const int left = FontSourceLeft(source.columns);
  for (int row = 0; row < kFontSourceRows; ++row)
    for (int column = 0; column < source.columns; ++column)
      if (source.rows[row] & (0x8000u >> column))
        SetGlyphDot(cell, left + column, kFontSourceTop + row);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: rnb_fontlibgen UNIFONT_HEX OUTPUT\n";
    return 2;
  }
  std::ifstream hex(argv[1]);
  if (!hex) {
    std::cerr << "rnb_fontlibgen: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::unordered_map<std::uint32_t, SourceGlyph> unifont;
  for (std::string line; std::getline(hex, line);) {
    std::uint32_t codePoint = 0;
    SourceGlyph glyph;
    if (ParseLine(line, codePoint, glyph)) unifont[codePoint] = glyph;
  }
  if (unifont.empty()) {
    std::cerr << "rnb_fontlibgen: no glyphs in " << argv[1] << "\n";
    return 1;
  }

  Decoder decoder;
  if (!decoder.ok()) {
    std::cerr << "rnb_fontlibgen: iconv has no GB18030 converter\n";
    return 1;
  }
  std::vector<unsigned char> font(static_cast<std::size_t>(kSignFontLength), 0);
  std::size_t drawn = 0;
  for (int row = 0; row < kGlyphRowCount; ++row) {
    for (unsigned int index = 0; index < GlyphRowSize(row); ++index) {
      unsigned char code[4];
      GlyphCodeAt(row, index, code);
      std::uint32_t codePoint = 0;
      bool known = false;
      switch (GlyphRowKindOf(row)) {
        case GlyphRowKind::kUnicode:
          codePoint = (std::uint32_t{code[0]} << 8) | code[1];
          known = true;
          break;
        case GlyphRowKind::kTwoByte:
          known = decoder.CodePoint(code, 2, codePoint);
          break;
        case GlyphRowKind::kFourByte:
          known = decoder.CodePoint(code, 4, codePoint);
          break;
      }
      const auto source = known ? unifont.find(codePoint) : unifont.end();
      if (source == unifont.end()) continue;
      Render(source->second, font.data() + GlyphRegionOffset(row) + std::size_t{index} * 96);
      ++drawn;
    }
  }

  const std::string output = argv[2];
  const std::string temporary = output + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(font.data()), static_cast<std::streamsize>(font.size()));
    out.close();
    if (!out) {
      std::cerr << "rnb_fontlibgen: cannot write " << temporary << "\n";
      std::remove(temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::cerr << "rnb_fontlibgen: cannot create " << output << "\n";
    std::remove(temporary.c_str());
    return 1;
  }
  std::cout << "FontLib.map: " << drawn << " glyphs drawn, "
            << kSignFontLength / kSignGlyphSize - drawn << " blank\n";
  return 0;
}
