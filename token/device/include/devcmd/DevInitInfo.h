// _S_DEV_INITINFO: the 72-byte key initialisation request of KavroT_InitToken and
// P11_TOKEN_InitToken. The PIN pad's initialisation dialog and the bank plug-in fill it; the
// device command layer reads it. Packed, integers in host order, 8-byte pointers into the
// caller's memory.
#ifndef DEVCMD_DEV_INIT_INFO_H
#define DEVCMD_DEV_INIT_INFO_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct _S_DEV_INITINFO {
  std::uint32_t dwSize;           // 0: 72
  std::uint32_t dwReserved4;      // 4: 16 from the PIN pad; not interpreted
  std::uint32_t dwSoPinLength;    // 8: length of the administrator PIN (at most 16)
  unsigned char* pbSoPin;         // 12: the administrator PIN
  std::uint32_t dwReserved20;     // 20: 6 from the PIN pad; not interpreted
  std::uint32_t dwUserPinLength;  // 24: length of the new user PIN
  unsigned char* pbUserPin;       // 28: the new user PIN
  std::uint32_t dwLabelLength;    // 36: 0 leaves the key's label as it is
  unsigned char* pbLabel;         // 40: the label text
  std::uint32_t dwFlags;          // 48: 0x10000 no administrator check; top nibble F = the new
                                  //     PIN is triple-DES enciphered, E = it is scrambled
  unsigned char* pbSoKey;         // 52: a 16-byte administrator key, or null
  std::uint32_t dwReserved60;     // 60
  unsigned char abScrambleKey[8]; // 64: the scrambler's key
};

#pragma pack(pop)

static_assert(sizeof(_S_DEV_INITINFO) == 72, "_S_DEV_INITINFO is 72 bytes");
static_assert(offsetof(_S_DEV_INITINFO, dwSoPinLength) == 8, "administrator PIN length at 8");
static_assert(offsetof(_S_DEV_INITINFO, pbSoPin) == 12, "administrator PIN at 12");
static_assert(offsetof(_S_DEV_INITINFO, dwReserved20) == 20, "word at 20");
static_assert(offsetof(_S_DEV_INITINFO, dwUserPinLength) == 24, "new PIN length at 24");
static_assert(offsetof(_S_DEV_INITINFO, pbUserPin) == 28, "new PIN at 28");
static_assert(offsetof(_S_DEV_INITINFO, dwLabelLength) == 36, "label length at 36");
static_assert(offsetof(_S_DEV_INITINFO, pbLabel) == 40, "label at 40");
static_assert(offsetof(_S_DEV_INITINFO, dwFlags) == 48, "flags at 48");
static_assert(offsetof(_S_DEV_INITINFO, pbSoKey) == 52, "administrator key at 52");
static_assert(offsetof(_S_DEV_INITINFO, abScrambleKey) == 64, "scrambler key at 64");

#endif
