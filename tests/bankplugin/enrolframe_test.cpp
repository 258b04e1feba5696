// The enrolment frame's tables and helpers, in process without a key.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "CertNames.h"
#include "GMUsbKeyCommon.h"
#include "TestPki.h"

#ifdef RNB_WITH_PINPAD_STUB
#include <dlfcn.h>

#include <cstdlib>

#include "PinpadStub.h"
#endif

namespace {

// One frame object, made on first use and shared by every test here that calls Frame(). Fields
// such as m_ulLastError and m_langId therefore carry over from one test to the next, so each check
// of m_ulLastError seeds it first.
CGMUsbKeyCommonEx& Frame() {
  static CGMUsbKeyCommonEx frame;
  return frame;
}

// X_ErrorConvertEX maps a token code to the frame's negative code, and the second check shows it
// also stores the result in m_ulLastError. Zero stays zero. Codes given no value of their own,
// such as 0xE0110001 or 5, fall to -300.
TEST(EnrolFrame, TokenCodesOfLoginAndPinEntry) {
  const struct {
    unsigned int code;
    int converted;
  } rows[] = {{0, 0},
              {0x8010002Eu, -102},
              {0xFFFFFF9Cu, -100},
              {0xE011000Fu, -105},
              {0xE0110010u, -221},
              {0xE0110011u, -201},
              {0xE0110013u, -203},
              {0xE011001Eu, -214},
              {0xE011001Fu, -300},
              {0xE0110001u, -300},
              {0xE0110002u, -300},
              {5, -300}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    // Seeding 12345 before every row shows that the stored value comes from this call and not from
    // the row before.
    Frame().m_ulLastError = 12345;
    EXPECT_EQ(Frame().X_ErrorConvertEX(row.code), row.converted);
    EXPECT_EQ(Frame().m_ulLastError, row.converted);
  }
}

// X_ToKenErrToVKMQ is static and its table differs from X_ErrorConvertEX: 0xE0110001 gives -106
// here but -300 there, 0xE011001E gives -300 here but -214 there, and zero gives -300 here but 0
// there. A change to one table does not carry over to the other.
TEST(EnrolFrame, DeviceParameterAndPkcs11Codes) {
  const struct {
    unsigned int code;
    int converted;
  } token[] = {{0x8010002Eu, -102}, {0xE0110001u, -106}, {0xE0110002u, -302},
               {0xE011000Fu, -105}, {0xE0110010u, -221}, {0xE0110011u, -201},
               {0xE0110015u, -205}, {0xE0110016u, -300}, {0xE011001Eu, -300},
               {0xFFFFFF9Cu, -100}, {0, -300},           {0xE0110004u, -300}};
  for (const auto& row : token) {
    EXPECT_EQ(CGMUsbKeyCommonEx::X_ToKenErrToVKMQ(row.code), row.converted) << row.code;
  }
  // X_ErrorConvert maps small values. A neighbour of a listed value (0x21 beside 0x20) and a
  // token-range code such as 0xE0110002 both end at -300.
  const struct {
    unsigned int value;
    int converted;
  } p11[] = {{0x20, -106}, {0x32, -102}, {0x50, -100}, {0xA4, -221},
             {0, -300},    {0x21, -300}, {0xE0110002u, -300}};
  for (const auto& row : p11) {
    EXPECT_EQ(CGMUsbKeyCommonEx::X_ErrorConvert(row.value), row.converted) << row.value;
  }
}

// ErrorRevert turns a frame code back into its English text, read through GetString. Several codes
// share "Other error." (-200, -206, -214, -300, -400, 0, -1101), and -102 and -103 share one text.
// Texts are compared byte for byte, so every character of them is pinned by this table.
TEST(EnrolFrame, ErrorTexts) {
  const struct {
    int code;
    const char* text;
  } rows[] = {
      {-100, "The operation canceled."},
      {-101, "The system cannot find the file specified."},
      {-102, "There is not any UsbKey."},
      {-103, "There is not any UsbKey."},
      {-104, "It should exist only one UsbKey."},
      {-105, "An internal consistency timer has expired."},
      {-106, "The parameter is error."},
      {-201, "The Pin verifed error,remain time 1."},
      {-203, "The Pin verifed error,remain time 3."},
      {-205, "The Pin verifed error,remain time 5."},
      {-206, "Other error."},
      {-214, "Other error."},
      {-200, "Other error."},
      {-221, "The UsbKey is locked."},
      {-300, "Other error."},
      {-302, "Read data error."},
      {-333, "The process isnot firefox."},
      {-351, "The error occurred when exporting public key."},
      {-352, "The error occurred when writing objects."},
      {-353, "Do not write cert again."},
      {-359, "Did not get the random!"},
      {-400, "Other error."},
      {-403, "The error occurred when Generating keypair."},
      {-404, "The error occurred when creating pkcs10."},
      {-405, "The certificate does not exist."},
      {-407, "The error occurred when parsing the PKCS#7 pacage."},
      {-408, "The error occurred when writing certificate to usbkey."},
      {-409, "The error occurred when construting PKCS#7 package."},
      {-410, "The error occurred when verify PKCS#7 package."},
      {-411, "Funtion is not supported."},
      {-412, "The error occurred when import pairkey to usbkey."},
      {-413, "The error occurred when import pairkey(key attr err) to usbkey."},
      {0, "Other error."},
      {-1101, "Other error."},
  };
  for (const auto& row : rows) {
    EXPECT_STREQ(ErrorRevert(row.code).GetString(), row.text) << row.code;
  }
}

// X_GetOssl_HashType maps a hash flag to a type number. Zero and 0x200000, a flag not in the
// table, both give 3, the same as 0x20000.
TEST(EnrolFrame, HashFlagsAndNames) {
  const struct {
    unsigned int flag;
    int type;
  } flags[] = {{0x10000, 2}, {0x20000, 3}, {0x40000, 4}, {0x80000, 5},
               {0x100000, 6}, {0x400000, 8}, {0, 3},      {0x200000, 3}};
  for (const auto& row : flags) {
    EXPECT_EQ(CGMUsbKeyCommonEx::X_GetOssl_HashType(row.flag), row.type) << row.flag;
  }
  // X_GetHashType returns the hash flag for a name and writes that hash's digest length. Names
  // must match whole but case is ignored ("Md5", "sha384"), so "SHA" and "SHA2560" are refused. An
  // empty name chooses by algorithm: 1 gives 0x20000 with 20 bytes, 2 gives 0x400000 with 32. A
  // refusal returns 0 and writes no length.
  const struct {
    const char* name;
    unsigned int algorithm;
    unsigned int flag;
    unsigned int length;
  } names[] = {{"SM3", 1, 0x400000, 32},    {"sha1", 2, 0x20000, 20},
               {"Md5", 1, 0x10000, 16},     {"SHA256", 1, 0x40000, 32},
               {"sha384", 1, 0x80000, 48},  {"SHA512", 1, 0x100000, 64},
               {"", 1, 0x20000, 20},        {"", 2, 0x400000, 32},
               {"", 3, 0, 77},              {"SHA", 1, 0, 77},
               {"SHA2560", 1, 0, 77}};
  for (const auto& row : names) {
    SCOPED_TRACE(row.name);
    // 77 is no digest length, so the rows that expect 77 prove that the length was left unwritten.
    unsigned int length = 77;
    EXPECT_EQ(CGMUsbKeyCommonEx::X_GetHashType(KRW::CString(row.name), row.algorithm, &length),
              row.flag);
    EXPECT_EQ(length, row.length);
  }
}

// X_ConstrctDerPubkey writes a head chosen by key length, then the key bytes, then a fixed tail
// for the rows marked exponent. 128 and 256 bytes each get their own head. 64 bytes get a one-byte
// head and no tail. Any other length, such as 96, gets the key and the tail with no head, so 96
// bytes give 101.
TEST(EnrolFrame, PublicKeyEncodings) {
  const struct {
    unsigned int keyLength;
    std::vector<unsigned char> head;
    bool exponent;
  } rows[] = {{128, {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00}, true},
              {256, {0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00}, true},
              {64, {0x04}, false},
              {96, {}, true}};
  const std::vector<unsigned char> tail = {0x02, 0x03, 0x01, 0x00, 0x01};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.keyLength);
    std::vector<unsigned char> key(row.keyLength);
    // Key bytes run 1, 2, 3, … so that a shifted or cut copy cannot compare equal.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i + 1);
    // The 20 spare bytes cover the longest head (9) plus the tail (5). They start as 0xEE so that
    // any write past outLength shows.
    std::vector<unsigned char> out(row.keyLength + 20, 0xEE);
    unsigned int outLength = 0;
    CGMUsbKeyCommonEx::X_ConstrctDerPubkey(key.data(), row.keyLength, out.data(), &outLength);
    std::vector<unsigned char> expected = row.head;
    expected.insert(expected.end(), key.begin(), key.end());
    if (row.exponent) expected.insert(expected.end(), tail.begin(), tail.end());
    ASSERT_EQ(outLength, expected.size());
    EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + outLength), expected);
    EXPECT_EQ(out[outLength], 0xEE);
  }
}

