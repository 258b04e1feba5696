// Key pairs on the key: the commands generation, import and export send, the self-test of a
// 2048-bit generation, what the key's replies may fill, and the keys themselves checked with
// OpenSSL against the simulated key's slots (PEM files in its directory).
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "FakeDaemon.h"
#include "KavroOssl.h"
#include "OpensslCli.h"
#include "RsaKeyBlob.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "devcmd/KavroSocketIns.h"
#include "simkey/key.h"

namespace {

using rnbtest::Bytes;
using rnbtest::FakeDaemon;
using rnbtest::ThrownCode;
using rnbtest::ToHex;
using RnbCrypto::CRsaKeyBlob;

constexpr unsigned int kInvalid = 0xE0110001u;
constexpr unsigned int kData = 0xE0110002u;
constexpr unsigned int kTooSmall = 0xE0110055u;

Bytes Le32(unsigned int v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// A key blob of `kind` with slot size `slot` of an OpenSSL key (components in blob order).
Bytes Blob(EVP_PKEY* key, int kind, size_t slot) {
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  std::vector<BIGNUM*> owned(8, nullptr);
  std::vector<const BIGNUM*> parts;
  for (int i = 0; i < kind - 1; ++i) {
    EVP_PKEY_get_bn_param(key, names[i], &owned[i]);
    parts.push_back(owned[i]);
  }
  Bytes out(static_cast<size_t>(kind) * slot);
  const bool ok = CRsaKeyBlob::Write(out.data(), kind, slot, parts);
  for (BIGNUM* b : owned) BN_free(b);
  return ok ? out : Bytes();
}

TestPki::EvpPkeyPtr ReadPem(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return TestPki::EvpPkeyPtr();
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  if (k == nullptr) {
    std::rewind(f);
    k = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  }
  std::fclose(f);
  return TestPki::EvpPkeyPtr(k);
}

_S_DEV_KEYPAIRINFO Item(unsigned int id, unsigned int type, unsigned int bits, unsigned int hash,
                        std::uint8_t plain, Bytes* param, Bytes* pub, Bytes* reply) {
  _S_DEV_KEYPAIRINFO item{};
  item.dwSize = 57;
  item.dwKeyPairId = id;
  item.dwKeyType = type;
  item.dwBits = bits;
  item.dwHashFlags = hash;
  item.bPlain = plain;
  pub->assign(512, 0);
  reply->assign(256, 0);
  item.pbPubKey = pub->data();
  item.pbReply = reply->data();
  item.dwParamLen = static_cast<std::uint32_t>(param->size());
  item.pbParam = param->empty() ? nullptr : param->data();
  return item;
}

class KeyPairs : public ::testing::Test {
 protected:
  void Plug(const simkey::Settings& settings = {}) {
    dir = rnbtest::KeyDir();
    key = std::make_unique<simkey::Key>(dir, settings);
    daemon.Serve(1, rnbtest::KeyHandler(*key));
    ins.Init(1);
    ins.ConnectSocket();
  }
  void TearDown() override { ins.CloseSocket(); }
  std::vector<std::string> Sent() { return daemon.TakeCommands(1); }
  void CheckCertification(bool sm2);
  std::string Pem(unsigned int id) const {
    char name[32];
    std::snprintf(name, sizeof name, "/keypairs/%02u.pem", id);
    return dir + name;
  }

  std::string dir;
  std::unique_ptr<simkey::Key> key;
  FakeDaemon daemon;
  CKavroSocketIns ins;
};

// The commands of each operation as the key receives them; each expected text is the start of
// the command sent.
TEST_F(KeyPairs, CommandsAsTheKeyReceivesThem) {
  Plug({{"model", "8436"}, {"slots", "12"}});
  Bytes params = {0xAB, 0xCD}, pub[3], reply[3];
  auto set = [&](std::vector<_S_DEV_KEYPAIRINFO> items) {
    return ins.Kavro_GeneratePairKeyEx(static_cast<unsigned int>(items.size()), items.data());
  };
  const Bytes rsa1024 = Blob(TestPki::RsaKey(1024), 9, 128);
  ASSERT_EQ(rsa1024.size(), 1152u);
  const unsigned int rsa1024Length = static_cast<unsigned int>(rsa1024.size());
  Bytes out(768, 0xEE);
  unsigned int outLength = 0;
  _S_DEV_CONFIG listModel{};
  std::memcpy(listModel.policy.szModelCode, "8436", 4);
  unsigned char ids[] = {1, 9};
  unsigned char wide[] = {0x12};

  struct Case {
    const char* what;
    std::function<unsigned int()> run;
    unsigned int result;
    std::vector<std::string> commands;
  } cases[] = {
      // Deletions first, while the slots are empty: the key refuses before any button.
      {"delete ids 1 and 9", [&] { return ins.DeletePriKey(&listModel, 2, ids); }, 0x6A88,
       {"E0 44 80 80 00"}},
      {"delete id 0x12 as 2", [&] { return ins.X_DeleteCOSPriKey(&listModel, 1, wide); }, 0x6A88,
       {"E0 44 40 00 00"}},
      {"delete one key", [&] { return ins.X_DeleteCOSPriKey(&listModel, static_cast<unsigned char>(3)); },
       0x6A88, {"E0 22 81 BA 03 03 00 00"}},
      {"delete with E0 44 00 id", [&] { return ins.DeleteCOSPriKey(&listModel, 3); }, 0x6A88,
       {"E0 44 00 03 00"}},
      {"delete without a record", [&] { return ins.DeletePriKey(nullptr, 2, ids); }, kInvalid, {}},
      {"RSA-1024", [&] { return ins.Kavro_GeneratePairKey(1, 1024, nullptr, 0); }, 0,
       {"E0 46 00 01 02 00 10"}},
      {"RSA-2048 with self-test", [&] { return ins.Kavro_GeneratePairKey(2, 2048, nullptr, 0); }, 0,
       {"E0 46 00 02 02 01 20", "E0 B4 01 02 02 20 00"}},
      {"512 bits", [&] { return ins.Kavro_GeneratePairKey(3, 512, nullptr, 0); }, kInvalid, {}},
      {"a set of 1", [&] { return set({Item(3, 3, 1024, 0x40000, 0, &params, &pub[0], &reply[0])}); }, 0,
       {"E0 46 43 03 00 00 05 00 10 82 AB CD", "E0 B4 01 03 02 20 00"}},
      {"a set of 2, plain flag 2", [&] {
         return set({Item(4, 4, 1024, 0x20000, 2, &params, &pub[0], &reply[0]),
                     Item(5, 4, 1024, 0x20000, 2, &params, &pub[1], &reply[1])});
       }, 0,
       {"E0 46 C4 04 00 00 05 00 10 80", "E0 46 44 05 00 00 05 00 10 80", "E0 B4 01 04 02 20 00",
        "E0 B4 01 05 02 20 00"}},
      {"a set of 3: SM2, RSA-2048 with SHA-256, SHA-1 before SM3", [&] {
         return set({Item(6, 5, 256, 0x400000, 0, &params, &pub[0], &reply[0]),
                     Item(7, 5, 2048, 0x40000, 0, &params, &pub[1], &reply[1]),
                     Item(8, 5, 1024, 0x420000, 0, &params, &pub[2], &reply[2])});
       }, 0,
       {"E0 46 C5 06 00 00 05 00 84 06", "E0 46 C5 07 00 00 05 00 20 82",
        "E0 46 45 08 00 00 05 00 10 80", "E0 B4 01 06", "E0 B4 01 07", "E0 B4 01 08"}},
      {"an ME 9 of 1,152 bytes: 128-byte slots, size byte 10, e as 00 01 00 01", [&] {
         return ins.Kavro_ImportPairKey(9, 0x30000, rsa1024.data(), rsa1024Length);
       }, 0, {"E0 48 00 00 00 01 DB 09 10 01 00 80"}},
      {"export 0x30000", [&] {
         outLength = static_cast<unsigned int>(out.size());
         return ins.Kavro_ExportPairKey(1, 0x30000, out.data(), &outLength);
       }, kInvalid, {"E0 B4 01 01 02 20 00", "E0 B4 02 01 02 20 00"}},
      {"size of a private export", [&] {
         outLength = 0;
         return ins.Kavro_ExportPairKey(1, 0x10000, nullptr, &outLength);
       }, 0, {}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.run(), c.result) << c.what;
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), c.commands.size()) << c.what;
    for (size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(sent[i].compare(0, c.commands[i].size(), c.commands[i]), 0) << c.what << ": " << sent[i];
    if (std::strncmp(c.what, "an ME 9", 7) == 0) {
      EXPECT_NE(sent[0].find(" 02 00 04 00 01 00 01 04 00 40 "), std::string::npos) << sent[0];
    }
  }
  EXPECT_EQ(wide[0], 2);  // the caller's list holds the id sent
  EXPECT_EQ(outLength, 2304u);
  // The refused private export still filled the "ME 3" record.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Bytes({'M', 'E', ' ', '3', 128, 0, 0, 0}));
  EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 12), Le32(3));
}

