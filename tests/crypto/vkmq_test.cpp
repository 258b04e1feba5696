// Second-bank formats: transfer records (both forms, builder and parser), TLV elements, the file
// package, the hand-built PKCS#10 request (checked by OpenSSL), the CBC-MAC and SM4 decryption
// (against OpenSSL's own AES and SM4).
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "TestPki.h"
#include "Vkmq.h"
#include "function/P7Verify.h"

using namespace TestPki;

namespace {

// Appends the parts in the order given, so the malformed-record cases below can splice elements,
// heads and stray bytes into one buffer.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An ASCII element is a 2-character tag, a 10-digit decimal length and the value, so the head is
// 12 bytes ("21" "0000000001" "A" is 13 bytes). The buffer is sized exactly, and the writer must
// report that whole size as written.
Bytes AsciiElement(const std::string& tag, const Bytes& value) {
    Bytes out(12 + value.size());
    EXPECT_EQ(Kvro::VKMQ_TLVConstruct(tag.c_str(), value.data(),
                                      static_cast<unsigned int>(value.size()), out.data(),
                                      static_cast<unsigned int>(out.size())),
              out.size());
    return out;
}

// A binary element is one tag byte, an 8-byte big-endian length and the value, so the head is 9
// bytes. The buffer is sized exactly, and the writer must report that whole size as written.
Bytes BinaryElement(unsigned char tag, const Bytes& value) {
    Bytes out(9 + value.size());
    EXPECT_EQ(Kvro::VKMQ_TLVConstruct_hex(tag, value.data(), static_cast<unsigned int>(value.size()),
                                          out.data(), static_cast<unsigned int>(out.size())),
              out.size());
    return out;
}

// Two calls. The first, with a null output, only sets len to the size needed. The second writes
// into a buffer of exactly that size and must leave len equal to it.
Bytes Record(int form, const Bytes& a, const Bytes& b, const Bytes& c) {
    unsigned int len = 0;
    EXPECT_TRUE(Kvro::VKMQ_TransData(form, a.data(), static_cast<unsigned int>(a.size()), b.data(),
                                     static_cast<unsigned int>(b.size()), c.data(),
                                     static_cast<unsigned int>(c.size()), nullptr, &len));
    Bytes out(len);
    EXPECT_TRUE(Kvro::VKMQ_TransData(form, a.data(), static_cast<unsigned int>(a.size()), b.data(),
                                     static_cast<unsigned int>(b.size()), c.data(),
                                     static_cast<unsigned int>(c.size()), out.data(), &len));
    EXPECT_EQ(len, out.size());
    return out;
}

// Every output field starts at a value the parser never produces on success (-1, 99, false). This
// lets the malformed-record test see that a refusal resets kind and aLen to 0.
struct Parsed {
    bool ok = false;
    int kind = -1;
    Bytes a, b;  // a without its terminator; b: element 22 with its head
    unsigned int aLen = 99, bLen = 99, bOffset = 99;
    bool aTerminated = false;
    bool pointersNull = false;
};

// Parses a copy of the record that is exactly as long as the record (so that any read past its
// end is caught by the address sanitizer).
Parsed Parse(int form, const Bytes& record) {
    // The copy has exactly the record's size, so any read past its end is caught by the address
    // sanitizer. An empty record still gets a one-byte allocation, while the length passed stays
    // 0.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[record.size() + (record.empty() ? 1 : 0)]);
    if (!record.empty()) std::memcpy(exact.get(), record.data(), record.size());
    Parsed r;
    unsigned char *a = nullptr, *b = nullptr;
    // On success the parser allocates a copy of element 21's value and of element 22 with its
    // head. It reports their lengths, plus element 22's offset in the record for the binary form.
    r.ok = Kvro::VKMQTransDataParse(form, exact.get(), static_cast<unsigned int>(record.size()),
                                    &r.kind, &a, &r.aLen, &b, &r.bLen, &r.bOffset);
    r.pointersNull = a == nullptr && b == nullptr;
    if (a != nullptr) {
        r.a.assign(a, a + r.aLen);
        // Reads the two bytes after the value; the parser's copy of a must hold aLen + 2 bytes,
        // ending in two zero bytes.
        r.aTerminated = a[r.aLen] == 0 && a[r.aLen + 1] == 0;
    }
    if (b != nullptr) r.b.assign(b, b + r.bLen);
    // The parser hands both buffers to the caller, who releases them with delete[]; on failure
    // both stay null and the delete is a no-op.
    delete[] a;
    delete[] b;
    return r;
}

}  // namespace

