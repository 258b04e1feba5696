// The bank signature through the export: the bank's text recognised and shown on the key, the
// digest input the host prepares (whole, or on "8436" keys the intermediate state and the tail),
// the key's button through the scripted PIN pad daemon; against the installed ZizeWatch with
// simulated keys. OpenSSL checks every signature.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ScriptedPinpadDaemon.h"
#include "SlotPairs.h"
#include "TokenApiDaemon.h"
#include "crypto.h"
#include "hotplug_support.h"
#include "usage_log.h"

namespace {

using pinpadsim::ScriptedPinpadDaemon;
using pinpadsim::Step;
using rnbtest::Bytes;
using rnbtest::PKey;
namespace crypto = simkey::crypto;

constexpr std::uint32_t kRsaId = rnbtest::kRsaPairId, kSm2Id = rnbtest::kSm2PairId;

// One item of the bank's text: the tag, seven unread characters, nine digits of length, data.
std::string Item(const char* tag, const std::string& data) {
  char length[16];
  std::snprintf(length, sizeof(length), "%09zu", data.size());
  return std::string(tag) + "0000000" + length + data;
}

// The bank's text: "02" (data code, language id, filler), "01" (hashed only) and "00" (shown).
Bytes BankText(const std::string& codes, std::size_t hidden, const std::string& shown) {
  const std::string text = Item("02", codes) + Item("01", std::string(hidden, '7')) + Item("00", shown);
  return Bytes(text.begin(), text.end());
}

// 转账 1234 元 in GB18030, and as the display shows it (UTF-8).
const std::string kShownGb = "\xD7\xAA\xD5\xCB 1234\xD4\xAA";
const std::string kShownUtf8 = "\xE8\xBD\xAC\xE8\xB4\xA6 1234\xE5\x85\x83";

class TokenApiBankSign : public rnbtest::TokenApiDaemonTest {
 protected:
  void SetUp() override {
    rnbtest::TokenApiDaemonTest::SetUp();
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
    ASSERT_TRUE(pinpad.Start());
  }
  // A key of a model with an RSA-2048 pair in slot 1 and an SM2 pair in slot 2.
  std::uint32_t PlugModel(const std::string& name, const char* model) {
    return PlugPrepared(name, {{"model", model}}, rnbtest::WriteSlotPairs);
  }
  PKey Pair(const std::string& name, unsigned id) { return rnbtest::SlotPair(Dir(name), id); }
  // The signing command (E0 22 41 E6) the key received last, as bytes.
  Bytes SigningCommand(const std::string& name) {
    std::string found;
    for (const std::string& c : rnbtest::KeyCommands(host, name))
      if (c.compare(0, 8, "E02241E6") == 0) found = c;
    return simkey::FromHex(found);
  }
  _S_DEV_SIGN_DATA Request(std::uint32_t id, std::uint32_t algorithm, std::uint32_t type,
                           std::uint32_t hashFlag, Bytes& data) {
    _S_DEV_SIGN_DATA r;
    std::memset(&r, 0, sizeof(r));
    r.dwSize = sizeof(r);
    r.dwKeyPairId = id;
    r.dwAlgorithm = algorithm;
    r.dwKeyPairType = type;
    r.dwHashFlag = hashFlag;
    r.pbData = data.data();
    r.dwDataLength = static_cast<std::uint32_t>(data.size());
    r.dwSignatureLength = sizeof(signature);
    r.pbSignature = signature;
    return r;
  }

