// The object API's work with a key's key pairs through the exports of libW5Token_RNB, against the
// installed ZizeWatch with simulated keys (an RSA-2048 pair in slot 1, an SM2 pair in slot 2) and
// the scripted PIN pad daemon polling their buttons: what the key is asked to sign (its signing
// command's algorithm byte and data), verification on the key, key-pair generation and the bank's
// two signing entries. OpenSSL checks every signature with the key pair in the key's slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ObjectFixture.h"
#include "P11Token.h"
#include "PinpadDaemonTest.h"
#include "SlotPairs.h"
#include "StoreFixture.h"
#include "crypto.h"
#include "hotplug_support.h"

namespace {

using rnbtest::Attr;
using rnbtest::Bytes;
using rnbtest::Concat;
using rnbtest::DigestInfo;
using rnbtest::FindClass;
using rnbtest::PKey;
using rnbtest::Record;
using rnbtest::Store;
using rnbtest::Str;
using rnbtest::UlongRecord;
namespace crypto = simkey::crypto;
namespace prov = rnbtest::provisioning;

class ObjectApiKeyOperations : public rnbtest::PinpadDaemonTest,
                               public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    P11_TOKEN_FindObjectsFinal();
    P11_TOKEN_CleanCache(0, 3);
    rnbtest::PinpadDaemonTest::TearDown();
  }

  // A key of the test's model with the two key pairs, a private key object for the RSA pair and
  // one without a key pair; the user logged in. The handle of the one with the key pair.
  std::uint64_t PlugWithPrivateKeys(const std::string& name) {
    m_slot = PlugPrepared(name, {{"model", GetParam()}}, rnbtest::WriteSlotPairs);
    for (const std::uint8_t id : {std::uint8_t{rnbtest::kRsaPairId}, std::uint8_t{0}}) {
      Bytes object = Concat({UlongRecord(CKA_CLASS, CKO_PRIVATE_KEY), Record(CKA_PRIVATE, {1}),
                             UlongRecord(CKA_KEY_TYPE, CKK_RSA), Record(CKA_SIGN, {1}),
                             Record(CKA_LABEL, Str(id != 0 ? "with pair" : "without"))});
      if (id != 0) object = Concat({object, Record(CKA_KAVRO_KEYPAIR_ID, {id})});
      Store(m_slot, object, P11T_KIND_PRIVATE);
    }
    std::string pin = prov::kDefaultUserPin;
    EXPECT_EQ(P11_TOKEN_Login(m_slot, KAVROT_USER_USER, reinterpret_cast<unsigned char*>(&pin[0]),
                              pin.size()),
              0u);
    for (std::uint64_t h : FindClass(m_slot, CKO_PRIVATE_KEY)) {
      if (Attr(h, CKA_LABEL) == Str("with pair")) m_key = h;
      if (Attr(h, CKA_LABEL) == Str("without")) m_noPair = h;
    }
    EXPECT_NE(m_key, 0u);
    EXPECT_NE(m_noPair, 0u);
    return m_key;
  }
  PKey Pair(unsigned id) { return rnbtest::SlotPair(Dir("k"), id); }
  // The last signing environment the key got (E0 22 41 B6), as bytes.
  Bytes SigningCommand() {
    std::string found;
    for (const std::string& c : rnbtest::KeyCommands(host, "k"))
      if (c.compare(0, 8, "E02241B6") == 0) found = c;
    return simkey::FromHex(found);
  }
  std::uint32_t Sign(std::uint64_t key, CK_ULONG mechanism, int parameter, Bytes data,
                     Bytes* signature) {
    unsigned char p = static_cast<unsigned char>(parameter);
    CK_MECHANISM m = {mechanism, parameter < 0 ? nullptr : &p, parameter < 0 ? 0ul : 1ul};
    signature->assign(256, 0);
    std::uint64_t n = signature->size();
    const std::uint32_t r =
        P11_TOKEN_Sign(key, &m, data.data(), data.size(), signature->data(), &n);
    signature->resize(r == 0 ? n : 0);
    return r;
  }

  std::uint32_t m_slot = 0;
  std::uint64_t m_key = 0, m_noPair = 0;
};

