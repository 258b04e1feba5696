// SM3 against the standard's vectors and OpenSSL 3's built-in SM3, and our EVP digest record.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "sm/sm3.h"
#include "test_util.h"

using namespace smtest;
namespace sm = rnb::sm;

namespace {

Bytes openssl_sm3(const Bytes& msg) {
    Bytes out(32);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &len, ::EVP_sm3(), nullptr), 1);
    return out;
}

Bytes our_sm3(const Bytes& msg) {
    Bytes out(32);
    sm::SM3(msg.data(), static_cast<int>(msg.size()), out.data());
    return out;
}

// Hashes msg in pieces cut at the given points.
Bytes our_sm3_pieces(const Bytes& msg, std::vector<std::size_t> cuts) {
    sm::SM3_CTX ctx;
    sm::SM3_Init(&ctx);
    std::size_t at = 0;
    cuts.push_back(msg.size());
    for (std::size_t cut : cuts) {
        sm::SM3_Update(&ctx, msg.data() + at, static_cast<int>(cut - at));
        at = cut;
    }
    Bytes out(32);
    sm::SM3_Final(out.data(), &ctx);
    return out;
}

}  // namespace

TEST(Sm3, StandardVectors) {
    struct Case {
        std::string message, digest;
    } cases[] = {
        {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {[] {
             std::string s;
             for (int i = 0; i < 16; ++i) s += "abcd";
             return s;
         }(),
         "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    };
    for (const Case& c : cases) {
        const Bytes msg(c.message.begin(), c.message.end());
        EXPECT_EQ(to_hex(our_sm3(msg)), c.digest) << c.message;
        EXPECT_EQ(to_hex(openssl_sm3(msg)), c.digest) << c.message;
    }
}

// Lengths around the padding boundary (one or two padding blocks), then random lengths, each
// hashed whole and in random pieces.
TEST(Sm3, MatchesOpenSslOnAnyLengthAndSplit) {
    Random rnd(0x5303);
    std::vector<std::size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129};
    for (std::size_t base : {64u * 7, 64u * 31})
        for (std::size_t r : {55u, 56u, 63u, 64u, 65u}) lengths.push_back(base + r);
    for (int i = 0; i < 150; ++i) lengths.push_back(rnd.below(4097));

    for (std::size_t len : lengths) {
        const Bytes msg = rnd.bytes(len);
        const Bytes expected = openssl_sm3(msg);
        ASSERT_EQ(our_sm3(msg), expected) << "length " << len;
        std::vector<std::size_t> cuts;
        for (std::size_t at = rnd.below(70); at < len; at += 1 + rnd.below(150)) cuts.push_back(at);
        ASSERT_EQ(our_sm3_pieces(msg, cuts), expected) << "length " << len << " in pieces";
    }
}

// Both forms of the compression function (the AVX-512 one where the processor has it) chain the
// same states over random blocks, whichever one sm3_process picks.
TEST(Sm3, BothCompressionFormsAgree) {
    if (!sm::sm3_has_avx512()) GTEST_SKIP() << "no AVX-512 here: only the general form runs";
    Random rnd(0x5304);
    for (std::size_t blocks : {1u, 2u, 3u, 17u, 64u}) {
        const Bytes data = rnd.bytes(64 * blocks);
        std::uint32_t general[8], vector[8];
        const Bytes start = rnd.bytes(32);
        std::memcpy(general, start.data(), 32);
        std::memcpy(vector, start.data(), 32);
        sm::sm3_process_generic(general, data.data(), blocks);
        sm::sm3_process_avx512(vector, data.data(), blocks);
        EXPECT_EQ(std::memcmp(general, vector, 32), 0) << blocks << " blocks";
    }
}

// The context is a plain record: a copy taken in the middle finishes to the same digest.
TEST(Sm3, IntermediateStateCopiesAndIgnoresEmptyUpdates) {
    Random rnd(7);
    const Bytes msg = rnd.bytes(1000);
    sm::SM3_CTX ctx;
    sm::SM3_Init(&ctx);
    sm::SM3_Update(&ctx, msg.data(), 333);

    sm::SM3_CTX before;
    std::memcpy(&before, &ctx, sizeof ctx);
    sm::SM3_Update(&ctx, msg.data(), 0);
    sm::SM3_Update(&ctx, msg.data(), -5);
    EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0) << "a length below 1 must change nothing";

    sm::SM3_CTX elsewhere = ctx;
    sm::SM3_Update(&elsewhere, msg.data() + 333, 667);
    Bytes out(32);
    sm::SM3_Final(out.data(), &elsewhere);
    EXPECT_EQ(out, openssl_sm3(msg));
}

TEST(Sm3, EvpRecordDigestsLikeOpenSsl) {
    const EVP_MD* md = sm::EVP_sm3();
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md, sm::EVP_sm3()) << "one shared record";
    EXPECT_EQ(EVP_MD_get_type(md), NID_sm3);
    EXPECT_EQ(EVP_MD_get_pkey_type(md), NID_SM2_with_SM3);
    EXPECT_EQ(EVP_MD_get_size(md), 32);
    EXPECT_EQ(EVP_MD_get_block_size(md), 64);

    Random rnd(11);
    for (std::size_t len : {0u, 3u, 64u, 1000u, 4096u}) {
        const Bytes msg = rnd.bytes(len);
        Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
        ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), md, nullptr), 1);
        ASSERT_NE(EVP_MD_CTX_md_data(ctx.get()), nullptr);
        const std::size_t half = len / 2;
        ASSERT_EQ(EVP_DigestUpdate(ctx.get(), msg.data(), half), 1);

        // A copy of the EVP context carries the intermediate state as well.
        Owned<EVP_MD_CTX> copy(EVP_MD_CTX_new());
        ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), ctx.get()), 1);
        for (EVP_MD_CTX* c : {ctx.get(), copy.get()}) {
            ASSERT_EQ(EVP_DigestUpdate(c, msg.data() + half, len - half), 1);
            Bytes out(32);
            unsigned int n = 0;
            ASSERT_EQ(EVP_DigestFinal_ex(c, out.data(), &n), 1);
            EXPECT_EQ(n, 32u);
            EXPECT_EQ(out, openssl_sm3(msg)) << "length " << len;
        }
    }
}

// The identifiers are OpenSSL's built-in ones; asking for them registers nothing, so the
// process's own "SM3" stays OpenSSL's, while our lookup finds our record by every name.
TEST(Sm3, IdentifiersResolveWithoutProcessWideRegistration) {
    const EVP_MD* builtin_before = EVP_get_digestbyname("SM3");
    EXPECT_EQ(sm::OpenSSL_add_sm3_digest(), 1);
    EXPECT_EQ(sm::OpenSSL_add_sm3_digest(), 1);
    EXPECT_EQ(EVP_get_digestbyname("SM3"), builtin_before);
    EXPECT_NE(EVP_get_digestbyname("SM3"), sm::EVP_sm3());
    EXPECT_EQ(OBJ_txt2nid("1.2.156.10197.1.401"), NID_sm3);

    for (const char* name : {"SM3", "sm3", "SM2-SM3", "sm3WithSM2", "SM2-with-SM3"})
        EXPECT_EQ(sm::sm3_get_digestbyname(name), sm::EVP_sm3()) << name;
    EXPECT_EQ(sm::sm3_get_digestbyname("SHA256"), EVP_get_digestbyname("SHA256"));
    EXPECT_EQ(sm::sm3_get_digestbyname("no-such-digest"), nullptr);
    EXPECT_EQ(sm::sm3_get_digestbyname(nullptr), nullptr);
}
