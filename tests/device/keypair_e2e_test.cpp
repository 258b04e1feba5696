// End to end: key pairs through the installed ZizeWatch on simulated keys of both deletion
// forms ("8417": one key through the security environment; "8436": a list of ids), with the
// scripted PIN pad daemon polling the key's button on the lent connection.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ScriptedPinpadDaemon.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "installed_daemon.h"

namespace {

using pinpadsim::ScriptedPinpadDaemon;
using pinpadsim::Step;

constexpr unsigned int kCancelled = 0xFFFFFF9Cu;

// The RSA modulus of the key pair in a slot of the simulated key, read by OpenSSL.
std::vector<unsigned char> SlotModulus(const std::string& pem) {
  FILE* f = std::fopen(pem.c_str(), "r");
  if (f == nullptr) return {};
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  BIGNUM* n = nullptr;
  std::vector<unsigned char> out;
  if (key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n)) {
    out.resize(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
  }
  BN_free(n);
  EVP_PKEY_free(key);
  return out;
}

class KeyPairsThroughZizeWatch : public rnbtest::InstalledDaemonTest,
                                 public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    rnbtest::InstalledDaemonTest::SetUp();
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
    ASSERT_TRUE(daemon.Start());
    const simkey::PlugSpec spec = rnbtest::KeySpec("k1", simkey::Transport::Hid,
                                                   {{"model", GetParam()}, {"slots", "12"}});
    dir = spec.dir;
    host.Plug(spec);
    ASSERT_TRUE(rnbtest::WaitForSlots(1));
    slot = rnbtest::Slots()[0];
    ASSERT_TRUE(pinpad.Start());
  }
  std::string Pem(unsigned int id) const {
    char name[32];
    std::snprintf(name, sizeof name, "/keypairs/%02u.pem", id);
    return dir + name;
  }
  bool ListForm() const { return std::strcmp(GetParam(), "8436") == 0; }

  std::string dir;
  std::uint32_t slot = 0;
  ScriptedPinpadDaemon pinpad{{}, Step::Serve(50)};
};

// Generate, export, then delete: a cancel on the key keeps the pair (and ends the key's
// confirmation), OK deletes it from the key.
TEST_P(KeyPairsThroughZizeWatch, GenerateExportAndDeleteWithTheKeysButton) {
  CKavroSocketIns ins;
  CSlotAutoConnectAndLock call(ins, slot);
  _S_DEV_CONFIG config{};
  ASSERT_EQ(0u, ins.Kavro_LoadConfig(&config));
  ASSERT_EQ(0, std::memcmp(config.policy.szModelCode, GetParam(), 4));

  // Slot 9 (the list form's P2) next to slot 1.
  const std::vector<unsigned int> made = ListForm() ? std::vector<unsigned int>{1, 9}
                                                    : std::vector<unsigned int>{1};
  for (unsigned int id : made) ASSERT_EQ(0u, ins.Kavro_GeneratePairKey(id, 2048, nullptr, 0)) << id;

  std::vector<unsigned char> blob(KAVRO_KEYPAIR_PUBLIC_BLOB_SIZE);
  unsigned int length = static_cast<unsigned int>(blob.size());
  ASSERT_EQ(0u, ins.Kavro_ExportPairKey(1, KAVRO_KEYPAIR_PUBLIC, blob.data(), &length));
  EXPECT_EQ(0, std::memcmp(blob.data(), "ME 3\x00\x01\x00\x00", 8));  // a 256-byte modulus
  const std::vector<unsigned char> modulus(blob.begin() + 256, blob.begin() + 512);
  EXPECT_EQ(SlotModulus(Pem(1)), modulus);

  std::vector<unsigned char> ids(made.begin(), made.end());
  const unsigned int count = static_cast<unsigned int>(ids.size());
  const std::string sent = ListForm() ? "E0448080 00" : "E02281BA03 010000";

  host.ClearLog("k1");
  host.ArmButton("k1", "cancel after=1");
  EXPECT_EQ(kCancelled, ins.DeletePriKey(&config, count, ids.data()));
  std::vector<std::string> commands = rnbtest::KeyCommands(host, "k1");
  EXPECT_TRUE(rnbtest::Contains(commands, sent));
  EXPECT_TRUE(rnbtest::Contains(commands, "FD091B0000"));
  EXPECT_FALSE(rnbtest::Contains(commands, "E02AE04B00"));
  for (unsigned int id : made) EXPECT_TRUE(std::filesystem::exists(Pem(id))) << id;

  host.ClearLog("k1");
  host.ArmButton("k1", "ok after=2");
  EXPECT_EQ(0u, ins.DeletePriKey(&config, count, ids.data()));
  commands = rnbtest::KeyCommands(host, "k1");
  EXPECT_TRUE(rnbtest::Contains(commands, sent));
  EXPECT_EQ(!ListForm(), rnbtest::Contains(commands, "E02AE04B00"));
  EXPECT_FALSE(rnbtest::Contains(commands, "FD091B0000"));
  for (unsigned int id : made) EXPECT_FALSE(std::filesystem::exists(Pem(id))) << id;
}

INSTANTIATE_TEST_SUITE_P(Models, KeyPairsThroughZizeWatch, ::testing::Values("8417", "8436"));

}  // namespace
