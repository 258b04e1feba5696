// Device parameters against the simulated key behind the fake daemon: per id the commands the
// key received, the bytes written to the caller's area, and what is thrown or returned; the
// formats' vectors; bounds of every copy from the key (under AddressSanitizer); the public-key
// signature value checked by OpenSSL under key 28's public key.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "KeyOnSlot.h"
#include "TestSupport.h"
#include "devcmd/DeviceParam.h"
#include "pin_blocks.h"

namespace {

namespace fs = std::filesystem;
namespace prov = rnbtest::provisioning;
namespace pb = rnbtest::pinblocks;
using rnbtest::Bytes;
using rnbtest::kSlot;
using rnbtest::P;
using rnbtest::Starts;
using rnbtest::Text;

// Takes the status word from a reply's last two bytes, so a reply ending 90 00 gives 0x9000. A
// reply shorter than two bytes gives 0.
unsigned int Sw(const Bytes& r) { return r.size() < 2 ? 0 : r[r.size() - 2] << 8 | r.back(); }

class Params : public rnbtest::KeyOnSlot {
 protected:
  // Kavro_DeviceParam's result, or the code it throws (tagged with bit 0 clear/set is not
  // possible: thrown codes are told apart by `thrown`).
  unsigned int Param(unsigned int id, void* data, bool* thrown = nullptr) {
    // result stays 0 if the call throws, and a thrown code wins over any return value. A nonzero
    // code returned without a throw leaves thrown false, which is how the unlock case below is
    // told apart.
    unsigned int result = 0;
    const unsigned int code = rnbtest::ThrownCode([&] { result = ins->Kavro_DeviceParam(&config, id, data); });
    if (thrown) *thrown = code != 0;
    return code != 0 ? code : result;
  }
  // The file name gives the list entry, so 4-2-1.der is the entry 4, 2, 1 and is read by asking
  // for first byte 4.
  void Certificate(const std::string& name, const Bytes& der) {
    fs::create_directories(key->dir() + "/certs");
    std::ofstream(key->dir() + "/certs/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }
  // Copies n bytes at offset from the key's A311 as stored. offset + n must stay within the file.
  Bytes A311(std::size_t offset, std::size_t n) const {
    const Bytes file = *key->File(0xA311);
    return Bytes(file.begin() + offset, file.begin() + offset + n);
  }
  std::uint32_t U32(const Bytes& b, std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  }
};

// ---- formats -------------------------------------------------------------------------------

TEST(ParamFormats, Vectors) {
  EXPECT_EQ(66u, GetExportKeyInfoLength(65, 64));
  EXPECT_EQ(122u, GetExportKeyInfoLength(64, 64));
  EXPECT_EQ(130u, GetExportKeyInfoLength(128, 64));   // an RSA key 28's value: modulus + 2
  EXPECT_EQ(258u, GetExportKeyInfoLength(256, 128));
  EXPECT_EQ(314u, GetExportKeyInfoLength(256, 256));
  unsigned char b[4];
  // INT2BYTE keeps the low three bytes big-endian: 0x01020304 becomes 02 03 04. BYTE2INT reads
  // them back as 0x020304 when its third argument is 3, but returns 0 when it is 2.
  INT2BYTE(0x01020304, 3, b);
  EXPECT_EQ(Bytes({0x02, 0x03, 0x04}), Bytes(b, b + 3));
  EXPECT_EQ(0x020304u, BYTE2INT(3, b, 3));
  EXPECT_EQ(0u, BYTE2INT(3, b, 2));
  // The same 204 as the birth certificate below: 58 + 32 + 32 + 10 + 72.
  EXPECT_EQ(204u, GetBirthCertLength(32, 32, 10, 72));
}

TEST(ParamFormats, ParsingTheBanksPublicKeyData) {
  // Builds a two-byte big-endian key length, key bytes 0, 1, 2 and so on, a two-byte exponent
  // length, then exponent bytes from 0x80 plus `extra` more. group(32, 32, 0) is 2 + 32 + 2 + 32 =
  // 68 bytes.
  auto group = [](std::size_t keyLength, std::size_t exponentLength, std::size_t extra) {
    Bytes g = {static_cast<std::uint8_t>(keyLength >> 8), static_cast<std::uint8_t>(keyLength)};
    for (std::size_t i = 0; i < keyLength; ++i) g.push_back(static_cast<std::uint8_t>(i));
    g.push_back(static_cast<std::uint8_t>(exponentLength >> 8));
    g.push_back(static_cast<std::uint8_t>(exponentLength));
    for (std::size_t i = 0; i < exponentLength + extra; ++i) g.push_back(static_cast<std::uint8_t>(0x80 + i));
    return g;
  };
  const unsigned char tag[] = {'T', 'A', 'G', '1'};
  const Bytes sm2 = group(32, 32, 0);
  struct Case {
    Bytes data;
    int result;
    std::uint32_t keyLength, exponentLength;
  } cases[] = {
      {group(32, 32, 0), 1, 64, 0},                   // SM2: X, then Y after its length
      {Bytes(sm2.begin(), sm2.end() - 1), 0, 0, 0},  // 67 bytes
      {group(128, 3, 0), 1, 128, 3},                  // exactly 135 bytes
      {group(128, 3, 1), 0, 0, 0},
      {group(256, 16, 0), 1, 256, 16},
      {group(256, 17, 0), 0, 0, 0},                   // an exponent over 16 bytes
      {group(64, 3, 0), 0, 0, 0},
      {{0x00}, 0, 0, 0},
  };
  // The cases show that the total must match the lengths exactly. 128/3 gives 135 bytes and is
  // accepted, but one more byte is refused. A 32/32 pair is taken as SM2 X and Y with a key length
  // of 64 and no exponent; a 64-byte key and a 17-byte exponent are refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    st_AdditionalData record = {};
    EXPECT_EQ(c.result, ParseRNBAdditionalInfo(tag, c.data.data(), static_cast<std::uint32_t>(c.data.size()), &record));
    if (c.result == 0) continue;
    EXPECT_EQ(c.keyLength, record.dwKeyLength);
    EXPECT_EQ(c.exponentLength, record.dwExponentLength);
    EXPECT_EQ(4u, record.dwTagLength);
    EXPECT_EQ(0, std::memcmp(record.abTag, tag, 4));
    // X comes from data + 2 and Y from data + 36, which skips Y's own two-byte length at 34.
    if (c.keyLength == 64) {
      EXPECT_EQ(0, std::memcmp(record.abKey, c.data.data() + 2, 32));
      EXPECT_EQ(0, std::memcmp(record.abKey + 32, c.data.data() + 36, 32));
    } else {
      EXPECT_EQ(0, std::memcmp(record.abKey, c.data.data() + 2, c.keyLength));
      EXPECT_EQ(0, std::memcmp(record.abExponent, c.data.data() + 4 + c.keyLength, c.exponentLength));
    }
  }
}

// ---- ids -----------------------------------------------------------------------------------

TEST_F(Params, UnknownIdsAndNullDataSendNothing) {
  Plug();
  std::uint32_t word = 0;
  // Unhandled ids throw E0110001, and so does a known id with null data; the empty command log
  // shows none of them reached the key.
  for (unsigned int id : {0u, 6u, 9u, 33u, 100u, 405u, 406u, 100002u}) {
    bool thrown = false;
    EXPECT_EQ(0xE0110001u, Param(id, &word, &thrown)) << id;
    EXPECT_TRUE(thrown);
  }
  bool thrown = false;
  EXPECT_EQ(0xE0110001u, Param(KAVRO_PARAM_LABEL, nullptr, &thrown));
  EXPECT_TRUE(thrown);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(Params, TokenFileWrites) {
  Plug();
  // A 40-character label is cut to 32 bytes, while a shorter one is zero-padded within the same
  // 32.
  std::string label40(40, 'L');
  EXPECT_EQ(0u, Param(KAVRO_PARAM_LABEL, &label40[0]));
  EXPECT_EQ(Bytes(32, 'L'), A311(4, 32));
  char label5[] = "Hello";
  EXPECT_EQ(0u, Param(KAVRO_PARAM_LABEL, label5));
  EXPECT_EQ(rnbtest::Concat(Text("Hello"), Bytes(27, 0)), A311(4, 32));
  // Words are stored little-endian: 0x0A0B0C0D lands as 0D 0C 0B 0A at offset 100, 164 or 172
  // depending on the id.
  std::uint32_t v = 0x0A0B0C0D;
  EXPECT_EQ(0u, Param(KAVRO_PARAM_TOKEN_FLAGS, &v));
  EXPECT_EQ(Bytes({0x0D, 0x0C, 0x0B, 0x0A}), A311(100, 4));
  EXPECT_EQ(0u, Param(KAVRO_PARAM_WORD2, &v));
  EXPECT_EQ(Bytes({0x0D, 0x0C, 0x0B, 0x0A}), A311(164, 4));
  EXPECT_EQ(0u, Param(KAVRO_PARAM_WORD3, &v));
  EXPECT_EQ(Bytes({0x0D, 0x0C, 0x0B, 0x0A}), A311(172, 4));
  // The four bytes at 168 start from config.token.bInputOptions. Passing 7 sets bit 0 of the
  // second byte (0x80 becomes 0x81), and passing 0 clears it again; the first byte 0x04 is kept.
  config.token.bInputOptions[0] = 0x04;
  config.token.bInputOptions[1] = 0x80;
  unsigned char on = 7, off = 0;
  EXPECT_EQ(0u, Param(KAVRO_PARAM_INPUT_OPTION, &on));
  EXPECT_EQ(Bytes({0x04, 0x81, 0x00, 0x00}), A311(168, 4));
  EXPECT_EQ(0u, Param(KAVRO_PARAM_INPUT_OPTION, &off));
  EXPECT_EQ(Bytes({0x04, 0x80, 0x00, 0x00}), A311(168, 4));
  // A refused write to A311 comes back thrown as E0E0 followed by the key's status word.
  key->ArmFault("status match=00D6 sw=6A84");
  bool thrown = false;
  EXPECT_EQ(0xE0E06A84u, Param(KAVRO_PARAM_TOKEN_FLAGS, &v, &thrown));
  EXPECT_TRUE(thrown);
}

TEST_F(Params, SimpleCommandsTable) {
  Plug({{"so_pin.left", "5"}, {"fd.0000", "0102"}, {"fd.0101", "A1A2"}, {"fd.0102", "B1B2"},
        {"f8.0002", "CAFE"}});
  struct Row {
    unsigned int id;
    Bytes in;
    const char* command;  // hex, the last command the key got
    Bytes out;            // the caller's area afterwards (as long as given)
  } rows[] = {
      {KAVRO_PARAM_SO_PIN_INFO, Bytes(4), "10F6001104", {0x00, 0x06, 0x05, 0x00}},
      {KAVRO_PARAM_USER_PIN_INFO, Bytes(4), "10F6001004", {0x00, 0x06, 0x06, 0x00}},
      {KAVRO_PARAM_LANGUAGE, {0x02}, "F0FE00010102", {0x02}},
      {KAVRO_PARAM_DATA_CODE, {0x01}, "F0FE00020101", {0x01}},
      {KAVRO_PARAM_DEVICE_CHECK, {0xEE}, "F0FD000002", {0x01}},
      {KAVRO_PARAM_TEXT_ENCODING, {0xEE}, "F0FD000002", {0x02}},
      {KAVRO_PARAM_FD_0101, {0xEE, 0xEE}, "F0FD010102", {0xA1, 0xA2}},
      {KAVRO_PARAM_FD_0102, {0xEE, 0xEE}, "F0FD010202", {0xB1, 0xB2}},
      {KAVRO_PARAM_F8_02, {0x03, 0x01, 0x02, 0x03}, "F0F8000203010203", {0x02, 0xCA, 0xFE, 0x03}},
      {KAVRO_PARAM_E426, {0x02, 0, 0, 0, 0x11, 0x22}, "E42600000211 22", {0x02, 0, 0, 0, 0x11, 0x22}},
      {KAVRO_PARAM_303, Bytes(4, 0xEE), nullptr, {0, 0, 0, 0}},
      {KAVRO_PARAM_MODEL_8436, Bytes(4, 0xEE), nullptr, {0, 0, 0, 0}},
  };
  // Each id answers in place: the caller's area after the call is compared with out. For F8_02,
  // the input 03 01 02 03 is a length of 3 and its data, and the key's two-byte answer CAFE is
  // written as 02 CA FE, leaving the fourth byte as it was. Ids with no command must send nothing
  // and zero their four bytes.
  for (Row& r : rows) {
    SCOPED_TRACE(r.id);
    key->ClearLog();
    EXPECT_EQ(0u, Param(r.id, r.in.data()));
    EXPECT_EQ(r.out, r.in);
    if (r.command) {
      ASSERT_FALSE(Commands().empty());
      EXPECT_EQ(simkey::FromHex(r.command), Commands().back());
    } else {
      EXPECT_TRUE(Commands().empty());
    }
  }
  EXPECT_EQ("2", key->Setting("language"));
  EXPECT_EQ("1122", key->Setting("e426.data"));
  // A refused command is thrown as the key's word.
  key->ArmFault("status match=F0FE sw=6A80");
  unsigned char b = 1;
  bool thrown = false;
  EXPECT_EQ(0xE0E06A80u, Param(KAVRO_PARAM_LANGUAGE, &b, &thrown));
  EXPECT_TRUE(thrown);
  // 16: n over 255 goes nowhere.
  Bytes big(4 + 256);
  // Read as a little-endian count, the bytes 00 01 00 00 make 256, one over what a single length
  // byte carries.
  big[0] = 0x00;
  big[1] = 0x01;
  key->ClearLog();
  EXPECT_EQ(0xE0110001u, Param(KAVRO_PARAM_E426, big.data()));
  EXPECT_TRUE(Commands().empty());
  // 203: an answer over 255 bytes cannot be told in its length byte.
  key->ArmFault("status match=F0F80002 sw=9000 data=" + std::string(2 * 300, 'A'));
  // The request is a length of 1 with one data byte. The armed answer of 300 bytes cannot be
  // written behind a one-byte length, so E011FFFF is thrown.
  Bytes f8 = {0x01, 0x00};
  f8.resize(400);
  EXPECT_EQ(0xE011FFFFu, Param(KAVRO_PARAM_F8_02, f8.data(), &thrown));
  EXPECT_TRUE(thrown);
}

TEST_F(Params, Translation302ByRecordByte82) {
  // info78 sets config.devInfo.bParam302 to 1. With it, the first data byte is translated before
  // it goes out at byte 5 of the command (0x80 to 0x41, 0x00 to 0x42, 0x40 to 0x43, 0x12
  // unchanged); with 0 it goes out as given.
  for (unsigned char byte82 : {0, 1}) {
    Plug(byte82 ? simkey::Settings{{"info78", "1"}} : simkey::Settings{});
    ASSERT_EQ(byte82, config.devInfo.bParam302);
    for (const auto& [first, sent] : std::vector<std::pair<unsigned char, unsigned char>>{
             {0x80, 0x41}, {0x00, 0x42}, {0x40, 0x43}, {0x12, 0x12}}) {
      unsigned char data[8] = {first, 1, 2, 3, 4, 5, 6, 7};
      EXPECT_EQ(0u, Param(KAVRO_PARAM_F2_05, data));
      EXPECT_EQ(byte82 ? sent : first, Commands().back()[5]);
    }
  }
}

TEST_F(Params, ItemLists) {
  Plug({{"item.01F3", "0A0B"}, {"item.03F3", "0C"}, {"item.0200", "D0D1D2"},
        {"item.0600", std::string(2 * 2000, 'E')}, {"item.0500", std::string(2 * 1500, 'F')}});
  std::vector<unsigned char> area(KAVRO_PARAM_LIST_ROOM + 64, 0xEE);
  // The area is a four-byte total followed by, for each item, a four-byte little-endian length and
  // its bytes. Items 01F3 (2 bytes) and 03F3 (1 byte) give 4 + 2 + 4 + 1 = 11. Eight items are
  // asked, and those the key lacks are left out.
  EXPECT_EQ(0u, Param(KAVRO_PARAM_ID_ITEMS, area.data()));
  EXPECT_EQ(4u + 2 + 4 + 1, U32(area, 0));
  EXPECT_EQ(Bytes({2, 0, 0, 0, 0x0A, 0x0B, 1, 0, 0, 0, 0x0C}), Bytes(area.begin() + 4, area.begin() + 15));
  std::vector<Bytes> sent = Commands();
  ASSERT_EQ(8u, sent.size());
  EXPECT_EQ(simkey::FromHex("E4B408F300"), sent.back());
  // 17: six items, the ones that would pass the listing area left out.
  key->ClearLog();
  std::fill(area.begin(), area.end(), 0xEE);
  EXPECT_EQ(0u, Param(KAVRO_PARAM_ID_VALUES, area.data()));
  EXPECT_EQ(6u, Commands().size());
  // Items 0200 (3 bytes) and 0500 (1,500) fit for a total of 4 + 3 + 4 + 1500 = 1511. The 0xEE at
  // KAVRO_PARAM_LIST_ROOM shows nothing was written past the room.
  EXPECT_EQ(4u + 3 + 4 + 1500, U32(area, 0));  // item 6 (2000 bytes) does not fit any more
  EXPECT_LE(4 + U32(area, 0), KAVRO_PARAM_LIST_ROOM);
  EXPECT_EQ(0xEE, area[KAVRO_PARAM_LIST_ROOM]);
  // Every item failing: a total of 0, and no failure.
  Plug();
  std::fill(area.begin(), area.end(), 0xEE);
  EXPECT_EQ(0u, Param(KAVRO_PARAM_ID_ITEMS, area.data()));
  EXPECT_EQ(0u, U32(area, 0));
  // 14: the slots' public parts.
  ASSERT_EQ(0x9000u, Sw(key->Execute(simkey::FromHex("E0460003020010"))));
  EXPECT_EQ(0u, Param(KAVRO_PARAM_SLOT_KEYS, area.data()));
  EXPECT_EQ(4u + 128, U32(area, 0));
  EXPECT_EQ(128u, U32(area, 4));
}

TEST_F(Params, SingleItemAndChallenge) {
  Plug({{"item.07F3", std::string(2 * 2046, 'C')}});
  // The 2046-byte item's length goes at 0 and its bytes from 4. The untouched 0xEE at 4 + 2046
  // bounds the copy, and item 8, which the key lacks, throws the key's 6A88.
  std::vector<unsigned char> area(4 + 2046 + 16, 0xEE);
  area[0] = 7;
  EXPECT_EQ(0u, Param(KAVRO_PARAM_ID_ITEM, area.data()));
  EXPECT_EQ(2046u, U32(area, 0));
  EXPECT_EQ(0xCC, area[4 + 2045]);
  EXPECT_EQ(0xEE, area[4 + 2046]);
  bool thrown = false;
  area[0] = 8;
  EXPECT_EQ(0xE0E06A88u, Param(KAVRO_PARAM_ID_ITEM, area.data(), &thrown));
  EXPECT_TRUE(thrown);

  std::vector<unsigned char> io(15 + 4 + 64, 0xEE);
  // Bytes 0 to 16 are 17 data bytes (01 to 11) and bytes 17 to 18 are 07 08, which are sent as the
  // command's parameters. The answer overwrites the area: the 15-byte challenge at 0, the length
  // 32 at 15, and from 19 a value equal to SHA-256 over the challenge, 07 08 and the 17 data bytes
  // (34 bytes in all).
  for (int i = 0; i < 17; ++i) io[i] = static_cast<unsigned char>(i + 1);
  io[17] = 0x07;
  io[18] = 0x08;
  EXPECT_EQ(0u, Param(KAVRO_PARAM_ID_CHALLENGE, io.data()));
  const std::vector<Bytes> sent = Commands();
  EXPECT_EQ(simkey::FromHex("008400000F"), sent[sent.size() - 2]);
  EXPECT_EQ(simkey::FromHex("E4B40708 11 0102030405060708090A0B0C0D0E0F1011"), sent.back());
  const Bytes challenge = Log()[Log().size() - 2].reply;
  EXPECT_EQ(challenge, Bytes(io.begin(), io.begin() + 15));
  EXPECT_EQ(32u, U32(io, 15));
  Bytes input = challenge;
  for (auto b : simkey::FromHex("0708 0102030405060708090A0B0C0D0E0F1011")) input.push_back(b);
  Bytes digest(32);
  EVP_Digest(input.data(), input.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(digest, Bytes(io.begin() + 19, io.begin() + 51));
}

TEST_F(Params, UnlockText) {
  Plug({{"unlock.info1", "3037" + std::string(42, '0')},
        {"unlock.info2", "3132" "4142" "3132333435363738393031323334" "00000000" "05"}});
  char text[21] = {};
  // The last two characters count down from 15 by the final tries byte of info2, so 05 gives 10
  // and 00 gives 15.
  EXPECT_EQ(0u, Param(KAVRO_PARAM_UNLOCK_TEXT, text));
  EXPECT_EQ("12AB1234567890123410", std::string(text, 20));  // 15 - 5 = 10
  Plug({{"unlock.info1", "3037" + std::string(42, '0')}, {"unlock.info2", "3030" + std::string(42, '0')}});
  EXPECT_EQ(0u, Param(KAVRO_PARAM_UNLOCK_TEXT, text));
  EXPECT_EQ("07" "00" "00000000000000" "15", std::string(text, 20));
  key->ArmFault("status match=10F6021100 sw=9000 data=3030");  // under 23 bytes
  bool thrown = false;
  EXPECT_EQ(0xE011FFFFu, Param(KAVRO_PARAM_UNLOCK_TEXT, text, &thrown));
  EXPECT_TRUE(thrown);
}

TEST_F(Params, CertificateListByModel) {
  // 8417 answers with two-byte entries padded to three with a zero, so 6 bytes make 3 entries.
  // 8436 takes three-byte entries, so 6 bytes make 2. An unknown model throws E0110003 before any
  // FCB8 command is sent. The count is always at byte 48.
  for (const char* model : {"8417", "8436", "9999"}) {
    SCOPED_TRACE(model);
    Plug({{"model", model}});
    std::vector<unsigned char> list(KAVRO_CERT_LIST_BYTES + 8, 0xEE);
    const std::string m = model;
    if (m == "9999") {
      EXPECT_EQ(0xE0110003u, Param(KAVRO_PARAM_CERT_LIST, list.data()));
      EXPECT_FALSE(Saw({0xFC, 0xB8}));
      continue;
    }
    if (m == "8417")
      key->ArmFault("status match=FCB8000000 sw=9000 data=0A0B0C0D0E0F");
    else
      key->ArmFault("status match=FCB8000000 sw=9000 data=010203040506");
    EXPECT_EQ(0u, Param(KAVRO_PARAM_CERT_LIST, list.data()));
    if (m == "8417") {
      EXPECT_EQ(3u, U32(list, 48));
      EXPECT_EQ(Bytes({0x0A, 0x0B, 0, 0x0C, 0x0D, 0, 0x0E, 0x0F, 0}), Bytes(list.begin(), list.begin() + 9));
    } else {
      EXPECT_EQ(2u, U32(list, 48));
      EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 0}), Bytes(list.begin(), list.begin() + 7));
    }
    EXPECT_EQ(0xEE, list[KAVRO_CERT_LIST_BYTES]);
    // 17 entries do not fit the 16 of the record.
    key->ArmFault("status match=FCB8000000 sw=9000 data=" + std::string(2 * 17 * (m == "8417" ? 2 : 3), '1'));
    std::fill(list.begin(), list.end(), 0xEE);
    EXPECT_EQ(0xE0110055u, Param(KAVRO_PARAM_CERT_LIST, list.data()));
    EXPECT_EQ(0xEE, list[KAVRO_CERT_LIST_BYTES]);
  }
}

TEST_F(Params, CertificateReadInPieces) {
  // With pieces of 1,000 bytes, the 2,500-byte certificate takes three reads (1,000, 1,000 and
  // 500). The first read uses parameter 01 and the later ones 02, and a zero follows the copied
  // DER.
  Plug({{"cert.piece", "1000"}});
  Bytes der(2500);
  for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 13);
  Certificate("4-2-1.der", der);
  Certificate("9-3-1.der", Bytes(5000, 0x30));
  std::vector<unsigned char> record(KAVRO_CERT_RECORD_BYTES + 16, 0xEE);
  record[0] = 4;
  EXPECT_EQ(0u, Param(KAVRO_PARAM_CERT_READ, record.data()));
  EXPECT_EQ(2500u, U32(record, 3));
  EXPECT_EQ(der, Bytes(record.begin() + 7, record.begin() + 7 + 2500));
  EXPECT_EQ(0, record[7 + 2500]);
  std::vector<Bytes> sent = Commands();
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ(simkey::FromHex("FCB8010400"), sent[0]);
  EXPECT_EQ(simkey::FromHex("FCB8020400"), sent[1]);
  EXPECT_EQ(simkey::FromHex("FCB8020400"), sent[2]);
  // 5,000 bytes do not fit the record's 4,096: nothing past it is written.
  record[0] = 9;
  EXPECT_EQ(0xE0110055u, Param(KAVRO_PARAM_CERT_READ, record.data()));
  EXPECT_EQ(0xEE, record[KAVRO_CERT_RECORD_BYTES]);
  // No certificate has first byte 5 here, so the key's 6A88 is thrown as E0E06A88.
  record[0] = 5;
  EXPECT_EQ(0xE0E06A88u, Param(KAVRO_PARAM_CERT_READ, record.data()));
}

