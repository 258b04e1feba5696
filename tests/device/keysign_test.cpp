// Signing, verification and ciphers with the key's key pairs: the commands each member sends
// (algorithm bytes, lengths), every signature and ciphertext checked by OpenSSL with the keys in
// the simulated key's slots, verification on the key, the host check of "8417" keys and the
// usage log.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "FakeDaemon.h"
#include "OpensslChecks.h"
#include "TestSupport.h"
#include "crypto.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/SignHash.h"
#include "simkey/key.h"
#include "usage_log.h"

namespace {

using rnbtest::Bytes;
using rnbtest::FakeDaemon;
using rnbtest::ThrownCode;
using rnbtest::ToHex;
using rnbtest::Ctx;
using rnbtest::Digest;
using rnbtest::OpensslCipher;
using rnbtest::Pattern;
using rnbtest::PKey;
using rnbtest::RsaVerifies;
using rnbtest::Sm2Verifies;
namespace crypto = simkey::crypto;

constexpr unsigned int kInvalid = 0xE0110001u;
constexpr unsigned int kPrehashed = KAVRO_HASH_PREHASHED;
constexpr unsigned char kRsa1024 = 1, kRsa2048 = 2, kSm2 = 3;
const char kSerial[] = "5512345678";

class KeySigning : public ::testing::Test {
 protected:
  // A key of `model` with an RSA-1024 pair in slot 1, an RSA-2048 pair in slot 2 and an SM2
  // pair in slot 3. The daemon answers the PIN-flag message itself.
  void Plug(const char* model) {
    key = std::make_unique<simkey::Key>(rnbtest::KeyDir(), simkey::Settings{{"model", model}});
    for (const char* c : {"E0 46 00 01 02 00 10", "E0 46 00 02 02 00 20", "E0 46 43 03 00 00 05 00 84 06 AB CD"}) {
      const Bytes reply = key->Execute(rnbtest::Hex(c));
      ASSERT_EQ(ToHex(Bytes(reply.end() - 2, reply.end())), "90 00") << c;
    }
    auto toKey = rnbtest::KeyHandler(*key);
    daemon.Serve(1, [toKey](const Bytes& c) {
      if (c.size() >= 2 && c[0] == 0x11 && c[1] == 0x11) return rnbtest::Answer::Reply({0x90, 0x00});
      return toKey(c);
    });
    ins.Init(1);
    ins.ConnectSocket();
    std::memset(&config, 0, sizeof(config));
    std::memcpy(config.policy.szModelCode, model, 4);
    std::memset(config.token.tokenInfo.serialNumber, ' ', sizeof(config.token.tokenInfo.serialNumber));
    std::memcpy(config.token.tokenInfo.serialNumber, kSerial, std::strlen(kSerial));
    Sent();
  }
  void TearDown() override { ins.CloseSocket(); }
  std::vector<std::string> Sent() { return daemon.TakeCommands(1); }
  PKey Slot(unsigned int id) const {
    char name[32];
    std::snprintf(name, sizeof name, "/keypairs/%02u.pem", id);
    return PKey(crypto::ReadKeyPem(key->dir() + name).release());
  }

