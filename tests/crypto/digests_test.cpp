// Digests by OSSL_HASHTYPE against OpenSSL, and the intermediate state that lets the key finish a
// hash the host began.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "KavroAlg.h"
#include "KavroOssl.h"
#include "TestPki.h"
#include "sm/sm3.h"

using TestPki::Bytes;
using TestPki::RandomBytes;

namespace {

// One row per hash id: length is the digest size, block the compression block in bytes, and
// stateLength what Ossl_DigestUpdateEx is expected to hand out; for SHA-384 that is 64, all eight
// 64-bit chaining words, not the 48-byte digest.
struct HashCase {
    int type;
    const EVP_MD* md;  // OpenSSL's own (SM3 too)
    size_t length;
    size_t block;
    size_t stateLength;
};

std::vector<HashCase> AllHashes() {
    return {{OSSL_HASH_MD5, EVP_md5(), 16, 64, 16},
            {OSSL_HASH_SHA1, EVP_sha1(), 20, 64, 20},
            {OSSL_HASH_SHA256, EVP_sha256(), 32, 64, 32},
            {OSSL_HASH_SHA384, EVP_sha384(), 48, 128, 64},
            {OSSL_HASH_SHA512, EVP_sha512(), 64, 128, 64},
            {OSSL_HASH_SM3, EVP_sm3(), 32, 64, 32}};
}

// EVP_Digest writes into a buffer of the largest digest size, which is then cut to the length it
// reports.
Bytes Reference(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr), 1);
    out.resize(n);
    return out;
}

