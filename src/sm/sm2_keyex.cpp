// SM2 key exchange (GM/T 0003.3). The initiator's state between its two steps lives in a table
// of contexts; callers hold an opaque number that only ever refers to a live table entry.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "sm/sm2.h"
#include "sm/sm3.h"
#include "sm2_internal.h"

namespace rnb::sm {

using detail::BnFrame;
using detail::Ossl;

namespace {

// Uncompressed point size for a 32-byte field: one prefix byte plus two 32-byte coordinates. The
// responder needs this much room in R before it does any work.
constexpr int kPointLen = 65;   // 04 || x || y on the SM2 curve
// Width of coordinates and of the shared secret. usable_own_key limits every own key to a field of
// this size, so the 32-byte buffers below hold any coordinate of the curve.
constexpr int kField = 32;

// The initiator's saved state.
struct AgreementContext {
    // The initiator's own copy of its key, so the caller may free its key after
    // SM2_GenerateAgreementData returns.
    Ossl<EC_KEY> key;
    // The ephemeral scalar rA, in secure memory and cleared on free by its BN_clear_free deleter.
    Ossl<BIGNUM> r;
    // The initiator's own ID, kept so the second step can compute ZA. Its length is at most
    // SM2_AGREEMENT_MAX_ID_LEN, as checked by valid_id.
    unsigned char id[SM2_AGREEMENT_MAX_ID_LEN] = {};
    int id_len = 0;
    // The encoded RA exactly as sent to the responder (65 bytes for the 32-byte field).
    // SM2_GenerateSymKey decodes it again instead of storing an EC_POINT.
    unsigned char R[68] = {};
    int R_len = 0;
    ~AgreementContext() { OPENSSL_cleanse(this->R, sizeof this->R); }
};

// Map from handles to initiator contexts. Every member takes the one mutex, so add, find and
// remove may run from any thread.
class AgreementTable {
public:
    SM2_AGREEMENT_HANDLE add(std::unique_ptr<AgreementContext> ctx) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first handle is 1. Each add takes the next counter value under the lock, so two
        // concurrent adds get different numbers.
        const SM2_AGREEMENT_HANDLE handle = next_++;
        entries_.emplace(handle, std::move(ctx));
        return handle;
    }
    // Shared so that a close from another thread cannot free a context in use.
    std::shared_ptr<AgreementContext> find(SM2_AGREEMENT_HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(handle);
        // Returns a copy of the shared_ptr, not a reference. The copy keeps the context alive for
        // the caller even if remove runs meanwhile.
        return it == entries_.end() ? nullptr : it->second;
    }
    bool remove(SM2_AGREEMENT_HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        // True only when the handle was live, so a second close of the same handle returns false.
        return entries_.erase(handle) == 1;
    }

private:
    std::mutex mutex_;
    SM2_AGREEMENT_HANDLE next_ = 1;
    std::unordered_map<SM2_AGREEMENT_HANDLE, std::shared_ptr<AgreementContext>> entries_;
};

// Process-wide table, created on first use. The object is never deleted, so no destructor runs at
// exit and closes made during static destruction still find it.
AgreementTable& agreements() {
    static AgreementTable* const table = new AgreementTable;  // outlives every static user
    return *table;
}

// xbar = 2^w + (x mod 2^w), w = ceil(bits(n) / 2) - 1.
bool x_bar(const EC_GROUP* group, const EC_POINT* point, BIGNUM* out, BN_CTX* ctx) {
    // For a 256-bit order, w = (256 + 1) / 2 - 1 = 127, so xbar = 2^127 + (x mod 2^127). The mask
    // keeps bits 0..126, and setting bit 127 adds 2^127 because that bit was just cleared.
    const int w = (BN_num_bits(EC_GROUP_get0_order(group)) + 1) / 2 - 1;
    return EC_POINT_get_affine_coordinates(group, point, out, nullptr, ctx) == 1 &&
           BN_mask_bits(out, w) == 1 && BN_set_bit(out, w) == 1;
}

// The 64-byte x || y of a point.
bool coordinates(const EC_GROUP* group, const EC_POINT* point, unsigned char* out, BN_CTX* ctx) {
    // Both temporaries come from the caller's frame. Checking only y is enough, because once
    // BN_CTX_get fails every later call on that context fails too.
    BIGNUM* x = BN_CTX_get(ctx);
    BIGNUM* y = BN_CTX_get(ctx);
    // BN_bn2binpad pads on the left with zeros, so a small coordinate still fills exactly 32 bytes
    // and a success writes 64.
    return y != nullptr && EC_POINT_get_affine_coordinates(group, point, x, y, ctx) == 1 &&
           BN_bn2binpad(x, out, kField) == kField && BN_bn2binpad(y, out + kField, kField) == kField;
}

// A peer's point: on the curve (checked by the decoding) and not at infinity.
Ossl<EC_POINT> decode_point(const EC_GROUP* group, const unsigned char* in, int len, BN_CTX* ctx) {
    // Any failure, including a null or empty input, gives a null owner, and the callers treat that
    // as a failed exchange.
    Ossl<EC_POINT> p(EC_POINT_new(group));
    if (!p || in == nullptr || len <= 0 ||
        EC_POINT_oct2point(group, p.get(), in, static_cast<std::size_t>(len), ctx) != 1 ||
        EC_POINT_is_at_infinity(group, p.get()) || EC_POINT_is_on_curve(group, p.get(), ctx) != 1)
        return nullptr;
    return p;
}

// An empty ID is accepted, but its pointer must still be non-null.
bool valid_id(const unsigned char* id, int id_len) {
    return id != nullptr && id_len >= 0 && id_len <= SM2_AGREEMENT_MAX_ID_LEN;
}

// A key of the 256-bit curve with both parts.
bool usable_own_key(const EC_KEY* key) {
    // Rejects null keys, keys on other field sizes, and keys lacking either the private or the
    // public part. sm2_keyex_compute_key repeats this check, so the saved initiator key is checked
    // again in the second step.
    const EC_GROUP* group = key ? EC_KEY_get0_group(key) : nullptr;
    return group != nullptr && detail::field_bytes(group) == kField &&
           EC_KEY_get0_private_key(key) != nullptr && EC_KEY_get0_public_key(key) != nullptr;
}

// Writes a 32-byte check value when both its buffer and its length are given.
void put_check(const unsigned char* value, unsigned char* out, int* out_len) {
    // A missing check output is skipped without error, and the exchange still reports success. out
    // must hold SM3_DIGEST_LENGTH bytes.
    if (out == nullptr || out_len == nullptr) return;
    std::memcpy(out, value, SM3_DIGEST_LENGTH);
    *out_len = SM3_DIGEST_LENGTH;
}

// Key and check values for either side; RA is always the initiator's point.
int agree(bool initiator, const EC_KEY* own_key, const BIGNUM* r_own, const EC_POINT* R_own,
          const EC_POINT* P_peer, const EC_POINT* R_peer, const unsigned char* ZA,
          const unsigned char* ZB, unsigned char* key, unsigned char* S_tag2,
          unsigned char* S_tag3) {
    // ZA and ZB always come in the order initiator then responder, whichever side calls; only RA
    // and RB are swapped below.
    if (key == nullptr || S_tag2 == nullptr || S_tag3 == nullptr || ZA == nullptr || ZB == nullptr)
        return 0;
    unsigned char xU[kField], yU[kField];
    // xU and yU hold the shared point's coordinates; the successful path wipes them at its end.
    if (sm2_keyex_compute_key(own_key, r_own, R_own, P_peer, R_peer, xU, yU) != 1) return 0;
    const EC_GROUP* group = EC_KEY_get0_group(own_key);
    BnFrame bn;
    unsigned char own_xy[2 * kField], peer_xy[2 * kField];
    if (!bn || !coordinates(group, R_own, own_xy, bn.ctx()) ||
        !coordinates(group, R_peer, peer_xy, bn.ctx()))
        return 0;
    // Example: on the responder side (initiator false) own_xy holds RB, so RA takes the peer's
    // coordinates.
    const unsigned char* RA = initiator ? own_xy : peer_xy;
    const unsigned char* RB = initiator ? peer_xy : own_xy;

    // The KDF input is xU || yU || ZA || ZB, which is 32 + 32 + 32 + 32 = 128 bytes.
    unsigned char z[2 * kField + 2 * SM3_DIGEST_LENGTH];
    std::memcpy(z, xU, kField);
    std::memcpy(z + kField, yU, kField);
    std::memcpy(z + 2 * kField, ZA, SM3_DIGEST_LENGTH);
    std::memcpy(z + 2 * kField + SM3_DIGEST_LENGTH, ZB, SM3_DIGEST_LENGTH);
    KDF(z, sizeof z, SM2_AGREEMENT_KEY_LEN, key);
    // Tag 0x02 gives the value the responder sends (SB) and the initiator checks (S1). Tag 0x03
    // gives the initiator's SA and the responder's S2. Each side makes both, so each can check the
    // other's value.
    sm2_keyex_compute_S(0x02, xU, yU, ZA, ZB, RA, RB, S_tag2);
    sm2_keyex_compute_S(0x03, xU, yU, ZA, ZB, RA, RB, S_tag3);
    OPENSSL_cleanse(z, sizeof z);
    OPENSSL_cleanse(xU, sizeof xU);
    OPENSSL_cleanse(yU, sizeof yU);
    return 1;
}

}  // namespace

