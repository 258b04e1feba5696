// The plug-in's PKCS#11 loader and access object end to end: the installed libW5P11_RNB, loaded
// by its bare file name from the installation directory, over the real libW5Token_RNB and the
// installed ZizeWatch with simulated keys. The keys are provisioned as enrolment leaves them
// (key pairs generated on the key, records written with CTokenStruct).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "P11AccessTest.h"
#include "P11Daemon.h"
#include "ProvisionedKey.h"

namespace {

using rnbtest::Bytes;
using rnbtest::PairSpec;
using rnbtest::ProvisionedPair;
using rnbtest::BankLog;
using rnbtest::Name;
using rnbtest::Without;

// The names list entry and certificate list entry the access object gives for one pair.
Bytes NameEntry(const ProvisionedPair& p) {
  Bytes e;
  e.reserve(2 + p.container.size());
  e.push_back(p.keySpec);
  e.push_back(static_cast<unsigned char>(p.container.size()));
  e.insert(e.end(), p.container.begin(), p.container.end());
  return e;
}
Bytes CertEntry(const Bytes& der) {
  Bytes e = {static_cast<unsigned char>(der.size() >> 8), static_cast<unsigned char>(der.size())};
  e.insert(e.end(), der.begin(), der.end());
  return e;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using P11Access = rnbtest::P11AccessTest;

// Every record written to the key is found again by the access object's exact-length templates.
TEST_F(P11Access, RecordsWrittenToTheKeyAreReadBack) {
  const ProvisionedPair rsa = rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 4, 2, "Alice"));
  const ProvisionedPair sm2 = rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgSm2, 5, 1, "Bob"));
  // A second container object with the first container's name.
  ASSERT_EQ(rnbtest::WriteRecord(slot, rnbtest::kKindPublic, rnbtest::ContainerRecord(rsa.container)),
            0u);
  ASSERT_FALSE(::testing::Test::HasFailure());
  Reload();

  // Certificates with their key specs and container names, in step; sizes first.
  tag_H_DATA names = {nullptr, 0}, certs = {nullptr, 0};
  ASSERT_EQ(p11.GetKavroCerts(&names, &certs), CKR_OK);
  const Bytes wantNames = Cat({NameEntry(rsa), NameEntry(sm2)});
  const Bytes wantCerts = Cat({CertEntry(rsa.certDer), CertEntry(sm2.certDer)});
  EXPECT_EQ(names.dwLen, wantNames.size());
  EXPECT_EQ(certs.dwLen, wantCerts.size());
  // Exact rooms, then one byte short in either: nothing written, the lengths needed.
  for (int shortBy : {0, 1, 2}) {
    SCOPED_TRACE(shortBy);
    Bytes n(wantNames.size(), 0xEE), c(wantCerts.size(), 0xEE);
    tag_H_DATA nr = {n.data(), static_cast<std::uint32_t>(n.size() - (shortBy == 1))};
    tag_H_DATA cr = {c.data(), static_cast<std::uint32_t>(c.size() - (shortBy == 2))};
    if (shortBy == 0) {
      ASSERT_EQ(p11.GetKavroCerts(&nr, &cr), CKR_OK);
      EXPECT_EQ(n, wantNames);
      EXPECT_EQ(c, wantCerts);
    } else {
      EXPECT_EQ(p11.GetKavroCerts(&nr, &cr), CKR_BUFFER_TOO_SMALL);
      EXPECT_EQ(n, Bytes(n.size(), 0xEE));
      EXPECT_EQ(c, Bytes(c.size(), 0xEE));
    }
    EXPECT_EQ(nr.dwLen, wantNames.size());
    EXPECT_EQ(cr.dwLen, wantCerts.size());
  }

  // The state of each key pair.
  struct Want {
    const ProvisionedPair* pair;
    unsigned algorithm;
    Bytes publicValue;
  };
  const Want wants[] = {{&rsa, 1, rsa.publicKey},
                        {&sm2, 2, Bytes(sm2.publicKey.begin() + 1, sm2.publicKey.end())}};
  EXPECT_EQ(wants[0].publicValue.size(), 256u);
  EXPECT_EQ(wants[1].publicValue.size(), 64u) << "X and Y without the format byte";
  for (const Want& w : wants) {
    std::string container = w.pair->container;
    tag_H_DATA name = Name(container);
    unsigned int id = 0, algorithm = 0, type = 0;
    Bytes pub(512, 0), cert(4096, 0);
    tag_H_DATA pubRec = {pub.data(), 512}, certRec = {cert.data(), 4096};
    ASSERT_EQ(p11.GetContainerState(&name, w.pair->keySpec, &id, &algorithm, &type, &pubRec,
                                    &certRec),
              CKR_OK);
    EXPECT_EQ(id, w.pair->keyPairId);
    EXPECT_EQ(algorithm, w.algorithm);
    EXPECT_EQ(type, w.pair->keyPairType);
    EXPECT_EQ(Bytes(pub.begin(), pub.begin() + pubRec.dwLen), w.publicValue);
    EXPECT_EQ(Bytes(cert.begin(), cert.begin() + certRec.dwLen), w.pair->certDer);

    // Rooms of the public value and the certificate: exact, one short.
    pubRec = {pub.data(), static_cast<std::uint32_t>(w.publicValue.size())};
    certRec = {cert.data(), static_cast<std::uint32_t>(w.pair->certDer.size())};
    EXPECT_EQ(p11.GetContainerState(&name, w.pair->keySpec, nullptr, nullptr, nullptr, &pubRec,
                                    &certRec),
              CKR_OK);
    pubRec.dwLen = static_cast<std::uint32_t>(w.publicValue.size() - 1);
    EXPECT_EQ(p11.GetContainerState(&name, w.pair->keySpec, nullptr, nullptr, nullptr, &pubRec,
                                    nullptr),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(pubRec.dwLen, w.publicValue.size());
    certRec.dwLen = static_cast<std::uint32_t>(w.pair->certDer.size() - 1);
    EXPECT_EQ(p11.GetContainerState(&name, w.pair->keySpec, nullptr, nullptr, nullptr, nullptr,
                                    &certRec),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(certRec.dwLen, w.pair->certDer.size());
  }

  // The other key spec of a container has no key: not exactly one public key.
  std::string container = rsa.container;
  tag_H_DATA name = Name(container);
  unsigned int id = 0;
  EXPECT_EQ(p11.GetContainerState(&name, 1, &id, nullptr, nullptr, nullptr, nullptr),
            CKR_DATA_INVALID);
  EXPECT_EQ(p11.GetPubKeyInfo(&name, 1, nullptr, nullptr), CKR_DATA_INVALID);

  // Modulus and exponent of the RSA key; with both records null only the key's presence.
  EXPECT_EQ(p11.GetPubKeyInfo(&name, rsa.keySpec, nullptr, nullptr), CKR_OK);
  Bytes modulus(256), exponent(8);
  tag_H_DATA m = {modulus.data(), 256}, e = {exponent.data(), 8};
  ASSERT_EQ(p11.GetPubKeyInfo(&name, rsa.keySpec, &m, &e), CKR_OK);
  EXPECT_EQ(modulus, rsa.publicKey);
  EXPECT_EQ(Bytes(exponent.begin(), exponent.begin() + e.dwLen), (Bytes{1, 0, 1}));
  m = {nullptr, 0};
  ASSERT_EQ(p11.GetPubKeyInfo(&name, rsa.keySpec, &m, nullptr), CKR_OK);
  EXPECT_EQ(m.dwLen, 256u) << "a null buffer reports the length";

  // Three container objects, two of one name: two names, in the order first met.
  tag_H_DATA out = {nullptr, 0};
  ASSERT_EQ(p11.EnumNames(&out), CKR_OK);
  const Bytes wantList = Cat({CertEntry(Bytes(rsa.container.begin(), rsa.container.end())),
                              CertEntry(Bytes(sm2.container.begin(), sm2.container.end()))});
  EXPECT_EQ(out.dwLen, wantList.size());
  Bytes list(wantList.size(), 0);
  out = {list.data(), static_cast<std::uint32_t>(list.size())};
  ASSERT_EQ(p11.EnumNames(&out), CKR_OK);
  EXPECT_EQ(list, wantList);
  out = {list.data(), static_cast<std::uint32_t>(list.size() - 1)};
  EXPECT_EQ(p11.EnumNames(&out), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out.dwLen, wantList.size());

  // pkcs11-tool lists the same objects from the installed library.
  const auto [listing, status] = rnbtest::Peer("pkcs11-tool --module " +
                                               rnbtest::InstalledP11Module() + " --slot " +
                                               std::to_string(slot) + " -O");
  EXPECT_EQ(status, 0) << listing;
  EXPECT_EQ(rnbtest::Occurrences(listing, "Certificate Object"), 2u) << listing;
  EXPECT_EQ(rnbtest::Occurrences(listing, "label:      pubkey"), 2u) << listing;
  EXPECT_NE(listing.find("Public Key Object; RSA 2048 bits"), std::string::npos) << listing;
  EXPECT_EQ(rnbtest::Occurrences(listing, "Data object"), 3u) << listing;
}

// Pairs enrolment would not write: no key-pair type, no certificate, a certificate without key
// spec, two public keys of one key spec.
TEST_F(P11Access, IncompleteAndDoubledRecords) {
  std::string container = rnbtest::NewContainerName();
  tag_H_DATA name = Name(container);
  const Bytes point = Cat({{0x04}, TestPki::RandomBytes(64)});
  ASSERT_EQ(rnbtest::WriteRecord(slot, rnbtest::kKindPublic,
                                 Without(rnbtest::PublicKeyRecord(container, 7, 1, 4, point, 2),
                                         CKA_KAVRO_KEYPAIR_TYPE)),
            0u);
  Reload();
  unsigned int id = 0xAABBCC00, algorithm = 0, type = 0;
  Bytes cert(64, 0xEE);
  tag_H_DATA certRec = {cert.data(), 64};
  ASSERT_EQ(p11.GetContainerState(&name, 1, &id, &algorithm, &type, nullptr, &certRec), CKR_OK);
  EXPECT_EQ(type, 3u) << "no key-pair type reads as 3";
  EXPECT_EQ(algorithm, 2u);
  EXPECT_EQ(id, 0xAABBCC07u) << "the slot byte lands in the word's first byte only";
  EXPECT_EQ(certRec.dwLen, 0u) << "no certificate: length 0";
  {
    // A point in the standard form, a DER OCTET STRING around 04 || X || Y, as the PKCS#11
    // library's key-pair generation stores it: the same X and Y.
    std::string other = rnbtest::NewContainerName();
    tag_H_DATA otherName = Name(other);
    ASSERT_EQ(rnbtest::WriteRecord(slot, rnbtest::kKindPublic,
                                   rnbtest::PublicKeyRecord(other, 9, 1, 4,
                                                            Cat({{0x04, 0x41}, point}), 2)),
              0u);
    Reload();
    Bytes pub(64, 0);
    tag_H_DATA pubRec = {pub.data(), 64};
    ASSERT_EQ(p11.GetContainerState(&otherName, 1, nullptr, nullptr, nullptr, &pubRec, nullptr),
              CKR_OK);
    EXPECT_EQ(pubRec.dwLen, 64u);
    EXPECT_EQ(pub, Bytes(point.begin() + 1, point.end()));
  }

  // Nothing to delete of this kind: 0; data objects of a key spec that has none: 0x20.
  EXPECT_EQ(p11.DeleteCert(&name, 1), CKR_OK);
  EXPECT_EQ(p11.DeleteObject(&name, 1, 0), CKR_DATA_INVALID);

  // A second public key of the same key spec.
  ASSERT_EQ(rnbtest::WriteRecord(slot, rnbtest::kKindPublic,
                                 rnbtest::PublicKeyRecord(container, 8, 1, 4, point, 2)),
            0u);
  Reload();
  EXPECT_EQ(p11.GetContainerState(&name, 1, &id, &algorithm, &type, nullptr, nullptr),
            CKR_DATA_INVALID);
  EXPECT_EQ(p11.GetPubKeyInfo(&name, 1, nullptr, nullptr), CKR_DATA_INVALID);

  // No certificate yet: both lists empty. Then one certificate without key spec fails the whole.
  tag_H_DATA names = {nullptr, 77}, certs = {nullptr, 77};
  ASSERT_EQ(p11.GetKavroCerts(&names, &certs), CKR_OK);
  EXPECT_EQ(names.dwLen, 0u);
  EXPECT_EQ(certs.dwLen, 0u);
  const Bytes der = TestPki::ToDer(TestPki::MakeCert(TestPki::RsaKey(1024), {}).get());
  ASSERT_EQ(rnbtest::WriteRecord(slot, rnbtest::kKindCert,
                                 rnbtest::CertRecord(container, 7, 1, 4, der)),
            0u);
  ASSERT_EQ(rnbtest::WriteRecord(slot, rnbtest::kKindCert,
                                 Without(rnbtest::CertRecord(container, 8, 2, 4, der),
                                         CKA_KAVRO_KEY_SPEC)),
            0u);
  ExpectListingFails(CKR_ATTRIBUTE_TYPE_INVALID);
}

// The whole container goes; key pairs and certificates of one key spec go on their own.
TEST_F(P11Access, Deletion) {
  const ProvisionedPair a = rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "A"));
  const ProvisionedPair b = rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 1, "B"));
  ASSERT_FALSE(::testing::Test::HasFailure());
  Reload();
  std::string ca = a.container, cb = b.container;
  tag_H_DATA na = Name(ca), nb = Name(cb);

  // Key pair and certificate of b: the public key (the private one with the flag) and the
  // certificate go, the container object stays.
  EXPECT_EQ(p11.DeleteKeyPair(&nb, 1, 0), CKR_OK);
  EXPECT_EQ(p11.GetPubKeyInfo(&nb, 1, nullptr, nullptr), CKR_DATA_INVALID);
  EXPECT_EQ(p11.DeleteCert(&nb, 1), CKR_OK);
  tag_H_DATA names = {nullptr, 0}, certs = {nullptr, 0};
  ASSERT_EQ(p11.GetKavroCerts(&names, &certs), CKR_OK);
  EXPECT_EQ(certs.dwLen, a.certDer.size() + 2) << "only a's certificate is left";

  // The whole of a: nothing of it is found afterwards, on the key either.
  EXPECT_EQ(p11.DeleteObject(&na, 0, 1), CKR_OK);
  Reload();
  EXPECT_EQ(p11.DeleteObject(&na, 0, 1), CKR_DATA_INVALID);
  names = {nullptr, 0};
  certs = {nullptr, 0};
  ASSERT_EQ(p11.GetKavroCerts(&names, &certs), CKR_OK);
  EXPECT_EQ(certs.dwLen, 0u);
  tag_H_DATA out = {nullptr, 0};
  ASSERT_EQ(p11.EnumNames(&out), CKR_OK);
  EXPECT_EQ(out.dwLen, b.container.size() + 2) << "b's container object is left";
}

