/* The Ossl_* helpers of the token library: digests that can hand out their intermediate state,
 * symmetric ciphers chosen by numeric ids, RSA on raw key components, DigestInfo, Base64 and
 * certificate keys. Plain C functions that throw nothing; most return 1 for success and 0 for
 * failure (exceptions are noted per function).
 *
 * libW5Token_RNB exports them (it is built with RNB_EXPORTS_OSSL=1); every other deliverable that
 * compiles them in keeps them hidden. */
#ifndef KAVRO_OSSL_H
#define KAVRO_OSSL_H

#include "krwexport.h"

#if defined(RNB_EXPORTS_OSSL) && RNB_EXPORTS_OSSL
#define OSSL_EXPORT RNB_EXPORT
#else
#define OSSL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* OSSL_HASHTYPE: digest ids. */
enum {
    OSSL_HASH_MD5 = 2,     /* 16 bytes */
    OSSL_HASH_SHA1 = 3,    /* 20 */
    OSSL_HASH_SHA256 = 4,  /* 32 */
    OSSL_HASH_SHA384 = 5,  /* 48 */
    OSSL_HASH_SHA512 = 6,  /* 64 */
    OSSL_HASH_SM3 = 8      /* 32 */
};

/* OSSL_KEYTYPE: cipher ids (key bytes / block bytes). */
enum {
    OSSL_KEY_DES_CBC = 1,      /* 8 / 8 */
    OSSL_KEY_DES_ECB = 2,      /* 8 / 8 */
    OSSL_KEY_DES_OFB = 3,      /* 8 / 1 */
    OSSL_KEY_DES_CFB = 4,      /* 8 / 1 (CFB64) */
    OSSL_KEY_DES2_CBC = 5,     /* two-key triple DES: 16 / 8 */
    OSSL_KEY_DES2_ECB = 6,
    OSSL_KEY_DES2_OFB = 7,
    OSSL_KEY_DES2_CFB = 8,
    OSSL_KEY_DES3_CBC = 9,     /* three-key triple DES: 24 / 8 */
    OSSL_KEY_DES3_ECB = 10,
    OSSL_KEY_DES3_OFB = 11,
    OSSL_KEY_DES3_CFB = 12,
    OSSL_KEY_RC2_CBC = 13,     /* 16 (settable) / 8 */
    OSSL_KEY_RC2_ECB = 14,
    OSSL_KEY_RC2_OFB = 15,
    OSSL_KEY_RC2_CFB = 16,
    OSSL_KEY_RC4 = 17          /* 16 / 1 */
};

/* ---- digests ----------------------------------------------------------------------------- */

/* Allocates a digest context for an OSSL_HASHTYPE and stores it in *ctx. Returns 1, or 0 for a
 * hash type without digest (*ctx is then null). The context belongs to the caller until
 * Ossl_DigestFinal, which always frees it. */
OSSL_EXPORT int Ossl_DigestInit(void** ctx, int hashType);
/* Feeds len bytes. Returns 1 (0 for a null context). */
OSSL_EXPORT int Ossl_DigestUpdate(void* ctx, const unsigned char* data, unsigned int len);
/* Writes the digest and its length when both digest and digestLen are given, then frees the
 * context (a null digest only frees it). Returns 1 (0 for a null context). */
OSSL_EXPORT int Ossl_DigestFinal(void* ctx, unsigned char* digest, unsigned int* digestLen);
/* Feeds len bytes, then writes the digest's chaining state after the complete blocks fed so far
 * as big-endian words: 16 bytes (MD5), 20 (SHA-1), 32 (SHA-256, SM3) or 64 (SHA-384 and
 * SHA-512, SHA-384's eight words whole); the length goes to *stateLen. Bytes of an unfinished
 * block are not in the state: callers feed whole blocks (64 bytes; 128 for SHA-384/512).
 * The context stays open. Returns 1 (0 for a null context or null outputs). */
OSSL_EXPORT int Ossl_DigestUpdateEx(void* ctx, const unsigned char* data, unsigned int len,
                                    unsigned char* state, unsigned int* stateLen);

/* ---- symmetric ciphers ------------------------------------------------------------------- */

