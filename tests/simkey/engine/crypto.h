// The key's cryptography over OpenSSL 3: its RSA transport key, the ECB ciphers of the secure
// channel and random numbers. Nothing here changes OpenSSL's process-wide state; single DES comes
// from a private library context that loads the default and legacy providers.
#ifndef SIMKEY_ENGINE_CRYPTO_H
#define SIMKEY_ENGINE_CRYPTO_H

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>

#include "simkey/bytes.h"

namespace simkey::crypto {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

PKey GenerateRsa(unsigned bits);                         // e = 65537; throws Error
PKey ReadPrivateKeyPem(const std::string& path);         // throws Error
void WritePrivateKeyPem(const std::string& path, EVP_PKEY* key);  // mode 0600; throws Error
Bytes RsaModulus(EVP_PKEY* key);                         // big-endian, no leading zero
Bytes RsaPublicExponent(EVP_PKEY* key);
// PKCS#1 v1.5 (block type 2) decryption; nullopt when the block or its padding is bad.
std::optional<Bytes> RsaDecryptPkcs1(EVP_PKEY* key, const Bytes& block);

enum class Cipher {
  Aes128Ecb,      // 16-byte key
  DesEcb,         // 8-byte key
  Des3TwoKeyEcb,  // 16-byte key: K1 K2 K1
};
std::size_t BlockSize(Cipher c);
// ECB with PKCS#7 padding when `pad`, else the data must be whole blocks. nullopt on any failure,
// a bad padding on decryption included.
std::optional<Bytes> Encrypt(Cipher c, const Bytes& key, const Bytes& data, bool pad);
std::optional<Bytes> Decrypt(Cipher c, const Bytes& key, const Bytes& data, bool pad);

Bytes RandomBytes(std::size_t n);  // RAND_bytes; throws Error

}  // namespace simkey::crypto

#endif
