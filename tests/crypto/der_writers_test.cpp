// The DER writers of PKCS#7 SignedData and PKCS#10 requests: byte-exact where the layout is
// fixed, and checked by OpenSSL (parse and verify) everywhere else.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "OpenAlg.h"
#include "TestPki.h"

using namespace TestPki;
using OpenAlg::CCert;
using OpenAlg::CPkcs10;
using OpenAlg::CPkcs7;

namespace {

using Pkcs7Ptr = RnbCrypto::Pkcs7Ptr;

bool EndsWith(const Bytes& b, const Bytes& tail) {
    return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - tail.size());
}

bool Contains(const Bytes& b, const Bytes& part) {
    return std::search(b.begin(), b.end(), part.begin(), part.end()) != b.end();
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The first call with a null buffer asks for the length. The second fills a buffer of exactly that
// size and must report the same length.
Bytes Pkcs7Der(CPkcs7& p7) {
    unsigned int len = 0;
    EXPECT_EQ(p7.GetBytes(nullptr, &len), 1);
    Bytes out(len);
    EXPECT_EQ(p7.GetBytes(out.data(), &len), 1);
    EXPECT_EQ(len, out.size());
    return out;
}

// Empty content is passed as a null pointer, which gives detached SignedData. sm2 and mode go to
// the CPkcs7 constructor.
Bytes BuildPkcs7(int hash, const Bytes& content, X509* cert, const Bytes& sig, bool sm2 = false,
                 int mode = CPkcs7::MODE_PKCS7) {
    const Bytes certDer = ToDer(cert);
    CPkcs7 p7(sm2, mode);
    EXPECT_TRUE(p7.MakeSignedData(static_cast<CPkcs7::HASHTYPE>(hash),
                                  content.empty() ? nullptr : content.data(),
                                  static_cast<int>(content.size()), certDer.data(),
                                  static_cast<int>(certDer.size()), sig.data(),
                                  static_cast<int>(sig.size())));
    return Pkcs7Der(p7);
}

Pkcs7Ptr ParsePkcs7(const Bytes& der) {
    const unsigned char* p = der.data();
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(p7 != nullptr);
    if (p7) {
        // d2i must use up every byte, so nothing may follow the outer ContentInfo.
        EXPECT_EQ(p, der.data() + der.size()) << "trailing bytes after the ContentInfo";
    }
    return p7;
}

// PKCS7_verify without a chain check: the signature over the content and the signer lookup by
// issuer and serial number are what matter.
bool OpenSslVerifies(const Bytes& der, const Bytes& content, bool detached) {
    Pkcs7Ptr p7 = ParsePkcs7(der);
    if (!p7) return false;
    RnbCrypto::OsslPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    // For attached content in stays null and PKCS7_verify reads the embedded content. Either way
    // the content it writes to out must equal content.
    BIO* in = detached ? BIO_new_mem_buf(content.data(), static_cast<int>(content.size()))
                       : nullptr;
    BIO* out = BIO_new(BIO_s_mem());
    const int ok = PKCS7_verify(p7.get(), nullptr, store.get(), in, out, PKCS7_NOVERIFY);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    const Bytes echoed(data, data + n);
    BIO_free(in);
    BIO_free(out);
    return ok == 1 && echoed == content;
}

// Maps a CPkcs7 digest selector to the OpenSSL digest. Any selector not listed falls to SM3.
const EVP_MD* DigestOf(int hash) {
    switch (hash) {
        case CPkcs7::MD5: return EVP_md5();
        case CPkcs7::SHA1: return EVP_sha1();
        case CPkcs7::SHA256: return EVP_sha256();
        case CPkcs7::SHA384: return EVP_sha384();
        case CPkcs7::SHA512: return EVP_sha512();
        default: return EVP_sm3();
    }
}

// DER of AlgorithmIdentifier { nid, NULL } as OpenSSL writes it.
Bytes OpenSslAlgorithmIdentifier(int nid) {
    X509_ALGOR* alg = X509_ALGOR_new();
    X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr);
    unsigned char* der = nullptr;
    const int n = i2d_X509_ALGOR(alg, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_ALGOR_free(alg);
    return out;
}

}  // namespace

// ---- length octets and constant identifiers -------------------------------------------------

TEST(DerLength, WritesMinimalDefiniteLengths) {
    struct Case {
        int length;
        Bytes octets;
    } cases[] = {{0, {0x00}},
                 {127, {0x7F}},
                 {128, {0x81, 0x80}},
                 {255, {0x81, 0xFF}},
                 {256, {0x82, 0x01, 0x00}},
                 {65535, {0x82, 0xFF, 0xFF}},
                 {65536, {0x83, 0x01, 0x00, 0x00}},
                 {0x01000000, {0x84, 0x01, 0x00, 0x00, 0x00}}};
    for (const Case& c : cases) {
        unsigned char buf[8] = {};
        unsigned char* cursor = buf;
        const int r = OpenAlg::X_asn1_put_length(&cursor, c.length);
        // The result is the length octets plus the length itself. For example, 128 gives 2 + 128 =
        // 130.
        EXPECT_EQ(r, static_cast<int>(c.octets.size()) + c.length) << c.length;
        EXPECT_EQ(Bytes(buf, cursor), c.octets) << c.length;
        // With a null cursor the CPkcs7 form writes nothing and returns the same total.
        EXPECT_EQ(CPkcs7::X_asn1_put_length(nullptr, c.length), r);
    }
    unsigned char* none = nullptr;
    // A negative length is refused with -1.
    EXPECT_EQ(OpenAlg::X_asn1_put_length(&none, -1), -1);
}

