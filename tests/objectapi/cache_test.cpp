// The object cache through the exports of libW5Token_RNB, against the installed ZizeWatch with
// simulated keys: handles, loading and repairs, the search, creation, attributes and deletion,
// and several threads at once.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "KavroP11.h"
#include "ObjectFixture.h"
#include "P11Token.h"
#include "SlotPairs.h"
#include "StoreFixture.h"
#include "TestPki.h"
#include "TokenApiDaemon.h"
#include "other_user.h"
#include "test_time.h"
#include "thread_wait.h"

namespace {

using rnbtest::Attr;
using rnbtest::Bytes;
using rnbtest::Concat;
using rnbtest::FindAll;
using rnbtest::FindClass;
using rnbtest::FindNames;
using rnbtest::NamesValue;
using rnbtest::Record;
using rnbtest::Store;
using rnbtest::Str;
using rnbtest::Template;
using rnbtest::UlongRecord;

constexpr std::uint64_t kSession = 0x80000000u;

Bytes Md5(const Bytes& data) {
  Bytes out(16);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr), 1);
  return out;
}

class ObjectApiCache : public rnbtest::TokenApiDaemonTest {
 protected:
  void TearDown() override {
    P11_TOKEN_FindObjectsFinal();
    P11_TOKEN_CleanCache(0, 3);
    rnbtest::TokenApiDaemonTest::TearDown();
  }

  std::uint64_t Create(std::uint64_t slot, Template& t, std::uint64_t session = 0) {
    std::uint64_t handle = 0;
    EXPECT_EQ(P11_TOKEN_CreateObjcet(slot, session, t.data(), t.size(), &handle), 0u);
    return handle;
  }
  bool Has(const std::vector<std::uint64_t>& handles, std::uint64_t h) {
    return std::find(handles.begin(), handles.end(), h) != handles.end();
  }
};

Template PublicKey(EVP_PKEY* key, bool token) {
  Template t;
  t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_TOKEN, token).Ulong(CKA_KEY_TYPE, CKK_RSA)
      .Raw(CKA_MODULUS, TestPki::RsaModulus(key)).Raw(CKA_PUBLIC_EXPONENT, {1, 0, 1});
  return t;
}

// Kept first in this file: the process's first session objects.
TEST_F(ObjectApiCache, HandlesOfSessionAndTokenObjects) {
  const std::uint32_t first = Plug("a");
  const std::uint32_t slot = Plug("b");
  ASSERT_NE(first, slot);

  // Session objects count from 1 in a process: a public key, then its container-names object.
  Template key = PublicKey(TestPki::RsaKey(1024), false);
  EXPECT_EQ(Create(slot, key), kSession | 1);
  EXPECT_EQ(FindNames(slot), std::vector<std::uint64_t>{kSession | 2});

  // Stored objects: (slot << 16) | entry, at every load.
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(Store(slot, Concat({UlongRecord(CKA_CLASS, 0), Record(CKA_LABEL, Str("o"))})),
              static_cast<std::uint32_t>(i));
  const std::uint64_t third = rnbtest::StoredHandle(slot, 3);
  for (int load = 0; load < 2; ++load) {
    const std::vector<std::uint64_t> data = FindClass(slot, CKO_DATA);
    EXPECT_TRUE(Has(data, third)) << "load " << load;
    EXPECT_EQ(Attr(third, CKA_LABEL), Str("o"));
    ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
  }
  // Dropping a slot's cache drops its session objects too; handles are never reused.
  std::uint32_t code = 0;
  Attr(kSession | 1, CKA_MODULUS, &code);
  EXPECT_EQ(code, P11T_E_HANDLE_INVALID);
  EXPECT_EQ(Create(slot, key), kSession | 3);
}

TEST_F(ObjectApiCache, SearchPagesThroughMatchesOnce) {
  const std::uint32_t slot = Plug("k");
  for (const char* label : {"x", "x", "x", "y"})
    Store(slot, Concat({UlongRecord(CKA_CLASS, 0), Record(CKA_LABEL, Str(label))}));
  // A private object is loaded only while the user is logged in, which this process is not.
  Store(slot, Concat({UlongRecord(CKA_CLASS, 0), Record(CKA_PRIVATE, {1}),
                      Record(CKA_LABEL, Str("x"))}),
        1);
  Template t;
  t.Text(CKA_LABEL, "x");
  ASSERT_EQ(P11_TOKEN_FindObjectsInit(slot, t.data(), t.size()), 0u);
  std::set<std::uint64_t> seen;
  for (int call = 0; call < 4; ++call) {
    std::uint64_t handle = 0, n = 9;
    ASSERT_EQ(P11_TOKEN_FindObjects(&handle, 1, &n), 0u);
    EXPECT_EQ(n, call < 3 ? 1u : 0u) << "call " << call;
    if (n == 1) seen.insert(handle);
  }
  EXPECT_EQ(seen.size(), 3u);
  ASSERT_EQ(P11_TOKEN_FindObjectsFinal(), 0u);
  std::uint64_t handle = 0, n = 9;
  EXPECT_EQ(P11_TOKEN_FindObjects(&handle, 1, &n), 0u);
  EXPECT_EQ(n, 0u) << "no search after its end";

  // Another slot's search replaces this one; a template matches byte for byte.
  Template y;
  y.Text(CKA_LABEL, "y");
  EXPECT_EQ(FindAll(slot, y).size(), 1u);
  // A slot where no key is gives no list at all.
  EXPECT_EQ(P11_TOKEN_FindObjectsInit(slot + 5, y.data(), y.size()), KAVROT_E_NO_CONNECTION);

  // After CleanCache(slot, 1) the slot's session objects are gone; its stored objects are read
  // again by the next search and meanwhile answer under their handles.
  Template key = PublicKey(TestPki::RsaKey(1024), false);
  const std::uint64_t sessionKey = Create(slot, key);
  const std::uint64_t stored = *seen.begin();
  ASSERT_EQ(P11_TOKEN_CleanCache(slot, 1), 0u);
  std::uint64_t size = 0;
  EXPECT_EQ(P11_TOKEN_GetObjectSize(sessionKey, &size), P11T_E_HANDLE_INVALID);
  EXPECT_EQ(P11_TOKEN_GetObjectSize(stored, &size), 0u);
  const std::size_t reads = host.Log("k").size();
  EXPECT_EQ(FindAll(slot, t).size(), 3u);
  EXPECT_GT(host.Log("k").size(), reads) << "the next search loads again";
}

