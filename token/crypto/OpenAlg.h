// DER writers for the two structures the bank plug-in hands to the bank: a PKCS#7 SignedData
// around a signature made on the key (CPkcs7) and a PKCS#10 certification request around a key's
// public key (CPkcs10). Every part is kept as a ready DER block and the parts are joined on
// request; fixed parts come from constant templates. OpenSSL only parses certificates and
// PKCS#7 bundles here.
#ifndef RNB_CRYPTO_OPENALG_H
#define RNB_CRYPTO_OPENALG_H

#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct x509_st X509;

namespace OpenAlg {

using DerBlock = std::vector<unsigned char>;

// Result codes of the certificate pick out of a PKCS#7 (GetCertFromP7B_DER and its twin).
constexpr unsigned int P7B_FOUND = 0;
constexpr unsigned int P7B_NOT_FOUND = 0xE0110001;   // no match, or input neither PKCS#7 nor certificate
constexpr unsigned int P7B_NO_ROOM = 0xE0110004;     // the certificate output is too small

// Writes the DER definite length octets of `length` at *pp and advances *pp. Returns the number
// of length octets plus `length` (add 1 for the tag to get the whole TLV). With pp or *pp null
// only the count is returned. A negative length writes nothing and returns -1.
int X_asn1_put_length(unsigned char** pp, int length);

// Signature algorithm of a request and digest selector of X_SetSignMdAlg, as the token hash flags.
enum HASHTYPE : unsigned int {
    HASH_MD5 = 0x10000,
    HASH_SHA1 = 0x20000,
    HASH_SHA256 = 0x40000,
    HASH_SHA384 = 0x80000,
    HASH_SHA512 = 0x100000,
    HASH_SM3 = 0x400000,
};

enum KEYPAIR_TYPE : int {
    KEYPAIR_RSA = 1,
    KEYPAIR_SM2 = 2,
};

// The digest AlgorithmIdentifier of a hash flag (with NULL parameters). Returns 1 and fills
// block/len, or 0 (block empty) for another flag.
int X_SetSignMdAlg(HASHTYPE type, DerBlock& block, int* len);

// The public-key value used to match a certificate to a key: the RSA-1024 or RSA-2048 modulus or
// the 64 bytes X || Y of an uncompressed EC point, taken from the subjectPublicKey contents;
// empty for any other key.
DerBlock CertPublicKeyValue(X509* cert);

// One parsed certificate; the issuer and serial number of a PKCS#7 signer.
class CCert {
public:
    CCert(const unsigned char* der, int len);
    ~CCert();
    CCert(const CCert&) = delete;
    CCert& operator=(const CCert&) = delete;

    bool IsValid() const { return m_pCert != nullptr; }
    // Content octets of the serial number INTEGER as encoded (a leading 00 where the high bit
    // is set); returns their count, or -1 without a certificate.
    int GetSerialNumber(DerBlock& out) const;
    // The issuer Name exactly as encoded in the certificate; returns its length, or -1.
    int GetIssuer(DerBlock& out) const;

private:
    X509* m_pCert;
};

// PKCS#7 SignedData around a signature made elsewhere (no authenticated attributes, no CRLs).
class CPkcs7 {
public:
    // Digest selector of the SignedData.
    enum HASHTYPE : int { MD5 = 0, SHA1 = 1, SHA256 = 2, SHA384 = 3, SHA512 = 4, SM3 = 5 };
    // 0: PKCS#7 content types; 1 and 2: the SM2 content types when the SM2 flag is set
    // (1 writes the SM2 signature as a bare SEQUENCE, 2 inside an OCTET STRING);
    // 4: parse only (certificate pick).
    enum MODE : int { MODE_PKCS7 = 0, MODE_SM2_BARE = 1, MODE_SM2 = 2, MODE_PARSE = 4 };

    CPkcs7(bool bSm2, int mode);
    ~CPkcs7() = default;
    CPkcs7(const CPkcs7&) = delete;
    CPkcs7& operator=(const CPkcs7&) = delete;

    // SetSignMdAlg, SetSignContent, SetSignCert and SetSignerInfo in this order; true when all
    // four succeed. A 64-byte signature with SM3 is taken as SM2 r || s.
    bool MakeSignedData(HASHTYPE type, const unsigned char* content, int contentLen,
                        const unsigned char* cert, int certLen, const unsigned char* sig,
                        int sigLen);

    // The whole ContentInfo. Null out: *len = total length, result 1. Else *len is the capacity
    // in and the length out: a short capacity gives 0 (with the length needed in *len); nothing
    // built gives 0.
    int GetBytes(unsigned char* out, unsigned int* len) const;
    // Total DER length of the ContentInfo (0 while the SignedData is incomplete).
    unsigned int GetLength() const;

    bool SetVersion();
    bool SetSignMdAlg(HASHTYPE type);
    bool SetSignContent(const unsigned char* content, int len);
    bool SetSignCert(const unsigned char* cert, int len);
    bool SetSignerInfo(HASHTYPE type, const unsigned char* cert, int certLen,
                       const unsigned char* sig, int sigLen);

    static int X_asn1_put_length(unsigned char** pp, int length) {
        return OpenAlg::X_asn1_put_length(pp, length);
    }
    // The digest AlgorithmIdentifier of a selector; empty for another value.
    static DerBlock X_GetDigestSequence(int type);

