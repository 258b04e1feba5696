// The direct token layer's ciphers, digests, RSA helpers, wrapping and packing without a key:
// keys of the library's own list, software ciphers checked against `openssl enc`, digests and
// signatures against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "KavroP11.h"
#include "OpensslCli.h"
#include "TestPki.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Context = Kavro::CK_DEVALG_DATA;

// Every call in these tests uses slot 1, both for the objects created in the library's list and
// for the cipher and digest contexts.
constexpr CK_SLOT_ID kSlot = 1;
// These flags are not const because a CK_ATTRIBUTE's pValue is a non-const pointer, so templates
// point at these globals directly.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

// Builds a repeatable byte pattern whose seed keeps keys, IVs and data apart.
Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  // Byte i is seed*37 + i*11 + (i >> 8), taken mod 256. For seed 1 that gives 37, 48, 59, and so
  // on; the i >> 8 term shifts every later run of 256 bytes by one.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 37 + i * 11 + (i >> 8));
  return b;
}

// `openssl enc` with the legacy provider beside the default one.
Bytes OpensslEnc(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
                 bool pad, bool decrypt = false) {
  // Each call gets a fresh directory, so the input and output files of one case never reach the
  // next.
  OpensslCli::TempDir dir;
  const std::string in = dir.Write("in", data);
  // The key and IV go in as hex, and the IV is left out when it is empty (ECB and RC4). -nopad is
  // added only when the case has no padding, so block cases must then give whole blocks.
  std::string args = "enc -" + cipher + (decrypt ? " -d" : " -e") + " -K " + TestPki::ToHex(key) +
                     (iv.empty() ? "" : " -iv " + TestPki::ToHex(iv)) + (pad ? "" : " -nopad") +
                     " -provider legacy -provider default -in " + in + " -out " + dir.Path() +
                     "/out";
  // The single-DES, RC2 and RC4 ciphers come from OpenSSL's legacy provider. The default provider
  // is named as well so the other ciphers still resolve.
  const OpensslCli::Result r = OpensslCli::Run(args);
  EXPECT_EQ(r.status, 0) << args << "\n" << r.output;
  return dir.Read("out");
}

// Drives the TOKEN_ and Token_ functions directly, with no daemon or token. Keys live only in the
// library's in-process object list.
class DirectLayer : public testing::Test {
 protected:
  // Clears the object list after each test, so handles made in one test do not survive into the
  // next.
  void TearDown() override { OBJECT_EmptySlotObject(nullptr, 0); }

  // A secret key of the library's list.
  static CK_OBJECT_HANDLE SecretKey(const Bytes& value, CK_BBOOL extractable = CK_TRUE) {
    // Creates a generic secret; the mechanism passed at init decides how its CKA_VALUE is used as
    // a key.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_EXTRACTABLE, &extractable, 1},
                        {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    // All four template entries are passed, with CKA_EXTRACTABLE taken from the argument so the
    // wrap test can make a locked key.
    EXPECT_EQ(OBJECT_CreateSecKey(kSlot, 0, t, 4, &h), CKR_OK);
    return h;
  }
  // An RSA public key of the list, not on the key (a software key).
  static CK_OBJECT_HANDLE PublicKey(EVP_PKEY* key) {
    // Only the modulus comes from the OpenSSL key; the exponent is fixed at 65537.
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    Bytes modulus = TestPki::RsaModulus(key);
    // 65537 written big-endian: 0x01 0x00 0x01.
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_WRAP, &kTrue, 1},
                        {CKA_MODULUS, modulus.data(), modulus.size()},
                        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_OBJECT_HANDLE h = 0;
    // CKA_WRAP is true, which is what lets this key serve as the wrapping key in Token_WrapKey.
    EXPECT_EQ(OBJECT_CreatePubKey(kSlot, 0, t, 5, &h), CKR_OK);
    return h;
  }