TEST(DerIdentifiers, DigestIdentifiersMatchOpenSsl) {
    struct Case {
        int pkcs7Selector;
        OpenAlg::HASHTYPE flag;
        int nid;
    } cases[] = {{CPkcs7::MD5, OpenAlg::HASH_MD5, NID_md5},
                 {CPkcs7::SHA1, OpenAlg::HASH_SHA1, NID_sha1},
                 {CPkcs7::SHA256, OpenAlg::HASH_SHA256, NID_sha256},
                 {CPkcs7::SHA384, OpenAlg::HASH_SHA384, NID_sha384},
                 {CPkcs7::SHA512, OpenAlg::HASH_SHA512, NID_sha512},
                 {CPkcs7::SM3, OpenAlg::HASH_SM3, NID_sm3}};
    for (const Case& c : cases) {
        const Bytes expected = OpenSslAlgorithmIdentifier(c.nid);
        // The digest sequence for each selector, and the block from X_SetSignMdAlg for each flag,
        // must equal OpenSSL's identifier byte for byte.
        EXPECT_EQ(CPkcs7::X_GetDigestSequence(c.pkcs7Selector), expected) << c.nid;
        OpenAlg::DerBlock block;
        int len = 0;
        EXPECT_EQ(OpenAlg::X_SetSignMdAlg(c.flag, block, &len), 1);
        EXPECT_EQ(block, expected);
        EXPECT_EQ(len, static_cast<int>(expected.size()));
    }
    OpenAlg::DerBlock block;
    int len = -1;
    // An unknown flag gives 0. It also empties the block and sets len from -1 to 0.
    EXPECT_EQ(OpenAlg::X_SetSignMdAlg(static_cast<OpenAlg::HASHTYPE>(0x200000), block, &len), 0);
    EXPECT_TRUE(block.empty());
    EXPECT_EQ(len, 0);
    // Selector 6 and -1 are outside the table and give an empty sequence.
    EXPECT_TRUE(CPkcs7::X_GetDigestSequence(6).empty());
    EXPECT_TRUE(CPkcs7::X_GetDigestSequence(-1).empty());
}

// ---- certificate reader ---------------------------------------------------------------------

TEST(CertReader, IssuerAndSerialAreThoseOfTheCertificate) {
    struct Case {
        Bytes serial;      // magnitude given to OpenSSL
        Bytes content;     // INTEGER content octets expected
    } cases[] = {{{0x01, 0x23}, {0x01, 0x23}},
                 {{0x7F}, {0x7F}},
                 {{0x80}, {0x00, 0x80}},
                 {{0xFF, 0x00, 0x01}, {0x00, 0xFF, 0x00, 0x01}}};
    X509Ptr ca = MakeCert(RsaKey(2048), CertSpec{"Test CA", {0x01}});
    for (const Case& c : cases) {
        CertSpec spec;
        spec.serial = c.serial;
        spec.issuerKey = RsaKey(2048);
        spec.issuerCert = ca.get();
        X509Ptr cert = MakeCert(RsaKey(1024), spec);
        const Bytes der = ToDer(cert.get());
        CCert reader(der.data(), static_cast<int>(der.size()));
        OpenAlg::DerBlock serial, issuer;
        // GetSerialNumber returns the number of INTEGER content octets.
        EXPECT_EQ(reader.GetSerialNumber(serial), static_cast<int>(c.content.size()));
        EXPECT_EQ(serial, c.content);
        const int issuerLen = reader.GetIssuer(issuer);
        // The issuer must be the CA's subject Name in DER, and its length the return value.
        EXPECT_EQ(issuer, ToDer(X509_get_subject_name(ca.get())));
        EXPECT_EQ(issuerLen, static_cast<int>(issuer.size()));
    }
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
    CCert none(junk.data(), static_cast<int>(junk.size()));
    OpenAlg::DerBlock out;
    // Five bytes that are not a certificate give -1 from both getters, as does a null input.
    EXPECT_EQ(none.GetSerialNumber(out), -1);
    EXPECT_EQ(none.GetIssuer(out), -1);
    CCert null(nullptr, 0);
    EXPECT_EQ(null.GetIssuer(out), -1);
}

// ---- PKCS#7 SignedData ----------------------------------------------------------------------

TEST(Pkcs7Writer, DetachedSha1Rsa1024HasTheFixedLayout) {
    X509Ptr cert = MakeCert(RsaKey(1024), CertSpec{});
    const Bytes certDer = ToDer(cert.get());
    const Bytes sig = SignRsa(RsaKey(1024), EVP_sha1(), Str("data"));
    ASSERT_EQ(sig.size(), 128u);
    const Bytes der = BuildPkcs7(CPkcs7::SHA1, {}, cert.get(), sig);

    // The detached contentInfo and the end of the SignerInfo are fixed.
    EXPECT_TRUE(Contains(der, FromHex("300B 0609 2A864886F70D010701 A0")));
    // The 128-byte RSA-1024 signature closes the structure as an OCTET STRING with long-form
    // length 81 80.
    EXPECT_TRUE(EndsWith(der, Cat({FromHex("048180"), sig})));
    // SignerInfo: version, issuerAndSerialNumber, SHA-1, rsaEncryption, the signature.
    const Bytes issuer = ToDer(X509_get_issuer_name(cert.get()));
    // Under 120 bytes, the issuer plus the four-byte serial INTEGER from the default spec fits the
    // one-octet length written just below it.
    ASSERT_LT(issuer.size(), 120u);
    EXPECT_TRUE(Contains(der, Cat({FromHex("020101"),
                                   {0x30, static_cast<unsigned char>(issuer.size() + 4)}, issuer,
                                   FromHex("02020123 3009 0605 2B0E03021A 0500"
                                           "300D 0609 2A864886F70D010101 0500 048180"),
                                   sig})));
    // ContentInfo head, version and digestAlgorithms; the certificate as given.
    EXPECT_EQ(Bytes(der.begin() + 4, der.begin() + 15), FromHex("06092A864886F70D010702"));
    EXPECT_TRUE(Contains(der, FromHex("020101 310B 3009 0605 2B0E03021A 0500 300B")));
    // The certificate goes as given inside [0] with a two-byte length. The SignerInfos SET (31)
    // follows it directly.
    EXPECT_TRUE(Contains(der, Cat({{0xA0, 0x82, static_cast<unsigned char>(certDer.size() >> 8),
                                    static_cast<unsigned char>(certDer.size())},
                                   certDer, {0x31}})));
    EXPECT_TRUE(OpenSslVerifies(der, Str("data"), true));
}

