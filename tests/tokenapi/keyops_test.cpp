// The key operations through the exports: signing, verification, RSA and SM2 ciphers and the
// key's block cipher, against the installed ZizeWatch with simulated keys; OpenSSL checks every
// signature and ciphertext with the key pairs in the key's slots.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SlotPairs.h"
#include "TokenApiDaemon.h"
#include "crypto.h"
#include "usage_log.h"

namespace {

using rnbtest::Bytes;
using rnbtest::Digest;
using rnbtest::Pattern;
using rnbtest::PKey;
namespace crypto = simkey::crypto;

constexpr std::uint32_t kRsaId = rnbtest::kRsaPairId, kSm2Id = rnbtest::kSm2PairId;

class TokenApiKeyOperations : public rnbtest::TokenApiDaemonTest {
 protected:
  // A key with an RSA-2048 pair in slot 1 and an SM2 pair in slot 2.
  std::uint32_t PlugWithPairs(const std::string& name) {
    // Returns the daemon slot of a key prepared with no extra settings, whose preparation step
    // writes both pairs into the key's directory before it is plugged.
    return PlugPrepared(name, {}, rnbtest::WriteSlotPairs);
  }
  // Reads a pair straight from the simulated key's directory. This private key lets OpenSSL check
  // or open what the key produced, independently of the exports.
  PKey Pair(const std::string& name, unsigned id) { return rnbtest::SlotPair(Dir(name), id); }
  // The RSA public key as the key exports it ("ME 3": the lengths at 4 and 8, n at 256, e at 512).
  PKey Exported(std::uint32_t slot, std::uint32_t id) {
    // 768 bytes hold three 256-byte areas: the header, n and e. Any other returned length or a
    // failing call gives an empty PKey, so the caller's ASSERT_TRUE stops the test.
    Bytes blob(768);
    std::uint32_t len = static_cast<std::uint32_t>(blob.size());
    if (KavroT_ExportPairKey(slot, id, KAVROT_KEYPAIR_PUBLIC_BLOB, blob.data(), &len) != 0 || len != 768)
      return PKey();
    // The two lengths are copied with memcpy because offsets 4 and 8 of a byte buffer need not be
    // aligned for a 32-bit read.
    std::uint32_t nLength = 0, eLength = 0;
    std::memcpy(&nLength, &blob[4], 4);
    std::memcpy(&eLength, &blob[8], 4);
    // Each length must stay within its 256-byte area. For example, an nLength of 256 reads
    // blob[256..511] and never reaches e's area at 512; a larger value returns an empty key.
    if (nLength > 256 || eLength > 256) return PKey();
    // release() hands the key to PKey, which then owns it.
    return PKey(crypto::RsaPublicKey(Bytes(&blob[256], &blob[256] + nLength),
                                     Bytes(&blob[512], &blob[512] + eLength))
                    .release());
  }
};

// Pointers are checked before any connection: the slot here has no key, so a call that passed
// its checks would end with "no connection".
TEST_F(TokenApiKeyOperations, PointerChecksComeFirst) {
  // No key is plugged into slot 9. A call that gets past its argument checks can only fail for
  // lack of a connection.
  const std::uint32_t nowhere = 9;
  unsigned char in[32] = {}, out[256] = {};
  std::uint32_t room = sizeof(out);
  // Each row has a label, the expected result and the export call. Rows share in, out and room, so
  // any write to room is visible at the end.
  const struct {
    const char* what;
    std::uint32_t result;
    std::function<uint32_t()> call;
  } rows[] = {
      {"RsaEncrypt without input", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_RsaEncrypt(nowhere, 1, nullptr, 0, out, &room); }},
      {"RsaDecrypt without input", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_RsaDecrypt(nowhere, 1, nullptr, 0, out, &room); }},
      {"RsaDecrypt without a length", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_RsaDecrypt(nowhere, 1, in, 32, out, nullptr); }},
      {"RsaSign without output", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_RsaSign(nowhere, 1, KAVROT_HASH_SHA256, in, 32, nullptr, nullptr); }},
      {"ECCSign without output", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_ECCSign(nowhere, 1, KAVROT_HASH_SM3, in, 32, nullptr, nullptr); }},
      {"RsaVerify without a signature", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_RsaVerify(nowhere, 1, 0, nullptr, 256, out, &room); }},
      {"RsaVerify without data or length", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_RsaVerify(nowhere, 1, 0, out, 256, nullptr, nullptr); }},
      {"EccVerify without a signature", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_EccVerify(nowhere, 1, 0, nullptr, 64, out, &room); }},
      {"DevAlgCalc without input", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_DevAlgCalc(nowhere, 1, 0, in, nullptr, 16, out, &room); }},
      {"DevAlgCalc without output", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_DevAlgCalc(nowhere, 1, 0, in, in, 16, nullptr, nullptr); }},
      {"EccEncrypt without input", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_EccEncrypt(nowhere, 1, nullptr, 4, out, &room); }},
      {"EccEncrypt without output", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_EccEncrypt(nowhere, 1, in, 4, nullptr, nullptr); }},
      {"EccDecrypt without input", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_EccDecrypt(nowhere, 1, nullptr, 4, out, &room); }},
      {"EccDecrypt without output", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_EccDecrypt(nowhere, 1, in, 4, nullptr, nullptr); }},
      {"a key-pair id past a byte", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_RsaSign(nowhere, 0x101, KAVROT_HASH_SHA256, in, 32, out, &room); }},
      {"EccSign without data", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_EccSign(nowhere, 1, 0, nullptr, 32, out, &room); }},
      {"EccSign without output", KAVROT_E_INVALID_ARGUMENT, [&] { return KavroT_EccSign(nowhere, 1, 0, in, 32, nullptr, nullptr); }},
      {"EccSign is not supported", KAVROT_E_NOT_SUPPORTED, [&] { return KavroT_EccSign(nowhere, 1, KAVROT_HASH_SM3, in, 32, out, &room); }},
      {"RsaSign that passed its checks", KAVROT_E_NO_CONNECTION, [&] { return KavroT_RsaSign(nowhere, 1, KAVROT_HASH_SHA256, in, 32, out, &room); }},
      {"RsaVerify size query", KAVROT_E_NO_CONNECTION, [&] { return KavroT_RsaVerify(nowhere, 1, 0, out, 256, nullptr, &room); }},
  };
  // The label is streamed with each check, so a failure names its row rather than an index.
  for (const auto& row : rows) EXPECT_EQ(row.call(), row.result) << row.what;
  // No row wrote the length, not even the size query that reached the connection step.
  EXPECT_EQ(room, sizeof(out));
}

