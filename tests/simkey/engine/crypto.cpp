#include "crypto.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace simkey::crypto {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

// A library context of our own with the legacy provider (single DES) next to the default one.
class Providers {
 public:
  Providers() : ctx_(OSSL_LIB_CTX_new()) {
    if (ctx_) {
      default_ = OSSL_PROVIDER_load(ctx_, "default");
      legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
    }
  }
  ~Providers() {
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(ctx_);
  }
  Providers(const Providers&) = delete;
  Providers& operator=(const Providers&) = delete;
  OSSL_LIB_CTX* ctx() const { return ctx_; }

 private:
  OSSL_LIB_CTX* ctx_;
  OSSL_PROVIDER* default_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
};

OSSL_LIB_CTX* LibCtx() {
  static Providers providers;
  return providers.ctx();
}

const char* CipherName(Cipher c) {
  switch (c) {
    case Cipher::Aes128Ecb: return "AES-128-ECB";
    case Cipher::DesEcb: return "DES-ECB";
    case Cipher::Des3TwoKeyEcb: return "DES-EDE-ECB";
  }
  return "";
}

std::size_t KeySize(Cipher c) { return c == Cipher::DesEcb ? 8 : 16; }

std::optional<Bytes> Run(Cipher c, const Bytes& key, const Bytes& data, bool pad, int enc) {
  if (key.size() != KeySize(c)) return std::nullopt;
  if (!pad && data.size() % BlockSize(c) != 0) return std::nullopt;
  if (!enc && (data.empty() || data.size() % BlockSize(c) != 0)) return std::nullopt;
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(LibCtx(), CipherName(c), nullptr));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx || !EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), nullptr, enc,
                                             nullptr))
    return std::nullopt;
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  Bytes out(data.size() + BlockSize(c));
  int n = 0, tail = 0;
  if (!EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) ||
      !EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail)) {
    ERR_clear_error();
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

Bytes BnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &raw)) throw Error("RSA key without parameter");
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

}  // namespace

PKey GenerateRsa(unsigned bits) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!key) throw Error("RSA key generation failed");
  return key;
}

PKey ReadPrivateKeyPem(const std::string& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) throw Error("cannot read " + path);
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw Error("no private key in " + path);
  return key;
}

void WritePrivateKeyPem(const std::string& path, EVP_PKEY* key) {
  std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot write " + tmp);
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    throw Error("cannot write " + tmp);
  }
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw Error("cannot write " + path);
  }
}

Bytes RsaModulus(EVP_PKEY* key) { return BnParam(key, OSSL_PKEY_PARAM_RSA_N); }
Bytes RsaPublicExponent(EVP_PKEY* key) { return BnParam(key, OSSL_PKEY_PARAM_RSA_E); }

std::optional<Bytes> RsaDecryptPkcs1(EVP_PKEY* key, const Bytes& block) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return std::nullopt;
  Bytes out(block.size());
  std::size_t n = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, block.data(), block.size()) <= 0) {
    ERR_clear_error();  // a bad block is an answer, not an error to keep
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

std::size_t BlockSize(Cipher c) { return c == Cipher::Aes128Ecb ? 16 : 8; }

std::optional<Bytes> Encrypt(Cipher c, const Bytes& key, const Bytes& data, bool pad) {
  return Run(c, key, data, pad, 1);
}

std::optional<Bytes> Decrypt(Cipher c, const Bytes& key, const Bytes& data, bool pad) {
  return Run(c, key, data, pad, 0);
}

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw Error("RAND_bytes failed");
  return out;
}

}  // namespace simkey::crypto
