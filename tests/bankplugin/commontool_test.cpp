// CommonToolToBank's static helpers: packed public keys of OpenSSL-made PKCS#10 requests, Base64
// against OpenSSL's own encoder, the bank's ASCII items read back by the token library's
// TLVParse, code-page conversion against iconv, hash names, and PKCS#7 checked by the openssl
// command.
#include <gtest/gtest.h>
#include <iconv.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "CommonToolToBank.h"
#include "KavroLog.h"
#include "OpensslCli.h"
#include "TLVParse.h"
#include "TestPki.h"

namespace {

using TestPki::Bytes;
using C = CommonToolToBank;

// Lets KeyPtr own the keys this file generates itself and free them at scope end; the keys taken
// from TestPki stay raw pointers and are not freed here.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// An RSA key of the given size and public exponent.
KeyPtr RsaKey(unsigned bits, unsigned exponent) {
  // Generates through EVP_PKEY_CTX so that the public exponent can be chosen, for example 3 rather
  // than 65537, as the packing test needs. Failures are non-fatal EXPECTs, so a failed generation
  // returns a null KeyPtr and the test carries on.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY* key = nullptr;
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)), 1);
  // A set1 call leaves e owned by this function, which is why e is freed after keygen rather than
  // handed over.
  EXPECT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  return KeyPtr(key);
}

// A PKCS#10 request with a single CN, self-signed with its own key: SM3 for SM2 keys and SHA-256
// for any other key. X509_REQ_sign returns the signature size, so a result above zero is success.
TestPki::ReqPtr Request(EVP_PKEY* key) {
  TestPki::ReqPtr req(X509_REQ_new());
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Enrolling Customer"), -1, -1,
                             0);
  X509_REQ_set_pubkey(req.get(), key);
  EXPECT_GT(X509_REQ_sign(req.get(), key, EVP_PKEY_is_a(key, "SM2") ? EVP_sm3() : EVP_sha256()),
            0);
  return req;
}

// The bare Base64 of the request's DER (no line breaks).
std::string Base64Request(EVP_PKEY* key) {
  TestPki::ReqPtr req = Request(key);
  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req.get(), &der);
  // EVP_EncodeBlock writes 4 characters for every started group of 3 bytes, plus a NUL. For n = 3
  // that is 4 + 1 = 5 bytes. The resize to its return value then drops the NUL.
  std::string text(4 * ((static_cast<std::size_t>(n) + 2) / 3) + 1, '\0');
  text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                                                       der, n)));
  OPENSSL_free(der);
  return text;
}

// The same request in PEM armour with line breaks. The memory BIO's data is copied into the string
// before BIO_free releases it.
std::string PemRequest(EVP_PKEY* key) {
  TestPki::ReqPtr req = Request(key);
  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(mem, req.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(mem);
  return pem;
}

// The layout the packer is expected to produce for SM2: 00 20 with the first 32 point bytes, then
// 00 20 with the rest. That is 2 + 32 + 2 + 32 = 68 bytes.
Bytes Sm2Packed(EVP_PKEY* key) {
  const Bytes point = TestPki::Sm2Point(key);
  Bytes packed = {0x00, 0x20};
  packed.insert(packed.end(), point.begin(), point.begin() + 32);
  packed.insert(packed.end(), {0x00, 0x20});
  packed.insert(packed.end(), point.begin() + 32, point.end());
  return packed;
}

// The expected RSA layout: a two-byte big-endian modulus length and the modulus, then 00 with a
// one-byte exponent length and the exponent. For 2048 bits with exponent 01 00 01 that is 2 + 256
// + 2 + 3 = 263 bytes, starting with 01 00.
Bytes RsaPacked(EVP_PKEY* key, const Bytes& exponent) {
  const Bytes modulus = TestPki::RsaModulus(key);
  Bytes packed = {static_cast<unsigned char>(modulus.size() >> 8),
                  static_cast<unsigned char>(modulus.size())};
  packed.insert(packed.end(), modulus.begin(), modulus.end());
  packed.insert(packed.end(), {0x00, static_cast<unsigned char>(exponent.size())});
  packed.insert(packed.end(), exponent.begin(), exponent.end());
  return packed;
}

// Puts "||" between parts only, never before the first or after the last. Two SM2 keys give 68 + 2
// + 68 = 138 bytes.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) {
    if (!joined.empty()) joined.insert(joined.end(), {'|', '|'});
    joined.insert(joined.end(), part.begin(), part.end());
  }
  return joined;
}