  // Update over data in two parts (the first `first` bytes, then the rest) and the final.
  static CK_RV Run(bool encrypt, CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& data,
                   std::size_t first, Bytes* out) {
    // The zeroed context counts as not initialised; the refusal test relies on this.
    Context c{};
    CK_RV rv = encrypt ? TOKEN_EncryptInit(&c, m, key) : TOKEN_DecryptInit(&c, m, key);
    if (rv != CKR_OK) return rv;
    // The slot is set after a successful init, so it holds only for a context that init accepted.
    c.ulSlotId = kSlot;
    out->clear();
    auto update = encrypt ? TOKEN_EncryptUpdate : TOKEN_DecryptUpdate;
    // The first part is clamped to the data length, so zero-length data runs two empty updates
    // followed by the final.
    const std::size_t cut = std::min(first, data.size());
    // For 48 bytes with first = 17, the parts are [0,17) and [17,48).
    const std::pair<std::size_t, std::size_t> parts[] = {{0, cut}, {cut, data.size() - cut}};
    for (auto [at, n] : parts) {
      CK_ULONG size = 0;
      Bytes in(data.begin() + at, data.begin() + at + n);
      // Each update is first called with a null buffer to learn its size, then again with a
      // buffer, so both paths are exercised for every part.
      rv = update(&c, in.data(), n, nullptr, &size);
      if (rv != CKR_OK) return rv;
      // The extra byte keeps the buffer non-empty, and so gives a usable data() pointer, when the
      // reported size is 0.
      Bytes part(size + 1);
      CK_ULONG len = size;
      rv = update(&c, in.data(), n, part.data(), &len);
      if (rv != CKR_OK) return rv;
      EXPECT_LE(len, size) << "an update gives at most the size it told";
      out->insert(out->end(), part.begin(), part.begin() + len);
    }
    // The final step follows the same two-call pattern: ask for the size, then fetch the bytes.
    auto final = encrypt ? TOKEN_EncrypFinal : TOKEN_DecrypFinal;
    CK_ULONG size = 0;
    rv = final(&c, nullptr, &size);
    if (rv != CKR_OK) return rv;
    Bytes last(size + 1);
    CK_ULONG len = size;
    rv = final(&c, last.data(), &len);
    if (rv != CKR_OK) return rv;
    EXPECT_LE(len, size);
    out->insert(out->end(), last.begin(), last.begin() + len);
    // After a successful final, the context must report that it is finished.
    EXPECT_EQ(c.ulFinished, 1u);
    return CKR_OK;
  }
};