TEST_F(ObjectApiCache, CreatesCertificatesAndPublicKeysWithTheirContainer) {
  const std::uint32_t slot = Plug("k");
  EVP_PKEY* rsa = TestPki::RsaKey(2048);
  TestPki::CertSpec spec;
  spec.cn = "Container Owner";
  const Bytes der = TestPki::ToDer(TestPki::MakeCert(rsa, spec).get());
  const Bytes container = Md5(TestPki::RsaModulus(rsa));

  std::uint32_t cursor = 0;
  ASSERT_EQ(KavroT_ContextInit(&cursor), 0u);
  Template cert;
  cert.Ulong(CKA_CLASS, CKO_CERTIFICATE).Bool(CKA_TOKEN, true).Raw(CKA_VALUE, der)
      .Text(CKA_LABEL, "mine");
  const std::uint64_t certHandle = Create(slot, cert);
  ASSERT_EQ((certHandle >> 16) & 0xFFFF, slot) << "a token object";
  EXPECT_EQ(Attr(certHandle, CKA_KAVRO_KEY_SPEC), Bytes{1});
  EXPECT_EQ(Attr(certHandle, CKA_KAVRO_CONTAINER), container);
  _KAVRO_EVENT_INFO event{};
  ASSERT_EQ(KavroT_WaitForEvent(1, 0, &event, &cursor), 0u);
  EXPECT_EQ(event.EventType, P11T_EVENT_OBJECTS_WRITTEN);
  EXPECT_EQ(event.SlotID, slot);
  // Stored on the key: its value is there, the derived fields are not.
  std::uint32_t len = 0;
  ASSERT_EQ(KavroT_ReadObject(slot, 2, certHandle & 0xFFFF, nullptr, &len), 0u);
  EXPECT_GT(len, der.size());

  // Its public key joins the same container; one container-names object for both.
  Template key = PublicKey(rsa, false);
  const std::uint64_t keyHandle = Create(slot, key);
  EXPECT_EQ(Attr(keyHandle, CKA_KAVRO_CONTAINER), container);
  EXPECT_EQ(Attr(keyHandle, CKA_KAVRO_KEYPAIR_ID), Bytes{0});
  const std::vector<std::uint64_t> names = FindNames(slot);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(Attr(names[0], CKA_KAVRO_CONTAINER), container);

  // A certificate given a key-use byte names its own container.
  Template named;
  named.Ulong(CKA_CLASS, CKO_CERTIFICATE).Raw(CKA_VALUE, der).Byte(CKA_KAVRO_KEY_SPEC, 2)
      .Text(CKA_KAVRO_CONTAINER, "{own}");
  Create(slot, named);
  EXPECT_EQ(FindNames(slot).size(), 2u);
  // A key given a key-use byte without a container name gets no container-names object.
  Template unnamed = PublicKey(rsa, false);
  unnamed.Byte(CKA_KAVRO_KEY_SPEC, 2);
  const std::uint64_t unnamedKey = Create(slot, unnamed);
  std::uint32_t absent = 0;
  Attr(unnamedKey, CKA_KAVRO_CONTAINER, &absent);
  EXPECT_EQ(absent, P11T_E_ATTRIBUTE_ABSENT);
  EXPECT_EQ(FindNames(slot).size(), 2u);

  // Refused.
  const struct {
    const char* what;
    Template t;
    std::uint32_t code;
  } rows[] = {
      {"data object", Template().Ulong(CKA_CLASS, CKO_DATA), P11T_E_ATTRIBUTE_ABSENT},
      {"secret key", Template().Ulong(CKA_CLASS, CKO_SECRET_KEY), P11T_E_ATTRIBUTE_ABSENT},
      {"no class", Template().Text(CKA_LABEL, "l"), P11T_E_ATTRIBUTE_ABSENT},
      {"certificate that does not parse",
       Template().Ulong(CKA_CLASS, CKO_CERTIFICATE).Text(CKA_VALUE, "junk"), P11T_E_DATA_INVALID},
      {"certificate with the empty default value", Template().Ulong(CKA_CLASS, CKO_CERTIFICATE),
       P11T_E_DATA_INVALID},
      {"session private key",
       PublicKey(rsa, false).Ulong(CKA_CLASS, CKO_PRIVATE_KEY), P11T_E_NOT_SUPPORTED},
      {"a number in 2 bytes", Template().Raw(CKA_CLASS, {1, 0}), P11T_E_INVALID_ARGUMENT},
  };
  const std::size_t logged = host.Log("k").size();
  for (const auto& row : rows) {
    Template t = row.t;
    std::uint64_t handle = 77;
    EXPECT_EQ(P11_TOKEN_CreateObjcet(slot, 0, t.data(), t.size(), &handle), row.code) << row.what;
    EXPECT_EQ(handle, 77u) << row.what;
  }
  EXPECT_EQ(host.Log("k").size(), logged) << "nothing reached the key";
}