// GetSelfDefPubKeyInfo with a room of capacity; the packed bytes, or empty on failure (then out
// must be untouched).
Bytes Pack(const std::string& requests, std::uint32_t capacity = 1000) {
  // The 0xEE fill and the -7 length are sentinels. A failure, which must return 0 and never
  // anything other than 1, has to leave both untouched. A success must leave the byte just past
  // outLen still at 0xEE.
  Bytes out(1200, 0xEE);
  int outLen = -7;
  const std::uint32_t result = C::GetSelfDefPubKeyInfo(
      requests.c_str(), static_cast<std::uint32_t>(requests.size()), out.data(), &outLen, capacity);
  if (result != 1) {
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(outLen, -7);
    EXPECT_EQ(out, Bytes(1200, 0xEE));
    return {};
  }
  EXPECT_EQ(out[static_cast<std::size_t>(outLen)], 0xEE) << "nothing past the packed keys";
  out.resize(static_cast<std::size_t>(outLen));
  return out;
}

TEST(RequestPacking, PacksEachRequestByItsKeyType) {
  EVP_PKEY* sm2 = TestPki::Sm2Key();
  EVP_PKEY* sm2b = TestPki::Sm2Key(1);
  EVP_PKEY* rsa2048 = TestPki::RsaKey(2048);
  const KeyPtr rsa512 = RsaKey(512, 65537);
  const KeyPtr rsaE3 = RsaKey(1024, 3);
  const Bytes f4 = {0x01, 0x00, 0x01};
  const std::string r1 = Base64Request(sm2), r2 = Base64Request(rsa2048),
                    r3 = Base64Request(rsa512.get()), r4 = Base64Request(sm2b);

  // The indices 0, 1, 34 and 35 are the two 00 20 length prefixes that bracket the two 32-byte
  // halves.
  const Bytes one = Pack(r1);
  ASSERT_EQ(one.size(), 68u);
  EXPECT_EQ(one, Sm2Packed(sm2));
  EXPECT_EQ(one[0], 0x00);
  EXPECT_EQ(one[1], 0x20);
  EXPECT_EQ(one[34], 0x00);
  EXPECT_EQ(one[35], 0x20);

  // 263 bytes is 2 + 256 modulus bytes + 2 + 3 exponent bytes. The last five bytes are the
  // exponent header and the exponent 65537.
  const Bytes rsa = Pack(r2);
  ASSERT_EQ(rsa.size(), 263u);
  EXPECT_EQ(rsa, RsaPacked(rsa2048, f4));
  EXPECT_EQ(Bytes(rsa.begin(), rsa.begin() + 2), (Bytes{0x01, 0x00}));
  EXPECT_EQ(Bytes(rsa.end() - 5, rsa.end()), (Bytes{0x00, 0x03, 0x01, 0x00, 0x01}));

  // A 64-byte modulus is still an RSA key.
  EXPECT_EQ(Pack(r3), RsaPacked(rsa512.get(), f4));
  // A 512-bit key: 2 + 64 + 2 + 3 = 71 bytes.
  EXPECT_EQ(Pack(r3).size(), 71u);
  // The exponent is the request's own.
  EXPECT_EQ(Pack(Base64Request(rsaE3.get())), RsaPacked(rsaE3.get(), {0x00, 0x00, 0x03}));

  // Each packed key is joined with "||", just as the requests were.
  EXPECT_EQ(Pack(r1 + "||" + r4), Join({Sm2Packed(sm2), Sm2Packed(sm2b)}));
  EXPECT_EQ(Pack(r1 + "||" + r4).size(), 138u);
  EXPECT_EQ(Pack(r1 + "||" + r2 + "||" + r3),
            Join({Sm2Packed(sm2), RsaPacked(rsa2048, f4), RsaPacked(rsa512.get(), f4)}));
  // A fourth request is not read.
  EXPECT_EQ(Pack(r1 + "||" + r3 + "||" + r4 + "||" + r2),
            Join({Sm2Packed(sm2), RsaPacked(rsa512.get(), f4), Sm2Packed(sm2b)}));
  // PEM armour and line breaks decode like the bare text.
  EXPECT_EQ(Pack(PemRequest(rsa2048)), rsa);
  // Each PEM request is packed on its own even when armoured requests are joined by "||".
  EXPECT_EQ(Pack(PemRequest(sm2) + "||" + PemRequest(rsa512.get())),
            Join({Sm2Packed(sm2), RsaPacked(rsa512.get(), f4)}));
}

