/*
 * Puts a simulated key's state, fault list, button script and command engine behind one mutex, so
 * each call that reaches the state or the engine runs under that lock. The constructor checks the
 * plug settings, opens or creates the key directory and applies the settings, and only then builds
 * the engine over the state and fault objects, so the engine starts from the applied settings.
 * Transmit runs a command and then lets armed faults reshape the exchange. A pull-out or
 * "unplug-mid" powers the key off; otherwise "truncate", "no-reply" and "delay" change the reply,
 * the answered flag or the timing.
 */
#include "simkey/key.h"

#include <algorithm>
#include <mutex>

#include "display_commands.h"
#include "engine.h"

namespace simkey {

struct Key::Impl {
  mutable std::mutex mutex;
  std::unique_ptr<KeyState> state;
  std::shared_ptr<simkey::Faults> faults;
  std::shared_ptr<ButtonScript> buttons;
  std::vector<LogEntry> log;  // when no sink was given
  // Numbers the entries of the default sink. It is pre-incremented, so the first entry gets 1.
  std::uint64_t seq = 0;
  std::unique_ptr<KeyEngine> engine;
};

Key::Key(const std::string& dir, const Settings& settings, const std::string& template_dir)
    : Key(dir, settings, template_dir, nullptr, nullptr, nullptr) {}

Key::Key(const std::string& dir, const Settings& settings, const std::string& template_dir,
         std::shared_ptr<simkey::Faults> faults, std::shared_ptr<ButtonScript> buttons,
         std::function<void(LogEntry)> log)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  // Check only reads the settings, so a bad name or value throws before Open creates or touches
  // the key directory.
  KeyState::Check(settings);
  s.state = KeyState::Open(dir, template_dir);
  // Each setting goes through Apply, which checks it again and writes it to key.conf or into card
  // files.
  for (const auto& [name, value] : settings) s.state->Apply(name, value);
  // Defaults stand in when nothing is shared, so the engine always has a fault list and a button
  // script to consult.
  s.faults = faults ? std::move(faults) : std::make_shared<simkey::Faults>();
  s.buttons = buttons ? std::move(buttons) : std::make_shared<ButtonScript>();
  if (!log) {
    // The sequence number and the key name are set here, overwriting whatever the engine put in
    // the entry.
    log = [this](LogEntry e) {  // called with the key's mutex held
      e.seq = ++impl_->seq;
      e.key = "key";
      impl_->log.push_back(std::move(e));
    };
  }
  // The engine keeps references to the state and the faults owned by Impl. It is the last member,
  // so it is destroyed before them.
  s.engine = std::make_unique<KeyEngine>(*s.state, *s.faults, std::move(log), s.buttons.get());
}

Key::~Key() = default;

Bytes Key::Execute(const Bytes& command) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->engine->Execute(command);
}

Key::Exchange Key::Transmit(const Bytes& command) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl& s = *impl_;
  Exchange x;
  x.reply = s.engine->Execute(command);
  // The pull-out case comes first and returns early: the reply is kept but not answered, and
  // truncate, no-reply and delay are not taken, so they stay armed. Because of the short-circuit,
  // "unplug-mid" is not consumed when the engine already reported a pull-out.
  if (s.engine->TakePullOut() || s.faults->Take("unplug-mid")) {
    s.engine->PowerOff();
    x.pulled_out = true;
    x.answered = false;
    return x;
  }
  // Keeps at most "length" bytes. A missing length is 0 and empties the reply; a length above the
  // reply's size leaves it whole.
  if (auto f = s.faults->Take("truncate"))
    x.reply.resize(std::min<std::size_t>(x.reply.size(), static_cast<std::size_t>(f->Int("length", 0))));
  // No-reply and delay exclude each other. Delay is taken only when its "match" bytes prefix the
  // command the engine last ran. For example, match 80CA fits 80 CA 00 6E but not 80 CB; an empty
  // match fits any command.
  if (s.faults->Take("no-reply")) x.answered = false;
  else if (auto f = s.faults->Take("delay", [&](const Fault& d) {
             const Bytes match = d.HexParam("match");
             const Bytes& ran = s.engine->LastCommand();
             return ran.size() >= match.size() && std::equal(match.begin(), match.end(), ran.begin());
           })) {
    x.delay = std::chrono::milliseconds(f->Int("ms", 0));
    // Extensions default to on unless the fault gives extensions=0.
    x.extensions = f->Int("extensions", 1) != 0;
  }
  return x;
}

void Key::PowerOff() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->engine->PowerOff();
}

std::string Key::dir() const { return impl_->state->dir(); }

void Key::Apply(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->state->Apply(name, value);
}

std::string Key::Setting(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->state->Setting(name);
}

std::optional<Bytes> Key::File(std::uint16_t id) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const Bytes* data = impl_->state->FileData(id);
  if (!data) return std::nullopt;
  return *data;
}

void Key::SetFile(std::uint16_t id, const Bytes& content) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->state->CreateFile(id, content);
}

void Key::RemoveFile(std::uint16_t id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->state->RemoveFile(id);
}

void Key::ArmFault(const std::string& spec) { impl_->faults->Arm(spec); }
std::vector<std::string> Key::Faults() const { return impl_->faults->List(); }
void Key::ClearFaults() { impl_->faults->Clear(); }
void Key::ArmButton(const std::string& spec) { impl_->buttons->Arm(spec); }
std::vector<std::string> Key::Buttons() const { return impl_->buttons->List(); }
void Key::ClearButtons() { impl_->buttons->Clear(); }

DisplayView Key::Display() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->engine->session().display.View();
}

Bytes Key::Confirm(const std::string& spec) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // The confirmation runs through the engine's Act, and only the data bytes of its result are
  // returned.
  return impl_->engine->Act([&spec](KeyContext& k) { return StartConfirmation(k, spec); }).data;
}

std::vector<LogEntry> Key::Log() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->log;
}

void Key::ClearLog() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->log.clear();
}

void Key::AddFamily(std::unique_ptr<CommandFamily> family) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->engine->AddFamily(std::move(family));
}

}  // namespace simkey