TEST(EnrolFrame, ContainerNames) {
  // GetContainerName returns a pointer into one buffer that each call overwrites. So `first`, read
  // after the second call, already holds b's text, and a caller must copy a name before calling
  // again.
  char* first = CGMUsbKeyCommonEx::GetContainerName();
  const std::string a = first;
  const std::string b = CGMUsbKeyCommonEx::GetContainerName();
  // Two calls in a row must give different names.
  EXPECT_NE(a, b);
  EXPECT_EQ(std::string(first), b) << "one buffer, overwritten by the next call";
  for (const std::string& name : {a, b}) {
    // Every name is 20 characters, with braces at 0 and 19 and hyphens at 9 and 14. Only the
    // sampled positions are checked: upper-case hex at 1, 5, 8, 10 and 13, and lower-case hex at
    // 15 to 18.
    ASSERT_EQ(name.size(), 20u) << name;
    EXPECT_EQ(name[0], '{');
    EXPECT_EQ(name[9], '-');
    EXPECT_EQ(name[14], '-');
    EXPECT_EQ(name[19], '}');
    for (std::size_t i : {1u, 5u, 8u, 10u, 13u}) {
      EXPECT_NE(std::strchr("0123456789ABCDEF", name[i]), nullptr) << name;
    }
    for (std::size_t i = 15; i < 19; ++i) {
      EXPECT_NE(std::strchr("0123456789abcdef", name[i]), nullptr) << name;
    }
  }
}

