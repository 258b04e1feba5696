/*
 * Maps a token API hash flag to the digest selector of the cryptography helpers, falling back to
 * SHA-1 for any flag not listed.
 */
#include "HashType.h"

#include "KavroOssl.h"
#include "KavroToken.h"

std::uint32_t X_OSSL_HASHTYPE(std::uint32_t hashFlag) noexcept {
  switch (hashFlag) {
    case KAVROT_HASH_MD5:
      return OSSL_HASH_MD5;
    case KAVROT_HASH_SHA256:
      return OSSL_HASH_SHA256;
    case KAVROT_HASH_SHA384:
      return OSSL_HASH_SHA384;
    case KAVROT_HASH_SHA512:
      return OSSL_HASH_SHA512;
    case KAVROT_HASH_SM3:
      return OSSL_HASH_SM3;
    default:
      return OSSL_HASH_SHA1;
  }
}