TEST_F(Params, BirthCertificateWithAnSm2Key28) {
  // Each record is 00, a tag byte, a two-byte big-endian length and the value. Seven headers (28
  // bytes) plus 2 + 2 + 14 + 12 bytes of serial and data make 58; adding X, Y, the 10-byte item
  // and the 72 headerless trailing bytes makes 204.
  const std::string item7(2 * 10, '7'), trailing(2 * 72, '9');
  // 16 buffer units: A316 is read whole (ZizeWatch would cut the read to the key's buffer).
  Plug({{"units", "16"}, {"key28", "sm2"}, {"birth", "1122:000102030405060708090A0B0C0D:" + item7 + ":" + trailing}});
  std::uint32_t length = 0;
  EXPECT_EQ(0u, Param(KAVRO_PARAM_BIRTH_CERT_LENGTH, &length));
  EXPECT_EQ(204u, length);
  std::vector<unsigned char> cert(length + 8, 0xEE);
  EXPECT_EQ(0u, Param(KAVRO_PARAM_BIRTH_CERT, cert.data()));
  EXPECT_EQ(0xEE, cert[length]);
  const Bytes serial(config.token.tokenInfo.serialNumber, config.token.tokenInfo.serialNumber + 16);
  Bytes expected;
  auto record = [&](std::uint16_t tag, const Bytes& v) {
    expected.push_back(0);
    expected.push_back(static_cast<std::uint8_t>(tag));
    expected.push_back(static_cast<std::uint8_t>(v.size() >> 8));
    expected.push_back(static_cast<std::uint8_t>(v.size()));
    expected.insert(expected.end(), v.begin(), v.end());
  };
  // The reply carries the 65-byte point plus its status word. X and Y are taken from bytes 1 to
  // 64, skipping the point's first byte.
  const Bytes point = key->Execute(simkey::FromHex("E0B4011C022000"));
  ASSERT_EQ(65u + 2, point.size());
  record(1, Bytes(serial.begin(), serial.begin() + 2));
  record(2, {0x11, 0x22});
  record(3, simkey::FromHex("000102030405060708090A0B0C0D"));
  record(4, Bytes(serial.begin(), serial.begin() + 12));
  record(5, Bytes(point.begin() + 1, point.begin() + 33));
  record(6, Bytes(point.begin() + 33, point.begin() + 65));
  record(7, simkey::FromHex(item7));
  for (auto b : simkey::FromHex(trailing)) expected.push_back(b);
  EXPECT_EQ(expected, Bytes(cert.begin(), cert.begin() + length));
}

