// The device configuration record _S_DEV_CONFIG (577 bytes): a snapshot of one key, filled from
// its device information, its PIN information and its card files A310 and A311, and handed across
// library boundaries as it stands. All multi-byte numbers are little-endian.
#ifndef KAVRO_DEV_CONFIG_H
#define KAVRO_DEV_CONFIG_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct CK_VERSION32 {
  std::uint8_t major;
  std::uint8_t minor;
};

// PKCS#11 token information with 32-bit counters, as the key keeps it in file A311.
struct CK_TOKEN_INFO32 {
  std::uint8_t label[32];
  std::uint8_t manufacturerID[32];
  std::uint8_t model[16];
  std::uint8_t serialNumber[16];
  std::uint32_t flags;
  std::uint32_t ulMaxSessionCount;
  std::uint32_t ulSessionCount;
  std::uint32_t ulMaxRwSessionCount;
  std::uint32_t ulRwSessionCount;
  std::uint32_t ulMaxPinLen;
  std::uint32_t ulMinPinLen;
  std::uint32_t ulTotalPublicMemory;
  std::uint32_t ulFreePublicMemory;
  std::uint32_t ulTotalPrivateMemory;
  std::uint32_t ulFreePrivateMemory;
  CK_VERSION32 hardwareVersion;
  CK_VERSION32 firmwareVersion;
  std::uint8_t utcTime[16];
};

// Token flag: the user PIN must be changed before use.
constexpr std::uint32_t KAVRO_TOKEN_USER_PIN_TO_BE_CHANGED = 0x80000;

// Reply of the device information command F0 F6 (92 bytes as the key sends them).
struct _S_DEV_INFO_BLOCK {
  std::uint8_t reserved0[4];
  char szCosCode[4];         // "4K27" selects the alternative object-directory magic
  std::uint8_t reserved1[12];
  char szSerial[16];         // ASCII, blank-padded; replaced by the shell number (see loading)
  char szChipNumber[16];     // ASCII
  char szShellNumber[16];    // ASCII
  std::uint8_t reserved2[8];
  std::uint8_t bBufferUnits;  // bits 0-6: I/O buffer size in units of 128 bytes
  std::uint8_t bInitOptions;  // bit 0: initial PIN of an initialisation only RSA-protected
  std::uint8_t bParam302;     // non-zero: device parameter 302 translates its first byte
  std::uint8_t reserved3;
  std::uint8_t bParam303;     // reported by device parameter 303
  std::uint8_t reserved4[11];
};

// Bytes 0-17 of file A310: the device policy.
struct _S_DEV_POLICY_BLOCK {
  std::uint8_t reserved0[2];
  std::uint8_t bPinDigestMark[2];  // 00 01: user and other PINs are sent as MD5 digests
  char szModelCode[4];             // "8417", "8436", ...
  std::uint8_t bKeyPairSlots;      // key ids run from 1 to this number
  std::uint8_t reserved1;
  std::uint8_t bKeypad;            // bit 1: the key has its own PIN keypad
  std::uint8_t bPinOptions;        // KAVRO_PIN_OPTION_* below
  std::uint8_t reserved2[3];
  std::uint8_t bUnlockKeyMode;     // handed to the unlock-key operations
  std::uint8_t reserved3[2];
};

// Device policy options (byte 143 of the record).
enum : std::uint8_t {
  KAVRO_PIN_OPTION_VERIFY_ADMIN_BEFORE_INIT = 0x08,
  KAVRO_PIN_OPTION_ADMIN_IS_KEY_1 = 0x10,
  KAVRO_PIN_OPTION_USER_PIN_DIGEST = 0x20,
  KAVRO_PIN_OPTION_OTHER_PIN_DIGEST = 0x40,
};

// Bytes 0-183 of file A311: the token block.
struct _S_DEV_TOKEN_BLOCK {
  std::uint8_t bHead[2];  // zeroed when A311 cannot be read but file 5031 exists
  std::uint8_t reserved0[2];
  CK_TOKEN_INFO32 tokenInfo;
  std::uint32_t dwParam2;          // device parameter 2
  std::uint8_t bInputOptions[4];   // byte 0 bits 1-3: PIN entry mode (2: on the key's keypad);
                                   // byte 1 bit 0: device parameter 8
  std::uint32_t dwParam3;          // device parameter 3
  std::uint8_t reserved1[2];
  std::uint16_t wDataCode;         // the bank signing's data code - 1 (1: UTF-16BE display codes)
  std::uint8_t reserved2[4];
};

// PIN information of the key (10 F6 00 10 04 / 10 F6 00 11 04).
struct _S_DEV_PIN_INFO {
  std::uint8_t b0;
  std::uint8_t bMaxTries;
  std::uint8_t bTriesLeft;
  std::uint8_t b3;
};

struct _S_DEV_CONFIG {
  std::uint32_t dwSize;  // 577, set by callers that hand the record across a library boundary
  _S_DEV_INFO_BLOCK devInfo;
  std::uint8_t devInfoRest[36];  // room for a longer device information reply (up to 128 bytes)
  _S_DEV_POLICY_BLOCK policy;
  std::uint8_t reserved0[14];
  _S_DEV_TOKEN_BLOCK token;
  std::uint8_t reserved1[40];
  _S_DEV_PIN_INFO userPin;
  _S_DEV_PIN_INFO soPin;
  std::uint8_t reserved2[180];
  std::uint8_t bFontMode;  // bits 0-3: font mode last set (bit 0: host glyphs); 4-7: capability
};

#pragma pack(pop)

