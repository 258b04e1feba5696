/*
 * Cryptographic helpers built on OpenSSL 3 for the simulated key: symmetric block ciphers, RSA and
 * SM2 key handling, signatures, encryption and random bytes. Symmetric work goes through one
 * lazily built Providers object, which owns a private library context and the ciphers fetched from
 * it. Each thread also keeps one reusable cipher context per cipher. Key operations build
 * short-lived EVP_PKEY_CTX objects through KeyCtx or FromData. SM2 results are converted between
 * OpenSSL's DER encodings and the raw r || s and 04 || x || y || C2 || C3 layouts, with RsFromDer,
 * Coordinate and a hand-built DER encoder in Sm2Decrypt.
 */
#include "crypto.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "OsslPtr.h"

namespace simkey::crypto {

namespace {

using RnbCrypto::OsslPtr;

using Bn = OsslPtr<BIGNUM, BN_free>;

// An empty input yields a zero BIGNUM, not null; only an allocation failure throws.
Bn ToBn(const Bytes& b) {
  Bn bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
  if (!bn) throw Error("out of memory");
  return bn;
}

// Big-endian bytes left-padded with zeros to `width`, or exactly the number's own length when
// `width` is smaller. For example, the value 0x0102 with width 4 becomes 00 00 01 02.
Bytes FromBn(const BIGNUM* bn, std::size_t width = 0) {
  std::size_t n = static_cast<std::size_t>(BN_num_bytes(bn));
  Bytes out(width > n ? width : n);
  BN_bn2bin(bn, out.data() + (out.size() - n));
  return out;
}

// The SM2 default distinguishing ID.
constexpr char kSm2DefaultId[] = "1234567812345678";

// Sizes the cipher and context tables by assuming Aes256Cbc is the last enumerator; a cipher added
// after it must move this bound.
constexpr std::size_t kCipherCount = static_cast<std::size_t>(Cipher::Aes256Cbc) + 1;

// Maps each enumerator to the algorithm name passed to EVP_CIPHER_fetch, so the table index and
// the enum value agree.
const char* CipherName(Cipher c) {
  switch (c) {
    case Cipher::Aes128Ecb: return "AES-128-ECB";
    case Cipher::DesEcb: return "DES-ECB";
    case Cipher::Des3TwoKeyEcb: return "DES-EDE-ECB";
    case Cipher::Sm4Ecb: return "SM4-ECB";
    case Cipher::Sm4Cbc: return "SM4-CBC";
    case Cipher::Aes256Ecb: return "AES-256-ECB";
    case Cipher::Aes256Cbc: return "AES-256-CBC";
  }
  return "";
}

// A library context of our own with the legacy provider (single DES) next to the default one,
// and the ciphers the key uses fetched from it once (a fetch costs more than a short message's
// encryption).
class Providers {
 public:
  // A failed provider load or fetch leaves its slot null rather than throwing; callers see a
  // missing cipher as a null from Fetched. ERR_clear_error drops the errors those failures queue
  // so they do not leak into later calls.
  Providers() : ctx_(OSSL_LIB_CTX_new()) {
    if (!ctx_) return;
    default_ = OSSL_PROVIDER_load(ctx_, "default");
    legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
    for (std::size_t i = 0; i < kCipherCount; ++i)
      ciphers_[i] = EVP_CIPHER_fetch(ctx_, CipherName(static_cast<Cipher>(i)), nullptr);
    ERR_clear_error();
  }
  // Ciphers are freed before their providers are unloaded and the context is freed, since they
  // were fetched from that context.
  ~Providers() {
    for (EVP_CIPHER* c : ciphers_) EVP_CIPHER_free(c);
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(ctx_);
  }
  Providers(const Providers&) = delete;
  Providers& operator=(const Providers&) = delete;

  // Null when the provider lacks it.
  const EVP_CIPHER* Fetched(Cipher c) const {
    // Guards against values outside the enum's range cast into Cipher.
    const auto i = static_cast<std::size_t>(c);
    return i < kCipherCount ? ciphers_[i] : nullptr;
  }

