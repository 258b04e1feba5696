// Private objects through the exports of libW5Token_RNB, against the installed ZizeWatch with
// simulated keys and the scripted PIN pad daemon polling their buttons: login and the private
// objects it lets load, initialising the key, importing a private key, keys whose modulus comes
// from the key, deleting a private key (the key's button, then its key pair and its directory
// entry are gone).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "ObjectFixture.h"
#include "P11Token.h"
#include "PinpadDaemonTest.h"
#include "PinpadProtocol.h"
#include "hotplug_support.h"
#include "SlotPairs.h"
#include "StoreFixture.h"
#include "crypto.h"

namespace {

using rnbtest::Attr;
using rnbtest::Bytes;
using rnbtest::Concat;
using rnbtest::FindAll;
using rnbtest::FindClass;
using rnbtest::FindNames;
using rnbtest::Record;
using rnbtest::Store;
using rnbtest::Str;
using rnbtest::Template;
using rnbtest::UlongRecord;
namespace prov = rnbtest::provisioning;

class ObjectApiPrivate : public rnbtest::PinpadDaemonTest {
 protected:
  void TearDown() override {
    P11_TOKEN_FindObjectsFinal();
    P11_TOKEN_CleanCache(0, 3);
    rnbtest::PinpadDaemonTest::TearDown();
  }

  std::uint32_t Login(std::uint32_t slot) {
    std::string pin = prov::kDefaultUserPin;
    return KavroT_Login(slot, KAVROT_USER_USER, reinterpret_cast<unsigned char*>(&pin[0]),
                        static_cast<std::uint32_t>(pin.size()));
  }
  bool PairExists(const std::string& key, unsigned id) {
    return std::filesystem::exists(Dir(key) + "/keypairs/0" + std::to_string(id) + ".pem");
  }

  // A key holding a public data object "public" and a private one "secret".
  std::uint32_t PlugWithDataObjects() {
    const std::uint32_t slot = Plug("k");
    Store(slot, Concat({UlongRecord(CKA_CLASS, CKO_DATA), Record(CKA_LABEL, Str("public"))}),
          P11T_KIND_PUBLIC);
    Store(slot,
          Concat({UlongRecord(CKA_CLASS, CKO_DATA), Record(CKA_PRIVATE, {1}),
                  Record(CKA_LABEL, Str("secret"))}),
          P11T_KIND_PRIVATE);
    return slot;
  }
  Bytes Label(std::uint64_t handle, std::uint32_t* code) {
    unsigned char value[64];
    CK_ATTRIBUTE q = {CKA_LABEL, value, sizeof(value)};
    *code = P11_TOKEN_GetAttribute(handle, &q, 1);
    return *code == 0 ? Bytes(value, value + q.ulValueLen) : Bytes{};
  }
  // How many commands the key received that begin with the given bytes (hex).
  std::size_t Sent(const std::string& key, const std::string& prefix) {
    const std::vector<std::string> all = rnbtest::KeyCommands(host, key);
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& c) {
      return c.compare(0, prefix.size(), prefix) == 0;
    }));
  }
};

// The components of an RSA private key: their attributes and their names in OpenSSL.
const struct {
  CK_ULONG type;
  const char* name;
} kRsaParts[] = {{CKA_MODULUS, "n"},           {CKA_PUBLIC_EXPONENT, "e"},
                 {CKA_PRIVATE_EXPONENT, "d"},  {CKA_PRIME_1, "rsa-factor1"},
                 {CKA_PRIME_2, "rsa-factor2"}, {CKA_EXPONENT_1, "rsa-exponent1"},
                 {CKA_EXPONENT_2, "rsa-exponent2"}, {CKA_COEFFICIENT, "rsa-coefficient1"}};

bool HasBytes(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}


class ObjectApiPrivateKeys : public ObjectApiPrivate,
                             public ::testing::WithParamInterface<const char*> {};