TEST_F(Params, BirthDataThatLiesIsRefused) {
  Plug({{"units", "16"}});
  Bytes a316(1560, 0);
  // Bytes 6 to 9 say the trailing item starts at 0x0600 = 1536 and runs 100 bytes. That reaches
  // 1636, past the 1,560-byte file, so both ids throw E011FFFF and write nothing.
  a316[6] = 0x06;  // the trailing item at 1,536 ...
  a316[7] = 0x00;
  a316[8] = 0x00;  // ... 100 bytes long: past the file
  a316[9] = 100;
  key->SetFile(0xA316, a316);
  std::uint32_t length = 0;
  EXPECT_EQ(0xE011FFFFu, Param(KAVRO_PARAM_BIRTH_CERT_LENGTH, &length));
  std::vector<unsigned char> cert(2048, 0xEE);
  EXPECT_EQ(0xE011FFFFu, Param(KAVRO_PARAM_BIRTH_CERT, cert.data()));
  EXPECT_EQ(0xEE, cert[0]);
  a316[9] = 0;
  // With that length cleared, an item7 length of 0x0600 starting at 29 would reach 1565, also past
  // the file.
  a316[27] = 0x06;  // item7 of 1,536 bytes from 29
  key->SetFile(0xA316, a316);
  EXPECT_EQ(0xE011FFFFu, Param(KAVRO_PARAM_BIRTH_CERT_LENGTH, &length));
}

