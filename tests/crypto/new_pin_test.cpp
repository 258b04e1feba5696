// The two protections of a new PIN handed to key initialisation: the matrix scramble (AES's
// column mixes over GF(2^8)) and the triple-DES decryption with its padding count, whose
// ciphertexts OpenSSL makes.
#include <gtest/gtest.h>

#include "MatrixCrypt.h"
#include "TestPki.h"
#include "YRTDes.h"
#include "pin_blocks.h"

using namespace TestPki;

namespace {

// Wraps a brace list as Bytes so that a four-byte column can be compared whole with EXPECT_EQ.
Bytes Column(std::initializer_list<unsigned char> bytes) { return Bytes(bytes); }

// Each plain byte becomes a four-byte column, so the output is four times the input: one byte
// gives 4 bytes, and the 256-byte table gives 1024. Encrypt must return exactly that count.
Bytes Scramble(const Bytes& key, const Bytes& plain) {
    Bytes out(plain.size() * 4);
    EXPECT_EQ(CMatrixCrypt::Encrypt(key.data(), plain.data(), static_cast<int>(plain.size()),
                                    out.data()),
              static_cast<int>(out.size()));
    return out;
}

}  // namespace

TEST(MatrixCrypt, FieldAndColumnKnownAnswers) {
    EXPECT_EQ(CMatrixCrypt::GMul(0x57, 0x83), 0xC1);  // FIPS-197 4.2
    // 0x13 is 0x01 ^ 0x02 ^ 0x10. The product is therefore 0x57 ^ 0xAE ^ 0x07 = 0xFE, with
    // 0x57·0x02 = 0xAE and 0x57·0x10 = 0x07 after the reductions.
    EXPECT_EQ(CMatrixCrypt::GMul(0x57, 0x13), 0xFE);
    // Both mixes work in place on the same four bytes. The forward mix must give 8E 4D A1 BC, and
    // the inverse must restore DB 13 53 45, so one column pins both directions.
    Bytes c = Column({0xDB, 0x13, 0x53, 0x45});
    CMatrixCrypt::GMix_Column(c.data());
    EXPECT_EQ(c, Column({0x8E, 0x4D, 0xA1, 0xBC}));
    CMatrixCrypt::Inv_Mix_Column(c.data());
    EXPECT_EQ(c, Column({0xDB, 0x13, 0x53, 0x45}));
}

// EncryptByte writes one byte's four-byte column, and DecryptByte reads such a column back to the
// byte.
TEST(MatrixCrypt, ByteKnownAnswersUnderZeroKey) {
    const Bytes zero(8, 0);
    Bytes out(4);
    CMatrixCrypt::EncryptByte(0x00, zero.data(), out.data());
    EXPECT_EQ(out, Column({0, 0, 0, 0}));
    CMatrixCrypt::EncryptByte(0xFF, zero.data(), out.data());
    EXPECT_EQ(out, Column({0x97, 0x2F, 0x41, 0x06}));
    EXPECT_EQ(CMatrixCrypt::DecryptByte(out.data(), zero.data()), 0xFF);
}

TEST(MatrixCrypt, MasksPairKeyBytesFourApart) {
    // Key bytes 0^4 .. 3^7 make the masks: keys with the same XORs scramble alike, and a mask
    // lands on its own column byte before the column mix.
    const Bytes a = FromHex("0102030405060708");
    const Bytes b = FromHex("000000000404040C");  // same pairwise XORs as a
    // Both keys give the masks 04 04 04 0C. For a these are 01^05, 02^06, 03^07 and 04^08; for b
    // they are 00^04 three times and then 00^0C.
    EXPECT_EQ(Scramble(a, Bytes{0x5A}), Scramble(b, Bytes{0x5A}));
    Bytes expected = Column({0x11, 0x00, 0x00, 0x00});
    CMatrixCrypt::Inv_Mix_Column(expected.data());
    // Key bytes 10 and 01 four apart give the mask 11 on the first byte and 00 on the other three.
    // With a zero plain byte only the mask reaches the column, and the scramble returns its
    // inverse column mix.
    EXPECT_EQ(Scramble(FromHex("1000000001000000"), Bytes{0x00}), expected);
}

