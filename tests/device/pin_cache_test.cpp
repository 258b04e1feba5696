// The daemon's PIN-flag and PIN-cache commands: bytes sent, replies parsed, failures reported,
// and PIN-cache material kept from a socket that does not belong to the daemon.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "FakeDaemon.h"
#include "TestSupport.h"
#include "devcmd/KavroSocketIns.h"
#include "krwerror.h"
#include "other_user.h"

namespace {

using rnbtest::Answer;
using rnbtest::Bytes;
using rnbtest::Concat;
using rnbtest::FakeDaemon;
using rnbtest::Hex;
using rnbtest::ThrownCode;

class PinCache : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon.Serve(1, [this](const Bytes&) { return Answer::Reply(next); });
    ins.Init(1);
    ins.ConnectSocket();
  }
  void TearDown() override { ins.CloseSocket(); }
  Bytes Last() {
    EXPECT_TRUE(daemon.WaitForCommands(1, 1));
    return daemon.Commands(1).empty() ? Bytes() : daemon.Commands(1).back();
  }

  Bytes next = Hex("90 00");
  FakeDaemon daemon;
  CKavroSocketIns ins;
};

TEST_F(PinCache, CommandsAreSentByteForByte) {
  EXPECT_EQ(ins.SetPinFlags(0x20000), 0);
  EXPECT_EQ(Last(), Hex("11 11 01 00 02 00 00"));
  EXPECT_EQ(ins.CleanCacheInServer(), 0);
  EXPECT_EQ(Last(), Hex("11 11 04 00"));

  const Bytes cryptogram(32, 0x11), key(16, 0x22);
  EXPECT_EQ(ins.Kavro_SavePinToServer(cryptogram.data(), 6, key.data(), 16), 0u);
  EXPECT_EQ(Last(), Concat(Hex("11 11 06 00 00 00 06"), Concat(cryptogram, key)));

  // The key block may fill the 128-byte command, no more.
  const Bytes longest(89, 0x33);
  EXPECT_EQ(ins.Kavro_SavePinToServer(cryptogram.data(), 8, longest.data(), 89), 0u);
  EXPECT_EQ(Last().size(), 128u);
  const std::size_t sent = daemon.Commands(1).size();
  const Bytes tooLong(90, 0x33);
  EXPECT_EQ(ins.Kavro_SavePinToServer(cryptogram.data(), 8, tooLong.data(), 90), 0xE0110001u);
  EXPECT_EQ(daemon.Commands(1).size(), sent);
}

TEST_F(PinCache, TheCachedRecordIsParsed) {
  next = Concat(Hex("00 00 01 8C 2F 5E 10 01 00 00 00 08"),
                Concat(Bytes(32, 0xA1), Concat(Bytes(16, 0xB2), Hex("90 00"))));
  std::uint64_t index = 0;
  unsigned char cryptogram[32], key[16];
  unsigned int pinLength = 0, keyLength = 0;
  EXPECT_EQ(ins.Kavro_GetPinFromServer(&index, cryptogram, &pinLength, key, &keyLength), 0u);
  EXPECT_EQ(Last(), Hex("11 11 07"));
  EXPECT_EQ(index, 0x0000018C2F5E1001ull);
  EXPECT_EQ(pinLength, 8u);
  EXPECT_EQ(Bytes(cryptogram, cryptogram + 32), Bytes(32, 0xA1));
  EXPECT_EQ(Bytes(key, key + 16), Bytes(16, 0xB2));
  EXPECT_EQ(keyLength, 16u);

  next = Hex("00 00 01 8C 2F 5E 10 02 90 00");
  EXPECT_EQ(ins.Kavro_GetRemotePinIndexFromServer(&index), 0u);
  EXPECT_EQ(Last(), Hex("11 11 08"));
  EXPECT_EQ(index, 0x0000018C2F5E1002ull);
}

