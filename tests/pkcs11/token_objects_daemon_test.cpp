// Library-side objects on a simulated key, in process (the library's internal operations are not
// exported): the reload of the key's stored objects with their container-name objects and moduli,
// and the import clean-up of other containers through C_DestroyObject.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KavroP11.h"
#include "P11Daemon.h"
#include "P11Fixture.h"
#include "P11Frame.h"
#include "TestPki.h"
#include "TokenObjects.h"
#include "test_provisioning.h"

namespace {

using rnbtest::Bytes;
using TokenObjectsOnKey = rnbtest::P11DaemonTest;

const rnbtest::Settings kButtonless = {{"confirm", "none"}};

CK_RV LoginOnKey(CK_SLOT_ID slot) {
  std::string pin = rnbtest::provisioning::kDefaultUserPin;
  return TOKEN_Login(slot, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
}

// A library-side object of the class with a container name (and key-pair slot), written to the
// key (a private key marks its pair's slot in the directory); its handle (slot x 1000 + entry).
CK_OBJECT_HANDLE Stored(CK_SLOT_ID slot, CK_OBJECT_CLASS cls, const std::string& container,
                        CK_BYTE keyPair = 0, bool isPrivate = false,
                        const TestPki::Bytes& value = {}) {
  CK_BBOOL yes = CK_TRUE;
  std::vector<CK_ATTRIBUTE> t = {
      {CKA_TOKEN, &yes, 1},
      {CKA_KAVRO_CONTAINER, const_cast<char*>(container.data()), container.size()}};
  if (keyPair != 0) t.push_back({CKA_KAVRO_KEYPAIR_ID, &keyPair, 1});
  if (!value.empty())
    t.push_back({CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()});
  CK_OBJECT_HANDLE h = 0;
  const CK_ULONG n = t.size();
  const CK_RV made = cls == CKO_PUBLIC_KEY    ? OBJECT_CreatePubKey(slot, 0, t.data(), n, &h)
                     : cls == CKO_PRIVATE_KEY ? OBJECT_CreatePriKey(slot, 0, t.data(), n, &h)
                                              : OBJECT_CreateCert(slot, 0, t.data(), n, &h);
  EXPECT_EQ(made, CKR_OK);
  std::lock_guard<std::recursive_mutex> lock(P11::LibraryMutex());
  const CK_BYTE mark = cls == CKO_PRIVATE_KEY ? keyPair : 0;
  EXPECT_EQ(P11::X1_WriteObjectAndSetIndex(slot, &h, isPrivate ? 1 : 0, mark), CKR_OK);
  EXPECT_GT(h, slot * 1000);
  EXPECT_LE(h, slot * 1000 + KAVROT_OBJECT_ENTRIES);
  return h;
}

std::vector<CK_OBJECT_HANDLE> OfClass(CK_SLOT_ID slot, CK_OBJECT_CLASS cls) {
  CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
  std::vector<CK_OBJECT_HANDLE> out(64);
  CK_ULONG n = 0;
  EXPECT_EQ(OBJECT_FindOjbect(slot, &t, 1, out.data(), out.size(), &n), CKR_OK);
  out.resize(n);
  return out;
}

// The directory entries of the slot's objects of the class in the list (0: not stored), sorted.
std::vector<CK_ULONG> Entries(CK_SLOT_ID slot, CK_OBJECT_CLASS cls) {
  std::vector<CK_ULONG> entries;
  for (CK_OBJECT_HANDLE h : OfClass(slot, cls)) {
    CK_ULONG entry = 0;
    EXPECT_EQ(OBJECT_GetObjectIndex(h, &entry), CKR_OK);
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The entry a stored object's handle names.
CK_ULONG EntryOfHandle(CK_SLOT_ID slot, CK_OBJECT_HANDLE h) { return h - slot * 1000; }

// The object of the list that stands for the directory entry (0: none).
CK_OBJECT_HANDLE AtEntry(CK_SLOT_ID slot, CK_OBJECT_CLASS cls, CK_ULONG entry) {
  for (CK_OBJECT_HANDLE h : OfClass(slot, cls)) {
    CK_ULONG at = 0;
    if (OBJECT_GetObjectIndex(h, &at) == CKR_OK && at == entry) return h;
  }
  return 0;
}

// The container names of the slot's container-name objects, sorted.
std::vector<std::string> ContainerObjects(CK_SLOT_ID slot) {
  std::vector<std::string> names;
  for (CK_OBJECT_HANDLE h : OfClass(slot, CKO_DATA)) {
    Bytes value, name;
    if (!rnbtest::P11Value(h, CKA_VALUE, &value) ||
        value != Bytes(std::begin("kavro-names"), std::end("kavro-names")))
      continue;
    EXPECT_TRUE(rnbtest::P11Value(h, CKA_KAVRO_CONTAINER, &name));
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(TokenObjectsOnKey, ReloadCompletesContainersAndModuliOnce) {
  SKIP_WITHOUT(KavroT_ManTokenParam);
  SKIP_WITHOUT(KavroT_Login);
  SKIP_WITHOUT(KavroT_ExportPairKey);
  const CK_SLOT_ID slot = Plug("k", kButtonless);
  ASSERT_EQ(LoginOnKey(slot), CKR_OK);
  CK_BYTE exponent[] = {1, 0, 1};
  CK_BYTE keyPair = 0;
  Bytes modulus(256);
  CK_ULONG modulusLen = modulus.size();
  ASSERT_EQ(TOKEN_GeneratePairKey(slot, 1024, exponent, sizeof exponent, &keyPair,
                                  modulus.data(), &modulusLen),
            CKR_OK);
  modulus.resize(modulusLen);

  // Two public keys of container "A" (one of them the pair's, without its modulus), one of "B",
  // and the pair's private key without its modulus.
  const CK_OBJECT_HANDLE pub = Stored(slot, CKO_PUBLIC_KEY, "A", keyPair);
  Stored(slot, CKO_PUBLIC_KEY, "A");
  Stored(slot, CKO_PUBLIC_KEY, "B");
  const CK_OBJECT_HANDLE priv = Stored(slot, CKO_PRIVATE_KEY, "A", keyPair, true);
  EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, priv), 1u) << "in the private object file";
  const std::vector<CK_ULONG> publicKeys = Entries(slot, CKO_PUBLIC_KEY);
  const std::vector<CK_ULONG> privateKeys = {EntryOfHandle(slot, priv)};

  OBJECT_EmptySlotObject(nullptr, 0);
  CK_ULONG loadType = 0;
  ASSERT_TRUE(TOKEN_IsNeedLoad(slot, &loadType));
  ASSERT_EQ(loadType, static_cast<CK_ULONG>(KAVROT_LOAD_ALL)) << "this process holds the PIN";
  ASSERT_EQ(P11::X1_LoadTokenObjectst(slot), CKR_OK);
  EXPECT_EQ(Entries(slot, CKO_PUBLIC_KEY), publicKeys);
  EXPECT_EQ(Entries(slot, CKO_PRIVATE_KEY), privateKeys);
  EXPECT_EQ(ContainerObjects(slot), (std::vector<std::string>{"A", "B"}));
  Bytes got;
  ASSERT_TRUE(rnbtest::P11Value(AtEntry(slot, CKO_PUBLIC_KEY, EntryOfHandle(slot, pub)),
                                CKA_MODULUS, &got))
      << "exported from the key pair";
  EXPECT_EQ(got, modulus);
  got.clear();
  ASSERT_TRUE(rnbtest::P11Value(AtEntry(slot, CKO_PRIVATE_KEY, privateKeys[0]), CKA_MODULUS, &got))
      << "taken from its public key";
  EXPECT_EQ(got, modulus);

  // A reload makes none more.
  ASSERT_EQ(P11::X1_LoadTokenObjectst(slot), CKR_OK);
  EXPECT_EQ(Entries(slot, CKO_PUBLIC_KEY), publicKeys);
  EXPECT_EQ(Entries(slot, CKO_PRIVATE_KEY), privateKeys);
  EXPECT_EQ(ContainerObjects(slot), (std::vector<std::string>{"A", "B"}));

  // Without the PIN only the public objects come back.
  ASSERT_EQ(KavroT_Logout(static_cast<std::uint32_t>(slot), KAVROT_USER_USER), 0u);
  ASSERT_TRUE(TOKEN_IsNeedLoad(slot, &loadType));
  EXPECT_EQ(loadType, static_cast<CK_ULONG>(KAVROT_LOAD_PUBLIC));
  OBJECT_EmptySlotObject(nullptr, 0);
  ASSERT_EQ(P11::X1_LoadTokenObjectst(slot), CKR_OK);
  EXPECT_EQ(Entries(slot, CKO_PUBLIC_KEY), publicKeys);
  EXPECT_TRUE(Entries(slot, CKO_PRIVATE_KEY).empty());
}

TEST_F(TokenObjectsOnKey, ImportRemovesOtherContainersOnlyThroughTheCheckedDestroy) {
  SKIP_WITHOUT(KavroT_ManTokenParam);
  const CK_SLOT_ID slot = Plug("k");
  TestPki::CertSpec spec;
  spec.cn = "Import";
  auto cert = TestPki::MakeCert(TestPki::RsaKey(1024), spec);
  TestPki::Bytes der = TestPki::ToDer(cert.get());
  const CK_OBJECT_HANDLE kept = Stored(slot, CKO_CERTIFICATE, "A", 0, false, der);
  const CK_OBJECT_HANDLE otherCert = Stored(slot, CKO_CERTIFICATE, "B", 0, false, der);
  const CK_OBJECT_HANDLE otherKey = Stored(slot, CKO_PUBLIC_KEY, "B");
  char a[] = "A";

  // A session that is not shared destroys nothing.
  CK_SESSION_HANDLE rw = Open(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  ASSERT_EQ(P11::X1_ImportCertManage(rw, slot, der.data(), der.size(),
                                      reinterpret_cast<CK_BYTE_PTR>(a), 1),
            CKR_OK);
  for (CK_OBJECT_HANDLE h : {kept, otherCert, otherKey})
    EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, h), 2u) << h;

  CK_SESSION_HANDLE shared =
      Open(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION | CKF_KAVRO_SHARED_SESSION);
  ASSERT_EQ(P11::X1_ImportCertManage(shared, slot, der.data(), der.size(),
                                      reinterpret_cast<CK_BYTE_PTR>(a), 1),
            CKR_OK);
  EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, kept), 2u) << "its own container stays";
  EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, otherCert), 0u);
  EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, otherKey), 0u);
  EXPECT_EQ(Entries(slot, CKO_CERTIFICATE), std::vector<CK_ULONG>{EntryOfHandle(slot, kept)});
  EXPECT_EQ(ContainerObjects(slot), std::vector<std::string>{}) << "no key of either is left";
}

}  // namespace