// Every refusal goes through Pack, which also checks that the output and its length are left
// unchanged.
TEST(RequestPacking, RefusesWhatIsNoRequestAndShortRoom) {
  EVP_PKEY* sm2 = TestPki::Sm2Key();
  EVP_PKEY* rsa = TestPki::RsaKey(2048);
  const std::string r1 = Base64Request(sm2), r2 = Base64Request(rsa);
  // Garbage, a certificate's Base64 and an empty second request.
  const Bytes cert = TestPki::ToDer(TestPki::MakeCert(rsa, {}).get());
  // The bad inputs are free text, empty text, a trailing separator, a short Base64 text that
  // decodes to no request, and an empty request between two separators.
  for (const std::string& bad :
       {std::string("not a request"), std::string(), r1 + "||",
        std::string("QUJD"), r1 + "||||" + r2}) {
    EXPECT_TRUE(Pack(bad).empty()) << bad;
  }
  // A certificate's Base64 decodes, but it is not a request, so it must be refused too.
  char* certText = base64_encode(cert.data(), static_cast<int>(cert.size()));
  EXPECT_TRUE(Pack(certText).empty());
  base64_free(certText);
  // The caller's room: exact fits, one short fails.
  EXPECT_EQ(Pack(r1 + "||" + r2, 68 + 2 + 263).size(), 333u);
  EXPECT_TRUE(Pack(r1 + "||" + r2, 332).empty());
  // Two RSA-4096 keys exceed the 1,000-byte packing room.
  const std::string big = Base64Request(TestPki::RsaKey(4096));
  EXPECT_EQ(Pack(big).size(), 519u);
  EXPECT_TRUE(Pack(big + "||" + big).empty());

  // One packed key: the room given in and out.
  Bytes out(300, 0xEE);
  // The room is passed in through the pointer. One byte less than the packed size (67 for SM2, 262
  // for RSA-2048) fails without writing. With 263 the call succeeds and leaves the written length,
  // 263, in room.
  int room = 67;
  EXPECT_FALSE(C::X_PackPubKeyData(r1.c_str(), static_cast<std::uint32_t>(r1.size()), out.data(),
                                   &room, 0));
  room = 262;
  EXPECT_FALSE(C::X_PackPubKeyData(r2.c_str(), static_cast<std::uint32_t>(r2.size()), out.data(),
                                   &room, 0));
  EXPECT_EQ(out, Bytes(300, 0xEE));
  room = 263;
  EXPECT_TRUE(C::X_PackPubKeyData(r2.c_str(), static_cast<std::uint32_t>(r2.size()), out.data(),
                                  &room, 0));
  EXPECT_EQ(room, 263);
}