// StrCmpNoCase compares a CString with a C string, ignoring case. Only the sign is pinned, apart
// from one value checked below. With an equal prefix the longer text is greater ("SHA2560" >
// "sha256", "sha" < "SHA256").
TEST(EnrolFrame, CaseInsensitiveComparison) {
  const struct {
    const char* text;
    const char* other;
    int sign;
  } rows[] = {{"sha256", "SHA256", 0}, {"", "", 0},         {"SHA2560", "sha256", 1},
              {"sha", "SHA256", -1},   {"SHB", "sha", 1},   {"abc", "ABD", -1}};
  for (const auto& row : rows) {
    const int r = StrCmpNoCase(KRW::CString(row.text), row.other);
    EXPECT_EQ((r > 0) - (r < 0), row.sign) << row.text << " " << row.other;
  }
  // Here the value itself is pinned: "b" against "A" gives 1, the distance between the letters
  // once case is ignored.
  EXPECT_EQ(StrCmpNoCase(KRW::CString("b"), "A"), 'B' - 'A');
  KRW::CString text("CN=a, O=b, OU=c");
  // stringReplace edits the CString in place, replacing each ", " with ",".
  stringReplace(text, ", ", ",");
  EXPECT_STREQ(text.GetString(), "CN=a,O=b,OU=c");
}