    // Certificate pick (mode 4). Walks a PKCS#7 signedData or signedAndEnvelopedData (skipping
    // self-issued certificates) or takes a bare certificate. The certificate's DER length is
    // always reported in *certLen; with certOut null that is all, else *certLen is the capacity
    // in. Result P7B_FOUND, P7B_NO_ROOM or P7B_NOT_FOUND.
    // First certificate whose public-key value equals pubKey/pubKeyLen:
    unsigned int GetCertFromP7B_DER(const unsigned char* der, int len,
                                    const unsigned char* pubKey, int pubKeyLen,
                                    unsigned char* certOut, unsigned int* certLen);
    // First certificate at all; its public-key value goes to pubKeyOut (room for 256 bytes).
    unsigned int GetCertAndPubKeyFromP7B_DER(const unsigned char* der, int len,
                                             unsigned char* pubKeyOut, unsigned int* pubKeyLen,
                                             unsigned char* certOut, unsigned int* certLen);

private:
    unsigned int ParseP7B_Openssl(const unsigned char* der, int len, const unsigned char* pubKey,
                                  int pubKeyLen, unsigned char* certOut, unsigned int* certLen);
    unsigned int ParseP7B_OpensslEx(const unsigned char* der, int len, unsigned char* pubKeyOut,
                                    unsigned int* pubKeyLen, unsigned char* certOut,
                                    unsigned int* certLen);
    bool IsComplete() const;
    size_t SignedDataContentLength() const;

    int m_mode;
    [[maybe_unused]] bool m_bSm2;  // the signing algorithm family the writer was made for
    DerBlock m_oidSignedData;
    DerBlock m_oidData;
    DerBlock m_version;
    DerBlock m_digestAlgorithms;
    DerBlock m_contentInfo;
    DerBlock m_certificates;
    DerBlock m_signerInfos;
    DerBlock m_issuerAndSerial;
    DerBlock m_digestAlgorithm;
    DerBlock m_digestEncryptionAlgorithm;
    DerBlock m_encryptedDigest;
};

// CertificationRequestInfo of a PKCS#10 request.
class CPkcs10_CertRequstInfo {
public:
    CPkcs10_CertRequstInfo();
    virtual ~CPkcs10_CertRequstInfo();

    // SetVersion, SetSubject_CN, SetPubKey, SetContextSpec; false when the subject (a value
    // that is not UTF-8, a country other than two PrintableString characters) or the key
    // cannot be set. Subject items come in the order CN, OU, O, title, C; an item counts when its pointer
    // and length are both non-zero. pubKey is the RSA modulus (128 or 256 bytes) or
    // the SM2 point X || Y (64 bytes); pubKey2, when given, is the RSA public exponent, which
    // must be 65537 (the request always carries that exponent).
    bool Init(KEYPAIR_TYPE type, const unsigned char* cn, int cnLen, const unsigned char* ou,
              int ouLen, const unsigned char* o, int oLen, const unsigned char* title,
              int titleLen, const unsigned char* c, int cLen, const unsigned char* pubKey,
              int pubKeyLen, const unsigned char* pubKey2, int pubKey2Len);

    bool SetVersion();
    bool SetSubject_CN(const unsigned char* cn, int cnLen, const unsigned char* ou, int ouLen,
                       const unsigned char* o, int oLen, const unsigned char* title, int titleLen,
                       const unsigned char* c, int cLen);
    bool SetPubKey(KEYPAIR_TYPE type, const unsigned char* pubKey, int pubKeyLen,
                   const unsigned char* pubKey2, int pubKey2Len);
    bool SetContextSpec();

    // Length of the whole CertificationRequestInfo TLV (0 before Init succeeded).
    int GetBytesLength() const;
    // Writes the CertificationRequestInfo at *cursor and advances it; returns the bytes written.
    // The caller provides GetBytesLength() bytes.
    int GetBytes(unsigned char** cursor) const;

    // One RDN: 31 L { 30 L { attribute type, 0C L value } } (a country: 13 L value, a
    // PrintableString). Types 1 CN, 2 OU, 3 O, 4 title, 5 C; another type gives an empty block.
    static DerBlock ConstructSubjectSet(int type, const unsigned char* value, int len);

private:
    DerBlock m_version;
    DerBlock m_subject;
    DerBlock m_publicKeyInfo;
    DerBlock m_attributes;
};

// PKCS#10 CertificationRequest.
class CPkcs10 {
public:
    CPkcs10();
    virtual ~CPkcs10();

    bool SetCertRequestInfo(KEYPAIR_TYPE type, const unsigned char* cn, int cnLen,
                            const unsigned char* ou, int ouLen, const unsigned char* o, int oLen,
                            const unsigned char* title, int titleLen, const unsigned char* c,
                            int cLen, const unsigned char* pubKey, int pubKeyLen,
                            const unsigned char* pubKey2, int pubKey2Len);
    // md5/sha1/sha256/sha384/sha512WithRSAEncryption or sm3WithSM2; false for another flag.
    bool SetSignAlg(HASHTYPE type);
    // SM2 (HASH_SM3): 64 bytes r || s, written as SEQUENCE { INTEGER r, INTEGER s } in a BIT
    // STRING. RSA: a 128- or 256-byte signature. Another length encodes nothing (false).
    bool SetSignData(HASHTYPE type, const unsigned char* sig, int sigLen);

    // The whole request when both signature algorithm and signature are set, else the bare
    // CertificationRequestInfo.
    int GetBytesLength() const;
    // Writes that DER into out when capacity holds it; returns its length, or 0 (nothing
    // written) when the capacity is too small or no info is set.
    int GetBytes(unsigned char* out, unsigned int capacity) const;
    // *len: room at out on entry, DER length on return (with out null only the length). True
    // when written (or sized); false when nothing is set or the room is too small.
    bool WriteTo(unsigned char* out, unsigned int* len) const;

private:
    bool IsSigned() const { return !m_signAlg.empty() && !m_signature.empty(); }

    CPkcs10_CertRequstInfo m_info;
    bool m_bInfoSet;
    DerBlock m_signAlg;
    DerBlock m_signature;
};

}  // namespace OpenAlg

#endif
