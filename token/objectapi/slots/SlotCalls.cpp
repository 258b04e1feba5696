// Slots, token information and the mechanism table.
#include <cstring>
#include <vector>

#include "KavroToken.h"
#include "P11Mechanisms.h"
#include "P11Token.h"
#include "frame/ObjectFrame.h"

using p11t::FrameTrace;
using p11t::ObjectCall;

namespace {

using Kavro::g_MechanismList;
constexpr std::uint64_t kMechanisms = Kavro::kMechanismCount;

const char kSlotDescription[] = "Kavro";
const char kManufacturer[] = "Quorvant Corporation";

// Token flags the object API adds, and the PIN-count flags.
constexpr std::uint32_t kTokenFlags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED |
                                      CKF_LOGIN_REQUIRED;

// The PIN-count flags of one PIN: count low, then locked (no try left) or final try.
std::uint32_t PinFlags(std::uint8_t allowed, std::uint8_t left, std::uint32_t low,
                       std::uint32_t locked, std::uint32_t finalTry) {
  if (allowed <= left) return 0;
  if (left == 0) return low | locked;
  if (left == 1) return low | finalTry;
  return low;
}

}  // namespace

uint32_t P11_TOKEN_GetSlotList(uint8_t tokenPresent, uint64_t* slotList, uint64_t* count) {
  const FrameTrace trace{"P11_TOKEN_GetSlotList", KRW::KRW_TRACE_LEVEL_ERROR, true, true, false,
                         true};
  return ObjectCall(trace, [&]() -> std::uint32_t {
    if (count == nullptr) return P11T_E_INVALID_ARGUMENT;
    // The number first, then a list of that room: keys plugged in meanwhile ask again.
    std::vector<std::uint32_t> slots;
    std::uint32_t n = 0;
    for (;;) {
      std::uint32_t result = KavroT_GetSlotList(tokenPresent, nullptr, &n);
      if (result != KAVROT_OK) return result;
      slots.assign(n, 0);
      if (n == 0) break;
      result = KavroT_GetSlotList(tokenPresent, slots.data(), &n);
      if (result == KAVROT_OK) break;
      if (result != KAVROT_E_BUFFER_TOO_SMALL) return result;
    }
    std::uint32_t result = KAVROT_OK;
    if (slotList != nullptr) {
      if (*count < n) {
        result = P11T_E_BUFFER_TOO_SMALL;
      } else {
        for (std::uint32_t i = 0; i < n; ++i) slotList[i] = slots[i];
      }
    }
    *count = n;
    return result;
  });
}

uint32_t P11_TOKEN_GetSlotInfo(uint64_t slot, CK_SLOT_INFO* info) {
  const FrameTrace trace{"P11_TOKEN_GetSlotInfo", KRW::KRW_TRACE_LEVEL_ERROR, true, true};
  return ObjectCall(trace, [&]() -> std::uint32_t {
    if (info == nullptr) return P11T_E_INVALID_ARGUMENT;
    std::memset(info->slotDescription, 0, sizeof(info->slotDescription));
    std::memcpy(info->slotDescription, kSlotDescription, sizeof(kSlotDescription));
    std::memset(info->manufacturerID, 0, sizeof(info->manufacturerID));
    std::memcpy(info->manufacturerID, kManufacturer, sizeof(kManufacturer));
    _S_DEV_CONFIG config;
    std::memset(&config, 0, sizeof(config));
    config.dwSize = KAVRO_DEV_CONFIG_SIZE;
    const std::uint32_t result =
        KavroT_GetDeviceInfo(static_cast<std::uint32_t>(slot), 0xE0000, &config);
    // A slot whose key is there is a slot with its token, and says so as a success: the key
    // served others in the middle of the read (the record not read whole) is no failure of the
    // slot's. Any other failure is the slot's without a token.
    if (KavroTokenInSlot(result)) {
      info->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
      return KAVROT_OK;
    }
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    return result;
  });
}

uint32_t P11_TOKEN_GetTokenInfo(uint64_t slot, CK_TOKEN_INFO32* info, _S_DEV_CONFIG* scratch) {
  const FrameTrace trace{"P11_TOKEN_GetTokenInfo", KRW::KRW_TRACE_LEVEL_ERROR, true};
  return ObjectCall(trace, [&]() -> std::uint32_t {
    const std::uint32_t result =
        KavroT_GetDeviceInfo(static_cast<std::uint32_t>(slot), 0xE0000, scratch);
    if (result != KAVROT_OK || info == nullptr) return result;
    std::memcpy(info, &scratch->token.tokenInfo, sizeof(*info));
    info->flags |= kTokenFlags;
    info->flags |= PinFlags(scratch->soPin.bMaxTries, scratch->soPin.bTriesLeft,
                            CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_LOCKED, CKF_SO_PIN_FINAL_TRY);
    info->flags |= PinFlags(scratch->userPin.bMaxTries, scratch->userPin.bTriesLeft,
                            CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_LOCKED, CKF_USER_PIN_FINAL_TRY);
    return KAVROT_OK;
  });
}

uint32_t P11_TOKEN_GetMechanismList(uint64_t, uint64_t* types, uint64_t* count) {
  if (count == nullptr) return P11T_E_INVALID_ARGUMENT;
  if (types != nullptr) {
    if (*count < kMechanisms) return P11T_E_NO_ROOM;
    for (std::uint64_t i = 0; i < kMechanisms; ++i) types[i] = g_MechanismList[i].type;
  }
  *count = kMechanisms;
  return P11T_OK;
}

uint32_t P11_TOKEN_GetMechanismInfo(uint64_t, uint64_t type, CK_MECHANISM_INFO* info) {
  for (const Kavro::MechanismEntry& m : g_MechanismList) {
    if (m.type != type) continue;
    if (info != nullptr) {
      info->ulMinKeySize = m.minKeySize;
      info->ulMaxKeySize = m.maxKeySize;
      info->flags = m.flags;
    }
    break;
  }
  return P11T_OK;
}
