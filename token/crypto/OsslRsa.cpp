// RSA on raw big-endian key components, DER RSA keys, DigestInfo, hash-flag NIDs and the public
// key of a certificate.
#include <climits>
#include <cstring>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "CertKey.h"
#include "DigestContext.h"
#include "ExportFrame.h"
#include "KavroOssl.h"
#include "OsslPtr.h"
#include "RsaKeyBlob.h"

namespace RnbCrypto {

namespace {

// The padding number RsaCrypt refuses before any key is built.
constexpr int kSslv23Padding = 2;

// Reads big-endian bytes into a new BIGNUM owned by the caller. Null, empty or over-INT_MAX input
// gives nullptr, which RsaFromComponents treats as failure.
BIGNUM* Number(const unsigned char* bytes, unsigned int len) {
    if (bytes == nullptr || len == 0 || len > INT_MAX) return nullptr;
    return BN_bin2bn(bytes, static_cast<int>(len), nullptr);
}

// An RSA object from modulus and exponent. For a private exponent the public one is unknown,
// so blinding (which needs it) is switched off for this object.
RsaPtr RsaFromComponents(const unsigned char* n, unsigned int nLen, const unsigned char* exp,
                         unsigned int expLen, bool privateExponent) {
    // Both numbers stay with their owners until RSA_set0_key succeeds, because set0 takes
    // ownership only on success; after that the owners are released. In the private case a fresh
    // BIGNUM goes in as e, since RSA_set0_key needs n and e set on a new key.
    BignumPtr modulus(Number(n, nLen)), exponent(Number(exp, expLen));
    if (!modulus || !exponent) return RsaPtr();
    RsaPtr rsa(RSA_new());
    if (!rsa) return RsaPtr();
    if (privateExponent) {
        BignumPtr unknownE(BN_new());
        if (!unknownE || RSA_set0_key(rsa.get(), modulus.get(), unknownE.get(), exponent.get()) != 1)
            return RsaPtr();
        unknownE.release();
        RSA_set_flags(rsa.get(), RSA_FLAG_NO_BLINDING);
    } else if (RSA_set0_key(rsa.get(), modulus.get(), exponent.get(), nullptr) != 1) {
        return RsaPtr();
    }
    modulus.release();
    exponent.release();
    return rsa;
}

// Low 16 bits: OpenSSL's padding number (0 means none); negative: the inverse operation.
int Padding(int selector) {
    // The mask applies to the two's-complement bits: selector 1 gives padding 1, selector 0 gives
    // RSA_NO_PADDING, and -65535 & 0xFFFF is 1.
    const int padding = selector & 0xFFFF;
    return padding == 0 ? RSA_NO_PADDING : padding;
}

// A non-negative selector runs the encrypt call and a negative one the decrypt call, each with the
// private or public key. out must hold a modulus-sized result. The number of bytes written is
// returned; every OpenSSL failure is reported as -1.
int RsaCrypt(const unsigned char* n, unsigned int nLen, const unsigned char* exp,
             unsigned int expLen, const unsigned char* in, unsigned int inLen, unsigned char* out,
             int selector, bool privateKey) {
    const int padding = Padding(selector);
    if (padding == kSslv23Padding) return -1;  // gone from OpenSSL 3
    if (in == nullptr || out == nullptr || inLen > INT_MAX) return -1;
    RsaPtr rsa = RsaFromComponents(n, nLen, exp, expLen, privateKey);
    if (!rsa) return -1;
    const int len = static_cast<int>(inLen);
    int r;
    if (selector < 0)
        r = privateKey ? RSA_private_decrypt(len, in, out, rsa.get(), padding)
                       : RSA_public_decrypt(len, in, out, rsa.get(), padding);
    else
        r = privateKey ? RSA_private_encrypt(len, in, out, rsa.get(), padding)
                       : RSA_public_encrypt(len, in, out, rsa.get(), padding);
    return r < 0 ? -1 : r;
}

// BN_bn2bin writes the minimal big-endian form with no leading zeros, so out must hold
// BN_num_bytes. For example, exponent 65537 becomes 01 00 01.
unsigned int WriteNumber(const BIGNUM* bn, unsigned char* out) {
    return static_cast<unsigned int>(BN_bn2bin(bn, out));
}

}  // namespace

// In the full build, a 65-byte key bit string is taken as an uncompressed EC point: its first byte
// is skipped and X||Y (64 bytes) copied. Otherwise the key must be RSA, and the modulus is written
// if it fits capacity. EVP_PKEY_get_bn_param returns a new BIGNUM, which the modulus owner frees.
bool PublicKeyValue(X509_PUBKEY* pubkey, unsigned char* key, unsigned int* keyLen,
                    unsigned int capacity) {
    if (pubkey == nullptr || key == nullptr || keyLen == nullptr) return false;
#ifndef RNB_CRYPTO_DAEMON
    const unsigned char* bits = nullptr;
    int bitsLen = 0;
    if (X509_PUBKEY_get0_param(nullptr, &bits, &bitsLen, nullptr, pubkey) == 1 && bitsLen == 65) {
        if (capacity < 64) return false;  // uncompressed EC point 04 || X || Y
        std::memcpy(key, bits + 1, 64);
        *keyLen = 64;
        return true;
    }
#endif
    EVP_PKEY* pkey = X509_PUBKEY_get0(pubkey);
    if (pkey == nullptr || !EVP_PKEY_is_a(pkey, "RSA")) return false;
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return false;
    BignumPtr modulus(n);
    if (static_cast<unsigned int>(BN_num_bytes(n)) > capacity) return false;
    *keyLen = WriteNumber(n, key);
    return true;
}

// The public operation itself, shared by the export.
int SSL_RsaPublic_crypt(const unsigned char* n, unsigned int nLen, const unsigned char* e,
                        unsigned int eLen, const unsigned char* in, unsigned int inLen,
                        unsigned char* out, int selector) {
    // Public exponent, so the key keeps blinding on.
    return RsaCrypt(n, nLen, e, eLen, in, inLen, out, selector, false);
}

}  // namespace RnbCrypto

