// The PIN-cache settings file .KavroCacheTime_RNB.ini of the installation directory (the isolated
// overlay), written as an installer writes it.
#ifndef RNB_TESTS_SUPPORT_CACHE_SETTINGS_H
#define RNB_TESTS_SUPPORT_CACHE_SETTINGS_H

#include <openssl/evp.h>

#include <fstream>
#include <string>

#include "KavroPaths.h"
#include "simkey/bytes.h"

namespace rnbtest {

// Caching on or off, and a time-out in seconds encrypted under a key of the file's own (two-key
// triple DES, ECB, padded, Base64).
inline void WriteCacheSettings(bool support, int timeOut) {
  const unsigned char key[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};
  const std::string text = std::to_string(timeOut);
  unsigned char enc[32];
  int n = 0, m = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr);
  EVP_EncryptUpdate(ctx, enc, &n, reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
  EVP_EncryptFinal_ex(ctx, enc + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  char b64[64];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), enc, n + m);
  std::ofstream out(KavroPaths::kCacheTimeSettingsFile, std::ios::trunc);
  out << "[Cache]\nCacheSupport=" << (support ? "true" : "false") << "\nCacheTimeOut=" << b64
      << "\nCacheTimeOutKey=" << simkey::Hex(simkey::Bytes(key, key + sizeof(key))) << "\n";
}

}  // namespace rnbtest

#endif
