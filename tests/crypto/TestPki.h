// Keys, certificates and signatures made with OpenSSL itself for the crypto tests.
#ifndef RNB_TESTS_CRYPTO_TESTPKI_H
#define RNB_TESTS_CRYPTO_TESTPKI_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "OsslPtr.h"

namespace TestPki {

using Bytes = std::vector<unsigned char>;
using RnbCrypto::EvpPkeyPtr;
using RnbCrypto::X509Ptr;

inline constexpr char kSm2DefaultId[] = "1234567812345678";

// Keys are made once per test program and shared (RSA key generation is slow under ASan).
EVP_PKEY* RsaKey(int bits);    // 1024, 2048 or 4096
EVP_PKEY* Sm2Key(int which = 0);  // a few distinct SM2 keys

// One name entry with its exact ASN.1 string type (V_ASN1_UTF8STRING, V_ASN1_BMPSTRING, ...)
// and value bytes as they are to be encoded.
struct NameEntry {
    int nid;
    int type;
    Bytes value;
};

inline constexpr unsigned char kDefaultSerial[] = {0x01, 0x23};

struct CertSpec {
    std::string cn = "Test Signer";
    Bytes serial = Bytes(kDefaultSerial, kDefaultSerial + 2);  // big-endian magnitude
    EVP_PKEY* issuerKey = nullptr;   // null: self-signed
    X509* issuerCert = nullptr;
    bool ca = false;                 // basicConstraints CA:TRUE and keyCertSign
    long notBefore = -3600;          // seconds from now
    long notAfter = 3600L * 24 * 365;
    std::vector<NameEntry> subject = {};  // empty: C=CN, CN=cn
    std::vector<NameEntry> issuer = {};   // empty: the issuer's subject (or the own subject)
};
X509Ptr MakeCert(EVP_PKEY* key, const CertSpec& spec);
Bytes ToDer(X509* cert);
Bytes ToDer(const X509_NAME* name);
X509Ptr FromDer(const Bytes& der);

using ReqPtr = RnbCrypto::OsslPtr<X509_REQ, X509_REQ_free>;

// DER of a PKCS#7; a signed-data bundle of the certificates (no signers).
Bytes ToDer(PKCS7* p7);
Bytes P7Bundle(std::initializer_list<X509*> certs);
// A DER certification request, ready for X509_REQ_verify: an SM2 request gets the default user
// ID as its distinguishing ID. Null when the DER does not parse whole.
ReqPtr ParseRequest(const Bytes& der);

// RSA PKCS#1 v1.5 signature of data with the digest md (as the key makes it).
Bytes SignRsa(EVP_PKEY* key, const EVP_MD* md, const Bytes& data);
// SM2 signature with SM3 and the given user ID over data, as r || s (32 bytes each).
Bytes SignSm2(EVP_PKEY* key, const Bytes& data, const std::string& id = kSm2DefaultId);
// DER SEQUENCE { r, s } of r || s, for OpenSSL's verifiers.
Bytes Sm2RsToDer(const Bytes& rs);
bool VerifySm2(EVP_PKEY* key, const Bytes& data, const Bytes& derSig,
               const std::string& id = kSm2DefaultId);

// RSA modulus big-endian; SM2 point X || Y.
Bytes RsaModulus(EVP_PKEY* key);
Bytes Sm2Point(EVP_PKEY* key);

Bytes FromHex(const std::string& hex);
std::string ToHex(const Bytes& b);
Bytes Str(const std::string& s);
Bytes RandomBytes(size_t n);

}  // namespace TestPki

#endif
