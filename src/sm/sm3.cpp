// SM3 (GM/T 0004-2012).
#include "sm/sm3.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "bytes.h"

namespace rnb::sm {

using detail::load_be32;
using detail::rotl;
using detail::store_be32;

const std::uint8_t sm3_padding[SM3_CBLOCK] = {0x80};

namespace {

// Tj rotated left by j mod 32, for every round.
constexpr std::array<std::uint32_t, 64> make_round_constants() {
    std::array<std::uint32_t, 64> k{};
    for (unsigned j = 0; j < 64; ++j) k[j] = rotl(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j);
    return k;
}
constexpr std::array<std::uint32_t, 64> kT = make_round_constants();

constexpr std::uint32_t kIV[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                  0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

inline std::uint32_t P0(std::uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
inline std::uint32_t P1(std::uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }

// One round; the caller renames the eight working words instead of moving them.
#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG)                       \
    do {                                                                   \
        const std::uint32_t a12 = rotl(A, 12);                             \
        const std::uint32_t ss1 = rotl(a12 + E + kT[j], 7);                \
        const std::uint32_t ss2 = ss1 ^ a12;                               \
        const std::uint32_t tt1 = FF(A, B, C) + D + ss2 + (W[j] ^ W[j + 4]); \
        const std::uint32_t tt2 = GG(E, F, G) + H + ss1 + W[j];            \
        B = rotl(B, 9);                                                    \
        D = tt1;                                                           \
        F = rotl(F, 19);                                                   \
        H = P0(tt2);                                                       \
    } while (0)

#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
#define FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

#define SM3_ROUNDS4(j, FF, GG)                                  \
    SM3_ROUND(a, b, c, d, e, f, g, h, (j), FF, GG);             \
    SM3_ROUND(d, a, b, c, h, e, f, g, (j) + 1, FF, GG);         \
    SM3_ROUND(c, d, a, b, g, h, e, f, (j) + 2, FF, GG);         \
    SM3_ROUND(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)

#define SM3_LOAD4(j)                              \
    W[j] = load_be32(data + 4 * (j));             \
    W[(j) + 1] = load_be32(data + 4 * (j) + 4);   \
    W[(j) + 2] = load_be32(data + 4 * (j) + 8);   \
    W[(j) + 3] = load_be32(data + 4 * (j) + 12)

// Message expansion of W[j..j+3], done just ahead of the rounds that need it.
#define SM3_EXPAND(j) \
    W[j] = P1(W[(j) - 16] ^ W[(j) - 9] ^ rotl(W[(j) - 3], 15)) ^ rotl(W[(j) - 13], 7) ^ W[(j) - 6]
#define SM3_EXPAND4(j) \
    SM3_EXPAND(j);     \
    SM3_EXPAND((j) + 1); \
    SM3_EXPAND((j) + 2); \
    SM3_EXPAND((j) + 3)

}  // namespace

void sm3_process(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    std::uint32_t W[68];
    for (; blocks > 0; --blocks, data += SM3_CBLOCK) {
        SM3_LOAD4(0); SM3_LOAD4(4); SM3_LOAD4(8); SM3_LOAD4(12);

        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        SM3_ROUNDS4(0, FF0, GG0);
        SM3_ROUNDS4(4, FF0, GG0);
        SM3_ROUNDS4(8, FF0, GG0);
        SM3_EXPAND4(16); SM3_ROUNDS4(12, FF0, GG0);
        SM3_EXPAND4(20); SM3_ROUNDS4(16, FF1, GG1);
        SM3_EXPAND4(24); SM3_ROUNDS4(20, FF1, GG1);
        SM3_EXPAND4(28); SM3_ROUNDS4(24, FF1, GG1);
        SM3_EXPAND4(32); SM3_ROUNDS4(28, FF1, GG1);
        SM3_EXPAND4(36); SM3_ROUNDS4(32, FF1, GG1);
        SM3_EXPAND4(40); SM3_ROUNDS4(36, FF1, GG1);
        SM3_EXPAND4(44); SM3_ROUNDS4(40, FF1, GG1);
        SM3_EXPAND4(48); SM3_ROUNDS4(44, FF1, GG1);
        SM3_EXPAND4(52); SM3_ROUNDS4(48, FF1, GG1);
        SM3_EXPAND4(56); SM3_ROUNDS4(52, FF1, GG1);
        SM3_EXPAND4(60); SM3_ROUNDS4(56, FF1, GG1);
        SM3_EXPAND4(64); SM3_ROUNDS4(60, FF1, GG1);
        state[0] ^= a; state[1] ^= b; state[2] ^= c; state[3] ^= d;
        state[4] ^= e; state[5] ^= f; state[6] ^= g; state[7] ^= h;
    }
}

#undef SM3_ROUNDS4
#undef SM3_EXPAND4
#undef SM3_EXPAND
#undef SM3_LOAD4
#undef SM3_ROUND
#undef FF0
#undef GG0
#undef FF1
#undef GG1

void SM3_Init(SM3_CTX* ctx) {
    std::memcpy(ctx->state, kIV, sizeof kIV);
    ctx->count_lo = 0;
    ctx->count_hi = 0;
}

void SM3_Update(SM3_CTX* ctx, const void* data, int len) {
    if (len < 1) return;
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::size_t n = static_cast<std::size_t>(len);
    const std::size_t used = ctx->count_lo % SM3_CBLOCK;

    const std::uint32_t lo = ctx->count_lo + static_cast<std::uint32_t>(n);
    if (lo < ctx->count_lo) ++ctx->count_hi;
    ctx->count_lo = lo;

    if (used != 0) {
        const std::size_t take = std::min(n, static_cast<std::size_t>(SM3_CBLOCK) - used);
        std::memcpy(ctx->buffer + used, in, take);
        in += take;
        n -= take;
        if (used + take < SM3_CBLOCK) return;
        sm3_process(ctx->state, ctx->buffer, 1);
    }
    const std::size_t blocks = n / SM3_CBLOCK;
    if (blocks != 0) {
        sm3_process(ctx->state, in, blocks);
        in += blocks * SM3_CBLOCK;
        n -= blocks * SM3_CBLOCK;
    }
    if (n != 0) std::memcpy(ctx->buffer, in, n);
}

void SM3_Final(unsigned char* digest, SM3_CTX* ctx) {
    const std::uint64_t bits =
        ((static_cast<std::uint64_t>(ctx->count_hi) << 32) | ctx->count_lo) << 3;
    const std::size_t used = ctx->count_lo % SM3_CBLOCK;
    const std::size_t pad = used <= 55 ? 56 - used : 120 - used;

    std::uint8_t tail[SM3_CBLOCK + 8];
    std::memcpy(tail, sm3_padding, pad);
    store_be32(tail + pad, static_cast<std::uint32_t>(bits >> 32));
    store_be32(tail + pad + 4, static_cast<std::uint32_t>(bits));
    SM3_Update(ctx, tail, static_cast<int>(pad + 8));

    for (int i = 0; i < 8; ++i) store_be32(digest + 4 * i, ctx->state[i]);
}

void SM3(const void* data, int len, unsigned char* digest) {
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, data, len);
    SM3_Final(digest, &ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

}  // namespace rnb::sm
