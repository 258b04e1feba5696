// End to end: signing, decryption and the block cipher through the installed ZizeWatch, whose
// secure channel carries every command to a simulated "8417" key; OpenSSL checks the results
// with the key pair in the key's slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "OpensslChecks.h"
#include "crypto.h"
#include "devcmd/DeviceParam.h"
#include "devcmd/SignHash.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "installed_daemon.h"

namespace {

using rnbtest::Bytes;

class SigningThroughZizeWatch : public rnbtest::InstalledDaemonTest {
 protected:
  // Plugs a key, starts the daemon, connects and loads the record; the key pair that a test
  // generates in slot 1 is read from the key's directory by Pair().
  void Start(simkey::PlugSpec spec) {
    dir = spec.dir;
    host.Plug(spec);
    ASSERT_TRUE(daemon.Start());
    ASSERT_TRUE(rnbtest::WaitForSlots(1));
    call = std::make_unique<CSlotAutoConnectAndLock>(ins, rnbtest::Slots()[0]);
    ASSERT_EQ(0u, ins.Kavro_LoadConfig(&config));
  }
  void TearDown() override {
    call.reset();
    rnbtest::InstalledDaemonTest::TearDown();
  }
  rnbtest::PKey Pair() const {
    return rnbtest::PKey(simkey::crypto::ReadKeyPem(dir + "/keypairs/01.pem").release());
  }

  std::string dir;
  CKavroSocketIns ins;
  std::unique_ptr<CSlotAutoConnectAndLock> call;
  _S_DEV_CONFIG config{};
};

TEST_F(SigningThroughZizeWatch, SignDecryptAndCipherInsideTheSecureChannel) {
  Start(rnbtest::KeySpec("k1", simkey::Transport::Ccid));
  ASSERT_EQ(0, std::memcmp(config.policy.szModelCode, "8417", 4));
  ASSERT_EQ(0u, ins.Kavro_GeneratePairKey(1, 2048, nullptr, 0));
  rnbtest::PKey pair = Pair();

  host.ClearLog("k1");
  const Bytes digest = rnbtest::Digest(EVP_sha256(), rnbtest::Pattern(64, 1));
  Bytes sig(256);
  unsigned int length = 256;
  ASSERT_EQ(0u, ins.Kavro_RsaSign(&config, 1, KAVRO_HASH_SHA256, digest.data(), 32, sig.data(), &length));
  EXPECT_TRUE(rnbtest::RsaVerifies(pair.get(), EVP_sha256(), digest, Bytes(sig.begin(), sig.begin() + length)));

  const Bytes secret = rnbtest::Pattern(48, 2);
  const auto cipher = simkey::crypto::RsaEncryptPkcs1(pair.get(), secret);
  ASSERT_TRUE(cipher);
  Bytes plain(256);
  length = 256;
  ASSERT_EQ(0u, ins.Kavro_RsaDecrypt(1, cipher->data(), 256, plain.data(), &length));
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + length), secret);

  const Bytes key = rnbtest::Pattern(16, 3), data = rnbtest::Pattern(400, 4);
  Bytes out(1040);
  length = static_cast<unsigned int>(out.size());
  ASSERT_EQ(0u, ins.Kavro_DevAlgCalc(1, 1, key.data(), data.data(), 400, out.data(), &length));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), rnbtest::OpensslCipher("SM4-CBC", key, data, true));

  // Every one of these commands reached the key inside the channel.
  std::size_t seen = 0;
  for (const simkey::LogEntry& e : host.Log("k1")) {
    if (e.framing || e.command.size() < 2) continue;
    const bool ours = (e.command[0] == 0xE0 && (e.command[1] == 0x22 || e.command[1] == 0x2A)) ||
                      (e.command[0] == 0x00 && e.command[1] == 0x8A);
    if (!ours) continue;
    ++seen;
    EXPECT_TRUE(e.enveloped) << simkey::Hex(e.command).substr(0, 16);
  }
  EXPECT_EQ(seen, 5u);  // environment and fetch, environment and decryption, the cipher
}

// A "8436" key's signature is fetched once and trusted; the fetch clears the daemon's PIN flags,
// so that the PIN state reads "not verified" afterwards.
TEST_F(SigningThroughZizeWatch, A8436SignatureIsFetchedOnceAndClearsThePinState) {
  Start(rnbtest::KeySpec("k1", simkey::Transport::Hid, {{"model", "8436"}}));
  ASSERT_EQ(0u, ins.Kavro_GeneratePairKey(1, 1024, nullptr, 0));
  rnbtest::PKey pair = Pair();

  ins.SetPinFlags(0x20000);  // the user PIN verified
  std::uint32_t state = 0;
  ASSERT_EQ(0u, ins.Kavro_DeviceParam(&config, KAVRO_PARAM_PIN_STATE, &state));
  EXPECT_EQ(3u, state);
  host.ClearLog("k1");
  const Bytes block = rnbtest::Pattern(100, 7);
  Bytes sig(256);
  unsigned int length = 256;
  ASSERT_EQ(0u, ins.Kavro_RsaSign(&config, 1, KAVRO_HASH_PREHASHED, block.data(), 100, sig.data(), &length));
  EXPECT_TRUE(rnbtest::RsaVerifies(pair.get(), nullptr, block, Bytes(sig.begin(), sig.begin() + length)));
  const auto commands = rnbtest::KeyCommands(host, "k1");
  EXPECT_EQ(1, std::count(commands.begin(), commands.end(), "E02A9E9A00"));
  EXPECT_FALSE(rnbtest::Contains(commands, "E0B401010220 00"));  // no export: nothing checked
  ASSERT_EQ(0u, ins.Kavro_DeviceParam(&config, KAVRO_PARAM_PIN_STATE, &state));
  EXPECT_EQ(2u, state);
}

}  // namespace
