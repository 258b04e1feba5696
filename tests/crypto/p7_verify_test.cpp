// PKCS#7 verification of second-bank transfer records. The trust store is OpenSSL's default
// location, pointed by SSL_CERT_FILE/SSL_CERT_DIR at roots made here (isolated: the files live
// in a private /tmp). SignedData comes from OpenSSL's own PKCS7_sign wherever it can.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>

#include "KavroOssl.h"
#include "OpensslCli.h"
#include "TestPki.h"
#include "Vkmq.h"

using namespace TestPki;

namespace {

using BioPtr = RnbCrypto::OsslPtr<BIO, BIO_free_all>;
using PkeyCtxPtr = RnbCrypto::OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// These are the three elements of every record. A valid record must hand back kPayer as element 21
// and kOrder as element 22, and the last byte belongs to element 23.
const Bytes kPayer = Str("6222000011112222");
const Bytes kOrder = Str("pay 100.00 CNY to 6217000033334444, order 2024-0001");
const Bytes kMemo = Str("memo");

// The first call, with a null output, only sets len. The second call writes the record in the
// given form, where 0 is the ASCII form.
Bytes Record(int form, const Bytes& a = kPayer, const Bytes& b = kOrder, const Bytes& c = kMemo) {
    unsigned int len = 0;
    Kvro::VKMQ_TransData(form, a.data(), static_cast<unsigned int>(a.size()), b.data(),
                         static_cast<unsigned int>(b.size()), c.data(),
                         static_cast<unsigned int>(c.size()), nullptr, &len);
    Bytes out(len);
    EXPECT_TRUE(Kvro::VKMQ_TransData(form, a.data(), static_cast<unsigned int>(a.size()), b.data(),
                                     static_cast<unsigned int>(b.size()), c.data(),
                                     static_cast<unsigned int>(c.size()), out.data(), &len));
    return out;
}

// OpenSSL's own SignedData (with signed attributes unless PKCS7_NOATTR is given).
Bytes OpensslSigned(const Bytes& content, X509* cert, EVP_PKEY* key, int flags,
                    X509* extra = nullptr) {
    // PKCS7_BINARY signs the bytes untranslated. sk_X509_free releases only the stack, not the
    // extra certificate pushed on it.
    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    STACK_OF(X509)* certs = sk_X509_new_null();
    if (extra != nullptr) sk_X509_push(certs, extra);
    RnbCrypto::Pkcs7Ptr p7(PKCS7_sign(cert, key, certs, in.get(), PKCS7_BINARY | flags));
    sk_X509_free(certs);
    EXPECT_TRUE(p7 != nullptr);
    return p7 ? ToDer(p7.get()) : Bytes();
}

// OpenSSL's own SignedData with one signer per certificate and key (signed attributes on).
Bytes OpensslCoSigned(const Bytes& content, std::initializer_list<std::pair<X509*, EVP_PKEY*>> signers) {
    // The partial SignedData takes each signer with SHA-256 and default flags, so signed
    // attributes are on. PKCS7_final then hashes the content and signs for every signer.
    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    RnbCrypto::Pkcs7Ptr p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, PKCS7_BINARY | PKCS7_PARTIAL));
    EXPECT_TRUE(p7 != nullptr);
    if (!p7) return Bytes();
    for (const auto& s : signers)
        EXPECT_TRUE(PKCS7_sign_add_signer(p7.get(), s.first, s.second, EVP_sha256(), 0) != nullptr);
    EXPECT_EQ(PKCS7_final(p7.get(), in.get(), PKCS7_BINARY), 1);
    return ToDer(p7.get());
}

Bytes Digest(const EVP_MD* md, const Bytes& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return Bytes(out, out + n);
}

// The raw RSA operation of the key on a whole block (no padding added).
Bytes RawRsa(EVP_PKEY* key, const Bytes& block) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
    size_t n = block.size();
    Bytes sig(n);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &n, block.data(), block.size()), 1);
    return sig;
}

