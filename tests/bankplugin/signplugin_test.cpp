// The signing facade in process, without a key: its subject-name form (prefixes, string types,
// BMPString through the current locale, the room), the hash tables, the hexadecimal text and
// versions, the stored text, and the inputs refused before any library or key is asked.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "KavroToken.h"
#include "SignPlugin.h"
#include "TestPki.h"

using namespace TestPki;

namespace {

// P tags a subject entry as PrintableString and U tags it as UTF8String. As takes the string type
// explicitly, so a row can use BMPString, IA5String or T61String.
NameEntry P(int nid, const std::string& v) { return {nid, V_ASN1_PRINTABLESTRING, Str(v)}; }
NameEntry U(int nid, const std::string& v) { return {nid, V_ASN1_UTF8STRING, Str(v)}; }
NameEntry As(int type, int nid, const Bytes& v) { return {nid, type, v}; }

// Only the subject is set on the spec. The certificate comes back as DER bytes, so Parse can hand
// the facade the raw encoding it receives in real use.
Bytes CertDer(const std::vector<NameEntry>& subject) {
  CertSpec spec;
  spec.subject = subject;
  return ToDer(MakeCert(RsaKey(1024), spec).get());
}

struct Parsed {
  long code;
  int length;
  std::string text;
};
// The area is room + 8 bytes, all set to '#'. The spare bytes past the room leave space for the
// byte after the text to be read back. On success the byte at index length is copied too, so a
// test can see whether a terminator sits there. On failure only the first byte is kept, and it
// stays '#' when nothing was written.
Parsed Parse(Bytes der, int room = 256) {
  CSignPlugin facade;
  // A room of zero or less still gets 1 + 8 bytes, so out.data() is never null even though length
  // is passed as the room itself.
  std::vector<char> out(static_cast<std::size_t>(room > 0 ? room : 1) + 8, '#');
  int length = room;
  const long code = facade.Ossl_ParseCertDN(der.data(), static_cast<int>(der.size()), out.data(),
                                            &length);
  Parsed p{code, length, ""};
  // For example, "CN=Erin" comes back with length 7, and 8 bytes are copied: the seven characters
  // and the byte that should be '\0'.
  if (code == 0) p.text.assign(out.data(), static_cast<std::size_t>(length) + 1);
  else p.text.assign(out.data(), 1);
  return p;
}

// The locale of a test's choice for its duration.
class Locale {
 public:
  // The current locale's name is copied into a std::string before switching, because a later
  // setlocale call may overwrite the buffer it returned. The destructor restores that name so
  // later tests run under the old locale.
  explicit Locale(const char* name) : m_old(std::setlocale(LC_ALL, nullptr)) {
    m_ok = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~Locale() { std::setlocale(LC_ALL, m_old.c_str()); }
  bool ok() const { return m_ok; }

 private:
  std::string m_old;
  bool m_ok = false;
};

// "张三" in UCS-2 big-endian and UTF-8.
const Bytes kZhangSanBmp = {0x5F, 0x20, 0x4E, 0x09};
const std::string kZhangSanUtf8 = "\xE5\xBC\xA0\xE4\xB8\x89";

TEST(SignPluginNames, PrefixesAndStringTypes) {
  // The BMPString row needs a UTF-8 locale to produce the UTF-8 bytes of kZhangSanUtf8. The test
  // stops if the system lacks C.UTF-8.
  Locale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok());
  const struct {
    const char* what;
    std::vector<NameEntry> subject;
    std::string text;
  } rows[] = {
      {"all tags in order",
       {P(NID_countryName, "CN"), U(NID_stateOrProvinceName, "BJ"), U(NID_localityName, "HD"),
        U(NID_organizationName, "Bank"), U(NID_organizationalUnitName, "Retail"),
        U(NID_title, "Teller"), U(NID_commonName, "Alice")},
       "C=CN,S=BJ,L=HD,O=Bank,OU=Retail,T=Teller,CN=Alice"},
      {"emailAddress without prefix",
       {U(NID_commonName, "Bob"), As(V_ASN1_IA5STRING, NID_pkcs9_emailAddress, Str("b@x.cn"))},
       "CN=Bob"},
      {"emailAddress as UTF8String keeps its value",
       {U(NID_commonName, "Bob"), U(NID_pkcs9_emailAddress, "b@x.cn")},
       "CN=Bob,b@x.cn"},
      {"BMPString through the locale",
       {P(NID_countryName, "CN"), As(V_ASN1_BMPSTRING, NID_commonName, kZhangSanBmp)},
       "C=CN,CN=" + kZhangSanUtf8},
      {"another string type leaves its prefix",
       {As(V_ASN1_T61STRING, NID_organizationName, Str("Old")), U(NID_commonName, "Carol")},
       "O=CN=Carol"},
      {"a last entry of another type leaves its prefix at the end",
       {U(NID_commonName, "Dan"), As(V_ASN1_IA5STRING, NID_title, Str("Mgr"))},
       "CN=Dan,T="},
  };
  // Each row must produce its text followed by one '\0', with the reported length excluding the
  // terminator. For example, "CN=Bob" gives length 6 and 7 compared bytes. The T61String row shows
  // that a skipped value also drops the comma, so the next entry follows its bare prefix "O=".
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Parsed p = Parse(CertDer(row.subject));
    ASSERT_EQ(p.code, 0);
    EXPECT_EQ(p.text, row.text + std::string(1, '\0'));
    EXPECT_EQ(p.length, static_cast<int>(row.text.size()));
  }
}

