// The installed font file: read at load from the installation directory, its glyphs compared
// with the Unifont bitmaps they were drawn from, and the loader on short, empty, missing and
// odd files. Runs isolated: the installation directory is the staged one, writable.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KavroPaths.h"
#include "textglyph/GlyphDots.h"
#include "textglyph/GlyphLookup.h"
#include "textglyph/LoadFontMap.h"
#include "test_time.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Gives the whole file as bytes, or an empty vector when the file cannot be opened.
Bytes ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const char* path, const unsigned char* data, std::size_t length) {
  // Removing first replaces a FIFO or empty directory left at the path, so the write never opens a
  // FIFO, which would block with no reader.
  std::remove(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
  // An ASSERT in a void helper returns only from the helper, so the calling test goes on after a
  // failed write.
  ASSERT_TRUE(out.good()) << path;
}

// The Unifont glyph of a code point as "<hex digits>", or empty.
std::string UnifontBits(std::uint32_t codePoint) {
  char key[16];
  // The key is the Unifont line prefix, e.g. 0x41 gives "0041:"; code points above FFFF give five
  // or more digits.
  std::snprintf(key, sizeof key, "%04X:", codePoint);
  std::ifstream hex(RNB_UNIFONT_HEX);
  for (std::string line; std::getline(hex, line);)
    if (line.compare(0, std::strlen(key), key) == 0) return line.substr(std::strlen(key));
  // Empty when no line has the key, as for a private-use point Unifont does not draw.
  return {};
}

// The character a GB18030 code stands for, by the platform's converter.
std::uint32_t CodePointOf(const unsigned char* code, std::size_t length) {
  iconv_t cd = iconv_open("UCS-4BE", "GB18030");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  char in[4];
  // in holds four bytes, so length must be at most 4.
  std::memcpy(in, code, length);
  unsigned char out[4] = {};
  char* inPos = in;
  char* outPos = reinterpret_cast<char*>(out);
  std::size_t inLeft = length, outLeft = sizeof out;
  const bool ok = iconv(cd, &inPos, &inLeft, &outPos, &outLeft) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  // UCS-4BE puts the code point big-endian in four bytes, e.g. D6 D0 gives 00 00 4E 2D, so 0x4E2D;
  // 0 when the converter refuses.
  return ok ? (std::uint32_t{out[0]} << 24 | std::uint32_t{out[1]} << 16 |
               std::uint32_t{out[2]} << 8 | out[3])
            : 0;
}

// installed_ holds the font file as it was before any test, read once per suite; TearDown writes
// it back after each test, since several tests replace or remove the file.
class FontFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installed_ = new Bytes(ReadFile(KavroPaths::kFontFile));
  }
  static void TearDownTestSuite() {
    delete installed_;
    installed_ = nullptr;
  }
  // Puts the installed font back after a test replaced it.
  void TearDown() override {
    // Writing the font back works even after a test left nothing, a FIFO or a directory at the
    // path.
    std::remove(KavroPaths::kFontFile);
    WriteFile(KavroPaths::kFontFile, installed_->data(), installed_->size());
  }
  static Bytes* installed_;
};
Bytes* FontFile::installed_ = nullptr;

TEST_F(FontFile, LoadedWithTheLibraryFromTheInstallationDirectory) {
  ASSERT_EQ(mapLoad.GetLength(), kSignFontLength);
  ASSERT_NE(mapLoad.GetData(), nullptr);
  // What the build generated is what was installed and loaded.
  const Bytes generated = ReadFile(RNB_FONTLIB_FILE);
  ASSERT_EQ(generated.size(), kSignFontLength);
  EXPECT_EQ(0, std::memcmp(generated.data(), mapLoad.GetData(), generated.size()));
  // The installed file on disk must also equal the generated one byte for byte.
  EXPECT_EQ(*installed_, generated);
}

