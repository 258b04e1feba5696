// Signing, verification, digests, Base64, PKCS#7 packing, key-pair generation and the bank's
// signing entries of the object API. What the key is asked (hash flags, the bytes it signs) is
// seen through the stand-in key of FakeTokenKey; OpenSSL checks every signature over the message.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "AlgCipher.h"
#include "FakeTokenKey.h"
#include "NodeFixture.h"
#include "OpensslChecks.h"
#include "OpensslCli.h"
#include "P11ObjectList.h"
#include "P11Token.h"
#include "PinpadProtocol.h"
#include "TestPki.h"

namespace {

using rnbtest::Bytes;
using rnbtest::Digest;
using rnbtest::DigestInfo;
using rnbtest::Template;

// Drives the token's signing, verification, digest, Base64, PKCS#7 and key-generation entry points
// with a 2048-bit RSA key made for each test. Each test then checks two things: what reached the
// key, read from the call records fakekey keeps (function, slot, key-pair id, flags, input bytes),
// and what came back, judged with OpenSSL. The fixture puts key objects into the global object
// list and passes their handles to the entry points. Records pile up across calls, so tests call
// fakekey::Reset before each case whose calls they count. kPrehashed is the extra flag bit
// expected when an unrecognised raw block is signed with a one-byte parameter of 1.
constexpr std::uint32_t kPrehashed = 0x20000000u;

// Hashes the whole message with md itself and checks the signature under the key's default RSA
// padding. It returns false if either the init or the verify step fails, and it frees the context
// in both cases.
bool VerifyOver(EVP_PKEY* key, const EVP_MD* md, const Bytes& message, const Bytes& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The block inside a PKCS#1 v1.5 type-1 signature.
Bytes Recovered(EVP_PKEY* key, const Bytes& signature) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // 512 bytes covers the recovered block of any RSA key up to 4096 bits; the 2048-bit test key
  // recovers at most 256.
  Bytes out(512);
  std::size_t n = out.size();
  EVP_PKEY_verify_recover_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // A failed recovery leaves n at 0, so the result is empty and can never equal a caller's block
  // in the comparisons below.
  if (EVP_PKEY_verify_recover(ctx, out.data(), &n, signature.data(), signature.size()) != 1) n = 0;
  EVP_PKEY_CTX_free(ctx);
  out.resize(n);
  return out;
}

class ObjectApiSign : public ::testing::Test {
 protected:
  // A fresh key per test, and the reset gives the fake that key with an empty call list, so
  // Calls() holds only this test's key commands.
  void SetUp() override {
    m_rsa = TestPki::RsaKey(2048);
    fakekey::Reset(m_rsa);
  }
  // Wraps the template in an object node for the given slot and registers it; the returned value
  // is the handle the entry points take.
  std::uint64_t AddKey(Template t, std::uint64_t slot) {
    Kavro::CP11ObjectNodePtr node = rnbtest::FromTemplate(t, slot, 1);
    return Kavro::g_p11ObjectList.Add(node);
  }
  // A keyPairId of 0 leaves out CKA_KAVRO_KEYPAIR_ID altogether; SignRefusalsAndRoom relies on
  // that key being refused as not supported.
  std::uint64_t PrivateKey(std::uint8_t keyPairId, std::uint64_t slot = 2) {
    Template t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_SIGN, true);
    if (keyPairId != 0) t.Byte(CKA_KAVRO_KEYPAIR_ID, keyPairId);
    return AddKey(t, slot);
  }
  // Carries the fixture key's modulus and exponent, so software verification through a blob made
  // from this object checks signatures made with m_rsa.
  std::uint64_t PublicKey() {
    Template t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Raw(CKA_MODULUS, fakekey::Component(m_rsa, "n")).Raw(CKA_PUBLIC_EXPONENT, fakekey::Component(m_rsa, "e"));
    return AddKey(t, 2);
  }
  const std::vector<fakekey::Call>& Calls() { return fakekey::Fake().calls; }

  EVP_PKEY* m_rsa = nullptr;
};

