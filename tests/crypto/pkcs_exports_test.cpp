// PKCS#7, PKCS#10 and SM2 Z exports, each checked by OpenSSL: SignedData verified with
// PKCS7_verify (RSA) or OpenSSL's SM2 (SM2), requests with X509_REQ_verify, Z against SM2
// signatures that OpenSSL made with the same user ID.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "KavroOssl.h"
#include "TestPki.h"

using namespace TestPki;

namespace {

using BioPtr = RnbCrypto::OsslPtr<BIO, BIO_free_all>;
using PkeyCtxPtr = RnbCrypto::OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Parses a whole DER SignedData. A parse failure or trailing bytes records a non-fatal test
// failure, and the result may then be null, so callers check it before use.
RnbCrypto::Pkcs7Ptr ParseP7(const Bytes& der) {
    const unsigned char* p = der.data();
    RnbCrypto::Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(p7 != nullptr);
    if (p7) {
        // d2i_PKCS7 moves p past the bytes it consumed. Landing exactly on the end shows the
        // export produced no bytes after the structure.
        EXPECT_EQ(p, der.data() + der.size());
    }
    return p7;
}

// OpenSSL's verdict on a SignedData's signature (the chain is not the point here). content
// null: the content inside is used.
bool OpensslVerifies(const Bytes& der, const Bytes* detached = nullptr) {
    // A buffer that does not parse counts as a failed verification rather than aborting the test.
    RnbCrypto::Pkcs7Ptr p7 = ParseP7(der);
    if (!p7) return false;
    // The input BIO exists only for detached signatures. With a null BIO, PKCS7_verify reads the
    // content carried inside the SignedData.
    BioPtr in(detached != nullptr ? BIO_new_mem_buf(detached->data(), static_cast<int>(detached->size()))
                                  : nullptr);
    BioPtr out(BIO_new(BIO_s_mem()));
    // With no extra certificates and no store, the signer certificate comes from the SignedData
    // itself. PKCS7_NOVERIFY skips chain building, so only the signature over the content is
    // judged. Anything written to the out BIO is discarded.
    return PKCS7_verify(p7.get(), nullptr, nullptr, in.get(), out.get(), PKCS7_NOVERIFY) == 1;
}

// Returns the NID of the digest algorithm recorded in the first SignerInfo, so a test can see
// which hash the export wrote for a given hash type.
int DigestNid(const Bytes& der) {
    RnbCrypto::Pkcs7Ptr p7 = ParseP7(der);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    return OBJ_obj2nid(si->digest_alg->algorithm);
}

// Wraps the export in one call. A null content pointer is passed as null with length 0, which
// builds a detached SignedData. Any return other than 1 gives an empty result.
Bytes Pkcs7Sign(int hashType, const Bytes* content, const Bytes& sig, const Bytes& cert) {
    unsigned char* out = nullptr;
    unsigned int outLen = 0;
    if (Ossl_PKCS7_Sign(hashType, content != nullptr ? content->data() : nullptr,
                        content != nullptr ? static_cast<unsigned int>(content->size()) : 0,
                        sig.data(), static_cast<unsigned int>(sig.size()), cert.data(),
                        static_cast<unsigned int>(cert.size()), &out, &outLen) != 1)
        return {};
    Bytes der(out, out + outLen);
    // The export allocates the output, so it is released with the export's own free function,
    // after the bytes have been copied.
    Ossl_PKCS7_free(out);
    return der;
}

}  // namespace

