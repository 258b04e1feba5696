// The key's signing, verification, encryption, decryption and block cipher as the key sees them:
// what it refuses, the environment each operation needs, the same signature at every fetch, the
// PIN policy. The host's side, with OpenSSL checking every result, is tested in tests/device.
#include <gtest/gtest.h>

#include "crypto.h"
#include "key_fixture.h"

namespace simkey::test {
namespace {

class Security : public KeyFixture {
 protected:
  // RSA-1024 in slot 1, SM2 in slot 3, slot 2 empty.
  std::unique_ptr<Key> MakeWithKeys(const Settings& settings = {}) {
    auto key = Make(settings);
    EXPECT_EQ(0x9000, Sw(Run(*key, "E046000102 0010")));
    EXPECT_EQ(0x9000, Sw(Run(*key, "E0464303 000005 008406ABCD")));
    return key;
  }
};

TEST_F(Security, RefusesWhatARealKeyRefuses) {
  auto key = MakeWithKeys();
  const struct {
    const char* command;
    std::uint16_t sw;
  } cases[] = {
      {"E02A9E9A00", 0x6985},                    // no environment
      {"E02241B6 05 0222 00 AABB", 0x6A88},      // empty slot
      {"E02241B6 05 0922 00 AABB", 0x6A88},      // no such slot
      {"E02241B6 05 0125 00 AABB", 0x6A80},      // no hash id 5
      {"E02241B6 05 0166 00 AABB", 0x6A80},      // an SM2 form for an RSA key
      {"E02241B6 05 0322 00 AABB", 0x6A80},      // an RSA form for an SM2 key
      {"E02241B6 05 0306 00 AABB", 0x6A80},      // an SM3 digest that is not 32 bytes
      {"E02241B6 05 0122 01 AABB", 0x6A80},      // third byte not 00
      {"E02241B6 02 0122", 0x6700},
      {"E02281B6 03 010100", 0x6A80},            // verification: id 00 00
      {"E02241B8 03 010040", 0x6A80},            // decryption: 00 or 80
      {"E02A9020 02 AABB", 0x6985},              // a hash without the verification's environment
      {"E02A00A8 02 AABB", 0x6985},
      {"E02A8680 02 00AA", 0x6985},
      {"E02A8086 02 AABB", 0x6985},
      {"008A0001 20 00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", 0x6A86},  // P2
      {"008A4003 20 00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", 0x6A86},  // P1
      {"008A0003 18 00112233445566778899AABBCCDDEEFF0011223344556677", 0x6700},  // 8 bytes of data
      {"008A0002 20 00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", 0x6700},  // no data
  };
  for (const auto& c : cases) EXPECT_EQ(c.sw, Sw(Run(*key, c.command))) << c.command;
  // Another family's environment is not this one's: deletion's MSE, then a fetch.
  EXPECT_EQ(0x9000, Sw(Run(*key, "E02241B6 05 0122 00 AABB")));
  EXPECT_EQ(0x9001, Sw(Run(*key, "E02281BA 03 010000")));
  EXPECT_EQ(0x900A, Sw(Run(*key, "FD00000000")));  // no button script armed: OK
  EXPECT_EQ(0x6985, Sw(Run(*key, "E02A9E9A00")));
}

TEST_F(Security, EveryFetchGivesTheSameSignatureUntilTheNextEnvironment) {
  auto key = MakeWithKeys();
  ASSERT_EQ(0x9000, Sw(Run(*key, "E02241B6 07 036600 41424344")));
  const Bytes first = Run(*key, "E02A9E9A00");
  ASSERT_EQ(0x9000, Sw(first));
  EXPECT_EQ(64u, Data(first).size());
  EXPECT_EQ(first, Run(*key, "E02A9E9A00"));  // SM2 signs with a fresh k: the first one kept
  key->ArmFault("bad-signature");
  const Bytes bad = Run(*key, "E02A9E9A00");
  EXPECT_NE(first, bad);
  EXPECT_EQ(first, Run(*key, "E02A9E9A00"));
  ASSERT_EQ(0x9000, Sw(Run(*key, "E02241B6 07 036600 41424344")));
  EXPECT_NE(first, Run(*key, "E02A9E9A00"));
}

TEST_F(Security, VerificationComparesOrRecovers) {
  auto key = MakeWithKeys();
  auto pair = crypto::ReadKeyPem(dir_ + "/keypairs/01.pem");
  const Bytes digest(20, 0x11);
  const auto sig = crypto::SignInput(pair.get(), digest);  // the block is the 20 bytes
  ASSERT_TRUE(sig);
  const std::string sigHex = Hex(*sig);
  ASSERT_EQ(0x9000, Sw(Run(*key, "E02281B6 03 010000")));
  EXPECT_EQ(0x6985, Sw(Run(*key, "E02A00A8 80" + sigHex)));  // no hash yet
  ASSERT_EQ(0x9000, Sw(Run(*key, "E02A9020 14" + Hex(digest))));
  EXPECT_EQ(0x9000, Sw(Run(*key, "E02A00A8 80" + sigHex)));
  ASSERT_EQ(0x9000, Sw(Run(*key, "E02A9020 14" + Hex(Bytes(20, 0x22)))));
  Bytes reply = Run(*key, "E02A00A8 80" + sigHex);  // another hash: the block comes back
  EXPECT_EQ(0x9302, Sw(reply));
  const Bytes block = Data(reply);
  EXPECT_EQ(Bytes(block.end() - 20, block.end()), digest);
  EXPECT_EQ(0x00, block[block.size() - 21]);
  ASSERT_EQ(0x9000, Sw(Run(*key, "E02A9020 23" + Hex(Bytes(35, 0)))));
  EXPECT_EQ(0x9302, Sw(Run(*key, "E02A00A8 80" + sigHex)));
  Bytes wrong = *sig;
  wrong[5] ^= 1;
  EXPECT_EQ(0x6A80, Sw(Run(*key, "E02A00A8 80" + Hex(wrong))));
}

TEST_F(Security, PrivateOperationsWaitForTheUserPin) {
  auto key = MakeWithKeys();
  key->Apply("pin_policy", "required");
  EXPECT_EQ(0x6982, Sw(Run(*key, "E02241B6 05 0122 00 AABB")));
  EXPECT_EQ(0x6982, Sw(Run(*key, "E02241B8 03 010000")));
  EXPECT_EQ(0x9000, Sw(Run(*key, "E02281B8 03 010000")));  // the public key is open
  EXPECT_EQ(0x9000, Sw(Run(*key, "E02A8680 03 00AABB")));
  EXPECT_EQ(0x9000, Sw(Run(*key, "E02281B6 03 010000")));
}

TEST_F(Security, DecryptionChecksTheAnnouncedForm) {
  auto key = MakeWithKeys();
  ASSERT_EQ(0x9000, Sw(Run(*key, "E02281B8 03 010000")));
  const Bytes cipher = Data(Run(*key, "E02A8680 04 00414243"));
  ASSERT_EQ(128u, cipher.size());
  ASSERT_EQ(0x9000, Sw(Run(*key, "E02241B8 03 010080")));  // announces more than 128 bytes
  EXPECT_EQ(0x6A80, Sw(Run(*key, "E02A8086 80" + Hex(cipher))));
  ASSERT_EQ(0x9000, Sw(Run(*key, "E02241B8 03 010000")));
  EXPECT_EQ(FromHex("4142439000"), Run(*key, "E02A8086 80" + Hex(cipher)));
  EXPECT_EQ(FromHex("4142439000"), Run(*key, "E02A8086 000080" + Hex(cipher)));  // extended form
}

}  // namespace
}  // namespace simkey::test
