/*
 * Runs commands on the simulated key. Execute hands secure-channel envelopes to ExecuteEnvelope,
 * which opens each one and runs the command inside; any other command goes straight to Run. Run
 * applies a forced-status fault, refuses commands not let through while a confirmation waits, then
 * has the Dispatcher try the handlers that command families registered for the CLA and INS. A
 * confirmation lives in the session: AskButton stores it, AnswerButtonPoll takes the next scripted
 * button press and ends it, and EndConfirmation clears it. After each command or Act, the display
 * file is rewritten if the display reports a change.
 */
#include "engine.h"

#include <algorithm>

#include "secure_channel.h"

namespace simkey {

namespace {

constexpr char kDisplayFile[] = "display.txt";

bool StartsWith(const Bytes& command, const Bytes& prefix) {
  return command.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), command.begin());
}

}  // namespace

void Dispatcher::Add(std::uint8_t cla, std::uint8_t ins, Handler handler) {
  // Several handlers may share one CLA/INS and are tried in registration order; the remembered
  // class lets an unknown INS of a known CLA get a different status from an unknown CLA.
  handlers_[static_cast<std::uint16_t>(cla << 8 | ins)].push_back(std::move(handler));
  classes_.insert(cla);
}

void Dispatcher::PassWhilePending(const Bytes& prefix) { pass_while_pending_.push_back(prefix); }

bool Dispatcher::PassesWhilePending(const Bytes& command) const {
  for (const auto& prefix : pass_while_pending_)
    if (StartsWith(command, prefix)) return true;
  return false;
}

Reply Dispatcher::Dispatch(KeyContext& k, const Bytes& command) const {
  // Fewer than four bytes is no full header.
  if (command.size() < 4) return Reply::Status(sw::kWrongLength);
  auto it = handlers_.find(static_cast<std::uint16_t>(command[0] << 8 | command[1]));
  if (it == handlers_.end())
    return Reply::Status(classes_.count(command[0]) ? sw::kInsNotSupported : sw::kClaNotSupported);
  Apdu apdu(command);
  // A handler answers nothing to leave the command to the next; e.g. the font capability handler
  // declines F0 F8 00 02 for the device parameters' handler.
  for (const auto& handler : it->second)
    if (auto reply = handler(k, apdu)) return *reply;
  // Every handler declined the command.
  return Reply::Status(sw::kReferenceNotFound);
}

Reply AskButton(KeyContext& k, Confirmation c, Bytes data) {
  // With the setting confirm=none the effect runs at once with a default press, and nothing is
  // stored.
  if (k.state.Setting("confirm") == "none") return c.effect(k, ButtonPress{});
  k.session.pending = std::move(c);
  return Reply{std::move(data), sw::kWaitingForButton};
}

namespace {

// Puts a text on the display; what the key answers with it: the text when the host sends the
// glyphs (font mode bit 0), else nothing (and nothing for an empty text).
Bytes ShowText(KeyContext& k, int operation, Bytes cells, CellCode code) {
  // The reply is built before Show, which takes the cells by move.
  Bytes data = !cells.empty() && (k.session.display.font_mode() & 0x01) ? DisplayText(k, cells) : Bytes{};
  k.session.display.Show(operation, std::move(cells), code);
  return data;
}

}  // namespace

Reply AskButtonShowing(KeyContext& k, Confirmation c, Bytes cells, CellCode code) {
  Bytes data = ShowText(k, c.operation, std::move(cells), code);
  return AskButton(k, std::move(c), std::move(data));
}

std::uint16_t DisplayBuffer(const KeyContext& k) {
  std::string buffer = k.state.Setting("display.buffer");
  // Base 0 accepts decimal or 0x hex, and only the low 16 bits are kept; 2048 when unset.
  return buffer.empty() ? 2048 : static_cast<std::uint16_t>(std::stoul(buffer, nullptr, 0));
}

Bytes DisplayText(const KeyContext& k, const Bytes& cells) {
  Bytes text;
  // The buffer size leads the cells; e.g. the default 2048 and three cells give 08 00 then 12
  // bytes.
  PutBe16(text, DisplayBuffer(k));
  text.insert(text.end(), cells.begin(), cells.end());
  return text;
}

std::uint16_t ConfirmedStatus(const KeyContext& k, int operation) {
  constexpr int kDeletion = 10;
  // Only operation 10 can answer other than kOk: kAccepted unless display.ok_deletion is 9000.
  if (operation != kDeletion) return sw::kOk;
  return k.state.Setting("display.ok_deletion") == "9000" ? sw::kOk : sw::kAccepted;
}