// Trace: element 21 is 13 bytes, 22 is 14 and 23 is 12, so the outer length is 39 and the record
// 51 bytes. The ASCII form keeps the order 21 22 23 and reports bOffset 0.
TEST(VkmqRecord, AsciiFormLayout) {
    const Bytes record = Record(0, Str("A"), Str("BB"), Str(""));
    EXPECT_EQ(std::string(record.begin(), record.end()),
              "110000000039" "210000000001A" "220000000002BB" "230000000000");
    const Parsed p = Parse(0, record);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.kind, Kvro::VKMQ_KIND_ASCII);
    EXPECT_EQ(p.a, Str("A"));
    EXPECT_TRUE(p.aTerminated);
    EXPECT_EQ(p.b, Str("220000000002BB"));
    EXPECT_EQ(p.bLen, 14u);
    EXPECT_EQ(p.bOffset, 0u);
}

// The binary form puts element 23 before 22. The outer length 0x1F = 31 is 10 + 10 + 11. Element
// 22 starts at 9 (outer head) + 10 + 10 = 29, which is the a + c + 27 checked below.
TEST(VkmqRecord, BinaryFormLayout) {
    const Bytes record = Record(Kvro::VKMQ_FORM_BINARY, {0xAA}, {0xBB, 0xBC}, {0xCC});
    EXPECT_EQ(ToHex(record), "11000000000000001F"
                             "2100000000" "00000001" "AA"
                             "2300000000" "00000001" "CC"
                             "2200000000" "00000002" "BBBC");
    const Parsed p = Parse(Kvro::VKMQ_FORM_BINARY, record);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.kind, Kvro::VKMQ_KIND_BINARY);
    EXPECT_EQ(p.a, Bytes{0xAA});
    EXPECT_EQ(ToHex(p.b), "220000000000000002BBBC");
    EXPECT_EQ(p.bOffset, 29u);  // a + c + 27
}

// Sizes cover all-empty values and values long enough to need more than one length byte (300,
// 70000, 100000). Both forms must round-trip them.
TEST(VkmqRecord, BuilderAndParserAgree) {
    struct Sizes {
        size_t a, b, c;
    } sizes[] = {{0, 0, 0}, {1, 2, 3}, {300, 0, 70000}, {5, 100000, 1}};
    for (int form : {0, Kvro::VKMQ_FORM_BINARY}) {
        for (const Sizes& s : sizes) {
            const Bytes a = RandomBytes(s.a), b = RandomBytes(s.b), c = RandomBytes(s.c);
            const Parsed p = Parse(form, Record(form, a, b, c));
            ASSERT_TRUE(p.ok) << form << " " << s.a << "/" << s.b << "/" << s.c;
            EXPECT_EQ(p.a, a);
            EXPECT_TRUE(p.aTerminated);
            // b comes back with its element head, 9 bytes in the binary form and 12 in the ASCII
            // form, so only the bytes after the head are compared with the input.
            const size_t head = form == Kvro::VKMQ_FORM_BINARY ? 9 : 12;
            EXPECT_EQ(p.bLen, head + b.size());
            EXPECT_EQ(Bytes(p.b.begin() + static_cast<long>(head), p.b.end()), b);
            // 27 is the three 9-byte heads (outer, 21 and 23) that precede element 22's head in
            // the binary form; the ASCII form always reports 0.
            EXPECT_EQ(p.bOffset, form == Kvro::VKMQ_FORM_BINARY ? s.a + s.c + 27 : 0u);
        }
    }
}