// Private objects load only once the user has logged in through the object API; a wrong PIN
// keeps them out. Initialising the key posts its event and the next search reads the blank key
// again: nothing of the old store is left in the cache.
TEST_F(ObjectApiPrivate, LoginLoadsPrivateObjectsAndInitialisingReloads) {
  const std::uint32_t slot = PlugWithDataObjects();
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
  // The key's own verified state ends (any process's signature clears the daemon's PIN flags):
  // the login still reads its private objects, verifying the PIN it holds again.
  const Bytes clearFlags = {0x11, 0x11, 0x01, 0, 0, 0, 0};
  ASSERT_EQ(rnbtest::KeyExchange(slot, clearFlags).size(), 2u);
  ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
  EXPECT_EQ(FindClass(slot, CKO_DATA).size(), 2u);

  // Logging out drops the private objects, the public ones stay cached under their handles;
  // logging in again through a pointer of the PIN pad's 32-bit callback type (as the PIN pad
  // library calls it) brings them back.
  ASSERT_EQ(P11_TOKEN_LogOut(slot), 0u);
  for (std::uint64_t h : data) {
    const Bytes label = Label(h, &code);
    EXPECT_EQ(code, label == Str("public") ? 0u : P11T_E_HANDLE_INVALID);
    EXPECT_NE(label, Str("secret"));
  }
  EXPECT_EQ(FindClass(slot, CKO_DATA).size(), 1u);
  using Generic = void (*)();
  const PinpadVerifyPinCallback verify =
      reinterpret_cast<PinpadVerifyPinCallback>(reinterpret_cast<Generic>(&P11_TOKEN_Login));
  EXPECT_EQ(verify(slot, KAVROT_USER_USER, reinterpret_cast<unsigned char*>(&wrong[0]),
                   static_cast<std::uint32_t>(wrong.size())),
            KAVROT_E_PIN_LOCKED + 5)
      << "the right PIN gave the tries back";
  ASSERT_EQ(verify(slot, KAVROT_USER_USER, reinterpret_cast<unsigned char*>(&pin[0]),
                   static_cast<std::uint32_t>(pin.size())),
            0u);
  EXPECT_EQ(FindClass(slot, CKO_DATA).size(), 2u);
  // A login of the token API alone (the bank's signing) lets them load while the key's verified
  // state lasts, not after it.
  ASSERT_EQ(P11_TOKEN_LogOut(slot), 0u);
  ASSERT_EQ(Login(slot), 0u);
  EXPECT_EQ(FindClass(slot, CKO_DATA).size(), 2u);
  ASSERT_EQ(rnbtest::KeyExchange(slot, clearFlags).size(), 2u);
  ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
  EXPECT_EQ(FindClass(slot, CKO_DATA).size(), 1u);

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

// A load of private objects waits while the key checks the cached PIN on its button; meanwhile
// the cache serves other threads and can be dropped. A drop during the load discards what the
// load read (it may be stale): the load reads the key again, and its search lists what the key
// holds.
TEST_F(ObjectApiPrivate, TheCacheServesOthersWhileTheKeyWaitsForItsButton) {
  const std::uint32_t other = Plug("o");
  Store(other, Concat({UlongRecord(CKA_CLASS, CKO_DATA), Record(CKA_LABEL, Str("elsewhere"))}));
  const std::vector<std::uint64_t> cached = FindClass(other, CKO_DATA);
  ASSERT_EQ(cached.size(), 1u);
  const std::uint32_t slot = Plug("k");
  Store(slot, Concat({UlongRecord(CKA_CLASS, CKO_DATA), Record(CKA_PRIVATE, {1}),
                      Record(CKA_LABEL, Str("secret"))}),
        P11T_KIND_PRIVATE);
  ASSERT_EQ(Login(slot), 0u);

  host.ClearLog("k");
  host.ArmButton("k", "ok after=400");  // 20 s of polls at most
  std::atomic<bool> done{false};
  std::size_t found = 99;
  std::thread loader([&] {
    found = FindClass(slot, CKO_DATA).size();
    done = true;
  });
  // The button is polled while the key waits for it.
  const bool waiting = rnbtest::WaitFor([&] { return Sent("k", "FD00000000") > 0; }, 30000);
  EXPECT_TRUE(waiting) << "the load asks for the button";
  if (waiting) {
    EXPECT_EQ(Attr(cached[0], CKA_LABEL), Str("elsewhere"));
    std::uint64_t size = 0;
    EXPECT_EQ(P11_TOKEN_GetObjectSize(cached[0], &size), 0u);
    EXPECT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
    EXPECT_FALSE(done.load()) << "the key's wait held the cache";
  }
  host.ClearButtons("k");  // OK at the next poll
  loader.join();
  EXPECT_EQ(found, 1u) << "read before the drop: read again";
  EXPECT_EQ(FindClass(slot, CKO_DATA).size(), 1u);
}

// Beside a thread that logs in and out through the object API in a loop, every search answers
// as it would alone, before or after a logout: the public object always, the private one at
// most; never a failure, never a public object missing. The public object's handle stays valid
// throughout.
TEST_F(ObjectApiPrivate, SearchesBesideALogoutLoopListWhatTheyMay) {
  const std::uint32_t slot = PlugWithDataObjects();
  const std::vector<std::uint64_t> shown = FindClass(slot, CKO_DATA);
  ASSERT_EQ(shown.size(), 1u);
  std::atomic<bool> done{false};
  std::atomic<int> loops{0};
  std::thread logins([&] {
    std::string pin = prov::kDefaultUserPin;
    while (!done) {
      if (P11_TOKEN_Login(slot, KAVROT_USER_USER, reinterpret_cast<unsigned char*>(&pin[0]),
                          pin.size()) == 0)
        P11_TOKEN_LogOut(slot);
      ++loops;
    }
  });
  constexpr int kSearches = 30;
  std::vector<std::uint32_t> codes;
  std::size_t withoutPublic = 0;
  for (int i = 0; i < kSearches; ++i) {
    Template t;
    t.Ulong(CKA_CLASS, CKO_DATA);
    std::uint32_t code = P11_TOKEN_FindObjectsInit(slot, t.data(), t.size());
    std::uint64_t found[8];
    std::uint64_t n = 0;
    if (code == 0) code = P11_TOKEN_FindObjects(found, 8, &n);
    P11_TOKEN_FindObjectsFinal();
    codes.push_back(code);
    withoutPublic += std::find(found, found + n, shown[0]) == found + n;
    std::uint32_t read = 0;
    EXPECT_EQ(Label(shown[0], &read), Str("public"));
  }
  done = true;
  logins.join();
  EXPECT_EQ(codes, std::vector<std::uint32_t>(kSearches, 0u)) << loops << " logouts beside";
  EXPECT_EQ(withoutPublic, 0u);
}

// An RSA-2048 private key given whole, without a key-use byte: its key pair goes into a free
// slot of the key, whose directory mask claims it, and signs as that key; the object gets key
// spec 1 and the modulus's MD5 as its container, with one container-names object that its public
// key then shares. The private components are neither in the object (before or after a reload)
// nor in what the key stores for it. A 512-byte modulus does not fit: nothing reaches the key.
TEST_F(ObjectApiPrivate, ImportsAPrivateRsaKey) {
  namespace crypto = simkey::crypto;
  const std::uint32_t slot = Plug("k");
  ASSERT_EQ(Login(slot), 0u);
  const crypto::PKey rsa = crypto::GenerateRsa(2048);
  Template t;
  t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true)
      .Ulong(CKA_KEY_TYPE, CKK_RSA).Text(CKA_LABEL, "imported");
  for (const auto& part : kRsaParts)
    t.Raw(part.type, crypto::RsaComponent(rsa.get(), part.name));
  const Bytes modulus = crypto::RsaModulus(rsa.get());

  std::uint64_t handle = 0;
  ASSERT_EQ(P11_TOKEN_CreateObjcet(slot, 0, t.data(), t.size(), &handle), 0u);
  ASSERT_EQ((handle >> 16) & 0xFFFF, slot) << "stored on the key";
  const Bytes id = Attr(handle, CKA_KAVRO_KEYPAIR_ID);
  ASSERT_EQ(id.size(), 1u);
  ASSERT_GE(id[0], 1u);
  const rnbtest::PKey pair = rnbtest::SlotPair(Dir("k"), id[0]);
  ASSERT_TRUE(pair);
  EXPECT_EQ(crypto::RsaModulus(pair.get()), modulus);
  EXPECT_NE(rnbtest::Le16(rnbtest::KeyFile(Dir("k"), 0xA312), 2) & (1u << (id[0] - 1)), 0u)
      << "the directory's mask claims the key pair";
  EXPECT_EQ(Attr(handle, CKA_KAVRO_KEY_SPEC), Bytes{1});
  const Bytes container = Attr(handle, CKA_KAVRO_CONTAINER);
  EXPECT_EQ(container, rnbtest::Digest(EVP_md5(), modulus));
  ASSERT_EQ(FindNames(slot).size(), 1u);
  EXPECT_EQ(Attr(FindNames(slot)[0], CKA_KAVRO_CONTAINER), container);

  const Bytes stored = rnbtest::KeyFile(Dir("k"), 0xA313);
  EXPECT_TRUE(HasBytes(stored, Str("imported"))) << "the object is in the private store";
  for (std::size_t i = 2; i < std::size(kRsaParts); ++i) {
    SCOPED_TRACE(kRsaParts[i].name);
    std::uint32_t code = 0;
    Attr(handle, kRsaParts[i].type, &code);
    EXPECT_EQ(code, P11T_E_ATTRIBUTE_ABSENT);
    EXPECT_FALSE(HasBytes(stored, crypto::RsaComponent(rsa.get(), kRsaParts[i].name)));
  }

  // Its public key joins the container without another container-names object.
  Template pub;
  pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_TOKEN, true).Ulong(CKA_KEY_TYPE, CKK_RSA)
      .Raw(CKA_MODULUS, modulus).Raw(CKA_PUBLIC_EXPONENT, crypto::RsaPublicExponent(rsa.get()));
  std::uint64_t pubHandle = 0;
  ASSERT_EQ(P11_TOKEN_CreateObjcet(slot, 0, pub.data(), pub.size(), &pubHandle), 0u);
  EXPECT_EQ(Attr(pubHandle, CKA_KAVRO_CONTAINER), container);
  EXPECT_EQ(FindNames(slot).size(), 1u);

  // Read again from the key: the private key is there, its components are not.
  ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
  const std::vector<std::uint64_t> keys = FindClass(slot, CKO_PRIVATE_KEY);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(Attr(keys[0], CKA_LABEL), Str("imported"));
  for (std::size_t i = 2; i < std::size(kRsaParts); ++i) {
    std::uint32_t code = 0;
    Attr(keys[0], kRsaParts[i].type, &code);
    EXPECT_EQ(code, P11T_E_ATTRIBUTE_ABSENT) << kRsaParts[i].name;
  }

  // The key pair signs as the key given (last: a signature ends the PIN's verified state).
  const Bytes message = Str("import check");
  CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  Bytes signature(256);
  std::uint64_t signatureLength = signature.size();
  Bytes data = message;
  ASSERT_EQ(P11_TOKEN_Sign(keys[0], &sha256, data.data(), data.size(), signature.data(),
                           &signatureLength),
            0u);
  EXPECT_EQ(crypto::RsaSign(rsa.get(), EVP_sha256(), message), signature);

  // A modulus of 512 bytes does not fit the import: refused before any key command.
  Template big;
  big.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true)
      .Ulong(CKA_KEY_TYPE, CKK_RSA);
  for (const auto& part : kRsaParts)
    big.Raw(part.type, part.type == CKA_MODULUS ? Bytes(512, 0xC5)
                                                : crypto::RsaComponent(rsa.get(), part.name));
  host.ClearLog("k");
  EXPECT_EQ(P11_TOKEN_CreateObjcet(slot, 0, big.data(), big.size(), &handle),
            P11T_E_BUFFER_TOO_SMALL);
  EXPECT_TRUE(rnbtest::KeyCommands(host, "k").empty());
}

