// Digest contexts by OSSL_HASHTYPE, the intermediate-state export and ALG_Digest.
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include <openssl/crypto.h>

#include "DigestContext.h"
#include "ExportFrame.h"
#include "KavroAlg.h"
#include "KavroOssl.h"

// XHashReverse turns each state word big-endian by reversing its bytes in memory, which gives
// big-endian output only on a little-endian host. On any other byte order the build stops here
// rather than exporting wrongly ordered state.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the digest state words are turned big-endian by reversing their memory order");

namespace RnbCrypto {

namespace {

#ifdef RNB_CRYPTO_DAEMON
constexpr bool kFullDigestSet = false;  // the daemon hashes with MD5 only (SHA-1 kept)
#else
// In the full build X_EVP_md also answers SHA-256, SHA-384, SHA-512 and SM3. Supports,
// Ossl_DigestInit, ALG_Digest and Ossl_DigestEncode all depend on that.
constexpr bool kFullDigestSet = true;
#endif

}  // namespace

// MD5 and SHA-1 are matched before the kFullDigestSet check, so they exist in both builds; the
// other four exist only in the full build. An unknown type, or one switched off, yields nullptr,
// and callers read nullptr as "unsupported".
const EVP_MD* X_EVP_md(int hashType) {
    switch (hashType) {
        case OSSL_HASH_MD5: return EVP_md5();
        case OSSL_HASH_SHA1: return EVP_sha1();
        default: break;
    }
    if (!kFullDigestSet) return nullptr;
    switch (hashType) {
        case OSSL_HASH_SHA256: return EVP_sha256();
        case OSSL_HASH_SHA384: return EVP_sha384();
        case OSSL_HASH_SHA512: return EVP_sha512();
        case OSSL_HASH_SM3: return rnb::sm::EVP_sm3();
        default: return nullptr;
    }
}

// Copies src to dst, reversing the byte order inside each wordSize-byte word: with wordSize 4,
// bytes 01 02 03 04 become 04 03 02 01. A trailing partial word is not written. dst must not
// overlap src, because earlier bytes are written before later ones are read.
void XHashReverse(const unsigned char* src, size_t len, size_t wordSize, unsigned char* dst) {
    for (size_t w = 0; w + wordSize <= len; w += wordSize)
        for (size_t i = 0; i < wordSize; ++i) dst[w + i] = src[w + wordSize - 1 - i];
}

// Asks X_EVP_md rather than the constructor's switch. In the daemon build SHA-2 and SM3 therefore
// report unsupported, even though the constructor could still initialise them.
bool DigestContext::Supports(int hashType) { return X_EVP_md(hashType) != nullptr; }

// The union is zeroed, then the per-type Init loads the starting chaining values. SHA-384 and
// SHA-512 share the sha512 member and differ only in their Init. Any other type throws
// std::invalid_argument; Ossl_DigestInit checks Supports first so that it never gets here with an
// unsupported type.
DigestContext::DigestContext(int hashType) : m_hashType(hashType) {
    std::memset(&m_u, 0, sizeof(m_u));
    switch (hashType) {
        case OSSL_HASH_MD5: MD5_Init(&m_u.md5); break;
        case OSSL_HASH_SHA1: SHA1_Init(&m_u.sha1); break;
        case OSSL_HASH_SHA256: SHA256_Init(&m_u.sha256); break;
        case OSSL_HASH_SHA384: SHA384_Init(&m_u.sha512); break;
        case OSSL_HASH_SHA512: SHA512_Init(&m_u.sha512); break;
        case OSSL_HASH_SM3: rnb::sm::SM3_Init(&m_u.sm3); break;
        default: throw std::invalid_argument("hash type without digest");
    }
}

// The whole union is wiped, so the running state of the hashed data does not stay in freed memory.
DigestContext::~DigestContext() { OPENSSL_cleanse(&m_u, sizeof(m_u)); }

// m_hashType can only hold one of the six types the constructor accepts, so the default branch
// here means SM3.
size_t DigestContext::DigestLength() const {
    switch (m_hashType) {
        case OSSL_HASH_MD5: return MD5_DIGEST_LENGTH;
        case OSSL_HASH_SHA1: return SHA_DIGEST_LENGTH;
        case OSSL_HASH_SHA256: return SHA256_DIGEST_LENGTH;
        case OSSL_HASH_SHA384: return SHA384_DIGEST_LENGTH;
        case OSSL_HASH_SHA512: return SHA512_DIGEST_LENGTH;
        default: return rnb::sm::SM3_DIGEST_LENGTH;
    }
}

// An empty update returns before touching the context.
void DigestContext::Update(const unsigned char* data, size_t len) {
    if (len == 0) return;
    switch (m_hashType) {
        case OSSL_HASH_MD5: MD5_Update(&m_u.md5, data, len); break;
        case OSSL_HASH_SHA1: SHA1_Update(&m_u.sha1, data, len); break;
        case OSSL_HASH_SHA256: SHA256_Update(&m_u.sha256, data, len); break;
        case OSSL_HASH_SHA384: SHA384_Update(&m_u.sha512, data, len); break;
        case OSSL_HASH_SHA512: SHA512_Update(&m_u.sha512, data, len); break;
        default:
            // The SM3 branch feeds the data in pieces of at most 2^30 bytes so each length fits an
            // int. For example, len = 3·2^30 + 5 goes in as three pieces of 2^30 bytes and then 5
            // bytes.
            while (len > 0) {  // our SM3 takes int lengths
                const int piece = len > (1u << 30) ? (1 << 30) : static_cast<int>(len);
                rnb::sm::SM3_Update(&m_u.sm3, data, piece);
                data += piece;
                len -= static_cast<size_t>(piece);
            }
            break;
    }
}

// Writes DigestLength() bytes into digest, so the buffer needs that much room. The context is
// finished afterwards; Ossl_DigestFinal deletes it right after.
void DigestContext::Final(unsigned char* digest) {
    switch (m_hashType) {
        case OSSL_HASH_MD5: MD5_Final(digest, &m_u.md5); break;
        case OSSL_HASH_SHA1: SHA1_Final(digest, &m_u.sha1); break;
        case OSSL_HASH_SHA256: SHA256_Final(digest, &m_u.sha256); break;
        case OSSL_HASH_SHA384: SHA384_Final(digest, &m_u.sha512); break;
        case OSSL_HASH_SHA512: SHA512_Final(digest, &m_u.sha512); break;
        default: rnb::sm::SM3_Final(digest, &m_u.sm3); break;
    }
}

// Exports the current chaining values, not a digest. words points at the first state word and is
// read as one contiguous array; the static_asserts below hold that layout for MD5 and SHA-1. Words
// are 8 bytes when DigestLength is 48 or more (SHA-384/512) and 4 bytes otherwise. For SHA-256, 32
// bytes go out as eight reversed 4-byte words. out needs up to 64 bytes. The return value is the
// number of bytes written.
size_t DigestContext::State(unsigned char* out) const {
    const unsigned char* words = nullptr;
    size_t len = 0;
    switch (m_hashType) {
        case OSSL_HASH_MD5:
            words = reinterpret_cast<const unsigned char*>(&m_u.md5.A);
            len = 16;
            break;
        case OSSL_HASH_SHA1:
            words = reinterpret_cast<const unsigned char*>(&m_u.sha1.h0);
            len = 20;
            break;
        case OSSL_HASH_SHA256:
            words = reinterpret_cast<const unsigned char*>(m_u.sha256.h);
            len = 32;
            break;
        case OSSL_HASH_SHA384:  // handed out whole: eight 64-bit words
        case OSSL_HASH_SHA512:
            words = reinterpret_cast<const unsigned char*>(m_u.sha512.h);
            len = 64;
            break;
        default:
            words = reinterpret_cast<const unsigned char*>(m_u.sm3.state);
            len = 32;
            break;
    }
    XHashReverse(words, len, DigestLength() >= 48 ? 8 : 4, out);
    return len;
}

// These checks back State's reading of MD5 A..D and SHA-1 h0..h4 as one array. If a context layout
// changed, the build fails instead of State reading other fields.
static_assert(offsetof(MD5_CTX, B) == offsetof(MD5_CTX, A) + 4 &&
                  offsetof(MD5_CTX, D) == offsetof(MD5_CTX, A) + 12,
              "MD5 state words are consecutive");
static_assert(offsetof(SHA_CTX, h4) == offsetof(SHA_CTX, h0) + 16,
              "SHA-1 state words are consecutive");

namespace {

// Turns the opaque handle back into a DigestContext without any check, so handles must come from
// Ossl_DigestInit.
DigestContext* AsDigest(void* ctx) { return static_cast<DigestContext*>(ctx); }

}  // namespace

}  // namespace RnbCrypto

