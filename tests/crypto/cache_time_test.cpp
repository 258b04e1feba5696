// PIN-cache time-out settings read from the installation directory (isolated: the test writes
// the real settings file inside its own mount namespace). Stored values are made and read back
// with OpenSSL's two-key triple DES and Base64 as a second opinion.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "KavroCacheTime.h"
#include "KavroPaths.h"
#include "OsslPtr.h"
#include "TestPki.h"

using namespace TestPki;

namespace {

// 32 hex digits give the 16 bytes that two-key triple DES takes.
const char kKeyHex[] = "00112233445566778899AABBCCDDEEFF";

class CacheTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("RNB_TEST_ISOLATED") == nullptr)
            GTEST_SKIP() << "writes the installation directory: run through ctest";
        // The file is removed before and after each test, so every test starts without settings
        // and leaves none behind.
        std::remove(KavroPaths::kCacheTimeSettingsFile);
    }
    void TearDown() override { std::remove(KavroPaths::kCacheTimeSettingsFile); }

    static void WriteSettings(const std::string& body) {
        // The stream is a temporary, so the file is closed and complete before the next statement
        // reads it.
        std::ofstream(KavroPaths::kCacheTimeSettingsFile, std::ios::binary) << body;
    }
    // What the token library's check sees: caching on/off and the time-out.
    static std::pair<bool, int> Effective() {
        KavroHandlerCacheTime settings;
        // -1 shows up in the pair if the call never sets the time-out.
        int seconds = -1;
        const bool on = settings.GetEffectiveTimeOut(&seconds);
        return {on, seconds};
    }
};

// DES-EDE-ECB with padding under key, then Base64 in one line: a stored time-out made by
// OpenSSL alone.
std::string OpensslStoredValue(const Bytes& plain, const Bytes& key, bool pad = true) {
    RnbCrypto::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    // Padding adds at most one 8-byte DES block, so 16 spare bytes are enough.
    Bytes enc(plain.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), enc.data(), &n, plain.data(),
                                static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), enc.data() + n, &m), 1);
    enc.resize(static_cast<size_t>(n + m));
    // 16 bytes of ciphertext give 4 * 18 / 3 + 1 = 25, which is 24 characters and the NUL.
    // EVP_EncodeBlock adds no line feed, so the value stays on one line.
    std::string b64(4 * (enc.size() + 2) / 3 + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]), enc.data(),
                                    static_cast<int>(enc.size()));
    b64.resize(static_cast<size_t>(len));
    return b64;
}

Bytes OpensslDecrypt(const std::string& b64, const Bytes& key) {
    Bytes enc(b64.size());
    std::string line = b64;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    int n = EVP_DecodeBlock(enc.data(), reinterpret_cast<const unsigned char*>(line.data()),
                            static_cast<int>(line.size()));
    EXPECT_GT(n, 0);
    // EVP_DecodeBlock always returns a multiple of 3. For 16 bytes encoded as 24 characters ending
    // in "==", it reports 18, and the two pops bring n back to 16.
    while (!line.empty() && line.back() == '=') {  // DecodeBlock keeps the padding's zeros
        line.pop_back();
        --n;
    }
    enc.resize(static_cast<size_t>(n));
    RnbCrypto::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    EXPECT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key.data(), nullptr), 1);
    Bytes plain(enc.size() + 16);
    int a = 0, b = 0;
    EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), plain.data(), &a, enc.data(), n), 1);
    // Padding is on by default, so the final call strips it and fails if it is malformed.
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx.get(), plain.data() + a, &b), 1);
    plain.resize(static_cast<size_t>(a + b));
    return plain;
}

}  // namespace

TEST_F(CacheTimeTest, NoFileMeansCachingOnWithTheDefault) {
    KavroHandlerCacheTime settings;
    EXPECT_TRUE(settings.GetCacheSupport());
    EXPECT_EQ(settings.GetCacheTimeOut(), "");
    // With no file, caching is on with 300 seconds.
    EXPECT_EQ(Effective(), std::make_pair(true, 300));
}

