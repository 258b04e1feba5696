// SM4 (GM/T 0002-2012). The inner rounds look each byte up in a table that holds the S-box
// output already passed through the linear map L, one table per byte position; the first and
// last four rounds use the byte S-box and compute L.
#include "sm/sm4.h"

#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "bytes.h"

namespace rnb::sm {

using detail::load_be32;
using detail::rotl;
using detail::store_be32;

namespace {

constexpr std::uint8_t Sbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48};

constexpr std::uint32_t FK[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

// CK[i] has the bytes (4i + j) * 7 mod 256, j = 0..3, most significant first.
constexpr std::array<std::uint32_t, 32> make_ck() {
    std::array<std::uint32_t, 32> ck{};
    for (unsigned i = 0; i < 32; ++i)
        for (unsigned j = 0; j < 4; ++j) ck[i] = (ck[i] << 8) | (((4 * i + j) * 7) & 0xFF);
    return ck;
}
constexpr std::array<std::uint32_t, 32> CK = make_ck();

constexpr std::uint32_t L(std::uint32_t b) {
    return b ^ rotl(b, 2) ^ rotl(b, 10) ^ rotl(b, 18) ^ rotl(b, 24);
}

using Table = std::array<std::uint32_t, 256>;
// Table[pos][x] = L(Sbox[x] placed at byte position pos, 0 the most significant).
constexpr std::array<Table, 4> make_tables() {
    std::array<Table, 4> t{};
    for (unsigned x = 0; x < 256; ++x)
        for (unsigned pos = 0; pos < 4; ++pos)
            t[pos][x] = L(static_cast<std::uint32_t>(Sbox[x]) << (24 - 8 * pos));
    return t;
}
constexpr std::array<Table, 4> kT = make_tables();

inline std::uint32_t tau(std::uint32_t a) {
    return (static_cast<std::uint32_t>(Sbox[a >> 24]) << 24) |
           (static_cast<std::uint32_t>(Sbox[(a >> 16) & 0xFF]) << 16) |
           (static_cast<std::uint32_t>(Sbox[(a >> 8) & 0xFF]) << 8) | Sbox[a & 0xFF];
}

// T(x) = L(tau(x)) through the tables.
inline std::uint32_t T(std::uint32_t x) {
    return kT[0][x >> 24] ^ kT[1][(x >> 16) & 0xFF] ^ kT[2][(x >> 8) & 0xFF] ^ kT[3][x & 0xFF];
}

// T(x) through the byte S-box alone. The first and last rounds, whose inputs an observer of the
// cache could relate to the plaintext or the ciphertext, touch only its four cache lines instead
// of the tables' 64.
inline std::uint32_t T_sbox(std::uint32_t x) { return L(tau(x)); }

// Four rounds from round r on N blocks side by side (so that the lookups of independent blocks
// overlap), on words already loaded.
template <std::size_t N, bool Decrypt, bool ByteSbox>
inline void four_rounds(const std::uint32_t* rk, int r, std::uint32_t (&x)[N][4]) {
    const auto t = [](std::uint32_t v) { return ByteSbox ? T_sbox(v) : T(v); };
    const std::uint32_t k0 = rk[Decrypt ? 31 - r : r], k1 = rk[Decrypt ? 30 - r : r + 1];
    const std::uint32_t k2 = rk[Decrypt ? 29 - r : r + 2], k3 = rk[Decrypt ? 28 - r : r + 3];
    // The word written by the previous round joins last, so that only one XOR stands between
    // one round's lookups and the next.
    for (std::size_t b = 0; b < N; ++b) {
        x[b][0] ^= t((x[b][1] ^ x[b][2] ^ k0) ^ x[b][3]);
        x[b][1] ^= t((x[b][2] ^ x[b][3] ^ k1) ^ x[b][0]);
        x[b][2] ^= t((x[b][3] ^ x[b][0] ^ k2) ^ x[b][1]);
        x[b][3] ^= t((x[b][0] ^ x[b][1] ^ k3) ^ x[b][2]);
    }
}

// The 32 rounds: the first four and the last four with the byte S-box, the others through the
// tables. The result is left in x in output order reversed.
template <std::size_t N, bool Decrypt>
inline void rounds(const std::uint32_t* rk, std::uint32_t (&x)[N][4]) {
    four_rounds<N, Decrypt, true>(rk, 0, x);
    for (int r = 4; r < 28; r += 4) four_rounds<N, Decrypt, false>(rk, r, x);
    four_rounds<N, Decrypt, true>(rk, 28, x);
}

template <std::size_t N, bool Decrypt>
inline void crypt_blocks(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out) {
    std::uint32_t x[N][4];
    for (std::size_t b = 0; b < N; ++b)
        for (int i = 0; i < 4; ++i) x[b][i] = load_be32(in + 16 * b + 4 * i);
    rounds<N, Decrypt>(rk, x);
    for (std::size_t b = 0; b < N; ++b)  // output: the last four words in reverse order
        for (int i = 0; i < 4; ++i) store_be32(out + 16 * b + 4 * i, x[b][3 - i]);
}

template <bool Decrypt>
void crypt_many(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks) {
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) crypt_blocks<4, Decrypt>(rk, in, out);
    for (; blocks > 0; --blocks, in += 16, out += 16) crypt_blocks<1, Decrypt>(rk, in, out);
}

inline void xor_block(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b) {
    for (int i = 0; i < SM4_BLOCK_SIZE; ++i) dst[i] = a[i] ^ b[i];
}

}  // namespace