// Draws the ephemeral scalar into r and writes [r]G uncompressed into R. *R_len is the capacity on
// entry and the written length on success. If the buffer is too short, nothing is written and
// *R_len stays unchanged.
int SM2_keyex_get_rand_pubkey(const EC_GROUP* group, BIGNUM* r, unsigned char* R, int* R_len) {
    if (group == nullptr || r == nullptr || R == nullptr || R_len == nullptr) return 0;
    BnFrame bn;
    Ossl<EC_POINT> point(EC_POINT_new(group));
    if (!bn || !point) return 0;
    // BN_priv_rand_range yields [0, n - 1] and zero is drawn again, so r ends in [1, n - 1].
    do {
        if (BN_priv_rand_range(r, EC_GROUP_get0_order(group)) != 1) return 0;
    } while (BN_is_zero(r));
    BN_set_flags(r, BN_FLG_CONSTTIME);
    if (EC_POINT_mul(group, point.get(), r, nullptr, nullptr, bn.ctx()) != 1) return 0;
    // A call with a null buffer only returns the size needed (65 for a 32-byte field) and writes
    // nothing.
    const std::size_t need =
        EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, bn.ctx());
    if (need == 0 || *R_len < 0 || need > static_cast<std::size_t>(*R_len)) return 0;
    *R_len = static_cast<int>(EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED,
                                                 R, need, bn.ctx()));
    return *R_len > 0 ? 1 : 0;
}

