// Symmetric ciphers by OSSL_KEYTYPE and the ALG_Encrypt/ALG_Decrypt word, against OpenSSL's own
// ciphers (the legacy ones from a library context of the test's own).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "CipherContext.h"
#include "KavroAlg.h"
#include "KavroOssl.h"
#include "TestPki.h"

using TestPki::Bytes;
using TestPki::RandomBytes;

namespace {

// Each row pairs a key type, as passed to the Ossl_* calls and ALG_Encrypt, with the OpenSSL
// cipher name that Reference fetches. keyLen is the key size generated for the row. block is the
// unit that a length must fill when padding is off: 8 for CBC and ECB, and 1 for the OFB, CFB and
// RC4 rows, which take any length.
struct CipherCase {
    int id;
    const char* name;
    size_t keyLen;
    size_t block;
};

// The ids run from 1 to 17 in row order. BytesToKeyAndRandomBytes picks rows 0, 8 and 12 by
// position, so reordering this table changes which ciphers that test covers.
const std::vector<CipherCase>& AllCiphers() {
    static const std::vector<CipherCase> cases = {
        {1, "DES-CBC", 8, 8},       {2, "DES-ECB", 8, 8},       {3, "DES-OFB", 8, 1},
        {4, "DES-CFB", 8, 1},       {5, "DES-EDE-CBC", 16, 8},  {6, "DES-EDE-ECB", 16, 8},
        {7, "DES-EDE-OFB", 16, 1},  {8, "DES-EDE-CFB", 16, 1},  {9, "DES-EDE3-CBC", 24, 8},
        {10, "DES-EDE3-ECB", 24, 8}, {11, "DES-EDE3-OFB", 24, 1}, {12, "DES-EDE3-CFB", 24, 1},
        {13, "RC2-CBC", 16, 8},     {14, "RC2-ECB", 16, 8},     {15, "RC2-OFB", 16, 1},
        {16, "RC2-CFB", 16, 1},     {17, "RC4", 16, 1}};
    return cases;
}

// The test's own library context with the legacy provider: the reference ciphers.
OSSL_LIB_CTX* ReferenceLibCtx() {
    // The lambda runs once because ctx is a function-local static. The context is never freed, so
    // it lives for the whole test process. It is kept apart from the process-wide default context
    // so that LegacyCiphersLeaveTheProcessProvidersAlone can check that the default context never
    // gains the legacy provider.
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "default");
        OSSL_PROVIDER_load(c, "legacy");
        return c;
    }();
    return ctx;
}

struct Outcome {
    bool ok = false;
    Bytes data;
    // Two failed outcomes are equal whatever bytes they hold. Data is compared only when both
    // sides succeeded, so a failure on both sides counts as agreement.
    bool operator==(const Outcome& o) const { return ok == o.ok && (!ok || data == o.data); }
};

// Lets gtest print an Outcome when an EXPECT_EQ fails: either the output bytes as hex or the word
// failed.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << (o.ok ? "ok " + TestPki::ToHex(o.data) : std::string("failed"));
}

// Reference: OpenSSL's cipher, optionally with a key length and RC2 key bits set.
Outcome Reference(const char* name, bool enc, const Bytes& key, const Bytes& iv, bool padding,
                  const Bytes& in, int keyLen = 0, int rc2Bits = 0) {
    Outcome r;
    RnbCrypto::EvpCipherPtr cipher(EVP_CIPHER_fetch(ReferenceLibCtx(), name, nullptr));
    RnbCrypto::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // The cipher is set with no key or IV first. This lets a key length or RC2 effective bits be
    // changed before the key is loaded; loading the key here would fix it at the cipher's default
    // length.
    if (!cipher || EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, nullptr, nullptr, enc) != 1)
        return r;
    // Return values are not checked. A setting that OpenSSL refuses shows up only as a mismatch
    // with Ours.
    if (keyLen != 0) EVP_CIPHER_CTX_set_key_length(ctx.get(), keyLen);
    if (rc2Bits != 0) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr);
    // A null cipher keeps the cipher and length chosen above and only loads the key and IV. The IV
    // is read only by modes that use one.
    EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), enc);
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    // Thirty-two spare bytes cover the single padding block that Final may add: 8 bytes for DES
    // and RC2, 16 for AES.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
        return r;
    // Final fails when padding is off and the input is not a whole number of blocks, or when
    // decryption finds bad padding. The bytes produced by Update are still kept in data.
    r.ok = EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) == 1;
    out.resize(static_cast<size_t>(n + m));
    r.data = out;
    return r;
}