// AddEnter cuts the text into lines of 64 and puts '\n' after each full line only. It returns the
// size the result needs, NUL included. For 130 characters that is 64 + 1 + 64 + 1 + 2 = 132
// characters, so it returns 133; for 128 it returns 131, and for 0 it returns 1.
TEST(EnrolFrame, LinesOf64) {
  for (std::size_t length : {0u, 1u, 63u, 64u, 65u, 128u, 130u}) {
    SCOPED_TRACE(length);
    std::string source;
    for (std::size_t i = 0; i < length; ++i) source += static_cast<char>('A' + i % 26);
    std::string expected;
    for (std::size_t i = 0; i < length; i += 64) {
      const std::string line = source.substr(i, 64);
      expected += line;
      if (line.size() == 64) expected += '\n';
    }
    // Eight spare '#' bytes show whether AddEnter writes past its result.
    std::vector<char> out(expected.size() + 8, '#');
    EXPECT_EQ(AddEnter(source.c_str(), out.data(), static_cast<int>(out.size())),
              static_cast<int>(expected.size() + 1));
    EXPECT_EQ(std::string(out.data()), expected);
    std::vector<char> back(length + 8, '#');
    // RemoveEnter must give back the source exactly for every length tried.
    RemoveEnter(out.data(), back.data());
    EXPECT_EQ(std::string(back.data()), source);
  }
  // A room too small for the text keeps to the room and still ends the text.
  const std::string source(130, 'x');
  std::vector<char> out(70, '#');
  // With room 66 the return is still 133, the full need, while only the first line and a NUL are
  // written. A caller compares the return with the room to see that the result was cut.
  EXPECT_EQ(AddEnter(source.c_str(), out.data(), 66), 133);
  EXPECT_EQ(std::string(out.data()), std::string(64, 'x') + "\n");
  EXPECT_EQ(out[66], '#');
  // The Base64 form with a final line feed keeps it; a full final line loses its separator.
  std::vector<char> back(200, '#');
  RemoveEnter((std::string(64, 'a') + "\n" + "bb\n").c_str(), back.data());
  EXPECT_EQ(std::string(back.data()), std::string(64, 'a') + "bb\n");
  RemoveEnter((std::string(64, 'a') + "\n").c_str(), back.data());
  EXPECT_EQ(std::string(back.data()), std::string(64, 'a'));
}

