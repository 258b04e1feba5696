// The token API functions that read the key as a device: random bytes and the device record.
#include <cstring>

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
    // Loaded over a copy of the caller's record (the bytes the load does not fill keep the
    // caller's values), which the caller gets only whole: a load that fails half-way leaves the
    // caller's record as it was.
    _S_DEV_CONFIG record;
    std::memcpy(&record, out, sizeof(record));
    CKeyCall call(slot);
    const std::uint32_t result = call.Ins().Kavro_LoadConfig(&record);
    if (result == KAVROT_OK) std::memcpy(out, &record, sizeof(record));
    return result;
  });
}