// Ours: init, updates in pieces, final.
Outcome Ours(int id, bool enc, const Bytes& key, const Bytes& iv, bool padding, const Bytes& in,
             int keyLen = 0, int rc2Bits = 0) {
    Outcome r;
    void* ctx = nullptr;
    // Both init calls take the padding switch as 1 or 0. ctx is filled in even when init fails, as
    // BadInputGivesClearFailures shows.
    const int init = enc ? Ossl_EncryptInitEx(&ctx, id, key.data(), iv.data(), padding ? 1 : 0)
                         : Ossl_DecryptInitEx(&ctx, id, key.data(), iv.data(), padding ? 1 : 0);
    EXPECT_NE(ctx, nullptr);
    // A failed init still hands out a context. A final with null output frees it.
    if (init != 1) {
        Ossl_EncryptFinal(ctx, nullptr, nullptr);
        return r;
    }
    // keyLen is nonzero only in Rc2AndRc4KeyLengthsAndEffectiveBits. The length and effective bits
    // are set after init and before any update, and the same call serves RC4 contexts.
    if (keyLen != 0) {
        EXPECT_EQ(Ossl_RC2_SetKey(ctx, static_cast<unsigned>(keyLen), key.data(),
                                  static_cast<unsigned>(rc2Bits)),
                  1);
    }
    Bytes out(in.size() + 64);
    size_t written = 0, off = 0;
    // The input goes in as pieces of 3, then 13, then the rest, so partial blocks are carried
    // across update calls. For example, 100 bytes go as 3, 13 and 84. One byte goes as 1, 0 and 0,
    // and an empty input as three empty updates.
    for (size_t piece : {size_t(3), size_t(13), in.size()}) {
        // Clamping to the bytes left keeps off within the input. Once it is used up, the later
        // pieces have length 0.
        const size_t n = std::min(piece, in.size() - off);
        int outLen = 0;
        const int rc = enc ? Ossl_EncryptUpdate(ctx, out.data() + written, &outLen, in.data() + off,
                                                static_cast<unsigned>(n))
                           : Ossl_DecryptUpdate(ctx, out.data() + written, &outLen, in.data() + off,
                                                static_cast<unsigned>(n));
        EXPECT_EQ(rc, 1);
        written += static_cast<size_t>(outLen);
        off += n;
    }
    // last goes in as the room left for the final's output and comes back as the bytes written.
    // DecryptFinalHonoursTheRoomGiven shows that the decrypt final checks this room.
    int last = 64;
    r.ok = (enc ? Ossl_EncryptFinal(ctx, out.data() + written, &last)
                : Ossl_DecryptFinal(ctx, out.data() + written, &last)) == 1;
    // The output is trimmed even when the final failed, so the Outcome keeps whatever the updates
    // produced.
    out.resize(written + static_cast<size_t>(last));
    r.data = out;
    return r;
}

}  // namespace

