// PKCS#7 and PKCS#10 exports: SignedData around signatures made on the key, the certificate out
// of a PKCS#7 reply, PKCS#10 requests, the key of a request, the SM2 Z value, and the entry of
// the PKCS#7 verification.
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "CertKey.h"
#include "ExportFrame.h"
#include "KavroOssl.h"
#include "OpenAlg.h"
#include "OsslPtr.h"
#include "function/P7Verify.h"
#include "sm/sm2.h"
#include "sm/sm_openssl.h"

namespace RnbCrypto {

namespace {

using EcKeyPtr = OsslPtr<EC_KEY, EC_KEY_free>;
using EcPointPtr = OsslPtr<EC_POINT, EC_POINT_free>;
using ReqPtr = OsslPtr<X509_REQ, X509_REQ_free>;
using SignerInfoPtr = OsslPtr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;

// PackageP10 compares hashFlag with this value exactly to choose an SM2 key pair; any other value
// builds an RSA request.
constexpr unsigned int kSm2HashFlag = 0x400000;

// The DER writer's digest selector of an OSSL_HASHTYPE; SHA-1 for anything unknown.
OpenAlg::CPkcs7::HASHTYPE X_HashType(int hashType) {
    // The SHA-1 type and every unknown value share the default branch.
    switch (hashType) {
        case OSSL_HASH_MD5: return OpenAlg::CPkcs7::MD5;
        case OSSL_HASH_SHA256: return OpenAlg::CPkcs7::SHA256;
        case OSSL_HASH_SHA384: return OpenAlg::CPkcs7::SHA384;
        case OSSL_HASH_SHA512: return OpenAlg::CPkcs7::SHA512;
        case OSSL_HASH_SM3: return OpenAlg::CPkcs7::SM3;
        default: return OpenAlg::CPkcs7::SHA1;
    }
}

// Guards the casts of unsigned lengths to the int parameters of the DER writers and OpenSSL;
// values above INT_MAX would turn negative.
bool FitsInt(unsigned int n) { return n <= static_cast<unsigned int>(INT_MAX); }

// Wraps an already made signature and its certificate in SignedData through CPkcs7; SM3 switches
// the writer to its SM mode. The length is asked for first, then the bytes; GetBytes may lower
// len. The new[] buffer reaches *out only on success, so a failure leaves *out and *outLen
// untouched. The caller frees it with Ossl_PKCS7_free.
int Pkcs7Sign(int hashType, const unsigned char* content, unsigned int contentLen,
              const unsigned char* sig, unsigned int sigLen, const unsigned char* cert,
              unsigned int certLen, unsigned char** out, unsigned int* outLen) {
    if (out == nullptr || outLen == nullptr || !FitsInt(contentLen) || !FitsInt(sigLen) ||
        !FitsInt(certLen))
        return 0;
    const OpenAlg::CPkcs7::HASHTYPE type = X_HashType(hashType);
    OpenAlg::CPkcs7 p7(type == OpenAlg::CPkcs7::SM3, OpenAlg::CPkcs7::MODE_PKCS7);
    if (!p7.MakeSignedData(type, content, static_cast<int>(contentLen), cert,
                           static_cast<int>(certLen), sig, static_cast<int>(sigLen)))
        return 0;
    unsigned int len = p7.GetLength();
    if (len == 0) return 0;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[len]);
    if (p7.GetBytes(buffer.get(), &len) != 1) return 0;
    *out = buffer.release();
    *outLen = len;
    return 1;
}

// SignedData with SHA-1 and rsaEncryption built from OpenSSL's PKCS#7 objects.
int PackP7(const unsigned char* cert, int certLen, const unsigned char* sig, int sigLen,
           unsigned char* out, unsigned int* outLen, const unsigned char* content,
           unsigned int contentLen) {
    // cert and sig must be non-empty. out may be null, which turns the call into a size query
    // further down.
    if (cert == nullptr || certLen <= 0 || sig == nullptr || sigLen <= 0 || outLen == nullptr ||
        !FitsInt(contentLen))
        return 0;
    const unsigned char* p = cert;
    // d2i_X509 advances the pointer it is given, so a copy is passed.
    X509Ptr x(d2i_X509(nullptr, &p, certLen));
    Pkcs7Ptr p7(PKCS7_new());
    if (!x || !p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
        PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1 || PKCS7_add_certificate(p7.get(), x.get()) != 1)
        return 0;

    SignerInfoPtr si(PKCS7_SIGNER_INFO_new());
    if (!si || ASN1_INTEGER_set(si->version, 1) != 1 ||
        X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(x.get())) != 1)
        return 0;
    // The serial is duplicated and replaces the signer info's own serial, which is freed first, so
    // the signer info owns an independent copy.
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(x.get()));
    if (serial == nullptr) return 0;
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = serial;
    // Digest SHA-1 and rsaEncryption, each with NULL parameters. sig is stored as the encrypted
    // digest exactly as given.
    if (X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(NID_sha1), V_ASN1_NULL, nullptr) != 1 ||
        X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL,
                        nullptr) != 1 ||
        ASN1_OCTET_STRING_set(si->enc_digest, sig, sigLen) != 1)
        return 0;
    // The signer info goes over to the PKCS#7 (which also lists its digest algorithm).
    if (PKCS7_add_signer(p7.get(), si.get()) != 1) return 0;
    // Released only after PKCS7_add_signer succeeds, since p7 then owns the signer info. Releasing
    // earlier would leak it on failure; keeping it would free it twice.
    si.release();

    // Content is embedded when given; otherwise the SignedData is detached and a verifier must
    // supply the content.
    if (content != nullptr && contentLen != 0) {
        ASN1_OCTET_STRING* data = p7->d.sign->contents->d.data;
        if (data == nullptr || ASN1_OCTET_STRING_set(data, content, static_cast<int>(contentLen)) != 1)
            return 0;
    } else if (PKCS7_set_detached(p7.get(), 1) != 1) {
        return 0;
    }

    // A first encoding pass measures the output. *outLen carries the capacity in and the needed
    // length out, even when the capacity is too small. For example, capacity 100 with a 1200-byte
    // encoding sets *outLen to 1200 and returns 0. A null out returns 1 after only the size.
    const int len = i2d_PKCS7(p7.get(), nullptr);
    if (len <= 0) return 0;
    const unsigned int capacity = *outLen;
    *outLen = static_cast<unsigned int>(len);
    if (out == nullptr) return 1;
    if (capacity < static_cast<unsigned int>(len)) return 0;
    unsigned char* q = out;
    return i2d_PKCS7(p7.get(), &q) == len ? 1 : 0;
}

