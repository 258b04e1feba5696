// Key initialisation: the administrator verified where the key asks for it, the new PIN's
// protection undone, then the key's RSA-wrapped initialisation, or a plain one with a temporary
// PIN that is changed to the new PIN at once.
#include <openssl/rand.h>

#include <cstring>
#include <exception>

#include "MatrixCrypt.h"
#include "PinSupport.h"
#include "YRTDes.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/KeyConfirm.h"
#include "devcmd/Secret.h"
#include "krwcategories.h"
#include "krwerror.h"
#include "krwtrace.h"

using namespace devcmd::pin;
using devcmd::CSecretBytes;

namespace {

constexpr unsigned int kTemporaryPin = 8;
constexpr unsigned int kScrambledTemporaryPin = CMatrixCrypt::kExpansion * kTemporaryPin;
constexpr char kTemporaryAlphabet[] = "345679ADEFHJKLMNPQRSTWXY";
constexpr unsigned int kAlphabetSize = sizeof(kTemporaryAlphabet) - 1;

// 8 characters of the alphabet drawn from the CSPRNG without bias (bytes of 240 and above, the
// part of the range the alphabet does not divide, are drawn again).
bool RandomTemporaryPin(unsigned char* out) {
  const unsigned int limit = 256 / kAlphabetSize * kAlphabetSize;
  unsigned int filled = 0;
  unsigned char pool[32];
  while (filled < kTemporaryPin) {
    if (RAND_bytes(pool, sizeof(pool)) != 1) return false;
    for (unsigned char b : pool)
      if (b < limit && filled < kTemporaryPin) out[filled++] = kTemporaryAlphabet[b % kAlphabetSize];
  }
  OPENSSL_cleanse(pool, sizeof(pool));
  return true;
}

bool IsModel(const _S_DEV_CONFIG& config, const char* model) {
  return std::memcmp(config.policy.szModelCode, model, 4) == 0;
}

}  // namespace

unsigned int CKavroSocketIns::InitDevPlain(_S_DEV_CONFIG* config, const unsigned char* tempPin,
                                           unsigned int length) {
  if (tempPin == nullptr || length == 0 || length > kMaxShortData) return KAVRO_E_INVALID_ARGUMENT;
  CSecretBytes<5 + kMaxShortData> cmd;
  const unsigned char header[] = {0xE0, 0xF0, 0x00, 0x00, static_cast<unsigned char>(length)};
  std::memcpy(cmd.data(), header, sizeof(header));
  std::memcpy(cmd.data() + 5, tempPin, length);
  const unsigned int sw = RunCommand(cmd.data(), 5 + length);
  if (sw != KAVRO_SW_WAIT_BUTTON && sw != KAVRO_SW_OK) return FailureOf(sw);
  return InitialisationVerdict(sw, config);
}

unsigned int CKavroSocketIns::InitialisationVerdict(unsigned int sw, _S_DEV_CONFIG* config) {
  // A key without a button has already taken the PIN: what follows (the temporary PIN's change,
  // the "8436" check) must come, or the key keeps a PIN nobody knows.
  if (sw == KAVRO_SW_OK) return 0;
  if (sw != KAVRO_SW_WAIT_BUTTON) return sw;
  return _PressKeyConfirm(GetSlotID(), static_cast<unsigned int>(GetSocketID()), config,
                          kOpInitialise, kOtherTries);
}

