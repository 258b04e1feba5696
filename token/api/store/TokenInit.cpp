// Initialising the key and clearing its object store.
#include <cstring>

#include "KavroToken.h"
#include "KavroTokenStore.h"
#include "ObjectDirectory.h"
#include "devcmd/DeviceParam.h"
#include "frame/TokenFrame.h"
#include "krwerror.h"
#include "pin/PinCache.h"

using kavrot::CKeyCall;
using kavrot::Fail;
using kavrot::TokenCall;

namespace {

constexpr std::uint32_t kLabelBytes = 32;

// Writes the token label: 32 blanks under the first (at most 32) bytes of label.
std::uint32_t WriteLabel(CKeyCall& call, const unsigned char* label, std::uint32_t length) {
  unsigned char field[kLabelBytes];
  std::memset(field, ' ', sizeof(field));
  if (label != nullptr && length != 0)
    std::memcpy(field, label, length < kLabelBytes ? length : kLabelBytes);
  return call.Ins().Kavro_DeviceParam(&call.Config(), KAVRO_PARAM_LABEL, field);
}

}  // namespace

uint32_t KavroT_InitToken(uint32_t slot, _S_DEV_INITINFO* info) {
  return TokenCall([&]() -> std::uint32_t {
    // A label announced without its bytes is refused before the key is touched.
    if (info == nullptr || (info->dwLabelLength != 0 && info->pbLabel == nullptr))
      Fail(KAVROT_E_INVALID_ARGUMENT);
    CKeyCall call(slot);
    const std::uint32_t initialised = call.Ins().Kavro_InitDevice(&call.LoadConfig(), info);
    if (initialised != KAVROT_OK && initialised != KAVROT_E_INITIALISED_NO_PIN) return initialised;
    kavrot::EntriesGone(call.Slot());
    if (initialised == KAVROT_E_INITIALISED_NO_PIN) {
      // The key is emptied all the same: what the daemon keeps of it as it was goes too, where
      // the key is still there (a pulled key's goes with it), and the result says what is left.
      try {
        call.Ins().SetPinFlags(0);
        call.Ins().CleanCacheInServer();
        (void)kavrot::X_CleanPinInService(call.Ins());
      } catch (const KRW::CKrwException&) {
      }
      return initialised;
    }
    call.Ins().SetPinFlags(0);
    call.Ins().CleanCacheInServer();
    const std::uint32_t cleaned = kavrot::X_CleanPinInService(call.Ins());
    if (cleaned != KAVROT_OK || info->dwLabelLength == 0) return cleaned;
    return WriteLabel(call, info->pbLabel, info->dwLabelLength);
  });
}

uint32_t KavroT_ClearToken(uint32_t slot, uint32_t resetLabel) {
  return TokenCall([&]() -> std::uint32_t {
    // The blank directory rests on nothing the call read: refused for another's write since the
    // call's reads, it is written again over a new call.
    return kavrot::X_StoreWork(slot, [&](CKeyCall& call, bool) -> std::uint32_t {
      call.LoadConfig();
      const unsigned char blank[sizeof(kavrot::_STOKEN_OBJECTS_HEADER)] = {};
      try {
        call.Ins().Kavro_UpdateBin(kavrot::kDirectoryFile, 0, sizeof(blank), blank);
      } catch (...) {
        kavrot::EntriesGone(call.Slot());
        throw;
      }
      kavrot::EntriesGone(call.Slot());
      if (resetLabel == 0) return KAVROT_OK;
      return WriteLabel(call, nullptr, 0);
    });
  });
}