TEST_F(Params, PublicKeySignatureValueCheckedByOpenssl) {
  for (const char* kind : {"rsa", "sm2"}) {
    SCOPED_TRACE(kind);
    const bool sm2 = std::string(kind) == "sm2";
    Plug({{"key28", kind}, {"birth", "A1A2:000102030405060708090A0B0C0D::"}});
    // The slot 2 key's export reply is its modulus plus the status word, so the last two bytes are
    // dropped.
    ASSERT_EQ(0x9000u, Sw(key->Execute(simkey::FromHex("E0460002020010"))));  // RSA-1024 in slot 2
    const Bytes exported = key->Execute(simkey::FromHex("E0B4010202200" "0"));
    const Bytes modulus(exported.begin(), exported.end() - 2);
    st_AdditionalData record = {};
    record.dwType = 0x31;
    record.dwKeyLength = static_cast<std::uint32_t>(modulus.size());
    std::memcpy(record.abKey, modulus.data(), modulus.size());
    record.dwTagLength = 4;
    std::memcpy(record.abTag, "PXT1", 4);
    // The length call fills dwKey28Length (65 for SM2, 256 for RSA-2048) and dwOutLength, and the
    // signing call must then produce exactly that much. abOut begins with the signature's
    // big-endian length: 0x0040 for SM2's 64-byte r || s, 0x0100 for RSA.
    EXPECT_EQ(0u, Param(KAVRO_PARAM_PUBKEY_SIGN_LENGTH, &record));
    EXPECT_EQ(sm2 ? 65u : 256u, record.dwKey28Length);
    const std::uint32_t expected = record.dwOutLength;
    EXPECT_EQ(0u, Param(KAVRO_PARAM_PUBKEY_SIGN, &record));
    // The size asked first is the value's: 66 (the key length and r || s) or, for an RSA-2048
    // key 28, 258.
    EXPECT_EQ(expected, record.dwOutLength);
    EXPECT_EQ(sm2 ? Bytes({0x00, 0x40}) : Bytes({0x01, 0x00}), Bytes(record.abOut, record.abOut + 2));
    // Key 28 signs the slot's public key and the additional data: the key length, A316 11-12,
    // the serial with blanks as 00, the type and the tag.
    Bytes message = modulus;
    message.push_back(static_cast<std::uint8_t>(modulus.size() >> 8));
    message.push_back(static_cast<std::uint8_t>(modulus.size()));
    message.push_back(0xA1);
    message.push_back(0xA2);
    for (int i = 0; i < 16; ++i) {
      const unsigned char c = config.token.tokenInfo.serialNumber[i];
      message.push_back(c == ' ' ? 0 : c);
    }
    message.push_back(0x31);
    for (char c : std::string("PXT1")) message.push_back(static_cast<std::uint8_t>(c));
    Bytes signature(record.abOut + 2, record.abOut + record.dwOutLength);
    // OpenSSL verifies ECDSA-form signatures in DER, so the raw 32-byte r and s are wrapped as DER
    // first.
    if (sm2) {  // r || s to DER
      ECDSA_SIG* sig = ECDSA_SIG_new();
      ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr), BN_bin2bn(signature.data() + 32, 32, nullptr));
      unsigned char* der = nullptr;
      const int n = i2d_ECDSA_SIG(sig, &der);
      signature.assign(der, der + n);
      OPENSSL_free(der);
      ECDSA_SIG_free(sig);
    }
    FILE* f = std::fopen((key->dir() + "/keypairs/28.pem").c_str(), "r");
    ASSERT_NE(nullptr, f);
    EVP_PKEY* key28 = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(nullptr, key28);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key28, nullptr);  // SM2: the default ID's Z value
    if (sm2) {
      ASSERT_EQ(1, EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16));
      // ctx does not take ownership of pctx here, so pctx is freed separately after ctx, for RSA
      // as well where it is never attached.
      EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    }
    EXPECT_EQ(1, EVP_DigestVerifyInit(ctx, nullptr, sm2 ? EVP_sm3() : EVP_sha256(), nullptr, key28));
    EXPECT_EQ(1, EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()));
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(key28);

    // A key on no slot of the key; a key length 404 does not know.
    record.abKey[5] ^= 1;
    key->ClearLog();
    EXPECT_EQ(0xE0110001u, Param(KAVRO_PARAM_PUBKEY_SIGN, &record));
    EXPECT_FALSE(Saw({0xE0, 0x2A}));
    record.dwKeyLength = 100;
    EXPECT_EQ(0xE0110001u, Param(KAVRO_PARAM_PUBKEY_SIGN_LENGTH, &record));
  }
}