// Each row signs one message and expects exactly one key command on slot 2 with key pair 1. That
// command carries the row's hash flag and the bare digest. The returned signature must then verify
// over the full message.
TEST_F(ObjectApiSign, MechanismsToHashFlagsAndStandardSignatures) {
  const std::uint64_t key = PrivateKey(1);
  const Bytes message = TestPki::Str("pay 100.00 to account 6222 0000 1111");
  const struct {
    CK_ULONG mechanism;
    int parameter;  // first byte of the parameter; -1 none
    const EVP_MD* md;
    bool dataIsDigest;
    std::uint32_t flags;
  } rows[] = {
      {CKM_MD5_RSA_PKCS, -1, EVP_md5(), false, 0x10000},
      {CKM_SHA1_RSA_PKCS, -1, EVP_sha1(), false, 0x20000},
      {CKM_SHA256_RSA_PKCS, -1, EVP_sha256(), false, 0x40000},
      {CKM_SHA256_RSA_PKCS, 0, EVP_sha256(), false, 0x40000},
      {CKM_SHA256_RSA_PKCS, 1, EVP_sha256(), true, 0x40000},
      {CKM_SHA384_RSA_PKCS, -1, EVP_sha384(), false, 0x80000},
      {CKM_SHA512_RSA_PKCS, -1, EVP_sha512(), false, 0x100000},
      {CKM_SHA512_RSA_PKCS, 1, EVP_sha512(), true, 0x100000},
      {CKM_KAVRO_SIGN, -1, EVP_sha1(), false, 0x200000},
      {CKM_KAVRO_SIGN, 1, EVP_sha1(), true, 0x200000},
  };
  // With a parameter byte of 1 the caller hands over the digest itself; with no parameter, or a
  // parameter of 0, it hands over the message and the token hashes it. Both forms must send the
  // key the same bytes.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.mechanism) + " parameter " + std::to_string(row.parameter));
    // Reset inside the loop, so Calls()[0] is always this row's command and the size check of 1
    // holds per row.
    fakekey::Reset(m_rsa);
    // For rows with -1 this cast gives 255, but the byte is never passed, because the mechanism
    // then carries a null pointer and length 0.
    unsigned char parameter = static_cast<unsigned char>(row.parameter);
    CK_MECHANISM m = {row.mechanism, row.parameter < 0 ? nullptr : &parameter,
                      row.parameter < 0 ? 0ul : 1ul};
    const Bytes digest = Digest(row.md, message);
    Bytes data = row.dataIsDigest ? digest : message;
    Bytes signature(300);
    std::uint64_t n = signature.size();
    ASSERT_EQ(P11_TOKEN_Sign(key, &m, data.data(), data.size(), signature.data(), &n), 0u);
    signature.resize(n);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].slot, 2u);
    EXPECT_EQ(Calls()[0].keyPairId, 1u);
    EXPECT_EQ(Calls()[0].flags, row.flags);
    EXPECT_EQ(Calls()[0].in, digest);  // the key always gets the bare digest
    EXPECT_TRUE(VerifyOver(m_rsa, row.md, message, signature));
  }
}

// Plain CKM_RSA_PKCS data is read as a DigestInfo when it is one. MD5's is 18 prefix bytes plus 16
// digest bytes, 34 in all; SHA-1's is 15 plus 20, 35. For a recognised DigestInfo the key gets
// only the trailing digest and that hash's flag.
TEST_F(ObjectApiSign, RawSignaturesRecogniseDigestInfos) {
  const std::uint64_t key = PrivateKey(1);
  const Bytes message = TestPki::Str("statement");
  const Bytes md5Info = DigestInfo(EVP_md5(), Digest(EVP_md5(), message));
  const Bytes sha1Info = DigestInfo(EVP_sha1(), Digest(EVP_sha1(), message));
  const Bytes sha512Info = DigestInfo(EVP_sha512(), Digest(EVP_sha512(), message));
  // One extra zero byte makes 36 bytes that match no DigestInfo, so the whole block goes to the
  // key under flag 0x400000.
  Bytes longer = sha1Info;
  longer.push_back(0x00);
  ASSERT_EQ(md5Info.size(), 34u);
  ASSERT_EQ(sha1Info.size(), 35u);
  const struct {
    Bytes data;
    int parameter;
    std::uint32_t flags;
    std::size_t signedBytes;  // the tail of the data the key gets
  } rows[] = {
      {md5Info, -1, 0x10000, 16},
      {sha1Info, -1, 0x20000, 20},
      {sha1Info, 1, 0x20000, 20},  // a recognised DigestInfo drops the flag of a given digest
      {sha512Info, -1, 0x100000, 64},
      {longer, -1, 0x400000, 36},  // 36 bytes: signed as they are
      {longer, 1, 0x400000 | kPrehashed, 36},
  };
  // The row with longer and parameter 1 expects 0x400000 | kPrehashed. The row with sha1Info and
  // parameter 1 still expects plain 0x20000, because a recognised DigestInfo ignores the
  // parameter.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data.size());
    fakekey::Reset(m_rsa);
    unsigned char parameter = static_cast<unsigned char>(row.parameter);
    CK_MECHANISM m = {CKM_RSA_PKCS, row.parameter < 0 ? nullptr : &parameter,
                      row.parameter < 0 ? 0ul : 1ul};
    Bytes data = row.data;
    Bytes signature(256);
    std::uint64_t n = signature.size();
    ASSERT_EQ(P11_TOKEN_Sign(key, &m, data.data(), data.size(), signature.data(), &n), 0u);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].flags, row.flags);
    // For example, the 35-byte SHA-1 row expects the key to receive bytes 15..34, which is the
    // 20-byte digest.
    EXPECT_EQ(Calls()[0].in, Bytes(row.data.end() - row.signedBytes, row.data.end()));
    // Whatever the route, the signature holds exactly the caller's block.
    EXPECT_EQ(Recovered(m_rsa, signature), row.data);
  }
}

