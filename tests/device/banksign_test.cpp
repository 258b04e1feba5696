// The bank signing on the key: requests refused before any command, the two command forms, and
// whole signings on simulated keys ("8417" digest form with the host's check, "8436" block-hash
// form with RSA and SM2) confirmed by the scripted PIN pad daemon polling the lent connection
// (or, when it is busy, the stub PIN pad library in this process). Every signature is checked
// by OpenSSL; the key's display is compared with its own-font picture of the text.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "KeyOnSlot.h"
#include "KavroLog.h"
#include "KavroOssl.h"
#include "KavroPaths.h"
#include "PinpadStubBinding.h"
#include "ScriptedPinpadDaemon.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/SignHash.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "display.h"
#include "simkey/key.h"

namespace {

using pinpadsim::ScriptedPinpadDaemon;
using pinpadsim::Step;
using rnbtest::Bytes;
// Commands counted on the wire: the signature fetch, the end command (the "ended" column below),
// and the directory SELECT. Among the failure rows, only five bad signatures leave a SELECT.
const Bytes kFetch = {0xE0, 0x2A, 0xEE, 0x9A, 0x00};
const Bytes kEnd = {0xFD, 0x09, 0x1B, 0x00, 0x00};
const Bytes kSelectDirectory = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x12};

// The bank's "00" item: its 18-character head and a text with hanzi and digits, in GB18030
// ("转账 100 元 至 6222"), padded with digits to `length` bytes.
Bytes BankText(std::size_t length = 40) {
  // 17 bytes. The loop pads with digits taken from the running size. For the default length 40,
  // the body grows to 22 bytes with '7','8','9','0','1' appended.
  Bytes body = simkey::FromHex("D7AAD5CB20313030D4AA20D6C120363232");
  while (body.size() + 18 < length) body.push_back('0' + body.size() % 10);
  char head[32];
  // The head is nine '0's and then the body's size in nine digits, so 22 gives
  // "000000000000000022". The modulo keeps the head at 18 characters.
  std::snprintf(head, sizeof head, "000000000%09zu", body.size() % 1000000000);
  Bytes text(head, head + 18);
  text.insert(text.end(), body.begin(), body.end());
  // For lengths under 35, resize cuts the body short, but the head still gives its untruncated
  // size.
  text.resize(length);
  return text;
}
// The same text as the key reads it.
std::string BankTextUtf8(const Bytes& text) {
  std::string head(text.begin(), text.begin() + 18);
  std::string body = "\xE8\xBD\xAC\xE8\xB4\xA6 100\xE5\x85\x83 \xE8\x87\xB3 622";
  // A fixed rendering stands in for the 17 hex bytes of the body. Only the padding digits from
  // offset 35 are copied, so text must be at least 35 bytes long.
  return head + body + std::string(text.begin() + 18 + 17, text.end());
}

Bytes Digest(const EVP_MD* md, const Bytes& m) {
  // Sized for the largest digest, then shrunk to the length EVP_Digest reports.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The "Sign" records of the usage log (its lines are Base64).
int SignRecords() {
  int count = 0;
  // A missing log file yields no lines and adds nothing. Callers compare counts before and after a
  // signing, because records from earlier tests stay in the log.
  for (const char* name : {KavroPaths::kUsageLogFile1, KavroPaths::kUsageLogFile2}) {
    std::ifstream in(std::string(KavroPaths::kUsageLogDir) + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (line.empty()) continue;
      // Base64 decodes to about three quarters of its length, so a buffer of line.size() bytes
      // always suffices. The unused tail stays NUL and does not disturb the search.
      std::string plain(line.size(), '\0');
      const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(plain.data()),
                                    reinterpret_cast<const unsigned char*>(line.data()),
                                    static_cast<int>(line.size()));
      if (n > 0 && plain.find("[Sign]") != std::string::npos) ++count;
    }
  }
  return count;
}