// Each mechanism reaches the key as its algorithm byte (20 + the hash id: the key adds that
// digest's DigestInfo) with the bare digest, hashed on the host unless the parameter's first
// byte says the data is the digest; OpenSSL verifies the signature over the message.
TEST_P(ObjectApiKeyOperations, SignaturesCarryTheMechanismsDigest) {
  const std::uint64_t key = PlugWithPrivateKeys("k");
  const PKey rsa = Pair(rnbtest::kRsaPairId);
  const Bytes message = Str("pay 100.00 to account 6222 0000 1111");
  const struct {
    CK_ULONG mechanism;
    int parameter;  // first byte of the parameter; -1 none
    const EVP_MD* md;
    bool dataIsDigest;
    std::uint8_t algorithm;
  } rows[] = {
      {CKM_MD5_RSA_PKCS, -1, EVP_md5(), false, 0x21},
      {CKM_SHA1_RSA_PKCS, -1, EVP_sha1(), false, 0x20},
      {CKM_SHA256_RSA_PKCS, -1, EVP_sha256(), false, 0x22},
      {CKM_SHA256_RSA_PKCS, 0, EVP_sha256(), false, 0x22},
      {CKM_SHA256_RSA_PKCS, 1, EVP_sha256(), true, 0x22},
      {CKM_SHA384_RSA_PKCS, -1, EVP_sha384(), false, 0x23},
      {CKM_SHA512_RSA_PKCS, -1, EVP_sha512(), false, 0x24},
      {CKM_SHA512_RSA_PKCS, 1, EVP_sha512(), true, 0x24},
      {CKM_KAVRO_SIGN, -1, EVP_sha1(), false, 0x20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.mechanism) + " parameter " + std::to_string(row.parameter));
    const Bytes digest = rnbtest::Digest(row.md, message);
    host.ClearLog("k");
    Bytes signature;
    ASSERT_EQ(Sign(key, row.mechanism, row.parameter, row.dataIsDigest ? digest : message,
                   &signature),
              0u);
    EXPECT_EQ(SigningCommand(),
              Concat({{0xE0, 0x22, 0x41, 0xB6, static_cast<unsigned char>(digest.size() + 3),
                       static_cast<unsigned char>(rnbtest::kRsaPairId), row.algorithm, 0x00},
                      digest}));
    EXPECT_TRUE(rnbtest::RsaVerifies(rsa.get(), row.md, digest, signature));
  }
}

// CKM_RSA_PKCS: a DigestInfo of a known digest reaches the key as that digest with its algorithm
// byte; other data (36 bytes) is signed as the block it is (06). The signature carries the
// caller's bytes either way. A private key without a key pair signs nothing.
TEST_P(ObjectApiKeyOperations, RawSignaturesRecogniseDigestInfos) {
  const std::uint64_t key = PlugWithPrivateKeys("k");
  const PKey rsa = Pair(rnbtest::kRsaPairId);
  const Bytes message = Str("statement");
  const Bytes md5 = rnbtest::Digest(EVP_md5(), message), sha1 = rnbtest::Digest(EVP_sha1(), message);
  Bytes longer = DigestInfo(EVP_sha1(), sha1);
  longer.push_back(0x00);
  const struct {
    Bytes data;
    std::uint8_t algorithm;
    Bytes sent;
  } rows[] = {
      {DigestInfo(EVP_md5(), md5), 0x21, md5},
      {DigestInfo(EVP_sha1(), sha1), 0x20, sha1},
      {longer, 0x06, longer},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data.size());
    host.ClearLog("k");
    Bytes signature;
    ASSERT_EQ(Sign(key, CKM_RSA_PKCS, -1, row.data, &signature), 0u);
    const Bytes command = SigningCommand();
    ASSERT_GE(command.size(), 8u);
    EXPECT_EQ(command[6], row.algorithm);
    EXPECT_EQ(Bytes(command.begin() + 8, command.end()), row.sent);
    EXPECT_TRUE(rnbtest::RsaVerifies(rsa.get(), nullptr, row.data, signature));
  }

  host.ClearLog("k");
  Bytes signature;
  EXPECT_EQ(Sign(m_noPair, CKM_SHA1_RSA_PKCS, -1, message, &signature), P11T_E_NOT_SUPPORTED);
  EXPECT_TRUE(rnbtest::KeyCommands(host, "k").empty()) << "no key traffic";
}