std::string Base64(const TestPki::Bytes& der) {
  // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL, and returns the count
  // without the NUL; the resize drops that NUL. A 4-byte input needs 9 bytes and gives 8
  // characters.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), der.data(),
                                static_cast<int>(der.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The certificate with its key's algorithm changed to one nobody knows (rsaEncryption's last
// arc 1 made 99): the key field's bytes stay an RSA key's.
TestPki::Bytes UnknownKeyAlgorithm(TestPki::Bytes der) {
  // The encoded object identifier is 11 bytes long, so at[10] is its last byte. Only its first
  // occurrence in the certificate is changed.
  const TestPki::Bytes rsa = TestPki::FromHex("06092A864886F70D010101");
  const auto at = std::search(der.begin(), der.end(), rsa.begin(), rsa.end());
  // If the identifier is not found, the test fails but the input is returned unchanged.
  EXPECT_NE(at, der.end());
  if (at != der.end()) at[10] = 0x63;
  return der;
}

// The certificate text of WritePKCS7, a certificate or a PKCS#7 with its CA: what is written is
// the certificate, matched to a key pair by the key OpenSSL reads from it; a certificate whose
// key OpenSSL cannot read is refused alone or inside a PKCS#7.
TEST(EnrolCertText, TheKeyIsTheCertificatesOwn) {
  using namespace TestPki;
  CertSpec caSpec;
  caSpec.cn = "Test CA";
  caSpec.ca = true;
  const X509Ptr ca = MakeCert(RsaKey(2048), caSpec);
  CertSpec leafSpec;
  leafSpec.cn = "Alice";
  leafSpec.issuerKey = RsaKey(2048);
  leafSpec.issuerCert = ca.get();
  // The leaf names ca as issuer and a separate RsaKey(2048) call as issuer key; its own key comes
  // from RsaKey(1024).
  const X509Ptr leaf = MakeCert(RsaKey(1024), leafSpec);
  const Bytes leafDer = ToDer(leaf.get());
  const Bytes odd = UnknownKeyAlgorithm(leafDer);
  // The altered certificate must still parse, because the last PKCS#7 row is built from the parsed
  // object.
  const X509Ptr oddLeaf = FromDer(odd);
  ASSERT_TRUE(oddLeaf);
  const struct {
    const char* what;
    Bytes der;
    int code;
  } rows[] = {
      {"certificate", leafDer, 0},
      {"PKCS#7 with its CA", P7Bundle({ca.get(), leaf.get()}), 0},
      {"certificate whose key nobody reads", odd, RNB_ENROL_PARSE_PKCS7},
      {"PKCS#7 of that certificate", P7Bundle({ca.get(), oddLeaf.get()}), RNB_ENROL_PARSE_PKCS7},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string lines;
    // X_WriteP7_Lines must turn every row's Base64 into the line form, altered or not; the refusal
    // comes only from X_WriteP7_DecodeCert.
    ASSERT_EQ(CGMUsbKeyCommonEx::X_WriteP7_Lines(Base64(row.der), lines), 0);
    std::vector<unsigned char> cert, key;
    EXPECT_EQ(CGMUsbKeyCommonEx::X_WriteP7_DecodeCert(lines, cert, key), row.code);
    // Refused rows have no certificate or key to compare.
    if (row.code != 0) continue;
    EXPECT_EQ(cert, leafDer);
    // The key output is the leaf's RSA modulus, not the whole public key. This check relies on
    // RsaKey(1024) giving the same key it gave when the leaf was made.
    EXPECT_EQ(key, RsaModulus(RsaKey(1024)));
  }
}

}  // namespace

namespace {

// The subject items of an encoding as "tag:value" texts.
std::vector<std::string> Items(const _CN_DATA& subject) {
  // The encoding is a run of items, each a tag byte, a length byte and that many value bytes. The
  // walk stops once fewer than two bytes are left, and the tag is printed in decimal, so CN=a
  // shows as "3:a".
  std::vector<std::string> items;
  for (unsigned int at = 0; at + 2 <= subject.length;) {
    const unsigned int n = subject.data[at + 1];
    items.push_back(std::to_string(subject.data[at]) + ":" +
                    std::string(reinterpret_cast<const char*>(subject.data) + at + 2, n));
    at += 2 + n;
  }
  return items;
}

// X_P10_ParseCount splits on "||", returns how many records it saw and fills at most three; the
// third takes the rest, separators included ("a||b||c||d" counts 4, with third "c||d"). A single
// '|' does not split, and a "||" right after a separator stays text ("a||||c" gives "a" and
// "||c"). A trailing "||" counts as an empty record.
TEST(EnrolRequest, RecordSplitting) {
  const struct {
    std::string text;
    int count;
    std::vector<std::string> records;
  } rows[] = {{"a|b", 1, {"a|b", "", ""}},
              {"a||b", 2, {"a", "b", ""}},
              {"a||b||c", 3, {"a", "b", "c"}},
              {"a||||c", 2, {"a", "||c", ""}},
              {"a|||||c", 3, {"a", "|", "c"}},
              {"a||b||c||d", 4, {"a", "b", "c||d"}},
              {"a||", 2, {"a", "", ""}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::string records[3];
    EXPECT_EQ(CGMUsbKeyCommonEx::X_P10_ParseCount(row.text, records), row.count);
    // Only as many records as were counted, up to three, are compared.
    for (int i = 0; i < (row.count > 3 ? 3 : row.count); ++i) EXPECT_EQ(records[i], row.records[i]);
  }
}

// X_ParseP10Info reads "DN|key|hash|type". On success it writes the hash flag, the key bits (256
// for SM2), an output type and the subject items; input types 1, 2 and 3 give 3, 4 and 5. The DN
// must begin CN, OU, O with upper-case names. Type 1 refuses C, and types 2 and 3 need T, O and C.
// Key and hash names ignore case but need a size, and SM2 goes only with SM3. A 255-byte value
// passes but 256 fails. Each failure gives -106.
TEST(EnrolRequest, RecordParsing) {
  const std::string v255(255, 'v');
  const std::string v256(256, 'v');
  const struct {
    std::string record;
    int code;
    unsigned int hash, bits, type;
    std::vector<std::string> items;
  } rows[] = {
      {"CN=a,OU=b,O=c|RSA2048|SHA256|1", 0, 0x40000, 2048, 3, {"3:a", "11:b", "10:c"}},
      {"CN=a,OU=b,O=c|rsa1024|sha1|1", 0, 0x20000, 1024, 3, {"3:a", "11:b", "10:c"}},
      {"CN=a,OU=b,O=c|Sm2|sm3|1", 0, 0x400000, 256, 3, {"3:a", "11:b", "10:c"}},
      {"CN=a,OU=b,O=c|RSA2048|MD5|1", 0, 0x10000, 2048, 3, {"3:a", "11:b", "10:c"}},
      {"CN=a,OU=b,O=c|RSA2048|SHA384|1", 0, 0x80000, 2048, 3, {"3:a", "11:b", "10:c"}},
      {"CN=a,OU=b,O=c|RSA2048|SHA512|1", 0, 0x100000, 2048, 3, {"3:a", "11:b", "10:c"}},
      // O or C last, or empty before a ",": to the end of the DN.
      {"CN=a,OU=b,O=c d|RSA2048|SHA256|1", 0, 0x40000, 2048, 3, {"3:a", "11:b", "10:c d"}},
      {"CN=a,OU=b,O=,X=y|RSA2048|SHA256|1", 0, 0x40000, 2048, 3,
       {"3:a", "11:b", "10:,X=y"}},
      {"CN=a,OU=b,T=s,O=c,C=CN|RSA2048|SHA256|2", 0, 0x40000, 2048, 4,
       {"3:a", "11:b", "12:s", "10:c", "6:CN"}},
      {"CN=a,OU=b,T=eX,O=c,C=CN|RSA2048|SHA256|3", 0, 0x40000, 2048, 5,
       {"3:a", "11:b", "12:eX", "10:c", "6:CN"}},
      // The first "T=" counts, also inside ST=.
      {"CN=a,OU=b,ST=S,T=x,O=c,C=CN|RSA2048|SHA256|2", 0, 0x40000, 2048, 4,
       {"3:a", "11:b", "12:S", "10:c", "6:CN"}},
      // T last counts as absent.
      {"CN=a,OU=b,O=c,T=S|RSA2048|SHA256|1", 0, 0x40000, 2048, 3, {"3:a", "11:b", "10:c"}},
      {"CN=" + v255 + ",OU=b,O=c|RSA2048|SHA256|1", 0, 0x40000, 2048, 3,
       {"3:" + v255, "11:b", "10:c"}},
      {"CN=a,OU=b,O=c,T=S|RSA2048|SHA256|2", -106, 0, 0, 0, {}},
      {"CN=a,OU=b,O=c|RSA2048|SHA256|2", -106, 0, 0, 0, {}},
      {"CN=a,OU=b,T=S,O=c|RSA2048|SHA256|2", -106, 0, 0, 0, {}},
      {"CN=a,OU=b,T=Ex,O=c,C=CN|RSA2048|SHA256|2", -106, 0, 0, 0, {}},
      {"CN=a,OU=b,T=S,O=c,C=CN|RSA2048|SHA256|3", -106, 0, 0, 0, {}},
      {"CN=a,OU=b,O=c,C=CN|RSA2048|SHA256|1", -106, 0, 0, 0, {}},
      {"OU=b,O=c,CN=a|RSA2048|SHA256|1", -106, 0, 0, 0, {}},
      {"CN=a,O=c,OU=b|RSA2048|SHA256|1", -106, 0, 0, 0, {}},
      {"cn=a,OU=b,O=c|RSA2048|SHA256|1", -106, 0, 0, 0, {}},
      {"CN=a,OU=b,O=c|RSA|SHA256|1", -106, 0, 0, 0, {}},
      {"CN=a,OU=b,O=c|RSA2048|SHA2|1", -106, 0, 0, 0, {}},
      {"CN=a,OU=b,O=c|RSA2048|SHA256|01", -106, 0, 0, 0, {}},
      {"CN=a,OU=b,O=c|RSA2048|SHA256", -106, 0, 0, 0, {}},
      {"CN=a,OU=b,O=c|RSA2048|SM3|1", -106, 0, 0, 0, {}},
      {"CN=a,OU=b,O=c|SM2|SHA256|1", -106, 0, 0, 0, {}},
      {"CN=" + v256 + ",OU=b,O=c|RSA2048|SHA256|1", -106, 0, 0, 0, {}},
      {"CN=" + v255 + ",OU=" + v255 + ",T=S,O=" + v255 + ",C=" + v255 + "|RSA2048|SHA256|2",
       -106, 0, 0, 0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record.substr(0, 60));
    // Zeroed so that Items finds no items when nothing is written.
    _CN_DATA subject{};
    unsigned int hash = 0, bits = 0, type = 0;
    EXPECT_EQ(CGMUsbKeyCommonEx::X_ParseP10Info(row.record, &subject, &hash, &bits, &type),
              row.code);
    // The fields of failed rows are not checked.
    if (row.code != 0) continue;
    EXPECT_EQ(hash, row.hash);
    EXPECT_EQ(bits, row.bits);
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(Items(subject), row.items);
  }
}

}  // namespace

#ifdef RNB_WITH_PINPAD_STUB
namespace {

// PIN entry in this process: the block the PIN pad library receives, byte for byte where the
// frame sets it, the language, and the library's result mapped as the login's.
TEST(EnrolFrame, PinEntryBlock) {
  // The stub library's path comes from the environment; when it is unset the test fails rather
  // than being skipped.
  const char* path = std::getenv("RNB_PINPAD_STUB");
  ASSERT_NE(path, nullptr);
  void* library = ::dlopen(path, RTLD_NOW);
  ASSERT_NE(library, nullptr) << ::dlerror();
  // PinpadStub_Read copies out the last block and language the stub received, and
  // PinpadStub_Configure sets the result it returns to the next request.
  auto read = reinterpret_cast<PFN_PinpadStub_Read>(::dlsym(library, "PinpadStub_Read"));
  auto configure =
      reinterpret_cast<PFN_PinpadStub_Configure>(::dlsym(library, "PinpadStub_Configure"));
  ASSERT_TRUE(read != nullptr && configure != nullptr);
  _S_DEV_CONFIG record{};
  // The tries-left value 6 must reappear in the block at offset 171.
  record.userPin.bTriesLeft = 6;
  // The language is set on the shared frame, so it stays set for any later test that uses Frame().
  Frame().m_langId = 0x0804;
  const struct {
    unsigned int result;
    int code;
  } rows[] = {{0, 0}, {0xE0110013u, -203}, {0xFFFFFF9Cu, -100}, {0xE0110010u, -221},
              {0xE011FFFFu, -300}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.result);
    configure(0, 0, row.result);
    Frame().m_ulLastError = 55;
    // X_InputPasswd maps the library's result the way the login table does (0xE0110013 to -203, an
    // unknown code to -300). Unlike X_ErrorConvertEX, it leaves m_ulLastError at the seeded 55.
    EXPECT_EQ(Frame().X_InputPasswd(0, 0x10002, &record), row.code);
    EXPECT_EQ(Frame().m_ulLastError, 55);
    PinpadStubRecord r;
    read(&r);
    std::uint32_t word;
    // Words are read with memcpy because offsets such as 33 and 29 are not aligned. They compare
    // in host byte order, and the 0x10002 passed to X_InputPasswd shows up at 33.
    std::memcpy(&word, r.block + 33, 4);
    EXPECT_EQ(word, 0x10002u);
    std::memcpy(&word, r.block + 29, 4);
    EXPECT_EQ(word, 2u);
    std::memcpy(&word, r.block + 24, 4);
    EXPECT_EQ(word, 0x100001u);
    std::memcpy(&word, r.block + 16, 4);
    // Only bit 0x2 of this word is pinned; the other bits are free.
    EXPECT_EQ(word & 0x2u, 0x2u);
    EXPECT_EQ(r.block[37], 8);
    EXPECT_EQ(r.block[38], 8);
    EXPECT_EQ(r.block[171], 6);
    EXPECT_EQ(r.block[12], 32);
    EXPECT_EQ(r.block[13], 28);
    EXPECT_EQ(r.languageCode, 0x0804u);
  }
  ::dlclose(library);
}

}  // namespace
#endif

namespace {

// A list entry of a key pair: the container name in the first text, the certificate's subject
// text, the four bytes and copies of certificate and public key.
TEST(EnrolFrame, ListEntry) {
  TestPki::CertSpec spec;
  spec.cn = "Alice";
  const TestPki::Bytes der = TestPki::ToDer(TestPki::MakeCert(TestPki::RsaKey(2048), spec).get());
  const unsigned char key[] = {1, 2, 3, 4, 5};
  CRegCertDataList list(10);
  Frame().m_ulLastError = 9;
  // X_PackageListData copies the container text, the four bytes, the public key and the
  // certificate into one new list entry. It also sets m_ulLastError to 0, replacing the seeded 9.
  EXPECT_EQ(Frame().X_PackageListData("{0000-0001}", 3, 1, 2, 4, key, sizeof(key), der.data(),
                                      static_cast<unsigned int>(der.size()), list),
            0);
  EXPECT_EQ(Frame().m_ulLastError, 0);
  ASSERT_EQ(list.GetCount(), 1u);
  KRW::POSITION pos = list.GetHeadPosition();
  const _ST_REG_CERTDATA* e = list.GetNext(pos);
  EXPECT_STREQ(e->pszSerial, "{0000-0001}");
  // The subject text uses lower-case names and includes c=CN, even though the spec sets only cn.
  EXPECT_STREQ(e->pszSubject, "c=CN,cn=Alice");
  EXPECT_EQ(e->bKeyId, 3);
  EXPECT_EQ(e->bAlgorithm, 1);
  EXPECT_EQ(e->bKeySpec, 2);
  EXPECT_EQ(e->bKeyPairType, 4);
  EXPECT_EQ(TestPki::Bytes(e->pbCert, e->pbCert + e->dwCertLen), der);
  EXPECT_EQ(TestPki::Bytes(e->pbPubKey, e->pbPubKey + e->dwPubKeyLen),
            TestPki::Bytes(key, key + sizeof(key)));
  // The first text goes to pszSerial, and the container field stays null.
  EXPECT_EQ(e->pszContainer, nullptr);
  BankApi::FreeListData(list);
}

}  // namespace