// Computes U = [h * t](P_peer + [xbar_peer]R_peer) for the calling side and returns its 32-byte x
// and y. Returns 0 on a bad argument, an arithmetic failure, or U at infinity.
int sm2_keyex_compute_key(const EC_KEY* own_key, const BIGNUM* r_own, const EC_POINT* R_own,
                          const EC_POINT* P_peer, const EC_POINT* R_peer, unsigned char* xU,
                          unsigned char* yU) {
    if (!usable_own_key(own_key) || r_own == nullptr || R_own == nullptr || P_peer == nullptr ||
        R_peer == nullptr || xU == nullptr || yU == nullptr)
        return 0;
    const EC_GROUP* group = EC_KEY_get0_group(own_key);
    const BIGNUM* n = EC_GROUP_get0_order(group);
    BnFrame bn;
    BN_CTX* ctx = bn.ctx();
    // If the frame failed, every temporary stays null, and the single check of y below covers all
    // six.
    BIGNUM* xo = bn ? bn.get() : nullptr;
    BIGNUM* xp = bn ? bn.get() : nullptr;
    BIGNUM* t = bn ? bn.get() : nullptr;
    BIGNUM* h = bn ? bn.get() : nullptr;
    BIGNUM* x = bn ? bn.get() : nullptr;
    BIGNUM* y = bn ? bn.get() : nullptr;
    Ossl<EC_POINT> sum(EC_POINT_new(group)), U(EC_POINT_new(group));
    if (y == nullptr || !sum || !U) return 0;
    // t = (d + xbar_own * r_own) mod n, then h * t
    if (!x_bar(group, R_own, xo, ctx) || !x_bar(group, R_peer, xp, ctx) ||
        BN_mod_mul(t, xo, r_own, n, ctx) != 1 ||
        BN_mod_add(t, t, EC_KEY_get0_private_key(own_key), n, ctx) != 1 ||
        EC_GROUP_get_cofactor(group, h, ctx) != 1 || BN_mul(t, t, h, ctx) != 1)
        return 0;
    // U = [h * t](P_peer + [xbar_peer] R_peer); the secret multiplication runs the ladder.
    if (EC_POINT_mul(group, sum.get(), nullptr, R_peer, xp, ctx) != 1 ||
        EC_POINT_add(group, sum.get(), sum.get(), P_peer, ctx) != 1)
        return 0;
    // Only t is secret; xp and the summed point come from public points, so only this
    // multiplication is marked constant-time.
    BN_set_flags(t, BN_FLG_CONSTTIME);
    if (EC_POINT_mul(group, U.get(), nullptr, sum.get(), t, ctx) != 1 ||
        EC_POINT_is_at_infinity(group, U.get()) ||
        EC_POINT_get_affine_coordinates(group, U.get(), x, y, ctx) != 1)
        return 0;
    // Both coordinates are padded to 32 bytes, so callers always receive fixed-width values.
    return BN_bn2binpad(x, xU, kField) == kField && BN_bn2binpad(y, yU, kField) == kField ? 1 : 0;
}

