// Signing with the key's key pairs: the security environment (E0 22 41 B6) carries the data and
// the algorithm byte, the operation (E0 2A 9E 9A) fetches the signature. "8417" keys have RSA
// signatures checked on the host with the key pair's public key; "8436" keys are trusted.
#include <openssl/crypto.h>

#include <cstring>

#include "KavroLog.h"
#include "KavroOssl.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/SignHash.h"
#include "krwapi.h"

namespace {

const unsigned char kCla = 0xE0;
const unsigned int kFetchRounds = 5;
const unsigned int kMaxSignature = 256;
// Lc of the environment is one byte: the key id, the algorithm byte and 00 come first.
const unsigned int kMaxSigningData = 0xFF - 3;
const unsigned int kAnyDigest = KAVRO_HASH_SHA1 | KAVRO_HASH_MD5 | KAVRO_HASH_SHA256 |
                                KAVRO_HASH_SHA384 | KAVRO_HASH_SHA512 | KAVRO_HASH_SM3;
const unsigned char kPublicExponent[] = {0x01, 0x00, 0x01};
const unsigned int kObjectDirectory = 0xA312;

enum class Model { Checked, Trusted, Other };

Model ModelOf(const _S_DEV_CONFIG& config) {
  if (std::memcmp(config.policy.szModelCode, "8417", 4) == 0) return Model::Checked;
  if (std::memcmp(config.policy.szModelCode, "8436", 4) == 0) return Model::Trusted;
  return Model::Other;
}

// 20 + hash id: the key puts the DigestInfo before the data; without the 20 (the data is the
// block) or for SM3 (06) it signs the data as it stands.
unsigned char RsaAlgorithm(unsigned int hashFlags) {
  const bool block = (hashFlags & KAVRO_HASH_PREHASHED) != 0;
  if ((hashFlags & kAnyDigest) == 0) return block ? 0x00 : 0x20;
  unsigned int length = 0;
  const unsigned int id = X_GetHashID(hashFlags, &length);
  if (id == KAVRO_HASHID_SM3) return 0x06;
  return static_cast<unsigned char>((block ? 0x00 : 0x20) | id);
}

// 60 + hash id: the key hashes the data; 40 + hash id: the data is the digest. No digest: 40.
unsigned char EccAlgorithm(unsigned int hashFlags) {
  unsigned int length = 0;
  const unsigned int id = (hashFlags & kAnyDigest) ? X_GetHashID(hashFlags, &length) : 0x40;
  return static_cast<unsigned char>(id | ((hashFlags & KAVRO_HASH_PREHASHED) ? 0x40 : 0x60));
}

// A call without a record or length ends with 0xE0110001, a null output asks for the size:
// true when the call ends here with *result.
bool SizeAsked(const _S_DEV_CONFIG* config, const unsigned char* out, unsigned int* outLength,
               unsigned int* result) {
  *result = 0;
  if (outLength == nullptr || config == nullptr) {
    *result = KAVRO_E_INVALID_ARGUMENT;
    return true;
  }
  if (out != nullptr) return false;
  *outLength = kMaxSignature;
  return true;
}

// The usage-log entry of a signature, with the serial's trailing blanks made zeros.
void LogSignature(const _S_DEV_CONFIG& config) {
  char serial[sizeof(config.token.tokenInfo.serialNumber) + 1] = {};
  std::memcpy(serial, config.token.tokenInfo.serialNumber, sizeof(config.token.tokenInfo.serialNumber));
  KRW::API::rspacetozero(serial, static_cast<int>(sizeof(serial) - 1));
  OS::CKavroLog::WriteLog(OS::CKavroLog::LOG_SIGN, serial);
}

}  // namespace

unsigned int CKavroSocketIns::SendSigningEnvironment(unsigned char keyId, unsigned char algorithm,
                                                     const unsigned char* data, unsigned int length) {
  if ((data == nullptr && length != 0) || length > kMaxSigningData) return KAVRO_E_INVALID_ARGUMENT;
  unsigned char cmd[5 + 3 + kMaxSigningData];
  const unsigned char head[] = {kCla, 0x22, 0x41, 0xB6, static_cast<unsigned char>(length + 3),
                                keyId, algorithm, 0x00};
  std::memcpy(cmd, head, sizeof(head));
  if (length != 0) std::memcpy(cmd + sizeof(head), data, length);
  return Execute(cmd, sizeof(head) + length) == static_cast<int>(KAVRO_SW_OK) ? 0 : FailureCode();
}

unsigned int CKavroSocketIns::FetchSignature() {
  static const unsigned char fetch[] = {kCla, 0x2A, 0x9E, 0x9A, 0x00};
  return Execute(fetch, sizeof(fetch)) == static_cast<int>(KAVRO_SW_OK) ? 0 : FailureCode();
}