// Checks each hash type in two forms, content attached and content detached. OpenSSL must accept
// the signature in both forms and reject it once the detached content is changed.
TEST(Pkcs7Sign, RsaSignedDataVerifiesWithOpenssl) {
    const Bytes cert = ToDer(MakeCert(RsaKey(2048), CertSpec{}).get());
    const Bytes content = Str("transfer 100.00 CNY to 6222 0000 1111 2222");
    // hashType is the value given to the export. md is the digest SignRsa uses to make the
    // signature. nid is the digest OpenSSL should find in the SignerInfo. The values 7 and 0 are
    // not named constants, and the export is expected to record SHA-1 for them.
    struct Case {
        int hashType;
        const EVP_MD* md;
        int nid;
    } cases[] = {{OSSL_HASH_MD5, EVP_md5(), NID_md5},          {OSSL_HASH_SHA1, EVP_sha1(), NID_sha1},
                 {OSSL_HASH_SHA256, EVP_sha256(), NID_sha256}, {OSSL_HASH_SHA384, EVP_sha384(), NID_sha384},
                 {OSSL_HASH_SHA512, EVP_sha512(), NID_sha512}, {7, EVP_sha1(), NID_sha1},
                 {0, EVP_sha1(), NID_sha1}};
    for (const Case& c : cases) {
        // The signature is made outside the export, with RsaKey(2048) as used for the certificate.
        // The export only packages it, so verification succeeds only if both calls give the same
        // key.
        const Bytes sig = SignRsa(RsaKey(2048), c.md, content);
        const Bytes attached = Pkcs7Sign(c.hashType, &content, sig, cert);
        ASSERT_FALSE(attached.empty()) << c.hashType;
        EXPECT_EQ(DigestNid(attached), c.nid) << c.hashType;
        EXPECT_TRUE(OpensslVerifies(attached)) << c.hashType;
        // The same signature is packaged without content. It can then be verified only when the
        // content is supplied separately.
        const Bytes detached = Pkcs7Sign(c.hashType, nullptr, sig, cert);
        EXPECT_TRUE(OpensslVerifies(detached, &content)) << c.hashType;
        // A different amount in the content must fail verification, which shows the signature
        // covers the content bytes.
        const Bytes other = Str("transfer 900.00 CNY to 6222 0000 1111 2222");
        EXPECT_FALSE(OpensslVerifies(detached, &other)) << c.hashType;
    }
}

// PKCS7_verify is not used for SM2. Instead the SignerInfo's signature field is compared with the
// DER form of the raw signature and then checked with OpenSSL's SM2.
TEST(Pkcs7Sign, Sm2SignedDataCarriesAnOpensslValidSignature) {
    const Bytes cert = ToDer(MakeCert(Sm2Key(), CertSpec{}).get());
    const Bytes content = Str("SM2 transfer record");
    // rs is the raw signature as SignSm2 returns it. Sm2RsToDer gives the DER form the export is
    // expected to embed.
    const Bytes rs = SignSm2(Sm2Key(), content);
    const Bytes der = Pkcs7Sign(OSSL_HASH_SM3, &content, rs, cert);
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(DigestNid(der), NID_sm3);
    RnbCrypto::Pkcs7Ptr p7 = ParseP7(der);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    // enc_digest holds the signature value of the SignerInfo.
    const Bytes encrypted(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length);
    EXPECT_EQ(encrypted, Sm2RsToDer(rs));
    // The embedded signature must also verify against the original content under the SM2 key.
    EXPECT_TRUE(VerifySm2(Sm2Key(), content, encrypted));
    // The SignedData content must be present and carry the signed bytes unchanged.
    ASN1_OCTET_STRING* inside = PKCS7_get_octet_string(p7->d.sign->contents);
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(Bytes(inside->data, inside->data + inside->length), content);
}

// A certificate that does not parse makes the export return 0, and neither output may be touched.
TEST(Pkcs7Sign, RefusesWhatDoesNotBuild) {
    const Bytes content = Str("x");
    const Bytes sig(128, 1);
    // out starts as its own address, an unusual value, so any write to it by the export would show
    // in the check below.
    unsigned char* out = reinterpret_cast<unsigned char*>(&out);
    unsigned int outLen = 77;
    const Bytes junk = Str("no certificate");
    EXPECT_EQ(Ossl_PKCS7_Sign(OSSL_HASH_SHA1, content.data(), 1, sig.data(), 128, junk.data(),
                              static_cast<unsigned int>(junk.size()), &out, &outLen),
              0);
    EXPECT_EQ(outLen, 77u);  // nothing handed out
    EXPECT_EQ(out, reinterpret_cast<unsigned char*>(&out));
    // Freeing a null pointer must be accepted.
    Ossl_PKCS7_free(nullptr);
}

