// Big-endian loads and stores and rotations shared by the SM3 and SM4 code.
#ifndef RNB_SM_BYTES_H
#define RNB_SM_BYTES_H

#include <cstdint>
#include <cstring>

namespace rnb::sm::detail {

inline std::uint32_t load_be32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap32(v);
}

inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

constexpr std::uint32_t rotl(std::uint32_t x, unsigned n) {
    return (x << (n & 31)) | (x >> ((32 - n) & 31));
}

}  // namespace rnb::sm::detail

#endif