TEST(Ciphers, EveryIdMatchesOpenSslBothWaysWithAndWithoutPadding) {
    for (const CipherCase& c : AllCiphers()) {
        const Bytes key = RandomBytes(c.keyLen);
        // Sixteen bytes of IV are enough for every cipher in the table.
        const Bytes iv = RandomBytes(16);
        // The lengths sit on both sides of the 8-byte block (7, 8, 9), include the empty input,
        // and include long inputs that cross many blocks.
        for (size_t len : {0, 1, 7, 8, 9, 16, 100, 1024}) {
            const Bytes plain = RandomBytes(len);
            for (bool padding : {true, false}) {
                const Outcome expected = Reference(c.name, true, key, iv, padding, plain);
                const Outcome got = Ours(c.id, true, key, iv, padding, plain);
                EXPECT_EQ(got, expected) << c.name << " len " << len << " padding " << padding;
                // The reference may fail only when padding is off and the length is not whole
                // blocks, for example DES-CBC at 7 bytes. The OFB, CFB and RC4 rows have block 1,
                // where len % 1 is 0, so they must never fail.
                if (!expected.ok) {
                    EXPECT_TRUE(padding == false && len % c.block != 0) << c.name;
                    continue;
                }
                // Our decryption is run on OpenSSL's ciphertext with the same padding setting.
                // This checks it against the reference encryption rather than only against our
                // own.
                const Outcome back = Ours(c.id, false, key, iv, padding, expected.data);
                ASSERT_TRUE(back.ok) << c.name << " len " << len;
                EXPECT_EQ(back.data, plain) << c.name << " len " << len;
            }
        }
    }
}

TEST(Ciphers, LegacyCiphersLeaveTheProcessProvidersAlone) {
    const Bytes key(8, 0x11), data(8, 0x22);
    // A legacy cipher is run through our code first. The checks that follow then show it left the
    // process-wide (nullptr) context without the legacy provider, so DES-ECB cannot be fetched
    // there.
    EXPECT_EQ(Ours(OSSL_KEY_DES_ECB, true, key, {}, false, data).ok, true);
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
    EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    EXPECT_EQ(des, nullptr) << "the default library context must not gain the legacy provider";
    EVP_CIPHER_free(des);
}

