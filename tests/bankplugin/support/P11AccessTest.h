// The plug-in's PKCS#11 access object in the test process over the installed libW5P11_RNB (found
// by its bare file name), the real libW5Token_RNB and the installed ZizeWatch with a simulated
// key: a key plugged in, the object initialised and its shared session open on the key's slot.
#ifndef RNB_TESTS_BANKPLUGIN_SUPPORT_P11_ACCESS_TEST_H
#define RNB_TESTS_BANKPLUGIN_SUPPORT_P11_ACCESS_TEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "BankBuild.h"
#include "P11Inter.h"
#include "TokenApiDaemon.h"

namespace rnbtest {

// A container name of the caller's as the access object takes it (its bytes, no terminator).
inline tag_H_DATA Name(std::string& s) {
  return {reinterpret_cast<unsigned char*>(&s[0]), static_cast<std::uint32_t>(s.size())};
}

class P11AccessTest : public TokenApiDaemonTest {
 protected:
  void SetUp() override {
    TokenApiDaemonTest::SetUp();
    slot = Plug("k");
    ASSERT_NE(slot, 0u);
    ASSERT_EQ(p11.Init(KavroPaths::kP11Library), CKR_OK) << BankLog();
    ASSERT_EQ(p11.OpenSession(slot), CKR_OK);
  }
  void TearDown() override {
    // The next test's keys get new slots: this session goes with its key.
    (void)p11.CloseSession();
    TokenApiDaemonTest::TearDown();
  }
  // The key's objects are read from the key again.
  void Reload() { (void)P11_TOKEN_CleanCache(slot, 11); }
  // The certificate listing of the key read again fails whole with code, writing no length.
  void ExpectListingFails(CK_RV code) {
    Reload();
    tag_H_DATA names = {nullptr, 77}, certs = {nullptr, 77};
    EXPECT_EQ(p11.GetKavroCerts(&names, &certs), code);
    EXPECT_EQ(names.dwLen, 77u) << "no length written on failure";
    EXPECT_EQ(certs.dwLen, 77u);
  }

  std::uint32_t slot = 0;
  CP11Inter p11{0};
};

}  // namespace rnbtest

#endif
