// The signing facade's PIN entries on the PIN pad library in this process.
#include <cstring>

#include "KavroPaths.h"
#include "KavroPinpad.h"
#include "KavroProtocol.h"
#include "KeyOfCall.h"
#include "P11Token.h"
#include "SignPlugin.h"

namespace {

constexpr std::uint32_t kUserType = 2;
constexpr std::uint8_t kPinLength = 8;
constexpr unsigned kIndicatorKind = 2;
constexpr std::uint32_t kNoDevice = 15;
constexpr std::uint32_t kPinpadCode16 = 16;
constexpr std::uint32_t kNoReader = 0x8010002Eu;
constexpr std::uint32_t kCancelled = 0xFFFFFF9Cu;  // -100
constexpr std::uint32_t kPinpadE00F = 0xE011000Fu;
constexpr std::uint32_t kPinBlocked = 0xE0110010u;
constexpr std::uint32_t kKeyPinBlocked = 0xE0E06983u;
constexpr std::uint32_t kEventPinBlocked = 5;

// The PIN pad's dialog of the request type for the slot, in this process.
std::uint32_t ShowPinpad(std::uint32_t slot, std::uint32_t requestType, std::uint8_t triesLeft,
                         void* callback) {
  CKavroPinpad pinpad(KavroPaths::kPinpadLibrary);
  tagPADPARAM* param = pinpad.GetParam();
  param->nSlotID = slot;
  param->nUserType = kUserType;
  param->bPinLenBound1 = kPinLength;
  param->bPinLenBound2 = kPinLength;
  param->nOptions |= PAD_OPTION_PIN;
  param->nRequestType = requestType;
  param->bTriesLeft = triesLeft;
  return pinpad.Indicator(nullptr, callback, kIndicatorKind, nullptr);
}

}  // namespace

std::uint32_t X_verifyPin(std::uint32_t slot) {
  // The tries shown and the PIN checked are those of one key: the one in the slot now.
  const BankApi::CDialogKey key(slot);
  _S_DEV_CONFIG record;
  std::memset(&record, 0, sizeof(record));
  record.dwSize = KAVRO_DEV_CONFIG_SIZE;
  // Without the record there are no tries to show: no key to ask the PIN for.
  if (P11_TOKEN_GetTokenInfo(slot, nullptr, &record) != 0) return kNoDevice;
  const std::uint32_t r = ShowPinpad(slot, PAD_USE_TYPE_VERIFYPIN, record.userPin.bTriesLeft,
                                     reinterpret_cast<void*>(&BankApi::DialogKeyLogin));
  switch (r) {
    case 0: return 0;
    case kNoReader: return kNoDevice;
    case kCancelled: return kCancelled;
    case kPinpadE00F: return kPinpadCode16;
    case kPinBlocked:
    case kKeyPinBlocked: {
      _KAVRO_EVENT_INFO event;
      std::memset(&event, 0, sizeof(event));
      event.EventType = kEventPinBlocked;
      event.SlotID = slot;
      (void)P11_TOKEN_AppendEvent(&event);
      return r;
    }
    default: return r;
  }
}

std::uint32_t X_setPin(std::uint32_t slot) {
  const BankApi::CDialogKey key(slot);
  return ShowPinpad(slot, PAD_USE_TYPE_SETPIN, 0, reinterpret_cast<void*>(&BankApi::DialogKeySetPin));
}
