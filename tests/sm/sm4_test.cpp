// SM4 against the standard's vectors and OpenSSL 3's built-in SM4, and our EVP cipher records.
#include <cstring>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "sm/sm4.h"
#include "test_util.h"

using namespace smtest;
namespace sm = rnb::sm;

namespace {

// The standard's example key; StandardVectors also uses these same 16 bytes as its plaintext
// block.
const Bytes kStdKey = from_hex("0123456789abcdeffedcba9876543210");

// Runs a whole message through an EVP cipher in random pieces; returns false when the cipher
// refuses (bad padding, bad length).
bool evp_run(const EVP_CIPHER* cipher, bool encrypt, bool padding, const Bytes& key,
             const Bytes& iv, const Bytes& in, Bytes& out, Random& rnd) {
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    // Leaves room for the input plus the one padding block that Final can add on encryption, with
    // spare; decryption never writes more than its input, and the resize below trims the rest.
    out.assign(in.size() + 32, 0);
    int total = 0, n = 0;
    for (std::size_t at = 0; at < in.size();) {
        // Each piece is at least one byte, so the loop always advances, and `take` never runs past
        // the remaining input; random cuts make blocks straddle Update calls.
        const std::size_t take = std::min(in.size() - at, 1 + rnd.below(100));
        if (EVP_CipherUpdate(ctx.get(), out.data() + total, &n, in.data() + at,
                             static_cast<int>(take)) != 1)
            return false;
        // n is what this call produced; the context can hold back a partial block, so total may
        // trail `at` until Final.
        total += n;
        at += take;
    }
    // Final emits the padded last block on encryption or checks and strips padding on decryption;
    // with padding off it fails on a leftover partial block.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + total, &n) != 1) return false;
    out.resize(static_cast<std::size_t>(total + n));
    return true;
}

}  // namespace

TEST(Sm4, StandardVectors) {
    sm::SM4_KEY ks;
    // A return of 0 means the schedule was built.
    ASSERT_EQ(sm::SM4_set_key(kStdKey.data(), 128, &ks), 0);
    // The first four key bytes read big-endian: 01 23 45 67 gives 0x01234567.
    EXPECT_EQ(ks.mk[0], 0x01234567u) << "the schedule starts with the key words as read";

    Bytes block = kStdKey;
    // Same pointer for input and output: encryption in place on one block.
    sm::SM4_encrypt(block.data(), block.data(), &ks);
    EXPECT_EQ(to_hex(block), "681edf34d206965e86b3e94f536e4246");
    sm::SM4_decrypt(block.data(), block.data(), &ks);
    EXPECT_EQ(block, kStdKey);

    // The standard's second example: the same block encrypted 1,000,000 times.
    block = kStdKey;
    // The last argument 1 selects encryption here, as with sm4_ecb_blocks and SM4_cbc_encrypt.
    for (int i = 0; i < 1000000; ++i) sm::SM4_ecb_encrypt(block.data(), block.data(), &ks, 1);
    EXPECT_EQ(to_hex(block), "595298c7c6fd271f0402f804c33d3f66");
}

TEST(Sm4, SetKeyRefusesBadArguments) {
    struct Case {
        const unsigned char* key;
        int bits;
        bool schedule;
        int expected;
    } cases[] = {
        {kStdKey.data(), 128, true, 0},   {nullptr, 128, true, -1},
        {kStdKey.data(), 128, false, -1}, {kStdKey.data(), 192, true, -2},
        {kStdKey.data(), 256, true, -2},  {kStdKey.data(), 0, true, -2},
    };
    for (const Case& c : cases) {
        sm::SM4_KEY ks;
        // The 0xA5 fill makes any write visible; only the first round key is checked below.
        std::memset(&ks, 0xA5, sizeof ks);
        EXPECT_EQ(sm::SM4_set_key(c.key, c.bits, c.schedule ? &ks : nullptr), c.expected)
            << "bits " << c.bits;
        if (c.expected != 0) {
            EXPECT_EQ(ks.rk[0], 0xA5A5A5A5u) << "no schedule may be built";
        }
    }
}

