#include "SignPreparation.h"


#include <cstring>

#include "KavroOssl.h"
#include "TLVParse.h"
#include "frame/HashType.h"
#include "krwcategories.h"
#include "krwerror.h"
#include "krwtrace.h"

namespace kavrot {

namespace {

// The default user id of SM2 signatures.
const unsigned char kSm2DefaultId[] = "1234567812345678";
constexpr std::uint32_t kSm2DefaultIdBytes = 16;
constexpr std::uint32_t kZBytes = 32;
// A partial digest is asked of key pairs of this type on keys of model "8436".
constexpr std::uint32_t kPartialKeyPairType = 4;

// A digest context of the cryptography helpers, finished (and freed) when it goes.
class CDigest {
 public:
  explicit CDigest(std::uint32_t hashFlag) {
    if (Ossl_DigestInit(&m_ctx, static_cast<int>(X_OSSL_HASHTYPE(hashFlag))) != 1)
      KRW::KrwThrow(KAVROT_E_GENERAL);
  }
  ~CDigest() {
    if (m_ctx != nullptr) Ossl_DigestFinal(m_ctx, nullptr, nullptr);
  }
  CDigest(const CDigest&) = delete;
  CDigest& operator=(const CDigest&) = delete;
  void Update(const unsigned char* data, std::uint32_t len) {
    if (len != 0) Ossl_DigestUpdate(m_ctx, data, len);
  }
  std::uint32_t Final(unsigned char* out) {
    unsigned int n = 0;
    Ossl_DigestFinal(m_ctx, out, &n);
    m_ctx = nullptr;
    return n;
  }
  std::uint32_t State(const unsigned char* data, std::uint32_t len, unsigned char* out) {
    unsigned int n = 0;
    if (Ossl_DigestUpdateEx(m_ctx, data, len, out, &n) != 1) KRW::KrwThrow(KAVROT_E_GENERAL);
    return n;
  }

 private:
  void* m_ctx = nullptr;
};

bool IsModel8436(const _S_DEV_CONFIG& config) {
  return std::memcmp(config.policy.szModelCode, "8436", 4) == 0;
}

}  // namespace

std::uint32_t DigestBlockSize(std::uint32_t hashFlag) noexcept {
  return hashFlag == KAVROT_HASH_SHA384 || hashFlag == KAVROT_HASH_SHA512 ? 128 : 64;
}

std::uint32_t PrepareBankSignature(const _S_DEV_SIGN_DATA& request, const _S_DEV_CONFIG& config,
                                   CBankSignPreparation& out) {
  if (request.pbData == nullptr && request.dwDataLength != 0) return KAVROT_E_INVALID_ARGUMENT;
  out.model8436 = IsModel8436(config);
  const bool partial = out.model8436 && request.dwKeyPairType == kPartialKeyPairType;

  TLVParse::stTLVData items{};
  if (TLVParse::Parse(request.pbData, request.dwDataLength, &items)) {
    out.dataCode = TLVParse::GetDataCode(items.item02);
    out.languageId = TLVParse::GetLangID(items.item02);
    const std::uint32_t shown = TLVParse::GetTLLen() + TLVParse::GetDataLen(items.item00);
    const unsigned char* text = reinterpret_cast<const unsigned char*>(items.item00);
    out.displayText.assign(text, text + shown);
    out.displayText.push_back(0);
  }

  CDigest digest(request.dwHashFlag);
  if (!partial) {
    digest.Update(request.pbData, request.dwDataLength);
    out.hashMode = kHashModeDigest;
    out.digestLength = digest.Final(out.digest);
    out.tail = nullptr;
    out.tailLength = 0;
    return KAVROT_OK;
  }

  // The host's share: the whole blocks of the bytes before the displayed text (after the Z value
  // for SM2). It may be no block at all: the state before any block, a count of 0 and every byte
  // before the text (Z included) as the tail.
  const std::uint32_t block = DigestBlockSize(request.dwHashFlag);
  const std::uint32_t before = request.dwDataLength - out.DisplayLength();
  std::vector<unsigned char> input;
  if (request.dwAlgorithm == kSignAlgorithmSm2) {
    if (request.pbPublicKey == nullptr || request.dwPublicKeyLength != kSm2PublicKeyBytes)
      return KAVROT_E_INVALID_ARGUMENT;
    unsigned char point[1 + kSm2PublicKeyBytes] = {0x04};
    std::memcpy(point + 1, request.pbPublicKey, kSm2PublicKeyBytes);
    unsigned char z[kZBytes] = {};
    unsigned int zLength = 0;
    Ossl_Z_SM3(point, sizeof(point), kSm2DefaultId, kSm2DefaultIdBytes, z, &zLength);
    if (zLength != kZBytes) {
      KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_PROGRESS, "Function [%s] line [%d] mlen %d\n",
                "KavroT_RsaSign_rnb", __LINE__, static_cast<int>(zLength));
      return KAVROT_E_INVALID_ARGUMENT;
    }
    input.assign(z, z + kZBytes);
  }
  if (before != 0) input.insert(input.end(), request.pbData, request.pbData + before);
  const std::size_t hashed = input.size() - input.size() % block;
  digest.State(input.data(), static_cast<std::uint32_t>(hashed), out.digest);
  out.hashMode = kHashModeState;
  out.digestLength = static_cast<std::uint32_t>(hashed);
  const std::size_t z = input.size() - before;
  out.tailLength = static_cast<std::uint32_t>(input.size() - hashed);
  if (hashed >= z) {
    out.tail = request.pbData + (hashed - z);
  } else {  // part of the Z value is in the tail
    out.tailBytes.assign(input.begin() + static_cast<std::ptrdiff_t>(hashed), input.end());
    out.tail = out.tailBytes.data();
  }
  return KAVROT_OK;
}

}  // namespace kavrot