 private:
  OSSL_LIB_CTX* ctx_;
  OSSL_PROVIDER* default_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  EVP_CIPHER* ciphers_[kCipherCount] = {};
};

// A function-local static, so the context is built once on first use, with thread-safe
// initialisation, and torn down at exit.
const Providers& TheProviders() {
  static Providers providers;
  return providers;
}

// Shared body of Encrypt and Decrypt, where `enc` is 1 or 0. Wrong key lengths, partial blocks
// without padding, and empty or partial ciphertext are all rejected before OpenSSL is touched.
std::optional<Bytes> Run(Cipher c, const Bytes& key, const Bytes& data, bool pad, int enc) {
  if (key.size() != KeySize(c)) return std::nullopt;
  if (!pad && data.size() % BlockSize(c) != 0) return std::nullopt;
  if (!enc && (data.empty() || data.size() % BlockSize(c) != 0)) return std::nullopt;
  const EVP_CIPHER* cipher = TheProviders().Fetched(c);
  if (!cipher) return std::nullopt;
  // One context per thread and cipher, set up again with each call's key and direction (the
  // cipher's own set-up is done once).
  thread_local OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> contexts[kCipherCount];
  auto& ctx = contexts[static_cast<std::size_t>(c)];
  // The cipher is bound only when the context is new. Later calls pass a null cipher, which keeps
  // it and resets only the key, IV and direction.
  const bool fresh = !ctx;
  if (fresh) ctx.reset(EVP_CIPHER_CTX_new());
  // Sixteen zero bytes cover the largest block size here; ECB modes ignore the IV and CBC modes
  // use it as their fixed zero IV.
  const unsigned char zero_iv[16] = {};
  if (!ctx || !EVP_CipherInit_ex2(ctx.get(), fresh ? cipher : nullptr, key.data(), zero_iv, enc,
                                  nullptr)) {
    // A context whose set-up failed is dropped, so the next call on this thread builds a fresh one
    // and binds the cipher again.
    ctx.reset();
    ERR_clear_error();
    return std::nullopt;
  }
  // Set on every call because the reused context would otherwise keep the previous call's padding
  // choice.
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  // One extra block leaves room for the padding block on encryption. For example, 16 bytes of AES
  // data with padding come out as 32.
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

// Unlike RsaComponent, a missing parameter throws here; the result has no leading zero bytes.
Bytes BnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &raw)) throw Error("RSA key without parameter");
  Bn bn(raw);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

}  // namespace

PKey GenerateRsa(unsigned bits) {
  // Passing only the bit count leaves the public exponent at OpenSSL's default.
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!key) throw Error("RSA key generation failed");
  return key;
}

PKey ReadPrivateKeyPem(const std::string& path) {
  OsslPtr<BIO, BIO_free_all> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) throw Error("cannot read " + path);
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw Error("no private key in " + path);
  return key;
}

void WritePrivateKeyPem(const std::string& path, EVP_PKEY* key) {
  std::string tmp = path + ".new";
  // O_NOFOLLOW refuses a symbolic link at the temporary name, and 0600 applies only when the file
  // is created. O_TRUNC discards anything left from an earlier failed write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot write " + tmp);
  // On success the FILE owns the descriptor, so fclose closes it. Only on failure is the
  // descriptor closed by hand.
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    throw Error("cannot write " + tmp);
  }
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The fclose result counts as well, so a failed final flush also aborts the write.
  ok = std::fclose(f) == 0 && ok;
  // The key reaches `path` only through rename, which replaces it in one step. On any failure the
  // partial temporary file is removed and `path` is left untouched.
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw Error("cannot write " + path);
  }
}

Bytes RsaModulus(EVP_PKEY* key) { return BnParam(key, OSSL_PKEY_PARAM_RSA_N); }

Bytes RsaComponent(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  // A key without that component yields an empty result, and the error it queued is cleared.
  if (!EVP_PKEY_get_bn_param(key, name, &raw)) {
    ERR_clear_error();
    return {};
  }
  Bn bn(raw);
  return FromBn(bn.get());
}
Bytes RsaPublicExponent(EVP_PKEY* key) { return BnParam(key, OSSL_PKEY_PARAM_RSA_E); }