// Returns -1 for null or empty text, 0 when decoding fails, and otherwise P7_verify's result. The
// buffer takes textLen/4*3+3 bytes: 8 characters give 9 bytes, enough for the 6 bytes they encode.
int Pkcs7Verify(const char* base64, unsigned char* content, unsigned int* contentLen,
                unsigned char* data, unsigned int* dataLen) {
    if (base64 == nullptr || base64[0] == '\0') return -1;
    const size_t textLen = std::strlen(base64);
    if (textLen > INT_MAX) return 0;
    std::vector<unsigned char> der(textLen / 4 * 3 + 3);
    unsigned int derLen = 0;
    if (Ossl_Base64Decode(base64, static_cast<unsigned int>(textLen), der.data(), &derLen) != 1)
        return 0;
    return P7_verify(der.data(), derLen, content, contentLen, data, dataLen);
}

// The subject items of a request: three (CN, OU, O) or five (CN, OU, title, O, C), each one tag
// byte, one length byte and the value. Items past the end of the list are absent; an item that
// runs past it makes the list bad.
struct SubjectItems {
    // Pointers into the caller's list, not copies; absent items stay null with length 0.
    const unsigned char* value[5] = {};
    int len[5] = {};
};

// Reads items until count is reached or the list ends, so a shorter list is accepted. The tag byte
// is not examined, and one length byte caps each value at 255. For example, 13 02 'a' 'b' 13 05
// 'x' fails on the second item, which claims 5 bytes where 1 remains.
bool SplitSubject(const unsigned char* list, unsigned int listLen, int count, SubjectItems& items) {
    if (list == nullptr && listLen != 0) return false;
    unsigned int pos = 0;
    for (int i = 0; i < count && pos < listLen; ++i) {
        if (listLen - pos < 2) return false;
        const unsigned int n = list[pos + 1];
        if (listLen - pos - 2 < n) return false;
        items.value[i] = list + pos + 2;
        items.len[i] = static_cast<int>(n);
        pos += 2 + n;
    }
    return true;
}

