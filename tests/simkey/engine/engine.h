// The key engine: takes one command APDU (as the transport delivered it), takes the secure
// channel's envelope off when there is one, runs the command through the handler of its command
// family, logs it and returns the reply (data || SW1 SW2, enveloped again when it came enveloped).
//
// Command families: one class per family (card files, device information, random numbers, the
// secure channel; later PINs, key pairs, signing, display, buttons). Each registers handlers for
// its (CLA, INS) pairs with the Dispatcher; a handler may decline a command (return nullopt) so
// that the next family registered for the same pair gets it (E0 B4 serves key 27 in the channel
// family and key-pair slots elsewhere).
//
// What every family shares lives in KeySession (until power-off) and KeyState (on disk): the
// verified PINs, the pending confirmation and the display are here, so that one family's PIN
// verification opens another family's private-key operation, and a confirmation asked for by
// any family is answered by the button poll.
#ifndef SIMKEY_ENGINE_ENGINE_H
#define SIMKEY_ENGINE_ENGINE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "apdu.h"
#include "buttons.h"
#include "display.h"
#include "faults.h"
#include "key_state.h"
#include "simkey/types.h"

namespace simkey {

// The secure channel as the key sees it.
struct ChannelState {
  bool up = false;
  std::uint8_t kid = 0;   // the key id the key accepts in envelopes
  std::uint8_t type = 0;  // 0: DES family, else AES
  Bytes key;              // session key S, 16 bytes
};

struct KeyContext;

// A command waiting for the key's button. The command answered 9001 and left its effect here;
// the button poll runs it at OK (or at a wrong PIN typed on the keypad) and answers what it
// returns. Cancel, time-out, an end command and power-off drop it without effect.
struct Confirmation {
  using Effect = std::function<Reply(KeyContext&, const ButtonPress&)>;
  Confirmation() = default;
  Confirmation(int op, Effect e, std::vector<Bytes> p = {})
      : operation(op), effect(std::move(e)), passes(std::move(p)) {}

  int operation = 0;  // what the display says is to be confirmed (4 verify, 10 deletion, ...)
  Effect effect;
  // The commands (by their first bytes) that still reach the key while this one waits, in place
  // of the button's own (the poll, the end command, the glyphs): a keypad entry waits for the
  // keypad operation that takes the PIN typed, not for the button. Empty: the button's.
  std::vector<Bytes> passes;
};

// What the key forgets when it loses power (CCID IccPowerOn, USB reset, unplug).
struct KeySession {
  std::optional<std::uint16_t> current_file;  // the selected file (EF or DF)
  Bytes challenge;                            // the last GET CHALLENGE, single use
  ChannelState channel;
  bool user_verified = false;                 // the user PIN was verified
  std::set<std::uint8_t> admin_verified;      // SO keys (0, 1) authenticated
  std::optional<Confirmation> pending;        // a command waits for the button
  Display display;

  // A family's own session state, made on first use and gone at power-off:
  //   auto& env = k.session.Of<SecurityEnvironment>();
  template <typename T>
  T& Of() {
    auto& slot = extras_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *std::static_pointer_cast<T>(slot);
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> extras_;
};

// Everything a handler may look at or change.
struct KeyContext {
  KeyState& state;
  KeySession& session;
  Faults& faults;
  ButtonScript& buttons;
  bool enveloped;          // the command came through the secure channel
  bool pull_out = false;   // set by a handler: the key is pulled out before it answers
};

using Handler = std::function<std::optional<Reply>(KeyContext&, const Apdu&)>;

class Dispatcher {
 public:
  void Add(std::uint8_t cla, std::uint8_t ins, Handler handler);
  // Commands beginning with `prefix` still run while a confirmation is pending (the engine
  // lets the button poll FD 00, the end command FD 09 and glyph uploads FC E1 03 through).
  void PassWhilePending(const Bytes& prefix);
  bool PassesWhilePending(const Bytes& command) const;
  // 6700 for less than a header; 6E00 unknown class; 6D00 unknown instruction; 6A88 when every
  // handler of the pair declined.
  Reply Dispatch(KeyContext& k, const Bytes& command) const;