TEST(Ciphers, BadInputGivesClearFailures) {
    const Bytes key(24, 0x33), iv(16, 0);
    // Unknown ids: init fails but hands out a context that a final without output frees.
    for (int id : {0, 18, 22, 23, 25, 26, -1}) {
        void* ctx = nullptr;
        EXPECT_EQ(Ossl_EncryptInitEx(&ctx, id, key.data(), iv.data(), 1), 0) << id;
        ASSERT_NE(ctx, nullptr);
        int n = 0;
        unsigned char out[16];
        EXPECT_EQ(Ossl_EncryptUpdate(ctx, out, &n, key.data(), 8), 0);
        EXPECT_EQ(Ossl_EncryptFinal(ctx, nullptr, nullptr), 1);
    }
    // Bad padding on decryption.
    const Bytes cipherText = Reference("DES-EDE3-CBC", true, key, iv, false, Bytes(16, 0x09)).data;
    EXPECT_FALSE(Ours(OSSL_KEY_DES3_CBC, false, key, iv, true, cipherText).ok);
    // A length that is not a whole number of blocks without padding.
    EXPECT_FALSE(Ours(OSSL_KEY_DES3_CBC, true, key, iv, false, Bytes(15, 1)).ok);
    // No key, no context.
    void* ctx = nullptr;
    // With a null key init fails but still hands out a context, which the final frees with result
    // 1.
    EXPECT_EQ(Ossl_EncryptInitEx(&ctx, OSSL_KEY_DES3_CBC, nullptr, iv.data(), 1), 0);
    EXPECT_EQ(Ossl_EncryptFinal(ctx, nullptr, nullptr), 1);
    // With no place to store a context, init returns 0. A final or SetPadding on a null context
    // returns 0.
    EXPECT_EQ(Ossl_EncryptInitEx(nullptr, OSSL_KEY_DES3_CBC, key.data(), iv.data(), 1), 0);
    EXPECT_EQ(Ossl_EncryptFinal(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Ossl_Cipher_SetPadding(nullptr, 1), 0);
}

TEST(Ciphers, DecryptFinalHonoursTheRoomGiven) {
    const Bytes key(16, 0x44), iv(16, 0);
    // Five plain bytes padded to one 8-byte block give three pad bytes.
    const Bytes cipherText = Reference("DES-EDE-CBC", true, key, iv, true, Bytes(5, 0x66)).data;
    ASSERT_EQ(cipherText.size(), 8u);
    struct Case {
        int room;
        int result;
        int length;
    } cases[] = {{0, 1, 0}, {4, 0, 4}, {5, 1, 5}, {8, 1, 5}};
    for (const Case& c : cases) {
        void* ctx = nullptr;
        ASSERT_EQ(Ossl_DecryptInitEx(&ctx, OSSL_KEY_DES2_CBC, key.data(), iv.data(), 1), 1);
        unsigned char out[16];
        int n = 0;
        ASSERT_EQ(Ossl_DecryptUpdate(ctx, out, &n, cipherText.data(), 8), 1);
        // With padding on, update keeps back the last block because only the final can tell it is
        // the last one and strip its padding.
        EXPECT_EQ(n, 0) << "the padded block waits for the final";
        int room = c.room;
        EXPECT_EQ(Ossl_DecryptFinal(ctx, out, &room), c.result) << c.room;
        EXPECT_EQ(room, c.length) << c.room;
        // Output is compared only when the final succeeded with some room. The room-0 row has
        // nothing to compare.
        if (c.result == 1 && c.room > 0) {
            EXPECT_EQ(Bytes(out, out + 5), Bytes(5, 0x66));
        }
    }
}

TEST(Ciphers, InitWithoutExIsPaddingOffAndSetPaddingSwitchesIt) {
    const Bytes key(16, 0x55), iv(16, 0), plain(16, 0x77);
    void* ctx = nullptr;
    // The non-Ex init leaves padding off, so 16 plain bytes encrypt to exactly 16 with no extra
    // pad block.
    ASSERT_EQ(Ossl_EncryptInit(&ctx, OSSL_KEY_DES2_CBC, key.data(), iv.data()), 1);
    Bytes out(64);
    int n = 0, m = 0;
    ASSERT_EQ(Ossl_EncryptUpdate(ctx, out.data(), &n, plain.data(), 16), 1);
    ASSERT_EQ(Ossl_EncryptFinal(ctx, out.data() + n, &m), 1);
    EXPECT_EQ(n + m, 16);

    // The decrypt init starts with padding off as well. SetPadding(1) turns it on so the 24-byte
    // reference ciphertext, 16 bytes plus a full pad block, strips back to 16.
    ASSERT_EQ(Ossl_DecryptInit(&ctx, OSSL_KEY_DES2_CBC, key.data(), iv.data()), 1);
    ASSERT_EQ(Ossl_Cipher_SetPadding(ctx, 1), 1);
    Bytes padded = Reference("DES-EDE-CBC", true, key, iv, true, plain).data;
    ASSERT_EQ(Ossl_DecryptUpdate(ctx, out.data(), &n, padded.data(), 24), 1);
    // m is the room for the final's output. The final may write up to 16 bytes past n.
    m = 16;
    ASSERT_EQ(Ossl_DecryptFinal(ctx, out.data() + n, &m), 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n + m), plain);
}

