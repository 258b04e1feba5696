// An RSA public key with its DER RSAPublicKey form.
#ifndef RNB_CRYPTO_ALGRSAPUB_H
#define RNB_CRYPTO_ALGRSAPUB_H

#include "krwbuffer.h"

typedef struct rsa_st RSA;

namespace Kavro {

// Thrown (as Kavro::CQVTException) when the object holds no key.
constexpr unsigned long KAVRO_ERR_INVALID_RSA = 0xE0110022;

class CAlgRSAPub {
public:
    // Holds no key.
    CAlgRSAPub();
    // From a DER RSAPublicKey; holds no key when it does not parse.
    CAlgRSAPub(const unsigned char* der, int len);
    // From big-endian modulus and public exponent; holds no key when either is missing.
    CAlgRSAPub(const unsigned char* modulus, int modulusLen, const unsigned char* exponent,
               int exponentLen);
    virtual ~CAlgRSAPub();
    CAlgRSAPub(const CAlgRSAPub&) = delete;
    CAlgRSAPub& operator=(const CAlgRSAPub&) = delete;

    bool HasKey() const { return m_pRsa != nullptr; }
    // The DER RSAPublicKey; throws KAVRO_ERR_INVALID_RSA without a key.
    virtual void GetBytes(KRW::CBufferT<unsigned char>& der) const;
    // The same for a modulus and an exponent.
    static void GetBytes(const unsigned char* modulus, int modulusLen,
                         const unsigned char* exponent, int exponentLen,
                         KRW::CBufferT<unsigned char>& der);

private:
    RSA* m_pRsa;
};

}  // namespace Kavro

#endif