// RSA signatures per hash flag, of a digest (the key adds its DigestInfo) or with the
// pre-hashed flag of the block as given; OpenSSL verifies them with the exported public key.
// SM2 signatures over the data (the key hashes Z and the data with SM3) or over e.
TEST_F(TokenApiKeyOperations, SignaturesOpensslAccepts) {
  const std::uint32_t slot = PlugWithPairs("k1");
  // The public key comes from the key's own export, so a bad export also fails the verifications
  // below.
  const PKey rsa = Exported(slot, kRsaId);
  ASSERT_TRUE(rsa);
  const Bytes data = Pattern(70, 5);
  // A null md in the pre-hashed row makes RsaVerifies check the block as given. Its input is still
  // the 32-byte SHA-256 digest of the data.
  const struct {
    std::uint32_t flags;
    const EVP_MD* md;
  } rows[] = {
      {KAVROT_HASH_MD5, EVP_md5()},       {KAVROT_HASH_SHA1, EVP_sha1()},
      {KAVROT_HASH_SHA256, EVP_sha256()}, {KAVROT_HASH_SHA384, EVP_sha384()},
      {KAVROT_HASH_SHA512, EVP_sha512()}, {KAVROT_HASH_SHA256 | KAVROT_HASH_PREHASHED, nullptr},
  };
  // The usage-record count is taken first, so the check after the loop sees exactly one "Sign"
  // record per signature.
  const std::size_t before = rnbtest::UsageRecordsWith("Sign");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flags);
    const Bytes input = Digest(row.md != nullptr ? row.md : EVP_sha256(), data);
    Bytes sig(256);
    std::uint32_t len = static_cast<std::uint32_t>(sig.size());
    ASSERT_EQ(KavroT_RsaSign(slot, kRsaId, row.flags, const_cast<unsigned char*>(input.data()),
                             static_cast<std::uint32_t>(input.size()), sig.data(), &len),
              0u);
    // 256 bytes is the modulus size of the RSA-2048 pair.
    ASSERT_EQ(len, 256u);
    EXPECT_TRUE(rnbtest::RsaVerifies(rsa.get(), row.md, input, sig));
  }
  // Six rows must add six records.
  EXPECT_EQ(rnbtest::UsageRecordsWith("Sign"), before + std::size(rows));

  const PKey sm2 = Pair("k1", kSm2Id);
  // e is computed by OpenSSL from the SM2 public key's Z value and the data.
  const Bytes e = crypto::Sm2Digest(sm2.get(), data);
  // Without the pre-hashed flag the key is given the data; with it, the key is given e.
  for (const bool digested : {false, true}) {
    SCOPED_TRACE(digested);
    Bytes input = digested ? e : data;
    Bytes sig(64);
    std::uint32_t len = static_cast<std::uint32_t>(sig.size());
    // Both signatures are checked against the data. The pre-hashed signature therefore passes only
    // if the key signed e unchanged.
    ASSERT_EQ(KavroT_ECCSign(slot, kSm2Id, KAVROT_HASH_SM3 | (digested ? KAVROT_HASH_PREHASHED : 0u), input.data(),
                             static_cast<std::uint32_t>(input.size()), sig.data(), &len),
              0u);
    // 64 bytes is r and s at 32 bytes each.
    ASSERT_EQ(len, 64u);
    EXPECT_TRUE(rnbtest::Sm2Verifies(sm2.get(), data, sig));
  }
}