TEST(Ciphers, Rc2AndRc4KeyLengthsAndEffectiveBits) {
    struct Case {
        int id;
        const char* name;
        int keyLen;
        int bits;
    } cases[] = {{OSSL_KEY_RC2_CBC, "RC2-CBC", 5, 40},  {OSSL_KEY_RC2_ECB, "RC2-ECB", 16, 128},
                 {OSSL_KEY_RC2_CBC, "RC2-CBC", 8, 64},  {OSSL_KEY_RC2_ECB, "RC2-ECB", 16, 40},
                 {OSSL_KEY_RC4, "RC4", 5, 40},          {OSSL_KEY_RC4, "RC4", 32, 256}};
    for (const Case& c : cases) {
        // The key buffer is never shorter than 16 bytes, though only the first keyLen bytes are
        // the key. The 16/40 RC2 row shows that effective bits may be fewer than the key's bits.
        const Bytes key = RandomBytes(static_cast<size_t>(c.keyLen) < 16 ? 16 : c.keyLen);
        const Bytes iv = RandomBytes(8), plain = RandomBytes(40);
        // The reference gets no effective bits for RC4, which has no such control. Ours still
        // passes c.bits, which Ossl_RC2_SetKey takes alongside the length.
        const Outcome expected = Reference(c.name, true, key, iv, true, plain, c.keyLen,
                                           c.id == OSSL_KEY_RC4 ? 0 : c.bits);
        ASSERT_TRUE(expected.ok) << c.name;
        EXPECT_EQ(Ours(c.id, true, key, iv, true, plain, c.keyLen, c.bits), expected)
            << c.name << " " << c.keyLen << "/" << c.bits;
    }
    // Not an RC2 or RC4 context, or no key: refused.
    void* ctx = nullptr;
    const Bytes key(16, 1);
    // An ECB context for two-key triple DES, which needs no IV.
    ASSERT_EQ(Ossl_EncryptInitEx(&ctx, OSSL_KEY_DES2_ECB, key.data(), nullptr, 1), 1);
    // SetKey refuses a context that is neither RC2 nor RC4. The next line shows it also refuses a
    // null key.
    EXPECT_EQ(Ossl_RC2_SetKey(ctx, 5, key.data(), 40), 0);
    EXPECT_EQ(Ossl_RC2_SetKey(ctx, 16, nullptr, 128), 0);
    Ossl_EncryptFinal(ctx, nullptr, nullptr);
}

TEST(Ciphers, BytesToKeyAndRandomBytes) {
    const Bytes data = TestPki::Str("passphrase");
    for (const CipherCase& c : {AllCiphers()[0], AllCiphers()[8], AllCiphers()[12]}) {
        // Thirty-two bytes of key and 16 of IV exceed what any of the three picked ciphers needs.
        Bytes key(32), iv(16), refKey(32), refIv(16);
        const int n = Ossl_BytesToKey(c.id, data.data(), static_cast<int>(data.size()), key.data(),
                                      iv.data());
        RnbCrypto::EvpCipherPtr cipher(EVP_CIPHER_fetch(ReferenceLibCtx(), c.name, nullptr));
        // The reference derivation uses MD5, no salt and one iteration. Ours must give the same
        // key and IV and return the key length: 8 for DES-CBC, 24 for DES-EDE3-CBC and 16 for
        // RC2-CBC.
        const int m = EVP_BytesToKey(cipher.get(), EVP_md5(), nullptr, data.data(),
                                     static_cast<int>(data.size()), 1, refKey.data(),
                                     refIv.data());
        EXPECT_EQ(n, static_cast<int>(c.keyLen)) << c.name;
        EXPECT_EQ(n, m);
        EXPECT_EQ(key, refKey) << c.name;
        EXPECT_EQ(iv, refIv) << c.name;
    }
    Bytes key(32);
    // An id outside the table (99) gives 0.
    EXPECT_EQ(Ossl_BytesToKey(99, data.data(), 10, key.data(), nullptr), 0);

    Bytes a(32, 0), b(32, 0);
    const Bytes seed = TestPki::Str("seed");
    // With a seed and without one, 32 bytes are filled. The two results must differ from each
    // other and from all zeros.
    EXPECT_EQ(Ossl_GetBytes(seed.data(), 4, a.data(), 32), 1);
    EXPECT_EQ(Ossl_GetBytes(nullptr, 0, b.data(), 32), 1);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(32, 0));
    // A null output with length 32, and a zero length, still return 1.
    EXPECT_EQ(Ossl_GetBytes(seed.data(), 4, nullptr, 32), 1);
    EXPECT_EQ(Ossl_GetBytes(nullptr, 0, a.data(), 0), 1);
}