// Positions set to -1 (title and C in the three-item form) reach SetCertRequestInfo as null with
// length 0. The fields are passed in the order CN, OU, O, title, C, whatever order the list uses.
int PackageP10(const unsigned char* subject, unsigned int subjectLen, const unsigned char* pubKey,
               unsigned int pubKeyLen, const unsigned char* sig, unsigned int sigLen,
               unsigned int hashFlag, unsigned char* out, unsigned int* outLen, int threeItems) {
    if (outLen == nullptr || pubKey == nullptr || !FitsInt(pubKeyLen) || !FitsInt(sigLen))
        return 0;
    SubjectItems items;
    const bool three = threeItems != 0;
    if (!SplitSubject(subject, subjectLen, three ? 3 : 5, items)) return 0;
    // Positions in the list: CN, OU, then O (three items) or title, O, C.
    const int cn = 0, ou = 1, title = three ? -1 : 2, o = three ? 2 : 3, c = three ? -1 : 4;
    auto value = [&](int i) { return i < 0 ? nullptr : items.value[i]; };
    auto len = [&](int i) { return i < 0 ? 0 : items.len[i]; };
    const bool sm2 = hashFlag == kSm2HashFlag;
    OpenAlg::CPkcs10 request;
    if (!request.SetCertRequestInfo(sm2 ? OpenAlg::KEYPAIR_SM2 : OpenAlg::KEYPAIR_RSA, value(cn),
                                    len(cn), value(ou), len(ou), value(o), len(o), value(title),
                                    len(title), value(c), len(c), pubKey,
                                    static_cast<int>(pubKeyLen), nullptr, 0))
        return 0;
    // Without a signature, the signing algorithm and value are not set. hashFlag is cast straight
    // to OpenAlg::HASHTYPE, so the caller's flag values must be that enum's values.
    if (sig != nullptr) {
        const auto flag = static_cast<OpenAlg::HASHTYPE>(hashFlag);
        if (!request.SetSignAlg(flag) || !request.SetSignData(flag, sig, static_cast<int>(sigLen)))
            return 0;
    }
    return request.WriteTo(out, outLen) ? 1 : 0;
}

// Only a 65-byte point starting with 0x04 is accepted. Any failure returns without writing z or
// *zLen. The SM2 key supplies the curve group for parsing the point, then SM2_do_sm3_id computes Z
// from id and the key. *zLen becomes 32 only when that call returns 32, and 0 otherwise.
void ZSm3(const unsigned char* point, unsigned int pointLen, const unsigned char* id, int idLen,
          unsigned char* z, unsigned int* zLen) {
    if (point == nullptr || pointLen != 65 || point[0] != 0x04 || z == nullptr ||
        zLen == nullptr || (id == nullptr && idLen != 0))
        return;
    EcKeyPtr key(rnb::sm::SM2_KEY_new());
    if (!key) return;
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    EcPointPtr pub(EC_POINT_new(group));
    if (!pub || EC_POINT_oct2point(group, pub.get(), point, pointLen, nullptr) != 1 ||
        EC_KEY_set_public_key(key.get(), pub.get()) != 1)
        return;  // not a point of the curve: length untouched
    const int n = rnb::sm::SM2_do_sm3_id(id, idLen, z, key.get());
    *zLen = n == 32 ? 32u : 0u;
}

// A capacity of 0 means kMaxCertKeyBytes. Unlike most exports here, success is 0 and failure is
// OSSL_E_BAD_ARGUMENT.
long GetNFromX509Req(const unsigned char* der, unsigned int derLen, unsigned char* key,
                     unsigned int* keyLen, unsigned int capacity) {
    if (der == nullptr || derLen == 0 || !FitsInt(derLen)) return OSSL_E_BAD_ARGUMENT;
    const unsigned char* p = der;
    ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(derLen)));
    if (!req) return OSSL_E_BAD_ARGUMENT;
    return PublicKeyValue(X509_REQ_get_X509_PUBKEY(req.get()), key, keyLen,
                          capacity != 0 ? capacity : kMaxCertKeyBytes)
               ? 0
               : OSSL_E_BAD_ARGUMENT;
}

}  // namespace

}  // namespace RnbCrypto

using RnbCrypto::ExportFrame;