// Reads four bytes most significant first; bytes 67 45 23 01 give 0x67452301, the order the
// handed-out state uses for every word. Be64 joins two such words, high word first.
uint32_t Be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t Be64(const unsigned char* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

// Finishes a hash from a handed-out state, the way the key does: load the chaining words,
// account for the bytes already hashed, feed the rest and pad.
Bytes FinishFromState(int type, const Bytes& state, size_t hashed, const Bytes& rest) {
    // Sized for the largest digest and trimmed per branch; SHA-512 keeps all 64 bytes.
    Bytes out(64);
    switch (type) {
        // hashed must be a whole number of blocks: the fresh context's partial-block buffer stays
        // empty, and only the chaining words and the length counter are overwritten.
        case OSSL_HASH_MD5: {
            MD5_CTX c;
            MD5_Init(&c);
            c.A = Be32(&state[0]);
            c.B = Be32(&state[4]);
            c.C = Be32(&state[8]);
            c.D = Be32(&state[12]);
            // These OpenSSL contexts count bits in two 32-bit halves: Nl takes the low 32 bits of
            // hashed*8, and hashed>>29 equals (hashed*8)>>32; for 320 bytes Nl is 2560 and Nh is
            // 0.
            c.Nl = static_cast<MD5_LONG>(hashed * 8);
            c.Nh = static_cast<MD5_LONG>(static_cast<uint64_t>(hashed) >> 29);
            MD5_Update(&c, rest.data(), rest.size());
            MD5_Final(out.data(), &c);
            out.resize(16);
            break;
        }
        case OSSL_HASH_SHA1: {
            SHA_CTX c;
            SHA1_Init(&c);
            c.h0 = Be32(&state[0]);
            c.h1 = Be32(&state[4]);
            c.h2 = Be32(&state[8]);
            c.h3 = Be32(&state[12]);
            c.h4 = Be32(&state[16]);
            c.Nl = static_cast<SHA_LONG>(hashed * 8);
            c.Nh = static_cast<SHA_LONG>(static_cast<uint64_t>(hashed) >> 29);
            SHA1_Update(&c, rest.data(), rest.size());
            SHA1_Final(out.data(), &c);
            out.resize(20);
            break;
        }
        case OSSL_HASH_SHA256: {
            SHA256_CTX c;
            SHA256_Init(&c);
            for (int i = 0; i < 8; ++i) c.h[i] = Be32(&state[4 * i]);
            c.Nl = static_cast<SHA_LONG>(hashed * 8);
            c.Nh = static_cast<SHA_LONG>(static_cast<uint64_t>(hashed) >> 29);
            SHA256_Update(&c, rest.data(), rest.size());
            SHA256_Final(out.data(), &c);
            out.resize(32);
            break;
        }
        case OSSL_HASH_SHA384:
        case OSSL_HASH_SHA512: {
            SHA512_CTX c;
            if (type == OSSL_HASH_SHA384) SHA384_Init(&c); else SHA512_Init(&c);
            for (int i = 0; i < 8; ++i) c.h[i] = Be64(&state[8 * i]);
            // SHA-384 and SHA-512 share one context type; Nl holds the whole 64-bit bit count, and
            // Nh, the upper half, stays zero.
            c.Nl = static_cast<SHA_LONG64>(hashed) * 8;
            c.Nh = 0;
            if (type == OSSL_HASH_SHA384) {
                SHA384_Update(&c, rest.data(), rest.size());
                SHA384_Final(out.data(), &c);
                out.resize(48);
            } else {
                SHA512_Update(&c, rest.data(), rest.size());
                SHA512_Final(out.data(), &c);
            }
            break;
        }
        // Reached for SM3 and for any other id.
        default: {
            rnb::sm::SM3_CTX c;
            rnb::sm::SM3_Init(&c);
            for (int i = 0; i < 8; ++i) c.state[i] = Be32(&state[4 * i]);
            // Unlike the OpenSSL branches, this counter takes the byte count unscaled.
            c.count_lo = static_cast<uint32_t>(hashed);
            c.count_hi = 0;
            rnb::sm::SM3_Update(&c, rest.data(), static_cast<int>(rest.size()));
            rnb::sm::SM3_Final(out.data(), &c);
            out.resize(32);
            break;
        }
    }
    return out;
}

// Each split is clamped to what remains, so oversized splits feed fewer or zero bytes, and a last
// update takes the remainder; 55 bytes with {1, 63, 7} feed 1, 54, 0, then 0.
Bytes Digest(int type, const Bytes& data, std::initializer_list<size_t> splits = {}) {
    void* ctx = nullptr;
    EXPECT_EQ(Ossl_DigestInit(&ctx, type), 1);
    size_t off = 0;
    for (size_t split : splits) {
        const size_t n = std::min(split, data.size() - off);
        EXPECT_EQ(Ossl_DigestUpdate(ctx, data.data() + off, static_cast<unsigned int>(n)), 1);
        off += n;
    }
    EXPECT_EQ(Ossl_DigestUpdate(ctx, data.data() + off,
                                static_cast<unsigned int>(data.size() - off)),
              1);
    // The buffer fits any digest and is cut to the length Ossl_DigestFinal reports; Final also
    // ends the context.
    Bytes out(64);
    unsigned int n = 0;
    EXPECT_EQ(Ossl_DigestFinal(ctx, out.data(), &n), 1);
    out.resize(n);
    return out;
}

}  // namespace

TEST(Digests, EveryIdMatchesOpenSsl) {
    for (const HashCase& h : AllHashes()) {
        // Lengths straddle the padding edges: with 64-byte blocks and an 8-byte length field, 55
        // bytes pad within one block and 56 spill into a second; 111 and 112 are the same edge for
        // 128-byte blocks with a 16-byte length field.
        for (size_t len : {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 1000, 4096}) {
            const Bytes data = RandomBytes(len);
            const Bytes expected = Reference(h.md, data);
            ASSERT_EQ(expected.size(), h.length);
            EXPECT_EQ(Digest(h.type, data), expected) << h.type << " " << len;
            // The splits cut across block boundaries, so the digest must not depend on how the
            // data is chunked.
            EXPECT_EQ(Digest(h.type, data, {1, 63, 7}), expected) << h.type << " split " << len;
        }
    }
}