TEST(VkmqRecord, MalformedRecordsAreRefused) {
    const Bytes a = Str("payer"), b = Str("payee"), c = Str("memo");
    // ASCII pieces.
    const Bytes e21 = AsciiElement("21", a), e22 = AsciiElement("22", b), e23 = AsciiElement("23", c);
    // Wraps inner in an outer "11" element whose 10-digit length is inner's size plus outerDelta.
    // No caller passes outerDelta, so the length always matches inner here.
    auto ascii = [](const Bytes& inner, long outerDelta = 0) {
        Bytes head = Str("11");
        char digits[16];
        std::snprintf(digits, sizeof(digits), "%010ld", static_cast<long>(inner.size()) + outerDelta);
        return Cat({head, Str(digits), inner});
    };
    // Offset 12 + e21.size() skips the outer head and element 21; + 2 skips tag "22". The 10
    // digits there are element 22's length, set to 9999, far past the record's end.
    Bytes pastEnd = ascii(Cat({e21, e22, e23}));
    std::memcpy(&pastEnd[12 + e21.size() + 2], "0000009999", 10);
    Bytes badDigit = ascii(Cat({e21, e22, e23}));
    // Position 12 + 5 is the fourth length digit of element 21 (its digits are at 12 + 2 through
    // 12 + 11).
    badDigit[12 + 5] = 'x';
    const Bytes good = ascii(Cat({e21, e22, e23}));
    // Binary pieces.
    const Bytes h21 = BinaryElement(0x21, a), h22 = BinaryElement(0x22, b), h23 = BinaryElement(0x23, c);
    const Bytes goodBin = Record(Kvro::VKMQ_FORM_BINARY, a, b, c);
    Bytes binPastEnd = goodBin;
    // 9 + h21 + h23 is where element 22 starts in the binary form; + 5 is the low 4 bytes of its
    // 8-byte length, set to 0xFFFFFFFF.
    std::memcpy(&binPastEnd[9 + h21.size() + h23.size() + 5], "\xFF\xFF\xFF\xFF", 4);
    Bytes binOuterHuge = goodBin;
    // 0xFFFFFFF7 + 9 is 2^32, so a 32-bit sum of outer length and head comes to 0.
    std::memcpy(&binOuterHuge[5], "\xFF\xFF\xFF\xF7", 4);  // outer + 9 wraps in 32 bits
    Bytes binWrongOrder = goodBin;
    // Rewrites the element area in ASCII order (21 22 23). The total size is unchanged, so the
    // outer length still matches and only the order is wrong.
    std::memcpy(&binWrongOrder[9], Cat({h21, h22, h23}).data(), h21.size() + h22.size() + h23.size());
    // The outer value holds the three elements in binary order plus one extra zero byte, so the
    // outer length exceeds the elements by one.
    Bytes binExtraInside = Cat({BinaryElement(0x11, Cat({h21, h23, h22, Bytes{0}}))});

    struct Case {
        const char* what;
        int form;
        Bytes record;
    } cases[] = {
        {"ascii order 21 23 22", 0, ascii(Cat({e21, e23, e22}))},
        {"ascii outer length above the elements", 0, ascii(Cat({e21, e22, e23, Str("X")}))},
        {"ascii total longer than the outer length", 0, Cat({good, Str("X")})},
        {"ascii total shorter than the outer length", 0, Bytes(good.begin(), good.end() - 1)},
        {"ascii element past the end", 0, pastEnd},
        {"ascii length with a letter", 0, badDigit},
        {"ascii shorter than 48", 0, Bytes(good.begin(), good.begin() + 47)},
        {"ascii wrong outer tag", 0, Cat({Str("12"), Bytes(good.begin() + 2, good.end())})},
        {"ascii read as binary", Kvro::VKMQ_FORM_BINARY, good},
        {"empty", 0, {}},
        {"binary order 21 22 23", Kvro::VKMQ_FORM_BINARY, binWrongOrder},
        {"binary element past the end", Kvro::VKMQ_FORM_BINARY, binPastEnd},
        {"binary outer length wraps", Kvro::VKMQ_FORM_BINARY, binOuterHuge},
        {"binary outer length above the elements", Kvro::VKMQ_FORM_BINARY, binExtraInside},
        {"binary truncated", Kvro::VKMQ_FORM_BINARY, Bytes(goodBin.begin(), goodBin.end() - 1)},
        {"binary head only", Kvro::VKMQ_FORM_BINARY, Bytes(goodBin.begin(), goodBin.begin() + 8)},
        {"binary read as ascii", 0, goodBin},
    };
    // The unmodified records must parse, so each refusal below comes only from the one change its
    // case makes.
    ASSERT_TRUE(Parse(0, good).ok);
    ASSERT_TRUE(Parse(Kvro::VKMQ_FORM_BINARY, goodBin).ok);
    // Every refusal must leave both output pointers null and reset kind and aLen to 0, away from
    // Parsed's -1 and 99 defaults.
    for (const Case& k : cases) {
        const Parsed p = Parse(k.form, k.record);
        EXPECT_FALSE(p.ok) << k.what;
        EXPECT_TRUE(p.pointersNull) << k.what;
        EXPECT_EQ(p.kind, 0) << k.what;
        EXPECT_EQ(p.aLen, 0u) << k.what;
    }
}