// Two refusals, then the size query. A key object without a key-pair id cannot be signed with, and
// a handle absent from the object list is reported as invalid.
TEST_F(ObjectApiSign, SignRefusalsAndRoom) {
  const std::uint64_t noKeyPair = PrivateKey(0);
  const std::uint64_t key = PrivateKey(1);
  CK_MECHANISM m = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  Bytes data = TestPki::Str("data");
  Bytes signature(256, 0xEE);
  std::uint64_t n = signature.size();
  EXPECT_EQ(P11_TOKEN_Sign(noKeyPair, &m, data.data(), data.size(), signature.data(), &n),
            P11T_E_NOT_SUPPORTED);
  EXPECT_EQ(P11_TOKEN_Sign(0x7F0001, &m, data.data(), data.size(), signature.data(), &n),
            P11T_E_HANDLE_INVALID);
  // A null signature asks for the size; too little room writes nothing.
  n = 0;
  // The length comes from the 2048-bit key's 256-byte modulus; the empty call list shows that the
  // size query issued no key command.
  EXPECT_EQ(P11_TOKEN_Sign(key, &m, data.data(), data.size(), nullptr, &n), 0u);
  EXPECT_EQ(n, 256u);
  EXPECT_TRUE(Calls().empty());
  n = 255;
  EXPECT_EQ(P11_TOKEN_Sign(key, &m, data.data(), data.size(), signature.data(), &n),
            P11T_E_BUFFER_TOO_SMALL);
  // Even when refused for lack of room, n is set to the 256 bytes needed, so a caller can resize
  // and retry.
  EXPECT_EQ(n, 256u);
  EXPECT_EQ(signature, Bytes(256, 0xEE));
}

TEST_F(ObjectApiSign, VerificationWithSoftwareKeyOrOnTheKey) {
  unsigned char* blob = nullptr;
  // SoftKey_Init builds the software-key blob from the public key object; it must be released with
  // SoftKey_Final, which the test does at its end.
  ASSERT_EQ(Kavro::g_AlgCipher.SoftKey_Init(PublicKey(), 0, &blob), 0u);
  ASSERT_EQ(std::memcmp(blob, "ME 3", 4), 0);
  const Bytes message = TestPki::Str("transfer 42");
  Bytes signature = TestPki::SignRsa(m_rsa, EVP_sha256(), message);
  const Bytes digest = Digest(EVP_sha256(), message);
  const Bytes info = DigestInfo(EVP_sha256(), digest);
  // One parameter byte of 1 marks data as an already-computed digest, as in signing.
  unsigned char raw = 1;
  const struct {
    CK_ULONG mechanism;
    bool digestGiven;
    Bytes data;
    std::uint32_t code;
  } rows[] = {
      {CKM_SHA256_RSA_PKCS, false, message, 0},
      {CKM_SHA256_RSA_PKCS, true, digest, 0},
      {CKM_SHA256_RSA_PKCS, false, TestPki::Str("transfer 43"), P11T_E_SIGNATURE_INVALID},
      {CKM_SHA1_RSA_PKCS, false, message, P11T_E_SIGNATURE_INVALID},
      {CKM_RSA_PKCS, false, info, 0},
      {CKM_RSA_PKCS, false, Bytes(info.begin(), info.end() - 1), P11T_E_SIGNATURE_INVALID},
      {CKM_ECDSA, false, message, P11T_E_MECHANISM_INVALID},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mechanism);
    CK_MECHANISM m = {row.mechanism, row.digestGiven ? &raw : nullptr, row.digestGiven ? 1ul : 0ul};
    Bytes data = row.data;
    EXPECT_EQ(P11_TOKEN_Verify(2, 0, blob, &m, signature.data(), signature.size(), data.data(),
                               data.size()),
              row.code);
  }
  CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  Bytes data = message;
  // Key-pair id 0 with no blob leaves no key to verify with.
  EXPECT_EQ(P11_TOKEN_Verify(2, 0, nullptr, &sha256, signature.data(), signature.size(),
                             data.data(), data.size()),
            P11T_E_NOT_SUPPORTED);
  EXPECT_TRUE(Calls().empty());

  // On the key: it compares with the DigestInfo of the message's digest; its verdict stands.
  EXPECT_EQ(P11_TOKEN_Verify(2, 5, nullptr, &sha256, signature.data(), signature.size(),
                             data.data(), data.size()),
            0u);
  ASSERT_EQ(Calls().size(), 1u);
  // The key-side verify is called with flag 0xFF0000. The DigestInfo the token built from the
  // message goes in the in field, and the signature goes in the key field.
  EXPECT_EQ(Calls()[0].flags, 0xFF0000u);
  EXPECT_EQ(Calls()[0].keyPairId, 5u);
  EXPECT_EQ(Calls()[0].in, info);
  EXPECT_EQ(Calls()[0].key, signature);
  // A signature the key refuses as wrong data (no PKCS#1 block in it) does not verify; any
  // other refusal is passed on.
  fakekey::Fake().verifyCode = 0xE0E06A80u;
  EXPECT_EQ(P11_TOKEN_Verify(2, 5, nullptr, &sha256, signature.data(), signature.size(),
                             data.data(), data.size()),
            P11T_E_SIGNATURE_INVALID);
  fakekey::Fake().verifyCode = 0xE0E06982u;
  EXPECT_EQ(P11_TOKEN_Verify(2, 5, nullptr, &sha256, signature.data(), signature.size(),
                             data.data(), data.size()),
            0xE0E06982u);

  // Recovery: the block inside the signature, from the software key or the key.
  Bytes out(64);
  std::uint64_t n = out.size();
  ASSERT_EQ(P11_TOKEN_VerifyRecover(2, 0, blob, signature.data(), signature.size(), out.data(),
                                    &n),
            0u);
  // Software recovery returns the PKCS#1 block, which for this signature is the SHA-256 DigestInfo
  // (19-byte prefix plus 32-byte digest, 51 bytes).
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), info);
  // One byte short of the block: refused, and n is set to the full block length.
  n = info.size() - 1;
  EXPECT_EQ(P11_TOKEN_VerifyRecover(2, 0, blob, signature.data(), signature.size(), out.data(),
                                    &n),
            P11T_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, info.size());
  // 256 bytes of 0x01 decrypt under the public key to no valid type-1 block, so recovery fails as
  // an invalid signature.
  Bytes garbage(256, 0x01);
  n = out.size();
  EXPECT_EQ(P11_TOKEN_VerifyRecover(2, 0, blob, garbage.data(), garbage.size(), out.data(), &n),
            P11T_E_SIGNATURE_INVALID);
  fakekey::Reset(m_rsa);
  // On the key the token returns whatever the key recovered. Here that is the bare digest, to show
  // that nothing is added, and the command is sent with flags 0.
  fakekey::Fake().recovered = digest;
  n = out.size();
  ASSERT_EQ(P11_TOKEN_VerifyRecover(2, 5, nullptr, signature.data(), signature.size(), out.data(),
                                    &n),
            0u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), digest);
  EXPECT_EQ(Calls()[0].flags, 0u);
  // SoftKey_Final frees the blob and sets the caller's pointer to null.
  Kavro::CAlgCipher::SoftKey_Final(&blob);
  EXPECT_EQ(blob, nullptr);
}