TEST(Pkcs7Writer, RsaSignedDataVerifiesWithOpenSsl) {
    const Bytes content = Str("transfer 100.00 to account 6222 0000 1111 2222");
    for (int bits : {1024, 2048}) {
        X509Ptr cert = MakeCert(RsaKey(bits), CertSpec{});
        for (int hash : {CPkcs7::MD5, CPkcs7::SHA1, CPkcs7::SHA256, CPkcs7::SHA384,
                         CPkcs7::SHA512}) {
            const Bytes sig = SignRsa(RsaKey(bits), DigestOf(hash), content);
            const Bytes attached = BuildPkcs7(hash, content, cert.get(), sig);
            EXPECT_TRUE(OpenSslVerifies(attached, content, false)) << bits << " " << hash;
            const Bytes detached = BuildPkcs7(hash, {}, cert.get(), sig);
            EXPECT_TRUE(OpenSslVerifies(detached, content, true)) << bits << " " << hash;
            // Flipping one bit of the content must make verification of the detached signature
            // fail.
            Bytes forged = content;
            forged[0] ^= 1;
            EXPECT_FALSE(OpenSslVerifies(detached, forged, true));
        }
    }
}

TEST(Pkcs7Writer, SignerIsFoundForSerialNumbersOfAnyLength) {
    // OpenSSL finds the signer's certificate by issuer and serial number: a serial with its high
    // bit set needs a 00 octet, a long one needs long-form length octets.
    Bytes longSerial = RandomBytes(130);
    // Setting the top bit forces a 00 octet, so the INTEGER content is 131 bytes and takes
    // long-form length 81 83.
    longSerial[0] |= 0x80;
    const Bytes content = Str("abc");
    for (const Bytes& serial : {Bytes{0x80}, Bytes{0xC3, 0x11}, longSerial}) {
        CertSpec spec;
        spec.serial = serial;
        X509Ptr cert = MakeCert(RsaKey(1024), spec);
        const Bytes sig = SignRsa(RsaKey(1024), EVP_sha256(), content);
        const Bytes der = BuildPkcs7(CPkcs7::SHA256, content, cert.get(), sig);
        EXPECT_TRUE(OpenSslVerifies(der, content, false)) << ToHex(serial);
        Pkcs7Ptr p7 = ParsePkcs7(der);
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
        ASSERT_NE(si, nullptr);
        // The serial read back from the SignerInfo must equal the certificate's own.
        EXPECT_EQ(ASN1_INTEGER_cmp(si->issuer_and_serial->serial,
                                   X509_get0_serialNumber(cert.get())),
                  0);
    }
}

TEST(Pkcs7Writer, Sm2SignatureHasTheFixedLayout) {
    X509Ptr cert = MakeCert(Sm2Key(), CertSpec{});
    Bytes rs(64, 0x11);
    rs[0] = 0x80;   // r needs a 00 octet
    rs[32] = 0x7F;  // s does not
    const Bytes der = BuildPkcs7(CPkcs7::SM3, Str("x"), cert.get(), rs, true);
    const Bytes r(rs.begin(), rs.begin() + 32), s(rs.begin() + 32, rs.end());
    // r starts 0x80 and so gains 00: INTEGER 02 21 00 and 32 bytes. s starts 0x7F and stays 02 20.
    // The SEQUENCE is 2+33+2+32 = 69 (30 45), wrapped in an OCTET STRING of 71 (04 47).
    EXPECT_TRUE(EndsWith(der, Cat({FromHex("0447 3045 022100"), r, FromHex("0220"), s})));
    const Bytes sm2Alg = FromHex("300C 0608 2A811CCF5501822D 0500");
    // The signature is preceded by the SM2 AlgorithmIdentifier in sm2Alg.
    EXPECT_TRUE(EndsWith(der, Cat({sm2Alg, FromHex("0447 3045 022100"), r, FromHex("0220"), s})));
    // Mode 0 keeps the PKCS#7 content types even for SM2.
    EXPECT_EQ(Bytes(der.begin() + 4, der.begin() + 15), FromHex("06092A864886F70D010702"));
    EXPECT_TRUE(Contains(der, FromHex("310E 300C 0608 2A811CCF55018311 0500")))
        << "digestAlgorithms holds SM3";
}

