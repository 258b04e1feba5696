// libW5Token_RNB as a whole. The library is assembled from the static parts of token/ (and of
// src/sm and lib/); this unit names what must exist from the moment it is loaded, before any
// caller reaches it.
#include "textglyph/LoadFontMap.h"

namespace {

// The display font is taken while the library is loaded (FontLib.map of the installation
// directory), so the font instance is part of the library whether or not a caller uses it yet.
[[gnu::used]] const CLoadFontMap* const g_fontReadAtLoad = &mapLoad;

}  // namespace
