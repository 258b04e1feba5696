// The key's PIN blocks and MACs as OpenSSL computes them, for tests on either side of the key:
// what the host must send and what the simulated key must accept. Written on OpenSSL's own DES,
// triple DES and RSA, independently of the host's helpers and of the simulated key's code.
#ifndef RNB_TESTS_SUPPORT_PIN_BLOCKS_H
#define RNB_TESTS_SUPPORT_PIN_BLOCKS_H

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace rnbtest::pinblocks {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes Xor(Bytes a, const Bytes& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] ^= b[i];
  return a;
}

// A PIN or key as a 16-byte triple-DES key: padded with `fill`, or cut to 16 bytes.
inline Bytes Padded(Bytes v, std::uint8_t fill) {
  v.resize(16, fill);
  return v;
}

inline Bytes Md5(const Bytes& data) {
  Bytes out(MD5_DIGEST_LENGTH);
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_md5(), nullptr);
  return out;
}

// Two-key triple DES in ECB mode (K1 K2 K1), whole blocks, encryption or decryption.
inline Bytes Des3Ecb(const Bytes& key, const Bytes& data, bool encrypt = true) {
  DES_key_schedule k1, k2;
  DES_cblock a, b;
  std::copy(key.begin(), key.begin() + 8, a);
  std::copy(key.begin() + 8, key.begin() + 16, b);
  DES_set_key_unchecked(&a, &k1);
  DES_set_key_unchecked(&b, &k2);
  Bytes out(data.size());
  for (std::size_t at = 0; at + 8 <= data.size(); at += 8) {
    DES_cblock in, res;
    std::copy(data.begin() + at, data.begin() + at + 8, in);
    DES_ecb3_encrypt(&in, &res, &k1, &k2, &k1, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    std::copy(res, res + 8, out.begin() + at);
  }
  return out;
}

// Two-key triple DES in CBC mode, zero IV, PKCS padding (EVP's des-ede-cbc).
inline Bytes Des3CbcPadded(const Bytes& key, const Bytes& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char iv[8] = {};
  Bytes out(data.size() + 16);
  int n = 0, tail = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, key.data(), iv) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("des-ede-cbc failed");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC) over whole blocks with the given IV: single-DES
// CBC under K1 up to the last block, which goes through triple DES (K1 K2 K1).
inline Bytes RetailMac(const Bytes& key, const Bytes& iv, const Bytes& data) {
  DES_key_schedule k1;
  DES_cblock a;
  std::copy(key.begin(), key.begin() + 8, a);
  DES_set_key_unchecked(&a, &k1);
  Bytes chain = iv;
  const std::size_t last = data.size() - 8;
  for (std::size_t at = 0; at < last; at += 8) {
    DES_cblock in, res;
    for (int i = 0; i < 8; ++i) in[i] = data[at + i] ^ chain[i];
    DES_ecb_encrypt(&in, &res, &k1, DES_ENCRYPT);
    chain.assign(res, res + 8);
  }
  return Des3Ecb(key, Xor(Bytes(data.begin() + last, data.end()), chain));
}

// CRC-16/ARC (reflected 0x8005, initial 0, no final XOR), table-driven, high byte first.
inline Bytes Crc16Arc(const Bytes& data) {
  static const auto table = [] {
    std::vector<std::uint16_t> t(256);
    for (unsigned n = 0; n < 256; ++n) {
      unsigned c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
      t[n] = static_cast<std::uint16_t>(c);
    }
    return t;
  }();
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) crc = static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ b) & 0xFF]);
  return {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
}

// PKCS#1 v1.5 type-2 encryption under the public half of an RSA key read from a PEM file.
inline Bytes RsaEncryptPkcs1(const std::string& pemPath, const Bytes& data) {
  FILE* f = std::fopen(pemPath.c_str(), "r");
  if (!f) throw std::runtime_error("cannot read " + pemPath);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) throw std::runtime_error("no key in " + pemPath);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t n = out.size();
  bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx, out.data(), &n, data.data(), data.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("RSA encryption failed");
  out.resize(n);
  return out;
}

// --- Command bodies as the key takes them ----------------------------------------------------

// 00 82: the first 4 bytes of the challenge under the administrator key padded with 5A.
inline Bytes ExternalAuthentication(const Bytes& adminKey, const Bytes& challenge8) {
  Bytes e = Des3Ecb(Padded(adminKey, 0x5A), challenge8);
  return Bytes(e.begin(), e.begin() + 4);
}

// 84 D4 01 01 1C: the whole command that changes the administrator key.
inline Bytes ChangeAdminKeyCommand(const Bytes& oldKey, const Bytes& newKey, const Bytes& challenge4) {
  const Bytes old = Padded(oldKey, 0x5A);
  Bytes block = Cat(Cat({0x10}, Padded(newKey, 0x5A)), {0x80, 0, 0, 0, 0, 0, 0});
  Bytes command = Cat({0x84, 0xD4, 0x01, 0x01, 0x1C}, Des3Ecb(old, block));
  Bytes iv = Cat(challenge4, {0, 0, 0, 0});
  Bytes mac = RetailMac(old, iv, Cat(command, {0x80, 0x00, 0x00}));
  return Cat(command, Bytes(mac.begin(), mac.begin() + 4));
}

// 80 5E 00 00 14: the whole reload command.
inline Bytes ReloadCommand(const Bytes& adminKey, const Bytes& newPin, const Bytes& challenge8,
                           const Bytes& mask) {
  Bytes auth = ExternalAuthentication(adminKey, challenge8);
  Bytes block = Xor(Xor(Padded(newPin, 0xFF), Cat(challenge8, challenge8)), mask);
  return Cat(Cat({0x80, 0x5E, 0x00, 0x00, 0x14}, auth), block);
}

// 84 D4 11 01 00 00 1C (write) or 84 D4 10 00 00 00 14 (unlock): body under the working key,
// MAC = the bytes after the body's length of the same encryption of the command so far || 80.
inline Bytes UnlockCommand(bool write, const Bytes& workKey, const Bytes& value,
                           const Bytes& challenge8, bool macWithChallenge) {
  Bytes plain = Xor(Cat(value, Crc16Arc(value)), challenge8);
  Bytes body = Des3CbcPadded(workKey, plain);
  Bytes command = write ? Bytes{0x84, 0xD4, 0x11, 0x01, 0x00, 0x00, 0x1C}
                        : Bytes{0x84, 0xD4, 0x10, 0x00, 0x00, 0x00, 0x14};
  command = Cat(command, body);
  Bytes macInput = Cat(command, {0x80});
  if (macWithChallenge) macInput = Xor(macInput, challenge8);
  Bytes mac = Des3CbcPadded(workKey, macInput);
  return Cat(command, Bytes(mac.begin() + static_cast<std::ptrdiff_t>(body.size()),
                            mac.begin() + static_cast<std::ptrdiff_t>(body.size()) + 4));
}

}  // namespace rnbtest::pinblocks

#endif