TEST_F(FontFile, GlyphsAreUnifontsBitmaps) {
  struct Case {
    Bytes code;
    const char* what;
  } cases[] = {
      {{0xD6, 0xD0, 0x00, 0x00}, "hanzi of row 3"},
      {{0xB0, 0xA1, 0x00, 0x00}, "first hanzi"},
      {{0x00, 0x41, 0xFF, 0xFF}, "A in the UCS-2 row (narrow)"},
      {{0x04, 0x14, 0xFF, 0xFF}, "Cyrillic in the UCS-2 row"},
      {{0xA1, 0xEF, 0x00, 0x00}, "symbol of row 0"},
      {{0x81, 0x40, 0x00, 0x00}, "row 4"},
      {{0xFE, 0x9F, 0x00, 0x00}, "row 7, a CJK extension A character"},
      {{0x84, 0x30, 0x81, 0x31}, "first of row 13"},
      {{0x81, 0x39, 0xEE, 0x39}, "first of row 14"},
      {{0x82, 0x35, 0x87, 0x38}, "last glyph of the file"},
      {{0xAA, 0xA1, 0x00, 0x00}, "private use: no Unifont glyph, blank"},
  };
  // Counts cases checked against a Unifont bitmap: every case but the private-use one, which has
  // none.
  std::size_t drawn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char glyph[kSignGlyphSize];
    ASSERT_TRUE(GetDotMatrixSign(c.code.data(), mapLoad.GetData(), mapLoad.GetLength(), glyph));
    std::uint32_t codePoint = 0;
    // Bytes 2 and 3 set to FF FF mark the UCS-2 form, whose first two bytes are the code point
    // itself, e.g. 00 41 FF FF gives 0x41.
    if (c.code[2] == 0xFF && c.code[3] == 0xFF)
      codePoint = std::uint32_t{c.code[0]} << 8 | c.code[1];
    else
      codePoint = CodePointOf(c.code.data(), c.code[1] >= 0x30 && c.code[1] <= 0x39 ? 4 : 2);
    const std::string bits = UnifontBits(codePoint);
    if (bits.empty()) {
      // A character Unifont lacks must come out as a glyph of all-zero bytes.
      EXPECT_EQ(Bytes(glyph, glyph + sizeof glyph), Bytes(kSignGlyphSize, 0));
      continue;
    }
    // Each hex digit holds four dots, so a row of 2 digits is 8 columns and a row of 4 is 16; no
    // other width is expected.
    const int columns = static_cast<int>(bits.size() / kFontSourceRows * 4);
    ASSERT_TRUE(columns == 8 || columns == 16) << bits;
    for (int row = 0; row < kGlyphRows; ++row) {
      for (int column = 0; column < kGlyphColumns; ++column) {
        // The Unifont bitmap sits at FontSourceLeft(columns) and kFontSourceTop inside the glyph;
        // every dot outside it must be clear.
        const int sx = column - FontSourceLeft(columns), sy = row - kFontSourceTop;
        bool expected = false;
        if (sx >= 0 && sx < columns && sy >= 0 && sy < kFontSourceRows) {
          // The digit is found by row and column, and its top bit is the leftmost dot: with 16
          // columns, sy 2 and sx 5 read digit 9 at bit 2.
          const int digit = std::stoi(bits.substr(sy * columns / 4 + sx / 4, 1), nullptr, 16);
          expected = (digit >> (3 - sx % 4)) & 1;
        }
        // The first wrong dot stops this case and prints the glyph as text art.
        ASSERT_EQ(GlyphDot(glyph, column, row), expected)
            << "dot " << column << "," << row << "\n" << GlyphTextArt(glyph, 1);
      }
    }
    ++drawn;
  }
  EXPECT_EQ(drawn, std::size(cases) - 1);
}

