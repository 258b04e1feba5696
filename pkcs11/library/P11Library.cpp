// libW5P11_RNB: the library's code is the static library rnb_p11, linked in whole; this file
// holds what runs when the library is unloaded.
#include "KavroP11.h"
#include "ObjectList.h"

namespace {

// The library's own finder gives back its template copy.
[[gnu::destructor]] void P11_library_unload() { OBJECT_FindObjectsFinal(&P11::g_ObjectFinder); }

}  // namespace