// 00 01 FF..FF 00 H1 H2 over the whole record and element 22's value.
Bytes DoubleHashBlock(EVP_PKEY* key, const EVP_MD* md, const Bytes& record, const Bytes& second) {
    // The hashes follow the separator with no DigestInfo. For a 2048-bit key and SHA-256, k = 256:
    // the zero falls at 256 - 32 - 32 - 1 = 191, bytes 2 to 190 stay FF, H1 fills 192 to 223, and
    // H2 fills 224 to 255.
    const Bytes h1 = Digest(md, record), h2 = Digest(md, second);
    const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key));
    Bytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[k - h1.size() - h2.size() - 1] = 0x00;
    std::copy(h1.begin(), h1.end(), block.end() - static_cast<long>(h1.size() + h2.size()));
    std::copy(h2.begin(), h2.end(), block.end() - static_cast<long>(h2.size()));
    return block;
}

// The library allocates the DER; it is copied out and then released with Ossl_PKCS7_free.
Bytes ExportSigned(int hashType, const Bytes& content, const Bytes& sig, X509* cert) {
    const Bytes certDer = ToDer(cert);
    unsigned char* out = nullptr;
    unsigned int len = 0;
    EXPECT_EQ(Ossl_PKCS7_Sign(hashType, content.data(), static_cast<unsigned int>(content.size()),
                              sig.data(), static_cast<unsigned int>(sig.size()), certDer.data(),
                              static_cast<unsigned int>(certDer.size()), &out, &len),
              1);
    Bytes der(out, out + len);
    Ossl_PKCS7_free(out);
    return der;
}

std::string Base64(const Bytes& der) {
    // Base64 grows the data by about four thirds, so twice the DER plus 16 leaves room. n receives
    // the length actually written.
    std::string text(der.size() * 2 + 16, '\0');
    unsigned int n = 0;
    Ossl_Base64Encode(der.data(), static_cast<unsigned int>(der.size()), &text[0], &n);
    text.resize(n);
    return text;
}

// -2 marks a result never set. untouched and terminated are read from '#'-filled buffers, and
// lastReason is the reason of the last queued OpenSSL error.
struct Outcome {
    int result = -2;
    std::string content, data;
    unsigned int contentLen = 0, dataLen = 0;
    bool terminated = false;
    bool untouched = false;  // both outputs and their lengths as they were given
    int lastReason = 0;
};

// Both outputs are filled with '#' and both lengths set to room. That lets a refusal be checked as
// writing nothing, and a success as ending each output with a zero byte just past its returned
// length.
Outcome Verify(const Bytes& der, unsigned int room = 512) {
    // The error queue is cleared first, so lastReason comes from this call alone.
    ERR_clear_error();
    Outcome o;
    std::string content(room, '#'), data(room, '#');
    o.contentLen = room;
    o.dataLen = room;
    o.result = Ossl_PKCS7_Verify(Base64(der).c_str(), reinterpret_cast<unsigned char*>(&content[0]),
                                 &o.contentLen, reinterpret_cast<unsigned char*>(&data[0]),
                                 &o.dataLen);
    o.lastReason = ERR_GET_REASON(ERR_peek_last_error());
    o.untouched = o.contentLen == room && o.dataLen == room &&
                  content == std::string(room, '#') && data == std::string(room, '#');
    if (o.result == 1) {
        o.content = content.substr(0, o.contentLen);
        o.data = data.substr(0, o.dataLen);
        o.terminated = content[o.contentLen] == '\0' && data[o.dataLen] == '\0';
    }
    ERR_clear_error();
    return o;
}