  ScriptedPinpadDaemon pinpad{{}, Step::Serve(50)};
  unsigned char signature[256] = {};
};

// An "8417" key: the key shows the "00" item, the button decides. OK gives the signature over
// the double-hash block and a "Sign" record; cancel ends the dialog on the key; the key's
// time-out and a key pulled out during the dialog give their codes. A size query sends no
// signing command.
TEST_F(TokenApiBankSign, TheKeysButtonDecides) {
  const std::uint32_t slot = PlugModel("k1", "8417");
  const PKey rsa = Pair("k1", kRsaId);
  Bytes data = BankText("1001", 40, kShownGb);

  _S_DEV_SIGN_DATA request = Request(kRsaId, 1, 1, KAVROT_HASH_SHA256, data);
  request.pbSignature = nullptr;
  request.dwSignatureLength = 0;
  host.ClearLog("k1");
  EXPECT_EQ(KavroT_RsaSign_rnb(slot, &request), 0u);
  EXPECT_EQ(request.dwSignatureLength, 256u);
  EXPECT_TRUE(SigningCommand("k1").empty()) << "a size query sends no signing command";

  const std::size_t records = rnbtest::UsageRecordsWith("Sign");
  host.ArmButton("k1", "ok after=2");
  request = Request(kRsaId, 1, 1, KAVROT_HASH_SHA1, data);
  ASSERT_EQ(KavroT_RsaSign_rnb(slot, &request), 0u);
  ASSERT_EQ(request.dwSignatureLength, 256u);
  EXPECT_EQ(host.Display("k1").text, "000000000000000011" + kShownUtf8);
  EXPECT_EQ(host.Display("k1").code, simkey::CellCode::Gb18030);
  EXPECT_EQ(rnbtest::UsageRecordsWith("Sign"), records + 1);
  // Mode 1: the digest of all data; the key adds the digest of the text it showed, under the
  // double prefix.
  const Bytes text(data.end() - static_cast<std::ptrdiff_t>(18 + kShownGb.size()), data.end());
  Bytes block = simkey::FromHex("3039300906052B0E03021A0500302C0414");
  const Bytes whole = rnbtest::Digest(EVP_sha1(), data), shown = rnbtest::Digest(EVP_sha1(), text);
  block.insert(block.end(), whole.begin(), whole.end());
  block.insert(block.end(), {0x04, 0x14});
  block.insert(block.end(), shown.begin(), shown.end());
  EXPECT_TRUE(rnbtest::RsaVerifies(rsa.get(), nullptr, block, Bytes(signature, signature + 256)));

  // Data code 2: the key's display takes UTF-16BE cells; it shows the same text.
  Bytes utf16 = BankText("2001", 40, kShownGb);
  host.ArmButton("k1", "ok after=1");
  request = Request(kRsaId, 1, 1, KAVROT_HASH_SHA1, utf16);
  ASSERT_EQ(KavroT_RsaSign_rnb(slot, &request), 0u);
  const simkey::DisplayView view = host.Display("k1");
  EXPECT_EQ(view.text, "000000000000000011" + kShownUtf8);
  EXPECT_EQ(view.code, simkey::CellCode::Utf16be);

  const struct {
    const char* button;
    std::uint32_t result;
    bool ended;  // FD 09 1B sent
  } rows[] = {
      {"cancel after=1", KAVROT_E_CANCELLED, true},
      {"timeout", KAVROT_E_TIMEOUT, true},
      {"unplug after=1", KAVROT_E_NO_CONNECTION, false},  // last: the key is gone
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.button);
    host.ClearLog("k1");
    host.ArmButton("k1", row.button);
    request = Request(kRsaId, 1, 1, KAVROT_HASH_SHA256, data);
    EXPECT_EQ(KavroT_RsaSign_rnb(slot, &request), row.result);
    EXPECT_EQ(rnbtest::Contains(rnbtest::KeyCommands(host, "k1"), "FD091B0000"), row.ended);
  }
}

// What the key layer refuses: language 86 (the "02" item's data "1086"), data that is not the
// bank's text (the lengths one byte short of the data), a missing request.
TEST_F(TokenApiBankSign, TextsTheKeyLayerRefuses) {
  const std::uint32_t slot = PlugModel("k1", "8417");
  Bytes language86 = BankText("1086", 10, kShownGb);
  Bytes notBankText = BankText("1001", 10, kShownGb);
  notBankText.push_back('x');
  const struct {
    const char* what;
    Bytes* data;
    std::uint32_t result;
  } rows[] = {
      {"language 86", &language86, 0xE0120001u},
      {"not bank text", &notBankText, 0xE0120003u},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    _S_DEV_SIGN_DATA request = Request(kRsaId, 1, 1, KAVROT_HASH_SHA1, *row.data);
    EXPECT_EQ(KavroT_RsaSign_rnb(slot, &request), row.result);
  }
  EXPECT_EQ(KavroT_RsaSign_rnb(slot, nullptr), KAVROT_E_INVALID_ARGUMENT);
  EXPECT_TRUE(SigningCommand("k1").empty());
}

