// One simulated key in the test's own process, without USB: the same key a key host plugs in
// (state directory, command families, faults, buttons, display, command log), for tests that
// hand the key's commands over themselves (a stand-in daemon on the key sockets). Every member
// may be called from any thread; the key serialises them.
//
//   simkey::Key key("/tmp/keys/k1", {{"model", "8436"}, {"file.5031", "00"}});
//   key.ArmFault("status match=00B0000012 sw=6982");
//   key.ArmButton("cancel after=2");
//   Bytes reply = key.Execute(simkey::FromHex("00A4000002A310"));   // data || SW
//   for (const simkey::LogEntry& e : key.Log()) ...
#ifndef SIMKEY_KEY_H
#define SIMKEY_KEY_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simkey/types.h"

namespace simkey {

class CommandFamily;
class Faults;
class ButtonScript;

class Key {
 public:
  // One command as a transport hands it over: the key's reply with the faults every transport
  // shares applied (unplug-mid, truncate, no-reply, delay).
  struct Exchange {
    Bytes reply;                         // data || SW, as far as the key sends it
    bool answered = true;                // false: the key never answers (no-reply)
    bool pulled_out = false;             // the key was pulled out before it answered
    std::chrono::milliseconds delay{0};  // the reply comes this much later
    bool extensions = false;             // with "more time" messages meanwhile
  };

  // Opens the key in `dir`; an empty or missing directory becomes a fresh key (a copy of
  // `template_dir` when given, else the built-in template). `settings` are checked before the
  // directory is touched, then applied. Throws Error.
  explicit Key(const std::string& dir, const Settings& settings = {},
               const std::string& template_dir = "");
  // The same with what a key host keeps by the key's name across plugs: its faults, its
  // button script and its command log.
  Key(const std::string& dir, const Settings& settings, const std::string& template_dir,
      std::shared_ptr<simkey::Faults> faults, std::shared_ptr<ButtonScript> buttons,
      std::function<void(LogEntry)> log);
  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // One command in, the whole reply out (data || SW1 SW2); never throws.
  Bytes Execute(const Bytes& command);
  Exchange Transmit(const Bytes& command);
  // The key loses power (CCID IccPowerOn, USB reset, unplug): its session goes (selected file,
  // challenge, secure channel, verified PINs, pending confirmation, display).
  void PowerOff();

  // State.
  std::string dir() const;
  void Apply(const std::string& name, const std::string& value);  // a plug setting; throws Error
  std::string Setting(const std::string& name) const;
  std::optional<Bytes> File(std::uint16_t id) const;  // an EF's content
  void SetFile(std::uint16_t id, const Bytes& content);
  void RemoveFile(std::uint16_t id);

  // Faults and the button script (specs as for the host's fault and button commands).
  void ArmFault(const std::string& spec);
  std::vector<std::string> Faults() const;
  void ClearFaults();
  void ArmButton(const std::string& spec);
  std::vector<std::string> Buttons() const;
  void ClearButtons();

  DisplayView Display() const;
  // A confirmation waits for the button without a command asking for it:
  // "[op=N] [text=UTF-8] [code=gb18030|utf16be]" (the `confirm` control command). Returns the
  // data of the 9001 a command would have answered: L and the cells when the host sends the
  // glyphs (font mode bit 0), else nothing. Throws Error (bad spec, a confirmation pending).
  Bytes Confirm(const std::string& spec);
  // The commands this key received (a key made by a host logs to the host instead).
  std::vector<LogEntry> Log() const;
  void ClearLog();

  // A command family of the test's own, after the key's families.
  void AddFamily(std::unique_ptr<CommandFamily> family);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace simkey

#endif
