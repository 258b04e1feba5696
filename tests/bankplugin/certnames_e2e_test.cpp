// The certificate names and serial lookups of both installed builds end to end: the installed
// ZizeWatch with simulated keys provisioned as enrolment leaves them, each build loaded by path,
// and the installed libW5P11_RNB found through the plug-in's own run path.
#include <dlfcn.h>

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BankBuild.h"
#include "ProvisionedKey.h"
#include "TokenApiDaemon.h"
#include "other_user.h"

namespace {

using rnbtest::BankLog;
using rnbtest::CallSized;
using rnbtest::Output;
using rnbtest::PairSpec;
using TestPki::NameEntry;
using TestPki::Str;

// A key with this serial (a chip number that is not all zeros keeps the serial the key reports).
rnbtest::Settings Serial(const std::string& serial) {
  return {{"serial", serial}, {"chip", "C000000000000001"}};
}

// "中国" in UTF-16 (a BMPString) and in UTF-8 (its name text).
const TestPki::Bytes kZhongguoBmp = {0x4E, 0x2D, 0x56, 0xFD};
const char kZhongguo[] = "\xE4\xB8\xAD\xE5\x9B\xBD";

class Exports : public rnbtest::BankBuild {
 public:
  using BankBuild::BankBuild;
  Output AllCertDN(const std::string& serial, int room) const {
    auto fn = Get<int(char*, char*, int*)>("getAllCertDN");
    std::string sn = serial;
    return CallSized([&](char* out, int* len) { return fn(&sn[0], out, len); }, room);
  }
  Output DeviceSN(const std::string& subject, int room) const {
    auto fn = Get<int(char*, char*, int*)>("GetDeviceSN");
    std::string dn = subject;
    return CallSized([&](char* out, int* len) { return fn(&dn[0], out, len); }, room);
  }
  Output ByIssuer(const std::string& issuer, const std::string& separator, int room) const {
    auto fn = Get<int(char*, char*, char*, int*)>("EnumCertsDNByIsser");
    std::string dn = issuer, sep = separator;
    return CallSized([&](char* out, int* len) { return fn(&dn[0], &sep[0], out, len); }, room);
  }
  int DeviceSNRaw(char* subject, char* out, int* len) const {
    return Get<int(char*, char*, int*)>("GetDeviceSN")(subject, out, len);
  }
  // GetSignature's size query (no PIN asked): the code, the signature's and the certificate's
  // lengths.
  std::vector<int> SignatureSizes(const std::string& subject) const {
    auto fn = Get<int(char*, int, char*, int, char*, int, char*, int*, char*, int*)>(
        "GetSignature");
    std::string plain = "PAY 1", dn = subject, hash = "SHA256";
    int sigLen = -1, certLen = -1;
    const int code = fn(&plain[0], 5, &dn[0], static_cast<int>(dn.size()), &hash[0], 6, nullptr,
                        &sigLen, nullptr, &certLen);
    return {code, sigLen, certLen};
  }
};

class CertNames : public rnbtest::BankBuildsTest<Exports> {
 protected:
  // A key pair with a certificate of the given subject (and issuer) on the key.
  void Provide(std::uint32_t slot, const std::string& key, PairSpec spec) {
    const rnbtest::ProvisionedPair p = rnbtest::Provision(slot, Dir(key), spec);
    ASSERT_FALSE(p.certDer.empty());
  }
  static PairSpec Subject(unsigned algorithm, std::vector<NameEntry> subject) {
    PairSpec s = rnbtest::Pair(algorithm, 3, 2, "");
    s.subject = std::move(subject);
    return s;
  }
};

// The expected text in an area of room bytes: text, then the filler.
std::string Written(const std::string& text, int room) {
  return text + std::string(static_cast<std::size_t>(room) - text.size(), '#');
}

TEST_F(CertNames, AllSubjectNamesOfAKey) {
  const std::uint32_t k1 = Plug("k1", Serial("12A001"));
  const std::uint32_t k2 = Plug("k2", Serial("13B002"));
  Plug("k3", Serial("12C003"));
  // k1: a named certificate, one whose name has no component the text shows (an e-mail address
  // only), and one whose common name is a BMPString.
  Provide(k1, "k1", rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Alice"));
  Provide(k1, "k1",
          Subject(rnbtest::kAlgSm2, {{NID_pkcs9_emailAddress, V_ASN1_IA5STRING, Str("a@b.cn")}}));
  Provide(k1, "k1",
          Subject(rnbtest::kAlgSm2, {{NID_countryName, V_ASN1_PRINTABLESTRING, Str("CN")},
                                     {NID_commonName, V_ASN1_BMPSTRING, kZhongguoBmp}}));
  // k2: two; k3: none.
  Provide(k2, "k2", rnbtest::Pair(rnbtest::kAlgSm2, 4, 1, "Bob"));
  Provide(k2, "k2", rnbtest::Pair(rnbtest::kAlgSm2, 5, 2, "Carol"));
  ASSERT_FALSE(HasFatalFailure());

  const std::string names1 = std::string("C=CN,CN=Alice||||C=CN,CN=") + kZhongguo;
  const std::string names2 = "C=CN,CN=Bob||C=CN,CN=Carol";
  // Every key of either generation, from either build.
  for (const Exports* b : {b72.get(), b73.get()}) {
    struct Case {
      std::string serial;
      int room;
      int code;
      int length;
      std::string text;
    };
    const int n1 = static_cast<int>(names1.size()), n2 = static_cast<int>(names2.size());
    const Case cases[] = {
        {"12A001", -1, 0, n1, ""},                           // size query
        {"12A001", n1, 0, n1, names1},                       // exact room, no NUL
        {"12A001", n1 + 4, 0, n1, Written(names1, n1 + 4)},  // nothing past the names
        {"12A001", n1 - 1, -1101, n1, std::string(n1 - 1, '#')},
        {"13B002", 60, 0, n2, Written(names2, 60)},
        {"12C003", 20, 0, 0, std::string(20, '#')},          // no certificate
        {"12A00", 20, -101, 0, std::string(20, '#')},        // no key with that serial
        {"12A0011", 20, -101, 0, std::string(20, '#')},
        {"", 20, -101, 0, std::string(20, '#')},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.serial + " room " + std::to_string(c.room));
      const Output o = b->AllCertDN(c.serial, c.room);
      EXPECT_EQ(o.code, c.code);
      EXPECT_EQ(o.length, c.length);
      EXPECT_EQ(o.text, c.text);
    }
  }

  // k2 pulled out at the read of its record, after the slot list: the search passes it over and
  // finds k3 behind it.
  host.ArmFault("k2", "unplug-mid");
  Output o = b72->AllCertDN("12C003", 20);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.length, 0);
  EXPECT_EQ(rnbtest::KeyCommands(host, "k2").back().substr(0, 4), "F0F6");
  ASSERT_TRUE(rnbtest::WaitFor([&] { return rnbtest::Slots().size() == 2; }, 30000));
  // And at the read of its certificates: no match elsewhere is no match, not a failure.
  ASSERT_EQ(Plug("k2", Serial("13B002")), k2);
  host.ArmFault("k2", "unplug-mid");
  o = b72->DeviceSN("Nobody", 20);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text, std::string(20, '#'));
  EXPECT_TRUE(rnbtest::WaitFor([&] { return rnbtest::Slots().size() == 2; }, 30000))
      << "pulled out in the call";
}

