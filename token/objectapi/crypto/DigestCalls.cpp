// Digests through the digest helpers; the context is the caller's from DigestInit until Digest or
// DigestFinal releases it.
#include <climits>

#include "KavroOssl.h"
#include "P11Token.h"
#include "frame/ObjectFrame.h"

using p11t::ObjectCall;

namespace {

// The digest of a PKCS#11 digest mechanism; 0 for none.
int HashOf(uint64_t mechanism) {
  // 0 is the "no digest" answer, which DigestInit turns into CKR_MECHANISM_INVALID. Any mechanism
  // other than these five gets it.
  switch (mechanism) {
    case CKM_MD5: return OSSL_HASH_MD5;
    case CKM_SHA_1: return OSSL_HASH_SHA1;
    case CKM_SHA256: return OSSL_HASH_SHA256;
    case CKM_SHA384: return OSSL_HASH_SHA384;
    case CKM_SHA512: return OSSL_HASH_SHA512;
    default: return 0;
  }
}

// Feeds any length to the context; false when the helper refuses.
bool Feed(void* context, const unsigned char* in, uint64_t len) {
  // A null buffer is accepted only with length 0.
  if (in == nullptr && len != 0) return false;
  uint64_t done = 0;
  while (done < len) {
    // Pieces of at most 2^30 bytes, so each one fits the helper's unsigned int. For example, 2^31
    // + 10 bytes go in as 2^30, 2^30 and 10.
    const uint64_t part = len - done > (1u << 30) ? (1u << 30) : len - done;
    if (Ossl_DigestUpdate(context, in + done, static_cast<unsigned int>(part)) != 1) return false;
    done += part;
  }
  // When data was fed, every piece was accepted and the result is true. With nothing to feed, the
  // result depends only on whether there is a context.
  return len != 0 || context != nullptr;
}

}  // namespace

// The mechanism is checked before the context pointer, so an unknown mechanism is reported as such
// even when context is null.
uint32_t P11_TOKEN_DigestInit(Kavro::CK_DEVALG_DATA*, void** context, uint64_t mechanism) {
  return ObjectCall({"P11_TOKEN_DigestInit"}, [&]() -> std::uint32_t {
    const int hash = HashOf(mechanism);
    if (hash == 0) return CKR_MECHANISM_INVALID;
    if (context == nullptr) return P11T_E_INVALID_ARGUMENT;
    return Ossl_DigestInit(context, hash) == 1 ? P11T_OK : P11T_E_FUNCTION_FAILED;
  });
}

uint32_t P11_TOKEN_Digest(Kavro::CK_DEVALG_DATA*, void* context, unsigned char* in,
                          uint64_t inLen, unsigned char* out, uint64_t* outLen) {
  return ObjectCall({"P11_TOKEN_Digest"}, [&]() -> std::uint32_t {
    // The context is finished with no output even on failure, so after Digest the caller never
    // holds an open context.
    if (!Feed(context, in, inLen)) {
      Ossl_DigestFinal(context, nullptr, nullptr);
      return P11T_E_FUNCTION_FAILED;
    }
    unsigned int n = 0;
    const int r = Ossl_DigestFinal(context, out, &n);
    // outLen is optional. When given, it receives the helper's length whether or not finishing
    // succeeded.
    if (outLen != nullptr) *outLen = n;
    return r == 1 ? P11T_OK : P11T_E_FUNCTION_FAILED;
  });
}

// Leaves the context open for more updates or for DigestFinal. A failure does not release it.
uint32_t P11_TOKEN_DigestUpdate(Kavro::CK_DEVALG_DATA*, void* context, unsigned char* in,
                                uint64_t len) {
  return ObjectCall({"P11_TOKEN_DigestUpdate"}, [&]() -> std::uint32_t {
    return Feed(context, in, len) ? P11T_OK : P11T_E_FUNCTION_FAILED;
  });
}

// Ends the context whatever the outcome, as Digest does.
uint32_t P11_TOKEN_DigestFinal(Kavro::CK_DEVALG_DATA*, void* context, unsigned char* out,
                               uint64_t* outLen) {
  return ObjectCall({"P11_TOKEN_DigestFinal"}, [&]() -> std::uint32_t {
    unsigned int n = 0;
    const int r = Ossl_DigestFinal(context, out, &n);
    if (outLen != nullptr) *outLen = n;
    return r == 1 ? P11T_OK : P11T_E_FUNCTION_FAILED;
  });
}
