// Name text of certificates made with OpenSSL, the bank's matching rules, the text splitting
// helpers and the enrolment side's record lists.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "CertNames.h"
#include "CommonToolToBank.h"
#include "GMUsbKeyCommon.h"
#include "KavroHandlerCertDN.h"
#include "TestPki.h"
#include "krwerror.h"

using namespace TestPki;

namespace {

NameEntry P(int nid, const std::string& v) { return {nid, V_ASN1_PRINTABLESTRING, Str(v)}; }
NameEntry U(int nid, const std::string& v) { return {nid, V_ASN1_UTF8STRING, Str(v)}; }
NameEntry As(int type, int nid, const Bytes& v) { return {nid, type, v}; }

// Builds a certificate with a 1024-bit RSA key and the given subject and issuer, in DER, for the
// name functions to decode.
Bytes CertDer(const std::vector<NameEntry>& subject, const std::vector<NameEntry>& issuer = {}) {
  CertSpec spec;
  spec.subject = subject;
  spec.issuer = issuer;
  return ToDer(MakeCert(RsaKey(1024), spec).get());
}

// GetCertNameStr with a room; the text (or "#" filler when nothing was written) and the code.
struct Named {
  int code;
  int length;
  std::string text;
};
Named NameOf(const Bytes& der, int kind, int room = 512) {
  // The 600-byte '#' filler is wider than any room used. On success the text is read up to its
  // NUL, and on failure all 600 bytes are kept, so a test can see that nothing was written.
  std::string buffer(600, '#');
  // The length goes in as the room offered and comes back as the length written or the room
  // needed.
  int length = room;
  Named n;
  n.code = CGMUsbKeyCommonEx::GetCertNameStr(kind, der.data(), static_cast<int>(der.size()),
                                             &buffer[0], &length);
  n.length = length;
  n.text = n.code == 0 ? std::string(buffer.c_str()) : buffer.substr(0, 600);
  return n;
}

// This subject's text "C=CN,O=Bank,OU=Retail,CN=Customer One" is 5 + 7 + 10 + 15 = 37 characters,
// the length checked below.
const std::vector<NameEntry> kCustomer = {
    P(NID_countryName, "CN"), U(NID_organizationName, "Bank"),
    U(NID_organizationalUnitName, "Retail"), U(NID_commonName, "Customer One")};

TEST(NameText, ComponentsInStoredOrder) {
  const Bytes zhongguo = {0x4E, 0x2D, 0x56, 0xFD};  // UTF-16BE of two CJK characters
  std::vector<NameEntry> withMail = kCustomer;
  withMail.push_back(As(V_ASN1_IA5STRING, NID_pkcs9_emailAddress, Str("one@bank.cn")));
  struct Case {
    const char* what;
    std::vector<NameEntry> subject;
    const char* text;
  } cases[] = {
      {"the usual four", kCustomer, "C=CN,O=Bank,OU=Retail,CN=Customer One"},
      {"an untagged IA5 value is left out", withMail, "C=CN,O=Bank,OU=Retail,CN=Customer One"},
      {"locality, state, title and an untagged printable value",
       {U(NID_localityName, "Haidian"), U(NID_stateOrProvinceName, "Beijing"),
        P(NID_title, "Manager"), P(NID_serialNumber, "123")},
       "L=Haidian,S=Beijing,T=Manager,123"},
      {"tagged BMP, T61 and IA5 values become UTF-8",
       {As(V_ASN1_BMPSTRING, NID_commonName, zhongguo),
        As(V_ASN1_T61STRING, NID_organizationName, Str("Caf\xE9")),
        As(V_ASN1_IA5STRING, NID_organizationalUnitName, Str("ops"))},
       "CN=\xE4\xB8\xAD\xE5\x9B\xBD,O=Caf\xC3\xA9,OU=ops"},
      {"untagged BMP and tagged numeric values are left out",
       {As(V_ASN1_BMPSTRING, NID_givenName, zhongguo), P(NID_countryName, "CN"),
        As(V_ASN1_NUMERICSTRING, NID_commonName, Str("123"))},
       "C=CN"},
      {"NUL bytes ending a value are dropped",
       {As(V_ASN1_UTF8STRING, NID_commonName, Bytes{'A', 'b', 0, 0}), P(NID_countryName, "CN")},
       "CN=Ab,C=CN"},
      {"two units both listed",
       {U(NID_organizationalUnitName, "A"), U(NID_organizationalUnitName, "B")}, "OU=A,OU=B"},
  };
  // Kind 2 asks for the subject. The returned length is the byte count of the text without its
  // terminator.
  for (const Case& c : cases) {
    const Named n = NameOf(CertDer(c.subject), 2);
    EXPECT_EQ(n.code, 0) << c.what;
    EXPECT_EQ(n.text, c.text) << c.what;
    EXPECT_EQ(n.length, static_cast<int>(std::strlen(c.text))) << c.what;
  }
  EXPECT_EQ(NameOf(CertDer(kCustomer), 2).length, 37);
}

TEST(NameText, IssuerRoomAndUndecodableCertificates) {
  const Bytes der = CertDer(kCustomer, {P(NID_countryName, "CN"), U(NID_commonName, "Root")});
  EXPECT_EQ(NameOf(der, 1).text, "C=CN,CN=Root");
  EXPECT_EQ(NameOf(der, 7).text, "C=CN,CN=Root") << "any kind but 2 is the issuer";

  // 38 bytes hold the 37 characters and a NUL. With 37 bytes the call returns -1101, reports the
  // 38 needed and writes nothing.
  const Named exact = NameOf(der, 2, 38);
  EXPECT_EQ(exact.code, 0);
  EXPECT_EQ(exact.length, 37);
  const Named shortRoom = NameOf(der, 2, 37);
  EXPECT_EQ(shortRoom.code, -1101);
  EXPECT_EQ(shortRoom.length, 38) << "the room needed";
  EXPECT_EQ(shortRoom.text, std::string(600, '#')) << "nothing written";

  // Half of the DER does not decode. The code is -1, the length stays at the 512 offered, and the
  // buffer is untouched.
  Bytes broken = der;
  broken.resize(broken.size() / 2);
  const Named bad = NameOf(broken, 2);
  EXPECT_EQ(bad.code, -1);
  EXPECT_EQ(bad.length, 512);
  EXPECT_EQ(bad.text, std::string(600, '#'));

  // A certificate whose subject has no component gives the empty text.
  X509Ptr cert = MakeCert(RsaKey(1024), CertSpec{});
  X509_NAME* empty = X509_NAME_new();
  // X509_set_subject_name copies the name, so the empty name can be freed right after.
  X509_set_subject_name(cert.get(), empty);
  X509_NAME_free(empty);
  const Named none = NameOf(ToDer(cert.get()), 2);
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.length, 0);
}