TEST(Pkcs7Writer, Sm2IntegersAreMinimalAndModesPickTypesAndWrapping) {
    X509Ptr cert = MakeCert(Sm2Key(), CertSpec{});
    Bytes rs(64, 0x22);
    rs[0] = 0x00;  // r = 00 22 22 ...: 31 content octets
    rs[1] = 0x22;
    rs[32] = 0x00;
    rs[33] = 0x00;
    rs[34] = 0x90;  // s = 00 00 90 ...: 30 magnitude octets with the high bit set: 00 90 ...
    // Dropping r's leading zero leaves 31 octets starting 0x22, which needs no 00: 02 1F. s drops
    // two zeros to 30 octets starting 0x90, then gains a 00 back to 31: 02 1F. The pair is 66
    // octets.
    const Bytes r = Bytes(rs.begin() + 1, rs.begin() + 32);
    const Bytes s = Cat({{0x00}, Bytes(rs.begin() + 34, rs.end())});
    const Bytes pair = Cat({{0x02, 0x1F}, r, {0x02, 0x1F}, s});
    const Bytes sequence = Cat({{0x30, static_cast<unsigned char>(pair.size())}, pair});
    const Bytes sm3WithSm2 = FromHex("300C 0608 2A811CCF55018375 0500");
    const Bytes sm2SignedData = FromHex("060A2A811CCF550601040202");
    const Bytes sm2Data = FromHex("060A2A811CCF550601040201");

    // In MODE_PKCS7 the r and s SEQUENCE is wrapped in an OCTET STRING.
    const Bytes mode0 = BuildPkcs7(CPkcs7::SM3, {}, cert.get(), rs, true, CPkcs7::MODE_PKCS7);
    EXPECT_TRUE(EndsWith(mode0, Cat({{0x04, static_cast<unsigned char>(sequence.size())},
                                     sequence})));

    // MODE_SM2_BARE puts the SEQUENCE straight after the algorithm identifier with no OCTET
    // STRING. It uses the SM2 signed-data type and, for detached content, the SM2 data type.
    const Bytes mode1 = BuildPkcs7(CPkcs7::SM3, {}, cert.get(), rs, true, CPkcs7::MODE_SM2_BARE);
    EXPECT_TRUE(EndsWith(mode1, Cat({sm3WithSm2, sequence})));
    EXPECT_TRUE(Contains(mode1, sm2SignedData));
    EXPECT_TRUE(Contains(mode1, Cat({{0x30, 0x0C}, sm2Data})));  // detached, SM2 data type

    // MODE_SM2 uses the SM2 types and keeps the OCTET STRING. Its 12-byte content type follows the
    // four-byte header.
    const Bytes mode2 = BuildPkcs7(CPkcs7::SM3, {}, cert.get(), rs, true, CPkcs7::MODE_SM2);
    EXPECT_TRUE(EndsWith(mode2, Cat({sm3WithSm2, {0x04, static_cast<unsigned char>(
                                                           sequence.size())},
                                     sequence})));
    EXPECT_EQ(Bytes(mode2.begin() + 4, mode2.begin() + 16), sm2SignedData);

    // Without the SM2 flag the SM2 modes keep the PKCS#7 types.
    const Bytes plain = BuildPkcs7(CPkcs7::SM3, {}, cert.get(), rs, false, CPkcs7::MODE_SM2);
    EXPECT_FALSE(Contains(plain, sm2SignedData));
}

TEST(Pkcs7Writer, Sm2SignedDataVerifiesWithOpenSsl) {
    X509Ptr ca = MakeCert(Sm2Key(1), CertSpec{"SM2 CA", {0x05}});
    CertSpec spec;
    spec.issuerKey = Sm2Key(1);
    spec.issuerCert = ca.get();
    X509Ptr cert = MakeCert(Sm2Key(), spec);
    const Bytes content = Str("SM2 signed transaction");
    // Eight random signatures vary whether r and s start with zero octets or with the top bit set,
    // so both trimming and the 00 octet get exercised.
    for (int i = 0; i < 8; ++i) {  // several signatures: some r or s have leading zero bits
        const Bytes rs = SignSm2(Sm2Key(), content);
        const Bytes der = BuildPkcs7(CPkcs7::SM3, content, cert.get(), rs, true);
        Pkcs7Ptr p7 = ParsePkcs7(der);
        ASSERT_TRUE(p7);
        ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
        ASSERT_NE(si, nullptr);
        // The signer is looked up among the embedded certificates by issuer and serial number, as
        // OpenSSL does.
        X509* signer = X509_find_by_issuer_and_serial(p7->d.sign->cert,
                                                      si->issuer_and_serial->issuer,
                                                      si->issuer_and_serial->serial);
        ASSERT_NE(signer, nullptr);
        EXPECT_EQ(OBJ_obj2nid(si->digest_alg->algorithm), NID_sm3);
        const Bytes encDigest(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length);
        EXPECT_EQ(encDigest, Sm2RsToDer(rs)) << "strict DER of r and s";
        ASN1_OCTET_STRING* attached = PKCS7_get_octet_string(p7->d.sign->contents);
        ASSERT_NE(attached, nullptr);
        const Bytes carried(attached->data, attached->data + attached->length);
        EXPECT_EQ(carried, content);
        // The carried content must verify under the found signer's key against the encoded r and
        // s.
        EXPECT_TRUE(VerifySm2(X509_get0_pubkey(signer), carried, encDigest));
    }
}

TEST(Pkcs7Writer, RefusesWhatItCannotBuild) {
    X509Ptr cert = MakeCert(RsaKey(1024), CertSpec{});
    const Bytes certDer = ToDer(cert.get());
    const Bytes sig(128, 0x5A);
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
    struct Case {
        const char* what;
        int mode;
        int hash;
        const Bytes* cert;
        const Bytes* sig;
    } cases[] = {{"certificate that does not parse", 0, CPkcs7::SHA1, &junk, &sig},
                 {"unknown digest selector", 0, 6, &certDer, &sig},
                 {"mode nothing builds", 3, CPkcs7::SHA1, &certDer, &sig},
                 {"parse-only mode", CPkcs7::MODE_PARSE, CPkcs7::SHA1, &certDer, &sig}};
    for (const Case& c : cases) {
        CPkcs7 p7(false, c.mode);
        EXPECT_FALSE(p7.MakeSignedData(static_cast<CPkcs7::HASHTYPE>(c.hash), nullptr, 0,
                                       c.cert->data(), static_cast<int>(c.cert->size()),
                                       c.sig->data(), static_cast<int>(c.sig->size())))
            << c.what;
        unsigned int len = 1234;
        // After a failed build, a null buffer reports length 0, overwriting 1234, and returns 1. A
        // real buffer gets result 0.
        EXPECT_EQ(p7.GetBytes(nullptr, &len), 1);
        EXPECT_EQ(len, 0u) << c.what;
        unsigned char buf[16];
        len = sizeof(buf);
        EXPECT_EQ(p7.GetBytes(buf, &len), 0) << c.what;
    }
}

