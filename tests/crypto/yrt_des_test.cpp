// Bit-per-byte DES and two-key triple DES against OpenSSL's DES.
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/des.h>

#include "TestPki.h"
#include "YRTDes.h"

using namespace TestPki;

namespace {

// Runs one OpenSSL DES ECB block as the reference. `enc` is DES_ENCRYPT or DES_DECRYPT, `key`
// needs at least 8 bytes, and `in` must hold exactly 8 bytes to fit the block.
Bytes OpensslDes(const Bytes& key, const Bytes& in, int enc) {
    DES_key_schedule ks;
    DES_cblock k;
    std::copy(key.begin(), key.begin() + 8, k);
    // The unchecked setter accepts any key, so random keys with wrong parity or weak values are
    // not rejected.
    DES_set_key_unchecked(&k, &ks);
    DES_cblock block, out;
    std::copy(in.begin(), in.end(), block);
    DES_ecb_encrypt(&block, &out, &ks, enc);
    return Bytes(out, out + 8);
}

// Two-key triple DES (K1, K2, K1) as OpenSSL's EDE.
Bytes OpensslDes2(const Bytes& key, const Bytes& in, int enc) {
    // Bytes 0..7 of `key` form K1 and bytes 8..15 form K2, so `key` needs at least 16 bytes.
    DES_key_schedule k1, k2;
    DES_cblock a, b;
    std::copy(key.begin(), key.begin() + 8, a);
    std::copy(key.begin() + 8, key.begin() + 16, b);
    DES_set_key_unchecked(&a, &k1);
    DES_set_key_unchecked(&b, &k2);
    DES_cblock block, out;
    std::copy(in.begin(), in.end(), block);
    // Passing k1 again as the third schedule gives the K1-K2-K1 order that the two-key triple DES
    // calls are compared with.
    DES_ecb3_encrypt(&block, &out, &k1, &k2, &k1, enc);
    return Bytes(out, out + 8);
}

using BlockOp = void (*)(const unsigned char*, unsigned char*, const unsigned char*);

// Adapts the four static CYRTDes block calls, which take input, output and key in that order, to
// vectors. `in` and `key` must be long enough for the call, and the output is always 8 bytes.
Bytes Block(BlockOp op, const Bytes& key, const Bytes& in) {
    Bytes out(8);
    op(in.data(), out.data(), key.data());
    return out;
}

}  // namespace

TEST(YrtDes, KnownAnswer) {
    const Bytes key = FromHex("133457799BBCDFF1");
    const Bytes plain = FromHex("0123456789ABCDEF");
    const Bytes cipher = FromHex("85E813540F0AB405");
    EXPECT_EQ(Block(CYRTDes::DES_DEA, key, plain), cipher);
    EXPECT_EQ(Block(CYRTDes::DES_UDEA, key, cipher), plain);
    // Parity bits play no part.
    Bytes noParity = key;
    // XOR with 1 flips only the lowest bit of each key byte, which is the parity bit, so the
    // cipher must not change.
    for (unsigned char& b : noParity) b ^= 1;
    EXPECT_EQ(Block(CYRTDes::DES_DEA, noParity, plain), cipher);
}

TEST(YrtDes, AgreesWithOpensslOnRandomKeysAndBlocks) {
    for (int i = 0; i < 200; ++i) {
        // The 16-byte key serves all four calls. The single DES results can only match OpensslDes,
        // which reads bytes 0..7, if DES_DEA and DES_UDEA use just those first eight bytes.
        const Bytes key = RandomBytes(16);
        const Bytes block = RandomBytes(8);
        EXPECT_EQ(Block(CYRTDes::DES_DEA, key, block), OpensslDes(key, block, DES_ENCRYPT));
        EXPECT_EQ(Block(CYRTDes::DES_UDEA, key, block), OpensslDes(key, block, DES_DECRYPT));
        EXPECT_EQ(Block(CYRTDes::DES_3DEA, key, block), OpensslDes2(key, block, DES_ENCRYPT));
        EXPECT_EQ(Block(CYRTDes::DES_3UDEA, key, block), OpensslDes2(key, block, DES_DECRYPT));
    }
}