class BankSign : public rnbtest::KeyOnSlot {
 protected:
  void SetUp() override {
    rnbtest::KeyOnSlot::SetUp();
    // Every test here needs the font library, which supplies the glyphs the host sends.
    ASSERT_GT(CKavroSocketIns::GetFontLibLength(), 0u);
  }

  // A key of the model with `slotKey` in slot 1, this test's connection to it, its record loaded
  // and the daemon's PIN flags set (every fetch clears them).
  void Plug(const std::string& model, EVP_PKEY* slotKey) {
    rnbtest::KeyOnSlot::Plug({{"model", model}});
    std::filesystem::create_directories(key->dir() + "/keypairs");
    FILE* f = std::fopen((key->dir() + "/keypairs/01.pem").c_str(), "w");
    ASSERT_TRUE(f);
    PEM_write_PrivateKey(f, slotKey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    // Each signing's fetch clears these flags, so a test that signs again must set them again, as
    // the data-code loop does.
    ASSERT_EQ(0, ins->SetPinFlags(0x20000));
  }

  // A digest-form request over `text` (digest of the data `data`).
  void DigestRequest(std::uint32_t flag, const EVP_MD* md, const Bytes& text, const Bytes& data) {
    hashed = Digest(md, data);
    request = _S_DEV_SIGN_HASH{};
    request.dwSize = KAVRO_SIGN_HASH_SIZE;
    request.dwKeyId = 1;
    request.dwHashFlag = flag;
    request.dwDataCode = 1;
    request.dwLanguageId = 1;
    request.dwHashMode = KAVRO_SIGN_MODE_DIGEST;
    request.dwHashLength = static_cast<std::uint32_t>(hashed.size());
    request.pbHash = hashed.data();
    shown = text;
    request.dwTextLength = static_cast<std::uint32_t>(shown.size());
    request.pbText = shown.data();
    request.dwSignatureLength = sizeof(signature);
    request.pbSignature = signature;
  }

  // Counts exact matches only, so a command with extra bytes is not counted.
  long Count(const Bytes& command) const {
    const auto c = Commands();
    return std::count(c.begin(), c.end(), command);
  }

  _S_DEV_SIGN_HASH request{};
  Bytes hashed, shown;
  unsigned char signature[512] = {};
};

PKey Rsa(unsigned bits) { return PKey(EVP_RSA_gen(bits), EVP_PKEY_free); }

TEST_F(BankSign, RequestsRefusedBeforeAnyCommand) {
  PKey rsa = Rsa(1024);
  Plug("8417", rsa.get());
  // Clearing the log here lets the final check show that no row, including the size query, sent a
  // single command.
  key->ClearLog();
  struct Row {
    const char* what;
    std::function<void(_S_DEV_SIGN_HASH&, _S_DEV_CONFIG&)> change;
    std::uint32_t result;
  } rows[] = {
      {"text of 24", [](auto& r, auto&) { r.dwTextLength = 24; }, 0xE0120003},
      {"text of 1025", [](auto& r, auto&) { r.dwTextLength = 1025; }, 0xE0120003},
      {"data code 0", [](auto& r, auto&) { r.dwDataCode = 0; }, 0xE0120001},
      {"data code 5", [](auto& r, auto&) { r.dwDataCode = 5; }, 0xE0120001},
      {"language 0", [](auto& r, auto&) { r.dwLanguageId = 0; }, 0xE0120001},
      {"language 5", [](auto& r, auto&) { r.dwLanguageId = 5; }, 0xE0120001},
      {"SM3 on 8417", [](auto& r, auto&) { r.dwHashFlag = KAVRO_HASH_SM3; }, 0xE0110003},
      {"no digest on 8417", [](auto& r, auto&) { r.dwHashFlag = 0; }, 0xE0110003},
      {"model 8499", [](auto&, auto& c) { std::memcpy(c.policy.szModelCode, "8499", 4); }, 0xE0110003},
      {"digest of 20 for SHA-256", [](auto& r, auto&) { r.dwHashLength = 20; }, 0xE0110001},
      {"SHA-384 digest of its state's 64", [](auto& r, auto&) { r.dwHashFlag = KAVRO_HASH_SHA384; r.dwHashLength = 64; }, 0xE0110001},
      {"no digest", [](auto& r, auto&) { r.pbHash = nullptr; }, 0xE0110001},
  };
  // Each row starts from a fresh, valid SHA-256 request and a copy of config. A row's single
  // change therefore never leaks into the next row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DigestRequest(KAVRO_HASH_SHA256, EVP_sha256(), BankText(), {1, 2, 3});
    _S_DEV_CONFIG c = config;
    row.change(request, c);
    EXPECT_EQ(row.result, ins->Kavro_RsaSign_rnb(&c, &request));
  }
  // A size query: 256, nothing sent.
  DigestRequest(KAVRO_HASH_SHA256, EVP_sha256(), BankText(), {1, 2, 3});
  // A null signature buffer with length 0 asks only for the size, and the call reports 256.
  request.pbSignature = nullptr;
  request.dwSignatureLength = 0;
  EXPECT_EQ(0u, ins->Kavro_RsaSign_rnb(&config, &request));
  EXPECT_EQ(256u, request.dwSignatureLength);
  EXPECT_TRUE(Commands().empty());
}

