// The key's card files and its device information block: ids, byte layouts and the contents of
// a fresh key.
#ifndef SIMKEY_ENGINE_CARD_FILES_H
#define SIMKEY_ENGINE_CARD_FILES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "simkey/bytes.h"

namespace simkey::cardfile {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records below are little-endian");

inline constexpr std::uint16_t kDirectory = 0xDF20;        // DF holding the key's files
inline constexpr std::uint16_t kPolicy = 0xA310;           // device policy, model code
inline constexpr std::uint16_t kToken = 0xA311;            // token information
inline constexpr std::uint16_t kObjectDirectory = 0xA312;  // object directory (blank: zeros)
inline constexpr std::uint16_t kPrivateObjects = 0xA313;
inline constexpr std::uint16_t kPublicObjects = 0xA314;
inline constexpr std::uint16_t kBirthData = 0xA316;

#pragma pack(push, 1)
// A310.
struct PolicyFile {
  std::uint8_t reserved0[2];
  std::uint8_t pin_digest[2];     // 00 01: PINs travel as MD5 digests
  char model[4];                  // "8417" or "8436"
  std::uint8_t key_pair_slots;
  std::uint8_t reserved9;
  std::uint8_t keypad;            // bit 1: the key has its own keypad
  std::uint8_t pin_options;       // 0x08, 0x10, 0x20, 0x40
  std::uint8_t reserved12[3];
  std::uint8_t unlock_mode;
  std::uint8_t reserved16[16];
};
static_assert(sizeof(PolicyFile) == 32);
static_assert(offsetof(PolicyFile, model) == 4 && offsetof(PolicyFile, key_pair_slots) == 8);
static_assert(offsetof(PolicyFile, keypad) == 10 && offsetof(PolicyFile, unlock_mode) == 15);
inline constexpr std::size_t kPolicyModelOffset = offsetof(PolicyFile, model);
inline constexpr std::size_t kPolicySlotsOffset = offsetof(PolicyFile, key_pair_slots);
inline constexpr std::size_t kPolicyPinDigestOffset = offsetof(PolicyFile, pin_digest);
inline constexpr std::size_t kPolicyKeypadOffset = offsetof(PolicyFile, keypad);
inline constexpr std::size_t kPolicyPinOptionsOffset = offsetof(PolicyFile, pin_options);
inline constexpr std::size_t kPolicyUnlockModeOffset = offsetof(PolicyFile, unlock_mode);

// PKCS#11 token information with 32-bit little-endian counters.
struct TokenInfo32 {
  char label[32];
  char manufacturer[32];
  char model[16];
  char serial[16];
  std::uint32_t flags;
  std::uint32_t max_sessions, sessions, max_rw_sessions, rw_sessions;
  std::uint32_t max_pin, min_pin;
  std::uint32_t total_public, free_public, total_private, free_private;
  std::uint8_t hardware_version[2];
  std::uint8_t firmware_version[2];
  char utc_time[16];
};
static_assert(sizeof(TokenInfo32) == 160);
static_assert(offsetof(TokenInfo32, flags) == 96 && offsetof(TokenInfo32, hardware_version) == 140);

// A311.
struct TokenFile {
  std::uint8_t head[4];
  TokenInfo32 info;
  std::uint8_t param2[4];
  std::uint8_t input_options[4];
  std::uint8_t param3[4];
  std::uint8_t reserved176[2];
  std::uint8_t data_code[2];
  std::uint8_t reserved180[76];
};
static_assert(sizeof(TokenFile) == 256);
static_assert(offsetof(TokenFile, info) == 4 && offsetof(TokenFile, input_options) == 168);
static_assert(offsetof(TokenFile, data_code) == 178);
inline constexpr std::size_t kTokenFlagsOffset = offsetof(TokenFile, info) + offsetof(TokenInfo32, flags);
inline constexpr std::size_t kTokenTotalPublicOffset =
    offsetof(TokenFile, info) + offsetof(TokenInfo32, total_public);
inline constexpr std::size_t kTokenFreePublicOffset =
    offsetof(TokenFile, info) + offsetof(TokenInfo32, free_public);
inline constexpr std::size_t kTokenTotalPrivateOffset =
    offsetof(TokenFile, info) + offsetof(TokenInfo32, total_private);
inline constexpr std::size_t kTokenFreePrivateOffset =
    offsetof(TokenFile, info) + offsetof(TokenInfo32, free_private);
inline constexpr std::size_t kTokenParam2Offset = offsetof(TokenFile, param2);
inline constexpr std::size_t kTokenInputOffset = offsetof(TokenFile, input_options);
inline constexpr std::size_t kTokenParam3Offset = offsetof(TokenFile, param3);
inline constexpr std::size_t kTokenDataCodeOffset = offsetof(TokenFile, data_code);
static_assert(kTokenFlagsOffset == 100 && kTokenTotalPublicOffset == 128 &&
              kTokenTotalPrivateOffset == 136 && kTokenFreePrivateOffset == 140);

// Reply data of F0 F6 00 00 00.
struct DeviceInfo {
  std::uint8_t reserved0[4];
  char cos[4];
  std::uint8_t reserved8[12];
  char serial[16];
  char chip[16];
  char shell[16];
  std::uint8_t reserved68[8];
  std::uint8_t buffer_units;  // bits 0-6: I/O buffer in units of 128 bytes
  std::uint8_t info77;        // bit 0: initial PIN only RSA-protected
  std::uint8_t info78;
  std::uint8_t reserved79;
  std::uint8_t info80;
  std::uint8_t reserved81[11];
};
static_assert(sizeof(DeviceInfo) == 92);
static_assert(offsetof(DeviceInfo, cos) == 4 && offsetof(DeviceInfo, serial) == 20);
static_assert(offsetof(DeviceInfo, chip) == 36 && offsetof(DeviceInfo, shell) == 52);
static_assert(offsetof(DeviceInfo, buffer_units) == 76 && offsetof(DeviceInfo, info80) == 80);
#pragma pack(pop)

// Offsets of the device information that the host only carries (it interprets the others).
bool CarriedDeviceInfoByte(std::size_t offset);

inline constexpr std::size_t kObjectAreaSize = 8192;  // a fresh key's public and private memory

// How the host lays its object store into A313 and A314: blocks of 128 or 256 bytes, a bitmap
// of 32 bytes whose first `split` bytes map the public area (A314), the rest the private area
// (A313). COS "4K27" keys have a fixed layout; other keys derive it from the token file's
// memory totals (public P, private R).
struct StoreLayout {
  std::size_t block = 128;
  unsigned split = 0;
  std::size_t PublicBytes() const { return split * 8u * block; }
  std::size_t PrivateBytes() const { return (32u - split) * 8u * block; }
};
StoreLayout LayoutFor(const std::string& cos, std::uint32_t total_public, std::uint32_t total_private);

// Files of a fresh key: id and content (nullopt: a DF).
std::vector<std::pair<std::uint16_t, std::optional<Bytes>>> TemplateFiles(const std::string& serial);

// Copies `text` into a fixed field, padded with `pad`.
void PutText(char* field, std::size_t size, const std::string& text, char pad = ' ');

}  // namespace simkey::cardfile

#endif