// A key that stays in its slot while a read of it fails on its transport (its reply cut short)
// fails the export, at its record read and at its certificates' read: never "no such key" nor an
// answer without that key's certificates. Once its transport answers, it is listed again.
TEST_F(CertNames, TransportFaultOnAKeyThatStays) {
  Plug("k1", Serial("12A001"));
  const std::uint32_t k2 = Plug("k2", Serial("12B002"));
  Plug("k3", Serial("12C003"));
  Provide(k2, "k2", rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Bob"));
  ASSERT_FALSE(HasFatalFailure());
  const std::string issuer = "C=CN,O=Test Bank,CN=Test Bank CA";
  // The fault strikes k2's first command in the call (its record read), or with after=1 its
  // second (the first of its certificates' read).
  const std::string atRecord = "hid-short", atCerts = "hid-short after=1";
  struct Case {
    std::string fault;
    std::function<Output()> call;
    int code;
  };
  const Case cases[] = {
      {atRecord, [&] { return b72->AllCertDN("12B002", 40); }, -103},
      {atRecord, [&] { return b72->AllCertDN("12C003", 40); }, -103},  // a key behind it
      {atCerts, [&] { return b72->AllCertDN("12B002", 40); }, -103},
      {atRecord, [&] { return b72->ByIssuer(issuer, "|", 40); }, -103},
      {atCerts, [&] { return b72->ByIssuer(issuer, "|", 40); }, -103},
      {atRecord, [&] { return b72->DeviceSN("Nobody", 20); }, -105},  // its certificates first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault + " code " + std::to_string(c.code));
    host.ArmFault("k2", c.fault);
    const Output o = c.call();
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.text.find_first_not_of('#'), std::string::npos) << "nothing written";
    EXPECT_TRUE(host.Faults("k2").empty()) << "the fault fired";
  }
  EXPECT_EQ(rnbtest::Slots().size(), 3u) << "the key stayed";
  EXPECT_EQ(b72->AllCertDN("12B002", 40).text, Written("C=CN,CN=Bob", 40));
  EXPECT_EQ(b72->ByIssuer(issuer, "|", 40).text, Written("C=CN,CN=Bob", 40));
}

