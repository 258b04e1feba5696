// When a key waits for its button or its keypad, as the key's command set defines it: which
// commands leave it waiting (the key answers 90 01), which belong to that wait, what ends it, and
// what takes the operation's result once it has ended. One table, read by the key thread (turns
// and their charging, the end of a wait nobody is left to end), by the PIN rights (a verdict the
// key gives at the poll) and by their tests.
//
// A wait begins with a command of the table answered 90 01 (any other command answered 90 01 is
// taken as one too: the key waits, whatever asked it to). While it lasts only its own commands
// reach the key:
// - a wait for the button (PIN verification, change or set, initialisation, key-pair deletion,
//   bank signing): the poll FD 00 00 00 00 and the keypad's coordinate poll EB 1E 01 E4 04, which
//   end it with any answer but 90 01 (the verdict, 90 0C cancelled, 90 0F the key's own time-out,
//   69 85 nothing waits); the glyphs of the display text FC E1 03 (90 00 more, 90 01 complete) and
//   the notice FD 00 00 DA 00, which end nothing;
// - a keypad entry (EB 1E 01 E8 00, the key takes a PIN on its own keypad): the second entry of a
//   change EB 1E 02 E8 00, and the keypad operation that takes what was typed (84 20 00 00 00,
//   84 24 00 00 00, E0 F0 00 00 00), whose 90 01 makes the same wait one for the button;
// - both: the end command FD 09 1B 00 00, which ends it without its effect (90 00).
// A command outside the wait that the key refuses (69 85 while it waits), or one the daemon
// answers itself (the card-file cache, its own class, a refusal of the rights), changes nothing
// of it: only the key's answer to a command of the wait, the end command and the key's removal
// end a wait. What is not known to be over is ended with the end command before anyone else's
// command.
//
// Once the key has given a verdict, the operation's next command takes it: the PIN's tries
// counter 10 F6 00 10 04 after a verification or a change, the signature E0 2A EE 9A 00 after a
// bank signing, the deletion E0 2A E0 4B 00 after one key's. Before a PIN command the token
// library reads that counter, key 27's public key and a challenge: the first read and the
// command are one step. A verification after a refusal for want of the PIN (69 82) is the
// token library's re-check of its cached PIN: the refused command is sent again after it.
//
// Used only by a key's thread (and the rights it drives): nothing here is guarded.
#ifndef ZIZEWATCH_KEY_WAITS_H
#define ZIZEWATCH_KEY_WAITS_H

#include <cstddef>
#include <cstdint>

namespace ZizeWaits {

// A command by its first bytes under a mask, and by its length when that is given.
struct Pattern {
  std::uint8_t count = 0;  // bytes compared; 0: none (matches nothing)
  std::uint8_t bytes[8] = {};
  std::uint8_t mask[8] = {};
  std::uint16_t length = 0;  // the command's exact length; 0: any
  bool Matches(const std::uint8_t* command, std::uint32_t size) const;
};

// What the key waits for.
enum class Kind {
  kButton,  // its button (or the PIN typed on its keypad, confirmed there): polled
  kKeypad,  // a PIN typed on its keypad, taken by the keypad operation that follows
};

// A command of the key's that leaves it waiting.
struct Row {
  const char* name;
  Pattern begins;
  Kind kind;
  Pattern result;  // the command that takes the operation's result once the wait ended
  bool verification = false;  // a user PIN verification (a re-check of a cached PIN is one)
};

// What a command is to a wait of a kind.
enum class Role {
  kOutside,   // not the wait's: the key refuses it while it waits
  kPoll,      // ends the wait with any answer but 90 01
  kGoesOn,    // the wait goes on whatever the key answers (glyphs, a notice, a second entry)
  kTakesPin,  // a keypad operation: 90 01 makes the wait one for the button of its own row
  kEnd,       // the end command: 90 00 ends the wait without its effect
};

// A command that belongs to waits of one or both kinds.
struct Member {
  const char* name;
  Pattern command;
  Role role;
  bool button;  // belongs to a wait for the button
  bool keypad;  // belongs to a keypad entry
};

// The tables.
const Row* Rows(std::size_t* count);
const Member* Members(std::size_t* count);
// The steps before a PIN command that are one step with the first of them: the tries read, key
// 27's public key, the challenge, the keypad entry.
const Pattern* PinPreparation(std::size_t* count);

// The row of a command the key answered 90 01: its own, or the last row (any other command).
const Row& RowOf(const std::uint8_t* command, std::uint32_t length);
// What a command is to a wait of that kind.
Role RoleIn(Kind kind, const std::uint8_t* command, std::uint32_t length);
// Whether a command is the one that begins a PIN operation's preparation (the tries read), and
// one of its further steps.
bool BeginsPinPreparation(const std::uint8_t* command, std::uint32_t length);
bool PreparesPinCommand(const std::uint8_t* command, std::uint32_t length);

// What the key's answer to a command did to the wait of its connection.
enum class Step {
  kNone,      // no wait before or after
  kBegins,    // the key waits now: a new wait (another one, unended, is replaced)
  kGoesOn,    // a command of the wait; the key still waits
  kBecomes,   // a keypad operation took the typed PIN: the key now waits for its button
  kEnded,     // the wait is over
  kUnchanged, // the wait goes on: a command outside it, refused by the key or never sent to it
};

// How the key answered a command: its status word, or none (the daemon answered itself, or the
// key could not be reached).
struct Answer {
  bool fromKey = false;  // the key answered with a status word
  std::uint16_t sw = 0;
  bool keyGone = false;  // the key could not be reached: it left, and its wait with it
};

// The wait of one key, followed command by command.
class CKeyWait {
 public:
  struct Outcome {
    Step step = Step::kNone;
    const Row* row = nullptr;  // the wait's row (for kEnded, the wait that ended)
    bool confirmed = false;    // kEnded: the key took the operation (its verdict at the poll)
  };

  Outcome Follow(const std::uint8_t* command, std::uint32_t length, const Answer& answer);
  // The daemon ended the wait (the end command sent) or the connection that had it is gone.
  void Forget() { m_row = nullptr; }
  bool Waiting() const { return m_row != nullptr; }
  const Row* Wait() const { return m_row; }

 private:
  const Row* m_row = nullptr;
};

}  // namespace ZizeWaits

#endif