// Covers the size query, the too-small buffer, the filled buffer, and the SignerInfo fields
// OpenSSL sees, both with content attached and detached.
TEST(PackP7, Sha1RsaSignedDataAndItsRoom) {
    const Bytes cert = ToDer(MakeCert(RsaKey(1024), CertSpec{}).get());
    const Bytes content = Str("exported PKCS#7 content");
    const Bytes sig = SignRsa(RsaKey(1024), EVP_sha1(), content);
    for (bool attach : {true, false}) {
        // A null buffer with len 0 asks only for the needed size, and the call returns 1.
        unsigned int len = 0;
        ASSERT_EQ(Ossl_PackP7(cert.data(), static_cast<int>(cert.size()), sig.data(),
                              static_cast<int>(sig.size()), nullptr, &len,
                              attach ? content.data() : nullptr,
                              attach ? static_cast<unsigned int>(content.size()) : 0),
                  1);
        Bytes der(len);
        // Room one byte short makes the call return 0 and write the needed size back into room.
        unsigned int room = len - 1;
        EXPECT_EQ(Ossl_PackP7(cert.data(), static_cast<int>(cert.size()), sig.data(),
                              static_cast<int>(sig.size()), der.data(), &room,
                              attach ? content.data() : nullptr,
                              attach ? static_cast<unsigned int>(content.size()) : 0),
                  0);
        // The call also writes the needed length back, so a caller can retry with that size.
        EXPECT_EQ(room, len);
        room = len;
        ASSERT_EQ(Ossl_PackP7(cert.data(), static_cast<int>(cert.size()), sig.data(),
                              static_cast<int>(sig.size()), der.data(), &room,
                              attach ? content.data() : nullptr,
                              attach ? static_cast<unsigned int>(content.size()) : 0),
                  1);
        EXPECT_EQ(room, len);
        EXPECT_EQ(DigestNid(der), NID_sha1);
        EXPECT_EQ(OpensslVerifies(der, attach ? nullptr : &content), true) << attach;
        RnbCrypto::Pkcs7Ptr p7 = ParseP7(der);
        // PKCS7_get_detached is non-zero exactly when no content was supplied.
        EXPECT_EQ(PKCS7_get_detached(p7.get()) != 0, !attach);
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
        // The SignerInfo has version 1, the rsaEncryption algorithm and no signed attributes. The
        // signature is therefore checked directly over the content, which is how SignRsa made it.
        EXPECT_EQ(ASN1_INTEGER_get(si->version), 1);
        EXPECT_EQ(OBJ_obj2nid(si->digest_enc_alg->algorithm), NID_rsaEncryption);
        EXPECT_EQ(PKCS7_get_signed_attributes(si), nullptr);
    }
    // A content length of 0 with content means detached.
    unsigned int len = 0;
    EXPECT_EQ(Ossl_PackP7(cert.data(), static_cast<int>(cert.size()), sig.data(),
                          static_cast<int>(sig.size()), nullptr, &len, content.data(), 0),
              1);
    const Bytes junk = Str("junk");
    // A certificate that does not parse makes the export return 0, even on a size query.
    EXPECT_EQ(Ossl_PackP7(junk.data(), 4, sig.data(), static_cast<int>(sig.size()), nullptr, &len,
                          nullptr, 0),
              0);
}