  std::unique_ptr<simkey::Key> key;
  FakeDaemon daemon;
  CKavroSocketIns ins;
  _S_DEV_CONFIG config;
};

// The algorithm byte of each hash flag, as the key receives it, and every signature checked by
// OpenSSL: RSA over a digest (the key adds its DigestInfo) or over the block as given, SM2 over
// the data (Z of the default ID) or over its digest.
TEST_F(KeySigning, AlgorithmBytesAndSignaturesOpensslAccepts) {
  Plug("8436");
  const Bytes data = Pattern(40, 3);
  struct Case {
    unsigned int flags;
    const EVP_MD* md;   // the digest the key is given; null: the data as it stands
    bool digestInfo;    // the key adds the DigestInfo of md
    const char* alg;
  } rsa[] = {
      {KAVRO_HASH_SHA1, EVP_sha1(), true, "20"},
      {KAVRO_HASH_MD5, EVP_md5(), true, "21"},
      {KAVRO_HASH_SHA256, EVP_sha256(), true, "22"},
      {KAVRO_HASH_SHA384, EVP_sha384(), true, "23"},
      {KAVRO_HASH_SHA512, EVP_sha512(), true, "24"},
      {KAVRO_HASH_SHA256 | kPrehashed, EVP_sha256(), false, "02"},
      {KAVRO_HASH_SM3, EVP_sm3(), false, "06"},
      {KAVRO_HASH_SHA1 | KAVRO_HASH_SM3, EVP_sha1(), true, "20"},
      {0, nullptr, false, "20"},
      {kPrehashed, nullptr, false, "00"},
  };
  PKey rsaKey = Slot(kRsa2048);
  for (const Case& c : rsa) {
    SCOPED_TRACE(c.alg);
    // The DigestInfo form is given a digest; 20 without a digest bit (SHA-1) twenty bytes.
    const Bytes input = c.md ? Digest(c.md, data) : (std::string(c.alg) == "20" ? Digest(EVP_sha1(), data) : data);
    Bytes sig(256);
    unsigned int length = static_cast<unsigned int>(sig.size());
    ASSERT_EQ(0u, ins.Kavro_RsaSign(&config, kRsa2048, c.flags, input.data(),
                                    static_cast<unsigned int>(input.size()), sig.data(), &length));
    sig.resize(length);
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 3u);  // environment, one fetch, PIN flags cleared
    EXPECT_EQ(sent[0].substr(0, 20), "E0 22 41 B6 " + ToHex({static_cast<std::uint8_t>(input.size() + 3)}) +
                                         " 02 " + c.alg);
    EXPECT_EQ(sent[1], "E0 2A 9E 9A 00");
    EXPECT_EQ(sent[2], "11 11 01 00 00 00 00");
    const EVP_MD* md = c.digestInfo ? c.md : (std::string(c.alg) == "20" ? EVP_sha1() : nullptr);
    EXPECT_TRUE(RsaVerifies(rsaKey.get(), md, input, sig));
  }

  const struct {
    unsigned int flags;
    bool digest;  // the data given is the SM3 digest e of Z || data
    const char* alg;
    unsigned int result;
  } ecc[] = {
      {KAVRO_HASH_SM3, false, "66", 0},
      {KAVRO_HASH_SM3 | kPrehashed, true, "46", 0},
      {KAVRO_HASH_SHA256 | kPrehashed, true, "42", 0},
      {kPrehashed, true, "40", 0},
      // The key hashes for SM2 with SM3 only.
      {KAVRO_HASH_SHA256, false, "62", 0xE0E06A80u},
      {0, false, "60", 0xE0E06A80u},  // no digest bit: hash id 0
  };
  std::size_t signatures = 0;
  PKey sm2Key = Slot(kSm2);
  for (const auto& c : ecc) {
    SCOPED_TRACE(c.alg);
    Bytes input = data;
    if (c.digest) input = crypto::Sm2Digest(sm2Key.get(), data);  // e = SM3(Z || data)
    Bytes sig(256);
    unsigned int length = static_cast<unsigned int>(sig.size());
    ASSERT_EQ(c.result, ins.Kavro_ECCSign(&config, kSm2, c.flags, input.data(),
                                          static_cast<unsigned int>(input.size()), sig.data(), &length));
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), c.result == 0 ? 2u : 1u);
    EXPECT_EQ(sent[0].substr(15, 8), "03 " + std::string(c.alg) + " 00");
    if (c.result != 0) continue;
    sig.resize(length);
    EXPECT_TRUE(Sm2Verifies(sm2Key.get(), data, sig));
    ++signatures;
  }
  EXPECT_EQ(rnbtest::UsageRecordsWith(std::string("[") + kSerial + "]"), std::size(rsa) + signatures);
}

