// OpenSSL 3's own SM2 as the peer of our SM2 in the tests: key generation, signing and
// verification with a distinguishing identity, encryption and decryption, and our EC_KEY copies
// of its keys.
#ifndef RNB_TESTS_SM_SM2_PEER_H
#define RNB_TESTS_SM_SM2_PEER_H

#include <string>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "sm/sm_openssl.h"
#include "test_util.h"

namespace smtest {

inline const std::string kDefaultId = "1234567812345678";

inline Owned<EVP_PKEY> openssl_sm2_key() {
    return Owned<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}

// Our SM2 key (SM2_KEY_new) holding the same private and public key as OpenSSL's.
inline Owned<EC_KEY> our_copy(const EVP_PKEY* pkey, bool with_private = true) {
    Owned<EC_KEY> key(rnb::sm::SM2_KEY_new());
    BIGNUM* d = nullptr;
    unsigned char pub[80];
    size_t pub_len = 0;
    if (!key ||
        EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pub_len) != 1)
        return nullptr;
    Owned<EC_POINT> point(EC_POINT_new(EC_KEY_get0_group(key.get())));
    if (EC_POINT_oct2point(EC_KEY_get0_group(key.get()), point.get(), pub, pub_len, nullptr) != 1 ||
        EC_KEY_set_public_key(key.get(), point.get()) != 1)
        return nullptr;
    if (with_private) {
        if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return nullptr;
        const int ok = EC_KEY_set_private_key(key.get(), d);
        BN_clear_free(d);
        if (ok != 1) return nullptr;
    }
    return key;
}

// The distinguishing identity goes into the signature context before the first update.
inline Bytes openssl_sign(EVP_PKEY* pkey, const Bytes& msg, const std::string& id = kDefaultId) {
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    size_t len = 0;
    if (EVP_DigestSignInit_ex(ctx.get(), &pctx, "SM3", nullptr, nullptr, pkey, nullptr) != 1 ||
        EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), msg.data(), msg.size()) != 1 ||
        EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1)
        return {};
    Bytes sig(len);
    if (EVP_DigestSignFinal(ctx.get(), sig.data(), &len) != 1) return {};
    sig.resize(len);
    return sig;
}

inline int openssl_verify(EVP_PKEY* pkey, const Bytes& msg, const Bytes& sig,
                          const std::string& id = kDefaultId) {
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SM3", nullptr, nullptr, pkey, nullptr) != 1 ||
        EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) != 1 ||
        EVP_DigestVerifyUpdate(ctx.get(), msg.data(), msg.size()) != 1)
        return -1;
    return EVP_DigestVerifyFinal(ctx.get(), sig.data(), sig.size());
}

// Signing and verifying a digest e that the caller computed.
inline Bytes openssl_sign_digest(EVP_PKEY* pkey, const Bytes& e) {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, e.data(), e.size()) != 1)
        return {};
    Bytes sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, e.data(), e.size()) != 1) return {};
    sig.resize(len);
    return sig;
}

inline int openssl_verify_digest(EVP_PKEY* pkey, const Bytes& e, const Bytes& sig) {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return -1;
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), e.data(), e.size());
}

// Encryption or decryption with OpenSSL's SM2 (DER ciphertext, SM3); empty on failure.
inline Bytes openssl_crypt(EVP_PKEY* pkey, bool encrypt, const Bytes& in) {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    size_t len = 0;
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1)
        return {};
    auto run = [&](unsigned char* out) {
        return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &len, in.data(), in.size())
                       : EVP_PKEY_decrypt(ctx.get(), out, &len, in.data(), in.size());
    };
    if (run(nullptr) != 1) return {};
    Bytes out(len);
    if (run(out.data()) != 1) return {};
    out.resize(len);
    return out;
}

}  // namespace smtest

#endif
