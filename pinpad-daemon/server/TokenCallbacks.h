// The token-API functions that the daemon's PIN dialogs call back to check, change or set a PIN
// or initialise a key, by pad type. The program passes the token library's own (Default); a
// test host passes functions of its own with the same shapes.
#ifndef PINPAD_DAEMON_TOKEN_CALLBACKS_H
#define PINPAD_DAEMON_TOKEN_CALLBACKS_H

#include <cstdint>

#include "PinpadProtocol.h"
#include "RequestKey.h"

namespace pinpad_daemon {

struct TokenCallbacks {
  PinpadVerifyPinCallback login = nullptr;      // verify the PIN; handed over with the home page
  PinpadChangePinCallback changePin = nullptr;  // change the PIN
  PinpadChangePinCallback setPin = nullptr;     // replace the factory default PIN
  PinpadInitDevCallback initToken = nullptr;    // initialise the key
  // Binds the callbacks' calls to the key a request names (RequestKey.h).
  TokenParamFunction tokenParam = nullptr;
};

// KavroT_Login, KavroT_ChangePin, KavroT_SetPin, KavroT_InitToken and KavroT_ManTokenParam of
// libW5Token_RNB; an entry the loaded token library does not export stays null, and requests that
// need it are answered E0 11 FF FF.
TokenCallbacks DefaultTokenCallbacks();

// The callback of a PIN request's pad type (one of the five that IsServablePinRequest accepts),
// or null when the table has none.
void* PinCallbackFor(const TokenCallbacks& callbacks, std::uint32_t padType);

}  // namespace pinpad_daemon

#endif
