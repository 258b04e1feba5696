// Multi-part encryption and decryption of the object API over the process's cipher engine: the
// host ciphers against OpenSSL over update splits, the operation record's rules, the key's block
// cipher in pieces chained on the host, RSA and SM2. Keys on the key are the stand-in of
// FakeTokenKey; secret keys enter the cache the way only the library can add them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "AlgCipher.h"
#include "FakeTokenKey.h"
#include "NodeFixture.h"
#include "OpensslChecks.h"
#include "P11ObjectList.h"
#include "P11Token.h"
#include "TestPki.h"

namespace {

using rnbtest::Bytes;
using rnbtest::Template;
using Kavro::CK_DEVALG_DATA;

constexpr std::uint64_t kSlot = 1;

// Adds a node to the process's cache as a session object; its handle.
std::uint64_t AddObject(Template t, std::uint64_t slot = kSlot) {
  Kavro::CP11ObjectNodePtr node = rnbtest::FromTemplate(t, slot, 1);
  return Kavro::g_p11ObjectList.Add(node);
}

std::uint64_t AddSecretKey(const Bytes& value, CK_ULONG keyType = CKK_GENERIC_SECRET) {
  Template t;
  t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, keyType).Raw(CKA_VALUE, value);
  return AddObject(t);
}

Bytes Pattern(std::size_t n, unsigned char seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + 7 * i);
  return b;
}

using rnbtest::CodeOf;

// One operation through the exports: updates of the given sizes (the rest in the last), each
// after a size query, then the final after its own size query.
struct Outcome {
  std::uint32_t code = 0;
  Bytes out;
  std::vector<std::uint64_t> updates;  // bytes each update gave
};

Outcome Encrypt(CK_DEVALG_DATA& rec, CK_MECHANISM mechanism, std::uint64_t key, const Bytes& data,
            std::vector<std::size_t> splits) {
  Outcome run;
  run.code = P11_TOKEN_EncryptInit(&rec, &mechanism, key);
  if (run.code != 0) return run;
  rec.ulSlotId = kSlot;
  std::size_t at = 0;
  splits.push_back(data.size());
  for (std::size_t s : splits) {
    const std::size_t n = std::min(s, data.size() - at);
    unsigned char* in = const_cast<unsigned char*>(data.data()) + at;
    std::uint64_t room = 0;
    run.code = P11_TOKEN_EncryptUpdate(&rec, in, n, nullptr, &room);
    if (run.code != 0) return run;
    Bytes out(room + 1);
    run.code = P11_TOKEN_EncryptUpdate(&rec, in, n, out.data(), &room);
    if (run.code != 0) return run;
    run.out.insert(run.out.end(), out.begin(), out.begin() + room);
    run.updates.push_back(room);
    at += n;
    if (at == data.size()) break;
  }
  std::uint64_t room = 0;
  run.code = P11_TOKEN_EncryptFinal(&rec, nullptr, &room);
  if (run.code != 0) return run;
  Bytes out(room + 1);
  run.code = P11_TOKEN_EncryptFinal(&rec, out.data(), &room);
  run.out.insert(run.out.end(), out.begin(), out.begin() + room);
  return run;
}

// Decryption straight on the engine (the object API runs no decryption of its own).
Outcome Decrypt(CK_DEVALG_DATA& rec, CK_MECHANISM mechanism, std::uint64_t key, const Bytes& data,
            std::vector<std::size_t> splits) {
  Kavro::CAlgCipher& engine = Kavro::g_AlgCipher;
  Outcome run;
  run.code = CodeOf([&] { return engine.ALG_DecryptInit(&rec, &mechanism, key); });
  if (run.code != 0) return run;
  rec.ulSlotId = kSlot;
  std::size_t at = 0;
  splits.push_back(data.size());
  for (std::size_t s : splits) {
    const std::size_t n = std::min(s, data.size() - at);
    unsigned char* in = const_cast<unsigned char*>(data.data()) + at;
    Bytes out(n + 512);
    std::uint64_t room = out.size();
    run.code = CodeOf([&] { return engine.ALG_DecryptUpdate(&rec, in, n, out.data(), &room); });
    if (run.code != 0) return run;
    run.out.insert(run.out.end(), out.begin(), out.begin() + room);
    run.updates.push_back(room);
    at += n;
    if (at == data.size()) break;
  }
  Bytes out(512);
  std::uint64_t room = out.size();
  run.code = CodeOf([&] { return engine.ALG_DecrypFinal(&rec, out.data(), &room); });
  run.out.insert(run.out.end(), out.begin(), out.begin() + room);
  return run;
}

