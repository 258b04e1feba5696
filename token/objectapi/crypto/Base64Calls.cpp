// Base64 in lines of 64 characters, each ended by a line feed, and its inverse.
#include <climits>
#include <vector>

#include "KavroOssl.h"
#include "P11Token.h"
#include "frame/ObjectFrame.h"

using p11t::FrameTrace;
using p11t::ObjectCall;

uint32_t P11_TOKEN_Base64Encode(unsigned char* in, uint64_t inLen, char* out, uint64_t* outLen) {
  const FrameTrace trace{"P11_TOKEN_Base64Encode", KRW::KRW_TRACE_LEVEL_INFO};
  return ObjectCall(trace, [&]() -> std::uint32_t {
    if (outLen == nullptr || (in == nullptr && inLen != 0) || inLen > INT_MAX / 2)
      return P11T_E_INVALID_ARGUMENT;
    // The text, its line feeds and the terminating zero the helper writes behind it.
    const std::uint64_t text = 4 * ((inLen + 2) / 3) + (inLen + 47) / 48;
    if (out == nullptr) {
      *outLen = text + 1;
      return P11T_OK;
    }
    if (*outLen < text + 1) {
      *outLen = text + 1;
      return P11T_E_BUFFER_TOO_SMALL;
    }
    unsigned int n = 0;
    Ossl_Base64Encode(in, static_cast<unsigned int>(inLen), out, &n);
    *outLen = n;
    return P11T_OK;
  });
}

uint32_t P11_TOKEN_Base64Decode(char* in, uint64_t inLen, unsigned char* out, uint64_t* outLen) {
  const FrameTrace trace{"P11_TOKEN_Base64Decode", KRW::KRW_TRACE_LEVEL_INFO};
  return ObjectCall(trace, [&]() -> std::uint32_t {
    if (outLen == nullptr || (in == nullptr && inLen != 0) || inLen > INT_MAX)
      return P11T_E_INVALID_ARGUMENT;
    // Decoded first, so that the size asked for is exact; a text that does not decode gives
    // length 0 (the result does not tell it).
    std::vector<unsigned char> data(3 * inLen / 4 + 3);
    unsigned int n = 0;
    Ossl_Base64Decode(in, static_cast<unsigned int>(inLen), data.data(), &n);
    if (out != nullptr) {
      if (*outLen < n) {
        *outLen = n;
        return P11T_E_BUFFER_TOO_SMALL;
      }
      std::copy(data.begin(), data.begin() + n, out);
    }
    *outLen = n;
    return P11T_OK;
  });
}
