// Big-endian UTF-16 (BMPString values) to UTF-8, without the process's locale.
#ifndef RNB_CRYPTO_UTF16_H
#define RNB_CRYPTO_UTF16_H

#include <cstddef>
#include <string>

namespace RnbCrypto {

// Appends the UTF-8 form of n bytes of big-endian UTF-16 to out, surrogate pairs joined. False
// (out may hold a part) for an odd byte count or an unpaired surrogate.
bool Utf16BeToUtf8(const unsigned char* p, std::size_t n, std::string& out);

}  // namespace RnbCrypto

#endif