// ---- Host ciphers ---------------------------------------------------------------------------

OSSL_LIB_CTX* Legacy() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "default");
    OSSL_PROVIDER_load(c, "legacy");
    return c;
  }();
  return ctx;
}

// OpenSSL's own pass over the whole data.
Bytes Reference(const char* cipherName, const Bytes& key, int rc2Bits, const Bytes& iv,
                const Bytes& data, bool padded) {
  const Bytes out =
      rnbtest::OpensslCipherPass(cipherName, key, iv, data, true, padded, Legacy(), rc2Bits);
  EXPECT_FALSE(out.empty()) << cipherName;
  return out;
}

TEST(ObjectApiCipher, HostCiphersMatchOpenSslOverUpdateSplits) {
  const Bytes value = Pattern(24, 0x31);
  const Bytes iv = Pattern(8, 0x90);
  Kavro::CK_RC2_CBC_PARAMS rc2 = {64, {}};
  std::memcpy(rc2.iv, iv.data(), 8);
  const struct {
    CK_ULONG mechanism;
    std::size_t keyLength;  // bytes of the value the key object holds
    const char* reference;
    std::size_t referenceKey;  // bytes of the value the reference uses
    int rc2Bits;
    bool withIv, rc2Params, padded;
  } rows[] = {
      {CKM_DES_ECB, 8, "DES-ECB", 8, 0, false, false, false},
      {CKM_DES_CBC, 8, "DES-CBC", 8, 0, true, false, false},
      {CKM_DES_CBC_PAD, 8, "DES-CBC", 8, 0, true, false, true},
      {CKM_DES3_ECB, 16, "DES-EDE-ECB", 16, 0, false, false, false},
      {CKM_DES3_ECB, 24, "DES-EDE3-ECB", 24, 0, false, false, false},
      {CKM_DES3_CBC, 16, "DES-EDE-CBC", 16, 0, true, false, false},
      {CKM_DES3_CBC, 24, "DES-EDE3-CBC", 24, 0, true, false, false},
      {CKM_DES3_CBC_PAD, 24, "DES-EDE3-CBC", 24, 0, true, false, true},
      {CKM_RC2_ECB, 16, "RC2-ECB", 16, 128, false, false, false},
      // 64 effective bits: the first 8 bytes of the value.
      {CKM_RC2_CBC, 16, "RC2-CBC", 8, 64, true, true, false},
      {CKM_RC2_CBC_PAD, 16, "RC2-CBC", 8, 64, true, true, true},
      {CKM_RC4, 16, "RC4", 16, 0, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reference + std::string(" key ") + std::to_string(row.keyLength));
    const Bytes key(value.begin(), value.begin() + row.keyLength);
    const std::uint64_t handle = AddSecretKey(key);
    CK_MECHANISM mechanism = {row.mechanism, nullptr, 0};
    if (row.rc2Params) {
      mechanism = {row.mechanism, &rc2, sizeof(rc2)};
    } else if (row.withIv) {
      mechanism = {row.mechanism, const_cast<unsigned char*>(iv.data()), 8};
    }
    // Whole blocks unless the mechanism pads or streams.
    const bool anyLength = row.padded || row.mechanism == CKM_RC4;
    const Bytes data = Pattern(anyLength ? 45 : 48);
    const Bytes expected =
        Reference(row.reference, Bytes(value.begin(), value.begin() + row.referenceKey),
                  row.rc2Bits, row.withIv ? iv : Bytes(), data, row.padded);
    for (const auto& splits : {std::vector<std::size_t>{5, 11}, std::vector<std::size_t>{48},
                               std::vector<std::size_t>{1, 7, 8, 3}}) {
      CK_DEVALG_DATA rec = {};
      const Outcome enc = Encrypt(rec, mechanism, handle, data, splits);
      ASSERT_EQ(enc.code, 0u);
      EXPECT_EQ(enc.out, expected);
      // The record is wiped and finished; a stream cipher's updates give every byte at once.
      EXPECT_EQ(rec.ulFinished, 1u);
      EXPECT_EQ(rec.ulKeyLen, 0u);
      if (row.mechanism == CKM_RC4) {
        EXPECT_EQ(enc.updates[0], std::min(splits[0], data.size()));
      }
      const Outcome dec = Decrypt(rec, mechanism, handle, enc.out, splits);
      ASSERT_EQ(dec.code, 0u);
      EXPECT_EQ(dec.out, data);
    }
  }
}

