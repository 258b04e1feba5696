// Private objects through the exports of libW5Token_RNB, against the installed ZizeWatch with
// simulated keys and the scripted PIN pad daemon polling their buttons: deleting a private key
// (the key's button, then its key pair and its directory entry are gone).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ObjectFixture.h"
#include "P11Token.h"
#include "ScriptedPinpadDaemon.h"
#include "hotplug_support.h"
#include "SlotPairs.h"
#include "StoreFixture.h"
#include "TokenApiDaemon.h"
#include "test_provisioning.h"

namespace {

using pinpadsim::ScriptedPinpadDaemon;
using pinpadsim::Step;
using rnbtest::Bytes;
using rnbtest::Concat;
using rnbtest::Record;
using rnbtest::Str;
using rnbtest::Template;
using rnbtest::UlongRecord;
namespace prov = rnbtest::provisioning;

class ObjectApiPrivate : public rnbtest::TokenApiDaemonTest,
                         public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    rnbtest::TokenApiDaemonTest::SetUp();
    ASSERT_TRUE(prov::WriteProvisionFile());
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
    ASSERT_TRUE(pinpad.Start());
  }
  void TearDown() override {
    P11_TOKEN_FindObjectsFinal();
    P11_TOKEN_CleanCache(0, 3);
    pinpad.Stop();
    rnbtest::TokenApiDaemonTest::TearDown();
  }

  std::vector<std::uint64_t> FindClass(std::uint64_t slot, CK_ULONG objectClass) {
    Template t;
    t.Ulong(CKA_CLASS, objectClass);
    std::vector<std::uint64_t> all;
    EXPECT_EQ(P11_TOKEN_FindObjectsInit(slot, t.data(), t.size()), 0u);
    std::uint64_t batch[8];
    std::uint64_t n = 0;
    do {
      EXPECT_EQ(P11_TOKEN_FindObjects(batch, 8, &n), 0u);
      all.insert(all.end(), batch, batch + n);
    } while (n == 8);
    EXPECT_EQ(P11_TOKEN_FindObjectsFinal(), 0u);
    return all;
  }
  // Stores raw object bytes on the key; the entry number.
  std::uint32_t Store(std::uint32_t slot, const Bytes& object, std::uint32_t kind) {
    Bytes copy = object;
    std::uint32_t index = 0;
    EXPECT_EQ(KavroT_CreateObject(slot | KAVROT_SLOT_SKIP_PIN_CHECK, kind, &index, copy.data(),
                                  static_cast<std::uint32_t>(copy.size()), 0),
              0u);
    return index;
  }
  std::uint32_t Login(std::uint32_t slot) {
    std::string pin = prov::kDefaultUserPin;
    return KavroT_Login(slot, KAVROT_USER_USER, reinterpret_cast<unsigned char*>(&pin[0]),
                        static_cast<std::uint32_t>(pin.size()));
  }
  bool PairExists(const std::string& key, unsigned id) {
    return std::filesystem::exists(Dir(key) + "/keypairs/0" + std::to_string(id) + ".pem");
  }

  ScriptedPinpadDaemon pinpad{{}, Step::Serve(50)};
};

// A private key of key pair 1, stored as a private object: deleting it asks for the key's
// button; cancel keeps the key pair, the entry and the cached object; OK deletes the key pair
// on the key and frees its entry.
TEST_P(ObjectApiPrivate, DeletingAPrivateKeyAsksForTheButton) {
  const std::uint32_t slot = PlugPrepared("k", {{"model", GetParam()}}, rnbtest::WriteSlotPairs);
  const std::uint32_t index =
      Store(slot, Concat({UlongRecord(CKA_CLASS, CKO_PRIVATE_KEY), Record(CKA_PRIVATE, {1}),
                          UlongRecord(CKA_KEY_TYPE, CKK_RSA),
                          Record(CKA_KAVRO_KEYPAIR_ID, {rnbtest::kRsaPairId & 0xFF}),
                          Record(CKA_LABEL, Str("signing key"))}),
            P11T_KIND_PRIVATE);
  ASSERT_EQ(Login(slot), 0u);
  const std::vector<std::uint64_t> keys = FindClass(slot, CKO_PRIVATE_KEY);
  ASSERT_EQ(keys.size(), 1u);
  const std::uint64_t handle = keys[0];
  EXPECT_EQ(handle, (std::uint64_t{slot} << 16) | index);

  host.ClearLog("k");
  host.ArmButton("k", "cancel after=1");
  EXPECT_NE(P11_TOKEN_DeleteObject(handle), 0u);
  EXPECT_TRUE(rnbtest::Contains(rnbtest::KeyCommands(host, "k"), "FD091B0000"))
      << "the dialog ended on the key";
  EXPECT_TRUE(PairExists("k", rnbtest::kRsaPairId));
  EXPECT_EQ(rnbtest::EntryOf(rnbtest::KeyFile(Dir("k"), 0xA312), index).type, P11T_KIND_PRIVATE);
  EXPECT_EQ(FindClass(slot, CKO_PRIVATE_KEY), keys);

  host.ArmButton("k", "ok after=1");
  ASSERT_EQ(P11_TOKEN_DeleteObject(handle), 0u);
  EXPECT_FALSE(PairExists("k", rnbtest::kRsaPairId));
  EXPECT_TRUE(PairExists("k", rnbtest::kSm2PairId)) << "only its own key pair";
  EXPECT_EQ(rnbtest::EntryOf(rnbtest::KeyFile(Dir("k"), 0xA312), index).type, 0u);
  EXPECT_EQ(rnbtest::Le16(rnbtest::KeyFile(Dir("k"), 0xA312), 2) & 1u, 0u) << "mask bit cleared";
  EXPECT_EQ(P11_TOKEN_DeleteObject(handle), P11T_E_HANDLE_INVALID);
  ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
  EXPECT_TRUE(FindClass(slot, CKO_PRIVATE_KEY).empty());
}

INSTANTIATE_TEST_SUITE_P(Models, ObjectApiPrivate, ::testing::Values("8417", "8436"));

}  // namespace