// ---- ALG_Encrypt / ALG_Decrypt --------------------------------------------------------------

namespace {

// Encrypts or decrypts in place over len bytes of data. The result is the output length, or -1 on
// refusal. The 24-byte key is long enough for the three-key and AES-128 cases.
int AlgRun(bool enc, Bytes& data, size_t len, const Bytes& key, unsigned int alg) {
    return enc ? ALG_Encrypt(data.data(), static_cast<int>(len), key.data(), alg)
               : ALG_Decrypt(data.data(), static_cast<int>(len), key.data(), alg);
}

}  // namespace

// The top bit 0x80000000 turns padding off, as ALG_NO_PADDING does: id 6 turns 8 bytes into 16
// with padding and 8 without, and refuses 7 bytes without. 0x7FFF0006 gives the same 16 as 6, so
// bits 16 to 30 change nothing. The ids 0, 18, 24, 25 and 26 are refused with -1.
TEST(AlgCipher, LengthsAndResultsOfTheAlgorithmWord) {
    const Bytes key = RandomBytes(24);
    struct Case {
        const char* what;
        unsigned int alg;
        size_t len;
        int result;
    } cases[] = {
        {"2-key 3DES ECB, padding adds a block", 6, 8, 16},
        {"2-key 3DES ECB, no padding", 0x80000006u, 8, 8},
        {"no padding over 7 bytes", 0x80000006u, 7, -1},
        {"bits 16-30 are ignored", 0x7FFF0006u, 8, 16},
        {"AES-128-CBC pads a whole block", ALG_AES128_CBC, 16, 32},
        {"AES-128-ECB without padding", ALG_AES128_ECB | ALG_NO_PADDING, 32, 32},
        {"AES without padding, partial block", ALG_AES128_CBC | ALG_NO_PADDING, 20, -1},
        {"RC4 keeps the length", OSSL_KEY_RC4, 13, 13},
        {"RC4 keeps the length without padding", OSSL_KEY_RC4 | ALG_NO_PADDING, 13, 13},
        {"algorithm 0", 0, 8, -1},
        {"algorithm 18", 18, 8, -1},
        {"algorithm 24", 24, 16, -1},
        {"algorithm 25", 25, 16, -1},
        {"algorithm 26", 26, 16, -1},
    };
    for (const Case& c : cases) {
        const Bytes plain = RandomBytes(c.len);
        Bytes data = plain;
        // Sixteen bytes of 0xEE give room for a pad block past len. On a refusal the whole buffer,
        // tail included, must still equal before.
        data.resize(c.len + 16, 0xEE);
        const Bytes before = data;
        EXPECT_EQ(AlgRun(true, data, c.len, key, c.alg), c.result) << c.what;
        if (c.result < 0) {
            EXPECT_EQ(data, before) << c.what << ": data untouched";
            continue;
        }
        // Decrypting the result's length must give back the original len with the padding
        // stripped. For example, 16 goes back to 8 for id 6.
        EXPECT_EQ(AlgRun(false, data, static_cast<size_t>(c.result), key, c.alg),
                  static_cast<int>(c.len))
            << c.what;
        EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<long>(c.len)), plain) << c.what;
    }
}

