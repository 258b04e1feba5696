// The token API's PIN functions: verification (with a PIN, with the cached PIN, or typed on the
// PIN pad), logout, and the PIN changes.
#include "KavroAlg.h"
#include "KavroToken.h"
#include "PinCache.h"
#include "PinVerify.h"
#include "devcmd/DeviceParam.h"
#include "devcmd/KeyArrival.h"
#include "frame/ProcessState.h"
#include "frame/Secret.h"
#include "frame/TokenFrame.h"

using kavrot::CKeyCall;
using kavrot::Fail;
using kavrot::TokenCall;

namespace {

constexpr std::uint32_t kDigestBytes = 16;
// Byte 2 of the user PIN information (device parameter 5): the tries left.
constexpr std::uint32_t kTriesLeftByte = 2;

// A PIN as it goes to the key: as given, or its MD5 digest when the key keeps that PIN as one.
class CKeyPin {
 public:
  CKeyPin(const unsigned char* pin, std::uint32_t len, bool digest) : m_pin(pin), m_len(len) {
    if (pin == nullptr && len != 0) Fail(KAVROT_E_INVALID_ARGUMENT);
    if (digest) {
      ALG_Digest(pin, len, m_digest.data(), 0);
      m_pin = m_digest.data();
      m_len = kDigestBytes;
    }
  }
  CKeyPin(const CKeyPin&) = delete;
  CKeyPin& operator=(const CKeyPin&) = delete;
  const unsigned char* Data() const { return m_pin; }
  std::uint32_t Length() const { return m_len; }

 private:
  const unsigned char* m_pin;
  std::uint32_t m_len;
  kavrot::CSecretBytes<kDigestBytes> m_digest;
};

bool IsUser(std::uint32_t userType) { return (userType & 0xFFFF) == KAVROT_USER_USER; }

bool KeepsDigest(const _S_DEV_CONFIG& config, std::uint32_t userType) {
  return (config.policy.bPinOptions & kavrot::PinDigestFlag(userType)) != 0;
}

// After a user PIN was set anew: the "must be changed" token flag goes. The write's result.
std::uint32_t ClearMustChange(CKeyCall& call) {
  _S_DEV_CONFIG& config = call.Config();
  std::uint32_t flags = config.token.tokenInfo.flags;
  if (!(flags & KAVRO_TOKEN_USER_PIN_TO_BE_CHANGED)) return KAVROT_OK;
  flags &= ~KAVRO_TOKEN_USER_PIN_TO_BE_CHANGED;
  return call.Ins().Kavro_DeviceParam(&config, KAVRO_PARAM_TOKEN_FLAGS, &flags);
}

// Set and change. Both PINs are hashed when the key keeps that PIN as a digest (a change too:
// sent unhashed to such a key it could only fail and cost a try).
std::uint32_t NewPin(std::uint32_t slot, std::uint32_t userType, const unsigned char* oldPin,
                     std::uint32_t oldLen, const unsigned char* newPin, std::uint32_t newLen,
                     bool change) {
  CKeyCall call(slot);
  _S_DEV_CONFIG& config = call.LoadConfig();
  if (change) {
    const std::uint8_t left = IsUser(userType) ? config.userPin.bTriesLeft : config.soPin.bTriesLeft;
    if (left == 0) return KAVROT_E_PIN_LOCKED;
  }
  const bool digest = KeepsDigest(config, userType);
  const CKeyPin oldKeyPin(oldPin, oldLen, digest);
  const CKeyPin newKeyPin(newPin, newLen, digest);
  // Whether this process is logged in: the daemon empties every cached PIN once the key took a
  // new one.
  bool held = false;
  if (IsUser(userType)) kavrot::X_HoldsCachedPin(call.Ins(), &held);
  // A failure of the administrator key is thrown by the command layer: its code ends the call.
  const std::uint32_t result =
      change ? call.Ins().Kavro_ChangePin(&config, userType, oldKeyPin.Data(), oldKeyPin.Length(),
                                          newKeyPin.Data(), newKeyPin.Length())
             : call.Ins().Kavro_SetPin(&config, userType, oldKeyPin.Data(), oldKeyPin.Length(),
                                       newKeyPin.Data(), newKeyPin.Length());
  if (result != KAVROT_OK) return kavrot::PinFailureCode(result);
  // A logged-in process stays logged in with the new PIN, which the key holds verified for it;
  // any other's hold on the old one ends.
  const bool keep = held && newKeyPin.Length() <= kavrot::kCachedPinBytes;
  const std::uint32_t cached =
      keep ? kavrot::X_SavePinToService(call.Ins(), newKeyPin.Data(), newKeyPin.Length())
           : kavrot::X_CleanPinInService(call.Ins());
  if (cached != KAVROT_OK) return cached;
  if (keep) kavrot::X_UpdateLocalPinIndexFromServer(call.Ins());
  return IsUser(userType) ? ClearMustChange(call) : KAVROT_OK;
}

}  // namespace