std::optional<Bytes> RsaDecryptPkcs1(EVP_PKEY* key, const Bytes& block) {
  OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return std::nullopt;
  // PKCS#1 v1.5 plaintext is always shorter than the block, so a buffer of the block's length is
  // enough.
  Bytes out(block.size());
  std::size_t n = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, block.data(), block.size()) <= 0) {
    ERR_clear_error();  // a bad block is an answer, not an error to keep
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// DES and two-key triple DES use 8-byte blocks; every AES and SM4 mode uses 16.
std::size_t BlockSize(Cipher c) { return c == Cipher::DesEcb || c == Cipher::Des3TwoKeyEcb ? 8 : 16; }

std::size_t KeySize(Cipher c) {
  switch (c) {
    case Cipher::DesEcb: return 8;
    case Cipher::Aes256Ecb:
    case Cipher::Aes256Cbc: return 32;
    // Two-key triple DES falls into this case as well, taking its 16-byte K1 K2 key.
    default: return 16;
  }
}

std::optional<Bytes> Encrypt(Cipher c, const Bytes& key, const Bytes& data, bool pad) {
  return Run(c, key, data, pad, 1);
}

std::optional<Bytes> Decrypt(Cipher c, const Bytes& key, const Bytes& data, bool pad) {
  return Run(c, key, data, pad, 0);
}

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  // A zero-length request returns an empty buffer without calling RAND_bytes.
  if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw Error("RAND_bytes failed");
  return out;
}

namespace {

// `selection` chooses a public-only key or a full key pair from the same parameter list. The
// parameters are freed when the function returns, after the key has been built.
PKey FromData(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  OsslPtr<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld));
  OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0)
    throw Error("key from components failed");
  return PKey(key);
}

Bytes DigestSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, bool sm2) {
  // The SM2 context carries the ID for the Z value; the digest context borrows it, so it is
  // declared first and freed last.
  OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> sm2_ctx;
  // The SM2 ID is set on a context of our own before signing starts, so the Z value is computed
  // from the default ID.
  if (sm2) {
    sm2_ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!sm2_ctx || EVP_PKEY_CTX_set1_id(sm2_ctx.get(), kSm2DefaultId, sizeof kSm2DefaultId - 1) <= 0)
      throw Error("SM2 ID not taken");
  }
  OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx) throw Error("out of memory");
  EVP_PKEY_CTX* pctx = nullptr;
  if (sm2) EVP_MD_CTX_set_pkey_ctx(ctx.get(), sm2_ctx.get());
  // In the SM2 case the context already attached is used and no context pointer is asked for. In
  // the RSA case `pctx` receives the context owned by `ctx`, which is then switched to PKCS#1
  // padding.
  if (EVP_DigestSignInit(ctx.get(), sm2 ? nullptr : &pctx, md, nullptr, key) <= 0)
    throw Error("signature set-up failed");
  if (!sm2 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0)
    throw Error("signature set-up failed");
  std::size_t n = 0;
  // The first call only reports the maximum size; the second fills the buffer and may report a
  // shorter length, hence the resize.
  if (EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) <= 0)
    throw Error("signature failed");
  Bytes sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) <= 0)
    throw Error("signature failed");
  sig.resize(n);
  return sig;
}

}  // namespace

PKey GenerateSm2() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  if (!key) throw Error("SM2 key generation failed");
  return key;
}

bool IsSm2(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "SM2") == 1; }

bool HasPrivate(EVP_PKEY* key) {
  BIGNUM* raw = nullptr;
  // An SM2 key's private scalar and an RSA key's d are both read as numbers; any other key type is
  // probed for d.
  const char* name = IsSm2(key) ? OSSL_PKEY_PARAM_PRIV_KEY : OSSL_PKEY_PARAM_RSA_D;
  bool has = EVP_PKEY_get_bn_param(key, name, &raw) == 1;
  // BN_free accepts null, and the error queued when the parameter is absent is cleared, so a
  // public key answers false quietly.
  BN_free(raw);
  ERR_clear_error();
  return has;
}

PKey ReadKeyPem(const std::string& path) {
  OsslPtr<BIO, BIO_free_all> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) throw Error("cannot read " + path);
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    // The failed private-key read consumed the file, so it is rewound before the public-key
    // attempt.
    BIO_reset(bio.get());
    key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  }
  if (!key) throw Error("no key in " + path);
  return key;
}

