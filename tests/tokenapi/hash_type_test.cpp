// Hash flags to digest selectors.
#include <gtest/gtest.h>

#include "KavroOssl.h"
#include "KavroToken.h"
#include "frame/HashType.h"

namespace {

// Exactly one known hash flag picks its digest; zero, two flags, a flag combined with PREHASHED,
// or an unknown bit all fall back to SHA-1.
TEST(TokenApiHashType, OneFlagOneDigestAnythingElseSha1) {
  const struct {
    uint32_t flag;
    uint32_t selector;
  } rows[] = {
      {KAVROT_HASH_MD5, OSSL_HASH_MD5},
      {KAVROT_HASH_SHA1, OSSL_HASH_SHA1},
      {KAVROT_HASH_SHA256, OSSL_HASH_SHA256},
      {KAVROT_HASH_SHA384, OSSL_HASH_SHA384},
      {KAVROT_HASH_SHA512, OSSL_HASH_SHA512},
      {KAVROT_HASH_SM3, OSSL_HASH_SM3},
      {KAVROT_HASH_SHA1 | KAVROT_HASH_SHA256, OSSL_HASH_SHA1},  // two flags
      {KAVROT_HASH_SHA256 | KAVROT_HASH_PREHASHED, OSSL_HASH_SHA1},
      {0, OSSL_HASH_SHA1},
      {0x200000, OSSL_HASH_SHA1},
  };
  // The flag value is streamed on failure to identify which row broke.
  for (const auto& row : rows) EXPECT_EQ(X_OSSL_HASHTYPE(row.flag), row.selector) << row.flag;
}

}  // namespace
