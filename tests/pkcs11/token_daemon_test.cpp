// The direct token layer and the object list through libW5P11_RNB itself, against the real
// libW5Token_RNB, the installed ZizeWatch and simulated keys. Paths that need token-API
// functions the token library does not offer yet (they answer 0xE0110003) skip with a message
// until the library fills them.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KavroP11.h"
#include "P11Fixture.h"
#include "ScriptedPinpadDaemon.h"
#include "StoreFixture.h"
#include "TestPki.h"
#include "P11Daemon.h"
#include "test_provisioning.h"

namespace {

using rnbtest::Bytes;
using rnbtest::Encoded;
using rnbtest::EntryOf;
using rnbtest::KeyFile;
using rnbtest::Le16;
using rnbtest::ListItem;
using rnbtest::P11Value;
using rnbtest::SlotObjects;
using rnbtest::Str;
using rnbtest::Template;

using rnbtest::TokenApiLacks;

// Runs the library's direct token layer and its object list against a simulated key plugged into a
// slot, then reads the key's files to check what each call wrote. The fixture's helpers create a
// public key object, load the slot's object list in two passes, and log in with the provisioned
// user PIN. The tests check several things: that a stored record comes back byte for byte behind
// its list header, that the list decoder rebuilds objects from it, that slot and token information
// follow from the key's settings, and that key-pair records and marks move together. Tests that
// need token-API functions the library lacks skip themselves first.
constexpr unsigned kDirectory = 0xA312;

class P11TokenLayer : public rnbtest::P11DaemonTest {
 protected:

  // A public key object of the library's list and its record.
  static CK_OBJECT_HANDLE PubKey(CK_SLOT_ID slot, const std::string& label, CK_BYTE keyPair) {
    Template t;
    t.Text(CKA_LABEL, label).Byte(CKA_KAVRO_KEYPAIR_ID, keyPair).Bool(CKA_TOKEN, true);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(OBJECT_CreatePubKey(slot, 0, t.data(), t.size(), &h), CKR_OK);
    return h;
  }
  // Uses the two-pass protocol: a null buffer reports the size, then a buffer of that size is
  // filled. The result is trimmed to the length written back, so an empty list gives an empty
  // vector.
  static Bytes Load(CK_SLOT_ID slot, CK_ULONG loadType) {
    CK_ULONG size = 0;
    EXPECT_EQ(TOKEN_LoadObjects(slot, loadType, nullptr, &size), CKR_OK);
    Bytes list(size);
    CK_ULONG len = size;
    EXPECT_EQ(TOKEN_LoadObjects(slot, loadType, list.data(), &len), CKR_OK);
    list.resize(len);
    return list;
  }
  static CK_RV Login(CK_SLOT_ID slot) {
    // The PIN is copied into a local string so that its data and size come from one object, and
    // the cast only adapts it to the API's non-const pointer type.
    const std::string pin = rnbtest::provisioning::kDefaultUserPin;
    return TOKEN_Login(slot, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                       pin.size());
  }
  // An RSA-1024 pair generated on a key without a button (no PIN pad needed): its slot, key-pair
  // slot and modulus.
  void RsaPairOnButtonlessKey(CK_SLOT_ID* slot, CK_BYTE* keyPair, Bytes* modulus) {
    *slot = Plug("k", {{"confirm", "none"}});
    // Login is attempted only when the token API provides it; otherwise generation is tried
    // without a session login.
    if (!TokenApiLacks(&KAVROT_FUNCTION_LIST::KavroT_Login)) {
      ASSERT_EQ(Login(*slot), CKR_OK);
    }
    CK_BYTE exponent[] = {1, 0, 1};
    // The 256-byte buffer has room for the largest modulus; with RSA-1024 the length written back
    // is 128, and the resize keeps only those bytes.
    modulus->assign(256, 0);
    CK_ULONG len = modulus->size();
    ASSERT_EQ(TOKEN_GeneratePairKey(*slot, 1024, exponent, sizeof(exponent), keyPair,
                                    modulus->data(), &len),
              CKR_OK);
    modulus->resize(len);
  }
};

TEST_F(P11TokenLayer, CreatedObjectLoadsBackAsWritten) {
  const CK_SLOT_ID slot = Plug("k");
  const CK_OBJECT_HANDLE h = PubKey(slot, "stored", 3);
  const Bytes record = Encoded(h);
  CK_ULONG index = 0;
  ASSERT_EQ(TOKEN_CreateObject(slot, 0, const_cast<CK_BYTE*>(record.data()), record.size(), &index,
                               3),
            CKR_OK);
  // The directory index must fall inside the range of object entries before EntryOf reads that
  // entry.
  ASSERT_GE(index, 1u);
  ASSERT_LE(index, 46u);
  const Bytes dir = KeyFile(Dir("k"), kDirectory);
  EXPECT_EQ(EntryOf(dir, index).type, 2u) << "the public object file";
  // The record, then the object's stamp: an item of 8 bytes of type 0x80000007.
  constexpr std::size_t kStampItem = 8 + CKA_KAVRO_STAMP_LENGTH;
  EXPECT_EQ(EntryOf(dir, index).length, record.size() + kStampItem);
  // The 16-bit word at offset 2 holds one bit per key-pair slot, at bit keyPair-1; for slot 3 that
  // is 1 << 2 = 4.
  EXPECT_EQ(Le16(dir, 2), 4u) << "key-pair slot 3 marked in the directory";

  // The list: asked for its size, refused into too little room, then read.
  CK_ULONG size = 0;
  ASSERT_EQ(TOKEN_LoadObjects(slot, 2, nullptr, &size), CKR_OK);
  // One byte short of the reported size, and filled with 0xEE, so the next checks can show that
  // the refusal wrote nothing and still reported the size needed.
  Bytes small(size - 1, 0xEE);
  CK_ULONG len = small.size();
  EXPECT_EQ(TOKEN_LoadObjects(slot, 2, small.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, size);
  EXPECT_EQ(small, Bytes(size - 1, 0xEE));
  const Bytes list = Load(slot, 2);
  // The list holds one item: an 8-byte header followed by the stored bytes, which are the record
  // and then the stamp item.
  ASSERT_EQ(list.size(), 8 + record.size() + kStampItem);
  const Bytes stored(list.begin() + 8, list.end());
  EXPECT_EQ(list, ListItem(static_cast<std::uint16_t>(index), stored));
  EXPECT_EQ(Bytes(stored.begin(), stored.begin() + record.size()), record);
  // The stamp's item header holds the type in little-endian order (07 00 00 80), then its length
  // as a little-endian 32-bit value.
  EXPECT_EQ(Bytes(stored.begin() + record.size(), stored.begin() + record.size() + 8),
            (Bytes{0x07, 0x00, 0x00, 0x80, CKA_KAVRO_STAMP_LENGTH, 0x00, 0x00, 0x00}));

  // Decoded into the list as a stored object of the slot.
  OBJECT_EmptySlotObject(nullptr, 0);
  // The slot's objects were emptied just before this call, so the single object found afterwards
  // can only come from this decoded list.
  ASSERT_EQ(OBJECT_TokenObjectsToList(slot, const_cast<CK_BYTE*>(list.data()), list.size()),
            CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> objects = SlotObjects(slot);
  ASSERT_EQ(objects.size(), 1u);
  Bytes label;
  ASSERT_TRUE(P11Value(objects[0], CKA_LABEL, &label));
  EXPECT_EQ(label, Str("stored"));

  // Rewritten in place, then deleted (a public key keeps the key-pair mark).
  const Bytes other = Encoded(PubKey(slot, "rewritten", 3));
  // The same directory index is reused, and the next load shows that only the new record is stored
  // there, with no stamp item after it.
  ASSERT_EQ(TOKEN_SetAttributeValue(slot, index, const_cast<CK_BYTE*>(other.data()), other.size()),
            CKR_OK);
  EXPECT_EQ(Load(slot, 2), ListItem(static_cast<std::uint16_t>(index), other));
  // Destroying is done with the public-key class, so the key-pair bit set at creation stays set,
  // and the second create below runs into it.
  ASSERT_EQ(TOKEN_DestroyObject(slot, index, CKO_PUBLIC_KEY, 0, 3), CKR_OK);
  EXPECT_EQ(EntryOf(KeyFile(Dir("k"), kDirectory), index).type, 0u);
  EXPECT_TRUE(Load(slot, 2).empty());

  // The same key-pair bit again is refused by the store (no room: device memory).
  EXPECT_EQ(TOKEN_CreateObject(slot, 0, const_cast<CK_BYTE*>(record.data()), record.size(),
                               &index, 3),
            CKR_DEVICE_MEMORY);
}

// A certificate the object API stores (its numbers with length 8) reads back through this
// library's decoder with its fields derived from the certificate.
TEST_F(P11TokenLayer, RecordsOfTheObjectApiDecode) {
  const CK_SLOT_ID slot = Plug("k");
  TestPki::CertSpec spec;
  spec.serial = {0x05};
  TestPki::X509Ptr x509 = TestPki::MakeCert(TestPki::RsaKey(1024), spec);
  const Bytes der = TestPki::ToDer(x509.get());
  Template t;
  t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "from the API")
      .Raw(CKA_ID, Bytes{1, 2, 3}).Raw(CKA_VALUE, der);
  std::uint64_t handle = 0;
  // The object API answers with the token's own code, so success is 0 rather than a CK_RV
  // constant.
  ASSERT_EQ(P11_TOKEN_CreateObjcet(slot, 0, t.data(), t.size(), &handle), 0u);

  const Bytes list = Load(slot, 2);
  ASSERT_EQ(OBJECT_TokenObjectsToList(slot, const_cast<CK_BYTE*>(list.data()), list.size()),
            CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> objects = SlotObjects(slot);
  ASSERT_EQ(objects.size(), 1u);
  Bytes v;
  ASSERT_TRUE(P11Value(objects[0], CKA_CLASS, &v));
  EXPECT_EQ(v, rnbtest::UlongValue(CKO_CERTIFICATE));
  ASSERT_TRUE(P11Value(objects[0], CKA_LABEL, &v));
  EXPECT_EQ(v, Str("from the API"));
  ASSERT_TRUE(P11Value(objects[0], CKA_VALUE, &v));
  EXPECT_EQ(v, der);
  ASSERT_TRUE(P11Value(objects[0], CKA_SERIAL_NUMBER, &v));
  // The serial is the DER INTEGER built from spec.serial {0x05}: tag 02, length 01, value 05.
  EXPECT_EQ(v, (Bytes{0x02, 0x01, 0x05}));
  ASSERT_TRUE(P11Value(objects[0], CKA_ISSUER, &v));
  EXPECT_EQ(v, TestPki::ToDer(X509_get_issuer_name(x509.get())));
  ASSERT_TRUE(P11Value(objects[0], CKA_TRUSTED, &v)) << "class defaults added";
}

TEST_F(P11TokenLayer, SlotsAndSlotInformation) {
  const CK_SLOT_ID a = Plug("a");
  const CK_SLOT_ID b = Plug("b");
  CK_SLOT_ID list[4] = {0, 0, 0, 0};
  CK_ULONG count = 1;
  // Two slots are plugged but there is room for only one, so the call is refused and count is
  // raised to 2.
  EXPECT_EQ(TOKEN_GetSlotList_chk(1, list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(list[0], 0u) << "nothing copied";
  count = 4;
  ASSERT_EQ(TOKEN_GetSlotList_chk(1, list, &count), CKR_OK);
  ASSERT_EQ(count, 2u);
  std::vector<CK_SLOT_ID> got(list, list + 2);
  // The layer does not promise an order, so both lists are sorted before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<CK_SLOT_ID>{std::min(a, b), std::max(a, b)}));

  CK_SLOT_INFO info;
  std::memset(&info, 0, sizeof(info));
  ASSERT_EQ(TOKEN_GetSlotInfo(a, &info), CKR_OK);
  // 7 sets all three standard slot flags: token present, removable device and hardware slot.
  EXPECT_EQ(info.flags, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 64),
            "Quorvant_RNB_P11" + std::string(48, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 20), "Quorvant Corporation");
  // a+b+5 is larger than either plugged slot, so it names a slot with no key; only the
  // token-present bit is then dropped, which gives 6.
  ASSERT_EQ(TOKEN_GetSlotInfo(a + b + 5, &info), CKR_OK) << "never fails";
  EXPECT_EQ(info.flags, 6u);

  // A slot without a key, through the layer's table.
  CK_TOKEN_INFO32 token;
  EXPECT_EQ(TOKEN_GetTokenInfo(a + b + 5, &token), CKR_DEVICE_REMOVED);
  unsigned char random[16] = {};
  ASSERT_EQ(TOKEN_Randbytes(a, nullptr, 0, random, sizeof(random)), CKR_OK);
  EXPECT_NE(Bytes(random, random + 16), Bytes(16, 0));
}

TEST_F(P11TokenLayer, PinFlagsFromTheKeysCounters) {
  const struct {
    const char* name;
    const char* left;
    CK_FLAGS want;
  } cases[] = {
      {"one", "1", CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
      {"none", "0", CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED},
      {"all", "6", 0},
  };
  for (const auto& c : cases) {
    // Each case limits the user PIN to 6 tries and sets the tries left, so the flags come only
    // from the key's counter.
    const CK_SLOT_ID slot = Plug(c.name, {{"user_pin.max", "6"}, {"user_pin.left", c.left}});
    CK_TOKEN_INFO32 info;
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(TOKEN_GetTokenInfo(slot, &info), CKR_OK) << c.name;
    const CK_FLAGS userFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    EXPECT_EQ(info.flags & userFlags, c.want) << c.name;
    // 0x40C is the standard login-required, user-PIN-initialised and token-initialised flags,
    // which are expected whatever the counter says.
    EXPECT_EQ(info.flags & 0x40C, 0x40Cu) << c.name;
    EXPECT_EQ(info.flags & (CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_LOCKED), 0u) << c.name;
  }
}

TEST_F(P11TokenLayer, RsaPairPublicValueIsItsExport) {
  SKIP_WITHOUT(KavroT_GeneratePairKey);
  SKIP_WITHOUT(KavroT_ExportPairKey);
  CK_SLOT_ID slot = 0;
  CK_BYTE keyPair = 0;
  Bytes pub;
  ASSERT_NO_FATAL_FAILURE(RsaPairOnButtonlessKey(&slot, &keyPair, &pub));
  ASSERT_NE(keyPair, 0);
  ASSERT_EQ(pub.size(), 128u);
  Bytes blob(2304);
  CK_ULONG n = blob.size();
  ASSERT_EQ(TOKEN_ExportPairKey(slot, 0x20000, keyPair, blob.data(), &n), CKR_OK);
  // The export blob starts with a 4-byte marker, then a 32-bit modulus length, which is read next
  // in host byte order.
  ASSERT_EQ(std::memcmp(blob.data(), "ME 3", 4), 0);
  std::uint32_t modLen = 0;
  std::memcpy(&modLen, blob.data() + 4, 4);
  // The public value returned at generation must equal the modulus bytes taken from the blob at
  // offset n/3, for the length read from its header.
  EXPECT_EQ(pub, Bytes(blob.begin() + n / 3, blob.begin() + n / 3 + modLen));
}

TEST_F(P11TokenLayer, FinderExportsAModulusOnce) {
  SKIP_WITHOUT(KavroT_GeneratePairKey);
  SKIP_WITHOUT(KavroT_ExportPairKey);
  CK_SLOT_ID slot = 0;
  CK_BYTE keyPair = 0;
  Bytes modulus;
  ASSERT_NO_FATAL_FAILURE(RsaPairOnButtonlessKey(&slot, &keyPair, &modulus));
  // The object is created with only its label and key-pair slot, with no modulus and no
  // identifier, so a match by CKA_ID has to come from the finder.
  const CK_OBJECT_HANDLE h = PubKey(slot, "no modulus", keyPair);
  // The identifier the finder derives: SHA-1 of the modulus the key exports.
  unsigned char id[SHA_DIGEST_LENGTH];
  SHA1(modulus.data(), modulus.size(), id);
  CK_ATTRIBUTE byId = {CKA_ID, id, sizeof(id)};
  // The key's command log is measured before the search, so the growth afterwards shows whether
  // the finder talked to the key.
  const std::size_t before = host.Log("k").size();
  CK_OBJECT_HANDLE found[2];
  CK_ULONG n = 0;
  ASSERT_EQ(OBJECT_FindOjbect(slot, &byId, 1, found, 2, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(found[0], h);
  const std::size_t afterFirst = host.Log("k").size();
  EXPECT_GT(afterFirst, before) << "the first search asks the key";
  ASSERT_EQ(OBJECT_FindOjbect(slot, &byId, 1, found, 2, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  // An unchanged log after the second search shows the match came from the modulus stored on the
  // object, which the next lines read back.
  EXPECT_EQ(host.Log("k").size(), afterFirst) << "the modulus is kept in the object";
  Bytes kept;
  ASSERT_TRUE(P11Value(h, CKA_MODULUS, &kept));
  EXPECT_EQ(kept, modulus);
}

TEST_F(P11TokenLayer, DestroyingAPrivateKeyRemovesItsPair) {
  SKIP_WITHOUT(KavroT_ManTokenParam);
  SKIP_WITHOUT(KavroT_GeneratePairKey);
  SKIP_WITHOUT(KavroT_Login);
  // The PIN and the deletion of the pair wait for the key's button, which the PIN pad polls.
  pinpadsim::ScriptedPinpadDaemon pinpad({}, pinpadsim::Step::Serve(50));
  ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
  ASSERT_TRUE(pinpad.Start());
  const CK_SLOT_ID slot = Plug("k");
  ASSERT_EQ(Login(slot), CKR_OK);
  CK_BYTE exponent[] = {1, 0, 1};
  CK_BYTE keyPair = 0;
  CK_BYTE pub[256];
  CK_ULONG pubLen = sizeof(pub);
  ASSERT_EQ(TOKEN_GeneratePairKey(slot, 1024, exponent, 3, &keyPair, pub, &pubLen), CKR_OK);
  Template t;
  t.Byte(CKA_KAVRO_KEYPAIR_ID, keyPair).Bool(CKA_PRIVATE, true);
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(OBJECT_CreatePriKey(slot, 0, t.data(), t.size(), &h), CKR_OK);
  const Bytes record = Encoded(h);
  CK_ULONG index = 0;
  // Load type 1 and the generated key-pair slot tie the private record to that pair, so the
  // directory bit checked next is set.
  ASSERT_EQ(TOKEN_CreateObject(slot, 1, const_cast<CK_BYTE*>(record.data()), record.size(), &index,
                               keyPair),
            CKR_OK);
  ASSERT_NE(Le16(KeyFile(Dir("k"), kDirectory), 2) & (1u << (keyPair - 1)), 0u);
  // With the private-key class, destroying the record also deletes the pair on the key and clears
  // its bit, unlike the public-key case above.
  ASSERT_EQ(TOKEN_DestroyObject(slot, index, CKO_PRIVATE_KEY, 1, keyPair), CKR_OK);
  const Bytes dir = KeyFile(Dir("k"), kDirectory);
  EXPECT_EQ(EntryOf(dir, index).type, 0u);
  EXPECT_EQ(Le16(dir, 2) & (1u << (keyPair - 1)), 0u) << "the pair's mark cleared";
  Bytes blob(2304);
  CK_ULONG n = blob.size();
  EXPECT_NE(TOKEN_ExportPairKey(slot, 0x20000, keyPair, blob.data(), &n), CKR_OK)
      << "the pair is gone from the key";
}

TEST_F(P11TokenLayer, LoadTypeOfTheSlot) {
  SKIP_WITHOUT(KavroT_ManTokenParam);
  const CK_SLOT_ID slot = Plug("k");
  // 99 is a sentinel: after the call, the value must be one of 0, 2 or 3, so a value of 99 would
  // show it was never written.
  CK_ULONG loadType = 99;
  const CK_BBOOL need = TOKEN_IsNeedLoad(slot, &loadType);
  // The boolean result must agree with the type written back: loading is needed exactly when the
  // type is nonzero.
  EXPECT_EQ(need, loadType != 0 ? CK_TRUE : CK_FALSE);
  EXPECT_TRUE(loadType == 0 || loadType == 2 || loadType == 3) << loadType;
}

}  // namespace