Reply AnswerButtonPoll(KeyContext& k) {
  if (!k.session.pending) return Reply::Status(sw::kConditionsNotSatisfied);
  std::optional<ButtonPress> press = k.buttons.Poll();
  // No scripted press yet, so the host keeps polling.
  if (!press) return Reply::Status(sw::kWaitingForButton);
  if (press->kind == ButtonPress::Kind::Show) {  // a new text; the confirmation goes on
    // A Show press without its own code keeps the displayed text's code.
    CellCode code = press->code.value_or(k.session.display.code());
    Bytes cells = display::CellsFromText(press->text, code, display::kMaxTextCells);
    return Reply{ShowText(k, k.session.pending->operation, std::move(cells), code),
                 sw::kWaitingForButton};
  }
  // Moved out before EndConfirmation, whose reset would destroy it, so its effect can still run.
  Confirmation c = std::move(*k.session.pending);
  EndConfirmation(k);
  switch (press->kind) {
    case ButtonPress::Kind::Ok:
    case ButtonPress::Kind::WrongPin: return c.effect(k, *press);
    case ButtonPress::Kind::Cancel: return Reply::Status(sw::kCancelled);
    case ButtonPress::Kind::Timeout: return Reply::Status(sw::kButtonTimeout);
    case ButtonPress::Kind::Status: return Reply::Status(press->sw);
    // pull_out reaches the engine because Act and Run copy it into pull_out_.
    case ButtonPress::Kind::Unplug: k.pull_out = true; return Reply::Status(sw::kConditionsNotSatisfied);
    case ButtonPress::Kind::Show: break;  // answered above
  }
  return Reply::Status(sw::kConditionsNotSatisfied);
}

void EndConfirmation(KeyContext& k) {
  k.session.pending.reset();
  // The text stays shown; only its pending state ends.
  k.session.display.End();
}

KeyEngine::KeyEngine(KeyState& state, Faults& faults, LogSink log, ButtonScript* buttons)
    : state_(state),
      faults_(faults),
      log_(std::move(log)),
      buttons_(buttons ? buttons : &own_buttons_),
      families_(MakeCommandFamilies()) {
  // While the key waits for its button, only the dialog's own commands reach it.
  dispatcher_.PassWhilePending({0xFD, 0x00});  // button poll
  dispatcher_.PassWhilePending({0xFD, 0x09});  // end of the confirmation
  dispatcher_.PassWhilePending({0xFC, 0xE1, 0x03});  // glyphs of the display text
  // Families add their own prefixes, such as the keypad's coordinate poll, when they register.
  for (auto& family : families_) family->Register(dispatcher_);
}

void KeyEngine::AddFamily(std::unique_ptr<CommandFamily> family) {
  family->Register(dispatcher_);
  families_.push_back(std::move(family));
}

void KeyEngine::PowerOff() {
  // Read before the reset clears the display; the file is rewritten to show it dark only if
  // something had been shown.
  bool lit = session_.display.operation() != 0;
  session_ = KeySession{};
  for (auto& family : families_) family->PowerOff();
  if (lit) WriteDisplay();
}

Reply KeyEngine::Act(const std::function<Reply(KeyContext&)>& action) {
  // Act skips Run's fault and pending checks and runs as not enveloped.
  KeyContext k{state_, session_, faults_, *buttons_, false};
  Reply reply = action(k);
  if (k.pull_out) pull_out_ = true;
  // Only a change since the last write rewrites the file.
  if (session_.display.TakeChanged()) WriteDisplay();
  return reply;
}

bool KeyEngine::TakePullOut() {
  // Read and clear, like Display::TakeChanged.
  bool pull = pull_out_;
  pull_out_ = false;
  return pull;
}

void KeyEngine::WriteDisplay() {
  std::string text = session_.display.View().Format();
  // A write that throws Error does not fail the command.
  try {
    WriteFileAtomically(state_.Path(kDisplayFile), Bytes(text.begin(), text.end()));
  } catch (const Error&) {
    // The directory is gone: the display is still read through the host.
  }
}

void KeyEngine::Log(const Bytes& command, bool enveloped, const Reply& reply, std::string note) {
  // Without a log sink nothing is recorded.
  if (!log_) return;
  LogEntry e;
  e.enveloped = enveloped;
  e.command = command;
  e.reply = reply.data;
  e.sw = reply.sw;
  e.note = std::move(note);
  log_(std::move(e));
}

