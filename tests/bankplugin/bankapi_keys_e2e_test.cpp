// The bank API's readings of a key through the PKCS#11 access object, in process: the certificate
// and container-name lists into caller buffers, the attributes of one key pair, the device record,
// and the order in which a container's objects are deleted.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CertNames.h"
#include "KeySerial.h"
#include "P11AccessTest.h"
#include "P11Daemon.h"
#include "ProvisionedKey.h"
#include "test_provisioning.h"

namespace {

using rnbtest::Bytes;
using rnbtest::Name;
using rnbtest::ProvisionedPair;

using BankApiKeys = rnbtest::P11AccessTest;

// The key's stored objects: the object directory's entries in use.
std::size_t StoredObjects(const std::string& keyDir) {
  constexpr std::uint16_t kObjectDirectory = 0xA312;
  const simkey::Bytes dir = rnbtest::KeyFile(keyDir, kObjectDirectory);
  std::size_t n = 0;
  for (unsigned e = 1; e <= KAVROT_OBJECT_ENTRIES; ++e)
    if (rnbtest::EntryOf(dir, e).type != 0) ++n;
  return n;
}

TEST_F(BankApiKeys, ListsIntoCallerBuffers) {
  const ProvisionedPair a =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgSm2, 3, 2, "A"));
  const ProvisionedPair b =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 4, 1, "B"));
  ASSERT_FALSE(HasFailure());

  std::vector<unsigned char> names, certs;
  ASSERT_EQ(BankApi::GetDevAllCert(slot, names, certs), CKR_OK);
  ASSERT_EQ(names.size(), a.container.size() + b.container.size() + 4);
  ASSERT_EQ(certs.size(), a.certDer.size() + b.certDer.size() + 4);
  EXPECT_EQ(Bytes(certs.begin() + 2, certs.begin() + 2 + a.certDer.size()), a.certDer);

  // Sizes alone; exact rooms; one byte short in either list: nothing written, both sizes back.
  unsigned int nLen = 1, cLen = 1;
  ASSERT_EQ(BankApi::GetDevAllCert(slot, nullptr, &nLen, nullptr, &cLen), CKR_OK);
  EXPECT_EQ(nLen, names.size());
  EXPECT_EQ(cLen, certs.size());
  for (unsigned shortBy : {0u, 1u, 2u}) {
    SCOPED_TRACE(shortBy);
    Bytes n(names.size(), 0xEE), c(certs.size(), 0xEE);
    nLen = static_cast<unsigned>(n.size()) - (shortBy == 1);
    cLen = static_cast<unsigned>(c.size()) - (shortBy == 2);
    const std::uint32_t rv = BankApi::GetDevAllCert(slot, n.data(), &nLen, c.data(), &cLen);
    EXPECT_EQ(nLen, names.size());
    EXPECT_EQ(cLen, certs.size());
    if (shortBy == 0) {
      EXPECT_EQ(rv, CKR_OK);
      EXPECT_EQ(n, names);
      EXPECT_EQ(c, certs);
    } else {
      EXPECT_EQ(rv, CKR_BUFFER_TOO_SMALL);
      EXPECT_EQ(n, Bytes(n.size(), 0xEE));
      EXPECT_EQ(c, Bytes(c.size(), 0xEE));
    }
  }

  // A certificate without key spec fails the listing: both lengths 0. It is another process's
  // write as far as the cache goes: the listing reads the key again.
  ASSERT_EQ(rnbtest::WriteRecord(slot, rnbtest::kKindCert,
                                 rnbtest::Without(rnbtest::CertRecord(a.container, 1, 1, 3,
                                                                      a.certDer),
                                                  CKA_KAVRO_KEY_SPEC)),
            0u);
  nLen = cLen = 99;
  EXPECT_EQ(BankApi::GetDevAllCert(slot, nullptr, &nLen, nullptr, &cLen),
            CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(nLen, 0u);
  EXPECT_EQ(cLen, 0u);
}

