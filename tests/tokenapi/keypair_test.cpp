// Key pairs through the exports: the slot each generation and import takes in the directory's
// key-pair mask and held slots, a slot the key reports as taken, related sets, the reuse of the
// last imported slot for the public half, export; against the installed ZizeWatch with
// simulated keys, the keys in their slots checked with OpenSSL.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SlotPairs.h"
#include "StoreFixture.h"
#include "TokenApiDaemon.h"
#include "devcmd/KeyPairInfo.h"

namespace {

using rnbtest::Le16;
using rnbtest::PKey;
using rnbtest::RawDirectory;
using simkey::Bytes;

// An RSA key blob "ME 3" (n, e) or "ME 9" (n, e, d, p, q, dp, dq, qinv) of slot size s: slot 0
// the magic and the 32-bit little-endian lengths, slot i component i big-endian.
Bytes Blob(EVP_PKEY* key, int kind, std::size_t s) {
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  Bytes out(static_cast<std::size_t>(kind) * s, 0);
  std::memcpy(out.data(), kind == 9 ? "ME 9" : "ME 3", 4);
  for (int i = 1; i < kind; ++i) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, names[i - 1], &bn);
    const std::uint32_t n = static_cast<std::uint32_t>(BN_num_bytes(bn));
    std::memcpy(&out[4 * static_cast<std::size_t>(i)], &n, 4);
    BN_bn2bin(bn, &out[static_cast<std::size_t>(i) * s]);
    BN_free(bn);
  }
  return out;
}

class TokenApiKeyPairs : public rnbtest::TokenApiDaemonTest {
 protected:
  // A key with the given number of key-pair slots and directory key-pair mask.
  std::uint32_t PlugSlots(const std::string& name, unsigned slots, std::uint16_t mask) {
    return PlugPrepared(name, {{"slots", std::to_string(slots)}}, [&](simkey::KeyState& k) {
      k.CreateFile(0xA312, RawDirectory::Formatted().Mask(mask).bytes);
    });
  }
  std::uint16_t Mask(const std::string& name) {
    return static_cast<std::uint16_t>(Le16(rnbtest::KeyFile(Dir(name), 0xA312), 2));
  }
  std::uint16_t LastImported(const std::string& name) {
    return static_cast<std::uint16_t>(Le16(rnbtest::KeyFile(Dir(name), 0xA312), 4));
  }
  PKey SlotKey(const std::string& name, unsigned id) { return rnbtest::SlotPair(Dir(name), id); }
};

// The slot of a generation: the lowest free one below the slot count, a slot named by the caller
// counting as free; a generation that succeeds leaves the key-pair mask as it was.
TEST_F(TokenApiKeyPairs, SlotChoice) {
  const struct {
    const char* what;
    unsigned slots;
    std::uint16_t mask;
    std::uint32_t given;
    std::uint32_t result;
    std::uint32_t id;
  } rows[] = {
      {"empty", 3, 0x0000, 0, 0, 1},
      {"two taken", 3, 0x0003, 0, 0, 3},
      {"all taken", 3, 0x0007, 0, KAVROT_E_NO_ROOM, 0},
      {"bits past the slot count do not count", 2, 0x0003, 0, KAVROT_E_NO_ROOM, 0},
      {"given slot counts as free", 3, 0x0003, 2, 0, 2},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "k" + std::to_string(n++);
    const std::uint32_t slot = PlugSlots(name, row.slots, row.mask);
    std::uint32_t id = row.given;
    EXPECT_EQ(KavroT_GeneratePairKey(slot, &id, 1024, nullptr, 0), row.result);
    EXPECT_EQ(id, row.result == 0 ? row.id : row.given);
    EXPECT_EQ(Mask(name), row.mask) << "the directory is left as it was";
    EXPECT_EQ(Sent(name, "E046"), row.result == 0 ? 1u : 0u);
    if (row.result == 0) {
      const PKey key = SlotKey(name, row.id);
      ASSERT_TRUE(key);
      EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
    }
    Unplug(name, slot);
  }
}