std::string KeyPem(EVP_PKEY* key) {
  OsslPtr<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  bool ok = bio && (HasPrivate(key)
                        ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                        : PEM_write_bio_PUBKEY(bio.get(), key)) == 1;
  if (!ok) throw Error("PEM writing failed");
  char* text = nullptr;
  // The text points into memory owned by the BIO, so it is copied into the string before the BIO
  // is freed.
  long n = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<std::size_t>(n));
}

PKey RsaPublicKey(const Bytes& n, const Bytes& e) {
  OsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
  // ToBn runs before the builder check and throws on its own if allocation fails.
  Bn bn_n = ToBn(n), bn_e = ToBn(e);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
    throw Error("out of memory");
  return FromData("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

std::optional<PKey> RsaFromCrt(const Bytes& n, const Bytes& e, const Bytes& p, const Bytes& q,
                               const Bytes& dp, const Bytes& dq, const Bytes& qinv) {
  OsslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
  Bn bn_n = ToBn(n), bn_e = ToBn(e), bn_p = ToBn(p), bn_q = ToBn(q), bn_dp = ToBn(dp),
     bn_dq = ToBn(dq), bn_qinv = ToBn(qinv);
  Bn pq(BN_new()), p1(BN_new()), q1(BN_new()), g(BN_new()), lcm(BN_new()), d(BN_new()),
      check(BN_new()), rem(BN_new());
  if (!ctx || !pq || !p1 || !q1 || !g || !lcm || !d || !check || !rem) throw Error("out of memory");
  // Zero values are rejected before the product check, and they could also not yield an inverse.
  if (BN_is_zero(bn_p.get()) || BN_is_zero(bn_q.get()) || BN_is_zero(bn_e.get())) return std::nullopt;
  if (!BN_mul(pq.get(), bn_p.get(), bn_q.get(), ctx.get())) throw Error("BN failed");
  // Checks p·q = n. For example, with p = 5, q = 11 and e = 3, n must be 55. Then lcm(4, 10) = 40
  // / 2 = 20 and d = 7, since 3·7 = 21 ≡ 1 (mod 20).
  if (BN_cmp(pq.get(), bn_n.get()) != 0) return std::nullopt;
  // d = e^-1 mod lcm(p-1, q-1)
  if (!BN_sub(p1.get(), bn_p.get(), BN_value_one()) || !BN_sub(q1.get(), bn_q.get(), BN_value_one()) ||
      !BN_gcd(g.get(), p1.get(), q1.get(), ctx.get()) ||
      !BN_mul(lcm.get(), p1.get(), q1.get(), ctx.get()) ||
      !BN_div(lcm.get(), rem.get(), lcm.get(), g.get(), ctx.get()))
    throw Error("BN failed");
  if (!BN_mod_inverse(d.get(), bn_e.get(), lcm.get(), ctx.get())) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The CRT values must be those of d, p and q.
  auto same = [&](const BIGNUM* modulus, const BIGNUM* expected) {
    return BN_nnmod(check.get(), d.get(), modulus, ctx.get()) && BN_cmp(check.get(), expected) == 0;
  };
  // Continuing that example, dp must equal 7 mod 4 = 3 and dq must equal 7 mod 10 = 7.
  if (!same(p1.get(), bn_dp.get()) || !same(q1.get(), bn_dq.get())) return std::nullopt;
  // qinv must be the inverse of q modulo p and lie below p. In the example, 11 ≡ 1 (mod 5), so
  // only qinv = 1 passes.
  if (!BN_mod_mul(check.get(), bn_qinv.get(), bn_q.get(), bn_p.get(), ctx.get()) ||
      !BN_is_one(check.get()) || BN_cmp(bn_qinv.get(), bn_p.get()) >= 0)
    return std::nullopt;

  OsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bn_p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bn_q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, bn_dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, bn_dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bn_qinv.get()))
    throw Error("out of memory");
  return FromData("RSA", bld.get(), EVP_PKEY_KEYPAIR);
}