TEST_F(BankApiKeys, AttributesOfAKeyPair) {
  const ProvisionedPair sm2 =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgSm2, 5, 1, "S"));
  const ProvisionedPair rsa =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 4, 2, "R"));
  rnbtest::PairSpec bare = rnbtest::Pair(rnbtest::kAlgSm2, 3, 2, "");
  bare.withCert = false;
  const ProvisionedPair noCert = rnbtest::Provision(slot, Dir("k"), bare);
  ASSERT_FALSE(HasFailure());
  Reload();

  // GetPubKeyAttr for the container of a pair.
  auto attributes = [this](const ProvisionedPair& pair, CRYPT_PUBKEY_STATE* state) {
    std::string name = pair.container;
    return BankApi::GetPubKeyAttr(slot, reinterpret_cast<unsigned char*>(&name[0]),
                                  static_cast<unsigned>(name.size()), state);
  };
  struct Case {
    const ProvisionedPair* pair;
    unsigned algorithm;
    Bytes publicKey;
  };
  const Case cases[] = {
      {&sm2, 2, Bytes(sm2.publicKey.begin() + 1, sm2.publicKey.end())},
      {&rsa, 1, rsa.publicKey},
      {&noCert, 2, Bytes(noCert.publicKey.begin() + 1, noCert.publicKey.end())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair->container);
    Bytes pub(512), cert(4096);
    CRYPT_PUBKEY_STATE state{};
    state.dwKeySpec = c.pair->keySpec;
    state.pbPubKey = pub.data();
    state.dwPubKeyLen = 512;
    state.pbCert = cert.data();
    state.dwCertLen = 4096;
    ASSERT_EQ(attributes(*c.pair, &state), CKR_OK);
    EXPECT_EQ(state.dwAlgorithm, c.algorithm);
    EXPECT_EQ(state.dwKeyPairType, c.pair->keyPairType);
    EXPECT_EQ(state.dwKeyId, c.pair->keyPairId);
    EXPECT_EQ(Bytes(pub.begin(), pub.begin() + state.dwPubKeyLen), c.publicKey);
    EXPECT_EQ(Bytes(cert.begin(), cert.begin() + state.dwCertLen), c.pair->certDer);

    // A public key one byte longer than its room, and a key spec without key: both lengths 0.
    CRYPT_PUBKEY_STATE shortKey = state;
    shortKey.dwPubKeyLen = static_cast<std::uint32_t>(c.publicKey.size() - 1);
    shortKey.dwCertLen = 4096;
    EXPECT_EQ(attributes(*c.pair, &shortKey), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortKey.dwPubKeyLen, 0u);
    EXPECT_EQ(shortKey.dwCertLen, 0u);
    CRYPT_PUBKEY_STATE other = state;
    other.dwKeySpec = 3 - c.pair->keySpec;
    other.dwPubKeyLen = 512;
    other.dwCertLen = 4096;
    EXPECT_EQ(attributes(*c.pair, &other), CKR_DATA_INVALID);
    EXPECT_EQ(other.dwPubKeyLen, 0u);
    EXPECT_EQ(other.dwCertLen, 0u);
  }
  // A certificate one byte longer than its room (the public key not asked for).
  CRYPT_PUBKEY_STATE state{};
  state.dwKeySpec = sm2.keySpec;
  Bytes cert(sm2.certDer.size() - 1);
  state.pbCert = cert.data();
  state.dwCertLen = static_cast<std::uint32_t>(cert.size());
  EXPECT_EQ(attributes(sm2, &state), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(state.dwCertLen, 0u);
}

// A name record gives the container name's length in one byte: a name of 255 bytes is listed, one
// of 256 fails the listing whole.
TEST_F(BankApiKeys, ContainerNamesUpTo255Bytes) {
  const Bytes der = TestPki::ToDer(TestPki::MakeCert(TestPki::RsaKey(1024), {}).get());
  const std::string longest(255, 'n');
  ASSERT_EQ(rnbtest::WriteRecord(slot, rnbtest::kKindCert,
                                 rnbtest::CertRecord(longest, 1, 1, 3, der)),
            0u);
  Reload();
  Bytes names(300), certs(4096);
  tag_H_DATA n = {names.data(), 300}, c = {certs.data(), 4096};
  ASSERT_EQ(p11.GetKavroCerts(&n, &c), CKR_OK);
  ASSERT_EQ(n.dwLen, 257u);
  EXPECT_EQ(names[0], 1);
  EXPECT_EQ(names[1], 255);
  EXPECT_EQ(std::string(names.begin() + 2, names.begin() + 257), longest);

  ASSERT_EQ(rnbtest::WriteRecord(slot, rnbtest::kKindCert,
                                 rnbtest::CertRecord(std::string(256, 'm'), 2, 1, 3, der)),
            0u);
  ExpectListingFails(CKR_BUFFER_TOO_SMALL);
}