TEST(Pkcs7Writer, GetBytesRefusesAShortBuffer) {
    X509Ptr cert = MakeCert(RsaKey(1024), CertSpec{});
    const Bytes certDer = ToDer(cert.get());
    const Bytes sig = SignRsa(RsaKey(1024), EVP_sha1(), Str("d"));
    CPkcs7 p7(false, CPkcs7::MODE_PKCS7);
    ASSERT_TRUE(p7.MakeSignedData(CPkcs7::SHA1, nullptr, 0, certDer.data(),
                                  static_cast<int>(certDer.size()), sig.data(),
                                  static_cast<int>(sig.size())));
    const unsigned int total = p7.GetLength();
    Bytes buf(total + 8, 0xEE);
    unsigned int len = total - 1;
    // One byte short: the result is 0, len is set to the needed total and the buffer stays all
    // 0xEE.
    EXPECT_EQ(p7.GetBytes(buf.data(), &len), 0);
    EXPECT_EQ(len, total);
    EXPECT_EQ(buf, Bytes(total + 8, 0xEE)) << "nothing written";
    len = total;
    EXPECT_EQ(p7.GetBytes(buf.data(), &len), 1);
    EXPECT_EQ(len, total);
    // Exact room writes total bytes and nothing past them.
    EXPECT_EQ(buf[total], 0xEE);
    // A null length pointer is refused.
    EXPECT_EQ(p7.GetBytes(buf.data(), nullptr), 0);
}

// ---- certificate pick out of a PKCS#7 -------------------------------------------------------

TEST(P7bCertPick, TakesTheFirstCertificateThatIsNotSelfIssued) {
    X509Ptr root = MakeCert(RsaKey(2048), CertSpec{"Root", {0x01}});
    CertSpec leafSpec{"Leaf", {0x02}, RsaKey(2048), root.get()};
    X509Ptr rsaLeaf = MakeCert(RsaKey(1024), leafSpec);
    leafSpec.cn = "SM2 leaf";
    X509Ptr sm2Leaf = MakeCert(Sm2Key(), leafSpec);
    leafSpec.cn = "RSA-2048 leaf";
    X509Ptr rsa2048Leaf = MakeCert(RsaKey(2048), leafSpec);

    struct Case {
        const char* what;
        Bytes input;
        X509* expected;  // null: nothing found
        Bytes keyValue;
        bool inputIsCert;
    } cases[] = {
        {"root first, then RSA leaf", P7Bundle({root.get(), rsaLeaf.get(), sm2Leaf.get()}),
         rsaLeaf.get(), RsaModulus(RsaKey(1024)), false},
        {"SM2 leaf", P7Bundle({root.get(), sm2Leaf.get()}), sm2Leaf.get(), Sm2Point(Sm2Key()),
         false},
        {"RSA-2048 leaf", P7Bundle({rsa2048Leaf.get()}), rsa2048Leaf.get(),
         RsaModulus(RsaKey(2048)), false},
        {"only a self-signed certificate", P7Bundle({root.get()}), nullptr, {}, false},
        {"bare certificate", ToDer(rsaLeaf.get()), rsaLeaf.get(), RsaModulus(RsaKey(1024)), true},
        {"junk", {0x30, 0x03, 0x02, 0x01, 0x01}, nullptr, {}, false},
    };
    // A parse-mode CPkcs7 returns the first certificate in the bundle that is not self-issued,
    // with its key value: the RSA modulus or the SM2 point. A bare certificate is accepted too.
    for (const Case& c : cases) {
        CPkcs7 parser(false, CPkcs7::MODE_PARSE);
        Bytes key(256, 0), cert(4096, 0);
        unsigned int keyLen = 0, certLen = static_cast<unsigned int>(cert.size());
        const unsigned int r = parser.GetCertAndPubKeyFromP7B_DER(
            c.input.data(), static_cast<int>(c.input.size()), key.data(), &keyLen, cert.data(),
            &certLen);
        if (c.expected == nullptr) {
            EXPECT_EQ(r, OpenAlg::P7B_NOT_FOUND) << c.what;
            continue;
        }
        ASSERT_EQ(r, OpenAlg::P7B_FOUND) << c.what;
        cert.resize(certLen);
        // A bare certificate input comes back byte for byte.
        EXPECT_EQ(cert, c.inputIsCert ? c.input : ToDer(c.expected)) << c.what;
        key.resize(keyLen);
        EXPECT_EQ(key, c.keyValue) << c.what;

        // The same certificate is found again by its key value, and not by another.
        unsigned int matchLen = 4096;
        Bytes match(4096);
        EXPECT_EQ(parser.GetCertFromP7B_DER(c.input.data(), static_cast<int>(c.input.size()),
                                            c.keyValue.data(), static_cast<int>(c.keyValue.size()),
                                            match.data(), &matchLen),
                  OpenAlg::P7B_FOUND)
            << c.what;
        EXPECT_EQ(matchLen, cert.size());
        Bytes other = c.keyValue;
        other.back() ^= 1;
        EXPECT_EQ(parser.GetCertFromP7B_DER(c.input.data(), static_cast<int>(c.input.size()),
                                            other.data(), static_cast<int>(other.size()),
                                            match.data(), &matchLen),
                  OpenAlg::P7B_NOT_FOUND)
            << c.what;
    }
}

TEST(P7bCertPick, ReportsTheLengthAndRefusesAShortBuffer) {
    X509Ptr root = MakeCert(RsaKey(2048), CertSpec{"Root", {0x01}});
    X509Ptr leaf = MakeCert(RsaKey(1024), CertSpec{"Leaf", {0x02}, RsaKey(2048), root.get()});
    const Bytes bundle = P7Bundle({root.get(), leaf.get()});
    const Bytes leafDer = ToDer(leaf.get());
    const Bytes modulus = RsaModulus(RsaKey(1024));
    CPkcs7 parser(false, CPkcs7::MODE_PARSE);

    unsigned int len = 0;
    // A null output buffer still finds the certificate and reports its length in len.
    EXPECT_EQ(parser.GetCertFromP7B_DER(bundle.data(), static_cast<int>(bundle.size()),
                                        modulus.data(), static_cast<int>(modulus.size()), nullptr,
                                        &len),
              OpenAlg::P7B_FOUND);
    EXPECT_EQ(len, leafDer.size());

    Bytes out(leafDer.size(), 0xEE);
    len = static_cast<unsigned int>(leafDer.size() - 1);
    // A buffer one byte short gives P7B_NO_ROOM, sets len to the needed size and leaves the buffer
    // untouched.
    EXPECT_EQ(parser.GetCertFromP7B_DER(bundle.data(), static_cast<int>(bundle.size()),
                                        modulus.data(), static_cast<int>(modulus.size()),
                                        out.data(), &len),
              OpenAlg::P7B_NO_ROOM);
    EXPECT_EQ(len, leafDer.size());
    EXPECT_EQ(out, Bytes(leafDer.size(), 0xEE));
}

