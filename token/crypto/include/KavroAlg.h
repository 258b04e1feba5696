/* The ALG_* helpers of the token library: one-shot digest and in-place symmetric encryption with
 * an all-zero IV. Plain C functions that throw nothing.
 *
 * libW5Token_RNB exports them (built with RNB_EXPORTS_OSSL=1); every other deliverable that
 * compiles them in keeps them hidden. */
#ifndef KAVRO_ALG_H
#define KAVRO_ALG_H

#include "krwexport.h"

#if defined(RNB_EXPORTS_OSSL) && RNB_EXPORTS_OSSL
#define ALG_EXPORT RNB_EXPORT
#else
#define ALG_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ALG_Digest flags, tested in this order (the first bit found wins); none of them: MD5. */
enum {
    ALG_DIGEST_SHA1 = 0x02,
    ALG_DIGEST_SHA256 = 0x04,
    ALG_DIGEST_SHA384 = 0x08,
    ALG_DIGEST_SHA512 = 0x10
};

/* Algorithm word of ALG_Encrypt/ALG_Decrypt: bits 0-15 the algorithm (an OSSL_KEYTYPE of
 * KavroOssl.h, or one of the two AES-128 ids below), bit 31 set = no padding. */
enum {
    ALG_AES128_CBC = 22,
    ALG_AES128_ECB = 23
};
#define ALG_NO_PADDING 0x80000000u

/* Digest of len bytes into digest (room for 64 bytes); returns the digest length. */
ALG_EXPORT int ALG_Digest(const unsigned char* data, unsigned int len, unsigned char* digest,
                          unsigned int flags);
/* Encrypts len bytes in place with key (the cipher's default length; 16 bytes for AES) and an
 * all-zero IV. Returns the new length, or -1 (data untouched). With padding the buffer needs
 * room for len + 16 bytes. */
ALG_EXPORT int ALG_Encrypt(unsigned char* data, int len, const unsigned char* key,
                           unsigned int alg);
/* Decrypts in place; returns the new length, or -1 (data untouched) for a failed final: a length
 * that is not a whole number of blocks without padding, or bad padding. */
ALG_EXPORT int ALG_Decrypt(unsigned char* data, int len, const unsigned char* key,
                           unsigned int alg);

#ifdef __cplusplus
}
#endif

#endif