// Computes S = SM3(tag || yU || SM3(xU || ZA || ZB || RA || RB)), with RA and RB each as 64-byte x
// || y. S must hold 32 bytes, and there is no failure path.
void sm2_keyex_compute_S(unsigned char tag, const unsigned char* xU, const unsigned char* yU,
                         const unsigned char* ZA, const unsigned char* ZB, const unsigned char* RA,
                         const unsigned char* RB, unsigned char* S) {
    unsigned char inner[SM3_DIGEST_LENGTH];
    SM3_CTX h;
    SM3_Init(&h);
    SM3_Update(&h, xU, kField);
    SM3_Update(&h, ZA, SM3_DIGEST_LENGTH);
    SM3_Update(&h, ZB, SM3_DIGEST_LENGTH);
    SM3_Update(&h, RA, 2 * kField);
    SM3_Update(&h, RB, 2 * kField);
    SM3_Final(inner, &h);
    SM3_Init(&h);
    SM3_Update(&h, &tag, 1);
    SM3_Update(&h, yU, kField);
    SM3_Update(&h, inner, sizeof inner);
    SM3_Final(S, &h);
    // Both hashes took the shared point's coordinates.
    OPENSSL_cleanse(&h, sizeof h);
    OPENSSL_cleanse(inner, sizeof inner);
}

// Initiator side: S1 is tag 0x02, to compare with the responder's SB; SA is tag 0x03, to send to
// the responder.
int SM2_keyex_agree_a(const EC_KEY* own_key, const BIGNUM* rA, const EC_POINT* RA_point,
                      const EC_POINT* PB, const EC_POINT* RB_point, const unsigned char* ZA,
                      const unsigned char* ZB, unsigned char* key, unsigned char* S1,
                      unsigned char* SA) {
    return agree(true, own_key, rA, RA_point, PB, RB_point, ZA, ZB, key, S1, SA);
}

// Responder side: SB (tag 0x02) goes to the initiator, and S2 (tag 0x03) is compared with the
// initiator's SA.
int SM2_keyex_agree_b(const EC_KEY* own_key, const BIGNUM* rB, const EC_POINT* RB_point,
                      const EC_POINT* PA, const EC_POINT* RA_point, const unsigned char* ZA,
                      const unsigned char* ZB, unsigned char* key, unsigned char* SB,
                      unsigned char* S2) {
    return agree(false, own_key, rB, RB_point, PA, RA_point, ZA, ZB, key, SB, S2);
}

