// The PIN pad daemon's display and button callbacks against a scripted key on a socket pair,
// byte for byte: how a text's glyphs are cut into commands and what the key's answers make of
// them, the glyph records, the poll status mapping, a new text brought by a poll, and the wait
// dialog's end test. Also that the command layer's callback of the same name stays its own.
#include <gtest/gtest.h>

#include <cstring>

#include "KeyCallbacks.h"
#include "KeyPeer.h"
#include "devcmd/KeyConfirm.h"

namespace {

using pinpadtest::Bytes;
using pinpadtest::KeyPeer;
using pinpadtest::kPoll;

Bytes H(const char* hex) {
  Bytes b;
  for (const char* p = hex; p[0] && p[1];) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    b.push_back(static_cast<std::uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return b;
}

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// A font of every region whose glyph bytes tell where they lie: byte i is (i / 96 * 7 + i) & FF.
const Bytes& Font() {
  static const Bytes font = [] {
    Bytes f(3077760);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i / 96 * 7 + i);
    return f;
  }();
  return font;
}

Bytes GlyphAt(std::size_t offset) { return Bytes(Font().begin() + offset, Font().begin() + offset + 96); }

// A display text: L, then the cells.
Bytes Text(std::uint16_t l, const Bytes& cells) {
  Bytes t{static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)};
  t.insert(t.end(), cells.begin(), cells.end());
  return t;
}

// n UCS-2 cells "A", "B", ...
Bytes Letters(std::size_t n) {
  Bytes cells;
  for (std::size_t i = 0; i < n; ++i) {
    const Bytes c = {0x00, static_cast<std::uint8_t>('A' + i), 0xFF, 0xFF};
    cells.insert(cells.end(), c.begin(), c.end());
  }
  return cells;
}

std::uint32_t SendFontMap(KeyPeer& key, const Bytes& text, unsigned groups = 8,
                          const Bytes& font = Font(), signed char codeForm = 0) {
  return pinpad_daemon::X_SendFontMap(static_cast<unsigned>(key.fd()), 0, codeForm, groups,
                                      text.data(), static_cast<unsigned>(text.size()), font.data(),
                                      static_cast<unsigned>(font.size()));
}

TEST(KeyCallbacks, ATextIsSentInChunksTheKeysBufferTakes) {
  const Bytes sw9000 = H("9000"), sw9001 = H("9001");
  struct Row {
    const char* what;
    std::uint16_t l;
    unsigned groups;
    std::size_t characters;
    std::vector<Bytes> answers;
    std::vector<unsigned> chunks;  // characters per command sent
    std::uint32_t result;
  } rows[] = {
      {"complete after the third", 2048, 8, 12, {sw9000, sw9000, sw9001}, {5, 5, 2}, 0},
      {"complete after the first", 2048, 8, 12, {sw9001}, {5}, 0},
      {"never complete", 2048, 8, 12, {sw9000, sw9000, sw9000}, {5, 5, 2}, 0xE011FFFF},
      {"refused", 2048, 8, 12, {sw9000, H("6A80")}, {5, 5}, 0xE011F004},
      {"the monitor's error reply", 2048, 8, 12, {H("E0E06A80FFFF")}, {5}, 0xE011F004},
      {"connection lost", 2048, 8, 12, {Bytes{}}, {5}, 0xE011F004},
      {"connection ended by the monitor", 2048, 8, 12, {H("E0110063FFFF")}, {5}, 0xE0110063},
      {"one character a command", 2048, 40, 2, {sw9000, sw9001}, {1, 1}, 0},
      {"no character fits", 383 + 10, 8, 3, {}, {}, 0xE011FFFF},
      {"L below 10", 9, 0, 3, {}, {}, 0xE011FFFF},
      {"capped at 19", 0xFFFF, 0, 40, {sw9000, sw9000, sw9001}, {19, 19, 2}, 0},
      {"no cells", 2048, 8, 0, {}, {}, 0xE011FFFF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KeyPeer key(row.answers);
    EXPECT_EQ(row.result, SendFontMap(key, Text(row.l, Letters(row.characters)), row.groups));
    const std::vector<Bytes> commands = key.Commands();
    ASSERT_EQ(row.chunks.size(), commands.size());
    std::size_t first = 0;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const Bytes& c = commands[i];
      const unsigned n = row.chunks[i];
      ASSERT_EQ(8u + 104 * n, c.size());
      EXPECT_LE(c.size(), 2048u);
      const unsigned length = 104 * n + 1;
      EXPECT_EQ(Hex(H("FCE10300 00")) + Hex({static_cast<std::uint8_t>(length >> 8),
                                             static_cast<std::uint8_t>(length),
                                             static_cast<std::uint8_t>(n)}),
                Hex(Bytes(c.begin(), c.begin() + 8)));
      for (unsigned k = 0; k < n; ++k)  // each record's cell, in text order
        EXPECT_EQ(static_cast<unsigned>('A' + first + k), static_cast<unsigned>(c[8 + 104 * k + 1]));
      first += n;
    }
  }
  // Texts without L, or cut in the middle of a cell.
  KeyPeer none({});
  EXPECT_EQ(0xE011FFFFu, SendFontMap(none, H("08")));
  EXPECT_EQ(0xE011FFFFu, pinpad_daemon::X_SendFontMap(static_cast<unsigned>(none.fd()), 0, 0, 8,
                                                      nullptr, 6, Font().data(), 100));
  EXPECT_TRUE(none.Commands().empty());
  Bytes cut = Text(2048, Letters(12));
  cut.resize(cut.size() - 2);  // 11 cells and a half
  KeyPeer key({sw9000, sw9000});
  EXPECT_EQ(0xE011FFFFu, SendFontMap(key, cut));
  EXPECT_EQ(2u, key.Commands().size()) << "the whole chunks went out";
}