// The leaf key is signed by the root key. modulus is the leaf's modulus, and each export must find
// the certificate that carries it.
TEST(CertFromP7, ExportsReportFoundOrNot) {
    X509Ptr root = MakeCert(RsaKey(2048), CertSpec{"Root", {0x01}});
    X509Ptr leaf = MakeCert(RsaKey(1024), CertSpec{"Leaf", {0x02}, RsaKey(2048), root.get()});
    const Bytes leafDer = ToDer(leaf.get());
    const Bytes rootDer = ToDer(root.get());
    const Bytes onlyRoot = P7Bundle({root.get()});
    const Bytes both = P7Bundle({root.get(), leaf.get()});
    // RsaModulus(RsaKey(1024)) is the leaf key's modulus, so only the leaf certificate matches it.
    const Bytes modulus = RsaModulus(RsaKey(1024));

    Bytes cert(4096);
    unsigned int certLen = static_cast<unsigned int>(cert.size());
    // A bundle that holds only the root has no certificate with this modulus, so the export
    // returns 0.
    EXPECT_EQ(Ossl_GetCertFromP7(onlyRoot.data(), static_cast<int>(onlyRoot.size()), modulus.data(),
                                 static_cast<int>(modulus.size()), cert.data(), &certLen),
              0);
    certLen = static_cast<unsigned int>(cert.size());
    // With both certificates in the bundle, the export finds the leaf and writes its DER.
    EXPECT_EQ(Ossl_GetCertFromP7(both.data(), static_cast<int>(both.size()), modulus.data(),
                                 static_cast<int>(modulus.size()), cert.data(), &certLen),
              1);
    EXPECT_EQ(Bytes(cert.begin(), cert.begin() + certLen), leafDer);
    // A bare certificate with its own key: the input comes back as it is.
    certLen = static_cast<unsigned int>(cert.size());
    EXPECT_EQ(Ossl_GetCertFromP7(leafDer.data(), static_cast<int>(leafDer.size()), modulus.data(),
                                 static_cast<int>(modulus.size()), cert.data(), &certLen),
              1);
    EXPECT_EQ(Bytes(cert.begin(), cert.begin() + certLen), leafDer);
    // The bare certificate needs as many bytes as the input holds. One byte less is refused with
    // 0.
    certLen = static_cast<unsigned int>(leafDer.size() - 1);
    EXPECT_EQ(Ossl_GetCertFromP7(leafDer.data(), static_cast<int>(leafDer.size()), modulus.data(),
                                 static_cast<int>(modulus.size()), cert.data(), &certLen),
              0);

    unsigned char key[256];
    unsigned int keyLen = 0;
    certLen = static_cast<unsigned int>(cert.size());
    // Without a modulus to match, this export hands back a key and a certificate. For this bundle,
    // the test expects the leaf's modulus and the leaf certificate.
    EXPECT_EQ(Ossl_GetCertAndPubKeyFromP7(both.data(), static_cast<int>(both.size()), key, &keyLen,
                                          cert.data(), &certLen),
              1);
    EXPECT_EQ(Bytes(key, key + keyLen), modulus);
    EXPECT_EQ(Bytes(cert.begin(), cert.begin() + certLen), leafDer);
    // For the root-only bundle, the test expects this export to return 0.
    EXPECT_EQ(Ossl_GetCertAndPubKeyFromP7(onlyRoot.data(), static_cast<int>(onlyRoot.size()), key,
                                          &keyLen, cert.data(), &certLen),
              0);
    // The argument-less export is expected to return 1.
    EXPECT_EQ(Ossl_GetCert_PubKey(), 1);
}

