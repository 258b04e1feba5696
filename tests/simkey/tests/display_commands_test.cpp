// The display, button and font family: every command with and without a confirmation pending,
// their wrong forms, the settings they answer from, glyph uploads checked as the key takes them,
// a new text at a poll, and the `confirm` control command.
#include <gtest/gtest.h>

#include <filesystem>

#include "display.h"
#include "simkey/key.h"

namespace simkey {
namespace {

namespace fs = std::filesystem;

std::uint16_t Sw(const Bytes& r) { return static_cast<std::uint16_t>(GetBe16(&r[r.size() - 2])); }
Bytes Data(const Bytes& r) { return Bytes(r.begin(), r.end() - 2); }

class DisplayFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::string("/tmp/keys/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
  }
  std::unique_ptr<Key> Make(const Settings& settings = {}) { return std::make_unique<Key>(dir_, settings); }
  static Bytes Run(Key& key, const std::string& hex) { return key.Execute(FromHex(hex)); }
  std::string dir_;
};

TEST_F(DisplayFamily, EachCommandWithAndWithoutAConfirmation) {
  struct Row {
    const char* command;
    const char* idle;     // reply with nothing pending
    const char* pending;  // reply while a confirmation waits (polls: the key still waits)
  } rows[] = {
      {"FD00000000", "6985", "9001"},
      {"EB1E01E404", "6985", "9001"},
      {"FD0000DA00", "9000", "9000"},
      {"FD091B0000", "9000", "9000"},  // ends the confirmation (checked below)
      {"FCE1020000", "00089000", "6985"},
      {"FCE1040100", "9000", "6985"},
      {"F0F800000ADF200000000800000000", "DF2006080000000001" "9000", "6985"},
  };
  auto key = Make();
  key->ArmButton("ok after=1000");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(r.idle, Hex(Run(*key, r.command)));
    key->Confirm("op=4");
    EXPECT_EQ(r.pending, Hex(Run(*key, r.command)));
    Run(*key, "FD091B0000");
    EXPECT_FALSE(key->Display().pending);
  }
  EXPECT_EQ(1, key->Display().font_mode);  // kept in the session
  key->PowerOff();
  EXPECT_EQ(0, key->Display().font_mode);
}

TEST_F(DisplayFamily, WrongFormsAreRefused) {
  struct Row {
    const char* command;
    std::uint16_t sw;
  } rows[] = {
      {"FD00000100", 0x6A86}, {"FD00010000", 0x6A86}, {"FD000000", 0x6700},
      {"FD0000000000", 0x6700}, {"FD0000DA01", 0x6700}, {"FD091C0000", 0x6A86},
      {"FD091B00", 0x6700},   {"FCE1020100", 0x6A86}, {"FCE1020001", 0x6700},
      {"FCE1041000", 0x6A86}, {"FCE104010000", 0x6700}, {"FCE1050000", 0x6A86},
      {"EB1E01E400", 0x6700}, {"EB1E01E800", 0x6985},  // the PIN family's keypad entry (no keypad)
      {"F0F8000100", 0x6A86},
      {"F0F800000ADF200000000900000000", 0x6A86},  // another request
      {"F0F8000009DF2000000008000000", 0x6700},
      {"F0F8000200", 0x6700},  // the device parameters' command without its body
      {"FCE1030100000101", 0x6A86}, {"FCE10300000002", 0x6700},
      {"FCE1030000000301", 0x6700},  // length field and data disagree
  };
  auto key = Make();
  for (const Row& r : rows) EXPECT_EQ(r.sw, Sw(Run(*key, r.command))) << r.command;
}

TEST_F(DisplayFamily, SettingsTheKeyAnswersFrom) {
  struct Row {
    Settings settings;
    const char* groups;
    const char* capability;
    const char* deletion;  // the poll's answer when a deletion is confirmed
  } rows[] = {
      {{}, "0008", "DF2006080000000001", "900A"},
      {{{"display.groups", "12"}, {"display.capability", "2"}, {"display.ok_deletion", "9000"}},
       "000C", "DF2006080000000000", "9000"},
      {{{"display.capability", "0"}}, "0008", "DF2006000000000000", "900A"},
  };
  for (const Row& r : rows) {
    fs::remove_all(dir_);
    auto key = Make(r.settings);
    EXPECT_EQ(r.groups, Hex(Data(Run(*key, "FCE1020000"))));
    EXPECT_EQ(r.capability, Hex(Data(Run(*key, "F0F800000ADF200000000800000000"))));
    key->Confirm("op=10");
    EXPECT_EQ(r.deletion, Hex(Run(*key, "FD00000000")));
    key->Confirm("op=5");
    EXPECT_EQ("9000", Hex(Run(*key, "FD00000000")));
  }
  EXPECT_THROW(Make({{"display.capability", "1"}}), Error);
  EXPECT_THROW(Make({{"display.ok_deletion", "9001"}}), Error);
  EXPECT_THROW(Make({{"display.buffer", "65536"}}), Error);
}