TEST(ObjectApiCipher, OperationRecordRules) {
  const Bytes iv = Pattern(8, 0x40);
  const std::uint64_t des = AddSecretKey(Pattern(8, 0x11), CKK_DES);
  CK_MECHANISM cbc = {CKM_DES_CBC, const_cast<unsigned char*>(iv.data()), 8};
  CK_MECHANISM cbcPad = {CKM_DES_CBC_PAD, const_cast<unsigned char*>(iv.data()), 8};
  Bytes data = Pattern(19);
  Bytes out(64);

  // Size queries leave the record as it is; too little room changes nothing either.
  CK_DEVALG_DATA rec = {};
  ASSERT_EQ(P11_TOKEN_EncryptInit(&rec, &cbc, des), 0u);
  EXPECT_EQ(rec.ulInitialized, 1u);
  EXPECT_EQ(rec.dwHostSelector, 1u);
  ASSERT_EQ(P11_TOKEN_EncryptUpdate(&rec, data.data(), 3, out.data(), nullptr), P11T_E_INVALID_ARGUMENT);
  std::uint64_t room = 5;
  ASSERT_EQ(P11_TOKEN_EncryptUpdate(&rec, data.data(), 3, out.data(), &room), 0u);
  EXPECT_EQ(room, 0u);
  CK_DEVALG_DATA before = rec;
  room = 0;
  EXPECT_EQ(P11_TOKEN_EncryptUpdate(&rec, data.data(), 13, nullptr, &room), 0u);
  EXPECT_EQ(room, 16u);
  room = 8;
  EXPECT_EQ(P11_TOKEN_EncryptUpdate(&rec, data.data(), 13, out.data(), &room),
            P11T_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(P11_TOKEN_EncryptFinal(&rec, nullptr, &room), 0u);
  EXPECT_EQ(room, 3u);
  EXPECT_EQ(std::memcmp(&before, &rec, sizeof(rec)), 0);
  // Three bytes pending at the final of an unpadded cipher: the operation is over.
  room = out.size();
  EXPECT_EQ(P11_TOKEN_EncryptFinal(&rec, out.data(), &room), P11T_E_FUNCTION_FAILED);
  EXPECT_EQ(rec.ulInitialized, 0u);
  EXPECT_EQ(rec.pHostContext, nullptr);
  EXPECT_EQ(P11_TOKEN_EncryptUpdate(&rec, data.data(), 8, out.data(), &room),
            P11T_E_NOT_INITIALIZED);

  // The padded sibling gives one block for the same three bytes; no update after the final.
  ASSERT_EQ(P11_TOKEN_EncryptInit(&rec, &cbcPad, des), 0u);
  room = out.size();
  ASSERT_EQ(P11_TOKEN_EncryptUpdate(&rec, data.data(), 3, out.data(), &room), 0u);
  room = out.size();
  ASSERT_EQ(P11_TOKEN_EncryptFinal(&rec, out.data(), &room), 0u);
  EXPECT_EQ(room, 8u);
  EXPECT_EQ(P11_TOKEN_EncryptUpdate(&rec, data.data(), 8, out.data(), &room),
            P11T_E_NOT_INITIALIZED);

  // Refusals at initialisation; a decryption update on a record that runs nothing.
  CK_MECHANISM unknown = {CKM_AES_CBC, nullptr, 0};
  EXPECT_EQ(P11_TOKEN_EncryptInit(&rec, &unknown, des), P11T_E_MECHANISM_INVALID);
  EXPECT_EQ(P11_TOKEN_EncryptInit(&rec, &cbc, 0x7777), P11T_E_FUNCTION_FAILED);
  EXPECT_EQ(P11_TOKEN_EncryptInit(nullptr, &cbc, des), P11T_E_INVALID_ARGUMENT);
  // RC2's effective bits choose how much of the value keys the cipher: never more than it has.
  for (CK_ULONG bits : {CK_ULONG{72}, CK_ULONG{1032}, ~CK_ULONG{0}}) {
    Kavro::CK_RC2_CBC_PARAMS rc2 = {bits, {}};
    CK_MECHANISM m = {CKM_RC2_CBC, &rc2, sizeof(rc2)};
    EXPECT_EQ(P11_TOKEN_EncryptInit(&rec, &m, des), CKR_MECHANISM_PARAM_INVALID) << bits;
    EXPECT_EQ(rec.ulInitialized, 0u);
  }
  Template noValue;
  noValue.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES);
  EXPECT_EQ(P11_TOKEN_EncryptInit(&rec, &cbc, AddObject(noValue)), P11T_E_ATTRIBUTE_ABSENT);
  CK_DEVALG_DATA idle = {};
  room = out.size();
  EXPECT_EQ(CodeOf([&] {
              return Kavro::g_AlgCipher.ALG_DecryptUpdate(&idle, data.data(), 8, out.data(), &room);
            }),
            0x91u);
  // The object API's own decryption steps are not offered.
  EXPECT_EQ(P11_TOKEN_Decrypt(&rec, data.data(), 8, out.data()), P11T_E_NOT_SUPPORTED);
  EXPECT_EQ(P11_TOKEN_DecryptUpdate(&rec, data.data(), 8, out.data(), &room), P11T_E_NOT_SUPPORTED);
  EXPECT_EQ(P11_TOKEN_DecryptFinal(&rec, out.data(), &room), P11T_E_NOT_SUPPORTED);
}