TEST_F(Params, PinStateFontAndUnlock) {
  Plug();
  std::uint32_t state = 0;
  // The state is 2 before any PIN is verified and 3 once the pin flags carry 0x20000.
  EXPECT_EQ(0u, Param(KAVRO_PARAM_PIN_STATE, &state));
  EXPECT_EQ(2u, state);
  ins->SetPinFlags(0x20000);
  EXPECT_EQ(0u, Param(KAVRO_PARAM_PIN_STATE, &state));
  EXPECT_EQ(3u, state);
  unsigned char mode = 1;
  EXPECT_EQ(0u, Param(KAVRO_PARAM_FONT_MODE, &mode));
  EXPECT_EQ(simkey::FromHex("FCE1040100"), Commands().back());
  key->ArmFault("status match=FCE104 sw=6A86");
  EXPECT_EQ(0xE0E06A86u, Param(KAVRO_PARAM_FONT_MODE, &mode));
  unsigned char capability = 0;
  EXPECT_EQ(0u, Param(KAVRO_PARAM_FONT_CAPABILITY, &capability));
  EXPECT_EQ(0x30, capability & 0xF0);

  // The request is a four-byte little-endian length (11) followed by the text. After one byte is
  // changed, UNLOCK returns E0E06988 without throwing, while WRITE_UNLOCK_KEY throws the same
  // code.
  Bytes unlock = {11, 0, 0, 0};
  for (char c : std::string("unlock-1234")) unlock.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(0u, Param(KAVRO_PARAM_WRITE_UNLOCK_KEY, unlock.data()));
  EXPECT_EQ(0u, Param(KAVRO_PARAM_UNLOCK, unlock.data()));
  unlock[4] ^= 1;
  bool thrown = false;
  EXPECT_EQ(0xE0E06988u, Param(KAVRO_PARAM_UNLOCK, unlock.data(), &thrown));
  EXPECT_FALSE(thrown);
  EXPECT_EQ(0xE0E06988u, Param(KAVRO_PARAM_WRITE_UNLOCK_KEY, unlock.data(), &thrown));
  EXPECT_TRUE(thrown);
}