using RnbCrypto::ExportFrame;

extern "C" {

// padding is RsaCrypt's selector: its sign picks encrypt or decrypt, and its low 16 bits pick the
// padding.
OSSL_EXPORT int Ossl_RsaPublic_crypt(const unsigned char* modulus, unsigned int modulusLen,
                                     const unsigned char* exponent, unsigned int exponentLen,
                                     const unsigned char* in, unsigned int inLen,
                                     unsigned char* out, int padding) {
    return ExportFrame(-1, [&] {
        return RnbCrypto::SSL_RsaPublic_crypt(modulus, modulusLen, exponent, exponentLen, in,
                                              inLen, out, padding);
    });
}

// Only modulus and private exponent are used, with no CRT values, and blinding is off.
OSSL_EXPORT int Ossl_RsaPrivate_crypt(const unsigned char* modulus, unsigned int modulusLen,
                                      const unsigned char* privateExponent,
                                      unsigned int privateExponentLen, const unsigned char* in,
                                      unsigned int inLen, unsigned char* out, int padding) {
    return ExportFrame(-1, [&] {
        return RnbCrypto::RsaCrypt(modulus, modulusLen, privateExponent, privateExponentLen, in,
                                   inLen, out, padding, true);
    });
}

// Parses a PKCS#1 RSAPublicKey and writes n and e in minimal big-endian form. The length pointers
// are outputs only, so the buffers must already be large enough.
OSSL_EXPORT int Ossl_RsaPublic_d2i(const unsigned char* der, unsigned int derLen,
                                   unsigned char* modulus, unsigned int* modulusLen,
                                   unsigned char* exponent, unsigned int* exponentLen) {
    return ExportFrame(0, [&] {
        if (der == nullptr || derLen == 0 || derLen > INT_MAX || modulus == nullptr ||
            modulusLen == nullptr || exponent == nullptr || exponentLen == nullptr)
            return 0;
        const unsigned char* p = der;
        RnbCrypto::RsaPtr rsa(d2i_RSAPublicKey(nullptr, &p, static_cast<long>(derLen)));
        if (!rsa) return 0;
        const BIGNUM *n = nullptr, *e = nullptr;
        RSA_get0_key(rsa.get(), &n, &e, nullptr);
        *modulusLen = RnbCrypto::WriteNumber(n, modulus);
        *exponentLen = RnbCrypto::WriteNumber(e, exponent);
        return 1;
    });
}

// A first encoding pass measures the key; a null der makes the call a size query. *derLen is not
// read as a capacity, so der must hold the full encoding.
OSSL_EXPORT int Ossl_RsaPublic_i2d(const unsigned char* modulus, unsigned int modulusLen,
                                   const unsigned char* exponent, unsigned int exponentLen,
                                   unsigned char* der, unsigned int* derLen) {
    return ExportFrame(0, [&] {
        if (derLen == nullptr) return 0;
        RnbCrypto::RsaPtr rsa =
            RnbCrypto::RsaFromComponents(modulus, modulusLen, exponent, exponentLen, false);
        if (!rsa) return 0;
        const int n = i2d_RSAPublicKey(rsa.get(), nullptr);
        if (n <= 0) return 0;
        if (der != nullptr) {
            unsigned char* p = der;
            if (i2d_RSAPublicKey(rsa.get(), &p) != n) return 0;
        }
        *derLen = static_cast<unsigned int>(n);
        return 1;
    });
}

// Parses a PKCS#1 RSAPrivateKey; X_RsaPrivate_d2me decides the blob's layout and fills it.
OSSL_EXPORT int Ossl_RsaPrivate_d2me(const unsigned char* der, unsigned int derLen,
                                     unsigned char* blob, unsigned int* blobLen) {
    return ExportFrame(0, [&] {
        if (der == nullptr || derLen == 0 || derLen > INT_MAX || blobLen == nullptr) return 0;
        const unsigned char* p = der;
        RnbCrypto::RsaPtr rsa(d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(derLen)));
        if (!rsa) return 0;
        return RnbCrypto::X_RsaPrivate_d2me(rsa.get(), blob, blobLen) ? 1 : 0;
    });
}

