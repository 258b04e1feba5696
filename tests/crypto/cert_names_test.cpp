// Certificate names as the bank's text (certificates made with OpenSSL at test time), and the
// DER fields of a certificate object.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "AlgCert.h"
#include "KavroOssl.h"
#include "TestPki.h"
#include "Utf16.h"

using namespace TestPki;

namespace {

// These helpers give a value its ASN.1 string type. Bmp takes its UTF-16BE bytes as they are.
NameEntry P(int nid, const std::string& v) { return {nid, V_ASN1_PRINTABLESTRING, Str(v)}; }
NameEntry U(int nid, const std::string& v) { return {nid, V_ASN1_UTF8STRING, Str(v)}; }
NameEntry Ia5(int nid, const std::string& v) { return {nid, V_ASN1_IA5STRING, Str(v)}; }
NameEntry Bmp(int nid, const Bytes& utf16be) { return {nid, V_ASN1_BMPSTRING, utf16be}; }

struct Texts {
    unsigned int subjectCode, issuerCode;
    std::string subject, issuer;
};

Texts NamesOf(const Bytes& der, unsigned int room = 512) {
    Texts t;
    // The buffer is filled with '#', so any byte the parser writes shows. On success, the reported
    // length leaves out the NUL and equals strlen.
    std::string buf(room, '#');
    unsigned int len = room;
    t.subjectCode = Ossl_ParseCertDN(der.data(), static_cast<unsigned int>(der.size()), &buf[0], &len);
    if (t.subjectCode == 0) {
        EXPECT_EQ(std::strlen(buf.c_str()), len);
        t.subject = buf.substr(0, len);
    }
    // The first call changed both the buffer and the length, so both are reset before the issuer
    // is read.
    buf.assign(room, '#');
    len = room;
    t.issuerCode =
        Ossl_ParseCertIssure(der.data(), static_cast<unsigned int>(der.size()), &buf[0], &len);
    if (t.issuerCode == 0) t.issuer = buf.substr(0, len);
    return t;
}

// The spec has no issuer key, so the certificate is self-signed with the shared 1024-bit RSA key.
// The issuer list sets the name written as the issuer.
Bytes CertWithNames(const std::vector<NameEntry>& subject, const std::vector<NameEntry>& issuer) {
    CertSpec spec;
    spec.subject = subject;
    spec.issuer = issuer;
    return ToDer(MakeCert(RsaKey(1024), spec).get());
}

}  // namespace

// Each case puts the same names in both subject and issuer, so any difference between the two
// parsers shows. Entries come out in certificate order, joined by commas, each behind a lower-case
// tag, except serialNumber, which gets none. A BMP value becomes UTF-8 only in the issuer text.
TEST(CertNames, TextOfSubjectAndIssuer) {
    const Bytes ab = {0x00, 0x41, 0x00, 0x42};
    // U+4E2D U+56FD U+00E9.
    const Bytes wide = {0x4E, 0x2D, 0x56, 0xFD, 0x00, 0xE9};
    struct Case {
        const char* what;
        std::vector<NameEntry> names;
        const char* subject;  // the names as subject
        const char* issuer;   // the names as issuer
    } cases[] = {
        {"country and common name", {P(NID_countryName, "CN"), U(NID_commonName, "Ab")},
         "c=CN,cn=Ab", "c=CN,cn=Ab"},
        {"the usual four",
         {P(NID_countryName, "CN"), U(NID_organizationName, "Bank"),
          U(NID_organizationalUnitName, "Retail"), U(NID_commonName, "Test")},
         "c=CN,o=Bank,ou=Retail,cn=Test", "c=CN,o=Bank,ou=Retail,cn=Test"},
        {"IA5 common name: prefix glued to the next entry",
         {P(NID_countryName, "CN"), Ia5(NID_commonName, "x"), U(NID_organizationName, "Bank")},
         "c=CN,cn=o=Bank", "c=CN,cn=o=Bank"},
        {"email address leaves nothing",
         {P(NID_countryName, "CN"), Ia5(NID_pkcs9_emailAddress, "a@b.cn"), U(NID_commonName, "Ab")},
         "c=CN,cn=Ab", "c=CN,cn=Ab"},
        {"locality, state and an attribute without prefix",
         {U(NID_localityName, "Haidian"), U(NID_stateOrProvinceName, "Beijing"),
          P(NID_serialNumber, "123")},
         "l=Haidian,st=Beijing,123", "l=Haidian,st=Beijing,123"},
        {"other string type", {P(NID_countryName, "CN"), {NID_commonName, V_ASN1_T61STRING, Str("t")}},
         "c=CN,cn=", "c=CN,cn="},
        {"BMP common name", {Bmp(NID_commonName, ab)}, "cn=", "cn=AB"},
        {"BMP beside others", {Bmp(NID_commonName, wide), P(NID_countryName, "CN")}, "cn=c=CN",
         "cn=\xE4\xB8\xAD\xE5\x9B\xBD\xC3\xA9,c=CN"},
        {"empty UTF8 value", {U(NID_commonName, ""), P(NID_countryName, "CN")}, "cn=,c=CN",
         "cn=,c=CN"},
    };
    for (const Case& c : cases) {
        const Texts t = NamesOf(CertWithNames(c.names, c.names));
        EXPECT_EQ(t.subjectCode, 0u) << c.what;
        EXPECT_EQ(t.subject, c.subject) << c.what;
        EXPECT_EQ(t.issuerCode, 0u) << c.what;
        EXPECT_EQ(t.issuer, c.issuer) << c.what;
    }
}