Bytes RsaRawPrivate(EVP_PKEY* key, const Bytes& block) {
  OsslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
  // The exponentiation uses n and d directly rather than the CRT values. A key without d gives an
  // empty d, which ToBn turns into zero.
  Bn n = ToBn(RsaModulus(key)), d = ToBn(RsaComponent(key, OSSL_PKEY_PARAM_RSA_D)), m = ToBn(block);
  Bn out(BN_new());
  if (!ctx || !out || !BN_mod_exp(out.get(), m.get(), d.get(), n.get(), ctx.get()))
    throw Error("RSA private operation failed");
  // Left-padded to the modulus's byte length, so a result with leading zero bytes keeps the full
  // width.
  return FromBn(out.get(), static_cast<std::size_t>(BN_num_bytes(n.get())));
}

Bytes RsaSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& data) {
  return DigestSign(key, md, data, false);
}

namespace {

// r || s of a DER ECDSA-Sig-Value.
Bytes RsFromDer(const Bytes& der) {
  const unsigned char* p = der.data();
  OsslPtr<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) throw Error("SM2 signature not DER");
  // Each of r and s is padded to 32 bytes. An r of 31 bytes, for instance, gains one leading zero
  // so that s always starts at offset 32.
  Bytes r = FromBn(ECDSA_SIG_get0_r(sig.get()), 32), s = FromBn(ECDSA_SIG_get0_s(sig.get()), 32);
  r.insert(r.end(), s.begin(), s.end());
  return r;
}

// Every caller gets a fresh context for the key and its default provider; allocation failure
// throws.
OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> KeyCtx(EVP_PKEY* key) {
  OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) throw Error("out of memory");
  return ctx;
}

// An OpenSSL operation asked its output size first, then run: nullopt when either call fails.
template <typename Operation>
std::optional<Bytes> TwoCalls(Operation op) {
  std::size_t n = 0;
  if (op(nullptr, &n) <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  Bytes out(n);
  if (op(out.data(), &n) <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// Deleter for the parsed sequence, freeing each element and then the stack itself.
void FreeSequence(ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }

// One INTEGER of the DER ciphertext as 32 bytes; nullopt when it is not one.
std::optional<Bytes> Coordinate(const ASN1_TYPE* t) {
  // The first two elements must be INTEGERs; any other type makes the ciphertext unusable.
  if (t->type != V_ASN1_INTEGER) return std::nullopt;
  Bn bn(ASN1_INTEGER_to_BN(t->value.integer, nullptr));
  // A negative value or one longer than 32 bytes cannot be a coordinate of this curve size.
  if (!bn || BN_is_negative(bn.get()) || BN_num_bytes(bn.get()) > 32) return std::nullopt;
  return FromBn(bn.get(), 32);
}

}  // namespace

Bytes Sm2Sign(EVP_PKEY* key, const Bytes& data) {
  return RsFromDer(DigestSign(key, EVP_sm3(), data, true));
}

Bytes Sm2Digest(EVP_PKEY* key, const Bytes& data) {
  // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), every number 32 bytes.
  char curve[64] = {};
  std::size_t ignored = 0;
  // The key's curve is read by name and rebuilt as a group to obtain a, b and the generator's
  // coordinates.
  if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &ignored))
    throw Error("SM2 curve not readable");
  OsslPtr<EC_GROUP, EC_GROUP_free> group(EC_GROUP_new_by_curve_name(OBJ_sn2nid(curve)));
  OsslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
  Bn p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
  if (!group || !ctx || !p || !a || !b || !x || !y ||
      !EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx.get()) ||
      !EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x.get(),
                                       y.get(), ctx.get()))
    throw Error("SM2 curve not readable");
  // ENTL is the ID's length in bits, two bytes big-endian: 16 bytes give 128, encoded as 00 80.
  // The Z input then totals 2 + 16 + 4·32 + 64 = 210 bytes.
  Bytes z_input{0x00, static_cast<std::uint8_t>(8 * (sizeof kSm2DefaultId - 1))};
  z_input.insert(z_input.end(), kSm2DefaultId, kSm2DefaultId + sizeof kSm2DefaultId - 1);
  for (const BIGNUM* n : {a.get(), b.get(), x.get(), y.get()}) {
    const Bytes v = FromBn(n, 32);
    z_input.insert(z_input.end(), v.begin(), v.end());
  }
  const Bytes point = Sm2Point(key);
  // The 0x04 prefix of the uncompressed point is skipped, leaving xA and yA.
  z_input.insert(z_input.end(), point.begin() + 1, point.end());
  auto sm3 = [](const Bytes& in) {
    Bytes out(32);
    unsigned int n = 0;
    if (!EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sm3(), nullptr)) throw Error("SM3 failed");
    return out;
  };
  // The Z value is hashed first; the message is appended to it and hashed again to form e.
  Bytes e_input = sm3(z_input);
  e_input.insert(e_input.end(), data.begin(), data.end());
  return sm3(e_input);
}