// A key pair a generation made is held in the directory (bytes 41-42, with the arrival's low byte
// at 43) until its private key's object claims the slot: the next generation takes another slot.
// A slot the key reports as taken (6401) while the directory calls it free holds a pair that work
// cut short left behind (nothing claims it, no work of this arrival holds it): it is deleted and
// the pair generated there. A slot the directory calls taken (one the caller names as free for the
// call) is never deleted: it is marked taken, and with data the generation goes on to the next
// free slot, without it the call fails with the key's status. A directory that refuses to hold a
// new pair has it deleted again.
TEST_F(TokenApiKeyPairs, SlotTakenOnTheKey) {
  const rnbtest::Settings noButton = {
      {"slots", "3"}, {"model", "8436"}, {"confirm", "none"}, {"display.ok_deletion", "9000"}};
  const auto withPairIn1 = [](std::uint16_t mask) {
    return [mask](simkey::KeyState& k) {
      k.CreateFile(0xA312, RawDirectory::Formatted().Mask(mask).bytes);
      std::filesystem::create_directories(k.Path("keypairs"));
      simkey::crypto::WritePrivateKeyPem(k.Path("keypairs/01.pem"),
                                         simkey::crypto::GenerateRsa(1024).get());
    };
  };
  std::uint32_t slot = PlugPrepared("k", noButton, withPairIn1(0));
  const PKey left = SlotKey("k", 1);
  ASSERT_TRUE(left);
  std::uint32_t id = 0;
  ASSERT_EQ(KavroT_GeneratePairKey(slot, &id, 1024, nullptr, 0), 0u);
  EXPECT_EQ(id, 1u);
  const PKey made = SlotKey("k", 1);
  ASSERT_TRUE(made);
  EXPECT_NE(EVP_PKEY_eq(made.get(), left.get()), 1) << "a new pair in the leftover's slot";
  EXPECT_EQ(Sent("k", "E044"), 1u) << "the leftover deleted";
  EXPECT_EQ(Sent("k", "E046"), 2u);
  KAVROT_KEY_ARRIVAL key = {};
  ASSERT_EQ(KavroT_ManTokenParam(slot, KAVROT_PARAM_KEY_ARRIVAL, &key), 0u);
  const Bytes directory = rnbtest::KeyFile(Dir("k"), 0xA312);
  EXPECT_EQ(Le16(directory, 2), 0u) << "no object claims it yet";
  EXPECT_EQ(Le16(directory, 41), 0x0001u) << "held for its objects";
  EXPECT_EQ(directory[43], static_cast<std::uint8_t>(key.arrival));
  id = 0;
  ASSERT_EQ(KavroT_GeneratePairKey(slot, &id, 1024, nullptr, 0), 0u);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(Le16(rnbtest::KeyFile(Dir("k"), 0xA312), 41), 0x0003u);
  EXPECT_EQ(Sent("k", "E044"), 1u);
  // The directory refusing to hold the new pair: the pair is deleted again, the call fails.
  host.ArmFault("k", "status match=00D600002C sw=6581 count=*");
  id = 0;
  EXPECT_EQ(KavroT_GeneratePairKey(slot, &id, 1024, nullptr, 0), KAVROT_E_STATUS_BASE + 0x6581);
  EXPECT_EQ(id, 0u);
  EXPECT_FALSE(std::filesystem::exists(Dir("k") + "/keypairs/03.pem"))
      << "no pair left that nothing holds";
  EXPECT_EQ(Le16(rnbtest::KeyFile(Dir("k"), 0xA312), 41), 0x0003u);
  host.ClearFaults("k");
  Unplug("k", slot);

  slot = PlugPrepared("k2", noButton, withPairIn1(0x0001));
  const PKey claimed = SlotKey("k2", 1);
  id = 1;
  EXPECT_EQ(KavroT_GeneratePairKey(slot, &id, 1024, nullptr, 0), KAVROT_E_STATUS_BASE + 0x6401);
  EXPECT_EQ(id, 1u);
  unsigned char data[4] = {1, 2, 3, 4};
  EXPECT_EQ(KavroT_GeneratePairKey(slot, &id, 1024, data, sizeof(data)), 0u);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(Sent("k2", "E044"), 0u) << "a claimed slot's pair is never deleted";
  const PKey still = SlotKey("k2", 1);
  ASSERT_TRUE(still);
  EXPECT_EQ(EVP_PKEY_eq(still.get(), claimed.get()), 1);
  EXPECT_EQ(Mask("k2"), 0x0001);
  EXPECT_EQ(Le16(rnbtest::KeyFile(Dir("k2"), 0xA312), 41), 0x0002u);
}

// A related set of two on an empty mask: ids 1 and 2 in the items (offsets 4 and 61) and in the
// results; the key holds both pairs.
TEST_F(TokenApiKeyPairs, RelatedSet) {
  const std::uint32_t slot = PlugSlots("k", 4, 0);
  unsigned char items[2 * KAVRO_KEYPAIR_ITEM_SIZE] = {};
  Bytes pub[2] = {Bytes(256), Bytes(256)}, reply[2] = {Bytes(256), Bytes(256)};
  Bytes params(32, 0x5A);
  for (int i = 0; i < 2; ++i) {
    _S_DEV_KEYPAIRINFO item{};
    item.dwSize = KAVRO_KEYPAIR_ITEM_SIZE;
    item.dwKeyType = 3;
    item.dwBits = 1024;
    item.dwHashFlags = KAVRO_KEYPAIR_HASH_SHA256;
    item.pbPubKey = pub[i].data();
    item.dwParamLen = static_cast<std::uint32_t>(params.size());
    item.pbParam = params.data();
    item.pbReply = reply[i].data();
    std::memcpy(items + i * KAVRO_KEYPAIR_ITEM_SIZE, &item, sizeof(item));
  }
  std::uint32_t id1 = 0, id2 = 0;
  EXPECT_EQ(KavroT_GeneratePairKeyEx(slot, 4, reinterpret_cast<_S_DEV_KEYPAIRINFO*>(items), &id1,
                                     &id2, nullptr),
            KAVROT_E_INVALID_ARGUMENT);
  ASSERT_EQ(KavroT_GeneratePairKeyEx(slot, 2, reinterpret_cast<_S_DEV_KEYPAIRINFO*>(items), &id1,
                                     &id2, nullptr),
            0u);
  EXPECT_EQ(id1, 1u);
  EXPECT_EQ(id2, 2u);
  std::uint32_t at4 = 0, at61 = 0;
  std::memcpy(&at4, items + 4, 4);
  std::memcpy(&at61, items + 61, 4);
  EXPECT_EQ(at4, 1u);
  EXPECT_EQ(at61, 2u);
  EXPECT_TRUE(SlotKey("k", 1));
  EXPECT_TRUE(SlotKey("k", 2));
  EXPECT_EQ(Mask("k"), 0u);
}