namespace {

// Subject list items: tag byte, length byte, value.
Bytes SubjectList(std::initializer_list<std::string> values) {
    Bytes out;
    for (const std::string& v : values) {
        // Each item is written as the tag byte 0x03, then one length byte, then the value. The
        // length byte limits each value to 255 bytes.
        out.push_back(0x03);
        out.push_back(static_cast<unsigned char>(v.size()));
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// Calls the export twice, once to learn the size and once to fill the buffer. An empty sig is
// passed as a null pointer, which gives the unsigned part for signing. A failure in the first call
// gives an empty result.
Bytes PackageP10(const Bytes& subject, const Bytes& key, const Bytes& sig, unsigned int flag,
                 int three) {
    unsigned int len = 0;
    const unsigned char* s = sig.empty() ? nullptr : sig.data();
    if (Ossl_PackageP10(subject.data(), static_cast<unsigned int>(subject.size()), key.data(),
                        static_cast<unsigned int>(key.size()), s,
                        static_cast<unsigned int>(sig.size()), flag, nullptr, &len, three) != 1)
        return {};
    // The second call gets exactly the size the first call reported and must succeed.
    Bytes out(len);
    EXPECT_EQ(Ossl_PackageP10(subject.data(), static_cast<unsigned int>(subject.size()), key.data(),
                              static_cast<unsigned int>(key.size()), s,
                              static_cast<unsigned int>(sig.size()), flag, out.data(), &len, three),
              1);
    return out;
}

// Names longer than the 256-byte buffer come back truncated by X509_NAME_oneline.
std::string OneLine(const X509_NAME* name) {
    char buf[256];
    X509_NAME_oneline(name, buf, sizeof(buf));
    return buf;
}

}  // namespace

// The request is built in two passes. The first pass, without a signature, returns the part to be
// signed. That part is signed outside the export, and the second pass, given the signature, wraps
// it into a full request for OpenSSL to check.
TEST(PackageP10, TwoPassRequestsVerifyWithOpenssl) {
    // The flag picks the hash as in the HashNid test: 0x40000 is SHA-256, 0x20000 is SHA-1,
    // 0x100000 is SHA-512 and 0x400000 is SM2 with SM3. name is the subject OpenSSL should print.
    // In the third case the empty item is missing from the name.
    struct Case {
        const char* what;
        EVP_PKEY* key;
        unsigned int flag;
        const EVP_MD* md;  // null: SM2
        int three;
        Bytes subject;
        const char* name;
    } cases[] = {
        {"RSA-2048 SHA-256, five items", RsaKey(2048), 0x40000, EVP_sha256(), 0,
         SubjectList({"Zhang San", "Retail", "Clerk", "Test Bank", "CN"}),
         "/CN=Zhang San/OU=Retail/title=Clerk/O=Test Bank/C=CN"},
        {"RSA-1024 SHA-1, three items", RsaKey(1024), 0x20000, EVP_sha1(), 1,
         SubjectList({"Li Si", "Corporate", "Test Bank"}), "/CN=Li Si/OU=Corporate/O=Test Bank"},
        {"RSA-2048 SHA-512, empty OU", RsaKey(2048), 0x100000, EVP_sha512(), 1,
         SubjectList({"Wang Wu", "", "Test Bank"}), "/CN=Wang Wu/O=Test Bank"},
        {"SM2, five items", Sm2Key(), 0x400000, nullptr, 0,
         SubjectList({"Zhao Liu", "Retail", "Clerk", "Test Bank", "CN"}),
         "/CN=Zhao Liu/OU=Retail/title=Clerk/O=Test Bank/C=CN"},
    };
    for (const Case& c : cases) {
        // RSA keys are given as the modulus bytes and SM2 keys as the point from Sm2Point, which
        // the ZSm3 tests extend with a 0x04 prefix.
        const Bytes key = c.md != nullptr ? RsaModulus(c.key) : Sm2Point(c.key);
        // The first pass has no signature, and its output must begin with a DER SEQUENCE tag.
        const Bytes info = PackageP10(c.subject, key, {}, c.flag, c.three);
        ASSERT_FALSE(info.empty()) << c.what;
        EXPECT_EQ(info[0], 0x30) << c.what;
        // The bytes signed are exactly the output of the first pass, so the second pass must reuse
        // them unchanged.
        const Bytes sig = c.md != nullptr ? SignRsa(c.key, c.md, info) : SignSm2(c.key, info);
        const Bytes der = PackageP10(c.subject, key, sig, c.flag, c.three);
        ASSERT_FALSE(der.empty()) << c.what;
        // SEQUENCE { info, ... }: the info comes first, unchanged.
        const size_t head = der[1] < 0x80 ? 2 : 2 + (der[1] & 0x7F);
        // head skips the outer tag and length. A short-form length byte gives 2 header bytes, and
        // a long form 0x80|k gives 2 + k. For example, der[1] = 0x82 makes head 4, so the info
        // starts at byte 4.
        EXPECT_EQ(Bytes(der.begin() + static_cast<long>(head),
                        der.begin() + static_cast<long>(head + info.size())),
                  info)
            << c.what;
        ReqPtr req = ParseRequest(der);
        ASSERT_TRUE(req) << c.what;
        // The request's own public key must check its signature, which shows the signature covers
        // exactly the info bytes.
        EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1) << c.what;
        // The key in the request must be the key that signed it.
        EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), c.key), 1) << c.what;
        EXPECT_EQ(OneLine(X509_REQ_get_subject_name(req.get())), c.name) << c.what;

        // The key comes back out of the request.
        unsigned char out[512];
        unsigned int outLen = 0;
        // Success here is reported as 0, unlike the other exports. The last argument is the room
        // in out, 512 bytes.
        EXPECT_EQ(Ossl_GetNFromX509Req(der.data(), static_cast<unsigned int>(der.size()), out,
                                       &outLen, sizeof(out)),
                  0)
            << c.what;
        EXPECT_EQ(Bytes(out, out + outLen), key) << c.what;
    }
}