 private:
  std::map<std::uint16_t, std::vector<Handler>> handlers_;
  std::set<std::uint8_t> classes_;
  std::vector<Bytes> pass_while_pending_;
};

class CommandFamily {
 public:
  virtual ~CommandFamily() = default;
  virtual void Register(Dispatcher& d) = 0;
  // The key lost power (after KeySession was reset): forget what the family keeps of its own.
  virtual void PowerOff() {}
};

// Every family of the key, in registration order (families.cpp).
std::vector<std::unique_ptr<CommandFamily>> MakeCommandFamilies();

// Asks for the button: answers 9001 (with `data`) and leaves the confirmation pending, or with
// the key setting confirm=none (a key without a button) applies the effect at once and answers
// its verdict.
Reply AskButton(KeyContext& k, Confirmation c, Bytes data = {});
// Asks for the button with a text on the display: shows the cells for the operation and answers
// as AskButton, with the text (DisplayText) as the answer's data when the host sends the glyphs
// (font mode bit 0), else without data.
Reply AskButtonShowing(KeyContext& k, Confirmation c, Bytes cells, CellCode code);
// L, the key's buffer for glyph uploads, from which the host sizes them: the setting
// display.buffer, default 2048.
std::uint16_t DisplayBuffer(const KeyContext& k);
// What the key sends with a text whose glyphs it wants from the host: L (big-endian) followed
// by the cells.
Bytes DisplayText(const KeyContext& k, const Bytes& cells);
// The word a confirmed operation answers the poll with: 900A for a key-pair deletion
// (operation 10) unless the setting display.ok_deletion says 9000; 9000 for every other one.
std::uint16_t ConfirmedStatus(const KeyContext& k, int operation);
// The button poll: 6985 with nothing pending; 9001 while the script waits; else the script's
// press: OK (and wrong-pin) runs the effect, cancel 900C, time-out 900F, sw=XXXX that word,
// unplug pulls the key out, show puts a new text on the display and answers 9001 (with the text
// when the host sends the glyphs). The confirmation ends with any answer but 9001.
Reply AnswerButtonPoll(KeyContext& k);
// Ends a pending confirmation without its effect (the host's end command).
void EndConfirmation(KeyContext& k);

using LogSink = std::function<void(LogEntry)>;

class KeyEngine {
 public:
  // `buttons` may be null: the key then has a script of its own.
  KeyEngine(KeyState& state, Faults& faults, LogSink log, ButtonScript* buttons = nullptr);
  // One command in, its whole reply out (data || SW, or the envelope || 90 00). Never throws:
  // what a handler throws is answered 6F00 (6581 when a state write failed) and logged.
  Bytes Execute(const Bytes& command);
  // The key loses power: the session goes, every family forgets its own session state.
  void PowerOff();
  // A family added after the key's own (tests add families of their own).
  void AddFamily(std::unique_ptr<CommandFamily> family);
  // Runs an action on the key as a command would run (the display written when it changed),
  // outside the command log: what the control tool does to a key beyond sending it commands.
  // What the action throws reaches the caller.
  Reply Act(const std::function<Reply(KeyContext&)>& action);
  // Whether a handler asked to pull the key out since the last call.
  bool TakePullOut();
  // The last command the key ran, as it ran it (out of its envelope).
  const Bytes& LastCommand() const { return last_command_; }
  KeySession& session() { return session_; }
  ButtonScript& buttons() { return *buttons_; }

 private:
  Bytes ExecuteEnvelope(const Bytes& envelope);
  Reply Run(const Bytes& command, bool enveloped, std::string& note);
  void Log(const Bytes& command, bool enveloped, const Reply& reply, std::string note = "");
  void WriteDisplay();

  KeyState& state_;
  Faults& faults_;
  LogSink log_;
  ButtonScript own_buttons_;
  ButtonScript* buttons_;
  KeySession session_;
  std::vector<std::unique_ptr<CommandFamily>> families_;
  Dispatcher dispatcher_;
  bool pull_out_ = false;
  Bytes last_command_;
};

}  // namespace simkey

#endif
