// Card files and random bytes: the commands sent for reads and writes of every size, their pieces
// at the key socket's limits, and what a failing piece leaves behind.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeDaemon.h"
#include "TestSupport.h"
#include "KeyModel.h"
#include "devcmd/KavroSocketIns.h"
#include "krwerror.h"

namespace {

using rnbtest::Answer;
using rnbtest::Bytes;
using rnbtest::FakeDaemon;
using rnbtest::Hex;
using rnbtest::ThrownCode;
using rnbtest::KeyModel;
using rnbtest::ToHex;

Bytes Pattern(std::size_t n, unsigned int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 8));
  return b;
}

class CardFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    key.files[0xA311] = Pattern(6000, 1);
    key.files[0xA312] = Pattern(228, 2);
    key.files[0xDF20] = Bytes();
    key.files[0x5031] = Bytes(64, 0);
    daemon.Serve(1, key.AsHandler());
    ins.Init(1);
    ins.ConnectSocket();
  }
  void TearDown() override { ins.CloseSocket(); }
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const Bytes& c : daemon.Commands(1)) out.push_back(ToHex(c));
    daemon.ClearLog();
    return out;
  }
  // The header of every command sent (data bytes left out).
  std::vector<std::string> SentHeaders() {
    std::vector<std::string> out;
    for (const Bytes& c : daemon.Commands(1)) {
      std::size_t n = c[1] == 0xD6 ? (c[4] == 0 ? 7 : 5) : c.size();
      out.push_back(ToHex(Bytes(c.begin(), c.begin() + n)) + " +" + std::to_string(c.size() - n));
    }
    daemon.ClearLog();
    return out;
  }

  KeyModel key;
  FakeDaemon daemon;
  CKavroSocketIns ins;
};

TEST_F(CardFiles, ReadsAreSentInPiecesTheSocketCarries) {
  struct Case {
    unsigned int file, offset, length;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {0xA311, 0x10, 200, {"00 A4 00 00 02 A3 11", "00 B0 00 10 C8"}},
      {0, 0, 300, {"00 B0 00 00 00 01 2C"}},
      {0, 0x100, 255, {"00 B0 01 00 FF"}},
      {0, 0x100, 256, {"00 B0 01 00 00 01 00"}},
      {0, 0, 2046, {"00 B0 00 00 00 07 FE"}},
      {0, 1, 2047, {"00 B0 00 01 00 07 FE", "00 B0 07 FF 01"}},
      {0, 0, 5000, {"00 B0 00 00 00 07 FE", "00 B0 07 FE 00 07 FE", "00 B0 0F FC 00 03 8C"}},
      {0, 9, 0, {}},
  };
  const Bytes& file = key.files[0xA311];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes out(c.length + 8, 0xEE);
    EXPECT_EQ(ins.Kavro_ReadBin(c.file, c.offset, c.length, out.data()), 0u);
    EXPECT_EQ(Sent(), c.commands);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.length, file.begin() + c.offset));
    EXPECT_EQ(Bytes(out.end() - 8, out.end()), Bytes(8, 0xEE));
  }
}

TEST_F(CardFiles, WritesAreSentInPiecesTheSocketCarries) {
  struct Case {
    unsigned int file, offset, length;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {0xA311, 0x20, 255, {"00 A4 00 00 02 A3 11 +0", "00 D6 00 20 FF +255"}},
      {0, 0x20, 256, {"00 D6 00 20 00 01 00 +256"}},
      {0, 0, 2041, {"00 D6 00 00 00 07 F9 +2041"}},
      {0, 3, 5000,
       {"00 D6 00 03 00 07 F9 +2041", "00 D6 07 FC 00 07 F9 +2041",
        "00 D6 0F F5 00 03 96 +918"}},
      {0, 3, 0, {}},
  };
  unsigned int seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes data = Pattern(c.length, ++seed);
    EXPECT_EQ(ins.Kavro_UpdateBin(c.file, c.offset, c.length, data.data()), 0u);
    EXPECT_EQ(SentHeaders(), c.commands);
    const Bytes& file = key.files[0xA311];
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + c.offset));
  }
}

TEST_F(CardFiles, SelectingNamesTheFile) {
  EXPECT_EQ(ins.SelectICFile(0x00, 0), 0x9000);
  EXPECT_EQ(ins.SelectICFile(0x00, 0xDDFF), 0x9000);
  EXPECT_EQ(ins.SelectICFile(0x0C, 0x5031), 0x9000);
  EXPECT_EQ(ins.Kavro_SelectPath(0xA311), 0u);
  EXPECT_EQ(ins.Kavro_SelectPath(0xA316), 0xE0E06A82u);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"00 A4 00 00 02 A3 12", "00 A4 00 00 02 DF 20",
                                              "00 A4 00 0C 02 50 31", "00 A4 00 00 02 A3 11",
                                              "00 A4 00 00 02 A3 16"}));
}

