// The vendor functions after the standard function list: PKCS#7 packing checked by OpenSSL and
// Base64, reached through the list as applications reach them, before C_Initialize.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "KavroP11.h"
#include "KavroPaths.h"
#include "TestPki.h"

namespace {

using TestPki::Bytes;

// C_GetFunctionList hands out the standard list. The vendor functions follow it in memory, so the
// pointer is read as the extended list, whose standard member is the PKCS#11 list.
const CK_FUNCTION_LIST_EX* List() {
  CK_FUNCTION_LIST_PTR list = nullptr;
  EXPECT_EQ(C_GetFunctionList(&list), CKR_OK);
  return reinterpret_cast<const CK_FUNCTION_LIST_EX*>(list);
}

TEST(P11Vendor, SignPkcs7NeedsNoInitialisationAndVerifiesWithOpenssl) {
  const CK_FUNCTION_LIST_EX* list = List();
  // This return shows that the library is not initialised, so each vendor call below runs before
  // any C_Initialize.
  ASSERT_EQ(list->standard.C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EVP_PKEY* key = TestPki::RsaKey(2048);
  TestPki::CertSpec spec;
  TestPki::X509Ptr cert = TestPki::MakeCert(key, spec);
  Bytes der = TestPki::ToDer(cert.get());
  Bytes content = TestPki::Str("transfer 250.00 to 6222 0000 1111 2222");
  // The test makes the SHA-1 signature itself. C_SignPKCS7 only packs the certificate, the
  // signature and the content.
  Bytes signature = TestPki::SignRsa(key, EVP_sha1(), content);

  // A null output asks only for the size, which must exceed the certificate and the signature
  // together because both go inside.
  CK_ULONG size = 0;
  ASSERT_EQ(list->C_SignPKCS7(der.data(), der.size(), signature.data(), signature.size(),
                              content.data(), content.size(), nullptr, &size),
            CKR_OK);
  ASSERT_GT(size, der.size() + signature.size());
  Bytes p7(size);
  // Ten bytes are too few, so the call refuses. The next call, given the full size, sets room to
  // the length it wrote, and p7 is cut to that length.
  CK_ULONG room = 10;
  EXPECT_EQ(list->C_SignPKCS7(der.data(), der.size(), signature.data(), signature.size(),
                              content.data(), content.size(), p7.data(), &room),
            CKR_BUFFER_TOO_SMALL);
  room = p7.size();
  ASSERT_EQ(list->C_SignPKCS7(der.data(), der.size(), signature.data(), signature.size(),
                              content.data(), content.size(), p7.data(), &room),
            CKR_OK);
  p7.resize(room);

  const unsigned char* p = p7.data();
  PKCS7* parsed = d2i_PKCS7(nullptr, &p, static_cast<long>(p7.size()));
  ASSERT_NE(parsed, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  // PKCS7_NOVERIFY skips the chain check of the self-made certificate. Only the signature over the
  // content, by the embedded certificate's key, is checked, and the verified content is written to
  // out.
  EXPECT_EQ(PKCS7_verify(parsed, nullptr, nullptr, nullptr, out, PKCS7_NOVERIFY), 1)
      << "the signature over the content, by the certificate's key";
  char* text = nullptr;
  const long n = BIO_get_mem_data(out, &text);
  EXPECT_EQ(Bytes(text, text + n), content);
  BIO_free(out);
  PKCS7_free(parsed);

  // Detached: no content inside; OpenSSL verifies against the content given beside.
  CK_ULONG detachedSize = 0;
  // A null content with length 0 yields a detached PKCS#7. The size query and the write share
  // detachedSize, which ends as the written length.
  ASSERT_EQ(list->C_SignPKCS7(der.data(), der.size(), signature.data(), signature.size(), nullptr,
                              0, nullptr, &detachedSize),
            CKR_OK);
  Bytes detached(detachedSize);
  ASSERT_EQ(list->C_SignPKCS7(der.data(), der.size(), signature.data(), signature.size(), nullptr,
                              0, detached.data(), &detachedSize),
            CKR_OK);
  p = detached.data();
  parsed = d2i_PKCS7(nullptr, &p, static_cast<long>(detachedSize));
  ASSERT_NE(parsed, nullptr);
  EXPECT_TRUE(PKCS7_get_detached(parsed));
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  // The content is supplied through the in BIO because the structure carries none.
  EXPECT_EQ(PKCS7_verify(parsed, nullptr, nullptr, in, nullptr, PKCS7_NOVERIFY), 1);
  BIO_free(in);
  PKCS7_free(parsed);

  // A signature by another key does not verify.
  Bytes other = TestPki::SignRsa(TestPki::RsaKey(1024), EVP_sha1(), content);
  // The room is generous because the other key's signature has a different length. Packing still
  // returns CKR_OK with the wrong signature; only OpenSSL's verification fails.
  room = p7.size() + 512;
  Bytes bad(room);
  ASSERT_EQ(list->C_SignPKCS7(der.data(), der.size(), other.data(), other.size(), content.data(),
                              content.size(), bad.data(), &room),
            CKR_OK);
  p = bad.data();
  parsed = d2i_PKCS7(nullptr, &p, static_cast<long>(room));
  ASSERT_NE(parsed, nullptr);
  EXPECT_NE(PKCS7_verify(parsed, nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY), 1);
  PKCS7_free(parsed);
}

TEST(P11Vendor, Base64LinesRoundTripRoomAndBadText) {
  const CK_FUNCTION_LIST_EX* list = List();
  Bytes data = TestPki::RandomBytes(100);
  CK_ULONG size = 0;
  // A null output asks for the size of the encoded text, line feeds included.
  ASSERT_EQ(list->C_Base64Encode(data.data(), data.size(), nullptr, &size), CKR_OK);
  Bytes text(size);
  CK_ULONG room = 100;
  EXPECT_EQ(list->C_Base64Encode(data.data(), data.size(), text.data(), &room),
            CKR_BUFFER_TOO_SMALL);
  room = text.size();
  ASSERT_EQ(list->C_Base64Encode(data.data(), data.size(), text.data(), &room), CKR_OK);
  // Only room bytes are written, so the string is cut there rather than at the buffer's end.
  const std::string encoded(text.begin(), text.begin() + static_cast<long>(room));
  // 136 characters in lines of 64, 64 and 8, each ended by a line feed.
  ASSERT_EQ(encoded.size(), 139u) << encoded;
  EXPECT_EQ(encoded.find('\n'), 64u);
  // The second line feed follows 64 + 1 + 64 characters, at index 129.
  EXPECT_EQ(encoded.find('\n', 65), 129u);
  EXPECT_EQ(encoded.back(), '\n');

  CK_ULONG decodedSize = 0;
  // The decoded size is exact, 100 bytes, so a room of 99 is refused.
  ASSERT_EQ(list->C_Base64Decode(text.data(), room, nullptr, &decodedSize), CKR_OK);
  EXPECT_EQ(decodedSize, 100u);
  Bytes back(decodedSize);
  CK_ULONG backRoom = 99;
  EXPECT_EQ(list->C_Base64Decode(text.data(), room, back.data(), &backRoom), CKR_BUFFER_TOO_SMALL);
  backRoom = back.size();
  ASSERT_EQ(list->C_Base64Decode(text.data(), room, back.data(), &backRoom), CKR_OK);
  EXPECT_EQ(back, data);

  // The bad texts are a character outside the alphabet, a length that is not a multiple of four,
  // padding followed by more data, and three padding characters in one group. Each must give
  // CKR_DATA_INVALID.
  for (const std::string bad : {"QUJD*", "QUJ", "QQ==QQ==", "A===\n"}) {
    SCOPED_TRACE(bad);
    Bytes in(bad.begin(), bad.end());
    CK_ULONG n = 16;
    Bytes out(16);
    EXPECT_EQ(list->C_Base64Decode(in.data(), in.size(), out.data(), &n), CKR_DATA_INVALID);
  }
  // A text holding only a line feed decodes to zero bytes with CKR_OK, and n is set to 0.
  Bytes empty = {'\n'};
  CK_ULONG n = 4;
  Bytes out(4);
  EXPECT_EQ(list->C_Base64Decode(empty.data(), empty.size(), out.data(), &n), CKR_OK);
  EXPECT_EQ(n, 0u);
}

// Each vendor function writes its entry line, its result line and a leave line that carries a
// failure, as the other entry points do.
TEST(P11Vendor, EveryCallIsTracedWithItsResult) {
  const CK_FUNCTION_LIST_EX* list = List();
  EVP_PKEY* key = TestPki::RsaKey(1024);
  TestPki::CertSpec spec;
  Bytes der = TestPki::ToDer(TestPki::MakeCert(key, spec).get());
  Bytes content = TestPki::Str("standing order 12.00");
  Bytes signature = TestPki::SignRsa(key, EVP_sha1(), content);
  Bytes text = TestPki::Str("QUJD\n");
  Bytes bad = TestPki::Str("QUJD*");
  Bytes out(4096);
  // Every call writes into the same 4096-byte out buffer. The room given in n decides whether it
  // fits.
  const auto sign = [&](CK_ULONG* n) {
    return list->C_SignPKCS7(der.data(), der.size(), signature.data(), signature.size(),
                             content.data(), content.size(), out.data(), n);
  };
  const auto encode = [&](CK_ULONG* n) {
    return list->C_Base64Encode(content.data(), content.size(), out.data(), n);
  };
  // Each returned closure holds its own input pointer by value and the rest by reference, so each
  // row decodes its own text. text and bad outlive the rows.
  const auto decode = [&](Bytes* in) {
    return [&, in](CK_ULONG* n) {
      return list->C_Base64Decode(in->data(), in->size(), out.data(), n);
    };
  };
  // The leave line carries the result in hex and in decimal: 0x150 (336) is CKR_BUFFER_TOO_SMALL
  // and 0x20 (32) is CKR_DATA_INVALID. A success reads OK.
  const struct {
    const char* name;
    std::function<CK_RV(CK_ULONG*)> call;
    CK_ULONG room;
    CK_RV expected;
    const char* leave;
  } rows[] = {
      {"C_SignPKCS7", sign, out.size(), CKR_OK, "<Function C_SignPKCS7 Leave> OK\n\n"},
      {"C_SignPKCS7", sign, 10, CKR_BUFFER_TOO_SMALL,
       "<Function C_SignPKCS7 Leave> Error!!!=0x150(336)\n\n"},
      {"C_Base64Encode", encode, out.size(), CKR_OK, "<Function C_Base64Encode Leave> OK\n\n"},
      {"C_Base64Encode", encode, 4, CKR_BUFFER_TOO_SMALL,
       "<Function C_Base64Encode Leave> Error!!!=0x150(336)\n\n"},
      {"C_Base64Decode", decode(&text), out.size(), CKR_OK,
       "<Function C_Base64Decode Leave> OK\n\n"},
      {"C_Base64Decode", decode(&bad), out.size(), CKR_DATA_INVALID,
       "<Function C_Base64Decode Leave> Error!!!=0x20(32)\n\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.leave);
    // The trace file is truncated before each call, so the searches below see only this call's
    // lines.
    std::ofstream(KavroPaths::kP11TraceFile, std::ios::trunc).flush();
    CK_ULONG n = row.room;
    ASSERT_EQ(row.call(&n), row.expected);
    std::ifstream in(KavroPaths::kP11TraceFile);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string entry = std::string("<Function ") + row.name + " Entry>";
    char result[48];
    // The result line is the name, then rv: and eight upper-case hex digits, for example
    // "C_SignPKCS7 rv:00000150" for a refused room.
    std::snprintf(result, sizeof(result), "%s rv:%08X\n", row.name,
                  static_cast<unsigned>(row.expected));
    const std::size_t at = trace.find(entry);
    ASSERT_NE(at, std::string::npos) << trace;
    // The entry line must come before the result line, and the result line before the leave line.
    EXPECT_LT(at, trace.find(result)) << trace;
    EXPECT_LT(trace.find(result), trace.find(row.leave)) << trace;
    EXPECT_NE(trace.find(row.leave), std::string::npos) << trace;
  }
}

}  // namespace
