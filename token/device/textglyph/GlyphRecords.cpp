// Glyph records of whole display texts: the sign records the key's display takes and the
// neighbour groups of the 32-byte font.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "GlyphLocate.h"
#include "unix/krwunix.fd.h"
#include "textglyph/GlyphLookup.h"
#include "textglyph/TextConvert.h"

namespace {

// Every text cell, and every code in a record, takes four bytes.
constexpr unsigned int kCellSize = 4;

// It holds a cell's GB18030 form, as LocateGlyph reads it, and its UTF-16BE form, as the records
// carry it.
struct CellCodes {
  unsigned char gb[4];
  unsigned char utf16[4];
};

bool IsUcs2Form(const unsigned char* cell) { return cell[2] == 0xFF && cell[3] == 0xFF; }

// UTF-16BE form of a GB18030 cell: one unit followed by 00 00, or a surrogate pair.
void Utf16Of(const unsigned char* gb, unsigned char utf16[4]) {
  // Eight bytes give room for the conversion of the whole four-byte cell; only the first four are
  // kept.
  unsigned char converted[2 * kCellSize] = {};
  const unsigned int room = sizeof converted;
  GBK2UNI(gb, kCellSize, converted, &room);  // on failure the codes stay 0
  std::memcpy(utf16, converted, 4);
}

// Both forms of a text cell; a cell in the UCS-2 form stands for itself in both.
CellCodes CodesOf(const unsigned char* cell, bool fromUtf16) {
  CellCodes codes{};
  if (IsUcs2Form(cell)) {
    std::memcpy(codes.gb, cell, 4);
    std::memcpy(codes.utf16, cell, 4);
  } else if (fromUtf16) {
    std::memcpy(codes.utf16, cell, 4);
    unsigned char converted[2 * kCellSize] = {};
    const unsigned int room = sizeof converted;
    // Bytes 2-3 at 00 00 mean one UTF-16 unit; anything else is taken as a surrogate pair.
    const unsigned int units = cell[2] == 0 && cell[3] == 0 ? 1 : 2;
    UNI2GBK(cell, units, converted, &room);  // on failure the codes stay 0
    std::memcpy(codes.gb, converted, 4);
  } else {
    std::memcpy(codes.gb, cell, 4);
    Utf16Of(cell, codes.utf16);
  }
  return codes;
}

// Reads the glyph at a byte position of a font; false when it does not lie wholly inside.
using GlyphSource = std::function<bool(std::uint64_t position, unsigned char* out)>;

GlyphSource ImageSource(const unsigned char* font, unsigned int fontLength,
                        unsigned int glyphSize) {
  // The pointer and sizes are captured by value. The bound check runs in 64 bits, so a position
  // near the top of the range cannot wrap past fontLength.
  return [=](std::uint64_t position, unsigned char* out) {
    if (!font || position + glyphSize > fontLength) return false;
    std::memcpy(out, font + position, glyphSize);
    return true;
  };
}

// A font file opened for reading glyphs; not usable when it is not a regular file.
class FontFile {
 public:
  // The file's size is taken once here, and Read refuses anything beyond it. A path that is not a
  // regular file leaves the object not ok.
  explicit FontFile(const char* path) : fd_(path ? open(path, O_RDONLY | O_CLOEXEC) : -1) {
    struct stat st;
    if (fd_.valid() && fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode))
      size_ = static_cast<std::uint64_t>(st.st_size);
    else
      fd_.reset();
  }

