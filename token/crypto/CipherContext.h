// Cipher contexts handed out by the Ossl_* cipher functions and the AES record of ALG_Encrypt /
// ALG_Decrypt. Both begin with a kind marker, compared by identity, so that
// Ossl_Cipher_SetPadding answers to either.
#ifndef RNB_CRYPTO_CIPHERCONTEXT_H
#define RNB_CRYPTO_CIPHERCONTEXT_H

#include <cstddef>

#include <openssl/aes.h>
#include <openssl/evp.h>

#include "OsslPtr.h"

namespace RnbCrypto {

struct CipherKind {
    const char* name;
};
// Process-wide markers, never written.
extern const CipherKind s_AESCipher_ECB;  // algorithm 23
extern const CipherKind s_AESCipher_CBC;  // algorithm 22
extern const CipherKind s_OpenSslCipher;

struct CipherContextBase {
    const CipherKind* kind;
};

// One OpenSSL cipher context.
struct OpenSslCipherContext : CipherContextBase {
    OpenSslCipherContext();
    EvpCipherCtxPtr ctx;
};

// The OpenSSL cipher of an OSSL_KEYTYPE, fetched from our private library context (which has
// the default and legacy providers, so single DES, RC2 and RC4 work without touching the
// process's own providers); null for another id.
EvpCipherPtr X_EVP_enc(int keyType);

// AES over the raw block functions, in ECB or CBC mode, with PKCS#7 padding unless switched off.
struct AesCipherRecord : CipherContextBase {
    int direction;             // 1 encrypt, 0 decrypt
    size_t carried;            // 0..16 bytes held in carry
    unsigned char carry[16];
    unsigned char iv0[16];     // the IV as given (over zeros)
    unsigned char iv[16];      // CBC chaining value
    bool noPadding;
    AES_KEY key;
};

// Creates a record for algorithm 22 (CBC) or 23 (ECB); key of 16, 24 or 32 bytes. Returns 1 and
// the record, or 0.
int Ossl_CipherInit_AES(AesCipherRecord** record, int algorithm, const unsigned char* key,
                        int keyLen, const unsigned char* iv, int ivLen, int direction);
// out needs room for carried + inLen bytes. Returns 1.
int Ossl_CipherUpdate_AES(AesCipherRecord* record, unsigned char* out, int* outLen,
                          const unsigned char* in, int inLen);
// Adds or checks the padding; out needs room for 16 bytes. Returns 1, or 0 (left-over bytes
// without padding, bad padding). The record stays with its owner (see FreeAesRecord).
int Ossl_CipherFinal_AES(AesCipherRecord* record, unsigned char* out, int* outLen);
void FreeAesRecord(AesCipherRecord* record);

}  // namespace RnbCrypto

#endif