// 128 units of UTF-16 (256 bytes) give 128 'z' characters after "cn=". One unit more (258 bytes)
// is refused with OSSL_E_BAD_ARGUMENT, while the plain subject still parses.
TEST(CertNames, BmpIssuerLimits) {
    Bytes longest;  // 128 units: 256 bytes, the most a value may have
    for (int i = 0; i < 128; ++i) longest.insert(longest.end(), {0x00, 'z'});
    Bytes tooLong = longest;
    tooLong.insert(tooLong.end(), {0x00, 'z'});
    struct Case {
        const char* what;
        Bytes value;
        bool ok;
    } cases[] = {{"256 bytes", longest, true}, {"258 bytes", tooLong, false}};
    for (const Case& c : cases) {
        const Bytes der = CertWithNames({U(NID_commonName, "Subject")}, {Bmp(NID_commonName, c.value)});
        const Texts t = NamesOf(der);
        EXPECT_EQ(t.issuerCode, c.ok ? 0u : OSSL_E_BAD_ARGUMENT) << c.what;
        if (c.ok) {
            EXPECT_EQ(t.issuer, "cn=" + std::string(128, 'z')) << c.what;
        }
        EXPECT_EQ(t.subjectCode, 0u) << c.what;  // the subject is fine
    }
}

// OpenSSL itself refuses certificates whose BMPStrings hold surrogates or an odd byte count, so
// the converter is checked on its own.
TEST(CertNames, Utf16ToUtf8) {
    struct Case {
        Bytes in;
        bool ok;
        const char* out;
    } cases[] = {
        {{0x00, 0x41, 0x00, 0x42}, true, "AB"},
        {{0x00, 0xE9, 0x07, 0xFF, 0x08, 0x00}, true, "\xC3\xA9\xDF\xBF\xE0\xA0\x80"},
        {{0xFF, 0xFD}, true, "\xEF\xBF\xBD"},
        {{0xD8, 0x3D, 0xDE, 0x00}, true, "\xF0\x9F\x98\x80"},
        {{0xDB, 0xFF, 0xDF, 0xFF}, true, "\xF4\x8F\xBF\xBF"},
        {{}, true, ""},
        {{0xD8, 0x3D, 0x00, 0x41}, false, nullptr},
        {{0x00, 0x41, 0xD8, 0x3D}, false, nullptr},
        {{0xDE, 0x00, 0x00, 0x41}, false, nullptr},
        {{0x00, 0x41, 0x00}, false, nullptr},
    };
    for (const Case& c : cases) {
        std::string out;
        // Only successful cases compare the text. For refused input, only the false result is
        // checked.
        EXPECT_EQ(RnbCrypto::Utf16BeToUtf8(c.in.data(), c.in.size(), out), c.ok) << ToHex(c.in);
        if (c.ok) {
            EXPECT_EQ(out, c.out) << ToHex(c.in);
        }
    }
}

