// What a key connection left on the key's session that its later commands rely on, so that a
// connection set aside while others are served finds it again when it carries on: the file it
// selected (the last SELECT the key accepted from it), the display's font mode (FC E1 04 m 00:
// whether the key asks the host for the glyphs of the text a bank signing shows) and the
// display's language and data code (F0 FE 00 01 and F0 FE 00 02, how the key reads that text),
// each the last such command the key accepted (90 00) from this connection: another's meanwhile
// may have changed it.
//
// The rest of what the key keeps for its session from one command to the next is never left
// across a turn: a challenge, a security environment, a certificate read in pieces (FC B8 02 after
// FC B8 01) and a wait for the button or keypad are used by the commands right after them, which
// begin no new step, so that no other connection is served in between (CThreadDevSocket.h).
//
// Used only by its key's thread.
#ifndef ZIZEWATCH_SESSION_RESUME_H
#define ZIZEWATCH_SESSION_RESUME_H

#include <array>
#include <cstdint>
#include <vector>

class CSessionResume {
 public:
  // Notes a command the key answered with reply: kept when it sets what a later command relies on
  // and the key accepted it.
  void Note(const std::uint8_t* command, std::uint32_t length, const std::uint8_t* reply,
            std::uint32_t replyLength);
  bool Empty() const;
  // The commands that make it again, the selection first.
  std::vector<std::vector<std::uint8_t>> Commands() const;

 private:
  enum Kind { kSelection, kFontMode, kLanguage, kDataCode, kKinds };
  std::array<std::vector<std::uint8_t>, kKinds> m_last;
};

#endif