class P7Verify : public ::testing::Test {
protected:
    // The RSA root's key, RsaKey(1024), issues the RSA leaf for RsaKey(2048). Sm2Key(1)'s root
    // issues the leaf for Sm2Key(0). The raw certificates are shared by every test and freed in
    // TearDownTestSuite.
    static void SetUpTestSuite() {
        s_dir = new OpensslCli::TempDir();
        s_rsaRoot = MakeCert(RsaKey(1024), Ca("RSA Root", {0x01}, nullptr, nullptr)).release();
        s_rsaLeaf = MakeCert(RsaKey(2048), Leaf("RSA Signer", {0x02}, RsaKey(1024), s_rsaRoot)).release();
        s_sm2Root = MakeCert(Sm2Key(1), Ca("SM2 Root", {0x03}, nullptr, nullptr)).release();
        s_sm2Leaf = MakeCert(Sm2Key(0), Leaf("SM2 Signer", {0x04}, Sm2Key(1), s_sm2Root)).release();
        // Trust store: the two roots only.
        BioPtr pem(BIO_new(BIO_s_mem()));
        // Only the two roots go into the PEM trust file, so a chain must end at one of them.
        PEM_write_bio_X509(pem.get(), s_rsaRoot);
        PEM_write_bio_X509(pem.get(), s_sm2Root);
        char* text = nullptr;
        const long n = BIO_get_mem_data(pem.get(), &text);
        const std::string file = s_dir->Write("trust.pem", Bytes(text, text + n));
        // An empty certificate directory keeps any other directory lookups from finding
        // certificates.
        const std::string emptyDir = s_dir->Path() + "/certs";
        ASSERT_EQ(mkdir(emptyDir.c_str(), 0700), 0);
        // Both variables replace OpenSSL's default trust locations for the whole process, so every
        // later default store sees only these roots.
        setenv("SSL_CERT_FILE", file.c_str(), 1);
        setenv("SSL_CERT_DIR", emptyDir.c_str(), 1);
    }
    static void TearDownTestSuite() {
        X509_free(s_rsaRoot);
        X509_free(s_rsaLeaf);
        X509_free(s_sm2Root);
        X509_free(s_sm2Leaf);
        delete s_dir;
    }
    static CertSpec Ca(const std::string& cn, Bytes serial, EVP_PKEY* issuerKey, X509* issuer) {
        CertSpec spec{cn, serial, issuerKey, issuer};
        spec.ca = true;
        return spec;
    }
    static CertSpec Leaf(const std::string& cn, Bytes serial, EVP_PKEY* issuerKey, X509* issuer) {
        return CertSpec{cn, serial, issuerKey, issuer};
    }

    static OpensslCli::TempDir* s_dir;
    static X509* s_rsaRoot;
    static X509* s_rsaLeaf;
    static X509* s_sm2Root;
    static X509* s_sm2Leaf;
};

OpensslCli::TempDir* P7Verify::s_dir = nullptr;
X509* P7Verify::s_rsaRoot = nullptr;
X509* P7Verify::s_rsaLeaf = nullptr;
X509* P7Verify::s_sm2Root = nullptr;
X509* P7Verify::s_sm2Leaf = nullptr;

}  // namespace

TEST_F(P7Verify, ValidSignersHandOutElements21And22) {
    const Bytes binary = Record(Kvro::VKMQ_FORM_BINARY), ascii = Record(0);
    // An SM2 chain through an intermediate that only the PKCS#7 carries.
    X509Ptr sm2Mid = MakeCert(Sm2Key(2), Ca("SM2 Intermediate", {0x05}, Sm2Key(1), s_sm2Root));
    X509Ptr sm2Deep = MakeCert(Sm2Key(3), Leaf("SM2 Deep Signer", {0x06}, Sm2Key(2), sm2Mid.get()));
    Bytes viaMid = ExportSigned(OSSL_HASH_SM3, ascii, SignSm2(Sm2Key(3), ascii), sm2Deep.get());
    {
        // The parsed SignedData gets the intermediate added and is encoded again. The chain from
        // the deep signer then reaches the SM2 root only through the certificate the message
        // carries.
        const unsigned char* p = viaMid.data();
        RnbCrypto::Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(viaMid.size())));
        PKCS7_add_certificate(p7.get(), sm2Mid.get());
        viaMid = ToDer(p7.get());
    }
    // The co-signer is issued under the same RSA root, so both signers must verify.
    X509Ptr coSigner = MakeCert(RsaKey(1024), Leaf("RSA Co-signer", {0x07}, RsaKey(1024), s_rsaRoot));
    struct Case {
        const char* what;
        Bytes der;
    } cases[] = {
        {"binary record, RSA, signed attributes", OpensslSigned(binary, s_rsaLeaf, RsaKey(2048), 0)},
        {"binary record, RSA, no attributes",
         OpensslSigned(binary, s_rsaLeaf, RsaKey(2048), PKCS7_NOATTR)},
        {"ASCII record, RSA double hash, SHA-256",
         ExportSigned(OSSL_HASH_SHA256, ascii,
                      RawRsa(RsaKey(2048), DoubleHashBlock(RsaKey(2048), EVP_sha256(), ascii, kOrder)),
                      s_rsaLeaf)},
        {"ASCII record, SM2", ExportSigned(OSSL_HASH_SM3, ascii, SignSm2(Sm2Key(0), ascii), s_sm2Leaf)},
        {"binary record, SM2", ExportSigned(OSSL_HASH_SM3, binary, SignSm2(Sm2Key(0), binary), s_sm2Leaf)},
        {"SM2 through an intermediate", viaMid},
        {"binary record, two RSA signers",
         OpensslCoSigned(binary, {{s_rsaLeaf, RsaKey(2048)}, {coSigner.get(), RsaKey(1024)}})},
    };
    // Every valid case must return 1, hand back kPayer and kOrder exactly, and end each with a
    // zero byte.
    for (const Case& c : cases) {
        const Outcome o = Verify(c.der);
        EXPECT_EQ(o.result, 1) << c.what << " reason " << o.lastReason;
        EXPECT_EQ(o.content, std::string(kPayer.begin(), kPayer.end())) << c.what;
        EXPECT_EQ(o.data, std::string(kOrder.begin(), kOrder.end())) << c.what;
        EXPECT_TRUE(o.terminated) << c.what;
    }

    // SHA-1 double hash through the exported PKCS#7 packer.
    const Bytes sig = RawRsa(RsaKey(2048), DoubleHashBlock(RsaKey(2048), EVP_sha1(), ascii, kOrder));
    const Bytes cert = ToDer(s_rsaLeaf);
    unsigned int len = 0;
    // Ossl_PackP7 also takes two calls: a null output sets len, and the second call writes the
    // packed DER.
    ASSERT_EQ(Ossl_PackP7(cert.data(), static_cast<int>(cert.size()), sig.data(),
                          static_cast<int>(sig.size()), nullptr, &len, ascii.data(),
                          static_cast<unsigned int>(ascii.size())),
              1);
    Bytes packed(len);
    ASSERT_EQ(Ossl_PackP7(cert.data(), static_cast<int>(cert.size()), sig.data(),
                          static_cast<int>(sig.size()), packed.data(), &len, ascii.data(),
                          static_cast<unsigned int>(ascii.size())),
              1);
    EXPECT_EQ(Verify(packed).result, 1);
}