TEST(CertNames, RoomAndBadInput) {
    const Bytes der = CertWithNames({P(NID_countryName, "CN"), U(NID_commonName, "Ab")},
                                    {U(NID_commonName, "CA")});
    // Exactly the text and its NUL fits; one byte less does not and writes nothing.
    char text[16];
    std::memset(text, '#', sizeof(text));
    // "c=CN,cn=Ab" is 10 characters, so 11 bytes hold it with its NUL, and the length comes back
    // as 10. With 10 bytes the call is refused, nothing is written, and the length stays 10.
    unsigned int len = 11;
    EXPECT_EQ(Ossl_ParseCertDN(der.data(), static_cast<unsigned int>(der.size()), text, &len), 0u);
    EXPECT_EQ(len, 10u);
    EXPECT_STREQ(text, "c=CN,cn=Ab");
    std::memset(text, '#', sizeof(text));
    len = 10;
    EXPECT_EQ(Ossl_ParseCertDN(der.data(), static_cast<unsigned int>(der.size()), text, &len),
              OSSL_E_BAD_ARGUMENT);
    EXPECT_EQ(text[0], '#');
    EXPECT_EQ(len, 10u);

    len = sizeof(text);
    // A null output buffer is refused, and so is DER that does not parse as a certificate.
    EXPECT_EQ(Ossl_ParseCertDN(der.data(), static_cast<unsigned int>(der.size()), nullptr, &len),
              OSSL_E_BAD_ARGUMENT);
    const Bytes junk = Str("not a certificate");
    EXPECT_EQ(Ossl_ParseCertIssure(junk.data(), static_cast<unsigned int>(junk.size()), text, &len),
              OSSL_E_BAD_ARGUMENT);
    // A name that gives no text at all.
    const Bytes onlyEmail = CertWithNames({Ia5(NID_pkcs9_emailAddress, "a@b.cn")},
                                          {U(NID_commonName, "CA")});
    // A subject holding only an e-mail address gives no text and is refused, while the issuer of
    // the same certificate still parses.
    EXPECT_EQ(NamesOf(onlyEmail).subjectCode, OSSL_E_BAD_ARGUMENT);
    EXPECT_EQ(NamesOf(onlyEmail).issuer, "cn=CA");
}

TEST(CertObjectFields, SerialIssuerAndSubjectAsDer) {
    CertSpec spec;
    // The serial's DER is tag 02, length 0B, the added 00 and the 10 value bytes.
    spec.serial = FromHex("80112233445566778899");  // high bit set: a 00 goes in front
    spec.subject = {U(NID_commonName, "Holder")};
    spec.issuer = {P(NID_countryName, "CN"), U(NID_commonName, "Issuer")};
    X509Ptr cert = MakeCert(RsaKey(1024), spec);
    const Bytes der = ToDer(cert.get());

    unsigned char* serialDer = nullptr;
    // The output pointer starts null, so i2d_ASN1_INTEGER allocates the buffer, which OPENSSL_free
    // releases.
    const int serialLen = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.get()), &serialDer);
    const Bytes serial(serialDer, serialDer + serialLen);
    OPENSSL_free(serialDer);
    EXPECT_EQ(ToHex(serial), "020B0080112233445566778899");

    Kavro::CAlgCert fields(der.data(), static_cast<int>(der.size()));
    ASSERT_TRUE(fields.HasCertificate());
    struct Case {
        int type;
        Bytes expected;
    } cases[] = {{Kavro::CAlgCert::FIELD_SERIAL_NUMBER, serial},
                 {Kavro::CAlgCert::FIELD_ISSUER, ToDer(X509_get_issuer_name(cert.get()))},
                 {Kavro::CAlgCert::FIELD_SUBJECT, ToDer(X509_get_subject_name(cert.get()))}};
    // The object's fields must match OpenSSL's own DER of the serial, issuer and subject. The
    // static GetField over the raw DER must give the same length.
    for (const Case& c : cases) {
        KRW::CBufferT<unsigned char> buffer;
        ASSERT_EQ(fields.GetField(c.type, buffer), 1) << c.type;
        EXPECT_EQ(Bytes(buffer.GetCBuffer(), buffer.GetCBuffer() + buffer.GetLength()), c.expected);
        KRW::CBufferT<unsigned char> again;
        ASSERT_EQ(Kavro::CAlgCert::GetField(der.data(), static_cast<int>(der.size()), c.type, again), 1);
        EXPECT_EQ(again.GetLength(), buffer.GetLength());
    }
    // The buffer starts with 4 bytes. Field types 4 and 0 and an object without a certificate all
    // return 0, and the buffer still holds its 4 bytes afterwards.
    KRW::CBufferT<unsigned char> buffer(Str("keep").data(), 4);
    EXPECT_EQ(fields.GetField(4, buffer), 0);
    EXPECT_EQ(fields.GetField(0, buffer), 0);
    const Bytes junk = Str("junk");
    Kavro::CAlgCert none(junk.data(), 4);
    EXPECT_FALSE(none.HasCertificate());
    EXPECT_EQ(none.GetField(Kavro::CAlgCert::FIELD_SUBJECT, buffer), 0);
    EXPECT_EQ(buffer.GetLength(), 4);
}
