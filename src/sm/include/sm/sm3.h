// SM3 hash (GM/T 0004-2012): our own implementation, with a context that can be copied to keep
// an intermediate state, and its digest record for OpenSSL's EVP interface.
#ifndef RNB_SM_SM3_H
#define RNB_SM_SM3_H

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

namespace rnb::sm {

inline constexpr int SM3_DIGEST_LENGTH = 32;
inline constexpr int SM3_CBLOCK = 64;

// Eight chaining words, the byte count as two 32-bit halves (low half first) and the partial
// block. A plain record: copying it copies the hash state.
struct SM3_CTX {
    std::uint32_t state[8];
    std::uint32_t count_lo;
    std::uint32_t count_hi;
    std::uint8_t buffer[SM3_CBLOCK];
};
static_assert(sizeof(SM3_CTX) == 104, "SM3 context layout");
static_assert(offsetof(SM3_CTX, count_lo) == 32 && offsetof(SM3_CTX, buffer) == 40,
              "SM3 context layout");

// 0x80 followed by 63 zero bytes.
extern const std::uint8_t sm3_padding[SM3_CBLOCK];

void SM3_Init(SM3_CTX* ctx);
// A length below 1 does nothing.
void SM3_Update(SM3_CTX* ctx, const void* data, int len);
// Writes the 32-byte digest; the context is left as it was after padding (not cleared).
void SM3_Final(unsigned char* digest, SM3_CTX* ctx);
// One-shot digest.
void SM3(const void* data, int len, unsigned char* digest);
// The compression function over `blocks` consecutive 64-byte blocks: the AVX-512 form where
// the processor has it, else the general one. Both forms are there for tests to compare.
void sm3_process(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);
void sm3_process_generic(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);
void sm3_process_avx512(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);
bool sm3_has_avx512();

// Our SM3 as an EVP digest record (type NID_sm3, signature type NID_SM2_with_SM3, 240 bytes of
// per-context data). Built once and shared; never registered with OpenSSL's name tables.
const EVP_MD* EVP_sm3();

// Makes sure the SM3 identifiers and digest can be used. OpenSSL 3 knows NID_sm3 and
// NID_SM2_with_SM3 itself, so nothing is created or registered; returns 1 when both identifiers
// are known and our record is available, else 0. Any number of calls is fine.
int OpenSSL_add_sm3_digest();

// Looks a digest up by name, knowing our SM3 record under "SM3", "sm3", "SM2-SM3",
// "sm3WithSM2" and "SM2-with-SM3" and asking OpenSSL for any other name.
const EVP_MD* sm3_get_digestbyname(const char* name);

}  // namespace rnb::sm

#endif
