// PIN verification: the PIN given or the one held in the daemon's cache, on the key, and the
// bookkeeping of the hold.
#include "PinVerify.h"

#include <openssl/crypto.h>

#include <cstring>

#include "KavroAlg.h"
#include "KavroToken.h"
#include "PinCache.h"
#include "devcmd/KavroSocketIns.h"
#include "frame/ProcessState.h"
#include "frame/Secret.h"
#include "frame/TokenFrame.h"

namespace kavrot {

namespace {

constexpr std::uint32_t kStatusMask = 0xFFFF0000u;
constexpr std::uint32_t kDigestBytes = 16;
// The key's refusal of a command for want of the user PIN verified.
constexpr std::uint32_t kSecurityNotSatisfied = 0x6982;

bool IsKeyStatus(std::uint32_t code) { return (code & kStatusMask) == KAVROT_E_STATUS_BASE; }

bool IsAdministrator(std::uint32_t userType) { return (userType & 0xFFFF) == KAVROT_USER_SO; }

// The daemon's entry for the key: its index, and the PIN when the entry holds one.
struct CachedEntry {
  bool indexKnown = false;
  std::uint64_t index = 0;
  bool holdsPin = false;
  CSecretBytes<kCachedPinBytes> pin;
  std::uint32_t length = 0;
};

// Reads and decrypts the entry. An entry that cannot be read has an index nobody holds; one
// announcing more than 32 bytes, or saved empty (a zero key), holds no PIN.
void ReadCachedEntry(CKavroSocketIns& ins, bool decode, CachedEntry& entry) {
  CSecretBytes<kCachedPinBytes> cryptogram;
  CSecretBytes<kPinKeyBytes> masked;
  std::uint32_t length = 0;
  std::uint32_t keyLength = 0;
  if (ins.Kavro_GetPinFromServer(&entry.index, cryptogram.data(), &length, masked.data(),
                                 &keyLength) != KAVROT_OK)
    return;
  entry.indexKnown = true;
  static const unsigned char kZeroKey[kPinKeyBytes] = {};
  if (!decode || length > kCachedPinBytes || keyLength != kPinKeyBytes ||
      std::memcmp(masked.data(), kZeroKey, kPinKeyBytes) == 0)
    return;
  entry.holdsPin = DecodePin(cryptogram.data(), length, entry.pin.data(), &entry.length,
                             masked.data()) == KAVROT_OK;
}

}  // namespace

std::uint8_t PinDigestFlag(std::uint32_t userType) noexcept {
  return (userType & 0xFFFF) == KAVROT_USER_USER ? KAVRO_PIN_OPTION_USER_PIN_DIGEST
                                                  : KAVRO_PIN_OPTION_OTHER_PIN_DIGEST;
}

std::uint32_t PinFailureCode(std::uint32_t code) noexcept {
  // The key's status word, passed on with KAVROT_E_STATUS_BASE or bare.
  const std::uint32_t sw = IsKeyStatus(code) ? code & 0xFFFF : code <= 0xFFFF ? code : 0;
  if ((sw & 0xFFF0) == 0x63C0) return KAVROT_E_PIN_LOCKED + (sw & 0x000F);
  if (sw == 0x6983) return KAVROT_E_PIN_LOCKED;
  return code;
}

std::uint32_t X_VerifyPin(CKavroSocketIns& ins, _S_DEV_CONFIG& config,
                          std::uint32_t userType, const unsigned char* pin, std::uint32_t len) {
  const std::uint32_t slot = ins.GetSlotID();
  const std::uint64_t remembered = RememberedPinIndex(slot);
  const bool cachedPin = pin == nullptr && len == 0;
  if (pin == nullptr && !cachedPin) return KAVROT_E_INVALID_ARGUMENT;

  // The user PIN's entry is decrypted: the cached PIN is sent as it is, or compared with the PIN
  // given.
  CachedEntry entry;
  ReadCachedEntry(ins, !IsAdministrator(userType), entry);
  const bool held = entry.indexKnown && entry.index == remembered;

  // What goes to the key: the cached PIN as it is stored, or the PIN given (or its digest).
  CSecretBytes<kDigestBytes> digest;
  const unsigned char* send = pin;
  std::uint32_t sendLength = len;
  if (cachedPin) {
    if (!held || IsAdministrator(userType)) return KAVROT_E_GENERAL;
    // A key that takes the user PIN on its keypad verifies only what is typed there: the PIN this
    // process holds was verified by its login's entry, and stays verified on the key until a
    // logout, a wrong PIN or the key's removal, after which the key refuses a private command
    // for want of it (69 82). A new entry here would ask the user for the PIN at every private
    // read, and spend a try on every entry missed.
    if (TakesUserPinOnKeypad(config)) return KAVROT_OK;
    if (!entry.holdsPin) return KAVROT_E_GENERAL;
    send = entry.pin.data();
    sendLength = entry.length;
  } else if (config.policy.bPinOptions & PinDigestFlag(userType)) {
    ALG_Digest(pin, len, digest.data(), 0);
    send = digest.data();
    sendLength = kDigestBytes;
  }

  // A failure of the administrator PIN is thrown by the command layer: its code ends this call.
  const std::uint32_t result =
      TokenCall([&] { return ins.Kavro_VerifyPin(&config, userType, send, sendLength); });
  if (result == KAVROT_OK) {
    // Only the user PIN is cached: an administrator PIN taken for the user PIN would cost the
    // user PIN's tries. The PIN the entry already holds is held by this process beside the others
    // that hold it (the entry stays, and with it their hold); another PIN is saved, which ends
    // their hold, unless another process of the user stored an entry since it was read here (its
    // verification while this one waited for the key): that one is read again and held when it
    // holds this PIN, and is otherwise left as it is (a PIN changed meanwhile makes this one
    // stale). A PIN longer than the cache's room is verified but not kept.
    if (held || IsAdministrator(userType)) return KAVROT_OK;
    const auto holdsSent = [&](const CachedEntry& e) {
      return e.holdsPin && e.length == sendLength &&
             CRYPTO_memcmp(e.pin.data(), send, sendLength) == 0;
    };
    if (holdsSent(entry)) {
      RememberPinIndex(slot, entry.index);
      return KAVROT_OK;
    }
    bool stored = false;
    if (sendLength > kCachedPinBytes || !entry.indexKnown ||
        X_SavePinToServiceIf(ins, entry.index, send, sendLength, &stored) != KAVROT_OK || stored)
      return KAVROT_OK;
    CachedEntry now;
    ReadCachedEntry(ins, true, now);
    if (now.indexKnown && holdsSent(now)) RememberPinIndex(slot, now.index);
    return KAVROT_OK;
  }
  if (!IsKeyStatus(result) || IsAdministrator(userType)) return result;
  ForgetPinIndex(slot);
  return PinFailureCode(result);
}

std::uint32_t PrivateAccessFailure(std::uint32_t pinCheck) noexcept {
  return pinCheck == KAVROT_E_GENERAL ? KAVROT_E_STATUS_BASE + kSecurityNotSatisfied : pinCheck;
}

std::uint32_t CKeyCall::RecheckUserPin(CKavroSocketIns& ins, void* context) {
  CKeyCall& call = *static_cast<CKeyCall*>(context);
  bool held = false;
  const std::uint32_t asked = X_HoldsCachedPin(ins, &held);
  if (asked != KAVROT_OK) return asked;
  if (!held) return KAVROT_E_GENERAL;
  _S_DEV_CONFIG config;
  if (call.m_configLoaded) {
    config = call.m_config;
  } else {
    std::memset(&config, 0, sizeof(config));
    config.dwSize = KAVRO_DEV_CONFIG_SIZE;
    ins.Kavro_LoadConfig(&config);
  }
  // The key's keypad takes no PIN from the host: its refusal stands (the caller logs in again).
  if (TakesUserPinOnKeypad(config)) return KAVROT_E_GENERAL;
  return X_VerifyPin(ins, config, KAVROT_USER_USER, nullptr, 0);
}

}  // namespace kavrot
