// The key's display: the cells of a text in both codes, the key's own glyph lookup in the
// build's font, the glyphs the host sends, and the picture the key draws, against a picture
// drawn by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "display.h"
#include "simkey/key.h"
#include "test_family.h"

namespace simkey {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes Font() {
  std::ifstream in(SIMKEY_FONT_FILE, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Display, TheCellsOfATextInBothCodes) {
  struct Case {
    const char* text;
    CellCode code;
    const char* cells;
  } cases[] = {
      {"中A", CellCode::Gb18030, "D6D00000" "0041FFFF"},
      {"中A", CellCode::Utf16be, "4E2D0000" "0041FFFF"},
      {"é", CellCode::Gb18030, "A8A60000"},
      {"\xF0\xA0\x80\x80", CellCode::Gb18030, "95328236"},  // U+20000: a four-byte code
      {"\xF0\xA0\x80\x80", CellCode::Utf16be, "D840DC00"},  // and a surrogate pair
      {"1 ~", CellCode::Utf16be, "0031FFFF" "0020FFFF" "007EFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes cells = display::CellsFromText(c.text, c.code);
    EXPECT_EQ(c.cells, Hex(cells));
    EXPECT_EQ(c.text, display::TextFromCells(cells, c.code));
  }
  EXPECT_THROW(display::CellsFromText("a\nb", CellCode::Gb18030), Error);
  EXPECT_THROW(display::CellsFromText("\xFF", CellCode::Gb18030), Error);
  EXPECT_EQ("?", display::TextFromCells(FromHex("DC00D800"), CellCode::Utf16be));
}

// Where the key's own lookup finds a cell's glyph in the font, as a byte offset (-1: none).
TEST(Display, TheKeysOwnGlyphLookup) {
  const Bytes font = Font();
  ASSERT_EQ(3077760u, font.size());  // every row of the build's font
  struct Case {
    const char* cell;
    CellCode code;
    long offset;
  } cases[] = {
      {"A1A10000", CellCode::Gb18030, 0},
      {"B0A10000", CellCode::Gb18030, 99648},
      {"FEA00000", CellCode::Gb18030, 2116416 - 96},  // the last glyph of row 7
      {"0041FFFF", CellCode::Gb18030, 2298240 + 33 * 96},
      {"0041FFFF", CellCode::Utf16be, 2298240 + 33 * 96},
      {"4E2D0000", CellCode::Utf16be, 99648 + (0xD6 - 0xB0) * 94 * 96 + (0xD0 - 0xA1) * 96},
      {"84308131", CellCode::Gb18030, 2418048},
      {"8139EE39", CellCode::Gb18030, 2450880},
      {"82358738", CellCode::Gb18030, 3077760 - 96},
      {"0500FFFF", CellCode::Gb18030, -1},  // past the UCS-2 row
      {"001FFFFF", CellCode::Gb18030, -1},
      {"00410000", CellCode::Gb18030, -1},  // a value below 128
      {"8139EF00", CellCode::Gb18030, -1},  // not a four-byte code
      {"81308130", CellCode::Gb18030, -1},  // a four-byte code outside the font's rows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    Bytes cell = FromHex(c.cell);
    auto glyph = display::FontGlyph(cell.data(), c.code);
    if (c.offset < 0) {
      EXPECT_FALSE(glyph);
      continue;
    }
    ASSERT_TRUE(glyph);
    EXPECT_EQ(Bytes(font.begin() + c.offset, font.begin() + c.offset + 96), *glyph);
  }
}

TEST(Display, TheKeyDrawsTwoCharactersOfItsFontAsDrawnByHand) {
  const std::string dir = "/tmp/keys/display";
  fs::remove_all(dir);
  Key key(dir);
  key.AddFamily(std::make_unique<test::TestFamily>());
  EXPECT_EQ(0, key.Display().operation);
  std::string text = "中A";
  Bytes show = FromHex("99080000");
  show.push_back(static_cast<std::uint8_t>(text.size()));
  show.insert(show.end(), text.begin(), text.end());
  EXPECT_EQ(FromHex("9001"), key.Execute(show));

  DisplayView v = key.Display();
  EXPECT_EQ(204, v.operation);
  EXPECT_TRUE(v.pending);
  EXPECT_EQ(0, v.font_mode);
  EXPECT_EQ("中A", v.text);
  EXPECT_EQ("D6D000000041FFFF", Hex(v.cells));
  EXPECT_EQ(ReadText(SIMKEY_FIXTURES "/display-zhong-A.txt"), v.picture);
  // display.txt holds the same, and reads back whole.
  DisplayView file = DisplayView::Parse(ReadText(dir + "/display.txt"));
  EXPECT_EQ(v.picture, file.picture);
  EXPECT_EQ(v.text, file.text);
  EXPECT_EQ(v.cells, file.cells);
  EXPECT_TRUE(file.pending);

  // The confirmation ends: the text stays, no longer pending; power-off darkens the display.
  EXPECT_EQ(FromHex("9000"), key.Execute(FromHex("99050000")));
  EXPECT_FALSE(key.Display().pending);
  EXPECT_EQ(v.picture, key.Display().picture);
  key.PowerOff();
  EXPECT_EQ(0, DisplayView::Parse(ReadText(dir + "/display.txt")).operation);
  EXPECT_EQ("", key.Display().picture);
}

TEST(Display, WithHostGlyphsTheKeyDrawsWhatTheHostSent) {
  Display d;
  d.SetFontMode(0x01);
  d.Show(204, display::CellsFromText("中A", CellCode::Gb18030), CellCode::Gb18030);
  Bytes bar(96, 0);
  for (int row = 0; row < 32; ++row) bar[row * 3] = 0x80;  // the leftmost column lit
  d.AddGlyph(bar);
  DisplayView v = d.View();
  EXPECT_EQ(1u, v.glyphs);
  std::string line = std::string("#") + std::string(23, '.') + std::string(24, '.') + "\n";
  std::string expected;
  for (int row = 0; row < 32; ++row) expected += line;  // the second cell has no glyph yet
  EXPECT_EQ(expected, v.picture);
  EXPECT_TRUE(d.TakeChanged());
  EXPECT_FALSE(d.TakeChanged());
}

}  // namespace
}  // namespace simkey
