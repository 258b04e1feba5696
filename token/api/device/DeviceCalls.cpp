// The token API functions that read the key as a device: random bytes and the device record.
#include "KavroToken.h"
#include "frame/TokenFrame.h"

using kavrot::CKeyCall;
using kavrot::Fail;
using kavrot::TokenCall;

uint32_t KavroT_GetRandBytes(uint32_t slot, unsigned char* out, uint32_t len) {
  return TokenCall([&]() -> std::uint32_t {
    if (out == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    CKeyCall call(slot);
    return call.Ins().Kavro_GetRandBytes(out, len);
  });
}

uint32_t KavroT_GetDeviceInfo(uint32_t slot, uint32_t, _S_DEV_CONFIG* out) {
  return TokenCall([&]() -> std::uint32_t {
    if (out == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    CKeyCall call(slot);
    return call.Ins().Kavro_LoadConfig(out);
  });
}
