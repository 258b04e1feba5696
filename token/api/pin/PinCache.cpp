// The encryption of the daemon's cached PIN, the entry this process holds, and the signing mark.
#include "PinCache.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>

#include "KavroAlg.h"
#include "KavroCacheTime.h"
#include "KavroOssl.h"
#include "KavroToken.h"
#include "devcmd/KavroSocketIns.h"
#include "frame/ProcessState.h"
#include "frame/Secret.h"

namespace kavrot {

namespace {

// The mask of the key beside the cryptogram: every 32-bit word of the key (host order) is XORed
// with it. It only hides the key's bytes from a casual look; the daemon gives the entry to its
// owner alone.
constexpr std::uint32_t kPinKeyMask = 0x6B1D93A5u;
// Cipher of the cryptogram: two-key triple DES, CBC, zero IV, no padding.
constexpr unsigned int kPinCipher = ALG_NO_PADDING | OSSL_KEY_DES2_CBC;

// XORing a word twice with the same mask restores it, so this one step serves both masking and
// unmasking.
void XorWords(unsigned char key[kPinKeyBytes]) {
  for (std::uint32_t at = 0; at < kPinKeyBytes; at += 4) {
    std::uint32_t word;
    std::memcpy(&word, key + at, 4);
    word ^= kPinKeyMask;
    std::memcpy(key + at, &word, 4);
  }
}

// A swap is its own inverse, which is why both key directions can use it.
void SwapSixAndTen(unsigned char key[kPinKeyBytes]) {
  const unsigned char b = key[6];
  key[6] = key[10];
  key[10] = b;
}

// The time is truncated to 32 bits, and sign-mark ages are computed in the same width.
std::uint32_t Now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

}  // namespace

// Throws rather than returning a code, so a random-source failure leaves EncodePin as an
// exception.
void _GenLocalRandKey(unsigned char key[kPinKeyBytes]) {
  if (RAND_bytes(key, kPinKeyBytes) != 1) KRW::KrwThrow(KAVROT_E_GENERAL);
}

void _GetMaskedPinKey(const unsigned char key[kPinKeyBytes], unsigned char masked[kPinKeyBytes]) {
  std::memmove(masked, key, kPinKeyBytes);
  SwapSixAndTen(masked);
  XorWords(masked);
}

// Undoes _GetMaskedPinKey by applying its two self-inverse steps in reverse order.
void _GetNoMaskPinKey(const unsigned char masked[kPinKeyBytes], unsigned char key[kPinKeyBytes]) {
  std::memmove(key, masked, kPinKeyBytes);
  XorWords(key);
  SwapSixAndTen(key);
}

// Draws a fresh random key on each call, so the same PIN gives a different cryptogram each time.
// Only len is returned in outLen, while the cryptogram is always a full block.
std::uint32_t EncodePin(const unsigned char* pin, std::uint32_t len,
                        unsigned char out[kCachedPinBytes], std::uint32_t* outLen,
                        unsigned char maskedKey[kPinKeyBytes]) {
  if ((pin == nullptr && len != 0) || len > kCachedPinBytes || out == nullptr ||
      outLen == nullptr || maskedKey == nullptr)
    return KAVROT_E_INVALID_ARGUMENT;
  CSecretBytes<kPinKeyBytes> key;
  CSecretBytes<kCachedPinBytes> block;
  _GenLocalRandKey(key.data());
  // Only the PIN's len bytes are written to the block's front, and the whole block is encrypted,
  // so the cryptogram's size does not reveal the PIN length.
  if (len != 0) std::memcpy(block.data(), pin, len);
  // With no padding, a successful encryption returns exactly the block length, so any other count
  // is treated as failure.
  if (ALG_Encrypt(block.data(), kCachedPinBytes, key.data(), kPinCipher) !=
      static_cast<int>(kCachedPinBytes))
    return KAVROT_E_GENERAL;
  std::memcpy(out, block.data(), kCachedPinBytes);
  *outLen = len;
  _GetMaskedPinKey(key.data(), maskedKey);
  return KAVROT_OK;
}

std::uint32_t DecodePin(const unsigned char in[kCachedPinBytes], std::uint32_t len,
                        unsigned char* out, std::uint32_t* outLen,
                        const unsigned char maskedKey[kPinKeyBytes]) {
  if (in == nullptr || len > kCachedPinBytes || (out == nullptr && len != 0) ||
      outLen == nullptr || maskedKey == nullptr)
    return KAVROT_E_INVALID_ARGUMENT;
  CSecretBytes<kPinKeyBytes> key;
  CSecretBytes<kCachedPinBytes> block;
  _GetNoMaskPinKey(maskedKey, key.data());
  std::memcpy(block.data(), in, kCachedPinBytes);
  if (ALG_Decrypt(block.data(), kCachedPinBytes, key.data(), kPinCipher) !=
      static_cast<int>(kCachedPinBytes))
    return KAVROT_E_GENERAL;
  // Only the first len bytes of the decrypted block are copied out.
  if (len != 0) std::memcpy(out, block.data(), len);
  *outLen = len;
  return KAVROT_OK;
}

std::uint32_t X_SavePinToService(CKavroSocketIns& ins, const unsigned char* pin,
                                 std::uint32_t len) {
  unsigned char cryptogram[kCachedPinBytes];
  unsigned char masked[kPinKeyBytes];
  std::uint32_t pinLength = 0;
  std::uint32_t result = EncodePin(pin, len, cryptogram, &pinLength, masked);
  if (result == KAVROT_OK)
    result = ins.Kavro_SavePinToServer(cryptogram, pinLength, masked, kPinKeyBytes);
  // Both buffers are cleansed whether the encoding or the daemon call failed or succeeded.
  OPENSSL_cleanse(cryptogram, sizeof(cryptogram));
  OPENSSL_cleanse(masked, sizeof(masked));
  return result;
}

std::uint32_t X_SavePinToServiceIf(CKavroSocketIns& ins, std::uint64_t read,
                                   const unsigned char* pin, std::uint32_t len, bool* stored) {
  unsigned char cryptogram[kCachedPinBytes];
  unsigned char masked[kPinKeyBytes];
  std::uint32_t pinLength = 0;
  std::uint64_t index = 0;
  std::uint32_t result = EncodePin(pin, len, cryptogram, &pinLength, masked);
  if (result == KAVROT_OK)
    result = ins.Kavro_SavePinToServerIf(read, cryptogram, pinLength, masked, stored, &index);
  OPENSSL_cleanse(cryptogram, sizeof(cryptogram));
  OPENSSL_cleanse(masked, sizeof(masked));
  // *stored is read only after success. The remembered index lets X_HoldsCachedPin later tell
  // whether the daemon's entry is still the one saved here.
  if (result == KAVROT_OK && *stored) RememberPinIndex(ins.GetSlotID(), index);
  return result;
}

std::uint32_t X_CleanPinInService(CKavroSocketIns& ins) {
  const unsigned char zeros[kCachedPinBytes] = {};
  // Replaces the entry with zero-filled buffers of full length rather than removing it.
  return ins.Kavro_SavePinToServer(zeros, kCachedPinBytes, zeros, kPinKeyBytes);
}

std::uint32_t X_UpdateLocalPinIndexFromServer(CKavroSocketIns& ins) {
  std::uint64_t index = 0;
  const std::uint32_t result = ins.Kavro_GetRemotePinIndexFromServer(&index);
  // Adopts the daemon's current index as this slot's own, so that X_HoldsCachedPin then reports a
  // match.
  if (result == KAVROT_OK) RememberPinIndex(ins.GetSlotID(), index);
  return result;
}

std::uint32_t X_HoldsCachedPin(CKavroSocketIns& ins, bool* held) {
  std::uint64_t index = 0;
  const std::uint32_t result = ins.Kavro_GetRemotePinIndexFromServer(&index);
  // held is set only on success, and is true only when the daemon's index equals the one
  // remembered for this connection's slot.
  if (result == KAVROT_OK) *held = index == RememberedPinIndex(ins.GetSlotID());
  return result;
}

void X_UpdateValidPinSign(CKavroSocketIns& ins) { SetSignMark(ins.GetSlotID(), Now()); }

void X_CleanValidPinSign(CKavroSocketIns& ins) { ForgetSignMark(ins.GetSlotID()); }

std::uint32_t X_IsValidPinSign(CKavroSocketIns& ins) {
  int timeOut = KavroHandlerCacheTime::kDefaultTimeOut;
  {
    // The settings object is scoped to this block, so it is destroyed before the age check and the
    // daemon query.
    KavroHandlerCacheTime settings;
    if (!settings.GetEffectiveTimeOut(&timeOut)) return KAVROT_E_GENERAL;
  }
  const std::uint32_t age = Now() - SignMark(ins.GetSlotID());
  // A negative timeout always fails. For example, a timeout of 300 with a mark set 120 seconds ago
  // passes on to the daemon check.
  if (timeOut < 0 || age > static_cast<std::uint32_t>(timeOut)) return KAVROT_E_GENERAL;
  bool held = false;
  const std::uint32_t result = X_HoldsCachedPin(ins, &held);
  if (result != KAVROT_OK) return result;
  return held ? KAVROT_OK : KAVROT_E_GENERAL;
}

}  // namespace kavrot
