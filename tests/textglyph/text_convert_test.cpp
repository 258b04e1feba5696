// Text conversion: the fallback table, the one-character conversions and whole texts, checked
// against the platform's own iconv where it answers.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "textglyph/TextConvert.h"

namespace {

using Bytes = std::string;

Bytes Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  Bytes out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The platform's answer for a whole input, or nothing when it refuses.
bool PlatformConvert(const char* from, const char* to, const Bytes& in, Bytes& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::vector<char> buffer(in.size() * 4 + 8);
  char* inPos = const_cast<char*>(in.data());
  std::size_t inLeft = in.size();
  char* outPos = buffer.data();
  std::size_t outLeft = buffer.size();
  const bool ok = iconv(cd, &inPos, &inLeft, &outPos, &outLeft) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  out.assign(buffer.data(), buffer.size() - outLeft);
  return ok;
}

const unsigned char* Ucs2Of(const EmployeeTable::value_type& row) {
  return row.second.begin()->first;
}
const Bytes& Utf8Of(const EmployeeTable::value_type& row) { return row.second.begin()->second; }

std::uint32_t DecodeUtf8(const Bytes& s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  if (s.size() == 2) return ((b[0] & 0x1Fu) << 6) | (b[1] & 0x3Fu);
  return ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu);
}

// Releases the buffer code_convertWithManualConvert hands out.
struct TextResult {
  int result = 0;
  std::unique_ptr<char[]> buffer;
  unsigned long length = 0;
  Bytes bytes() const { return Bytes(buffer.get(), length); }
};

TextResult ConvertText(const Bytes& in, const char* from = kEncodingUTF8,
                       const char* to = kEncodingGB18030) {
  TextResult r;
  char* out = nullptr;
  r.result = code_convertWithManualConvert(from, to, in.data(), in.size(), &out, &r.length);
  r.buffer.reset(out);
  return r;
}

TEST(FallbackTable, HoldsTheRowsOfBothKinds) {
  ASSERT_EQ(Employees.size(), kEmployeeRowCount);
  std::size_t trail7F = 0, privateUse = 0;
  std::set<Bytes> ucs2, utf8;
  for (const auto& row : Employees) {
    ASSERT_EQ(row.first.size(), 2u);
    ASSERT_EQ(row.second.size(), 1u);
    const Bytes code(reinterpret_cast<const char*>(Ucs2Of(row)), 2);
    if (static_cast<unsigned char>(row.first[1]) == 0x7F) {
      ++trail7F;
      EXPECT_EQ(code, Bytes("\x00\x3F", 2));
      EXPECT_EQ(Utf8Of(row), "\x3F\x7F");
      continue;
    }
    EXPECT_TRUE(ucs2.insert(code).second) << Hex(row.first);
    EXPECT_TRUE(utf8.insert(Utf8Of(row)).second) << Hex(row.first);
    const std::uint32_t cp = DecodeUtf8(Utf8Of(row));
    if (cp >= 0xE000 && cp <= 0xF8FF) {
      ++privateUse;
      // Rows that keep their private-use point carry the same point in both directions.
      EXPECT_EQ(cp, (std::uint32_t{Ucs2Of(row)[0]} << 8 | Ucs2Of(row)[1])) << Hex(row.first);
    }
  }
  EXPECT_EQ(trail7F, 119u);
  EXPECT_EQ(privateUse, 268u);
  // No UTF-8 value is a prefix of another, so the first matching row is the only one.
  for (const Bytes& a : utf8)
    for (const Bytes& b : utf8)
      if (a != b) {
        EXPECT_NE(b.compare(0, a.size(), a), 0) << Hex(a) << " " << Hex(b);
      }
  // Keys ascend bytewise as unsigned values.
  EXPECT_EQ(Hex(Employees.begin()->first), "817F");
  EXPECT_EQ(Hex(Employees.rbegin()->first), "FEA0");
}