TEST_F(CardFiles, AFileThatCannotBeSelectedThrowsBeforeAnyTransfer) {
  Bytes out(16, 0);
  EXPECT_EQ(ThrownCode([&] { ins.Kavro_ReadBin(0xA316, 0, 16, out.data()); }), 0xE0E06A82u);
  EXPECT_EQ(ThrownCode([&] { ins.Kavro_UpdateBin(0xA316, 0, 16, out.data()); }), 0xE0E06A82u);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"00 A4 00 00 02 A3 16", "00 A4 00 00 02 A3 16"}));
}

TEST_F(CardFiles, AFailingPieceKeepsWhatCameBefore) {
  int reads = 0;
  key.intercept = [&reads](const Bytes& c, Answer* a) {
    if (c[1] != 0xB0 && c[1] != 0xD6) return false;
    if (++reads != 3) return false;
    *a = Answer::Reply(Hex("69 82"));
    return true;
  };
  const Bytes& file = key.files[0xA311];
  Bytes out(5000, 0xEE);
  EXPECT_EQ(ins.Kavro_ReadBin(0xA311, 0, 5000, out.data()), 0xE0E06982u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4092, file.begin()));
  EXPECT_EQ(Bytes(out.begin() + 4092, out.end()), Bytes(908, 0xEE));

  reads = 0;
  const Bytes data(5000, 0x42);
  const Bytes before = file;
  EXPECT_EQ(ThrownCode([&] { ins.Kavro_UpdateBin(0xA311, 0, 5000, data.data()); }), 0xE0E06982u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 4082, file.begin()));
  EXPECT_TRUE(std::equal(before.begin() + 4082, before.end(), file.begin() + 4082));
}

TEST_F(CardFiles, PiecesOutsideWhatAReplyOrAnOffsetCanHoldFail) {
  // A reply that brings fewer bytes than asked for is no read of them.
  key.intercept = [](const Bytes& c, Answer* a) {
    if (c[1] != 0xB0) return false;
    *a = Answer::Reply(Hex("01 02 03 90 00"));
    return true;
  };
  Bytes out(16, 0xEE);
  EXPECT_EQ(ins.Kavro_ReadBin(0, 0, 16, out.data()), 0xE011FFFFu);
  EXPECT_EQ(out, Bytes(16, 0xEE));
  key.intercept = nullptr;
  // Offsets travel in 16 bits: a range past 64 KiB is refused before anything is sent.
  Sent();
  EXPECT_EQ(ins.Kavro_ReadBin(0, 0xFFF0, 0x11, out.data()), 0xE0110001u);
  EXPECT_EQ(ThrownCode([&] { ins.Kavro_UpdateBin(0, 0xFFF0, 0x11, out.data()); }), 0xE0110001u);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(CardFiles, RandomBytesComeEightAtATime) {
  Bytes out(24, 0xEE);
  EXPECT_EQ(ins.Kavro_GetRandBytes(out.data(), 20), 0u);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"00 84 00 00 08", "00 84 00 00 08",
                                              "00 84 00 00 08"}));
  EXPECT_EQ(ToHex(out), "01 02 03 04 05 06 07 08 11 12 13 14 15 16 17 18 21 22 23 24 EE EE EE EE");
  EXPECT_EQ(ins.Kavro_GetRandBytes(out.data(), 0), 0u);
  EXPECT_TRUE(Sent().empty());

  // A refusal ends the draw with the earlier bytes in place; a short answer is no random bytes.
  const Bytes replies[] = {Hex("6A 86"), Hex("AA BB CC 90 00")};
  const unsigned int codes[] = {0xE0E06A86, 0xE011FFFF};
  for (int i = 0; i < 2; ++i) {
    int n = 0;
    key.intercept = [&n, &replies, i](const Bytes&, Answer* a) {
      if (++n != 2) return false;
      *a = Answer::Reply(replies[i]);
      return true;
    };
    Bytes partial(16, 0xEE);
    EXPECT_EQ(ins.Kavro_GetRandBytes(partial.data(), 16), codes[i]);
    EXPECT_EQ(Bytes(partial.begin() + 8, partial.end()), Bytes(8, 0xEE));
    EXPECT_NE(Bytes(partial.begin(), partial.begin() + 8), Bytes(8, 0xEE));
  }
}

}  // namespace
