// Key administration's pieces without a key: the groups of the bank's public-key data, the
// initialisation request and the protected import's texts and block, byte for byte.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "KavroLog.h"
#include "KeyAdmin.h"
#include "rnbhQVT.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Two-byte big-endian length, then that many fill bytes: Item(32, 0xA1) is 00 20 followed by 32
// bytes of A1, 34 bytes in all.
Bytes Item(std::size_t length, unsigned char fill) {
  Bytes b = {static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  b.insert(b.end(), length, fill);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The two-byte group separator the split looks for.
const Bytes kBars = {'|', '|'};

// SplitKeyGroups fills a fixed array of up to kMaxKeyGroups pointer and length pairs into data;
// copying each into a vector lets the cases compare contents, with the returned count deciding how
// many are read.
std::vector<Bytes> Groups(const Bytes& data) {
  Enrolment::KeyGroup groups[Enrolment::kMaxKeyGroups];
  const int n = Enrolment::SplitKeyGroups(data.data(), static_cast<int>(data.size()), groups);
  std::vector<Bytes> out;
  for (int i = 0; i < n; ++i) out.emplace_back(groups[i].data, groups[i].data + groups[i].length);
  return out;
}

// The split walks items by their length prefixes, so "||" counts only where a length would start.
// The four-group case comes back as three groups, the middle one keeping its inner separator.
// Empty input still yields one empty group.
TEST(KeyGroups, SeparatorsCountOnlyWhereAnItemWouldBegin) {
  const Bytes sm2a = Cat({Item(32, 0xA1), Item(32, 0xA2)});
  const Bytes sm2b = Cat({Item(32, 0xB1), Item(32, 0xB2)});
  const Bytes rsa = Cat({Item(128, 0xC1), Item(3, 0x01)});
  // A coordinate made of '|' bytes: the walk steps over it as one item.
  const Bytes bars = Cat({Item(32, '|'), Item(32, '|')});
  // An item whose length bytes are "||" (0x7C7C) jumps past the end.
  const Bytes barLength = {'|', '|', 0x00, 0x01};
  // Each case pairs a traced name and an input with the groups expected, empty vectors standing
  // for empty groups.
  struct Case {
    const char* name;
    Bytes data;
    std::vector<Bytes> groups;
  } cases[] = {
      {"one", sm2a, {sm2a}},
      {"two", Cat({sm2a, kBars, rsa}), {sm2a, rsa}},
      {"three", Cat({sm2a, kBars, rsa, kBars, sm2b}), {sm2a, rsa, sm2b}},
      {"four: the middle keeps the inner separator",
       Cat({sm2a, kBars, rsa, kBars, sm2b, kBars, sm2a}),
       {sm2a, Cat({rsa, kBars, sm2b}), sm2a}},
      {"bars inside items", Cat({bars, kBars, bars}), {bars, bars}},
      {"separator first", Cat({kBars, sm2a}), {Bytes(), sm2a}},
      {"separator last", Cat({sm2a, kBars}), {sm2a, Bytes()}},
      {"length of 0x7C7C at the start is a separator", barLength, {Bytes(), Bytes{0x00, 0x01}}},
      {"empty", Bytes(), {Bytes()}},
      {"one byte", Bytes{'|'}, {Bytes{'|'}}},
  };
  // SCOPED_TRACE tags any failure with the case name, since the loop shares one EXPECT.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Groups(c.data), c.groups);
  }
}

TEST(InitBlock, LayoutAsTheTokenLibraryReadsIt) {
  unsigned char admin[Enrolment::kAdminPinLength] = {};
  unsigned char pin[] = "12345678";
  _S_DEV_INITINFO block;
  // Filling with 0xEE first makes any byte FillInitBlock leaves unwritten fail the zero check
  // below.
  std::memset(&block, 0xEE, sizeof(block));
  Enrolment::FillInitBlock(&block, admin, sizeof(admin), pin, 8);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&block);
  auto u32 = [&](std::size_t at) {
    // Little-endian read; the top byte is widened before its shift of 24 so a high bit cannot
    // overflow int.
    return static_cast<std::uint32_t>(raw[at] | raw[at + 1] << 8 | raw[at + 2] << 16 |
                                      static_cast<std::uint32_t>(raw[at + 3]) << 24);
  };
  EXPECT_EQ(u32(0), 72u);
  EXPECT_EQ(u32(4), 6u);
  EXPECT_EQ(u32(8), 16u);
  auto ptr = [&](std::size_t at) {
    unsigned char* p = nullptr;
    // memcpy reads the stored pointer without assuming it is aligned at offsets 12 and 28.
    std::memcpy(&p, raw + at, sizeof(p));
    return p;
  };
  EXPECT_EQ(ptr(12), admin);
  EXPECT_EQ(u32(20), 6u);
  EXPECT_EQ(u32(24), 8u);
  EXPECT_EQ(ptr(28), pin);
  // Past the second pointer, which ends at offset 36, every byte must be zero, so the whole block
  // is cleared, not only the fields written; the offset is streamed on failure.
  for (std::size_t at = 36; at < sizeof(block); ++at) EXPECT_EQ(raw[at], 0) << at;
}

std::string B64(const Bytes& b) {
  // Four characters per three bytes: 48 bytes give 64 characters, 192 give 256 and 195 give 260,
  // the two sides of the private-key limit below.
  char* text = base64_encode(b.data(), static_cast<int>(b.size()));
  std::string s(text);
  base64_free(text);
  return s;
}

