// Hash flags of the token API and the digest selectors of the cryptography helpers.
#ifndef KAVRO_TOKEN_HASH_TYPE_H
#define KAVRO_TOKEN_HASH_TYPE_H

#include <cstdint>

// The OSSL_HASHTYPE selector of one hash flag: MD5 2, SHA-1 3, SHA-256 4, SHA-384 5, SHA-512 6,
// SM3 8; any other value, a combination of flags included, gives SHA-1 (3).
std::uint32_t X_OSSL_HASHTYPE(std::uint32_t hashFlag) noexcept;

#endif