TEST(ObjectApiCipher, PaddingHelpers) {
  unsigned char block[32] = {};
  EXPECT_TRUE(Kavro::AddPKCSPadding(block + 5, 16, 5, 16));
  EXPECT_EQ(block[5], 11);
  EXPECT_EQ(block[15], 11);
  EXPECT_TRUE(Kavro::AddPKCSPadding(block + 16, 16, 16, 32));
  EXPECT_EQ(block[16], 16);
  EXPECT_EQ(block[31], 16);
  EXPECT_FALSE(Kavro::AddPKCSPadding(block, 16, 16, 16));  // no room for the whole block
  EXPECT_FALSE(Kavro::AddPKCSPadding(nullptr, 16, 0, 16));
  std::uint64_t n = 0;
  EXPECT_TRUE(Kavro::RemovePKCSPadding(block, 16, 32, &n));
  EXPECT_EQ(n, 16u);
  block[31] = 0;
  EXPECT_FALSE(Kavro::RemovePKCSPadding(block, 16, 32, &n));
  block[31] = 17;
  EXPECT_FALSE(Kavro::RemovePKCSPadding(block, 16, 32, &n));
  EXPECT_FALSE(Kavro::RemovePKCSPadding(block, 16, 8, &n));
}

// ---- The key's block cipher -----------------------------------------------------------------

class ObjectApiKeyCipher : public ::testing::Test {
 protected:
  void SetUp() override { fakekey::Reset(TestPki::RsaKey(2048)); }

  static std::vector<std::size_t> PieceSizes() {
    std::vector<std::size_t> sizes;
    for (const fakekey::Call& c : fakekey::Fake().calls) sizes.push_back(c.in.size());
    return sizes;
  }
  // One CBC (or ECB) pass of the fake key's cipher over the whole data with the IV.
  static Bytes OnePass(CK_ULONG mechanism, const Bytes& key, const Bytes& iv, const Bytes& data,
                       bool encrypt = true) {
    const bool cbc = (mechanism & 1) != 0;
    if (!cbc) return fakekey::KeyCipher(static_cast<std::uint32_t>(mechanism), encrypt, key, data);
    const EVP_CIPHER* cipher = (mechanism & 0x20000) != 0 ? EVP_aes_256_cbc() : EVP_sm4_cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
  }
};