unsigned int CKavroSocketIns::InitDevRSA(_S_DEV_CONFIG* config, const unsigned char* scrambleKey,
                                         const unsigned char* newPin, unsigned int length,
                                         unsigned int mode) {
  if ((newPin == nullptr && length != 0) || config == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  devcmd::CSecretBuffer pin(length);
  unsigned int pinLength = length;
  if (mode == kInitScrambled) {
    const int n = scrambleKey == nullptr ? -1
                                         : CMatrixCrypt::Decrypt(scrambleKey, newPin,
                                                                 static_cast<int>(length), pin.data());
    if (n < 0) return KAVRO_E_INVALID_ARGUMENT;
    pinLength = static_cast<unsigned int>(n);
  } else if (length != 0) {
    std::memcpy(pin.data(), newPin, length);
  }
  static const unsigned char header[] = {0xE0, 0xF0, 0x00, 0x00};
  bool wrapFailed = false;
  const unsigned int sw = SendWrappedPin(header, pin.data(), pinLength, &wrapFailed);
  if (wrapFailed) return FailureOf(sw);
  if (sw != KAVRO_SW_WAIT_BUTTON && sw != KAVRO_SW_OK) return sw;
  const unsigned int confirmed = InitialisationVerdict(sw, config);
  if (confirmed != 0) KRW::KrwThrow(confirmed);
  if (IsModel(*config, "8436")) {
    const unsigned char check[] = {0xE0, 0xF0, 0x80, 0x00, 0x00};
    unsigned char done = 0;
    if (RunCommand(check, sizeof(check)) == KAVRO_SW_OK && (!GetData(&done, 1) || done != 1))
      KRW::KrwThrow(KAVRO_E_GENERAL);
  }
  return 0;
}

unsigned int CKavroSocketIns::Kavro_InitDevice(_S_DEV_CONFIG* config, _S_DEV_INITINFO* info) {
  if (config == nullptr || info == nullptr ||
      (info->pbUserPin == nullptr && info->dwUserPinLength != 0))
    return KAVRO_E_INVALID_ARGUMENT;
  const std::uint32_t form = info->dwFlags & kInitFormMask;
  const bool rsa = (config->devInfo.bInitOptions & 0x01) != 0;
  const bool verifyAdmin = (config->policy.bPinOptions & KAVRO_PIN_OPTION_VERIFY_ADMIN_BEFORE_INIT) != 0;
  const bool adminPin = verifyAdmin && info->pbSoKey == nullptr && !(info->dwFlags & kInitNoAdminCheck);
  // Everything the request may lack is found before anything is sent.
  if (adminPin && (info->dwSoPinLength > kKeyBytes || (info->pbSoPin == nullptr && info->dwSoPinLength != 0)))
    return KAVRO_E_INVALID_ARGUMENT;
  if (rsa && form == kInitScrambled && info->dwUserPinLength % CMatrixCrypt::kExpansion != 0)
    return KAVRO_E_INVALID_ARGUMENT;
  devcmd::CSecretBuffer deciphered(info->dwUserPinLength);
  unsigned int decipheredLength = 0;
  if (form == kInitEnciphered) {
    const unsigned int r = CYRTDes::VKMQ_3DesDec(info->pbUserPin, info->dwUserPinLength,
                                                 deciphered.data(), &decipheredLength);
    if (r != 0) return r;
  }

  if (verifyAdmin) {
    unsigned int r = KAVRO_SW_OK;
    if (info->pbSoKey != nullptr) {
      const unsigned char keyNumber =
          (config->policy.bPinOptions & KAVRO_PIN_OPTION_ADMIN_IS_KEY_1) ? 1 : 0;
      r = VerifyKey(keyNumber, info->pbSoKey, kKeyBytes);
    } else if (adminPin) {
      r = VerifySoPin(info->pbSoPin, info->dwSoPinLength);
    }
    if (r != KAVRO_SW_OK) KRW::KrwThrow(FailureOf(r));
  }
  if (form == kInitEnciphered) {
    // Deciphered in place, as the caller's record expects it.
    if (decipheredLength != 0) std::memcpy(info->pbUserPin, deciphered.data(), decipheredLength);
    info->dwUserPinLength = decipheredLength;
  }
  if (rsa)
    return InitDevRSA(config, info->abScrambleKey, info->pbUserPin, info->dwUserPinLength,
                      form == kInitScrambled ? kInitScrambled : 0);

  CSecretBytes<kTemporaryPin> temporary;
  if (GetChallenge(temporary.data(), kTemporaryPin) != KAVRO_SW_OK &&
      !RandomTemporaryPin(temporary.data()))
    return KAVRO_E_GENERAL;
  const unsigned int r = InitDevPlain(config, temporary.data(), kTemporaryPin);
  if (r != 0) return r;
  // The key is emptied now and holds the temporary PIN, which only this call knows: the change
  // to the new PIN is asked again while the user can still confirm it (a cancel, the key's
  // time-out). Whatever else ends it (the key refused it, or was pulled out) leaves a key
  // nobody can log in to, and the result says so rather than a refusal that changed nothing.
  CSecretBytes<kScrambledTemporaryPin> old;
  unsigned int oldLength = kTemporaryPin;
  if (form == kInitScrambled) {
    oldLength = static_cast<unsigned int>(
        CMatrixCrypt::Encrypt(info->abScrambleKey, temporary.data(), kTemporaryPin, old.data()));
  } else {
    std::memcpy(old.data(), temporary.data(), kTemporaryPin);
  }
  OPENSSL_cleanse(temporary.data(), temporary.size());
  unsigned int changed = KAVRO_E_GENERAL;
  try {
    for (unsigned int ask = 0; ask < kInitPinChangeAsks; ++ask) {
      changed = ChangeUserPinRSA(config, old.data(), oldLength, info->pbUserPin,
                                 info->dwUserPinLength);
      if (changed != KAVRO_E_CANCELLED && changed != KAVRO_E_CONFIRM_TIMEOUT) break;
    }
  } catch (const KRW::CKrwException& e) {
    changed = e.GetUCode();
  } catch (const std::exception&) {
    changed = KAVRO_E_GENERAL;
  }
  if (changed == KAVRO_SW_OK) return 0;
  KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
            "Kavro_InitDevice: the key is initialised, its temporary PIN not changed: %08X\n",
            changed < 0x10000 ? KAVRO_E_STATUS_BASE + changed : changed);
  return KAVRO_E_INITIALISED_NO_PIN;
}
