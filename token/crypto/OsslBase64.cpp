// Base64: OpenSSL's encoder (lines of 64 characters, each ended by "\n") and a strict decoder of
// our own.
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ExportFrame.h"
#include "KavroOssl.h"
#include "OsslPtr.h"

namespace RnbCrypto {

namespace {

// Encodes len bytes into text (room for 4 x ceil(len/3) + ceil(len/48) + 1), feeding the
// encoder in pieces of at most `piece` bytes; a NUL follows the text. Returns the text length.
unsigned int Base64Encode(const unsigned char* data, size_t len, char* text, size_t piece) {
    EvpEncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
    if (!ctx) return 0;
    EVP_EncodeInit(ctx.get());
    auto* out = reinterpret_cast<unsigned char*>(text);
    size_t total = 0;
    for (size_t off = 0; off < len; off += piece) {
        const size_t n = len - off < piece ? len - off : piece;
        int written = 0;
        if (EVP_EncodeUpdate(ctx.get(), out + total, &written, data + off, static_cast<int>(n)) != 1)
            return 0;
        total += static_cast<size_t>(written);
    }
    int written = 0;
    EVP_EncodeFinal(ctx.get(), out + total, &written);
    total += static_cast<size_t>(written);
    text[total] = '\0';
    return static_cast<unsigned int>(total);
}

// Value of each byte in the standard alphabet; -1 for a byte outside it.
constexpr std::array<signed char, 256> MakeBase64Values() {
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<signed char, 256> values{};
    for (signed char& v : values) v = -1;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return values;
}
constexpr std::array<signed char, 256> kBase64Values = MakeBase64Values();

// The state of one decode; the group it holds is part of the secret data, wiped at the end.
struct Base64Decoder {
    unsigned char group[4] = {};
    int filled = 0;        // characters of the group so far
    int padding = 0;       // "=" in the group
    bool ended = false;    // a padded group closed the data: only line breaks may follow
    std::size_t line = 0;  // characters of the current line
    ~Base64Decoder() { OPENSSL_cleanse(group, sizeof(group)); }
};

// Decodes Base64 text: the standard alphabet in groups of four; CR and LF end lines (each line
// shorter than 80 characters) and are skipped; "=" pads the last group and ends the data. Every
// other byte is refused, as is text that ends inside a group. The bytes go to out (room for
// len / 4 * 3); their count, or -1.
long DecodeBase64(const char* text, std::size_t len, unsigned char* out) {
    Base64Decoder d;
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r') {
            d.line = 0;
            continue;
        }
        if (++d.line >= 80 || d.ended) return -1;
        if (c == '=') {
            if (d.filled < 2) return -1;
            ++d.padding;
            d.group[d.filled++] = 0;
        } else {
            const int v = kBase64Values[c];
            if (v < 0 || d.padding > 0) return -1;
            d.group[d.filled++] = static_cast<unsigned char>(v);
        }
        if (d.filled < 4) continue;
        out[n++] = static_cast<unsigned char>(d.group[0] << 2 | d.group[1] >> 4);
        if (d.padding < 2) out[n++] = static_cast<unsigned char>((d.group[1] & 15) << 4 | d.group[2] >> 2);
        if (d.padding < 1) out[n++] = static_cast<unsigned char>((d.group[2] & 3) << 6 | d.group[3]);
        d.filled = 0;
        d.ended = d.padding > 0;
    }
    return d.filled == 0 ? static_cast<long>(n) : -1;
}

}  // namespace

}  // namespace RnbCrypto

using RnbCrypto::ExportFrame;

extern "C" {

OSSL_EXPORT int Ossl_Base64Encode(const unsigned char* data, unsigned int len, char* text,
                                  unsigned int* textLen) {
    RnbCrypto::ExportFrameVoid([&] {
        if (textLen == nullptr) return;
        *textLen = 0;
        if (len == 0 || data == nullptr || text == nullptr) return;
        // A piece that is a multiple of 48 bytes keeps the encoder's lines aligned.
        *textLen = RnbCrypto::Base64Encode(data, len, text, 48u * (INT_MAX / 48 / 2));
    });
    return 0;
}

#ifndef RNB_CRYPTO_DAEMON
OSSL_EXPORT void Ossl_Base64_P7_FileData(const unsigned char* data, unsigned int len, char* text,
                                         unsigned int* textLen) {
    RnbCrypto::ExportFrameVoid([&] {
        if (textLen == nullptr) return;
        *textLen = 0;
        if (len == 0 || data == nullptr || text == nullptr) return;
        *textLen = RnbCrypto::Base64Encode(data, len, text, 51200);
    });
}
#endif

OSSL_EXPORT int Ossl_Base64Decode(const char* text, unsigned int len, unsigned char* data,
                                  unsigned int* dataLen) {
    return ExportFrame(0, [&] {
        if (dataLen == nullptr) return 0;
        *dataLen = 0;
        if (len == 0) return 1;
        if (text == nullptr || data == nullptr) return 0;
        // Decoded aside: text refused half-way leaves the caller's buffer as it was.
        std::vector<unsigned char> decoded(len / 4 * 3 + 3);
        const long n = RnbCrypto::DecodeBase64(text, len, decoded.data());
        if (n >= 0) {
            std::memcpy(data, decoded.data(), static_cast<size_t>(n));
            *dataLen = static_cast<unsigned int>(n);
        }
        OPENSSL_cleanse(decoded.data(), decoded.size());
        return n >= 0 ? 1 : 0;
    });
}

}  // extern "C"