// Only X_GetDoubleSignData and X_GetSignData are exercised, with no key. The fixture is not used.
TEST(BankSignCommand, Forms) {
  _S_DEV_CONFIG config{};
  Bytes digest(64, 0xD1), text(1024, 'T'), state(64, 0x5E), tail = {0xA1, 0xA2, 0xA3};
  _S_DEV_SIGN_HASH r{};
  // 0x107 goes out as 07.
  r.dwKeyId = 0x107;  // the low byte is sent
  r.pbHash = digest.data();
  r.pbText = text.data();
  unsigned char command[2048];
  struct Row {
    std::uint32_t flag, hashLength, textLength;
    // Worked Lc for 32 bytes of SHA-256 and 200 bytes of text: 3 header bytes (id 07, hash byte
    // 02, 00) plus 32 plus 200 is 235 = EB. At 221 the sum reaches 256, so Lc switches to the
    // extended form 00 0100. SHA-384 has hash byte 03. SHA-1 combined with SHA-512 gives 00. SM3
    // gives 06.
    const char* head;
  } digestRows[] = {
      {KAVRO_HASH_SHA256, 32, 200, "E02241E6EB070200"},
      {KAVRO_HASH_SHA256, 32, 220, "E02241E6FF070200"},
      {KAVRO_HASH_SHA256, 32, 221, "E02241E600010007" "0200"},
      {KAVRO_HASH_SHA256, 32, 240, "E02241E6000113070200"},
      {KAVRO_HASH_SHA384, 48, 25, "E02241E64C070300"},
      {KAVRO_HASH_SHA1 | KAVRO_HASH_SHA512, 20, 25, "E02241E630070000"},
      {KAVRO_HASH_SM3, 32, 1024, "E02241E6000423070600"},
  };
  for (const Row& row : digestRows) {
    SCOPED_TRACE(row.head);
    r.dwHashFlag = row.flag;
    r.dwHashLength = row.hashLength;
    r.dwTextLength = row.textLength;
    const unsigned int n = CKavroSocketIns::X_GetDoubleSignData(&config, &r, command);
    const Bytes head = simkey::FromHex(row.head);
    // The command is the head followed by the digest and then the text, with nothing after them.
    ASSERT_EQ(n, head.size() + row.hashLength + row.textLength);
    EXPECT_EQ(simkey::Hex(Bytes(command, command + head.size())), row.head);
    EXPECT_EQ(Bytes(command + head.size(), command + head.size() + row.hashLength),
              Bytes(digest.begin(), digest.begin() + row.hashLength));
    EXPECT_EQ(Bytes(command + head.size() + row.hashLength, command + n),
              Bytes(text.begin(), text.begin() + row.textLength));
  }
  // Block-hash form: E0 22 41 E6 00, Lc = 8 + state + tail + text, id, hash byte (id + 0x20, SM3
  // 06), 00, count, tail length, state, tail, text.
  r.pbHash = state.data();
  r.pbTail = tail.data();
  r.dwTailLength = 3;
  // Goes out big-endian as the count field 12345680.
  r.dwHashLength = 0x12345680;
  r.dwTextLength = 30;
  struct StateRow {
    std::uint32_t flag;
    unsigned int stateLength;
    // Lc is always extended here. With 32 bytes of state: 8 + 32 + 3 + 30 = 73 = 0x49. SHA-384
    // sends its 64-byte state (8 + 64 + 33 = 105 = 0x69), and MD5 sends 16 bytes (57 = 0x39).
    const char* head;
  } stateRows[] = {
      {KAVRO_HASH_SHA256, 32, "E02241E600004907220012345680" "03"},
      {KAVRO_HASH_SM3, 32, "E02241E600004907060012345680" "03"},
      {KAVRO_HASH_SHA384, 64, "E02241E600006907230012345680" "03"},
      {KAVRO_HASH_MD5, 16, "E02241E600003907210012345680" "03"},
  };
  for (const StateRow& row : stateRows) {
    SCOPED_TRACE(row.head);
    r.dwHashFlag = row.flag;
    const unsigned int n = CKavroSocketIns::X_GetSignData(&config, &r, command);
    const Bytes head = simkey::FromHex(row.head);
    ASSERT_EQ(n, head.size() + row.stateLength + 3 + 30);
    EXPECT_EQ(simkey::Hex(Bytes(command, command + head.size())), row.head);
    Bytes rest(state.begin(), state.begin() + row.stateLength);
    rest.insert(rest.end(), tail.begin(), tail.end());
    rest.insert(rest.end(), text.begin(), text.begin() + 30);
    EXPECT_EQ(Bytes(command + head.size(), command + n), rest);
  }
}