TEST_F(FontFile, ShortAndMissingFiles) {
  const unsigned char hanzi[4] = {0xB0, 0xA1, 0, 0};
  const unsigned char last[4] = {0x82, 0x35, 0x87, 0x38};
  const unsigned char ucsA[4] = {0x00, 0x41, 0xFF, 0xFF};
  // Each case writes only the first length bytes of the installed font; 3077759 is one byte short
  // of the whole file.
  struct Case {
    std::size_t length;
    bool hanziFound, lastFound, ucsAFound;
  } cases[] = {
      {903328, true, false, false},
      {3077759, true, false, true},  // one byte short loses the last glyph only
      {96, false, false, false},
      {8192 - 8, false, false, false},  // the 16 zero bytes behind it cross a page boundary
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    WriteFile(KavroPaths::kFontFile, installed_->data(), c.length);
    const CLoadFontMap font;
    ASSERT_EQ(font.GetLength(), c.length);
    ASSERT_EQ(0, std::memcmp(font.GetData(), installed_->data(), c.length));
    const unsigned char zeros[16] = {};
    // The loader must keep exactly length bytes and follow them with 16 zero bytes.
    EXPECT_EQ(0, std::memcmp(font.GetData() + c.length, zeros, sizeof(zeros)));
    unsigned char glyph[kSignGlyphSize];
    EXPECT_EQ(GetDotMatrixSign(hanzi, font.GetData(), font.GetLength(), glyph), c.hanziFound);
    EXPECT_EQ(GetDotMatrixSign(last, font.GetData(), font.GetLength(), glyph), c.lastFound);
    EXPECT_EQ(GetDotMatrixSign(ucsA, font.GetData(), font.GetLength(), glyph), c.ucsAFound);
  }

  // An empty file gives length 0 but a non-null data pointer, while a missing file gives a null
  // one.
  WriteFile(KavroPaths::kFontFile, installed_->data(), 0);
  {
    const CLoadFontMap empty;
    EXPECT_EQ(empty.GetLength(), 0u);
    EXPECT_NE(empty.GetData(), nullptr);
  }
  ASSERT_EQ(std::remove(KavroPaths::kFontFile), 0);
  {
    const CLoadFontMap missing;
    EXPECT_EQ(missing.GetLength(), 0u);
    EXPECT_EQ(missing.GetData(), nullptr);
  }
  // A FIFO in the file's place neither stalls the load nor counts as a font.
  ASSERT_EQ(mkfifo(KavroPaths::kFontFile, 0644), 0);
  {
    // A FIFO with no writer could block an open for reading, so the load is timed against a
    // stretched bound.
    const auto start = std::chrono::steady_clock::now();
    const CLoadFontMap fifo;
    EXPECT_EQ(fifo.GetLength(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, rnbtest::Scaled(std::chrono::seconds(30)));
  }
  ASSERT_EQ(std::remove(KavroPaths::kFontFile), 0);
  ASSERT_EQ(mkdir(KavroPaths::kFontFile, 0755), 0);
  {
    const CLoadFontMap directory;
    EXPECT_EQ(directory.GetLength(), 0u);
  }
  // The directory is removed so TearDown can write the font back in its place.
  ASSERT_EQ(rmdir(KavroPaths::kFontFile), 0);
}

TEST_F(FontFile, NeighbourGroupsFromAFontFile) {
  // A 32-byte font whose glyphs carry their numbers, read from a file.
  Bytes matrix(kSignFontLength / 3);
  // Each 32-byte glyph starts with its own glyph number, big-endian in two bytes, so the test can
  // tell which glyph was read.
  for (std::size_t i = 0; i < matrix.size(); i += kMatrixGlyphSize) {
    const std::size_t n = i / kMatrixGlyphSize;
    matrix[i] = static_cast<unsigned char>(n >> 8);
    matrix[i + 1] = static_cast<unsigned char>(n);
  }
  const char path[] = "/tmp/matrix-font.bin";
  // The file keeps row 12 up to 34 glyphs, index 0 through 33: the glyph of "A" at index 33 is
  // whole, and "B" at 34 lies beyond the end.
  const std::size_t shortLength = GlyphRegionOffset(12, kMatrixGlyphSize) + 34 * 32;
  WriteFile(path, matrix.data(), shortLength);
  const unsigned char text[] = {0x00, 0x41, 0xFF, 0xFF};
  // Room for a group of 2 entries of 40 bytes each, "A" and the character after it.
  Bytes fromFile(2 * 40), fromImage(2 * 40);
  unsigned int fileLength = 80, imageLength = 80;
  // Reading the font from the file must give the same entries as the same bytes held in memory.
  ASSERT_TRUE(CommGetMatrix_FromFontExt(text, 4, path, 2, false, fromFile.data(), &fileLength));
  ASSERT_TRUE(CommGetMatrix(text, 4, matrix.data(), static_cast<unsigned int>(shortLength), 2,
                            false, fromImage.data(), &imageLength));
  EXPECT_EQ(fileLength, 80u);
  EXPECT_EQ(fromFile, fromImage);
  // Glyph number of "A": the region's first glyph plus 33; bytes 8 and 9 are the start of the
  // first entry's glyph.
  const std::size_t a = GlyphRegionOffset(12, kMatrixGlyphSize) / 32 + 33;
  EXPECT_EQ(fromFile[8], static_cast<unsigned char>(a >> 8));
  EXPECT_EQ(fromFile[9], static_cast<unsigned char>(a));
  EXPECT_EQ(Bytes(fromFile.begin() + 48, fromFile.end()), Bytes(32, 0));  // "B" is cut off
  EXPECT_FALSE(CommGetMatrix_FromFontExt(text, 4, "/tmp/no-such-font", 2, false,
                                         fromFile.data(), &fileLength));
  std::remove(path);
}

}  // namespace