TEST(FallbackTable, RowsOfNote) {
  struct Case {
    const char* gb;
    const char* ucs2;
    const char* utf8;
  } cases[] = {
      {"\xD7\xFA", "\xE8\x10", "\xEE\xA0\x90"},  // private-use point itself
      {"\xA2\xE3", "\xE7\x6C", "\xE2\x82\xAC"},  // euro sign
      {"\xA8\xBF", "\xE7\xC8", "\xC7\xB9"},      // U+01F9, two UTF-8 bytes
      {"\xA8\xBC", "\xE7\xC7", "\xEE\x9F\x87"},  // keeps its private-use point
      {"\xA9\x89", "\xE7\xE7", "\xE3\x80\xBE"},  // U+303E
      {"\xFE\x50", "\xE8\x15", "\xE2\xBA\x81"},  // U+2E81
      {"\xFE\x51", "\xE8\x16", "\xEE\xA0\x96"},  // keeps U+E816
      {"\xFE\x80", "\xE8\x44", "\xE4\x9C\xA3"},  // U+4723
      {"\xFE\xA0", "\xE8\x64", "\xEE\xA1\xA4"},  // keeps U+E864
      {"\xAA\xA1", "\xE0\x00", "\xEE\x80\x80"},
  };
  for (const Case& c : cases) {
    const auto row = Employees.find(Bytes(c.gb, 2));
    ASSERT_NE(row, Employees.end()) << Hex(c.gb);
    EXPECT_EQ(Hex(Bytes(reinterpret_cast<const char*>(Ucs2Of(*row)), 2)), Hex(Bytes(c.ucs2, 2)));
    EXPECT_EQ(Hex(Utf8Of(*row)), Hex(c.utf8));
  }
  EXPECT_EQ(Employees.count(Bytes("\xA1\x7F", 2)), 0u);
  EXPECT_EQ(Employees.count(Bytes("\xFE\x7F", 2)), 1u);
}

TEST(OneCharacter, GbToUtf16) {
  struct Case {
    Bytes gb;
    bool ok;
    Bytes unit;  // first output unit
  } cases[] = {
      {Bytes("\xD6\xD0\x00\x00", 4), true, Bytes("\x4E\x2D", 2)},      // platform
      {Bytes("\x81\x39\xEE\x39", 4), true, Bytes("\x34\x00", 2)},      // four-byte code
      {Bytes("\x81\x7F\x00\x00", 4), true, Bytes("\x00\x3F", 2)},      // table, trail 7F
      {Bytes("\xA1\x7F\x00\x00", 4), false, Bytes("\x00\x00", 2)},     // neither
      {Bytes("\xFE\xA0\x00\x00", 4), true, Bytes("\xE8\x64", 2)},      // always the table's
      {Bytes("\xFF\xFF\x00\x00", 4), false, Bytes("\x00\x00", 2)},
  };
  for (const Case& c : cases) {
    unsigned char out[8];
    std::memset(out, 0xAA, sizeof out);
    const unsigned int size = sizeof out;
    EXPECT_EQ(GBK2UNI(reinterpret_cast<const unsigned char*>(c.gb.data()), 4, out, &size), c.ok)
        << Hex(c.gb);
    EXPECT_EQ(Hex(Bytes(reinterpret_cast<char*>(out), 2)), Hex(c.unit)) << Hex(c.gb);
  }
  EXPECT_EQ(Employees.size(), kEmployeeRowCount);  // lookups never add rows

  // The platform maps FE A0 to a standard character of its own; the override is what counts.
  Bytes platform;
  if (PlatformConvert(kEncodingGB18030, kEncodingUTF16BE, "\xFE\xA0", platform))
    RecordProperty("platform_FEA0", Hex(platform));
}

TEST(OneCharacter, Utf16ToGb) {
  struct Case {
    Bytes units;
    bool ok;
    Bytes gb;  // the code, then the bytes after it are not looked at
  } cases[] = {
      {Bytes("\x4E\x2D", 2), true, Bytes("\xD6\xD0", 2)},
      {Bytes("\xE8\x10", 2), true, Bytes("\xD7\xFA", 2)},                 // platform or table
      {Bytes("\xE8\x64", 2), true, Bytes("\xFE\xA0", 2)},                 // table on this platform
      {Bytes("\x34\x00", 2), true, Bytes("\x81\x39\xEE\x39", 4)},
      {Bytes("\xD8\x40\xDC\x00", 4), true, Bytes("\x95\x32\x82\x36", 4)},  // surrogate pair
      {Bytes("\xD8\x00\xD8\x00", 4), false, Bytes("\x00\x00", 2)},         // refused pair
      {Bytes("\xDC\x00", 2), false, Bytes("\x00\x00", 2)},                 // lone low surrogate
  };
  for (const Case& c : cases) {
    unsigned char out[8];
    std::memset(out, 0xAA, sizeof out);
    const unsigned int size = sizeof out;
    EXPECT_EQ(UNI2GBK(c.units.data(), static_cast<unsigned int>(c.units.size() / 2), out, &size),
              c.ok)
        << Hex(c.units);
    EXPECT_EQ(Hex(Bytes(reinterpret_cast<char*>(out), c.gb.size())), Hex(c.gb)) << Hex(c.units);
  }
}