Reply KeyEngine::Run(const Bytes& command, bool enveloped, std::string& note) {
  last_command_ = command;
  // A status fault whose match bytes start the command replaces the run with its data and status
  // (kWrongData by default); nothing is dispatched.
  auto forced = faults_.Take("status", [&](const Fault& f) {
    return StartsWith(command, f.HexParam("match"));
  });
  if (forced) return Reply{forced->HexParam("data"), forced->Sw("sw", sw::kWrongData)};
  // While a confirmation waits, its own pass list, when not empty, replaces the engine-wide one;
  // other commands get kConditionsNotSatisfied.
  if (session_.pending &&
      !(session_.pending->passes.empty()
            ? dispatcher_.PassesWhilePending(command)
            : std::any_of(session_.pending->passes.begin(), session_.pending->passes.end(),
                          [&](const Bytes& prefix) { return StartsWith(command, prefix); }))) {
    note = "waiting for the button";
    return Reply::Status(sw::kConditionsNotSatisfied);
  }
  KeyContext k{state_, session_, faults_, *buttons_, enveloped};
  Reply reply;
  // A state write failure gets kMemoryFailure; any other exception from a handler gets
  // kNoPreciseDiagnosis, with its message in the note.
  try {
    reply = dispatcher_.Dispatch(k, command);
  } catch (const StateWriteError& e) {
    note = std::string("state not written: ") + e.what();
    reply = Reply::Status(sw::kMemoryFailure);
  } catch (const std::exception& e) {
    note = std::string("failed: ") + e.what();
    reply = Reply::Status(sw::kNoPreciseDiagnosis);
  }
  // Pull-out and display changes are handled even after a handler threw.
  if (k.pull_out) pull_out_ = true;
  if (session_.display.TakeChanged()) WriteDisplay();
  return reply;
}

Bytes KeyEngine::Execute(const Bytes& command) {
  // Envelopes are known by the channel's CLA and envelope INS; an exception outside Run is logged
  // and answered with kNoPreciseDiagnosis.
  try {
    if (command.size() >= 2 && command[0] == channel::kCla && command[1] == channel::kInsEnvelope)
      return ExecuteEnvelope(command);
    std::string note;
    Reply reply = Run(command, false, note);
    Log(command, false, reply, note);
    return reply.Encode();
  } catch (const std::exception& e) {
    Reply failed = Reply::Status(sw::kNoPreciseDiagnosis);
    Log(command, false, failed, std::string("failed: ") + e.what());
    return failed.Encode();
  }
}

Bytes KeyEngine::ExecuteEnvelope(const Bytes& envelope) {
  channel::Opened opened = channel::Open(session_.channel, envelope);
  if (!opened.command) {
    Reply refused = Reply::Status(opened.status);
    // Only the first seven bytes of a refused envelope are logged, since its inner command could
    // not be read.
    Log(Bytes(envelope.begin(), envelope.begin() + std::min<std::size_t>(envelope.size(), 7)),
        false, refused, "envelope refused: " + opened.why);
    return refused.Encode();
  }
  // The envelope-status fault refuses the opened command unsealed, with kSecureMessagingWrong by
  // default.
  if (auto f = faults_.Take("envelope-status")) {
    Reply refused = Reply::Status(f->Sw("sw", sw::kSecureMessagingWrong));
    Log(*opened.command, true, refused, "fault envelope-status");
    return refused.Encode();
  }
  std::string note;
  // An envelope or session key command inside an envelope is not run.
  Reply reply = opened.command->size() >= 2 && (*opened.command)[0] == channel::kCla &&
                        ((*opened.command)[1] == channel::kInsEnvelope ||
                         (*opened.command)[1] == channel::kInsSessionKey)
                    ? Reply::Status(sw::kConditionsNotSatisfied)  // no channel inside the channel
                    : Run(*opened.command, true, note);
  Log(*opened.command, true, reply, note);
  // The inner reply and its status are sealed together; the outer status is always kOk.
  Bytes sealed = channel::Seal(session_.channel, reply.Encode());
  // The envelope-short fault cuts the sealed reply to its length, 12 by default, before the outer
  // status is added.
  if (auto f = faults_.Take("envelope-short"))
    sealed.resize(std::min<std::size_t>(sealed.size(), static_cast<std::size_t>(f->Int("length", 12))));
  PutBe16(sealed, sw::kOk);
  return sealed;
}

}  // namespace simkey