// First step of the initiator. It makes rA and RA, returns RA to send, and keeps the key copy, rA,
// RA and the own ID in the table under a new handle. Only a successful call adds an entry, and
// SM2_CloseAgreementHandle must later release it.
int SM2_GenerateAgreementData(const EC_KEY* own_key, const unsigned char* id, int id_len,
                              unsigned char* R, int* R_len, SM2_AGREEMENT_HANDLE* handle) try {
    if (!usable_own_key(own_key) || !valid_id(id, id_len) || R == nullptr || R_len == nullptr ||
        handle == nullptr)
        return 0;
    auto ctx = std::make_unique<AgreementContext>();
    ctx->key.reset(EC_KEY_dup(own_key));
    ctx->r.reset(BN_secure_new());
    if (!ctx->key || !ctx->r) return 0;
    // The capacity is the full 68-byte scratch buffer. The caller's *R_len is compared only after
    // generation, so a caller buffer that is too small fails and the context is discarded.
    ctx->R_len = static_cast<int>(sizeof ctx->R);
    if (SM2_keyex_get_rand_pubkey(EC_KEY_get0_group(own_key), ctx->r.get(), ctx->R, &ctx->R_len) != 1 ||
        ctx->R_len > *R_len)
        return 0;
    std::memcpy(ctx->id, id, static_cast<std::size_t>(id_len));
    ctx->id_len = id_len;
    std::memcpy(R, ctx->R, static_cast<std::size_t>(ctx->R_len));
    *R_len = ctx->R_len;
    *handle = agreements().add(std::move(ctx));
    return 1;
} catch (const std::bad_alloc&) {
    return 0;
}

// The responder's whole side in one call. It checks the initiator's public key and RA, makes rB
// and RB, and derives the key and both check values. It keeps no state, so no handle is involved.
int SM2_GenerateAgreementDataAndKey(const EC_KEY* own_key, const unsigned char* peer_pub,
                                    int peer_pub_len, const unsigned char* peer_R, int peer_R_len,
                                    const unsigned char* peer_id, int peer_id_len,
                                    const unsigned char* own_id, int own_id_len, unsigned char* R,
                                    int* R_len, unsigned char* key, int* key_len,
                                    unsigned char* SB, int* SB_len, unsigned char* S2,
                                    int* S2_len) {
    // *R_len must fit a 65-byte uncompressed point and *key_len the full key before any work
    // starts. On success both are rewritten with the actual lengths.
    if (!usable_own_key(own_key) || !valid_id(peer_id, peer_id_len) ||
        !valid_id(own_id, own_id_len) || R == nullptr || R_len == nullptr || key == nullptr ||
        key_len == nullptr || *key_len < SM2_AGREEMENT_KEY_LEN || *R_len < kPointLen)
        return 0;
    const EC_GROUP* group = EC_KEY_get0_group(own_key);
    BnFrame bn;
    if (!bn) return 0;
    Ossl<EC_POINT> PA = decode_point(group, peer_pub, peer_pub_len, bn.ctx());
    Ossl<EC_POINT> RA = decode_point(group, peer_R, peer_R_len, bn.ctx());
    if (!PA || !RA) return 0;

    Ossl<BIGNUM> rB(BN_secure_new());
    unsigned char RB[68];
    int RB_len = sizeof RB;
    if (!rB || SM2_keyex_get_rand_pubkey(group, rB.get(), RB, &RB_len) != 1) return 0;
    // RB is decoded from its own encoding to get an EC_POINT for the shared-point arithmetic; if
    // that fails, the check below returns 0.
    Ossl<EC_POINT> RB_point = decode_point(group, RB, RB_len, bn.ctx());

    unsigned char ZA[SM3_DIGEST_LENGTH], ZB[SM3_DIGEST_LENGTH];
    unsigned char k[SM2_AGREEMENT_KEY_LEN], sb[SM3_DIGEST_LENGTH], s2[SM3_DIGEST_LENGTH];
    // ZA comes from the peer's (initiator's) key and ID and ZB from the own key and ID, the same
    // order SM2_GenerateSymKey uses.
    if (!RB_point ||
        !detail::compute_z(group, PA.get(), peer_id, peer_id_len, ZA, bn.ctx()) ||
        !detail::compute_z(group, EC_KEY_get0_public_key(own_key), own_id, own_id_len, ZB, bn.ctx()) ||
        SM2_keyex_agree_b(own_key, rB.get(), RB_point.get(), PA.get(), RA.get(), ZA, ZB, k, sb, s2) != 1)
        return 0;
    // Outputs are written only after everything has succeeded, so a failed call leaves R, key and
    // the check buffers untouched.
    std::memcpy(R, RB, static_cast<std::size_t>(RB_len));
    *R_len = RB_len;
    std::memcpy(key, k, sizeof k);
    *key_len = SM2_AGREEMENT_KEY_LEN;
    put_check(sb, SB, SB_len);
    put_check(s2, S2, S2_len);
    OPENSSL_cleanse(k, sizeof k);
    return 1;
}

