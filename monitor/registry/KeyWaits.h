// When a key waits for its button or its keypad, as the key's command set defines it: which
// commands leave it waiting (the key answers 90 01), which belong to that wait, what ends it, and
// what takes the operation's result once it has ended. One table, read by the key thread (turns
// and their charging, the end of a wait nobody is left to end or nobody polls), by the PIN rights
// (a verdict the key gives at the poll) and by their tests.
//
// A wait begins with a command of the table answered 90 01 (any other command answered 90 01 is
// taken as one too: the key waits, whatever asked it to). Only the key's own word shows that it
// still waits: that 90 01, and a poll answered 90 01. While it lasts only its own commands reach
// the key:
// - a wait for the button (PIN verification, change or set, initialisation, key-pair deletion,
//   bank signing): the poll FD 00 00 00 00 and the keypad's coordinate poll EB 1E 01 E4 04, which
//   end it with any answer but 90 01 (the verdict, 90 0C cancelled, 90 0F the key's own time-out,
//   69 85 nothing waits); the steps that show nothing of it: the notice FD 00 00 DA 00 (its answer
//   is not looked at) and the glyphs of the display text FC E1 03 the key takes (90 00 more, 90 01
//   complete; a chunk refused ends the PIN pad's transfer and is a command outside the wait). The
//   glyphs are the operation's own work in a wait whose command rode on its user's PIN (the bank
//   signing): the key's time on them, as many cells as the key's text holds, is not the
//   connection's;
// - a keypad entry (EB 1E 01 E8 00, the key takes a PIN on its own keypad): one second entry of a
//   change EB 1E 02 E8 00 (its answer is not looked at; a further one is outside the wait), and
//   the keypad operation that takes what was typed (84 20 00 00 00, 84 24 00 00 00,
//   E0 F0 00 00 00), whose 90 01 makes the same wait one for the button, and any other answer
//   ends (a verdict, or a refusal after which the key may still be in its entry);
// - both: the end command FD 09 1B 00 00, which ends it without its effect (90 00).
// A command outside the wait that the key refuses (69 85 while it waits), or one the daemon
// answers itself (the card-file cache, its own class, a refusal of the rights), changes nothing
// of it: only the key's answer to a command of the wait, the end command and the key's removal
// end a wait. A poll or a keypad operation answered with a word that does not say the wait is over
// on the key (a verdict, 90 0C, 90 0F, 69 83, 69 85) ends it here, and the daemon ends it on the
// key as well. What is not known to be over is ended with the end command before anyone else's
// command, and so is a wait whose key has shown for kUnpolledWaitMs by none of its polls that it
// still waits.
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

// The daemon's own bound on a key's wait for its button or keypad without any poll of it asked
// for: the key's confirmation time-out is its own, which it tells only at a poll, so the daemon
// takes this. A wait whose key has shown for this long by none of its polls that it still waits
// (the key's own time on the glyphs of its text not counted) is one nobody polls, and the daemon
// ends it.
constexpr int kUnpolledWaitMs = 60000;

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
  kPoll,      // 90 01: the key still waits; any other answer ends the wait
  kStep,      // a step of the wait that shows nothing of it (a notice, glyphs, a second entry)
  kTakesPin,  // a keypad operation: 90 01 makes the wait one for the button of its own row, any
              // other answer ends the keypad entry
  kEnd,       // the end command: 90 00 ends the wait without its effect
};

// Which of its answers keep a step in the wait.
enum class Kept {
  kWhateverAnswered,  // the notice, the second entry: the answer is not looked at
  kWhenTaken,         // glyphs: 90 00 or 90 01; a chunk refused is a command outside the wait
};

// A command that belongs to waits of one or both kinds.
struct Member {
  const char* name;
  Pattern command;
  Role role;
  bool button;  // belongs to a wait for the button
  bool keypad;  // belongs to a keypad entry
  Kept kept = Kept::kWhateverAnswered;  // kStep: which answers keep it in the wait
  bool once = false;  // kStep: one in a wait; a further one is outside it
  // kStep: the operation's own work in a wait whose command rode on its user's PIN (the glyphs
  // of the key's text, as many cells as the text holds), not time its connection holds the key.
  bool operationsOwn = false;
};

// The tables.
const Row* Rows(std::size_t* count);
const Member* Members(std::size_t* count);

// The row of a command the key answered 90 01: its own, or the last row (any other command).
const Row& RowOf(const std::uint8_t* command, std::uint32_t length);
// What a command is to a wait of that kind.
Role RoleIn(Kind kind, const std::uint8_t* command, std::uint32_t length);
// Whether a command is the one that begins a PIN operation's preparation (the tries read), and
// one of the steps before a PIN command that are one step with it (the tries read, key 27's
// public key, the challenge, the keypad entry), as the token library reads them too
// (KeySteps.h).
bool BeginsPinPreparation(const std::uint8_t* command, std::uint32_t length);
bool PreparesPinCommand(const std::uint8_t* command, std::uint32_t length);
// Whether a command is a step of a wait of that kind that is the operation's own work (the glyphs
// of the key's text), and the cells of the text it carries (0 for any other command).
bool IsOperationsOwnStep(Kind kind, const std::uint8_t* command, std::uint32_t length);
std::uint32_t GlyphCells(const std::uint8_t* command, std::uint32_t length);
// The cells of the text a key's 90 01 brings with it (its data: L, two bytes, then 4-byte cells),
// whose glyphs the host sends; 0 when it brings none.
std::uint32_t TextCells(const std::uint8_t* reply, std::uint32_t length);

// What the key's answer to a command did to the wait of its connection.
enum class Step {
  kNone,      // no wait before or after
  kBegins,    // the key waits now: a new wait (another one, unended, is replaced)
  kGoesOn,    // a poll the key answered 90 01: it still waits
  kStep,      // a step of the wait that shows nothing of it: the wait goes on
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
    // The wait's row; for kEnded, the wait that ended (a keypad entry that its keypad operation
    // ended: that operation's row, whose result may follow).
    const Row* row = nullptr;
    bool confirmed = false;    // kEnded: the key took the operation (its verdict at the poll)
    // kEnded: the key's answer does not say that it stopped waiting (a word other than a verdict,
    // 90 0C, 90 0F, 69 83 or 69 85 to a poll or a keypad operation): the wait is to be ended on
    // the key too.
    bool endOnKey = false;
  };

  Outcome Follow(const std::uint8_t* command, std::uint32_t length, const Answer& answer);
  // The daemon ended the wait (the end command sent) or the connection that had it is gone.
  void Forget() {
    m_row = nullptr;
    m_stepsTaken = 0;
  }
  bool Waiting() const { return m_row != nullptr; }
  const Row* Wait() const { return m_row; }

 private:
  void Begin(const Row* row, const std::uint8_t* command, std::uint32_t length);

  const Row* m_row = nullptr;
  // The steps of the table taken once in this wait, a bit a member.
  std::uint32_t m_stepsTaken = 0;
};

}  // namespace ZizeWaits

#endif
