// The library-side object list in process: handles, class defaults, attributes, emptying, the
// finder with its derived identifiers.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "KavroP11.h"
#include "ObjectList.h"
#include "P11Fixture.h"
#include "TestPki.h"

namespace {

using rnbtest::Bytes;
using rnbtest::P11Value;
using rnbtest::SlotObjects;
using rnbtest::Str;
using rnbtest::Template;
using rnbtest::UlongValue;

// The process's first object, made before any test runs.
CK_OBJECT_HANDLE MakeFirst() {
  // Creates a data object in slot 99 with a class attribute only; the return code is ignored, so h
  // stays 0 if creation fails.
  CK_ULONG cls = CKO_DATA;
  CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof(cls)};
  CK_OBJECT_HANDLE h = 0;
  OBJECT_CreateObject(99, 0, nullptr, 0, &a, 1, &h);
  return h;
}
// Initialised during static initialisation, so this is the first object the library hands out in
// the process; the first test expects its handle to be 10000001.
const CK_OBJECT_HANDLE g_first = MakeFirst();

// Returns the 20-byte SHA-1 digest of b, which the tests compare with the identifiers the library
// derives.
Bytes Sha1(const Bytes& b) {
  Bytes out(SHA_DIGEST_LENGTH);
  SHA1(b.data(), b.size(), out.data());
  return out;
}

// Every test starts and ends with all slots emptied by a zero second argument; the last test shows
// that passing 1 instead leaves objects in place.
class ObjectList : public ::testing::Test {
 protected:
  void SetUp() override { OBJECT_EmptySlotObject(nullptr, 0); }
  void TearDown() override { OBJECT_EmptySlotObject(nullptr, 0); }

  // Calls the given creator with the template and session, records a non-fatal failure unless it
  // returns CKR_OK, and returns the handle, which stays 0 if the creator never wrote it.
  CK_OBJECT_HANDLE Make(CK_RV (*create)(CK_SLOT_ID, CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                                        CK_OBJECT_HANDLE_PTR),
                        CK_SLOT_ID slot, Template t, CK_SESSION_HANDLE session = 0) {
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(create(slot, session, t.data(), t.size(), &h), CKR_OK);
    return h;
  }
};

TEST_F(ObjectList, HandlesCountFromTheFirstAndBecomeSlotAndIndexOnceStored) {
  // Handles made after g_first keep counting upward, so two creations in a row differ by exactly
  // one.
  EXPECT_EQ(g_first, 10000001u);
  const CK_OBJECT_HANDLE a = Make(OBJECT_CreateData, 1, Template());
  const CK_OBJECT_HANDLE b = Make(OBJECT_CreateData, 1, Template());
  EXPECT_EQ(b, a + 1);

  CK_OBJECT_HANDLE stored = a;
  // Storing rewrites the handle from the slot and index: slot 1 with index 3 gives 1003.
  ASSERT_EQ(OBJECT_SetObjectIndex(&stored, 3), CKR_OK);
  EXPECT_EQ(stored, 1003u);
  // Once stored, the old counting handle no longer names the object.
  EXPECT_EQ(OBJECT_ValidObject(a), CKR_OBJECT_HANDLE_INVALID);
  CK_ULONG index = 0;
  // The index is recovered from the stored handle: 1003 gives back 3.
  ASSERT_EQ(OBJECT_GetObjectIndex(1003, &index), CKR_OK);
  EXPECT_EQ(index, 3u);

  // Without a slot the handle stays.
  CK_OBJECT_HANDLE loose = Make(OBJECT_CreateData, 0, Template());
  const CK_OBJECT_HANDLE before = loose;
  ASSERT_EQ(OBJECT_SetObjectIndex(&loose, 4), CKR_OK);
  EXPECT_EQ(loose, before);

  // The handle belongs to slot 1, so destroying it through slot 2 fails and the object survives
  // for the next call.
  EXPECT_EQ(OBJECT_DestroyObject(2, 1003), CKR_OBJECT_HANDLE_INVALID) << "another slot's object";
  EXPECT_EQ(OBJECT_DestroyObject(1, 1003), CKR_OK);
  EXPECT_EQ(OBJECT_ValidObject(1003), CKR_OBJECT_HANDLE_INVALID);
}

