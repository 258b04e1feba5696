// Certificate parsing: any DER gives a subject, an issuer and a public key, or a refusal, within
// the room it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "KavroOssl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> der(data, data + size);
  const unsigned int n = static_cast<unsigned int>(der.size());
  for (unsigned int room : {1u, 16u, 256u, 1024u}) {
    std::vector<char> text(room);
    unsigned int textLen = room;
    if (Ossl_ParseCertDN(der.data(), n, text.data(), &textLen) == 0 &&
        (textLen >= room || std::memchr(text.data(), 0, room) == nullptr)) {
      __builtin_trap();
    }
    textLen = room;
    if (Ossl_ParseCertIssure(der.data(), n, text.data(), &textLen) == 0 &&
        (textLen >= room || std::memchr(text.data(), 0, room) == nullptr)) {
      __builtin_trap();
    }
  }
  unsigned char key[256];
  unsigned int keyLen = 0;
  if (Ossl_GetCertPublicKeyN(der.data(), n, key, &keyLen) == 1 && keyLen > sizeof(key)) {
    __builtin_trap();
  }
  return 0;
}