// Verification on the key compares with the DigestInfo of the message's digest (a wrong message
// fails); recovery gives the signed block back. A mechanism that does not verify RSA is refused
// before the key.
TEST_P(ObjectApiKeyOperations, VerificationOnTheKey) {
  const std::uint64_t key = PlugWithPrivateKeys("k");
  Bytes message = Str("verify me");
  Bytes signature;
  ASSERT_EQ(Sign(key, CKM_SHA256_RSA_PKCS, -1, message, &signature), 0u);
  CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(P11_TOKEN_Verify(m_slot, rnbtest::kRsaPairId, nullptr, &sha256, signature.data(),
                             signature.size(), message.data(), message.size()),
            0u);
  Bytes other = Str("verify me!");
  EXPECT_NE(P11_TOKEN_Verify(m_slot, rnbtest::kRsaPairId, nullptr, &sha256, signature.data(),
                             signature.size(), other.data(), other.size()),
            0u);

  Bytes recovered(256);
  std::uint64_t n = recovered.size();
  ASSERT_EQ(P11_TOKEN_VerifyRecover(m_slot, rnbtest::kRsaPairId, nullptr, signature.data(),
                                    signature.size(), recovered.data(), &n),
            0u);
  recovered.resize(n);
  EXPECT_EQ(recovered, DigestInfo(EVP_sha256(), rnbtest::Digest(EVP_sha256(), message)));

  host.ClearLog("k");
  CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
  EXPECT_EQ(P11_TOKEN_Verify(m_slot, rnbtest::kRsaPairId, nullptr, &ecdsa, signature.data(),
                             signature.size(), message.data(), message.size()),
            P11T_E_MECHANISM_INVALID);
  EXPECT_TRUE(rnbtest::KeyCommands(host, "k").empty());
}

// A new RSA-2048 key pair: its id and the modulus the key holds for it; OpenSSL verifies the new
// pair's signature. A key with no free key-pair slot answers 0xE0110004 and nothing is copied.
TEST_P(ObjectApiKeyOperations, GeneratesKeyPairs) {
  m_slot = PlugPrepared("k", {{"model", GetParam()}}, rnbtest::WriteSlotPairs);
  unsigned char e[] = {0x01, 0x00, 0x01};
  std::uint8_t id = 0;
  Bytes modulus(300, 0xEE);
  std::uint64_t n = modulus.size();
  ASSERT_EQ(P11_TOKEN_GeneratePairKey(m_slot, 2048, e, sizeof(e), &id, modulus.data(), &n), 0u);
  ASSERT_EQ(n, 256u);
  modulus.resize(n);
  ASSERT_NE(id, 0u);
  const PKey pair = Pair(id);
  ASSERT_TRUE(pair);
  EXPECT_EQ(modulus, crypto::RsaModulus(pair.get()));
  Bytes digest = rnbtest::Digest(EVP_sha256(), Str("new pair"));
  Bytes signature(256);
  std::uint32_t length = 256;
  ASSERT_EQ(P11_TOKEN_Sign_RNB_Token(m_slot, id, KAVROT_HASH_SHA256, digest.data(), 32,
                                     signature.data(), &length),
            0u);
  EXPECT_TRUE(rnbtest::RsaVerifies(pair.get(), EVP_sha256(), digest, signature));

  // Both slots hold pairs their private keys' objects claim in the directory's mask.
  const std::uint32_t full = PlugPrepared(
      "full", {{"model", GetParam()}, {"slots", "2"}}, [](simkey::KeyState& k) {
        rnbtest::WriteSlotPairs(k);
        k.CreateFile(0xA312, rnbtest::RawDirectory::Formatted().Mask(0x0003).bytes);
      });
  id = 0x77;
  Bytes untouched(300, 0xEE);
  n = untouched.size();
  EXPECT_EQ(P11_TOKEN_GeneratePairKey(full, 2048, e, sizeof(e), &id, untouched.data(), &n),
            P11T_E_NO_ROOM);
  EXPECT_EQ(id, 0x77u);
  EXPECT_EQ(n, 300u);
  EXPECT_EQ(untouched, Bytes(300, 0xEE));
}

