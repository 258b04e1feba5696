// Bit-per-byte DES: every bit of the state lives in a byte of its own, so the permutations are
// plain table look-ups.
#include "YRTDes.h"

#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "KavroProvision.h"

namespace {

// Permuted choice 1 and 2 (0-based bit positions).
const unsigned char PC1[56] = {56, 48, 40, 32, 24, 16, 8,  0,  57, 49, 41, 33, 25, 17,
                               9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43, 35,
                               62, 54, 46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21,
                               13, 5,  60, 52, 44, 36, 28, 20, 12, 4,  27, 19, 11, 3};
const unsigned char PC2[48] = {13, 16, 10, 23, 0,  4,  2,  27, 14, 5,  20, 9,
                               22, 18, 11, 3,  25, 7,  15, 6,  26, 19, 12, 1,
                               40, 51, 30, 36, 46, 54, 29, 39, 50, 44, 32, 47,
                               43, 48, 38, 55, 33, 52, 45, 41, 49, 35, 28, 31};
// Initial permutation, expansion and P (1-based positions).
const unsigned char IP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                              62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                              57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                              61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const unsigned char E[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,
                             8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
                             16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25,
                             24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const unsigned char P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                             2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Inverse initial permutation applied to L16 || R16, which includes the final swap (1-based).
const unsigned char RFP[64] = {8,  40, 16, 48, 24, 56, 32, 64, 7,  39, 15, 47, 23, 55, 31, 63,
                               6,  38, 14, 46, 22, 54, 30, 62, 5,  37, 13, 45, 21, 53, 29, 61,
                               4,  36, 12, 44, 20, 52, 28, 60, 3,  35, 11, 43, 19, 51, 27, 59,
                               2,  34, 10, 42, 18, 50, 26, 58, 1,  33, 9,  41, 17, 49, 25, 57};
const unsigned char shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// The eight S-boxes, each 4 rows of 16.
const unsigned char S[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0,  5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Rotates the 28 bit-bytes at p left by n.
void RotateLeft28(unsigned char* p, int n) {
    // The rotation count n comes only from shifts, so it is 1 or 2 and these two bytes always hold
    // the bits rotated out of the front.
    unsigned char head[2];
    std::memcpy(head, p, static_cast<size_t>(n));
    // The source and destination ranges overlap, so this must be a memmove and not a memcpy.
    std::memmove(p, p + n, static_cast<size_t>(28 - n));
    std::memcpy(p + 28 - n, head, static_cast<size_t>(n));
    OPENSSL_cleanse(head, sizeof(head));  // key bits
}

}  // namespace

// The key schedule stays all zero until DES_SetKey fills it.
CYRTDes::CYRTDes() { std::memset(KS, 0, sizeof(KS)); }

// The destructor wipes the round keys, so every object made for a single call leaves no key bits
// behind.
CYRTDes::~CYRTDes() { OPENSSL_cleanse(KS, sizeof(KS)); }

// Bits are unpacked most significant bit first. For example, 0xA0 becomes 1,0,1,0,0,0,0,0 in
// bits[8i..8i+7]. in must hold 8 bytes and bits must hold 64.
void CYRTDes::Unpack8(const unsigned char* in, unsigned char* bits) {
    for (int i = 0; i < 8; ++i) {
        const unsigned char byte = in[i];
        for (int j = 0; j < 8; ++j) bits[8 * i + j] = static_cast<unsigned char>((byte >> (7 - j)) & 1);
    }
}

void CYRTDes::Pack8(unsigned char* out, const unsigned char* bits) {
    for (int i = 0; i < 8; ++i) {
        unsigned char byte = 0;
        // This is the inverse of Unpack8. Only the low bit of each bit-byte is used.
        for (int j = 0; j < 8; ++j) byte = static_cast<unsigned char>(byte << 1 | (bits[8 * i + j] & 1));
        out[i] = byte;
    }
}

// mode is ignored and the result is always 1. For decryption the round keys are stored in reverse
// order, so DES_DES runs the same loop in both directions.
int CYRTDes::DES_SetKey(int /*mode*/, int decrypt, const unsigned char* key) {
    unsigned char bits[64], cd[56];
    Unpack8(key, bits);
    // The last bit of each key byte never appears in PC1, so those eight bits have no effect on
    // the schedule.
    for (int i = 0; i < 56; ++i) cd[i] = bits[PC1[i]];
    for (int round = 0; round < 16; ++round) {
        // The rotations add up: round r uses halves rotated by shifts[0] through shifts[r]. After
        // round 16 the halves are back where they started.
        RotateLeft28(cd, shifts[round]);
        RotateLeft28(cd + 28, shifts[round]);
        unsigned char* k = KS[decrypt != 0 ? 15 - round : round];
        for (int i = 0; i < 48; ++i) k[i] = cd[PC2[i]];
    }
    OPENSSL_cleanse(bits, sizeof(bits));
    OPENSSL_cleanse(cd, sizeof(cd));
    return 1;
}

void CYRTDes::DES_DES(const unsigned char* in, unsigned char* out) const {
    // Every buffer of the rounds holds bits of the key schedule or of the data: all are wiped.
    unsigned char bits[64], lr[64], er[48], f[32], next[32];
    // in is fully unpacked before out is written, so in and out may be the same block. DES_3UDEA
    // and DES_3DEA depend on this.
    Unpack8(in, bits);
    for (int i = 0; i < 64; ++i) lr[i] = bits[IP[i] - 1];
    unsigned char* l = lr;
    unsigned char* r = lr + 32;
    for (int round = 0; round < 16; ++round) {
        // Round keys are taken in storage order, which DES_SetKey has already reversed for
        // decryption.
        for (int i = 0; i < 48; ++i) er[i] = static_cast<unsigned char>(r[E[i] - 1] ^ KS[round][i]);
        for (int box = 0; box < 8; ++box) {
            const unsigned char* six = er + 6 * box;
            // The outer two bits of each 6-bit group choose the row and the inner four choose the
            // column. For example, 1,0,1,1,0,1 gives row 3, column 6, so the entry read is 16*3+6
            // = 54.
            const int row = six[0] << 1 | six[5];
            const int column = six[1] << 3 | six[2] << 2 | six[3] << 1 | six[4];
            const unsigned char value = S[box][16 * row + column];
            for (int j = 0; j < 4; ++j) f[4 * box + j] = static_cast<unsigned char>((value >> (3 - j)) & 1);
        }
        // next holds L xor P(f) in its own buffer, because l is still read here. r must be copied
        // into l before next overwrites r.
        for (int i = 0; i < 32; ++i) next[i] = static_cast<unsigned char>(l[i] ^ f[P[i] - 1]);
        std::memcpy(l, r, 32);
        std::memcpy(r, next, 32);
    }
    for (int i = 0; i < 64; ++i) bits[i] = lr[RFP[i] - 1];
    Pack8(out, bits);
    OPENSSL_cleanse(bits, sizeof(bits));
    OPENSSL_cleanse(lr, sizeof(lr));
    OPENSSL_cleanse(er, sizeof(er));
    OPENSSL_cleanse(f, sizeof(f));
    OPENSSL_cleanse(next, sizeof(next));
}

// Each call builds a fresh object for one-block encryption, and the schedule is wiped when des
// goes out of scope.
void CYRTDes::DES_DEA(const unsigned char* in, unsigned char* out, const unsigned char* key) {
    CYRTDes des;
    des.DES_SetKey(0, 0, key);
    des.DES_DES(in, out);
}

void CYRTDes::DES_UDEA(const unsigned char* in, unsigned char* out, const unsigned char* key) {
    CYRTDes des;
    des.DES_SetKey(0, 1, key);
    des.DES_DES(in, out);
}

// key holds 16 bytes: K1 at key and K2 at key+8. Decrypting with K1, encrypting with K2 and
// decrypting with K1 undoes DES_3DEA.
void CYRTDes::DES_3UDEA(const unsigned char* in, unsigned char* out, const unsigned char* key) {
    unsigned char block[8];
    DES_UDEA(in, block, key);
    DES_DEA(block, block, key + 8);
    DES_UDEA(block, out, key);
    OPENSSL_cleanse(block, sizeof(block));
}

// Two-key triple DES encryption: encrypt with K1, decrypt with K2, encrypt with K1 again.
void CYRTDes::DES_3DEA(const unsigned char* in, unsigned char* out, const unsigned char* key) {
    unsigned char block[8];
    DES_DEA(in, block, key);
    DES_UDEA(block, block, key + 8);
    DES_DEA(block, out, key);
    OPENSSL_cleanse(block, sizeof(block));
}

// The function decrypts each 8-byte block on its own, ECB style, with two-key triple DES, then
// strips the padding count given by the last byte. It returns 0, kBadInput, or the nonzero code
// from ReadKey.
unsigned int CYRTDes::VKMQ_3DesDec(const unsigned char* input, unsigned int length,
                                   unsigned char* output, unsigned int* outLength,
                                   const unsigned char* key) {
    const unsigned int kBadInput = 0xE0110001u;
    const unsigned int kBlock = 8;
    if (input == nullptr || output == nullptr || outLength == nullptr || length == 0 ||
        length % kBlock != 0)
        return kBadInput;
    unsigned char provisioned[16];
    // A null key means the provisioned kNewPinKey is used. Any nonzero ReadKey result is returned
    // unchanged, and output is not touched.
    if (key == nullptr) {
        const unsigned int read = KavroProvision::CProvision().ReadKey(
            KavroProvision::kNewPinKey, provisioned, sizeof(provisioned));
        if (read != 0) return read;
        key = provisioned;
    }
    // Plaintext is staged in its own buffer so output only ever receives the unpadded bytes, and
    // receives nothing when the padding is rejected.
    std::vector<unsigned char> plain(length);
    for (unsigned int at = 0; at < length; at += kBlock) DES_3UDEA(input + at, &plain[at], key);
    OPENSSL_cleanse(provisioned, sizeof(provisioned));
    // The last plaintext byte is the pad count. For example, length 16 with a last byte of 3
    // copies 13 bytes and sets *outLength to 13. A count of 0 or above 8 gives kBadInput.
    // *outLength is not read, so output must have room for length minus the pad count.
    const unsigned int padding = plain[length - 1];
    const bool good = padding != 0 && padding <= kBlock && padding <= length;
    if (good) {
        std::memcpy(output, plain.data(), length - padding);
        *outLength = length - padding;
    }
    // The staged plaintext is wiped on both the success and failure paths.
    OPENSSL_cleanse(plain.data(), plain.size());
    return good ? 0 : kBadInput;
}