// The key takes 32-bit lengths: a caller's longer length is refused before any key command,
// never cut to its low 32 bits (which would sign or compare a prefix of the data).
TEST_F(ObjectApiSign, LengthsBeyond32BitsAreRefusedNotCut) {
  const std::uint64_t key = PrivateKey(1);
  // For example, over + 4 is 2^32 + 4, whose low 32 bits are 4. A length cut to 32 bits would
  // therefore look exactly like the real 4-byte data and be accepted.
  const std::uint64_t over = std::uint64_t{1} << 32;
  Bytes data = TestPki::Str("data");
  Bytes signature(256, 0xEE);
  unsigned char raw = 1;
  CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
  CK_MECHANISM digestGiven = {CKM_SHA256_RSA_PKCS, &raw, 1};
  for (CK_MECHANISM* m : {&rsa, &digestGiven}) {
    std::uint64_t n = signature.size();
    EXPECT_EQ(P11_TOKEN_Sign(key, m, data.data(), over + data.size(), signature.data(), &n),
              P11T_E_INVALID_ARGUMENT);
  }
  EXPECT_EQ(P11_TOKEN_Verify(2, 5, nullptr, &rsa, signature.data(), signature.size(),
                             data.data(), over + data.size()),
            P11T_E_INVALID_ARGUMENT);
  // The signature length is checked separately from the data length; either one over 32 bits is
  // refused.
  EXPECT_EQ(P11_TOKEN_Verify(2, 5, nullptr, &rsa, signature.data(), over + signature.size(),
                             data.data(), data.size()),
            P11T_E_INVALID_ARGUMENT);
  Bytes out(64);
  std::uint64_t n = out.size();
  EXPECT_EQ(P11_TOKEN_VerifyRecover(2, 5, nullptr, signature.data(), over + signature.size(),
                                    out.data(), &n),
            P11T_E_INVALID_ARGUMENT);
  unsigned char exponent[] = {0x01, 0x00, 0x01};
  std::uint8_t keyPairId = 0;
  n = out.size();
  // The bit count and the exponent length are both checked. over + 2048 would otherwise pass as a
  // 2048-bit request.
  EXPECT_EQ(P11_TOKEN_GeneratePairKey(2, over + 2048, exponent, 3, &keyPairId, out.data(), &n),
            P11T_E_INVALID_ARGUMENT);
  EXPECT_EQ(P11_TOKEN_GeneratePairKey(2, 2048, exponent, over + 3, &keyPairId, out.data(), &n),
            P11T_E_INVALID_ARGUMENT);
  // None of the refused calls so far reached the key. The PKCS#7 check below needs no key command,
  // so it comes after this assertion.
  EXPECT_TRUE(Calls().empty());
  TestPki::X509Ptr cert = TestPki::MakeCert(m_rsa, TestPki::CertSpec());
  Bytes certDer = TestPki::ToDer(cert.get());
  n = 0;
  EXPECT_EQ(P11_TOKEN_SignPKCS7(certDer.data(), certDer.size(), signature.data(),
                                signature.size(), data.data(), over + data.size(), nullptr, &n),
            P11T_E_INVALID_ARGUMENT);
}