TEST(KeyCallbacks, GlyphRecords) {
  const std::size_t zhong = 99648 + ((0xD6 - 0xB0) * 94 + (0xD0 - 0xA1)) * 96;  // 中 D6 D0
  struct Row {
    const char* what;
    const char* cell;
    signed char codeForm;
    const char* gb;
    const char* utf16;
    long glyph;  // offset in the font; -1: codes only; -2: zeros (past the end of the font)
    std::size_t fontLength;
  } rows[] = {
      {"GB18030 cell", "D6D00000", 0, "D6D00000", "4E2D0000", static_cast<long>(zhong), 0},
      {"UTF-16BE cell", "4E2D0000", 1, "D6D00000", "4E2D0000", static_cast<long>(zhong), 0},
      {"four-byte GB18030", "8139EE39", 0, "8139EE39", "34000000", 2450880, 0},
      {"four-byte from UTF-16BE", "34000000", 1, "8139EE39", "34000000", 2450880, 0},
      {"UCS-2 cell", "0041FFFF", 0, "0041FFFF", "0041FFFF", 2298240 + 33 * 96, 0},
      {"UCS-2 cell of a UTF-16BE text", "0041FFFF", 1, "0041FFFF", "0041FFFF", 2298240 + 33 * 96, 0},
      {"a code without an address", "95328236", 0, "95328236", "D840DC00", -1, 0},
      {"a surrogate pair without one", "D840DC00", 1, "95328236", "D840DC00", -1, 0},
      {"a glyph past the end of a cut font", "B0A10000", 0, "B0A10000", "554A0000", -2, 99648 + 95},
      {"the last glyph of a cut font", "B0A10000", 0, "B0A10000", "554A0000", 99648, 99648 + 96},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KeyPeer key({H("9001")});
    Bytes font = Font();
    if (row.fontLength != 0) font.resize(row.fontLength);
    EXPECT_EQ(0u, SendFontMap(key, Text(2048, H(row.cell)), 8, font, row.codeForm));
    ASSERT_EQ(1u, key.Commands().size());
    Bytes record = H(row.gb);
    const Bytes utf16 = H(row.utf16);
    record.insert(record.end(), utf16.begin(), utf16.end());
    if (row.glyph == -1) {
      record.insert(record.end(), 4, 0xFF);
    } else {
      const Bytes glyph = row.glyph == -2 ? Bytes(96, 0) : GlyphAt(static_cast<std::size_t>(row.glyph));
      record.insert(record.end(), glyph.begin(), glyph.end());
    }
    const std::uint16_t length = static_cast<std::uint16_t>(record.size() + 1);
    Bytes expected = {0xFC, 0xE1, 0x03, 0x00, 0x00, static_cast<std::uint8_t>(length >> 8),
                      static_cast<std::uint8_t>(length), 0x01};
    expected.insert(expected.end(), record.begin(), record.end());
    EXPECT_EQ(Hex(expected), Hex(key.Commands()[0]));
  }
}