// The parser refuses when an output pointer is not null on entry. It leaves that pointer as it was
// instead of overwriting it.
TEST(VkmqRecord, ParserWantsEmptyOutputPointers) {
    const Bytes record = Record(0, Str("a"), Str("b"), Str("c"));
    unsigned char stale = 0;
    unsigned char* a = &stale;
    unsigned char* b = nullptr;
    int kind = 0;
    unsigned int aLen = 0, bLen = 0, off = 0;
    EXPECT_FALSE(Kvro::VKMQTransDataParse(0, record.data(), static_cast<unsigned int>(record.size()),
                                          &kind, &a, &aLen, &b, &bLen, &off));
    EXPECT_EQ(a, &stale);
    EXPECT_EQ(b, nullptr);
}

// Each TLV writer returns the element's size, or 0 when the output room is too small. With a null
// output it returns the size needed without writing.
TEST(VkmqElements, TlvWritersAndRoom) {
    unsigned char out[32];
    std::memset(out, '#', sizeof(out));
    // With a null value the ASCII writer writes only a 12-byte head with length 0, even though 5
    // is passed. The '#' at index 12 shows nothing further was written.
    EXPECT_EQ(Kvro::VKMQ_TLVConstruct("23", nullptr, 5, out, sizeof(out)), 12u);
    EXPECT_EQ(std::string(out, out + 13), "230000000000#");
    EXPECT_EQ(Kvro::VKMQ_TLVConstruct("21", Str("xyz").data(), 0, nullptr, 0), 12u);
    // 12-byte head + 3 value bytes = 15.
    EXPECT_EQ(Kvro::VKMQ_TLVConstruct("21", Str("xyz").data(), 3, nullptr, 0), 15u);
    EXPECT_EQ(Kvro::VKMQ_TLVConstruct("21", Str("xyz").data(), 3, out, 14), 0u);  // short
    // 9-byte head + 7 = 16: the binary size query counts the passed length even with a null value.
    EXPECT_EQ(Kvro::VKMQ_TLVConstruct_hex(0x21, nullptr, 7, nullptr, 0), 16u);
    // 12 bytes are needed (9 + 3), so 11 bytes of room is refused with 0.
    EXPECT_EQ(Kvro::VKMQ_TLVConstruct_hex(0x21, Str("xyz").data(), 3, out, 11), 0u);

    // A record writer with too little room reports the size and writes nothing.
    const Bytes a = Str("1"), b = Str("2"), c = Str("3");
    // len is the room on entry and the size needed on return. Three 1-byte elements of 13 bytes
    // each plus the 12-byte outer head make 51, so 50 is refused.
    unsigned int len = 50;
    std::memset(out, '#', sizeof(out));
    EXPECT_FALSE(Kvro::VKMQ_TransData(0, a.data(), 1, b.data(), 1, c.data(), 1, out, &len));
    EXPECT_EQ(len, 51u);
    EXPECT_EQ(out[0], '#');
}

// Trace: a 16-digit field, two 8-digit fields, the 5-byte name and 5 data bytes make 42. The first
// field, 26, counts the bytes after it. The second, 18, is 8 + 5 + 5.
TEST(VkmqElements, FilePackage) {
    const Bytes data = Str("hello");
    Bytes out(64, '#');
    const unsigned int n = Kvro::VKMQ_PackageFileData("a.txt", data.data(), 5, out.data(),
                                                      static_cast<unsigned int>(out.size()));
    ASSERT_EQ(n, 42u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + n),
              "0000000000000026" "00000018" "00000005" "a.txt" "hello");
    // One byte short of the 42 needed, so nothing is packaged.
    EXPECT_EQ(Kvro::VKMQ_PackageFileData("a.txt", data.data(), 5, out.data(), 41), 0u);
    // The 8-digit fields bound the package (sizes asked without writing).
    EXPECT_EQ(Kvro::VKMQ_PackageFileData("", data.data(), 99999991, nullptr, 0), 32u + 99999991u);
    EXPECT_EQ(Kvro::VKMQ_PackageFileData("", data.data(), 99999992, nullptr, 0), 0u);
    EXPECT_EQ(Kvro::VKMQ_PackageFileData(nullptr, data.data(), 5, out.data(), 64), 0u);
}

