// Library-side objects on a simulated key, in process (the library's internal operations are not
// exported): the reload of the key's stored objects with their container-name objects and moduli,
// the import clean-up of other containers through C_DestroyObject, certificate events and the
// select-certificate dialog of the PIN pad library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "KavroP11.h"
#include "P11Daemon.h"
#include "P11Fixture.h"
#include "P11Frame.h"
#include "TestPki.h"
#include "TokenObjects.h"
#include "other_user.h"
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
  EXPECT_GT(rnbtest::HandleInSlot(h), slot * 1000);
  EXPECT_LE(rnbtest::HandleInSlot(h), slot * 1000 + KAVROT_OBJECT_ENTRIES);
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
CK_ULONG EntryOfHandle(CK_SLOT_ID slot, CK_OBJECT_HANDLE h) {
  return rnbtest::HandleInSlot(h) - slot * 1000;
}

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
  const CK_OBJECT_HANDLE ofB = Stored(slot, CKO_PUBLIC_KEY, "B");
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

  // A reload makes none more, and keeps the handles of the objects still there (with the moduli
  // the key gave).
  const auto handles = [slot] {
    std::vector<CK_OBJECT_HANDLE> h(64);
    CK_ULONG n = 0;
    EXPECT_EQ(OBJECT_FindOjbect(slot, nullptr, 0, h.data(), h.size(), &n), CKR_OK);
    h.resize(n);
    std::sort(h.begin(), h.end());
    return h;
  };
  const std::vector<CK_OBJECT_HANDLE> before = handles();
  ASSERT_EQ(P11::X1_LoadTokenObjectst(slot), CKR_OK);
  EXPECT_EQ(Entries(slot, CKO_PUBLIC_KEY), publicKeys);
  EXPECT_EQ(Entries(slot, CKO_PRIVATE_KEY), privateKeys);
  EXPECT_EQ(ContainerObjects(slot), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(handles(), before);
  got.clear();
  EXPECT_TRUE(rnbtest::P11Value(AtEntry(slot, CKO_PRIVATE_KEY, privateKeys[0]), CKA_MODULUS, &got));
  EXPECT_EQ(got, modulus);

  // Without the PIN only the public objects come back.
  ASSERT_EQ(KavroT_Logout(static_cast<std::uint32_t>(slot), KAVROT_USER_USER), 0u);
  ASSERT_TRUE(TOKEN_IsNeedLoad(slot, &loadType));
  EXPECT_EQ(loadType, static_cast<CK_ULONG>(KAVROT_LOAD_PUBLIC));
  OBJECT_EmptySlotObject(nullptr, 0);
  ASSERT_EQ(P11::X1_LoadTokenObjectst(slot), CKR_OK);
  EXPECT_EQ(Entries(slot, CKO_PUBLIC_KEY), publicKeys);
  EXPECT_TRUE(Entries(slot, CKO_PRIVATE_KEY).empty());

  // A public key the key no longer holds (deleted by another writer of the store) goes at the
  // next reload; the others stay under their handles.
  const CK_ULONG gone = EntryOfHandle(slot, ofB);
  std::vector<std::pair<CK_OBJECT_HANDLE, CK_ULONG>> kept;  // handle, entry
  for (CK_OBJECT_HANDLE h : OfClass(slot, CKO_PUBLIC_KEY)) {
    CK_ULONG entry = 0;
    ASSERT_EQ(OBJECT_GetObjectIndex(h, &entry), CKR_OK);
    kept.emplace_back(h, entry);
  }
  ASSERT_EQ(KavroT_DeleteObject(static_cast<std::uint32_t>(slot), 0,
                                static_cast<std::uint32_t>(gone), 0),
            0u);
  ASSERT_EQ(P11::X1_LoadTokenObjectst(slot), CKR_OK);
  std::vector<CK_ULONG> left = publicKeys;
  left.erase(std::remove(left.begin(), left.end(), gone), left.end());
  EXPECT_EQ(Entries(slot, CKO_PUBLIC_KEY), left);
  for (const auto& [h, entry] : kept) {
    CK_ULONG now = 0;
    EXPECT_EQ(OBJECT_GetObjectIndex(h, &now), entry == gone ? CKR_OBJECT_HANDLE_INVALID : CKR_OK)
        << "entry " << entry;
  }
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


// A data object of the library's list with a label and value, written to the key; its handle.
CK_OBJECT_HANDLE StoredData(CK_SLOT_ID slot, const std::string& label, const std::string& value) {
  CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                      {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(OBJECT_CreateData(slot, 0, t, 2, &h), CKR_OK);
  std::lock_guard<std::recursive_mutex> lock(P11::LibraryMutex());
  EXPECT_EQ(P11::X1_WriteObjectAndSetIndex(slot, &h, 0, 0), CKR_OK);
  return h;
}

// The handles C_FindObjects gives a session for a label.
std::vector<CK_OBJECT_HANDLE> Listed(CK_SESSION_HANDLE s, const std::string& label) {
  CK_ATTRIBUTE t = {CKA_LABEL, const_cast<char*>(label.data()), label.size()};
  std::vector<CK_OBJECT_HANDLE> out(16);
  CK_ULONG n = 0;
  EXPECT_EQ(C_FindObjectsInit(s, &t, 1), CKR_OK);
  EXPECT_EQ(C_FindObjects(s, out.data(), out.size(), &n), CKR_OK);
  EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
  out.resize(n);
  return out;
}

TEST_F(TokenObjectsOnKey, EveryWriteTakesANewEntryAndNothingToLoadChangesNothing) {
  SKIP_WITHOUT(KavroT_ManTokenParam);
  const CK_SLOT_ID slot = Plug("k");
  CK_OBJECT_HANDLE h = StoredData(slot, "twice", "v");
  const CK_OBJECT_HANDLE first = h;
  {
    std::lock_guard<std::recursive_mutex> lock(P11::LibraryMutex());
    ASSERT_EQ(P11::X1_WriteObjectAndSetIndex(slot, &h, 0, 0), CKR_OK);
  }
  EXPECT_NE(h, first) << "a new entry and a new handle";
  CK_ULONG entry = 0;
  ASSERT_EQ(OBJECT_GetObjectIndex(h, &entry), CKR_OK);
  EXPECT_EQ(entry, EntryOfHandle(slot, h));
  EXPECT_NE(OBJECT_ValidObject(first), CKR_OK) << "the object answers to its new handle only";
  EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, first), 2u);
  EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, h), 2u);

  // A slot without a key has nothing to load: the list stays as it is.
  const std::vector<CK_OBJECT_HANDLE> before = rnbtest::SlotObjects(slot);
  EXPECT_EQ(P11::X1_LoadTokenObjectst(slot + 7), CKR_OK);
  EXPECT_TRUE(rnbtest::SlotObjects(slot + 7).empty());
  EXPECT_EQ(rnbtest::SlotObjects(slot), before);
}

