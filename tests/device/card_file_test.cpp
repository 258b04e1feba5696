// Card files and random bytes: the commands sent for reads and writes of every size, their pieces
// at the key socket's limits, and what a failing piece leaves behind.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeDaemon.h"
#include "TestSupport.h"
#include "devcmd/KavroSocketIns.h"
#include "krwerror.h"
#include "simkey/key.h"

namespace {

using rnbtest::Bytes;
using rnbtest::FakeDaemon;
using rnbtest::ThrownCode;
using rnbtest::ToHex;

Bytes Pattern(std::size_t n, unsigned int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 8));
  return b;
}

// A key with a 2,048-byte buffer (what the key socket carries at once), a long A311, no A316.
class CardFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    key = std::make_unique<simkey::Key>(
        rnbtest::KeyDir(), simkey::Settings{{"units", "16"},
                                            {"file.A311", simkey::Hex(Pattern(6000, 1))},
                                            {"file.A312", simkey::Hex(Pattern(228, 2))},
                                            {"file.5031", simkey::Hex(Bytes(64, 0))},
                                            {"file.A316", ""}});
    daemon.Serve(1, rnbtest::KeyHandler(*key));
    ins.Init(1);
    ins.ConnectSocket();
  }
  void TearDown() override { ins.CloseSocket(); }
  std::vector<std::string> Sent() { return daemon.TakeCommands(1); }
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

  Bytes A311() { return key->File(0xA311).value_or(Bytes()); }

  std::unique_ptr<simkey::Key> key;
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
  const Bytes file = A311();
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
    const Bytes file = A311();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + c.offset));
  }
}

TEST_F(CardFiles, SelectingNamesTheFile) {
  EXPECT_EQ(ins.SelectICFile(0x00, 0), 0x9000);
  EXPECT_EQ(ins.SelectICFile(0x00, 0xDDFF), 0x9000);
  EXPECT_EQ(ins.SelectICFile(0x0C, 0x5031), 0x6A86);  // P2 as given; the key takes 00 only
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
  key->ArmFault("status match=00B0 sw=6982 after=2");  // the third piece read
  const Bytes file = A311();
  Bytes out(5000, 0xEE);
  EXPECT_EQ(ins.Kavro_ReadBin(0xA311, 0, 5000, out.data()), 0xE0E06982u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4092, file.begin()));
  EXPECT_EQ(Bytes(out.begin() + 4092, out.end()), Bytes(908, 0xEE));

  key->ArmFault("status match=00D6 sw=6982 after=2");  // the third piece written
  const Bytes data(5000, 0x42);
  const Bytes before = file;
  EXPECT_EQ(ThrownCode([&] { ins.Kavro_UpdateBin(0xA311, 0, 5000, data.data()); }), 0xE0E06982u);
  const Bytes after = A311();
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 4082, after.begin()));
  EXPECT_TRUE(std::equal(before.begin() + 4082, before.end(), after.begin() + 4082));
}

TEST_F(CardFiles, PiecesOutsideWhatAReplyOrAnOffsetCanHoldFail) {
  // A reply that brings fewer bytes than asked for is no read of them.
  key->ArmFault("status match=00B0 sw=9000 data=010203");
  Bytes out(16, 0xEE);
  EXPECT_EQ(ins.Kavro_ReadBin(0, 0, 16, out.data()), 0xE011FFFFu);
  EXPECT_EQ(out, Bytes(16, 0xEE));
  EXPECT_TRUE(key->Faults().empty());
  // Offsets travel in 16 bits: a range past 64 KiB is refused before anything is sent.
  Sent();
  EXPECT_EQ(ins.Kavro_ReadBin(0, 0xFFF0, 0x11, out.data()), 0xE0110001u);
  EXPECT_EQ(ThrownCode([&] { ins.Kavro_UpdateBin(0, 0xFFF0, 0x11, out.data()); }), 0xE0110001u);
  EXPECT_TRUE(Sent().empty());
}

// The key is as strict as a real one: what the command layer makes of its refusals.
TEST_F(CardFiles, WhatTheStrictKeyAnswersAtItsLimits) {
  // A read that runs past the end of A312 (228 bytes): the bytes there are, with 6282.
  Bytes out(40, 0xEE);
  EXPECT_EQ(ins.Kavro_ReadBin(0xA312, 200, 40, out.data()), 0xE0E06282u);
  EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes(40, 0xEE));  // the piece failed: nothing copied
  // A write that does not fit: 6A84, and the file unchanged.
  const Bytes before = key->File(0xA312).value();
  const Bytes data(40, 0x42);
  EXPECT_EQ(ThrownCode([&] { ins.Kavro_UpdateBin(0xA312, 200, 40, data.data()); }), 0xE0E06A84u);
  EXPECT_EQ(key->File(0xA312).value(), before);
  // A class the key does not know; Le 00 asks for 256 bytes.
  const unsigned char unknown[] = {0x77, 0x00, 0x00, 0x00};
  EXPECT_EQ(ins.Execute(unknown, sizeof(unknown)), 0x6E00);
  const unsigned char read256[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
  EXPECT_EQ(ins.Kavro_SelectPath(0xA311), 0u);
  EXPECT_EQ(ins.Execute(read256, sizeof(read256)), 0x9000);
  EXPECT_EQ(ins.GetLength(), 256u);
}

TEST_F(CardFiles, RandomBytesComeEightAtATime) {
  Bytes out(24, 0xEE);
  EXPECT_EQ(ins.Kavro_GetRandBytes(out.data(), 20), 0u);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"00 84 00 00 08", "00 84 00 00 08",
                                              "00 84 00 00 08"}));
  Bytes drawn;  // what the key answered, in order
  for (const simkey::LogEntry& e : key->Log()) drawn.insert(drawn.end(), e.reply.begin(), e.reply.end());
  ASSERT_EQ(drawn.size(), 24u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), Bytes(drawn.begin(), drawn.begin() + 20));
  EXPECT_EQ(Bytes(out.begin() + 20, out.end()), Bytes(4, 0xEE));
  EXPECT_EQ(ins.Kavro_GetRandBytes(out.data(), 0), 0u);
  EXPECT_TRUE(Sent().empty());

  // A refusal ends the draw with the earlier bytes in place; a short answer is no random bytes.
  const char* faults[] = {"status match=0084 sw=6A86 after=1",
                          "status match=0084 sw=9000 data=AABBCC after=1"};
  const unsigned int codes[] = {0xE0E06A86, 0xE011FFFF};
  for (int i = 0; i < 2; ++i) {
    key->ArmFault(faults[i]);
    Bytes partial(16, 0xEE);
    EXPECT_EQ(ins.Kavro_GetRandBytes(partial.data(), 16), codes[i]);
    EXPECT_EQ(Bytes(partial.begin() + 8, partial.end()), Bytes(8, 0xEE));
    EXPECT_NE(Bytes(partial.begin(), partial.begin() + 8), Bytes(8, 0xEE));
  }
}

}  // namespace