// The size passed includes the terminating NUL. 2^64 - 1 in base 2 is 64 ones and needs all 65
// bytes.
TEST(VkmqElements, Itoa) {
    const std::string ones(64, '1');
    struct Case {
        std::uint64_t value;
        int base;
        const char* text;
    } cases[] = {{0, 10, "0"},
                 {255, 16, "ff"},
                 {1295, 36, "zz"},
                 {18446744073709551615ull, 10, "18446744073709551615"},
                 {18446744073709551615ull, 2, ones.c_str()},
                 {5, 2, "101"}};
    for (const Case& c : cases) {
        char text[65];
        ASSERT_EQ(Kvro::itoa(c.value, text, sizeof(text), c.base), text) << c.text;
        EXPECT_STREQ(text, c.text);
    }
    char small[3];
    // "255" plus its terminator needs 4 bytes, but "ff" fits in 3.
    EXPECT_EQ(Kvro::itoa(255, small, sizeof(small), 10), nullptr);  // "255" needs 4 bytes
    EXPECT_EQ(Kvro::itoa(255, small, sizeof(small), 16), small);
    // Bases 1 and 37 are refused, bounding the accepted bases on both sides of the 2 to 36 used
    // above.
    EXPECT_EQ(Kvro::itoa(1, small, sizeof(small), 1), nullptr);
    EXPECT_EQ(Kvro::itoa(1, small, sizeof(small), 37), nullptr);
}

namespace {

// Returns an empty result when the size query does not return 1. Called without a signature, the
// result is the part to be signed; called with one, it is the whole DER request.
Bytes PackageP10(const std::string& cn, const Bytes& key, const Bytes& sig, int nid) {
    unsigned int len = 0;
    if (VKMQ_PackageP10(Str(cn).data(), static_cast<unsigned int>(cn.size()), key.data(),
                        static_cast<unsigned int>(key.size()), sig.empty() ? nullptr : sig.data(),
                        static_cast<unsigned int>(sig.size()), nid, nullptr, &len) != 1)
        return {};
    Bytes out(len);
    EXPECT_EQ(VKMQ_PackageP10(Str(cn).data(), static_cast<unsigned int>(cn.size()), key.data(),
                              static_cast<unsigned int>(key.size()),
                              sig.empty() ? nullptr : sig.data(),
                              static_cast<unsigned int>(sig.size()), nid, out.data(), &len),
              1);
    EXPECT_EQ(len, out.size());
    return out;
}

}  // namespace

// Each request is built in two passes. The info is packaged unsigned, signed outside with OpenSSL,
// then packaged again with the signature. OpenSSL must then parse the request, find the same
// public key, verify the signature and see a subject holding only the common name.
TEST(VkmqP10, RequestsVerifyWithOpenssl) {
    struct Case {
        const char* what;
        EVP_PKEY* key;
        int nid;
        const EVP_MD* md;  // null: SM2
    } cases[] = {
        {"RSA-1024 SHA-1", RsaKey(1024), NID_sha1WithRSAEncryption, EVP_sha1()},
        {"RSA-2048 MD5", RsaKey(2048), NID_md5WithRSAEncryption, EVP_md5()},
        {"RSA-2048 SHA-256", RsaKey(2048), NID_sha256WithRSAEncryption, EVP_sha256()},
        {"RSA-2048 SHA-384", RsaKey(2048), NID_sha384WithRSAEncryption, EVP_sha384()},
        {"RSA-2048 SHA-512", RsaKey(2048), NID_sha512WithRSAEncryption, EVP_sha512()},
        {"SM2", Sm2Key(), NID_SM2_with_SM3, nullptr},
    };
    for (const Case& c : cases) {
        // RSA requests are built from the modulus and SM2 requests from the public point; md is
        // null exactly for the SM2 case.
        const Bytes key = c.md != nullptr ? RsaModulus(c.key) : Sm2Point(c.key);
        const Bytes info = PackageP10("Li Si", key, {}, c.nid);
        ASSERT_FALSE(info.empty()) << c.what;
        const Bytes sig = c.md != nullptr ? SignRsa(c.key, c.md, info) : SignSm2(c.key, info);
        const Bytes der = PackageP10("Li Si", key, sig, c.nid);
        ASSERT_FALSE(der.empty()) << c.what;
        // The request carries the info it was signed over.
        EXPECT_NE(std::search(der.begin(), der.end(), info.begin(), info.end()), der.end());
        ReqPtr req = ParseRequest(der);
        ASSERT_TRUE(req) << c.what;
        EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
        ASSERT_NE(pub, nullptr) << c.what;
        EXPECT_EQ(EVP_PKEY_eq(pub, c.key), 1) << c.what;
        EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1) << c.what;
        char cn[64] = {};
        X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn,
                                  sizeof(cn));
        EXPECT_STREQ(cn, "Li Si") << c.what;
        EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 1) << c.what;
    }
}

