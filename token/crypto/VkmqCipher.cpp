// Second-bank CBC-MAC and SM4 decryption.
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "OsslPtr.h"
#include "Vkmq.h"
#include "sm/sm4.h"

namespace {

// Both AES and SM4 use 16-byte blocks, so padding, the MAC block and the decryption slack all use
// this size.
constexpr unsigned int kBlock = 16;
// Sized for the longest IV any EVP cipher may read, so every cipher chosen here gets an all-zero
// IV.
const unsigned char kZeroIv[EVP_MAX_IV_LENGTH] = {};

// A work buffer that is wiped when it goes.
struct WipedBuffer {
    std::vector<unsigned char> bytes;
    explicit WipedBuffer(size_t n) : bytes(n) {}
    ~WipedBuffer() {
        // Wiping on destruction clears padded plaintext and intermediate cipher blocks on every
        // return path, including early failures.
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// Runs the whole input through cipher with the all-zero IV; padding on or off. Returns the
// output length, or -1.
int RunCipher(const EVP_CIPHER* cipher, int enc, bool padding, const unsigned char* key,
              const unsigned char* in, unsigned int len, unsigned char* out) {
    // EVP takes an int length, and its output can exceed the input by up to a block. The margin
    // keeps both within int.
    if (cipher == nullptr || key == nullptr || (in == nullptr && len != 0) || len > INT_MAX - 32)
        return -1;
    RnbCrypto::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, kZeroIv, enc) != 1) return -1;
    // With padding off, EVP fails on input that is not a whole number of blocks instead of padding
    // it, which Mac_Encrypt relies on.
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    int n = 0, m = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + n, &m) != 1)
        return -1;
    return n + m;
}

}  // namespace

int MAC_padding(unsigned char* buffer, unsigned int* len, unsigned int capacity) {
    if (buffer == nullptr || len == nullptr) return 1;
    // Padding always adds at least one byte: 20 bytes become 32, 16 become 32, and 0 become 16.
    const std::uint64_t padded = (static_cast<std::uint64_t>(*len) / kBlock + 1) * kBlock;
    if (padded > capacity) return 1;
    // The check above guarantees padded is greater than *len and at most capacity, so byte *len
    // and the zeros after it lie inside the buffer.
    buffer[*len] = 0x80;
    std::memset(buffer + *len + 1, 0, static_cast<size_t>(padded - *len - 1));
    *len = static_cast<unsigned int>(padded);
    return 0;
}

void Mac_Xor(const unsigned char* a, const unsigned char* b, unsigned char* out) {
    for (unsigned int i = 0; i < kBlock; ++i) out[i] = static_cast<unsigned char>(a[i] ^ b[i]);
}

int Mac_Encrypt(const unsigned char* key, const unsigned char* data, unsigned int len,
                unsigned char* out, unsigned int* outLen, const EVP_CIPHER* cipher) {
    // With padding off, the ciphertext is exactly as long as the input, so room for len bytes is
    // enough.
    if (out == nullptr || outLen == nullptr || *outLen < len) return 1;
    const int n = RunCipher(cipher, 1, false, key, data, len, out);
    if (n < 0) return 1;
    *outLen = static_cast<unsigned int>(n);
    return 0;
}

int VKMQ_Mac(const unsigned char* key, const unsigned char* data, unsigned int len,
             unsigned char* out, unsigned int* outLen, int keyType) {
    const EVP_CIPHER* cipher = nullptr;
    if (keyType == VKMQ_KEY_AES256_CBC)
        cipher = EVP_aes_256_cbc();
    else if (keyType == VKMQ_KEY_SM4_CBC)
        cipher = rnb::sm::EVP_sm4_cbc();
    // The key must be as long as the cipher's key: 32 bytes for AES-256 and 16 bytes for SM4. The
    // length cap keeps room below from overflowing.
    if (cipher == nullptr || key == nullptr || out == nullptr || outLen == nullptr ||
        *outLen < 4 || (data == nullptr && len != 0) || len > INT_MAX - 2 * kBlock)
        return 1;
    try {
        // Room equals the padded length that MAC_padding will produce. For example, 30 bytes give
        // 32.
        const unsigned int room = (len / kBlock + 1) * kBlock;
        WipedBuffer padded(room), mac(room);
        if (len != 0) std::memcpy(padded.bytes.data(), data, len);
        unsigned int paddedLen = len;
        unsigned int macLen = room;
        // Requiring macLen to equal paddedLen ensures the last cipher block sits exactly at the
        // end of mac.
        if (MAC_padding(padded.bytes.data(), &paddedLen, room) != 0 ||
            Mac_Encrypt(key, padded.bytes.data(), paddedLen, mac.bytes.data(), &macLen, cipher) != 0 ||
            macLen != paddedLen)
            return 1;
        // In CBC with a zero IV, the last cipher block is the CBC-MAC. For a 32-byte padded input,
        // bytes 16 to 19 go to out.
        std::memcpy(out, mac.bytes.data() + macLen - kBlock, 4);
        *outLen = 4;
        return 0;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

int Decrypt_SM4(const unsigned char* key, const unsigned char* data, unsigned int len,
                unsigned char* out, unsigned int* outLen, int keyType, int pad) {
    const EVP_CIPHER* cipher = keyType == VKMQ_KEY_SM4_ECB   ? rnb::sm::EVP_sm4_ecb()
                               : keyType == VKMQ_KEY_SM4_CBC ? rnb::sm::EVP_sm4_cbc()
                                                             : nullptr;
    if (cipher == nullptr || out == nullptr || outLen == nullptr) return 1;
    try {
        // EVP decryption may write up to one block more than its input, so the scratch buffer has
        // 16 bytes of slack.
        WipedBuffer plain(static_cast<size_t>(len) + kBlock);
        // Only pad equal to 1 turns padding checking on; every other value decrypts raw blocks.
        const int n = RunCipher(cipher, 0, pad == 1, key, data, len, plain.bytes.data());
        // The plaintext is copied to out only when it fits the caller's room, so a failing call
        // never writes to out.
        if (n < 0 || static_cast<unsigned int>(n) > *outLen) return 1;
        std::memcpy(out, plain.bytes.data(), static_cast<size_t>(n));
        *outLen = static_cast<unsigned int>(n);
        return 0;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}
