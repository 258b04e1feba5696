// Base64 with OpenSSL's encoder and decoder: lines of 64 characters, each ended by "\n".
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

// Lines must be shorter than 80 characters (line breaks and carriage returns not counted).
bool LinesAreShort(const char* text, size_t len) {
    size_t line = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '\n') {
            line = 0;
        } else if (text[i] != '\r' && ++line >= 80) {
            return false;
        }
    }
    return true;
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
        if (text == nullptr || data == nullptr || len > INT_MAX) return 0;
        if (!RnbCrypto::LinesAreShort(text, len)) return 0;
        RnbCrypto::EvpEncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
        if (!ctx) return 0;
        std::vector<unsigned char> decoded(len / 4 * 3 + 3 + 80);
        EVP_DecodeInit(ctx.get());
        int n = 0, m = 0;
        const bool ok =
            EVP_DecodeUpdate(ctx.get(), decoded.data(), &n,
                             reinterpret_cast<const unsigned char*>(text), static_cast<int>(len)) >= 0 &&
            EVP_DecodeFinal(ctx.get(), decoded.data() + n, &m) == 1;
        if (ok) {
            std::memcpy(data, decoded.data(), static_cast<size_t>(n + m));
            *dataLen = static_cast<unsigned int>(n + m);
        }
        OPENSSL_cleanse(decoded.data(), decoded.size());
        return ok ? 1 : 0;
    });
}

}  // extern "C"