// 121 on a key where no unlock key was written: the working key follows the key's answer to
// 10 F6 01 11 04. Only an accepted answer whose byte 6 is not 1 names the unlock PIN's digest,
// which such a key refuses (6988); a refused question keeps the provisioned working key.
TEST_F(Params, WriteUnlockKeyWorkingKeyByTheKeysAnswer) {
  struct Row {
    const char* name;
    const char* answer;  // a fault for 10 F6 01 11 04, or none: the key's own answer
    bool digest;
  } rows[] = {
      {"the key's own answer, byte 6 = 1", nullptr, false},
      {"refused", "sw=6D00", false},
      {"refused as not allowed", "sw=6982", false},
      {"accepted, byte 6 = 0", "sw=9000 data=3030000000000000", true},
      {"accepted without byte 6", "sw=9000 data=00060600", true},
  };
  const Bytes pin = Text("unlock-1234");
  Bytes request = {static_cast<std::uint8_t>(pin.size()), 0, 0, 0};
  request.insert(request.end(), pin.begin(), pin.end());
  // Each row replugs the key so the armed answer applies to a fresh one. The first 84 D4 11 01
  // command must equal one built from the chosen working key, the PIN's MD5, the challenge sent
  // just before it, and the policy's unlock key mode.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Plug();
    if (row.answer != nullptr) key->ArmFault(std::string("status match=10F6011104 ") + row.answer);
    bool thrown = false;
    const unsigned int result = Param(KAVRO_PARAM_WRITE_UNLOCK_KEY, request.data(), &thrown);
    const Bytes workKey = row.digest ? pb::Md5(pin) : simkey::FromHex(prov::kUnlockWorkKey);
    EXPECT_EQ(pb::UnlockCommand(true, workKey, pb::Md5(pin), ChallengeBefore({0x84, 0xD4, 0x11}),
                                config.policy.bUnlockKeyMode != 0),
              First({0x84, 0xD4, 0x11, 0x01}));
    if (row.digest) {
      EXPECT_EQ(0xE0E06988u, result);
      EXPECT_TRUE(thrown);
    } else {
      EXPECT_EQ(0u, result);
      EXPECT_EQ(simkey::Hex(pb::Md5(pin)), key->Setting("unlock_digest"));
    }
  }
}