// The cases bound the texts: each certificate under 4,096 characters, the private key text at most
// 256 characters and decodable, the wrapped key 116 to 512 decoded bytes; anything else returns
// -106.
TEST(ImportTexts, RefusedBeforeAnythingIsCopied) {
  const std::string cert(100, 'A');
  const std::string key = B64(Bytes(48, 0x11));
  const std::string wrapped = B64(Bytes(116, 0x22));
  struct Case {
    const char* name;
    std::string certs;
    std::string keys;
    int result;
  } cases[] = {
      {"well formed", cert + "||" + cert, key + "||" + wrapped, 0},
      {"certificates without ||", cert + "|" + cert, key + "||" + wrapped, -106},
      {"keys without ||", cert + "||" + cert, key + wrapped, -106},
      {"signing certificate of 4,096 characters", std::string(4096, 'A') + "||" + cert,
       key + "||" + wrapped, -106},
      {"certificate of 4,095 characters", std::string(4095, 'A') + "||" + std::string(4095, 'A'),
       key + "||" + wrapped, 0},
      {"encryption certificate of 4,096 characters", cert + "||" + std::string(4096, 'A'),
       key + "||" + wrapped, -106},
      {"private key text of 260 characters", cert + "||" + cert,
       B64(Bytes(195, 1)) + "||" + wrapped, -106},
      {"private key of 192 bytes (256 characters)", cert + "||" + cert,
       B64(Bytes(192, 1)) + "||" + wrapped, 0},
      {"private key that does not decode", cert + "||" + cert, "!!!!||" + wrapped, -106},
      {"wrapped key of 115 bytes", cert + "||" + cert, key + "||" + B64(Bytes(115, 2)), -106},
      {"wrapped key of 512 bytes", cert + "||" + cert, key + "||" + B64(Bytes(512, 2)), 0},
      {"wrapped key of 513 bytes", cert + "||" + cert, key + "||" + B64(Bytes(513, 2)), -106},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Enrolment::ImportTexts texts;
    EXPECT_EQ(Enrolment::SplitImportTexts(c.certs.data(), static_cast<int>(c.certs.size()),
                                          c.keys.data(), static_cast<int>(c.keys.size()), &texts),
              c.result);
  }
  Enrolment::ImportTexts texts;
  const std::string certs = "AAAA||BBBB";
  // A null certificate text or a negative length is refused with the same -106.
  EXPECT_EQ(Enrolment::SplitImportTexts(nullptr, 4, "a||b", 4, &texts), -106);
  EXPECT_EQ(Enrolment::SplitImportTexts(certs.data(), -1, "a||b", 4, &texts), -106);
  // Only certsLen characters count: the separator behind them is not seen.
  EXPECT_EQ(Enrolment::SplitImportTexts(certs.data(), 5, (key + "||" + wrapped).c_str(),
                                        static_cast<int>(key.size() + 2 + wrapped.size()),
                                        &texts),
            -106);
  const std::string keys = key + "||" + wrapped;
  // ASSERT so the field checks below never read texts from a failed split.
  ASSERT_EQ(Enrolment::SplitImportTexts(certs.data(), static_cast<int>(certs.size()), keys.data(),
                                        static_cast<int>(keys.size()), &texts),
            0);
  // The text before "||" is the signing certificate, the one after it the encryption certificate;
  // both keys come back base64-decoded.
  EXPECT_EQ(texts.signCert, "AAAA");
  EXPECT_EQ(texts.encCert, "BBBB");
  EXPECT_EQ(texts.privateKey, Bytes(48, 0x11));
  EXPECT_EQ(texts.wrappedKey, Bytes(116, 0x22));
}

TEST(ImportBlock, ByteForByte) {
  Bytes wrapped;
  // Wrapped bytes 0..119 each carry their own offset, so the expected block shows which source
  // byte lands where.
  for (int i = 0; i < 120; ++i) wrapped.push_back(static_cast<unsigned char>(i));
  const Bytes privateKey(37, 0xAB);
  Bytes publicKey = {0x04};
  publicKey.insert(publicKey.end(), 64, 0xCD);
  const Bytes block = Enrolment::BuildImportBlock(3, wrapped, privateKey, publicKey.data(),
                                                  static_cast<unsigned int>(publicKey.size()));
  // Header: 3 as passed, then 0x71 = 113, the length of the section that follows: 0x04, 64 bytes
  // of X and Y, 16 key bytes and 32 hash bytes.
  Bytes expected = {0x03, 0x08, 0x00, 0x71, 0x04};
  for (int i = 0; i < 64; ++i) expected.push_back(static_cast<unsigned char>(i));    // X, Y
  // The key is taken from source bytes 100..115, ahead of the hash from 64..95; bytes 96..99 and
  // 116..119 never appear.
  for (int i = 100; i < 116; ++i) expected.push_back(static_cast<unsigned char>(i)); // the key
  for (int i = 64; i < 96; ++i) expected.push_back(static_cast<unsigned char>(i));   // the hash
  // Private key length, big-endian, then the key; the public key follows after its own four-byte
  // header ending in 65.
  expected.insert(expected.end(), {0x00, 37});
  expected.insert(expected.end(), privateKey.begin(), privateKey.end());
  expected.insert(expected.end(), {0x84, 0x01, 0x00, 65});
  expected.insert(expected.end(), publicKey.begin(), publicKey.end());
  EXPECT_EQ(block, expected);
  // 4 + 113 + 2 + 37 + 4 + 65 = 225 bytes.
  EXPECT_EQ(block.size(), 113u + 37u + 65u + 10u);
}

}  // namespace
