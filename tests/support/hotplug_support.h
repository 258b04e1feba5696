// Shared pieces of the tests that run key admission end to end: a key host in the test's process
// (the fake libusb reads RNB_SIMKEY_SOCKET), control-socket questions, and the usage log.
#ifndef RNB_TESTS_MONITOR_HOTPLUG_SUPPORT_H
#define RNB_TESTS_MONITOR_HOTPLUG_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control_client.h"
#include "simkey/bytes.h"
#include "simkey/host.h"
#include "usage_log.h"

namespace rnbtest {

constexpr char kSimSocket[] = "/tmp/simkey.sock";

// The slots the control socket lists.
inline std::vector<std::uint32_t> Slots() {
  Client c = ControlClient();
  const Bytes reply = c.Exchange({KAVRO_MSG_DEVICE_ENUM, 0x00, 0x02, 0xFF, 0xFF});
  std::vector<std::uint32_t> slots;
  for (std::size_t at = 3; reply.size() >= 5 && at + 4 <= reply.size() - 2; at += 4) {
    std::uint32_t slot;
    std::memcpy(&slot, &reply[at], 4);
    slots.push_back(slot);
  }
  return slots;
}

inline bool WaitForSlots(std::size_t n, int timeoutMs = 30000) {
  return WaitFor([n] { return Slots().size() == n; }, timeoutMs);
}

// The event record at a ring offset (mode 1: answered at once); type 0 when there is none.
inline _KAVRO_EVENT_INFO EventAt(std::uint32_t offset) {
  Client c = ControlClient();
  const Bytes reply = c.Exchange(WaitRequest(0, 1, offset));
  _KAVRO_EVENT_INFO record{};
  if (reply.size() == 3 + sizeof(record) + 2 && reply[0] == KAVRO_MSG_REPLY) {
    std::memcpy(&record, &reply[3], sizeof(record));
  }
  return record;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Hex of the commands a simulated key received.
inline std::vector<std::string> KeyCommands(const simkey::Host& host, const std::string& key) {
  std::vector<std::string> out;
  for (const simkey::LogEntry& e : host.Log(key)) out.push_back(simkey::Hex(e.command));
  return out;
}

inline bool Contains(const std::vector<std::string>& commands, const std::string& hex) {
  return std::find(commands.begin(), commands.end(), simkey::Hex(simkey::FromHex(hex))) !=
         commands.end();
}

// One command on a key socket; the reply (one read).
inline Bytes KeyExchange(std::uint32_t slot, const Bytes& command) {
  char path[108];
  std::snprintf(path, sizeof(path), KavroPaths::kKeySocketFormat, static_cast<int>(slot));
  Client c(path);
  if (!c.connected() || !c.Send(command)) return {};
  return c.ReceiveOnce();
}

inline std::string KeySocket(std::uint32_t slot) {
  char path[108];
  std::snprintf(path, sizeof(path), KavroPaths::kKeySocketFormat, static_cast<int>(slot));
  return path;
}

// Plug settings of a simulated key in a directory of its own under /tmp/keys/<test>/.
inline simkey::PlugSpec KeySpec(const std::string& name, simkey::Transport transport,
                                std::vector<std::pair<std::string, std::string>> settings = {}) {
  simkey::PlugSpec spec;
  spec.name = name;
  spec.transport = transport;
  spec.dir = "/tmp/keys/" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
             name;
  spec.settings = std::move(settings);
  return spec;
}

}  // namespace rnbtest

#endif