TEST(OneCharacter, OutputRoomAndArgumentsAreChecked) {
  // code_convert needs twice the input as room and takes at most 4 bytes.
  char out[8];
  std::memset(out, 0x55, sizeof out);
  EXPECT_EQ(code_convert(kEncodingGB18030, kEncodingUTF16BE, "\xD6\xD0", 2, out, 3), 0);
  EXPECT_EQ(out[0], 0x55);
  EXPECT_EQ(code_convert(kEncodingGB18030, kEncodingUTF16BE, "\xD6\xD0\x00\x00\x00", 5, out, 10),
            0);
  EXPECT_EQ(code_convert("NO-SUCH-ENCODING", kEncodingUTF16BE, "A", 1, out, 2), 0);
  EXPECT_EQ(code_convert(kEncodingGB18030, kEncodingUTF16BE, "\xD6\xD0", 2, out, 4), 1);
  EXPECT_EQ(Hex(Bytes(out, 2)), "4E2D");

  // The table's answer needs 2 bytes; a smaller area is left as it was.
  unsigned char small[2] = {0x55, 0x55};
  const unsigned int one = 1;
  EXPECT_FALSE(GBK2UNI(reinterpret_cast<const unsigned char*>("\x81\x7F\x00\x00"), 4, small, &one));
  EXPECT_FALSE(UNI2GBK("\xE8\x64", 1, small, &one));
  EXPECT_EQ(small[0], 0x55);
  EXPECT_FALSE(UNI2GBK("\x4E\x2D", 3, small, &one));
  EXPECT_FALSE(GBK2UNI(nullptr, 4, small, &one));

  // One table step writes 2 bytes only where there is room for them.
  char gb[2] = {0x55, 0x55};
  unsigned long inLeft = 3, outLeft = 1;
  EXPECT_FALSE(UTF8ToGB18030ManualConvert("\xEE\xA1\xA4", 3, &inLeft, gb, &outLeft));
  EXPECT_EQ(gb[0], 0x55);
  EXPECT_EQ(inLeft, 3u);
  outLeft = 2;
  EXPECT_TRUE(UTF8ToGB18030ManualConvert("\xEE\xA1\xA4", 3, &inLeft, gb, &outLeft));
  EXPECT_EQ(Hex(Bytes(gb, 2)), "FEA0");
  EXPECT_EQ(inLeft, 0u);
  EXPECT_EQ(outLeft, 0u);
  // A value longer than the bytes available is not compared.
  inLeft = 2, outLeft = 2;
  EXPECT_FALSE(UTF8ToGB18030ManualConvert("\xEE\xA1", 2, &inLeft, gb, &outLeft));
}

TEST(OneCharacter, IconvStretchReportsWhatIsLeft) {
  char out[16];
  unsigned long inLeft = 99, outLeft = 99;
  EXPECT_EQ(iconv_code_convert(kEncodingUTF8, kEncodingGB18030, "ab\xFF" "cd", 5, &inLeft, out,
                               sizeof out, &outLeft),
            -1);
  EXPECT_EQ(inLeft, 3u);
  EXPECT_EQ(outLeft, sizeof out - 2);
  EXPECT_EQ(iconv_code_convert(kEncodingUTF8, kEncodingGB18030, "ab", 2, &inLeft, out, sizeof out,
                               &outLeft),
            0);
  EXPECT_EQ(inLeft, 0u);
  inLeft = outLeft = 7;
  EXPECT_EQ(iconv_code_convert("NO-SUCH-ENCODING", kEncodingGB18030, "ab", 2, &inLeft, out,
                               sizeof out, &outLeft),
            -1);
  EXPECT_EQ(inLeft, 7u);  // left as they were
  EXPECT_EQ(outLeft, 7u);
}

// UTF-16 units of a UTF-8 text by the platform.
std::vector<Bytes> Utf16Characters(const Bytes& utf8) {
  Bytes utf16;
  EXPECT_TRUE(PlatformConvert(kEncodingUTF8, kEncodingUTF16BE, utf8, utf16));
  std::vector<Bytes> chars;
  for (std::size_t i = 0; i < utf16.size();) {
    const auto hi = static_cast<unsigned char>(utf16[i]);
    const std::size_t n = hi >= 0xD8 && hi <= 0xDB ? 4 : 2;
    chars.push_back(utf16.substr(i, n));
    i += n;
  }
  return chars;
}

// Characters of a GB18030 text.
std::vector<Bytes> GbCharacters(const Bytes& gb) {
  std::vector<Bytes> chars;
  for (std::size_t i = 0; i < gb.size();) {
    const auto lead = static_cast<unsigned char>(gb[i]);
    std::size_t n = 1;
    if (lead >= 0x81 && i + 1 < gb.size())
      n = static_cast<unsigned char>(gb[i + 1]) >= 0x30 && static_cast<unsigned char>(gb[i + 1]) <= 0x39 ? 4 : 2;
    chars.push_back(gb.substr(i, n));
    i += n;
  }
  return chars;
}