// Each hash is computed twice: once as Init, two updates of 100 and 200 bytes, then Final, and
// once as Init then a one-shot Digest. Both must equal OpenSSL's digest of the same 300 bytes.
TEST_F(ObjectApiSign, DigestsAndBase64AgainstOpenSsl) {
  const Bytes data = TestPki::RandomBytes(300);
  const struct {
    CK_ULONG mechanism;
    const EVP_MD* md;
  } rows[] = {{CKM_MD5, EVP_md5()},
              {CKM_SHA_1, EVP_sha1()},
              {CKM_SHA256, EVP_sha256()},
              {CKM_SHA384, EVP_sha384()},
              {CKM_SHA512, EVP_sha512()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mechanism);
    const Bytes expected = Digest(row.md, data);
    void* context = nullptr;
    ASSERT_EQ(P11_TOKEN_DigestInit(nullptr, &context, row.mechanism), 0u);
    Bytes in = data;
    ASSERT_EQ(P11_TOKEN_DigestUpdate(nullptr, context, in.data(), 100), 0u);
    ASSERT_EQ(P11_TOKEN_DigestUpdate(nullptr, context, in.data() + 100, 200), 0u);
    Bytes out(64);
    std::uint64_t n = 0;
    // n starts at 0 here, yet the test expects Final with a buffer to write the full digest and
    // set n to its length.
    ASSERT_EQ(P11_TOKEN_DigestFinal(nullptr, context, out.data(), &n), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), expected);
    // A new Init before the one-shot call, so the one-shot Digest does not run on the context the
    // previous Final finished.
    ASSERT_EQ(P11_TOKEN_DigestInit(nullptr, &context, row.mechanism), 0u);
    ASSERT_EQ(P11_TOKEN_Digest(nullptr, context, in.data(), in.size(), out.data(), &n), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), expected);
  }
  // Not a digest: 0x70, the context pointer untouched. A final without output gives length 0.
  void* context = &context;
  EXPECT_EQ(P11_TOKEN_DigestInit(nullptr, &context, 0x255), 0x70u);
  EXPECT_EQ(context, &context);
  ASSERT_EQ(P11_TOKEN_DigestInit(nullptr, &context, CKM_SHA256), 0u);
  std::uint64_t n = 99;
  EXPECT_EQ(P11_TOKEN_DigestFinal(nullptr, context, nullptr, &n), 0u);
  EXPECT_EQ(n, 0u);

  // Base64: 64 characters a line, each line ended by a line feed.
  for (std::size_t length : {0u, 1u, 47u, 48u, 49u, 300u}) {
    SCOPED_TRACE(length);
    Bytes in(data.begin(), data.begin() + length);
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating NUL,
    // which is then cut off. For example, 49 bytes give 68 characters, expected as a 64-character
    // line and a 4-character line, each ending in a line feed: 70 in all. 48 bytes give one
    // 64-character line, 65 in all.
    std::string block(4 * ((length + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&block[0]), in.data(),
                    static_cast<int>(length));
    block.resize(block.size() - 1);
    std::string expected;
    for (std::size_t at = 0; at < block.size(); at += 64) expected += block.substr(at, 64) + "\n";
    std::uint64_t room = 0;
    ASSERT_EQ(P11_TOKEN_Base64Encode(in.data(), length, nullptr, &room), 0u);
    std::string text(room, '\0');
    // One byte less than the encoded text. For 0 bytes the expected text is empty, so this case is
    // skipped.
    std::uint64_t tooSmall = expected.size() - (expected.empty() ? 0 : 1);
    if (!expected.empty()) {
      EXPECT_EQ(P11_TOKEN_Base64Encode(in.data(), length, &text[0], &tooSmall),
                P11T_E_BUFFER_TOO_SMALL);
    }
    ASSERT_EQ(P11_TOKEN_Base64Encode(in.data(), length, &text[0], &room), 0u);
    EXPECT_EQ(text.substr(0, room), expected);
    // Three spare bytes so that the decoder is never short of room for the decoded bytes.
    Bytes back(length + 3);
    std::uint64_t backLength = back.size();
    ASSERT_EQ(P11_TOKEN_Base64Decode(&text[0], room, back.data(), &backLength), 0u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + backLength), in);
  }
}