// What the stored form leaves out is repaired at each load: certificate labels, container-names
// objects; a repair that cannot be made is skipped and the rest loads.
TEST_F(ObjectApiCache, LoadingRepairsTheStoredForm) {
  const std::uint32_t slot = Plug("k");
  ASSERT_EQ(slot, 1u) << "the label repair names the slot";
  const Bytes der = TestPki::ToDer(TestPki::MakeCert(TestPki::RsaKey(1024), {}).get());
  const Bytes certClass = UlongRecord(CKA_CLASS, 1);
  Store(slot, Concat({certClass, Record(CKA_VALUE, der), Record(CKA_LABEL, Str(std::string("cert", 5)))}));
  Store(slot, Concat({certClass, Record(CKA_VALUE, der), Record(CKA_LABEL, Str("cert"))}));
  const std::uint32_t named =
      Store(slot, Concat({UlongRecord(CKA_CLASS, 2), Record(CKA_KAVRO_CONTAINER, Str("C1"))}));
  // A public key of a key pair the key does not hold: its modulus cannot be had.
  Store(slot, Concat({UlongRecord(CKA_CLASS, 2), Record(CKA_KAVRO_KEYPAIR_ID, {5}),
                      Record(CKA_LABEL, Str("gone"))}));

  const std::vector<std::uint64_t> certs = FindClass(slot, CKO_CERTIFICATE);
  ASSERT_EQ(certs.size(), 2u);
  std::multiset<Bytes> labels;
  for (std::uint64_t h : certs) labels.insert(Attr(h, CKA_LABEL));
  const std::string renamed("cert11", 7);
  EXPECT_EQ(labels, (std::multiset<Bytes>{Str(renamed), Str("cert")}));

  const std::vector<std::uint64_t> names = FindNames(slot);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(Attr(names[0], CKA_KAVRO_CONTAINER), Str("C1"));
  EXPECT_EQ(names[0] & kSession, kSession) << "a session object";

  Template gone;
  gone.Text(CKA_LABEL, "gone");
  const std::vector<std::uint64_t> keys = FindAll(slot, gone);
  ASSERT_EQ(keys.size(), 1u);
  std::uint32_t code = 0;
  Attr(keys[0], CKA_MODULUS, &code);
  EXPECT_EQ(code, P11T_E_ATTRIBUTE_ABSENT);

  // Every load repairs again. A refresh keeps the container-names object under its handle, also
  // before the next load, while a public key names its container.
  ASSERT_EQ(P11_TOKEN_CleanCache(slot, 2), 0u);
  EXPECT_EQ(Attr(names[0], CKA_KAVRO_CONTAINER), Str("C1")) << "between the refresh and the load";
  labels.clear();
  for (std::uint64_t h : FindClass(slot, CKO_CERTIFICATE)) labels.insert(Attr(h, CKA_LABEL));
  EXPECT_EQ(labels, (std::multiset<Bytes>{Str(renamed), Str("cert")}));
  EXPECT_EQ(FindNames(slot), names) << "under the same handle";
  // Once no public key names the container (deleted by another writer of the store), the load
  // after a refresh takes it away, as the refresh would have.
  ASSERT_EQ(KavroT_DeleteObject(slot, 0, named, 0), 0u);
  ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
  EXPECT_TRUE(FindNames(slot).empty());
  Attr(names[0], CKA_KAVRO_CONTAINER, &code);
  EXPECT_EQ(code, P11T_E_HANDLE_INVALID);
}

