// The key's parameter family: each command in its exact form and its wrong forms, ID items,
// the challenge form checked with OpenSSL's SHA-256, the certificate directory read in pieces,
// and the birth data setting.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "card_files.h"
#include "key_fixture.h"

namespace simkey::test {
namespace {

namespace fs = std::filesystem;

// Keeps one key at a time in key_, so each test can run hex commands without passing the key, and
// a new Make replaces whatever key came before.
class ParamFamily : public KeyFixture {
 protected:
  Key& Make(const Settings& settings = {}) {
    key_ = KeyFixture::Make(settings);
    return *key_;
  }
  Bytes Run(const std::string& hex) { return KeyFixture::Run(*key_, hex); }
  // Writes the bytes as a file under dir_/certs, creating the directory first because a fresh dir_
  // may not have it.
  void Certificate(const std::string& name, const Bytes& der) {
    fs::create_directories(dir_ + "/certs");
    std::ofstream(dir_ + "/certs/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }

  std::unique_ptr<Key> key_;
};

// Each row's reply is the data followed by the SW. Short or long Lc and Le forms give 6700 and a
// wrong P1 or P2 gives 6A86, checked against the settings passed to Make.
TEST_F(ParamFamily, CommandsAndTheirWrongForms) {
  Make({{"item.01F3", "0A0B"}, {"item.0300", "C0FFEE"}, {"fd.0101", "1234"}, {"f8.0002", "77"}});
  struct Row {
    const char* command;
    const char* reply;  // data || SW
  } rows[] = {
      {"E4B401F300", "0A0B9000"}, {"E4B402F300", "6A88"}, {"E4B4030000", "C0FFEE9000"},
      {"E4B401F3", "6700"},       {"E4B401F30000", "6700"},
      {"E4260000020102", "9000"}, {"E4260100020102", "6A86"}, {"E426000003AB", "6700"},
      {"F0FE00010102", "9000"},   {"F0FE00020101", "9000"},  {"F0FE00010104", "6A80"},
      {"F0FE00030101", "6A86"},   {"F0FE000101", "6700"},
      {"F0FD000002", "00009000"}, {"F0FD010102", "12349000"}, {"F0FD010202", "00009000"},
      {"F0FD000102", "6A86"},     {"F0FD000003", "6700"},
      {"F0F200050811223344556677 88", "9000"}, {"F0F20005071122334455667" "7", "6700"},
      {"F0F20006081122334455667788", "6A86"},
      {"F0F8000203010203", "779000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command);
    // Both sides are compared as hex so that a failed row prints readable bytes.
    EXPECT_EQ(Hex(FromHex(r.reply)), Hex(Run(r.command)));
  }
  // The set commands that answered 9000 above leave their data in the key's settings, read back
  // here as strings.
  EXPECT_EQ("0102", key_->Setting("e426.data"));
  EXPECT_EQ("2", key_->Setting("language"));
  EXPECT_EQ("1", key_->Setting("data_code"));
  EXPECT_EQ("1122334455667788", key_->Setting("f2.0005"));
  // Without a setting of its own F0 F8 00 02 answers the bytes it got.
  key_.reset();
  fs::remove_all(dir_);
  Make({});
  EXPECT_EQ("0102039000", Hex(Run("F0F8000203010203")));
}

TEST_F(ParamFamily, ChallengeFormOfTheIdItems) {
  Make();
  const std::string body = "0102030405060708090A0B0C0D0E0F1011";
  EXPECT_EQ(0x6985, Sw(Run("E4B40708 11" + body)));  // no challenge
  Bytes challenge = Data(Run("008400000F"));
  ASSERT_EQ(15u, challenge.size());
  Bytes reply = Run("E4B40708 11" + body);
  ASSERT_EQ(0x9000, Sw(reply));
  Bytes input = challenge;
  // The digest covers challenge, P1 P2 and body: 15 + 2 + 17 bytes, which is 34 in all.
  for (auto b : FromHex("0708" + body)) input.push_back(b);
  Bytes digest(32);
  EVP_Digest(input.data(), input.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(Hex(digest), Hex(Data(reply)));
  // A successful command uses up the challenge, and the 8-byte one fetched next is not the 15
  // bytes this form needs.
  EXPECT_EQ(0x6985, Sw(Run("E4B40708 11" + body)));  // the challenge served once
  Run("0084000008");
  EXPECT_EQ(0x6985, Sw(Run("E4B40708 11" + body)));  // one of another length
}

TEST_F(ParamFamily, CertificatesListedByModelAndReadInPieces) {
  Bytes big(2500);
  // A pattern that changes with the index makes any misplaced or repeated piece show in the
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  for (const char* model : {"8417", "8436"}) {
    SCOPED_TRACE(model);
    fs::remove_all(dir_);
    Make({{"model", model}, {"cert.piece", "1000"}});
    Certificate("2-1-3.der", big);
    Certificate("5-4-1.der", {0x30, 0x00});
    Certificate("notes.txt", {0x00});
    // The listing is taken from the file names, so notes.txt is left out, and the two models list
    // different numbers of ids per certificate.
    EXPECT_EQ(std::string(model) == "8417" ? "020105049000" : "0201030504019000", Hex(Run("FCB8000000")));
    Bytes read;
    // With pieces of 1000, the 2500 bytes come back as 1000 (6100), then 1000 (6100), then 500
    // (9000).
    Bytes r = Run("FCB8010200");
    EXPECT_EQ(0x6100, Sw(r));
    read = Data(r);
    EXPECT_EQ(0x6985, Sw(Run("FCB8020500")));  // not the certificate being read
    r = Run("FCB8020200");
    EXPECT_EQ(0x6100, Sw(r));
    for (auto b : Data(r)) read.push_back(b);
    r = Run("FCB8020200");
    EXPECT_EQ(0x9000, Sw(r));
    for (auto b : Data(r)) read.push_back(b);
    EXPECT_EQ(big, read);
    EXPECT_EQ(0x6985, Sw(Run("FCB8020200")));  // the read is over
    EXPECT_EQ("30009000", Hex(Run("FCB8010500")));
    EXPECT_EQ(0x6A88, Sw(Run("FCB8010900")));
    EXPECT_EQ(0x6A86, Sw(Run("FCB8030200")));
    EXPECT_EQ(0x6700, Sw(Run("FCB80102")));
  }
}

TEST_F(ParamFamily, BirthDataSetting) {
  // The birth setting is colon-separated hex. Its third field, 20 digits, makes 10 bytes, the
  // length checked at offset 28.
  Make({{"birth", "1122:000102030405060708090A0B0C0D:" + std::string(20, 'A') + ":BBCC"}});
  const Bytes a316 = *key_->File(cardfile::kBirthData);
  ASSERT_EQ(1560u, a316.size());
  EXPECT_EQ(0x00, a316[6]);
  EXPECT_EQ(29 + 10, a316[7]);  // the trailing item after item7
  EXPECT_EQ(2, a316[9]);
  EXPECT_EQ("1122", Hex(Bytes(a316.begin() + 11, a316.begin() + 13)));
  EXPECT_EQ(10, a316[28]);
  EXPECT_EQ("BBCC", Hex(Bytes(a316.begin() + 39, a316.begin() + 41)));
  // A birth value with fields of the wrong size makes Make throw.
  EXPECT_THROW(Make({{"birth", "11:00:00:00"}}), Error);
}

}  // namespace
}  // namespace simkey::test