// The entry point packs a caller's certificate, a signature it made elsewhere and the content into
// a PKCS#7 structure. The openssl cms command must accept the result with the certificate as its
// only trust anchor, and must return the content byte for byte.
TEST_F(ObjectApiSign, Pkcs7PackingVerifiedByOpenSslCms) {
  TestPki::X509Ptr cert = TestPki::MakeCert(m_rsa, TestPki::CertSpec());
  Bytes certDer = TestPki::ToDer(cert.get());
  Bytes content = TestPki::Str("<transfer amount=\"1.00\"/>");
  Bytes signature = TestPki::SignRsa(m_rsa, EVP_sha1(), content);
  // A null output asks for the size, which is then used for the exact buffer and the
  // one-byte-short refusal.
  std::uint64_t n = 0;
  ASSERT_EQ(P11_TOKEN_SignPKCS7(certDer.data(), certDer.size(), signature.data(), signature.size(),
                                content.data(), content.size(), nullptr, &n),
            0u);
  Bytes p7(n);
  std::uint64_t room = n - 1;
  EXPECT_EQ(P11_TOKEN_SignPKCS7(certDer.data(), certDer.size(), signature.data(),
                                signature.size(), content.data(), content.size(), p7.data(),
                                &room),
            P11T_E_BUFFER_TOO_SMALL);
  room = n;
  ASSERT_EQ(P11_TOKEN_SignPKCS7(certDer.data(), certDer.size(), signature.data(),
                                signature.size(), content.data(), content.size(), p7.data(),
                                &room),
            0u);
  EXPECT_EQ(room, n);

  OpensslCli::TempDir dir;
  BIO* pem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(pem, cert.get());
  char* text = nullptr;
  const long pemLength = BIO_get_mem_data(pem, &text);
  const std::string certPath = dir.Write("cert.pem", Bytes(text, text + pemLength));
  BIO_free(pem);
  const std::string p7Path = dir.Write("p7.der", p7);
  const OpensslCli::Result r =
      OpensslCli::Run("cms -verify -binary -inform DER -in " + p7Path + " -CAfile " + certPath +
                      " -purpose any -out " + dir.Path() + "/content.out");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(dir.Read("content.out"), content);
  // Another signature over the same content does not verify.
  signature[10] ^= 1;
  room = n;
  ASSERT_EQ(P11_TOKEN_SignPKCS7(certDer.data(), certDer.size(), signature.data(),
                                signature.size(), content.data(), content.size(), p7.data(),
                                &room),
            0u);
  // This overwrites the same file whose path is in p7Path, so the command below checks the new
  // structure.
  dir.Write("p7.der", p7);
  EXPECT_NE(OpensslCli::Run("cms -verify -binary -inform DER -in " + p7Path + " -CAfile " +
                            certPath + " -purpose any -out " + dir.Path() + "/content.out")
                .status,
            0);
}

