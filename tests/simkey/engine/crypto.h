// The key's cryptography over OpenSSL 3: its RSA transport key, the ECB ciphers of the secure
// channel, random numbers, and the key pairs in its slots (RSA and SM2: generation, import from
// CRT values, raw private operation, signatures). Nothing here changes OpenSSL's process-wide state; single DES comes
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

// Key pairs. Every function throws Error when OpenSSL fails.
PKey GenerateSm2();                                      // OpenSSL 3's own SM2
bool IsSm2(EVP_PKEY* key);
bool HasPrivate(EVP_PKEY* key);                          // false for a public key alone
PKey ReadKeyPem(const std::string& path);                // a private key, or else a public key
// The PEM text of a key: PKCS#8 private key, or SubjectPublicKeyInfo when it has no private part.
std::string KeyPem(EVP_PKEY* key);
// The RSA components (big-endian, no leading zeros) of a key, by OSSL_PKEY_PARAM_RSA_* name;
// empty when the key lacks it.
Bytes RsaComponent(EVP_PKEY* key, const char* name);
// An RSA key from n and e alone.
PKey RsaPublicKey(const Bytes& n, const Bytes& e);
// An RSA private key from its CRT values, d rebuilt as e^-1 mod lcm(p-1, q-1); nullopt when the
// values do not make one key (p q != n, or dp, dq, qinv not those of p and q).
std::optional<PKey> RsaFromCrt(const Bytes& n, const Bytes& e, const Bytes& p, const Bytes& q,
                               const Bytes& dp, const Bytes& dq, const Bytes& qinv);
// The raw private operation block^d mod n, as many bytes as the modulus.
Bytes RsaRawPrivate(EVP_PKEY* key, const Bytes& block);
// A PKCS#1 v1.5 signature over the digest of data with md (SHA-1 ... SHA-512, SM3).
Bytes RsaSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& data);
// An SM2 signature over data with SM3 and the Z of the default ID "1234567812345678": r || s,
// 32 bytes each.
Bytes Sm2Sign(EVP_PKEY* key, const Bytes& data);
// The public point 04 || X || Y (65 bytes).
Bytes Sm2Point(EVP_PKEY* key);

}  // namespace simkey::crypto

#endif