// Only "FALSE", "0" and "false" in a [Cache] section turn caching off. "no", an empty time-out,
// another section and an empty file all leave it on.
TEST_F(CacheTimeTest, SupportSwitch) {
    struct Case {
        const char* body;
        bool on;
    } cases[] = {
        {"[Cache]\nCacheSupport=FALSE\n", false}, {"[Cache]\nCacheSupport=0\n", false},
        {"[Cache]\nCacheSupport=false\n", false}, {"[Cache]\nCacheSupport=no\n", true},
        {"[Cache]\nCacheSupport=TRUE\n", true},   {"[Cache]\nCacheSupport=1\n", true},
        {"[Cache]\nCacheTimeOut=\n", true},       {"[Other]\nCacheSupport=0\n", true},
        {"", true},
    };
    for (const Case& c : cases) {
        WriteSettings(c.body);
        KavroHandlerCacheTime settings;
        EXPECT_EQ(settings.GetCacheSupport(), c.on) << c.body;
        // 7 is not the default, so while caching is on it must be overwritten with 300. When
        // caching is off, the value is not checked.
        int seconds = 7;
        EXPECT_EQ(settings.GetEffectiveTimeOut(&seconds), c.on) << c.body;
        if (c.on) {
            EXPECT_EQ(seconds, 300) << c.body;
        }
    }
}

TEST_F(CacheTimeTest, EncodeSaveAndReadBack) {
    for (int seconds : {60, 0, 1, 3600}) {
        // Each round starts without a settings file, so encoding and decoding run without a key
        // setting.
        std::remove(KavroPaths::kCacheTimeSettingsFile);
        {
            KavroHandlerCacheTime writer;
            char text[64];
            unsigned int len = sizeof(text);
            ASSERT_TRUE(writer.EncodeCacheTimeOut(seconds, text, &len));
            ASSERT_EQ(std::strlen(text), len);
            // The encoded text ends in a line feed, but the value read back from the file must
            // contain none (checked below).
            ASSERT_EQ(text[len - 1], '\n');  // the encoder's line break
            ASSERT_TRUE(writer.SetCacheSupport(true));
            ASSERT_TRUE(writer.SetCacheTimeOut(text));
            ASSERT_TRUE(writer.Save());
        }
        KavroHandlerCacheTime reader;
        const std::string stored = reader.GetCacheTimeOut();
        EXPECT_FALSE(stored.empty());
        EXPECT_EQ(stored.find('\n'), std::string::npos);
        // 300 is none of the tested values, so a decode that does nothing fails the check.
        int decoded = 300;
        reader.DecodeCacheTimeOut(stored.data(), static_cast<int>(stored.size()), &decoded);
        EXPECT_EQ(decoded, seconds);
        EXPECT_EQ(Effective(), std::make_pair(true, seconds));
    }
}

TEST_F(CacheTimeTest, KeySettingAgreesWithOpenssl) {
    const Bytes key = FromHex(kKeyHex);
    WriteSettings(std::string("[Cache]\nCacheTimeOutKey=") + kKeyHex + "\n");
    KavroHandlerCacheTime settings;
    char text[64];
    unsigned int len = sizeof(text);
    ASSERT_TRUE(settings.EncodeCacheTimeOut(75, text, &len));
    // The handler's encoding under the key from the file must decrypt with OpenSSL to the digits
    // "75".
    EXPECT_EQ(OpensslDecrypt(text, key), Str("75"));

    // And the other way round: a value stored by OpenSSL under that key.
    const std::string stored = OpensslStoredValue(Str("1800"), key);
    // The time-out starts at 300, so the check shows that decoding actually replaced it.
    int seconds = 300;
    settings.DecodeCacheTimeOut(stored.data(), static_cast<int>(stored.size()), &seconds);
    EXPECT_EQ(seconds, 1800);

    // The installation's default key is another one: the same text does not decode without the
    // setting (or decodes to something else by chance; it never gives 1800 here).
    std::remove(KavroPaths::kCacheTimeSettingsFile);
    KavroHandlerCacheTime defaults;
    seconds = 300;
    defaults.DecodeCacheTimeOut(stored.data(), static_cast<int>(stored.size()), &seconds);
    // Without the key setting, the same stored text must not give 1800.
    EXPECT_NE(seconds, 1800);
}

// The form a deployer makes on the command line, as the README shows it: the openssl
// command's two-key triple DES and Base64, written under the deployment's own key.
TEST_F(CacheTimeTest, CommandLineFormIsRead) {
    // openssl enc encrypts the digits with -K as the raw key. ECB needs no IV, and -a turns the
    // output into Base64 lines.
    const std::string command =
        std::string("printf 1800 | openssl enc -des-ede-ecb -K ") + kKeyHex + " -a";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    // fgets keeps the line feed, which then ends the CacheTimeOut line in the file.
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    // The pipe is closed before the read is checked, so it is always closed. A zero status means
    // the openssl command ran and succeeded.
    ASSERT_EQ(pclose(pipe), 0) << command;
    ASSERT_TRUE(read);
    WriteSettings(std::string("[Cache]\nCacheTimeOutKey=") + kKeyHex + "\nCacheTimeOut=" + line);
    EXPECT_EQ(Effective(), std::make_pair(true, 1800)) << line;
}