// ---- PKCS#10 request ------------------------------------------------------------------------

namespace {

// An empty string stands for an absent subject item. P turns it into a null pointer with length 0.
struct Subject {
    std::string cn = {}, ou = {}, o = {}, title = {}, c = {};
};

const unsigned char* P(const std::string& s) {
    return s.empty() ? nullptr : reinterpret_cast<const unsigned char*>(s.data());
}

// Each item goes in as a pointer and length in the order cn, ou, o, title, c. An empty exponent
// goes as null, and the fixed-layout test shows the request then carries 01 00 01.
bool SetInfo(CPkcs10& req, OpenAlg::KEYPAIR_TYPE type, const Subject& s, const Bytes& key,
             const Bytes& exponent = {}) {
    return req.SetCertRequestInfo(type, P(s.cn), static_cast<int>(s.cn.size()), P(s.ou),
                                  static_cast<int>(s.ou.size()), P(s.o),
                                  static_cast<int>(s.o.size()), P(s.title),
                                  static_cast<int>(s.title.size()), P(s.c),
                                  static_cast<int>(s.c.size()), key.data(),
                                  static_cast<int>(key.size()),
                                  exponent.empty() ? nullptr : exponent.data(),
                                  static_cast<int>(exponent.size()));
}

// GetBytes must return the number of bytes it wrote, equal to GetBytesLength.
Bytes RequestDer(const CPkcs10& req) {
    const int n = req.GetBytesLength();
    Bytes out(static_cast<size_t>(n));
    EXPECT_EQ(req.GetBytes(out.data(), static_cast<unsigned int>(out.size())), n);
    return out;
}

// The short names of the subject's entries, in order.
std::vector<std::string> SubjectOrder(X509_NAME* name) {
    std::vector<std::string> out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        std::string sn = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
        // The country is a PrintableString (X.520), every other item a UTF8String.
        EXPECT_EQ(ASN1_STRING_type(v),
                  sn == "C" ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING) << sn;
        out.push_back(sn + "=" +
                      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                  static_cast<size_t>(ASN1_STRING_length(v))));
    }
    return out;
}

}  // namespace

TEST(Pkcs10Writer, Rsa2048RequestWithOnlyACnHasTheFixedLayout) {
    CPkcs10 req;
    const Bytes modulus = RsaModulus(RsaKey(2048));
    ASSERT_TRUE(SetInfo(req, OpenAlg::KEYPAIR_RSA, Subject{"A"}, modulus));
    const Bytes info = RequestDer(req);
    // After the four-byte header come version 0 and a Name holding only the CN A as a UTF8String.
    // Then the key info sized for a 2048-bit key, whose modulus INTEGER 02 82 01 01 00 has 257
    // octets with a leading 00.
    const Bytes prefix = FromHex(
        "020100 300C 310A 3008 0603550403 0C0141 30820122 300D06092A864886F70D0101010500"
        "0382010F00 3082010A 0282010100");
    EXPECT_EQ(Bytes(info.begin() + 4, info.begin() + 4 + static_cast<long>(prefix.size())),
              prefix);
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 2), FromHex("3082"));
    // After the modulus come the exponent INTEGER 01 00 01 and the empty attributes [0] A0 00.
    EXPECT_TRUE(EndsWith(info, Cat({modulus, FromHex("0203010001 A000")})));

    ASSERT_TRUE(req.SetSignAlg(OpenAlg::HASH_SHA256));
    const Bytes sig = SignRsa(RsaKey(2048), EVP_sha256(), info);
    ASSERT_TRUE(req.SetSignData(OpenAlg::HASH_SHA256, sig.data(), static_cast<int>(sig.size())));
    const Bytes full = RequestDer(req);
    EXPECT_EQ(Bytes(full.begin(), full.begin() + 2), FromHex("3082"));
    EXPECT_EQ(Bytes(full.begin() + 4, full.begin() + 4 + static_cast<long>(info.size())), info);
    // Once signed, the info reappears unchanged after a new four-byte header. Then comes the
    // SHA-256 RSA identifier and a BIT STRING of 257 octets, an unused-bits 00 plus the 256-byte
    // signature.
    EXPECT_TRUE(EndsWith(full, Cat({FromHex("300D06092A864886F70D01010B0500 0382010100"), sig})));
}