// Each case has one bad input, and every one must yield no output. The last part checks that too
// little room is refused without writing.
TEST(PackageP10, RefusesBadInputAndShortRoom) {
    const Bytes rsa = RsaModulus(RsaKey(1024));
    const Bytes subject = SubjectList({"A", "B", "C"});
    Bytes overrun = subject;
    overrun[1] = 40;  // first item claims more than the list holds
    struct Case {
        const char* what;
        Bytes subject, key, sig;
        unsigned int flag;
    } cases[] = {
        {"item past the end of the list", overrun, rsa, {}, 0x20000},
        {"modulus of 100 bytes", subject, Bytes(100, 0xC5), {}, 0x20000},
        {"SM2 key of 65 bytes", subject, Bytes(65, 4), {}, 0x400000},
        {"RSA signature of 100 bytes", subject, rsa, Bytes(100, 1), 0x20000},
        {"unknown hash flag with a signature", subject, rsa, Bytes(128, 1), 0x1234},
        {"SM2 signature of 63 bytes", subject, Sm2Point(Sm2Key()), Bytes(63, 1), 0x400000},
    };
    // All cases pass three as 1.
    for (const Case& c : cases) EXPECT_TRUE(PackageP10(c.subject, c.key, c.sig, c.flag, 1).empty()) << c.what;

    // The unsigned info for valid input gives the size that the short-room call must report.
    const Bytes info = PackageP10(subject, rsa, {}, 0x20000, 1);
    ASSERT_FALSE(info.empty());
    // out is filled with 0xEE so that any byte written by a refused call would show.
    Bytes out(info.size(), 0xEE);
    // Room of one byte less than the info needs must be refused.
    unsigned int len = static_cast<unsigned int>(info.size() - 1);
    EXPECT_EQ(Ossl_PackageP10(subject.data(), static_cast<unsigned int>(subject.size()), rsa.data(),
                              static_cast<unsigned int>(rsa.size()), nullptr, 0, 0x20000,
                              out.data(), &len, 1),
              0);
    // The needed size is written back even though the call fails.
    EXPECT_EQ(len, info.size());
    EXPECT_EQ(out, Bytes(info.size(), 0xEE));
}

// The requests are made by OpenSSL, not by the export, so the key extraction is tested against
// outside input. Failures must return non-zero and leave the outputs as they were.
TEST(GetNFromX509Req, KeysOfOpensslRequestsAndFailures) {
    auto request = [](EVP_PKEY* key) {
        ReqPtr req(X509_REQ_new());
        X509_REQ_set_pubkey(req.get(), key);
        // SM2 keys are signed with SM3 and RSA keys with SHA-256.
        X509_REQ_sign(req.get(), key, EVP_PKEY_is_a(key, "SM2") ? EVP_sm3() : EVP_sha256());
        unsigned char* der = nullptr;
        const int n = i2d_X509_REQ(req.get(), &der);
        Bytes out(der, der + n);
        OPENSSL_free(der);
        return out;
    };
    // The 4096-bit request has a 512-byte modulus, used below to probe the size limit.
    const Bytes sm2 = request(Sm2Key()), rsa = request(RsaKey(2048)), big = request(RsaKey(4096));
    unsigned char key[600];
    unsigned int keyLen = 0;
    // With a last argument of 0, the 2048-bit modulus is accepted here. The 4096-bit modulus is
    // refused further down, while 512 admits it.
    EXPECT_EQ(Ossl_GetNFromX509Req(sm2.data(), static_cast<unsigned int>(sm2.size()), key, &keyLen, 0), 0);
    EXPECT_EQ(Bytes(key, key + keyLen), Sm2Point(Sm2Key()));
    EXPECT_EQ(Ossl_GetNFromX509Req(rsa.data(), static_cast<unsigned int>(rsa.size()), key, &keyLen, 0), 0);
    EXPECT_EQ(Bytes(key, key + keyLen), RsaModulus(RsaKey(2048)));

    // Failures: non-zero, outputs untouched.
    std::memset(key, 0xEE, sizeof(key));
    keyLen = 1234;
    const Bytes junk = Str("not a request");
    EXPECT_NE(Ossl_GetNFromX509Req(junk.data(), static_cast<unsigned int>(junk.size()), key, &keyLen, 0), 0);
    // A limit of 255 is one byte short of the 256-byte modulus, so the call is refused.
    EXPECT_NE(Ossl_GetNFromX509Req(rsa.data(), static_cast<unsigned int>(rsa.size()), key, &keyLen, 255), 0);
    EXPECT_NE(Ossl_GetNFromX509Req(big.data(), static_cast<unsigned int>(big.size()), key, &keyLen, 0), 0);
    // After the three failures, keyLen and key[0] still hold their sentinels.
    EXPECT_EQ(keyLen, 1234u);
    EXPECT_EQ(key[0], 0xEE);
    // With the limit at 512, the 4096-bit modulus fits and its length is reported.
    EXPECT_EQ(Ossl_GetNFromX509Req(big.data(), static_cast<unsigned int>(big.size()), key, &keyLen, 512), 0);
    EXPECT_EQ(keyLen, 512u);
}