TEST_F(DisplayFamily, TheConfirmControlCommand) {
  auto key = Make({{"user_pin.left", "5"}});
  // Font mode 0: the key shows the text itself and sends nothing with its 9001.
  EXPECT_TRUE(key->Confirm("op=204 text=中A").empty());
  DisplayView v = key->Display();
  EXPECT_EQ(204, v.operation);
  EXPECT_TRUE(v.pending);
  EXPECT_EQ("中A", v.text);
  EXPECT_NE(std::string::npos, v.picture.find('#'));  // drawn from the key's own font
  EXPECT_THROW(key->Confirm("op=4"), Error);            // one confirmation at a time
  Run(*key, "FD091B0000");

  // Font mode 1: L and the cells, in the code asked for.
  Run(*key, "FCE1040100");
  EXPECT_EQ("0800" "4E2D0000" "0041FFFF", Hex(key->Confirm("op=204 text=中A code=utf16be")));
  EXPECT_EQ(CellCode::Utf16be, key->Display().code);
  key->ArmButton("wrong-pin");
  EXPECT_EQ("63C5", Hex(Run(*key, "FD00000000")));

  for (const char* bad : {"op=x", "op=0", "text=", "code=latin1", "colour=red", "text=a\tb"})
    EXPECT_THROW(key->Confirm(bad), Error) << bad;
  EXPECT_THROW(key->Confirm("text=" + std::string(256, 'a')), Error);  // more than a poll carries
  EXPECT_FALSE(key->Display().pending);
}

// A glyph record of a GB18030 text as the host builds it: the cell's codes, then the glyph or
// FF FF FF FF.
Bytes Record(const Bytes& cells, std::size_t index, std::uint8_t pattern, bool glyph = true) {
  const Bytes cell(cells.begin() + 4 * index, cells.begin() + 4 * index + 4);
  Bytes r = cell;  // GB form
  // UTF-16 form: a UCS-2 cell stands for itself; the key leaves it unchecked for a GB cell.
  if (cell[2] == 0xFF && cell[3] == 0xFF) r.insert(r.end(), cell.begin(), cell.end());
  else r.insert(r.end(), 4, 0x00);
  if (glyph) r.insert(r.end(), 96, pattern);
  else r.insert(r.end(), 4, 0xFF);
  return r;
}

Bytes Chunk(std::uint8_t n, const std::vector<Bytes>& records) {
  Bytes body{n};
  for (const Bytes& r : records) body.insert(body.end(), r.begin(), r.end());
  Bytes c = FromHex("FCE1030000");
  PutBe16(c, static_cast<std::uint16_t>(body.size()));
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

TEST_F(DisplayFamily, GlyphUploadsAreCheckedAsTheKeyTakesThem) {
  auto key = Make();
  key->ArmButton("ok after=1000");
  // Seven characters; U+20000 (95 32 82 36) has no place in the font: codes only.
  const std::string text = "中A\xF0\xA0\x80\x80" "文12B";
  key->Confirm("op=204 text=" + text);
  EXPECT_EQ(0x6985, Sw(key->Execute(Chunk(1, {Record(key->Display().cells, 0, 1)}))))
      << "font mode 0: the key draws from its own font";
  Run(*key, "FD091B0000");
  Run(*key, "FCE1040100");
  const Bytes reply = key->Confirm("op=204 text=" + text);
  ASSERT_EQ(2u + 7 * 4, reply.size());
  const Bytes cells(reply.begin() + 2, reply.end());
  auto rec = [&cells](std::size_t i, bool glyph = true) {
    return Record(cells, i, static_cast<std::uint8_t>(0x10 + i), glyph);
  };

  struct Refused {
    const char* why;
    Bytes chunk;
  } refused[] = {
      {"no records", Chunk(0, {})},
      {"more than (L - 10) / (40 g + 64) = 5", Chunk(6, {rec(0), rec(1), rec(2, false), rec(3), rec(4), rec(5)})},
      {"fewer records than n", Chunk(2, {rec(0)})},
      {"more records than n", Chunk(1, {rec(0), rec(1)})},
      {"codes out of order", Chunk(2, {rec(1), rec(0)})},
      {"a glyph for a cell without a place", Chunk(3, {rec(0), rec(1), rec(2, true)})},
      {"codes only for a cell with a place", Chunk(2, {rec(0), rec(1, false)})},
      {"a record cut short", [&] {
         Bytes c = Chunk(1, {rec(0)});
         c.pop_back();
         c[6] = static_cast<std::uint8_t>(c[6] - 1);
         return c;
       }()},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(0x6A80, Sw(key->Execute(r.chunk))) << r.why;
    EXPECT_EQ(0u, key->Display().glyphs) << r.why << ": nothing taken";
  }

  EXPECT_EQ(0x9000, Sw(key->Execute(Chunk(5, {rec(0), rec(1), rec(2, false), rec(3), rec(4)}))));
  EXPECT_EQ(5u, key->Display().glyphs);
  EXPECT_EQ(0x6A80, Sw(key->Execute(Chunk(3, {rec(5), rec(6), rec(6)}))))
      << "past the end of the text";
  EXPECT_EQ(0x9001, Sw(key->Execute(Chunk(2, {rec(5), rec(6)})))) << "the text is complete";
  DisplayView v = key->Display();
  EXPECT_EQ(7u, v.glyphs);
  EXPECT_EQ(text, v.text);
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < 7; ++i) sent.push_back(i == 2 ? Bytes{} : Bytes(96, static_cast<std::uint8_t>(0x10 + i)));
  EXPECT_EQ(display::Picture(sent), v.picture) << "the display shows the glyphs received";
  EXPECT_EQ(0x6A80, Sw(key->Execute(Chunk(1, {rec(0)})))) << "nothing more to take";

  // UTF-16BE cells: a record carries the cell in its UTF-16 field.
  Run(*key, "FD091B0000");
  const Bytes utf16 = key->Confirm("op=204 text=中 code=utf16be");
  Bytes record = FromHex("D6D00000");
  record.insert(record.end(), utf16.begin() + 2, utf16.end());
  record.insert(record.end(), 96, 0x55);
  EXPECT_EQ(0x6A80, Sw(key->Execute(Chunk(1, {Record(Bytes(utf16.begin() + 2, utf16.end()), 0, 0x55)}))));
  EXPECT_EQ(0x9001, Sw(key->Execute(Chunk(1, {record}))));

  // Nothing pending: refused.
  Run(*key, "FD091B0000");
  EXPECT_EQ(0x6985, Sw(key->Execute(Chunk(1, {record}))));
}