TEST_F(CertNames, SerialOfTheKeyHoldingACertificate) {
  // Without any key: the size query, the subject checks, then no key.
  for (const Exports* b : {b72.get(), b73.get()}) {
    int length = 3;
    EXPECT_EQ(b->DeviceSNRaw(const_cast<char*>("Alice"), nullptr, &length), 0);
    EXPECT_EQ(length, 17);
    char out[17];
    length = 17;
    EXPECT_EQ(b->DeviceSNRaw(nullptr, out, &length), -1001);
    EXPECT_EQ(b->DeviceSNRaw(const_cast<char*>(""), out, &length), -1001);
    EXPECT_EQ(b->DeviceSN("Alice", 17).code, -101);
  }

  const std::uint32_t k1 = Plug("k1", Serial("12A001"));
  const std::uint32_t k2 = Plug("k2", Serial("13B002"));
  Provide(k1, "k1", rnbtest::Pair(rnbtest::kAlgSm2, 3, 2, "Alice"));
  Provide(k1, "k1",
          Subject(rnbtest::kAlgSm2, {{NID_countryName, V_ASN1_PRINTABLESTRING, Str("CN")},
                                     {NID_commonName, V_ASN1_BMPSTRING, kZhongguoBmp}}));
  // k2 holds a certificate of the same name in another case, and one of its own.
  Provide(k2, "k2", rnbtest::Pair(rnbtest::kAlgSm2, 3, 2, "ALICE"));
  Provide(k2, "k2",
          Subject(rnbtest::kAlgRsa, {{NID_countryName, V_ASN1_PRINTABLESTRING, Str("CN")},
                                     {NID_organizationName, V_ASN1_UTF8STRING, Str("Bank")},
                                     {NID_commonName, V_ASN1_UTF8STRING, Str("Carol")}}));
  ASSERT_FALSE(HasFatalFailure());

  for (const Exports* b : {b72.get(), b73.get()}) {
    struct Case {
      std::string subject;
      std::string serial;  // empty: no match
    };
    const Case cases[] = {
        {"alice", "12A001"},  // a bare common name in any case; the first key wins
        {"aLiCe", "12A001"},
        {kZhongguo, "12A001"},
        {"carol", "13B002"},
        {"CN=carol,o=BANK", "13B002"},  // components the pattern names must agree
        {"CN=Carol,O=Other", ""},
        {"Alic", ""},
        {"Nobody", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.subject);
      const Output o = b->DeviceSN(c.subject, 20);
      EXPECT_EQ(o.code, 0);
      if (c.serial.empty()) {
        EXPECT_EQ(o.length, 20) << "no match leaves *outLen as it was";
        EXPECT_EQ(o.text, std::string(20, '#')) << "and out";
      } else {
        EXPECT_EQ(o.length, static_cast<int>(c.serial.size()));
        EXPECT_EQ(o.text, Written(c.serial + '\0', 20));
      }
    }
    // The serial and its NUL in exactly their room; one byte short: nothing written.
    Output o = b->DeviceSN("carol", 7);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.text, std::string("13B002\0", 7));
    o = b->DeviceSN("carol", 6);
    EXPECT_EQ(o.code, -1101);
    EXPECT_EQ(o.length, 7);
    EXPECT_EQ(o.text, std::string(6, '#'));
  }
}

