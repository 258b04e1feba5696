#include "TokenCallbacks.h"

#include "KavroToken.h"

// Bound when the token library the program runs with exports them: the program starts, and
// serves every other request, with a token library that lacks one of them.
#pragma weak KavroT_Login
#pragma weak KavroT_ChangePin
#pragma weak KavroT_SetPin
#pragma weak KavroT_InitToken
#pragma weak KavroT_ManTokenParam

namespace pinpad_daemon {
namespace {

// KavroT_InitToken takes its record by its own type; the dialogs call with an untyped pointer.
std::uint32_t InitTokenCallback(std::uint32_t slot, void* initInfo) {
  return KavroT_InitToken(slot, static_cast<_S_DEV_INITINFO*>(initInfo));
}

}  // namespace

TokenCallbacks DefaultTokenCallbacks() {
  TokenCallbacks callbacks;
  callbacks.login = &KavroT_Login != nullptr ? &KavroT_Login : nullptr;
  callbacks.changePin = &KavroT_ChangePin != nullptr ? &KavroT_ChangePin : nullptr;
  callbacks.setPin = &KavroT_SetPin != nullptr ? &KavroT_SetPin : nullptr;
  callbacks.initToken = &KavroT_InitToken != nullptr ? &InitTokenCallback : nullptr;
  callbacks.tokenParam = &KavroT_ManTokenParam != nullptr ? &KavroT_ManTokenParam : nullptr;
  return callbacks;
}

void* PinCallbackFor(const TokenCallbacks& callbacks, std::uint32_t padType) {
  switch (padType) {
    case PAD_USE_TYPE_INITDEV:
      return reinterpret_cast<void*>(callbacks.initToken);
    case PAD_USE_TYPE_CHANGEPIN:
      return reinterpret_cast<void*>(callbacks.changePin);
    case PAD_USE_TYPE_SETPIN:
      return reinterpret_cast<void*>(callbacks.setPin);
    default:
      return reinterpret_cast<void*>(callbacks.login);
  }
}

}  // namespace pinpad_daemon