// A 2048-bit generation checks the key's self-test reply with the new public key and
// generates again, up to five rounds, when it fails.
TEST_F(KeyPairs, SelfTestOfA2048BitGeneration) {
  Plug();
  auto generations = [&] {
    int n = 0;
    for (const std::string& c : Sent()) n += c.compare(0, 8, "E0 46 00") == 0;
    return n;
  };
  const struct {
    const char* what;
    const char* fault;     // armed before the generation
    const char* selftest;  // setting
    unsigned int result;
    int rounds;
    bool fullModulus;      // the pair left in the slot
  } cases[] = {
      {"accepted at once", nullptr, "signed", 0, 1, true},
      {"modulus below 80: generated again", "short-modulus", "signed", 0, 2, true},
      {"proof wrong twice", "bad-selftest count=2", "signed", 0, 3, true},
      {"five failures", "bad-selftest count=5", "signed", 0xE011FFFFu, 5, true},
      {"a short modulus each time", "short-modulus count=5", "signed", 0xE011FFFFu, 5, false},
      {"a key that answers nothing", nullptr, "empty", 0, 1, true},
  };
  unsigned int id = 1;
  for (const auto& c : cases) {
    key->Apply("selftest", c.selftest);
    if (c.fault != nullptr) key->ArmFault(c.fault);
    bool made = false;
    EXPECT_EQ(ins.Kavro_GeneratePairKey(id, 2048, nullptr, 0, &made), c.result) << c.what;
    EXPECT_TRUE(made) << c.what << ": a pair is left in the slot";
    EXPECT_EQ(generations(), c.rounds) << c.what;
    TestPki::EvpPkeyPtr pair = ReadPem(Pem(id));
    ASSERT_TRUE(pair) << c.what;
    EXPECT_EQ(EVP_PKEY_get_bits(pair.get()), c.fullModulus ? 2048 : 2047) << c.what;
    ++id;
  }
}