TEST_F(P7Verify, RefusedSignersAndContents) {
    const Bytes binary = Record(Kvro::VKMQ_FORM_BINARY), ascii = Record(0);
    // This certificate is not issued under either trusted root.
    X509Ptr stranger = MakeCert(RsaKey(2048), CertSpec{"Stranger", {0x09}});
    CertSpec expiredSpec = Leaf("Expired Signer", {0x0A}, RsaKey(1024), s_rsaRoot);
    // In seconds, the window runs from three days back to one day back, so it has already ended.
    expiredSpec.notBefore = -3 * 86400;
    expiredSpec.notAfter = -86400;
    X509Ptr expired = MakeCert(RsaKey(2048), expiredSpec);
    X509Ptr sm2Mid = MakeCert(Sm2Key(2), Ca("SM2 Intermediate", {0x05}, Sm2Key(1), s_sm2Root));
    X509Ptr sm2Deep = MakeCert(Sm2Key(3), Leaf("SM2 Deep Signer", {0x06}, Sm2Key(2), sm2Mid.get()));

    // A valid binary record whose payer was changed after signing.
    Bytes tampered = OpensslSigned(binary, s_rsaLeaf, RsaKey(2048), PKCS7_NOATTR);
    // The attached content sits in the DER unencoded, so the payer's digits can be found and one
    // bit of the first digit flipped.
    const auto at = std::search(tampered.begin(), tampered.end(), kPayer.begin(), kPayer.end());
    ASSERT_NE(at, tampered.end());
    *at ^= 0x01;
    // ASCII double hash: the right digests at the end of a block that is not PKCS#1 type 1.
    Bytes loose = DoubleHashBlock(RsaKey(2048), EVP_sha256(), ascii, kOrder);
    // The digests stay at the end, but byte 1 is 02 and bytes 2 to 39 hold 2 to 39 instead of FF.
    // Verification must therefore check the whole block, not only its tail.
    loose[1] = 0x02;
    for (size_t i = 2; i < 40; ++i) loose[i] = static_cast<unsigned char>(i);
    Bytes otherSecond = ascii;
    otherSecond.back() ^= 0x01;  // a byte of element 23: H1 changes, H2 not
    // This signature is over the real record, but it is packed with otherSecond, whose H1 no
    // longer matches.
    const Bytes doubleSig =
        RawRsa(RsaKey(2048), DoubleHashBlock(RsaKey(2048), EVP_sha256(), ascii, kOrder));

    struct Case {
        const char* what;
        Bytes der;
        int reason;  // the last error's reason, 0: not checked
    } cases[] = {
        {"ordinary text content", OpensslSigned(Str("plain text"), s_rsaLeaf, RsaKey(2048), 0),
         PKCS7_R_SIGNATURE_FAILURE},
        {"self-signed stranger", OpensslSigned(binary, stranger.get(), RsaKey(2048), 0),
         PKCS7_R_CERTIFICATE_VERIFY_ERROR},
        {"expired signer", OpensslSigned(binary, expired.get(), RsaKey(2048), 0),
         PKCS7_R_CERTIFICATE_VERIFY_ERROR},
        {"intermediate not carried",
         ExportSigned(OSSL_HASH_SM3, ascii, SignSm2(Sm2Key(3), ascii), sm2Deep.get()),
         PKCS7_R_CERTIFICATE_VERIFY_ERROR},
        {"tampered binary record", tampered, PKCS7_R_SIGNATURE_FAILURE},
        {"detached", OpensslSigned(binary, s_rsaLeaf, RsaKey(2048), PKCS7_DETACHED), PKCS7_R_NO_CONTENT},
        {"double hash without type-1 padding",
         ExportSigned(OSSL_HASH_SHA256, ascii, RawRsa(RsaKey(2048), loose), s_rsaLeaf),
         PKCS7_R_SIGNATURE_FAILURE},
        {"double hash over another record", ExportSigned(OSSL_HASH_SHA256, otherSecond, doubleSig, s_rsaLeaf),
         PKCS7_R_SIGNATURE_FAILURE},
        {"double hash with a PKCS#1 signature",
         ExportSigned(OSSL_HASH_SHA256, ascii, SignRsa(RsaKey(2048), EVP_sha256(), ascii), s_rsaLeaf),
         PKCS7_R_SIGNATURE_FAILURE},
        {"SM2 signature of another key",
         ExportSigned(OSSL_HASH_SM3, ascii, SignSm2(Sm2Key(2), ascii), s_sm2Leaf),
         PKCS7_R_SIGNATURE_FAILURE},
        {"SM2 signature with another user ID",
         ExportSigned(OSSL_HASH_SM3, ascii, SignSm2(Sm2Key(0), ascii, "other id"), s_sm2Leaf),
         PKCS7_R_SIGNATURE_FAILURE},
        {"not a PKCS#7", Str("not DER at all"), PKCS7_R_INVALID_NULL_POINTER},
    };
    // Each case must return 0. The last error's reason is compared only where a case lists one.
    for (const Case& c : cases) {
        const Outcome o = Verify(c.der);
        EXPECT_EQ(o.result, 0) << c.what;
        if (c.reason != 0) {
            EXPECT_EQ(o.lastReason, c.reason) << c.what;
        }
    }
}

