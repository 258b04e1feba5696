// The object node against a key: the installed ZizeWatch with a simulated key. A node stores
// exactly its stored form through the object API's pass-through and takes the entry's number.
#include <gtest/gtest.h>

#include "NodeFixture.h"
#include "StoreFixture.h"
#include "TokenApiDaemon.h"

namespace {

using rnbtest::Bytes;
using rnbtest::FromTemplate;
using rnbtest::Template;
using rnbtest::ThrownCode;
using rnbtest::ToBytes;

class ObjectNodeStore : public rnbtest::TokenApiDaemonTest {
 protected:
  Bytes Read(std::uint32_t slot, std::uint32_t index) {
    std::uint32_t len = 0;
    EXPECT_EQ(KavroT_ReadObject(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 3, index, nullptr, &len), 0u);
    Bytes out(len);
    EXPECT_EQ(KavroT_ReadObject(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 3, index, out.data(), &len),
              0u);
    return out;
  }
  std::uint32_t Count(std::uint32_t slot) {
    std::uint32_t count = 0;
    EXPECT_EQ(KavroT_GetObjectList(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 3, nullptr, &count), 0u);
    return count;
  }
};

TEST_F(ObjectNodeStore, WriteToTokenStoresTheStoredFormOnce) {
  const std::uint32_t slot = Plug("k");
  Template t;
  t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "a label")
      .Raw(CKA_VALUE, rnbtest::ObjectBytes(300));
  Kavro::CP11ObjectNodePtr node = FromTemplate(t, slot);
  const Bytes asMade = ToBytes(node->GetBytesFilter());
  node->WriteToToken();
  const std::uint64_t index = node->GetIndex();
  ASSERT_GE(index, 1u);
  ASSERT_LE(index, 46u);
  // The stored form the node holds now: what it was made with and its stamp (an item of 8 bytes
  // of type 0x80000007), which the caller's copy-out never hands out.
  const Bytes stored = ToBytes(node->GetBytesFilter());
  EXPECT_EQ(stored.size(), asMade.size() + 8 + CKA_KAVRO_STAMP_LENGTH);
  EXPECT_EQ(Read(slot, static_cast<std::uint32_t>(index)), stored);
  unsigned char stamp[CKA_KAVRO_STAMP_LENGTH];
  CK_ATTRIBUTE asked = {CKA_KAVRO_STAMP, stamp, sizeof stamp};
  EXPECT_EQ(node->GetAttribute(&asked, 1), P11T_E_ATTRIBUTE_ABSENT);
  EXPECT_EQ(node->GetAttribute(&asked, 1, true), P11T_OK);
  const Bytes dir = rnbtest::KeyFile(Dir("k"), 0xA312);
  EXPECT_EQ(rnbtest::EntryOf(dir, static_cast<unsigned>(index)).type, 2u) << "a public object";

  // A token object is not stored a second time.
  EXPECT_EQ(ThrownCode([&] { node->WriteToToken(); }), P11T_E_HANDLE_INVALID);
  EXPECT_EQ(node->GetIndex(), index);
  EXPECT_EQ(Count(slot), 1u);
}

// A private key with a key-pair id marks its key-pair slot in the directory; a second key of the
// same slot is refused by the store and stays a session object. (The slot argument skips the
// check of a cached PIN, which this key has none of.)
TEST_F(ObjectNodeStore, PrivateKeyClaimsItsKeyPairSlot) {
  const std::uint32_t slot = Plug("k");
  Template t;
  t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, true).Byte(CKA_KAVRO_KEYPAIR_ID, 3)
      .Text(CKA_LABEL, "signing key");
  Kavro::CP11ObjectNodePtr first = FromTemplate(t, slot | KAVROT_SLOT_SKIP_PIN_CHECK);
  first->WriteToToken();
  const auto index = static_cast<std::uint32_t>(first->GetIndex());
  const Bytes dir = rnbtest::KeyFile(Dir("k"), 0xA312);
  EXPECT_EQ(rnbtest::EntryOf(dir, index).type, 1u) << "a private object";
  EXPECT_EQ(rnbtest::Le16(dir, 2), 0x0004u) << "key-pair slot 3 in use";
  EXPECT_EQ(Read(slot, index), ToBytes(first->GetBytesFilter()));

  Kavro::CP11ObjectNodePtr second = FromTemplate(t, slot | KAVROT_SLOT_SKIP_PIN_CHECK);
  EXPECT_EQ(ThrownCode([&] { second->WriteToToken(); }), KAVROT_E_NO_ROOM);
  EXPECT_EQ(second->GetIndex(), 0u);
  EXPECT_EQ(Count(slot), 1u);

  // Without a key in the slot the store's code comes back as it is.
  Kavro::CP11ObjectNodePtr lost = FromTemplate(t, 9);
  EXPECT_EQ(ThrownCode([&] { lost->WriteToToken(); }), KAVROT_E_NO_CONNECTION);
  EXPECT_EQ(lost->GetIndex(), 0u);
}

}  // namespace