// Generation is two key commands: the fake hands out key pair 3, and the generate command carries
// the bit count as its flags and the exponent bytes as input. An export of that pair follows, and
// its value, the modulus, is copied out.
TEST_F(ObjectApiSign, KeyPairGenerationAndBankEntries) {
  unsigned char exponent[] = {0x01, 0x00, 0x01};
  std::uint8_t keyPairId = 0;
  Bytes value(300, 0xEE);
  std::uint64_t n = value.size();
  ASSERT_EQ(P11_TOKEN_GeneratePairKey(2, 2048, exponent, 3, &keyPairId, value.data(), &n), 0u);
  EXPECT_EQ(keyPairId, 3);
  EXPECT_EQ(Bytes(value.begin(), value.begin() + n), fakekey::Component(m_rsa, "n"));
  ASSERT_EQ(Calls().size(), 2u);
  EXPECT_EQ(Calls()[0].function, "GeneratePairKey");
  EXPECT_EQ(Calls()[0].flags, 2048u);
  EXPECT_EQ(Calls()[0].in, Bytes(exponent, exponent + 3));
  EXPECT_EQ(Calls()[1].function, "ExportPairKey");
  EXPECT_EQ(Calls()[1].keyPairId, 3u);
  EXPECT_EQ(Calls()[1].flags, 0x20000u);
  // Too little room: the length, nothing written.
  Bytes small(255, 0xEE);
  // The 256-byte modulus does not fit in 255 bytes; n reports 256 and the buffer keeps its 0xEE
  // fill.
  n = small.size();
  EXPECT_EQ(P11_TOKEN_GeneratePairKey(2, 2048, exponent, 3, &keyPairId, small.data(), &n),
            P11T_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 256u);
  EXPECT_EQ(small, Bytes(255, 0xEE));
  // No free key-pair slot: the key's code, no export, nothing copied.
  fakekey::Reset(m_rsa);
  // When generation fails, its code is returned. Only one command was issued, and the caller's
  // key-pair id and buffer are left unchanged.
  fakekey::Fake().generateCode = P11T_E_NO_ROOM;
  keyPairId = 0x77;
  Bytes untouched(300, 0xEE);
  n = untouched.size();
  EXPECT_EQ(P11_TOKEN_GeneratePairKey(2, 2048, exponent, 3, &keyPairId, untouched.data(), &n),
            P11T_E_NO_ROOM);
  EXPECT_EQ(Calls().size(), 1u);
  EXPECT_EQ(keyPairId, 0x77);
  EXPECT_EQ(untouched, Bytes(300, 0xEE));
  // An export whose value would run past its record (a length that wraps 32 bits behind the
  // value's offset, or one beyond the record) is no public value: nothing copied.
  for (std::uint32_t bogus : {0xFFFFFF00u, 513u}) {
    SCOPED_TRACE(bogus);
    fakekey::Reset(m_rsa);
    // The fake reports an exported length that does not fit in its record. For 0xFFFFFF00, adding
    // it to the value's offset wraps past 2^32; 513 is simply longer than the record. Both must
    // give P11T_E_DATA with nothing copied.
    fakekey::Fake().exportedLength = bogus;
    n = untouched.size();
    EXPECT_EQ(P11_TOKEN_GeneratePairKey(2, 2048, exponent, 3, &keyPairId, untouched.data(), &n),
              P11T_E_DATA);
    EXPECT_EQ(untouched, Bytes(300, 0xEE));
  }
  // A curve key is not made: no key command.
  fakekey::Reset(m_rsa);
  EXPECT_EQ(P11_TOKEN_GeneratePairKey(2, 256, nullptr, 0, &keyPairId, untouched.data(), &n),
            P11T_E_NOT_SUPPORTED);
  EXPECT_TRUE(Calls().empty());

  // The bank's entries hand their arguments on unchanged.
  _S_DEV_SIGN_DATA request = {};
  // The 64-bit handle 0x100000004 reaches the key as slot 4, its low 32 bits.
  EXPECT_EQ(P11_TOKEN_Sign_RNB(0x100000004ull, &request), 0u);
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].function, "RsaSign_rnb");
  EXPECT_EQ(Calls()[0].slot, 4u);
  fakekey::Reset(m_rsa);
  Bytes digest = Digest(EVP_sha256(), TestPki::Str("bank"));
  Bytes signature(256);
  std::uint32_t length = 256;
  // The flag 0x40000 is the SHA-256 flag from the first table, and the signature must verify as
  // SHA-256 over the original text. So the 32-byte digest is signed as given.
  ASSERT_EQ(P11_TOKEN_Sign_RNB_Token(4, 2, 0x40000, digest.data(), 32, signature.data(), &length),
            0u);
  EXPECT_EQ(Calls()[0].flags, 0x40000u);
  EXPECT_EQ(Calls()[0].keyPairId, 2u);
  EXPECT_TRUE(VerifyOver(m_rsa, EVP_sha256(), TestPki::Str("bank"), signature));
}

// The PIN calls pass only the low 32 bits of their numbers on, so the PIN pad's 32-bit callback
// types can point at them.
TEST_F(ObjectApiSign, PinCallsServeThePinPadsCallbacks) {
  unsigned char pin[] = "123456";
  unsigned char newPin[] = "654321";
  const std::uint64_t high = 0xABCD000000000000ull;
  // The high 32 bits are set on slot, user type and length, and the recorded slot 4 and flags 1
  // show that only the low 32 bits are passed on.
  EXPECT_EQ(P11_TOKEN_Login(high | 4, high | 1, pin, high | 6), 0u);
  // As the bank plug-in hands them to the PIN pad (through a generic function pointer).
  using Generic = void (*)();
  // The cast through Generic turns the 64-bit entry point into the PIN pad's callback type, whose
  // arguments are 32-bit. The call must still reach the key correctly.
  const PinpadVerifyPinCallback verify =
      reinterpret_cast<PinpadVerifyPinCallback>(reinterpret_cast<Generic>(&P11_TOKEN_Login));
  EXPECT_EQ(verify(4, 1, pin, 6), 0u);
  const PinpadChangePinCallback change =
      reinterpret_cast<PinpadChangePinCallback>(reinterpret_cast<Generic>(&P11_TOKEN_SetPIN));
  EXPECT_EQ(change(4, 1, pin, 6, newPin, 6), 0u);
  EXPECT_EQ(P11_TOKEN_InitPIN(high | 4, newPin, high | 6), 0u);
  ASSERT_EQ(Calls().size(), 4u);
  const char* const functions[] = {"Login", "Login", "ChangePin", "ReloadPin"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Calls()[i].function, functions[i]);
    EXPECT_EQ(Calls()[i].slot, 4u);
  }
  EXPECT_EQ(Calls()[0].flags, 1u);
  EXPECT_EQ(Calls()[0].in, Bytes(pin, pin + 6));
  // A PIN change sends the old and new PINs as one input, old first, with no separator between
  // them.
  EXPECT_EQ(Calls()[2].in, TestPki::Str("123456654321"));
  EXPECT_EQ(Calls()[3].flags, 0u);  // no SO PIN
  EXPECT_EQ(Calls()[3].in, Bytes(newPin, newPin + 6));
}