// Ossl_GetNFromX509Req returns 0 on success. A key buffer of 255 bytes for a 256-byte modulus
// fails and leaves keyLen at 255. DER cut short by one byte fails without touching the buffer.
TEST(RequestPacking, KeyOfADerRequestAndTheDecodingBound) {
  EVP_PKEY* rsa = TestPki::RsaKey(2048);
  TestPki::ReqPtr req = Request(rsa);
  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req.get(), &der);
  Bytes key(300, 0xEE);
  std::uint32_t keyLen = 255;
  EXPECT_NE(C::Ossl_GetNFromX509Req(der, static_cast<std::uint32_t>(n), key.data(), &keyLen, 0),
            0);
  EXPECT_EQ(keyLen, 255u);
  EXPECT_NE(C::Ossl_GetNFromX509Req(der, static_cast<std::uint32_t>(n) - 1, key.data(), &keyLen,
                                    0),
            0);
  EXPECT_EQ(key, Bytes(300, 0xEE));
  keyLen = 256;
  ASSERT_EQ(C::Ossl_GetNFromX509Req(der, static_cast<std::uint32_t>(n), key.data(), &keyLen, 0),
            0);
  key.resize(keyLen);
  EXPECT_EQ(key, TestPki::RsaModulus(rsa));
  OPENSSL_free(der);

  // A null output asks for the size, which is reported as text length × 3 / 4. Because of padding
  // this can exceed the real length; after the real decode, size is set to the actual DER length
  // n. A room one short fails and reports the needed size back.
  const std::string text = Base64Request(rsa);
  std::uint32_t size = 0;
  EXPECT_FALSE(C::Base64P10Decode(text.c_str(), static_cast<std::uint32_t>(text.size()), nullptr,
                                  &size));
  EXPECT_EQ(size, text.size() * 3 / 4);
  Bytes out(size);
  std::uint32_t shortRoom = size - 1;
  EXPECT_FALSE(C::Base64P10Decode(text.c_str(), static_cast<std::uint32_t>(text.size()),
                                  out.data(), &shortRoom));
  EXPECT_EQ(shortRoom, size);
  EXPECT_TRUE(C::Base64P10Decode(text.c_str(), static_cast<std::uint32_t>(text.size()),
                                 out.data(), &size));
  EXPECT_EQ(static_cast<int>(size), n);

  // Only the text between the BEGIN and END markers is kept, so the junk before them and the tail
  // after them go. When END comes before BEGIN the text is left at its full 72 characters (33 + 4
  // + 35).
  KRW::CString pem("junk-----BEGIN CERTIFICATE REQUEST-----\nQUJD\n"
                   "-----END CERTIFICATE REQUEST-----\ntail");
  C::FilterP10Header(pem);
  EXPECT_STREQ(pem.GetString(), "\nQUJD\n");
  KRW::CString reversed("-----END CERTIFICATE REQUEST-----QUJD-----BEGIN CERTIFICATE REQUEST-----");
  C::FilterP10Header(reversed);
  EXPECT_EQ(reversed.GetLength(), 72);
}

// HexToStr writes uppercase digits and a terminator, which must fit in 9 bytes for 4 input bytes.
// StrToHex accepts either case. IntToBinary writes the low-order n bytes big-endian, so 0x01020304
// with n = 3 gives 02 03 04.
TEST(ByteHelpers, HexTextAndBigEndianBytes) {
  unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x5c};
  char text[9];
  C::HexToStr(bytes, 4, text);
  EXPECT_STREQ(text, "0AFF005C");
  unsigned char back[4] = {};
  C::StrToHex("0aFF005C", back, 4);
  EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
  unsigned char be[4] = {};
  C::IntToBinary(0x01020304, 3, be);
  EXPECT_EQ(Bytes(be, be + 3), (Bytes{0x02, 0x03, 0x04}));
  C::IntToBinary(0x80000001, 4, be);
  EXPECT_EQ(Bytes(be, be + 4), (Bytes{0x80, 0x00, 0x00, 0x01}));
}