TEST_F(CertNames, CertificatesOfAnIssuerOnTheBuildsOwnKeys) {
  // A second CA beside the provisioning one.
  TestPki::CertSpec caSpec;
  caSpec.ca = true;
  caSpec.subject = {{NID_countryName, V_ASN1_PRINTABLESTRING, Str("CN")},
                    {NID_commonName, V_ASN1_UTF8STRING, Str("Other CA")}};
  EVP_PKEY* otherKey = TestPki::RsaKey(1024);
  const TestPki::X509Ptr other = TestPki::MakeCert(otherKey, caSpec);
  auto byOther = [&](unsigned algorithm, const std::string& cn) {
    PairSpec s = rnbtest::Pair(algorithm, 3, 2, cn);
    s.issuerKey = otherKey;
    s.issuerCert = other.get();
    return s;
  };
  // The provisioning CA's name as written, and in another order.
  const std::string bank = "C=CN,O=Test Bank,CN=Test Bank CA";
  const std::string bankReordered = "CN=Test Bank CA,C=CN,O=Test Bank";

  const std::uint32_t k1 = Plug("k1", Serial("12A001"));
  const std::uint32_t k3 = Plug("k3", Serial("22E005"));
  Provide(k1, "k1", rnbtest::Pair(rnbtest::kAlgSm2, 3, 2, "A"));
  Provide(k1, "k1", byOther(rnbtest::kAlgSm2, "B"));
  Provide(k1, "k1", rnbtest::Pair(rnbtest::kAlgRsa, 4, 1, "C"));
  Provide(k3, "k3", byOther(rnbtest::kAlgSm2, "D"));
  Provide(k3, "k3", rnbtest::Pair(rnbtest::kAlgSm2, 5, 2, "E"));
  ASSERT_FALSE(HasFatalFailure());

  // No key of generation 3: nothing to list, *outLen untouched.
  Output o = b73->ByIssuer(bank, "|", 30);
  EXPECT_EQ(o.code, 2005);
  EXPECT_EQ(o.length, 30);
  EXPECT_EQ(o.text, std::string(30, '#'));

  // A separator of any length appears between the matching names only.
  for (const std::string sep : {"|", "||", "<->", ""}) {
    SCOPED_TRACE(sep);
    const std::string want = "C=CN,CN=A" + sep + "C=CN,CN=C" + sep + "C=CN,CN=E";
    const int n = static_cast<int>(want.size());
    o = b72->ByIssuer(bankReordered, sep, n + 3);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.length, n);
    EXPECT_EQ(o.text, Written(want, n + 3));
  }
  o = b72->ByIssuer("C=CN,CN=Other CA", "|", -1);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.length, 19) << "C=CN,CN=B|C=CN,CN=D";
  o = b72->ByIssuer("C=CN,CN=Other CA", "|", 19);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text, "C=CN,CN=B|C=CN,CN=D");
  o = b72->ByIssuer("C=CN,CN=Other CA", "|", 18);
  EXPECT_EQ(o.code, -1101);
  EXPECT_EQ(o.length, 19);
  EXPECT_EQ(o.text, std::string(18, '#'));
  // An issuer name with a blank after a comma is another name.
  o = b72->ByIssuer("C=CN, CN=Other CA", "|", 30);
  EXPECT_EQ(o.code, 2005);
  EXPECT_EQ(o.length, 30);

  // A key of generation 3 comes: only its certificates count for the other build.
  const std::uint32_t k2 = Plug("k2", Serial("13B002"));
  Provide(k2, "k2", byOther(rnbtest::kAlgSm2, "F"));
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(b73->ByIssuer(bank, "|", 30).code, 2005);
  o = b73->ByIssuer("C=CN,CN=Other CA", "|", 30);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text, Written("C=CN,CN=F", 30));
}