// What a command can carry, and the form it takes: each run's commands as the key receives them
// (each expected text is the start of the command sent).
TEST_F(KeySigning, LengthsAndForms) {
  Plug("8436");
  Bytes out(1040);
  unsigned int outLength = 0;
  const Bytes key16 = Pattern(16, 9);
  struct Case {
    const char* what;
    unsigned int length;
    std::function<unsigned int(const Bytes&)> run;
    unsigned int result;
    std::vector<std::string> commands;
  } cases[] = {
      {"encrypt 245", 245, [&](const Bytes& d) {
         return ins.Kavro_RsaEncrypt(kRsa2048, d.data(), 245, out.data(), &outLength); }, 0,
       {"E0 22 81 B8 03 02 00 00", "E0 2A 86 80 F6 00"}},
      {"encrypt 246", 246, [&](const Bytes& d) {
         return ins.Kavro_RsaEncrypt(kRsa2048, d.data(), 246, out.data(), &outLength); }, kInvalid, {}},
      {"decrypt 128: short form", 128, [&](const Bytes& d) {
         return ins.Kavro_RsaDecrypt(kRsa1024, d.data(), 128, out.data(), &outLength); }, 0xE0E06A80u,
       {"E0 22 41 B8 03 01 00 00", "E0 2A 80 86 80"}},
      {"decrypt 129: three-byte length", 129, [&](const Bytes& d) {
         return ins.Kavro_RsaDecrypt(kRsa1024, d.data(), 129, out.data(), &outLength); }, 0xE0E06A80u,
       {"E0 22 41 B8 03 01 00 80", "E0 2A 80 86 00 00 81"}},
      {"decrypt 257", 257, [&](const Bytes& d) {
         return ins.Kavro_RsaDecrypt(kRsa2048, d.data(), 257, out.data(), &outLength); }, kInvalid, {}},
      {"sign 252", 252, [&](const Bytes& d) {
         return ins.Kavro_RsaSign(&config, kRsa2048, kPrehashed, d.data(), 252, out.data(), &outLength); },
       0xE0E06A80u, {"E0 22 41 B6 FF 02 00 00", "E0 2A 9E 9A 00", "11 11 01"}},
      {"sign 253", 253, [&](const Bytes& d) {
         return ins.Kavro_RsaSign(&config, kRsa2048, kPrehashed, d.data(), 253, out.data(), &outLength); },
       kInvalid, {}},
      {"ECC sign 253", 253, [&](const Bytes& d) {
         return ins.Kavro_ECCSign(&config, kSm2, KAVRO_HASH_SM3, d.data(), 253, out.data(), &outLength); },
       kInvalid, {}},
      {"verify with a 257-byte signature", 257, [&](const Bytes& d) {
         outLength = 32;
         return ins.Kavro_RsaVerify(kRsa2048, 0, d.data(), 257, out.data(), &outLength); }, kInvalid, {}},
      {"verify with a 256-byte hash", 256, [&](const Bytes& d) {
         outLength = 256;
         return ins.Kavro_RsaVerify(kRsa2048, 0, d.data(), 256, out.data(), &outLength); }, kInvalid, {}},
      {"cipher: 240 bytes decrypted in CBC", 240, [&](const Bytes& d) {
         outLength = static_cast<unsigned int>(out.size());
         return ins.Kavro_DevAlgCalc(2, 1, key16.data(), d.data(), 240, out.data(), &outLength); }, 0,
       {"00 8A 81 03 00 01 00"}},
      {"cipher: 224 bytes in one-byte form", 224, [&](const Bytes& d) {
         outLength = static_cast<unsigned int>(out.size());
         return ins.Kavro_DevAlgCalc(1, 0, key16.data(), d.data(), 224, out.data(), &outLength); }, 0,
       {"00 8A 00 03 F0"}},
      {"cipher: operation 3", 16, [&](const Bytes& d) {
         return ins.Kavro_DevAlgCalc(3, 0, key16.data(), d.data(), 16, out.data(), &outLength); }, kInvalid, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    outLength = static_cast<unsigned int>(out.size());
    const Bytes data = Pattern(c.length, 1);
    unsigned int result = 0;
    const unsigned int thrown = ThrownCode([&] { result = c.run(data); });
    EXPECT_EQ(thrown != 0 ? thrown : result, c.result);
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), c.commands.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(sent[i].compare(0, c.commands[i].size(), c.commands[i]), 0) << sent[i].substr(0, 40);
  }
  // The 240 bytes went whole after the key block.
  daemon.ClearLog();
  outLength = static_cast<unsigned int>(out.size());
  const Bytes data = Pattern(240, 1);
  ins.Kavro_DevAlgCalc(2, 1, key16.data(), data.data(), 240, out.data(), &outLength);
  const std::vector<Bytes> commands = daemon.Commands(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].size(), 7u + 256u);
  EXPECT_EQ(Bytes(commands[0].end() - 240, commands[0].end()), data);
}

