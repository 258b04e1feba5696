// The key-serial scrambler with a fixed random source: its output read back with the two
// alphabets gives the rotation, the random characters and the serial; the lengths; the messages;
// and the scrambled serial's life between stamps (process-wide values set directly).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "JWDALGEncrypt.h"
#include "TokenInfo.h"

namespace {

// A fixed sequence of random numbers, repeated.
struct Sequence {
  std::vector<std::uint32_t> values;
  std::size_t next = 0;
  static std::uint32_t Draw(void* context) {
    Sequence* s = static_cast<Sequence*>(context);
    const std::uint32_t v = s->values[s->next % s->values.size()];
    ++s->next;
    return v;
  }
};

// What a scrambled text holds, read back with the alphabets and the stamp.
struct Readback {
  bool ok = false;
  std::size_t k = 0;
  char letter = 0;
  std::string random, plain;
};

Readback Read(const std::string& scrambled, const std::string& stamp) {
  Readback r;
  std::string hex;
  for (char c : scrambled) {
    const char* at = std::strchr(kJwdKeyAlphabet, c);
    if (c == '\0' || at == nullptr) return r;
    hex += kJwdReferenceAlphabet[at - kJwdKeyAlphabet];
  }
  if (hex.size() % 2 != 0) return r;
  std::string t;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    t += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  std::size_t at = 0;
  while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
  if (at == 0 || at + 7 > t.size()) return r;
  r.k = std::stoul(t.substr(0, at));
  r.letter = t[at];
  r.random = t.substr(at + 1, 6);
  const std::string rotated = t.substr(at + 7);
  const std::size_t p = rotated.size();
  if (p == 0 || r.k >= p) return r;
  std::string x(p, '\0');
  for (std::size_t i = 0; i < p; ++i) x[(r.k + i) % p] = rotated[i];
  std::string a;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    a += stamp[i];
    a += r.random[i % 6];
  }
  for (std::size_t i = 0; i < p; ++i) r.plain += static_cast<char>(x[i] ^ a[i % a.size()]);
  r.ok = true;
  return r;
}

class Scrambler : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(g_strRandomSeed, 0, sizeof(g_strRandomSeed));
    std::memset(g_sSN, 0, sizeof(g_sSN));
    std::memset(g_sEncryptedSN, 0, sizeof(g_sEncryptedSN));
    g_bRandIsChanged = false;
  }
  void TearDown() override { JWDALGEncrypt::SetRandomSource(nullptr, nullptr); }
  void Fix(std::vector<std::uint32_t> values) {
    seq.values = std::move(values);
    seq.next = 0;
    JWDALGEncrypt::SetRandomSource(&Sequence::Draw, &seq);
  }
  std::string Code(std::string stamp, std::string plain, int cap = 512, int* rc = nullptr,
                   std::string* err = nullptr) {
    char out[1024] = {};
    char message[kJwdErrRoom] = {};
    JWDALGEncrypt e;
    const int r = e.TheCode(&stamp[0], &plain[0], out, cap, message);
    if (rc != nullptr) *rc = r;
    if (err != nullptr) *err = message;
    return out;
  }
  Sequence seq;
};

TEST(ScramblerAlphabets, AreTwoOrdersOfTheHexDigits) {
  const std::string ref = kJwdReferenceAlphabet, key = kJwdKeyAlphabet;
  ASSERT_EQ(ref.size(), 16u);
  ASSERT_EQ(key.size(), 16u);
  EXPECT_NE(ref, key);
  for (char c : std::string("0123456789ABCDEF")) {
    EXPECT_EQ(std::count(ref.begin(), ref.end(), c), 1) << c;
    EXPECT_EQ(std::count(key.begin(), key.end(), c), 1) << c;
  }
}

