// The direct token layer's digests: the digest of a hash-and-sign mechanism, digests in parts on
// the host, and MD5 as upper-case hexadecimal text.
#include <openssl/crypto.h>

#include <climits>
#include <cstring>

#include "AlgCipher.h"
#include "KavroOssl.h"
#include "KavroP11.h"

namespace {

constexpr CK_ULONG kMd5TextLength = 33;  // 32 hexadecimal characters and a zero byte

// Returns 0 for any mechanism outside the five plain digests, and TOKEN_DigestInit treats 0 as
// invalid.
int HashOf(CK_MECHANISM_TYPE m) noexcept {
  switch (m) {
    case CKM_MD5: return OSSL_HASH_MD5;
    case CKM_SHA_1: return OSSL_HASH_SHA1;
    case CKM_SHA256: return OSSL_HASH_SHA256;
    case CKM_SHA384: return OSSL_HASH_SHA384;
    case CKM_SHA512: return OSSL_HASH_SHA512;
    default: return 0;
  }
}

// Feeds any length to the context; false when the helper refuses.
bool Feed(void* digest, const CK_BYTE* data, CK_ULONG len) noexcept {
  // A null pointer with zero length is accepted as empty input; the loop below then makes no
  // update call.
  if (digest == nullptr || (data == nullptr && len != 0)) return false;
  for (CK_ULONG done = 0; done < len;) {
    // The helper takes an unsigned int length, so input goes in pieces of at most 2^30 bytes; for
    // example, 3·2^30+5 bytes takes four calls: three of 2^30 bytes, then one of 5.
    const CK_ULONG part = len - done > (1ul << 30) ? (1ul << 30) : len - done;
    if (Ossl_DigestUpdate(digest, data + done, static_cast<unsigned int>(part)) != 1) return false;
    done += part;
  }
  return true;
}

// Finishes (and releases) the context into out, whose room *outLen gives.
CK_RV Finish(void* digest, CK_BYTE_PTR out, CK_ULONG_PTR outLen) noexcept {
  unsigned char value[64];
  unsigned int n = 0;
  // Sixty-four bytes holds the longest digest here, SHA-512; a larger reported length counts as
  // failure.
  const bool ok = Ossl_DigestFinal(digest, value, &n) == 1 && n <= sizeof(value);
  CK_RV rv = ok ? CKR_OK : CKR_FUNCTION_FAILED;
  if (ok && (out == nullptr || outLen == nullptr)) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK) {
    // The room is checked only after the digest is finished. On too little room, *outLen still
    // gets the real length: SHA-256 with 16 bytes of room sets *outLen to 32 and returns
    // CKR_BUFFER_TOO_SMALL.
    const CK_ULONG room = *outLen;
    *outLen = n;
    if (room < n) rv = CKR_BUFFER_TOO_SMALL;
    else std::memcpy(out, value, n);
  }
  // The digest value is wiped from the stack on every path.
  OPENSSL_cleanse(value, sizeof(value));
  return rv;
}

}  // namespace