// A null output asks for the size (256) without a command; "8417" and "8436" are the models
// that sign; the other ECC signing member signs nothing.
TEST_F(KeySigning, SizeQueriesAndRefusalsBeforeAnyCommand) {
  Plug("8436");
  const std::size_t logged = rnbtest::UsageRecordsWith("[" + std::string(kSerial) + "]");
  const Bytes data = Pattern(32, 1);
  unsigned int length = 0;
  const std::vector<std::function<unsigned int()>> queries = {
      [&] { return ins.Kavro_RsaSign(&config, kRsa2048, KAVRO_HASH_SHA256, data.data(), 32, nullptr, &length); },
      [&] { return ins.Kavro_ECCSign(&config, kSm2, KAVRO_HASH_SM3, data.data(), 32, nullptr, &length); },
      [&] { return ins.Kavro_RsaEncrypt(kRsa2048, data.data(), 32, nullptr, &length); },
      [&] { return ins.Kavro_RsaDecrypt(kRsa2048, data.data(), 32, nullptr, &length); },
      [&] { return ins.Kavro_RsaVerify(kRsa2048, 0, data.data(), 32, nullptr, &length); },
      [&] { return ins.Kavro_EccVerify(kSm2, 0, data.data(), 32, nullptr, &length); },
      [&] { return ins.Kavro_EccEncrypt(kSm2, data.data(), 32, nullptr, &length); },
      [&] { return ins.Kavro_EccDecrypt(kSm2, data.data(), 32, nullptr, &length); },
      [&] { return ins.Kavro_DevAlgCalc(1, 0, data.data(), data.data(), 32, nullptr, &length); },
  };
  for (std::size_t i = 0; i < queries.size(); ++i) {
    length = 0;
    EXPECT_EQ(queries[i](), 0u) << i;
    EXPECT_EQ(length, 256u) << i;
  }
  Bytes out(256);
  length = 256;
  EXPECT_EQ(ins.Kavro_EccSign(&config, kSm2, KAVRO_HASH_SM3, data.data(), 32, out.data(), &length), 0xE0110003u);
  std::memcpy(config.policy.szModelCode, "8499", 4);
  EXPECT_EQ(ins.Kavro_RsaSign(&config, kRsa2048, KAVRO_HASH_SHA256, data.data(), 32, out.data(), &length),
            0xE0110003u);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(rnbtest::UsageRecordsWith("[" + std::string(kSerial) + "]"), logged);
}

// Ciphertexts cross between OpenSSL and the key both ways; the block cipher equals OpenSSL's
// SM4 and AES-256 in ECB and CBC.
TEST_F(KeySigning, CiphertextsOpensslAndTheKeyShare) {
  Plug("8436");
  const Bytes secret = Pattern(100, 5);
  Bytes out(1040);
  unsigned int length = 0;

  PKey rsa = Slot(kRsa2048);
  const auto opensslRsa = crypto::RsaEncryptPkcs1(rsa.get(), secret);
  ASSERT_TRUE(opensslRsa);
  length = static_cast<unsigned int>(out.size());
  ASSERT_EQ(0u, ins.Kavro_RsaDecrypt(kRsa2048, opensslRsa->data(), 256, out.data(), &length));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), secret);
  length = static_cast<unsigned int>(out.size());
  ASSERT_EQ(0u, ins.Kavro_RsaEncrypt(kRsa2048, secret.data(), 100, out.data(), &length));
  EXPECT_EQ(crypto::RsaDecryptPkcs1(rsa.get(), Bytes(out.begin(), out.begin() + length)), secret);

  PKey sm2 = Slot(kSm2);
  const Bytes opensslSm2 = crypto::Sm2Encrypt(sm2.get(), secret);
  ASSERT_EQ(opensslSm2.size(), 97u + secret.size());
  length = static_cast<unsigned int>(out.size());
  ASSERT_EQ(0u, ins.Kavro_EccDecrypt(kSm2, opensslSm2.data(), static_cast<unsigned int>(opensslSm2.size()),
                                     out.data(), &length));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), secret);
  length = static_cast<unsigned int>(out.size());
  ASSERT_EQ(0u, ins.Kavro_EccEncrypt(kSm2, secret.data(), 100, out.data(), &length));
  EXPECT_EQ(length, 97u + secret.size());
  EXPECT_EQ(crypto::Sm2Decrypt(sm2.get(), Bytes(out.begin(), out.begin() + length)), secret);
  // The export comes first, then the environment and the operation.
  const std::vector<std::string> sent = Sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 3], "E0 B4 01 03 02 20 00");
  EXPECT_EQ(sent[sent.size() - 1].substr(0, 23), "E0 2A 86 80 00 00 65 00");

  const struct {
    const char* name;
    unsigned int flags;
    std::size_t key;
  } ciphers[] = {{"SM4-ECB", 0, 16}, {"SM4-CBC", 1, 16}, {"AES-256-ECB", 0x20000, 32}, {"AES-256-CBC", 0x20001, 32}};
  // The long form reads its reply into a buffer of the operation's own: once it is over, the
  // connection's reply is its own buffer again, and empty.
  const unsigned char* ownReply = ins.GetData();
  for (const auto& c : ciphers) {
    SCOPED_TRACE(c.name);
    const Bytes key = Pattern(c.key, 11);
    for (std::size_t n : {16u, 400u}) {
      const Bytes data = Pattern(n, 2);
      length = static_cast<unsigned int>(out.size());
      ASSERT_EQ(0u, ins.Kavro_DevAlgCalc(1, c.flags, key.data(), data.data(), static_cast<unsigned int>(n),
                                         out.data(), &length));
      const Bytes enciphered(out.begin(), out.begin() + length);
      EXPECT_EQ(enciphered, OpensslCipher(c.name, key, data, true)) << n;
      length = static_cast<unsigned int>(out.size());
      ASSERT_EQ(0u, ins.Kavro_DevAlgCalc(2, c.flags, key.data(), enciphered.data(),
                                         static_cast<unsigned int>(n), out.data(), &length));
      EXPECT_EQ(Bytes(out.begin(), out.begin() + length), data) << n;
      if (n > 254) {
        EXPECT_EQ(ins.GetData(), ownReply);
        EXPECT_EQ(ins.GetLength(), 0u);
      }
    }
  }
  // A reply that does not fit the room given: 0xE0110055, nothing written.
  const Bytes data = Pattern(32, 2), key = Pattern(16, 1);
  Bytes small(16, 0xEE);
  length = 16;
  EXPECT_EQ(ThrownCode([&] { ins.Kavro_DevAlgCalc(1, 0, key.data(), data.data(), 32, small.data(), &length); }),
            0xE0110055u);
  EXPECT_EQ(small, Bytes(16, 0xEE));
}