// The sizes 47, 48 and 49 sit around one full 64-character output line of 48 bytes, and 0 checks
// empty input. Both directions use a null output as a length query. For the decoder that query
// reports the encoded length as an upper bound, and the real length comes from the second call.
TEST(OpensslBase64, MatchesOpensslsEncoderWithAndWithoutLineBreaks) {
  for (const std::size_t size : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 100u, 301u}) {
    const Bytes data = TestPki::RandomBytes(size);
    // OpenSSL's own encoder: lines of 64 characters, each ending in a line feed.
    std::string lines(size * 2 + 80, '\0');
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    EVP_EncodeInit(ctx);
    int n = 0, total = 0;
    EVP_EncodeUpdate(ctx, reinterpret_cast<unsigned char*>(&lines[0]), &n, data.data(),
                     static_cast<int>(size));
    total = n;
    EVP_EncodeFinal(ctx, reinterpret_cast<unsigned char*>(&lines[0]) + total, &n);
    EVP_ENCODE_CTX_free(ctx);
    lines.resize(static_cast<std::size_t>(total + n));
    std::string bare;
    for (const char c : lines) {
      if (c != '\n') bare += c;
    }
    for (const bool breaks : {true, false}) {
      const std::string& expected = breaks ? lines : bare;
      int length = -1;
      ASSERT_EQ(C::openssl_base64_encode(data.data(), static_cast<int>(size), nullptr, &length,
                                         breaks),
                0);
      ASSERT_EQ(length, static_cast<int>(expected.size())) << size << breaks;
      std::string text(static_cast<std::size_t>(length) + 1, '#');
      ASSERT_EQ(C::openssl_base64_encode(data.data(), static_cast<int>(size), &text[0], &length,
                                         breaks),
                0);
      // The '#' placed one past the reported length must survive, which shows the encoder writes
      // no NUL.
      EXPECT_EQ(text.back(), '#') << "no terminator";
      text.pop_back();
      EXPECT_EQ(text, expected);

      int decodedLen = 0;
      ASSERT_EQ(C::openssl_base64_decode(&text[0], length, nullptr, &decodedLen, breaks), 0);
      EXPECT_EQ(decodedLen, length);
      Bytes decoded(static_cast<std::size_t>(length) + 1);
      ASSERT_EQ(C::openssl_base64_decode(&text[0], length, decoded.data(), &decodedLen, breaks),
                0);
      decoded.resize(static_cast<std::size_t>(decodedLen));
      EXPECT_EQ(decoded, data) << size << breaks;
    }
  }
}

TEST(BankItems, ConfirmationTextIsReadBackByTheTokenLibrary) {
  const Bytes file = TestPki::Str("file data of the transfer");
  const Bytes sign = TestPki::Str("Pay 100.00 CNY to 6222 0000 1111");
  // With a null output each writer only returns its length. The encoding and language item is 22
  // bytes. The file and sign items are 18 bytes of tag and length digits followed by their data.
  const std::uint32_t lengths[] = {
      C::SetEncodeAndLangData(nullptr, C::E_ENCODE_1, C::E_LANG_2),
      C::AddFileData(file.data(), static_cast<int>(file.size()), nullptr),
      C::SetKeySignData(sign.data(), static_cast<int>(sign.size()), nullptr)};
  EXPECT_EQ(lengths[0], 22u);
  EXPECT_EQ(lengths[1], 18u + file.size());
  EXPECT_EQ(lengths[2], 18u + sign.size());
  // The items are written back to back. The extra 0xEE byte at the end must stay, proving the
  // lengths returned match the bytes written.
  Bytes text(lengths[0] + lengths[1] + lengths[2] + 1, 0xEE);
  std::size_t at = 0;
  at += C::SetEncodeAndLangData(text.data() + at, C::E_ENCODE_1, C::E_LANG_2);
  at += C::AddFileData(file.data(), static_cast<int>(file.size()), text.data() + at);
  at += C::SetKeySignData(sign.data(), static_cast<int>(sign.size()), text.data() + at);
  ASSERT_EQ(at, text.size() - 1);
  EXPECT_EQ(text.back(), 0xEE);
  EXPECT_EQ(std::string(text.begin(), text.begin() + 22), "0200000000000000041002");

  TLVParse::stTLVData items{};
  ASSERT_TRUE(TLVParse::Parse(text.data(), static_cast<std::uint32_t>(at), &items));
  EXPECT_EQ(TLVParse::GetDataCode(items.item02), 1u);
  EXPECT_EQ(TLVParse::GetLangID(items.item02), 2u);
  EXPECT_EQ(TLVParse::GetDataLen(items.item01), file.size());
  EXPECT_EQ(TLVParse::GetDataLen(items.item00), sign.size());
  // The sign item's data begins after its 18-byte header, where TLVParse must point.
  EXPECT_EQ(std::memcmp(reinterpret_cast<unsigned char*>(items.item00) + 18, sign.data(),
                        sign.size()),
            0);
}

