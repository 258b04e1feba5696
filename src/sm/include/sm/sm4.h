// SM4 block cipher (GM/T 0002-2012): our own implementation and its ECB and CBC cipher records
// for OpenSSL's EVP interface.
#ifndef RNB_SM_SM4_H
#define RNB_SM_SM4_H

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

namespace rnb::sm {

inline constexpr int SM4_BLOCK_SIZE = 16;
inline constexpr int SM4_KEY_LENGTH = 16;

// The key schedule: the four key words as read big-endian from the key (before FK), then the
// round keys rk0..rk31. Encryption and decryption share it.
struct SM4_KEY {
    std::uint32_t mk[4];
    std::uint32_t rk[32];
};
static_assert(sizeof(SM4_KEY) == 144, "SM4 key schedule layout");

// 0 on success, -1 for a null key or schedule, -2 when bits is not 128.
int SM4_set_key(const unsigned char* key, int bits, SM4_KEY* schedule);

// One block; in and out may be the same buffer.
void SM4_encrypt(const unsigned char* in, unsigned char* out, const SM4_KEY* schedule);
void SM4_decrypt(const unsigned char* in, unsigned char* out, const SM4_KEY* schedule);

// One block; enc equal to 1 encrypts, any other value decrypts.
void SM4_ecb_encrypt(const unsigned char* in, unsigned char* out, const SM4_KEY* schedule, int enc);

// CBC over `length` bytes (enc 1 encrypts, anything else decrypts); iv then holds the last
// ciphertext block so that calls chain. In place (in == out) is allowed. Returns 0, or -1 when
// length is not a multiple of the block size (nothing is written then).
int SM4_cbc_encrypt(const unsigned char* in, unsigned char* out, std::size_t length,
                    const SM4_KEY* schedule, unsigned char* iv, int enc);

// Runs `blocks` whole blocks through the cipher in ECB (enc 1 encrypts).
void sm4_ecb_blocks(const unsigned char* in, unsigned char* out, std::size_t blocks,
                    const SM4_KEY* schedule, int enc);

// Our SM4 as EVP cipher records (16-byte key, block and IV; standard block padding unless the
// caller switches it off). Built once and shared; never registered with OpenSSL.
const EVP_CIPHER* EVP_sm4_ecb();
const EVP_CIPHER* EVP_sm4_cbc();

}  // namespace rnb::sm

#endif