// Under the C locale a BMPString of non-ASCII characters cannot be written: the value is left out.
TEST(SignPluginNames, BmpStringTheLocaleCannotWrite) {
  Locale c("C");
  ASSERT_TRUE(c.ok());
  // The unwritable BMPString comes first here. The expected "CN=C=CN" shows that both its value
  // and its separating comma are dropped.
  const Parsed p = Parse(CertDer({As(V_ASN1_BMPSTRING, NID_commonName, kZhangSanBmp),
                                  P(NID_countryName, "CN")}));
  ASSERT_EQ(p.code, 0);
  EXPECT_EQ(p.text, std::string("CN=C=CN") + '\0');
  // {0,'E',0,'v'} is big-endian UCS-2 for the ASCII text "Ev", which the C locale can write.
  const Parsed ascii = Parse(CertDer({As(V_ASN1_BMPSTRING, NID_commonName, {0, 'E', 0, 'v'})}));
  EXPECT_EQ(ascii.text, std::string("CN=Ev") + '\0');
}

// The room holds text and terminator: exact, one short (4, nothing written); bad certificates.
TEST(SignPluginNames, RoomAndBadInput) {
  const Bytes der = CertDer({U(NID_commonName, "Erin")});  // "CN=Erin", 7 characters
  // A room of 8 is exactly 7 characters plus the terminator, and it is accepted.
  EXPECT_EQ(Parse(der, 8).code, 0);
  // With one byte too few, the code is 4, the first byte is still '#', and length is left at the
  // room given.
  const Parsed shortRoom = Parse(der, 7);
  EXPECT_EQ(shortRoom.code, 4);
  EXPECT_EQ(shortRoom.text, "#");
  EXPECT_EQ(shortRoom.length, 7);
  // Halving the DER cuts the certificate so it cannot be parsed. A null certificate and a null
  // length pointer are refused with the same code.
  Bytes broken = der;
  broken.resize(broken.size() / 2);
  EXPECT_EQ(Parse(broken).code, static_cast<std::int32_t>(0xE011FFFFu));
  CSignPlugin facade;
  char out[16];
  int length = 16;
  EXPECT_EQ(facade.Ossl_ParseCertDN(nullptr, 10, out, &length), static_cast<std::int32_t>(0xE011FFFFu));
  Bytes copy = der;
  EXPECT_EQ(facade.Ossl_ParseCertDN(copy.data(), static_cast<int>(copy.size()), out, nullptr),
            static_cast<std::int32_t>(0xE011FFFFu));
}

// Numbers 257 to 261 map to flags, and the flags map to a type number. The neighbours 256 and 262
// give flags 0, which maps to the same type as SHA-1. MD5's flag gives its own value.
TEST(SignPluginHelpers, HashTablesHexAndVersions) {
  const struct {
    int number;
    std::uint32_t flags;
    int osslType;
  } hashes[] = {{257, KAVROT_HASH_SHA1, 3},   {258, KAVROT_HASH_SHA256, 4},
                {259, KAVROT_HASH_SHA384, 5}, {260, KAVROT_HASH_SHA512, 6},
                {261, KAVROT_HASH_SM3, 8},    {256, 0, 3},
                {262, 0, 3}};
  CSignPlugin facade;
  for (const auto& h : hashes) {
    EXPECT_EQ(CSignPlugin::HashFlagsOf(h.number), h.flags) << h.number;
    EXPECT_EQ(facade.X_OSSL_HASHTYPE(h.flags), h.osslType) << h.number;
  }
  EXPECT_EQ(facade.X_OSSL_HASHTYPE(KAVROT_HASH_MD5), 2);

  // HexToStr writes two lowercase digits per byte and then a terminator: 4 bytes give "00ab7ffe"
  // and a return of 8. With a null output it still returns 8, so a caller can size an area first.
  unsigned char data[] = {0x00, 0xAB, 0x7f, 0xFE};
  char hex[16];
  std::memset(hex, '#', sizeof(hex));
  EXPECT_EQ(facade.HexToStr(data, 4, hex), 8u);
  EXPECT_EQ(std::string(hex, 9), std::string("00ab7ffe") + '\0');
  EXPECT_EQ(facade.HexToStr(data, 4, nullptr), 8u);

  char version[16];
  std::memset(version, '#', sizeof(version));
  EXPECT_EQ(facade.GetVersion(version), 0);
  EXPECT_EQ(std::string(version, 9), std::string("1.0.0.1") + '\0' + '#');
  std::memset(version, '#', sizeof(version));
  EXPECT_EQ(facade.GetJWDVersion(version), 0);
  EXPECT_EQ(std::string(version, 6), std::string("1001") + '\0' + '#');
}