// Another process stores a data object "theirs" with the value "first" on the key of slot
// args[0].
RNB_BODY(StoresTheirs) {
  return rnbtest::Pass(C_Initialize(nullptr) == CKR_OK &&
                       StoredData(static_cast<CK_SLOT_ID>(call.Int(0)), "theirs", "first") != 0);
}
// Another process lists "theirs" once on the key of slot args[0], with the value "second".
RNB_BODY(ReadsTheirsChanged) {
  CK_SESSION_HANDLE other = 0;
  if (C_Initialize(nullptr) != CKR_OK ||
      C_OpenSession(static_cast<CK_SLOT_ID>(call.Int(0)), CKF_SERIAL_SESSION, nullptr, nullptr,
                    &other) != CKR_OK)
    return 1;
  const std::vector<CK_OBJECT_HANDLE> found = Listed(other, "theirs");
  char value[16] = {};
  CK_ATTRIBUTE read = {CKA_VALUE, value, sizeof value};
  return rnbtest::Pass(found.size() == 1 &&
                       C_GetAttributeValue(other, found[0], &read, 1) == CKR_OK &&
                       std::string(value, read.ulValueLen) == "second");
}

TEST_F(TokenObjectsOnKey, ObjectsStoredByAnotherProcessReloadIntoTheListOnce) {
  SKIP_WITHOUT(KavroT_ManTokenParam);
  const CK_SLOT_ID slot = Plug("k");
  ASSERT_EQ(rnbtest::InChild("StoresTheirs", {std::to_string(slot)}), 0u);
  ASSERT_EQ(P11::X1_LoadTokenObjectst(slot), CKR_OK);
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data},
                      {CKA_LABEL, const_cast<char*>("theirs"), 6}};
  CK_OBJECT_HANDLE mine[4];
  CK_ULONG n = 0;
  ASSERT_EQ(OBJECT_FindOjbect(slot, t, 2, mine, 4, &n), CKR_OK);
  ASSERT_EQ(n, 1u) << "reloaded into the library's list";
  EXPECT_GT(mine[0], slot * 1000);

  // Listed once: the object API's copy of the same entry is left out.
  const CK_SESSION_HANDLE s = Open(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  EXPECT_EQ(Listed(s, "theirs"), std::vector<CK_OBJECT_HANDLE>{mine[0]});
  CK_ATTRIBUTE change = {CKA_VALUE, const_cast<char*>("second"), 6};
  ASSERT_EQ(C_SetAttributeValue(s, mine[0], &change, 1), CKR_OK);
  // Yet another process reads the change from the key.
  EXPECT_EQ(rnbtest::InChild("ReadsTheirsChanged", {std::to_string(slot)}), 0u);
}