TEST(KeyCallbacks, PollStatusMapping) {
  struct Row {
    Bytes reply;  // empty: the connection closes
    std::uint32_t result;
  } rows[] = {
      {H("9000"), 0},          {H("900A"), 0},          {H("63C1"), 0},
      {H("9001"), 0xA0112002}, {H("900C"), 0xE011F001}, {H("900F"), 0xE011F002},
      {H("6FC0"), 0xE011FFFF}, {H("67C1"), 0xE011FFFF}, {H("6A80"), 0xE011FFFF},
      {H("E011FFFFFFFF"), 0xE011FFFF},  // the monitor's error reply: not a confirmation
      {H("8010002EFFFF"), 0xA0120008},  // its reply for a key that went away
      {H("E0110063FFFF"), 0xE0110063},  // it ended the connection, the key still there
      {H("FFFFFFFFFFFF"), 0xA0120008},  // an exchange that failed
      {Bytes{}, 0xA0120008},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Hex(row.reply));
    unsigned char info[128] = {1};
    KeyPeer plain({row.reply});
    EXPECT_EQ(row.result, pinpad_daemon::X_ButtonCoordinate_W4_5_Series(
                              static_cast<unsigned>(plain.fd()), info, sizeof(info)));
    EXPECT_EQ(std::vector<Bytes>{kPoll}, plain.Commands());
    KeyPeer sign({row.reply});
    unsigned char text[PINPAD_INSRECV_MAX] = {};
    std::uint32_t textLength = 0;
    EXPECT_EQ(row.result, pinpad_daemon::SignPoll(static_cast<std::uint32_t>(sign.fd()), info,
                                                  sizeof(info), 0, 0, 8, text, &textLength,
                                                  nullptr, 0));
    EXPECT_EQ(0u, textLength) << "no text came";
  }
}