// A load reads every stored object it can: one that does not parse, or of a class this library
// does not know, is left out (and traced) while the rest of the slot loads, and the repairs take
// every object of a class, however many.
TEST_F(ObjectApiCache, ALoadSkipsWhatItCannotReadAndRepairsEveryObject) {
  const std::uint32_t slot = Plug("k");
  const std::uint32_t cut = Store(slot, Record(CKA_LABEL, Str("cut"), 200));  // runs past its end
  const std::uint32_t unknown =
      Store(slot, Concat({UlongRecord(CKA_CLASS, CKO_HW_FEATURE), Record(CKA_LABEL, Str("hw"))}));
  constexpr int kKeys = 33;
  for (int i = 0; i < kKeys; ++i)
    Store(slot, Concat({UlongRecord(CKA_CLASS, CKO_PUBLIC_KEY),
                        Record(CKA_KAVRO_CONTAINER, Str("C" + std::to_string(i)))}));
  EXPECT_EQ(FindClass(slot, CKO_PUBLIC_KEY).size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(FindNames(slot).size(), static_cast<std::size_t>(kKeys)) << "every key's container";
  for (std::uint32_t entry : {cut, unknown}) {
    char line[64];
    std::snprintf(line, sizeof(line), "entry %u skipped", entry);
    EXPECT_NE(rnbtest::TraceFile().find(line), std::string::npos) << line;
  }
}

TEST_F(ObjectApiCache, AttributesOfStoredObjectsAreWrittenThrough) {
  const std::uint32_t slot = Plug("k");
  const std::uint32_t index =
      Store(slot, Concat({UlongRecord(CKA_CLASS, 0), Record(CKA_LABEL, Str("old"))}));
  const std::uint64_t handle = rnbtest::StoredHandle(slot, index);
  ASSERT_EQ(FindAll(slot).size(), 1u);

  Template label;
  label.Text(CKA_LABEL, "a new label");
  ASSERT_EQ(P11_TOKEN_SetAttribute(handle, label.data(), label.size()), 0u);
  EXPECT_EQ(Attr(handle, CKA_LABEL), Str("a new label"));
  ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
  ASSERT_EQ(FindAll(slot).size(), 1u);
  EXPECT_EQ(Attr(handle, CKA_LABEL), Str("a new label")) << "read again from the key";

  // An object keeps its class: a change of CKA_CLASS, or its removal, is refused before anything
  // reaches the key; its own class may be given.
  const std::size_t logged = host.Log("k").size();
  for (CK_ULONG cls : {CK_ULONG{CKO_HW_FEATURE}, CK_ULONG{CKO_CERTIFICATE}}) {
    Template t;
    t.Ulong(CKA_CLASS, cls).Text(CKA_LABEL, "refused");
    EXPECT_EQ(P11_TOKEN_SetAttribute(handle, t.data(), t.size()), P11T_E_ATTRIBUTE_ABSENT) << cls;
  }
  Template classOnly;
  classOnly.Ulong(CKA_CLASS, CKO_HW_FEATURE);
  EXPECT_EQ(P11_TOKEN_RemoveAttribute(handle, classOnly.data(), classOnly.size()),
            P11T_E_ATTRIBUTE_ABSENT);
  EXPECT_EQ(host.Log("k").size(), logged);
  EXPECT_EQ(Attr(handle, CKA_LABEL), Str("a new label"));
  Template same;
  same.Raw(CKA_CLASS, {0, 0, 0, 0});
  EXPECT_EQ(P11_TOKEN_SetAttribute(handle, same.data(), same.size()), 0u);
  ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
  ASSERT_EQ(FindAll(slot).size(), 1u) << "the slot loads";
  EXPECT_EQ(Attr(handle, CKA_CLASS), Bytes(8, 0));

  // A write the key does not take leaves the cached object as it was.
  host.ArmFault("k", "status match=00D6 sw=6A86 count=*");
  Template other;
  other.Text(CKA_LABEL, "lost").Text(CKA_APPLICATION, "app");
  EXPECT_EQ(P11_TOKEN_SetAttribute(handle, other.data(), other.size()),
            KAVROT_E_STATUS_BASE + 0x6A86);
  EXPECT_EQ(Attr(handle, CKA_LABEL), Str("a new label"));
  EXPECT_EQ(Attr(handle, CKA_APPLICATION), Bytes{});
  host.ClearFaults("k");
  // A key pulled out takes its objects along: their handles are unknown from then on.
  Unplug("k", slot);
  EXPECT_EQ(P11_TOKEN_SetAttribute(handle, other.data(), other.size()), P11T_E_HANDLE_INVALID);
  std::uint32_t gone = 0;
  Attr(handle, CKA_LABEL, &gone);
  EXPECT_EQ(gone, P11T_E_HANDLE_INVALID);

  // Unknown handles.
  std::uint64_t size = 0;
  EXPECT_EQ(P11_TOKEN_GetAttribute(0x12345, label.data(), label.size()), P11T_E_HANDLE_INVALID);
  EXPECT_EQ(P11_TOKEN_SetAttribute(0x12345, label.data(), label.size()), P11T_E_HANDLE_INVALID);
  EXPECT_EQ(P11_TOKEN_RemoveAttribute(0x12345, label.data(), label.size()), P11T_E_HANDLE_INVALID);
  EXPECT_EQ(P11_TOKEN_GetObjectSize(0x12345, &size), P11T_E_HANDLE_INVALID);
  EXPECT_EQ(P11_TOKEN_DeleteObject(0x12345), P11T_E_HANDLE_INVALID);
}

// Another process on the key of slot args[0], through PKCS#11 when args[2] is "p11": step 0
// loads the object API's cache (the one object of the slot); step 1 gives the object of entry
// args[1] the CKA_ID "id-of-the-other" through the handle of that cache; step 2 the same after
// a new search.
RNB_BODY(ChangesFromItsOlderCache) {
  const std::uint32_t slot = static_cast<std::uint32_t>(call.Int(0));
  const bool p11 = call.Text(2) == "p11";
  static CK_SESSION_HANDLE theirs = 0;
  if (call.step == 0) {
    if (p11 && (C_Initialize(nullptr) != CKR_OK ||
                C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                              &theirs) != CKR_OK))
      return 0xDEAD0004u;
    return rnbtest::Pass(FindAll(slot).size() == 1);
  }
  if (call.step == 2 && FindAll(slot).size() != 1) return 0xDEAD0005u;
  // Its own handle of the object (its own count of the key's arrivals in it, and of the records
  // it saw go from the entry).
  const std::uint64_t handle = rnbtest::StoredHandle(slot, static_cast<std::uint32_t>(call.Int(1)));
  Template id;
  id.Text(CKA_ID, "id-of-the-other");
  if (!p11) return P11_TOKEN_SetAttribute(handle, id.data(), id.size());
  return static_cast<std::uint32_t>(C_SetAttributeValue(theirs, handle, id.data(), id.size()));
}

