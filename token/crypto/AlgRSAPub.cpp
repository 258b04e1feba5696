// Kavro::CAlgRSAPub (not part of the daemon's copy).
#ifndef RNB_CRYPTO_DAEMON

#include "AlgRSAPub.h"

#include <openssl/rsa.h>

#include "krwexception.h"

namespace Kavro {

CAlgRSAPub::CAlgRSAPub() : m_pRsa(nullptr) {}

// d2i_RSAPublicKey moves the copy p, not der. A parse failure leaves m_pRsa null.
CAlgRSAPub::CAlgRSAPub(const unsigned char* der, int len) : m_pRsa(nullptr) {
    if (der != nullptr && len > 0) {
        const unsigned char* p = der;
        m_pRsa = d2i_RSAPublicKey(nullptr, &p, len);
    }
}

CAlgRSAPub::CAlgRSAPub(const unsigned char* modulus, int modulusLen,
                       const unsigned char* exponent, int exponentLen)
    : m_pRsa(nullptr) {
    if (modulus == nullptr || modulusLen <= 0 || exponent == nullptr || exponentLen <= 0) return;
    BIGNUM* n = BN_bin2bn(modulus, modulusLen, nullptr);
    BIGNUM* e = BN_bin2bn(exponent, exponentLen, nullptr);
    RSA* rsa = RSA_new();
    // On success, RSA_set0_key takes ownership of n and e. Otherwise whatever was made is freed
    // below, and BN_free and RSA_free accept null.
    if (n != nullptr && e != nullptr && rsa != nullptr && RSA_set0_key(rsa, n, e, nullptr) == 1) {
        m_pRsa = rsa;
        return;
    }
    BN_free(n);
    BN_free(e);
    RSA_free(rsa);
}

// RSA_free does nothing on null, so a keyless object destroys without error.
CAlgRSAPub::~CAlgRSAPub() { RSA_free(m_pRsa); }

void CAlgRSAPub::GetBytes(KRW::CBufferT<unsigned char>& der) const {
    if (m_pRsa == nullptr) KAVRO_THROW(KAVRO_ERR_INVALID_RSA, "KAVRO_ERR_INVALID_RSA");
    // The first call, with a null output, only measures the length. The second writes into a
    // buffer of exactly that length and moves p along it.
    const int n = i2d_RSAPublicKey(m_pRsa, nullptr);
    if (n <= 0) KAVRO_THROW(KAVRO_ERR_INVALID_RSA, "KAVRO_ERR_INVALID_RSA");
    unsigned char* p = der.GetBufferSetLength(n);
    if (i2d_RSAPublicKey(m_pRsa, &p) != n) KAVRO_THROW(KAVRO_ERR_INVALID_RSA, "KAVRO_ERR_INVALID_RSA");
}

void CAlgRSAPub::GetBytes(const unsigned char* modulus, int modulusLen,
                          const unsigned char* exponent, int exponentLen,
                          KRW::CBufferT<unsigned char>& der) {
    // The temporary key is freed on return. Missing or unusable parts make GetBytes throw
    // KAVRO_ERR_INVALID_RSA.
    CAlgRSAPub key(modulus, modulusLen, exponent, exponentLen);
    key.GetBytes(der);
}

}  // namespace Kavro

#endif
