// The cipher engine against the installed ZizeWatch with simulated keys: the key's block cipher
// fed in pieces of at most 400 bytes and chained on the host, RSA and SM2 with the key's own key
// pairs. What the key received is read from its command log; OpenSSL checks every cipher text.
// Keys enter the process's cache the way only the library can add them (the object cache is
// linked into this test).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "AlgCipher.h"
#include "NodeFixture.h"
#include "OpensslChecks.h"
#include "P11ObjectList.h"
#include "P11Token.h"
#include "SlotPairs.h"
#include "TokenApiDaemon.h"
#include "crypto.h"

namespace {

using Kavro::CK_DEVALG_DATA;
using rnbtest::Bytes;
using rnbtest::Pattern;
using rnbtest::Template;
namespace crypto = simkey::crypto;

using rnbtest::CodeOf;

// OpenSSL's pass over the whole data with an IV (none for ECB), padded or not.
Bytes Reference(const char* name, const Bytes& key, const Bytes& iv, const Bytes& data,
                bool padded) {
  return rnbtest::OpensslCipherPass(name, key, iv, data, true, padded);
}

class ObjectKeyCipher : public rnbtest::TokenApiDaemonTest {
 protected:
  void TearDown() override {
    Kavro::g_p11ObjectList.CleanCache(0, 3);
    rnbtest::TokenApiDaemonTest::TearDown();
  }
  // An object of the key in the slot, as the cache takes one in (the key checked first).
  std::uint64_t AddObject(Template t, std::uint32_t slot) {
    Kavro::g_p11ObjectList.CheckKey(slot);
    return Kavro::g_p11ObjectList.Add(rnbtest::FromTemplate(t, slot, 1));
  }
  // The commands the key got that begin with the given bytes (hex), as bytes.
  std::vector<Bytes> Commands(const std::string& name, const std::string& prefix) {
    std::vector<Bytes> out;
    for (const std::string& c : rnbtest::KeyCommands(host, name))
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(simkey::FromHex(c));
    return out;
  }
  // Data bytes of each block-cipher command (00 8A): its body without the key value.
  std::vector<std::size_t> Pieces(const std::string& name, std::size_t keyLength) {
    std::vector<std::size_t> sizes;
    for (const Bytes& c : Commands(name, "008A")) {
      const std::size_t body = c[4] != 0 ? c[4] : (std::size_t{c[5]} << 8) | c[6];
      sizes.push_back(body - keyLength);
    }
    return sizes;
  }
  // Updates of the given sizes through the exports, then the final; what they gave.
  std::uint32_t Encrypt(CK_DEVALG_DATA& rec, CK_MECHANISM m, std::uint64_t key,
                        std::uint32_t slot, const Bytes& data, std::vector<std::size_t> splits,
                        Bytes* out) {
    std::uint32_t r = P11_TOKEN_EncryptInit(&rec, &m, key);
    if (r != 0) return r;
    rec.ulSlotId = slot;
    std::size_t at = 0;
    for (std::size_t s : splits) {
      Bytes piece(s + 512);  // room for an RSA block or SM2 pieces
      std::uint64_t room = piece.size();
      r = P11_TOKEN_EncryptUpdate(&rec, const_cast<unsigned char*>(data.data()) + at, s,
                                  piece.data(), &room);
      if (r != 0) return r;
      out->insert(out->end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(room));
      at += s;
    }
    Bytes tail(32);
    std::uint64_t room = tail.size();
    r = P11_TOKEN_EncryptFinal(&rec, tail.data(), &room);
    out->insert(out->end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(room));
    return r;
  }
  // One decryption straight on the engine (the object API runs none of its own).
  std::uint32_t Decrypt(CK_DEVALG_DATA& rec, CK_MECHANISM m, std::uint64_t key,
                        std::uint32_t slot, Bytes in, Bytes* out,
                        std::vector<std::uint64_t>* updates = nullptr) {
    Kavro::CAlgCipher& engine = Kavro::g_AlgCipher;
    std::uint32_t r = CodeOf([&] { return engine.ALG_DecryptInit(&rec, &m, key); });
    if (r != 0) return r;
    rec.ulSlotId = slot;
    Bytes plain(in.size() + 512);
    std::uint64_t room = plain.size();
    r = CodeOf([&] { return engine.ALG_DecryptUpdate(&rec, in.data(), in.size(), plain.data(), &room); });
    if (r != 0) return r;
    if (updates != nullptr) updates->push_back(room);
    out->assign(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(room));
    Bytes tail(32);
    room = tail.size();
    r = CodeOf([&] { return engine.ALG_DecrypFinal(&rec, tail.data(), &room); });
    out->insert(out->end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(room));
    return r;
  }
};

// 1000 bytes in one update: three pieces of 400, 400 and 192 bytes on the key, 8 pending, and one
// CBC pass over the 992 bytes with the operation's IV (the key runs each piece from a zero IV).
// The 8 bytes left at an unpadded final are refused by the key: the operation is over.
TEST_F(ObjectKeyCipher, KeyBlockCipherInPiecesChainedOnTheHost) {
  const std::uint32_t slot = Plug("k");
  const Bytes value = Pattern(32, 0x21);
  const Bytes key16(value.begin(), value.begin() + 16);
  Template secret;
  secret.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
      .Raw(CKA_VALUE, value);
  const std::uint64_t handle = AddObject(secret, slot);
  Bytes iv = Pattern(16, 0x70);
  const Bytes data = Pattern(1000, 0x05);

  host.ClearLog("k");
  CK_DEVALG_DATA rec = {};
  std::uint32_t code = 0;
  const Bytes out = rnbtest::EncryptOneUpdate(rec, {CKM_KAVRO_KEY16_CBC, iv.data(), 16}, handle,
                                              slot, data, &code);
  ASSERT_EQ(code, 0u);
  ASSERT_EQ(out.size(), 992u);
  EXPECT_EQ(rec.ulPendingLen, 8u);
  EXPECT_EQ(Pieces("k", 16), (std::vector<std::size_t>{400, 400, 192}));
  EXPECT_EQ(out, Reference("SM4-CBC", key16, iv, Bytes(data.begin(), data.begin() + 992), false));
  std::uint64_t room = 64;
  Bytes tail(64);
  EXPECT_EQ(P11_TOKEN_EncryptFinal(&rec, tail.data(), &room), P11T_E_FUNCTION_FAILED);
  EXPECT_EQ(rec.ulInitialized, 0u);
  EXPECT_EQ(rec.ulPendingLen, 0u);

  // The padded 32-byte-key sibling over updates of 5 and 32 bytes: the PKCS#7 padding made on
  // the host, one AES-256 CBC pass; decrypted on the key, the last block held for the final.
  const Bytes short37 = Pattern(37, 0x44);
  CK_MECHANISM pad = {CKM_KAVRO_KEY32_CBC_PAD, iv.data(), 16};
  Bytes enc;
  ASSERT_EQ(Encrypt(rec, pad, handle, slot, short37, {5, 32}, &enc), 0u);
  EXPECT_EQ(enc, Reference("AES-256-CBC", value, iv, short37, true));
  Bytes dec;
  std::vector<std::uint64_t> updates;
  ASSERT_EQ(Decrypt(rec, pad, handle, slot, enc, &dec, &updates), 0u);
  EXPECT_EQ(updates, (std::vector<std::uint64_t>{32}));
  EXPECT_EQ(dec, short37);

  // ECB: each block on its own.
  const Bytes blocks = Pattern(48, 0x19);
  CK_MECHANISM ecb = {CKM_KAVRO_KEY16_ECB, nullptr, 0};
  enc.clear();
  ASSERT_EQ(Encrypt(rec, ecb, handle, slot, blocks, {48}, &enc), 0u);
  EXPECT_EQ(enc, Reference("SM4-ECB", key16, {}, blocks, false));
}

// RSA with a key pair on the key: PKCS#1 v1.5 that OpenSSL decrypts with the key pair, decrypted
// on the key again. SM2: 40 bytes in three encryptions of 16, 16 and 8 bytes whose cipher texts
// sit at 0, 113 and 226, each one that OpenSSL decrypts with the key pair.
TEST_F(ObjectKeyCipher, RsaAndSm2WithTheKeysKeyPairs) {
  const std::uint32_t slot = PlugPrepared("k", {}, rnbtest::WriteSlotPairs);
  const rnbtest::PKey rsa = rnbtest::SlotPair(Dir("k"), rnbtest::kRsaPairId);
  const rnbtest::PKey sm2 = rnbtest::SlotPair(Dir("k"), rnbtest::kSm2PairId);
  Template rsaKey;
  rsaKey.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA)
      .Raw(CKA_MODULUS, crypto::RsaModulus(rsa.get()))
      .Byte(CKA_KAVRO_KEYPAIR_ID, rnbtest::kRsaPairId);
  const std::uint64_t rsaHandle = AddObject(rsaKey, slot);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  const Bytes secret = Pattern(100, 0x33);