// Raw ECB and CBC over random keys and whole-block lengths against OpenSSL's SM4.
TEST(Sm4, BlockModesMatchOpenSsl) {
    Random rnd(0x5304);
    for (int i = 0; i < 60; ++i) {
        const Bytes key = rnd.bytes(16), iv = rnd.bytes(16);
        // Between 0 and 256 whole blocks, so the empty message is covered too.
        const Bytes plain = rnd.bytes(16 * rnd.below(257));
        sm::SM4_KEY ks;
        ASSERT_EQ(sm::SM4_set_key(key.data(), 128, &ks), 0);

        Bytes expected_ecb, expected_cbc;
        // Unpadded, so OpenSSL's output has exactly the plaintext's length; ECB ignores the IV.
        ASSERT_TRUE(evp_run(::EVP_sm4_ecb(), true, false, key, iv, plain, expected_ecb, rnd));
        ASSERT_TRUE(evp_run(::EVP_sm4_cbc(), true, false, key, iv, plain, expected_cbc, rnd));

        Bytes ecb(plain.size());
        sm::sm4_ecb_blocks(plain.data(), ecb.data(), plain.size() / 16, &ks, 1);
        ASSERT_EQ(ecb, expected_ecb);
        Bytes back(plain.size());
        sm::sm4_ecb_blocks(ecb.data(), back.data(), ecb.size() / 16, &ks, 0);
        ASSERT_EQ(back, plain);

        Bytes cbc(plain.size()), chain = iv;
        // The chain buffer is updated in place and ends holding the last ciphertext block.
        ASSERT_EQ(sm::SM4_cbc_encrypt(plain.data(), cbc.data(), plain.size(), &ks, chain.data(), 1), 0);
        ASSERT_EQ(cbc, expected_cbc);
        if (!plain.empty()) {
            EXPECT_EQ(Bytes(cbc.end() - 16, cbc.end()), chain) << "iv = last block";
        }
        // Reset, because encryption advanced the chain past the original IV.
        chain = iv;
        ASSERT_EQ(sm::SM4_cbc_encrypt(cbc.data(), back.data(), cbc.size(), &ks, chain.data(), 0), 0);
        ASSERT_EQ(back, plain);
    }
}

// Decryption in place gives the plaintext and final IV of decryption into another buffer, and
// consecutive calls chain like one call; a partial block is refused without writing.
TEST(Sm4, CbcInPlaceChainingAndPartialBlocks) {
    Random rnd(3);
    const Bytes key = rnd.bytes(16), iv = rnd.bytes(16);
    sm::SM4_KEY ks;
    ASSERT_EQ(sm::SM4_set_key(key.data(), 128, &ks), 0);
    for (std::size_t blocks : {1u, 3u, 4u, 5u, 9u, 64u}) {
        const Bytes plain = rnd.bytes(16 * blocks);
        Bytes cipher(plain.size()), chain = iv;
        ASSERT_EQ(sm::SM4_cbc_encrypt(plain.data(), cipher.data(), plain.size(), &ks, chain.data(), 1), 0);

        Bytes apart(plain.size()), iv_apart = iv;
        ASSERT_EQ(sm::SM4_cbc_encrypt(cipher.data(), apart.data(), cipher.size(), &ks, iv_apart.data(), 0), 0);
        Bytes inplace = cipher, iv_inplace = iv;
        // In place, each ciphertext block is still needed as the chain for the next block after
        // its own plaintext has overwritten it.
        ASSERT_EQ(sm::SM4_cbc_encrypt(inplace.data(), inplace.data(), inplace.size(), &ks, iv_inplace.data(), 0), 0);
        EXPECT_EQ(apart, plain);
        EXPECT_EQ(inplace, plain);
        // After decryption both paths must leave the last ciphertext block as the IV.
        EXPECT_EQ(iv_inplace, iv_apart);

        // Encryption in place, split into two calls.
        Bytes split = plain, iv_split = iv;
        // For 1 block first is 0, so the first call is empty and must leave the IV alone; for 5
        // blocks it is 32 bytes, then 48.
        const std::size_t first = 16 * (blocks / 2);
        ASSERT_EQ(sm::SM4_cbc_encrypt(split.data(), split.data(), first, &ks, iv_split.data(), 1), 0);
        ASSERT_EQ(sm::SM4_cbc_encrypt(split.data() + first, split.data() + first, split.size() - first,
                                      &ks, iv_split.data(), 1), 0);
        EXPECT_EQ(split, cipher);
        EXPECT_EQ(iv_split, chain);
    }
    // Twenty bytes is one block plus four: refused with -1, nothing written, chain unchanged.
    Bytes in(20, 1), out(20, 0), chain = iv;
    EXPECT_EQ(sm::SM4_cbc_encrypt(in.data(), out.data(), in.size(), &ks, chain.data(), 1), -1);
    EXPECT_EQ(out, Bytes(20, 0));
    EXPECT_EQ(chain, iv);
}