uint32_t KavroT_Login(uint32_t slot, uint32_t userType, unsigned char* pin, uint32_t len) {
  return TokenCall([&]() -> std::uint32_t {
    CKeyCall call(slot);
    return kavrot::X_VerifyPin(call.Ins(), call.LoadConfig(), userType, pin, len);
  });
}

uint32_t KavroT_LoginEx(uint32_t slot) {
  return TokenCall([&]() -> std::uint32_t {
    unsigned char info[4] = {};
    // The key the PIN is for: the one the calling thread's work is bound to, else the one whose
    // tries are read here. The PIN pad checks the PIN on that key alone.
    std::uint64_t arrival = devcmd::BoundArrival(slot);
    {
      CKeyCall call(slot);
      if (arrival == 0 && call.Ins().Kavro_GetConnectedArrival(&arrival) != 0) arrival = 0;
      const std::uint32_t read =
          call.Ins().Kavro_DeviceParam(&call.LoadConfig(), KAVRO_PARAM_USER_PIN_INFO, info);
      if (read != KAVROT_OK) return read;
    }
    const devcmd::CArrivalBinding binding(kavrot::SlotId(slot), arrival);
    // No key connection while the PIN pad is up: its own KavroT_Login reaches the key.
    CKavroSocketIns pad;
    pad.Init(kavrot::SlotId(slot));
    const std::uint32_t result = pad.Kavro_VerifyPinEx(info[kTriesLeftByte], arrival);
    if (result == KAVROT_OK) {
      CKeyCall call(slot);
      kavrot::X_UpdateLocalPinIndexFromServer(call.Ins());
    }
    return result;
  });
}

uint32_t KavroT_Logout(uint32_t slot, uint32_t) {
  return TokenCall([&]() -> std::uint32_t {
    CKeyCall call(slot);
    call.Ins().SetPinFlags(0);
    // The key stays verified until it loses power: the daemon is told that this user's
    // connections no longer get what rides on it. A daemon that does not know the message
    // changes nothing.
    call.Ins().LogoutInServer();
    kavrot::ForgetPinIndex(call.Slot());
    return KAVROT_OK;
  });
}

uint32_t KavroT_SetPin(uint32_t slot, uint32_t userType, unsigned char* oldPin, uint32_t oldLen,
                       unsigned char* newPin, uint32_t newLen) {
  return TokenCall([&] { return NewPin(slot, userType, oldPin, oldLen, newPin, newLen, false); });
}

uint32_t KavroT_ChangePin(uint32_t slot, uint32_t userType, unsigned char* oldPin,
                          uint32_t oldLen, unsigned char* newPin, uint32_t newLen) {
  return TokenCall([&] { return NewPin(slot, userType, oldPin, oldLen, newPin, newLen, true); });
}

uint32_t KavroT_ReloadPin(uint32_t slot, unsigned char* soPin, uint32_t soLen,
                          unsigned char* newUserPin, uint32_t newLen) {
  return TokenCall([&]() -> std::uint32_t {
    CKeyCall call(slot);
    _S_DEV_CONFIG& config = call.LoadConfig();
    const bool soGiven = soPin != nullptr || soLen != 0;
    const CKeyPin so(soPin, soLen, soGiven && KeepsDigest(config, KAVROT_USER_SO));
    const CKeyPin user(newUserPin, newLen, KeepsDigest(config, KAVROT_USER_USER));
    call.Ins().Kavro_ReloadPin(0, so.Data(), so.Length(), user.Data(), user.Length());
    // The PIN cached before the unblock is stale: a verification with it would cost the new
    // PIN's tries.
    const std::uint32_t cleaned = kavrot::X_CleanPinInService(call.Ins());
    if (cleaned != KAVROT_OK) return cleaned;
    return ClearMustChange(call);
  });
}
