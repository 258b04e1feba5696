/* SEQUENCE { r INTEGER, s INTEGER } as an ASN.1 template type: the SM2 signature of a request. */
#ifndef RNB_CRYPTO_ECDSA_SIG_SIMPLE_H
#define RNB_CRYPTO_ECDSA_SIG_SIMPLE_H

#include <openssl/asn1.h>
#include <openssl/bn.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ECDSA_SIG_simple_st {
    BIGNUM* r;
    BIGNUM* s;
} ECDSA_SIG_simple;

ECDSA_SIG_simple* ECDSA_SIG_simple_new(void);
void ECDSA_SIG_simple_free(ECDSA_SIG_simple* sig);
ECDSA_SIG_simple* d2i_ECDSA_SIG_simple(ECDSA_SIG_simple** a, const unsigned char** in, long len);
int i2d_ECDSA_SIG_simple(const ECDSA_SIG_simple* a, unsigned char** out);

#ifdef __cplusplus
}
#endif

#endif
