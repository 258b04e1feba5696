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

#ifdef __cplusplus
}
#endif

#endif