// A private RSA key's import: first the login (the held PIN verified) and a free directory
// entry, then the "ME 9" blob with the eight components, each at the start of its 256-byte
// section; the object cannot be stored afterwards here (that needs a daemon, which this program
// does not have), so the imported key pair is taken back, with whatever of its object the key
// holds (found by its slot and container). A modulus of 512 bytes is refused
// before anything reaches the key.
TEST_F(ObjectApiSign, PrivateKeyImportBlob) {
  // names and types are in the same order, so that component i is stored under attribute i and
  // expected in section i of the blob.
  const char* const names[8] = {"n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1",
                                "rsa-exponent2", "rsa-coefficient1"};
  const CK_ULONG types[8] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                             CKA_PRIME_1,  CKA_PRIME_2,         CKA_EXPONENT_1,
                             CKA_EXPONENT_2, CKA_COEFFICIENT};
  Template t;
  t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
  std::vector<Bytes> parts;
  for (int i = 0; i < 8; ++i) {
    parts.push_back(fakekey::Component(m_rsa, names[i]));
    t.Raw(types[i], parts.back());
  }
  std::uint64_t handle = 0;
  // The call must fail, since the object cannot be stored, yet the four key commands checked below
  // must already have happened.
  EXPECT_NE(P11_TOKEN_CreateObjcet(2, 0, t.data(), t.size(), &handle), 0u);
  ASSERT_EQ(Calls().size(), 4u);
  EXPECT_EQ(Calls()[0].function, "Login");
  EXPECT_EQ(Calls()[0].flags, static_cast<std::uint32_t>(KAVROT_USER_USER));
  EXPECT_TRUE(Calls()[0].in.empty()) << "the held PIN";
  EXPECT_EQ(Calls()[1].function, "GetObjectList");
  EXPECT_EQ(Calls()[2].function, "ImportPairKey");
  EXPECT_EQ(Calls()[2].slot, 2u);
  EXPECT_EQ(Calls()[2].keyPairId, 0u);
  EXPECT_EQ(Calls()[3].function, "ManTokenParam");
  EXPECT_EQ(Calls()[3].flags, static_cast<std::uint32_t>(KAVROT_PARAM_TAKE_BACK_PAIRS));
  EXPECT_EQ(Calls()[3].keyPairId, 5u) << "the imported key pair removed";
  EXPECT_EQ(Calls()[3].in.size(), 16u)
      << "with what of its object reached the key: the container it names, its modulus's MD5";
  const Bytes& blob = Calls()[2].in;
  // 2304 bytes is nine 256-byte sections. The first holds "ME 9" and eight 4-byte lengths, 36
  // bytes in all, with zeros up to 256; sections 1 to 8 hold the components.
  ASSERT_EQ(blob.size(), 2304u);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), TestPki::Str("ME 9"));
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(names[i]);
    std::uint32_t length = 0;
    // Each length is read in host byte order from offset 4 + 4*i of the first section.
    std::memcpy(&length, &blob[4 + 4 * i], 4);
    EXPECT_EQ(length, parts[i].size());
    const auto section = blob.begin() + 256 * (i + 1);
    EXPECT_EQ(Bytes(section, section + length), parts[i]);
    // After a component comes zero padding to the end of its 256-byte section. For example, the
    // 3-byte exponent is followed by 253 zeros.
    EXPECT_EQ(Bytes(section + length, section + 256), Bytes(256 - length, 0));
  }
  EXPECT_EQ(Bytes(blob.begin() + 36, blob.begin() + 256), Bytes(220, 0));

  // A 512-byte modulus does not fit its section: nothing is imported.
  fakekey::Reset(m_rsa);
  Template big;
  big.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
  // Only the modulus is replaced. A 512-byte value cannot fit a 256-byte section, so the import is
  // refused as too small before any login or import command.
  for (int i = 0; i < 8; ++i) big.Raw(types[i], i == 0 ? Bytes(512, 0xC5) : parts[i]);
  EXPECT_EQ(P11_TOKEN_CreateObjcet(2, 0, big.data(), big.size(), &handle), P11T_E_BUFFER_TOO_SMALL);
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