constexpr std::uint32_t KAVRO_DEV_CONFIG_SIZE = 577;
// The area of the device information reply and of the two files in the record.
constexpr std::size_t KAVRO_DEV_INFO_MAX = 128;
constexpr std::size_t KAVRO_POLICY_FILE_BYTES = 18;
constexpr std::size_t KAVRO_TOKEN_FILE_BYTES = 184;

static_assert(sizeof(CK_TOKEN_INFO32) == 160, "token information");
static_assert(offsetof(CK_TOKEN_INFO32, flags) == 96, "token flags");
static_assert(offsetof(CK_TOKEN_INFO32, ulTotalPublicMemory) == 124, "public memory");
static_assert(offsetof(CK_TOKEN_INFO32, hardwareVersion) == 140, "versions");
static_assert(sizeof(_S_DEV_INFO_BLOCK) == 92, "device information reply");
static_assert(sizeof(_S_DEV_POLICY_BLOCK) == KAVRO_POLICY_FILE_BYTES, "A310 bytes 0-17");
static_assert(sizeof(_S_DEV_TOKEN_BLOCK) == KAVRO_TOKEN_FILE_BYTES, "A311 bytes 0-183");
static_assert(sizeof(_S_DEV_CONFIG) == KAVRO_DEV_CONFIG_SIZE, "device configuration record");

// Offsets in the record that the system reads.
static_assert(offsetof(_S_DEV_CONFIG, devInfo) == 4, "device information");
static_assert(offsetof(_S_DEV_CONFIG, devInfo.szCosCode) == 8, "COS code");
static_assert(offsetof(_S_DEV_CONFIG, devInfo.szSerial) == 24, "serial number");
static_assert(offsetof(_S_DEV_CONFIG, devInfo.szChipNumber) == 40, "chip number");
static_assert(offsetof(_S_DEV_CONFIG, devInfo.szShellNumber) == 56, "shell number");
static_assert(offsetof(_S_DEV_CONFIG, devInfo.bBufferUnits) == 80, "buffer units");
static_assert(offsetof(_S_DEV_CONFIG, devInfo.bInitOptions) == 81, "initialisation options");
static_assert(offsetof(_S_DEV_CONFIG, devInfo.bParam302) == 82, "parameter 302");
static_assert(offsetof(_S_DEV_CONFIG, devInfo.bParam303) == 84, "parameter 303");
static_assert(offsetof(_S_DEV_CONFIG, devInfoRest) == 96, "rest of the device information");
static_assert(offsetof(_S_DEV_CONFIG, policy) == 132, "device policy");
static_assert(offsetof(_S_DEV_CONFIG, policy.bPinDigestMark) == 134, "PIN digest mark");
static_assert(offsetof(_S_DEV_CONFIG, policy.szModelCode) == 136, "model code");
static_assert(offsetof(_S_DEV_CONFIG, policy.bKeyPairSlots) == 140, "key-pair slots");
static_assert(offsetof(_S_DEV_CONFIG, policy.bKeypad) == 142, "keypad");
static_assert(offsetof(_S_DEV_CONFIG, policy.bPinOptions) == 143, "PIN options");
static_assert(offsetof(_S_DEV_CONFIG, policy.bUnlockKeyMode) == 147, "unlock-key mode");
static_assert(offsetof(_S_DEV_CONFIG, token) == 164, "token block");
static_assert(offsetof(_S_DEV_CONFIG, token.tokenInfo) == 168, "token information");
static_assert(offsetof(_S_DEV_CONFIG, token.tokenInfo.label) == 168, "token label");
static_assert(offsetof(_S_DEV_CONFIG, token.tokenInfo.serialNumber) == 248, "token serial");
static_assert(offsetof(_S_DEV_CONFIG, token.tokenInfo.flags) == 264, "token flags");
static_assert(offsetof(_S_DEV_CONFIG, token.tokenInfo.ulTotalPublicMemory) == 292,
              "total public memory");
static_assert(offsetof(_S_DEV_CONFIG, token.tokenInfo.ulTotalPrivateMemory) == 300,
              "total private memory");
static_assert(offsetof(_S_DEV_CONFIG, token.dwParam2) == 328, "parameter 2");
static_assert(offsetof(_S_DEV_CONFIG, token.bInputOptions) == 332, "input options");
static_assert(offsetof(_S_DEV_CONFIG, token.dwParam3) == 336, "parameter 3");
static_assert(offsetof(_S_DEV_CONFIG, token.wDataCode) == 342, "data code");
static_assert(offsetof(_S_DEV_CONFIG, userPin) == 388, "user PIN information");
static_assert(offsetof(_S_DEV_CONFIG, userPin.bMaxTries) == 389, "user PIN tries allowed");
static_assert(offsetof(_S_DEV_CONFIG, userPin.bTriesLeft) == 390, "user PIN tries left");
static_assert(offsetof(_S_DEV_CONFIG, soPin) == 392, "administrator PIN information");
static_assert(offsetof(_S_DEV_CONFIG, soPin.bTriesLeft) == 394, "administrator tries left");
static_assert(offsetof(_S_DEV_CONFIG, bFontMode) == 576, "font mode");

// The record says that the key takes the user PIN on its own keypad: the PIN entry mode (bits
// 1-3 of byte 332) is 2 and the key has a keypad (bit 1 of byte 142). Such a key verifies only a
// PIN typed on it, never one the host sends.
inline bool TakesUserPinOnKeypad(const _S_DEV_CONFIG& config) noexcept {
  return ((config.token.bInputOptions[0] >> 1) & 0x07) == 2 && (config.policy.bKeypad & 0x02);
}

#endif