TEST(VkmqP10, RefusesWhatItCannotBuild) {
    const Bytes rsa = RsaModulus(RsaKey(1024)), sm2 = Sm2Point(Sm2Key());
    // Each line below must be refused. The cases are: a 100-byte key of 1s, SHA-224 with RSA, the
    // SM2 algorithm with an RSA key, an RSA algorithm with an SM2 point, a 64-byte signature for a
    // 1024-bit modulus, and an empty common name.
    EXPECT_TRUE(PackageP10("x", Bytes(100, 1), {}, NID_sha1WithRSAEncryption).empty());
    EXPECT_TRUE(PackageP10("x", rsa, {}, NID_sha224WithRSAEncryption).empty());
    EXPECT_TRUE(PackageP10("x", rsa, {}, NID_SM2_with_SM3).empty());
    EXPECT_TRUE(PackageP10("x", sm2, {}, NID_sha256WithRSAEncryption).empty());
    EXPECT_TRUE(PackageP10("x", rsa, Bytes(64, 1), NID_sha1WithRSAEncryption).empty());
    EXPECT_TRUE(PackageP10("", rsa, {}, NID_sha1WithRSAEncryption).empty());
    // Too little room: refused, with the length needed.
    const Bytes info = PackageP10("x", rsa, {}, NID_sha1WithRSAEncryption);
    ASSERT_FALSE(info.empty());
    Bytes out(info.size() - 1);
    unsigned int len = static_cast<unsigned int>(out.size());
    // A refusal for lack of room returns 0 and still sets len to the size needed.
    EXPECT_EQ(VKMQ_PackageP10(Str("x").data(), 1, rsa.data(), static_cast<unsigned int>(rsa.size()),
                              nullptr, 0, NID_sha1WithRSAEncryption, out.data(), &len),
              0);
    EXPECT_EQ(len, info.size());
}

namespace {

// CBC-MAC by hand: ISO/IEC 9797-1 padding method 2, OpenSSL's cipher with a zero IV, first 4
// bytes of the last block.
Bytes ReferenceMac(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& data) {
    // Method 2 always appends 0x80, so a 16-byte input grows to 32 bytes and an empty one to 16.
    Bytes padded = data;
    padded.push_back(0x80);
    while (padded.size() % 16 != 0) padded.push_back(0);
    RnbCrypto::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    const unsigned char iv[16] = {};
    // Padding is off and the input is whole blocks, so Update alone emits every ciphertext block
    // and no Final call is needed.
    EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(padded.size());
    int n = 0;
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, padded.data(), static_cast<int>(padded.size()));
    // With CBC and a zero IV, the last ciphertext block is the MAC; its first 4 bytes are kept.
    return Bytes(out.end() - 16, out.end() - 12);
}

}  // namespace

