// The secure channel from the key's side, driven by a host half written on OpenSSL in the test:
// set-up for both key types, envelopes that decrypt and run, envelope errors as plain statuses,
// and the channel faults.
#include <gtest/gtest.h>

#include <filesystem>

#include "channel_client.h"
#include "engine.h"

namespace simkey {
namespace {

using test::Channel;

class ChannelTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    std::string dir = "/tmp/keys/channel-" + name;
    std::filesystem::remove_all(dir);
    state_ = KeyState::Open(dir);
    state_->Apply("channel", GetParam());
    state_->Apply("kid", "7");
    engine_ = std::make_unique<KeyEngine>(*state_, faults_, [this](LogEntry e) { log_.push_back(e); });
  }
  test::Exchange Exchange() {
    return [this](const Bytes& c) -> std::optional<Bytes> { return engine_->Execute(c); };
  }
  Channel Up() {
    auto c = test::SetUpChannel(Exchange());
    EXPECT_TRUE(c);
    return c.value_or(Channel{});
  }
  // Runs `apdu` through the channel: the inner reply (data || SW).
  Bytes Through(const Channel& c, const std::string& apdu) {
    Bytes reply = engine_->Execute(c.Seal(FromHex(apdu)));
    auto inner = c.Open(reply);
    EXPECT_TRUE(inner) << "reply " << Hex(reply);
    return inner.value_or(Bytes{});
  }
  // An envelope around raw bytes, encrypted without padding by the test.
  Bytes RawEnvelope(const Channel& c, std::uint8_t kid, const Bytes& blocks) {
    Bytes sealed = *test::Ecb(c.Cipher(), c.CipherKey(), blocks, false, true);
    Bytes env{0xE0, 0xFE, 0x00, kid, 0x00};
    PutBe16(env, static_cast<unsigned>(sealed.size()));
    env.insert(env.end(), sealed.begin(), sealed.end());
    return env;
  }

  Faults faults_;
  std::vector<LogEntry> log_;
  std::unique_ptr<KeyState> state_;
  std::unique_ptr<KeyEngine> engine_;
};

INSTANTIATE_TEST_SUITE_P(KeyTypes, ChannelTest, ::testing::Values("aes", "des"));

bool Aes(const char* p) { return std::string(p) == "aes"; }

TEST_P(ChannelTest, EnvelopeMadeWithOpenSslDecryptsAndRuns) {
  Channel c = Up();
  EXPECT_EQ(7, c.kid);
  EXPECT_EQ(Aes(GetParam()) ? 1 : 0, c.type);
  ASSERT_EQ(16u, c.key.size());

  // A 5-byte command travels in one block: 16 bytes under AES, 8 under DES.
  Bytes env = c.Seal(FromHex("F0F6000000"));
  EXPECT_EQ(Aes(GetParam()) ? "E0FE0007000010" : "E0FE0007000008", Hex(Bytes(env.begin(), env.begin() + 7)));
  Bytes info = *c.Open(engine_->Execute(env));
  ASSERT_EQ(94u, info.size());
  EXPECT_EQ(state_->Setting("shell"), std::string(info.begin() + 52, info.begin() + 52 + state_->Setting("shell").size()));

  EXPECT_EQ("9000", Hex(Through(c, "00A4000002A310")));
  EXPECT_EQ("383431379000", Hex(Through(c, "00B0000404")));  // "8417"
  EXPECT_EQ("6A82", Hex(Through(c, "00A4000002BEEF")));    // a key status travels inside

  // The log holds the commands as they were before sealing.
  ASSERT_GE(log_.size(), 4u);
  const LogEntry& read = log_[log_.size() - 2];
  EXPECT_TRUE(read.enveloped);
  EXPECT_EQ("00B0000404", Hex(read.command));
  EXPECT_EQ(0x9000, read.sw);

  // A second set-up replaces the session key; the new one works at once.
  Channel again = Up();
  EXPECT_NE(c.key, again.key);
  EXPECT_EQ("9000", Hex(Through(again, "00A4000002A311")));
  // Plain commands are still taken while the channel is up.
  EXPECT_EQ("9000", Hex(engine_->Execute(FromHex("00A4000002A310"))));
}