TEST_F(BankSign, DigestFormOn8417IsCheckedOnTheHostAndShownWithTheHostsGlyphs) {
  PKey rsa = Rsa(2048);
  Plug("8417", rsa.get());
  // Both data codes get a fresh log, fresh PIN flags and a fresh PIN pad daemon, because the
  // previous pass's fetch cleared the flags.
  for (const std::uint32_t dataCode : {1u, 2u}) {
    SCOPED_TRACE(dataCode);
    ASSERT_EQ(0x9000, ins->SetCurrentFontMode(&config, 1));  // the host sends the glyphs
    key->ClearLog();
    ASSERT_EQ(0, ins->SetPinFlags(0x20000));
    const int before = SignRecords();
    const Bytes data = {'b', 'a', 'n', 'k'};
    DigestRequest(KAVRO_HASH_SHA256, EVP_sha256(), BankText(), data);
    request.dwDataCode = dataCode;
    request.dwLanguageId = 3;
    key->ArmButton("ok after=2");
    ScriptedPinpadDaemon pinpad({Step::Serve(50)});
    ASSERT_TRUE(pinpad.Start());
    ASSERT_EQ(0u, ins->Kavro_RsaSign_rnb(&config, &request));

    // OpenSSL recovers the double-prefix block from the signature.
    ASSERT_EQ(256u, request.dwSignatureLength);
    // 21 prefix bytes, the 32-byte digest, 04 20, and SHA-256 of the shown text: 87 bytes.
    Bytes expected = simkey::FromHex("3055300D0609608648016503040201050030440420");
    expected.insert(expected.end(), hashed.begin(), hashed.end());
    expected.insert(expected.end(), {0x04, 0x20});
    const Bytes own = Digest(EVP_sha256(), shown);
    expected.insert(expected.end(), own.begin(), own.end());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa.get(), nullptr);
    EVP_PKEY_verify_recover_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    Bytes block(256);
    std::size_t n = block.size();
    ASSERT_EQ(1, EVP_PKEY_verify_recover(ctx, block.data(), &n, signature, 256));
    EVP_PKEY_CTX_free(ctx);
    block.resize(n);
    EXPECT_EQ(simkey::Hex(expected), simkey::Hex(block));

    // On the wire: the group count, the data code before the language, the public key, the
    // signing command, glyphs and polls, one fetch; the PIN flags cleared after it.
    const auto commands = Commands();
    ASSERT_GE(commands.size(), 7u);
    EXPECT_EQ(simkey::Hex(commands[0]), "FCE1020000");
    // Data code 1 sends 00 and data code 2 sends 01: the same dataCode - 1 that ends up in
    // config.token.wDataCode.
    EXPECT_EQ(simkey::Hex(commands[1]), "F0FE000201" + std::string(dataCode == 1 ? "00" : "01"));
    EXPECT_EQ(simkey::Hex(commands[2]), "F0FE00010102");
    EXPECT_EQ(simkey::Hex(commands[3]), "E0B40101022000");
    // Lc 4B = 75 = 3 + 32 + 40. The last term is the 40-byte default text. Key id 01, hash byte
    // 02.
    EXPECT_EQ(simkey::Hex(Bytes(commands[4].begin(), commands[4].begin() + 8)), "E02241E64B010200");
    EXPECT_EQ(commands.back(), kFetch);
    EXPECT_EQ(1, Count(kFetch));
    EXPECT_EQ(0, Count(kEnd));
    EXPECT_GE(Count({0xFD, 0x00, 0x00, 0x00, 0x00}), 3);
    EXPECT_EQ(0u, PinFlags());
    EXPECT_EQ(dataCode - 1, config.token.wDataCode);
    // One "Sign" record per successful signing.
    EXPECT_EQ(before + 1, SignRecords());

    // The key shows the text in the code the data code chose, drawn from the glyphs the host
    // sent: the same picture as the key's own font gives.
    const simkey::DisplayView v = key->Display();
    EXPECT_EQ(BankTextUtf8(shown), v.text);
    // Data code 2 puts UTF-16BE cells on the display, and data code 1 GB18030 cells.
    EXPECT_EQ(dataCode == 2 ? simkey::CellCode::Utf16be : simkey::CellCode::Gb18030, v.code);
    EXPECT_EQ(v.cells.size() / 4, v.glyphs);
    std::vector<simkey::Bytes> glyphs;
    // Each 4-byte cell is looked up in the key's own font, with an empty glyph where the font has
    // none. The picture built from those lookups must equal the one drawn from the host's glyphs.
    for (std::size_t i = 0; i + 4 <= v.cells.size(); i += 4) {
      auto glyph = simkey::display::FontGlyph(&v.cells[i], v.code);
      glyphs.push_back(glyph ? *glyph : simkey::Bytes{});
    }
    EXPECT_EQ(simkey::display::Picture(glyphs), v.picture);
  }
}

