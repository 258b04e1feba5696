// The token API's PIN functions.
#include "KavroToken.h"
#include "PinCache.h"
#include "frame/ProcessState.h"
#include "frame/TokenFrame.h"

using kavrot::CKeyCall;
using kavrot::TokenCall;

uint32_t KavroT_Logout(uint32_t slot, uint32_t) {
  return TokenCall([&]() -> std::uint32_t {
    CKeyCall call(slot);
    call.Ins().SetPinFlags(0);
    kavrot::ForgetPinIndex(call.Slot());
    return KAVROT_OK;
  });
}
