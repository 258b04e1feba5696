// Private objects through the exports of libW5Token_RNB, against the installed ZizeWatch with
// simulated keys and the scripted PIN pad daemon polling their buttons: login and the private
// objects it lets load, initialising the key, deleting a private key (the key's button, then
// its key pair and its directory entry are gone).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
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

class ObjectApiPrivate : public rnbtest::TokenApiDaemonTest {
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

  Bytes Label(std::uint64_t handle, std::uint32_t* code) {
    unsigned char value[64];
    CK_ATTRIBUTE q = {CKA_LABEL, value, sizeof(value)};
    *code = P11_TOKEN_GetAttribute(handle, &q, 1);
    return *code == 0 ? Bytes(value, value + q.ulValueLen) : Bytes{};
  }

  ScriptedPinpadDaemon pinpad{{}, Step::Serve(50)};
};

class ObjectApiPrivateKeys : public ObjectApiPrivate,
                             public ::testing::WithParamInterface<const char*> {};

// Private objects load only once the user has logged in through the object API; a wrong PIN
// keeps them out. Initialising the key posts its event and the next search reads the blank key
// again: nothing of the old store is left in the cache.
TEST_F(ObjectApiPrivate, LoginLoadsPrivateObjectsAndInitialisingReloads) {
  const std::uint32_t slot = Plug("k");
  Store(slot, Concat({UlongRecord(CKA_CLASS, CKO_DATA), Record(CKA_LABEL, Str("public"))}),
        P11T_KIND_PUBLIC);
  Store(slot, Concat({UlongRecord(CKA_CLASS, CKO_DATA), Record(CKA_PRIVATE, {1}),
                      Record(CKA_LABEL, Str("secret"))}),
        P11T_KIND_PRIVATE);
  ASSERT_EQ(FindClass(slot, CKO_DATA).size(), 1u) << "public objects only";

  std::string wrong = "99999999";
  EXPECT_EQ(P11_TOKEN_Login(slot, KAVROT_USER_USER, reinterpret_cast<unsigned char*>(&wrong[0]),
                            wrong.size()),
            KAVROT_E_PIN_LOCKED + 5);
  EXPECT_EQ(FindClass(slot, CKO_DATA).size(), 1u);

  // The user type is read as 32 bits, as through the PIN pad's callback type.
  std::string pin = prov::kDefaultUserPin;
  ASSERT_EQ(P11_TOKEN_Login(slot, 0xFFFFFFFF00000000ull | KAVROT_USER_USER,
                            reinterpret_cast<unsigned char*>(&pin[0]), pin.size()),
            0u);
  const std::vector<std::uint64_t> data = FindClass(slot, CKO_DATA);
  ASSERT_EQ(data.size(), 2u);
  std::multiset<Bytes> labels;
  std::uint32_t code = 0;
  for (std::uint64_t h : data) labels.insert(Label(h, &code));
  EXPECT_EQ(labels, (std::multiset<Bytes>{Str("public"), Str("secret")}));

  ASSERT_EQ(P11_TOKEN_ContextInit(), 0u);
  Bytes admin = simkey::FromHex(prov::kAdminPin);
  std::string newPin = "86420135";
  std::string label = "Bank key";
  _S_DEV_INITINFO info{};
  info.dwSize = sizeof(info);
  info.dwSoPinLength = static_cast<std::uint32_t>(admin.size());
  info.pbSoPin = admin.data();
  info.dwUserPinLength = static_cast<std::uint32_t>(newPin.size());
  info.pbUserPin = reinterpret_cast<unsigned char*>(&newPin[0]);
  info.dwLabelLength = static_cast<std::uint32_t>(label.size());
  info.pbLabel = reinterpret_cast<unsigned char*>(&label[0]);
  ASSERT_EQ(P11_TOKEN_InitToken(slot, &info), 0u);
  _KAVRO_EVENT_INFO event{};
  ASSERT_EQ(P11_TOKEN_WaitEvent(1, 0, &event), 0u);
  EXPECT_EQ(event.EventType, static_cast<std::uint32_t>(P11T_EVENT_KEY_INITIALISED));
  EXPECT_EQ(event.SlotID, slot);
  for (std::uint64_t h : data) {
    Label(h, &code);
    EXPECT_EQ(code, P11T_E_HANDLE_INVALID);
  }
  EXPECT_TRUE(FindClass(slot, CKO_DATA).empty()) << "read again from the blank key";
  EXPECT_EQ(P11_TOKEN_ContextFinal(), 0u);
}

// A private key of key pair 1, stored as a private object: deleting it asks for the key's
// button; cancel keeps the key pair, the entry and the cached object; OK deletes the key pair
// on the key and frees its entry.
TEST_P(ObjectApiPrivateKeys, DeletingAPrivateKeyAsksForTheButton) {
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

INSTANTIATE_TEST_SUITE_P(Models, ObjectApiPrivateKeys, ::testing::Values("8417", "8436"));

}  // namespace