TEST(Digests, UnknownIdsGiveNoContext) {
    for (int type : {0, 1, 7, 9, 100, -1}) {
        // A non-null start shows that a failed Init writes nullptr back rather than leaving the
        // pointer as it was.
        void* ctx = reinterpret_cast<void*>(1);
        EXPECT_EQ(Ossl_DigestInit(&ctx, type), 0) << type;
        EXPECT_EQ(ctx, nullptr);
    }
    unsigned char buf[64];
    unsigned int n = 0;
    // Each entry point returns 0 for a null context, and Init returns 0 for a null out-pointer.
    EXPECT_EQ(Ossl_DigestUpdate(nullptr, buf, 4), 0);
    EXPECT_EQ(Ossl_DigestFinal(nullptr, buf, &n), 0);
    EXPECT_EQ(Ossl_DigestUpdateEx(nullptr, buf, 0, buf, &n), 0);
    EXPECT_EQ(Ossl_DigestInit(nullptr, OSSL_HASH_MD5), 0);
}

TEST(Digests, FinalWithoutOutputOnlyFreesTheContext) {
    // ASan's leak check sees a context that is not freed.
    for (const HashCase& h : AllHashes()) {
        void* ctx = nullptr;
        ASSERT_EQ(Ossl_DigestInit(&ctx, h.type), 1);
        ASSERT_EQ(Ossl_DigestUpdate(ctx, reinterpret_cast<const unsigned char*>("abc"), 3), 1);
        // A null output makes Final free the context without writing and still return 1; the
        // second round checks that a null length pointer is accepted too.
        EXPECT_EQ(Ossl_DigestFinal(ctx, nullptr, nullptr), 1);
        ASSERT_EQ(Ossl_DigestInit(&ctx, h.type), 1);
        unsigned char out[64];
        EXPECT_EQ(Ossl_DigestFinal(ctx, out, nullptr), 1);
    }
}

TEST(DigestState, FinishingFromTheHandedOutStateGivesTheOnePassDigest) {
    for (const HashCase& h : AllHashes()) {
        for (size_t blocks : {0, 1, 2, 5}) {
            // The 37 trailing bytes are fewer than any block size, so head is always whole blocks
            // and rest is a partial block.
            const Bytes message = RandomBytes(blocks * h.block + 37);
            const size_t head = blocks * h.block;
            void* ctx = nullptr;
            ASSERT_EQ(Ossl_DigestInit(&ctx, h.type), 1);
            // Filled with 0xEE so bytes the call leaves unwritten cannot pass for state.
            Bytes state(64, 0xEE);
            unsigned int stateLen = 0;
            // Fed in two calls: the state covers everything fed so far.
            const size_t first = blocks > 1 ? h.block : 0;
            ASSERT_EQ(Ossl_DigestUpdate(ctx, message.data(), static_cast<unsigned int>(first)), 1);
            ASSERT_EQ(Ossl_DigestUpdateEx(ctx, message.data() + first,
                                          static_cast<unsigned int>(head - first), state.data(),
                                          &stateLen),
                      1);
            ASSERT_EQ(stateLen, h.stateLength) << h.type;
            state.resize(stateLen);
            const Bytes rest(message.begin() + static_cast<long>(head), message.end());
            // Rebuilding from state plus rest must equal the one-pass digest of the whole message.
            EXPECT_EQ(FinishFromState(h.type, state, head, rest), Reference(h.md, message))
                << h.type << " after " << blocks << " blocks";
            // The context stays open: finishing it gives the digest of what it was fed.
            Bytes digest(64);
            unsigned int n = 0;
            ASSERT_EQ(Ossl_DigestUpdate(ctx, rest.data(), static_cast<unsigned int>(rest.size())),
                      1);
            ASSERT_EQ(Ossl_DigestFinal(ctx, digest.data(), &n), 1);
            digest.resize(n);
            EXPECT_EQ(digest, Reference(h.md, message));
        }
    }
}