TEST(NameMatch, PatternAgainstNameText) {
  // These texts are already upper case. The cases pair each pattern with its expected result, for
  // the flag value 0.
  char text[] = "C=CN,O=BANK,OU=RETAIL,CN=CUSTOMER ONE";
  char titled[] = "C=CN,O=BANK,OU=RETAIL,T=BOSS,CN=CUSTOMER ONE";
  char noCn[] = "C=CN,O=BANK,OU=RETAIL";
  char noOu[] = "C=CN,O=BANK,CN=CUSTOMER ONE";
  char tagInValue[] = "O=XT=Y,CN=A";
  struct Case {
    const char* pattern;
    char* text;
    int match;
  } cases[] = {
      {"CUSTOMER ONE", text, 1},
      {"CUSTOMER", text, 0},
      {"CUSTOMER ONE,", text, 0},
      {"CN=CUSTOMER ONE,O=BANK,OU=RETAIL", text, 0},  // strict: only the text has C
      {"CN=CUSTOMER ONE,O=BANK,OU=RETAIL,C=CN", text, 1},
      {"C=CN,OU=RETAIL,CN=CUSTOMER ONE,O=BANK", text, 1},
      {"CN=CUSTOMER ONE,O=BANK,OU=RETAIL,C=US", text, 0},
      {"CN=CUSTOMER ONE,O=BANK,OU=RETAIL,C=CN", titled, 0},  // strict: only the text has T
      {"CN=CUSTOMER ONE,O=BANK,OU=RETAIL,C=CN,T=BOSS", titled, 1},
      {"CN=CUSTOMER ONE,O=BANK,OU=X", noOu, 0},
      {"CN=CUSTOMER ONE,O=BANK", text, 1},  // loose: OU and C not looked at
      {"CN=CUSTOMER ONE,OU=RETAIL,C=CN", text, 1},
      {"CN=CUSTOMER ONE,T=X", text, 0},
      {"CN=CUSTOMER ONE,O=OTHER", text, 0},
      {"CN=CUSTOMER ONE", noCn, 0},
      {"CUSTOMER ONE", noCn, 0},
      {"CN=A,T=Y", tagInValue, 1},  // a tag counts wherever it first occurs
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KavroHandlerCertDN::CompareCertDN(c.pattern, c.text, 0), c.match)
        << c.pattern << " against " << c.text;
  }
  // A null pattern gives 0.
  EXPECT_EQ(KavroHandlerCertDN::CompareCertDN(nullptr, text, 0), 0);
}

