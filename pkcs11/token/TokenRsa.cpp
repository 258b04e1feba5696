// The direct token layer's RSA signatures: signing with a key pair of the key, verification and
// recovery in software on a public key blob ("ME 3": modulus at 256, exponent at 512) or on the
// key. The key puts the DigestInfo in front of what it signs and never hashes, so the host hashes
// for the hash-and-sign mechanisms unless the mechanism parameter marks the data as the digest.
#include <openssl/crypto.h>

#include <climits>
#include <cstring>

#include "AlgCipher.h"
#include "KavroOssl.h"
#include "KavroP11.h"
#include "P11Frame.h"
#include "TokenLayer.h"
#include "krwapi.h"

namespace {

using L = KAVROT_FUNCTION_LIST;

constexpr CK_ULONG kMaxSignature = 256;
constexpr CK_ULONG kBlobRoom = 256;  // each of modulus and exponent in the blob
constexpr int kPublicDecryptPkcs1 = static_cast<int>(0x80000001u);
// The DER DigestInfo in front of an MD5 digest.
constexpr CK_BYTE kMd5Prefix[18] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                    0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

int HashType(CK_MECHANISM_TYPE m) noexcept {
  switch (m) {
    case CKM_MD5_RSA_PKCS: return OSSL_HASH_MD5;
    case CKM_SHA256_RSA_PKCS: return OSSL_HASH_SHA256;
    case CKM_SHA384_RSA_PKCS: return OSSL_HASH_SHA384;
    case CKM_SHA512_RSA_PKCS: return OSSL_HASH_SHA512;
    default: return OSSL_HASH_SHA1;
  }
}

bool HashAndSign(CK_MECHANISM_TYPE m) noexcept {
  CK_MECHANISM_TYPE digest = 0;
  TOKEN_GetHashMechanism(m, &digest);
  return digest != 0;
}

// The first byte of the mechanism parameter says the data is already the digest.
bool MarksDigest(const CK_MECHANISM& m) noexcept {
  return m.pParameter != nullptr && m.ulParameterLen != 0 &&
         *static_cast<const CK_BYTE*>(m.pParameter) != 0;
}

// The public operation on a blob's key (signature recovery) into out (room 512); the block's
// length, or a CK_RV failure through rv.
CK_RV Recover(const CK_BYTE* blob, const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* out,
              CK_ULONG* outLen) {
  if (blob == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  using LE = KRW::Helper::LittleEndian;
  const std::uint32_t modulusLen = LE::UInt32FromBytes(blob + 4);
  const std::uint32_t exponentLen = LE::UInt32FromBytes(blob + 8);
  if (modulusLen == 0 || modulusLen > kBlobRoom || exponentLen == 0 || exponentLen > kBlobRoom ||
      sigLen > kBlobRoom)
    return CKR_ARGUMENTS_BAD;
  const int n = Ossl_RsaPublic_crypt(blob + 256, modulusLen, blob + 512, exponentLen, sig,
                                     static_cast<unsigned int>(sigLen), out, kPublicDecryptPkcs1);
  if (n <= 0) return CKR_SIGNATURE_INVALID;
  *outLen = static_cast<CK_ULONG>(n);
  return CKR_OK;
}

}  // namespace

std::uint32_t P11::RsaSignHashFlag(CK_MECHANISM_TYPE mechanism) noexcept {
  constexpr std::uint32_t kHashOther = 0x200000;    // no digest named: SHA-1 on the host
  constexpr std::uint32_t kHashAsGiven = 0x400000;  // CKM_RSA_PKCS: padded as given
  switch (mechanism) {
    case CKM_MD5_RSA_PKCS: return KAVROT_HASH_MD5;
    case CKM_SHA1_RSA_PKCS: return KAVROT_HASH_SHA1;
    case CKM_SHA256_RSA_PKCS: return KAVROT_HASH_SHA256;
    case CKM_SHA384_RSA_PKCS: return KAVROT_HASH_SHA384;
    case CKM_SHA512_RSA_PKCS: return KAVROT_HASH_SHA512;
    case CKM_RSA_PKCS: return kHashAsGiven;
    default: return kHashOther;
  }
}

extern "C" {

P11_EXPORT CK_RV TOKEN_SignRSA_chk(CK_SLOT_ID slot, CK_BYTE keyPairSlot, CK_VOID_PTR,
                                   CK_MECHANISM_PTR mechanism, CK_BYTE_PTR data, CK_ULONG len,
                                   CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
  if (keyPairSlot == 0) return CKR_FUNCTION_NOT_SUPPORTED;
  if (mechanism == nullptr || sig == nullptr || sigLen == nullptr || (data == nullptr && len != 0))
    return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM_TYPE m = mechanism->mechanism;
  std::uint32_t flags = P11::RsaSignHashFlag(m);
  CK_BYTE digest[64];
  std::uint64_t digestLen = sizeof(digest);
  const CK_BYTE* signedData = data;
  CK_ULONG signedLen = len;
  if (m == CKM_RSA_PKCS) {
    // An MD5 DigestInfo is signed as the MD5 digest it carries.
    if (len == sizeof(kMd5Prefix) + 16 && std::memcmp(data, kMd5Prefix, sizeof(kMd5Prefix)) == 0) {
      flags = KAVROT_HASH_MD5;
      signedData = data + sizeof(kMd5Prefix);
      signedLen = 16;
    }
  } else if (!(HashAndSign(m) && MarksDigest(*mechanism))) {
    if (Kavro::CAlgCipher::X_CalcDigest(m, data, len, digest, &digestLen, 1) != 0)
      return CKR_FUNCTION_FAILED;
    signedData = digest;
    signedLen = digestLen;
  }
  if (signedLen > UINT_MAX) return CKR_DATA_LEN_RANGE;
  CK_BYTE signature[kMaxSignature];
  std::uint32_t n = sizeof(signature);
  CK_RV rv = P11::X_ErrorToP11Convert(P11::KavroT(
      &L::KavroT_RsaSign, static_cast<std::uint32_t>(slot), std::uint32_t{keyPairSlot}, flags,
      const_cast<CK_BYTE*>(signedData), static_cast<std::uint32_t>(signedLen), signature, &n));
  if (rv == CKR_OK && n > sizeof(signature)) rv = CKR_DEVICE_ERROR;
  if (rv == CKR_OK) {
    const CK_ULONG room = *sigLen;
    *sigLen = n;
    if (room < n) rv = CKR_BUFFER_TOO_SMALL;
    else std::memcpy(sig, signature, n);
  }
  OPENSSL_cleanse(digest, sizeof(digest));
  return rv;
}

P11_EXPORT CK_RV TOKEN_VerifyRSA(CK_SLOT_ID, CK_BYTE, CK_BYTE_PTR blob,
                                 CK_MECHANISM_PTR mechanism, CK_BYTE_PTR sig, CK_ULONG sigLen,
                                 CK_BYTE_PTR data, CK_ULONG dataLen) {
  if (mechanism == nullptr || sig == nullptr || (data == nullptr && dataLen != 0))
    return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM_TYPE m = mechanism->mechanism;
  // What the signature must carry: the DigestInfo of the data's digest (of the data itself
  // when the parameter marks it as the digest), or the data as it is.
  CK_BYTE expected[128];
  std::uint64_t expectedLen = sizeof(expected);
  const CK_BYTE* want = expected;
  if (HashAndSign(m)) {
    if (MarksDigest(*mechanism)) {
      unsigned int n = sizeof(expected);
      if (dataLen > 64 ||
          Ossl_DigestEncode(HashType(m), expected, &n, data, static_cast<unsigned int>(dataLen)) != 1)
        return CKR_SIGNATURE_INVALID;
      expectedLen = n;
    } else if (Kavro::CAlgCipher::X_CalcDigest(m, data, dataLen, expected, &expectedLen, 0) != 0) {
      return CKR_FUNCTION_FAILED;
    }
  } else if (m == CKM_RSA_PKCS || m == CKM_KAVRO_SIGN) {
    want = data;
    expectedLen = dataLen;
  } else {
    return CKR_MECHANISM_INVALID;
  }
  CK_BYTE block[512];
  CK_ULONG blockLen = 0;
  const CK_RV rv = Recover(blob, sig, sigLen, block, &blockLen);
  if (rv != CKR_OK) return rv;
  const bool same = blockLen == expectedLen && (blockLen == 0 || std::memcmp(block, want, blockLen) == 0);
  OPENSSL_cleanse(block, sizeof(block));
  return same ? CKR_OK : CKR_SIGNATURE_INVALID;
}

P11_EXPORT CK_RV TOKEN_VerifyRSA_rvr(CK_SLOT_ID slot, CK_BYTE keyPairSlot, CK_BYTE_PTR blob,
                                     CK_BYTE_PTR sig, CK_ULONG sigLen, CK_BYTE_PTR out,
                                     CK_ULONG_PTR outLen) {
  if (sig == nullptr || out == nullptr || outLen == nullptr || sigLen > UINT_MAX)
    return CKR_ARGUMENTS_BAD;
  if (keyPairSlot != 0) {
    std::uint32_t n = *outLen > UINT_MAX ? UINT_MAX : static_cast<std::uint32_t>(*outLen);
    const CK_RV rv = P11::X_ErrorToP11Convert(P11::KavroT(
        &L::KavroT_RsaVerify, static_cast<std::uint32_t>(slot), std::uint32_t{keyPairSlot}, 0u,
        sig, static_cast<std::uint32_t>(sigLen), out, &n));
    if (rv == CKR_OK) *outLen = n;
    return rv;
  }
  CK_BYTE block[512];
  CK_ULONG blockLen = 0;
  CK_RV rv = Recover(blob, sig, sigLen, block, &blockLen);
  if (rv == CKR_OK) {
    const CK_ULONG room = *outLen;
    *outLen = blockLen;
    if (room < blockLen) rv = CKR_BUFFER_TOO_SMALL;
    else std::memcpy(out, block, blockLen);
  }
  OPENSSL_cleanse(block, sizeof(block));
  return rv;
}

}  // extern "C"