TEST_P(ChannelTest, EnvelopeErrorsGivePlainStatusWords) {
  Channel c = Up();
  std::size_t bs = Aes(GetParam()) ? 16 : 8;
  Bytes bad_pad(bs, 0x41);
  bad_pad.back() = 0x00;  // pad byte 0 is not PKCS padding
  Bytes mixed_pad(bs, 0x03);
  mixed_pad[bs - 2] = 0x02;  // pad bytes differ
  Bytes good = c.Seal(FromHex("00A4000002A310"));
  Bytes wrong_kid = good;
  wrong_kid[3] = 8;
  Bytes wrong_length = good;
  wrong_length[6] ^= 1;
  Bytes ragged = good;
  ragged.pop_back();
  ragged[6] = static_cast<std::uint8_t>(ragged.size() - 7);
  struct Case {
    const char* what;
    Bytes envelope;
    std::uint16_t sw;
  } cases[] = {
      {"bad padding", RawEnvelope(c, c.kid, bad_pad), 0x6988},
      {"mixed padding", RawEnvelope(c, c.kid, mixed_pad), 0x6988},
      {"wrong key id", wrong_kid, 0x6A88},
      {"length field", wrong_length, 0x6700},
      {"not whole blocks", ragged, 0x6988},
      {"P1 not 00", [&] { Bytes e = good; e[2] = 1; return e; }(), 0x6A86},
  };
  for (const auto& k : cases) {
    Bytes reply = engine_->Execute(k.envelope);
    EXPECT_EQ(2u, reply.size()) << k.what;  // a plain status, nothing encrypted
    EXPECT_EQ(k.sw, GetBe16(&reply[reply.size() - 2])) << k.what;
    EXPECT_NE("", log_.back().note) << k.what;
  }
  EXPECT_EQ("9000", Hex(Through(c, "00A4000002A310")));  // the channel survives

  // Without any set-up an envelope is refused the same way.
  std::filesystem::remove_all("/tmp/keys/channel-fresh");
  auto fresh_state = KeyState::Open("/tmp/keys/channel-fresh");
  KeyEngine fresh(*fresh_state, faults_, nullptr);
  EXPECT_EQ("6985", Hex(fresh.Execute(good)));
}

TEST_P(ChannelTest, SetUpRefusesBadInput) {
  Bytes block(128, 0x5A);
  Bytes cmd = FromHex("E0FD0000821B00");
  cmd.insert(cmd.end(), block.begin(), block.end());
  EXPECT_EQ("6A80", Hex(engine_->Execute(cmd)));  // not a PKCS#1 block under key 27
  cmd[5] = 0x1C;
  EXPECT_EQ("6A88", Hex(engine_->Execute(cmd)));  // not key 27
  EXPECT_EQ("6700", Hex(engine_->Execute(FromHex("E0FD0000021B00"))));
  EXPECT_EQ("6700", Hex(engine_->Execute(FromHex("E0B4011B0220"))));
  EXPECT_EQ("6A86", Hex(engine_->Execute(FromHex("E0B4031B022000"))));
  EXPECT_EQ("6A88", Hex(engine_->Execute(FromHex("E0B401050220 00"))));  // no such key (yet)
}

TEST_P(ChannelTest, ChannelFaults) {
  // A key that refuses the channel is served in plain.
  faults_.Arm("refuse-channel count=*");
  EXPECT_FALSE(test::SetUpChannel(Exchange()));
  EXPECT_EQ("9000", Hex(engine_->Execute(FromHex("00A4000002A310"))));
  faults_.Clear();

  // A key id the key then does not accept.
  faults_.Arm("wrong-kid");
  Channel c = Up();
  EXPECT_EQ("6A88", Hex(engine_->Execute(c.Seal(FromHex("00A4000002A310")))));

  c = Up();
  faults_.Arm("envelope-status sw=6988");
  EXPECT_EQ("6988", Hex(engine_->Execute(c.Seal(FromHex("00A4000002A310")))));
  faults_.Arm("envelope-short");
  Bytes reply = engine_->Execute(c.Seal(FromHex("00B0000010")));  // 18 bytes sealed into 24 or 32
  EXPECT_EQ(14u, reply.size());  // 12 encrypted bytes and 90 00
  EXPECT_EQ("9000", Hex(Through(c, "00A4000002A310")));
}

}  // namespace
}  // namespace simkey
