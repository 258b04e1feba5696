// A simulated key in a slot behind the fake daemon, a key connection of the test to it with
// the key's record loaded, and the scripted PIN pad daemon to poll its button. The fake daemon
// answers its own PIN-flag commands (11 11 00 and 01) and passes every other command to the key.
#ifndef RNB_TESTS_DEVICE_KEY_ON_SLOT_H
#define RNB_TESTS_DEVICE_KEY_ON_SLOT_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeDaemon.h"
#include "ScriptedPinpadDaemon.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "simkey/key.h"
#include "test_provisioning.h"

namespace rnbtest {

constexpr unsigned int kSlot = 2;

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }
inline bool Starts(const Bytes& b, const Bytes& prefix) { return Head(b, prefix.size()) == prefix; }
inline const unsigned char* P(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
inline unsigned int L(const std::string& s) { return static_cast<unsigned int>(s.size()); }

class KeyOnSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
    ASSERT_TRUE(provisioning::WriteProvisionFile());
  }
  void TearDown() override { call.reset(); }

  // A fresh key with these settings in the slot, this test's connection to it, its record loaded.
  void Plug(const simkey::Settings& settings = {}) {
    call.reset();
    daemon = std::make_unique<FakeDaemon>();
    key = std::make_unique<simkey::Key>(KeyDir(), settings);
    flags = 0;
    auto toKey = KeyHandler(*key);
    intercept = nullptr;
    hangUp = nullptr;
    daemon->Serve(kSlot, [this, toKey](const Bytes& cmd) {
      Bytes forged;
      if (intercept && intercept(cmd, &forged)) return Answer::Reply(forged);
      bool answered = false;
      if (hangUp && hangUp(cmd, &answered)) {
        Answer end = answered ? toKey(cmd) : Answer::Hangup();
        end.close = true;
        return end;
      }
      if (cmd.size() >= 3 && cmd[0] == 0x11 && cmd[1] == 0x11) {
        if (cmd[2] == 0x01 && cmd.size() == 7)
          flags = static_cast<unsigned int>(cmd[3]) << 24 | cmd[4] << 16 | cmd[5] << 8 | cmd[6];
        Bytes reply;
        if (cmd[2] == 0x00) {
          const unsigned int f = flags;
          reply = {Bytes::value_type(f >> 24), Bytes::value_type(f >> 16), Bytes::value_type(f >> 8),
                   Bytes::value_type(f)};
        }
        reply.push_back(0x90);
        reply.push_back(0x00);
        return Answer::Reply(reply);
      }
      return toKey(cmd);
    });
    ins = std::make_unique<CKavroSocketIns>();
    call = std::make_unique<CSlotAutoConnectAndLock>(*ins, kSlot);
    std::memset(&config, 0, sizeof(config));
    ASSERT_EQ(0u, ins->Kavro_LoadConfig(&config));
    key->ClearLog();
  }
  // A PIN pad daemon that serves `n` confirmations by polling the key.
  void ServeConfirmations(std::size_t n = 4) {
    pinpad = std::make_unique<pinpadsim::ScriptedPinpadDaemon>(
        std::vector<pinpadsim::Step>(n, pinpadsim::Step::Serve(10)));
    ASSERT_TRUE(pinpad->Start());
  }
  std::vector<simkey::LogEntry> Log() const { return key->Log(); }
  std::vector<Bytes> Commands() const {
    std::vector<Bytes> out;
    for (const auto& e : key->Log()) out.push_back(e.command);
    return out;
  }
  bool Saw(const Bytes& prefix) const {
    for (const auto& c : Commands())
      if (Starts(c, prefix)) return true;
    return false;
  }
  // The reply (challenge) of the GET CHALLENGE right before the first command beginning `prefix`.
  Bytes ChallengeBefore(const Bytes& prefix) const {
    Bytes challenge;
    for (const auto& e : key->Log()) {
      if (Starts(e.command, {0x00, 0x84, 0x00, 0x00})) challenge = e.reply;
      if (Starts(e.command, prefix)) return challenge;
    }
    return {};
  }
  Bytes First(const Bytes& prefix) const {
    for (const auto& c : Commands())
      if (Starts(c, prefix)) return c;
    return {};
  }
  unsigned int PinFlags() const { return flags; }
  // When set (after Plug), answers in the key's place the commands it returns true for, with
  // the reply it writes (status word included).
  std::function<bool(const Bytes& command, Bytes* reply)> intercept;
  // When set (after Plug), the daemon closes the connection at the commands it returns true for:
  // at once, or once the key's answer is sent when it sets *answered.
  std::function<bool(const Bytes& command, bool* answered)> hangUp;

  std::unique_ptr<FakeDaemon> daemon;
  std::unique_ptr<simkey::Key> key;
  std::unique_ptr<CKavroSocketIns> ins;
  std::unique_ptr<CSlotAutoConnectAndLock> call;
  std::unique_ptr<pinpadsim::ScriptedPinpadDaemon> pinpad;
  _S_DEV_CONFIG config;
  std::atomic<unsigned int> flags{0};
};

}  // namespace rnbtest

#endif