TEST(TextConversion, RoundTrips) {
  const Bytes texts[] = {
      "Transfer 1,234.56 to account 6222",           // ASCII
      "\xE4\xB8\xAD\xE6\x96\x87\xE7\xA1\xAE\xE8\xAE\xA4",  // GB2312 hanzi
      "\xE3\x90\x80\xF0\xA0\x80\x80\xEF\xA4\x80",       // four-byte GB18030 codes
      "a\xEE\xA1\xA4z",                               // U+E864: refused here, in the table
      "\xEE\xA1\xA4\xEE\xA1\xA4",                     // two in a row, nothing between
      "\xE2\x82\xAC" "5 \xEE\xA0\x90\xE4\xB8\xAD",       // euro, U+E810, hanzi
      "",
  };
  for (const Bytes& text : texts) {
    const TextResult gb = ConvertText(text);
    ASSERT_EQ(gb.result, 1) << Hex(text);
    ASSERT_NE(gb.buffer, nullptr);
    ASSERT_LE(gb.length, 2 * text.size());
    // Back character by character: the GB code of each character is its UTF-16 character's.
    const std::vector<Bytes> gbChars = GbCharacters(gb.bytes());
    const std::vector<Bytes> utf16Chars = Utf16Characters(text);
    ASSERT_EQ(gbChars.size(), utf16Chars.size()) << Hex(text) << " -> " << Hex(gb.bytes());
    for (std::size_t i = 0; i < gbChars.size(); ++i) {
      unsigned char cell[4] = {};
      std::memcpy(cell, gbChars[i].data(), gbChars[i].size());
      unsigned char utf16[8] = {};
      const unsigned int room = sizeof utf16;
      ASSERT_TRUE(GBK2UNI(cell, 4, utf16, &room)) << Hex(gbChars[i]);
      EXPECT_EQ(Hex(Bytes(reinterpret_cast<char*>(utf16), utf16Chars[i].size())),
                Hex(utf16Chars[i]));
      unsigned char back[8] = {};
      ASSERT_TRUE(UNI2GBK(utf16Chars[i].data(),
                          static_cast<unsigned int>(utf16Chars[i].size() / 2), back, &room));
      EXPECT_EQ(Hex(Bytes(reinterpret_cast<char*>(back), gbChars[i].size())), Hex(gbChars[i]));
    }
  }
}

TEST(TextConversion, EveryRefusedTableValueContinuesWithItsCode) {
  std::size_t refused = 0;
  for (const auto& row : Employees) {
    const Bytes& utf8 = Utf8Of(row);
    Bytes platform;
    if (PlatformConvert(kEncodingUTF8, kEncodingGB18030, utf8, platform)) continue;
    ++refused;
    const TextResult r = ConvertText("<" + utf8 + ">");
    ASSERT_EQ(r.result, 1) << Hex(utf8);
    EXPECT_EQ(r.bytes(), "<" + row.first + ">") << Hex(utf8);
    EXPECT_EQ(r.length, 4u);
  }
  RecordProperty("refused_table_values", static_cast<int>(refused));
  EXPECT_GE(refused, 1u) << "this platform refuses no table value: the fallback is not exercised";
}

TEST(TextConversion, Failures) {
  // A refused sequence no row holds: the length counts what came before it.
  TextResult r = ConvertText("ab\xE4\xB8\xAD\xFF" "cd");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.length, 4u);
  EXPECT_EQ(Hex(r.bytes()), "6162D6D0");
  ASSERT_NE(r.buffer, nullptr);

  // After a table step too.
  r = ConvertText("\xEE\xA1\xA4\xC0\x80");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(Hex(r.bytes()), "FEA0");

  // An incomplete sequence at the end.
  r = ConvertText("ab\xE4\xB8");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.length, 2u);

  // An encoding the platform cannot open converts nothing, not even through the table.
  r = ConvertText("\xEE\xA1\xA4", "NO-SUCH-ENCODING", kEncodingGB18030);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.length, 0u);

  unsigned long length = 5;
  EXPECT_EQ(code_convertWithManualConvert(kEncodingUTF8, kEncodingGB18030, "a", 1, nullptr,
                                          &length),
            -1);
}

TEST(TextConversion, EmptyText) {
  const TextResult r = ConvertText("");
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.length, 0u);
  EXPECT_NE(r.buffer, nullptr);
}

TEST(TextConversion, ConcurrentCallers) {
  const Bytes text = "\xE4\xB8\xAD\xEE\xA1\xA4x\xF0\xA0\x80\x80";
  const Bytes expected = ConvertText(text).bytes();
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (ConvertText(text).bytes() != expected) ++failures[t];
        unsigned char out[8] = {};
        const unsigned int room = sizeof out;
        if (!UNI2GBK("\xE8\x64", 1, out, &room) || out[0] != 0xFE) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