// The steps with known random numbers: R from the first six, k the seventh mod p, the letter the
// eighth mod 26; reading back gives them and the serial.
TEST_F(Scrambler, ReadsBackWithTheAlphabets) {
  const struct {
    std::string stamp, serial;
    std::vector<std::uint32_t> draws;
    std::size_t k;
  } cases[] = {
      {"20261214", "2236000012345678", {0, 1, 2, 3, 4, 5, 13, 27}, 13},
      {"x", "9", {15, 31, 47, 16, 0, 7, 1000, 25}, 0},
      {std::string(127, 's'), "2300000000000001", {9, 9, 9, 9, 9, 9, 0xFFFFFFFF, 0}, 15},
      {"stamp", "22360000ABCDEFGH", {3, 3, 4, 4, 5, 5, 9, 100}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    Fix(c.draws);
    int rc = -2;
    const std::string out = Code(c.stamp, c.serial, 512, &rc);
    ASSERT_EQ(rc, 0);
    const Readback r = Read(out, c.stamp);
    ASSERT_TRUE(r.ok) << out;
    EXPECT_EQ(r.k, c.k);
    std::string random;
    for (int i = 0; i < 6; ++i) random += kJwdKeyAlphabet[c.draws[i] % 16];
    EXPECT_EQ(r.random, random);
    EXPECT_EQ(r.letter, static_cast<char>('A' + c.draws[7] % 26));
    EXPECT_EQ(r.plain, c.serial);
    const std::size_t digits = std::to_string(c.k).size();
    EXPECT_EQ(out.size(), 2 * (digits + 7 + c.serial.size()));
  }
}

// A 16-character serial scrambles to 48 characters for k below 10, else 50.
TEST_F(Scrambler, SixteenCharactersGive48Or50) {
  for (std::uint32_t k = 0; k < 16; ++k) {
    Fix({1, 2, 3, 4, 5, 6, k, 0});
    EXPECT_EQ(Code("stamp", "2236000012345678").size(), k < 10 ? 48u : 50u) << k;
  }
}

// The messages, byte for byte (UTF-8), and the output room: the text and its terminator.
TEST_F(Scrambler, MessagesAndRoom) {
  Fix({0, 0, 0, 0, 0, 0, 0, 0});
  int rc = 0;
  std::string err;
  JWDALGEncrypt e;
  char out[64] = {};
  char message[kJwdErrRoom] = {};
  char key[17];
  std::memcpy(key, kJwdKeyAlphabet, sizeof(key));
  char stamp[] = "st", plain[] = "2236";
  EXPECT_EQ(e.JWDUKeyCode(key, stamp, 0, plain, 4, out, 64, message), -1);
  EXPECT_STREQ(message, "\xE5\x8A\xA0\xE5\xAF\x86\xE6\x88\xB3\xE9\x95\xBF\xE5\xBA\xA6\xE4\xB8\x8D"
                        "\xE5\x90\x88\xE6\xB3\x95[0]");
  EXPECT_EQ(e.JWDUKeyCode(key, stamp, 2, plain, -3, out, 64, message), -1);
  EXPECT_STREQ(message, "\xE6\x98\x8E\xE6\x96\x87\xE9\x95\xBF\xE5\xBA\xA6\xE4\xB8\x8D\xE5\x90\x88"
                        "\xE6\xB3\x95[-3]");
  // "0", a letter, 6 and 4 bytes: 24 characters; a room of 24 is one short, 25 fits.
  Code("st", "2236", 24, &rc, &err);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, "\xE5\xAD\x98\xE6\x94\xBE\xE5\xAF\x86\xE6\x96\x87\xE7\x9A\x84\xE7\xA9\xBA\xE9"
                 "\x97\xB4\xE4\xB8\x8D\xE8\xB6\xB3\xE3\x80\x82\xE5\xAF\x86\xE6\x96\x87\xE9\x95"
                 "\xBF\xE5\xBA\xA6[24]");
  EXPECT_EQ(Code("st", "2236", 25, &rc).size(), 24u);
  EXPECT_EQ(rc, 0);
  char ch = 0;
  EXPECT_EQ(e.JWDUKeyCodeChar(key, 'g', &ch, message), -1);
  EXPECT_STREQ(message, "\xE4\xB8\x8D\xE6\x94\xAF\xE6\x8C\x81\xE8\xAF\xA5\xE5\xBE\x85\xE5\x8A\xA0"
                        "\xE5\xAF\x86\xE7\xAC\xA6[g]");
  char text[] = "0A1g";
  EXPECT_EQ(e.JWDUKeyDealCode(key, text, 4, message), -1);
  // The three before the refused one are substituted.
  const auto sub = [](char c) {
    return kJwdKeyAlphabet[std::strchr(kJwdReferenceAlphabet, c) - kJwdReferenceAlphabet];
  };
  EXPECT_EQ(std::string(text), (std::string{sub('0'), sub('A'), sub('1'), 'g'}));
}

