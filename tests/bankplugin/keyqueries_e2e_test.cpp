// The enrolment side's key queries end to end: three simulated keys (two serials beginning "22",
// one "23") behind the installed ZizeWatch, the installed libW5P11_RNB loaded by its bare name,
// certificates provisioned as enrolment leaves them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KavroOssl.h"
#include "KavroPaths.h"
#include "KeyQueries.h"
#include "ProvisionedKey.h"
#include "TokenApiDaemon.h"
#include "TokenWrapper.h"

namespace {

constexpr char kSerialA[] = "2211000000000001";
constexpr char kSerialB[] = "2211000000000002";
constexpr char kSerialC[] = "2311000000000003";

// A key with this serial (a chip number that is not all zeros keeps the serial the key reports).
rnbtest::Settings Serial(const std::string& serial) {
  return {{"serial", serial}, {"chip", "C000000000000001"}};
}

class KeyQueries : public rnbtest::TokenApiDaemonTest {
 protected:
  void SetUp() override {
    TokenApiDaemonTest::SetUp();
    ASSERT_EQ(p11.Init(KavroPaths::kP11Library), 0u);
  }
  void PlugThree() {
    a = Plug("a", Serial(kSerialA));
    b = Plug("b", Serial(kSerialB));
    rnbtest::Settings third = Serial(kSerialC);
    third.push_back({"model", "8436"});
    c = Plug("c", third);
    ASSERT_TRUE(a != 0 && b != 0 && c != 0);
  }
  // The subject text of a certificate as the queries read it.
  static std::string SubjectText(const rnbtest::Bytes& der) {
    char text[256] = {};
    unsigned int n = sizeof(text);
    EXPECT_EQ(Ossl_ParseCertDN(der.data(), static_cast<unsigned>(der.size()), text, &n), 0u);
    return text;
  }

  Kavro::CKavroP11 p11;
  unsigned char names[512] = {};
  unsigned char publicKey[1024] = {};
  unsigned int publicKeyLen = 0;
  std::vector<unsigned char> cert = std::vector<unsigned char>(16384);
  unsigned int certLen = 0;
  Enrolment::ContainerBuffers buffers = {names, sizeof(names), publicKey, &publicKeyLen,
                                         sizeof(publicKey), cert.data(), &certLen, 16384};
  std::uint32_t a = 0, b = 0, c = 0;
};

TEST_F(KeyQueries, CountsByPrefix) {
  EXPECT_EQ(Enrolment::CountKeysWithPrefix("22"), -101);
  PlugThree();
  struct Case {
    const char* prefix;
    int count;
  } cases[] = {{"22", 2}, {"23", 1}, {"24", 0}, {"2", -102}, {"221", -102}, {"", -102},
               {nullptr, -102}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.prefix != nullptr ? k.prefix : "null");
    EXPECT_EQ(Enrolment::CountKeysWithPrefix(k.prefix), k.count);
  }
}

TEST_F(KeyQueries, SerialOfTheKeyHoldingASubject) {
  PlugThree();
  const rnbtest::ProvisionedPair onB =
      rnbtest::Provision(b, Dir("b"), rnbtest::Pair(rnbtest::kAlgSm2, 3, 2, "Second Key"));
  const rnbtest::ProvisionedPair onC =
      rnbtest::Provision(c, Dir("c"), rnbtest::Pair(rnbtest::kAlgRsa, 4, 1, "Third Key"));
  ASSERT_FALSE(HasFailure());
  const std::string subjectB = SubjectText(onB.certDer);
  ASSERT_NE(subjectB.find("Second Key"), std::string::npos) << subjectB;

  char out[32];
  std::memset(out, 'x', sizeof(out));
  int length = sizeof(out);
  ASSERT_EQ(Enrolment::FindSerialBySubject(p11, buffers, subjectB.c_str(), out, &length), 0);
  EXPECT_STREQ(out, kSerialB);
  EXPECT_EQ(length, 16);
  // A prefix of the subject text is enough; the first key listed that holds one wins.
  length = sizeof(out);
  const std::string third = SubjectText(onC.certDer);
  ASSERT_EQ(Enrolment::FindSerialBySubject(p11, buffers, third.substr(0, third.size() - 2).c_str(),
                                           out, &length),
            0);
  EXPECT_STREQ(out, kSerialC);

  // No such subject: -405, nothing written; the serial and its NUL must fit the room.
  std::memset(out, 'x', sizeof(out));
  length = sizeof(out);
  EXPECT_EQ(Enrolment::FindSerialBySubject(p11, buffers, "cn=Nobody", out, &length), -405);
  EXPECT_EQ(length, static_cast<int>(sizeof(out)));
  length = 16;
  EXPECT_EQ(Enrolment::FindSerialBySubject(p11, buffers, subjectB.c_str(), out, &length), -1101);
  EXPECT_EQ(std::string(out, sizeof(out)), std::string(sizeof(out), 'x'));
  length = 17;
  EXPECT_EQ(Enrolment::FindSerialBySubject(p11, buffers, subjectB.c_str(), out, &length), 0);
  EXPECT_EQ(Enrolment::FindSerialBySubject(p11, buffers, nullptr, out, &length), -106);
}

TEST_F(KeyQueries, KeyPairTypeOfAPublicKey) {
  const std::uint32_t slot = Plug("k", {{"model", "8436"}});
  ASSERT_NE(slot, 0u);
  const rnbtest::ProvisionedPair sm2 =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgSm2, 5, 1, "Sm2"));
  const rnbtest::ProvisionedPair rsa =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 4, 2, "Rsa"));
  ASSERT_FALSE(HasFailure());
  unsigned int type = 1;
  ASSERT_EQ(Enrolment::FindKeyPairType(p11, buffers, slot, rsa.publicKey.data(),
                                       static_cast<unsigned>(rsa.publicKey.size()), &type),
            0);
  EXPECT_EQ(type, 4u);
  // An SM2 key is compared as X and Y.
  type = 1;
  ASSERT_EQ(sm2.publicKey.size(), 65u);
  ASSERT_EQ(Enrolment::FindKeyPairType(p11, buffers, slot, sm2.publicKey.data() + 1, 64, &type),
            0);
  EXPECT_EQ(type, 5u);
  // No pair with that key: the caller's type stays.
  type = 1;
  const rnbtest::Bytes other(65, 0x04);
  EXPECT_EQ(Enrolment::FindKeyPairType(p11, buffers, slot, other.data(), 65, &type), 0);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(Enrolment::FindKeyPairType(p11, buffers, 999, other.data(), 65, &type), -1104);
}

}  // namespace
