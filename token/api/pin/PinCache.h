// The PIN the device monitor daemon keeps for a key: how this library encrypts it into the
// daemon's cache entry and takes it back, and which entry this process holds.
//
// The daemon keeps an entry per user and key, {index, PIN length, 32-byte cryptogram, 16-byte
// masked key}; a process stores and reads its own user's only. The PIN (or its digest),
// zero-padded to 32 bytes, is encrypted with two-key triple DES in CBC mode (zero IV, no padding)
// under a fresh random key, which travels masked beside it. A process holds the cached PIN while
// the daemon's index equals the index it remembered; any rewrite of the entry (by a process of
// the same user, or by the daemon when the key takes a new PIN) gives it a new index and so ends
// every hold on it. Several processes of the user hold one entry at once: a login with the PIN
// the entry holds takes its index over without rewriting it.
#ifndef KAVRO_TOKEN_PIN_CACHE_H
#define KAVRO_TOKEN_PIN_CACHE_H

#include <cstdint>

class CKavroSocketIns;

namespace kavrot {

// Bytes of the cryptogram (and the longest PIN the cache takes) and of the key.
constexpr std::uint32_t kCachedPinBytes = 32;
constexpr std::uint32_t kPinKeyBytes = 16;

// A fresh random key.
void _GenLocalRandKey(unsigned char key[kPinKeyBytes]);
// The key as it travels (swap of bytes 6 and 10, then each 32-bit word XORed with the mask), and
// back.
void _GetMaskedPinKey(const unsigned char key[kPinKeyBytes], unsigned char masked[kPinKeyBytes]);
void _GetNoMaskPinKey(const unsigned char masked[kPinKeyBytes], unsigned char key[kPinKeyBytes]);

// Encrypts a PIN of at most 32 bytes: the cryptogram into out, the PIN length into *outLen and
// the masked key into maskedKey. 0, or KAVROT_E_INVALID_ARGUMENT / KAVROT_E_GENERAL.
std::uint32_t EncodePin(const unsigned char* pin, std::uint32_t len,
                        unsigned char out[kCachedPinBytes], std::uint32_t* outLen,
                        unsigned char maskedKey[kPinKeyBytes]);
// Decrypts a cryptogram and hands out its first len bytes (at most 32) and len.
std::uint32_t DecodePin(const unsigned char in[kCachedPinBytes], std::uint32_t len,
                        unsigned char* out, std::uint32_t* outLen,
                        const unsigned char maskedKey[kPinKeyBytes]);

// Saves a PIN into the daemon's entry for the call's key (a new index).
std::uint32_t X_SavePinToService(CKavroSocketIns& ins, const unsigned char* pin,
                                 std::uint32_t len);
// Saves a PIN into the daemon's entry only while the entry's index is still `read` (the one this
// process read before its PIN went to the key), and then holds it: 0 with *stored set, or the
// command's code. An entry stored by another process meanwhile is left as it is.
std::uint32_t X_SavePinToServiceIf(CKavroSocketIns& ins, std::uint64_t read,
                                   const unsigned char* pin, std::uint32_t len, bool* stored);
// Saves an empty entry: ends every process's hold on the key's cached PIN.
std::uint32_t X_CleanPinInService(CKavroSocketIns& ins);
// Remembers the daemon's current index for the call's key: this process now holds its PIN.
std::uint32_t X_UpdateLocalPinIndexFromServer(CKavroSocketIns& ins);
// Whether this process holds the cached PIN of the call's key (the daemon's index for this user
// is the one it remembers): 0 with *held set, or the index query's code.
std::uint32_t X_HoldsCachedPin(CKavroSocketIns& ins, bool* held);

// The signing mark of the call's key: set to now, forgotten, and the test whether the cached
// PIN may still be used for signing (0, else KAVROT_E_GENERAL or the index query's code).
void X_UpdateValidPinSign(CKavroSocketIns& ins);
void X_CleanValidPinSign(CKavroSocketIns& ins);
std::uint32_t X_IsValidPinSign(CKavroSocketIns& ins);

}  // namespace kavrot

#endif