// Each case names a PKCS#11 mechanism and the matching openssl enc cipher. Unpadded block cases
// use only whole-block lengths, while RC4 and the _PAD cases also take odd ones, including 0.
TEST_F(DirectLayer, SoftwareCiphersMatchOpensslEnc) {
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    const char* cipher;
    std::size_t keyLen;
    bool iv, pad, rc2Params;
    CK_ULONG effectiveBits;
    std::vector<std::size_t> lengths;
  } cases[] = {
      {CKM_DES_ECB, "des-ecb", 8, false, false, false, 0, {8, 48, 400}},
      {CKM_DES_CBC, "des-cbc", 8, true, false, false, 0, {8, 48, 400}},
      {CKM_DES_CBC_PAD, "des-cbc", 8, true, true, false, 0, {0, 5, 8, 21, 300}},
      {CKM_DES3_ECB, "des-ede", 16, false, false, false, 0, {8, 64}},
      {CKM_DES3_ECB, "des-ede3", 24, false, false, false, 0, {8, 64}},
      {CKM_DES3_CBC, "des-ede-cbc", 16, true, false, false, 0, {16, 200}},
      {CKM_DES3_CBC, "des-ede3-cbc", 24, true, false, false, 0, {16, 200}},
      {CKM_DES3_CBC_PAD, "des-ede-cbc", 16, true, true, false, 0, {3, 16, 77}},
      {CKM_DES3_CBC_PAD, "des-ede3-cbc", 24, true, true, false, 0, {0, 20, 256}},
      {CKM_RC2_ECB, "rc2-ecb", 16, false, false, false, 0, {8, 96}},
      {CKM_RC2_CBC, "rc2-cbc", 16, true, false, true, 128, {8, 96}},
      {CKM_RC2_CBC, "rc2-64-cbc", 8, true, false, true, 64, {16, 40}},
      {CKM_RC2_CBC_PAD, "rc2-cbc", 16, true, true, true, 128, {1, 8, 99}},
      {CKM_RC4, "rc4", 16, false, false, false, 0, {1, 13, 300}},
  };
  // Key, IV and data all come from Pattern, so OpenSSL and the library see identical bytes.
  for (const Case& c : cases) {
    const Bytes key = Pattern(c.keyLen, 1);
    // Every IV is 8 bytes, one block for DES and RC2.
    const Bytes iv = c.iv ? Pattern(8, 2) : Bytes();
    const CK_OBJECT_HANDLE h = SecretKey(key);
    // The effective bits are 128 for a 16-byte RC2 key and 64 for the 8-byte key that rc2-64-cbc
    // expects.
    CK_RC2_CBC_PARAMS rc2 = {c.effectiveBits, {}};
    if (c.rc2Params) std::memcpy(rc2.iv, iv.data(), 8);
    // ECB and RC4 take no parameter, CBC takes the bare IV, and RC2 CBC takes the
    // CK_RC2_CBC_PARAMS struct holding both the bits and the IV.
    CK_MECHANISM m = {c.mechanism, nullptr, 0};
    if (c.rc2Params) m = {c.mechanism, &rc2, sizeof rc2};
    else if (c.iv) m = {c.mechanism, const_cast<unsigned char*>(iv.data()), iv.size()};
    for (std::size_t len : c.lengths) {
      SCOPED_TRACE(testing::Message() << c.cipher << " key " << c.keyLen << " over " << len);
      const Bytes data = Pattern(len, 3);
      const Bytes want = OpensslEnc(c.cipher, key, iv, data, c.pad);
      Bytes got;
      // The split point is len/3 + 1, so the encryption is cut off a block boundary. For 21 bytes
      // the parts are 8 and 13.
      ASSERT_EQ(Run(true, &m, h, data, len / 3 + 1, &got), CKR_OK);
      EXPECT_EQ(got, want);
      Bytes back;
      // Decryption splits OpenSSL's ciphertext at size/2 + 1 instead. The 24-byte result for 21
      // padded bytes splits into 13 and 11.
      ASSERT_EQ(Run(false, &m, h, want, want.size() / 2 + 1, &back), CKR_OK);
      EXPECT_EQ(back, data);
    }
  }
}

