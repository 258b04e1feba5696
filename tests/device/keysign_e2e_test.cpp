// End to end: signing, decryption and the block cipher through the installed ZizeWatch, whose
// secure channel carries every command to a simulated "8417" key; OpenSSL checks the results
// with the key pair in the key's slot.
#include <gtest/gtest.h>

#include <cstring>

#include "OpensslChecks.h"
#include "crypto.h"
#include "devcmd/SignHash.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "installed_daemon.h"

namespace {

using rnbtest::Bytes;

class SigningThroughZizeWatch : public rnbtest::InstalledDaemonTest {};

TEST_F(SigningThroughZizeWatch, SignDecryptAndCipherInsideTheSecureChannel) {
  const simkey::PlugSpec spec = rnbtest::KeySpec("k1", simkey::Transport::Ccid);
  host.Plug(spec);
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(rnbtest::WaitForSlots(1));
  CKavroSocketIns ins;
  CSlotAutoConnectAndLock call(ins, rnbtest::Slots()[0]);
  _S_DEV_CONFIG config{};
  ASSERT_EQ(0u, ins.Kavro_LoadConfig(&config));
  ASSERT_EQ(0, std::memcmp(config.policy.szModelCode, "8417", 4));
  ASSERT_EQ(0u, ins.Kavro_GeneratePairKey(1, 2048, nullptr, 0));
  rnbtest::PKey pair(simkey::crypto::ReadKeyPem(spec.dir + "/keypairs/01.pem").release());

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

}  // namespace