// Verification on the key: a match (0), the block the key recovers, and a signature over
// another hash.
TEST_F(KeySigning, VerificationOnTheKey) {
  Plug("8436");
  PKey rsa = Slot(kRsa2048);
  const Bytes digest = Digest(EVP_sha256(), Pattern(50, 1));
  const auto signature = crypto::SignInput(rsa.get(), digest, EVP_sha256());
  ASSERT_TRUE(signature);
  // The block the key signed: the DigestInfo and the digest.
  const auto block = crypto::RsaRawPublic(rsa.get(), *signature);
  ASSERT_TRUE(block);
  Bytes signedBlock(block->end() - 51, block->end());
  const unsigned int sigLength = static_cast<unsigned int>(signature->size());

  unsigned int length = static_cast<unsigned int>(signedBlock.size());
  EXPECT_EQ(0u, ins.Kavro_RsaVerify(kRsa2048, 0, signature->data(), sigLength, signedBlock.data(), &length));
  std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "E0 22 81 B6 03 02 00 00");
  EXPECT_EQ(sent[1].substr(0, 14), "E0 2A 90 20 33");
  EXPECT_EQ(sent[2].substr(0, 14), "E0 2A 00 A8 00");  // 256 bytes as 00

  Bytes recovered(256);
  length = 256;
  EXPECT_EQ(0u, ins.Kavro_RsaVerify(kRsa2048, 0x10000, signature->data(), sigLength, recovered.data(), &length));
  EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + length), signedBlock);
  sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], ToHex(rnbtest::Concat(rnbtest::Hex("E0 2A 90 20 23"), Bytes(35, 0))));  // recover

  Bytes other = signedBlock;
  other.back() ^= 1;
  length = static_cast<unsigned int>(other.size());
  EXPECT_EQ(ThrownCode([&] { ins.Kavro_RsaVerify(kRsa2048, 0, signature->data(), sigLength, other.data(), &length); }),
            0xE0E09302u);

  // A key that recovers 00 01 FF FF 00 AA BB.
  key->ArmFault("status match=E02A00A8 sw=9302 data=0001FFFF00AABB");
  length = 256;
  EXPECT_EQ(0u, ins.Kavro_RsaVerify(kRsa2048, 0x10000, signature->data(), sigLength, recovered.data(), &length));
  EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + length), Bytes({0xAA, 0xBB}));

  // SM2: r || s over e, compared on the key.
  PKey sm2 = Slot(kSm2);
  Bytes e = crypto::Sm2Digest(sm2.get(), Pattern(20, 4));
  const auto rs = crypto::SignInput(sm2.get(), e);
  ASSERT_TRUE(rs);
  length = 32;
  EXPECT_EQ(0u, ins.Kavro_EccVerify(kSm2, 0, rs->data(), 64, e.data(), &length));
  e[0] ^= 1;
  EXPECT_EQ(ThrownCode([&] { ins.Kavro_EccVerify(kSm2, 0, rs->data(), 64, e.data(), &length); }), 0xE0E06A80u);
}