TEST(Pkcs10Writer, SignedRequestsVerifyWithOpenSsl) {
    struct Case {
        const char* what;
        OpenAlg::KEYPAIR_TYPE type;
        EVP_PKEY* key;
        OpenAlg::HASHTYPE flag;
        const EVP_MD* md;
    } cases[] = {
        {"RSA-1024 SHA-1", OpenAlg::KEYPAIR_RSA, RsaKey(1024), OpenAlg::HASH_SHA1, EVP_sha1()},
        {"RSA-1024 MD5", OpenAlg::KEYPAIR_RSA, RsaKey(1024), OpenAlg::HASH_MD5, EVP_md5()},
        {"RSA-2048 SHA-256", OpenAlg::KEYPAIR_RSA, RsaKey(2048), OpenAlg::HASH_SHA256,
         EVP_sha256()},
        {"RSA-2048 SHA-384", OpenAlg::KEYPAIR_RSA, RsaKey(2048), OpenAlg::HASH_SHA384,
         EVP_sha384()},
        {"RSA-2048 SHA-512", OpenAlg::KEYPAIR_RSA, RsaKey(2048), OpenAlg::HASH_SHA512,
         EVP_sha512()},
        {"SM2 SM3", OpenAlg::KEYPAIR_SM2, Sm2Key(), OpenAlg::HASH_SM3, EVP_sm3()},
    };
    const Subject subject{"Zhang San", "Retail", "Test Bank", "Clerk", "CN"};
    for (const Case& c : cases) {
        CPkcs10 req;
        const Bytes key =
            c.type == OpenAlg::KEYPAIR_SM2 ? Sm2Point(c.key) : RsaModulus(c.key);
        ASSERT_TRUE(SetInfo(req, c.type, subject, key)) << c.what;
        const Bytes info = RequestDer(req);
        const Bytes sig = c.type == OpenAlg::KEYPAIR_SM2 ? SignSm2(c.key, info)
                                                         : SignRsa(c.key, c.md, info);
        ASSERT_TRUE(req.SetSignAlg(c.flag)) << c.what;
        ASSERT_TRUE(req.SetSignData(c.flag, sig.data(), static_cast<int>(sig.size()))) << c.what;
        const Bytes der = RequestDer(req);

        ReqPtr x = ParseRequest(der);
        ASSERT_TRUE(x) << c.what;
        EVP_PKEY* pub = X509_REQ_get0_pubkey(x.get());
        ASSERT_NE(pub, nullptr) << c.what;
        EXPECT_EQ(X509_REQ_verify(x.get(), pub), 1) << c.what;
        EXPECT_EQ(EVP_PKEY_eq(pub, c.key), 1) << c.what;
        // The Name order is CN, OU, title, O, C, which differs from the cn, ou, o, title, c order
        // of the arguments.
        EXPECT_EQ(SubjectOrder(X509_REQ_get_subject_name(x.get())),
                  (std::vector<std::string>{"CN=Zhang San", "OU=Retail", "title=Clerk",
                                            "O=Test Bank", "C=CN"}))
            << c.what;
    }
}