// Decoded text is read as a number and kept between 0 and 3600. Negative values and text without
// digits give 0, and values above 3600, even past the int range, give 3600. Reading stops at the
// first non-digit ("120xyz" gives 120), and a leading space or plus sign is accepted.
TEST_F(CacheTimeTest, DecodedValuesAreClamped) {
    const Bytes key = FromHex(kKeyHex);
    struct Case {
        const char* plain;
        int seconds;
    } cases[] = {
        {"-5", 0},        {"-2147483648", 0}, {"3601", 3600},   {"2147483647", 3600},
        {"99999999999999999999", 3600},       {"120xyz", 120},  {"abc", 0},
        {" 42", 42},      {"3600", 3600},     {"+7", 7},
    };
    for (const Case& c : cases) {
        WriteSettings(std::string("[Cache]\nCacheTimeOutKey=") + kKeyHex + "\nCacheTimeOut=" +
                      OpensslStoredValue(Str(c.plain), key) + "\n");
        EXPECT_EQ(Effective(), std::make_pair(true, c.seconds)) << c.plain;
    }
}

TEST_F(CacheTimeTest, UndecodableValuesLeaveTheTimeOut) {
    const Bytes key = FromHex(kKeyHex);
    // A whole block whose last byte is 0: no valid padding.
    const std::string badPadding = OpensslStoredValue(Str(std::string("1234567\0", 8)), key, false);
    // 72 bytes of ciphertext: more than the 64 a stored value may have.
    const std::string tooLong = OpensslStoredValue(Bytes(70, '1'), key);
    // "====" decodes to no bytes, and the other cases fail at Base64, padding or length.
    const std::string cases[] = {"not base64!", "QUJD*", badPadding, tooLong, "===="};
    for (const std::string& stored : cases) {
        WriteSettings(std::string("[Cache]\nCacheTimeOutKey=") + kKeyHex +
                      "\nCacheTimeOut=" + stored + "\n");
        // A value that cannot be decoded leaves the effective time-out at 300.
        EXPECT_EQ(Effective(), std::make_pair(true, 300)) << stored;
        KavroHandlerCacheTime settings;
        // 123 must survive, which shows a failed decode leaves the time-out untouched.
        int seconds = 123;
        settings.DecodeCacheTimeOut(stored.data(), static_cast<int>(stored.size()), &seconds);
        EXPECT_EQ(seconds, 123) << stored;
    }
}

TEST_F(CacheTimeTest, MalformedKeySettingIsRefused) {
    const std::string stored = OpensslStoredValue(Str("60"), FromHex(kKeyHex));
    // The key texts are too short, contain a non-hex digit ('G'), or are 34 digits long. Each is
    // refused, so the effective time-out falls back to 300 and encoding fails.
    for (const char* keyText : {"0011", "00112233445566778899AABBCCDDEEFG",
                                "00112233445566778899AABBCCDDEEFF00"}) {
        WriteSettings(std::string("[Cache]\nCacheTimeOutKey=") + keyText + "\nCacheTimeOut=" +
                      stored + "\n");
        EXPECT_EQ(Effective(), std::make_pair(true, 300)) << keyText;
        KavroHandlerCacheTime settings;
        char text[64];
        unsigned int len = sizeof(text);
        EXPECT_FALSE(settings.EncodeCacheTimeOut(60, text, &len)) << keyText;
    }
}

TEST_F(CacheTimeTest, EncodeRefusesAShortBuffer) {
    KavroHandlerCacheTime settings;
    char text[64];
    unsigned int len = sizeof(text);
    ASSERT_TRUE(settings.EncodeCacheTimeOut(300, text, &len));
    // The first call measures the text. The length it reports leaves out the NUL.
    const unsigned int needed = len + 1;  // with the NUL
    char small[64];
    std::memset(small, 'x', sizeof(small));
    // One byte short of the text and its NUL must be refused without writing anything, so small[0]
    // keeps its 'x'.
    len = needed - 1;
    EXPECT_FALSE(settings.EncodeCacheTimeOut(300, small, &len));
    EXPECT_EQ(small[0], 'x');
    len = needed;
    EXPECT_TRUE(settings.EncodeCacheTimeOut(300, small, &len));
    EXPECT_STREQ(small, text);
}