// How many pairs a generation made, however it ends: a set stops at the first item the key
// refuses (its slot taken: 6401), or whose answer is too long to take, and the pairs before it
// stay on the key; one pair is made or not.
TEST_F(KeyPairs, AGenerationSaysWhichPairsTheKeyMade) {
  Plug({{"model", "8436"}, {"slots", "8"}});
  bool one = true;
  ASSERT_EQ(ins.Kavro_GeneratePairKey(2, 1024, nullptr, 0, &one), 0u);
  EXPECT_TRUE(one);
  EXPECT_EQ(ins.Kavro_GeneratePairKey(2, 1024, nullptr, 0, &one), 0xE0E06401u);
  EXPECT_FALSE(one) << "slot 2 held a pair already";
  EXPECT_EQ(ins.Kavro_GeneratePairKey(3, 512, nullptr, 0, &one), kInvalid);
  EXPECT_FALSE(one);
  Bytes params = {0xAB}, pub[3], reply[3];
  const struct {
    const char* what;
    unsigned int first;  // the set's slots: first, first + 1, ...
    unsigned int count;
    const char* fault;
    unsigned int result, made;
  } cases[] = {
      {"a whole set", 4, 2, nullptr, 0, 2},
      {"the second slot taken", 1, 3, nullptr, 0xE0E06401u, 1},
      {"the first answer too long", 6, 2, "status match=E046C306 sw=9000 data=", KAVRO_E_BUFFER_TOO_SMALL, 1},
      {"nothing sent", 7, 1, nullptr, kInvalid, 0},
  };
  const std::string tooLong = simkey::Hex(Bytes(257, 0x11));
  for (const auto& c : cases) {
    std::vector<_S_DEV_KEYPAIRINFO> items;
    for (unsigned int i = 0; i < c.count; ++i)
      items.push_back(Item(c.first + i, 3, 1024, 0x40000, 0, &params, &pub[i], &reply[i]));
    if (c.result == kInvalid) items[0].dwBits = 512;
    if (c.fault != nullptr) key->ArmFault(std::string(c.fault) + tooLong);
    unsigned int made = 99;
    EXPECT_EQ(ins.Kavro_GeneratePairKeyEx(c.count, items.data(), &made), c.result) << c.what;
    EXPECT_EQ(made, c.made) << c.what;
    // A fault's answer stands in for the key's: it makes nothing itself.
    if (c.fault != nullptr) continue;
    for (unsigned int i = 0; i < c.count; ++i) {
      if (c.first + i == 2) continue;  // the pair there before
      EXPECT_EQ(std::filesystem::exists(Pem(c.first + i)), i < c.made) << c.what;
    }
  }
}