TEST(KeyCallbacks, TheSignPollSendsTheGlyphsOfEachNewTextFirst) {
  unsigned char info[128] = {1};
  unsigned char text[PINPAD_INSRECV_MAX] = {};
  const Bytes first = Text(2048, H("0041FFFF"));
  std::memcpy(text, first.data(), first.size());
  std::uint32_t length = static_cast<std::uint32_t>(first.size());
  const Bytes second = Text(2048, H("0042FFFF"));
  Bytes newText = second;
  newText.push_back(0x90);
  newText.push_back(0x01);
  KeyPeer key({H("9001"), newText, H("9001"), H("9001"), H("9000")});
  auto poll = [&] {
    return pinpad_daemon::SignPoll(static_cast<std::uint32_t>(key.fd()), info, sizeof(info), 0, 0,
                                   8, text, &length, const_cast<std::uint8_t*>(Font().data()),
                                   static_cast<std::uint32_t>(Font().size()));
  };
  EXPECT_EQ(0xA0112002u, poll());  // glyphs of "A", then the poll brings "B"
  EXPECT_EQ(first.size(), length);
  EXPECT_EQ(second, Bytes(text, text + length));
  EXPECT_EQ(0xA0112002u, poll());  // glyphs of "B", then still waiting
  EXPECT_EQ(0u, length);
  EXPECT_EQ(0u, poll());           // nothing to send: the poll alone
  const std::vector<Bytes> c = key.Commands();
  ASSERT_EQ(5u, c.size());
  EXPECT_EQ(H("FCE103000000690100 41FFFF 0041FFFF"), Bytes(c[0].begin(), c[0].begin() + 16));
  EXPECT_EQ(kPoll, c[1]);
  EXPECT_EQ(H("FCE103000000690100 42FFFF 0042FFFF"), Bytes(c[2].begin(), c[2].begin() + 16));
  EXPECT_EQ(kPoll, c[3]);
  EXPECT_EQ(kPoll, c[4]);

  // A text to show without a font: 0xE011F004 before anything is sent.
  KeyPeer quiet({H("9001")});
  length = static_cast<std::uint32_t>(first.size());
  EXPECT_EQ(0xE011F004u, pinpad_daemon::SignPoll(static_cast<std::uint32_t>(quiet.fd()), info,
                                                 sizeof(info), 0, 0, 8, text, &length, nullptr, 0));
  EXPECT_TRUE(quiet.Commands().empty());
  // A transfer the key refuses: no poll follows.
  KeyPeer refusing({H("6A80")});
  EXPECT_EQ(0xE011F004u, pinpad_daemon::SignPoll(static_cast<std::uint32_t>(refusing.fd()), info,
                                                 sizeof(info), 0, 0, 8, text, &length,
                                                 const_cast<std::uint8_t*>(Font().data()), 99648));
  EXPECT_EQ(1u, refusing.Commands().size());
  // A transfer on a connection the monitor daemon ended: that, not the display, is the result.
  KeyPeer ended({H("E0110063FFFF")});
  EXPECT_EQ(0xE0110063u, pinpad_daemon::SignPoll(static_cast<std::uint32_t>(ended.fd()), info,
                                                 sizeof(info), 0, 0, 8, text, &length,
                                                 const_cast<std::uint8_t*>(Font().data()), 99648));
  EXPECT_EQ(1u, ended.Commands().size());
  // A poll that brings a text when there is no font to draw it, or no buffer to keep it.
  for (bool withFont : {false, true}) {
    KeyPeer key2({newText});
    length = 0;
    EXPECT_EQ(0xE011F004u,
              pinpad_daemon::SignPoll(static_cast<std::uint32_t>(key2.fd()), info, sizeof(info), 0,
                                      0, 8, withFont ? nullptr : text, &length,
                                      withFont ? const_cast<std::uint8_t*>(Font().data()) : nullptr,
                                      withFont ? 100u : 0u));
    EXPECT_EQ(second.size(), length);
  }
  EXPECT_EQ(0xE011FFFFu, pinpad_daemon::SignPoll(3, info, sizeof(info), 0, 0, 8, text, nullptr,
                                                 nullptr, 0));
}

TEST(KeyCallbacks, TheWaitDialogEndsWithTheLongOperation) {
  EXPECT_TRUE(pinpad_daemon::X_IsLongTimeProcessingEnd());
  pinpad_daemon::b_longTimeProcessing.store(true);
  EXPECT_FALSE(pinpad_daemon::X_IsLongTimeProcessingEnd());
  pinpad_daemon::b_longTimeProcessing.store(false);
  EXPECT_TRUE(pinpad_daemon::X_IsLongTimeProcessingEnd());
}

// The daemon links the token library, whose command layer has a callback of the same name with
// events of its own: both live side by side, each doing its own.
TEST(KeyCallbacks, TheCommandLayersCallbackOfTheSameNameStaysItsOwn) {
  unsigned char keypadEnd[128] = {0x81};
  KeyPeer daemonSide({H("9001")});
  EXPECT_EQ(0xA0112002u, pinpad_daemon::X_ButtonCoordinate_W4_5_Series(
                             static_cast<unsigned>(daemonSide.fd()), keypadEnd, 128));
  EXPECT_EQ(std::vector<Bytes>{kPoll}, daemonSide.Commands());
  KeyPeer librarySide({H("9000")});
  EXPECT_EQ(0xA0112002u,
            ::X_ButtonCoordinate_W4_5_Series(static_cast<unsigned>(librarySide.fd()), keypadEnd, 128));
  EXPECT_EQ(std::vector<Bytes>{H("FD0000DA00")}, librarySide.Commands());
}

}  // namespace
