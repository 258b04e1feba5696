// Records of the token parameters the object layer sets through KavroT_ManTokenParam.
#ifndef KAVRO_TOKEN_PARAM_RECORDS_H
#define KAVRO_TOKEN_PARAM_RECORDS_H

#include <cstddef>
#include <cstdint>

// Device parameter 20: deletes the private keys of the listed key-pair slots on the key (the key
// may ask for its button).
constexpr std::uint32_t KAVRO_PARAM_DELETE_KEYPAIRS = 20;
// The key's answer (status 6A88, reference not found) when the key-pair slot holds no key pair.
constexpr std::uint32_t KAVRO_E_KEYPAIR_SLOT_EMPTY = 0xE0E06A88u;

// Whether a deletion of a key pair left its slot empty: deleted now, or empty already (a deletion
// cut short after the key removed the pair, and before its object's entry went).
constexpr bool KeyPairDeleted(std::uint32_t code) noexcept {
  return code == 0 || code == KAVRO_E_KEYPAIR_SLOT_EMPTY;
}

#pragma pack(push, 1)
struct KAVRO_KEYPAIR_LIST {
  std::uint32_t dwCount;
  std::uint8_t* pbKeyPairIds;  // dwCount one-byte key-pair ids
};
#pragma pack(pop)
static_assert(offsetof(KAVRO_KEYPAIR_LIST, pbKeyPairIds) == 4, "key-pair ids at byte 4");

#endif
