// What the PIN and initialisation commands share: sizes, fill bytes, operation codes of the
// confirmation on the key, and the block ciphers and MAC of their protections.
#ifndef DEVCMD_PIN_SUPPORT_H
#define DEVCMD_PIN_SUPPORT_H

#include <cstdint>

namespace devcmd::pin {

// A PIN or key used as a two-key triple-DES key is padded to (or cut at) 16 bytes; longer ones
// are refused before anything is sent.
constexpr unsigned int kKeyBytes = 16;
constexpr unsigned char kUserFill = 0xFF;
constexpr unsigned char kAdminFill = 0x5A;
constexpr unsigned int kChallenge = 8;
constexpr unsigned int kAdminChallenge = 4;
// The key's RSA key that protects PINs in transit.
constexpr unsigned char kTransportKey = 0x1B;
// Largest public part of key 27 this layer takes (RSA-2048).
constexpr unsigned int kMaxModulus = 256;
// Largest cryptogram a one-byte Lc carries.
constexpr unsigned int kMaxShortData = 255;

// Operation codes of the confirmation on the key, and the tries count it gets for all but a
// verification.
enum : unsigned int {
  kOpVerify = 4,
  kOpChange = 5,
  kOpInitialise = 11,
  kOpSet = 12,
};
constexpr unsigned int kOtherTries = 6;
// How often a plain initialisation asks the key to confirm its temporary PIN's change when the
// user cancels it or lets it time out: the key is emptied by then and keeps a PIN nobody knows
// until the change is confirmed.
constexpr unsigned int kInitPinChangeAsks = 3;

// Keypad request types of the keypad PIN-entry step.
enum : unsigned int {
  kKeypadVerify = 0x100010,
  kKeypadChangeOld = 0x100020,
  kKeypadChangeNew = 0x100040,
  kKeypadInitialise = 0x100080,
};

// Flags of the initialisation request (_S_DEV_INITINFO offset 48).
constexpr std::uint32_t kInitNoAdminCheck = 0x10000;
constexpr std::uint32_t kInitFormMask = 0xF0000000;
constexpr std::uint32_t kInitEnciphered = 0xF0000000;
constexpr std::uint32_t kInitScrambled = 0xE0000000;

// Two-key triple DES in ECB mode of whole 8-byte blocks, in place. False when it fails.
bool Des3Ecb(unsigned char* data, unsigned int length, const unsigned char* key);
// Two-key triple DES in CBC mode with a zero IV and PKCS padding, in place (room for length + 8
// bytes): the new length, or 0 when it fails.
unsigned int Des3CbcPadded(unsigned char* data, unsigned int length, const unsigned char* key);
// ISO/IEC 9797-1 MAC algorithm 3 (the retail MAC) over whole 8-byte blocks: single-DES CBC
// under the key's first half from `iv`, the last block through triple DES (E K1, D K2, E K1).
void RetailMac(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
               unsigned int length, unsigned char* mac);

}  // namespace devcmd::pin

#endif