TEST(DigestState, UnfinishedBlockBytesWaitAndWordsAreBigEndian) {
    const Bytes data = RandomBytes(65);
    Bytes after64(64), after65(64);
    unsigned int n64 = 0, n65 = 0;
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(Ossl_DigestInit(&a, OSSL_HASH_SHA256), 1);
    ASSERT_EQ(Ossl_DigestInit(&b, OSSL_HASH_SHA256), 1);
    // The 65th byte only waits in the partial block, so the state must equal the one after 64
    // bytes; return values are not checked here.
    Ossl_DigestUpdateEx(a, data.data(), 64, after64.data(), &n64);
    Ossl_DigestUpdateEx(b, data.data(), 65, after65.data(), &n65);
    EXPECT_EQ(n64, 32u);
    EXPECT_EQ(after64, after65);
    // Final with null output frees both contexts.
    Ossl_DigestFinal(a, nullptr, nullptr);
    Ossl_DigestFinal(b, nullptr, nullptr);

    // Before any block: the initial values, each word big-endian (MD5's A is 0x67452301).
    struct Initial {
        int type;
        Bytes head;
        unsigned int length;
    } initial[] = {{OSSL_HASH_MD5, {0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD, 0xAB, 0x89}, 16},
                   {OSSL_HASH_SHA1, {0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD, 0xAB, 0x89}, 20},
                   {OSSL_HASH_SHA256, {0x6A, 0x09, 0xE6, 0x67, 0xBB, 0x67, 0xAE, 0x85}, 32},
                   {OSSL_HASH_SHA384, {0xCB, 0xBB, 0x9D, 0x5D, 0xC1, 0x05, 0x9E, 0xD8}, 64},
                   {OSSL_HASH_SHA512, {0x6A, 0x09, 0xE6, 0x67, 0xF3, 0xBC, 0xC9, 0x08}, 64},
                   {OSSL_HASH_SM3, {0x73, 0x80, 0x16, 0x6F, 0x49, 0x14, 0xB2, 0xB9}, 32}};
    for (const Initial& i : initial) {
        void* ctx = nullptr;
        ASSERT_EQ(Ossl_DigestInit(&ctx, i.type), 1);
        Bytes state(64);
        unsigned int n = 0;
        // Ten bytes complete no block, so the state is still the initial one; only its first eight
        // bytes are compared.
        ASSERT_EQ(Ossl_DigestUpdateEx(ctx, data.data(), 10, state.data(), &n), 1);
        EXPECT_EQ(n, i.length) << i.type;
        EXPECT_EQ(Bytes(state.begin(), state.begin() + 8), i.head) << i.type;
        Ossl_DigestFinal(ctx, nullptr, nullptr);
    }
}

TEST(AlgDigest, FlagsPickTheDigest) {
    // The cases expect the lowest set bit among 0x2, 0x4, 0x8 and 0x10 to pick SHA-1, SHA-256,
    // SHA-384 or SHA-512, and MD5 when none of these is set, whatever the other bits.
    struct Case {
        unsigned int flags;
        const EVP_MD* md;
    } cases[] = {{0, EVP_md5()},        {1, EVP_md5()},     {0x20, EVP_md5()},
                 {0x40000, EVP_md5()},  {2, EVP_sha1()},    {6, EVP_sha1()},
                 {0x1E, EVP_sha1()},    {4, EVP_sha256()},  {0x1C, EVP_sha256()},
                 {8, EVP_sha384()},     {0x18, EVP_sha384()}, {0x10, EVP_sha512()},
                 {0xFFFFFFE1u, EVP_md5()}};
    const Bytes data = RandomBytes(300);
    for (const Case& c : cases) {
        Bytes out(64);
        const int n = ALG_Digest(data.data(), static_cast<unsigned int>(data.size()), out.data(),
                                 c.flags);
        // A negative return becomes an empty result, so an error fails the comparison instead of
        // resizing to a huge size.
        out.resize(static_cast<size_t>(n < 0 ? 0 : n));
        EXPECT_EQ(out, Reference(c.md, data)) << std::hex << c.flags;
    }
    unsigned char out[64];
    // Null data with zero length is accepted, and flags 0 give MD5's 16-byte length.
    EXPECT_EQ(ALG_Digest(nullptr, 0, out, 0), 16) << "empty input";
}
