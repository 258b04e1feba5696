// The key's bank signing (E0 22 41 E6, E0 2A EE 9A): both forms signed with the slot's key and
// checked by OpenSSL, the text on the display, the fetch only after the button, bad signatures
// on demand.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "KavroOssl.h"
#include "key_fixture.h"

namespace {

using simkey::Bytes;
using simkey::FromHex;
using simkey::Hex;

const Bytes kPoll = FromHex("FD00000000");
const Bytes kFetch = FromHex("E02AEE9A00");
// "00" item head and a text with hanzi and digits, in GB18030: "转账 100 元".
const Bytes kText = [] {
  Bytes t = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1', '2'};
  const Bytes body = FromHex("D7AAD5CB20313030D4AA");  // 转账 100 元
  t.insert(t.end(), body.begin(), body.end());
  return t;
}();
const char* const kTextUtf8 = "000000000000000012\xE8\xBD\xAC\xE8\xB4\xA6 100\xE5\x85\x83";

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKey Generate(const char* type, unsigned bits) {
  EVP_PKEY* key = bits ? EVP_RSA_gen(bits) : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  return PKey(key, EVP_PKEY_free);
}

// Puts the key into slot 1 of the key directory (keypairs/01.pem).
void StoreSlot1(const std::string& dir, EVP_PKEY* key) {
  std::filesystem::create_directories(dir + "/keypairs");
  FILE* f = std::fopen((dir + "/keypairs/01.pem").c_str(), "w");
  ASSERT_TRUE(f);
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

using simkey::test::Data;
Bytes Sw(const Bytes& reply) { return Bytes(reply.end() - 2, reply.end()); }

Bytes OsslDigest(const EVP_MD* md, const Bytes& m) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

Bytes Recover(EVP_PKEY* key, const Bytes& signature) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY_verify_recover_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  Bytes out(512);
  std::size_t n = out.size();
  if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &n, signature.data(), signature.size()) <= 0)
    return {};
  out.resize(n);
  return out;
}

