// The matrix scramble of initialisation PINs.
#include "MatrixCrypt.h"

#include <openssl/crypto.h>

namespace {

// Mask j: key bytes j and j + 4.
unsigned char Mask(const unsigned char* key, int j) {
    // The key needs at least 8 bytes: j runs from 0 to 3 and byte j + 4 is read too.
    return static_cast<unsigned char>(key[j] ^ key[j + 4]);
}

// Row i of a column transform with the coefficients c0..c3: c0.x[i] ^ c1.x[i+1] ^ ...
void MixWith(unsigned char* column, const unsigned char coefficients[4]) {
    // Copied first because every output row reads all four inputs; mixing in place would feed
    // rewritten rows into later ones.
    unsigned char in[4] = {column[0], column[1], column[2], column[3]};
    for (int i = 0; i < 4; ++i) {
        unsigned char r = 0;
        for (int k = 0; k < 4; ++k) r ^= CMatrixCrypt::GMul(coefficients[k], in[(i + k) % 4]);
        column[i] = r;
    }
    OPENSSL_cleanse(in, sizeof(in));
}

}  // namespace

// Shift-and-add multiply in GF(2^8): each set bit of b adds the current a, which doubles every
// round and is reduced by 0x1B when its top bit falls off. Example: GMul(2, 0x80) gives 0x1B.
unsigned char CMatrixCrypt::GMul(unsigned char a, unsigned char b) {
    unsigned char product = 0;
    for (int round = 0; round < 8; ++round) {
        if (b & 1) product ^= a;
        const bool high = (a & 0x80) != 0;
        a = static_cast<unsigned char>(a << 1);
        if (high) a ^= 0x1B;
        b >>= 1;
    }
    return product;
}

void CMatrixCrypt::GMix_Column(unsigned char* column) {
    static const unsigned char kMix[4] = {2, 3, 1, 1};
    MixWith(column, kMix);
}

void CMatrixCrypt::Inv_Mix_Column(unsigned char* column) {
    static const unsigned char kInverse[4] = {14, 11, 13, 9};
    MixWith(column, kInverse);
}

void CMatrixCrypt::EncryptByte(unsigned char byte, const unsigned char* key,
                               unsigned char* output) {
    // Each output byte holds one 2-bit slice of the input byte, left in place and XORed with a key
    // mask: 0xB4 splits into 0x00, 0x04, 0x30 and 0x80.
    for (int j = 0; j < 4; ++j)
        output[j] = static_cast<unsigned char>((byte & (0x03 << (2 * j))) ^ Mask(key, j));
    Inv_Mix_Column(output);
}

unsigned char CMatrixCrypt::DecryptByte(const unsigned char* input, const unsigned char* key) {
    unsigned char column[4] = {input[0], input[1], input[2], input[3]};
    GMix_Column(column);
    unsigned char sum = 0;
    // After GMix_Column undoes the inverse mix and the masks are removed, the slices never
    // overlap, so their sum rebuilds the byte: 0x00 + 0x04 + 0x30 + 0x80 = 0xB4.
    for (int j = 0; j < 4; ++j) sum = static_cast<unsigned char>(sum + (column[j] ^ Mask(key, j)));
    OPENSSL_cleanse(column, sizeof(column));
    return sum;
}

int CMatrixCrypt::Encrypt(const unsigned char* key, const unsigned char* input, int length,
                          unsigned char* output) {
    // A zero length returns 0 even with null buffers.
    if (key == nullptr || length < 0 || length > 0x1FFFFFFF ||
        (length > 0 && (input == nullptr || output == nullptr)))
        return -1;
    for (int i = 0; i < length; ++i) EncryptByte(input[i], key, output + kExpansion * i);
    return kExpansion * length;
}

int CMatrixCrypt::Decrypt(const unsigned char* key, const unsigned char* input, int length,
                          unsigned char* output) {
    // Each kExpansion-byte group yields one byte, so a length that is not a multiple of kExpansion
    // is refused.
    if (key == nullptr || length < 0 || length % kExpansion != 0 ||
        (length > 0 && (input == nullptr || output == nullptr)))
        return -1;
    for (int k = 0; k < length / kExpansion; ++k)
        output[k] = DecryptByte(input + kExpansion * k, key);
    return length / kExpansion;
}
