// The key's own compression functions against OpenSSL: whole digests of messages of every length
// around the block boundaries, and digests resumed from a chaining state that OpenSSL's own
// low-level contexts left (MD5, SHA-1, SHA-256, SHA-384, SHA-512), handed over as big-endian
// words.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "hash_resume.h"

namespace {

using simkey::Bytes;
using namespace simkey::hashresume;

Bytes Random(std::size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

Bytes OpensslDigest(const EVP_MD* md, const Bytes& m) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

template <typename Word>
void PutBe(Bytes& out, Word w) {
  for (std::size_t i = sizeof(Word); i-- > 0;) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}

// The chaining state OpenSSL's low-level context holds after `head` (whole blocks).
Bytes OpensslState(Kind kind, const Bytes& head) {
  Bytes state;
  switch (kind) {
    case Kind::Md5: {
      MD5_CTX c;
      MD5_Init(&c);
      MD5_Update(&c, head.data(), head.size());
      for (auto w : {c.A, c.B, c.C, c.D}) PutBe(state, static_cast<std::uint32_t>(w));
      break;
    }
    case Kind::Sha1: {
      SHA_CTX c;
      SHA1_Init(&c);
      SHA1_Update(&c, head.data(), head.size());
      for (auto w : {c.h0, c.h1, c.h2, c.h3, c.h4}) PutBe(state, static_cast<std::uint32_t>(w));
      break;
    }
    case Kind::Sha256: {
      SHA256_CTX c;
      SHA256_Init(&c);
      SHA256_Update(&c, head.data(), head.size());
      for (auto w : c.h) PutBe(state, static_cast<std::uint32_t>(w));
      break;
    }
    case Kind::Sha384:
    case Kind::Sha512: {
      SHA512_CTX c;
      kind == Kind::Sha384 ? SHA384_Init(&c) : SHA512_Init(&c);
      SHA512_Update(&c, head.data(), head.size());
      for (auto w : c.h) PutBe(state, static_cast<std::uint64_t>(w));
      break;
    }
    case Kind::Sm3:
      break;
  }
  return state;
}

struct Row {
  std::uint8_t id;
  Kind kind;
  const EVP_MD* (*md)();
  std::size_t state, block, digest;
};

const Row kRows[] = {
    {0, Kind::Sha1, EVP_sha1, 20, 64, 20},      {1, Kind::Md5, EVP_md5, 16, 64, 16},
    {2, Kind::Sha256, EVP_sha256, 32, 64, 32},  {3, Kind::Sha384, EVP_sha384, 64, 128, 48},
    {4, Kind::Sha512, EVP_sha512, 64, 128, 64}, {6, Kind::Sm3, EVP_sm3, 32, 64, 32},
};

TEST(HashResume, WholeDigestsEqualOpenssl) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.id);
    ASSERT_EQ(FromHashId(row.id), row.kind);
    EXPECT_EQ(StateBytes(row.kind), row.state);
    EXPECT_EQ(BlockBytes(row.kind), row.block);
    EXPECT_EQ(DigestBytes(row.kind), row.digest);
    for (std::size_t n : {0, 1, 55, 56, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129, 1000}) {
      const Bytes m = Random(n);
      EXPECT_EQ(Digest(row.kind, m), OpensslDigest(row.md(), m)) << n;
    }
  }
  // The standard's own example: SM3("abc").
  EXPECT_EQ(simkey::Hex(Digest(Kind::Sm3, Bytes{'a', 'b', 'c'})),
            "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
  for (std::uint8_t id : {5, 7, 0x20, 0x22}) EXPECT_FALSE(FromHashId(id)) << int(id);
}

TEST(HashResume, ResumesFromOpensslsChainingState) {
  for (const Row& row : kRows) {
    if (row.kind == Kind::Sm3) continue;  // OpenSSL hands out no SM3 state
    SCOPED_TRACE(row.id);
    for (std::size_t blocks : {1, 3}) {
      for (std::size_t rest : {0, 1, 50, 300}) {
        const Bytes head = Random(blocks * row.block), tail = Random(rest);
        Bytes whole = head;
        whole.insert(whole.end(), tail.begin(), tail.end());
        auto got = Finish(row.kind, OpensslState(row.kind, head), head.size(), tail);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, OpensslDigest(row.md(), whole));
      }
    }
    // A state of the wrong length, a count that is not whole blocks.
    EXPECT_FALSE(Finish(row.kind, Bytes(row.state - 1), row.block, {}));
    EXPECT_FALSE(Finish(row.kind, Bytes(row.state), row.block + 1, {}));
  }
}

}  // namespace
