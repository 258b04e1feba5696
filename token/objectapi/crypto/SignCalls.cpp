// Signatures with a key's key pair, verification on the key or with a software key, PKCS#7
// packing and the bank's two signing entries.
#include <algorithm>
#include <climits>
#include <cstring>

#include "AlgCipher.h"
#include "KavroOssl.h"
#include "KavroToken.h"
#include "P11ObjectList.h"
#include "P11Token.h"
#include "TokenApiCalls.h"
#include "frame/ObjectFrame.h"

using Kavro::CAlgCipher;
using Kavro::g_p11ObjectList;
using p11t::FrameTrace;
using p11t::ObjectCall;

namespace {

constexpr std::uint32_t kSignatureRoom = 256;
constexpr std::uint32_t kHashOther = 0x200000;  // no digest named: the key signs SHA-1
// CKM_RSA_PKCS without a known DigestInfo: the key pads and signs the bytes as given.
constexpr std::uint32_t kHashAsGiven = 0x400000;
// The key's answer to data it cannot take ("wrong data").
constexpr std::uint32_t kKeyWrongData = KAVROT_E_STATUS_BASE + 0x6A80;

// The DigestInfo prefixes a CKM_RSA_PKCS input may carry, with the digest's hash flag.
struct DigestInfoPrefix {
  const unsigned char* prefix;
  std::size_t prefixLength;
  std::size_t inputLength;
  std::uint32_t hashFlag;
};
const unsigned char g_Md5_hashOID[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                       0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char g_sha1_hashOID[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                        0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const unsigned char g_sha256_hashOID[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                          0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char g_sha384_hashOID[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                          0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char g_sha512_hashOID[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                          0x03, 0x05, 0x00, 0x04, 0x40};
const DigestInfoPrefix kPrefixes[] = {
    {g_Md5_hashOID, sizeof(g_Md5_hashOID), 34, KAVROT_HASH_MD5},
    {g_sha1_hashOID, sizeof(g_sha1_hashOID), 35, KAVROT_HASH_SHA1},
    {g_sha256_hashOID, sizeof(g_sha256_hashOID), 51, KAVROT_HASH_SHA256},
    {g_sha384_hashOID, sizeof(g_sha384_hashOID), 67, KAVROT_HASH_SHA384},
    {g_sha512_hashOID, sizeof(g_sha512_hashOID), 83, KAVROT_HASH_SHA512},
};

bool IsHashAndSign(CK_ULONG m) {
  return m == CKM_MD5_RSA_PKCS || m == CKM_SHA1_RSA_PKCS || m == CKM_SHA256_RSA_PKCS ||
         m == CKM_SHA384_RSA_PKCS || m == CKM_SHA512_RSA_PKCS;
}

std::uint32_t HashFlagOf(CK_ULONG m) {
  switch (m) {
    case CKM_MD5_RSA_PKCS: return KAVROT_HASH_MD5;
    case CKM_SHA1_RSA_PKCS: return KAVROT_HASH_SHA1;
    case CKM_SHA256_RSA_PKCS: return KAVROT_HASH_SHA256;
    case CKM_SHA384_RSA_PKCS: return KAVROT_HASH_SHA384;
    case CKM_SHA512_RSA_PKCS: return KAVROT_HASH_SHA512;
    case CKM_RSA_PKCS: return kHashAsGiven;
    default: return kHashOther;
  }
}

// The first byte of the mechanism's parameter says the data is already the digest.
bool DataIsDigest(const CK_MECHANISM* mechanism) {
  return mechanism->pParameter != nullptr && mechanism->ulParameterLen != 0 &&
         *static_cast<const unsigned char*>(mechanism->pParameter) != 0;
}

std::uint32_t Low(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// The digest of data for a hash-and-sign mechanism, bare or as DigestInfo.
std::uint32_t HostDigest(CK_ULONG mechanism, const unsigned char* data, std::uint64_t len,
                         bool bare, unsigned char* out, std::uint64_t* outLen) {
  *outLen = 128;
  return CAlgCipher::X_CalcDigest(mechanism, data, len, out, outLen, bare ? 1 : 0);
}

// The public operation of a software key blob on a signature: the recovered block, or -1.
int Recover(const unsigned char* blob, const unsigned char* signature, std::uint64_t signatureLen,
            unsigned char* out) {
  std::uint32_t modulusLength = 0, exponentLength = 0;
  std::memcpy(&modulusLength, blob + 4, 4);
  std::memcpy(&exponentLength, blob + 8, 4);
  if (modulusLength > 256 || exponentLength > 256 || signatureLen > 256) return -1;
  return Ossl_RsaPublic_crypt(blob + 256, modulusLength, blob + 512, exponentLength, signature,
                              Low(signatureLen), out, OSSL_RSA_INVERSE | 1);
}

}  // namespace

uint32_t P11_TOKEN_Sign(uint64_t key, CK_MECHANISM* mechanism, unsigned char* data, uint64_t len,
                        unsigned char* signature, uint64_t* signatureLen) {
  return ObjectCall({"P11_TOKEN_Sign"}, [&]() -> std::uint32_t {
    if (mechanism == nullptr || signatureLen == nullptr || (data == nullptr && len != 0))
      return P11T_E_INVALID_ARGUMENT;
    // The key pair named is that of the key the object came from: another key in the slot now
    // (or none) makes the handle unknown, and the signature reaches that key or fails.
    const Kavro::CObjectKeyBinding binding(g_p11ObjectList, key);
    // The key pair the key holds for the object now: none once another process deleted it.
    g_p11ObjectList.RefreshFor(key);
    std::uint8_t sign = 0, keyPairId = 0;
    CK_ATTRIBUTE q[2] = {{CKA_SIGN, &sign, 1}, {CKA_KAVRO_KEYPAIR_ID, &keyPairId, 1}};
    g_p11ObjectList.GetAttribute(key, q, 2, Kavro::CP11ObjectList::ATTRIBUTES_FOR_CALLER);
    if (keyPairId == 0) return P11T_E_NOT_SUPPORTED;
    const std::uint32_t slot = Low(binding.Slot());
    if (signature == nullptr) {
      *signatureLen = kSignatureRoom;
      return P11T_OK;
    }
    const CK_ULONG m = mechanism->mechanism;
    std::uint32_t flags = HashFlagOf(m);
    unsigned char digest[128];
    std::uint64_t digestLength = 0;
    const unsigned char* signed_ = data;
    std::uint64_t signedLength = len;
    if (m == CKM_RSA_PKCS) {
      if (DataIsDigest(mechanism)) flags |= KAVROT_HASH_PREHASHED;
      // A DigestInfo of a known digest: the key gets the digest and adds the same prefix.
      for (const DigestInfoPrefix& p : kPrefixes) {
        if (len == p.inputLength && std::memcmp(data, p.prefix, p.prefixLength) == 0) {
          flags = p.hashFlag;
          signed_ = data + p.prefixLength;
          signedLength = len - p.prefixLength;
          break;
        }
      }
    } else if (!DataIsDigest(mechanism)) {
      // The host hashes (SHA-1 for every mechanism but the hash-and-sign ones) unless the
      // parameter says the data is the digest; the key gets the bare digest with its hash flag
      // and adds the DigestInfo itself.
      const std::uint32_t r = HostDigest(m, data, len, true, digest, &digestLength);
      if (r != P11T_OK) return r;
      signed_ = digest;
      signedLength = digestLength;
    }
    // The key takes a 32-bit length: a longer input is refused, never cut.
    if (signedLength > UINT_MAX) return P11T_E_INVALID_ARGUMENT;
    unsigned char local[kSignatureRoom];
    std::uint32_t n = kSignatureRoom;
    const std::uint32_t r = Kavro::TokenApi::RsaSign(slot, keyPairId, flags,
                                                     const_cast<unsigned char*>(signed_),
                                                     Low(signedLength), local, &n);
    if (r != KAVROT_OK) return r;
    if (*signatureLen < n) {
      *signatureLen = n;
      return P11T_E_BUFFER_TOO_SMALL;
    }
    std::memcpy(signature, local, n);
    *signatureLen = n;
    return P11T_OK;
  });
}

uint32_t P11_TOKEN_Verify(uint64_t slot, uint8_t keyPairId, unsigned char* softKey,
                          CK_MECHANISM* mechanism, unsigned char* signature,
                          uint64_t signatureLen, unsigned char* data, uint64_t dataLen) {
  return ObjectCall({"P11_TOKEN_Verify"}, [&]() -> std::uint32_t {
    if (mechanism == nullptr || signature == nullptr || (data == nullptr && dataLen != 0))
      return P11T_E_INVALID_ARGUMENT;
    const CK_ULONG m = mechanism->mechanism;
    unsigned char digest[128];
    std::uint64_t digestLength = 0;
    const unsigned char* expected = data;
    std::uint64_t expectedLength = dataLen;
    if (IsHashAndSign(m)) {
      // What a standard signature holds: the DigestInfo of the data's digest (of the data itself
      // when the parameter says it is the digest).
      if (DataIsDigest(mechanism)) {
        unsigned int n = sizeof(digest);
        int hash = OSSL_HASH_SHA1;
        switch (m) {
          case CKM_MD5_RSA_PKCS: hash = OSSL_HASH_MD5; break;
          case CKM_SHA256_RSA_PKCS: hash = OSSL_HASH_SHA256; break;
          case CKM_SHA384_RSA_PKCS: hash = OSSL_HASH_SHA384; break;
          case CKM_SHA512_RSA_PKCS: hash = OSSL_HASH_SHA512; break;
          default: break;
        }
        if (dataLen > 64 || Ossl_DigestEncode(hash, digest, &n, data, Low(dataLen)) != 1)
          return P11T_E_SIGNATURE_INVALID;
        digestLength = n;
      } else {
        const std::uint32_t r = HostDigest(m, data, dataLen, false, digest, &digestLength);
        if (r != P11T_OK) return r;
      }
      expected = digest;
      expectedLength = digestLength;
    } else if (m != CKM_RSA_PKCS && m != CKM_KAVRO_SIGN) {
      return P11T_E_MECHANISM_INVALID;
    }
    if (keyPairId == 0) {
      if (softKey == nullptr) return P11T_E_NOT_SUPPORTED;
      unsigned char block[512];
      const int n = Recover(softKey, signature, signatureLen, block);
      if (n < 0 || static_cast<std::uint64_t>(n) != expectedLength ||
          std::memcmp(block, expected, static_cast<std::size_t>(n)) != 0)
        return P11T_E_SIGNATURE_INVALID;
      return P11T_OK;
    }
    if (expectedLength > UINT_MAX || signatureLen > UINT_MAX) return P11T_E_INVALID_ARGUMENT;
    std::uint32_t n = Low(expectedLength);
    const std::uint32_t r =
        Kavro::TokenApi::RsaVerify(Low(slot), keyPairId, KAVROT_VERIFY_COMPARE, signature,
                                   Low(signatureLen), const_cast<unsigned char*>(expected), &n);
    // The key refuses a signature whose public operation gives no PKCS#1 block as wrong data:
    // a signature that does not verify, as the software path tells it.
    return r == kKeyWrongData ? P11T_E_SIGNATURE_INVALID : r;
  });
}

uint32_t P11_TOKEN_VerifyRecover(uint64_t slot, uint8_t keyPairId, unsigned char* softKey,
                                 unsigned char* signature, uint64_t signatureLen,
                                 unsigned char* out, uint64_t* outLen) {
  return ObjectCall({"P11_TOKEN_VerifyRecover"}, [&]() -> std::uint32_t {
    if (signature == nullptr || outLen == nullptr) return P11T_E_INVALID_ARGUMENT;
    unsigned char block[512];
    std::uint64_t n = 0;
    if (keyPairId != 0) {
      if (signatureLen > UINT_MAX) return P11T_E_INVALID_ARGUMENT;
      std::uint32_t recovered = sizeof(block);
      const std::uint32_t r = Kavro::TokenApi::RsaVerify(Low(slot), keyPairId, 0, signature,
                                                         Low(signatureLen), block, &recovered);
      if (r != KAVROT_OK) return r;
      n = recovered;
    } else {
      if (softKey == nullptr) return P11T_E_NOT_SUPPORTED;
      const int recovered = Recover(softKey, signature, signatureLen, block);
      if (recovered <= 0) return P11T_E_SIGNATURE_INVALID;
      n = static_cast<std::uint64_t>(recovered);
    }
    const std::uint64_t room = *outLen;
    *outLen = n;
    if (out == nullptr) return P11T_OK;
    if (room < n) return P11T_E_BUFFER_TOO_SMALL;
    std::memcpy(out, block, static_cast<std::size_t>(n));
    return P11T_OK;
  });
}

uint32_t P11_TOKEN_SignPKCS7(unsigned char* cert, uint64_t certLen, unsigned char* signature,
                             uint64_t signatureLen, unsigned char* content, uint64_t contentLen,
                             unsigned char* out, uint64_t* outLen) {
  return ObjectCall({"P11_TOKEN_SignPKCS7"}, [&]() -> std::uint32_t {
    if (outLen == nullptr || certLen > INT_MAX || signatureLen > INT_MAX || contentLen > UINT_MAX)
      return P11T_E_INVALID_ARGUMENT;
    const std::uint32_t room = out != nullptr ? Low(std::min<uint64_t>(*outLen, UINT_MAX)) : 0;
    unsigned int n = room;
    const int r = Ossl_PackP7(cert, static_cast<int>(certLen), signature,
                              static_cast<int>(signatureLen), out, &n, content, Low(contentLen));
    if (r != 1) {
      if (out != nullptr && n > room) {
        *outLen = n;
        return P11T_E_BUFFER_TOO_SMALL;
      }
      return P11T_E_GENERAL;
    }
    *outLen = n;
    return P11T_OK;
  });
}

uint32_t P11_TOKEN_Sign_RNB(uint64_t slot, _S_DEV_SIGN_DATA* request) {
  const FrameTrace trace{"P11_TOKEN_Sign_RNB", KRW::KRW_TRACE_LEVEL_INFO, false, false, true};
  return ObjectCall(trace, [&] { return Kavro::TokenApi::RsaSign_rnb(Low(slot), request); });
}

uint32_t P11_TOKEN_Sign_RNB_Token(uint32_t slot, uint32_t keyPairId, uint32_t hashFlags,
                                  unsigned char* digest, uint32_t len, unsigned char* signature,
                                  uint32_t* signatureLen) {
  const FrameTrace trace{"P11_TOKEN_Sign_RNB_Token", KRW::KRW_TRACE_LEVEL_INFO, false, false,
                         true};
  return ObjectCall(trace, [&] {
    return Kavro::TokenApi::RsaSign(slot, keyPairId, hashFlags, digest, len, signature,
                                    signatureLen);
  });
}