TEST(KeyPairParameters, OnlyTheFirstItemIsChecked) {
  auto item = [](unsigned int bits, unsigned int hash) {
    _S_DEV_KEYPAIRINFO i{};
    i.dwBits = bits;
    i.dwHashFlags = hash;
    return i;
  };
  const struct {
    const char* what;
    unsigned int count;
    std::vector<_S_DEV_KEYPAIRINFO> items;
    unsigned int result;
  } cases[] = {
      {"RSA-1024 with SHA-256", 1, {item(1024, 0x40000)}, 0},
      {"SM2 with SM3", 1, {item(256, 0x400000)}, 0},
      {"RSA-2048 with SM3", 1, {item(2048, 0x400000)}, 0},
      {"a second item of 512 bits", 2, {item(2048, 0x100000), item(512, 0)}, 0},
      {"no item", 0, {item(1024, 0x40000)}, kInvalid},
      {"four items", 4, {item(1024, 0x40000), item(1024, 0x40000), item(1024, 0x40000),
                         item(1024, 0x40000)}, kInvalid},
      {"512 bits", 1, {item(512, 0x40000)}, kInvalid},
      {"SM2 with SHA-256", 1, {item(256, 0x40000)}, kInvalid},
      {"no hash flag", 1, {item(1024, 0x10000)}, kInvalid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CKavroSocketIns::X_ValidParam(c.count, c.items.data()), c.result) << c.what;
  EXPECT_EQ(CKavroSocketIns::X_ValidParam(1, nullptr), kInvalid);
}

TEST(KeyPairTlv, ValuesAreLeftPaddedToWholeWords) {
  const struct {
    Bytes value;
    const char* tlv;
  } cases[] = {
      {{0x01, 0x00, 0x01}, "02 00 04 00 01 00 01"},
      {{0x11, 0x22, 0x33, 0x44}, "02 00 04 11 22 33 44"},
      {{0x55}, "02 00 04 00 00 00 55"},
      {{0x01, 0x02, 0x03, 0x04, 0x05}, "02 00 08 00 00 00 01 02 03 04 05"},
  };
  for (const auto& c : cases) {
    unsigned char out[16];
    const unsigned int n = CKavroSocketIns::X_MakeRSATLV(
        2, static_cast<unsigned int>(c.value.size()), c.value.data(), out);
    EXPECT_EQ(ToHex(Bytes(out, out + n)), c.tlv);
  }
}

// What the key holds after an import is the key given; what comes back in an export is the
// original's "ME 3".
TEST_F(KeyPairs, ImportedKeysAreTheKeysGivenAndExportAsTheyCame) {
  Plug();
  EVP_PKEY* original = TestPki::RsaKey(2048);
  Bytes priv = Blob(original, 9, 256);
  ASSERT_EQ(priv.size(), 2304u);
  // The token API puts the larger prime first (the key takes them so).
  ASSERT_EQ(Ossl_CriterionPrivateKey(priv.data(), static_cast<unsigned int>(priv.size())), 1);
  EXPECT_EQ(ins.Kavro_ImportPairKey(3, 0x30000, priv.data(), static_cast<unsigned int>(priv.size())), 0u);
  TestPki::EvpPkeyPtr stored = ReadPem(Pem(3));
  ASSERT_TRUE(stored);
  EXPECT_EQ(EVP_PKEY_eq(stored.get(), original), 1);
  const Bytes message = TestPki::Str("signed in the key's slot");
  const Bytes sig = TestPki::SignRsa(stored.get(), EVP_sha256(), message);
  TestPki::EvpPkeyPtr verifier(EVP_PKEY_dup(original));
  RnbCrypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, verifier.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()), 1);

  Bytes exported(768, 0xEE);
  unsigned int length = 768;
  EXPECT_EQ(ins.Kavro_ExportPairKey(3, 0x20000, exported.data(), &length), 0u);
  EXPECT_EQ(length, 768u);
  EXPECT_EQ(exported, Blob(original, 3, 256));

  // A public key alone, from an "ME 3".
  const Bytes pub = Blob(TestPki::RsaKey(1024), 3, 256);
  EXPECT_EQ(ins.Kavro_ImportPairKey(4, 0x20000, pub.data(), 768), 0u);
  length = 768;
  EXPECT_EQ(ins.Kavro_ExportPairKey(4, 0x20000, exported.data(), &length), 0u);
  EXPECT_EQ(exported, pub);
  // A refused import is a bad argument, whatever the key said.
  EXPECT_EQ(ThrownCode([&] { ins.Kavro_ImportPairKey(4, 0x20000, pub.data(), 768); }), kInvalid);
  EXPECT_EQ(ins.GetErrNo(), 0xE0E06401u);
}