TEST_F(ObjectApiKeyCipher, PiecesOfAtMost400BytesChainedOnTheHost) {
  const Bytes value = Pattern(40, 0x21);
  const Bytes key16(value.begin(), value.begin() + 16);
  const std::uint64_t handle = AddSecretKey(value);
  Bytes iv = Pattern(16, 0x70);
  CK_MECHANISM cbc = {CKM_KAVRO_KEY16_CBC, iv.data(), 16};
  const Bytes data = Pattern(1000);

  CK_DEVALG_DATA rec = {};
  std::uint32_t code = 0;
  Bytes out = rnbtest::EncryptOneUpdate(rec, cbc, handle, 3, data, &code);
  ASSERT_EQ(code, 0u);
  EXPECT_EQ(out.size(), 992u);
  EXPECT_EQ(rec.ulPendingLen, 8u);
  EXPECT_EQ(PieceSizes(), (std::vector<std::size_t>{400, 400, 192}));
  for (const fakekey::Call& c : fakekey::Fake().calls) {
    EXPECT_EQ(c.slot, 3u);
    EXPECT_EQ(c.flags, 1u);  // encryption
    EXPECT_EQ(c.alg, CKM_KAVRO_KEY16_CBC);
    EXPECT_EQ(c.key, key16);
  }
  EXPECT_EQ(out, OnePass(CKM_KAVRO_KEY16_CBC, key16, iv, Bytes(data.begin(), data.begin() + 992)));
  // The 8 pending bytes go to the key as a short piece, which the key refuses: the operation ends.
  std::uint64_t room = 64;
  Bytes tail(64);
  EXPECT_EQ(P11_TOKEN_EncryptFinal(&rec, tail.data(), &room), P11T_E_FUNCTION_FAILED);
  EXPECT_EQ(rec.ulInitialized, 0u);
  EXPECT_EQ(rec.ulPendingLen, 0u);

  // Updates of 5 and 11 bytes give 0 and 16; the unpadded final gives nothing. Without a
  // parameter the chaining starts from zero.
  CK_MECHANISM noIv = {CKM_KAVRO_KEY16_CBC, nullptr, 0};
  const Outcome run = Encrypt(rec, noIv, handle, Pattern(16), {5, 11});
  ASSERT_EQ(run.code, 0u);
  EXPECT_EQ(run.updates, (std::vector<std::uint64_t>{0, 16}));
  EXPECT_EQ(run.out, OnePass(CKM_KAVRO_KEY16_CBC, key16, Bytes(16), Pattern(16)));

  // A piece answered with another length stops the operation instead of looping.
  fakekey::Fake().shortPieces = true;
  rnbtest::EncryptOneUpdate(rec, cbc, handle, 3, Bytes(data.begin(), data.begin() + 64), &code);
  EXPECT_EQ(code, P11T_E_FUNCTION_FAILED);
  EXPECT_EQ(rec.ulPendingLen, 0u);
}

TEST_F(ObjectApiKeyCipher, PaddingAndDecryptionOnTheKey) {
  const Bytes value = Pattern(32, 0x55);
  const std::uint64_t handle = AddSecretKey(value);
  Bytes iv = Pattern(16, 0x03);
  const struct {
    CK_ULONG mechanism;
    std::size_t keyLength;
  } rows[] = {{CKM_KAVRO_KEY16_CBC_PAD, 16}, {CKM_KAVRO_KEY16_ECB_PAD, 16},
              {CKM_KAVRO_KEY32_CBC_PAD, 32}, {CKM_KAVRO_KEY32_ECB_PAD, 32}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mechanism);
    const Bytes key(value.begin(), value.begin() + row.keyLength);
    CK_MECHANISM m = {row.mechanism, iv.data(), 16};
    for (std::size_t length : {32u, 37u}) {
      fakekey::Reset(TestPki::RsaKey(2048));
      const Bytes data = Pattern(length);
      CK_DEVALG_DATA rec = {};
      const Outcome enc = Encrypt(rec, m, handle, data, {length});
      ASSERT_EQ(enc.code, 0u);
      ASSERT_EQ(enc.out.size(), 48u);
      for (const fakekey::Call& c : fakekey::Fake().calls) EXPECT_EQ(c.key, key);
      // Aligned data gets a whole block of 0x10; 5 pending bytes eleven bytes of 0x0B.
      Bytes plain = OnePass(row.mechanism, key, iv, enc.out, false);
      Bytes padded = data;
      padded.insert(padded.end(), 48 - length, static_cast<unsigned char>(48 - length));
      EXPECT_EQ(plain, padded);
      // Decryption in one update holds the last block back for the final, which unpads it.
      const Outcome dec = Decrypt(rec, m, handle, enc.out, {48});
      ASSERT_EQ(dec.code, 0u);
      EXPECT_EQ(dec.updates, (std::vector<std::uint64_t>{32}));
      EXPECT_EQ(dec.out, data);
    }
  }
}

// ---- RSA and SM2 ----------------------------------------------------------------------------

Bytes RsaDecryptWith(EVP_PKEY* key, const Bytes& in) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::size_t n = 512;
  Bytes out(n);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  if (EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size()) != 1) n = 0;
  EVP_PKEY_CTX_free(ctx);
  out.resize(n);
  return out;
}