// A private key is imported only once it is sure to be stored: without the login, or without a
// free directory entry, nothing reaches the key; when storing fails after the import, the key
// pair goes again, so that the next import finds its slot free.
TEST_F(ObjectApiPrivate, ImportLeavesNoKeyPairWithoutItsObject) {
  namespace crypto = simkey::crypto;
  const std::uint32_t slot = Plug("k");
  const crypto::PKey rsa = crypto::GenerateRsa(1024);
  Template t;
  t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true)
      .Ulong(CKA_KEY_TYPE, CKK_RSA);
  for (const auto& part : kRsaParts)
    t.Raw(part.type, crypto::RsaComponent(rsa.get(), part.name));
  const auto create = [&] {
    Template copy = t;
    std::uint64_t handle = 0;
    return P11_TOKEN_CreateObjcet(slot, 0, copy.data(), copy.size(), &handle);
  };
  const auto mask = [&] { return rnbtest::Le16(rnbtest::KeyFile(Dir("k"), 0xA312), 2); };

  EXPECT_EQ(create(), KAVROT_E_GENERAL) << "not logged in";
  EXPECT_FALSE(PairExists("k", 1));
  ASSERT_EQ(Login(slot), 0u);

  // Storing refused after the import (the private object file cannot be selected for the
  // object's chain): the key pair goes again.
  host.ArmFault("k", "status match=00A4000002A313 sw=6A82");
  EXPECT_NE(create(), 0u);
  EXPECT_FALSE(PairExists("k", 1));
  EXPECT_EQ(mask(), 0u);
  host.ClearFaults("k");
  ASSERT_EQ(create(), 0u) << "the slot is free again";
  EXPECT_TRUE(PairExists("k", 1));
  EXPECT_EQ(mask(), 1u);

  // A full directory (small objects in both areas): nothing imported.
  for (std::uint32_t i = 1; i < KAVROT_OBJECT_ENTRIES; ++i)
    ASSERT_NE(Store(slot, Concat({UlongRecord(CKA_CLASS, CKO_DATA), Record(CKA_LABEL, Str("f"))}),
                    i % 2 != 0 ? P11T_KIND_PUBLIC : P11T_KIND_PRIVATE),
              0u) << i;
  EXPECT_EQ(create(), P11T_E_NO_ROOM);
  EXPECT_FALSE(PairExists("k", 2));
  EXPECT_EQ(mask(), 1u);
}