TEST_F(PinCache, FailuresAreReportedAndLeaveTheOutputs) {
  struct Case {
    const char* reply;
    unsigned int code;
    bool refusal;  // also a refusal of the other commands
  };
  const Case cases[] = {
      {"E0 11 FF FF FF FF", 0xE011FFFF, true},               // the daemon's error reply
      {"6A 80", 0xE0E06A80, true},                           // a refusal
      {"00 00 00 00 00 00 00 01 90 00", 0xE011FFFF, false},  // a record cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    next = Hex(c.reply);
    std::uint64_t index = 77;
    unsigned char cryptogram[32], key[16];
    std::memset(cryptogram, 0xEE, sizeof(cryptogram));
    unsigned int pinLength = 5, keyLength = 5;
    EXPECT_EQ(ins.Kavro_GetPinFromServer(&index, cryptogram, &pinLength, key, &keyLength), c.code);
    EXPECT_EQ(index, 77u);
    EXPECT_EQ(pinLength, 5u);
    EXPECT_EQ(keyLength, 5u);
    EXPECT_EQ(cryptogram[0], 0xEE);
    if (c.refusal) {
      EXPECT_EQ(ThrownCode([&] { ins.SetPinFlags(0); }), c.code);
      EXPECT_EQ(ThrownCode([&] { ins.CleanCacheInServer(); }), c.code);
      const Bytes block(32, 0);
      EXPECT_EQ(ins.Kavro_SavePinToServer(block.data(), 0, block.data(), 16), c.code);
    }
  }
}

// An impostor: another user listening at the key's socket name, answering 90 00 to anything;
// signals args[0] once it listens. Its result, for its first two connections, how many commands
// reached it (bits 0-7, 8-15), and how many PIN-cache commands (11 11 06/07/08) in all (16-23).
RNB_BODY(Impersonates) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, "/tmp/.QVT_RNB_1.sock");
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 5) != 0) return 0xDEAD0004u;
  char b = 1;
  if (write(static_cast<int>(call.Int(0)), &b, 1) != 1) return 0xDEAD0005u;
  unsigned char counts[3] = {};
  for (int connection = 0; connection < 2; ++connection) {
    int c = accept(fd, nullptr, nullptr);
    unsigned char cmd[2048];
    ssize_t n;
    while ((n = read(c, cmd, sizeof(cmd))) > 0) {
      ++counts[connection];
      if (n >= 3 && cmd[0] == 0x11 && cmd[1] == 0x11 && cmd[2] >= 6) ++counts[2];
      if (write(c, "\x90\x00", 2) != 2) break;
    }
    close(c);
  }
  return counts[0] | counts[1] << 8 | counts[2] << 16;
}

// A socket at the key's name that belongs to another user (not root) gets no PIN-cache command;
// other commands still pass.
TEST(PinCachePeer, MaterialGoesOnlyToTheDaemonsUser) {
  if (!rnbtest::OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  rnbtest::BodyOptions as;
  as.user = 4242;
  as.keep = {ready[1]};
  rnbtest::BodyProcess impostor("Impersonates", {std::to_string(ready[1])}, as);
  impostor.Ask();
  close(ready[1]);  // an impostor that ends before it listens ends the wait below
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  {
    // Connecting refuses the socket before anything is sent.
    CKavroSocketIns ins;
    ins.Init(1);
    EXPECT_EQ(ThrownCode([&] { ins.ConnectSocket(); }), 0x8010002Eu);
    EXPECT_EQ(ins.GetSocketID(), 0);
  }
  {
    // A connection lent by its owner is taken as it is; PIN-cache material still goes only to
    // the daemon's user.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/tmp/.QVT_RNB_1.sock");
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    CKavroSocketIns ins(static_cast<unsigned int>(fd));
    const Bytes block(32, 0x5A);
    EXPECT_EQ(ins.Kavro_SavePinToServer(block.data(), 6, block.data(), 16), 0x8010002Eu);
    std::uint64_t index = 0;
    unsigned char c32[32], k16[16];
    unsigned int pinLength = 0, keyLength = 0;
    EXPECT_EQ(ins.Kavro_GetPinFromServer(&index, c32, &pinLength, k16, &keyLength), 0x8010002Eu);
    EXPECT_EQ(ins.Kavro_GetRemotePinIndexFromServer(&index), 0x8010002Eu);
    EXPECT_EQ(ins.SetPinFlags(0), 0);
    ins.CloseSocket();
    close(fd);
  }
  const std::uint32_t counts = impostor.Answer();
  ASSERT_LT(counts, 1u << 24) << std::hex << counts;
  EXPECT_EQ(counts & 0xFF, 0u) << "commands sent over a refused connection";
  EXPECT_EQ(counts >> 8 & 0xFF, 1u) << "the lent connection carries the PIN flags only";
  EXPECT_EQ(counts >> 16, 0u) << "PIN-cache commands reached the impostor";
  close(ready[0]);
}

}  // namespace