// Blobs whose magic or header lengths lie are refused before anything reaches the key.
TEST_F(KeyPairs, LyingBlobsAreRefusedBeforeAnyCommand) {
  Plug();
  const Bytes good = Blob(TestPki::RsaKey(1024), 9, 128);
  auto withLength = [&](int i, unsigned int length) {
    Bytes b = good;
    const Bytes le = Le32(length);
    std::copy(le.begin(), le.end(), b.begin() + 4 * i);
    return b;
  };
  const struct {
    const char* what;
    unsigned int flags;
    Bytes blob;
  } cases[] = {
      {"ME 3 given as private", 0x30000, Blob(TestPki::RsaKey(1024), 3, 256)},
      {"ME 9 given as public", 0x20000, good},
      {"modulus longer than its slot", 0x30000, withLength(1, 129)},
      {"coefficient longer than the blob", 0x30000, withLength(8, 0x7FFFFFFF)},
      {"a header that does not fit its slot", 0x30000, Bytes(good.begin(), good.begin() + 27)},
      {"three bytes", 0x30000, Bytes(good.begin(), good.begin() + 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThrownCode([&] {
                ins.Kavro_ImportPairKey(1, c.flags, c.blob.data(), static_cast<unsigned int>(c.blob.size()));
              }),
              kData)
        << c.what;
  }
  EXPECT_TRUE(Sent().empty());
  // A blob whose length is no whole number of slots: the slots are length / 9 long.
  Bytes longer = good;
  longer.resize(good.size() + 5, 0xEE);
  EXPECT_EQ(ins.Kavro_ImportPairKey(1, 0x30000, longer.data(), static_cast<unsigned int>(longer.size())), 0u);
  EXPECT_EQ(Sent().size(), 1u);
}

// Replies are copied only where they fit; the room given is respected and nothing is written
// when the result does not fit.
TEST_F(KeyPairs, CopiesFromTheKeyAreBounded) {
  Plug();
  ASSERT_EQ(ins.Kavro_GeneratePairKey(1, 1024, nullptr, 0), 0u);
  Bytes params, pub, reply;
  Bytes out(1024, 0xEE);
  unsigned int length = 0;
  const Bytes untouched(1024, 0xEE);
  const std::string part257 = simkey::Hex(Bytes(257, 0x11));
  const struct {
    const char* what;
    std::function<unsigned int()> run;
  } cases[] = {
      {"a public part of 257 bytes", [&] {
         key->ArmFault("status match=E0B40101 sw=9000 data=" + part257);
         length = 1024;
         return ins.Kavro_ExportPairKey(1, 0x20000, out.data(), &length);
       }},
      {"an item reply of 257 bytes", [&] {
         key->ArmFault("status match=E04643 sw=9000 data=" + part257);
         _S_DEV_KEYPAIRINFO item = Item(2, 3, 1024, 0x40000, 0, &params, &pub, &reply);
         item.pbReply = out.data();
         return ins.Kavro_GeneratePairKeyEx(1, &item);
       }},
      {"an SM2 point of 66 bytes", [&] {
         key->ArmFault("status match=E0B40103 sw=9000 data=04" + simkey::Hex(Bytes(65, 0x22)));
         _S_DEV_KEYPAIRINFO item = Item(3, 3, 256, 0x400000, 0, &params, &pub, &reply);
         item.pbPubKey = out.data();
         return ins.Kavro_GeneratePairKeyEx(1, &item);
       }},
      {"room for 767 bytes", [&] {
         length = 767;
         return ins.Kavro_ExportPairKey(1, 0x20000, out.data(), &length);
       }},
      {"a certified answer larger than the room", [&] {
         std::copy_n(Bytes({0, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0}).begin(), 12, out.begin());
         length = 12 + 100;
         const unsigned int r = ins.Kavro_ExportPairKey(1, 0x60000, out.data(), &length);
         std::fill_n(out.begin(), 12, 0xEE);  // the head was the caller's input
         return r;
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(), kTooSmall) << c.what;
    EXPECT_EQ(out, untouched) << c.what;
    key->ClearFaults();
  }
  // Without 0x20000 nothing is exported: a failure, not an empty blob.
  length = 1024;
  EXPECT_EQ(ins.Kavro_ExportPairKey(1, 0, out.data(), &length), kInvalid);
  EXPECT_EQ(out, untouched);
}

// Key 28 certifies a key pair's public key with additional data; OpenSSL verifies the answer
// with key 28's public key from the key's directory.
void KeyPairs::CheckCertification(bool sm2) {
  Plug({{"key28", sm2 ? "sm2" : "rsa"}});
  ASSERT_EQ(ins.Kavro_GeneratePairKey(2, 1024, nullptr, 0), 0u);
  Sent();
  const Bytes extra = TestPki::Str("bank enrolment 2024-0001 ok");
  Bytes record = {0, 0, 0, 0, 28, 0, 0, 0};
  const Bytes n = Le32(static_cast<unsigned int>(extra.size()));
  record.insert(record.end(), n.begin(), n.end());
  record.insert(record.end(), extra.begin(), extra.end());
  record.resize(12 + 256, 0);
  unsigned int length = static_cast<unsigned int>(record.size());
  ASSERT_EQ(ins.Kavro_ExportPairKey(2, 0x60000, record.data(), &length), 0u);
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "E0 B4 01 1C 02 20 00");
  EXPECT_EQ(sent[1], std::string("E0 22 41 E8 03 1C ") + (sm2 ? "06" : "00") + " 00");
  EXPECT_EQ(sent[2].compare(0, 20, "E0 2A C6 C0 1D 00 02"), 0) << sent[2];

  const unsigned int answer = record[8] | record[9] << 8;
  EXPECT_EQ(answer, sm2 ? 64u : 256u);
  EXPECT_EQ(length, answer + 12);
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), Bytes({'M', 'E', '*', '3', 28, 0, 0, 0}));
  const Bytes signature(record.begin() + 12, record.begin() + 12 + answer);
  TestPki::EvpPkeyPtr key28 = ReadPem(Pem(28)), pair = ReadPem(Pem(2));
  ASSERT_TRUE(key28 && pair);
  Bytes message = TestPki::RsaModulus(pair.get());
  message.insert(message.end(), extra.begin(), extra.end());
  if (sm2) {
    EXPECT_TRUE(TestPki::VerifySm2(key28.get(), message, TestPki::Sm2RsToDer(signature)));
    return;
  }
  RnbCrypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key28.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                             message.size()),
            1);
}

