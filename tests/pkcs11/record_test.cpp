// Token-object records in process: the encoder's bytes and skips, the decoder over records of
// this library, of the object API and malformed ones, and round trips over generated objects.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "KavroP11.h"
#include "P11Fixture.h"
#include "RecordCodec.h"
#include "TestPki.h"

namespace {

using rnbtest::Bytes;
using rnbtest::Concat;
using rnbtest::Encoded;
using rnbtest::ListItem;
using rnbtest::P11Value;
using rnbtest::Record;
using rnbtest::SlotObjects;
using rnbtest::Str;
using rnbtest::Template;
using rnbtest::Ulong4Record;
using rnbtest::UlongRecord;
using rnbtest::UlongValue;

class Records : public ::testing::Test {
 protected:
  void SetUp() override { OBJECT_EmptySlotObject(nullptr, 0); }
  void TearDown() override { OBJECT_EmptySlotObject(nullptr, 0); }

  // Returns the handle through EXPECT_EQ rather than ASSERT_EQ because gtest's ASSERT macros can
  // only be used in functions returning void; a failed create is recorded and the test carries on
  // with whatever handle the call left, starting from 0.
  static CK_OBJECT_HANDLE PubKey(Template t, CK_SLOT_ID slot = 1) {
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(OBJECT_CreatePubKey(slot, 0, t.data(), t.size(), &h), CKR_OK);
    return h;
  }
  // Hands one whole list buffer to OBJECT_TokenObjectsToList for a single slot; the list is taken
  // by value so callers can pass ListItem and Concat temporaries directly.
  static CK_RV Decode(CK_SLOT_ID slot, Bytes list) {
    return OBJECT_TokenObjectsToList(slot, list.data(), list.size());
  }
};

TEST_F(Records, WorkedPublicKeyRecord) {
  const CK_OBJECT_HANDLE h = PubKey(Template().Text(CKA_LABEL, "a").Byte(CKA_KAVRO_KEYPAIR_ID, 1));
  // Items come out in the encoder's order, not the template's: the key-pair item leads and the
  // class item comes last.
  const Bytes expected = {
      0x02, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x01,  // key-pair slot 1
      0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // CKA_SUBJECT, empty but written
      0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 'a',   // CKA_LABEL
      0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // CKA_CLASS
  };
  EXPECT_EQ(Encoded(h), expected);
  // A modulus kept on the key is not written.
  Template mod;
  mod.Raw(CKA_MODULUS, Bytes(128, 0xA5));
  ASSERT_EQ(OBJECT_SetAttribute(h, mod.data(), mod.size()), CKR_OK);
  // Byte for byte the same record as before the set, so the 128-byte modulus added no item.
  // Compare the next test, where a key without a key-pair id keeps its modulus.
  EXPECT_EQ(Encoded(h), expected);
}

TEST_F(Records, KeyTypesAndModulusOfKeysWithoutKeyPair) {
  // RSA equals the default and is left out; EC is written as 12 bytes with length 4.
  const Bytes rsa = Encoded(PubKey(Template().Ulong(CKA_KEY_TYPE, CKK_RSA)));
  const Bytes ec = Encoded(PubKey(Template().Ulong(CKA_KEY_TYPE, CKK_EC)));
  const Bytes ecItem = {0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
  // Only the first four bytes of ecItem, its type field, are searched for in the RSA record. Any
  // key-type item, whatever its value, would therefore fail this check.
  EXPECT_EQ(std::search(rsa.begin(), rsa.end(), ecItem.begin(), ecItem.begin() + 4), rsa.end());
  // In the EC record the whole 12-byte item must appear: type, length 4 and the EC value.
  EXPECT_NE(std::search(ec.begin(), ec.end(), ecItem.begin(), ecItem.end()), ec.end());
  // Without a key pair on the key the modulus is the only copy: written.
  const Bytes withModulus = Encoded(PubKey(Template().Raw(CKA_MODULUS, Bytes{1, 2, 3})));
  const Bytes modItem = Record(CKA_MODULUS, Bytes{1, 2, 3});
  EXPECT_NE(std::search(withModulus.begin(), withModulus.end(), modItem.begin(), modItem.end()),
            withModulus.end());
}

TEST_F(Records, RoomIsCheckedBeforeAnythingIsWritten) {
  const CK_OBJECT_HANDLE h = PubKey(Template().Text(CKA_LABEL, "abc"));
  CK_ULONG size = 0;
  // A null buffer makes this a size query; the needed size comes back in size with CKR_OK.
  ASSERT_EQ(OBJECT_GetDataFromObjectFilter(h, nullptr, &size), CKR_OK);
  Bytes out(size, 0xEE);
  // One byte short of the needed size.
  CK_ULONG len = size - 1;
  EXPECT_EQ(OBJECT_GetDataFromObjectFilter(h, out.data(), &len), CKR_BUFFER_TOO_SMALL);
  // On CKR_BUFFER_TOO_SMALL the length is raised to the size that is needed.
  EXPECT_EQ(len, size);
  // Every 0xEE fill byte is still there, so no partial record was written before the room check
  // failed.
  EXPECT_EQ(out, Bytes(size, 0xEE));
  // An unknown handle is refused even on a size query.
  EXPECT_EQ(OBJECT_GetDataFromObjectFilter(4242, nullptr, &len), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(Records, CertificateRecordDecodesWithDefaultsAndDerivedFields) {
  TestPki::CertSpec spec;
  spec.serial = {0x05};
  TestPki::X509Ptr x509 = TestPki::MakeCert(TestPki::RsaKey(1024), spec);
  const Bytes der = TestPki::ToDer(x509.get());
  // The record carries only class, id and value. Issuer, subject and serial are absent and must be
  // derived from the DER value.
  const Bytes record = Concat({Ulong4Record(CKA_CLASS, CKO_CERTIFICATE),
                               Record(CKA_ID, Bytes{7, 7}), Record(CKA_VALUE, der)});
  // List-item index 9 on slot 4; the index comes back through OBJECT_GetObjectIndex below.
  ASSERT_EQ(Decode(4, ListItem(9, record)), CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> objects = SlotObjects(4);
  ASSERT_EQ(objects.size(), 1u);
  const CK_OBJECT_HANDLE h = objects[0];
  // Each attribute in CertTemplates is present after decoding, so the certificate class's defaults
  // were added to the three stored items.
  for (int i = 0; i < CertAttrCount; ++i) {
    Bytes v;
    EXPECT_TRUE(P11Value(h, CertTemplates[i].type, &v)) << CertTemplates[i].type;
  }
  Bytes v;
  ASSERT_TRUE(P11Value(h, CKA_ID, &v));
  EXPECT_EQ(v, (Bytes{7, 7}));
  ASSERT_TRUE(P11Value(h, CKA_SERIAL_NUMBER, &v));
  // The serial comes back DER-encoded as an INTEGER: tag, length one, then the byte 5 set in
  // spec.serial.
  EXPECT_EQ(v, (Bytes{0x02, 0x01, 0x05}));
  ASSERT_TRUE(P11Value(h, CKA_ISSUER, &v));
  EXPECT_EQ(v, TestPki::ToDer(X509_get_issuer_name(x509.get())));
  ASSERT_TRUE(P11Value(h, CKA_SUBJECT, &v));
  EXPECT_EQ(v, TestPki::ToDer(X509_get_subject_name(x509.get())));
  CK_ULONG index = 0;
  ASSERT_EQ(OBJECT_GetObjectIndex(h, &index), CKR_OK);
  EXPECT_EQ(index, 9u);
  // Its record leaves the derived fields and the defaults out again.
  EXPECT_EQ(Encoded(h).size(), record.size());
}

TEST_F(Records, NumbersOfBothWritersAndARecordWithoutClass) {
  // The object API writes numbers with length 8; the bank plug-in and this library with 4. The
  // stamp a stored record carries is no attribute of the object; an empty record (what an object
  // without attributes encodes to) is an object without any.
  const Bytes list = Concat({
      ListItem(1, Concat({UlongRecord(CKA_CLASS, CKO_DATA), Record(CKA_LABEL, Str("eight")),
                          Record(CKA_KAVRO_STAMP, Str("12345678"))})),
      ListItem(2, Concat({Ulong4Record(CKA_CLASS, CKO_DATA), Record(CKA_LABEL, Str("four"))})),
      ListItem(3, Record(CKA_LABEL, Str("classless"))),
      ListItem(4, Bytes{}),
  });
  ASSERT_EQ(Decode(4, list), CKR_OK);
  std::map<std::string, CK_OBJECT_HANDLE> byLabel;
  for (CK_OBJECT_HANDLE h : SlotObjects(4)) {
    Bytes label;
    // Starts at 1 so that a call which left size untouched would fail the zero check below.
    CK_ULONG size = 1;
    // Only the empty record's object lacks a label; its size must be zero, meaning no defaults
    // were added to it.
    if (!P11Value(h, CKA_LABEL, &label)) {
      ASSERT_EQ(OBJECT_GetObjectSize(h, &size), CKR_OK);
      EXPECT_EQ(size, 0u) << "the empty record's object";
      continue;
    }
    byLabel[std::string(label.begin(), label.end())] = h;
    Bytes stamp;
    // The stored stamp is stripped during decoding and never becomes an attribute.
    EXPECT_FALSE(P11Value(h, CKA_KAVRO_STAMP, &stamp));
  }
  ASSERT_EQ(byLabel.size(), 3u);
  // Three labelled objects plus the unlabelled one from the empty record.
  EXPECT_EQ(SlotObjects(4).size(), 4u);
  for (const char* name : {"eight", "four"}) {
    Bytes cls;
    ASSERT_TRUE(P11Value(byLabel[name], CKA_CLASS, &cls));
    // The 8-byte and 4-byte class items decode to the same value.
    EXPECT_EQ(cls, UlongValue(CKO_DATA)) << name;
    EXPECT_TRUE(P11Value(byLabel[name], CKA_MODIFIABLE, &cls)) << "defaults added";
  }
  // No class: no defaults.
  CK_ULONG size = 0;
  ASSERT_EQ(OBJECT_GetObjectSize(byLabel["classless"], &size), CKR_OK);
  // The size reflects only the label's nine characters of "classless" plus its item; any default
  // attribute would add to it.
  EXPECT_EQ(size, 9u + 16);
}

TEST_F(Records, RefreshOfAStoredEntryKeepsItsHandle) {
  ASSERT_EQ(Decode(4, ListItem(5, Concat({Ulong4Record(CKA_CLASS, CKO_DATA),
                                          Record(CKA_LABEL, Str("old"))}))),
            CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> before = SlotObjects(4);
  ASSERT_EQ(before.size(), 1u);
  // Same index 5 on the same slot, so this counts as a refresh of the stored entry, not a new
  // object.
  ASSERT_EQ(Decode(4, ListItem(5, Concat({Ulong4Record(CKA_CLASS, CKO_DATA),
                                          Record(CKA_APPLICATION, Str("new"))}))),
            CKR_OK);
  // The handle list is unchanged: the refresh reuses the existing object.
  EXPECT_EQ(SlotObjects(4), before);
  Bytes v;
  ASSERT_TRUE(P11Value(before[0], CKA_LABEL, &v));
  // The refresh replaces attributes rather than merging them. The label is absent from the new
  // record, so it reads as the class default.
  EXPECT_TRUE(v.empty()) << "old attributes emptied, the default label back";
  ASSERT_TRUE(P11Value(before[0], CKA_APPLICATION, &v));
  EXPECT_EQ(v, Str("new"));
  // The same index on another slot is another object.
  ASSERT_EQ(Decode(5, ListItem(5, Ulong4Record(CKA_CLASS, CKO_DATA))), CKR_OK);
  // Index 5 on slot 5 gives a different handle, so entries are keyed by slot and index together.
  EXPECT_NE(SlotObjects(5), before);
}

TEST_F(Records, MalformedListsAreRefusedAndLeaveEarlierObjects) {
  const Bytes good = ListItem(1, Ulong4Record(CKA_CLASS, CKO_DATA));
  const Bytes label = Record(CKA_LABEL, Str("x"));
  const struct {
    const char* what;
    Bytes list;
  } cases[] = {
      {"record past the end", Concat({good, Bytes{2, 0, 2, 0, 40, 0, 0, 0}, label})},
      {"list item head cut", Concat({good, Bytes{2, 0, 2, 0, 9}})},
      {"item head cut", Concat({good, ListItem(2, Bytes{3, 0, 0, 0, 1})})},
      {"item value past the record", Concat({good, ListItem(2, Bytes(label.begin(), label.end() - 1))})},
      {"number of 2 bytes", Concat({good, ListItem(2, Record(CKA_CLASS, Bytes{1, 0}))})},
      {"number of 12 bytes", Concat({good, ListItem(2, Record(CKA_KEY_TYPE, Bytes(12, 0)))})},
      {"number past the record", Concat({good, ListItem(2, Bytes{0, 0, 0, 0, 4, 0, 0, 0, 1, 0})})},
  };
  // Each case puts one valid item first and a malformed one after it.
  for (const auto& c : cases) {
    OBJECT_EmptySlotObject(nullptr, 0);
    Bytes list = c.list;
    // One bad item fails the whole call.
    EXPECT_EQ(Decode(6, list), CKR_FUNCTION_FAILED) << c.what;
    // The earlier good item's object survives, and no object is created from the bad item.
    EXPECT_EQ(SlotObjects(6).size(), 1u) << c.what << ": the good one stays, no half object";
  }
  // A malformed refresh leaves the stored object as it was.
  OBJECT_EmptySlotObject(nullptr, 0);
  ASSERT_EQ(Decode(6, ListItem(1, Concat({Ulong4Record(CKA_CLASS, CKO_DATA), label}))), CKR_OK);
  // A class value of a single byte is refused, and the refresh is not applied.
  EXPECT_EQ(Decode(6, ListItem(1, Record(CKA_CLASS, Bytes{2}))), CKR_FUNCTION_FAILED);
  Bytes v;
  // The failed refresh left the label "x" in place.
  ASSERT_TRUE(P11Value(SlotObjects(6)[0], CKA_LABEL, &v));
  EXPECT_EQ(v, Str("x"));
  // A null list of length zero is accepted.
  EXPECT_EQ(OBJECT_TokenObjectsToList(6, nullptr, 0), CKR_OK);
}

TEST_F(Records, ItemCodecOwnLengths) {
  // Encoding a number writes 12 bytes with length 4; the room is checked.
  CK_ULONG cls = CKO_SECRET_KEY;
  CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof(cls)};
  unsigned char out[12];
  // One byte short of the 12 a number item needs, so GetBytes refuses.
  CK_ULONG len = 11;
  EXPECT_FALSE(P11::CP11ObjectAttribute::GetBytes(a, out, &len));
  len = sizeof(out);
  ASSERT_TRUE(P11::CP11ObjectAttribute::GetBytes(a, out, &len));
  // The CK_ULONG class is written with a 4-byte value, matching Ulong4Record.
  EXPECT_EQ(Bytes(out, out + len), Ulong4Record(CKA_CLASS, CKO_SECRET_KEY));
  // Decoding moves length + 8 bytes; the object API's 8-byte number is read whole.
  const Bytes two = Concat({UlongRecord(CKA_CLASS, 2), Record(CKA_LABEL, Str("z"))});
  const unsigned char* cursor = two.data();
  CK_ULONG left = two.size();
  P11::CP11ObjectAttribute item;
  // Create reads one item, then advances cursor and decreases left by what it consumed.
  ASSERT_TRUE(item.Create(&cursor, &left));
  // An 8-byte value plus the 8 header bytes gives 16.
  EXPECT_EQ(cursor - two.data(), 16);
  EXPECT_EQ(*static_cast<const CK_ULONG*>(item.Attribute().pValue), 2u);
  // The object API's number keeps its full 8-byte length instead of being narrowed to 4.
  EXPECT_EQ(item.Attribute().ulValueLen, 8u);
  P11::CP11ObjectAttribute label;
  ASSERT_TRUE(label.Create(&cursor, &left));
  EXPECT_EQ(left, 0u);
  // With nothing left, Create returns false rather than reading past the buffer.
  EXPECT_FALSE(label.Create(&cursor, &left)) << "nothing left";
}

// Every attribute of a generated object comes back after an encode and a decode: written ones
// from the record, left-out ones from the defaults.
TEST_F(Records, RoundTripOverGeneratedObjects) {
  // A fixed seed makes the rounds repeatable, and the round number in each failure message points
  // to the failing object.
  std::mt19937 rng(20261214);
  const CK_ATTRIBUTE_TYPE extra[] = {CKA_LABEL, CKA_ID, CKA_APPLICATION, CKA_SUBJECT,
                                     CKA_KAVRO_CONTAINER, CKA_KAVRO_KEY_SPEC, CKA_START_DATE,
                                     CKA_MODULUS_BITS, CKA_MODULUS, CKA_PUBLIC_EXPONENT};
  const CK_ATTRIBUTE_TYPE bools[] = {CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_ENCRYPT,
                                     CKA_SIGN, CKA_DERIVE, CKA_SENSITIVE};
  const CK_OBJECT_CLASS classes[] = {CKO_DATA, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_SECRET_KEY};
  for (int round = 0; round < 60; ++round) {
    OBJECT_EmptySlotObject(nullptr, 0);
    const CK_OBJECT_CLASS cls = classes[rng() % 4];
    Template t;
    t.Ulong(CKA_CLASS, cls);
    for (CK_ATTRIBUTE_TYPE type : extra) {
      // Each extra attribute is included with even odds, and its value has a random length from 0
      // to 39 bytes.
      if (rng() % 2) continue;
      if (type == CKA_MODULUS_BITS)
        t.Ulong(type, 1024 + rng() % 2 * 1024);
      else
        t.Raw(type, TestPki::RandomBytes(rng() % 40));
    }
    for (CK_ATTRIBUTE_TYPE type : bools)
      if (rng() % 2) t.Bool(type, rng() % 2);
    // A key type is only set on key classes, sometimes RSA (the default, which the encoder leaves
    // out) and sometimes EC.
    if (cls != CKO_DATA && rng() % 2) t.Ulong(CKA_KEY_TYPE, rng() % 2 ? CKK_RSA : CKK_EC);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(OBJECT_CreateObject(1, 0, nullptr, 0, t.data(), t.size(), &h), CKR_OK);
    // Defaults as the class's create would add them.
    const CK_ATTRIBUTE* defaults = nullptr;
    CK_ULONG count = 0;
    switch (cls) {
      case CKO_DATA: defaults = DataTemplates; count = DataAttrCount; break;
      case CKO_PUBLIC_KEY: defaults = PubKeyTemplates; count = PubKeyAttrCount; break;
      case CKO_PRIVATE_KEY: defaults = PriKeyTemplates; count = PriKeyAttrCount; break;
      default: defaults = SecKeyTemplates; count = SecKeyAttrCount; break;
    }
    CK_OBJECT_HANDLE full = 0;
    // This object is created with the class's default templates plus the template, so its record
    // exercises both skipped defaults and written items.
    ASSERT_EQ(OBJECT_CreateObject(1, 0, defaults, count, t.data(), t.size(), &full), CKR_OK);
    const Bytes record = Encoded(full);
    // Decoding into slot 2 keeps the decoded object apart from the two slot-1 objects.
    ASSERT_EQ(Decode(2, ListItem(1, record)), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> back = SlotObjects(2);
    ASSERT_EQ(back.size(), 1u);
    // Each template value must come back byte for byte.
    for (CK_ULONG i = 0; i < t.size(); ++i) {
      Bytes want(static_cast<const unsigned char*>(t[i].pValue),
                 static_cast<const unsigned char*>(t[i].pValue) + t[i].ulValueLen);
      Bytes got;
      ASSERT_TRUE(P11Value(back[0], t[i].type, &got)) << round << " type " << t[i].type;
      EXPECT_EQ(got, want) << round << " type " << t[i].type;
    }
    // Each default type must be present on the decoded object, restored from the defaults where
    // the record left it out.
    for (CK_ULONG i = 0; i < count; ++i) {
      Bytes got;
      EXPECT_TRUE(P11Value(back[0], defaults[i].type, &got)) << round << " default";
    }
    // The decoded object encodes to the same items (in the other order).
    EXPECT_EQ(Encoded(back[0]).size(), record.size());
    (void)h;
  }
}

}  // namespace
