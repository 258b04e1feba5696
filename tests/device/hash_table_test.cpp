// The hash flags as the key knows them: ids, lengths, selectors and both prefixes. The DigestInfo
// prefixes are checked against OpenSSL's own DER of a DigestInfo.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <vector>

#include "devcmd/SignHash.h"

namespace {

using Bytes = std::vector<unsigned char>;

// OpenSSL's DER DigestInfo { { OID, NULL }, OCTET STRING of `length` zero bytes }, without the
// digest: the prefix PKCS #1 puts before it.
Bytes OpensslDigestInfoPrefix(const EVP_MD* md) {
  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_getm(sig, &algorithm, &digest);
  X509_ALGOR_set0(algorithm, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr);
  const Bytes zeros(static_cast<std::size_t>(EVP_MD_get_size(md)), 0);
  ASN1_OCTET_STRING_set(digest, zeros.data(), static_cast<int>(zeros.size()));
  unsigned char* der = nullptr;
  const int n = i2d_X509_SIG(sig, &der);
  Bytes out(der, der + n - static_cast<int>(zeros.size()));
  OPENSSL_free(der);
  X509_SIG_free(sig);
  return out;
}

struct Row {
  unsigned int flags;
  unsigned int id;
  unsigned int length;
  unsigned int digestLength;
  unsigned int selector;
  const EVP_MD* (*md)();
};

TEST(HashTable, FlagsGiveIdLengthSelectorAndBothPrefixes) {
  const Row rows[] = {
      {KAVRO_HASH_SHA1, 0, 20, 20, 2, EVP_sha1},
      {KAVRO_HASH_MD5, 1, 16, 16, 1, EVP_md5},
      {KAVRO_HASH_SHA256, 2, 32, 32, 4, EVP_sha256},
      {KAVRO_HASH_SHA384, 3, 64, 48, 8, EVP_sha384},  // the state's length, not the digest's
      {KAVRO_HASH_SHA512, 4, 64, 64, 16, EVP_sha512},
      {KAVRO_HASH_SM3, 6, 32, 32, 32, EVP_sm3},
      // The first flag of the table's order wins, whatever else is set.
      {KAVRO_HASH_SHA1 | KAVRO_HASH_MD5 | KAVRO_HASH_SM3, 0, 20, 20, 2, EVP_sha1},
      {KAVRO_HASH_MD5 | KAVRO_HASH_SHA512 | KAVRO_HASH_PREHASHED, 1, 16, 16, 1, EVP_md5},
      {KAVRO_HASH_SHA384 | KAVRO_HASH_SHA512, 3, 64, 48, 8, EVP_sha384},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags);
    unsigned int length = 0;
    EXPECT_EQ(X_GetHashID(row.flags, &length), row.id);
    EXPECT_EQ(length, row.length);
    EXPECT_EQ(KavroDigestLength(row.flags), row.digestLength);

    unsigned char std[KAVRO_HASH_PREFIX_MAX] = {}, dbl[KAVRO_HASH_PREFIX_MAX] = {};
    unsigned int stdLength = 99, dblLength = 99;
    EXPECT_EQ(X_GetHashHeader_std(row.flags, std, &stdLength), row.selector);
    EXPECT_EQ(X_GetHashHeader(row.flags, dbl, &dblLength), row.selector);
    if (row.id == KAVRO_HASHID_SM3) {
      EXPECT_EQ(stdLength, 0u);
      EXPECT_EQ(dblLength, 0u);
      continue;
    }
    EXPECT_EQ(Bytes(std, std + stdLength), OpensslDigestInfoPrefix(row.md()));
    // The double prefix: SEQUENCE { AlgorithmIdentifier, SEQUENCE { OCTET STRING digest,
    // OCTET STRING digest } } with one-byte lengths (0x84 and 0x95 for SHA-512 included).
    const unsigned int d = row.digestLength;
    const unsigned int algorithm = std[3] + 2u;  // the DigestInfo's AlgorithmIdentifier
    ASSERT_EQ(dblLength, 2 + algorithm + 4);
    EXPECT_EQ(dbl[0], 0x30);
    EXPECT_EQ(dbl[1], dblLength - 2 + 2 * d + 2);
    EXPECT_EQ(Bytes(dbl + 2, dbl + 2 + algorithm), Bytes(std + 2, std + 2 + algorithm));
    EXPECT_EQ(Bytes(dbl + 2 + algorithm, dbl + dblLength),
              (Bytes{0x30, static_cast<unsigned char>(2 * d + 4), 0x04,
                     static_cast<unsigned char>(d)}));
  }
}

TEST(HashTable, NoFlagLeavesTheLengthAndGivesTheFlagsBack) {
  for (unsigned int flags : {0u, static_cast<unsigned int>(KAVRO_HASH_PREHASHED), 0x200000u, 0x1u}) {
    unsigned int length = 77;
    EXPECT_EQ(X_GetHashID(flags, &length), 0u);
    EXPECT_EQ(length, 77u);
    unsigned int prefixLength = 77;
    unsigned char prefix[KAVRO_HASH_PREFIX_MAX];
    EXPECT_EQ(X_GetHashHeader_std(flags, prefix, &prefixLength), flags);
    EXPECT_EQ(prefixLength, 0u);
    prefixLength = 77;
    EXPECT_EQ(X_GetHashHeader(flags, prefix, &prefixLength), flags);
    EXPECT_EQ(prefixLength, 0u);
    EXPECT_EQ(KavroDigestLength(flags), 0u);
  }
}

}  // namespace