// All 256 byte values go through Encrypt and back through Decrypt under 20 random keys. Decrypt is
// given the 1024 scrambled bytes and returns the 256 plain bytes.
TEST(MatrixCrypt, EveryByteComesBackUnderRandomKeys) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    for (int round = 0; round < 20; ++round) {
        const Bytes key = RandomBytes(8);
        const Bytes scrambled = Scramble(key, all);
        Bytes back(256);
        ASSERT_EQ(CMatrixCrypt::Decrypt(key.data(), scrambled.data(), 1024, back.data()), 256);
        EXPECT_EQ(back, all);
        // In place, as initialisation unscrambles a PIN.
        Bytes inPlace = scrambled;
        ASSERT_EQ(CMatrixCrypt::Decrypt(key.data(), inPlace.data(), 1024, inPlace.data()), 256);
        // Only the first 256 bytes of the shared 1024-byte buffer hold plain bytes, so only those
        // are compared.
        EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + 256), all);
    }
}

// A length that is not a multiple of four is refused with -1 before any write, which the 0xEE fill
// would show. A length of zero yields zero bytes, and Encrypt refuses a negative length.
TEST(MatrixCrypt, RefusesALengthThatIsNotWholeGroups) {
    const Bytes key(8, 7);
    Bytes in(7, 1), out(4, 0xEE);
    EXPECT_EQ(CMatrixCrypt::Decrypt(key.data(), in.data(), 7, out.data()), -1);
    EXPECT_EQ(out, Bytes(4, 0xEE));
    EXPECT_EQ(CMatrixCrypt::Decrypt(key.data(), in.data(), 0, out.data()), 0);
    EXPECT_EQ(CMatrixCrypt::Encrypt(key.data(), in.data(), -1, out.data()), -1);
}

// Decryption reads only the last plain byte as the padding count and removes that many bytes. For
// example, 02 strips two bytes and leaves six, and 08 on 16 bytes drops the whole second block. In
// the all-padding case the other seven bytes are not 08, yet all eight go. Counts of 0, or above 8
// (as 0x10), get 0xE0110001.
TEST(NewPinDecryption, PaddingCountsFromOpensslCiphertexts) {
    const Bytes key = FromHex("7D1E95C3084AB62FE5309D71C82B4E06");
    struct Case {
        const char* plain;  // hex, padding included
        unsigned int result;
        const char* pin;    // hex of what comes out
    } cases[] = {
        {"3132333435363738" "0808080808080808", 0, "3132333435363738"},
        {"3132333435360202", 0, "313233343536"},
        {"3132333435363701", 0, "31323334353637"},
        {"0102030405060708", 0, ""},                     // all padding
        {"3132333435363700", 0xE0110001, nullptr},       // count 0
        {"3132333435363709", 0xE0110001, nullptr},       // count above a block
        {"31323334353637383132333435363710", 0xE0110001, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        // The ciphertext is triple-DES ECB of the padded plain under the 16-byte key, and it is
        // deciphered in place.
        const Bytes cipher = rnbtest::pinblocks::Des3Ecb(key, FromHex(c.plain));
        Bytes buffer = cipher;  // in place
        // 0xAAAA is a marker: a refused case must leave the length exactly as given.
        unsigned int length = 0xAAAA;
        EXPECT_EQ(CYRTDes::VKMQ_3DesDec(buffer.data(), static_cast<unsigned int>(buffer.size()),
                                        buffer.data(), &length, key.data()),
                  c.result);
        if (c.pin != nullptr) {
            const Bytes pin = FromHex(c.pin);
            EXPECT_EQ(length, pin.size());
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), pin);
        } else {
            // A refusal writes neither the length nor the in-place buffer, which still holds the
            // ciphertext.
            EXPECT_EQ(length, 0xAAAAu);
            EXPECT_EQ(buffer, cipher);  // nothing written
        }
    }
}

// Twelve bytes is not a whole number of 8-byte blocks, and zero bytes is refused with the same
// code. Neither call touches the buffer or the length, so the check comes before any deciphering.
TEST(NewPinDecryption, RefusesPartialBlocksBeforeDeciphering) {
    const Bytes key(16, 0x11);
    Bytes in(12, 0x22);
    unsigned int length = 5;
    EXPECT_EQ(CYRTDes::VKMQ_3DesDec(in.data(), 12, in.data(), &length, key.data()), 0xE0110001u);
    EXPECT_EQ(CYRTDes::VKMQ_3DesDec(in.data(), 0, in.data(), &length, key.data()), 0xE0110001u);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(in, Bytes(12, 0x22));
}