TEST_F(TokenObjectsOnKey, CertificateEventsNameTheirSlot) {
  const CK_SLOT_ID slot = Plug("k");
  std::uint32_t next = 0;
  while (rnbtest::EventAt(next).EventType != 0) ++next;
  EXPECT_EQ(P11::X1_AddCertToSystem(slot, nullptr, 0, nullptr, 0), CKR_OK);
  EXPECT_EQ(P11::X1_DelCertFromSystem(3, nullptr, 0, nullptr, 0), CKR_OK);
  const _KAVRO_EVENT_INFO added = rnbtest::EventAt(next);
  const _KAVRO_EVENT_INFO deleted = rnbtest::EventAt(next + 1);
  EXPECT_EQ(added.EventType, 101u);
  EXPECT_EQ(added.SlotID, slot);
  EXPECT_EQ(deleted.EventType, 102u);
  EXPECT_EQ(deleted.SlotID, 3u);
}

// The certificate choice of the installed PIN pad library, which has no dialog entry:
// 0xE011FFFF, nothing chosen.
RNB_BODY(SelectsWithTheInstalledLibrary) {
  char16_t a[] = u"first", b[] = u"second", c[] = u"third";
  char16_t* list[] = {a, b, c};
  const std::string installed = std::string(KavroPaths::kInstallDir) + KavroPaths::kPinpadLibrary;
  void* real = ::dlopen(installed.c_str(), RTLD_NOW);
  std::uint32_t selected = 77;
  return rnbtest::Pass(real != nullptr && ::dlsym(real, "Pinpad_ShowDialog") == nullptr &&
                       P11::XP11_Dlg_SelectCert(list, &selected, 3) == 0xE011FFFFu &&
                       selected == 77);
}
// The certificate choice of a PIN pad library that offers it: called with dialog type 2 and the
// zeroed record.
RNB_BODY(SelectsWithAFakeDialog) {
  char16_t a[] = u"first", b[] = u"second", c[] = u"third";
  char16_t* list[] = {a, b, c};
  void* fake = ::dlopen(RNB_FAKE_DIALOG_LIBRARY, RTLD_NOW);
  if (fake == nullptr) return 1;
  auto last = reinterpret_cast<std::uint32_t (*)(void*)>(::dlsym(fake, "FakeDialog_Last"));
  struct {
    std::uint32_t selected, count;
    char16_t** entries;
    std::uint32_t reserved;
  } seen = {};
  std::uint32_t chosen = 77;
  const bool picked = P11::XP11_Dlg_SelectCert(list, &chosen, 3) == CKR_OK && chosen == 2 &&
                      last(&seen) == 2 && seen.count == 3 && seen.entries == list &&
                      seen.selected == 0 && seen.reserved == 0;
  chosen = 77;
  const bool refused = P11::XP11_Dlg_SelectCert(list, &chosen, 0) == 0x80000005u && chosen == 77;
  return rnbtest::Pass(picked && refused);
}

TEST_F(TokenObjectsOnKey, SelectCertificateDialogOfThePinpadLibrary) {
  // Each library in a process of its own, where it takes the PIN pad library's name.
  EXPECT_EQ(rnbtest::InChild("SelectsWithTheInstalledLibrary"), 0u);
  EXPECT_EQ(rnbtest::InChild("SelectsWithAFakeDialog"), 0u);
}

}  // namespace