// The loader released: Free(1), as at unload, closes the library without finalising it; Free(0)
// finalises it first.
TEST_F(BankApiKeys, ReleasingTheLoader) {
  // The test holds the library open itself, so that it stays loaded across the releases.
  void* own = ::dlopen(KavroPaths::kP11Library, RTLD_NOW);
  ASSERT_NE(own, nullptr) << dlerror();
  const CK_FUNCTION_LIST_PTR list = s_p11Load.GetFuncList();
  ASSERT_NE(list, nullptr);
  ::unlink("/tmp/librnbhQVT.log");
  s_p11Load.Free(1);
  EXPECT_EQ(s_p11Load.GetFuncList(), nullptr);
  EXPECT_EQ(rnbtest::BankLog(), "CInsideP11Load: Free, dlclose is OK\n");
  // Still initialised, once.
  EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(list->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

  ASSERT_EQ(s_p11Load.Init(KavroPaths::kP11Library), list) << "loaded and initialised again";
  s_p11Load.Free(0);
  EXPECT_EQ(list->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(s_p11Load.Init(KavroPaths::kP11Library), list);
  ::dlclose(own);
}

TEST_F(BankApiKeys, DeviceRecordOfTheSlot) {
  const std::uint32_t second = Plug("k2", {{"serial", "13B002"}, {"chip", "C000000000000001"}});
  _S_DEV_CONFIG record{};
  record.dwSize = KAVRO_DEV_CONFIG_SIZE;
  CP11Inter none(0);  // needs no library
  ASSERT_EQ(none.GetDeviceInfo(second, &record), CKR_OK);
  EXPECT_EQ(BankApi::KeySerialText(record), "13B002");
  EXPECT_NE(p11.GetDeviceInfo(4242, &record), CKR_OK) << "no key in that slot";
}

// A container goes whole, its private key first: when the key refuses to give up the private
// key's pair, nothing of the container goes.
TEST_F(BankApiKeys, PrivateKeyDeletedFirst) {
  // A key without a button: the PIN needs no PIN pad.
  const std::uint32_t b = Plug("b", {{"confirm", "none"}});
  CP11Inter onB(b);
  const ProvisionedPair p =
      rnbtest::Provision(b, Dir("b"), rnbtest::Pair(rnbtest::kAlgSm2, 3, 2, "A"));
  ASSERT_FALSE(HasFailure());
  (void)P11_TOKEN_CleanCache(b, 11);
  ASSERT_EQ(StoredObjects(Dir("b")), 4u) << "container, private key, public key, certificate";
  std::string container = p.container;
  tag_H_DATA name = Name(container);

  // The private key is found only with the PIN.
  std::string pin = rnbtest::provisioning::kDefaultUserPin;
  ASSERT_EQ(onB.FunctionList()->C_Login(onB.Session(), CKU_USER,
                                        reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]),
                                        static_cast<CK_ULONG>(pin.size())),
            CKR_OK);
  host.ArmFault("b", "status match=E02281BA sw=6985");
  EXPECT_NE(onB.DeleteObject(&name, 0, 1), CKR_OK);
  EXPECT_EQ(StoredObjects(Dir("b")), 4u) << "nothing went before the private key";
  (void)P11_TOKEN_CleanCache(b, 11);
  EXPECT_EQ(onB.GetPubKeyInfo(&name, 2, nullptr, nullptr), CKR_OK);
  (void)onB.FunctionList()->C_Logout(onB.Session());
}

}  // namespace
