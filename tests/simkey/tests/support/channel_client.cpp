/*
 * Speaks the host's side of the key's secure channel straight on OpenSSL. SetUpChannel reads the
 * key's RSA modulus and exponent, wraps a random 16-byte local key under them, and gets back a
 * channel id, a cipher type and the session key encrypted under that local key. Channel then seals
 * each command into an E0 FE envelope and opens the replies with the session key. Every Ecb call
 * goes through one shared library context.
 */
#include "channel_client.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

namespace simkey::test {

namespace {

// Built once on first use and freed at program exit. The legacy provider is loaded beside the
// default one so that single DES can be fetched along with AES and two-key triple DES.
OSSL_LIB_CTX* Legacy() {
  struct Ctx {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* d = OSSL_PROVIDER_load(ctx, "default");
    OSSL_PROVIDER* l = OSSL_PROVIDER_load(ctx, "legacy");
    ~Ctx() {
      OSSL_PROVIDER_unload(l);
      OSSL_PROVIDER_unload(d);
      OSSL_LIB_CTX_free(ctx);
    }
  };
  static Ctx c;
  return c.ctx;
}

}  // namespace

std::optional<Bytes> Ecb(const char* cipher, const Bytes& key, const Bytes& data, bool pad,
                         bool encrypt) {
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> c(EVP_CIPHER_fetch(Legacy(), cipher, nullptr),
                                                            EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // ECB takes no IV, hence the null in that position.
  if (!c || !ctx || !EVP_CipherInit_ex2(ctx.get(), c.get(), key.data(), nullptr, encrypt, nullptr))
    return std::nullopt;
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad);
  // The 32 spare bytes cover what padding adds on encryption, which is at most one 16-byte block.
  Bytes out(data.size() + 32);
  int n = 0, m = 0;
  // With padding on, decryption checks the padding in the final step and fails there when it is
  // malformed, giving nullopt.
  if (!EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) ||
      !EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m))
    return std::nullopt;
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

Bytes RsaEncryptPkcs1(const Bytes& n, const Bytes& e, const Bytes& data) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  // n and e are read as unsigned big-endian numbers.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr), BN_free);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> fctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  // Any failure yields an empty Bytes, which the 128-byte check in SetUpChannel turns into
  // nullopt.
  if (!fctx || EVP_PKEY_fromdata_init(fctx.get()) <= 0 ||
      EVP_PKEY_fromdata(fctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  std::size_t len = 0;
  // The first encrypt call passes no output buffer and only reports the size needed; the second
  // does the work and may shrink len.
  if (EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, data.data(), data.size()) <= 0)
    return {};
  Bytes out(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, data.data(), data.size()) <= 0) return {};
  out.resize(len);
  return out;
}

Bytes Channel::Seal(const Bytes& apdu) const {
  // The whole APDU, header included, is encrypted with padding, so a 4-byte command becomes one
  // 8-byte DES block or one 16-byte AES block.
  Bytes sealed = *Ecb(Cipher(), CipherKey(), apdu, true, true);
  Bytes env{0xE0, 0xFE, 0x00, kid, 0x00};
  // The length follows a 00 byte in extended form, so sealed bodies over 255 bytes fit. For
  // example, 16 sealed bytes give 00 00 10.
  PutBe16(env, static_cast<unsigned>(sealed.size()));
  env.insert(env.end(), sealed.begin(), sealed.end());
  return env;
}

std::optional<Bytes> Channel::Open(const Bytes& reply) const {
  // An outer status other than 90 00 means the envelope itself was refused, so there is nothing to
  // decrypt.
  if (reply.size() < 2 || GetBe16(&reply[reply.size() - 2]) != 0x9000) return std::nullopt;
  Bytes sealed(reply.begin(), reply.end() - 2);
  return Ecb(Cipher(), CipherKey(), sealed, true, false);
}

std::optional<Channel> SetUpChannel(const Exchange& exchange) {
  // Keeps only replies ending in 90 00 and strips that status word.
  auto data_of = [](const std::optional<Bytes>& r) -> std::optional<Bytes> {
    if (!r || r->size() < 2 || GetBe16(&(*r)[r->size() - 2]) != 0x9000) return std::nullopt;
    return Bytes(r->begin(), r->end() - 2);
  };
  auto n = data_of(exchange({0xE0, 0xB4, 0x01, 0x1B, 0x02, 0x20, 0x00}));
  auto e = data_of(exchange({0xE0, 0xB4, 0x02, 0x1B, 0x02, 0x20, 0x00}));
  if (!n || !e) return std::nullopt;
  Bytes local(16);
  RAND_bytes(local.data(), 16);
  Bytes block = RsaEncryptPkcs1(*n, *e, local);
  // A 128-byte block means a 1024-bit modulus. Any other size, an empty result included, ends the
  // setup.
  if (block.size() != 128) return std::nullopt;
  // Lc 0x82 is 130: the two bytes 1B 00 followed by the 128-byte block.
  Bytes cmd{0xE0, 0xFD, 0x00, 0x00, 0x82, 0x1B, 0x00};
  cmd.insert(cmd.end(), block.begin(), block.end());
  auto r = data_of(exchange(cmd));
  // The reply is kid, type and the 16-byte session key encrypted under the local key.
  if (!r || r->size() != 18) return std::nullopt;
  Channel c;
  c.kid = (*r)[0];
  c.type = (*r)[1];
  // No padding is used: the 16 bytes are exactly one AES block or two DES blocks. When type is 0
  // the whole local key serves as two-key triple DES, while the session then runs single DES on
  // the first 8 bytes of the key.
  auto key = Ecb(c.type ? "AES-128-ECB" : "DES-EDE-ECB", local, Bytes(r->begin() + 2, r->end()),
                 false, false);
  if (!key) return std::nullopt;
  c.key = *key;
  return c;
}

}  // namespace simkey::test