TEST_F(KeyPairs, CertifiedExportVerifiesUnderAnRsaKey28) { CheckCertification(false); }
TEST_F(KeyPairs, CertifiedExportVerifiesUnderAnSm2Key28) { CheckCertification(true); }

// The bank's enrolment: each item's parameter bytes are a request template (the
// CertificationRequestInfo with a zeroed public key); the key completes it with the new key and
// signs it, and the request built from the exported key and that signature passes
// openssl req -verify.
TEST_F(KeyPairs, RequestTemplatesComeBackSignedForOpenssl) {
  Plug();
  OpensslCli::TempDir tmp;
  const struct {
    const char* what;
    unsigned int bits, hash;
    int threeItems;
    std::string verifyOptions;
  } cases[] = {
      {"SM2 with SM3", 256, 0x400000, 0, " -vfyopt distid:1234567812345678"},
      {"RSA-2048 with SHA-256", 2048, 0x40000, 1, ""},
      {"RSA-1024 with SHA-1", 1024, 0x20000, 0, ""},
  };
  std::vector<Bytes> subjects, templates(3), pubs(3), replies(3);
  std::vector<_S_DEV_KEYPAIRINFO> items;
  for (unsigned int i = 0; i < 3; ++i) {
    const auto& c = cases[i];
    Bytes subject;
    for (const char* item : {"Zhang San", "Retail", "Clerk", "Test Bank", "CN"}) {
      if (c.threeItems && (std::strcmp(item, "Clerk") == 0 || std::strcmp(item, "CN") == 0)) continue;
      subject.push_back(0x03);
      subject.push_back(static_cast<std::uint8_t>(std::strlen(item)));
      subject.insert(subject.end(), item, item + std::strlen(item));
    }
    subjects.push_back(subject);
    const Bytes zeroKey(c.bits == 256 ? 64 : c.bits / 8, 0);
    unsigned char der[1024];
    unsigned int n = sizeof(der);
    ASSERT_EQ(Ossl_PackageP10(subject.data(), static_cast<unsigned int>(subject.size()), zeroKey.data(),
                              static_cast<unsigned int>(zeroKey.size()), nullptr, 0, c.hash, der, &n,
                              c.threeItems),
              1);
    templates[i].assign(der, der + n);
    items.push_back(Item(i + 1, 3 + i, c.bits, c.hash, 1, &templates[i], &pubs[i], &replies[i]));
  }
  ASSERT_EQ(ins.Kavro_GeneratePairKeyEx(3, items.data()), 0u);
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 6u);
  const char* const heads[] = {"E0 46 83 01", "E0 46 84 02", "E0 46 05 03"};  // plain: no 40
  for (unsigned int i = 0; i < 3; ++i) EXPECT_EQ(sent[i].compare(0, 11, heads[i]), 0) << sent[i];

  for (unsigned int i = 0; i < 3; ++i) {
    const auto& c = cases[i];
    const _S_DEV_KEYPAIRINFO& item = items[i];
    Bytes key(pubs[i].begin(), pubs[i].begin() + item.dwPubKeyLen);
    if (c.bits == 256) {
      ASSERT_EQ(key.size(), 65u) << c.what;
      key.erase(key.begin());  // the request takes X || Y
    }
    const Bytes signature(replies[i].begin(), replies[i].begin() + item.dwReplyLen);
    unsigned char der[2048];
    unsigned int n = sizeof(der);
    ASSERT_EQ(Ossl_PackageP10(subjects[i].data(), static_cast<unsigned int>(subjects[i].size()),
                              key.data(), static_cast<unsigned int>(key.size()), signature.data(),
                              static_cast<unsigned int>(signature.size()), c.hash, der, &n,
                              c.threeItems),
              1)
        << c.what;
    const std::string in = tmp.Write("request.der", Bytes(der, der + n));
    const OpensslCli::Result r =
        OpensslCli::Run("req -inform DER -in " + in + " -verify -noout" + c.verifyOptions);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.output;
    EXPECT_NE(r.output.find("verify OK"), std::string::npos) << c.what << "\n" << r.output;
  }
  // A template whose key is not zeroed is no template: the key refuses it and makes no pair.
  Bytes bad = templates[1];
  bad[bad.size() - 20] ^= 0x01;
  Bytes pub, reply;
  _S_DEV_KEYPAIRINFO item = Item(5, 3, 2048, 0x40000, 1, &bad, &pub, &reply);
  EXPECT_EQ(ins.Kavro_GeneratePairKeyEx(1, &item), 0xE0E06A80u);
  EXPECT_FALSE(std::filesystem::exists(Pem(5)));
}