TEST_F(Params, KeyPairDeletionAfterTheButton) {
  Plug();
  ServeConfirmations(4);
  ASSERT_EQ(0x9000u, Sw(key->Execute(simkey::FromHex("E0460003020010"))));  // RSA-1024 in slot 3
  unsigned char ids[] = {3};
  // The request is packed: a 32-bit count, then at offset 4 the address of a list of slot numbers,
  // here the single slot 3.
  struct {
    std::uint32_t count;
    unsigned char* ids;
  } __attribute__((packed)) request{1, ids};
  static_assert(sizeof(request) == 4 + sizeof(void*), "count, then the list's address at 4");
  bool thrown = false;
  // Cancelling on the button throws FFFFFF9C and leaves slot 3's key in place, as the 9000 on the
  // export shows. After ok, the export gets 6A88.
  key->ArmButton("cancel");
  EXPECT_EQ(0xFFFFFF9Cu, Param(KAVRO_PARAM_DELETE_KEYS, &request, &thrown));  // as it is
  EXPECT_TRUE(thrown);
  EXPECT_EQ(0x9000u, Sw(key->Execute(simkey::FromHex("E0B4010302200" "0"))));
  key->ArmButton("ok");
  EXPECT_EQ(0u, Param(KAVRO_PARAM_DELETE_KEYS, &request));
  EXPECT_EQ(0x6A88u, Sw(key->Execute(simkey::FromHex("E0B4010302200" "0"))));
  // The key refuses the environment of an empty slot: its word, thrown.
  EXPECT_EQ(0xE0E06A88u, Param(KAVRO_PARAM_DELETE_KEYS, &request, &thrown));
  EXPECT_TRUE(thrown);
}