// Keys stored without their modulus get it at each load from the key pair they name: the public
// key from the key's export, its private key as a copy of the public key's (one export for both).
TEST_F(ObjectApiPrivate, KeysStoredWithoutModulusGetItFromTheKey) {
  const std::uint32_t slot = PlugPrepared("k", {}, rnbtest::WriteSlotPairs);
  const Bytes pair = {static_cast<unsigned char>(rnbtest::kRsaPairId)};
  Store(slot, Concat({UlongRecord(CKA_CLASS, CKO_PUBLIC_KEY), UlongRecord(CKA_KEY_TYPE, CKK_RSA),
                      Record(CKA_KAVRO_KEYPAIR_ID, pair), Record(CKA_LABEL, Str("public"))}),
        P11T_KIND_PUBLIC);
  Store(slot, Concat({UlongRecord(CKA_CLASS, CKO_PRIVATE_KEY), Record(CKA_PRIVATE, {1}),
                      UlongRecord(CKA_KEY_TYPE, CKK_RSA), Record(CKA_KAVRO_KEYPAIR_ID, pair),
                      Record(CKA_LABEL, Str("private"))}),
        P11T_KIND_PRIVATE);
  ASSERT_EQ(Login(slot), 0u);
  const Bytes modulus =
      simkey::crypto::RsaModulus(rnbtest::SlotPair(Dir("k"), rnbtest::kRsaPairId).get());

  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    host.ClearLog("k");
    const std::vector<std::uint64_t> all = FindAll(slot);
    const std::size_t exports = Sent("k", "E0B40101");
    const std::vector<std::uint64_t> pub = FindClass(slot, CKO_PUBLIC_KEY);
    const std::vector<std::uint64_t> priv = FindClass(slot, CKO_PRIVATE_KEY);
    ASSERT_EQ(pub.size(), 1u);
    ASSERT_EQ(priv.size(), 1u);
    EXPECT_EQ(Attr(pub[0], CKA_MODULUS), modulus);
    EXPECT_EQ(Attr(priv[0], CKA_MODULUS), modulus);
    EXPECT_EQ(exports, 1u) << "the private key copies the public key's modulus";
    ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
  }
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
  EXPECT_EQ(handle, rnbtest::StoredHandle(slot, index));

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