int SM4_set_key(const unsigned char* key, int bits, SM4_KEY* schedule) {
    if (key == nullptr || schedule == nullptr) return -1;
    if (bits != 128) return -2;
    std::uint32_t k[4];
    for (int i = 0; i < 4; ++i) {
        schedule->mk[i] = load_be32(key + 4 * i);
        k[i] = schedule->mk[i] ^ FK[i];
    }
    for (int i = 0; i < 32; ++i) {
        const std::uint32_t b = tau(k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^ CK[i]);
        k[i % 4] ^= b ^ rotl(b, 13) ^ rotl(b, 23);
        schedule->rk[i] = k[i % 4];
    }
    OPENSSL_cleanse(k, sizeof k);
    return 0;
}

void SM4_encrypt(const unsigned char* in, unsigned char* out, const SM4_KEY* schedule) {
    crypt_blocks<1, false>(schedule->rk, in, out);
}

void SM4_decrypt(const unsigned char* in, unsigned char* out, const SM4_KEY* schedule) {
    crypt_blocks<1, true>(schedule->rk, in, out);
}

void SM4_ecb_encrypt(const unsigned char* in, unsigned char* out, const SM4_KEY* schedule,
                     int enc) {
    if (enc == 1)
        SM4_encrypt(in, out, schedule);
    else
        SM4_decrypt(in, out, schedule);
}

void sm4_ecb_blocks(const unsigned char* in, unsigned char* out, std::size_t blocks,
                    const SM4_KEY* schedule, int enc) {
    if (enc == 1)
        crypt_many<false>(schedule->rk, in, out, blocks);
    else
        crypt_many<true>(schedule->rk, in, out, blocks);
}

int SM4_cbc_encrypt(const unsigned char* in, unsigned char* out, std::size_t length,
                    const SM4_KEY* schedule, unsigned char* iv, int enc) {
    if (length % SM4_BLOCK_SIZE != 0) return -1;
    if (enc == 1) {  // serial by nature: the chaining value stays in registers as words
        std::uint32_t chain[4];
        for (int i = 0; i < 4; ++i) chain[i] = load_be32(iv + 4 * i);
        for (; length > 0; length -= 16, in += 16, out += 16) {
            std::uint32_t x[1][4];
            for (int i = 0; i < 4; ++i) x[0][i] = load_be32(in + 4 * i) ^ chain[i];
            rounds<1, false>(schedule->rk, x);
            for (int i = 0; i < 4; ++i) {
                chain[i] = x[0][3 - i];
                store_be32(out + 4 * i, chain[i]);
            }
        }
        for (int i = 0; i < 4; ++i) store_be32(iv + 4 * i, chain[i]);
        return 0;
    }
    // Decryption: up to four blocks at once; the ciphertext is copied first so that in == out
    // works and the chaining value survives.
    std::uint8_t cipher[64], plain[64], chain[16];
    std::memcpy(chain, iv, sizeof chain);
    while (length > 0) {
        const std::size_t n = length >= 64 ? 4 : length / 16;
        std::memcpy(cipher, in, 16 * n);
        if (n == 4)
            crypt_blocks<4, true>(schedule->rk, cipher, plain);
        else
            crypt_many<true>(schedule->rk, cipher, plain, n);
        xor_block(out, plain, chain);
        for (std::size_t b = 1; b < n; ++b) xor_block(out + 16 * b, plain + 16 * b, cipher + 16 * (b - 1));
        std::memcpy(chain, cipher + 16 * (n - 1), 16);
        in += 16 * n;
        out += 16 * n;
        length -= 16 * n;
    }
    std::memcpy(iv, chain, sizeof chain);
    OPENSSL_cleanse(plain, sizeof plain);
    return 0;
}

}  // namespace rnb::sm
