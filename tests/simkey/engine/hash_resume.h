// The key finishes a hash the host began: it takes the chaining state the host handed over (the
// state words, each big-endian, MD5's included), the count of bytes already hashed and the rest
// of the message, and completes MD5, SHA-1, SHA-256, SHA-384, SHA-512 or SM3.
//
// The compression functions are the key's own, written from the standards (RFC 1321, FIPS 180-4,
// GB/T 32905): OpenSSL 3 hands out no SM3 state, and a key that shared the host's digest code
// would hide a fault in the state format instead of failing on it.
#ifndef SIMKEY_ENGINE_HASH_RESUME_H
#define SIMKEY_ENGINE_HASH_RESUME_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "simkey/types.h"

namespace simkey::hashresume {

enum class Kind { Md5, Sha1, Sha256, Sha384, Sha512, Sm3 };

// The key's hash id (0 SHA-1, 1 MD5, 2 SHA-256, 3 SHA-384, 4 SHA-512, 6 SM3); nothing for others.
std::optional<Kind> FromHashId(std::uint8_t id);
// Bytes of the handed-over state (16, 20, 32, 64, 64, 32), of a block (64 or 128) and of the
// digest (16, 20, 32, 48, 64, 32).
std::size_t StateBytes(Kind kind);
std::size_t BlockBytes(Kind kind);
std::size_t DigestBytes(Kind kind);

// The digest of a message whose first `count` bytes (a multiple of the block size) left the
// chaining state `state`, and whose remaining bytes are `rest`. Nothing when the state has the
// wrong length or the count is not whole blocks.
std::optional<Bytes> Finish(Kind kind, const Bytes& state, std::uint64_t count, const Bytes& rest);

// The whole digest of a message (Finish from the initial state), for the key's digest form.
Bytes Digest(Kind kind, const Bytes& message);

}  // namespace simkey::hashresume

#endif
