// The key's serial for the scrambler, end to end: the installed libW5P11_RNB loaded by its bare
// name over the installed ZizeWatch with simulated keys of both models; none, one and two keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "JWDALGEncrypt.h"
#include "KeyListing.h"
#include "KeySerial.h"
#include "TokenApiDaemon.h"
#include "TokenInfo.h"

namespace {

class TokenInfoKeys : public rnbtest::TokenApiDaemonTest {
 protected:
  std::string Serial(std::uint32_t slot) {
    _S_DEV_CONFIG record;
    EXPECT_EQ(BankApi::ReadDeviceRecord(slot, 0, record), 0u);
    return BankApi::KeySerialText(record);
  }
  // GetKeySN for each generation text: the code, and whether out and g_sSN were written.
  void ExpectGenerations(const std::string& serial, const char* taken) {
    for (const char* generation : {"72", "73", "7", "74"}) {
      SCOPED_TRACE(generation);
      std::strcpy(g_sSN, "before");
      char out[24];
      std::memset(out, 'x', sizeof(out));
      std::string g = generation;
      TokenInfo info;
      EXPECT_EQ(info.GetKeySN(&g[0], out), 0);
      if (std::strcmp(generation, taken) == 0) {
        EXPECT_EQ(std::string(out), serial);
        EXPECT_EQ(std::string(g_sSN), serial);
      } else {
        EXPECT_EQ(std::string(out, sizeof(out)), std::string(sizeof(out), 'x'));
        EXPECT_STREQ(g_sSN, "before");
      }
    }
  }
};

TEST_F(TokenInfoKeys, SerialOfTheOneKeyByModel) {
  TokenInfo info;
  long slot = -1;
  CK_TOKEN_INFO token;
  char out[24] = {};
  char g73[] = "73";
  EXPECT_EQ(info.CheckDevice(slot, token), 15);
  EXPECT_EQ(info.GetKeySN(g73, out), 15);

  const std::uint32_t s17 = Plug("a");
  ASSERT_NE(s17, 0u);
  const std::string serial17 = Serial(s17);
  ASSERT_EQ(serial17.size(), 16u);
  ASSERT_EQ(info.CheckDevice(slot, token), 0);
  EXPECT_EQ(slot, static_cast<long>(s17));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.serialNumber), 16), serial17);
  ExpectGenerations(serial17, "72");

  const std::uint32_t s36 = Plug("b", {{"model", "8436"}});
  ASSERT_NE(s36, 0u);
  EXPECT_EQ(info.CheckDevice(slot, token), -104);
  std::strcpy(g_sSN, "before");
  std::memset(out, 'x', sizeof(out));
  EXPECT_EQ(info.GetKeySN(g73, out), -104);
  EXPECT_STREQ(g_sSN, "before");

  Unplug("a", s17);
  const std::string serial36 = Serial(s36);
  ExpectGenerations(serial36, "73");

  // The serial read scrambles under a stamp and reads back with the alphabets.
  ASSERT_EQ(info.GetKeySN(g73, out), 0);
  char stamp[] = "202612142115";
  char scrambled[520] = {};
  EXPECT_EQ(info.SetRandom(stamp), 0);
  ASSERT_EQ(info.GetEnSN(scrambled), 0);
  EXPECT_TRUE(std::strlen(scrambled) == 48 || std::strlen(scrambled) == 50) << scrambled;
}

}  // namespace