// Writes are made from what the key holds, through a handle of the object the key holds. An
// object made through PKCS#11 carries its stamp: another process that changes it through the
// handle of its older cache changes what the key holds, keeping this process's change, and this
// process's later change through its own handle keeps the other's (the PKCS#11 library's own list,
// whose copy of it never saw the other process's change, writes through the object API all the
// same). The token API stamps an object record its writer left without one (the bank plug-in's),
// which then keeps its handles the same way. A record stored without a stamp (by an older store)
// is told by its record: the other process's change from its older cache (its handle names a
// record the key no longer holds) is refused and changes nothing; after a new search its change
// keeps this process's, whose own change (its first) gave the object its stamp: this process's
// later change through its own handle keeps the other's; a removal is written through the same
// way. Rows: an object stored through the token API with
// the entry type its writer gave it (10 for the bank plug-in's certificates), which the entry
// keeps; the same record written over by index without a stamp, as an older store left it; and an
// object this process made through PKCS#11.
TEST_F(ObjectApiCache, EveryProcessesWriteIsKept) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  struct Finalize {
    ~Finalize() { C_Finalize(nullptr); }
  } finalize;
  constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
  struct Row {
    const char* what;
    bool p11;       // made and written through PKCS#11
    bool unstamped; // its record written over without a stamp
    const char* name;
  };
  for (const Row& row : {Row{"token API", false, false, "t"},
                         Row{"token API, no stamp", false, true, "u"},
                         Row{"PKCS#11", true, false, "p"}}) {
    SCOPED_TRACE(row.what);
    const std::string name = row.name;
    const std::uint32_t slot = Plug(name);
    std::uint32_t index = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE made = 0;  // PKCS#11: the library's handle of the object
    if (row.p11) {
      ASSERT_EQ(C_OpenSession(slot, kRw, nullptr, nullptr, &session), CKR_OK);
      Template t;
      t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "old")
          .Text(CKA_APPLICATION, "app");
      ASSERT_EQ(C_CreateObject(session, t.data(), t.size(), &made), CKR_OK);
      // The library's handle: slot x 1000 + entry, the generation of the key above bit 32.
      index = static_cast<std::uint32_t>((made & 0xFFFFFFFFu) - std::uint64_t{slot} * 1000);
    } else {
      Bytes object = Concat({UlongRecord(CKA_CLASS, CKO_DATA), Record(CKA_LABEL, Str("old")),
                             Record(CKA_APPLICATION, Str("app"))});
      ASSERT_EQ(KavroT_CreateObject(slot, 10, &index, object.data(),
                                    static_cast<std::uint32_t>(object.size()), 0),
                0u);
      if (row.unstamped) {
        ASSERT_EQ(KavroT_UpdateObject(slot, 10, index, object.data(),
                                      static_cast<std::uint32_t>(object.size())),
                  0u);
      }
    }
    std::uint64_t handle = rnbtest::StoredHandle(slot, index);
    ASSERT_EQ(FindAll(slot).size(), 1u);
    // The other process loads its cache now: it holds the object as it is before this
    // process's change.
    rnbtest::BodyProcess other("ChangesFromItsOlderCache",
                               {std::to_string(slot), std::to_string(index), row.p11 ? "p11" : ""});
    ASSERT_EQ(other.Step(0), 0u);
    Template label;
    label.Text(CKA_LABEL, "mine");
    ASSERT_EQ(row.p11 ? static_cast<std::uint32_t>(
                            C_SetAttributeValue(session, made, label.data(), label.size()))
                      : P11_TOKEN_SetAttribute(handle, label.data(), label.size()),
              0u);
    // A stamped object's handle stays good; an unstamped one's names the record it was read as.
    const std::uint32_t stale = row.unstamped ? std::uint32_t{P11T_E_HANDLE_INVALID} : 0u;
    EXPECT_EQ(other.Step(1), stale) << "from a copy of what the key held before";
    ASSERT_EQ(other.Step(2), 0u) << "after a new search";
    // This process's next change: through its handle of the object before the other's change,
    // then after a new search.
    Template application;
    application.Text(CKA_APPLICATION, row.p11 ? "changed" : "");
    const auto change = [&](CK_OBJECT_HANDLE h) {
      return row.p11 ? static_cast<std::uint32_t>(C_SetAttributeValue(
                           session, h, application.data(), application.size()))
                     : P11_TOKEN_RemoveAttribute(h, application.data(), application.size());
    };
    EXPECT_EQ(change(row.p11 ? made : handle), 0u);
    ASSERT_EQ(FindAll(slot).size(), 1u);
    handle = rnbtest::StoredHandle(slot, index);
    ASSERT_EQ(change(handle), 0u);

    if (!row.p11) {
      EXPECT_EQ(rnbtest::EntryOf(rnbtest::KeyFile(Dir(name), 0xA312), index).type, 10u);
    }
    ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
    ASSERT_EQ(FindAll(slot).size(), 1u);
    EXPECT_EQ(Attr(handle, CKA_LABEL), Str("mine"));
    EXPECT_EQ(Attr(handle, CKA_ID), Str("id-of-the-other"));
    EXPECT_EQ(Attr(handle, CKA_APPLICATION), row.p11 ? Str("changed") : Bytes{})
        << "removed on the key: the default";
  }
}

TEST_F(ObjectApiCache, DeletesStoredAndSessionObjects) {
  const std::uint32_t slot = Plug("k");
  const std::uint32_t index =
      Store(slot, Concat({UlongRecord(CKA_CLASS, 0), Record(CKA_LABEL, Str("doomed"))}));
  const std::uint64_t handle = rnbtest::StoredHandle(slot, index);
  ASSERT_EQ(FindAll(slot).size(), 1u);
  ASSERT_EQ(P11_TOKEN_DeleteObject(handle), 0u);
  EXPECT_EQ(rnbtest::EntryOf(rnbtest::KeyFile(Dir("k"), 0xA312), index).type, 0u);
  EXPECT_EQ(P11_TOKEN_DeleteObject(handle), P11T_E_HANDLE_INVALID);
  EXPECT_TRUE(FindAll(slot).empty());

  // Another object written into the entry given back: the deleted object's handle names nothing
  // of it, cached or not (a change through it would be written to the key).
  Bytes taker = Concat({UlongRecord(CKA_CLASS, 0), Record(CKA_LABEL, Str("taker"))});
  ASSERT_EQ(KavroT_UpdateObject(slot, KAVROT_OBJECT_PUBLIC, index, taker.data(),
                                static_cast<std::uint32_t>(taker.size())),
            0u);
  const std::vector<std::uint64_t> found = FindAll(slot);
  ASSERT_EQ(found, std::vector<std::uint64_t>{rnbtest::StoredHandle(slot, index)});
  EXPECT_NE(found[0], handle);
  Template rename;
  rename.Text(CKA_LABEL, "renamed");
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "the taker cached" : "the cache dropped");
    if (!cached) {
      ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
    }
    std::uint32_t code = 0;
    Attr(handle, CKA_LABEL, &code);
    EXPECT_EQ(code, P11T_E_HANDLE_INVALID);
    EXPECT_EQ(P11_TOKEN_SetAttribute(handle, rename.data(), rename.size()), P11T_E_HANDLE_INVALID);
    EXPECT_EQ(P11_TOKEN_DeleteObject(handle), P11T_E_HANDLE_INVALID);
  }
  EXPECT_EQ(Attr(FindAll(slot).at(0), CKA_LABEL), Str("taker")) << "untouched";

  // A session object only leaves the cache.
  Template key = PublicKey(TestPki::RsaKey(1024), false);
  const std::uint64_t sessionKey = Create(slot, key);
  const std::size_t logged = host.Log("k").size();
  ASSERT_EQ(P11_TOKEN_DeleteObject(sessionKey), 0u);
  EXPECT_EQ(host.Log("k").size(), logged);
  EXPECT_EQ(P11_TOKEN_DeleteObject(sessionKey), P11T_E_HANDLE_INVALID);
}