TEST_F(P7Verify, OutputRoomAndEmptyText) {
    const Bytes binary = Record(Kvro::VKMQ_FORM_BINARY);
    const Bytes der = OpensslSigned(binary, s_rsaLeaf, RsaKey(2048), 0);
    // element 22 is the longer value: exactly its length plus the zero fits.
    EXPECT_EQ(Verify(der, static_cast<unsigned int>(kOrder.size() + 1)).result, 1);
    // One short output: nothing is written, not even the output that would fit.
    const Outcome shortRoom = Verify(der, static_cast<unsigned int>(kOrder.size()));
    // kOrder needs one more byte than this room, so the whole call is refused and neither output
    // changes, not even the payer output, which would fit.
    EXPECT_EQ(shortRoom.result, 0);
    EXPECT_TRUE(shortRoom.untouched);
    // Outputs not wanted.
    EXPECT_EQ(Ossl_PKCS7_Verify(Base64(der).c_str(), nullptr, nullptr, nullptr, nullptr), 1);

    unsigned char buf[8];
    unsigned int len = sizeof(buf);
    // Empty or null text returns -1. Text that is not base64 returns 0, and its errors are cleared
    // here because this call bypasses Verify.
    EXPECT_EQ(Ossl_PKCS7_Verify("", buf, &len, buf, &len), -1);
    EXPECT_EQ(Ossl_PKCS7_Verify(nullptr, buf, &len, buf, &len), -1);
    EXPECT_EQ(Ossl_PKCS7_Verify("@@@@ not base64 @@@@", buf, &len, buf, &len), 0);
    ERR_clear_error();
}