// The Z value is checked without computing it independently. For each key and ID, SM3(Z || M) is
// hashed and OpenSSL's plain verify is run on that digest against a signature OpenSSL made with
// the same ID. This passes only when both sides derive the same Z.
TEST(ZSm3, ZValueMatchesOpensslSm2Signatures) {
    for (int which : {0, 1, 2}) {
        EVP_PKEY* pkey = Sm2Key(which);
        Bytes point = Sm2Point(pkey);
        // The export takes the uncompressed point, which has a 0x04 prefix in front of Sm2Point's
        // bytes.
        point.insert(point.begin(), 0x04);
        struct IdCase {
            std::string id;
        } ids[] = {{kSm2DefaultId}, {"ALICE123@YAHOO.COM"}, {""}};
        for (const IdCase& c : ids) {
            unsigned char z[32];
            unsigned int zLen = 0;
            // The ID is passed with its exact byte count, so the empty ID goes in as length 0.
            Ossl_Z_SM3(point.data(), static_cast<unsigned int>(point.size()),
                       reinterpret_cast<const unsigned char*>(c.id.data()),
                       static_cast<int>(c.id.size()), z, &zLen);
            ASSERT_EQ(zLen, 32u) << c.id;
            // e = SM3(Z || M) is what OpenSSL's SM2 signed with this ID.
            const Bytes message = RandomBytes(77);
            Bytes zm(z, z + 32);
            zm.insert(zm.end(), message.begin(), message.end());
            unsigned char e[32];
            unsigned int eLen = 0;
            // e is the digest that OpenSSL's SM2 signing with this ID signs over.
            EVP_Digest(zm.data(), zm.size(), e, &eLen, EVP_sm3(), nullptr);
            const Bytes sig = Sm2RsToDer(SignSm2(pkey, message, c.id));
            // A context with no ID set verifies e as a ready digest, so nothing is prepended
            // again.
            PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
            ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
            // EVP_PKEY_verify takes e as a ready digest, so this passes only if the export's Z
            // equals the one OpenSSL derived for that ID.
            EXPECT_EQ(EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), e, 32), 1) << which << " " << c.id;
        }
    }
}

// Each point that fails to parse must leave zLen at its sentinel of 99.
TEST(ZSm3, PointThatDoesNotParseLeavesTheLength) {
    Bytes point = Sm2Point(Sm2Key());
    point.insert(point.begin(), 0x04);
    Bytes offCurve = point;
    // Flipping the last byte of y leaves a 65-byte point that is not on the curve.
    offCurve[64] ^= 0x01;
    Bytes compressed = point;
    // A compressed prefix on 64 bytes of coordinates is not accepted.
    compressed[0] = 0x02;
    // The cases also include a point one byte short and 65 zero bytes.
    const Bytes cases[] = {offCurve, compressed, Bytes(point.begin(), point.end() - 1), Bytes(65, 0)};
    for (const Bytes& p : cases) {
        unsigned char z[32];
        unsigned int zLen = 99;
        Ossl_Z_SM3(p.data(), static_cast<unsigned int>(p.size()),
                   reinterpret_cast<const unsigned char*>(kSm2DefaultId), 16, z, &zLen);
        // Prints the point in hex when the check fails.
        EXPECT_EQ(zLen, 99u) << ToHex(p);
    }
}