unsigned int CKavroSocketIns::Kavro_RsaSign(_S_DEV_CONFIG* config, unsigned char keyId,
                                            unsigned int hashFlags, const unsigned char* data,
                                            unsigned int length, unsigned char* out,
                                            unsigned int* outLength) {
  unsigned int result = 0;
  if (SizeAsked(config, out, outLength, &result)) return result;
  const Model model = ModelOf(*config);
  if (model == Model::Other) return KAVRO_E_NOT_SUPPORTED;
  if ((data == nullptr && length != 0) || length > kMaxSigningData) return KAVRO_E_INVALID_ARGUMENT;
  unsigned char modulus[KAVRO_KEYPAIR_MAX_PART];
  unsigned int modulusLength = 0;
  if (model == Model::Checked) {
    const int sw = ExportKeyInfo(1, keyId, 0x20, modulus);
    if (sw == static_cast<int>(KAVRO_E_BUFFER_TOO_SMALL)) return KAVRO_E_BUFFER_TOO_SMALL;
    if (sw != static_cast<int>(KAVRO_SW_OK)) return FailureCode();
    modulusLength = GetLength();
  }
  result = SendSigningEnvironment(keyId, RsaAlgorithm(hashFlags), data, length);
  if (result != 0) return result;
  if (model == Model::Trusted) {
    result = FetchSignature();
    if (result == 0 && !GetAllData(out, outLength)) result = KAVRO_E_BUFFER_TOO_SMALL;
    SetPinFlags(0);
    if (result != 0) return result;
  } else {
    result = X_VerifyStdSign(hashFlags, modulus, modulusLength, data, length, out, outLength);
  }
  LogSignature(*config);
  return result;
}

unsigned int CKavroSocketIns::X_VerifyStdSign(unsigned int hashFlags, const unsigned char* modulus,
                                              unsigned int modulusLength,
                                              const unsigned char* data, unsigned int length,
                                              unsigned char* out, unsigned int* outLength) {
  if (modulus == nullptr || outLength == nullptr || (data == nullptr && length != 0) ||
      modulusLength == 0 || modulusLength > kMaxSignature || length > kMaxSignature)
    return KAVRO_E_INVALID_ARGUMENT;
  // The block the signature must carry.
  unsigned char expected[KAVRO_HASH_PREFIX_MAX + kMaxSignature];
  unsigned int expectedLength = 0;
  // The DigestInfo the key puts before the data: that of the algorithm byte's digest, SHA-1 when
  // no digest bit is set (20).
  if ((hashFlags & KAVRO_HASH_PREHASHED) == 0)
    X_GetHashHeader_std((hashFlags & kAnyDigest) != 0 ? hashFlags : KAVRO_HASH_SHA1, expected,
                        &expectedLength);
  if (length != 0) std::memcpy(expected + expectedLength, data, length);
  expectedLength += length;

  for (unsigned int round = 0; round < kFetchRounds; ++round) {
    const unsigned int fetched = FetchSignature();
    unsigned char signature[kMaxSignature];
    unsigned int signatureLength = sizeof(signature);
    const bool whole = fetched == 0 && GetAllData(signature, &signatureLength);
    SetPinFlags(0);  // a new reply: the signature was copied first
    if (fetched != 0) return fetched;
    if (!whole) continue;  // longer than any signature
    unsigned char block[kMaxSignature];
    const int n = Ossl_RsaPublic_crypt(modulus, modulusLength, kPublicExponent, sizeof(kPublicExponent),
                                       signature, signatureLength, block, 1 | OSSL_RSA_INVERSE);
    const bool good = n >= 0 && static_cast<unsigned int>(n) == expectedLength &&
                      std::memcmp(block, expected, expectedLength) == 0;
    if (!good) continue;
    if (*outLength < signatureLength || out == nullptr) {
      *outLength = signatureLength;
      return KAVRO_E_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, signature, signatureLength);
    *outLength = signatureLength;
    return 0;
  }
  Kavro_SelectPath(kObjectDirectory);
  return KAVRO_E_GENERAL;
}

unsigned int CKavroSocketIns::Kavro_ECCSign(_S_DEV_CONFIG* config, unsigned char keyId,
                                            unsigned int hashFlags, const unsigned char* data,
                                            unsigned int length, unsigned char* out,
                                            unsigned int* outLength) {
  unsigned int result = 0;
  if (SizeAsked(config, out, outLength, &result)) return result;
  result = SendSigningEnvironment(keyId, EccAlgorithm(hashFlags), data, length);
  if (result != 0) return result;
  result = FetchSignature();
  if (result != 0) return result;
  if (!GetAllData(out, outLength)) return KAVRO_E_BUFFER_TOO_SMALL;
  LogSignature(*config);
  return 0;
}

unsigned int CKavroSocketIns::Kavro_EccSign(_S_DEV_CONFIG*, unsigned char, unsigned int,
                                            const unsigned char*, unsigned int, unsigned char*,
                                            unsigned int*) {
  return KAVRO_E_NOT_SUPPORTED;
}