std::optional<Bytes> SignInput(EVP_PKEY* key, const Bytes& input, const EVP_MD* md) {
  auto ctx = KeyCtx(key);
  const bool sm2 = IsSm2(key);
  if (EVP_PKEY_sign_init(ctx.get()) <= 0) throw Error("signing not set up");
  // Only RSA keys take padding and an optional digest. With md, OpenSSL wraps the input in that
  // digest's DigestInfo before padding; without it, the input is padded as it stands.
  if (!sm2 && (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
               (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0)))
    throw Error("signing not set up");
  auto out = TwoCalls([&](unsigned char* to, std::size_t* n) {
    return EVP_PKEY_sign(ctx.get(), to, n, input.data(), input.size());
  });
  // RSA signatures are returned as produced, while SM2's DER signature is converted to r || s.
  if (!out || !sm2) return out;
  return RsFromDer(*out);
}

std::optional<Bytes> RsaRawPublic(EVP_PKEY* key, const Bytes& block) {
  const Bytes n = RsaModulus(key);
  // Only blocks exactly as long as the modulus are tried; values not below the modulus fail in
  // OpenSSL and give nullopt.
  if (block.size() != n.size()) return std::nullopt;
  auto ctx = KeyCtx(key);
  if (EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0)
    throw Error("RSA public operation not set up");
  Bytes out(n.size());
  std::size_t length = out.size();
  if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &length, block.data(), block.size()) <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  out.resize(length);
  // The result is left-padded back to the modulus length. With a 256-byte modulus and a 255-byte
  // result, one zero byte is prepended.
  out.insert(out.begin(), n.size() - length, 0x00);
  return out;
}

bool Sm2VerifyDigest(EVP_PKEY* key, const Bytes& e, const Bytes& rs) {
  if (rs.size() != 64) return false;
  OsslPtr<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_SIG_new());
  Bn r = ToBn(Bytes(rs.begin(), rs.begin() + 32)), s = ToBn(Bytes(rs.begin() + 32, rs.end()));
  // On success ECDSA_SIG_set0 takes ownership of r and s, so both are released from their holders.
  // If it fails, the holders still free them.
  if (!sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) throw Error("out of memory");
  r.release();
  s.release();
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) throw Error("SM2 signature not encoded");
  // The DER is copied into a vector so the OpenSSL buffer can be freed right away.
  const Bytes encoded(der, der + length);
  OPENSSL_free(der);
  auto ctx = KeyCtx(key);
  const bool ok = EVP_PKEY_verify_init(ctx.get()) > 0 &&
                  EVP_PKEY_verify(ctx.get(), encoded.data(), encoded.size(), e.data(), e.size()) == 1;
  // Any set-up or verification failure reads as false, with no queued error left behind.
  ERR_clear_error();
  return ok;
}