// The bank's entries: Sign_RNB shows the bank's text on the key and signs once its button says
// OK (cancel ends the dialog on the key and signs nothing); Sign_RNB_Token signs a digest with a
// key pair as the key's own signing does.
TEST_P(ObjectApiKeyOperations, BankSigningEntries) {
  m_slot = PlugPrepared("k", {{"model", GetParam()}}, rnbtest::WriteSlotPairs);
  const PKey rsa = Pair(rnbtest::kRsaPairId);
  // The bank's text: "02" (data code 1, language 001), "01" (hashed only) and "00" (shown).
  const std::string shown = "pay 100.00";
  const std::string text = "020000000000000004" "1001" "010000000000000003" "abc"
                           "000000000000000010" + shown;
  Bytes data(text.begin(), text.end());
  unsigned char signature[256] = {};
  _S_DEV_SIGN_DATA request;
  std::memset(&request, 0, sizeof(request));
  request.dwSize = sizeof(request);
  request.dwKeyPairId = rnbtest::kRsaPairId;
  request.dwAlgorithm = 1;
  request.dwKeyPairType = 1;
  request.dwHashFlag = KAVROT_HASH_SHA1;
  request.pbData = data.data();
  request.dwDataLength = static_cast<std::uint32_t>(data.size());

  host.ClearLog("k");
  host.ArmButton("k", "cancel after=1");
  request.pbSignature = signature;
  request.dwSignatureLength = sizeof(signature);
  EXPECT_EQ(P11_TOKEN_Sign_RNB(m_slot, &request), KAVROT_E_CANCELLED);
  EXPECT_TRUE(rnbtest::Contains(rnbtest::KeyCommands(host, "k"), "FD091B0000"))
      << "the dialog ended on the key";

  host.ArmButton("k", "ok after=2");
  request.dwSignatureLength = sizeof(signature);
  ASSERT_EQ(P11_TOKEN_Sign_RNB(m_slot, &request), 0u);
  ASSERT_EQ(request.dwSignatureLength, 256u);
  EXPECT_NE(host.Display("k").text.find(shown), std::string::npos) << host.Display("k").text;
  // The digest of all data; the key adds the digest of the "00" item it showed, under the double
  // prefix.
  const Bytes item(data.end() - static_cast<std::ptrdiff_t>(18 + shown.size()), data.end());
  const Bytes block = Concat({simkey::FromHex("3039300906052B0E03021A0500302C0414"),
                              rnbtest::Digest(EVP_sha1(), data), {0x04, 0x14},
                              rnbtest::Digest(EVP_sha1(), item)});
  EXPECT_TRUE(rnbtest::RsaVerifies(rsa.get(), nullptr, block, Bytes(signature, signature + 256)));

  Bytes digest = rnbtest::Digest(EVP_sha512(), data);
  Bytes plain(256);
  std::uint32_t length = 256;
  ASSERT_EQ(P11_TOKEN_Sign_RNB_Token(m_slot, rnbtest::kRsaPairId, KAVROT_HASH_SHA512,
                                     digest.data(), static_cast<std::uint32_t>(digest.size()),
                                     plain.data(), &length),
            0u);
  ASSERT_EQ(length, 256u);
  EXPECT_TRUE(rnbtest::RsaVerifies(rsa.get(), EVP_sha512(), digest, plain));
}

INSTANTIATE_TEST_SUITE_P(Models, ObjectApiKeyOperations, ::testing::Values("8417", "8436"));

}  // namespace
