// Our own digest contexts: the state of MD5, SHA-1, SHA-2 and SM3 kept in plain records, so that
// the chaining state after the complete blocks can be handed out (OpenSSL 3's EVP digests no
// longer expose it).
#ifndef RNB_CRYPTO_DIGESTCONTEXT_H
#define RNB_CRYPTO_DIGESTCONTEXT_H

#include <cstddef>

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "sm/sm3.h"

namespace RnbCrypto {

// The OpenSSL digest of an OSSL_HASHTYPE, or null (the daemon's copy knows MD5 and SHA-1 only).
const EVP_MD* X_EVP_md(int hashType);

// Copies len bytes from src to dst reversing the bytes of each word of wordSize (4 or 8) bytes.
void XHashReverse(const unsigned char* src, size_t len, size_t wordSize, unsigned char* dst);

class DigestContext {
public:
    // False when the hash type has no digest here.
    static bool Supports(int hashType);
    // Starts the digest; hashType must be supported.
    explicit DigestContext(int hashType);
    // Wipes the state: a digest of a PIN stands for the PIN.
    ~DigestContext();
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;

    int HashType() const { return m_hashType; }
    size_t DigestLength() const;
    void Update(const unsigned char* data, size_t len);
    // Writes DigestLength() bytes.
    void Final(unsigned char* digest);
    // The chaining state as big-endian words (see Ossl_DigestUpdateEx); returns its length.
    size_t State(unsigned char* out) const;

private:
    int m_hashType;
    union {
        MD5_CTX md5;
        SHA_CTX sha1;
        SHA256_CTX sha256;
        SHA512_CTX sha512;
        rnb::sm::SM3_CTX sm3;
    } m_u;
};

}  // namespace RnbCrypto

#endif
