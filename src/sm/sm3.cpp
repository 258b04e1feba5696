// SM3 (GM/T 0004-2012).
#include "sm/sm3.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bytes.h"

namespace rnb::sm {

using detail::load_be32;
using detail::rotl;
using detail::store_be32;

// 0x80 followed by zeros; SM3_Final copies 1 to 64 bytes of it as the start of the padding.
const std::uint8_t sm3_padding[SM3_CBLOCK] = {0x80};

namespace {

// Tj rotated left by j mod 32, for every round.
constexpr std::array<std::uint32_t, 64> make_round_constants() {
    // Computed at compile time, so each round adds kT[j] without rotating Tj itself.
    std::array<std::uint32_t, 64> k{};
    for (unsigned j = 0; j < 64; ++j) k[j] = rotl(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j);
    return k;
}
constexpr std::array<std::uint32_t, 64> kT = make_round_constants();

constexpr std::uint32_t kIV[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                  0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// P0 mixes the new E word in each round; P1 is used only in message expansion.
inline std::uint32_t P0(std::uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
inline std::uint32_t P1(std::uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }

// One round; the caller renames the eight working words instead of moving them. W' (W[j] ^
// W[j + 4]) comes through SM3_WP, which each compression function defines.
#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG)                       \
    do {                                                                   \
        const std::uint32_t a12 = rotl(A, 12);                             \
        const std::uint32_t ss1 = rotl(a12 + E + kT[j], 7);                \
        const std::uint32_t ss2 = ss1 ^ a12;                               \
        const std::uint32_t tt1 = FF(A, B, C) + D + ss2 + SM3_WP(j);       \
        const std::uint32_t tt2 = GG(E, F, G) + H + ss1 + W[j];            \
        B = rotl(B, 9);                                                    \
        D = tt1;                                                           \
        F = rotl(F, 19);                                                   \
        H = P0(tt2);                                                       \
    } while (0)

// Rounds 0 to 15 use plain XOR for both functions.
#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
// Majority and choice functions for rounds 16 to 63; GG1 is the choice function in an equivalent
// XOR form.
#define FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

// Each round writes only B, D, F and H. Passing the names one place rotated stands in for the word
// shift, and after four rounds a..h hold their usual roles again, so groups of four chain with no
// moves.
#define SM3_ROUNDS4(j, FF, GG)                                  \
    SM3_ROUND(a, b, c, d, e, f, g, h, (j), FF, GG);             \
    SM3_ROUND(d, a, b, c, h, e, f, g, (j) + 1, FF, GG);         \
    SM3_ROUND(c, d, a, b, g, h, e, f, (j) + 2, FF, GG);         \
    SM3_ROUND(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)

// Big-endian 32-bit words from the current 64-byte block.
#define SM3_LOAD4(j)                              \
    W[j] = load_be32(data + 4 * (j));             \
    W[(j) + 1] = load_be32(data + 4 * (j) + 4);   \
    W[(j) + 2] = load_be32(data + 4 * (j) + 8);   \
    W[(j) + 3] = load_be32(data + 4 * (j) + 12)

// Message expansion of W[j..j+3], done just ahead of the rounds that need it.
#define SM3_EXPAND(j) \
    W[j] = P1(W[(j) - 16] ^ W[(j) - 9] ^ rotl(W[(j) - 3], 15)) ^ rotl(W[(j) - 13], 7) ^ W[(j) - 6]
// Rounds j..j+3 read W up to W[j+7] through W', so W[j+4..j+7] must exist first. That is why each
// EXPAND4(j + 4) comes before ROUNDS4(j).
#define SM3_EXPAND4(j) \
    SM3_EXPAND(j);     \
    SM3_EXPAND((j) + 1); \
    SM3_EXPAND((j) + 2); \
    SM3_EXPAND((j) + 3)

}  // namespace

// The compression function with the message expansion in general-purpose registers, just
// ahead of the rounds that need it.
#define SM3_WP(j) (W[j] ^ W[(j) + 4])
// Processes the given number of 64-byte blocks in order and updates state in place; zero blocks
// leave it unchanged.
void sm3_process_generic(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    // 68 words, because W'[63] = W[63] ^ W[67] needs four words past the 64 rounds.
    std::uint32_t W[68];
    for (; blocks > 0; --blocks, data += SM3_CBLOCK) {
        SM3_LOAD4(0); SM3_LOAD4(4); SM3_LOAD4(8); SM3_LOAD4(12);

        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        SM3_ROUNDS4(0, FF0, GG0);
        SM3_ROUNDS4(4, FF0, GG0);
        SM3_ROUNDS4(8, FF0, GG0);
        // The first expansion comes here because rounds 12 to 15 need W[16..19] to form
        // W'[12..15].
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
        // The last expansion makes W[64..67], which W'[60..63] needs.
        SM3_EXPAND4(64); SM3_ROUNDS4(60, FF1, GG1);
        // Feed-forward: the new chaining value is the old one XORed with the working words.
        state[0] ^= a; state[1] ^= b; state[2] ^= c; state[3] ^= d;
        state[4] ^= e; state[5] ^= f; state[6] ^= g; state[7] ^= h;
    }
}
#undef SM3_WP

#if defined(__x86_64__)
// The same with the message expansion in 128-bit vector registers (AVX-512 rotates and
// three-way XORs), four words at a time, W' with them: the general-purpose registers are left
// to the rounds. Chosen at run time on processors that have the instructions.
#define SM3_AVX512 __attribute__((target("avx512f,avx512vl")))

namespace {

SM3_AVX512 inline __m128i load_words(const std::uint32_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
SM3_AVX512 inline void store_words(std::uint32_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
SM3_AVX512 inline __m128i xor3(__m128i a, __m128i b, __m128i c) {
    return _mm_ternarylogic_epi32(a, b, c, 0x96);
}
SM3_AVX512 inline __m128i P1v(__m128i x) {
    return xor3(x, _mm_rol_epi32(x, 15), _mm_rol_epi32(x, 23));
}

// W[j..j+3] from the sixteen words before them, held four by four in x0..x3, oldest first.
// W[j+3] needs W[j], made in the same step: its lane takes 0 for it, then gets
// P1(rotl(W[j], 15)) added (P1 is linear).
SM3_AVX512 inline __m128i expand4(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
    const __m128i previous = _mm_srli_si128(x3, 4);       // W[j-3], W[j-2], W[j-1], 0
    const __m128i w9 = _mm_alignr_epi8(x2, x1, 12);       // W[j-9..j-6]
    const __m128i w13 = _mm_alignr_epi8(x1, x0, 12);      // W[j-13..j-10]
    const __m128i w6 = _mm_alignr_epi8(x3, x2, 8);        // W[j-6..j-3]
    const __m128i w = xor3(P1v(xor3(x0, w9, _mm_rol_epi32(previous, 15))),
                           _mm_rol_epi32(w13, 7), w6);
    // previous held 0 instead of W[j] in lane 3. Shifting w left by 12 bytes moves its lane 0
    // (W[j]) to lane 3 and zeroes the rest, and P1v of a zero lane is zero, so only lane 3
    // changes: W[j+3] ^= P1(rotl(W[j], 15)).
    return _mm_xor_si128(w, P1v(_mm_rol_epi32(_mm_slli_si128(w, 12), 15)));
}

}  // namespace

// Here W' is read from the Wp array that the expansion fills.
#define SM3_WP(j) Wp[j]
// Makes W[j..j+3] and W'[j-4..j-1], moving the window on.
#define SM3_VEXPAND4(j)                                     \
    do {                                                    \
        const __m128i next = expand4(x0, x1, x2, x3);       \
        store_words(W + (j), next);                         \
        store_words(Wp + (j) - 4, _mm_xor_si128(x3, next)); \
        x0 = x1;                                            \
        x1 = x2;                                            \
        x2 = x3;                                            \
        x3 = next;                                          \
    } while (0)

SM3_AVX512 void sm3_process_avx512(std::uint32_t state[8], const std::uint8_t* data,
                                   std::size_t blocks) {
    std::uint32_t W[68];
    // Holds W'[0..63]; each VEXPAND4 fills the four entries just before the new W words.
    std::uint32_t Wp[64];
    for (; blocks > 0; --blocks, data += SM3_CBLOCK) {
        SM3_LOAD4(0); SM3_LOAD4(4); SM3_LOAD4(8); SM3_LOAD4(12);
        __m128i x0 = load_words(W), x1 = load_words(W + 4);
        __m128i x2 = load_words(W + 8), x3 = load_words(W + 12);
        // W'[0..11] come from the loaded words, and the rest are made with each expansion step.
        store_words(Wp, _mm_xor_si128(x0, x1));
        store_words(Wp + 4, _mm_xor_si128(x1, x2));
        store_words(Wp + 8, _mm_xor_si128(x2, x3));

        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        // The expansion runs four words ahead of the generic order: VEXPAND4(16) already supplies
        // W'[12..15], and rounds 0 to 3 use entries made just above.
        SM3_VEXPAND4(16); SM3_ROUNDS4(0, FF0, GG0);
        SM3_VEXPAND4(20); SM3_ROUNDS4(4, FF0, GG0);
        SM3_VEXPAND4(24); SM3_ROUNDS4(8, FF0, GG0);
        SM3_VEXPAND4(28); SM3_ROUNDS4(12, FF0, GG0);
        SM3_VEXPAND4(32); SM3_ROUNDS4(16, FF1, GG1);
        SM3_VEXPAND4(36); SM3_ROUNDS4(20, FF1, GG1);
        SM3_VEXPAND4(40); SM3_ROUNDS4(24, FF1, GG1);
        SM3_VEXPAND4(44); SM3_ROUNDS4(28, FF1, GG1);
        SM3_VEXPAND4(48); SM3_ROUNDS4(32, FF1, GG1);
        SM3_VEXPAND4(52); SM3_ROUNDS4(36, FF1, GG1);
        SM3_VEXPAND4(56); SM3_ROUNDS4(40, FF1, GG1);
        SM3_VEXPAND4(60); SM3_ROUNDS4(44, FF1, GG1);
        SM3_VEXPAND4(64); SM3_ROUNDS4(48, FF1, GG1);
        // VEXPAND4(64) already wrote the last W and W' words, so the final twelve rounds need no
        // expansion.
        SM3_ROUNDS4(52, FF1, GG1);
        SM3_ROUNDS4(56, FF1, GG1);
        SM3_ROUNDS4(60, FF1, GG1);
        state[0] ^= a; state[1] ^= b; state[2] ^= c; state[3] ^= d;
        state[4] ^= e; state[5] ^= f; state[6] ^= g; state[7] ^= h;
    }
}
#undef SM3_VEXPAND4
#undef SM3_WP
#undef SM3_AVX512

bool sm3_has_avx512() {
    // Checked once and cached in a function-local static, which C++ initializes only once even
    // with several threads.
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    return has;
}
#else
bool sm3_has_avx512() { return false; }
// On other targets the vector entry point forwards to the generic one, so callers can name it
// anywhere.
void sm3_process_avx512(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    sm3_process_generic(state, data, blocks);
}
#endif

void sm3_process(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    // The processor check runs once; later calls only read the cached flag.
    if (sm3_has_avx512())
        sm3_process_avx512(state, data, blocks);
    else
        sm3_process_generic(state, data, blocks);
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

// The byte count is kept as two 32-bit halves, and count_lo also gives how full the partial block
// is.
void SM3_Init(SM3_CTX* ctx) {
    std::memcpy(ctx->state, kIV, sizeof kIV);
    ctx->count_lo = 0;
    ctx->count_hi = 0;
}

void SM3_Update(SM3_CTX* ctx, const void* data, int len) {
    // Zero or negative lengths are ignored, so data may then be null.
    if (len < 1) return;
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::size_t n = static_cast<std::size_t>(len);
    // count_lo % 64 stays the buffer fill even after count_lo wraps, because 2^32 is a multiple of
    // 64.
    const std::size_t used = ctx->count_lo % SM3_CBLOCK;

    const std::uint32_t lo = ctx->count_lo + static_cast<std::uint32_t>(n);
    // Carries into the high half when the low count wraps.
    if (lo < ctx->count_lo) ++ctx->count_hi;
    ctx->count_lo = lo;

    if (used != 0) {
        const std::size_t take = std::min(n, static_cast<std::size_t>(SM3_CBLOCK) - used);
        std::memcpy(ctx->buffer + used, in, take);
        in += take;
        n -= take;
        // Still short of a block, so the bytes stay buffered. Example: with used = 60 and len =
        // 10, 4 bytes complete the block and 6 go to the start of the buffer.
        if (used + take < SM3_CBLOCK) return;
        sm3_process(ctx->state, ctx->buffer, 1);
    }
    const std::size_t blocks = n / SM3_CBLOCK;
    if (blocks != 0) {
        sm3_process(ctx->state, in, blocks);
        in += blocks * SM3_CBLOCK;
        n -= blocks * SM3_CBLOCK;
    }
    // Leftover bytes start a new partial block at offset 0; any earlier buffered block has already
    // been processed.
    if (n != 0) std::memcpy(ctx->buffer, in, n);
}

void SM3_Final(unsigned char* digest, SM3_CTX* ctx) {
    // Message length in bits, from the byte count taken before the padding updates it.
    const std::uint64_t bits =
        ((static_cast<std::uint64_t>(ctx->count_hi) << 32) | ctx->count_lo) << 3;
    const std::size_t used = ctx->count_lo % SM3_CBLOCK;
    // Pads so that data plus padding is 56 mod 64, leaving 8 bytes for the length. used = 55 gives
    // pad 1 (just 0x80) and one block; used = 56 gives pad 64 and spills into a second block.
    const std::size_t pad = used <= 55 ? 56 - used : 120 - used;

    std::uint8_t tail[SM3_CBLOCK + 8];
    std::memcpy(tail, sm3_padding, pad);
    store_be32(tail + pad, static_cast<std::uint32_t>(bits >> 32));
    store_be32(tail + pad + 4, static_cast<std::uint32_t>(bits));
    // The tail goes through SM3_Update, which finishes the buffered block. The length was read
    // before this, so the count this call adds is not hashed.
    SM3_Update(ctx, tail, static_cast<int>(pad + 8));

    // The digest is the eight state words, big-endian. The context is not reset, so reuse needs
    // SM3_Init.
    for (int i = 0; i < 8; ++i) store_be32(digest + 4 * i, ctx->state[i]);
}

void SM3(const void* data, int len, unsigned char* digest) {
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, data, len);
    SM3_Final(digest, &ctx);
    // Clears the buffered input and chaining state from the stack.
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

}  // namespace rnb::sm