// A private key imported as "ME 9" and then its public half as "ME 3" end in one slot with one
// import command; the slot holds the original key, whose public key comes back in the export.
TEST_F(TokenApiKeyPairs, PublicHalfReusesTheLastImportedSlot) {
  const std::uint32_t slot = PlugSlots("k", 4, 0x0001);
  PKey original(EVP_RSA_gen(2048));
  ASSERT_TRUE(original);
  Bytes priv = Blob(original.get(), 9, 256);
  const Bytes privCopy = priv;
  std::uint32_t id = 0;
  ASSERT_EQ(KavroT_ImportPairKey(slot, &id, KAVRO_KEYPAIR_PRIVATE, priv.data(),
                                 static_cast<std::uint32_t>(priv.size())),
            0u);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(priv, privCopy) << "the caller's blob is left as it was";
  EXPECT_EQ(LastImported("k"), 2u);
  const PKey stored = SlotKey("k", 2);
  ASSERT_TRUE(stored);
  EXPECT_EQ(EVP_PKEY_eq(stored.get(), original.get()), 1);

  Bytes pub = Blob(original.get(), 3, 256);
  std::uint32_t pubId = 0;
  ASSERT_EQ(KavroT_ImportPairKey(slot, &pubId, KAVRO_KEYPAIR_PUBLIC, pub.data(), 768), 0u);
  EXPECT_EQ(pubId, 2u);
  EXPECT_EQ(Sent("k", "E048"), 1u);

  // Stored as the object API stores it, the pair takes its slot in the mask; another public
  // key gets a slot of its own and is not remembered (0x20000).
  Bytes object = rnbtest::ObjectBytes(20);
  std::uint32_t index = 0;
  ASSERT_EQ(KavroT_CreateObject(slot, 2, &index, object.data(), 20, 0x0002), 0u);
  PKey other(EVP_RSA_gen(1024));
  Bytes otherPub = Blob(other.get(), 3, 256);
  std::uint32_t otherId = 0;
  ASSERT_EQ(KavroT_ImportPairKey(slot, &otherId, KAVRO_KEYPAIR_PUBLIC, otherPub.data(), 768), 0u);
  EXPECT_EQ(otherId, 3u);
  EXPECT_EQ(LastImported("k"), 2u);

  Bytes exported(768, 0xEE);
  std::uint32_t length = 768;
  ASSERT_EQ(KavroT_ExportPairKey(slot, 2, KAVRO_KEYPAIR_PUBLIC, exported.data(), &length), 0u);
  EXPECT_EQ(length, 768u);
  EXPECT_EQ(exported, pub);
  length = 100;
  EXPECT_EQ(KavroT_ExportPairKey(slot, 2, KAVRO_KEYPAIR_PUBLIC, exported.data(), &length),
            KAVROT_E_BUFFER_TOO_SMALL);
}

// The customer import chooses its slot, then asks device parameters the command layer does not
// know: it fails before any key command.
TEST_F(TokenApiKeyPairs, CustomerImportFails) {
  const std::uint32_t slot = PlugSlots("k", 8, 0x0010);
  unsigned char data[16] = {};
  std::uint32_t id = 0;
  const std::size_t before = host.Log("k").size();
  EXPECT_EQ(KavroT_ImportPairKeyForPXRT(slot, &id, 0, data, sizeof(data), nullptr, nullptr),
            KAVROT_E_INVALID_ARGUMENT);
  EXPECT_EQ(id, 6u) << "the lowest free slot of the upper half";
  std::size_t imports = 0;
  const std::vector<std::string> log = rnbtest::KeyCommands(host, "k");
  for (std::size_t i = before; i < log.size(); ++i)
    if (log[i].compare(0, 2, "E4") == 0) ++imports;
  EXPECT_EQ(imports, 0u);
}

}  // namespace