  bool ok() const { return fd_.valid(); }
  // pread leaves the file offset alone. Short reads continue, EINTR is retried, and an end of file
  // before length bytes counts as failure.
  bool Read(std::uint64_t position, unsigned char* out, unsigned int length) const {
    if (position + length > size_) return false;
    unsigned int done = 0;
    while (done < length) {
      const ssize_t n =
          pread(fd_.get(), out + done, length - done, static_cast<off_t>(position + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<unsigned int>(n);
    }
    return true;
  }

 private:
  KRW::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

bool ValidText(const unsigned char* text, unsigned int textLength, const unsigned char* out,
               const unsigned int* outLength) {
  // text may be null only for an empty text, and the length must be a whole number of cells.
  return out && outLength && (text || textLength == 0) && textLength % kCellSize == 0;
}

bool Deliver(const std::vector<unsigned char>& records, unsigned char* out,
             unsigned int* outLength) {
  // When the records do not fit, nothing is written and *outLength is left as it was.
  if (records.size() > *outLength) return false;
  if (!records.empty()) std::memcpy(out, records.data(), records.size());
  *outLength = static_cast<unsigned int>(records.size());
  return true;
}

void Append(std::vector<unsigned char>& records, const unsigned char* bytes, std::size_t n) {
  records.insert(records.end(), bytes, bytes + n);
}

bool MatrixGroups(const unsigned char* text, unsigned int textLength, const GlyphSource& font,
                  unsigned int groupCount, bool fromUtf16, unsigned char* out,
                  unsigned int* outLength) {
  // Each cell yields exactly groupCount entries, so the whole output size is known and checked
  // before any conversion.
  if (!ValidText(text, textLength, out, outLength) || groupCount == 0) return false;
  const std::uint64_t needed =
      std::uint64_t{textLength / kCellSize} * groupCount * kMatrixEntrySize;
  if (needed > *outLength) return false;

  static constexpr unsigned char kPadding[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<unsigned char> records;
  records.reserve(static_cast<std::size_t>(needed));
  for (unsigned int at = 0; at < textLength; at += kCellSize) {
    const CellCodes codes = CodesOf(text + at, fromUtf16);
    const auto place = textglyph_detail::LocateGlyph(codes.gb);
    unsigned int written = 0;
    // A cell without a glyph gets one entry with its own codes and a blank glyph, followed by
    // padding entries.
    if (!place) {
      Append(records, codes.gb, 4);
      Append(records, codes.utf16, 4);
      records.insert(records.end(), kMatrixGlyphSize, 0);
      written = 1;
    } else {
      const unsigned int rowSize = GlyphRowSize(place->row);
      unsigned int first = place->index;
      // The group starts at the cell's own glyph and runs on through its row. Near the row's end
      // it is moved back so it ends at the last glyph: rowSize 100, groupCount 5 and index 98 give
      // glyphs 95-99, and a row of 3 gives glyphs 0-2 followed by two padding entries.
      if (rowSize - first < groupCount) first = rowSize > groupCount ? rowSize - groupCount : 0;
      for (unsigned int index = first; index < rowSize && written < groupCount;
           ++index, ++written) {
        CellCodes entry{};
        GlyphCodeAt(place->row, index, entry.gb);
        // A Unicode row's code is its own UTF-16 form.
        if (GlyphRowKindOf(place->row) == GlyphRowKind::kUnicode)
          std::memcpy(entry.utf16, entry.gb, 4);
        else
          Utf16Of(entry.gb, entry.utf16);
        unsigned char glyph[kMatrixGlyphSize] = {};
        if (!font(GlyphRegionOffset(place->row, kMatrixGlyphSize) +
                      std::uint64_t{index} * kMatrixGlyphSize,
                  glyph))
          std::memset(glyph, 0, sizeof glyph);  // a glyph outside the font stays blank
        Append(records, entry.gb, 4);
        Append(records, entry.utf16, 4);
        Append(records, glyph, sizeof glyph);
      }
    }
    // Padding entries have FF in both code fields and a zero glyph.
    for (; written < groupCount; ++written) {
      Append(records, kPadding, sizeof kPadding);
      records.insert(records.end(), kMatrixGlyphSize, 0);
    }
  }
  return Deliver(records, out, outLength);
}

}  // namespace

bool IsFontInRange(const unsigned char* code, bool fromUtf16) {
  if (!code) return false;
  // A UTF-16 cell is turned into its GB form first, since LocateGlyph only reads that form.
  const CellCodes codes = fromUtf16 ? CodesOf(code, true) : CellCodes{};
  return textglyph_detail::LocateGlyph(fromUtf16 ? codes.gb : code).has_value();
}

bool CommGetMatrixWithSign(const unsigned char* text, unsigned int textLength,
                           const unsigned char* font, unsigned int fontLength, bool fromUtf16,
                           unsigned char* out, unsigned int* outLength) {
  // Records here vary in length: both codes come first, then either the sign glyph or FF FF FF FF
  // when the cell has no glyph.
  if (!ValidText(text, textLength, out, outLength)) return false;
  static constexpr unsigned char kNoGlyph[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  const GlyphSource source = ImageSource(font, fontLength, kSignGlyphSize);
  std::vector<unsigned char> records;
  for (unsigned int at = 0; at < textLength; at += kCellSize) {
    const CellCodes codes = CodesOf(text + at, fromUtf16);
    Append(records, codes.gb, 4);
    Append(records, codes.utf16, 4);
    const auto place = textglyph_detail::LocateGlyph(codes.gb);
    if (!place) {
      Append(records, kNoGlyph, sizeof kNoGlyph);
      continue;
    }
    unsigned char glyph[kSignGlyphSize] = {};
    if (!source(GlyphRegionOffset(place->row) + std::uint64_t{place->index} * kSignGlyphSize,
                glyph))
      std::memset(glyph, 0, sizeof glyph);  // a glyph outside the font is sent as zeros
    Append(records, glyph, sizeof glyph);
    // The loop stops as soon as the records outgrow the caller's room, before the rest of the text
    // is converted.
    if (records.size() > *outLength) return false;
  }
  return Deliver(records, out, outLength);
}

bool CommGetMatrix(const unsigned char* text, unsigned int textLength, const unsigned char* font,
                   unsigned int fontLength, unsigned int groupCount, bool fromUtf16,
                   unsigned char* out, unsigned int* outLength) {
  // The glyphs are read from a font image in memory.
  return MatrixGroups(text, textLength, ImageSource(font, fontLength, kMatrixGlyphSize),
                      groupCount, fromUtf16, out, outLength);
}

bool CommGetMatrix_FromFontExt(const unsigned char* text, unsigned int textLength,
                               const char* fontPath, unsigned int groupCount, bool fromUtf16,
                               unsigned char* out, unsigned int* outLength) {
  // The file is opened for this call alone. The lambda holds it by reference, which stays valid
  // because file outlives the call to MatrixGroups.
  const FontFile file(fontPath);
  if (!file.ok()) return false;
  const GlyphSource source = [&file](std::uint64_t position, unsigned char* glyph) {
    return file.Read(position, glyph, kMatrixGlyphSize);
  };
  return MatrixGroups(text, textLength, source, groupCount, fromUtf16, out, outLength);
}