TEST_F(DisplayFamily, TheGroupCountAndBufferBoundAChunk) {
  // L = 2048, g = 40: (2048 - 10) / (1600 + 64) = 1 character a chunk; L = 73, g = 0: 0.
  auto key = Make({{"display.groups", "40"}});
  Run(*key, "FCE1040100");
  Bytes cells = key->Confirm("op=204 text=AB");
  cells.erase(cells.begin(), cells.begin() + 2);
  EXPECT_EQ(0x6A80, Sw(key->Execute(Chunk(2, {Record(cells, 0, 1), Record(cells, 1, 2)}))));
  EXPECT_EQ(0x9000, Sw(key->Execute(Chunk(1, {Record(cells, 0, 1)}))));
  Run(*key, "FD091B0000");
  key->Apply("display.groups", "0");
  key->Apply("display.buffer", "73");
  EXPECT_EQ("0049" "0041FFFF", Hex(key->Confirm("op=204 text=A")));
  EXPECT_EQ(0x6A80, Sw(key->Execute(Chunk(1, {Record(cells, 0, 1)})))) << "no room for a character";
}

TEST_F(DisplayFamily, ANewTextAtAPollIsSentWithTheNineThousandOne) {
  auto key = Make();
  Run(*key, "FCE1040100");
  key->Confirm("op=204 text=AB");
  key->ArmButton("show text=新1 after=1");
  key->ArmButton("ok after=1");
  EXPECT_EQ("9001", Hex(Run(*key, "FD00000000")));
  EXPECT_EQ("0800" "D0C20000" "0031FFFF" "9001", Hex(Run(*key, "FD00000000")));
  DisplayView v = key->Display();
  EXPECT_EQ("新1", v.text);
  EXPECT_EQ(0u, v.glyphs);
  EXPECT_TRUE(v.pending);
  EXPECT_EQ("9001", Hex(Run(*key, "FD00000000")));
  EXPECT_EQ("9000", Hex(Run(*key, "FD00000000")));
  EXPECT_EQ("新1", key->Display().text);

  // In font mode 0 the key shows the new text itself and sends nothing.
  Run(*key, "FCE1040000");
  key->Confirm("op=204 text=AB");
  key->ArmButton("show text=C code=utf16be");
  EXPECT_EQ("9001", Hex(Run(*key, "FD00000000")));
  EXPECT_EQ("C", key->Display().text);
  EXPECT_EQ(CellCode::Utf16be, key->Display().code);

  for (const char* bad : {"show", "show text=", "show text=a code=x", "ok text=a", "show text=\x01"})
    EXPECT_THROW(key->ArmButton(bad), Error) << bad;
  EXPECT_EQ("show text=a code=gb18030 after=2",
            [&] {
              key->ClearButtons();
              key->ArmButton("show text=a code=gb18030 after=2");
              return key->Buttons().at(0);
            }());
}

}  // namespace
}  // namespace simkey