// pkcs7 hands its arguments on in order: the third and fourth are packed as the signature value,
// the fifth and sixth as the content.
TEST(SignPluginHelpers, Pkcs7ArgumentsInOrder) {
  Bytes cert = ToDer(MakeCert(RsaKey(1024), CertSpec{}).get());
  Bytes content = Str("PAY 7.00 CNY");
  Bytes sig = SignRsa(RsaKey(1024), EVP_sha1(), content);
  CSignPlugin facade;
  // The first call, with a null output and length 0, asks for the size. The second writes into an
  // area of that size, then der is trimmed to the length actually written.
  unsigned int length = 0;
  ASSERT_EQ(facade.pkcs7(cert.data(), static_cast<unsigned>(cert.size()), sig.data(),
                         static_cast<unsigned>(sig.size()), content.data(),
                         static_cast<unsigned>(content.size()), nullptr, &length),
            0);
  Bytes der(length);
  ASSERT_EQ(facade.pkcs7(cert.data(), static_cast<unsigned>(cert.size()), sig.data(),
                         static_cast<unsigned>(sig.size()), content.data(),
                         static_cast<unsigned>(content.size()), der.data(), &length),
            0);
  der.resize(length);
  const unsigned char* p = der.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(p7, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  // PKCS7_NOVERIFY skips checking the signer's certificate chain. PKCS7_verify still writes the
  // signed content into the memory BIO, where the content can be compared.
  EXPECT_EQ(PKCS7_verify(p7, nullptr, nullptr, nullptr, out, PKCS7_NOVERIFY), 1);
  char* text = nullptr;
  const long n = BIO_get_mem_data(out, &text);
  EXPECT_EQ(std::string(text, static_cast<std::size_t>(n)), "PAY 7.00 CNY");
  BIO_free(out);
  PKCS7_free(p7);
}

// The stored text and the inputs refused before anything is loaded or asked; each code is also
// the last result.
TEST(SignPluginState, TextAndRefusedInput) {
  CSignPlugin facade;
  char dn[] = "CN=A", a[] = "a", b[] = "b", text[] = "pay 1.00";
  unsigned int length = 0;
  // Before any SetPlainText, AttachedSign refuses with 4, and LastResult reports that same code.
  EXPECT_EQ(facade.AttachedSign(dn, text, nullptr, &length), 4) << "no stored text";
  EXPECT_EQ(facade.LastResult(), 4);
  char empty[] = "";
  // An empty string and a null pointer are refused alike. Each of C_RawSign's string arguments is
  // tried null or empty in turn.
  EXPECT_EQ(facade.X_RawSign(dn, empty), 4);
  EXPECT_EQ(facade.X_RawSign(dn, nullptr), 4);
  EXPECT_EQ(facade.C_RawSign(nullptr, b, dn, 258, text), 4);
  EXPECT_EQ(facade.C_RawSign(a, nullptr, dn, 258, text), 4);
  EXPECT_EQ(facade.C_RawSign(a, b, nullptr, 258, text), 4);
  EXPECT_EQ(facade.C_RawSign(a, b, dn, 258, empty), 4);
  // A missing certificate yields 14, a code distinct from the 4 used for refused input.
  EXPECT_EQ(facade.X_CompareCertDN(dn), 14) << "no certificate held";

  EXPECT_EQ(facade.SetPlainText(text), 0);
  EXPECT_EQ(facade.LastResult(), 0);
  // 4095 characters are accepted and 4096 are refused with 4. The refusal also empties the text
  // stored just before, as the next AttachedSign shows.
  std::string longest(4095, 't'), tooLong(4096, 't');
  EXPECT_EQ(facade.SetPlainText(&longest[0]), 0);
  EXPECT_EQ(facade.SetPlainText(&tooLong[0]), 4);
  EXPECT_EQ(facade.AttachedSign(dn, text, nullptr, &length), 4) << "the long text emptied it";
  EXPECT_EQ(facade.SetPlainText(text), 0);
  // CleanText empties the stored text in the same way, so AttachedSign refuses again.
  EXPECT_EQ(facade.CleanText(), 0);
  EXPECT_EQ(facade.AttachedSign(dn, text, nullptr, &length), 4);
}

}  // namespace