  host.ClearLog("k");
  CK_DEVALG_DATA rec = {};
  Bytes enc;
  ASSERT_EQ(Encrypt(rec, pkcs, rsaHandle, slot, secret, {100}, &enc), 0u);
  ASSERT_EQ(enc.size(), 256u);
  EXPECT_EQ(Commands("k", "E02281B803").size(), 1u) << "encrypted on the key";
  EXPECT_EQ(crypto::RsaDecryptPkcs1(rsa.get(), enc), secret);
  Bytes dec;
  ASSERT_EQ(Decrypt(rec, pkcs, rsaHandle, slot, enc, &dec), 0u);
  EXPECT_EQ(dec, secret);

  Template sm2Key;
  sm2Key.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_EC)
      .Byte(CKA_KAVRO_KEYPAIR_ID, rnbtest::kSm2PairId);
  const std::uint64_t sm2Handle = AddObject(sm2Key, slot);
  CK_MECHANISM sm2Mechanism = {CKM_ECDSA, nullptr, 0};
  const Bytes plain = Pattern(40, 0x61);
  host.ClearLog("k");
  ASSERT_EQ(P11_TOKEN_EncryptInit(&rec, &sm2Mechanism, sm2Handle), 0u);
  rec.ulSlotId = slot;
  std::uint64_t room = 0;
  ASSERT_EQ(P11_TOKEN_EncryptUpdate(&rec, const_cast<unsigned char*>(plain.data()), 40, nullptr,
                                    &room),
            0u);
  ASSERT_EQ(room, 3u * 113);
  Bytes out(room);
  ASSERT_EQ(P11_TOKEN_EncryptUpdate(&rec, const_cast<unsigned char*>(plain.data()), 40,
                                    out.data(), &room),
            0u);
  ASSERT_EQ(room, 113u + 113 + 105);
  EXPECT_EQ(Commands("k", "E02A8680").size(), 3u) << "one encryption a piece";
  const std::size_t at[] = {0, 113, 226}, length[] = {113, 113, 105}, from[] = {0, 16, 32};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Bytes piece(out.begin() + static_cast<std::ptrdiff_t>(at[i]),
                      out.begin() + static_cast<std::ptrdiff_t>(at[i] + length[i]));
    EXPECT_EQ(crypto::Sm2Decrypt(sm2.get(), piece),
              Bytes(plain.begin() + static_cast<std::ptrdiff_t>(from[i]),
                    plain.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(from[i] + 16, 40))));
  }
  room = 0;
  ASSERT_EQ(P11_TOKEN_EncryptFinal(&rec, out.data(), &room), 0u);
  out.resize(113 + 113 + 105);
  dec.clear();
  ASSERT_EQ(Decrypt(rec, sm2Mechanism, sm2Handle, slot, out, &dec), 0u);
  EXPECT_EQ(dec, plain);
}

}  // namespace
