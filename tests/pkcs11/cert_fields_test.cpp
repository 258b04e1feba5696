// Certificate fields against OpenSSL's own encodings, for certificates made by OpenSSL; the DER
// element reader's bounds.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "CertFields.h"
#include "TestPki.h"

namespace {

using Bytes = std::vector<unsigned char>;
using X509CERT_PARSE::g_X509CertParse;

// A null output pointer makes OpenSSL allocate the encoding, which is copied out and freed; a
// length of zero or less gives an empty vector.
template <typename T>
Bytes I2d(int (*i2d)(const T*, unsigned char**), const T* v) {
  unsigned char* der = nullptr;
  const int n = i2d(v, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// The six records of a certificate as OpenSSL encodes its parts.
std::vector<Bytes> Expected(X509* x) {
  // The order is the one GetCertFields must write: issuer, serial INTEGER, subject, serial
  // content, SubjectPublicKeyInfo, then notBefore and notAfter joined.
  const Bytes sn = I2d(i2d_ASN1_INTEGER, static_cast<const ASN1_INTEGER*>(X509_get0_serialNumber(x)));
  // Header size of the INTEGER: 2, plus the extra length bytes in long form. The 20-byte 0x9C
  // serial encodes as 02 15 00 9C ..., so head is 2 and the content record keeps 21 bytes, leading
  // 00 included.
  const std::size_t head = sn[1] & 0x80 ? 2 + (sn[1] & 0x7F) : 2;
  Bytes validity = I2d(i2d_ASN1_TIME, X509_get0_notBefore(x));
  const Bytes after = I2d(i2d_ASN1_TIME, X509_get0_notAfter(x));
  validity.insert(validity.end(), after.begin(), after.end());
  return {TestPki::ToDer(X509_get_issuer_name(x)), sn, TestPki::ToDer(X509_get_subject_name(x)),
          Bytes(sn.begin() + head, sn.end()),
          I2d(i2d_X509_PUBKEY, static_cast<const X509_PUBKEY*>(X509_get_X509_PUBKEY(x))),
          validity};
}

// Each record is a 4-byte length in host byte order, then that many bytes; a 13-byte record takes
// 17 bytes and the next length is read at offset 17. Reading stops when fewer than 4 bytes remain
// before len.
std::vector<Bytes> Records(const Bytes& area, std::size_t len) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at + 4 <= len;) {
    std::uint32_t n = 0;
    std::memcpy(&n, &area[at], 4);
    out.emplace_back(area.begin() + at + 4, area.begin() + at + 4 + n);
    at += 4 + n;
  }
  return out;
}

struct Made {
  std::string what;
  TestPki::X509Ptr cert;
};

std::vector<Made> Certificates() {
  std::vector<Made> out;
  TestPki::CertSpec plain;
  out.push_back({"RSA-1024 v3", TestPki::MakeCert(TestPki::RsaKey(1024), plain)});
  TestPki::CertSpec bigSerial;
  bigSerial.serial = Bytes(20, 0x9C);  // a leading 1 bit: the INTEGER gets a 00 byte
  out.push_back({"RSA-2048 long serial", TestPki::MakeCert(TestPki::RsaKey(2048), bigSerial)});
  out.push_back({"SM2", TestPki::MakeCert(TestPki::Sm2Key(), plain)});
  TestPki::CertSpec longName;
  longName.cn = std::string(300, 'N');  // names with two-byte lengths
  out.push_back({"long names", TestPki::MakeCert(TestPki::RsaKey(1024), longName)});
  // Version 1: no [0] element before the serial number.
  TestPki::X509Ptr v1 = TestPki::MakeCert(TestPki::RsaKey(1024), plain);
  // Version value 0 is v1, which drops the version element; signing again re-encodes the changed
  // fields.
  X509_set_version(v1.get(), 0);
  X509_sign(v1.get(), TestPki::RsaKey(1024), EVP_sha256());
  out.push_back({"version 1", std::move(v1)});
  return out;
}

TEST(CertFields, SixRecordsEqualOpenSslsEncodings) {
  for (Made& m : Certificates()) {
    const Bytes der = TestPki::ToDer(m.cert.get());
    if (m.what == "version 1") {
      // With 30 82 headers on both the certificate and its TBS, the first TBS element sits at 4 +
      // 2 + 2 = 8, where a v3 certificate has A0.
      ASSERT_NE(der[4 + (der[5] & 0x80 ? (der[5] & 0x7F) : 0) + 2], 0xA0) << "no [0] version";
    }
    Bytes area(4096, 0);
    std::size_t written = 0;
    ASSERT_EQ(g_X509CertParse.GetCertFields(der.data(), der.size(), area.data(), area.size(),
                                            &written),
              0)
        << m.what;
    EXPECT_EQ(Records(area, written), Expected(m.cert.get())) << m.what;
    // Too little room: nothing written.
    Bytes small(written - 1, 0xEE);
    EXPECT_EQ(g_X509CertParse.GetCertFields(der.data(), der.size(), small.data(), small.size()),
              -1);
    EXPECT_EQ(small, Bytes(written - 1, 0xEE)) << m.what;
  }
}

// Truncations, a well-formed SEQUENCE holding only INTEGER 5, and a null pointer must all fail
// without touching the area.
TEST(CertFields, NoFieldsForWhatDoesNotParse) {
  const Bytes der = TestPki::ToDer(Certificates()[0].cert.get());
  Bytes area(4096, 0xEE);
  for (std::size_t cut : {std::size_t{1}, std::size_t{4}, der.size() / 2, der.size() - 1}) {
    EXPECT_EQ(g_X509CertParse.GetCertFields(der.data(), cut, area.data(), area.size()), -1)
        << cut;
  }
  const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x05};
  EXPECT_EQ(g_X509CertParse.GetCertFields(junk.data(), junk.size(), area.data(), area.size()), -1);
  EXPECT_EQ(g_X509CertParse.GetCertFields(nullptr, 10, area.data(), area.size()), -1);
  EXPECT_EQ(area, Bytes(4096, 0xEE));
}

