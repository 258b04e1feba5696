// SM2 signatures (GM/T 0003.2) and the user-identity value Z.
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "sm/sm2.h"
#include "sm/sm3.h"
#include "sm2_internal.h"

namespace rnb::sm {

using detail::BnFrame;
using detail::Ossl;

// Writes bn big-endian, zero-padded up to a multiple of m bytes; m <= 0 means its minimal length.
// With m = 32, a 31-byte value takes 32 bytes, a 33-byte one 64, and zero 32. Returns the count
// written, and out must hold that many bytes.
int _X_BN_bn2bin(const BIGNUM* bn, unsigned char* out, int m) {
    if (bn == nullptr || out == nullptr) return 0;
    int len = BN_num_bytes(bn);
    if (m > 0) len = len == 0 ? m : (len + m - 1) / m * m;
    return BN_bn2binpad(bn, out, len);
}

namespace detail {

namespace {

// Feeds a number into the hash as a fixed-size big-endian field.
bool hash_field(SM3_CTX* h, const BIGNUM* v, int size) {
    // Room for two 66-byte fields; a larger size is refused before anything is written.
    unsigned char buf[66 * 2];
    // BN_bn2binpad fails when v needs more than size bytes, so an oversized value also returns
    // false.
    if (size > static_cast<int>(sizeof buf) || BN_bn2binpad(v, buf, size) != size) return false;
    SM3_Update(h, buf, size);
    return true;
}

}  // namespace

// Z depends only on the curve, the public key and the ID. It takes six temporaries from the
// caller's frame, and they stay taken until that frame ends.
bool compute_z(const EC_GROUP* group, const EC_POINT* pub, const unsigned char* id, int id_len,
               unsigned char z[32], BN_CTX* ctx) {
    // A null ID is allowed only with length 0; SM3_Update ignores lengths below 1, so the pointer
    // is never read.
    if (group == nullptr || pub == nullptr || id_len < 0 || id_len > SM2_MAX_ID_LEN ||
        (id == nullptr && id_len > 0))
        return false;
    BIGNUM* a = BN_CTX_get(ctx);
    BIGNUM* b = BN_CTX_get(ctx);
    BIGNUM* xg = BN_CTX_get(ctx);
    BIGNUM* yg = BN_CTX_get(ctx);
    BIGNUM* xa = BN_CTX_get(ctx);
    BIGNUM* ya = BN_CTX_get(ctx);
    const EC_POINT* g = EC_GROUP_get0_generator(group);
    // Checking ya alone covers the other five temporaries, because BN_CTX_get keeps failing once
    // it has failed.
    if (ya == nullptr || g == nullptr ||
        EC_GROUP_get_curve(group, nullptr, a, b, ctx) != 1 ||
        EC_POINT_get_affine_coordinates(group, g, xg, yg, ctx) != 1 ||
        EC_POINT_get_affine_coordinates(group, pub, xa, ya, ctx) != 1)
        return false;

    const int size = field_bytes(group);
    SM3_CTX h;
    SM3_Init(&h);
    // ENTL is the ID length in bits as two big-endian bytes: a 16-byte ID gives 128, written 0x00
    // 0x80.
    const unsigned entl = static_cast<unsigned>(id_len) * 8;
    const unsigned char entl_be[2] = {static_cast<unsigned char>(entl >> 8),
                                      static_cast<unsigned char>(entl)};
    SM3_Update(&h, entl_be, 2);
    SM3_Update(&h, id, id_len);
    // a, b and both coordinate pairs are each padded to the field size, so leading zero bytes are
    // hashed too.
    for (const BIGNUM* v : {a, b, xg, yg, xa, ya})
        if (!hash_field(&h, v, size)) return false;
    SM3_Final(z, &h);
    return true;
}

}  // namespace detail

// Returns SM3_DIGEST_LENGTH with Z in z, or 0 on any failure.
int SM2_do_sm3_id(const unsigned char* id, int id_len, unsigned char* z, const EC_KEY* eckey) {
    if (z == nullptr || eckey == nullptr) return 0;
    BnFrame bn;
    if (!bn) return 0;
    return detail::compute_z(EC_KEY_get0_group(eckey), EC_KEY_get0_public_key(eckey), id, id_len,
                             z, bn.ctx())
               ? SM3_DIGEST_LENGTH
               : 0;
}

// e = SM3(Z || message), the digest form that sm2_do_sign and sm2_do_verify take. An empty message
// may be passed as null.
int SM2_do_sm3(const unsigned char* id, int id_len, const unsigned char* msg, int msg_len,
               unsigned char* e, const EC_KEY* eckey) {
    unsigned char z[SM3_DIGEST_LENGTH];
    if (e == nullptr || (msg == nullptr && msg_len > 0) ||
        SM2_do_sm3_id(id, id_len, z, eckey) != SM3_DIGEST_LENGTH)
        return 0;
    SM3_CTX h;
    SM3_Init(&h);
    SM3_Update(&h, z, sizeof z);
    SM3_Update(&h, msg, msg_len);
    SM3_Final(e, &h);
    return SM3_DIGEST_LENGTH;
}

// The two BIGNUM arguments of the ECDSA signing hook are ignored; each call draws its own k.
ECDSA_SIG* sm2_do_sign(const unsigned char* dgst, int dgst_len, const BIGNUM*, const BIGNUM*,
                       EC_KEY* eckey) {
    if (dgst == nullptr || eckey == nullptr || dgst_len < 0) return nullptr;
    const EC_GROUP* group = EC_KEY_get0_group(eckey);
    const BIGNUM* d = EC_KEY_get0_private_key(eckey);
    if (group == nullptr || d == nullptr) return nullptr;
    const BIGNUM* n = EC_GROUP_get0_order(group);
    // The digest may not have more bits than the order: with a 256-bit n, dgst_len is at most 32.
    if (n == nullptr || BN_num_bits(n) < 8 * dgst_len) return nullptr;

    BnFrame bn;
    if (!bn) return nullptr;
    BN_CTX* ctx = bn.ctx();
    BIGNUM* e = bn.get();
    BIGNUM* dinv = bn.get();
    BIGNUM* n_minus_2 = bn.get();
    BIGNUM* k = bn.get();
    BIGNUM* x1 = bn.get();
    BIGNUM* tmp = bn.get();
    Ossl<BIGNUM> r(BN_new()), s(BN_new());
    Ossl<EC_POINT> kG(EC_POINT_new(group));
    if (tmp == nullptr || !r || !s || !kG || BN_bin2bn(dgst, dgst_len, e) == nullptr) return nullptr;

    // (1 + d)^-1 mod n, in constant time (Fermat); d must lie in [1, n - 2].
    if (BN_is_zero(d) || BN_copy(dinv, d) == nullptr || BN_add_word(dinv, 1) != 1 ||
        BN_cmp(dinv, n) >= 0 || BN_copy(n_minus_2, n) == nullptr || BN_sub_word(n_minus_2, 2) != 1)
        return nullptr;
    // The exponent n - 2 gives the inverse by Fermat's little theorem, which holds for the prime
    // group order. The group's Montgomery data for n is reused.
    BN_set_flags(dinv, BN_FLG_CONSTTIME);
    if (BN_mod_exp_mont_consttime(dinv, dinv, n_minus_2, n, ctx,
                                  const_cast<BN_MONT_CTX*>(EC_GROUP_get_mont_data(group))) != 1)
        return nullptr;

    for (;;) {
        do {
            if (BN_priv_rand_range(k, n) != 1) return nullptr;
        } while (BN_is_zero(k));
        BN_set_flags(k, BN_FLG_CONSTTIME);
        // [k]G through OpenSSL's constant-time ladder.
        if (EC_POINT_mul(group, kG.get(), k, nullptr, nullptr, ctx) != 1 ||
            EC_POINT_get_affine_coordinates(group, kG.get(), x1, nullptr, ctx) != 1)
            return nullptr;
        // r = (e + x1) mod n, fully reduced.
        if (BN_mod_add(r.get(), e, x1, n, ctx) != 1) return nullptr;
        // r = 0, or r + k = n, would give a signature that cannot be used, so a new k is drawn.
        if (BN_is_zero(r.get())) continue;
        if (BN_add(tmp, r.get(), k) != 1) return nullptr;
        if (BN_cmp(tmp, n) == 0) continue;
        // s = (1 + d)^-1 * (k - r * d) mod n
        if (BN_mod_mul(tmp, r.get(), d, n, ctx) != 1 || BN_mod_sub(tmp, k, tmp, n, ctx) != 1 ||
            BN_mod_mul(s.get(), dinv, tmp, n, ctx) != 1)
            return nullptr;
        // s = 0 also restarts, so the loop ends with r and s both in [1, n - 1].
        if (!BN_is_zero(s.get())) break;
    }
    Ossl<ECDSA_SIG> sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership only on success, hence the releases right after. On failure
    // the owners still free r and s.
    if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return nullptr;
    r.release();
    s.release();
    return sig.release();
}

// Returns 1 for a valid signature, 0 for an invalid one, and -1 for bad arguments or internal
// failure.
int sm2_do_verify(const unsigned char* dgst, int dgst_len, const ECDSA_SIG* sig, EC_KEY* eckey) {
    if (dgst == nullptr || sig == nullptr || eckey == nullptr || dgst_len < 0) return -1;
    const EC_GROUP* key_group = EC_KEY_get0_group(eckey);
    const EC_POINT* pub = EC_KEY_get0_public_key(eckey);
    if (key_group == nullptr || pub == nullptr) return -1;
    const BIGNUM* n = EC_GROUP_get0_order(key_group);
    const BIGNUM* r = ECDSA_SIG_get0_r(sig);
    const BIGNUM* s = ECDSA_SIG_get0_s(sig);
    if (n == nullptr || r == nullptr || s == nullptr) return -1;
    // An over-long digest counts as an invalid signature, not as an error.
    if (BN_num_bits(n) < 8 * dgst_len) return 0;
    // r and s in [1, n - 1], before any point arithmetic.
    for (const BIGNUM* v : {r, s})
        if (BN_is_zero(v) || BN_is_negative(v) || BN_cmp(v, n) >= 0) return 0;

    BnFrame bn;
    if (!bn) return -1;
    BN_CTX* ctx = bn.ctx();
    BIGNUM* e = bn.get();
    BIGNUM* t = bn.get();
    BIGNUM* x1 = bn.get();
    BIGNUM* R = bn.get();
    if (R == nullptr || BN_bin2bn(dgst, dgst_len, e) == nullptr) return -1;
    if (BN_mod_add(t, r, s, n, ctx) != 1) return -1;
    // t = 0 would drop the public key from the sum, so the signature is rejected.
    if (BN_is_zero(t)) return 0;

    // (x1', y1') = [s]G + [t]PA in one multiplication, on a precomputed group when there is one.
    const EC_GROUP* group = detail::group_for_public_mul(key_group, ctx);
    // The point belongs to the group chosen above, which may be the shared precomputed group
    // instead of the key's own.
    Ossl<EC_POINT> point(EC_POINT_new(group));
    if (!point || EC_POINT_mul(group, point.get(), s, pub, t, ctx) != 1 ||
        EC_POINT_get_affine_coordinates(group, point.get(), x1, nullptr, ctx) != 1)
        return -1;
    if (BN_mod_add(R, e, x1, n, ctx) != 1) return -1;
    // Valid when (e + x1') mod n equals r.
    return BN_cmp(R, r) == 0 ? 1 : 0;
}

// DER-encodes the signature into sig, which must be large enough; the type argument is ignored.
// *sig_len is set only on success.
int SM2_sign(int, const unsigned char* dgst, int dgst_len, unsigned char* sig,
             unsigned int* sig_len, EC_KEY* eckey) {
    if (sig == nullptr || sig_len == nullptr) return 0;
    Ossl<ECDSA_SIG> s(sm2_do_sign(dgst, dgst_len, nullptr, nullptr, eckey));
    if (!s) return 0;
    unsigned char* p = sig;
    const int len = i2d_ECDSA_SIG(s.get(), &p);
    if (len <= 0) return 0;
    *sig_len = static_cast<unsigned int>(len);
    return 1;
}

int SM2_verify(int, const unsigned char* dgst, int dgst_len, const unsigned char* sig,
               int sig_len, EC_KEY* eckey) {
    if (sig == nullptr || sig_len <= 0) return 0;
    const unsigned char* p = sig;
    Ossl<ECDSA_SIG> s(d2i_ECDSA_SIG(nullptr, &p, sig_len));
    if (!s) return 0;
    // Exactly one DER signature: no trailing bytes, no other encoding of the same (r, s).
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(s.get(), &der);
    // Re-encoding and comparing byte for byte rejects trailing data and non-minimal DER. A failed
    // re-encode gives der_len <= 0, which cannot equal the positive sig_len.
    const bool canonical = der_len == sig_len && std::memcmp(der, sig, sig_len) == 0;
    OPENSSL_free(der);
    if (!canonical) return 0;
    // A -1 from sm2_do_verify passes through, so callers can tell internal errors from invalid
    // signatures.
    return sm2_do_verify(dgst, dgst_len, s.get(), eckey);
}

// Writes r || s as two 32-byte big-endian halves. With sig null, the signature is still made but
// only the size 64 is returned.
int SM2_sign_rs(const unsigned char* dgst, int dgst_len, unsigned char* sig, EC_KEY* eckey) {
    Ossl<ECDSA_SIG> s(sm2_do_sign(dgst, dgst_len, nullptr, nullptr, eckey));
    if (!s) return 0;
    if (sig != nullptr && (BN_bn2binpad(ECDSA_SIG_get0_r(s.get()), sig, 32) != 32 ||
                           BN_bn2binpad(ECDSA_SIG_get0_s(s.get()), sig + 32, 32) != 32))
        return 0;
    return 64;
}

int SM2_verify_rs(const unsigned char* dgst, int dgst_len, const unsigned char* sig, int sig_len,
                  EC_KEY* eckey) {
    // Only the first 64 bytes are read; any bytes after them are ignored.
    if (sig == nullptr || sig_len < 64) return 0;
    Ossl<ECDSA_SIG> s(ECDSA_SIG_new());
    Ossl<BIGNUM> r(BN_bin2bn(sig, 32, nullptr)), sv(BN_bin2bn(sig + 32, 32, nullptr));
    // -1 here means allocation failed, unlike the 0 returned for a short input.
    if (!s || !r || !sv || ECDSA_SIG_set0(s.get(), r.get(), sv.get()) != 1) return -1;
    r.release();
    sv.release();
    return sm2_do_verify(dgst, dgst_len, s.get(), eckey);
}

}  // namespace rnb::sm
