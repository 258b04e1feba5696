// The enrolment's certificate text (WritePKCS7): one to three texts joined by "||", each a PEM
// certificate, or the Base64 of a certificate or of a PKCS#7, taken as WritePKCS7 takes them
// before the key: whatever the bytes, a text it accepts gives one whole DER certificate and
// that certificate's own public key.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "GMUsbKeyCommon.h"
#include "KavroOssl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> texts = CGMUsbKeyCommonEx::X_WriteP7_SplitTexts(all);
  if (texts.empty() || texts.size() > 3) __builtin_trap();
  for (const std::string& text : texts) {
    std::string lines;
    if (CGMUsbKeyCommonEx::X_WriteP7_Lines(text, lines) != 0) continue;
    std::vector<unsigned char> cert;
    std::vector<unsigned char> publicKey;
    if (CGMUsbKeyCommonEx::X_WriteP7_DecodeCert(lines, cert, publicKey) != 0) continue;
    // What would be written onto the key: one certificate, whole, nothing after it.
    const unsigned char* p = cert.data();
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
    if (x509 == nullptr || p != cert.data() + cert.size()) __builtin_trap();
    X509_free(x509);
    // The key pair it is matched with: the certificate's own public key.
    unsigned char key[512];
    unsigned int keyLen = sizeof(key);
    if (publicKey.empty() ||
        Ossl_GetCertPublicKeyN(cert.data(), static_cast<unsigned int>(cert.size()), key,
                               &keyLen) != 1 ||
        std::vector<unsigned char>(key, key + keyLen) != publicKey)
      __builtin_trap();
  }
  return 0;
}