// Checks that failed calls do not disturb a running operation, and that a broken stream is refused
// at the final step.
TEST_F(DirectLayer, RefusalsLeaveTheContextAndEndBrokenStreams) {
  const CK_OBJECT_HANDLE h = SecretKey(Pattern(8, 1));
  Bytes iv = Pattern(8, 2);
  Context c{};
  Bytes out(64);
  CK_ULONG n = out.size();
  Bytes data = Pattern(16, 4);
  // A zeroed context has not been initialised, so an update is refused.
  EXPECT_EQ(TOKEN_EncryptUpdate(&c, data.data(), 16, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  CK_MECHANISM cbc = {CKM_DES_CBC, iv.data(), iv.size()};
  ASSERT_EQ(TOKEN_EncryptInit(&c, &cbc, h), CKR_OK);
  // A key whose type cannot be read leaves the running operation as it was.
  EXPECT_EQ(TOKEN_EncryptInit(&c, &cbc, 12345), CKR_FUNCTION_FAILED);
  EXPECT_EQ(c.ulInitialized, 1u);
  n = 4;
  // Sixteen bytes of DES-CBC need 16 bytes of output; a 4-byte buffer is refused before any input
  // is taken in.
  EXPECT_EQ(TOKEN_EncryptUpdate(&c, data.data(), 16, out.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(c.ulPendingLen, 0u) << "nothing consumed";
  n = out.size();
  EXPECT_EQ(TOKEN_DecryptUpdate(&c, data.data(), 16, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED)
      << "an encryption is no decryption";
  // With no padding, the two whole blocks come out at once and leave nothing pending.
  ASSERT_EQ(TOKEN_EncryptUpdate(&c, data.data(), 16, out.data(), &n), CKR_OK);
  EXPECT_EQ(n, 16u);
  n = out.size();
  // The final of an unpadded CBC stream adds no bytes.
  ASSERT_EQ(TOKEN_EncrypFinal(&c, out.data(), &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  // Once finished, the context takes no more updates until it is initialised again.
  EXPECT_EQ(TOKEN_EncryptUpdate(&c, data.data(), 16, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);

  CK_MECHANISM aes = {CKM_AES_ECB, nullptr, 0};
  // The mechanism is checked before any key length, so AES on this context is refused outright.
  EXPECT_EQ(TOKEN_EncryptInit(&c, &aes, h), CKR_MECHANISM_INVALID);
  // RC2's effective bits never ask for more key than the value has.
  CK_RC2_CBC_PARAMS rc2 = {128, {}};
  CK_MECHANISM rc2Cbc = {CKM_RC2_CBC, &rc2, sizeof rc2};
  // 128 effective bits need 16 key bytes, but the key here holds 8.
  EXPECT_EQ(TOKEN_EncryptInit(&c, &rc2Cbc, h), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(TOKEN_EncryptInit(nullptr, &cbc, h), CKR_ARGUMENTS_BAD);

  // Cipher text that is no whole number of blocks, and a broken padding, fail at the final.
  CK_MECHANISM pad = {CKM_DES_CBC_PAD, iv.data(), iv.size()};
  // The 13 bytes are not a whole number of 8-byte blocks. The second input is 16 zero bytes
  // encrypted without padding, so a padded decryption gets zeros back and finds a final pad byte
  // of 0.
  for (const Bytes& bad : {Pattern(13, 5), OpensslEnc("des-cbc", Pattern(8, 1), iv,
                                                       Bytes(16, 0), false)}) {
    Bytes back;
    EXPECT_EQ(Run(false, &pad, h, bad, 8, &back), CKR_FUNCTION_FAILED) << bad.size();
  }
}

// CKM_RSA_PKCS, the library's own sign mechanism and a bare digest all map to 0.
TEST_F(DirectLayer, HashMechanismsAndMd5Texts) {
  const std::pair<CK_MECHANISM_TYPE, CK_MECHANISM_TYPE> hashes[] = {
      {CKM_MD5_RSA_PKCS, CKM_MD5},       {CKM_SHA1_RSA_PKCS, CKM_SHA_1},
      {CKM_SHA256_RSA_PKCS, CKM_SHA256}, {CKM_SHA384_RSA_PKCS, CKM_SHA384},
      {CKM_SHA512_RSA_PKCS, CKM_SHA512}, {CKM_RSA_PKCS, 0},
      {CKM_KAVRO_SIGN, 0},               {CKM_SHA256, 0}};
  for (auto [mechanism, want] : hashes) {
    // Starting at 0xFFFF proves that the call actually writes the result, 0 included.
    CK_MECHANISM_TYPE got = 0xFFFF;
    EXPECT_EQ(TOKEN_GetHashMechanism(mechanism, &got), CKR_OK);
    EXPECT_EQ(got, want) << std::hex << mechanism;
  }

  // Covers empty input, a short string and input longer than one block.
  for (const Bytes& data : {Bytes(), TestPki::Str("abc"), Pattern(1000, 9)}) {
    unsigned char md5[16];
    EVP_Digest(data.data(), data.size(), md5, nullptr, EVP_md5(), nullptr);
    std::string want = TestPki::ToHex(Bytes(md5, md5 + 16));
    // The library's text is upper-case hex, so OpenSSL's hex is upper-cased before the compare.
    for (char& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Filling with 0xEE means the string compare only passes if the library wrote a terminating
    // NUL.
    Bytes text(40, 0xEE);
    CK_ULONG n = text.size();
    ASSERT_EQ(TOKEN_DigestMD5Str(const_cast<unsigned char*>(data.data()), data.size(), text.data(), &n),
              CKR_OK);
    // 32 hex characters plus the NUL give 33.
    EXPECT_EQ(n, 33u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data())), want);
    n = 32;
    // With 32 bytes there is no room for the NUL, so the call is refused whatever the input.
    EXPECT_EQ(TOKEN_DigestMD5Str(text.data(), 1, text.data(), &n), CKR_BUFFER_TOO_SMALL);
  }

  EVP_PKEY* rsa = TestPki::RsaKey(2048);
  const Bytes cert = TestPki::ToDer(TestPki::MakeCert(rsa, {}).get());
  const Bytes modulus = TestPki::RsaModulus(rsa);
  Bytes a(33), b(33);
  CK_ULONG n = 33;
  // The certificate's MD5 text is checked against the MD5 text of its RSA modulus.
  ASSERT_EQ(TOKEN_CertMD5Str(const_cast<unsigned char*>(cert.data()), cert.size(), a.data(), &n), CKR_OK);
  n = 33;
  ASSERT_EQ(TOKEN_DigestMD5Str(const_cast<unsigned char*>(modulus.data()), modulus.size(), b.data(), &n),
            CKR_OK);
  EXPECT_EQ(a, b) << "the MD5 of the certificate's public key";
  Bytes junk = Pattern(50, 1);
  n = 33;
  // Bytes that do not parse as a certificate are refused with data invalid.
  EXPECT_EQ(TOKEN_CertMD5Str(junk.data(), junk.size(), a.data(), &n), CKR_DATA_INVALID);

  // Digests in parts on the host.
  void* digest = nullptr;
  CK_MECHANISM_TYPE md = CKM_SHA384;
  // The digest handle lives on the host side; its state carries across the update and the one-shot
  // call.
  ASSERT_EQ(TOKEN_DigestInit(kSlot, &digest, md), CKR_OK);
  Bytes data = Pattern(300, 2);
  ASSERT_EQ(TOKEN_DigestUpdate(kSlot, digest, data.data(), 100), CKR_OK);
  Bytes out(64);
  n = out.size();
  // TOKEN_Digest takes the last 200 bytes and finishes, so the output covers all 300 bytes.
  ASSERT_EQ(TOKEN_Digest(kSlot, digest, data.data() + 100, 200, out.data(), &n), CKR_OK);
  unsigned char want[48];
  EVP_Digest(data.data(), data.size(), want, nullptr, EVP_sha384(), nullptr);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes(want, want + 48));
  // SHA-224 is not among the digests this layer accepts.
  EXPECT_EQ(TOKEN_DigestInit(kSlot, &digest, CKM_SHA224), CKR_MECHANISM_INVALID);
}

// Verifies with a public key given as a raw blob, so no key object is needed.
TEST_F(DirectLayer, SoftwareVerificationAndRecovery) {
  EVP_PKEY* rsa = TestPki::RsaKey(2048);
  const Bytes modulus = TestPki::RsaModulus(rsa);
  // The blob layout: a marker at offset 0, the modulus length little-endian at offsets 4–5, a byte
  // at offset 8, the modulus at 256 and the exponent at 512.
  Bytes blob(1024, 0);
  std::memcpy(blob.data(), "ME 3", 4);
  // A 2048-bit modulus is 256 bytes, so offset 4 holds 0x00 and offset 5 holds 0x01.
  blob[4] = static_cast<unsigned char>(modulus.size());
  blob[5] = static_cast<unsigned char>(modulus.size() >> 8);
  blob[8] = 3;
  std::memcpy(blob.data() + 256, modulus.data(), modulus.size());
  // The public exponent is 65537, again big-endian.
  blob[512] = 1, blob[513] = 0, blob[514] = 1;

  Bytes data = TestPki::Str("transfer 5000.00 to 6222 0000 1111");
  Bytes sig = TestPki::SignRsa(rsa, EVP_sha256(), data);
  CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  // Both sides sign and verify SHA-256 with PKCS#1 v1.5.
  EXPECT_EQ(TOKEN_VerifyRSA(kSlot, 0, blob.data(), &sha256, sig.data(), sig.size(), data.data(),
                            data.size()),
            CKR_OK);
  // The digest given in place of the data.
  unsigned char digest[32];
  EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
  // A one-byte mechanism parameter of 1 makes the data argument count as the precomputed 32-byte
  // digest.
  CK_BYTE marked = 1;
  CK_MECHANISM given = {CKM_SHA256_RSA_PKCS, &marked, 1};
  EXPECT_EQ(TOKEN_VerifyRSA(kSlot, 0, blob.data(), &given, sig.data(), sig.size(), digest, 32),
            CKR_OK);
  // Flipping one bit at the first byte, the middle, or the last byte must each break the
  // signature.
  for (std::size_t at : {std::size_t{0}, std::size_t{100}, sig.size() - 1}) {
    Bytes flipped = sig;
    flipped[at] ^= 0x01;
    EXPECT_EQ(TOKEN_VerifyRSA(kSlot, 0, blob.data(), &sha256, flipped.data(), flipped.size(),
                              data.data(), data.size()),
              CKR_SIGNATURE_INVALID) << at;
  }
  Bytes other = data;
  other[3] ^= 0x20;
  EXPECT_EQ(TOKEN_VerifyRSA(kSlot, 0, blob.data(), &sha256, sig.data(), sig.size(), other.data(),
                            other.size()),
            CKR_SIGNATURE_INVALID);
  // Without a key blob there is no software path.
  EXPECT_EQ(TOKEN_VerifyRSA(kSlot, 0, nullptr, &sha256, sig.data(), sig.size(), data.data(),
                            data.size()),
            CKR_FUNCTION_NOT_SUPPORTED);
  // Only RSA mechanisms are accepted here.
  CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
  EXPECT_EQ(TOKEN_VerifyRSA(kSlot, 0, blob.data(), &ecdsa, sig.data(), sig.size(), data.data(),
                            data.size()),
            CKR_MECHANISM_INVALID);

  // Recovery hands out the signed block: the DigestInfo and the digest.
  Bytes block(256);
  // Recovery returns the whole signed block after the padding is removed.
  CK_ULONG n = block.size();
  ASSERT_EQ(TOKEN_VerifyRSA_rvr(kSlot, 0, blob.data(), sig.data(), sig.size(), block.data(), &n),
            CKR_OK);
  // 51 bytes are the 19-byte SHA-256 DigestInfo prefix followed by the 32-byte digest, which
  // starts at offset 19.
  ASSERT_EQ(n, 51u);
  EXPECT_EQ(std::memcmp(block.data() + 19, digest, 32), 0);
  // One byte short is refused, and the needed size is reported back.
  n = 50;
  EXPECT_EQ(TOKEN_VerifyRSA_rvr(kSlot, 0, blob.data(), sig.data(), sig.size(), block.data(), &n),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 51u);
}

// Wraps a secret with an in-memory RSA public key, then unwraps it with OpenSSL.
TEST_F(DirectLayer, WrappingWithASoftwarePublicKey) {
  EVP_PKEY* rsa = TestPki::RsaKey(2048);
  const CK_OBJECT_HANDLE wrapping = PublicKey(rsa);
  const Bytes value = Pattern(24, 6);
  const CK_OBJECT_HANDLE secret = SecretKey(value);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG n = 0;
  // The size query reports the modulus length, 256 bytes for a 2048-bit key.
  ASSERT_EQ(Token_WrapKey(kSlot, &pkcs, wrapping, secret, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 256u);
  // One byte short of the modulus is refused.
  Bytes wrapped(255);
  n = wrapped.size();
  EXPECT_EQ(Token_WrapKey(kSlot, &pkcs, wrapping, secret, wrapped.data(), &n), CKR_BUFFER_TOO_SMALL);
  wrapped.assign(256, 0);
  n = wrapped.size();
  ASSERT_EQ(Token_WrapKey(kSlot, &pkcs, wrapping, secret, wrapped.data(), &n), CKR_OK);
  ASSERT_EQ(n, 256u);
  // OpenSSL, holding the private half, finds the key's value.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa, nullptr);
  // PKCS#1 v1.5 padding matches CKM_RSA_PKCS on the wrapping side.
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Bytes plain(256);
  std::size_t len = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &len, wrapped.data(), wrapped.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  // The plain text is exactly the secret's 24-byte value.
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + len), value);

  // Keys that are not extractable, or that cannot wrap, are refused.
  const CK_OBJECT_HANDLE locked = SecretKey(value, kFalse);
  // CKA_EXTRACTABLE false blocks the wrap even though the wrapping key is valid.
  n = wrapped.size();
  EXPECT_EQ(Token_WrapKey(kSlot, &pkcs, wrapping, locked, wrapped.data(), &n),
            CKR_ATTRIBUTE_VALUE_INVALID);
  // A generic secret without CKA_WRAP cannot act as the wrapping key.
  EXPECT_EQ(Token_WrapKey(kSlot, &pkcs, secret, secret, wrapped.data(), &n),
            CKR_ATTRIBUTE_VALUE_INVALID);
  // A software public key decrypts nothing, and a key cannot be unwrapped with it.
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
  CK_OBJECT_HANDLE made = 0;
  // Unwrapping would need the private half, which a software public key does not have.
  EXPECT_EQ(Token_UnWrapKey(kSlot, 0, &pkcs, wrapping, wrapped.data(), 256, t, 1, &made),
            CKR_KEY_NOT_WRAPPABLE);
  // On failure the output handle is left at 0.
  EXPECT_EQ(made, 0u);
}

// Covers base64 and PKCS#7 packing, which need neither a key nor a token.
TEST_F(DirectLayer, Base64AndPkcs7Packing) {
  const Bytes data = Pattern(100, 8);
  CK_ULONG n = 0;
  // A null output buffer makes the call report the size it needs.
  ASSERT_EQ(Token_Base64Encode(const_cast<unsigned char*>(data.data()), data.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 136u + 3) << "two lines of 64, one of 8, each ended by a line feed";
  // A buffer one byte short of the reported size is refused.
  Bytes text(n - 1);
  CK_ULONG room = text.size();
  EXPECT_EQ(Token_Base64Encode(const_cast<unsigned char*>(data.data()), data.size(), text.data(), &room),
            CKR_BUFFER_TOO_SMALL);
  text.assign(n, 0);
  room = n;
  ASSERT_EQ(Token_Base64Encode(const_cast<unsigned char*>(data.data()), data.size(), text.data(), &room),
            CKR_OK);
  // Index 64 is the line feed that ends the first 64-character line.
  EXPECT_EQ(text[64], '\n');
  Bytes back(100);
  room = back.size();
  // The decoder accepts the line feeds the encoder wrote.
  ASSERT_EQ(Token_Base64Decode(text.data(), text.size(), back.data(), &room), CKR_OK);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + room), data);
  // When the buffer is too small, the decoder reports the full 100 bytes it needs.
  room = 10;
  EXPECT_EQ(Token_Base64Decode(text.data(), text.size(), back.data(), &room), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(room, 100u);
  Bytes junk = TestPki::Str("not*base64!");
  room = back.size();
  // Characters outside the base64 alphabet are refused as invalid data.
  EXPECT_EQ(Token_Base64Decode(junk.data(), junk.size(), back.data(), &room), CKR_DATA_INVALID);

  EVP_PKEY* rsa = TestPki::RsaKey(2048);
  Bytes cert = TestPki::ToDer(TestPki::MakeCert(rsa, {}).get());
  Bytes content = TestPki::Str("content");
  // The library packs a signature made elsewhere, here an SHA-1 RSA signature from OpenSSL,
  // together with the certificate and the content.
  Bytes signature = TestPki::SignRsa(rsa, EVP_sha1(), content);
  n = 0;
  // The first call measures the packed size; the second fills it.
  ASSERT_EQ(Token_SignPKCS7(cert.data(), cert.size(), signature.data(), signature.size(),
                            content.data(), content.size(), nullptr, &n),
            CKR_OK);
  Bytes p7(n);
  // A 10-byte buffer is far short of a PKCS#7 structure and is refused.
  room = 10;
  EXPECT_EQ(Token_SignPKCS7(cert.data(), cert.size(), signature.data(), signature.size(),
                            content.data(), content.size(), p7.data(), &room),
            CKR_BUFFER_TOO_SMALL);
  room = n;
  ASSERT_EQ(Token_SignPKCS7(cert.data(), cert.size(), signature.data(), signature.size(),
                            content.data(), content.size(), p7.data(), &room),
            CKR_OK);
  const unsigned char* p = p7.data();
  // Only the room bytes the library reports are parsed.
  PKCS7* parsed = d2i_PKCS7(nullptr, &p, static_cast<long>(room));
  ASSERT_NE(parsed, nullptr);
  // The result must be a PKCS#7 SignedData, not just any DER.
  EXPECT_TRUE(PKCS7_type_is_signed(parsed));
  PKCS7_free(parsed);
}

}  // namespace
