// Bytes that hold a secret (a PIN, a PIN block, a key, a challenge that becomes a PIN): wiped
// when they go.
#ifndef DEVCMD_SECRET_H
#define DEVCMD_SECRET_H

#include <openssl/crypto.h>

#include <cstddef>

namespace devcmd {

template <std::size_t N>
struct CSecretBytes {
  unsigned char bytes[N] = {};
  CSecretBytes() = default;
  CSecretBytes(const CSecretBytes&) = delete;
  CSecretBytes& operator=(const CSecretBytes&) = delete;
  ~CSecretBytes() { OPENSSL_cleanse(bytes, N); }
  unsigned char* data() noexcept { return bytes; }
  const unsigned char* data() const noexcept { return bytes; }
  static constexpr std::size_t size() noexcept { return N; }
};

}  // namespace devcmd

#endif
