// The display, button and font family: the button poll and its end command, the font group
// count, font mode and font capability, and the glyph uploads of a text the key shows; and the
// `confirm` control command, which puts a confirmation on the key without a command asking for
// it (for tests of the PIN pad alone).
#ifndef SIMKEY_ENGINE_DISPLAY_COMMANDS_H
#define SIMKEY_ENGINE_DISPLAY_COMMANDS_H

#include <string>

#include "engine.h"

namespace simkey {

// "[op=N] [text=UTF-8] [code=gb18030|utf16be]": a confirmation of operation N (default 4) waits
// for the button, showing the text (none: the display stays dark) in that code (default
// GB18030). Its effect at OK answers ConfirmedStatus, at a wrong PIN 63Cx with the user PIN's
// tries left. Returns the 9001 answer a command would have given (the text when the host sends
// the glyphs). Throws Error for a bad spec or when a confirmation is already pending.
Reply StartConfirmation(KeyContext& k, const std::string& spec);

}  // namespace simkey

#endif
