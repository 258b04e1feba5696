/* The mechanism table of the keys (33 rows in the order the token library and the PKCS#11 library
 * hand them out): type, minimum and maximum key size, PKCS#11 mechanism flags (0x1 hardware,
 * 0x100 encrypt, 0x200 decrypt, 0x400 digest, 0x800 sign, 0x2000 verify, 0x8000 generate,
 * 0x10000 generate key pair). */
#ifndef P11_MECHANISMS_H
#define P11_MECHANISMS_H

#include <cstdint>

#include "P11Token.h"

namespace Kavro {

struct MechanismEntry {
  std::uint64_t type;
  std::uint64_t minKeySize;
  std::uint64_t maxKeySize;
  std::uint64_t flags;
};

inline constexpr MechanismEntry g_MechanismList[] = {
    {CKM_EC_KEY_PAIR_GEN, 256, 256, 0x10001},
    {CKM_ECDSA, 256, 256, 0x2B00},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, 0x10001},
    {CKM_RSA_PKCS, 1024, 2048, 0x2B00},
    {CKM_MD5_RSA_PKCS, 1024, 2048, 0x2801},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, 0x2801},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, 0x2801},
    {CKM_SHA384_RSA_PKCS, 1024, 2048, 0x2801},
    {CKM_SHA512_RSA_PKCS, 1024, 2048, 0x2801},
    {CKM_KAVRO_SIGN, 1024, 2048, 0x2801},
    {CKM_DES_KEY_GEN, 8, 8, 0x8000},
    {CKM_DES3_KEY_GEN, 192, 192, 0x8000},
    {CKM_KAVRO_KEY16_KEY_GEN, 16, 16, 0x8000},
    {CKM_KAVRO_KEY32_KEY_GEN, 16, 16, 0x8000},
    {CKM_DES_CBC, 8, 8, 0x300},
    {CKM_DES_ECB, 8, 8, 0x300},
    {CKM_DES_CBC_PAD, 8, 8, 0x300},
    {CKM_DES3_CBC, 24, 24, 0x300},
    {CKM_DES3_ECB, 24, 24, 0x300},
    {CKM_DES3_CBC_PAD, 24, 24, 0x300},
    {CKM_KAVRO_KEY16_ECB, 16, 16, 0x300},
    {CKM_KAVRO_KEY16_ECB_PAD, 16, 16, 0x300},
    {CKM_KAVRO_KEY16_CBC_PAD, 16, 16, 0x300},
    {CKM_KAVRO_KEY16_CBC, 16, 16, 0x300},
    {CKM_KAVRO_KEY32_ECB, 16, 16, 0x300},
    {CKM_KAVRO_KEY32_ECB_PAD, 16, 16, 0x300},
    {CKM_KAVRO_KEY32_CBC_PAD, 16, 16, 0x300},
    {CKM_KAVRO_KEY32_CBC, 16, 16, 0x300},
    {CKM_MD5, 0, 0, 0x400},
    {CKM_SHA_1, 0, 0, 0x400},
    {CKM_SHA256, 0, 0, 0x400},
    {CKM_SHA384, 0, 0, 0x400},
    {CKM_SHA512, 0, 0, 0x400},
};
inline constexpr std::uint64_t kMechanismCount = sizeof(g_MechanismList) / sizeof(g_MechanismList[0]);
static_assert(kMechanismCount == 33, "33 mechanisms");

// The row of a mechanism type, or null.
inline const MechanismEntry* FindMechanism(std::uint64_t type) noexcept {
  for (const MechanismEntry& m : g_MechanismList)
    if (m.type == type) return &m;
  return nullptr;
}

}  // namespace Kavro

#endif