// A null output asks for the size; a room the result does not fit gives 0xE0110055 and leaves
// the buffer as it was.
TEST_F(TokenApiKeyOperations, SizesAndShortRooms) {
  const std::uint32_t slot = PlugWithPairs("k1");
  const PKey rsa = Pair("k1", kRsaId);
  Bytes digest = Digest(EVP_sha256(), Pattern(10, 1));
  std::uint32_t len = 0;
  // A null output with a zero length only asks for the size; the call succeeds and sets the length
  // to 256.
  EXPECT_EQ(KavroT_RsaSign(slot, kRsaId, KAVROT_HASH_SHA256, digest.data(), 32, nullptr, &len), 0u);
  EXPECT_EQ(len, 256u);

  const Bytes secret = Pattern(40, 9);
  // This ciphertext only has to be valid. Its 40-byte plaintext is already too long for the
  // 16-byte room.
  auto cipher = crypto::RsaEncryptPkcs1(rsa.get(), secret);
  ASSERT_TRUE(cipher);
  Bytes sm4Key = Pattern(16, 2), block = Pattern(32, 3);
  const struct {
    const char* what;
    std::function<uint32_t(unsigned char*, std::uint32_t*)> call;
  } rows[] = {
      {"RsaSign", [&](unsigned char* out, std::uint32_t* room) {
         return KavroT_RsaSign(slot, kRsaId, KAVROT_HASH_SHA256, digest.data(), 32, out, room);
       }},
      {"RsaDecrypt", [&](unsigned char* out, std::uint32_t* room) {
         return KavroT_RsaDecrypt(slot, kRsaId, cipher->data(), 256, out, room);
       }},
      {"RsaEncrypt", [&](unsigned char* out, std::uint32_t* room) {
         return KavroT_RsaEncrypt(slot, kRsaId, digest.data(), 32, out, room);
       }},
      {"DevAlgCalc", [&](unsigned char* out, std::uint32_t* room) {
         // 32 bytes of input give 32 bytes of output, twice the room.
         return KavroT_DevAlgCalc(slot, 1, 0, sm4Key.data(), block.data(), 32, out, room);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each result needs more than 16 bytes. The 0xEE fill shows whether a refused call wrote
    // anything.
    Bytes out(16, 0xEE);
    std::uint32_t room = static_cast<std::uint32_t>(out.size());
    EXPECT_EQ(row.call(out.data(), &room), KAVROT_E_BUFFER_TOO_SMALL);
    // The buffer is unchanged after the refusal.
    EXPECT_EQ(out, Bytes(16, 0xEE));
  }
}

// RSA: OpenSSL's ciphertext comes back from the key, the key's ciphertext opens with OpenSSL's
// private key. SM2 and the block cipher: round trips, the block cipher against OpenSSL's SM4.
TEST_F(TokenApiKeyOperations, CiphersAgainstOpenssl) {
  const std::uint32_t slot = PlugWithPairs("k1");
  const PKey rsa = Pair("k1", kRsaId);
  const Bytes secret = Pattern(48, 7);

  // OpenSSL encrypts with PKCS#1 v1.5 using the same pair the key holds.
  auto cipher = crypto::RsaEncryptPkcs1(rsa.get(), secret);
  ASSERT_TRUE(cipher);
  Bytes plain(256);
  std::uint32_t len = static_cast<std::uint32_t>(plain.size());
  ASSERT_EQ(KavroT_RsaDecrypt(slot, kRsaId, cipher->data(), 256, plain.data(), &len), 0u);
  // Only the first len bytes are the plaintext; the rest of the 256-byte buffer is unused.
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + len), secret);

  Bytes theirs(256);
  len = static_cast<std::uint32_t>(theirs.size());
  // The encrypt export takes a non-const pointer. The copy is passed so that secret stays
  // untouched for the comparisons.
  Bytes copy = secret;
  ASSERT_EQ(KavroT_RsaEncrypt(slot, kRsaId, copy.data(), 48, theirs.data(), &len), 0u);
  ASSERT_EQ(len, 256u);
  // OpenSSL opens the key's ciphertext with the private key from the directory.
  EXPECT_EQ(crypto::RsaDecryptPkcs1(rsa.get(), theirs), secret);

  Bytes sm2Cipher(512);
  len = static_cast<std::uint32_t>(sm2Cipher.size());
  ASSERT_EQ(KavroT_EccEncrypt(slot, kSm2Id, copy.data(), 48, sm2Cipher.data(), &len), 0u);
  // The buffer is trimmed so that only the ciphertext reaches OpenSSL and EccDecrypt.
  sm2Cipher.resize(len);
  // 145 bytes: the 0x04 point prefix, 32-byte x and y, C2 with the 48 plaintext bytes, and the
  // 32-byte SM3 hash C3.
  EXPECT_EQ(len, 1u + 64 + 48 + 32) << "04 x1 y1 C2 C3";
  EXPECT_EQ(crypto::Sm2Decrypt(Pair("k1", kSm2Id).get(), sm2Cipher), secret);
  Bytes back(256);
  len = static_cast<std::uint32_t>(back.size());
  ASSERT_EQ(KavroT_EccDecrypt(slot, kSm2Id, sm2Cipher.data(), static_cast<std::uint32_t>(sm2Cipher.size()),
                              back.data(), &len),
            0u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + len), secret);

  // 64 bytes are four 16-byte SM4 blocks, so the output length equals the input length and 64 is
  // enough room.
  Bytes key = Pattern(16, 3), data = Pattern(64, 4);
  Bytes enc(64);
  len = 64;
  // Operation 1 with mode 1 must match OpenSSL's SM4-CBC encryption under the same key.
  ASSERT_EQ(KavroT_DevAlgCalc(slot, 1, 1, key.data(), data.data(), 64, enc.data(), &len), 0u);
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + len), rnbtest::OpensslCipher("SM4-CBC", key, data, true));
  Bytes dec(64);
  len = 64;
  // Operation 2 must restore the original data.
  ASSERT_EQ(KavroT_DevAlgCalc(slot, 2, 1, key.data(), enc.data(), 64, dec.data(), &len), 0u);
  EXPECT_EQ(Bytes(dec.begin(), dec.begin() + len), data);
}

