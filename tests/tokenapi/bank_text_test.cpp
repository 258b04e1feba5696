// The bank's confirmation text and the digest input the host prepares for the key, against
// OpenSSL's own digests.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "banksign/SignPreparation.h"
#include "TLVParse.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string Item(const char* tag, const std::string& data) {
  char head[19];
  // Item builds an 18-byte head: a two-character tag, seven zeros and a nine-digit decimal length,
  // then the data. head holds those 18 characters plus the terminator, so Item("02", "1086") is
  // "020000000000000004" followed by "1086", 22 bytes in all.
  std::snprintf(head, sizeof(head), "%s0000000%09u", tag, static_cast<unsigned>(data.size()));
  return head + data;
}

// Bank text whose "02" data is code, whose "01" data has n01 bytes and whose displayed "00" data
// is shown.
std::string BankText(const std::string& code, std::size_t n01, const std::string& shown) {
  // The items go in the order 02, 01, 00. The "tags out of order" row of ParseTable expects any
  // other order to be refused.
  return Item("02", code) + Item("01", std::string(n01, 'x')) + Item("00", shown);
}

bool Parses(const std::string& text, TLVParse::stTLVData* items) {
  // Parse takes a non-const pointer, so it is given a copy. The item pointers it fills point into
  // that copy, which ends at return, so callers use only the result.
  std::string copy = text;
  return TLVParse::Parse(reinterpret_cast<unsigned char*>(copy.data()),
                         static_cast<std::uint32_t>(copy.size()), items);
}

TEST(TokenApiBankText, ParseTable) {
  const std::string valid = BankText("1086", 5, "Pay 100.00 to 6222 0000");
  // In "third head past the end", 18 + 4 + 18 + 5 + 10 = 55 bytes end inside the "00" head. That
  // head starts at 45 and needs 18 bytes.
  const struct {
    const char* what;
    std::string text;
    bool bank;
  } rows[] = {
      {"valid", valid, true},
      {"one byte more than its items", valid + "!", false},
      {"one byte short", valid.substr(0, valid.size() - 1), false},
      {"third head past the end", valid.substr(0, 18 + 4 + 18 + 5 + 10), false},
      {"tags out of order", Item("01", "1086") + Item("02", "xxxxx") + Item("00", "abc"), false},
      {"length not digits", "02000000000000004x1086" + Item("01", "") + Item("00", "a"), false},
      {"length past the end", "020000000999999999" + Item("01", "") + Item("00", "a"), false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    TLVParse::stTLVData items{};
    EXPECT_EQ(Parses(row.text, &items), row.bank) << row.what;
  }
  // This copy stays alive so the item pointers can be compared with its bytes below.
  TLVParse::stTLVData items{};
  std::string copy = valid;
  ASSERT_TRUE(TLVParse::Parse(reinterpret_cast<unsigned char*>(copy.data()),
                              static_cast<std::uint32_t>(copy.size()), &items));
  EXPECT_EQ(TLVParse::GetTLLen(), 18u);
  // "1086" holds the data code in its first digit (1) and the language id in the next two (86).
  // The 23 is the length of "Pay 100.00 to 6222 0000".
  EXPECT_EQ(TLVParse::GetDataCode(items.item02), 1u);
  EXPECT_EQ(TLVParse::GetLangID(items.item02), 86u);
  EXPECT_EQ(TLVParse::GetDataLen(items.item00), 23u);
  EXPECT_EQ(TLVParse::GetDataCode(items.item00), 0u);
  // item00 points at the head of the "00" item, not at its data. That head starts at 18 + 4 for
  // the "02" item plus 18 + 5 for the "01" item, which is 45.
  EXPECT_EQ(reinterpret_cast<char*>(items.item00), copy.data() + 18 + 4 + 18 + 5);
  EXPECT_EQ(TLVParse::GetDataLen(nullptr), 0u);
}

Bytes OpensslDigest(const EVP_MD* md, const Bytes& data) {
  // The buffer starts at the largest digest size and is trimmed to the n bytes written.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr), 1);
  out.resize(n);
  return out;
}

// The chaining state of OpenSSL's SHA-256 and SHA-512 after whole blocks, big-endian words.
Bytes Sha256State(const unsigned char* data, std::size_t n) {
  SHA256_CTX ctx;
  // Only whole blocks are fed, so ctx.h holds the chaining values with nothing buffered. With n =
  // 0 it holds the initial state. The words are written big-endian to match the prepared digest
  // bytes.
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data, n);
  Bytes out;
  for (unsigned w : ctx.h)
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(w >> s));
  return out;
}
Bytes Sha512State(const unsigned char* data, std::size_t n) {
  SHA512_CTX ctx;
  SHA512_Init(&ctx);
  SHA512_Update(&ctx, data, n);
  Bytes out;
  for (SHA_LONG64 w : ctx.h)
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(w >> s));
  return out;
}