TEST(AlgCipher, EveryCipherMatchesOpenSslWithAZeroIv) {
    // ALG_Encrypt takes no IV. The reference is given 16 zero bytes as its IV, and the outputs
    // must match.
    const Bytes zeroIv(16, 0);
    for (const CipherCase& c : AllCiphers()) {
        const Bytes key = RandomBytes(c.keyLen);
        for (bool padding : {true, false}) {
            // Forty-eight bytes are whole 8-byte blocks, so padding-off encryption succeeds for
            // every row. With padding on, the block ciphers give 56 and the stream modes 48.
            const Bytes plain = RandomBytes(48);
            const Outcome expected = Reference(c.name, true, key, zeroIv, padding, plain);
            Bytes data = plain;
            // Eighty bytes leave room past 48 for the largest padded result, 56.
            data.resize(64 + 16);
            const int n = ALG_Encrypt(data.data(), 48, key.data(),
                                      static_cast<unsigned>(c.id) | (padding ? 0 : ALG_NO_PADDING));
            ASSERT_TRUE(expected.ok);
            ASSERT_EQ(n, static_cast<int>(expected.data.size())) << c.name;
            EXPECT_EQ(Bytes(data.begin(), data.begin() + n), expected.data) << c.name;
        }
    }
    struct Aes {
        unsigned int alg;
        const char* name;
    } aes[] = {{ALG_AES128_CBC, "AES-128-CBC"}, {ALG_AES128_ECB, "AES-128-ECB"}};
    for (const Aes& a : aes) {
        const Bytes key = RandomBytes(16);
        // The lengths sit around the 16-byte AES block: empty, 1, 15, 16, 17, two blocks and 100.
        for (size_t len : {0, 1, 15, 16, 17, 32, 100}) {
            for (bool padding : {true, false}) {
                const Bytes plain = RandomBytes(len);
                const Outcome expected = Reference(a.name, true, key, zeroIv, padding, plain);
                Bytes data = plain;
                data.resize(len + 16);
                const int n = ALG_Encrypt(data.data(), static_cast<int>(len), key.data(),
                                          a.alg | (padding ? 0 : ALG_NO_PADDING));
                // The reference fails only when padding is off and the length is not a multiple of
                // 16. ALG_Encrypt must then give -1.
                if (!expected.ok) {
                    EXPECT_EQ(n, -1) << a.name << " " << len;
                    continue;
                }
                ASSERT_EQ(n, static_cast<int>(expected.data.size())) << a.name << " " << len;
                EXPECT_EQ(Bytes(data.begin(), data.begin() + n), expected.data);
            }
        }
    }
}

TEST(AlgCipher, AesPaddingChecksOnDecryption) {
    const Bytes key = RandomBytes(16);
    struct Case {
        const char* what;
        unsigned char last;      // the last plain byte
        unsigned char before;    // the byte before it
        int result;
    } cases[] = {{"pad count 1", 0x01, 0x99, 31},
                 {"pad count 2", 0x02, 0x02, 30},
                 {"pad bytes disagree", 0x02, 0x03, -1},
                 {"pad count 0x11", 0x11, 0x11, -1},
                 {"pad count 0 keeps the whole block", 0x00, 0x99, 32}};
    for (const Case& c : cases) {
        Bytes plain = RandomBytes(32);
        plain[31] = c.last;
        plain[30] = c.before;
        for (unsigned int alg : {ALG_AES128_CBC, ALG_AES128_ECB}) {
            Bytes data = plain;
            data.resize(48);
            // Encrypting without padding gives a ciphertext whose decryption ends in the chosen
            // bytes. Decrypting with padding on then runs the check on them.
            ASSERT_EQ(ALG_Encrypt(data.data(), 32, key.data(), alg | ALG_NO_PADDING), 32);
            const Bytes cipherText = data;
            const int n = ALG_Decrypt(data.data(), 32, key.data(), alg);
            EXPECT_EQ(n, c.result) << c.what;
            // On a refusal decryption must leave the ciphertext in the buffer unchanged.
            if (n < 0) {
                EXPECT_EQ(data, cipherText) << c.what << ": data untouched";
            } else {
                EXPECT_EQ(Bytes(data.begin(), data.begin() + n),
                          Bytes(plain.begin(), plain.begin() + n));
            }
        }
    }
}