TEST(Pkcs10Writer, AbsentSubjectItemsAreLeftOut) {
    struct Case {
        Subject subject;
        std::vector<std::string> order;
    } cases[] = {{{"A", "", "Org", "", "CN"}, {"CN=A", "O=Org", "C=CN"}},
                 {{"", "Unit", "", "Boss", ""}, {"OU=Unit", "title=Boss"}},
                 {{"", "", "", "", ""}, {}}};
    for (const Case& c : cases) {
        CPkcs10 req;
        ASSERT_TRUE(SetInfo(req, OpenAlg::KEYPAIR_SM2, c.subject, Sm2Point(Sm2Key())));
        const Bytes der = RequestDer(req);
        const unsigned char* p = der.data();
        RnbCrypto::OsslPtr<X509_REQ_INFO, X509_REQ_INFO_free> info(
            d2i_X509_REQ_INFO(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(info);
        // The subject Name follows "30 L 02 01 00" directly.
        const size_t off = 2 + ((der[1] & 0x80) ? (der[1] & 0x7F) : 0) + 3;
        const unsigned char* q = der.data() + off;
        X509_NAME* name = d2i_X509_NAME(nullptr, &q, static_cast<long>(der.size() - off));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(SubjectOrder(name), c.order);
        X509_NAME_free(name);
        // The SM2 point is written directly before the empty attributes A0 00.
        EXPECT_TRUE(EndsWith(der, Cat({Sm2Point(Sm2Key()), FromHex("A000")})));
    }
}

TEST(Pkcs10Writer, SubjectValuesMustBeUtf8) {
    // Every value is written as a UTF8String: one that is not UTF-8 would give a request that
    // OpenSSL (and a CA) cannot read, so the subject is refused. The country (item 4) is two
    // PrintableString characters: it takes the two letters only.
    const struct {
        const char* what;
        std::string value;
        bool ok;
        bool countryOk;
    } rows[] = {
        {"two letters", "CN", true, true},
        {"ASCII", "Zhang San", true, false},
        {"two- to four-byte characters", "\xC3\xA9\xE5\xBC\xA0\xF0\x9F\x94\x91", true,
         false},
        {"stray continuation bytes", "Ret\x9D\x96l", false, false},
        {"cut-off character", "\xE5\xBC", false, false},
        {"overlong form", "\xC0\xAF", false, false},
        {"surrogate", "\xED\xA0\x80", false, false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, false},
    };
    const Bytes point = Sm2Point(Sm2Key());
    for (const auto& row : rows) {
        for (int item = 0; item < 5; ++item) {
            Subject subject{"A", "B", "C", "D", "CN"};
            std::string* fields[] = {&subject.cn, &subject.ou, &subject.o, &subject.title,
                                     &subject.c};
            *fields[item] = row.value;
            // Item 4 is the country, which accepts only the two-letter row. Every other item takes
            // any well-formed UTF-8 and refuses the malformed rows.
            const bool ok = item == 4 ? row.countryOk : row.ok;
            CPkcs10 req;
            EXPECT_EQ(SetInfo(req, OpenAlg::KEYPAIR_SM2, subject, point), ok)
                << row.what << ", item " << item;
            if (!ok) {
                // A refused subject leaves the request empty, with length 0.
                EXPECT_EQ(req.GetBytesLength(), 0) << row.what;
                continue;
            }
            const Bytes der = RequestDer(req);
            const unsigned char* p = der.data();
            RnbCrypto::OsslPtr<X509_REQ_INFO, X509_REQ_INFO_free> info(
                d2i_X509_REQ_INFO(nullptr, &p, static_cast<long>(der.size())));
            EXPECT_TRUE(info) << row.what << ", item " << item;
        }
    }
}

TEST(Pkcs10Writer, UnsignedRequestIsTheBareInfo) {
    CPkcs10 req;
    ASSERT_TRUE(SetInfo(req, OpenAlg::KEYPAIR_RSA, Subject{"A", "B"}, RsaModulus(RsaKey(1024))));
    const Bytes info = RequestDer(req);
    EXPECT_EQ(info.size(), static_cast<size_t>(req.GetBytesLength()));
    // A signature algorithm alone, or a signature alone, leaves the info bare.
    ASSERT_TRUE(req.SetSignAlg(OpenAlg::HASH_SHA1));
    EXPECT_EQ(RequestDer(req), info);
    CPkcs10 other;
    ASSERT_TRUE(SetInfo(other, OpenAlg::KEYPAIR_RSA, Subject{"A", "B"}, RsaModulus(RsaKey(1024))));
    const Bytes sig(128, 1);
    ASSERT_TRUE(other.SetSignData(OpenAlg::HASH_SHA1, sig.data(), 128));
    EXPECT_EQ(RequestDer(other), info);
}

TEST(Pkcs10Writer, RefusesKeysAndSignaturesItCannotEncode) {
    const Bytes modulus = RsaModulus(RsaKey(1024));
    struct KeyCase {
        const char* what;
        OpenAlg::KEYPAIR_TYPE type;
        Bytes key, exponent;
        bool ok;
    } keyCases[] = {
        {"RSA modulus of 200 bytes", OpenAlg::KEYPAIR_RSA, Bytes(200, 0xC1), {}, false},
        {"RSA-4096 modulus", OpenAlg::KEYPAIR_RSA, RsaModulus(RsaKey(4096)), {}, false},
        {"SM2 point of 63 bytes", OpenAlg::KEYPAIR_SM2, Bytes(63, 1), {}, false},
        {"SM2 point with its 04 byte", OpenAlg::KEYPAIR_SM2, Bytes(65, 4), {}, false},
        {"exponent 3", OpenAlg::KEYPAIR_RSA, modulus, {0x03}, false},
        {"exponent 65537", OpenAlg::KEYPAIR_RSA, modulus, {0x01, 0x00, 0x01}, true},
        {"exponent 65537 padded", OpenAlg::KEYPAIR_RSA, modulus, {0, 0, 0x01, 0x00, 0x01}, true},
        {"unknown key type", static_cast<OpenAlg::KEYPAIR_TYPE>(3), modulus, {}, false},
    };
    for (const KeyCase& c : keyCases) {
        CPkcs10 req;
        EXPECT_EQ(SetInfo(req, c.type, Subject{"A"}, c.key, c.exponent), c.ok) << c.what;
        // A request has a nonzero length exactly when SetCertRequestInfo accepted it.
        EXPECT_EQ(req.GetBytesLength() > 0, c.ok) << c.what;
    }
    // A country goes out as two PrintableString characters: one with other characters, or of
    // another length, cannot be written.
    const struct {
        const char* country;
        bool ok;
    } countries[] = {{"CN", true},   {"(?", true},    {"C_", false},    {"\xC3\xA9", false},
                     {"C*", false},  {"C", false},    {"CHN", false},   {"CHINA", false},
                     {"C N(-:?)", false}};
    for (const auto& c : countries) {
        CPkcs10 req;
        EXPECT_EQ(SetInfo(req, OpenAlg::KEYPAIR_RSA, Subject{"A", "", "", "", c.country}, modulus),
                  c.ok)
            << c.country;
    }

    CPkcs10 req;
    ASSERT_TRUE(SetInfo(req, OpenAlg::KEYPAIR_RSA, Subject{"A"}, modulus));
    const Bytes info = RequestDer(req);
    // An unknown hash flag is refused by SetSignAlg.
    EXPECT_FALSE(req.SetSignAlg(static_cast<OpenAlg::HASHTYPE>(0x200000)));
    ASSERT_TRUE(req.SetSignAlg(OpenAlg::HASH_SHA1));
    const Bytes shortSig(100, 1);
    // A 100-byte signature for a 1024-bit key, and 63 bytes for SM3, are refused. The request
    // still gives the bare info.
    EXPECT_FALSE(req.SetSignData(OpenAlg::HASH_SHA1, shortSig.data(), 100));
    EXPECT_FALSE(req.SetSignData(OpenAlg::HASH_SM3, shortSig.data(), 63));
    EXPECT_EQ(RequestDer(req), info) << "nothing encoded: the bare info";

    Bytes buf(info.size(), 0xEE);
    // One byte short: GetBytes gives 0 and writes nothing. A request never given info also has
    // length 0.
    EXPECT_EQ(req.GetBytes(buf.data(), static_cast<unsigned int>(info.size() - 1)), 0);
    EXPECT_EQ(buf, Bytes(info.size(), 0xEE));
    CPkcs10 empty;
    EXPECT_EQ(empty.GetBytesLength(), 0);
    EXPECT_EQ(empty.GetBytes(buf.data(), static_cast<unsigned int>(buf.size())), 0);
}

TEST(Pkcs10Writer, Sm2SignatureUsesMinimalIntegers) {
    CPkcs10 req;
    ASSERT_TRUE(SetInfo(req, OpenAlg::KEYPAIR_SM2, Subject{"A"}, Sm2Point(Sm2Key())));
    Bytes rs(64, 0x33);
    rs[0] = 0x00;
    rs[32] = 0xF0;
    ASSERT_TRUE(req.SetSignAlg(OpenAlg::HASH_SM3));
    ASSERT_TRUE(req.SetSignData(OpenAlg::HASH_SM3, rs.data(), 64));
    const Bytes der = RequestDer(req);
    // r drops its leading zero to 31 octets (02 1F). s starts 0xF0 and gains a 00 to 33 (02 21
    // 00). That gives 2+31+2+33 = 68 (30 44), and the BIT STRING 03 47 00 adds the unused-bits
    // octet: 71.
    const Bytes sequence = Cat({FromHex("3044 021F"), Bytes(rs.begin() + 1, rs.begin() + 32),
                                FromHex("022100"), Bytes(rs.begin() + 32, rs.end())});
    EXPECT_TRUE(EndsWith(der, Cat({FromHex("300C 0608 2A811CCF55018375 0500 0347 00"),
                                   sequence})));
    EXPECT_EQ(Cat({{0x30, 0x44}, Bytes(sequence.begin() + 2, sequence.end())}),
              Sm2RsToDer(rs));
}