// "8436" keys with key pairs of type 4: the host hashes the whole blocks before the shown text
// (after Z for SM2) and hands over the state and the tail; the signature verifies with OpenSSL
// over all the data. Short texts, whose bytes before the shown item make no block, hand over the
// state before any block, a count of 0 and all of those bytes as the tail. Type 3 (or another
// model) gets the whole digest.
TEST_F(TokenApiBankSign, PartialDigestOn8436Keys) {
  const std::uint32_t slot = PlugModel("k1", "8436");
  const PKey rsa = Pair("k1", kRsaId), sm2 = Pair("k1", kSm2Id);
  unsigned char point[65];
  std::size_t pointLength = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(sm2.get(), "pub", point, sizeof(point), &pointLength), 1);
  ASSERT_EQ(pointLength, 65u);
  // H, the bytes before the shown item: the "02" item (18 + 4) and the "01" item (18 + n01).
  const struct {
    const char* what;
    std::size_t n01;
    std::uint32_t id, algorithm, type, hashFlag;
    const EVP_MD* md;
    std::uint32_t mode;  // 2: state and tail; 1: the digest
    std::uint32_t hashed, tail;
  } rows[] = {
      {"SHA-256", 110, kRsaId, 1, 4, KAVROT_HASH_SHA256, EVP_sha256(), 2, 128, 22},
      {"SHA-512 blocks of 128", 110, kRsaId, 1, 4, KAVROT_HASH_SHA512, EVP_sha512(), 2, 128, 22},
      {"SM2: Z and 96 bytes", 110, kSm2Id, 2, 4, KAVROT_HASH_SM3, EVP_sm3(), 2, 128, 54},
      {"type 3", 110, kRsaId, 1, 3, KAVROT_HASH_SHA256, EVP_sha256(), 1, 32, 0},
      {"empty 01 item: no block", 0, kRsaId, 1, 4, KAVROT_HASH_SHA256, EVP_sha256(), 2, 0, 40},
      {"01 item of 10 bytes: no block", 10, kRsaId, 1, 4, KAVROT_HASH_SHA256, EVP_sha256(), 2, 0, 50},
      {"01 item of 23 bytes: no block", 23, kRsaId, 1, 4, KAVROT_HASH_SHA256, EVP_sha256(), 2, 0, 63},
      {"01 item of 23 bytes, SHA-512: no block", 23, kRsaId, 1, 4, KAVROT_HASH_SHA512, EVP_sha512(), 2, 0, 63},
      {"SM2, empty 01 item: Z and 32 bytes", 0, kSm2Id, 2, 4, KAVROT_HASH_SM3, EVP_sm3(), 2, 64, 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes data = BankText("1001", row.n01, kShownGb);
    host.ClearLog("k1");
    host.ArmButton("k1", "ok after=1");
    _S_DEV_SIGN_DATA request = Request(row.id, row.algorithm, row.type, row.hashFlag, data);
    request.pbPublicKey = point + 1;
    request.dwPublicKeyLength = 64;
    ASSERT_EQ(KavroT_RsaSign_rnb(slot, &request), 0u);
    const Bytes command = SigningCommand("k1");
    ASSERT_GT(command.size(), 15u);
    const Bytes sig(signature, signature + request.dwSignatureLength);
    if (row.mode == 2) {
      // E0 22 41 E6 00 HH LL id h 00 count(4) tail-length state tail text
      EXPECT_EQ(static_cast<std::uint32_t>(command[10] << 24 | command[11] << 16 | command[12] << 8 | command[13]),
                row.hashed);
      EXPECT_EQ(command[14], row.tail);
      // The text the key took to show is the "00" item, head included.
      const std::string shown = Item("00", kShownGb);
      ASSERT_GE(command.size(), shown.size());
      EXPECT_EQ(std::string(command.end() - static_cast<std::ptrdiff_t>(shown.size()), command.end()), shown);
      EXPECT_EQ(host.Display("k1").text, "000000000000000011" + kShownUtf8);
      if (row.algorithm == 2)
        EXPECT_TRUE(rnbtest::Sm2Verifies(sm2.get(), data, sig));
      else
        EXPECT_TRUE(rnbtest::RsaVerifies(rsa.get(), row.md, rnbtest::Digest(row.md, data), sig));
    } else {
      // E0 22 41 E6 Lc id h 00 digest text: the digest of all data.
      const Bytes digest = rnbtest::Digest(row.md, data);
      EXPECT_EQ(Bytes(command.begin() + 8, command.begin() + 8 + 32), digest);
    }
  }
}

// An SM2 request on a partial key whose public key is not 64 bytes: refused before any signing
// command.
TEST_F(TokenApiBankSign, PartialRequestsThatCannotBePrepared) {
  const std::uint32_t slot = PlugModel("k1", "8436");
  Bytes data = BankText("1001", 110, kShownGb);
  unsigned char point[64] = {1};
  _S_DEV_SIGN_DATA sm2 = Request(kSm2Id, 2, 4, KAVROT_HASH_SM3, data);
  sm2.pbPublicKey = point;
  sm2.dwPublicKeyLength = 63;
  EXPECT_EQ(KavroT_RsaSign_rnb(slot, &sm2), KAVROT_E_INVALID_ARGUMENT);
  EXPECT_TRUE(SigningCommand("k1").empty());
}

}  // namespace