TEST_F(ObjectApiKeyCipher, RsaOnTheHostOrOnTheKeyAndSm2OnTheKey) {
  EVP_PKEY* rsa = TestPki::RsaKey(2048);
  Template pub;
  pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA)
      .Raw(CKA_MODULUS, fakekey::Component(rsa, "n")).Raw(CKA_PUBLIC_EXPONENT, fakekey::Component(rsa, "e"));
  const std::uint64_t software = AddObject(pub);
  Template onKey = pub;
  onKey.Byte(CKA_KAVRO_KEYPAIR_ID, 2);
  const std::uint64_t keyPair = AddObject(onKey);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  const Bytes data = Pattern(100);

  // Key-pair id 0: PKCS#1 v1.5 on the host with the key's "ME 3" blob; the key is not asked.
  CK_DEVALG_DATA rec = {};
  Outcome run = Encrypt(rec, pkcs, software, data, {100});
  ASSERT_EQ(run.code, 0u);
  EXPECT_EQ(run.updates, (std::vector<std::uint64_t>{256}));
  EXPECT_EQ(RsaDecryptWith(rsa, run.out), data);
  EXPECT_TRUE(fakekey::Fake().calls.empty());
  EXPECT_EQ(rec.pSoftKey, nullptr);
  // With a key-pair id the key encrypts; decryption runs there too.
  run = Encrypt(rec, pkcs, keyPair, data, {100});
  ASSERT_EQ(run.code, 0u);
  ASSERT_EQ(fakekey::Fake().calls.size(), 1u);
  EXPECT_EQ(fakekey::Fake().calls[0].function, "RsaEncrypt");
  EXPECT_EQ(fakekey::Fake().calls[0].keyPairId, 2u);
  EXPECT_EQ(RsaDecryptWith(rsa, run.out), data);
  Outcome dec = Decrypt(rec, pkcs, keyPair, run.out, {256});
  ASSERT_EQ(dec.code, 0u);
  EXPECT_EQ(dec.out, data);
  // A software key decrypts nothing: without its private exponent it cannot even be set up.
  EXPECT_EQ(CodeOf([&] { return Kavro::g_AlgCipher.ALG_DecryptInit(&rec, &pkcs, software); }),
            0x82u);
  EXPECT_EQ(rec.ulInitialized, 0u);
  Template priv = pub;
  priv.Raw(CKA_PRIVATE_EXPONENT, fakekey::Component(rsa, "d"));
  dec = Decrypt(rec, pkcs, AddObject(priv), run.out, {256});
  EXPECT_EQ(dec.code, P11T_E_NOT_SUPPORTED);

  // SM2: 40 bytes in pieces of 16, 16 and 8, whose cipher texts sit at 0, 113 and 226.
  Template sm2;
  sm2.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_EC).Byte(CKA_KAVRO_KEYPAIR_ID, 4);
  const std::uint64_t sm2Key = AddObject(sm2);
  CK_MECHANISM sm2Mechanism = {CKM_ECDSA, nullptr, 0};
  fakekey::Reset(rsa);
  ASSERT_EQ(P11_TOKEN_EncryptInit(&rec, &sm2Mechanism, sm2Key), 0u);
  rec.ulSlotId = kSlot;
  std::uint64_t room = 0;
  Bytes in = Pattern(40);
  ASSERT_EQ(P11_TOKEN_EncryptUpdate(&rec, in.data(), 40, nullptr, &room), 0u);
  EXPECT_EQ(room, 3u * 113);
  Bytes out(room);
  fakekey::Fake().firstOut = out.data();
  room = 3 * 113 - 1;
  EXPECT_EQ(P11_TOKEN_EncryptUpdate(&rec, in.data(), 40, out.data(), &room), P11T_E_BUFFER_TOO_SMALL);
  EXPECT_TRUE(fakekey::Fake().calls.empty());
  room = out.size();
  ASSERT_EQ(P11_TOKEN_EncryptUpdate(&rec, in.data(), 40, out.data(), &room), 0u);
  EXPECT_EQ(room, 113u + 113 + 105);
  ASSERT_EQ(fakekey::Fake().calls.size(), 3u);
  const std::size_t offsets[] = {0, 113, 226}, sizes[] = {16, 16, 8};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fakekey::Fake().calls[i].outOffset, offsets[i]);
    EXPECT_EQ(fakekey::Fake().calls[i].in.size(), sizes[i]);
    EXPECT_EQ(fakekey::Fake().calls[i].keyPairId, 4u);
  }
  room = 0;
  ASSERT_EQ(P11_TOKEN_EncryptFinal(&rec, out.data(), &room), 0u);
  EXPECT_EQ(room, 0u);
  out.resize(113 + 113 + 105);
  dec = Decrypt(rec, sm2Mechanism, sm2Key, out, {out.size()});
  ASSERT_EQ(dec.code, 0u);
  EXPECT_EQ(dec.out, in);
}

}  // namespace
