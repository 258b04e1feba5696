// Pieces shared by the SM2 sources: owners for OpenSSL objects and the curve helpers.
#ifndef RNB_SM_SM2_INTERNAL_H
#define RNB_SM_SM2_INTERNAL_H

#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace rnb::sm::detail {

struct OsslFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
    void operator()(EC_KEY* p) const { EC_KEY_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
};
template <typename T>
using Ossl = std::unique_ptr<T, OsslFree>;

// One BN_CTX per call, with a frame opened for the call's temporaries.
class BnFrame {
public:
    BnFrame() : ctx_(BN_CTX_secure_new()) {
        if (ctx_) BN_CTX_start(ctx_.get());
    }
    ~BnFrame() {
        if (ctx_) BN_CTX_end(ctx_.get());
    }
    BnFrame(const BnFrame&) = delete;
    BnFrame& operator=(const BnFrame&) = delete;

    explicit operator bool() const { return ctx_ != nullptr; }
    BN_CTX* ctx() const { return ctx_.get(); }
    // A temporary from the frame (null when out of memory).
    BIGNUM* get() const { return BN_CTX_get(ctx_.get()); }

private:
    Ossl<BN_CTX> ctx_;
};

// The group of SM2 keys made here, decoded once from the parameter template and carrying a
// precomputed table of multiples of the base point (used when verifying).
const EC_GROUP* sm2_template_group();

// The group to run public (verification) arithmetic on: the key's own group, or the shared
// precomputed one when the key's group is the SM2 curve without a table of its own.
const EC_GROUP* group_for_public_mul(const EC_GROUP* key_group, BN_CTX* ctx);

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA); false on a bad ID length or when a
// coordinate cannot be read.
bool compute_z(const EC_GROUP* group, const EC_POINT* pub, const unsigned char* id, int id_len,
               unsigned char z[32], BN_CTX* ctx);

// Size in bytes of the curve's field elements as written into Z, ciphertexts and key exchange.
int field_bytes(const EC_GROUP* group);

}  // namespace rnb::sm::detail

#endif