// A customer's protected key pair goes to the key as it is; the one-byte length form takes at
// most 255 bytes and hands back the key's reply.
TEST_F(KeyPairs, CustomerImportPassesTheDataThrough) {
  Plug();
  const Bytes data(200, 0x3C);
  Bytes out(64, 0xEE);
  unsigned int outLength = 64;
  EXPECT_EQ(ins.Kavro_ImportPairKeyForPXRT(4, 0x40000, data.data(), 200, out.data(), &outLength), 0u);
  EXPECT_EQ(outLength, 32u);  // the key's reply: a digest of what it kept
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].compare(0, 17, "E4 46 00 04 C8 3C"), 0);
  const Bytes big(256, 0x3C);
  EXPECT_EQ(ins.Kavro_ImportPairKeyForPXRT(4, 0x40000, big.data(), 256, out.data(), &outLength), kInvalid);
  EXPECT_EQ(ins.Kavro_ImportPairKeyForPXRT(5, 0x10000, big.data(), 256, nullptr, nullptr), 0u);
  EXPECT_EQ(ins.Kavro_ImportPairKeyForPXRT(9, 0x10000, big.data(), 256, nullptr, nullptr), 0xE0E06A88u);
  const std::vector<std::string> more = Sent();
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].compare(0, 23, "E4 48 01 05 00 01 00 3C"), 0);
  outLength = 16;  // too little room for the reply
  EXPECT_EQ(ins.Kavro_ImportPairKeyForPXRT(6, 0x40000, data.data(), 200, out.data(), &outLength), kTooSmall);
}

