// What the benchmarks of the bank's road share: a simulated "8436" key of a generation-3 serial
// plugged over HID and listed by the daemon, the daemon's card-file cache dropped on demand, and
// the kinds of key command counted in the key's command log, by the command's first bytes:
//   record   F0 F6 (the device record)       select  00 A4           read    00 B0
//   pin      84 20 (PIN verification)         challenge 00 84        pininfo 10 F6
//   transport E0 B4 01|02 1B (the key's transport key)
//   export   E0 B4 (a key pair's public part)  settings F0 FE, FC E1 02, FC E1 04
//   sign     E0 22                            glyphs  FC E1 03        polls   FD 00 00 00 00
//   fetch    E0 2A                            other   anything else
#ifndef RNB_TESTS_SUPPORT_BENCH_KEY_H
#define RNB_TESTS_SUPPORT_BENCH_KEY_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "KavroPaths.h"
#include "KavroToken.h"
#include "control_client.h"
#include "simkey/bytes.h"
#include "simkey/host.h"
#include "simkey/types.h"

namespace rnbtest {

// The kind of a key command given as upper-case hex.
inline const char* KeyCommandKind(const std::string& hex) {
  static const struct {
    const char* prefix;
    const char* kind;
  } kKinds[] = {
      {"F0F6", "record"},    {"00A4", "select"},    {"00B0", "read"},      {"8420", "pin"},
      {"0084", "challenge"}, {"10F6", "pininfo"},   {"E0B4011B", "transport"},
      {"E0B4021B", "transport"},
      {"E0B4", "export"},   {"F0FE", "settings"}, {"FCE102", "settings"}, {"FCE104", "settings"},
      {"FCE103", "glyphs"}, {"E022", "sign"},     {"FD00000000", "polls"}, {"E02A", "fetch"},
  };
  for (const auto& k : kKinds)
    if (hex.compare(0, std::strlen(k.prefix), k.prefix) == 0) return k.kind;
  return "other";
}

// The commands of a log by kind (USB framing notes left out), each kind in `kinds` present even
// when 0. BENCH_DUMP=1 in the environment prints every command counted (its first 12 bytes).
inline std::map<std::string, double> CountKeyCommands(const std::vector<simkey::LogEntry>& log,
                                                       std::map<std::string, double> kinds = {}) {
  for (const simkey::LogEntry& e : log) {
    if (e.framing) continue;
    const std::string hex = simkey::Hex(e.command);
    kinds[KeyCommandKind(hex)] += 1;
    if (std::getenv("BENCH_DUMP") != nullptr)
      std::fprintf(stderr, "CMD %s\n", hex.substr(0, 24).c_str());
  }
  return kinds;
}

// The key commands a call is to send, as README.md's table "Key commands per bank operation"
// gives them: a count that differs ends the benchmark with a failure naming both, so that the
// table cannot drift from what the code sends. per_call: the commands of one call.
inline void CheckKeyCommands(const char* benchmark, const char* call, double per_call,
                             double table) {
  if (per_call == table) return;
  std::fprintf(stderr, "%s: %s sent the key %g commands, the README's table says %g\n", benchmark,
               call, per_call, table);
  std::abort();
}

// The kinds of key command a call is to send, as the last column of README.md's table gives them
// for a warm call ("what reaches the key when warm"); a kind it leaves out is to be 0.
using KeyCommandKinds = std::map<std::string, double>;

// kinds: the commands of `calls` calls by kind (CountKeyCommands); a kind whose count per call
// differs from the table's ends the benchmark with a failure naming every difference.
inline void CheckKeyCommandKinds(const char* benchmark, const char* call,
                                 const std::map<std::string, double>& kinds, double calls,
                                 KeyCommandKinds table) {
  for (const auto& entry : kinds) table.emplace(entry.first, 0);
  bool same = true;
  for (const auto& [kind, wanted] : table) {
    const auto counted = kinds.find(kind);
    const double perCall = counted == kinds.end() ? 0 : counted->second / calls;
    if (perCall == wanted) continue;
    std::fprintf(stderr, "%s: %s sent the key %g commands of kind %s, the README's table says %g\n",
                 benchmark, call, perCall, kind.c_str(), wanted);
    same = false;
  }
  if (!same) std::abort();
}

// Starts the installed ZizeWatch of a benchmark with its standard output (a line "Common channel
// packet arrival" at every connection a key's socket takes) in /tmp/zizewatch.out, out of the
// result table; true once its control socket answers.
inline bool StartBenchDaemon(DaemonProcess& daemon) {
  daemon.SetOutput("/tmp/zizewatch.out");
  return daemon.Start();
}

// Plugs the key "k" (files in dir) and waits until the token API lists it; its slot, or aborts
// with why.
inline std::uint32_t PlugBenchKey(simkey::Host& host, const char* dir, const char* serial) {
  simkey::PlugSpec spec;
  spec.name = "k";
  spec.transport = simkey::Transport::Hid;
  spec.dir = dir;
  spec.settings = {{"model", "8436"}, {"serial", serial}, {"chip", "C000000000000001"}};
  host.Plug(spec);
  std::uint32_t slot = 0;
  if (!WaitFor([&slot] {
        std::uint32_t n = 1;
        return KavroT_GetSlotList(1, &slot, &n) == 0 && n == 1;
      }, 30000)) {
    std::fprintf(stderr, "benchmark: the key was not listed\n");
    std::abort();
  }
  return slot;
}

// The daemon forgets what it cached of the key's files (11 11 04); false when it did not answer.
inline bool DropDaemonCache(std::uint32_t slot) {
  char path[108];
  std::snprintf(path, sizeof(path), KavroPaths::kKeySocketFormat, static_cast<int>(slot));
  Client c(path);
  return c.connected() && c.Send(Bytes{0x11, 0x11, 0x04, 0x00}) &&
         c.ReceiveOnce() == Bytes{0x90, 0x00};
}

}  // namespace rnbtest

#endif