// In these cases issuers are compared as sets of key=value pieces, so order is free. A space after
// a comma, an extra piece or a difference in letter case each make them unequal.
TEST(NameMatch, IssuersInAnyOrder) {
  struct Case {
    const char* a;
    std::string b;
    int same;
  } cases[] = {
      {"C=CN,O=Bank,CN=Root", "CN=Root,C=CN,O=Bank", 1},
      {"C=CN,O=Bank", "C=CN, O=Bank", 0},
      {"C=CN,O=Bank", "C=CN,O=Bank,L=X", 0},
      {"C=CN,O=Bank", "C=CN,O=bank", 0},
      {"C=CN,C=US", "C=CN", 1},          // a key's first value counts
      {"C=CN,A=B=C,junk", "C=CN", 1},    // pieces without exactly one "=" are dropped
      {"", "", 1},
  };
  for (const Case& c : cases) {
    std::string b = c.b;
    // The second text is passed as a writable buffer, which is why a std::string copy is made.
    EXPECT_EQ(KavroHandlerCertDN::CompareIsserDN(c.a, &b[0], 0), c.same) << c.a << " / " << c.b;
  }
}

TEST(NameMatch, EnrolmentMatchers) {
  // The enrolment texts use ", " between their components.
  const char* text = "CN=Customer One, O=Bank, OU=Retail, T=Manager, C=CN";
  const char* titleLong = "CN=Customer One, O=Bank, OU=Retail, TITLE=Manager, C=CN";
  const char* plain = "CN=Customer One, O=Bank, OU=Retail";
  struct Case {
    const char* what;
    const char* text;
    const char* serialB;
    const char* cn;
    const char* o;
    const char* ou;
    int match;
    const char* t;  // CompareCertDNEx only
    const char* c;
    int matchEx;
  } cases[] = {
      {"other key", text, "12B", "Customer One", "Bank", "Retail", 0, "Manager", "CN", 0},
      {"full", text, "12A", "Customer One", "Bank", "Retail", 1, "Manager", "CN", 1},
      {"wrong unit", text, "12A", "Customer One", "Bank", "Retai", 0, "Manager", "CN", 0},
      {"empty t against a title", text, "12A", "Customer One", "Bank", "Retail", 1, "", "CN", 0},
      {"empty c against a country", text, "12A", "Customer One", "Bank", "Retail", 1, "Manager",
       "", 0},
      {"TITLE= when there is no T=", titleLong, "12A", "Customer One", "Bank", "Retail", 1,
       "Manager", "CN", 1},
      {"no title, no country", plain, "12A", "Customer One", "Bank", "Retail", 1, "", "", 1},
      {"a title asked for", plain, "12A", "Customer One", "Bank", "Retail", 1, "Manager", "", 0},
      {"empty cn: substrings", text, "12A", "", "Bank", "tail", 1, "ignored", "ignored", 1},
      {"empty cn: one missing", text, "12A", "", "Bank", "Nope", 0, "", "", 0},
      {"no unit in the text", "CN=Customer One, O=Bank", "12A", "Customer One", "Bank", "Retail",
       0, "", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Enrolment::CompareCertDN("12A", c.text, c.serialB, c.cn, c.o, c.ou), c.match)
        << c.what;
    EXPECT_EQ(Enrolment::CompareCertDNEx("12A", c.text, c.serialB, c.cn, c.o, c.ou, c.t, c.c),
              c.matchEx)
        << c.what;
  }
}