/* Allocates a cipher context for an OSSL_KEYTYPE with the key (the cipher's default length) and
 * the IV (null: all zero), padding on when `padding` is non-zero, and stores it in *ctx even
 * when the initialisation fails (pass it to a final to free it). Returns 1, or 0 on failure. */
OSSL_EXPORT int Ossl_EncryptInitEx(void** ctx, int keyType, const unsigned char* key,
                                   const unsigned char* iv, unsigned char padding);
/* Ossl_EncryptInitEx with padding off. */
OSSL_EXPORT int Ossl_EncryptInit(void** ctx, int keyType, const unsigned char* key,
                                 const unsigned char* iv);
/* One cipher update; out needs room for inLen plus one block. Returns 1, or 0. */
OSSL_EXPORT int Ossl_EncryptUpdate(void* ctx, unsigned char* out, int* outLen,
                                   const unsigned char* in, unsigned int inLen);
/* Writes the final block when out and outLen are given (out needs room for one block), then
 * frees the context in every case. Returns the final's result, or 1 when no final ran. */
OSSL_EXPORT int Ossl_EncryptFinal(void* ctx, unsigned char* out, int* outLen);
OSSL_EXPORT int Ossl_DecryptInitEx(void** ctx, int keyType, const unsigned char* key,
                                   const unsigned char* iv, unsigned char padding);
OSSL_EXPORT int Ossl_DecryptInit(void** ctx, int keyType, const unsigned char* key,
                                 const unsigned char* iv);
/* With padding on, the context keeps the last whole block back for the final. */
OSSL_EXPORT int Ossl_DecryptUpdate(void* ctx, unsigned char* out, int* outLen,
                                   const unsigned char* in, unsigned int inLen);
/* Runs the final (checking the padding) only when out and outLen are given and *outLen, the room
 * at out, is not 0; a final whose output exceeds that room fails. Frees the context in every
 * case. Returns the final's result, or 1 when no final ran. */
OSSL_EXPORT int Ossl_DecryptFinal(void* ctx, unsigned char* out, int* outLen);
/* Sets the key length (bytes) of an RC2 or RC4 context, the RC2 effective key bits, and keys the
 * cipher again (the IV is kept). Returns 1, or 0 when the cipher refuses. */
OSSL_EXPORT int Ossl_RC2_SetKey(void* ctx, unsigned int keyLen, const unsigned char* key,
                                unsigned int effectiveBits);
/* Padding on (non-zero) or off. Returns 1 (0 for a null context). */
OSSL_EXPORT int Ossl_Cipher_SetPadding(void* ctx, int padding);
/* Key and IV (either may be null) from data by the legacy key derivation (MD5, no salt, one
 * iteration) for the cipher of keyType. Returns the key length, or 0. */
OSSL_EXPORT int Ossl_BytesToKey(int keyType, const unsigned char* data, int dataLen,
                                unsigned char* key, unsigned char* iv);
/* Adds the seed (when given) to the random pool, then fills out with count random bytes. Returns
 * 1 when no output is asked, else 1 on success and 0 on failure. */
OSSL_EXPORT int Ossl_GetBytes(const unsigned char* seed, int seedLen, unsigned char* out,
                              int count);

/* ---- RSA on raw key components ----------------------------------------------------------- */

/* RSA padding selector: bits 0-15 OpenSSL's padding number (1 PKCS#1 v1.5, 3 none, 4 OAEP,
 * 5 X9.31; 0 means none; 2, the SSLv23 padding, no longer exists and fails); negative (bit 31
 * set) selects the inverse operation. */
#define OSSL_RSA_INVERSE ((int)0x80000000)

/* The public operation with big-endian modulus and public exponent: encryption, or with a
 * negative selector the public decryption (signature recovery). out needs room for the modulus
 * length. Returns the output length, or -1. */
OSSL_EXPORT int Ossl_RsaPublic_crypt(const unsigned char* modulus, unsigned int modulusLen,
                                     const unsigned char* exponent, unsigned int exponentLen,
                                     const unsigned char* in, unsigned int inLen,
                                     unsigned char* out, int padding);
/* The private operation with modulus and private exponent only (no blinding is possible
 * without the public exponent): raw signing, or with a negative selector decryption. */
