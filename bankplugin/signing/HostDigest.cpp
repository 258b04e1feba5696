// The host's digest of a text, with the SM2 Z value first for SM2 keys.
#include "HostDigest.h"

#include <cstring>

#include "KavroOssl.h"
#include "frame/HashType.h"

namespace BankApi {

namespace {

// The SM2 default user id; only its first kSm2DefaultIdBytes bytes go into the Z value, not the
// array's closing NUL.
const unsigned char kSm2DefaultId[] = "1234567812345678";
constexpr int kSm2DefaultIdBytes = 16;
// Z is an SM3 digest, so any length but 32 from Ossl_Z_SM3 ends HostDigestOf with 0.
constexpr unsigned int kZBytes = 32;
constexpr unsigned int kPointRoom = 100;

// A digest context of the cryptography helpers, freed however the digest ends.
class CDigest {
 public:
  // A failed start leaves m_ctx null, so Started() reports false and the destructor has nothing to
  // finish.
  explicit CDigest(unsigned int hashFlag) {
    if (Ossl_DigestInit(&m_ctx, static_cast<int>(X_OSSL_HASHTYPE(hashFlag))) != 1)
      m_ctx = nullptr;
  }
  // A digest abandoned on an early return (the point or Z checks below) is still ended here, with
  // no output.
  ~CDigest() {
    if (m_ctx != nullptr) (void)Ossl_DigestFinal(m_ctx, nullptr, nullptr);
  }
  CDigest(const CDigest&) = delete;
  CDigest& operator=(const CDigest&) = delete;
  bool Started() const { return m_ctx != nullptr; }
  void Update(const unsigned char* data, unsigned int length) {
    if (length != 0) (void)Ossl_DigestUpdate(m_ctx, data, length);
  }
  unsigned int Final(unsigned char* out) {
    unsigned int length = 0;
    (void)Ossl_DigestFinal(m_ctx, out, &length);
    // Cleared so the destructor does not end the same context a second time.
    m_ctx = nullptr;
    return length;
  }

 private:
  void* m_ctx = nullptr;
};

}  // namespace

unsigned int HostDigestOf(unsigned int hashFlag, const unsigned char* sm2Key,
                          unsigned int keyLength, const unsigned char* data, unsigned int length,
                          unsigned char* digest) {
  CDigest hash(hashFlag);
  if (!hash.Started()) return 0;
  if (sm2Key != nullptr) {
    // The public point in uncompressed form, 0x04 then X || Y: a 64-byte key gives 65 bytes to
    // Ossl_Z_SM3.
    unsigned char point[kPointRoom] = {0x04};
    // A key longer than 99 bytes would overrun point, so the digest is refused with 0.
    if (keyLength + 1 > sizeof(point)) return 0;
    std::memcpy(point + 1, sm2Key, keyLength);
    unsigned char z[kZBytes] = {};
    unsigned int zLength = 0;
    Ossl_Z_SM3(point, keyLength + 1, kSm2DefaultId, kSm2DefaultIdBytes, z, &zLength);
    if (zLength != kZBytes) return 0;
    hash.Update(z, zLength);
  }
  // The text follows Z in the same context; an empty text adds nothing, since Update skips a zero
  // length.
  hash.Update(data, length);
  return hash.Final(digest);
}

}  // namespace BankApi
