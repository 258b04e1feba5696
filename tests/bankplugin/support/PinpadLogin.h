// The scripted PIN pad daemon as the bank plug-in's tests run it: each PIN it is given is verified
// with the token library's own KavroT_Login, after the provisioning file and the PIN cache's
// settings are in place.
#ifndef RNB_TESTS_BANKPLUGIN_SUPPORT_PINPAD_LOGIN_H
#define RNB_TESTS_BANKPLUGIN_SUPPORT_PINPAD_LOGIN_H

#include <cstdint>
#include <string>

#include "KavroToken.h"
#include "ScriptedPinpadDaemon.h"
#include "cache_settings.h"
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
  pinpad.SetPinHook(LoginWith);
  return pinpad.Start();
}

}  // namespace rnbtest

#endif
