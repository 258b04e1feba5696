/*
 * Checks fault specs against a static table of known kinds and keeps the armed faults in a
 * mutex-guarded list in arming order, from which each layer takes uses of its own kinds. Arm
 * parses every word and rejects unknown kinds, unknown or missing parameters and values that do
 * not parse, so a bad spec fails when armed and not when the fault fires. Take finds the first
 * matching fault, lets its `after` occasions pass, then hands out a copy and counts the use down,
 * erasing the fault at zero unless it repeats forever. List and Describe only render the armed
 * faults and the table for the tool's help.
 */
#include "faults.h"

#include <set>

#include "simkey/types.h"

namespace simkey {

namespace {

// One row of the table: Arm accepts only the names in `required` and `optional` besides count and
// after, and rejects the spec when a `required` name is missing.
struct FaultKind {
  const char* kind;
  std::set<std::string> required;
  std::set<std::string> optional;
  const char* description;
};

// Every fault a key knows. A later command family that adds a fault adds its row here.
const std::vector<FaultKind>& Kinds() {
  // Built on the first call and shared by Find and Describe; the order of the rows is the order
  // Describe prints them.
  static const std::vector<FaultKind> kinds = {
      // Commands and the secure channel.
      {"status", {"match", "sw"}, {"data"}, "commands beginning with match=HEX are answered data=HEX (default none) and sw=XXXX, not run"},
      {"refuse-channel", {}, {"sw"}, "E0 B4 for key 27 and E0 FD are refused (sw, default 6D00)"},
      {"wrong-kid", {}, {}, "E0 FD returns a key id the key then does not accept"},
      {"envelope-status", {"sw"}, {}, "the next envelope is answered with the plain status sw"},
      {"envelope-short", {}, {"length"}, "the encrypted reply is cut to length bytes (default 12)"},
      {"short-read", {}, {"by"}, "READ BINARY returns by (default 1) bytes fewer, with 9000"},
      // Key pairs.
      {"bad-selftest", {}, {}, "the next self-test reply of an RSA generation (E0 46 00 id 02 01 ..) is not the new key's"},
      {"short-modulus", {}, {}, "the next RSA-2048 generation (E0 46 00 id 02 ..) makes a 2047-bit key (modulus below 0x80..)"},
      // Signing.
      {"bad-signature", {}, {}, "the next signature fetched (E0 2A 9E 9A 00, or a bank signature's E0 2A EE 9A 00) is corrupted"},
      // Any transport.
      {"no-reply", {}, {}, "the next command is taken and never answered"},
      {"delay", {"ms"}, {"extensions", "match"}, "the reply comes ms later; extensions=1 (default) sends CCID time extensions / HID 0x60 meanwhile; with match=HEX only for a command beginning so (as the key ran it, out of its envelope)"},
      {"truncate", {"length"}, {}, "the reply (data and status) is cut to length bytes before framing"},
      {"unplug-mid", {}, {}, "the key is pulled out after it took the next command, before it answers"},
      {"claim-fail", {}, {"code"}, "claiming the interface fails (code, default -6 busy)"},
      {"open-fail", {}, {"code"}, "opening the device fails (code, default -3 access)"},
      {"partial-out", {"bytes"}, {}, "each OUT transfer takes at most bytes bytes (transferred < length)"},
      // Bulk-only transport.
      {"bot-csw", {}, {"which", "length", "status", "signature"}, "status wrapper which=1|2 (default 1) of the next exchange is length bytes long, has this status or signature"},
      {"bot-data-short", {}, {"length"}, "the next data-in phase carries only length (0-2, default 2) bytes"},
      {"bot-stale-csw", {}, {"which"}, "before status wrapper which=1|2 (default 1) of the next exchange comes one of the exchange before it (its tag, status 0)"},
      {"bot-reset-late", {}, {"ms"}, "the next Bulk-Only Mass Storage Reset does not cut off the command the key runs: its status wrapper (its own tag) comes when it ends, with ms=N N ms after the reset (the command runs until the reset comes, however long that takes)"},
      // HID.
      {"hid-overlong", {}, {"announce"}, "the next reply announces announce (default 2049) bytes"},
      {"hid-overrun", {}, {}, "the next reply's last report carries more bytes than announced"},
      {"hid-short", {}, {}, "the next reply ends (bit 7) before the announced length"},
      {"hid-more-time", {}, {"messages"}, "messages (default 1) 0x60 messages come before the next reply"},
      // CCID.
      {"ccid-extensions", {}, {"messages"}, "messages (default 1) zero-length blocks come before the next reply"},
      {"ccid-split", {}, {"parts"}, "the next reply block comes in parts (default 2) transfers"},
      {"ccid-overlong", {}, {"announce"}, "the next reply block announces announce bytes"},
  };
  return kinds;
}

// Linear search by name; the nullptr for an unknown kind becomes Arm's "unknown fault" error.
const FaultKind* Find(const std::string& kind) {
  for (const auto& k : Kinds())
    if (kind == k.kind) return &k;
  return nullptr;
}

}  // namespace

// Base 0 follows the C prefixes: "500" is 500, "0x1F4" is 500 and "010" is 8. A missing name gives
// the fallback; Arm has already made every present value parse.
long Fault::Int(const std::string& name, long fallback) const {
  auto it = params.find(name);
  if (it == params.end()) return fallback;
  return std::stol(it->second, nullptr, 0);
}

Bytes Fault::HexParam(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? Bytes{} : FromHex(it->second);
}

// Uses the fallback unless the hex is exactly two bytes: sw=6A82 gives 0x6A82, while an absent sw
// gives an empty HexParam and so the fallback.
std::uint16_t Fault::Sw(const std::string& name, std::uint16_t fallback) const {
  Bytes b = HexParam(name);
  return b.size() == 2 ? static_cast<std::uint16_t>(GetBe16(b.data())) : fallback;
}

// For example "delay count=* after=2 ms=500": parameters come in the map's name order, and `after`
// shows the occasions still to pass, since Take counts skip down.
std::string Fault::Format() const {
  std::string s = kind + " count=" + (remaining < 0 ? std::string("*") : std::to_string(remaining));
  if (skip) s += " after=" + std::to_string(skip);
  for (const auto& [k, v] : params) s += " " + k + "=" + v;
  return s;
}

// The spec's first word is the kind; every later word must be name=value.
void Faults::Arm(const std::string& spec) {
  auto words = SplitWords(spec);
  if (words.empty()) throw Error("fault: kind missing");
  const FaultKind* kind = Find(words[0]);
  if (!kind) throw Error("unknown fault \"" + words[0] + "\"");
  Fault f;
  f.kind = words[0];
  for (std::size_t i = 1; i < words.size(); ++i) {
    auto eq = words[i].find('=');
    if (eq == std::string::npos) throw Error("fault: \"" + words[i] + "\" is not name=value");
    std::string name = words[i].substr(0, eq), value = words[i].substr(eq + 1);
    // "*" and "-1" both mean every time; stoi's invalid_argument and out_of_range are both
    // logic_error, so any unparseable count gets the same message.
    if (name == "count") {
      try {
        f.remaining = value == "*" ? -1 : std::stoi(value);
      } catch (const std::logic_error&) {
        throw Error("fault: count is * or a number");
      }
      if (f.remaining == 0 || f.remaining < -1) throw Error("fault: count is * or at least 1");
      continue;
    }
    // A value stoi cannot parse is set to -1 so the same negative check below rejects it.
    if (name == "after") {
      try {
        f.skip = std::stoi(value);
      } catch (const std::logic_error&) {
        f.skip = -1;
      }
      if (f.skip < 0) throw Error("fault: after is a number");
      continue;
    }
    // count and after never reach params; every other name must come from the kind's row.
    if (!kind->required.count(name) && !kind->optional.count(name))
      throw Error("fault " + f.kind + ": unknown parameter \"" + name + "\"");
    f.params[name] = value;
  }
  // Checked after all words, so required names may come in any order.
  for (const auto& name : kind->required)
    if (!f.params.count(name)) throw Error("fault " + f.kind + ": " + name + "= is required");
  // sw must be exactly two bytes, the hex fields must decode, and everything else must be a base-0
  // number as Int later reads it.
  try {  // numbers and hex must parse now, not when the fault fires
    for (const auto& [name, value] : f.params)
      if (name == "sw" && FromHex(value).size() != 2) throw Error("fault: sw is 4 hex digits");
      else if (name == "match" || name == "sw" || name == "signature" || name == "data") FromHex(value);
      else (void)std::stol(value, nullptr, 0);
  } catch (const std::logic_error&) {
    throw Error("fault " + f.kind + ": bad parameter value");
  }
  // The lock covers only the list; parsing touches no shared state.
  std::lock_guard<std::mutex> lock(mutex_);
  armed_.push_back(std::move(f));
}

// Faults are searched in arming order, so of two armed faults of one kind the older is used up
// first.
std::optional<Fault> Faults::Take(const std::string& kind,
                                  const std::function<bool(const Fault&)>& accept) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = armed_.begin(); it != armed_.end(); ++it) {
    // A fault that `accept` turns down spends neither its skip nor its uses on this occasion.
    if (it->kind != kind || (accept && !accept(*it))) continue;
    // With after=2 the first two matching occasions only count skip down from 2 to 0, and the
    // third one takes the fault.
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    // The copy is taken before the count-down, so the caller sees the fault as it was, and it
    // stays valid after the erase below.
    Fault taken = *it;
    // count=2 goes 2 to 1, then 1 to 0 and the fault is erased; remaining -1 is never counted down
    // or erased.
    if (it->remaining > 0 && --it->remaining == 0) armed_.erase(it);
    return taken;
  }
  // Nothing armed of this kind, or every candidate was turned down or is still skipping.
  return std::nullopt;
}

void Faults::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_.clear();
}

std::vector<std::string> Faults::List() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& f : armed_) out.push_back(f.Format());
  return out;
}

// Static and lock-free: it reads only the constant table, and closes with the two parameters every
// kind takes.
std::vector<std::string> Faults::Describe() {
  std::vector<std::string> out;
  for (const auto& k : Kinds()) out.push_back(std::string(k.kind) + ": " + k.description);
  out.push_back("(every kind: count=N|* uses, default 1; after=N occasions pass first)");
  return out;
}

}  // namespace simkey