extern "C" {

// On 1, *out is a new buffer owned by the caller, released through Ossl_PKCS7_free.
OSSL_EXPORT int Ossl_PKCS7_Sign(int hashType, const unsigned char* content,
                                unsigned int contentLen, const unsigned char* signature,
                                unsigned int signatureLen, const unsigned char* cert,
                                unsigned int certLen, unsigned char** out, unsigned int* outLen) {
    return ExportFrame(0, [&] {
        return RnbCrypto::Pkcs7Sign(hashType, content, contentLen, signature, signatureLen, cert,
                                    certLen, out, outLen);
    });
}

// delete[] matches the new[] in Pkcs7Sign, so only buffers from Ossl_PKCS7_Sign belong here.
OSSL_EXPORT void Ossl_PKCS7_free(unsigned char* p7) { delete[] p7; }

OSSL_EXPORT int Ossl_PackP7(const unsigned char* cert, int certLen, const unsigned char* signature,
                            int signatureLen, unsigned char* out, unsigned int* outLen,
                            const unsigned char* content, unsigned int contentLen) {
    return ExportFrame(0, [&] {
        return RnbCrypto::PackP7(cert, certLen, signature, signatureLen, out, outLen, content,
                                 contentLen);
    });
}

// Passes through Pkcs7Verify's -1, 0 or verification result; ExportFrame's fallback is 0.
OSSL_EXPORT int Ossl_PKCS7_Verify(const char* base64, unsigned char* content,
                                  unsigned int* contentLen, unsigned char* data,
                                  unsigned int* dataLen) {
    return ExportFrame(0, [&] {
        return RnbCrypto::Pkcs7Verify(base64, content, contentLen, data, dataLen);
    });
}

// The parse result becomes 1 only for P7B_FOUND; every other outcome gives 0.
OSSL_EXPORT int Ossl_GetCertFromP7(const unsigned char* der, int derLen,
                                   const unsigned char* pubKey, int pubKeyLen,
                                   unsigned char* cert, unsigned int* certLen) {
    return ExportFrame(0, [&] {
        OpenAlg::CPkcs7 p7(false, OpenAlg::CPkcs7::MODE_PARSE);
        return p7.GetCertFromP7B_DER(der, derLen, pubKey, pubKeyLen, cert, certLen) ==
                       OpenAlg::P7B_FOUND
                   ? 1
                   : 0;
    });
}

// Same mapping as above, with both the public key and the certificate written out.
OSSL_EXPORT int Ossl_GetCertAndPubKeyFromP7(const unsigned char* der, int derLen,
                                            unsigned char* pubKey, unsigned int* pubKeyLen,
                                            unsigned char* cert, unsigned int* certLen) {
    return ExportFrame(0, [&] {
        OpenAlg::CPkcs7 p7(false, OpenAlg::CPkcs7::MODE_PARSE);
        return p7.GetCertAndPubKeyFromP7B_DER(der, derLen, pubKey, pubKeyLen, cert, certLen) ==
                       OpenAlg::P7B_FOUND
                   ? 1
                   : 0;
    });
}

OSSL_EXPORT int Ossl_PackageP10(const unsigned char* subject, unsigned int subjectLen,
                                const unsigned char* pubKey, unsigned int pubKeyLen,
                                const unsigned char* signature, unsigned int signatureLen,
                                unsigned int hashFlag, unsigned char* out, unsigned int* outLen,
                                int threeItems) {
    return ExportFrame(0, [&] {
        return RnbCrypto::PackageP10(subject, subjectLen, pubKey, pubKeyLen, signature,
                                     signatureLen, hashFlag, out, outLen, threeItems);
    });
}

// Returns nothing, so callers can tell failure only from *zLen being 0 or left as it was.
OSSL_EXPORT void Ossl_Z_SM3(const unsigned char* point, unsigned int pointLen,
                            const unsigned char* id, int idLen, unsigned char* z,
                            unsigned int* zLen) {
    RnbCrypto::ExportFrameVoid([&] { RnbCrypto::ZSm3(point, pointLen, id, idLen, z, zLen); });
}

OSSL_EXPORT long Ossl_GetNFromX509Req(const unsigned char* der, unsigned int derLen,
                                      unsigned char* key, unsigned int* keyLen,
                                      unsigned int capacity) {
    // The fallback equals the bad-argument code, so an exception reports the same as bad input.
    return ExportFrame(static_cast<long>(OSSL_E_BAD_ARGUMENT), [&] {
        return RnbCrypto::GetNFromX509Req(der, derLen, key, keyLen, capacity);
    });
}

// Does no work and returns 1 on every call.
OSSL_EXPORT int Ossl_GetCert_PubKey(void) { return 1; }

}  // extern "C"