// Second step of the initiator. The handle stays in the table after this call, whether it succeeds
// or fails, until SM2_CloseAgreementHandle removes it.
int SM2_GenerateSymKey(SM2_AGREEMENT_HANDLE handle, const unsigned char* peer_pub,
                       int peer_pub_len, const unsigned char* peer_R, int peer_R_len,
                       const unsigned char* peer_id, int peer_id_len, unsigned char* key,
                       int* key_len, unsigned char* S1, int* S1_len, unsigned char* SA,
                       int* SA_len) {
    if (!valid_id(peer_id, peer_id_len) || key == nullptr || key_len == nullptr ||
        *key_len < SM2_AGREEMENT_KEY_LEN)
        return 0;
    // The shared_ptr copy keeps the context alive through this call even if another thread closes
    // the handle meanwhile.
    const std::shared_ptr<AgreementContext> ctx = agreements().find(handle);
    if (!ctx) return 0;
    const EC_GROUP* group = EC_KEY_get0_group(ctx->key.get());
    BnFrame bn;
    if (!bn) return 0;
    Ossl<EC_POINT> PB = decode_point(group, peer_pub, peer_pub_len, bn.ctx());
    Ossl<EC_POINT> RB = decode_point(group, peer_R, peer_R_len, bn.ctx());
    // The saved RA was encoded on this same group; decoding it recovers the point object needed by
    // sm2_keyex_compute_key.
    Ossl<EC_POINT> RA = decode_point(group, ctx->R, ctx->R_len, bn.ctx());
    if (!PB || !RB || !RA) return 0;

    unsigned char ZA[SM3_DIGEST_LENGTH], ZB[SM3_DIGEST_LENGTH];
    unsigned char k[SM2_AGREEMENT_KEY_LEN], s1[SM3_DIGEST_LENGTH], sa[SM3_DIGEST_LENGTH];
    if (!detail::compute_z(group, EC_KEY_get0_public_key(ctx->key.get()), ctx->id, ctx->id_len, ZA,
                           bn.ctx()) ||
        !detail::compute_z(group, PB.get(), peer_id, peer_id_len, ZB, bn.ctx()) ||
        SM2_keyex_agree_a(ctx->key.get(), ctx->r.get(), RA.get(), PB.get(), RB.get(), ZA, ZB, k, s1,
                          sa) != 1)
        return 0;
    std::memcpy(key, k, sizeof k);
    *key_len = SM2_AGREEMENT_KEY_LEN;
    put_check(s1, S1, S1_len);
    put_check(sa, SA, SA_len);
    OPENSSL_cleanse(k, sizeof k);
    return 1;
}

// Returns 1 when a live handle was removed and 0 for an unknown or already closed one. A call
// already holding the context keeps it until that call returns.
int SM2_CloseAgreementHandle(SM2_AGREEMENT_HANDLE handle) {
    return agreements().remove(handle) ? 1 : 0;
}

}  // namespace rnb::sm