// The default source leaves the process's rand() sequence alone, and two scrambles within one
// second differ.
TEST_F(Scrambler, DefaultSourceIsNotTheProcessGenerator) {
  JWDALGEncrypt::SetRandomSource(nullptr, nullptr);
  std::srand(7);
  const int first = std::rand();
  std::srand(7);
  const std::string a = Code("stamp", "2236000012345678");
  const std::string b = Code("stamp", "2236000012345678");
  EXPECT_EQ(std::rand(), first);
  EXPECT_NE(a, b);
  EXPECT_EQ(Read(a, "stamp").plain, "2236000012345678");
}

// GetEnSN: 4 without stamp or serial; the same text until the next SetRandom; stamps of 127 and
// 128 characters; the length as decimal text.
TEST_F(Scrambler, ScrambledSerialBetweenStamps) {
  TokenInfo info;
  char out[600] = {};
  EXPECT_EQ(info.GetEnSN(out), 4);
  char stamp[] = "20261214211000";
  EXPECT_EQ(info.SetRandom(stamp), 0);
  EXPECT_EQ(info.GetEnSN(out), 4) << "no serial yet";
  std::strcpy(g_sSN, "2236000012345678");

  Fix({1, 2, 3, 4, 5, 6, 3, 7, 8, 9, 10, 11, 12, 13, 12, 1});
  ASSERT_EQ(info.GetEnSN(out), 0);
  const std::string first = out;
  EXPECT_EQ(Read(first, stamp).plain, "2236000012345678");
  EXPECT_EQ(Read(first, stamp).k, 3u);
  EXPECT_STREQ(g_sEncryptedSN, out);
  EXPECT_FALSE(g_bRandIsChanged);
  std::memset(out, 0, sizeof(out));
  ASSERT_EQ(info.GetEnSN(out), 0);
  EXPECT_EQ(first, out) << "no new stamp: the same text";
  EXPECT_EQ(seq.next, 8u) << "and no new random numbers";
  char length[16] = {};
  EXPECT_EQ(info.GetEnSNLen(length), 0);
  EXPECT_STREQ(length, "48");

  EXPECT_EQ(info.SetRandom(stamp), 0);
  ASSERT_EQ(info.GetEnSN(out), 0);
  EXPECT_NE(first, out) << "the same stamp again scrambles afresh";
  EXPECT_EQ(Read(out, stamp).k, 12u);
  EXPECT_EQ(Read(out, stamp).plain, "2236000012345678");
  info.GetEnSNLen(length);
  EXPECT_STREQ(length, "50");

  std::string s127(127, 'q'), s128(128, 'q');
  EXPECT_EQ(info.SetRandom(&s127[0]), 0);
  ASSERT_EQ(info.GetEnSN(out), 0);
  EXPECT_EQ(Read(out, s127).plain, "2236000012345678");
  EXPECT_EQ(info.SetRandom(&s128[0]), 0);
  std::strcpy(out, "unchanged");
  EXPECT_EQ(info.GetEnSN(out), 20);
  EXPECT_STREQ(out, "unchanged");
  EXPECT_STREQ(g_sEncryptedSN, "");
  EXPECT_EQ(info.GetEnSN(out), 20) << "still a stamp to scramble";
}

TEST(ScramblerSerial, TrailingBlanksBecomeZeroBytes) {
  TokenInfo info;
  unsigned char field[16];
  std::memcpy(field, "2236 0001       ", 16);
  EXPECT_EQ(info.rspacetozero(field, 16), 9u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 16),
            std::string("2236 0001") + std::string(7, '\0'));
}

}  // namespace