TEST(VkmqMac, MatchesAHandComputation) {
    struct Case {
        int keyType;
        const EVP_CIPHER* cipher;
        size_t keyLen;
    } cases[] = {{VKMQ_KEY_AES256_CBC, EVP_aes_256_cbc(), 32}, {VKMQ_KEY_SM4_CBC, EVP_sm4_cbc(), 16}};
    for (const Case& c : cases) {
        const Bytes key = RandomBytes(c.keyLen);
        // Lengths cover empty input, block-size edges (15, 16, 17) and many blocks; each must
        // match the OpenSSL result with macLen 4.
        for (size_t len : {0u, 1u, 15u, 16u, 17u, 100u, 4096u}) {
            const Bytes data = RandomBytes(len);
            unsigned char mac[8] = {};
            unsigned int macLen = 4;
            ASSERT_EQ(VKMQ_Mac(key.data(), data.data(), static_cast<unsigned int>(len), mac,
                               &macLen, c.keyType),
                      0)
                << c.keyType << " " << len;
            EXPECT_EQ(macLen, 4u);
            EXPECT_EQ(Bytes(mac, mac + 4), ReferenceMac(c.cipher, key, data)) << c.keyType << " " << len;
        }
    }
    const Bytes key = RandomBytes(32);
    unsigned char mac[4];
    unsigned int macLen = 4;
    // SM4 in ECB mode is refused (result 1), as is a macLen of 3 on entry, below the 4 bytes the
    // MAC needs.
    EXPECT_EQ(VKMQ_Mac(key.data(), key.data(), 8, mac, &macLen, VKMQ_KEY_SM4_ECB), 1);
    macLen = 3;
    EXPECT_EQ(VKMQ_Mac(key.data(), key.data(), 8, mac, &macLen, VKMQ_KEY_AES256_CBC), 1);
}

TEST(VkmqMac, PaddingAndXor) {
    struct Case {
        unsigned int len, padded;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {31, 32}};
    for (const Case& c : cases) {
        unsigned char buf[32];
        std::memset(buf, 0xEE, sizeof(buf));
        unsigned int len = c.len;
        ASSERT_EQ(MAC_padding(buf, &len, sizeof(buf)), 0) << c.len;
        EXPECT_EQ(len, c.padded);
        EXPECT_EQ(buf[c.len], 0x80);
        for (unsigned int i = c.len + 1; i < c.padded; ++i) EXPECT_EQ(buf[i], 0) << c.len;
    }
    unsigned char buf[16];
    unsigned int len = 16;
    // Padding 16 bytes needs 32 bytes of room. With only 16, the call returns 1 and leaves len at
    // 16.
    EXPECT_EQ(MAC_padding(buf, &len, sizeof(buf)), 1);  // needs 32
    EXPECT_EQ(len, 16u);
    const Bytes a = RandomBytes(16), b = RandomBytes(16);
    unsigned char x[16];
    Mac_Xor(a.data(), b.data(), x);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(x[i], a[i] ^ b[i]);
}

TEST(VkmqSm4, DecryptsWhatOpensslEncrypts) {
    struct Case {
        int keyType;
        const EVP_CIPHER* cipher;
        int pad;
        size_t len;
    } cases[] = {{VKMQ_KEY_SM4_ECB, EVP_sm4_ecb(), 1, 0},   {VKMQ_KEY_SM4_ECB, EVP_sm4_ecb(), 1, 33},
                 {VKMQ_KEY_SM4_ECB, EVP_sm4_ecb(), 0, 64},  {VKMQ_KEY_SM4_CBC, EVP_sm4_cbc(), 1, 16},
                 {VKMQ_KEY_SM4_CBC, EVP_sm4_cbc(), 1, 100}, {VKMQ_KEY_SM4_CBC, EVP_sm4_cbc(), 0, 48}};
    for (const Case& c : cases) {
        const Bytes key = RandomBytes(16), plain = RandomBytes(c.len);
        RnbCrypto::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        const unsigned char iv[16] = {};
        EVP_EncryptInit_ex(ctx.get(), c.cipher, nullptr, key.data(), iv);
        EVP_CIPHER_CTX_set_padding(ctx.get(), c.pad);
        // Ciphertext is at most one block longer than the plaintext. With padding on, an empty
        // plaintext still yields one 16-byte block.
        Bytes enc(c.len + 16);
        int n = 0, m = 0;
        EVP_EncryptUpdate(ctx.get(), enc.data(), &n, plain.data(), static_cast<int>(c.len));
        EVP_EncryptFinal_ex(ctx.get(), enc.data() + n, &m);
        enc.resize(static_cast<size_t>(n + m));
        // outLen is the room on entry and the plaintext length on return. One spare byte is given
        // beyond the ciphertext size.
        Bytes out(enc.size() + 1);
        unsigned int outLen = static_cast<unsigned int>(out.size());
        ASSERT_EQ(Decrypt_SM4(key.data(), enc.data(), static_cast<unsigned int>(enc.size()),
                              out.data(), &outLen, c.keyType, c.pad),
                  0)
            << c.keyType << " " << c.len;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), plain) << c.keyType << " " << c.len;
    }
}