TEST(CertFields, DerElementsWithinTheirBuffer) {
  const struct {
    const char* what;
    Bytes der;
    std::size_t length;  // 0: the whole buffer
    bool includeTag;
    bool found;
    std::size_t dataLength;
    std::size_t offset;  // of the result from the buffer
  } cases[] = {
      {"short form", {0x02, 0x01, 0x05}, 0, false, true, 1, 2},
      {"short form with tag", {0x02, 0x01, 0x05}, 0, true, true, 3, 0},
      {"two length bytes", [] { Bytes b = {0x30, 0x82, 0x01, 0x00}; b.resize(4 + 256); return b; }(),
       0, false, true, 256, 4},
      {"content past the end", {0x30, 0x05, 0x01, 0x02}, 0, false, false, 2, 0},
      {"length bytes past the end", {0x30, 0x82, 0x01}, 0, false, false, 0, 0},
      {"tag 0", {0x00, 0x00}, 0, false, false, 0, 0},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, 0, false, false, 0, 0},
      {"one byte", {0x30}, 0, false, false, 0, 0},
      {"length within a shorter bound", {0x04, 0x03, 1, 2, 3}, 4, false, false, 2, 0},
  };
  for (const auto& c : cases) {
    std::size_t dataLength = 0;
    // No case has tag 0xFF, so the check below shows the tag was written whenever the bound is at
    // least 2, failing cases included.
    unsigned char tag = 0xFF;
    // The last case bounds 5 bytes at 4, leaving 2 after the 04 03 header, fewer than its length
    // asks.
    const std::size_t length = c.length != 0 ? c.length : c.der.size();
    const unsigned char* p =
        g_X509CertParse.DerDataStart(c.der.data(), length, &dataLength, c.includeTag, &tag);
    EXPECT_EQ(p != nullptr, c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(static_cast<std::size_t>(p - c.der.data()), c.offset) << c.what;
      EXPECT_EQ(dataLength, c.dataLength) << c.what;
    } else if (c.dataLength != 0) {
      EXPECT_EQ(dataLength, c.dataLength) << c.what << ": the bytes left after the header";
    }
    if (length >= 2) {
      EXPECT_EQ(tag, c.der[0]) << c.what;
    }
  }
}

}  // namespace
