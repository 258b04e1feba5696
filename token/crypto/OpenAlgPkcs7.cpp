// PKCS#7 SignedData writer and the certificate pick out of a PKCS#7 bundle.
#include <cstring>
#include <new>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "DerBuilder.h"
#include "OpenAlg.h"
#include "OsslPtr.h"

namespace OpenAlg {

namespace {

// SM2 r || s (32 bytes each) as two minimal INTEGERs, back to back.
DerBlock Sm2IntegerPair(const unsigned char* sig) {
    // The caller must pass at least 64 bytes, r first and s second; the pair has no SEQUENCE
    // around it, which SetSignerInfo adds.
    DerBlock pair = Der::UnsignedInteger(sig, 32);
    Der::Append(pair, Der::UnsignedInteger(sig + 32, 32));
    return pair;
}

}  // namespace

// MODE_PARSE sets no OIDs or version, so IsComplete stays false and GetLength reports 0. The SM2
// type OIDs are used only for MODE_SM2_BARE and MODE_SM2; MODE_PKCS7 keeps the standard OIDs even
// with bSm2 set.
CPkcs7::CPkcs7(bool bSm2, int mode) : m_mode(mode), m_bSm2(bSm2) {
    if (mode == MODE_PARSE) return;
    const bool sm2Types = bSm2 && (mode == MODE_SM2_BARE || mode == MODE_SM2);
    m_oidSignedData = Der::Block(sm2Types ? Tpl::B(Tpl::kOidSm2SignedData)
                                          : Tpl::B(Tpl::kOidSignedData));
    m_oidData = Der::Block(sm2Types ? Tpl::B(Tpl::kOidSm2Data) : Tpl::B(Tpl::kOidData));
    SetVersion();
}

bool CPkcs7::SetVersion() {
    return Der::NoThrow([&] {
        // One version block serves both the SignedData version and the SignerInfo version (see
        // SetSignerInfo and GetBytes).
        m_version = Der::Block(Tpl::B(Tpl::kVersion1));
        return true;
    });
}

// An unknown type gives an empty block, which SetSignMdAlg and SetSignerInfo treat as failure.
DerBlock CPkcs7::X_GetDigestSequence(int type) {
    switch (type) {
        case MD5: return Der::Block(Tpl::B(Tpl::kAlgMd5));
        case SHA1: return Der::Block(Tpl::B(Tpl::kAlgSha1));
        case SHA256: return Der::Block(Tpl::B(Tpl::kAlgSha256));
        case SHA384: return Der::Block(Tpl::B(Tpl::kAlgSha384));
        case SHA512: return Der::Block(Tpl::B(Tpl::kAlgSha512));
        case SM3: return Der::Block(Tpl::B(Tpl::kAlgSm3));
        default: return DerBlock();
    }
}

bool CPkcs7::MakeSignedData(HASHTYPE type, const unsigned char* content, int contentLen,
                            const unsigned char* cert, int certLen, const unsigned char* sig,
                            int sigLen) {
    // The steps run in order and stop at the first failure; fields set by earlier steps are kept.
    if (m_mode != MODE_PKCS7 && m_mode != MODE_SM2_BARE && m_mode != MODE_SM2) return false;
    return SetSignMdAlg(type) && SetSignContent(content, contentLen) &&
           SetSignCert(cert, certLen) && SetSignerInfo(type, cert, certLen, sig, sigLen);
}

bool CPkcs7::SetSignMdAlg(HASHTYPE type) {
    return Der::NoThrow([&] {
        const DerBlock alg = X_GetDigestSequence(type);
        if (alg.empty()) return false;
        // A SET (0x31) holding the single AlgorithmIdentifier of the hash.
        m_digestAlgorithms = Der::Wrap(0x31, {&alg});
        return true;
    });
}

bool CPkcs7::SetSignContent(const unsigned char* content, int len) {
    return Der::NoThrow([&] {
        // A null content or a len of zero or less gives the detached form, which holds only the
        // data OID.
        if (content != nullptr && len > 0) {
            const DerBlock octets = Der::Wrap(0x04, content, static_cast<size_t>(len));
            const DerBlock explicit0 = Der::Wrap(0xA0, {&octets});
            m_contentInfo = Der::Wrap(0x30, {&m_oidData, &explicit0});
        } else {
            m_contentInfo = Der::Wrap(0x30, {&m_oidData});  // detached
        }
        return true;
    });
}

bool CPkcs7::SetSignCert(const unsigned char* cert, int len) {
    return Der::NoThrow([&] {
        if (cert == nullptr || len <= 0) return false;
        // The certificate bytes are stored as given under the [0] tag. They are parsed only later,
        // in SetSignerInfo.
        m_certificates = Der::Wrap(0xA0, cert, static_cast<size_t>(len));
        return true;
    });
}

bool CPkcs7::SetSignerInfo(HASHTYPE type, const unsigned char* cert, int certLen,
                           const unsigned char* sig, int sigLen) {
    return Der::NoThrow([&] {
        // The issuer and serial come from parsing cert, so a certificate that does not parse fails
        // the whole call.
        CCert signer(cert, certLen);
        DerBlock issuer, serial;
        if (signer.GetIssuer(issuer) < 0 || signer.GetSerialNumber(serial) < 0) return false;
        if (sig == nullptr || sigLen <= 0) return false;
        // serial's bytes become the content of a new INTEGER (0x02) TLV.
        const DerBlock serialInteger = Der::Wrap(0x02, serial.data(), serial.size());
        DerBlock issuerAndSerial = Der::Wrap(0x30, {&issuer, &serialInteger});
        DerBlock digestAlgorithm = X_GetDigestSequence(type);
        if (digestAlgorithm.empty()) return false;

        DerBlock encAlg, encDigest;
        // The SM2 form is chosen only for exactly 64 signature bytes with SM3. An SM3 signature of
        // 72 bytes, or any other hash, takes the raw OCTET STRING path labelled rsaEncryption.
        if (sigLen == 64 && type == SM3) {
            encAlg = Der::Block(m_mode == MODE_PKCS7 ? Tpl::B(Tpl::kAlgSm2)
                                                     : Tpl::B(Tpl::kAlgSm3WithSm2));
            const DerBlock pair = Sm2IntegerPair(sig);
            const DerBlock sequence = Der::Wrap(0x30, {&pair});
            // In MODE_SM2_BARE the encryptedDigest is the bare SEQUENCE { r, s }. In the other
            // modes that SEQUENCE sits inside an OCTET STRING.
            encDigest = m_mode == MODE_SM2_BARE ? sequence : Der::Wrap(0x04, {&sequence});
        } else {
            encAlg = Der::Block(Tpl::B(Tpl::kAlgRsaEncryption));
            encDigest = Der::Wrap(0x04, sig, static_cast<size_t>(sigLen));
        }
        // The fields follow PKCS#7 SignerInfo order. No authenticated attributes are written, so
        // sig must be over the content digest itself.
        const DerBlock signerInfo = Der::Wrap(
            0x30, {&m_version, &issuerAndSerial, &digestAlgorithm, &encAlg, &encDigest});
        m_signerInfos = Der::Wrap(0x31, {&signerInfo});
        // The parts are kept in members only after the SignerInfos SET has been built from them.
        m_issuerAndSerial = std::move(issuerAndSerial);
        m_digestAlgorithm = std::move(digestAlgorithm);
        m_digestEncryptionAlgorithm = std::move(encAlg);
        m_encryptedDigest = std::move(encDigest);
        return true;
    });
}

// m_version is not checked because the constructor sets it. A MODE_PARSE object fails this check
// because its OIDs are empty.
bool CPkcs7::IsComplete() const {
    return !m_oidSignedData.empty() && !m_digestAlgorithms.empty() && !m_contentInfo.empty() &&
           !m_certificates.empty() && !m_signerInfos.empty();
}

// The length of the SignedData SEQUENCE's content, which is the sum of its already-encoded parts.
size_t CPkcs7::SignedDataContentLength() const {
    return m_version.size() + m_digestAlgorithms.size() + m_contentInfo.size() +
           m_certificates.size() + m_signerInfos.size();
}

unsigned int CPkcs7::GetLength() const {
    if (!IsComplete()) return 0;
    // This mirrors the nesting in GetBytes: the SignedData SEQUENCE inside [0], inside the
    // ContentInfo SEQUENCE with the OID. In DER, 1000 content bytes take a 4-byte header (tag,
    // 0x82 and two length bytes).
    const size_t signedData = Der::TlvSize(SignedDataContentLength());
    const size_t total = Der::TlvSize(m_oidSignedData.size() + Der::TlvSize(signedData));
    // A size over INT_MAX is reported as 0, the same as an incomplete object.
    return total > 0x7FFFFFFF ? 0 : static_cast<unsigned int>(total);
}

// There are three outcomes. A null out gives 1 with *len set to the size (0 when incomplete). A
// short buffer gives 0 with *len set to the size needed. Otherwise the bytes are written.
int CPkcs7::GetBytes(unsigned char* out, unsigned int* len) const {
    if (len == nullptr) return 0;
    const unsigned int total = GetLength();
    if (out == nullptr) {
        *len = total;
        return 1;
    }
    // When out is given and the object is incomplete, the call fails without touching *len.
    if (total == 0) return 0;
    if (*len < total) {
        *len = total;
        return 0;
    }
    return Der::NoThrow([&] {
        const DerBlock signedData = Der::Wrap(
            0x30, {&m_version, &m_digestAlgorithms, &m_contentInfo, &m_certificates,
                   &m_signerInfos});
        const DerBlock explicit0 = Der::Wrap(0xA0, {&signedData});
        const DerBlock contentInfo = Der::Wrap(0x30, {&m_oidSignedData, &explicit0});
        // The bytes written equal GetLength, because both are built from the same pieces in the
        // same nesting.
        std::memcpy(out, contentInfo.data(), contentInfo.size());
        *len = static_cast<unsigned int>(contentInfo.size());
        return true;
    }) ? 1 : 0;
}

// ---- certificate pick ------------------------------------------------------------------------

namespace {

// The DER encodings are compared byte for byte, so equal names encoded differently count as not
// self-issued. A name that cannot be encoded also counts as not self-issued.
bool IsSelfIssued(X509* cert) {
    const unsigned char *issuer = nullptr, *subject = nullptr;
    size_t issuerLen = 0, subjectLen = 0;
    if (X509_NAME_get0_der(X509_get_issuer_name(cert), &issuer, &issuerLen) != 1 ||
        X509_NAME_get0_der(X509_get_subject_name(cert), &subject, &subjectLen) != 1)
        return false;
    return issuerLen == subjectLen && std::memcmp(issuer, subject, issuerLen) == 0;
}

// *certLen is set to the needed size before the capacity check, so P7B_NO_ROOM reports the room
// required. A null certOut turns the call into a size query that returns P7B_FOUND.
unsigned int WriteCert(const unsigned char* der, size_t derLen, unsigned char* certOut,
                       unsigned int* certLen) {
    if (certLen == nullptr) return P7B_NOT_FOUND;
    const unsigned int capacity = *certLen;
    *certLen = static_cast<unsigned int>(derLen);
    if (certOut == nullptr) return P7B_FOUND;
    if (capacity < derLen) return P7B_NO_ROOM;
    std::memcpy(certOut, der, derLen);
    return P7B_FOUND;
}

// Walks the candidates of the input: the certificates of a signed PKCS#7 that are not
// self-issued, or the input itself when it is a certificate. `pick` chooses one; the chosen
// certificate is written out.
template <typename Pick>
unsigned int PickCertificate(const unsigned char* der, int len, unsigned char* certOut,
                             unsigned int* certLen, Pick&& pick) {
    using namespace RnbCrypto;
    // Only signed and signedAndEnveloped PKCS#7 carry certificates. Other types leave certs null,
    // sk_X509_num gives -1 for it, and the loop does not run.
    if (der == nullptr || len <= 0) return P7B_NOT_FOUND;
    const unsigned char* p = der;
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, len));
    if (p7) {
        STACK_OF(X509)* certs = nullptr;
        const int type = OBJ_obj2nid(p7->type);
        if (type == NID_pkcs7_signed && p7->d.sign != nullptr)
            certs = p7->d.sign->cert;
        else if (type == NID_pkcs7_signedAndEnveloped && p7->d.signed_and_enveloped != nullptr)
            certs = p7->d.signed_and_enveloped->cert;
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            X509* cert = sk_X509_value(certs, i);
            // The first certificate in the bag's order that is not self-issued and that pick
            // accepts is written out.
            if (cert == nullptr || IsSelfIssued(cert) || !pick(cert)) continue;
            unsigned char* encoded = nullptr;
            const int encodedLen = i2d_X509(cert, &encoded);
            // A failed re-encoding ends the search instead of moving on to the next certificate.
            if (encodedLen <= 0) return P7B_NOT_FOUND;
            const unsigned int r = WriteCert(encoded, static_cast<size_t>(encodedLen), certOut,
                                             certLen);
            OPENSSL_free(encoded);
            return r;
        }
        return P7B_NOT_FOUND;
    }
    // d2i_PKCS7 advanced p, so it is reset before the input is parsed as a lone certificate. This
    // path has no self-issued check, and it writes all len input bytes as given.
    p = der;
    X509Ptr cert(d2i_X509(nullptr, &p, len));
    if (cert && pick(cert.get()))
        return WriteCert(der, static_cast<size_t>(len), certOut, certLen);
    return P7B_NOT_FOUND;
}

}  // namespace