TEST_F(Params, KeypadOperations) {
  Plug({{"keypad", "2"}, {"user_pin.left", "3"}});
  ServeConfirmations(8);
  std::uint32_t any = 1;
  // A verified keypad PIN sets the pin flags to 0x20000, a wrong one throws the key's 63C5, and
  // cancel throws FFFFFF9C. For the change, "old/new" in the button script types the current PIN
  // and then 2580, which the key then stores.
  key->ArmButton("ok pin=" + std::string(prov::kDefaultUserPin));
  EXPECT_EQ(0u, Param(KAVRO_PARAM_KEYPAD_VERIFY, &any));
  EXPECT_EQ(0x20000u, PinFlags());
  bool thrown = false;
  key->ArmButton("ok pin=000000");
  EXPECT_EQ(0xE0E063C5u, Param(KAVRO_PARAM_KEYPAD_VERIFY, &any, &thrown));
  EXPECT_TRUE(thrown);
  key->ArmButton("cancel");
  EXPECT_EQ(0xFFFFFF9Cu, Param(KAVRO_PARAM_KEYPAD_VERIFY, &any, &thrown));
  key->ArmButton("ok pin=" + std::string(prov::kDefaultUserPin) + "/2580");
  EXPECT_EQ(0u, Param(KAVRO_PARAM_KEYPAD_CHANGE, &any));
  EXPECT_EQ(simkey::Hex(Text("2580")), key->Setting("user_pin"));
  // 104: the provisioned administrator PIN first (its result not looked at), then the keypad.
  key->ClearLog();
  key->ArmButton("ok pin=97531");
  EXPECT_EQ(0u, Param(KAVRO_PARAM_KEYPAD_INIT, &any));
  EXPECT_TRUE(Saw({0x00, 0x82, 0x00, 0x00, 0x04}));
  // Like each keypad operation, the initialisation reads the tries counter before the keypad.
  const std::vector<Bytes> sent = Commands();
  const auto keypad = std::find(sent.begin(), sent.end(), Bytes{0xEB, 0x1E, 0x01, 0xE8, 0x00});
  ASSERT_NE(keypad, sent.end());
  ASSERT_NE(keypad, sent.begin());
  EXPECT_EQ((Bytes{0x10, 0xF6, 0x00, 0x10, 0x04}), *(keypad - 1));
  EXPECT_EQ(simkey::Hex(Text("97531")), key->Setting("user_pin"));
  // Blocked: refused by the key at once.
  Plug({{"keypad", "2"}, {"user_pin.left", "0"}});
  EXPECT_EQ(0xE0E06983u, Param(KAVRO_PARAM_KEYPAD_VERIFY, &any, &thrown));
  EXPECT_TRUE(thrown);
  // Without the administrator PIN in the provisioning file 104 sends nothing.
  std::ofstream(KavroPaths::kProvisionFile, std::ios::trunc) << "[Provision]\n";
  key->ClearLog();
  EXPECT_EQ(0xE0110003u, Param(KAVRO_PARAM_KEYPAD_INIT, &any, &thrown));
  EXPECT_TRUE(Commands().empty());
}

// The keypad entry goes on only when the key waits for the PIN typed on it (9001). A start
// answered 9000 began no entry: the login, the keypad verification, the change and the keypad
// initialisation fail, nothing is reported verified and the key gets no PIN command; another
// word is the key's refusal.
TEST_F(Params, KeypadStartThatDoesNotWaitFailsItsOperation) {
  const Bytes verify = {0x84, 0x20}, change = {0x84, 0x24}, initialise = {0xE0, 0xF0};
  std::uint32_t any = 1;
  const struct Row {
    const char* what;
    const char* start;  // the keypad start answered otherwise
    const char* sw;
    std::function<void()> call;
    Bytes notSent;
    unsigned int code;
  } rows[] = {
      {"login", "EB1E01E800", "9000", [&] { ins->Kavro_VerifyPin(&config, 2, P("ignored"), 7); }, verify,
       0xE011FFFF},
      {"keypad verification", "EB1E01E800", "9000", [&] { ins->Kavro_DeviceParam(&config, KAVRO_PARAM_KEYPAD_VERIFY, &any); },
       verify, 0xE011FFFF},
      {"change, the old PIN's entry", "EB1E01E800", "9000",
       [&] { ins->Kavro_DeviceParam(&config, KAVRO_PARAM_KEYPAD_CHANGE, &any); }, change, 0xE011FFFF},
      {"change, the new PIN's entry", "EB1E02E800", "9000",
       [&] { ins->Kavro_DeviceParam(&config, KAVRO_PARAM_KEYPAD_CHANGE, &any); }, change, 0xE011FFFF},
      {"change, the new PIN's entry refused", "EB1E02E800", "6A80",
       [&] { ins->Kavro_DeviceParam(&config, KAVRO_PARAM_KEYPAD_CHANGE, &any); }, change, 0xE0E06A80},
      {"keypad initialisation", "EB1E01E800", "9000",
       [&] { ins->Kavro_DeviceParam(&config, KAVRO_PARAM_KEYPAD_INIT, &any); }, initialise, 0xE011FFFF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row replugs the key with three tries left, so the stored PIN checked at the end is
    // always the provisioned one.
    Plug({{"keypad", "2"}, {"token.input", "04"}, {"user_pin.left", "3"}});
    ServeConfirmations();
    key->ArmButton("ok pin=" + std::string(prov::kDefaultUserPin) + "/2580");
    key->ArmFault(std::string("status match=") + row.start + " sw=" + row.sw);
    EXPECT_EQ(row.code, rnbtest::ThrownCode(row.call));
    EXPECT_EQ(0u, PinFlags());
    EXPECT_FALSE(Saw(row.notSent));
    EXPECT_EQ(simkey::Hex(Text(prov::kDefaultUserPin)), key->Setting("user_pin"));
  }
}

}  // namespace