TEST(TextSplitting, SplitJoinAndMap) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    std::string delimiters;
    bool skipEmpty;
    V tokens;
  } cases[] = {
      {"CN=a,O=b", ",", false, {"CN=a", "O=b"}},
      {"a,,b", ",", true, {"a", "b"}},
      {"a,,b", ",", false, {"a", "", "b"}},
      {",", ",", false, {"", ""}},
      {",", ",", true, {}},
      {"", ",", false, {""}},
      {"a|b||c", "||", false, {"a|b", "c"}},
      {"xaybz", "ab", false, {"xayaz"}},  // different characters: no split at all
  };
  // In these cases the delimiter string is matched as a whole sequence, not as a set of
  // characters. "||" splits "a|b||c" in two, and "ab" never occurs in "xaybz". The empty text
  // gives one empty token, and skipEmpty drops empty tokens.
  for (const Case& c : cases) {
    EXPECT_EQ(CommonToolToBank::splitString(c.text, c.delimiters, c.skipEmpty), c.tokens)
        << c.text << " at " << c.delimiters;
  }
  // An empty delimiter throws instead of returning, carrying the code checked below.
  try {
    CommonToolToBank::splitString("a,b", "", false);
    ADD_FAILURE() << "empty delimiters are refused";
  } catch (const KRW::CKrwException& e) {
    EXPECT_EQ(e.GetUCode(), 0x80070057u);
  }

  EXPECT_EQ(CommonToolToBank::assignVectorToString({"a", "b"}, ";"), "a;b");
  EXPECT_EQ(CommonToolToBank::assignVectorToString({""}, ";"), "");
  EXPECT_EQ(CommonToolToBank::assignVectorToString({}, ";"), "");
  // Empty tokens still get their separators, so "a", "", "b" give "a||||b".
  EXPECT_EQ(CommonToolToBank::assignVectorToString({"a", "", "b"}, "||"), "a||||b");

  // Pieces without exactly one separator are dropped ("C", "a=b=c"). The first value of a key is
  // kept ("x"), and "=v" gives an empty key.
  const auto map = CommonToolToBank::splitVectorToMap({"CN=x", "CN=y", "C", "=v", "a=b=c"}, "=");
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"CN", "x"}, {"", "v"}}));
}

TEST(RecordLists, NodesOnlyNeverTheRecords) {
  // The records are owned by the vector, and the lists hold only pointers to them.
  std::vector<_ST_REG_CERTDATA> records(25);
  {
    CRegCertDataList list(10);
    for (_ST_REG_CERTDATA& r : records) list.AddTail(&r);
    EXPECT_EQ(list.GetCount(), 25u);
    std::size_t i = 0;
    // GetNext returns the element at pos and advances pos, which is null after the last element.
    for (KRW::POSITION pos = list.GetHeadPosition(); pos != nullptr; ++i) {
      EXPECT_EQ(list.GetNext(pos), &records[i]);
    }
    EXPECT_EQ(i, 25u);
    list.RemoveAll();
    EXPECT_FALSE(list.HasNodeBlocks()) << "the node blocks go with the last node";
    list.AddTail(&records[0]);
  }  // the destructor removes what is left; the records stay the caller's

  CDelCertsList deletions(10);
  // Any non-null pointer will do here, because the entry is only stored and compared, never read
  // through.
  _st_delcerts* entry = reinterpret_cast<_st_delcerts*>(&records[1]);
  deletions.AddTail(entry);
  KRW::POSITION pos = deletions.GetHeadPosition();
  EXPECT_EQ(deletions.GetNext(pos), entry);
}