// Several threads create, search, read and drop caches on two keys at once: every call ends in a
// code of its own, and a handle a search found either resolves or has been dropped since.
TEST_F(ObjectApiCache, SeveralThreadsShareTheCache) {
  const std::uint32_t slots[2] = {Plug("a"), Plug("b")};
  for (std::uint32_t slot : slots)
    for (int i = 0; i < 3; ++i)
      Store(slot, Concat({UlongRecord(CKA_CLASS, 0), Record(CKA_LABEL, Str("shared"))}));
  Template key = PublicKey(TestPki::RsaKey(1024), false);
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::uint64_t slot = slots[t % 2];
      for (int round = 0; round < 8; ++round) {
        Template copy = key;
        std::uint64_t handle = 0;
        if (P11_TOKEN_CreateObjcet(slot, t + 1, copy.data(), copy.size(), &handle) != 0)
          ++unexpected;
        Template label;
        label.Text(CKA_LABEL, "shared");
        std::uint64_t found[8];
        std::uint64_t n = 0;
        // One search per process: another thread's search may replace this one meanwhile.
        if (P11_TOKEN_FindObjectsInit(slot, label.data(), label.size()) != 0) ++unexpected;
        if (P11_TOKEN_FindObjects(found, 8, &n) != 0) ++unexpected;
        for (std::uint64_t i = 0; i < n; ++i) {
          unsigned char value[16];
          CK_ATTRIBUTE q = {CKA_LABEL, value, sizeof(value)};
          const std::uint32_t code = P11_TOKEN_GetAttribute(found[i], &q, 1);
          if (code != 0 && code != P11T_E_HANDLE_INVALID) ++unexpected;
        }
        if (round % 3 == t % 3 && P11_TOKEN_CleanCache(slot, 3) != 0) ++unexpected;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);
}

