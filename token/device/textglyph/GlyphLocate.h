// The row and glyph index of a character cell, shared by the lookups and the record builders.
#ifndef TEXTGLYPH_GLYPHLOCATE_H
#define TEXTGLYPH_GLYPHLOCATE_H

#include <optional>

#include "textglyph/GlyphLookup.h"

namespace textglyph_detail {

struct GlyphPlace {
  int row;
  unsigned int index;  // below GlyphRowSize(row)
};

// Nothing for a cell without a row (see GetFontSignAddr).
std::optional<GlyphPlace> LocateGlyph(const unsigned char* code);

}  // namespace textglyph_detail

#endif
