// The key host: holds the simulated keys and serves them to fake libusb contexts and handles,
// and to the control tool, on one Unix socket. A test can run it in its own process (a thread
// here) or as `simkey serve`; either way programs under test reach it through the fake libusb
// with RNB_SIMKEY_SOCKET set to the socket's path.
#ifndef SIMKEY_HOST_H
#define SIMKEY_HOST_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "simkey/types.h"

namespace simkey {

class CommandFamily;

class Host {
 public:
  Host();
  ~Host();  // stops
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Listens on `socket_path` (an old socket there is replaced). Throws Error.
  void Start(const std::string& socket_path);
  // Unplugs nothing (key state is on disk already); closes every connection and waits for them.
  void Stop();
  const std::string& socket_path() const;

  // Plugs a key in: opens or makes its state directory, applies the settings, and announces the
  // arrival to every libusb context. Throws Error (name in use, directory in use, bad settings).
  KeyInfo Plug(const PlugSpec& spec);
  // Pulls the key out: every open handle gets LIBUSB_ERROR_NO_DEVICE from now on, every context
  // hears of the departure. Throws Error when no key of that name is plugged in.
  void Unplug(const std::string& name);
  std::vector<KeyInfo> List() const;

  // Commands the key received, in order; kept across unplug and plug of the same name.
  std::vector<LogEntry> Log(const std::string& name) const;
  void ClearLog(const std::string& name);

  // Faults by key name; they may be armed before the key is plugged in. Throws Error.
  void ArmFault(const std::string& name, const std::string& spec);
  std::vector<std::string> Faults(const std::string& name) const;
  void ClearFaults(const std::string& name);

  // The button script by key name, armed like faults ("ok after=2", "cancel", "sw=6A80", ...).
  void ArmButton(const std::string& name, const std::string& spec);
  std::vector<std::string> Buttons(const std::string& name) const;
  void ClearButtons(const std::string& name);

  // What a plugged key's display shows. Throws Error when no key of that name is plugged in.
  DisplayView Display(const std::string& name) const;
  // A confirmation waits on a plugged key's button without a command asking for it (see
  // Key::Confirm): "[op=N] [text=UTF-8] [code=gb18030|utf16be]". The 9001's data. Throws Error.
  Bytes Confirm(const std::string& name, const std::string& spec);
  // One command run on a plugged key (logged like any other); its reply, data || SW.
  Bytes Apdu(const std::string& name, const Bytes& command);

  // A command family of the test's own, given to every key plugged in from now on.
  void AddFamily(std::function<std::unique_ptr<CommandFamily>()> factory);

  // One control command in its text form (what `simkey` sends): "ok\n<lines>" or "error <why>".
  std::string Control(const std::string& line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace simkey

#endif
