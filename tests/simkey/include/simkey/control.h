// The control client: the same operations as simkey::Host, sent to a key host over its socket
// (a `simkey serve` process, or a Host in another process).
#ifndef SIMKEY_CONTROL_H
#define SIMKEY_CONTROL_H

#include <string>
#include <vector>

#include "simkey/types.h"

namespace simkey {

class Control {
 public:
  // Connects to the host, waiting up to `wait_ms` for it to come up. Throws Error.
  explicit Control(const std::string& socket_path, int wait_ms = 10000);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  KeyInfo Plug(const PlugSpec& spec);
  void Unplug(const std::string& name);
  std::vector<KeyInfo> List();
  std::vector<LogEntry> Log(const std::string& name);
  void ClearLog(const std::string& name);
  void ArmFault(const std::string& name, const std::string& spec);
  std::vector<std::string> Faults(const std::string& name);
  void ClearFaults(const std::string& name);
  void ArmButton(const std::string& name, const std::string& spec);
  std::vector<std::string> Buttons(const std::string& name);
  void ClearButtons(const std::string& name);
  DisplayView Display(const std::string& name);
  Bytes Apdu(const std::string& name, const Bytes& command);
  Bytes Confirm(const std::string& name, const std::string& spec);

  // Sends one command line; returns the lines after "ok". Throws Error with the host's reason.
  std::vector<std::string> Send(const std::string& line);

 private:
  int fd_ = -1;
};

}  // namespace simkey

#endif
