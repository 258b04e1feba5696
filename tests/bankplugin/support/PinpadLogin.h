// The scripted PIN pad daemon as the bank plug-in's tests run it: each PIN it is given is verified
// with the token library's own KavroT_Login, after the provisioning file and the PIN cache's
// settings are in place.
#ifndef RNB_TESTS_BANKPLUGIN_SUPPORT_PINPAD_LOGIN_H
#define RNB_TESTS_BANKPLUGIN_SUPPORT_PINPAD_LOGIN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KavroToken.h"
#include "PinpadProtocol.h"
#include "ScriptedPinpadDaemon.h"
#include "cache_settings.h"
#include "control_client.h"
#include "test_provisioning.h"

namespace rnbtest {

// KavroT_Login with a PIN given as text.
inline std::uint32_t LoginWith(std::uint32_t slot, std::uint32_t type, const std::string& pin) {
  std::string copy = pin;
  return KavroT_Login(slot, type, reinterpret_cast<unsigned char*>(&copy[0]),
                      static_cast<std::uint32_t>(copy.size()));
}

// Writes the provisioning file and the cache settings, then starts the daemon. False when any
// step fails.
inline bool StartLoginPinpad(pinpadsim::ScriptedPinpadDaemon& pinpad) {
  if (!provisioning::WriteProvisionFile()) return false;
  WriteCacheSettings(true, 300);
  pinpad.SetTokenParam(KavroT_ManTokenParam);
  pinpad.SetPinHook(LoginWith);
  return pinpad.Start();
}

// The step for the next PIN request: the daemon types these PINs (none: the user cancels) and
// polls the keys' buttons every 50 ms.
inline pinpadsim::Step TypingPins(std::vector<std::string> pins) {
  pinpadsim::Step s = pinpadsim::Step::Pins(std::move(pins));
  s.pollIntervalMs = 50;
  return s;
}

// PIN requests the daemon has finished.
inline std::size_t PinRequestsDone(const pinpadsim::ScriptedPinpadDaemon& pinpad) {
  std::size_t n = 0;
  for (const pinpadsim::Record& r : pinpad.Records())
    if (r.FunctionType() == PINPAD_FUNC_PIN) ++n;
  return n;
}

// The same, once at least `atLeast` are finished (or 20 s passed).
inline std::size_t PinRequestsDone(const pinpadsim::ScriptedPinpadDaemon& pinpad,
                                   std::size_t atLeast) {
  std::size_t n = 0;
  WaitFor([&] {
    n = PinRequestsDone(pinpad);
    return n >= atLeast;
  }, 20000);
  return n;
}

}  // namespace rnbtest

#endif