// The bank API's match of a DER certificate's subject against a pattern the caller upper-cased.
TEST(NameMatch, CertificateAgainstUpperCasedPattern) {
  const Bytes der = CertDer(kCustomer);
  const int n = static_cast<int>(der.size());
  struct Case {
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"CUSTOMER ONE", true},  // the text is upper-cased before the match
      {"Customer One", false},
      {"CUSTOMER", false},
      {"CN=CUSTOMER ONE,O=BANK,OU=RETAIL,C=CN", true},
      {"CN=CUSTOMER ONE,O=BANK", true},
      {"CN=CUSTOMER ONE,O=OTHER", false},
  };
  // The certificate's name text is upper-cased before the match but the pattern is not, so the
  // mixed-case pattern fails.
  for (const Case& c : cases) EXPECT_EQ(BankApi::CompareCertDN(c.pattern, der.data(), n), c.match)
      << c.pattern;
  // A certificate that does not decode has the empty name and never matches.
  const Bytes cut(der.begin(), der.begin() + n / 2);
  EXPECT_FALSE(BankApi::CompareCertDN("CUSTOMER ONE", cut.data(), static_cast<int>(cut.size())));
  EXPECT_FALSE(BankApi::CompareCertDN("CUSTOMER ONE", der.data(), -1));
  EXPECT_FALSE(BankApi::CompareCertDN("", nullptr, 0));
}

// Records filled with own copies of what was given, and freed whole with their list (the
// sanitizer's leak check sees anything left behind).
TEST(RecordLists, FilledRecordsAndTheirRelease) {
  CRegCertDataList list(10);
  BankApi::FreeListData(list);  // an empty list: nothing to do
  EXPECT_EQ(list.GetCount(), 0u);

  const std::string serial = "12A001", subject = "C=CN,CN=Alice", container = "{0123}";
  const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x07}, pub = {4, 1, 2};
  // The records are heap-allocated because FreeListData releases them along with the list's nodes.
  auto* full = new _ST_REG_CERTDATA();
  // The subject is copied with the length given (here without its last character).
  BankApi::GetListData(serial.c_str(), subject.c_str(), 12, 7, 2, 1, 5, cert.data(), 5,
                       pub.data(), 3, full, container.c_str());
  EXPECT_STREQ(full->pszSerial, "12A001");
  // A different pointer shows that the serial was copied into the record, not referenced.
  EXPECT_NE(full->pszSerial, serial.c_str());
  EXPECT_STREQ(full->pszSubject, "C=CN,CN=Alic");
  EXPECT_EQ(full->bKeyId, 7);
  EXPECT_EQ(full->bAlgorithm, 2);
  EXPECT_EQ(full->bKeySpec, 1);
  EXPECT_EQ(full->bKeyPairType, 5);
  ASSERT_EQ(full->dwCertLen, 5u);
  EXPECT_EQ(Bytes(full->pbCert, full->pbCert + 5), cert);
  ASSERT_EQ(full->dwPubKeyLen, 3u);
  EXPECT_EQ(Bytes(full->pbPubKey, full->pbPubKey + 3), pub);
  EXPECT_STREQ(full->pszContainer, "{0123}");

  // Only some values given: the others stay null, the four bytes are stored all the same.
  auto* some = new _ST_REG_CERTDATA();
  // Null arguments leave their fields null, and the full subject length 13 copies all of it.
  BankApi::GetListData(nullptr, subject.c_str(), static_cast<unsigned>(subject.size()), 1, 1, 2,
                       3, nullptr, 0, pub.data(), 3, some, nullptr);
  EXPECT_EQ(some->pszSerial, nullptr);
  EXPECT_STREQ(some->pszSubject, "C=CN,CN=Alice");
  EXPECT_EQ(some->pbCert, nullptr);
  EXPECT_EQ(some->dwCertLen, 0u);
  EXPECT_NE(some->pbPubKey, nullptr);
  EXPECT_EQ(some->pszContainer, nullptr);
  EXPECT_EQ(some->bKeyPairType, 3);
  auto* none = new _ST_REG_CERTDATA();
  // A record with every pointer null must still be released by FreeListData without trouble.
  BankApi::GetListData(nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, 0, nullptr, 0, none, nullptr);

  list.AddTail(full);
  list.AddTail(some);
  list.AddTail(none);
  BankApi::FreeListData(list);
  EXPECT_EQ(list.GetCount(), 0u);
  // After FreeListData both the nodes and their blocks are gone, and the list is left empty for
  // reuse.
  EXPECT_FALSE(list.HasNodeBlocks());
}

}  // namespace