// Builds a DigestInfo: the hash OID with NULL parameters, plus the digest. A 32-byte SHA-256
// digest gives 51 bytes of DER. Types unknown to X_EVP_md fail, and *derLen is output only.
OSSL_EXPORT int Ossl_DigestEncode(int hashType, unsigned char* der, unsigned int* derLen,
                                  const unsigned char* digest, unsigned int digestLen) {
    return ExportFrame(0, [&] {
        const EVP_MD* md = RnbCrypto::X_EVP_md(hashType);
        if (md == nullptr || der == nullptr || derLen == nullptr || digestLen > INT_MAX ||
            (digest == nullptr && digestLen != 0))
            return 0;
        const ASN1_OBJECT* oid = OBJ_nid2obj(EVP_MD_get_type(md));
        if (oid == nullptr || OBJ_length(oid) == 0) return 0;
        RnbCrypto::X509SigPtr sig(X509_SIG_new());
        if (!sig) return 0;
        X509_ALGOR* alg = nullptr;
        ASN1_OCTET_STRING* octets = nullptr;
        X509_SIG_getm(sig.get(), &alg, &octets);
        // The OID is duplicated because X509_ALGOR_set0 takes ownership. If set0 fails, ownership
        // has not passed, so the copy is freed here.
        ASN1_OBJECT* owned = OBJ_dup(oid);
        if (owned == nullptr || X509_ALGOR_set0(alg, owned, V_ASN1_NULL, nullptr) != 1) {
            ASN1_OBJECT_free(owned);
            return 0;
        }
        if (ASN1_OCTET_STRING_set(octets, digest, static_cast<int>(digestLen)) != 1) return 0;
        const int n = i2d_X509_SIG(sig.get(), nullptr);
        if (n <= 0) return 0;
        unsigned char* p = der;
        if (i2d_X509_SIG(sig.get(), &p) != n) return 0;
        *derLen = static_cast<unsigned int>(n);
        return 1;
    });
}

// hashType is ignored and the algorithm identifier is never compared; only the octet string comes
// back.
OSSL_EXPORT int Ossl_DigestDecode(int /*hashType*/, unsigned char* digest,
                                  unsigned int* digestLen, const unsigned char* der,
                                  unsigned int derLen) {
    return ExportFrame(0, [&] {
        if (der == nullptr || derLen == 0 || derLen > INT_MAX || digest == nullptr ||
            digestLen == nullptr)
            return 0;
        const unsigned char* p = der;
        RnbCrypto::X509SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(derLen)));
        if (!sig) return 0;
        const X509_ALGOR* alg = nullptr;
        const ASN1_OCTET_STRING* octets = nullptr;
        X509_SIG_get0(sig.get(), &alg, &octets);
        // The digest's room is what *digestLen says on entry: a longer value is refused.
        if (octets == nullptr || octets->length < 0 ||
            static_cast<unsigned int>(octets->length) > *digestLen)
            return 0;
        if (octets->length > 0) std::memcpy(digest, octets->data, static_cast<size_t>(octets->length));
        *digestLen = static_cast<unsigned int>(octets->length);
        return 1;
    });
}

#ifndef RNB_CRYPTO_DAEMON
// Maps each single-bit flag to its RSA signature NID. Any other value is looked up as the SM2
// signature OID; OBJ_txt2nid gives NID_undef when the library does not know it.
OSSL_EXPORT int Ossl_GetHashNID(unsigned int hashFlag) {
    return ExportFrame(0, [&] {
        switch (hashFlag) {
            case 0x10000: return NID_md5WithRSAEncryption;
            case 0x20000: return NID_sha1WithRSAEncryption;
            case 0x40000: return NID_sha256WithRSAEncryption;
            case 0x80000: return NID_sha384WithRSAEncryption;
            case 0x100000: return NID_sha512WithRSAEncryption;
            default: return OBJ_txt2nid("1.2.156.10197.1.501");  // sm3WithSM2
        }
    });
}
#endif

// The key buffer must hold kMaxCertKeyBytes, the capacity PublicKeyValue is given.
OSSL_EXPORT int Ossl_GetCertPublicKeyN(const unsigned char* cert, unsigned int certLen,
                                       unsigned char* key, unsigned int* keyLen) {
    return ExportFrame(0, [&] {
        if (cert == nullptr || certLen == 0 || certLen > INT_MAX || key == nullptr ||
            keyLen == nullptr)
            return 0;
        const unsigned char* p = cert;
        RnbCrypto::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(certLen)));
        if (!x) return 0;
        return RnbCrypto::PublicKeyValue(X509_get_X509_PUBKEY(x.get()), key, keyLen,
                                         RnbCrypto::kMaxCertKeyBytes)
                   ? 1
                   : 0;
    });
}

}  // extern "C"