// "8417" keys: the signature is checked with the exported public key and fetched again when it
// is bad; five bad ones end with SELECT A312 and 0xE011FFFF, and the usage log still records it.
TEST_F(KeySigning, HostCheckOfA8417Key) {
  Plug("8417");
  PKey rsa = Slot(kRsa1024);
  const Bytes digest = Digest(EVP_sha256(), Pattern(50, 1));
  Bytes sig(256);
  const struct {
    const char* fault;
    unsigned int result;
    std::size_t fetches;
  } cases[] = {{nullptr, 0, 1}, {"bad-signature count=2", 0, 3}, {"bad-signature count=5", 0xE011FFFFu, 5}};
  std::size_t logged = rnbtest::UsageRecordsWith("[" + std::string(kSerial) + "]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fetches);
    if (c.fault) key->ArmFault(c.fault);
    unsigned int length = static_cast<unsigned int>(sig.size());
    EXPECT_EQ(c.result, ins.Kavro_RsaSign(&config, kRsa1024, KAVRO_HASH_SHA256, digest.data(), 32, sig.data(), &length));
    const std::vector<std::string> sent = Sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "E0 B4 01 01 02 20 00");
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "E0 2A 9E 9A 00"), static_cast<long>(c.fetches));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "11 11 01 00 00 00 00"), static_cast<long>(c.fetches));
    EXPECT_EQ(sent.back() == "00 A4 00 00 02 A3 12", c.result != 0);
    if (c.result == 0) {
      EXPECT_EQ(length, 128u);
      EXPECT_TRUE(RsaVerifies(rsa.get(), EVP_sha256(), digest, Bytes(sig.begin(), sig.begin() + length)));
    }
    EXPECT_EQ(rnbtest::UsageRecordsWith("[" + std::string(kSerial) + "]"), ++logged);
  }
  // A refused environment returns its status and logs nothing.
  unsigned int length = 256;
  EXPECT_EQ(0xE0E06A88u, ins.Kavro_RsaSign(&config, 7, KAVRO_HASH_SHA256, digest.data(), 32, sig.data(), &length));
  EXPECT_EQ(rnbtest::UsageRecordsWith("[" + std::string(kSerial) + "]"), logged);
}

// What may carry secrets stays out of the token library's trace: the data of a public-key
// encryption (usually a key being wrapped), the cipher's key and data, a decryption's plaintext.
TEST_F(KeySigning, SecretsStayOutOfTheTrace) {
  Plug("8436");
  rnbtest::ClearTokenTrace();
  const Bytes secret(40, 0x3C);
  Bytes out(1040);
  unsigned int length = static_cast<unsigned int>(out.size());
  ASSERT_EQ(0u, ins.Kavro_RsaEncrypt(kRsa2048, secret.data(), 40, out.data(), &length));
  const Bytes cipher(out.begin(), out.begin() + length);
  length = static_cast<unsigned int>(out.size());
  ASSERT_EQ(0u, ins.Kavro_RsaDecrypt(kRsa2048, cipher.data(), 256, out.data(), &length));
  const Bytes key(16, 0x5D);
  length = static_cast<unsigned int>(out.size());
  ASSERT_EQ(0u, ins.Kavro_DevAlgCalc(1, 0, key.data(), secret.data(), 32, out.data(), &length));
  const std::string trace = rnbtest::TokenTrace();
  EXPECT_NE(trace.find("E0 2A 86 80 \n\t(42 bytes withheld)"), std::string::npos) << trace;
  // Four bytes of the secret or of the key in a row: random bytes of the trace (a ciphertext, a
  // challenge) make two of them now and then, never four.
  EXPECT_EQ(trace.find("3C 3C 3C 3C"), std::string::npos);
  EXPECT_EQ(trace.find("5D 5D 5D 5D"), std::string::npos);
}

}  // namespace