extern "C" {

// An unknown mechanism is not an error: *digest becomes 0 and CKR_OK is returned, so callers must
// test for 0.
P11_EXPORT CK_RV TOKEN_GetHashMechanism(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_TYPE_PTR digest) {
  if (digest == nullptr) return CKR_ARGUMENTS_BAD;
  switch (mechanism) {
    case CKM_MD5_RSA_PKCS: *digest = CKM_MD5; break;
    case CKM_SHA1_RSA_PKCS: *digest = CKM_SHA_1; break;
    case CKM_SHA256_RSA_PKCS: *digest = CKM_SHA256; break;
    case CKM_SHA384_RSA_PKCS: *digest = CKM_SHA384; break;
    case CKM_SHA512_RSA_PKCS: *digest = CKM_SHA512; break;
    default: *digest = 0; break;
  }
  return CKR_OK;
}

// The mechanism is checked before the pointer, so an unknown mechanism reports
// CKR_MECHANISM_INVALID even when digest is null.
P11_EXPORT CK_RV TOKEN_DigestInit(CK_SLOT_ID, void** digest, CK_MECHANISM_TYPE mechanism) {
  const int hash = HashOf(mechanism);
  if (hash == 0) return CKR_MECHANISM_INVALID;
  if (digest == nullptr) return CKR_ARGUMENTS_BAD;
  return Ossl_DigestInit(digest, hash) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

P11_EXPORT CK_RV TOKEN_Digest(CK_SLOT_ID, void* digest, CK_BYTE_PTR data, CK_ULONG len,
                              CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (digest == nullptr) return CKR_ARGUMENTS_BAD;
  if (!Feed(digest, data, len)) {
    // The failed digest is still finished, with no output wanted, so the context ends as it would
    // on success.
    Ossl_DigestFinal(digest, nullptr, nullptr);
    return CKR_FUNCTION_FAILED;
  }
  return Finish(digest, out, outLen);
}

P11_EXPORT CK_RV TOKEN_DigestUpdate(CK_SLOT_ID, void* digest, CK_BYTE_PTR data, CK_ULONG len) {
  return Feed(digest, data, len) ? CKR_OK : CKR_FUNCTION_FAILED;
}

P11_EXPORT CK_RV TOKEN_DigestFinal(CK_SLOT_ID, void* digest, CK_BYTE_PTR out,
                                   CK_ULONG_PTR outLen) {
  if (digest == nullptr) return CKR_ARGUMENTS_BAD;
  return Finish(digest, out, outLen);
}

P11_EXPORT CK_RV TOKEN_DigestMD5Str(CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                                    CK_ULONG_PTR outLen) {
  if ((data == nullptr && len != 0) || out == nullptr || outLen == nullptr)
    return CKR_ARGUMENTS_BAD;
  // The room must hold all 33 bytes before anything is computed; with 20 bytes of room, *outLen
  // becomes 33 and nothing is written.
  if (*outLen < kMd5TextLength) {
    *outLen = kMd5TextLength;
    return CKR_BUFFER_TOO_SMALL;
  }
  unsigned char md5[16];
  std::uint64_t n = sizeof(md5);
  // Only an exact 16-byte result is accepted.
  if (Kavro::CAlgCipher::X_CalcDigest(CKM_MD5_RSA_PKCS, data, len, md5, &n, 1) != 0 ||
      n != sizeof(md5))
    return CKR_FUNCTION_FAILED;
  static const char kHex[] = "0123456789ABCDEF";
  // Each byte becomes two upper-case characters, high nibble first; 0x3A gives '3' then 'A'.
  for (std::size_t i = 0; i < sizeof(md5); ++i) {
    out[2 * i] = static_cast<CK_BYTE>(kHex[md5[i] >> 4]);
    out[2 * i + 1] = static_cast<CK_BYTE>(kHex[md5[i] & 0xF]);
  }
  // The zero byte at index 32 follows the 32 characters, making the 33 counted in kMd5TextLength.
  out[32] = 0;
  *outLen = kMd5TextLength;
  return CKR_OK;
}

P11_EXPORT CK_RV TOKEN_CertMD5Str(CK_BYTE_PTR cert, CK_ULONG len, CK_BYTE_PTR out,
                                  CK_ULONG_PTR outLen) {
  // The length must fit the helper's unsigned int argument.
  if (cert == nullptr || len > UINT_MAX) return CKR_ARGUMENTS_BAD;
  unsigned char key[256];
  unsigned int keyLen = sizeof(key);
  // Up to 256 bytes of the certificate's public-key value N are taken; a failed or oversized read
  // is reported as invalid data.
  if (Ossl_GetCertPublicKeyN(cert, static_cast<unsigned int>(len), key, &keyLen) != 1 ||
      keyLen > sizeof(key))
    return CKR_DATA_INVALID;
  // The text returned is the MD5 of that key value, not of the whole certificate.
  return TOKEN_DigestMD5Str(key, keyLen, out, outLen);
}

}  // extern "C"
