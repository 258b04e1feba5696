// The public key of a certificate or certificate request as the token library hands it out.
#ifndef RNB_CRYPTO_CERTKEY_H
#define RNB_CRYPTO_CERTKEY_H

#include <openssl/x509.h>

namespace RnbCrypto {

// Room callers give for a certificate's key: an RSA-2048 modulus.
constexpr unsigned int kMaxCertKeyBytes = 256;

// The 64 bytes X || Y of a 65-byte EC point, else the RSA modulus big-endian (ZizeWatch's copy
// knows RSA only), into key (capacity bytes of room) with its length in *keyLen. False (nothing
// written) for another key or too little room.
bool PublicKeyValue(X509_PUBKEY* pubkey, unsigned char* key, unsigned int* keyLen,
                    unsigned int capacity);

}  // namespace RnbCrypto

#endif