OSSL_EXPORT int Ossl_RsaPrivate_crypt(const unsigned char* modulus, unsigned int modulusLen,
                                      const unsigned char* privateExponent,
                                      unsigned int privateExponentLen, const unsigned char* in,
                                      unsigned int inLen, unsigned char* out, int padding);
/* Modulus and exponent of a DER RSAPublicKey, big-endian without leading zeros; each output
 * needs room for derLen bytes. Returns 1, or 0 when the DER does not parse. */
OSSL_EXPORT int Ossl_RsaPublic_d2i(const unsigned char* der, unsigned int derLen,
                                   unsigned char* modulus, unsigned int* modulusLen,
                                   unsigned char* exponent, unsigned int* exponentLen);
/* The DER RSAPublicKey of modulus and exponent; with der null only its length. Returns 1 when a
 * length was produced, else 0. */
OSSL_EXPORT int Ossl_RsaPublic_i2d(const unsigned char* modulus, unsigned int modulusLen,
                                   const unsigned char* exponent, unsigned int exponentLen,
                                   unsigned char* der, unsigned int* derLen);
/* The "ME 9" blob (9 slots of the modulus length) of a DER RSAPrivateKey; with blob null only
 * its length. Returns 1, or 0 when the DER does not parse. */
OSSL_EXPORT int Ossl_RsaPrivate_d2me(const unsigned char* der, unsigned int derLen,
                                     unsigned char* blob, unsigned int* blobLen);

/* ---- DigestInfo, hash NIDs, certificate keys ---------------------------------------------- */

/* DigestInfo { { OID of the OSSL_HASHTYPE's digest, NULL }, OCTET STRING digest } into der
 * (room for digestLen + 32 bytes). Returns 1, or 0 for a hash type without digest. */
OSSL_EXPORT int Ossl_DigestEncode(int hashType, unsigned char* der, unsigned int* derLen,
                                  const unsigned char* digest, unsigned int digestLen);
/* The OCTET STRING of a DigestInfo (digest needs room for derLen bytes); the algorithm is not
 * checked and hashType is not used. Returns 1, or 0 when the DER does not parse. */
OSSL_EXPORT int Ossl_DigestDecode(int hashType, unsigned char* digest, unsigned int* digestLen,
                                  const unsigned char* der, unsigned int derLen);
/* OpenSSL's NID of the signature algorithm of a token hash flag: 0x10000 md5WithRSAEncryption,
 * 0x20000 sha1-, 0x40000 sha256-, 0x80000 sha384-, 0x100000 sha512WithRSAEncryption; any other
 * value sm3WithSM2. */
OSSL_EXPORT int Ossl_GetHashNID(unsigned int hashFlag);
/* The public key of a DER certificate: the 64 bytes X || Y of a 65-byte EC point, else the RSA
 * modulus big-endian. key needs room for 256 bytes; a longer modulus is refused. Returns 1, or 0
 * when the certificate does not parse or its key is neither. */
OSSL_EXPORT int Ossl_GetCertPublicKeyN(const unsigned char* cert, unsigned int certLen,
                                       unsigned char* key, unsigned int* keyLen);

/* ---- Base64 ------------------------------------------------------------------------------ */

/* Base64 in lines of 64 characters, each line (the last too) ended by "\n", then a NUL that is
 * not counted. text needs room for 4 x ceil(len/3) + ceil(len/48) + 1 bytes. *textLen gets the
 * text length (0 for empty input, which writes nothing). Returns 0. */
OSSL_EXPORT int Ossl_Base64Encode(const unsigned char* data, unsigned int len, char* text,
                                  unsigned int* textLen);
/* Decodes (line breaks and carriage returns skipped, lines shorter than 80 characters, "="
 * padding ends the data) into data (room for 3 x len / 4 + 3 bytes). *dataLen is set to 0 first,
 * then to the decoded length. Returns 1, or 0 on a decoding error (data then untouched). */
OSSL_EXPORT int Ossl_Base64Decode(const char* text, unsigned int len, unsigned char* data,
                                  unsigned int* dataLen);
/* The same text as Ossl_Base64Encode, for large PKCS#7 data. */
OSSL_EXPORT void Ossl_Base64_P7_FileData(const unsigned char* data, unsigned int len, char* text,
                                         unsigned int* textLen);

#ifdef __cplusplus
}
#endif

#endif