// Verification on the key: KAVROT_VERIFY_COMPARE compares with the block given (a wrong one
// fails), 0 recovers the signed block.
TEST_F(TokenApiKeyOperations, VerificationComparesOrRecovers) {
  const std::uint32_t slot = PlugWithPairs("k1");
  const PKey rsa = Pair("k1", kRsaId);
  const Bytes digest = Digest(EVP_sha256(), Pattern(50, 1));
  // OpenSSL signs the digest, adding the SHA-256 DigestInfo, with the private key from the
  // directory.
  auto signature = crypto::SignInput(rsa.get(), digest, EVP_sha256());
  ASSERT_TRUE(signature);
  // A raw public operation yields the full padded block that the key should recover.
  auto block = crypto::RsaRawPublic(rsa.get(), *signature);
  ASSERT_TRUE(block);
  // 51 bytes is the 19-byte SHA-256 DigestInfo prefix plus the 32-byte digest; the padding before
  // them is dropped.
  Bytes signedBlock(block->end() - 51, block->end());  // DigestInfo and digest

  std::uint32_t len = static_cast<std::uint32_t>(signedBlock.size());
  EXPECT_EQ(KavroT_RsaVerify(slot, kRsaId, KAVROT_VERIFY_COMPARE, signature->data(), 256,
                             signedBlock.data(), &len),
            0u);
  Bytes wrong = signedBlock;
  // Flipping one bit in the digest's last byte must make the comparison fail.
  wrong.back() ^= 1;
  EXPECT_NE(KavroT_RsaVerify(slot, kRsaId, KAVROT_VERIFY_COMPARE, signature->data(), 256,
                             wrong.data(), &len),
            0u);

  Bytes recovered(256);
  len = static_cast<std::uint32_t>(recovered.size());
  // Flags 0 asks for the signed block back. Room for 256 bytes covers any block a 2048-bit key can
  // give.
  ASSERT_EQ(KavroT_RsaVerify(slot, kRsaId, 0, signature->data(), 256, recovered.data(), &len), 0u);
  // The key returns the block without padding, which is exactly the 51 bytes.
  EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + len), signedBlock);

  const PKey sm2 = Pair("k1", kSm2Id);
  Bytes e = crypto::Sm2Digest(sm2.get(), Pattern(20, 4));
  // Without a digest argument the helper signs e as given, matching what the key compares against.
  auto rs = crypto::SignInput(sm2.get(), e);
  ASSERT_TRUE(rs);
  // The length is e's 32 bytes.
  len = 32;
  EXPECT_EQ(KavroT_EccVerify(slot, kSm2Id, KAVROT_VERIFY_COMPARE, rs->data(), 64, e.data(), &len), 0u);
  // With e altered by one bit, the same r and s must no longer verify.
  e[0] ^= 1;
  EXPECT_NE(KavroT_EccVerify(slot, kSm2Id, KAVROT_VERIFY_COMPARE, rs->data(), 64, e.data(), &len), 0u);
}

}  // namespace