// Another process writes record args[2] (hex) of kind args[1] on the key of slot args[0].
RNB_BODY(WritesARecord) {
  return rnbtest::WriteRecord(static_cast<std::uint32_t>(call.Int(0)),
                              static_cast<std::uint32_t>(call.Int(1)), call.Hex(2));
}

// The certificate lists are read from the key on every call, so a certificate written by another
// process shows in the next listing.
TEST_F(CertNames, ACertificateWrittenElsewhereIsListedNext) {
  const std::uint32_t slot = Plug("k1", Serial("12A001"));
  const rnbtest::ProvisionedPair pair =
      rnbtest::Provision(slot, Dir("k1"), rnbtest::Pair(rnbtest::kAlgSm2, 3, 2, "First"));
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(b72->AllCertDN("12A001", 40).text, Written("C=CN,CN=First", 40));

  TestPki::CertSpec cs;
  cs.cn = "Second";
  cs.issuerKey = rnbtest::DefaultCa().key;
  cs.issuerCert = rnbtest::DefaultCa().cert.get();
  const TestPki::Bytes der = TestPki::ToDer(TestPki::MakeCert(pair.key.get(), cs).get());
  const rnbtest::Bytes record =
      rnbtest::CertRecord(pair.container, static_cast<unsigned char>(pair.keyPairId), 1, 3, der);
  ASSERT_EQ(rnbtest::InChild("WritesARecord", {std::to_string(slot),
                                               std::to_string(rnbtest::kKindCert),
                                               rnbtest::HexArg(record)}),
            0u);
  for (const Exports* b : {b72.get(), b73.get()})
    EXPECT_EQ(b->AllCertDN("12A001", 40).text, Written("C=CN,CN=First||C=CN,CN=Second", 40));
  // A certificate that does not decode has the empty name, and matches nothing.
  const TestPki::Bytes cut(der.begin(), der.begin() + der.size() / 2);
  ASSERT_EQ(rnbtest::WriteRecord(slot, rnbtest::kKindCert,
                                 rnbtest::CertRecord(pair.container, 9, 2, 3, cut)),
            0u);
  EXPECT_EQ(b72->AllCertDN("12A001", 40).text, Written("C=CN,CN=First||C=CN,CN=Second||", 40));
  const Output o = b73->DeviceSN("second", 17);
  EXPECT_EQ(o.text.substr(0, 7), std::string("12A001\0", 7));
}

