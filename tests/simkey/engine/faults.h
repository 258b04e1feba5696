// Faults a test arms on a key: one-shot or repeated misbehaviour at the USB, framing, channel or
// command level. Each layer takes the faults of its kinds when it gets to the point they change.
#ifndef SIMKEY_ENGINE_FAULTS_H
#define SIMKEY_ENGINE_FAULTS_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simkey/bytes.h"

namespace simkey {

struct Fault {
  std::string kind;
  int remaining = 1;  // uses left; -1: every time
  int skip = 0;       // occasions that pass before the first use (after=N)
  std::map<std::string, std::string> params;

  long Int(const std::string& name, long fallback) const;  // decimal or 0x-hex
  Bytes HexParam(const std::string& name) const;           // empty when not given
  std::uint16_t Sw(const std::string& name, std::uint16_t fallback) const;  // 4 hex digits
  std::string Format() const;
};

class Faults {
 public:
  // "kind [count=N|*] [after=N] [name=value ...]", checked against the known kinds; throws Error.
  void Arm(const std::string& spec);
  // Takes one use of the first armed fault of `kind` that `accept` (if given) agrees to; a
  // fault armed with after=N lets its first N occasions pass.
  std::optional<Fault> Take(const std::string& kind,
                            const std::function<bool(const Fault&)>& accept = {});
  void Clear();
  std::vector<std::string> List() const;

  // "kind: what it does" for every known kind (the tool's help).
  static std::vector<std::string> Describe();

 private:
  mutable std::mutex mutex_;
  std::vector<Fault> armed_;
};

}  // namespace simkey

#endif