TEST_F(BankSign, BlockHashFormOn8436VerifiesOverTheWholeData) {
  // 500 pattern bytes, followed by the 60-byte text, for 560 bytes in all.
  Bytes data(500, 0);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes text = BankText(60);
  data.insert(data.end(), text.begin(), text.end());
  struct Row {
    const char* what;
    std::uint32_t flag;
    int hashType;
    std::size_t block;
    const EVP_MD* (*md)();
    bool sm2;
  } rows[] = {
      {"RSA SHA-256", KAVRO_HASH_SHA256, OSSL_HASH_SHA256, 64, EVP_sha256, false},
      {"RSA SHA-512", KAVRO_HASH_SHA512, OSSL_HASH_SHA512, 128, EVP_sha512, false},
      {"SM2 SM3", KAVRO_HASH_SM3, OSSL_HASH_SM3, 64, EVP_sm3, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PKey slotKey = row.sm2 ? PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free) : Rsa(2048);
    Plug("8436", slotKey.get());
    key->ClearLog();
    // The host's share: Z (SM2) and the data up to the last whole block before the text.
    Bytes input;
    if (row.sm2) {
      unsigned char point[65];
      std::size_t n = 0;
      // An uncompressed public point, which is 65 bytes.
      EVP_PKEY_get_octet_string_param(slotKey.get(), "pub", point, sizeof point, &n);
      unsigned char z[32];
      unsigned int zLength = 0;
      // Z uses the same 16-byte id that OpenSSL is given below. Prepending Z makes the SM2 hash
      // cover Z and then the data.
      Ossl_Z_SM3(point, 65, reinterpret_cast<const unsigned char*>("1234567812345678"), 16, z,
                 &zLength);
      ASSERT_EQ(32u, zLength);
      input.assign(z, z + 32);
    }
    const std::size_t before = input.size() + data.size() - text.size();
    // The host hashes whole blocks up to the text, and the key finishes the rest. SHA-256: 500 /
    // 64 * 64 = 448, leaving a 52-byte tail. SHA-512: 384, leaving 116. SM2: (32 + 500) / 64 * 64
    // = 512, so 480 data bytes are hashed with Z and the tail is 20.
    const std::size_t hashedBytes = before / row.block * row.block;
    input.insert(input.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(hashedBytes - input.size()));
    const std::size_t fromData = input.size() - (row.sm2 ? 32 : 0);
    void* ctx = nullptr;
    Ossl_DigestInit(&ctx, row.hashType);
    unsigned char state[64];
    unsigned int stateLength = 0;
    // Keeps the intermediate state after the whole blocks. Final is called only to release the
    // context.
    Ossl_DigestUpdateEx(ctx, input.data(), static_cast<unsigned>(input.size()), state, &stateLength);
    Ossl_DigestFinal(ctx, nullptr, nullptr);

    DigestRequest(row.flag, row.md(), text, data);
    // The request is rebuilt in block-hash form. dwHashLength becomes the count of bytes already
    // hashed, and the tail runs from the end of the hashed data to the start of the text. The text
    // itself still goes out as pbText.
    request.dwHashMode = KAVRO_SIGN_MODE_STATE;
    hashed.assign(state, state + stateLength);
    request.pbHash = hashed.data();
    request.dwHashLength = static_cast<std::uint32_t>(hashedBytes);
    request.pbTail = data.data() + fromData;
    request.dwTailLength = static_cast<std::uint32_t>(data.size() - text.size() - fromData);
    ScriptedPinpadDaemon pinpad({Step::Serve(50)});
    ASSERT_TRUE(pinpad.Start());
    ASSERT_EQ(0u, ins->Kavro_RsaSign_rnb(&config, &request));
    const auto commands = Commands();
    ASSERT_GE(commands.size(), 4u);
    // On the "8436" the public key is not exported, so the signing command is at index 3, not 4.
    EXPECT_EQ(simkey::Hex(rnbtest::Head(commands[3], 5)), "E02241E600");
    EXPECT_EQ(0u, PinFlags());

    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    Bytes sig(signature, signature + request.dwSignatureLength);
    if (row.sm2) {
      // r || s as DER for OpenSSL, which computes Z itself from the default id.
      ASSERT_EQ(64u, sig.size());
      ECDSA_SIG* s = ECDSA_SIG_new();
      ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
      unsigned char* der = nullptr;
      const int n = i2d_ECDSA_SIG(s, &der);
      sig.assign(der, der + n);
      OPENSSL_free(der);
      ECDSA_SIG_free(s);
      EVP_PKEY_CTX* pctx = nullptr;
      EVP_DigestVerifyInit(verify, &pctx, EVP_sm3(), nullptr, slotKey.get());
      EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    } else {
      EVP_DigestVerifyInit(verify, nullptr, row.md(), nullptr, slotKey.get());
    }
    // Verifying over the whole data shows the key finished the hash correctly from the host's
    // state, the tail and the text.
    EXPECT_EQ(1, EVP_DigestVerify(verify, sig.data(), sig.size(), data.data(), data.size()));
    EVP_MD_CTX_free(verify);
  }
}