_S_DEV_CONFIG Model(const char* model) {
  _S_DEV_CONFIG config{};
  // Exactly four characters are copied, with no terminator; the rest of config stays zeroed.
  std::memcpy(config.policy.szModelCode, model, 4);
  return config;
}

_S_DEV_SIGN_DATA Request(std::string& text, std::uint32_t algorithm, std::uint32_t type,
                         std::uint32_t hashFlag) {
  _S_DEV_SIGN_DATA r{};
  r.dwSize = sizeof(r);
  r.dwKeyPairId = 1;
  r.dwAlgorithm = algorithm;
  r.dwKeyPairType = type;
  r.dwHashFlag = hashFlag;
  // pbData points into text, so text must outlive both the request and the preparation; prep.tail
  // is compared with pointers into the same buffer.
  r.pbData = reinterpret_cast<unsigned char*>(text.data());
  r.dwDataLength = static_cast<std::uint32_t>(text.size());
  return r;
}

// An SM2 public key X || Y of a fresh key.
Bytes Sm2Point() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  unsigned char point[65];
  std::size_t n = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point, sizeof(point), &n), 1);
  EVP_PKEY_free(key);
  // The encoded point is 65 bytes with a leading format byte. Dropping that byte leaves the
  // 64-byte X || Y.
  return Bytes(point + 1, point + 65);
}

TEST(TokenApiBankText, WholeDigestUnlessAPartialOneIsAsked) {
  // H (the bytes before the displayed item) = 18 + 4 + 18 + 110 = 150.
  std::string text = BankText("1086", 110, std::string(40, 'T'));
  const Bytes all(text.begin(), text.end());
  const struct {
    const char* model;
    std::uint32_t type, algorithm, hashFlag;
    const EVP_MD* md;
  } rows[] = {
      {"8417", 4, 1, KAVROT_HASH_SHA256, EVP_sha256()},
      {"8436", 3, 1, KAVROT_HASH_SHA1, EVP_sha1()},
      {"8436", 3, 2, KAVROT_HASH_SM3, EVP_sm3()},  // no Z value in this mode
      {"8436", 3, 1, KAVROT_HASH_SHA512, EVP_sha512()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.model);
    kavrot::CBankSignPreparation prep;
    _S_DEV_SIGN_DATA request = Request(text, row.algorithm, row.type, row.hashFlag);
    ASSERT_EQ(kavrot::PrepareBankSignature(request, Model(row.model), prep), 0u);
    EXPECT_EQ(prep.hashMode, kavrot::kHashModeDigest);
    EXPECT_EQ(Bytes(prep.digest, prep.digest + prep.digestLength), OpensslDigest(row.md, all));
    EXPECT_EQ(prep.tailLength, 0u);
    EXPECT_EQ(prep.dataCode, 1u);
    EXPECT_EQ(prep.languageId, 86u);
    // 58 is the 18-byte "00" head plus the 40 displayed bytes, so displayText carries the head as
    // well as the text, followed by a terminating zero.
    EXPECT_EQ(prep.DisplayLength(), 58u);
    EXPECT_EQ(std::string(prep.displayText.begin(), prep.displayText.end() - 1), text.substr(150));
    EXPECT_EQ(prep.displayText.back(), 0);
  }
}

