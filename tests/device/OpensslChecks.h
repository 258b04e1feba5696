// What the signing tests ask of OpenSSL: digests, its verdict on RSA and SM2 signatures, its
// block ciphers; and a data pattern.
#ifndef RNB_TESTS_DEVICE_OPENSSL_CHECKS_H
#define RNB_TESTS_DEVICE_OPENSSL_CHECKS_H

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace rnbtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

inline Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// The DigestInfo of a digest, as OpenSSL encodes it.
inline Bytes DigestInfo(const EVP_MD* md, const Bytes& digest) {
  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* octets = nullptr;
  X509_SIG_getm(sig, &alg, &octets);
  X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr);
  ASN1_OCTET_STRING_set(octets, digest.data(), static_cast<int>(digest.size()));
  unsigned char* der = nullptr;
  const int n = i2d_X509_SIG(sig, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_SIG_free(sig);
  return out;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// OpenSSL's verdict on an RSA signature: over a digest with its DigestInfo (md), or over a block
// as it stands (md null).
inline bool RsaVerifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& signed_, const Bytes& sig) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (md == nullptr) {
    Bytes block(sig.size());
    std::size_t n = block.size();
    if (EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_verify_recover(ctx.get(), block.data(), &n, sig.data(), sig.size()) <= 0)
      return false;
    block.resize(n);
    return block == signed_;
  }
  return EVP_PKEY_verify_init(ctx.get()) > 0 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0 &&
         EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), signed_.data(), signed_.size()) == 1;
}

// OpenSSL's verdict on an SM2 signature r || s over data hashed with SM3 after the default ID's Z.
inline bool Sm2Verifies(EVP_PKEY* key, const Bytes& data, const Bytes& rs) {
  if (rs.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  Ctx pctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_CTX_set1_id(pctx.get(), "1234567812345678", 16);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_MD_CTX_set_pkey_ctx(md, pctx.get());
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) > 0 &&
                  EVP_DigestVerify(md, der, static_cast<std::size_t>(n), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

// OpenSSL's pass over the whole data: the cipher by name from libctx (null: the default one),
// the key's whole length (and rc2Bits effective bits for RC2), an IV (empty: none), padded or not.
inline Bytes OpensslCipherPass(const char* name, const Bytes& key, const Bytes& iv,
                               const Bytes& data, bool encrypt, bool padded,
                               OSSL_LIB_CTX* libctx = nullptr, int rc2Bits = 0) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(libctx, name, nullptr);
  if (cipher == nullptr) return Bytes();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
  if (rc2Bits != 0) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr);
  EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), -1, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, padded ? 1 : 0);
  Bytes out(data.size() + 16);
  int n = 0, tail = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  out.resize(static_cast<std::size_t>(n + tail));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

// The same from a zero IV, unpadded.
inline Bytes OpensslCipher(const char* name, const Bytes& key, const Bytes& data, bool encrypt) {
  return OpensslCipherPass(name, key, Bytes(16, 0), data, encrypt, false);
}

}  // namespace rnbtest

#endif