TEST(YrtDes, TripleDesWithEqualHalvesIsSingleDes) {
    const Bytes half = RandomBytes(8);
    Bytes key = half;
    // Builds K1 == K2. With K1-K2-K1, encrypting, decrypting and encrypting again under one key
    // collapses to a single encryption, and decryption collapses the same way.
    key.insert(key.end(), half.begin(), half.end());
    const Bytes block = RandomBytes(8);
    EXPECT_EQ(Block(CYRTDes::DES_3UDEA, key, block), Block(CYRTDes::DES_UDEA, half, block));
    EXPECT_EQ(Block(CYRTDes::DES_3DEA, key, block), Block(CYRTDes::DES_DEA, half, block));
}

TEST(YrtDes, InPlaceAndRoundTrip) {
    const Bytes key = RandomBytes(16);
    const Bytes plain = RandomBytes(8);
    Bytes block = plain;
    // Input and output are the same buffer here, so the result must be right even when the call
    // overwrites its input.
    CYRTDes::DES_3DEA(block.data(), block.data(), key.data());
    EXPECT_EQ(block, OpensslDes2(key, plain, DES_ENCRYPT));
    CYRTDes::DES_3UDEA(block.data(), block.data(), key.data());
    EXPECT_EQ(block, plain);
    // Single DES with the 16-byte key uses only its first half. Encrypting and then decrypting
    // must restore the plaintext.
    CYRTDes::DES_DEA(block.data(), block.data(), key.data());
    CYRTDes::DES_UDEA(block.data(), block.data(), key.data());
    EXPECT_EQ(block, plain);
}

TEST(YrtDes, ScheduleObjectEncryptsAndDecrypts) {
    const Bytes key = RandomBytes(8);
    CYRTDes enc, dec;
    // The second argument selects the direction: 0 builds an encrypting schedule and 1 a
    // decrypting one. Both calls are expected to return 1.
    EXPECT_EQ(enc.DES_SetKey(0, 0, key.data()), 1);
    EXPECT_EQ(dec.DES_SetKey(0, 1, key.data()), 1);
    for (int i = 0; i < 20; ++i) {
        const Bytes block = RandomBytes(8);
        Bytes out(8), back(8);
        enc.DES_DES(block.data(), out.data());
        dec.DES_DES(out.data(), back.data());
        EXPECT_EQ(out, OpensslDes(key, block, DES_ENCRYPT));
        EXPECT_EQ(back, block);
    }
}

TEST(YrtDes, PackAndUnpack) {
    const Bytes bytes = FromHex("8001FF00A55A7E81");
    unsigned char bits[64];
    // Each byte is spread over eight entries, most significant bit first. 0x80 gives bits[0] = 1
    // and bits[7] = 0, and 0x01 as the second byte gives bits[15] = 1.
    CYRTDes::Unpack8(bytes.data(), bits);
    EXPECT_EQ(bits[0], 1);
    EXPECT_EQ(bits[7], 0);
    EXPECT_EQ(bits[15], 1);
    for (unsigned char b : bits) EXPECT_LE(b, 1);
    Bytes back(8);
    CYRTDes::Pack8(back.data(), bits);
    EXPECT_EQ(back, bytes);
}

// Every operation has its own schedule: threads with different keys never disturb each other.
TEST(YrtDes, ThreadsWithDifferentKeysDoNotInterfere) {
    constexpr int kThreads = 8;
    std::vector<Bytes> keys, blocks, expected;
    for (int t = 0; t < kThreads; ++t) {
        keys.push_back(RandomBytes(16));
        blocks.push_back(RandomBytes(8));
        // The expected results come from OpenSSL before any thread starts, so the threads only
        // read them.
        expected.push_back(OpensslDes2(keys[t], blocks[t], DES_DECRYPT));
    }
    // Each thread counts mismatches only in its own element, so no two threads write the same
    // counter.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // 300 repetitions per thread give concurrent calls a chance to overlap. Each thread
            // uses its own key, and any sharing of schedule state between them would show up as
            // wrong results.
            for (int i = 0; i < 300; ++i)
                if (Block(CYRTDes::DES_3UDEA, keys[t], blocks[t]) != expected[t]) ++wrong[t];
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << t;
}