// Our EVP records against OpenSSL's SM4, padded and unpadded, on random lengths and keys.
TEST(Sm4, EvpRecordsMatchOpenSsl) {
    struct Mode {
        const EVP_CIPHER* ours;
        const EVP_CIPHER* openssl;
        int flag;
    } modes[] = {{sm::EVP_sm4_ecb(), ::EVP_sm4_ecb(), EVP_CIPH_ECB_MODE},
                 {sm::EVP_sm4_cbc(), ::EVP_sm4_cbc(), EVP_CIPH_CBC_MODE}};
    Random rnd(0x5e4);
    for (const Mode& m : modes) {
        ASSERT_NE(m.ours, nullptr);
        EXPECT_EQ(EVP_CIPHER_get_mode(m.ours), m.flag);
        EXPECT_EQ(EVP_CIPHER_get_block_size(m.ours), 16);
        EXPECT_EQ(EVP_CIPHER_get_key_length(m.ours), 16);
        EXPECT_EQ(EVP_CIPHER_get_iv_length(m.ours), 16) << "16 also for ECB";
        for (int i = 0; i < 80; ++i) {
            // Padded runs take any length from 0 to 4096; unpadded runs need whole blocks.
            const bool padding = i % 2 == 0;
            const Bytes key = rnd.bytes(16), iv = rnd.bytes(16);
            const Bytes plain = rnd.bytes(padding ? rnd.below(4097) : 16 * rnd.below(257));
            Bytes ours, theirs, back;
            ASSERT_TRUE(evp_run(m.ours, true, padding, key, iv, plain, ours, rnd));
            ASSERT_TRUE(evp_run(m.openssl, true, padding, key, iv, plain, theirs, rnd));
            ASSERT_EQ(ours, theirs) << "length " << plain.size() << " padding " << padding;
            // Our record decrypts OpenSSL's ciphertext, so agreement is checked in both
            // directions.
            ASSERT_TRUE(evp_run(m.ours, false, padding, key, iv, theirs, back, rnd));
            ASSERT_EQ(back, plain);
        }
    }
}

TEST(Sm4, EvpRecordsRefuseBadPaddingLengthsAndKeyLengths) {
    Random rnd(99);
    // 45 bytes is two blocks plus 13, padded to 48.
    const Bytes key = rnd.bytes(16), iv = rnd.bytes(16), plain = rnd.bytes(45);
    for (const EVP_CIPHER* ours : {sm::EVP_sm4_ecb(), sm::EVP_sm4_cbc()}) {
        Bytes cipher, out;
        ASSERT_TRUE(evp_run(ours, true, true, key, iv, plain, cipher, rnd));
        Bytes bad = cipher;
        bad.back() ^= 0x5A;  // the last block now decrypts to garbage padding
        EXPECT_FALSE(evp_run(ours, false, true, key, iv, bad, out, rnd));
        Bytes bad_other;
        // Dropping one byte leaves 47, not whole blocks, so decryption must fail.
        EXPECT_FALSE(evp_run(ours, false, true, key, iv,
                             Bytes(cipher.begin(), cipher.end() - 1), bad_other, rnd))
            << "a ciphertext that is not whole blocks";
        // Unpadded 45 bytes leaves a partial block that Final refuses.
        EXPECT_FALSE(evp_run(ours, true, false, key, iv, plain, out, rnd))
            << "no padding and a partial block";

        Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
        // Null key and IV only select the cipher, so the key length can still be changed or
        // refused.
        ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), ours, nullptr, nullptr, nullptr), 1);
        EXPECT_NE(EVP_CIPHER_CTX_set_key_length(ctx.get(), 32), 1) << "SM4 keys are 16 bytes";
    }

    // A direct EVP_Cipher call with a partial block is refused by the CBC record.
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), sm::EVP_sm4_cbc(), nullptr, key.data(), iv.data()), 1);
    unsigned char out[32];
    // EVP_Cipher skips the EVP buffering, so the record's own handler sees the 20-byte partial
    // block.
    EXPECT_LE(EVP_Cipher(ctx.get(), out, plain.data(), 20), 0);
}