// A key that answers slowly (as one waiting for its button does) holds up only its own work:
// while the slow key's work waits for it, a search on another key of the process ends, through
// the object API and through PKCS#11 (two sessions, two keys). Each row has a slow key of its own
// (plugged in fresh, so that its load reaches the key and not the daemon's file cache).
TEST_F(ObjectApiCache, ASlowKeyHoldsUpNoOtherKey) {
  using Clock = std::chrono::steady_clock;
  constexpr CK_FLAGS kSharedRw = CKF_SERIAL_SESSION | CKF_RW_SESSION | CKF_KAVRO_SHARED_SESSION;
  const std::uint32_t fast = Plug("fast");
  Store(fast, Concat({UlongRecord(CKA_CLASS, 0), Record(CKA_LABEL, Str("mine"))}));
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  struct Finalize {
    ~Finalize() { C_Finalize(nullptr); }
  } finalize;
  CK_SESSION_HANDLE other = 0;
  ASSERT_EQ(C_OpenSession(fast, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  std::uint32_t slow = 0;          // the row's slow key
  CK_SESSION_HANDLE session = 0;  // a shared session on it
  CK_OBJECT_HANDLE made = 0;      // an object this process made there through PKCS#11
  Template none;
  Template mine;
  mine.Text(CKA_LABEL, "mine");
  // The slow key's stored object made through PKCS#11 (the library's own list).
  const auto makeData = [&] {
    Template t;
    t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "made");
    ASSERT_EQ(C_CreateObject(session, t.data(), t.size(), &made), CKR_OK);
  };
  const auto p11Search = [&](CK_SESSION_HANDLE s, Template& t) {
    CK_OBJECT_HANDLE handles[4];
    CK_ULONG n = 0;
    EXPECT_EQ(C_FindObjectsInit(s, t.data(), t.size()), CKR_OK);
    EXPECT_EQ(C_FindObjects(s, handles, 4, &n), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
    return n;
  };
  struct Row {
    const char* what;
    std::function<void()> prepare;  // on the slow key, before it turns slow
    std::function<void()> slowWork;
    std::function<std::uint64_t()> search;  // on the other key: the matches
  };
  const std::vector<Row> rows = {
      {"object API search", [] {},
       [&] { EXPECT_EQ(P11_TOKEN_FindObjectsInit(slow, none.data(), none.size()), 0u); },
       [&] {
         std::uint64_t handles[4];
         std::uint64_t n = 0;
         EXPECT_EQ(P11_TOKEN_FindObjectsInit(fast, mine.data(), mine.size()), 0u);
         EXPECT_EQ(P11_TOKEN_FindObjects(handles, 4, &n), 0u);
         EXPECT_EQ(P11_TOKEN_FindObjectsFinal(), 0u);
         return n;
       }},
      {"PKCS#11 search", [] {}, [&] { p11Search(session, none); },
       [&] { return p11Search(other, mine); }},
      {"PKCS#11 write of an object made here", makeData,
       [&] {
         Template label;
         label.Text(CKA_LABEL, "renamed");
         EXPECT_EQ(C_SetAttributeValue(session, made, label.data(), label.size()), CKR_OK);
       },
       [&] { return p11Search(other, mine); }},
      {"PKCS#11 destruction", makeData,
       [&] { EXPECT_EQ(C_DestroyObject(session, made), CKR_OK); },
       [&] { return p11Search(other, mine); }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "slow" + std::to_string(++n);
    slow = Plug(name);
    Store(slow, Concat({UlongRecord(CKA_CLASS, 0), Record(CKA_LABEL, Str("mine"))}));
    ASSERT_EQ(C_OpenSession(slow, kSharedRw, nullptr, nullptr, &session), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(row.prepare());
    // The slow key's next command is answered 8 s late (stretched, as the other key's search
    // is slower in a slower build); its work holds that key meanwhile.
    const auto kDelay = rnbtest::Scaled(std::chrono::seconds(8));
    host.ClearLog(name);
    host.ArmFault(name, "delay ms=" + std::to_string(kDelay.count()) + " count=1");
    std::atomic<Clock::rep> slowDone{0};
    std::thread worker([&] {
      row.slowWork();
      slowDone = Clock::now().time_since_epoch().count();
    });
    ASSERT_TRUE(rnbtest::WaitFor([&] { return !host.Log(name).empty(); }, 30000))
        << "the slow work began";
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(row.search(), 1u);
    const Clock::time_point found = Clock::now();
    worker.join();
    EXPECT_LT(found.time_since_epoch().count(), slowDone.load())
        << "the other key's search waited for the slow key";
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(found - start).count(),
              std::chrono::duration_cast<std::chrono::milliseconds>(kDelay).count())
        << "ms for the other key's search";
  }
}

// Cached objects belong to the key they came from. Two keys with the same store layout (entry 1
// a data object, entry 2 a signing key of RSA key pair 1, entry 3 one of SM2 key pair 2) take
// turns in one slot: once the other key answers there, a search lists its objects only, and the
// handles of the earlier key's objects fail instead of reaching the same entries and key pairs of
// the key in the slot now, also once the slot has been searched again (its objects are cached
// then, under handles of their own).
TEST_F(ObjectApiCache, AnotherKeyInTheSlotDropsTheEarlierKeysObjects) {
  const auto layout = [&](const std::string& name, std::uint32_t slot) {
    EXPECT_EQ(Store(slot, Concat({UlongRecord(CKA_CLASS, CKO_DATA), Record(CKA_LABEL, Str(name))})),
              1u);
    EXPECT_EQ(Store(slot, Concat({UlongRecord(CKA_CLASS, CKO_PRIVATE_KEY), Record(CKA_PRIVATE, {0}),
                                  UlongRecord(CKA_KEY_TYPE, CKK_RSA), Record(CKA_SIGN, {1}),
                                  Record(CKA_KAVRO_KEYPAIR_ID, {1})})),
              2u);
    EXPECT_EQ(Store(slot, Concat({UlongRecord(CKA_CLASS, CKO_PRIVATE_KEY), Record(CKA_PRIVATE, {0}),
                                  UlongRecord(CKA_KEY_TYPE, CKK_EC), Record(CKA_SIGN, {1}),
                                  Record(CKA_KAVRO_KEYPAIR_ID, {2})})),
              3u);
  };
  const std::uint32_t slot = PlugPrepared("a", {}, rnbtest::WriteSlotPairs);
  layout("a", slot);
  Unplug("a", slot);
  ASSERT_EQ(PlugPrepared("b", {}, rnbtest::WriteSlotPairs), slot);
  layout("b", slot);
  std::uint64_t data = rnbtest::StoredHandle(slot, 1);
  std::uint64_t signer = rnbtest::StoredHandle(slot, 2);
  std::uint64_t sm2Signer = rnbtest::StoredHandle(slot, 3);
  const Bytes message = Str("pay 12.00 to account 6222 0000 5555");
  const auto sign = [&](std::uint64_t key, CK_ULONG mechanism, Bytes* signature) {
    CK_MECHANISM m = {mechanism, nullptr, 0};
    signature->assign(256, 0);
    std::uint64_t n = signature->size();
    const std::uint32_t r = P11_TOKEN_Sign(key, &m, const_cast<unsigned char*>(message.data()),
                                           message.size(), signature->data(), &n);
    signature->resize(r == 0 ? n : 0);
    return r;
  };
  // Swaps the key in the slot: the other one's objects cached, this one's plugged in.
  std::string in = "b";
  const auto swap = [&] {
    ASSERT_EQ(FindAll(slot).size(), 3u);
    Unplug(in, slot);
    in = in == "a" ? "b" : "a";
    ASSERT_EQ(Plug(in), slot);
    host.ClearLog(in);
  };

  // The key's own handles sign with its key pair.
  Bytes signature;
  ASSERT_EQ(FindAll(slot).size(), 3u);
  ASSERT_EQ(sign(signer, CKM_SHA256_RSA_PKCS, &signature), 0u);
  EXPECT_TRUE(rnbtest::RsaVerifies(rnbtest::SlotPair(Dir("b"), 1).get(), EVP_sha256(),
                                   rnbtest::Digest(EVP_sha256(), message), signature));

  swap();  // a in the slot
  EXPECT_EQ(sign(signer, CKM_SHA256_RSA_PKCS, &signature), P11T_E_HANDLE_INVALID);
  EXPECT_EQ(Sent(in, "E02241B6"), 0u) << "nothing signed by the key in the slot now";

  swap();  // b in the slot
  Template mine, other;
  mine.Text(CKA_LABEL, "b");
  other.Text(CKA_LABEL, "a");
  EXPECT_EQ(FindAll(slot, mine).size(), 1u);
  EXPECT_TRUE(FindAll(slot, other).empty());

  swap();  // a in the slot
  EXPECT_EQ(P11_TOKEN_DeleteObject(data), P11T_E_HANDLE_INVALID);
  EXPECT_NE(rnbtest::EntryOf(rnbtest::KeyFile(Dir("a"), 0xA312), 1).type, 0u) << "entry kept";

  swap();  // b in the slot
  Template label;
  label.Text(CKA_LABEL, "changed");
  EXPECT_EQ(P11_TOKEN_SetAttribute(data, label.data(), label.size()), P11T_E_HANDLE_INVALID);
  EXPECT_EQ(FindAll(slot, mine).size(), 1u) << "the label kept";

  // The slot searched again after each swap, before the earlier key's handles are used: the key
  // there now has its objects cached under other handles, and the old ones still reach nothing.
  struct Row {
    const char* what;
    std::function<std::uint32_t()> use;  // with the earlier key's handles
  };
  const std::vector<Row> rows = {
      {"RSA signature", [&] { return sign(signer, CKM_SHA256_RSA_PKCS, &signature); }},
      {"SM2 signature", [&] { return sign(sm2Signer, CKM_ECDSA, &signature); }},
      {"attribute set", [&] { return P11_TOKEN_SetAttribute(data, label.data(), label.size()); }},
      {"data object destroyed", [&] { return P11_TOKEN_DeleteObject(data); }},
      {"RSA key destroyed", [&] { return P11_TOKEN_DeleteObject(signer); }},
      {"SM2 key destroyed", [&] { return P11_TOKEN_DeleteObject(sm2Signer); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    swap();
    Template now;
    now.Text(CKA_LABEL, in);
    const std::vector<std::uint64_t> listed = FindAll(slot);
    ASSERT_EQ(listed.size(), 3u);
    for (std::uint64_t old : {data, signer, sm2Signer}) EXPECT_FALSE(Has(listed, old));
    const Bytes directory = rnbtest::KeyFile(Dir(in), 0xA312);
    const std::size_t signedBefore = Sent(in, "E02241B6");
    EXPECT_EQ(row.use(), P11T_E_HANDLE_INVALID);
    EXPECT_EQ(Sent(in, "E02241B6"), signedBefore) << "nothing signed by the key in the slot now";
    EXPECT_EQ(rnbtest::KeyFile(Dir(in), 0xA312), directory) << "its store unchanged";
    EXPECT_EQ(FindAll(slot, now).size(), 1u) << "its label kept";
    // Its own handles work: its key pair signs.
    const std::uint64_t ownSigner = rnbtest::StoredHandle(slot, 2);
    EXPECT_TRUE(Has(listed, ownSigner));
    ASSERT_EQ(sign(ownSigner, CKM_SHA256_RSA_PKCS, &signature), 0u);
    EXPECT_TRUE(rnbtest::RsaVerifies(rnbtest::SlotPair(Dir(in), 1).get(), EVP_sha256(),
                                     rnbtest::Digest(EVP_sha256(), message), signature));
    // The handles of this key, to be used after the next swap.
    data = rnbtest::StoredHandle(slot, 1);
    signer = ownSigner;
    sm2Signer = rnbtest::StoredHandle(slot, 3);
  }
}

// The event wait: a removal drops the removed key's objects only; an empty ring answers at once;
// a waiting thread holds no lock of the cache, and the end of the context wakes it.
TEST_F(ObjectApiCache, EventsDropTheObjectsOfARemovedKey) {
  const std::uint32_t kept = Plug("a");
  const std::uint32_t removed = Plug("b");
  ASSERT_EQ(P11_TOKEN_ContextInit(), 0u);
  Template keyA = PublicKey(TestPki::RsaKey(1024), false);
  Template keyB = PublicKey(TestPki::RsaKey(2048), false);
  const std::uint64_t onKept = Create(kept, keyA);
  const std::uint64_t onRemoved = Create(removed, keyB);
  _KAVRO_EVENT_INFO event{};
  EXPECT_EQ(P11_TOKEN_WaitEvent(1, 0, &event), P11T_E_NO_EVENT);

  Unplug("b", removed);
  ASSERT_EQ(P11_TOKEN_WaitEvent(0, 1, &event), 0u);
  EXPECT_EQ(event.EventType, static_cast<std::uint32_t>(P11T_EVENT_KEY_REMOVED));
  EXPECT_EQ(event.SlotID, removed);
  std::uint32_t code = 0;
  Attr(onRemoved, CKA_MODULUS, &code);
  EXPECT_EQ(code, P11T_E_HANDLE_INVALID);
  EXPECT_EQ(P11_TOKEN_FindObjectsInit(removed, nullptr, 0), KAVROT_E_NO_CONNECTION)
      << "no list of a slot without a key";
  EXPECT_EQ(Attr(onKept, CKA_MODULUS), TestPki::RsaModulus(TestPki::RsaKey(1024)));
  EXPECT_EQ(FindNames(kept).size(), 1u);

  std::atomic<std::uint32_t> result{0x12345678};
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = rnbtest::ThreadId();
    _KAVRO_EVENT_INFO none{};
    result = P11_TOKEN_WaitEvent(0, 0, &none);
  });
  EXPECT_TRUE(rnbtest::WaitUntilPolling(tid, [&] { return result.load() != 0x12345678u; }));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(FindClass(kept, CKO_PUBLIC_KEY).size(), 1u);
  EXPECT_EQ(result.load(), 0x12345678u);
  EXPECT_EQ(P11_TOKEN_ContextFinal(), 0u);
  waiter.join();
  EXPECT_EQ(result.load(), P11T_E_NO_EVENT);
}

}  // namespace
