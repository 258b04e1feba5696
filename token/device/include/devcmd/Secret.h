// Bytes that hold a secret (a PIN, a PIN block, a key, a challenge that becomes a PIN): wiped
// when they go.
#ifndef DEVCMD_SECRET_H
#define DEVCMD_SECRET_H

#include <openssl/crypto.h>

#include <cstddef>
#include <vector>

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

// Heap bytes of a length known only at run time (a caller's PIN or key blob, as given or
// deciphered): wiped when they go.
class CSecretBuffer {
 public:
  explicit CSecretBuffer(std::size_t n) : m_bytes(n) {}
  CSecretBuffer(const unsigned char* data, std::size_t n) : m_bytes(data, data + n) {}
  ~CSecretBuffer() {
    if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
  }
  CSecretBuffer(const CSecretBuffer&) = delete;
  CSecretBuffer& operator=(const CSecretBuffer&) = delete;
  unsigned char* data() noexcept { return m_bytes.data(); }
  std::size_t size() const noexcept { return m_bytes.size(); }

 private:
  std::vector<unsigned char> m_bytes;
};

}  // namespace devcmd

#endif