// Commands that carry key material are traced with their header and length only.
TEST_F(KeyPairs, ImportedKeysStayOutOfTheTrace) {
  Plug();
  Bytes priv = Blob(TestPki::RsaKey(1024), 9, 128);
  rnbtest::ClearTokenTrace();
  EXPECT_EQ(ins.Kavro_ImportPairKey(1, 0x30000, priv.data(), static_cast<unsigned int>(priv.size())), 0u);
  const Bytes data(40, 0x3C);
  EXPECT_EQ(ins.Kavro_ImportPairKeyForPXRT(2, 0, data.data(), 40, nullptr, nullptr), 0u);
  EXPECT_EQ(ins.Kavro_ImportPairKeyForPXRT(2, 0x40000, data.data(), 40, nullptr, nullptr), 0u);
  const std::string trace = rnbtest::TokenTrace();
  EXPECT_NE(trace.find("E0 48 00 00 \n\t(478 bytes withheld)"), std::string::npos) << trace;
  EXPECT_NE(trace.find("E4 48 01 02 \n\t(43 bytes withheld)"), std::string::npos) << trace;
  EXPECT_NE(trace.find("E4 46 00 02 \n\t(41 bytes withheld)"), std::string::npos) << trace;
  // No run of the prime p (slot 4 of the blob) reaches the trace.
  const Bytes p(priv.begin() + 4 * 128, priv.begin() + 4 * 128 + 8);
  EXPECT_EQ(trace.find(ToHex(p)), std::string::npos);
  EXPECT_EQ(trace.find("3C 3C"), std::string::npos);
}

}  // namespace