TEST_F(BankSign, FailuresOfTheKeyTheButtonAndTheCheck) {
  PKey rsa = Rsa(1024);
  Plug("8417", rsa.get());
  // Font mode 0 here, unlike the tests above, which use 1.
  ASSERT_EQ(0x9000, ins->SetCurrentFontMode(&config, 0));
  struct Row {
    const char* what;
    const char* fault;
    const char* button;
    std::uint32_t result;
    bool ended;  // FD 09 1B 00 00
    long fetches;
    bool selected;  // SELECT A312
    int records;    // "Sign" records written
  } rows[] = {
      {"five bad signatures", "bad-signature count=5", "ok", 0xE011FFFF, false, 5, true, 1},
      {"four bad signatures", "bad-signature count=4", "ok", 0, false, 5, false, 1},
      {"cancel", nullptr, "cancel after=1", 0xFFFFFF9C, true, 0, false, 0},
      {"the key's time-out", nullptr, "timeout", 0xE011000F, true, 0, false, 0},
      {"9000 to the signing command", "status match=E02241E6 sw=9000", "ok", 0xE0E09000, false, 0,
       false, 0},
      {"export refused", "status match=E0B401 sw=6A88", "ok", 0xE0E06A88, false, 0, false, 0},
      {"pulled out", nullptr, "unplug after=1", 0x8010002E, false, 0, false, 0},  // last
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    key->ClearLog();
    // Buttons and faults are cleared on every row, so one row's script never answers the next.
    key->ClearButtons();
    if (row.fault) key->ArmFault(row.fault);
    key->ArmButton(row.button);
    const int before = SignRecords();
    DigestRequest(KAVRO_HASH_SHA1, EVP_sha1(), BankText(), {9});
    ScriptedPinpadDaemon pinpad({Step::Serve(50)});
    ASSERT_TRUE(pinpad.Start());
    std::uint32_t result = 0;
    // Some failures come back as a CKrwException rather than a return value. Its code is compared
    // the same way.
    try {
      result = ins->Kavro_RsaSign_rnb(&config, &request);
    } catch (const KRW::CKrwException& e) {
      result = e.GetUCode();
    }
    EXPECT_EQ(row.result, result);
    EXPECT_EQ(row.ended, Count(kEnd) == 1);
    EXPECT_EQ(row.fetches, Count(kFetch));
    EXPECT_EQ(row.selected, Count(kSelectDirectory) == 1);
    EXPECT_EQ(before + row.records, SignRecords());
    key->ClearFaults();
  }
}

TEST_F(BankSign, ABusyPinpadDaemonLeavesTheTextToThePinpadLibraryHere) {
  pinpadsim::StubLibrary stub;
  ASSERT_TRUE(stub.ok());
  stub.Reset();
  PKey rsa = Rsa(1024);
  Plug("8417", rsa.get());
  ASSERT_EQ(0x9000, ins->SetCurrentFontMode(&config, 1));
  // 80-byte text with an MD5 digest.
  DigestRequest(KAVRO_HASH_MD5, EVP_md5(), BankText(80), {5, 5});
  key->ArmButton("ok after=1");
  // The daemon answers Busy once. The text then goes through the stub PIN pad library in this
  // process, which must be called exactly once.
  ScriptedPinpadDaemon pinpad({Step::Busy(1)});
  ASSERT_TRUE(pinpad.Start());
  ASSERT_EQ(0u, ins->Kavro_RsaSign_rnb(&config, &request));
  EXPECT_EQ(1u, stub.Read().createKeyCalls);
  const simkey::DisplayView v = key->Display();
  EXPECT_EQ(BankTextUtf8(shown), v.text);
  EXPECT_EQ(v.cells.size() / 4, v.glyphs) << "the glyphs went to the key before its button counted";
}

}  // namespace