std::optional<Bytes> RsaEncryptPkcs1(EVP_PKEY* key, const Bytes& data) {
  auto ctx = KeyCtx(key);
  if (EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    throw Error("encryption not set up");
  // An input too long for the modulus makes the size or encryption call fail, which gives nullopt.
  return TwoCalls([&](unsigned char* to, std::size_t* n) {
    return EVP_PKEY_encrypt(ctx.get(), to, n, data.data(), data.size());
  });
}

// OpenSSL's SM2 ciphertext is SEQUENCE { x INTEGER, y INTEGER, C3 OCTET STRING, C2 OCTET STRING }.
Bytes Sm2Encrypt(EVP_PKEY* key, const Bytes& data) {
  auto ctx = KeyCtx(key);
  if (EVP_PKEY_encrypt_init(ctx.get()) <= 0) throw Error("SM2 encryption not set up");
  const auto der = TwoCalls([&](unsigned char* to, std::size_t* n) {
    return EVP_PKEY_encrypt(ctx.get(), to, n, data.data(), data.size());
  });
  if (!der) throw Error("SM2 encryption failed");
  const unsigned char* p = der->data();
  OsslPtr<ASN1_SEQUENCE_ANY, FreeSequence> seq(
      d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der->size())));
  // Anything other than exactly four elements is treated as a malformed ciphertext and throws.
  if (!seq || sk_ASN1_TYPE_num(seq.get()) != 4) throw Error("SM2 ciphertext not DER");
  auto x = Coordinate(sk_ASN1_TYPE_value(seq.get(), 0)), y = Coordinate(sk_ASN1_TYPE_value(seq.get(), 1));
  const ASN1_TYPE* c3 = sk_ASN1_TYPE_value(seq.get(), 2);
  const ASN1_TYPE* c2 = sk_ASN1_TYPE_value(seq.get(), 3);
  if (!x || !y || c3->type != V_ASN1_OCTET_STRING || c2->type != V_ASN1_OCTET_STRING)
    throw Error("SM2 ciphertext not DER");
  Bytes out{0x04};
  out.insert(out.end(), x->begin(), x->end());
  out.insert(out.end(), y->begin(), y->end());
  // C2 is written before C3, reversing the DER order into the raw layout. The output is 1 + 32 +
  // 32 + n + 32 = 97 + n bytes.
  const ASN1_OCTET_STRING* parts[] = {c2->value.octet_string, c3->value.octet_string};
  for (const ASN1_OCTET_STRING* part : parts) {
    const unsigned char* at = ASN1_STRING_get0_data(part);
    out.insert(out.end(), at, at + ASN1_STRING_length(part));
  }
  return out;
}

std::optional<Bytes> Sm2Decrypt(EVP_PKEY* key, const Bytes& raw) {
  constexpr std::size_t kPoint = 65, kHash = 32;
  // The input must hold the 65-byte point, the 32-byte hash and at least one byte of C2. For
  // example, 100 bytes give a C2 of 3 bytes at offsets 65 to 67.
  if (raw.size() <= kPoint + kHash || raw[0] != 0x04) return std::nullopt;
  const Bytes x(raw.begin() + 1, raw.begin() + 33), y(raw.begin() + 33, raw.begin() + kPoint);
  const Bytes c2(raw.begin() + kPoint, raw.end() - kHash), c3(raw.end() - kHash, raw.end());
  // The DER form OpenSSL reads, built by hand: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3,
  // OCTET STRING C2 }.
  auto tlv = [](std::uint8_t tag, const Bytes& value) {
    Bytes out{tag};
    const std::size_t n = value.size();
    if (n < 0x80) {
      out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFF) {
      out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
      out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  // Minimal two's-complement form: leading zeros are stripped while the next byte keeps the value
  // positive, and a zero is added when the top bit is set. So 00 00 7F ... becomes 7F ..., and 80
  // ... becomes 00 80 .... The coordinates are always 32 bytes, so the vector is never empty.
  auto integer = [](Bytes v) {
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
    if (v[0] & 0x80) v.insert(v.begin(), 0x00);
    return v;
  };
  // This cap keeps every length within the two-byte form. At most, the body is 35 + 35 + 34 +
  // (65335 + 4) = 65443 bytes, under 0xFFFF.
  if (c2.size() > 0xFFFF - 200) return std::nullopt;
  Bytes body = tlv(0x02, integer(x));
  for (const Bytes& part : {tlv(0x02, integer(y)), tlv(0x04, c3), tlv(0x04, c2)})
    body.insert(body.end(), part.begin(), part.end());
  const Bytes der = tlv(0x30, body);
  auto ctx = KeyCtx(key);
  if (EVP_PKEY_decrypt_init(ctx.get()) <= 0) throw Error("SM2 decryption not set up");
  // A ciphertext made under another key fails in the decryption call, which gives nullopt.
  return TwoCalls([&](unsigned char* to, std::size_t* n) {
    return EVP_PKEY_decrypt(ctx.get(), to, n, der.data(), der.size());
  });
}

Bytes Sm2Point(EVP_PKEY* key) {
  Bytes point(65);
  std::size_t n = 0;
  // Anything other than a 65-byte uncompressed point, starting with 0x04, throws.
  if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &n) ||
      n != 65 || point[0] != 0x04)
    throw Error("SM2 point not readable");
  return point;
}

}  // namespace simkey::crypto