// A certificate of 2.8 KB beside a normal one: both are listed, found and sized for signing.
// Then a certificate the listing cannot read (it lacks its key spec): each export answers its
// failure code, never "no certificate".
TEST_F(CertNames, LargeCertificateAndAListingThatFails) {
  const std::uint32_t slot = Plug("k1", Serial("12A001"));
  const rnbtest::ProvisionedPair alice =
      rnbtest::Provision(slot, Dir("k1"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Alice"));
  std::vector<NameEntry> big = {{NID_countryName, V_ASN1_PRINTABLESTRING, Str("CN")}};
  std::string bigName = "C=CN";
  for (char c = 'a'; c < 'a' + 10; ++c) {
    big.push_back({NID_organizationalUnitName, V_ASN1_UTF8STRING, Str(std::string(200, c))});
    bigName += ",OU=" + std::string(200, c);
  }
  big.push_back({NID_commonName, V_ASN1_UTF8STRING, Str("Big")});
  bigName += ",CN=Big";
  const rnbtest::ProvisionedPair large =
      rnbtest::Provision(slot, Dir("k1"), Subject(rnbtest::kAlgRsa, big));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GT(large.certDer.size(), 2700u);
  ASSERT_LT(large.certDer.size(), 4096u);

  const std::string names = "C=CN,CN=Alice||" + bigName;
  for (const Exports* b : {b72.get(), b73.get()}) {
    const Output o = b->AllCertDN("12A001", 4096);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.length, static_cast<int>(names.size()));
    EXPECT_TRUE(o.text.compare(0, names.size(), names) == 0) << "both names, in order";
    EXPECT_EQ(b->DeviceSN("big", 17).text.substr(0, 7), std::string("12A001\0", 7));
    EXPECT_EQ(b->SignatureSizes("Alice"),
              (std::vector<int>{0, 256, static_cast<int>(alice.certDer.size())}));
    EXPECT_EQ(b->SignatureSizes("Big"),
              (std::vector<int>{0, 256, static_cast<int>(large.certDer.size())}));
  }
  EXPECT_EQ(b72->ByIssuer("C=CN,O=Test Bank,CN=Test Bank CA", "|", 4096).length,
            static_cast<int>(names.size()) - 1);

  ASSERT_EQ(rnbtest::WriteRecord(slot, rnbtest::kKindCert,
                                 rnbtest::Without(rnbtest::CertRecord(alice.container, 9, 2, 3,
                                                                      alice.certDer),
                                                  CKA_KAVRO_KEY_SPEC)),
            0u);
  for (const Exports* b : {b72.get(), b73.get()}) {
    const Output o = b->AllCertDN("12A001", 40);
    EXPECT_EQ(o.code, -103);
    EXPECT_EQ(o.text, std::string(40, '#'));
    EXPECT_EQ(b->DeviceSN("alice", 17).code, -105);
    EXPECT_EQ(b->SignatureSizes("Alice"), (std::vector<int>{2012, -1, -1}));
  }
  EXPECT_EQ(b72->ByIssuer("C=CN,O=Test Bank,CN=Test Bank CA", "|", 40).code, -103);
}

TEST_F(CertNames, LogLinesAsWritten) {
  const std::uint32_t slot = Plug("k1", Serial("12A001"));
  Provide(slot, "k1", rnbtest::Pair(rnbtest::kAlgSm2, 3, 2, "Alice"));
  Provide(slot, "k1", rnbtest::Pair(rnbtest::kAlgSm2, 3, 1, "Bob"));
  ASSERT_FALSE(HasFatalFailure());
  // The PKCS#11 library was loaded with the plug-in: no loader lines here.
  ::unlink("/tmp/librnbhQVT.log");
  b72->AllCertDN("12A001", 60);
  const std::string dev = "rnbh: GetDevAllCert,entry!dwSlotId:" + std::to_string(slot) +
                          "\nrnbh: GetDevAllCert,leave!\n";
  EXPECT_EQ(BankLog(),
            "rnbh: getAllCertDN enter;strKeySn:12A001.\n"
            "getAllCertDN enter;strSN:12A001, strKeySn:12A001\n" + dev +
            "getAllCertDN 634:\n"
            "getAllCertDN 634:\n");

  ::unlink("/tmp/librnbhQVT.log");
  b72->AllCertDN("99", 60);
  b72->DeviceSN("alice", 20);
  b72->DeviceSN("nobody", 20);
  b72->ByIssuer("C=CN,O=Test Bank,CN=Test Bank CA", "|", 60);
  b72->ByIssuer("CN=None", "|", 60);
  EXPECT_EQ(BankLog(),
            "rnbh: getAllCertDN enter;strKeySn:99.\n"
            "getAllCertDN enter;strSN:12A001, strKeySn:99\n"
            "rnbh: getAllCertDN leave, nRet = -101\n"
            "rnbh: GetDeviceSN enter,szSubject = alice\n"
            "rnbh: GetDeviceSN 444,szSubject = alice\n"
            "rnbh: GetDeviceSN 453,szSubject = alice\n" +
                dev +
                "rnbh: GetDeviceSN CompareCertDN OK, szSubject:alice\n"
                "rnbh: GetDeviceSN 508,szSubject = alice\n"
                "rnbh: GetDeviceSN 512,szSubject = alice, nRet:0\n"
                "rnbh: GetDeviceSN leave;szSubject = alice, sn=12A001.\n"
                "rnbh: GetDeviceSN enter,szSubject = nobody\n"
                "rnbh: GetDeviceSN 444,szSubject = nobody\n"
                "rnbh: GetDeviceSN 453,szSubject = nobody\n" +
                dev +
                "rnbh: GetDeviceSN leave;szSubject = nobody, sn=.\n"
                "rnbh: EnumCertsDNByIsser enter\n" +
                dev +
                "rnbh: EnumCertsDNByIsser leave, nRet = 0\n"
                "rnbh: EnumCertsDNByIsser enter\n" +
                dev + "rnbh: EnumCertsDNByIsser leave, nRet = 2005\n");
}

}  // namespace