TEST(BankItems, WritersAndTheirRefusals) {
  const unsigned char five[] = "abcde";
  // The item is a two-character tag, the length zero-filled to the given field width, then the
  // data. Here that is 2 + 16 + 5 = 23 bytes, with "5" as the sixteenth digit.
  EXPECT_EQ(C::SetTLVData(nullptr, "01", five, 5, 16), 23u);
  Bytes out(32, 0xEE);
  ASSERT_EQ(C::SetTLVData(out.data(), "01", five, 5, 16), 23u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 23), "01" + std::string(15, '0') + "5abcde");
  EXPECT_EQ(out[23], 0xEE);
  // A length with more digits than its field, or a negative one, is refused.
  const Bytes big(100, 'x');
  Bytes untouched(120, 0xEE);
  // The length 100 needs three digits but the field holds two. The same call with a negative
  // length, an encoding value of 10 and a form value of 1000 in a three-digit field are all
  // refused: each returns 0 and leaves the buffer unchanged.
  EXPECT_EQ(C::SetTLVData(untouched.data(), "00", big.data(), 100, 2), 0u);
  EXPECT_EQ(C::SetTLVData(untouched.data(), "00", big.data(), -1, 16), 0u);
  EXPECT_EQ(C::SetEncodeAndLangData(untouched.data(), static_cast<C::E_Encode>(10), C::E_LANG_1),
            0u);
  EXPECT_EQ(C::SetFormData(untouched.data(), "F", 1000, 3, 4, five, 5), 0);
  EXPECT_EQ(untouched, Bytes(120, 0xEE));

  // The form item is the tag, the value in its width, the data length in its width, then the data.
  // "T1" + "007" + "0003" + "abc" makes 12 bytes.
  ASSERT_EQ(C::SetFormData(out.data(), "T1", 7, 3, 4, five, 3), 12);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 12), "T10070003abc");
  unsigned char digits[8];
  std::memset(digits, '#', sizeof(digits));
  // A number wider than its field is written in full, six digits past a width of 4, and without a
  // terminator: the seventh byte keeps its '#'.
  C::X_TransLengthToStrLeftFillZero(123456, 4, digits);
  EXPECT_EQ(std::string(digits, digits + 7), "123456#");

  // strupr converts in place and returns the same buffer.
  char upper[] = "sha256-sm3";
  EXPECT_STREQ(C::strupr(upper), "SHA256-SM3");
  struct Hash {
    const char* name;
    int type;
    // Hash names map to types only as written in uppercase. "sha256" in lowercase and "SHA-1" both
    // give type 3, the same as SHA1, and X_HashType maps type 7, which no name here produces, to
    // SHA1's selector 1.
    int selector;
  } hashes[] = {{"SM3", 8, 5},    {"SHA1", 3, 1},   {"MD5", 2, 0},  {"SHA256", 4, 2},
                {"SHA384", 5, 3}, {"SHA512", 6, 4}, {"sha256", 3, 1}, {"SHA-1", 3, 1}};
  for (const Hash& h : hashes) {
    std::string name = h.name;
    EXPECT_EQ(C::X_OSSL_HASHTYPE(&name[0]), h.type) << h.name;
    EXPECT_EQ(C::X_HashType(h.type), h.selector) << h.name;
  }
  EXPECT_EQ(C::X_HashType(7), 1);
}