TEST(VkmqSm4, FailuresLeaveTheOutputAlone) {
    const Bytes key = RandomBytes(16);
    // One block whose padding byte is 0 after decryption: encrypt such a block with OpenSSL.
    Bytes block(16, 0x41);
    // After decryption the last byte is 0, which is not a valid padding length, so padded
    // decryption of this block must fail.
    block[15] = 0;
    RnbCrypto::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // ECB uses no IV, so null is passed.
    EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes enc(16);
    int n = 0;
    EVP_EncryptUpdate(ctx.get(), enc.data(), &n, block.data(), 16);
    struct Case {
        const char* what;
        int keyType, pad;
        size_t len, room;
    } cases[] = {{"bad padding", VKMQ_KEY_SM4_ECB, 1, 16, 32},
                 {"partial block", VKMQ_KEY_SM4_ECB, 0, 15, 32},
                 {"other key type", VKMQ_KEY_AES256_CBC, 0, 16, 32},
                 {"room too small", VKMQ_KEY_SM4_ECB, 0, 16, 15}};
    for (const Case& c : cases) {
        Bytes out(32, 0xEE);
        unsigned int outLen = static_cast<unsigned int>(c.room);
        EXPECT_EQ(Decrypt_SM4(key.data(), enc.data(), static_cast<unsigned int>(c.len), out.data(),
                              &outLen, c.keyType, c.pad),
                  1)
            << c.what;
        EXPECT_EQ(out, Bytes(32, 0xEE)) << c.what;
    }
}

// The double-hash reader of the PKCS#7 verification: the whole record and element 22's value,
// never a byte past the record.
TEST(VkmqRecord, DoubleHashParts) {
    // Layout: outer head 12, element 21 is 12 + 5 = 17 bytes, element 22 is 12 + 9 = 21. The cut
    // points below are sums of these: 29 ends after element 21, 45 is 4 bytes into element 22's
    // 9-byte value, and 40 is 11 bytes into its 12-byte head.
    const Bytes record = Record(0, Str("payer"), Str("the order"), Str("memo"));
    struct Case {
        const char* what;
        Bytes content;
        bool ok;
    } cases[] = {
        {"record", record, true},
        {"element 21 only", Bytes(record.begin(), record.begin() + 12 + 12 + 5), false},
        {"element 22 cut short", Bytes(record.begin(), record.begin() + 12 + 17 + 12 + 4), false},
        {"element 22 head cut", Bytes(record.begin(), record.begin() + 12 + 17 + 11), false},
        {"22 where 21 belongs", Cat({Bytes(record.begin(), record.begin() + 12), Str("22"),
                                     Bytes(record.begin() + 14, record.end())}),
         false},
        {"head only", Bytes(record.begin(), record.begin() + 12), false},
    };
    for (const Case& c : cases) {
        // An exact-size copy, so reading past the content is caught by the address sanitizer.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[c.content.size()]);
        std::memcpy(exact.get(), c.content.data(), c.content.size());
        const unsigned char *first = nullptr, *second = nullptr;
        unsigned int firstLen = 0, secondLen = 0;
        EXPECT_EQ(RnbCrypto::ParseTLV_VKMQ(exact.get(), static_cast<unsigned int>(c.content.size()),
                                           &first, &firstLen, &second, &secondLen),
                  c.ok ? 1 : 0)
            << c.what;
        if (c.ok) {
            // On success the first part is the whole record in place, and the second is element
            // 22's value without its head.
            EXPECT_EQ(first, exact.get());
            EXPECT_EQ(firstLen, c.content.size());
            EXPECT_EQ(Bytes(second, second + secondLen), Str("the order"));
        }
    }
}
