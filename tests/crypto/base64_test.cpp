// Base64: the line layout, the room the output needs, and decoding of good and bad text.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "KavroOssl.h"
#include "TestPki.h"

using TestPki::Bytes;
using TestPki::RandomBytes;

namespace {

// Room(n) is the room the encoder gets: 4 characters per started 3-byte group, one line feed per
// started 48-byte piece, and 1 for the NUL. For n = 49 that is 4 * 17 = 68, plus 2 line feeds,
// plus 1, giving 71. The case {49, 70} expects 70 characters of text, and the NUL fills the last
// byte.
size_t Room(size_t n) { return 4 * ((n + 2) / 3) + (n + 47) / 48 + 1; }

// The expected text: each 48-byte piece as one line of OpenSSL's block encoding and "\n".
std::string Expected(const Bytes& data) {
    std::string text;
    for (size_t off = 0; off < data.size(); off += 48) {
        const size_t n = std::min<size_t>(48, data.size() - off);
        // 48 bytes encode to 64 characters, and EVP_EncodeBlock writes a NUL after them, so 65
        // bytes hold a full piece.
        std::string line(65, '\0');
        const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&line[0]), data.data() + off,
                                      static_cast<int>(n));
        // m counts the characters without the NUL, so the resize drops it before the line feed is
        // appended.
        line.resize(static_cast<size_t>(m));
        text += line + "\n";
    }
    return text;
}

std::string Encode(const Bytes& data, bool p7 = false) {
    // Exactly the room the formula gives: ASan reports a write beyond it.
    std::vector<char> out(Room(data.size()));
    // The length starts at a value unlike any real one, so the checks below depend on the call
    // setting it.
    unsigned int len = 12345;
    if (p7) {
        Ossl_Base64_P7_FileData(data.data(), static_cast<unsigned>(data.size()), out.data(), &len);
    } else {
        EXPECT_EQ(Ossl_Base64Encode(data.data(), static_cast<unsigned>(data.size()), out.data(),
                                    &len),
                  0);
    }
    // The NUL check needs at least one character of text. Empty input is covered by the length
    // check alone.
    if (len > 0) {
        EXPECT_EQ(out[len], '\0') << "NUL behind the text";
    }
    // The string is built from exactly len characters, so the NUL stays out of it.
    return std::string(out.data(), len);
}

struct Decoded {
    int result;
    Bytes data;
};

Decoded Decode(const std::string& text) {
    // Four bytes more than the text is more than any decoding of it can fill. 0xEE marks every
    // byte the decoder leaves alone.
    Bytes out(text.size() + 4, 0xEE);
    unsigned int len = 999;
    const int r = Ossl_Base64Decode(text.data(), static_cast<unsigned>(text.size()), out.data(),
                                    &len);
    // The buffer is cut to the reported length. A refused text is expected to report 0, which
    // leaves the data empty.
    out.resize(len);
    return {r, out};
}

}  // namespace

// Each full 48-byte piece gives 64 characters and a line feed (65). For 1000 bytes that is 20 full
// lines, or 1300 characters. The 40 bytes left give 56 characters and a line feed, 1357 in all.
TEST(Base64, LinesOf64CharactersEachEndedByALineFeed) {
    struct Case {
        size_t n;
        size_t textLength;
    } cases[] = {{0, 0},   {1, 5},    {2, 5},    {3, 5},    {47, 65},
                 {48, 65}, {49, 70},  {96, 130}, {97, 135}, {1000, 1357}};
    for (const Case& c : cases) {
        const Bytes data = RandomBytes(c.n);
        const std::string text = Encode(data);
        EXPECT_EQ(text.size(), c.textLength) << c.n;
        EXPECT_EQ(text, Expected(data)) << c.n;
        // For n = 0 the text is empty, so the text and its NUL take exactly 1 byte.
        EXPECT_EQ(text.size() + 1, c.n == 0 ? 1 : Room(c.n)) << "the room formula is exact";
    }
}

// The P7 encoder must give the same text as the plain one for sizes at, just past and well beyond
// 51200 bytes.
TEST(Base64, LargeDataInPiecesGivesTheSameText) {
    for (size_t n : {51200u, 51201u, 200000u}) {
        const Bytes data = RandomBytes(n);
        const std::string text = Encode(data, true);
        EXPECT_EQ(text, Encode(data)) << n;
        EXPECT_EQ(text, Expected(data)) << n;
    }
    // A null data pointer with length 0 must report an empty text, whatever the length held
    // before.
    unsigned int len = 7;
    char out[4];
    Ossl_Base64_P7_FileData(nullptr, 0, out, &len);
    EXPECT_EQ(len, 0u);
}

// A 'A' character decodes to six zero bits. The 79-character line and the single 'A' after it make
// 80 characters, which is 60 zero bytes. The two 79-character lines and "AA" make 160 characters,
// which is 120 zero bytes.
TEST(Base64, DecodesWhatItEncodes) {
    for (size_t n : {0u, 1u, 2u, 3u, 48u, 49u, 1000u}) {
        const Bytes data = RandomBytes(n);
        const Decoded d = Decode(Encode(data));
        EXPECT_EQ(d.result, 1) << n;
        EXPECT_EQ(d.data, data) << n;
    }
    struct Case {
        const char* what;
        std::string text;
        Bytes data;
    } cases[] = {
        {"no line break", "QUJD", {'A', 'B', 'C'}},
        {"carriage returns", "QUJD\r\nREVG\r\n", {'A', 'B', 'C', 'D', 'E', 'F'}},
        {"padding", "QUI=\n", {'A', 'B'}},
        {"79-character line", std::string(79, 'A') + "\nA", Bytes(60, 0)},
        {"lines ended by carriage returns alone", std::string(79, 'A') + "\r" + std::string(79, 'A') + "\rAA",
         Bytes(120, 0)},
        {"padding of two, then line breaks", "QQ==\r\n\n", {'A'}},
    };
    for (const Case& c : cases) {
        const Decoded d = Decode(c.text);
        EXPECT_EQ(d.result, 1) << c.what;
        EXPECT_EQ(d.data, c.data) << c.what;
    }
}

// Each bad text must be refused with result 0 and length 0, and the decoder must not write a
// single output byte. The 80-character line is refused, while the 79-character line above is
// accepted.
TEST(Base64, BadTextIsRefused) {
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"line of 100 characters", std::string(100, 'Q')},
        {"line of 80 characters", std::string(80, 'Q')},
        {"invalid character", "QU*D\n"},
        {"data after the padding", "QQ==QUJD\n"},
        {"truncated group", "QUJ\n"},
        {"dash inside the data", "QUJD-QUJD"},
        {"dash at the end", "QUJD-"},
        {"space", "QUJD QUJD"},
        {"tab", "QUJD\tQUJD"},
        {"NUL", std::string("QUJD\0QUJD", 9)},
        {"byte above 127", "QUJD\xC3\x81QU"},
        {"padding too early", "Q===\n"},
        {"data after a padding character", "QQ=A\n"},
        {"padding cut short", "QQ=\n"},
        {"80 characters between carriage returns", std::string(80, 'Q') + "\r"},
    };
    for (const Case& c : cases) {
        Bytes out(200, 0xEE);
        unsigned int len = 999;
        EXPECT_EQ(Ossl_Base64Decode(c.text.data(), static_cast<unsigned>(c.text.size()),
                                    out.data(), &len),
                  0)
            << c.what;
        EXPECT_EQ(len, 0u) << c.what;
        EXPECT_EQ(out, Bytes(200, 0xEE)) << c.what << ": output untouched";
    }
}
