// SM2 public-key encryption (GM/T 0003.4) and its key derivation function.
#include <climits>
#include <new>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "sm/sm2.h"
#include "sm/sm3.h"
#include "sm2_internal.h"

namespace rnb::sm {

// Describes the four-field ciphertext to OpenSSL's ASN.1 templates. The IMPLEMENT line below
// builds SM2_CIPHER_new/free and i2d/d2i_SM2_CIPHER from it, and sm2_do_encrypt fills the members
// of a new object in place.
ASN1_SEQUENCE(SM2_CIPHER) = {
    ASN1_SIMPLE(SM2_CIPHER, x, ASN1_INTEGER),
    ASN1_SIMPLE(SM2_CIPHER, y, ASN1_INTEGER),
    ASN1_SIMPLE(SM2_CIPHER, hash, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SM2_CIPHER, cipherText, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SM2_CIPHER)

IMPLEMENT_ASN1_FUNCTIONS(SM2_CIPHER)

using detail::BnFrame;
using detail::Ossl;

// The output is built 32 bytes at a time. ct starts at 1 and is hashed after z as four big-endian
// bytes. For k_len 40, ct 1 gives bytes 0 to 31 and the first 8 bytes of ct 2's digest follow. A
// k_len of 0 writes nothing and returns 1.
int KDF(const unsigned char* z, int z_len, int k_len, unsigned char* out) {
    // A null z or out is accepted only when its length is zero.
    if (k_len < 0 || z_len < 0 || (z == nullptr && z_len > 0) || (out == nullptr && k_len > 0))
        return 0;
    unsigned char block[SM3_DIGEST_LENGTH];
    for (std::uint32_t ct = 1; k_len > 0; ++ct) {
        const unsigned char counter[4] = {static_cast<unsigned char>(ct >> 24),
                                          static_cast<unsigned char>(ct >> 16),
                                          static_cast<unsigned char>(ct >> 8),
                                          static_cast<unsigned char>(ct)};
        SM3_CTX h;
        SM3_Init(&h);
        SM3_Update(&h, z, z_len);
        SM3_Update(&h, counter, 4);
        SM3_Final(block, &h);
        OPENSSL_cleanse(&h, sizeof h);  // its buffer holds the shared secret
        const int take = k_len < SM3_DIGEST_LENGTH ? k_len : SM3_DIGEST_LENGTH;
        std::memcpy(out, block, static_cast<std::size_t>(take));
        out += take;
        k_len -= take;
    }
    // The last block can hold derived bytes beyond k_len that were never copied out, so it is
    // wiped before returning.
    OPENSSL_cleanse(block, sizeof block);
    return 1;
}

namespace {

// Secret working buffers are wiped when they go.
struct SecretBytes : std::vector<unsigned char> {
    using std::vector<unsigned char>::vector;
    ~SecretBytes() { OPENSSL_cleanse(data(), size()); }
};

// A ciphertext in pieces: C1 = (x1, y1), C3 = hash, C2.
struct Pieces {
    // Both numbers are allocated here; encrypt_pieces checks them for null, so a failed BN_new
    // makes encryption fail.
    Ossl<BIGNUM> x1{BN_new()}, y1{BN_new()};
    unsigned char hash[SM3_DIGEST_LENGTH];
    std::vector<unsigned char> c2;
};

// t = KDF(x2 || y2, len); false when t is all zero.
bool derive_mask(const BIGNUM* x2, const BIGNUM* y2, int size, SecretBytes& t) {
    // Each coordinate is left-padded to the field size, so x2 || y2 is always 2 * size bytes
    // whatever leading zeros it has. The mask length comes from t's size, which callers set to the
    // message length.
    SecretBytes xy(2 * static_cast<std::size_t>(size));
    if (BN_bn2binpad(x2, xy.data(), size) != size ||
        BN_bn2binpad(y2, xy.data() + size, size) != size ||
        KDF(xy.data(), 2 * size, static_cast<int>(t.size()), t.data()) != 1)
        return false;
    // ORing every byte tests for an all-zero mask without stopping early.
    unsigned char any = 0;
    for (unsigned char c : t) any |= c;
    return any != 0;
}

// C3 = SM3(x2 || M || y2) with both coordinates padded to size bytes. The same field buffer is
// refilled with y2 after x2 has been hashed. m_len is cast to int; callers keep it within INT_MAX.
void hash_c3(const BIGNUM* x2, const unsigned char* m, std::size_t m_len, const BIGNUM* y2,
             int size, unsigned char out[SM3_DIGEST_LENGTH]) {
    SecretBytes field(static_cast<std::size_t>(size));
    SM3_CTX h;
    SM3_Init(&h);
    BN_bn2binpad(x2, field.data(), size);
    SM3_Update(&h, field.data(), size);
    SM3_Update(&h, m, static_cast<int>(m_len));
    BN_bn2binpad(y2, field.data(), size);
    SM3_Update(&h, field.data(), size);
    SM3_Final(out, &h);
    OPENSSL_cleanse(&h, sizeof h);
}

// Computes C1 = [k]G as affine (x1, y1), the shared point [k]P, and from that point the mask, C2 =
// M xor t and C3. out is meaningful only when this returns true, and bad_alloc from the vectors
// becomes false.
bool encrypt_pieces(int len, const unsigned char* msg, const EC_KEY* eckey, Pieces& out) try {
    if (len <= 0 || msg == nullptr || eckey == nullptr || !out.x1 || !out.y1) return false;
    const EC_GROUP* group = EC_KEY_get0_group(eckey);
    const EC_POINT* pub = EC_KEY_get0_public_key(eckey);
    if (group == nullptr || pub == nullptr || EC_POINT_is_at_infinity(group, pub)) return false;
    const BIGNUM* n = EC_GROUP_get0_order(group);
    const int size = detail::field_bytes(group);

    BnFrame bn;
    BIGNUM* k = bn ? bn.get() : nullptr;
    BIGNUM* range = bn ? bn.get() : nullptr;
    BIGNUM* x2 = bn ? bn.get() : nullptr;
    BIGNUM* y2 = bn ? bn.get() : nullptr;
    Ossl<EC_POINT> c1(EC_POINT_new(group)), kp(EC_POINT_new(group));
    // range = n - 2, so the draw plus one lands in [1, n - 2]. With n = 11, range 9 gives draws 0
    // to 8 and k from 1 to 9.
    if (y2 == nullptr || !c1 || !kp || BN_copy(range, n) == nullptr || BN_sub_word(range, 2) != 1)
        return false;

    SecretBytes t(static_cast<std::size_t>(len));
    // A fresh k is drawn whenever the mask is all zero. A failure of the randomness or the
    // arithmetic returns false instead of looping.
    for (;;) {
        // k in [1, n - 2]
        if (BN_priv_rand_range(k, range) != 1 || BN_add_word(k, 1) != 1) return false;
        // k is secret, so OpenSSL is told to use its constant-time paths for it.
        BN_set_flags(k, BN_FLG_CONSTTIME);
        if (EC_POINT_mul(group, c1.get(), k, nullptr, nullptr, bn.ctx()) != 1 ||
            EC_POINT_mul(group, kp.get(), nullptr, pub, k, bn.ctx()) != 1 ||
            EC_POINT_get_affine_coordinates(group, kp.get(), x2, y2, bn.ctx()) != 1)
            return false;
        if (derive_mask(x2, y2, size, t)) break;
    }
    // C1's coordinates are read only after the loop, so x1, y1, t and C3 all come from the same
    // accepted k.
    if (EC_POINT_get_affine_coordinates(group, c1.get(), out.x1.get(), out.y1.get(), bn.ctx()) != 1)
        return false;
    out.c2.resize(static_cast<std::size_t>(len));
    for (int i = 0; i < len; ++i) out.c2[i] = msg[i] ^ t[i];
    // C3 hashes the plaintext, not C2.
    hash_c3(x2, msg, static_cast<std::size_t>(len), y2, size, out.hash);
    return true;
} catch (const std::bad_alloc&) {
    return false;
}

// Recovers M into out when C3 matches; returns its length or 0.
int decrypt_pieces(const BIGNUM* x1, const BIGNUM* y1, const unsigned char* c3,
                   const unsigned char* c2, std::size_t c2_len, unsigned char* out,
                   const EC_KEY* eckey) try {
    // Rejecting an empty C2 or one longer than INT_MAX keeps the returned length a positive int.
    if (x1 == nullptr || y1 == nullptr || c3 == nullptr || c2 == nullptr || eckey == nullptr ||
        c2_len == 0 || c2_len > static_cast<std::size_t>(INT_MAX))
        return 0;
    // With out null the length is reported before any key check or decryption. It tells the caller
    // the room needed, not that decryption will succeed.
    if (out == nullptr) return static_cast<int>(c2_len);
    const EC_GROUP* group = EC_KEY_get0_group(eckey);
    const BIGNUM* d = EC_KEY_get0_private_key(eckey);
    if (group == nullptr || d == nullptr || BN_is_negative(x1) || BN_is_negative(y1)) return 0;
    const int size = detail::field_bytes(group);

    BnFrame bn;
    BIGNUM* x2 = bn ? bn.get() : nullptr;
    BIGNUM* y2 = bn ? bn.get() : nullptr;
    // h receives the group's cofactor for the check below.
    BIGNUM* h = bn ? bn.get() : nullptr;
    Ossl<EC_POINT> c1(EC_POINT_new(group)), shared(EC_POINT_new(group));
    if (h == nullptr || !c1 || !shared) return 0;
    // C1 must lie on the curve and [h]C1 must not be the point at infinity.
    if (EC_POINT_set_affine_coordinates(group, c1.get(), x1, y1, bn.ctx()) != 1 ||
        EC_POINT_is_on_curve(group, c1.get(), bn.ctx()) != 1 ||
        EC_GROUP_get_cofactor(group, h, bn.ctx()) != 1 ||
        EC_POINT_mul(group, shared.get(), nullptr, c1.get(), h, bn.ctx()) != 1 ||
        EC_POINT_is_at_infinity(group, shared.get()))
        return 0;
    // (x2, y2) = [d]C1 through the constant-time ladder.
    if (EC_POINT_mul(group, shared.get(), nullptr, c1.get(), d, bn.ctx()) != 1 ||
        EC_POINT_get_affine_coordinates(group, shared.get(), x2, y2, bn.ctx()) != 1)
        return 0;
    SecretBytes t(c2_len);
    // The mask comes from the recovered point; an all-zero mask fails just as a hash mismatch
    // does.
    if (!derive_mask(x2, y2, size, t)) return 0;
    SecretBytes m(c2_len);
    for (std::size_t i = 0; i < c2_len; ++i) m[i] = c2[i] ^ t[i];
    unsigned char u[SM3_DIGEST_LENGTH];
    hash_c3(x2, m.data(), m.size(), y2, size, u);
    // The comparison runs in constant time. out is written only after a match, so a failed
    // decryption leaves out untouched.
    if (CRYPTO_memcmp(u, c3, SM3_DIGEST_LENGTH) != 0) return 0;
    std::memcpy(out, m.data(), m.size());
    return static_cast<int>(c2_len);
} catch (const std::bad_alloc&) {
    return 0;
}

// Curves whose coordinates fit the raw form's 32-byte fields.
bool fits_raw_form(const EC_KEY* eckey) {
    const EC_GROUP* group = eckey ? EC_KEY_get0_group(eckey) : nullptr;
    return group != nullptr && detail::field_bytes(group) == 32;
}

}  // namespace

// On any failure while copying the pieces in, the partly filled object is freed and null returned.
SM2_CIPHER* sm2_do_encrypt(int len, const unsigned char* msg, EC_KEY* eckey) try {
    Pieces p;
    if (!encrypt_pieces(len, msg, eckey, p)) return nullptr;
    SM2_CIPHER* c = SM2_CIPHER_new();
    if (c == nullptr) return nullptr;
    if (BN_to_ASN1_INTEGER(p.x1.get(), c->x) == nullptr ||
        BN_to_ASN1_INTEGER(p.y1.get(), c->y) == nullptr ||
        ASN1_OCTET_STRING_set(c->hash, p.hash, SM3_DIGEST_LENGTH) != 1 ||
        ASN1_OCTET_STRING_set(c->cipherText, p.c2.data(), len) != 1) {
        SM2_CIPHER_free(c);
        return nullptr;
    }
    return c;
} catch (const std::bad_alloc&) {
    return nullptr;
}

// For len 10 this gives 196. A negative or overflowing len gives 0, which SM2_encrypt also returns
// when out is null.
int SM2_encrypt_size_max(int len) {
    // SEQUENCE header (at most 6) + two INTEGERs of a 66-byte field with sign byte (2 * 70) +
    // the hash (34) + the ciphertext's header (at most 6).
    return len < 0 || len > INT_MAX - 186 ? 0 : len + 186;
}

// With out null the caller gets the upper bound; the real DER length returned after encrypting is
// usually smaller.
int SM2_encrypt(int len, const unsigned char* msg, unsigned char* out, EC_KEY* eckey) {
    if (out == nullptr) return SM2_encrypt_size_max(len);
    SM2_CIPHER* c = sm2_do_encrypt(len, msg, eckey);
    if (c == nullptr) return 0;
    unsigned char* p = out;
    // i2d advances p, not out, so the encoding starts at out.
    const int der_len = i2d_SM2_CIPHER(c, &p);
    SM2_CIPHER_free(c);
    return der_len > 0 ? der_len : 0;
}

int sm2_do_decrypt(const SM2_CIPHER* cipher, unsigned char* out, EC_KEY* eckey) {
    if (cipher == nullptr || cipher->x == nullptr || cipher->y == nullptr ||
        cipher->hash == nullptr || cipher->cipherText == nullptr ||
        ASN1_STRING_length(cipher->hash) != SM3_DIGEST_LENGTH)
        return 0;
    // A failed conversion leaves a null number, which decrypt_pieces rejects.
    Ossl<BIGNUM> x1(ASN1_INTEGER_to_BN(cipher->x, nullptr));
    Ossl<BIGNUM> y1(ASN1_INTEGER_to_BN(cipher->y, nullptr));
    return decrypt_pieces(x1.get(), y1.get(), ASN1_STRING_get0_data(cipher->hash),
                          ASN1_STRING_get0_data(cipher->cipherText),
                          static_cast<std::size_t>(ASN1_STRING_length(cipher->cipherText)), out,
                          eckey);
}

int SM2_decrypt(int len, const unsigned char* der, unsigned char* out, EC_KEY* eckey) {
    if (der == nullptr || len <= 0) return 0;
    const unsigned char* p = der;
    // d2i advances the copy p, so der itself is left unchanged. The parsed object is freed
    // whatever the decryption result.
    SM2_CIPHER* c = d2i_SM2_CIPHER(nullptr, &p, len);
    if (c == nullptr) return 0;
    const int result = sm2_do_decrypt(c, out, eckey);
    SM2_CIPHER_free(c);
    return result;
}

int SM2_encrypt_xydh(int len, const unsigned char* msg, unsigned char* out, EC_KEY* eckey) try {
    // 97 = 1 + 32 + 32 + 32 bytes of prefix, coordinates and C3; the upper limit keeps len + 97
    // within int.
    if (len <= 0 || len > INT_MAX - 97) return 0;
    if (out == nullptr) return len + 97;
    // The curve is checked only when actually writing, so the size query works for any key.
    if (!fits_raw_form(eckey)) return 0;
    Pieces p;
    if (!encrypt_pieces(len, msg, eckey, p)) return 0;
    // x1 goes at offset 1, y1 at 33, C2 at 65 and C3 at 65 + len. For len 10, C3 fills bytes 75 to
    // 106, 107 bytes in all.
    out[0] = 0x04;
    if (BN_bn2binpad(p.x1.get(), out + 1, 32) != 32 || BN_bn2binpad(p.y1.get(), out + 33, 32) != 32)
        return 0;
    std::memcpy(out + 65, p.c2.data(), p.c2.size());
    std::memcpy(out + 65 + len, p.hash, SM3_DIGEST_LENGTH);
    return len + 97;
} catch (const std::bad_alloc&) {
    return 0;
}

int SM2_decrypt_xydh(int len, const unsigned char* in, unsigned char* out, EC_KEY* eckey) {
    // len must exceed 97 so that C2 has at least one byte. The leading byte is skipped when x1 is
    // read from offset 1.
    if (in == nullptr || len <= 97 || !fits_raw_form(eckey)) return 0;
    Ossl<BIGNUM> x1(BN_bin2bn(in + 1, 32, nullptr)), y1(BN_bin2bn(in + 33, 32, nullptr));
    // C3 is the last 32 bytes. C2 is the len - 97 bytes between offset 65 and C3.
    return decrypt_pieces(x1.get(), y1.get(), in + len - 32, in + 65,
                          static_cast<std::size_t>(len - 97), out, eckey);
}

}  // namespace rnb::sm
