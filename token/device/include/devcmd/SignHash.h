// Hash flags of the token and object APIs as the key knows them, and the bank signing's request.
//
//   flag       digest   hash id  length  DigestInfo prefix  double prefix     ALG_Digest selector
//   0x20000    SHA-1    0        20      15 bytes           17 bytes          2
//   0x10000    MD5      1        16      18 bytes           20 bytes          1
//   0x40000    SHA-256  2        32      19 bytes           21 bytes          4
//   0x80000    SHA-384  3        64      19 bytes           21 bytes          8
//   0x100000   SHA-512  4        64      19 bytes           21 bytes          16
//   0x400000   SM3      6        32      none               none              32
//
// The flags are tested in this order; the first one set wins. The length is the digest's, except
// for SHA-384, whose whole 64-byte chaining state is what the key resumes a hash from (the real
// digest lengths are in KavroDigestLength). The double prefix opens a SEQUENCE of the digest's
// AlgorithmIdentifier and a SEQUENCE of two OCTET STRINGs of the digest's length, which is what
// the key signs in a bank signing: every length in it is one byte, 0x84 and 0x95 included.
#ifndef KAVRO_SIGN_HASH_H
#define KAVRO_SIGN_HASH_H

#include <cstddef>
#include <cstdint>

// Hash flags: one bit per digest; KAVRO_HASH_PREHASHED added says the data is the digest.
enum : std::uint32_t {
  KAVRO_HASH_MD5 = 0x10000u,
  KAVRO_HASH_SHA1 = 0x20000u,
  KAVRO_HASH_SHA256 = 0x40000u,
  KAVRO_HASH_SHA384 = 0x80000u,
  KAVRO_HASH_SHA512 = 0x100000u,
  KAVRO_HASH_SM3 = 0x400000u,
  KAVRO_HASH_PREHASHED = 0x20000000u,
};

// Hash ids of the key.
enum : std::uint32_t {
  KAVRO_HASHID_SHA1 = 0,
  KAVRO_HASHID_MD5 = 1,
  KAVRO_HASHID_SHA256 = 2,
  KAVRO_HASHID_SHA384 = 3,
  KAVRO_HASHID_SHA512 = 4,
  KAVRO_HASHID_SM3 = 6,
};

// Room for the longest prefix of either kind.
constexpr unsigned int KAVRO_HASH_PREFIX_MAX = 24;

// The key's hash id of the first flag set, and in *length its length (table above); 0 with
// *length untouched when no flag is set.
unsigned int X_GetHashID(unsigned int hashFlags, unsigned int* length);
// The DigestInfo prefix (PKCS #1) of the first flag set into prefix (room for
// KAVRO_HASH_PREFIX_MAX bytes) and its length; returns the ALG_Digest selector. SM3 has no
// prefix (length 0); with no flag set the length is 0 and the flags come back unchanged.
unsigned int X_GetHashHeader_std(unsigned int hashFlags, unsigned char* prefix,
                                 unsigned int* prefixLength);
// The same with the double prefix of the bank signing.
unsigned int X_GetHashHeader(unsigned int hashFlags, unsigned char* prefix,
                             unsigned int* prefixLength);
// The real digest length of the first flag set (48 for SHA-384); 0 when no flag is set.
unsigned int KavroDigestLength(unsigned int hashFlags);

#pragma pack(push, 1)

// The bank signing's request (92 bytes, host byte order), built by the token API for one call of
// CKavroSocketIns::Kavro_RsaSign_rnb.
struct _S_DEV_SIGN_HASH {
  std::uint32_t dwSize;        // 92
  std::uint32_t dwKeyId;       // key-pair id on the key (the low byte is sent)
  std::uint32_t dwHashFlag;    // one hash flag
  std::uint32_t dwDataCode;    // data code of the bank's text, 1 to 4
  std::uint32_t dwLanguageId;  // language id of the bank's text, 1 to 4
  std::uint32_t dwHashMode;    // KAVRO_SIGN_MODE_*
  std::uint8_t reserved[12];
  std::uint32_t dwAlgorithm;   // key-pair algorithm of the request (not read by the key layer)
  std::uint32_t dw8436;        // 1 on a model "8436" key (not read by the key layer)
  // Digest mode: the digest's length; block-hash mode: the bytes already hashed.
  std::uint32_t dwHashLength;
  unsigned char* pbHash;       // the digest, or the chaining state (big-endian words)
  std::uint32_t dwTailLength;  // block-hash mode: the bytes after the state (sent as one byte)
  const unsigned char* pbTail;
  std::uint32_t dwTextLength;  // the text the key shows (the bank's "00" item, head included)
  unsigned char* pbText;
  std::uint32_t dwSignatureLength;  // the room at pbSignature on entry; the signature's length
  unsigned char* pbSignature;       // null asks for the size (256)
};

#pragma pack(pop)

enum : std::uint32_t {
  KAVRO_SIGN_MODE_DIGEST = 1,  // the request carries the complete digest
  KAVRO_SIGN_MODE_STATE = 2,   // the key finishes the hash from the state, the tail and the text
};

constexpr std::uint32_t KAVRO_SIGN_HASH_SIZE = 92;
static_assert(sizeof(_S_DEV_SIGN_HASH) == KAVRO_SIGN_HASH_SIZE, "bank signing request");
static_assert(offsetof(_S_DEV_SIGN_HASH, dwKeyId) == 4, "key id");
static_assert(offsetof(_S_DEV_SIGN_HASH, dwHashFlag) == 8, "hash flags");
static_assert(offsetof(_S_DEV_SIGN_HASH, dwDataCode) == 12, "data code");
static_assert(offsetof(_S_DEV_SIGN_HASH, dwLanguageId) == 16, "language id");
static_assert(offsetof(_S_DEV_SIGN_HASH, dwHashMode) == 20, "hash mode");
static_assert(offsetof(_S_DEV_SIGN_HASH, dwAlgorithm) == 36, "algorithm");
static_assert(offsetof(_S_DEV_SIGN_HASH, dw8436) == 40, "model flag");
static_assert(offsetof(_S_DEV_SIGN_HASH, dwHashLength) == 44, "hash length");
static_assert(offsetof(_S_DEV_SIGN_HASH, pbHash) == 48, "hash");
static_assert(offsetof(_S_DEV_SIGN_HASH, dwTailLength) == 56, "tail length");
static_assert(offsetof(_S_DEV_SIGN_HASH, pbTail) == 60, "tail");
static_assert(offsetof(_S_DEV_SIGN_HASH, dwTextLength) == 68, "text length");
static_assert(offsetof(_S_DEV_SIGN_HASH, pbText) == 72, "text");
static_assert(offsetof(_S_DEV_SIGN_HASH, dwSignatureLength) == 80, "signature length");
static_assert(offsetof(_S_DEV_SIGN_HASH, pbSignature) == 84, "signature");

// The key's font group count (FC E1 02 00 00 on the connection `descriptor`, a big-endian u16)
// into *count: 0, or 0xE011FFFF with *count untouched when the key does not answer it.
unsigned int X_GetFontGroupNum(unsigned int descriptor, unsigned int* count);
// Does nothing; nothing calls it.
void X_GetLabelNotice(unsigned char* text, unsigned int length);

#endif