TEST(AesRecord, MatchesOpenSslOverAnyUpdateSplits) {
    struct Case {
        int algorithm;
        size_t keyLen;
        const char* name;
    } cases[] = {{ALG_AES128_CBC, 16, "AES-128-CBC"}, {ALG_AES128_ECB, 16, "AES-128-ECB"},
                 {ALG_AES128_CBC, 24, "AES-192-CBC"}, {ALG_AES128_ECB, 32, "AES-256-ECB"}};
    for (const Case& c : cases) {
        const Bytes key = RandomBytes(c.keyLen), iv = RandomBytes(16);
        for (size_t len : {0, 5, 16, 31, 32, 48, 77}) {
            const Bytes plain = RandomBytes(len);
            const Outcome expected = Reference(c.name, true, key, iv, true, plain);
            // Pass 1 encrypts the plain text. Pass 0 decrypts the reference ciphertext back, with
            // padding on in both.
            for (int enc : {1, 0}) {
                const Bytes& in = enc == 1 ? plain : expected.data;
                // Each split cuts the input into equal pieces with a shorter last one. For
                // example, 77 bytes at split 16 go as 16, 16, 16, 16 and 13. Split 1 feeds one
                // byte per call.
                for (size_t split : {1, 7, 16, 17, 64}) {
                    RnbCrypto::AesCipherRecord* record = nullptr;
                    ASSERT_EQ(RnbCrypto::Ossl_CipherInit_AES(&record, c.algorithm, key.data(),
                                                             static_cast<int>(c.keyLen), iv.data(),
                                                             16, enc),
                              1);
                    Bytes out(in.size() + 32);
                    size_t written = 0;
                    // An empty input makes no update calls at all. When encrypting, the final
                    // alone then emits one pad block.
                    for (size_t off = 0; off < in.size(); off += split) {
                        const size_t n = std::min(split, in.size() - off);
                        int outLen = 0;
                        ASSERT_EQ(RnbCrypto::Ossl_CipherUpdate_AES(record, out.data() + written,
                                                                   &outLen, in.data() + off,
                                                                   static_cast<int>(n)),
                                  1);
                        written += static_cast<size_t>(outLen);
                    }
                    int last = 0;
                    EXPECT_EQ(RnbCrypto::Ossl_CipherFinal_AES(record, out.data() + written, &last),
                              1)
                        << c.name << " len " << len << " split " << split << " enc " << enc;
                    RnbCrypto::FreeAesRecord(record);
                    out.resize(written + static_cast<size_t>(last));
                    EXPECT_EQ(out, enc == 1 ? expected.data : plain)
                        << c.name << " len " << len << " split " << split << " enc " << enc;
                }
            }
        }
    }
    RnbCrypto::AesCipherRecord* record = nullptr;
    const Bytes key(20, 1);
    // Twenty bytes is not an AES key size, so init refuses it.
    EXPECT_EQ(RnbCrypto::Ossl_CipherInit_AES(&record, ALG_AES128_CBC, key.data(), 20, nullptr, 0,
                                             1),
              0) << "bad key length";
    // Algorithm 5 is not accepted by the AES record init. After both refusals record is still
    // null.
    EXPECT_EQ(RnbCrypto::Ossl_CipherInit_AES(&record, 5, key.data(), 16, nullptr, 0, 1), 0);
    EXPECT_EQ(record, nullptr);
}

TEST(AesRecord, SetPaddingAnswersForTheRecordToo) {
    const Bytes key(16, 9);
    RnbCrypto::AesCipherRecord* record = nullptr;
    ASSERT_EQ(RnbCrypto::Ossl_CipherInit_AES(&record, ALG_AES128_ECB, key.data(), 16, nullptr, 0,
                                             1),
              1);
    // Ossl_Cipher_SetPadding also takes an AES record, not only an Ossl_* context. 0 sets
    // noPadding and 1 clears it.
    EXPECT_EQ(Ossl_Cipher_SetPadding(record, 0), 1);
    EXPECT_TRUE(record->noPadding);
    EXPECT_EQ(Ossl_Cipher_SetPadding(record, 1), 1);
    EXPECT_FALSE(record->noPadding);
    RnbCrypto::FreeAesRecord(record);
}
