// PKCS#7 parsing: certificates and keys out of a PKCS#7, and the verification of a second-bank
// transfer record, from any DER (and its Base64 text), within the room each output was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KavroOssl.h"
#include "function/P7Verify.h"

// The verification trusts OpenSSL's default locations: pointed at the seeds' own signer alone, so
// that records signed by it get past the chain to the signature and record checks, and so that
// no system store is loaded for every input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("SSL_CERT_FILE", RNB_FUZZ_PKCS7_TRUST, 1);
  setenv("SSL_CERT_DIR", RNB_FUZZ_PKCS7_TRUST ".none", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> der(data, data + size);
  const int n = static_cast<int>(der.size());

  unsigned char pubKey[256];
  unsigned int pubKeyLen = 0;
  unsigned int certLen = 0;
  if (Ossl_GetCertAndPubKeyFromP7(der.data(), n, pubKey, &pubKeyLen, nullptr, &certLen) == 1) {
    std::vector<unsigned char> cert(certLen);
    unsigned int room = certLen;
    if (Ossl_GetCertAndPubKeyFromP7(der.data(), n, pubKey, &pubKeyLen, cert.data(), &room) != 1 ||
        room != certLen || pubKeyLen > sizeof(pubKey)) {
      __builtin_trap();
    }
    // The same certificate found again by its key.
    room = certLen;
    if (pubKeyLen > 0) {
      Ossl_GetCertFromP7(der.data(), n, pubKey, static_cast<int>(pubKeyLen), cert.data(), &room);
    }
  }
  const unsigned char modulus[128] = {0xC0};
  unsigned int room = 16;
  unsigned char small[16];
  Ossl_GetCertFromP7(der.data(), n, modulus, sizeof(modulus), small, &room);

  unsigned char content[64], record[64];
  unsigned int contentLen = sizeof(content), recordLen = sizeof(record);
  RnbCrypto::P7_verify(der.data(), static_cast<unsigned int>(der.size()), content, &contentLen,
                       record, &recordLen);
  if (contentLen > sizeof(content) || recordLen > sizeof(record)) __builtin_trap();

  // The Base64 entry point over the same bytes.
  std::vector<char> text(4 * ((size + 2) / 3) + (size + 47) / 48 + 1);
  unsigned int textLen = 0;
  if (size > 0) {
    Ossl_Base64Encode(der.data(), static_cast<unsigned int>(size), text.data(), &textLen);
    contentLen = sizeof(content);
    recordLen = sizeof(record);
    Ossl_PKCS7_Verify(text.data(), content, &contentLen, record, &recordLen);
  }
  return 0;
}
