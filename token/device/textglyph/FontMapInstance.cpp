// The token library's font, read from the installation directory while the library is loaded.
#include "textglyph/LoadFontMap.h"

CLoadFontMap mapLoad;