// The exported default tables, type by type (their values come from the object API's defaults).
TEST_F(ObjectList, ExportedDefaultTables) {
  // Each row pairs an exported table and its exported count with the count and type order the
  // tests expect.
  const struct {
    const CK_ATTRIBUTE* table;
    int count;
    int expectedCount;
    std::vector<CK_ATTRIBUTE_TYPE> types;
  } tables[] = {
      {DataTemplates, DataAttrCount, 8,
       {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_MODIFIABLE, CKA_APPLICATION, CKA_VALUE,
        CKA_OBJECT_ID}},
      {CertTemplates, CertAttrCount, 12,
       {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_CERTIFICATE_TYPE,
        CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE, CKA_TRUSTED}},
      {PubKeyTemplates, PubKeyAttrCount, 16,
       {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_KEY_TYPE, CKA_MODIFIABLE, CKA_LABEL, CKA_ID,
        CKA_START_DATE, CKA_END_DATE, CKA_DERIVE, CKA_LOCAL, CKA_SUBJECT, CKA_ENCRYPT, CKA_VERIFY,
        CKA_VERIFY_RECOVER, CKA_WRAP}},
      {PriKeyTemplates, PriKeyAttrCount, 20,
       {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_KEY_TYPE, CKA_MODIFIABLE, CKA_LABEL, CKA_ID,
        CKA_START_DATE, CKA_END_DATE, CKA_DERIVE, CKA_LOCAL, CKA_SUBJECT, CKA_SENSITIVE,
        CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_EXTRACTABLE,
        CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE}},
      {SecKeyTemplates, SecKeyAttrCount, 23,
       {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_KEY_TYPE, CKA_ID,
        CKA_START_DATE, CKA_END_DATE, CKA_DERIVE, CKA_LOCAL, CKA_SENSITIVE, CKA_ENCRYPT,
        CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP, CKA_EXTRACTABLE,
        CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_VALUE, CKA_VALUE_LEN}},
  };
  for (const auto& t : tables) {
    // ASSERT rather than EXPECT: a wrong count would index past the end of types in the inner
    // loop.
    ASSERT_EQ(t.count, t.expectedCount);
    for (int i = 0; i < t.count; ++i) EXPECT_EQ(t.table[i].type, t.types[i]) << i;
  }
  // The private-key defaults keep CKA_PRIVATE false; the ECC tables repeat the RSA ones.
  EXPECT_EQ(*static_cast<const CK_BBOOL*>(PriKeyTemplates[2].pValue), CK_FALSE);
  EXPECT_EQ(*static_cast<const CK_BBOOL*>(PriKeyTemplates_ECC[2].pValue), CK_FALSE);
  EXPECT_EQ(PubKeyAttrCount_ECC, 16);
  EXPECT_EQ(PriKeyAttrCount_ECC, 20);
  // Index 3 is CKA_KEY_TYPE; the ECC public-key table still holds CKK_RSA there.
  EXPECT_EQ(*static_cast<const CK_ULONG*>(PubKeyTemplates_ECC[3].pValue), CKK_RSA);
  // Index 8 of the certificate table is CKA_ISSUER, whose default has no value and zero length.
  EXPECT_EQ(CertTemplates[8].pValue, nullptr);
  EXPECT_EQ(CertTemplates[8].ulValueLen, 0u);
}

TEST_F(ObjectList, CallerValuesReplaceDefaults) {
  // 0x80000003 lies in the vendor-defined range, so this shows an attribute outside the default
  // table is also kept.
  const CK_OBJECT_HANDLE h =
      Make(OBJECT_CreateSecKey, 1,
           Template().Bool(CKA_SENSITIVE, true).Text(CKA_LABEL, "k").Byte(0x80000003, 1));
  // A null pValue asks only for the length, so each default type must be present on the object.
  for (int i = 0; i < SecKeyAttrCount; ++i) {
    CK_ATTRIBUTE a = {SecKeyTemplates[i].type, nullptr, 0};
    EXPECT_EQ(OBJECT_GetAttribute(h, &a, 1), CKR_OK) << SecKeyTemplates[i].type;
  }
  Bytes v;
  ASSERT_TRUE(P11Value(h, CKA_SENSITIVE, &v));
  EXPECT_EQ(v, Bytes{1});
  ASSERT_TRUE(P11Value(h, 0x80000003, &v));
  EXPECT_EQ(v, Bytes{1});
  // Size: value length + 16 over the 24 attributes: two numbers, 15 booleans, the label and
  // the key spec carry 33 value bytes.
  CK_ULONG size = 0;
  ASSERT_EQ(OBJECT_GetObjectSize(h, &size), CKR_OK);
  // 24 is the 23 defaults plus the vendor attribute: 24 × 16 = 384, plus 33 gives 417.
  EXPECT_EQ(size, 24u * 16 + 33);
}