// Whether sig signs data with md (RSA PKCS #1 v1.5), or with an SM2 key is r || s over e.
bool Verifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, const Bytes& sig) {
  if (EVP_PKEY_is_a(key, "SM2")) {
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_verify_init(ctx);
    const Bytes e = OsslDigest(EVP_sm3(), data);
    const bool ok = EVP_PKEY_verify(ctx, der, static_cast<std::size_t>(n), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key);
  const bool ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The digest form: E0 22 41 E6 Lc 01 h 00 digest text (Lc 00 HH LL from 256 on).
Bytes DigestForm(std::uint8_t hashId, const Bytes& digest, const Bytes& text) {
  Bytes body = {0x01, hashId, 0x00};
  body.insert(body.end(), digest.begin(), digest.end());
  body.insert(body.end(), text.begin(), text.end());
  Bytes c = FromHex("E02241E6");
  if (body.size() < 256) {
    c.push_back(static_cast<std::uint8_t>(body.size()));
  } else {
    c.push_back(0);
    simkey::PutBe16(c, static_cast<unsigned>(body.size()));
  }
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

// The block-hash form over message = head || text: the state after the whole blocks of head
// (made by the host's Ossl_DigestUpdateEx), the rest of head as the tail.
Bytes StateForm(std::uint8_t hashByte, int hashType, std::size_t block, const Bytes& head,
                const Bytes& text) {
  const std::size_t hashed = head.size() / block * block;
  void* ctx = nullptr;
  Ossl_DigestInit(&ctx, hashType);
  unsigned char state[64];
  unsigned int stateLength = 0;
  Ossl_DigestUpdateEx(ctx, head.data(), static_cast<unsigned>(hashed), state, &stateLength);
  Ossl_DigestFinal(ctx, nullptr, nullptr);
  Bytes body = {0x01, hashByte, 0x00, 0, 0, 0, 0, static_cast<std::uint8_t>(head.size() - hashed)};
  body[3] = static_cast<std::uint8_t>(hashed >> 24);
  body[4] = static_cast<std::uint8_t>(hashed >> 16);
  body[5] = static_cast<std::uint8_t>(hashed >> 8);
  body[6] = static_cast<std::uint8_t>(hashed);
  body.insert(body.end(), state, state + stateLength);
  body.insert(body.end(), head.begin() + static_cast<std::ptrdiff_t>(hashed), head.end());
  body.insert(body.end(), text.begin(), text.end());
  Bytes c = FromHex("E02241E600");
  simkey::PutBe16(c, static_cast<unsigned>(body.size()));
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

class BankSign : public simkey::test::KeyFixture {
 protected:
  void Open(const std::string& model, EVP_PKEY* slotKey) {
    std::filesystem::remove_all(dir_);
    key = Make({{"model", model}});
    StoreSlot1(dir_, slotKey);
  }
  // Sends the signing command, checks the 9001, confirms with one poll and fetches.
  Bytes SignAndFetch(const Bytes& command) {
    EXPECT_EQ(Hex(Sw(key->Execute(command))), "9001");
    EXPECT_EQ(Hex(key->Execute(kFetch)), "6985") << "no signature before the button";
    EXPECT_EQ(Hex(key->Execute(kPoll)), "9000");
    const Bytes reply = key->Execute(kFetch);
    EXPECT_EQ(Hex(Sw(reply)), "9000");
    return Data(reply);
  }
  std::unique_ptr<simkey::Key> key;
};

TEST_F(BankSign, DigestFormSignsTheDoublePrefixBlock) {
  PKey rsa = Generate("RSA", 2048);
  Open("8417", rsa.get());
  struct Row {
    std::uint8_t id;
    const EVP_MD* (*md)();
    const char* prefix;
  } rows[] = {
      {0, EVP_sha1, "3039300906052B0E03021A0500302C0414"},
      {1, EVP_md5, "3034300C06082A864886F70D020505003024" "0410"},
      {2, EVP_sha256, "3055300D0609608648016503040201050030440420"},
      {3, EVP_sha384, "3075300D0609608648016503040202050030640430"},
      {4, EVP_sha512, "3095300D0609608648016503040203050030840440"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.id));
    const Bytes digest = OsslDigest(row.md(), FromHex("0102030405"));
    const Bytes signature = SignAndFetch(DigestForm(row.id, digest, kText));
    Bytes expected = FromHex(row.prefix);
    expected.insert(expected.end(), digest.begin(), digest.end());
    expected.push_back(0x04);
    expected.push_back(static_cast<std::uint8_t>(digest.size()));
    const Bytes own = OsslDigest(row.md(), kText);
    expected.insert(expected.end(), own.begin(), own.end());
    EXPECT_EQ(Hex(Recover(rsa.get(), signature)), Hex(expected));
    EXPECT_EQ(Data(key->Execute(kFetch)), signature) << "the same signature on every fetch";
  }
  // A long text takes the 3-byte length.
  Bytes longText = kText;
  longText.resize(1000, '7');
  const Bytes digest(32, 0xAB);
  EXPECT_FALSE(Recover(rsa.get(), SignAndFetch(DigestForm(2, digest, longText))).empty());
}

TEST_F(BankSign, BlockHashFormResumesTheHostsState) {
  const Bytes head(300, 0x5C);
  Bytes whole = head;
  whole.insert(whole.end(), kText.begin(), kText.end());
  PKey rsa = Generate("RSA", 2048);
  Open("8436", rsa.get());
  struct Row {
    std::uint8_t hashByte;
    int hashType;
    std::size_t block;
    const EVP_MD* (*md)();
  } rows[] = {{0x22, OSSL_HASH_SHA256, 64, EVP_sha256},
              {0x24, OSSL_HASH_SHA512, 128, EVP_sha512},
              {0x23, OSSL_HASH_SHA384, 128, EVP_sha384},
              {0x21, OSSL_HASH_MD5, 64, EVP_md5},
              {0x20, OSSL_HASH_SHA1, 64, EVP_sha1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.hashByte));
    const Bytes signature = SignAndFetch(StateForm(row.hashByte, row.hashType, row.block, head, kText));
    EXPECT_TRUE(Verifies(rsa.get(), row.md(), whole, signature));
  }
  PKey sm2 = Generate("SM2", 0);
  StoreSlot1(dir_, sm2.get());
  const Bytes signature = SignAndFetch(StateForm(0x06, OSSL_HASH_SM3, 64, head, kText));
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(Verifies(sm2.get(), nullptr, whole, signature));
  // A tail of a whole block or more, or a count that is not whole blocks: refused.
  Bytes bad = StateForm(0x06, OSSL_HASH_SM3, 64, head, kText);
  bad[7 + 7] = 64;
  EXPECT_EQ(Hex(Sw(key->Execute(bad))), "6A80");
  bad = StateForm(0x06, OSSL_HASH_SM3, 64, head, kText);
  bad[7 + 6] ^= 0x01;
  EXPECT_EQ(Hex(Sw(key->Execute(bad))), "6A80");
}

TEST_F(BankSign, DisplayShowsTheTextInBothCodes) {
  PKey rsa = Generate("RSA", 1024);
  Open("8417", rsa.get());
  for (const char* code : {"0", "1"}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(Hex(key->Execute(FromHex(std::string("F0FE000201") + "0" + code))), "9000");
    ASSERT_EQ(Hex(key->Execute(FromHex("FCE1040100"))), "9000");  // the host sends the glyphs
    const Bytes reply = key->Execute(DigestForm(2, Bytes(32, 1), kText));
    ASSERT_EQ(Hex(Sw(reply)), "9001");
    const simkey::DisplayView view = key->Display();
    EXPECT_TRUE(view.pending);
    EXPECT_EQ(view.text, kTextUtf8);
    EXPECT_EQ(view.code, code[0] == '1' ? simkey::CellCode::Utf16be : simkey::CellCode::Gb18030);
    // L, then the cells: 18 digits, two hanzi, blank, three digits, one hanzi.
    const Bytes data = Data(reply);
    ASSERT_EQ(data.size(), 2 + 4 * 25u);
    EXPECT_EQ(Bytes(data.begin() + 2, data.end()), view.cells);
    EXPECT_EQ(Hex(Bytes(data.begin() + 2 + 4 * 18, data.begin() + 2 + 4 * 19)),
              code[0] == '1' ? "8F6C0000" : "D7AA0000");
    key->Execute(FromHex("FD091B0000"));
  }
  // Font mode 0: the key draws the text itself and sends nothing with the 9001.
  ASSERT_EQ(Hex(key->Execute(FromHex("FCE1040000"))), "9000");
  EXPECT_EQ(Hex(key->Execute(DigestForm(2, Bytes(32, 1), kText))), "9001");
  EXPECT_EQ(key->Display().text, kTextUtf8);
}

TEST_F(BankSign, RefusalsAndBadSignatures) {
  PKey rsa = Generate("RSA", 1024);
  Open("8417", rsa.get());
  const Bytes good = DigestForm(2, Bytes(32, 1), kText);
  key->ArmFault("bad-signature count=2");
  const Bytes first = SignAndFetch(good);
  const Bytes second = Data(key->Execute(kFetch)), third = Data(key->Execute(kFetch));
  EXPECT_NE(first, third);
  EXPECT_NE(second, third);
  EXPECT_TRUE(Recover(rsa.get(), first).empty());
  EXPECT_FALSE(Recover(rsa.get(), third).empty());
  EXPECT_EQ(Data(key->Execute(kFetch)), third);

  struct Row {
    Bytes command;
    const char* sw;
  } rows[] = {
      {DigestForm(5, Bytes(32, 1), kText), "6A80"},     // no such hash id
      {DigestForm(0x22, Bytes(32, 1), kText), "6A80"},  // block-hash form on an "8417" key
      {FromHex("E02241E604010201" "41"), "6A80"},      // byte 3 not 00
      {FromHex("E02241E6030102"), "6700"},
      {DigestForm(2, Bytes(32, 1), {}), "6700"},         // no text
      {DigestForm(4, Bytes(64, 1), kText), "6A80"},      // SHA-512's block outgrows RSA-1024
  };
  for (const Row& row : rows) EXPECT_EQ(Hex(Sw(key->Execute(row.command))), row.sw) << Hex(row.command);
  Bytes otherSlot = good;
  otherSlot[5] = 2;  // an empty slot
  EXPECT_EQ(Hex(Sw(key->Execute(otherSlot))), "6A88");
  // A cancelled signing leaves nothing to fetch; power-off forgets a confirmed one.
  key->ArmButton("cancel");
  EXPECT_EQ(Hex(Sw(key->Execute(good))), "9001");
  EXPECT_EQ(Hex(key->Execute(kPoll)), "900C");
  EXPECT_EQ(Hex(key->Execute(kFetch)), "6985");
  SignAndFetch(good);
  key->PowerOff();
  EXPECT_EQ(Hex(key->Execute(kFetch)), "6985");
}

}  // namespace
