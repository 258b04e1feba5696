// Records and flags of the key-pair commands: the generation item of a related key-pair set
// (_S_DEV_KEYPAIRINFO, 57 bytes) and the certified public-key record "ME*3". The RSA key blobs
// "ME 3" and "ME 9" that import and export carry are the cryptography helpers' (RsaKeyBlob.h).
// All numbers little-endian, pointers 8 bytes.
#ifndef KAVRO_KEY_PAIR_INFO_H
#define KAVRO_KEY_PAIR_INFO_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// One key pair of a related set; callers pass one to three of them back to back.
struct _S_DEV_KEYPAIRINFO {
  std::uint32_t dwSize;        // 57
  std::uint32_t dwKeyPairId;   // the slot to generate in
  std::uint32_t dwKeyType;     // the key's type byte: the base of P1 of the generation
  std::uint32_t dwBits;        // 256 (SM2), 1024 or 2048 (RSA)
  std::uint32_t dwHashFlags;   // KAVRO_KEYPAIR_HASH_*
  std::uint32_t dwPubKeyLen;   // out: length of the exported public key
  unsigned char* pbPubKey;     // room for 256 bytes (65 for an SM2 key)
  std::uint8_t bPlain;         // 1: plain generation (P1 without 0x40): the parameter bytes are
                               // a request template the key completes with the new key
  std::uint32_t dwParamLen;
  unsigned char* pbParam;      // parameter bytes sent with the generation
  std::uint32_t dwReplyLen;    // out: length of the key's reply
  unsigned char* pbReply;      // room for 256 bytes
};

// Head of the certified public key "ME*3"; the data follow at byte 12: on input the additional
// data given to the key, on output the key's answer.
struct _S_DEV_CERTIFIED_PUBKEY {
  char szMagic[4];                  // "ME*3", written on output
  std::uint32_t dwCertifyingKeyId;  // input, kept
  std::uint32_t dwLength;           // input: of the additional data; output: of the answer
};

#pragma pack(pop)

static_assert(sizeof(void*) == 8, "the records hold 8-byte pointers");
static_assert(sizeof(_S_DEV_KEYPAIRINFO) == 57, "key-pair item");
static_assert(offsetof(_S_DEV_KEYPAIRINFO, dwKeyPairId) == 4, "key-pair id");
static_assert(offsetof(_S_DEV_KEYPAIRINFO, dwKeyType) == 8, "key type");
static_assert(offsetof(_S_DEV_KEYPAIRINFO, dwBits) == 12, "key size");
static_assert(offsetof(_S_DEV_KEYPAIRINFO, dwHashFlags) == 16, "hash flags");
static_assert(offsetof(_S_DEV_KEYPAIRINFO, dwPubKeyLen) == 20, "public key length");
static_assert(offsetof(_S_DEV_KEYPAIRINFO, pbPubKey) == 24, "public key");
static_assert(offsetof(_S_DEV_KEYPAIRINFO, bPlain) == 32, "plain flag");
static_assert(offsetof(_S_DEV_KEYPAIRINFO, dwParamLen) == 33, "parameter length");
static_assert(offsetof(_S_DEV_KEYPAIRINFO, pbParam) == 37, "parameters");
static_assert(offsetof(_S_DEV_KEYPAIRINFO, dwReplyLen) == 45, "reply length");
static_assert(offsetof(_S_DEV_KEYPAIRINFO, pbReply) == 49, "reply");
static_assert(sizeof(_S_DEV_CERTIFIED_PUBKEY) == 12, "certified public key head");
static_assert(offsetof(_S_DEV_CERTIFIED_PUBKEY, dwCertifyingKeyId) == 4, "certifying key");
static_assert(offsetof(_S_DEV_CERTIFIED_PUBKEY, dwLength) == 8, "data length");

enum : std::uint32_t {
  KAVRO_KEYPAIR_ITEM_SIZE = 57,
  KAVRO_KEYPAIR_MAX_ITEMS = 3,
  // Hash flags of a generation item.
  KAVRO_KEYPAIR_HASH_SHA1 = 0x20000u,
  KAVRO_KEYPAIR_HASH_SHA256 = 0x40000u,
  KAVRO_KEYPAIR_HASH_SHA384 = 0x80000u,
  KAVRO_KEYPAIR_HASH_SHA512 = 0x100000u,
  KAVRO_KEYPAIR_HASH_SM3 = 0x400000u,
  // Flags of import and export.
  KAVRO_KEYPAIR_PRIVATE = 0x10000u,    // import: an "ME 9" blob, its CRT values sent; export:
                                       // asks for the private part (refused)
  KAVRO_KEYPAIR_PUBLIC = 0x20000u,     // import: n and e sent; export: an "ME 3" blob
  KAVRO_KEYPAIR_CERTIFIED = 0x40000u,  // export: "ME*3" certified by a key of the key; customer
                                       // import: the one-byte-length form E4 46
  // Sizes of the export blobs.
  KAVRO_KEYPAIR_PUBLIC_BLOB_SIZE = 768,
  KAVRO_KEYPAIR_PRIVATE_BLOB_SIZE = 2304,
  // Largest public part and generation reply copied from the key (an SM2 point: 65).
  KAVRO_KEYPAIR_MAX_PART = 256,
  KAVRO_KEYPAIR_MAX_SM2_POINT = 65,
  KAVRO_KEYPAIR_MAX_REPLY = 256,
  // Key ids of the key's own keys.
  KAVRO_KEY_TRANSPORT = 0x1B,
  KAVRO_KEY_CERTIFYING = 0x1C,
};

#endif
