// Base64 decoding, the helpers' and the usage log's: any text is decoded or refused without
// reading or writing outside the buffers, and whatever is encoded decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "KavroLog.h"
#include "KavroOssl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input as text: exactly the room the helper promises to need, 3 x len / 4.
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<unsigned char> decoded(size / 4 * 3 + 1);
  unsigned int decodedLen = 0;
  if (Ossl_Base64Decode(text.data(), static_cast<unsigned int>(text.size()), decoded.data(),
                        &decodedLen) == 1 &&
      decodedLen > size / 4 * 3) {
    __builtin_trap();
  }
  int logLen = 0;
  unsigned char* logDecoded = base64_decode(text.c_str(), &logLen);
  base64_free(logDecoded);

  // The input as data: encoded, then decoded back to itself.
  if (size == 0) return 0;
  std::vector<char> encoded(4 * ((size + 2) / 3) + (size + 47) / 48 + 1);
  unsigned int encodedLen = 0;
  Ossl_Base64Encode(data, static_cast<unsigned int>(size), encoded.data(), &encodedLen);
  std::vector<unsigned char> back(encodedLen / 4 * 3 + 1);
  unsigned int backLen = 0;
  if (Ossl_Base64Decode(encoded.data(), encodedLen, back.data(), &backLen) != 1 ||
      backLen != size || std::memcmp(back.data(), data, size) != 0) {
    __builtin_trap();
  }
  return 0;
}
