// The key's buttons as a test scripts them. A test arms presses on a key by name, before or
// after the plug, the way it arms faults: each press ends one confirmation, after the key has
// answered `after` polls with "still waiting". With nothing armed the user presses OK at the
// first poll.
//
//   ok | cancel | timeout | wrong-pin | sw=XXXX | unplug   [after=N] [pin=DIGITS]
//   show text=TEXT [code=gb18030|utf16be]                   [after=N]
//
// ok: the confirmed operation takes effect; cancel: 900C; timeout: the key's own time-out, 900F;
// wrong-pin: the PIN typed on the key's keypad (or the PIN under confirmation) is taken as
// wrong, and the family answers its verdict; sw=XXXX: the poll is answered XXXX and the
// confirmation ends without effect; unplug: the key is pulled out at that poll. pin= is what the
// user types on the key's own keypad, for the families that take a PIN there (a change types
// OLD/NEW). show: the key puts
// a new text on its display at that poll (UTF-8 without blanks, in the confirmation's code unless
// code= says otherwise) and answers "still waiting" with it; the confirmation goes on.
#ifndef SIMKEY_ENGINE_BUTTONS_H
#define SIMKEY_ENGINE_BUTTONS_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simkey/types.h"

namespace simkey {

struct ButtonPress {
  enum class Kind { Ok, Cancel, Timeout, WrongPin, Status, Unplug, Show };
  Kind kind = Kind::Ok;
  std::uint16_t sw = 0;     // Kind::Status
  int after = 0;            // polls answered "still waiting" first
  std::optional<std::string> pin;  // typed on the key's keypad
  std::string text;                // Kind::Show: the new text (UTF-8)
  std::optional<CellCode> code;    // Kind::Show: its code, else the confirmation's

  // "ok after=2 pin=1234"; throws Error.
  static ButtonPress Parse(const std::string& spec);
  std::string Format() const;
};

class ButtonScript {
 public:
  void Arm(const std::string& spec);  // throws Error
  void Clear();
  std::vector<std::string> List() const;

  // One poll of a pending confirmation: nothing while the next press waits for more polls
  // (the key answers "still waiting"), else the press, taken off the script. An empty script
  // gives OK at once.
  std::optional<ButtonPress> Poll();

 private:
  mutable std::mutex mutex_;
  std::deque<ButtonPress> presses_;
  int polls_ = 0;  // polls the front press has waited so far
};

}  // namespace simkey

#endif
