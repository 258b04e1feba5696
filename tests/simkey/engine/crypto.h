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
  Sm4Ecb,         // 16-byte key
  Sm4Cbc,         // 16-byte key, zero IV
  Aes256Ecb,      // 32-byte key
  Aes256Cbc,      // 32-byte key, zero IV
};
std::size_t BlockSize(Cipher c);
std::size_t KeySize(Cipher c);
// With PKCS#7 padding when `pad`, else the data must be whole blocks. nullopt on any failure, a
// bad padding on decryption included.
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
// e = SM3(Z || data) of an SM2 key with the default ID.
Bytes Sm2Digest(EVP_PKEY* key, const Bytes& data);
// A signature over `input` as it stands: an RSA key pads it (PKCS#1 v1.5 type 1, after the
// DigestInfo of md when md is given) and signs; an SM2 key signs it as the digest e (r || s).
// nullopt when the key cannot sign it (a block too long for the modulus).
std::optional<Bytes> SignInput(EVP_PKEY* key, const Bytes& input, const EVP_MD* md = nullptr);
// The raw RSA public operation on a block of the modulus's length (below the modulus); nullopt
// for any other block.
std::optional<Bytes> RsaRawPublic(EVP_PKEY* key, const Bytes& block);
// Whether r || s is an SM2 signature over the digest e.
bool Sm2VerifyDigest(EVP_PKEY* key, const Bytes& e, const Bytes& rs);
// PKCS#1 v1.5 (block type 2) encryption; nullopt when the data is too long for the modulus.
std::optional<Bytes> RsaEncryptPkcs1(EVP_PKEY* key, const Bytes& data);
// SM2 encryption and decryption in the raw form 04 || x1 || y1 || C2 || C3 (97 + n bytes);
// nullopt when the ciphertext is not one of the key's.
Bytes Sm2Encrypt(EVP_PKEY* key, const Bytes& data);
std::optional<Bytes> Sm2Decrypt(EVP_PKEY* key, const Bytes& raw);
// The public point 04 || X || Y (65 bytes).
Bytes Sm2Point(EVP_PKEY* key);

}  // namespace simkey::crypto

#endif