// The bytes iconv makes of a UTF-8 text in GB18030.
Bytes Gb18030(const std::string& utf8) {
  // The reference conversion: the output has room for twice the input plus 8 bytes, and what is
  // left unused is trimmed off.
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string in = utf8;
  Bytes out(utf8.size() * 2 + 8);
  char* inPtr = &in[0];
  char* outPtr = reinterpret_cast<char*>(out.data());
  std::size_t inLeft = in.size(), outLeft = out.size();
  EXPECT_NE(iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<std::size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

TEST(FileData, ConversionsAndComponents) {
  const std::string chinese = "\xE4\xB8\xAD\xE5\x9B\xBD\xE9\x93\xB6\xE8\xA1\x8C 2024 \xE8\xBD\xAC\xE8\xB4\xA6";
  unsigned char* out = nullptr;
  std::uint32_t outLen = 0;
  // Mode 1 converts UTF-8 to GB18030 and mode 2 copies the bytes. Zero length, mode 3 and invalid
  // UTF-8 all return -1 and leave out null. The caller frees a successful result with delete[].
  ASSERT_EQ(C::MB2MB(1, chinese.c_str(), static_cast<std::uint32_t>(chinese.size()), &out,
                     &outLen),
            0);
  EXPECT_EQ(Bytes(out, out + outLen), Gb18030(chinese));
  delete[] out;
  ASSERT_EQ(C::MB2MB(2, "abc", 3, &out, &outLen), 0);
  EXPECT_EQ(Bytes(out, out + outLen), TestPki::Str("abc"));
  delete[] out;
  EXPECT_EQ(C::MB2MB(2, "abc", 0, &out, &outLen), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(C::MB2MB(3, "abc", 3, &out, &outLen), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(C::MB2MB(1, "bad \xFF\xFE utf-8", 12, &out, &outLen), -1);
  EXPECT_EQ(out, nullptr);

  int length = 0;
  // The component is an 8-digit count of everything after it, an 8-digit name length, the name,
  // then the content. Here that is 8 + 5 + 3 = 16 for the count, and 8 + 16 = 24 bytes in all.
  EXPECT_EQ(C::AddFileDataComponent(2, "a.txt", "xyz", nullptr, &length), 24);
  EXPECT_EQ(length, 24);
  Bytes component(30, 0xEE);
  ASSERT_EQ(C::AddFileDataComponent(2, "a.txt", "xyz", component.data(), &length), 24);
  EXPECT_EQ(std::string(component.begin(), component.begin() + 24),
            "0000001600000005a.txtxyz");
  EXPECT_EQ(component[24], 0xEE);
  // In mode 1 name and content are converted first.
  const std::string name = "\xE6\x96\x87\xE4\xBB\xB6.txt";  // two Chinese characters
  // After conversion the name is 8 bytes. The count is 8 + 8 + 2 = 18, and the whole component is
  // 26 bytes.
  ASSERT_EQ(C::AddFileDataComponent(1, name.c_str(), "ok", component.data(), &length),
            16 + 8 + 2);
  EXPECT_EQ(std::string(component.begin(), component.begin() + 16), "0000001800000008");
  const Bytes gbName = Gb18030(name);
  EXPECT_EQ(Bytes(component.begin() + 16, component.begin() + 24), gbName);
  // A failed conversion writes nothing.
  Bytes untouched(40, 0xEE);
  // A bad conversion, an empty name and mode 7 each return -1. None of them writes to the buffer
  // or changes length.
  length = -5;
  EXPECT_EQ(C::AddFileDataComponent(1, "n", "bad \xFF", untouched.data(), &length), -1);
  EXPECT_EQ(C::AddFileDataComponent(2, "", "content", untouched.data(), &length), -1);
  EXPECT_EQ(C::AddFileDataComponent(7, "n", "c", untouched.data(), &length), -1);
  EXPECT_EQ(untouched, Bytes(40, 0xEE));
  EXPECT_EQ(length, -5);
}

// An SM2 signature of the SM3 digest of data as the digest itself (what a SignedData without
// signed attributes carries for a verifier), as r || s the way the key hands it out.
Bytes SignSm2Digest(EVP_PKEY* key, const Bytes& data) {
  // Signs the 32-byte SM3 digest directly with EVP_PKEY_sign. The DER signature is then parsed and
  // r and s are each left-padded to 32 bytes, giving a 64-byte result.
  unsigned char digest[32];
  unsigned int digestLen = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &digestLen, EVP_sm3(), nullptr), 1);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes sig(80);
  std::size_t sigLen = sig.size();
  EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_sign(ctx, sig.data(), &sigLen, digest, digestLen), 1);
  EVP_PKEY_CTX_free(ctx);
  const unsigned char* p = sig.data();
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sigLen));
  EXPECT_NE(parsed, nullptr);
  Bytes rs(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed), rs.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed), rs.data() + 32, 32);
  ECDSA_SIG_free(parsed);
  return rs;
}