using RnbCrypto::DigestContext;
using RnbCrypto::ExportFrame;

extern "C" {

// *ctx is cleared before the support check, so a failed init leaves the caller holding nullptr. On
// success the caller owns the heap context until Ossl_DigestFinal.
OSSL_EXPORT int Ossl_DigestInit(void** ctx, int hashType) {
    return ExportFrame(0, [&] {
        if (ctx == nullptr) return 0;
        *ctx = nullptr;
        if (!DigestContext::Supports(hashType)) return 0;
        *ctx = new DigestContext(hashType);
        return 1;
    });
}

// data may be null only when len is 0; an unsigned int len always fits the size_t that Update
// takes.
OSSL_EXPORT int Ossl_DigestUpdate(void* ctx, const unsigned char* data, unsigned int len) {
    return ExportFrame(0, [&] {
        if (ctx == nullptr || (data == nullptr && len != 0)) return 0;
        RnbCrypto::AsDigest(ctx)->Update(data, len);
        return 1;
    });
}

// The unique_ptr owns the context from entry, so it is deleted on every path. That includes a null
// digest or digestLen, where the context is simply discarded and 1 is returned. The handle must
// not be used afterwards.
OSSL_EXPORT int Ossl_DigestFinal(void* ctx, unsigned char* digest, unsigned int* digestLen) {
    return ExportFrame(0, [&] {
        std::unique_ptr<DigestContext> owner(RnbCrypto::AsDigest(ctx));
        if (!owner) return 0;
        if (digest != nullptr && digestLen != nullptr) {
            owner->Final(digest);
            *digestLen = static_cast<unsigned int>(owner->DigestLength());
        }
        return 1;
    });
}

#ifndef RNB_CRYPTO_DAEMON
// Hashes data, then writes the big-endian intermediate state into state (16, 20, 32 or 64 bytes,
// so state needs 64). The context stays open for further updates or Final.
OSSL_EXPORT int Ossl_DigestUpdateEx(void* ctx, const unsigned char* data, unsigned int len,
                                    unsigned char* state, unsigned int* stateLen) {
    return ExportFrame(0, [&] {
        if (ctx == nullptr || (data == nullptr && len != 0) || state == nullptr ||
            stateLen == nullptr)
            return 0;
        DigestContext* digest = RnbCrypto::AsDigest(ctx);
        digest->Update(data, len);
        *stateLen = static_cast<unsigned int>(digest->State(state));
        return 1;
    });
}
#endif

// The SHA-1 flag wins over all others. If SHA-256 is unsupported (daemon build), everything else
// falls to MD5. Otherwise SHA-256, SHA-384 and SHA-512 are tried in that order, and no flag means
// MD5; flags carrying both SHA256 and SHA512 hash with SHA-256. Returns the digest length, or 0.
ALG_EXPORT int ALG_Digest(const unsigned char* data, unsigned int len, unsigned char* digest,
                          unsigned int flags) {
    return ExportFrame(0, [&] {
        int hashType = OSSL_HASH_MD5;
        if (flags & ALG_DIGEST_SHA1)
            hashType = OSSL_HASH_SHA1;
        else if (!DigestContext::Supports(OSSL_HASH_SHA256))
            hashType = OSSL_HASH_MD5;  // the daemon's copy: MD5 or SHA-1
        else if (flags & ALG_DIGEST_SHA256)
            hashType = OSSL_HASH_SHA256;
        else if (flags & ALG_DIGEST_SHA384)
            hashType = OSSL_HASH_SHA384;
        else if (flags & ALG_DIGEST_SHA512)
            hashType = OSSL_HASH_SHA512;
        if (digest == nullptr || (data == nullptr && len != 0)) return 0;
        // The context lives on the stack, so its destructor wipes the state once Final has written
        // the digest.
        DigestContext context(hashType);
        context.Update(data, len);
        context.Final(digest);
        return static_cast<int>(context.DigestLength());
    });
}

}  // extern "C"
