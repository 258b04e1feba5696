// The token API end to end: the installed ZizeWatch as a process, simulated keys behind the fake
// libusb, and every call through the exports of libW5Token_RNB.
#ifndef RNB_TESTS_TOKENAPI_TOKEN_API_DAEMON_H
#define RNB_TESTS_TOKENAPI_TOKEN_API_DAEMON_H

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KavroToken.h"
#include "installed_daemon.h"
#include "key_state.h"

namespace rnbtest {

using Settings = std::vector<std::pair<std::string, std::string>>;

class TokenApiDaemonTest : public InstalledDaemonTest {
 protected:
  void SetUp() override {
    InstalledDaemonTest::SetUp();
    ASSERT_TRUE(daemon.Start());
  }

  // Plugs a key in and returns its slot once the daemon lists it.
  std::uint32_t Plug(const std::string& name, Settings settings = {},
                     simkey::Transport transport = simkey::Transport::Hid) {
    const std::vector<std::uint32_t> before = Slots();
    keys[name] = host.Plug(KeySpec(name, transport, std::move(settings)));
    std::uint32_t slot = 0;
    EXPECT_TRUE(WaitFor([&] {
      for (std::uint32_t s : Slots())
        if (std::find(before.begin(), before.end(), s) == before.end()) slot = s;
      return slot != 0;
    }, 30000)) << name << " was not admitted";
    return slot;
  }
  // Prepares the key's state before it is plugged in: settings, then edit on its card files.
  std::uint32_t PlugPrepared(const std::string& name, Settings settings,
                             const std::function<void(simkey::KeyState&)>& edit) {
    const simkey::PlugSpec spec = KeySpec(name, simkey::Transport::Hid);
    {
      std::unique_ptr<simkey::KeyState> state = simkey::KeyState::Open(spec.dir);
      for (const auto& [key, value] : settings) state->Apply(key, value);
      edit(*state);
    }
    return Plug(name);
  }
  void Unplug(const std::string& name, std::uint32_t slot) {
    host.Unplug(name);
    EXPECT_TRUE(WaitFor([&] {
      const std::vector<std::uint32_t> now = Slots();
      return std::find(now.begin(), now.end(), slot) == now.end();
    }, 30000));
  }
  std::string Dir(const std::string& name) { return keys[name].dir; }
  // How many commands the key received that begin with the given bytes (hex).
  std::size_t Sent(const std::string& name, const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& command : KeyCommands(host, name))
      if (command.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
  }

  std::map<std::string, simkey::KeyInfo> keys;
};

}  // namespace rnbtest

#endif