// PKCS#7 SignedData of our writer around signatures OpenSSL made, verified by the openssl
// command.
TEST(Pkcs7Sign, OpensslVerifiesRsaAndSm2SignedData) {
  // The types match the hash table above: 4 is SHA-256, 3 is SHA-1 and 8 is SM3. openssl cms
  // -verify with -noverify checks the signature but not the certificate chain. The content it
  // writes out must equal the input, so the SignedData has to carry the content.
  OpensslCli::TempDir dir;
  const Bytes content = TestPki::Str("pay 42.00 to 6222000011112222\n");
  struct Case {
    const char* name;
    EVP_PKEY* key;
    int type;
    int mode;
  } cases[] = {{"RSA SHA-256", TestPki::RsaKey(2048), 4, 0},
               {"RSA SHA-1", TestPki::RsaKey(2048), 3, 0},
               {"SM2 SM3", TestPki::Sm2Key(), 8, 0}};
  for (const Case& c : cases) {
    const Bytes cert = TestPki::ToDer(TestPki::MakeCert(c.key, {}).get());
    const Bytes sig = c.type == 8 ? SignSm2Digest(c.key, content)
                                  : TestPki::SignRsa(c.key, c.type == 4 ? EVP_sha256() : EVP_sha1(),
                                                     content);
    unsigned char* p7 = nullptr;
    std::uint32_t p7Len = 0;
    ASSERT_EQ(C::Ossl_PKCS7_Sign(c.type, content.data(), static_cast<std::uint32_t>(content.size()),
                                 sig.data(), static_cast<std::uint32_t>(sig.size()), cert.data(),
                                 static_cast<std::uint32_t>(cert.size()), &p7, &p7Len, c.mode),
              1)
        << c.name;
    const std::string in = dir.Write("signed.p7", Bytes(p7, p7 + p7Len));
    delete[] p7;
    const std::string out = dir.Path() + "/verified.bin";
    const OpensslCli::Result r = OpensslCli::Run(
        "cms -verify -binary -noverify -inform DER -in " + in + " -out " + out);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.output;
    EXPECT_EQ(dir.Read("verified.bin"), content) << c.name;
  }
  unsigned char* p7 = nullptr;
  std::uint32_t p7Len = 0;
  const Bytes sig(256, 1);
  // Content bytes given as the certificate do not parse: the call returns 0 and p7 stays null.
  // Mode 4 with the same inputs also returns 0.
  EXPECT_EQ(C::Ossl_PKCS7_Sign(4, content.data(), 5, sig.data(), 256, content.data(), 5, &p7,
                               &p7Len, 0),
            0)
      << "a certificate that does not parse";
  EXPECT_EQ(p7, nullptr);
  EXPECT_EQ(C::Ossl_PKCS7_Sign(4, content.data(), 5, sig.data(), 256, content.data(), 5, &p7,
                               &p7Len, 4),
            0);
}

}  // namespace