// Worked case for n01 = 110: H = 18 + 4 + 18 + 110 = 150, and its whole 64-byte blocks give 128.
// The tail is H - 128 = 22 bytes, which is what 40 + n01 - hashed also yields. For n01 = 23, H =
// 63, so no block is hashed and all 63 bytes become the tail.
TEST(TokenApiBankText, PartialDigestsOnTheKeysThatAskForThem) {
  // SHA-256 over "01" items of n bytes before the 40 displayed: the host hashes the whole blocks
  // before the displayed text (none when there are fewer than 64 bytes: the state before any
  // block, a count of 0, every byte before the text as the tail).
  const struct {
    std::size_t n01;
    std::uint32_t hashed;
  } rows[] = {{110, 128}, {0, 0}, {10, 0}, {23, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n01);
    std::string itemText = BankText("1086", row.n01, std::string(40, 'T'));
    const auto* p = reinterpret_cast<const unsigned char*>(itemText.data());
    kavrot::CBankSignPreparation prep;
    _S_DEV_SIGN_DATA request = Request(itemText, 1, 4, KAVROT_HASH_SHA256);
    ASSERT_EQ(kavrot::PrepareBankSignature(request, Model("8436"), prep), 0u);
    EXPECT_EQ(prep.hashMode, kavrot::kHashModeState);
    EXPECT_EQ(prep.digestLength, row.hashed);
    EXPECT_EQ(prep.tail, p + row.hashed);
    EXPECT_EQ(prep.tailLength, 40u + row.n01 - row.hashed);
    EXPECT_EQ(Bytes(prep.digest, prep.digest + 32), Sha256State(p, row.hashed));
  }
  std::string text = BankText("1086", 110, std::string(40, 'T'));  // H = 150
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  {
    std::string longer = BankText("1086", 264, std::string(40, 'T'));  // H = 304
    const auto* p = reinterpret_cast<const unsigned char*>(longer.data());
    kavrot::CBankSignPreparation prep;
    _S_DEV_SIGN_DATA request = Request(longer, 1, 4, KAVROT_HASH_SHA512);
    ASSERT_EQ(kavrot::PrepareBankSignature(request, Model("8436"), prep), 0u);
    // 304 bytes before the text hold two whole 128-byte blocks, 256 bytes, which leaves a tail of
    // 48.
    EXPECT_EQ(prep.digestLength, 256u);  // 128-byte blocks
    EXPECT_EQ(prep.tail, p + 256);
    EXPECT_EQ(prep.tailLength, 48u);
    EXPECT_EQ(Bytes(prep.digest, prep.digest + 64), Sha512State(p, 256));
  }
  {
    // SM2 with SM3: Z (32 bytes) first; total 182, the state covers Z and 96 bytes of data.
    Bytes point = Sm2Point();
    kavrot::CBankSignPreparation prep;
    _S_DEV_SIGN_DATA request = Request(text, 2, 4, KAVROT_HASH_SM3);
    request.pbPublicKey = point.data();
    request.dwPublicKeyLength = 64;
    ASSERT_EQ(kavrot::PrepareBankSignature(request, Model("8436"), prep), 0u);
    EXPECT_EQ(prep.hashMode, kavrot::kHashModeState);
    EXPECT_EQ(prep.digestLength, 128u);
    // Z is not part of text, so the tail starts at data + 96 rather than at data + 128 - 32
    // counted from Z.
    EXPECT_EQ(prep.tail, data + 96);
    EXPECT_EQ(prep.tailLength, 54u);
    // An SM2 key of another length, or no key: refused.
    request.dwPublicKeyLength = 65;
    EXPECT_EQ(kavrot::PrepareBankSignature(request, Model("8436"), prep), KAVROT_E_INVALID_ARGUMENT);
    request.pbPublicKey = nullptr;
    request.dwPublicKeyLength = 64;
    EXPECT_EQ(kavrot::PrepareBankSignature(request, Model("8436"), prep), KAVROT_E_INVALID_ARGUMENT);
  }
}

}  // namespace