// One loader per process: a second Init neither loads nor logs nor initialises again; every
// access object on a slot shares one session.
TEST_F(P11Access, OneLoadOneSharedSession) {
  const std::string before = BankLog();
  CK_FUNCTION_LIST_PTR list = s_p11Load.GetFuncList();
  ASSERT_NE(list, nullptr);
  CP11Inter again(0);
  EXPECT_EQ(again.Init(KavroPaths::kP11Library), CKR_OK);
  EXPECT_EQ(again.FunctionList(), list);
  EXPECT_EQ(BankLog(), before);
  // Initialised once: one C_Finalize ends it (then it is initialised again for the rest).
  EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(list->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);

  CP11Inter first(0), second(slot);
  ASSERT_EQ(first.Init(KavroPaths::kP11Library), CKR_OK);
  ASSERT_EQ(first.OpenSession(slot), CKR_OK);
  CP11Inter third(slot);
  EXPECT_NE(first.Session(), 0u);
  EXPECT_EQ(third.Session(), first.Session());

  // Without list: 5 from everything but GetDeviceInfo.
  CP11Inter none(0);
  tag_H_DATA out = {nullptr, 0};
  EXPECT_EQ(none.EnumNames(&out), CKR_GENERAL_ERROR);
  EXPECT_EQ(none.GetKavroCerts(&out, &out), CKR_GENERAL_ERROR);
  EXPECT_EQ(none.OpenSession(slot), CKR_GENERAL_ERROR);
  EXPECT_EQ(none.GetDeviceInfo(slot, nullptr), CKR_OK);
  _S_DEV_CONFIG record{};
  record.dwSize = KAVRO_DEV_CONFIG_SIZE;
  EXPECT_EQ(none.GetDeviceInfo(slot, &record), CKR_OK);
}

}  // namespace
