// A key provisioned the way the bank plug-in's enrolment leaves it, for the tests of the plug-in:
// key pairs generated on the key through the token API (RSA-2048 or SM2, key-pair type 3, 4 or
// 5), a certificate for each from a test CA (chosen subject, string types and issuer), and the
// container, private-key, public-key and certificate records built with Kavro::CTokenStruct and
// written through P11_TOKEN_CreateTokenObjcet (kinds and key-pair mask as enrolment uses them).
//
// Use it in a test derived from rnbtest::TokenApiDaemonTest (the installed ZizeWatch with
// simulated keys): plug a key, then
//   rnbtest::ProvisionedPair pair =
//       rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgSm2, 3, 2, "Alice"));
// Records can also be written one by one (WriteRecord, the Build* helpers) to make keys that
// enrolment would not leave behind (a certificate without key spec, two public keys of one spec).
#ifndef RNB_TESTS_BANKPLUGIN_SUPPORT_PROVISIONED_KEY_H
#define RNB_TESTS_BANKPLUGIN_SUPPORT_PROVISIONED_KEY_H

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KavroToken.h"
#include "P11Token.h"
#include "SlotPairs.h"
#include "TestPki.h"
#include "TokenStruct.h"
#include "devcmd/KeyPairInfo.h"

namespace rnbtest {

using Bytes = std::vector<unsigned char>;

// Algorithms as the plug-in numbers them.
constexpr unsigned kAlgRsa = 1, kAlgSm2 = 2;
// Object kinds of the records: private, public, certificate.
constexpr std::uint32_t kKindPrivate = 1, kKindPublic = 2, kKindCert = 10;

// The CA every provisioned certificate comes from unless a pair names another issuer.
struct TestCa {
  EVP_PKEY* key;
  TestPki::X509Ptr cert;
};
inline const TestCa& DefaultCa() {
  static const TestCa ca = [] {
    TestCa c{TestPki::RsaKey(2048), nullptr};
    TestPki::CertSpec spec;
    spec.ca = true;
    spec.subject = {{NID_countryName, V_ASN1_PRINTABLESTRING, TestPki::Str("CN")},
                    {NID_organizationName, V_ASN1_UTF8STRING, TestPki::Str("Test Bank")},
                    {NID_commonName, V_ASN1_UTF8STRING, TestPki::Str("Test Bank CA")}};
    c.cert = TestPki::MakeCert(c.key, spec);
    return c;
  }();
  return ca;
}

struct PairSpec {
  unsigned algorithm = kAlgRsa;        // kAlgRsa: RSA-2048 with SHA-256; kAlgSm2: SM2 with SM3
  unsigned char keyPairType = 3;       // 3, 4 or 5
  unsigned char keySpec = 2;
  std::string cn = "Test Signer";      // subject C=CN, CN=cn unless subject is given
  std::vector<TestPki::NameEntry> subject = {};
  std::string container = {};          // empty: a fresh name in enrolment's form
  bool withCert = true;
  EVP_PKEY* issuerKey = nullptr;       // null: DefaultCa()
  X509* issuerCert = nullptr;
};

// The usual spec: algorithm, key-pair type, key spec and the subject's common name.
inline PairSpec Pair(unsigned algorithm, unsigned char keyPairType, unsigned char keySpec,
                     const std::string& cn) {
  PairSpec s;
  s.algorithm = algorithm;
  s.keyPairType = keyPairType;
  s.keySpec = keySpec;
  s.cn = cn;
  return s;
}

struct ProvisionedPair {
  std::string container;
  std::uint32_t keyPairId = 0;
  unsigned algorithm = kAlgRsa;
  unsigned char keySpec = 0;
  unsigned char keyPairType = 0;
  Bytes publicKey;  // as the key exports it: RSA modulus (256 bytes), SM2 04 || X || Y (65)
  PKey key;         // the slot's key pair as the simulated key holds it
  Bytes certDer;    // empty without certificate
};

// A container name of enrolment's form "{%08X-%04X-%04x}" (20 characters), distinct per call.
inline std::string NewContainerName() {
  static unsigned counter = 0;
  const Bytes r = TestPki::RandomBytes(8);
  char name[32];
  std::snprintf(name, sizeof(name), "{%02X%02X%02X%02X-%02X%02X-%04x}", r[0], r[1], r[2], r[3],
                r[4], r[5], ++counter & 0xFFFF);
  return name;
}

// Writes one record to the key (an empty record is refused by the key, so tests pass real ones).
inline std::uint32_t WriteRecord(std::uint32_t slot, std::uint32_t kind, const Bytes& record,
                                 std::uint32_t keyPairMask = 0) {
  std::int32_t index = 0;
  Bytes copy = record;
  return P11_TOKEN_CreateTokenObjcet(slot, kind, &index, copy.data(),
                                     static_cast<std::uint32_t>(copy.size()), keyPairMask);
}

// The records of CTokenStruct as byte vectors.
template <typename Build>
Bytes Record(Build build) {
  Kavro::CTokenStruct s;
  unsigned char* out = nullptr;
  const unsigned int length = build(s, &out);
  Bytes record(out, out + length);
  delete[] out;
  return record;
}
inline unsigned char* U(const std::string& s) {
  return reinterpret_cast<unsigned char*>(const_cast<char*>(s.data()));
}
inline Bytes ContainerRecord(const std::string& name) {
  return Record([&](Kavro::CTokenStruct& s, unsigned char** out) {
    return s.BuildContainerObject(U(name), static_cast<unsigned>(name.size()), out);
  });
}
inline Bytes PublicKeyRecord(const std::string& name, unsigned char id, unsigned char keySpec,
                             unsigned char keyPairType, Bytes key, unsigned algorithm) {
  return Record([&](Kavro::CTokenStruct& s, unsigned char** out) {
    return s.BuildPublicKeyObject(U(name), static_cast<unsigned>(name.size()), id, keySpec,
                                  keyPairType, key.data(), static_cast<unsigned>(key.size()),
                                  algorithm, out);
  });
}
inline Bytes PrivateKeyRecord(const std::string& name, unsigned char id, unsigned char keySpec,
                              unsigned char keyPairType, unsigned algorithm) {
  return Record([&](Kavro::CTokenStruct& s, unsigned char** out) {
    return s.BuildPrivateKeyObject(U(name), static_cast<unsigned>(name.size()), id, keySpec,
                                   keyPairType, algorithm, out);
  });
}
inline Bytes CertRecord(const std::string& name, unsigned char id, unsigned char keySpec,
                        unsigned char keyPairType, Bytes der) {
  return Record([&](Kavro::CTokenStruct& s, unsigned char** out) {
    return s.BuildCertObject(U(name), static_cast<unsigned>(name.size()), id, keySpec,
                             keyPairType, der.data(), static_cast<unsigned>(der.size()), out);
  });
}

// A record without one attribute (to make records enrolment would not write).
inline Bytes Without(const Bytes& record, std::uint32_t type) {
  Bytes out;
  for (std::size_t at = 0; at + 8 <= record.size();) {
    std::uint32_t t = 0, n = 0;
    std::memcpy(&t, &record[at], 4);
    std::memcpy(&n, &record[at + 4], 4);
    if (t != type) out.insert(out.end(), record.begin() + at, record.begin() + at + 8 + n);
    at += 8 + n;
  }
  return out;
}

// Generates one key pair on the key (key-pair type as given); its slot id and exported public key.
inline std::uint32_t GenerateOnKey(std::uint32_t slot, unsigned algorithm,
                                   unsigned char keyPairType, std::uint32_t* id, Bytes* pub) {
  Bytes part(KAVRO_KEYPAIR_MAX_PART), reply(KAVRO_KEYPAIR_MAX_REPLY);
  Bytes params = TestPki::RandomBytes(32);
  _S_DEV_KEYPAIRINFO item{};
  item.dwSize = KAVRO_KEYPAIR_ITEM_SIZE;
  item.dwKeyType = keyPairType;
  item.dwBits = algorithm == kAlgSm2 ? 256 : 2048;
  item.dwHashFlags = algorithm == kAlgSm2 ? KAVRO_KEYPAIR_HASH_SM3 : KAVRO_KEYPAIR_HASH_SHA256;
  item.pbPubKey = part.data();
  item.dwParamLen = static_cast<std::uint32_t>(params.size());
  item.pbParam = params.data();
  item.pbReply = reply.data();
  const std::uint32_t rc = KavroT_GeneratePairKeyEx(slot, 1, &item, id, nullptr, nullptr);
  if (rc == 0) pub->assign(part.begin(), part.begin() + item.dwPubKeyLen);
  return rc;
}

// A key pair generated on the key, its certificate and its four records, as enrolment and
// certificate writing leave them. Failures are reported to the running test.
inline ProvisionedPair Provision(std::uint32_t slot, const std::string& keyDir,
                                 const PairSpec& spec) {
  ProvisionedPair p;
  p.container = spec.container.empty() ? NewContainerName() : spec.container;
  p.algorithm = spec.algorithm;
  p.keySpec = spec.keySpec;
  p.keyPairType = spec.keyPairType;
  EXPECT_EQ(GenerateOnKey(slot, spec.algorithm, spec.keyPairType, &p.keyPairId, &p.publicKey), 0u);
  p.key = SlotPair(keyDir, p.keyPairId);
  EXPECT_TRUE(p.key) << "key pair " << p.keyPairId << " is not on the key";
  const unsigned char id = static_cast<unsigned char>(p.keyPairId);

  EXPECT_EQ(WriteRecord(slot, kKindPublic, ContainerRecord(p.container)), 0u);
  // Enrolment writes the private key after the user's PIN entry; here the key's PIN check is
  // passed over (KAVROT_SLOT_SKIP_PIN_CHECK), so that no PIN pad is needed.
  const std::uint32_t mask = p.keyPairId == 0 ? 0 : 1u << (p.keyPairId - 1);
  EXPECT_EQ(WriteRecord(slot | KAVROT_SLOT_SKIP_PIN_CHECK, kKindPrivate,
                        PrivateKeyRecord(p.container, id, p.keySpec, p.keyPairType, p.algorithm),
                        mask),
            0u);
  EXPECT_EQ(WriteRecord(slot, kKindPublic,
                        PublicKeyRecord(p.container, id, p.keySpec, p.keyPairType, p.publicKey,
                                        p.algorithm)),
            0u);
  if (!spec.withCert || !p.key) return p;

  TestPki::CertSpec cs;
  cs.cn = spec.cn;
  cs.subject = spec.subject;
  cs.serial = TestPki::RandomBytes(8);
  cs.serial[0] &= 0x7F;
  cs.issuerKey = spec.issuerKey != nullptr ? spec.issuerKey : DefaultCa().key;
  cs.issuerCert = spec.issuerCert != nullptr ? spec.issuerCert : DefaultCa().cert.get();
  p.certDer = TestPki::ToDer(TestPki::MakeCert(p.key.get(), cs).get());
  EXPECT_EQ(WriteRecord(slot, kKindCert,
                        CertRecord(p.container, id, p.keySpec, p.keyPairType, p.certDer)),
            0u);
  return p;
}

}  // namespace rnbtest

#endif
