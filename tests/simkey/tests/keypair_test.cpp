// The key's key pairs as the key sees them: what it refuses, how strictly it reads an import,
// the self-test reply of a generation, the forms of its public parts, and deletions that wait
// for the button. The host's side is tested in tests/device against this key.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <filesystem>

#include "key_fixture.h"

namespace simkey::test {
namespace {

namespace fs = std::filesystem;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

PKey ReadPem(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return PKey(k);
}

Bytes Component(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) return {};
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// One import TLV with `pad` zero bytes in front of the value.
Bytes Tlv(std::uint8_t tag, const Bytes& value, std::size_t pad) {
  Bytes out{tag};
  PutBe16(out, static_cast<unsigned>(value.size() + pad));
  out.insert(out.end(), pad, 0x00);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

std::size_t PadOf(const Bytes& value) { return (4 - value.size() % 4) % 4; }

// E0 48 00 00 00 HH LL id size TLVs.
Bytes ImportCommand(std::uint8_t id, std::uint8_t size, const std::vector<Bytes>& tlvs) {
  Bytes body{id, size};
  for (const Bytes& t : tlvs) body.insert(body.end(), t.begin(), t.end());
  Bytes cmd = FromHex("E048000000");
  PutBe16(cmd, static_cast<unsigned>(body.size()));
  cmd.insert(cmd.end(), body.begin(), body.end());
  return cmd;
}

class KeyPairs : public KeyFixture {
 protected:
  std::string Pem(unsigned id) const {
    char name[32];
    std::snprintf(name, sizeof name, "/keypairs/%02u.pem", id);
    return dir_ + name;
  }
};

TEST_F(KeyPairs, RefusesWhatARealKeyRefuses) {
  auto key = Make();
  ASSERT_EQ(0x9000, Sw(Run(*key, "E046000102 0010")));
  const struct {
    const char* command;
    std::uint16_t sw;
  } cases[] = {
      {"E046000102 0010", 0x6401},                  // slot taken
      {"E046000902 0010", 0x6A88},                  // beyond the 8 slots
      {"E046000002 0010", 0x6A88},                  // no slot 0
      {"E046000202 0011", 0x6A80},                  // no such size
      {"E046000202 0210", 0x6A80},                  // self-test byte 0 or 1
      {"E046010202 0010", 0x6A86},                  // the single form has P1 00
      {"E046410200000300 1082", 0x6A86},            // set item of type 1
      {"E046430200000300 8482", 0x6A80},            // SM2 signs with SM3 only
      {"E046430200000300 1000", 0x6A80},            // no hash
      {"E046430200000301 1082", 0x6A80},            // first data byte 00
      {"E0460302000005 00108230 00", 0x6A80},       // a template that is none
      {"E046C30200000300 1082", 0x9000},            // item 1 of a set, more follow
      {"E046C30300000300 1082", 0x9000},            // item 2
      {"E046C30400000300 1082", 0x6A86},            // a fourth would follow
      {"E046010100000300 1082", 0x6A86},            // type 1
      {"E0B4010502 2000", 0x6A88},                  // empty slot
      {"E0B4010102 2100", 0x6700},                  // P2' 20 only
      {"E0B4030102 2000", 0x6A86},
      {"E0B4011D02 2000", 0x6A88},                  // neither a slot nor key 28
      {"E02AE04B00", 0x6985},                       // no confirmed deletion
      {"E02AC6C004 0001AABB", 0x6985},              // no certification set up
      {"E02241E803 1C0600", 0x6A80},                // key 28 is RSA: mode 00
      {"E02241E803 050000", 0x6A88},                // only key 28 certifies
      {"E02281BA03 050000", 0x6A88},                // nothing to delete in slot 5
      {"E04400 0500", 0x6A88},                      // nor here
      {"E4460009 01AA", 0x6A88},
      {"E4460101 01AA", 0x6A86},
      {"E4480001 000001AA", 0x6A86},
      {"E4480101 01AA", 0x6700},                    // E4 48 has a 2-byte length
      {"E45F0101 01AA", 0x6D00},
  };
  for (const auto& c : cases) EXPECT_EQ(c.sw, Sw(Run(*key, c.command))) << c.command;
  EXPECT_TRUE(fs::exists(Pem(1)));
  EXPECT_TRUE(fs::exists(Pem(2)) && fs::exists(Pem(3)));  // the set's items went in
}

// An import is taken exactly as the host builds it: n, e (and p, q, dp, dq, qinv), each value
// left-padded with fewer than four zero bytes to a multiple of 4; d is rebuilt on the key.
TEST_F(KeyPairs, ImportReadsTheTlvsStrictly) {
  PKey original(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  ASSERT_TRUE(original);
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,
                         OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                         OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  const std::uint8_t tags[] = {1, 2, 4, 5, 7, 8, 6};
  std::vector<Bytes> values, tlvs;
  for (std::size_t i = 0; i < 7; ++i) {
    values.push_back(Component(original.get(), names[i]));
    tlvs.push_back(Tlv(tags[i], values[i], PadOf(values[i])));
  }
  auto with = [&](std::size_t i, Bytes tlv) {
    auto copy = tlvs;
    copy[i] = std::move(tlv);
    return copy;
  };
  Bytes wrong_p = values[2];
  wrong_p.back() ^= 0x02;
  auto swapped = tlvs;
  std::swap(swapped[2], swapped[3]);
  auto trailing = tlvs;
  trailing.push_back({0x00});
  const struct {
    const char* what;
    Bytes command;
  } refused[] = {
      {"p and q swapped in order", ImportCommand(1, 0x10, swapped)},
      {"e without its padding", ImportCommand(1, 0x10, with(1, Tlv(2, values[1], 0)))},
      {"e padded by four more", ImportCommand(1, 0x10, with(1, Tlv(2, values[1], PadOf(values[1]) + 4)))},
      {"size byte of a 2048-bit key", ImportCommand(1, 0x20, tlvs)},
      {"p not a factor of n", ImportCommand(1, 0x10, with(2, Tlv(4, wrong_p, PadOf(wrong_p))))},
      {"a stray byte after the TLVs", ImportCommand(1, 0x10, trailing)},
      {"the CRT values alone", ImportCommand(1, 0x10, {tlvs.begin() + 2, tlvs.end()})},
  };
  auto key = Make();
  for (const auto& c : refused) EXPECT_EQ(0x6A80, Sw(key->Execute(c.command))) << c.what;
  EXPECT_FALSE(fs::exists(Pem(1)));

  ASSERT_EQ(0x9000, Sw(key->Execute(ImportCommand(1, 0x10, tlvs))));
  PKey stored = ReadPem(Pem(1));
  ASSERT_TRUE(stored);
  EXPECT_EQ(1, EVP_PKEY_eq(stored.get(), original.get()));
  for (const char* name : names) EXPECT_EQ(Component(original.get(), name), Component(stored.get(), name)) << name;
  EXPECT_EQ(0x6401, Sw(key->Execute(ImportCommand(1, 0x10, tlvs))));
  // A public key alone.
  ASSERT_EQ(0x9000, Sw(key->Execute(ImportCommand(2, 0x10, {tlvs[0], tlvs[1]}))));
  EXPECT_EQ(values[0], Data(Run(*key, "E0B4010202 2000")));
  EXPECT_EQ(values[1], Data(Run(*key, "E0B4020202 2000")));
}

TEST_F(KeyPairs, SelfTestReplyIsTheNewKeysRawOperationOn5A) {
  auto key = Make();
  // Generates with self-test in slot id; whether the modulus is a whole 2048 bits and whether
  // the reply turns back into 5A x 256 under the new public key.
  auto generate = [&](unsigned id, bool* whole, bool* proven) {
    Bytes proof = Data(Run(*key, "E04600" + Hex({static_cast<std::uint8_t>(id)}) + "02 0120"));
    PKey k = ReadPem(Pem(id));
    ASSERT_TRUE(k);
    Bytes n = Component(k.get(), OSSL_PKEY_PARAM_RSA_N);
    ASSERT_EQ(256u, n.size());
    *whole = n[0] >= 0x80;
    BIGNUM *s = BN_bin2bn(proof.data(), static_cast<int>(proof.size()), nullptr),
           *m = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr), *e = BN_new(), *r = BN_new();
    BN_set_word(e, 65537);
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(r, s, e, m, ctx);
    Bytes back(256);
    BN_bn2binpad(r, back.data(), 256);
    *proven = back == Bytes(256, 0x5A);
    BN_free(s), BN_free(m), BN_free(e), BN_free(r), BN_CTX_free(ctx);
  };
  bool whole = false, proven = false;
  generate(1, &whole, &proven);
  EXPECT_TRUE(whole && proven);
  key->ArmFault("short-modulus");
  generate(2, &whole, &proven);
  EXPECT_FALSE(whole);
  // The host's next round regenerates in the same slot; a later generation finds it taken.
  generate(2, &whole, &proven);
  EXPECT_TRUE(whole && proven);
  EXPECT_EQ(0x6401, Sw(Run(*key, "E046000202 0120")));
  key->ArmFault("bad-selftest");
  generate(3, &whole, &proven);
  EXPECT_TRUE(whole);
  EXPECT_FALSE(proven);
  generate(3, &whole, &proven);
  EXPECT_TRUE(whole && proven);
  key->Apply("selftest", "empty");
  EXPECT_EQ(FromHex("9000"), Run(*key, "E046000402 0120"));
  EXPECT_EQ(FromHex("9000"), Run(*key, "E046000502 0010"));
  PKey small = ReadPem(Pem(5));
  ASSERT_TRUE(small);
  EXPECT_EQ(1024, EVP_PKEY_get_bits(small.get()));
}

TEST_F(KeyPairs, Sm2PointsAndKey28FollowTheirSettings) {
  auto key = Make({{"key28", "sm2"}});
  ASSERT_EQ(0x9000, Sw(Run(*key, "E046430100000300 8406")));
  PKey sm2 = ReadPem(Pem(1));
  ASSERT_TRUE(sm2);
  EXPECT_TRUE(EVP_PKEY_is_a(sm2.get(), "SM2"));
  Bytes point = Data(Run(*key, "E0B4010102 2000"));
  ASSERT_EQ(65u, point.size());
  EXPECT_EQ(0x04, point[0]);
  EXPECT_EQ(FromHex("9000"), Run(*key, "E0B4020102 2000"));  // no second part
  EXPECT_EQ(65u, Data(Run(*key, "E0B4011C02 2000")).size());
  EXPECT_EQ(0x9000, Sw(Run(*key, "E02241E803 1C0600")));

  key->Apply("sm2.point", "64");
  EXPECT_EQ(Bytes(point.begin() + 1, point.end()), Data(Run(*key, "E0B4010102 2000")));
  key->Apply("key28", "rsa");  // a new key 28 at its next use
  EXPECT_EQ(256u, Data(Run(*key, "E0B4011C02 2000")).size());
  EXPECT_EQ(0x6A80, Sw(Run(*key, "E02241E803 1C0600")));
}

TEST_F(KeyPairs, DeletionTakesEffectOnlyAfterAConfirmedPoll) {
  auto key = Make();
  for (const char* slot : {"01", "03", "04"}) ASSERT_EQ(0x9000, Sw(Run(*key, std::string("E04600") + slot + "02 0010")));

  // One key: the environment waits for the button, then the deletion command deletes.
  key->ArmButton("cancel");
  EXPECT_EQ(0x9001, Sw(Run(*key, "E02281BA03 010000")));
  EXPECT_EQ(0x6985, Sw(Run(*key, "E02AE04B00")));  // still waiting
  EXPECT_EQ(10, key->Display().operation);
  EXPECT_EQ(0x900C, Sw(Run(*key, "FD00000000")));
  EXPECT_EQ(0x6985, Sw(Run(*key, "E02AE04B00")));  // cancelled: nothing confirmed
  EXPECT_TRUE(fs::exists(Pem(1)));
  EXPECT_EQ(0x9001, Sw(Run(*key, "E02281BA03 010000")));
  EXPECT_EQ(0x900A, Sw(Run(*key, "FD00000000")));  // the key's word for a confirmed deletion
  EXPECT_TRUE(fs::exists(Pem(1)));
  EXPECT_EQ(0x9000, Sw(Run(*key, "E02AE04B00")));
  EXPECT_FALSE(fs::exists(Pem(1)));
  EXPECT_EQ(0x6985, Sw(Run(*key, "E02AE04B00")));  // once

  // E0 44 00 id 00 on keys other than "8436".
  EXPECT_EQ(0x9001, Sw(Run(*key, "E044000300")));
  EXPECT_EQ(0x900A, Sw(Run(*key, "FD00000000")));
  EXPECT_FALSE(fs::exists(Pem(3)));

  // A "8436" key takes a list: ids 1 to 8 in P1, 9 to 16 in P2.
  key->Apply("model", "8436");
  key->Apply("display.ok_deletion", "9000");
  ASSERT_EQ(0x9000, Sw(Run(*key, "E046000802 0010")));
  EXPECT_EQ(0x6A88, Sw(Run(*key, "E044000000")));
  EXPECT_EQ(0x6A88, Sw(Run(*key, "E044108000")));  // id 9: beyond the 8 slots
  EXPECT_EQ(0x6A88, Sw(Run(*key, "E044900000")));  // id 1 listed, id 4 there: 1 is empty
  EXPECT_EQ(0x9001, Sw(Run(*key, "E044110000")));  // ids 4 and 8
  EXPECT_TRUE(fs::exists(Pem(4)) && fs::exists(Pem(8)));
  EXPECT_EQ(0x9000, Sw(Run(*key, "FD00000000")));
  EXPECT_FALSE(fs::exists(Pem(4)) || fs::exists(Pem(8)));
}

TEST_F(KeyPairs, CustomerImportKeepsTheDataAsItCame) {
  auto key = Make();
  Bytes data = Data(Run(*key, "E4460002 03 A1A2A3"));
  EXPECT_EQ(32u, data.size());  // SHA-256 of what it keeps
  EXPECT_EQ(FromHex("9000"), Run(*key, "E4480103 000004 B1B2B3B4"));
  auto read = [&](const char* name) {
    std::FILE* f = std::fopen((dir_ + "/keypairs/" + name).c_str(), "rb");
    Bytes b(16);
    b.resize(f ? std::fread(b.data(), 1, b.size(), f) : 0);
    if (f) std::fclose(f);
    return b;
  };
  EXPECT_EQ(FromHex("A1A2A3"), read("02.customer"));
  EXPECT_EQ(FromHex("B1B2B3B4"), read("03.customer"));
}

}  // namespace
}  // namespace simkey::test