unsigned int CPkcs7::ParseP7B_Openssl(const unsigned char* der, int len,
                                      const unsigned char* pubKey, int pubKeyLen,
                                      unsigned char* certOut, unsigned int* certLen) {
    // A missing key gives P7B_NOT_FOUND before the input is parsed.
    if (pubKey == nullptr || pubKeyLen <= 0) return P7B_NOT_FOUND;
    return PickCertificate(der, len, certOut, certLen, [&](X509* cert) {
        // A match needs the same length and identical bytes in the certificate's public key value.
        const DerBlock value = CertPublicKeyValue(cert);
        return value.size() == static_cast<size_t>(pubKeyLen) &&
               std::memcmp(value.data(), pubKey, value.size()) == 0;
    });
}

unsigned int CPkcs7::ParseP7B_OpensslEx(const unsigned char* der, int len,
                                        unsigned char* pubKeyOut, unsigned int* pubKeyLen,
                                        unsigned char* certOut, unsigned int* certLen) {
    // Pick accepts every candidate, so the first certificate that is not self-issued (or the lone
    // certificate) is chosen. Its key is written even if the certificate write then reports
    // P7B_NO_ROOM.
    return PickCertificate(der, len, certOut, certLen, [&](X509* cert) {
        const DerBlock value = CertPublicKeyValue(cert);
        if (pubKeyOut != nullptr && !value.empty())
            std::memcpy(pubKeyOut, value.data(), value.size());
        if (pubKeyLen != nullptr) *pubKeyLen = static_cast<unsigned int>(value.size());
        return true;
    });
}

unsigned int CPkcs7::GetCertFromP7B_DER(const unsigned char* der, int len,
                                        const unsigned char* pubKey, int pubKeyLen,
                                        unsigned char* certOut, unsigned int* certLen) {
    // A bad_alloc, for example from building a DerBlock, becomes P7B_NOT_FOUND. Other exceptions
    // pass through.
    try {
        return ParseP7B_Openssl(der, len, pubKey, pubKeyLen, certOut, certLen);
    } catch (const std::bad_alloc&) {
        return P7B_NOT_FOUND;
    }
}

unsigned int CPkcs7::GetCertAndPubKeyFromP7B_DER(const unsigned char* der, int len,
                                                 unsigned char* pubKeyOut,
                                                 unsigned int* pubKeyLen, unsigned char* certOut,
                                                 unsigned int* certLen) {
    try {
        return ParseP7B_OpensslEx(der, len, pubKeyOut, pubKeyLen, certOut, certLen);
    } catch (const std::bad_alloc&) {
        return P7B_NOT_FOUND;
    }
}

}  // namespace OpenAlg