TEST_F(ObjectList, GetAttributeConvention) {
  const CK_OBJECT_HANDLE h = Make(OBJECT_CreateData, 1, Template().Text(CKA_LABEL, "label"));
  unsigned char small[4] = {9, 9, 9, 9};
  CK_ATTRIBUTE t[2] = {{CKA_CLASS, small, sizeof(small)}, {CKA_MODULUS, nullptr, 0}};
  // CKA_CLASS needs 8 bytes but the buffer holds 4, and CKA_MODULUS is absent; the absent
  // attribute decides the return code.
  EXPECT_EQ(OBJECT_GetAttribute(h, t, 2), CKR_ATTRIBUTE_TYPE_INVALID) << "absent beats short";
  // The short entry still reports the length it needs.
  EXPECT_EQ(t[0].ulValueLen, 8u);
  EXPECT_EQ(small[0], 9) << "a short buffer is untouched";
  EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

  CK_ATTRIBUTE one = {CKA_LABEL, small, sizeof(small)};
  // With no absent attribute, the short label buffer yields CKR_BUFFER_TOO_SMALL and the 5 bytes
  // "label" needs.
  EXPECT_EQ(OBJECT_GetAttribute(h, &one, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(one.ulValueLen, 5u);
  EXPECT_EQ(OBJECT_GetAttribute(12345, &one, 1), CKR_OBJECT_HANDLE_INVALID);

  // Set, replace in place, remove.
  Template change;
  // The label is replaced in place and CKA_ID is added, since the data object had no ID.
  change.Text(CKA_LABEL, "other").Raw(CKA_ID, Bytes{1, 2});
  ASSERT_EQ(OBJECT_SetAttribute(h, change.data(), change.size()), CKR_OK);
  Bytes v;
  ASSERT_TRUE(P11Value(h, CKA_LABEL, &v));
  EXPECT_EQ(v, Str("other"));
  // Removal uses the same template; only the ID's absence is checked.
  ASSERT_EQ(OBJECT_RemoveAttribute(h, change.data(), change.size()), CKR_OK);
  EXPECT_FALSE(P11Value(h, CKA_ID, &v));
  // A value pointer missing for a length is refused.
  CK_ATTRIBUTE bad = {CKA_LABEL, nullptr, 3};
  EXPECT_EQ(OBJECT_SetAttribute(h, &bad, 1), CKR_ARGUMENTS_BAD);
}

TEST_F(ObjectList, TemplateCopiesTakeTheirRoom) {
  P11::CK_OBJECT_OBJECT object;
  Template t;
  t.Text(CKA_LABEL, "abcdef");
  ASSERT_EQ(P11::X_AddTemplate(&object, t.data(), t.size(), true), CKR_OK);
  unsigned char out[8] = {};
  CK_ULONG len = 4;
  // A 4-byte room for the 6-byte label fails, reports 6 in len, and leaves out unwritten.
  EXPECT_FALSE(P11::X_GetDataFromTemplate(&object, CKA_LABEL, out, &len));
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(out[0], 0);
  len = sizeof(out);
  EXPECT_TRUE(P11::X_GetDataFromTemplate(&object, CKA_LABEL, out, &len));
  EXPECT_EQ(Bytes(out, out + len), Str("abcdef"));

  unsigned char room[3] = {};
  CK_ATTRIBUTE dst[1] = {{CKA_LABEL, room, sizeof(room)}};
  // Copies go into the caller's buffer; when it is too small the call fails, keeps pValue, and
  // reports the needed length.
  EXPECT_FALSE(P11::Object_GetAttribsFromTemplate(t.data(), t.size(), dst, 1));
  EXPECT_EQ(dst[0].pValue, room) << "never a pointer into the source";
  EXPECT_EQ(dst[0].ulValueLen, 6u);
  unsigned char big[6] = {};
  dst[0] = {CKA_LABEL, big, sizeof(big)};
  EXPECT_TRUE(P11::Object_GetAttribsFromTemplate(t.data(), t.size(), dst, 1));
  EXPECT_EQ(Bytes(big, big + 6), Str("abcdef"));
  // An empty source template finds nothing, so the call fails.
  EXPECT_FALSE(P11::Object_GetAttribsFromTemplate(t.data(), 0, dst, 1));
}

TEST_F(ObjectList, SearchNewestFirstOneAtATime) {
  const CK_OBJECT_HANDLE a = Make(OBJECT_CreateData, 2, Template());
  Make(OBJECT_CreateData, 3, Template());
  const CK_OBJECT_HANDLE b = Make(OBJECT_CreateData, 2, Template());
  const CK_OBJECT_HANDLE c = Make(OBJECT_CreatePubKey, 2, Template());
  // SlotObjects lists newest first and leaves out the object created in slot 3; the public key c
  // is included because no class filter applies.
  EXPECT_EQ(SlotObjects(2), (std::vector<CK_OBJECT_HANDLE>{c, b, a}));

  CK_OBJECT_FINDER finder = {};
  // A null template with zero entries matches every object in the slot.
  ASSERT_EQ(OBJECT_FindObjectsInit(&finder, 2, nullptr, 0), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> got;
  for (;;) {
    CK_OBJECT_HANDLE h = 0;
    // Preset to a nonzero value, so a call that never writes found would loop forever instead of
    // ending.
    CK_ULONG found = 9;
    ASSERT_EQ(OBJECT_FindObjects(&finder, &h, 1, &found), CKR_OK);
    if (found == 0) break;
    got.push_back(h);
  }
  EXPECT_EQ(got, (std::vector<CK_OBJECT_HANDLE>{c, b, a}));
  ASSERT_EQ(OBJECT_FindObjectsFinal(&finder), CKR_OK);
  // Final releases the finder's template and clears the pointer.
  EXPECT_EQ(finder.pTemplate, nullptr);

  // Exact matches: class data finds the two data objects; a search resuming at an object that is
  // gone ends.
  CK_ULONG data = CKO_DATA;
  CK_ATTRIBUTE byClass = {CKA_CLASS, &data, sizeof(data)};
  CK_OBJECT_HANDLE hs[4];
  CK_ULONG found = 0;
  // An exact class match returns only the two data objects, newest first.
  ASSERT_EQ(OBJECT_FindOjbect(2, &byClass, 1, hs, 4, &found), CKR_OK);
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(hs, hs + found), (std::vector<CK_OBJECT_HANDLE>{b, a}));
  ASSERT_EQ(OBJECT_FindObjectsInit(&finder, 2, &byClass, 1), CKR_OK);
  ASSERT_EQ(OBJECT_FindObjects(&finder, hs, 1, &found), CKR_OK);
  ASSERT_EQ(found, 1u);
  // After the first match b, the search would continue at a; destroying a ends it with nothing
  // found.
  ASSERT_EQ(OBJECT_DestroyObject(2, a), CKR_OK);  // the search would resume there
  ASSERT_EQ(OBJECT_FindObjects(&finder, hs, 4, &found), CKR_OK);
  EXPECT_EQ(found, 0u);
  OBJECT_FindObjectsFinal(&finder);
}

TEST_F(ObjectList, IdMatchesTheDerivedIdentifierOfAKey) {
  const Bytes modulus = TestPki::RandomBytes(128);
  const Bytes id = Sha1(modulus);
  Template same, otherLength, none, noKeyPair;
  // Only the last object lacks CKA_KAVRO_KEYPAIR_ID; the others carry a matching ID, a 3-byte ID,
  // or no ID at all.
  same.Raw(CKA_MODULUS, modulus).Byte(CKA_KAVRO_KEYPAIR_ID, 0).Raw(CKA_ID, id);
  otherLength.Raw(CKA_MODULUS, modulus).Byte(CKA_KAVRO_KEYPAIR_ID, 0).Raw(CKA_ID, Bytes{1, 2, 3});
  none.Raw(CKA_MODULUS, modulus).Byte(CKA_KAVRO_KEYPAIR_ID, 0);
  noKeyPair.Raw(CKA_MODULUS, modulus);  // a modulus without a key-pair attribute
  const CK_OBJECT_HANDLE h1 = Make(OBJECT_CreatePubKey, 5, same);
  const CK_OBJECT_HANDLE h2 = Make(OBJECT_CreatePubKey, 5, otherLength);
  const CK_OBJECT_HANDLE h3 = Make(OBJECT_CreatePriKey, 5, none);
  Make(OBJECT_CreatePubKey, 5, noKeyPair);

  Template byId;
  byId.Raw(CKA_ID, id);
  CK_OBJECT_HANDLE hs[8];
  CK_ULONG found = 0;
  ASSERT_EQ(OBJECT_FindOjbect(5, byId.data(), 1, hs, 8, &found), CKR_OK);
  // A search by the modulus SHA-1 finds all three key-pair objects, whatever ID they store, but
  // not the object without the key-pair attribute.
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(hs, hs + found),
            (std::vector<CK_OBJECT_HANDLE>{h3, h2, h1}));

  // With a class entry as well: both entries must match.
  byId.Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
  ASSERT_EQ(OBJECT_FindOjbect(5, byId.data(), byId.size(), hs, 8, &found), CKR_OK);
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(hs, hs + found), (std::vector<CK_OBJECT_HANDLE>{h3}));

  unsigned char out[20];
  CK_ULONG len = sizeof(out);
  ASSERT_EQ(OBJECT_GetAttrCKAID(2, h1, out, &len), CKR_OK);
  EXPECT_EQ(Bytes(out, out + len), id);
  len = 10;
  // A 10-byte buffer is refused, and len is set to the 20 bytes the digest needs.
  EXPECT_EQ(OBJECT_GetAttrCKAID(2, h1, out, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 20u);
}

TEST_F(ObjectList, IdOfACertificateIsTheSha1OfItsPublicKey) {
  EVP_PKEY* key = TestPki::RsaKey(1024);
  TestPki::CertSpec spec;
  spec.serial = {0x05};
  const Bytes der = TestPki::ToDer(TestPki::MakeCert(key, spec).get());
  // The certificate object gets only its DER value; attributes such as the serial number are taken
  // from that encoding.
  const CK_OBJECT_HANDLE cert = Make(OBJECT_CreateCert, 6, Template().Raw(CKA_VALUE, der));
  // A data object holding the same DER serves as a decoy that the certificate-class search must
  // skip.
  Make(OBJECT_CreateData, 6, Template().Raw(CKA_VALUE, der));

  // The serial number with its tag, from the certificate.
  Bytes v;
  ASSERT_TRUE(P11Value(cert, CKA_SERIAL_NUMBER, &v));
  // DER INTEGER encoding: tag 0x02, length 1, value 5.
  EXPECT_EQ(v, (Bytes{0x02, 0x01, 0x05}));

  Template t;
  t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Raw(CKA_ID, Sha1(TestPki::RsaModulus(key)));
  CK_OBJECT_HANDLE hs[4];
  CK_ULONG found = 0;
  ASSERT_EQ(OBJECT_FindOjbect(6, t.data(), t.size(), hs, 4, &found), CKR_OK);
  ASSERT_EQ(found, 1u);
  EXPECT_EQ(hs[0], cert);
  unsigned char out[20];
  CK_ULONG len = sizeof(out);
  // The certificate's ID is derived from the public key inside its DER value.
  ASSERT_EQ(OBJECT_GetAttrCKAID(1, cert, out, &len), CKR_OK);
  EXPECT_EQ(Bytes(out, out + len), Sha1(TestPki::RsaModulus(key)));
}

TEST_F(ObjectList, EmptyingBySessionAndByPrivacy) {
  const CK_OBJECT_HANDLE s1 = Make(OBJECT_CreateData, 7, Template(), 101);
  const CK_OBJECT_HANDLE s2 = Make(OBJECT_CreateData, 7, Template(), 102);
  CK_OBJECT_HANDLE pub = Make(OBJECT_CreateData, 7, Template().Bool(CKA_PRIVATE, false), 101);
  CK_OBJECT_HANDLE priv = Make(OBJECT_CreateData, 7, Template().Bool(CKA_PRIVATE, true), 101);
  // Storing pub and priv gives them indexes, which the session emptying below leaves alone.
  ASSERT_EQ(OBJECT_SetObjectIndex(&pub, 1), CKR_OK);
  ASSERT_EQ(OBJECT_SetObjectIndex(&priv, 2), CKR_OK);
  const CK_OBJECT_HANDLE other = Make(OBJECT_CreateData, 8, Template(), 101);

  // Only s1 goes: it is the one unstored object of session 101, and s2 belongs to session 102.
  ASSERT_EQ(OBJECT_EmptySessionObject(7, 101), CKR_OK);
  EXPECT_EQ(SlotObjects(7), (std::vector<CK_OBJECT_HANDLE>{priv, pub, s2}));
  // Session 0 also removes s2 from session 102.
  ASSERT_EQ(OBJECT_EmptySessionObject(7, 0), CKR_OK);
  EXPECT_EQ(SlotObjects(7), (std::vector<CK_OBJECT_HANDLE>{priv, pub})) << "stored ones stay";
  (void)s1;

  ASSERT_EQ(OBJECT_EmptyTokentList(7, 2), CKR_OK);  // public ones
  EXPECT_EQ(SlotObjects(7), (std::vector<CK_OBJECT_HANDLE>{priv}));
  ASSERT_EQ(OBJECT_EmptyTokentList(7, 0x20000), CKR_OK);  // both kinds
  EXPECT_TRUE(SlotObjects(7).empty());
  // Emptying slot 7 never touches slot 8.
  EXPECT_EQ(SlotObjects(8), (std::vector<CK_OBJECT_HANDLE>{other}));
  ASSERT_EQ(OBJECT_EmptySlotObject(nullptr, 1), CKR_OK);
  EXPECT_EQ(SlotObjects(8).size(), 1u) << "keep: nothing removed";
}

}  // namespace
