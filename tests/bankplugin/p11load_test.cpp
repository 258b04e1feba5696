// The loader when the PKCS#11 library is missing: the log line naming the file, null, and 5 from
// every access-object operation but GetDeviceInfo; a later Init tries again.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BankLogFile.h"
#include "CertNames.h"
#include "KavroPaths.h"
#include "P11Inter.h"

namespace {

using rnbtest::BankLog;

TEST(P11Load, MissingLibrary) {
  // The installation directory is this test's own overlay.
  const std::string installed = std::string(KavroPaths::kInstallDir) + KavroPaths::kP11Library;
  ASSERT_TRUE(::unlink(installed.c_str()) == 0 || errno == ENOENT);

  EXPECT_EQ(s_p11Load.Init(KavroPaths::kP11Library), nullptr);
  EXPECT_EQ(BankLog(), "CInsideP11Load: Init, dlopen is NULL, lpszP11Dll libW5P11_RNB.so\n");
  CP11Inter p11(0);
  EXPECT_EQ(p11.Init(KavroPaths::kP11Library), CKR_GENERAL_ERROR);
  EXPECT_EQ(s_p11Load.GetFuncList(), nullptr);
  CP11Inter onSlot(1);
  EXPECT_EQ(onSlot.Session(), 0u);

  std::string name = "c";
  tag_H_DATA n = {reinterpret_cast<unsigned char*>(&name[0]), 1}, out = {nullptr, 0};
  unsigned int id = 0;
  const CK_RV results[] = {
      p11.OpenSession(1),
      p11.CloseSession(),
      p11.GetKavroCerts(&out, &out),
      p11.GetContainerState(&n, 1, &id, &id, &id, &out, &out),
      p11.EnumNames(&out),
      p11.GetPubKeyInfo(&n, 1, nullptr, nullptr),
      p11.DeleteObject(&n, 1, 1),
      p11.DeleteKeyPair(&n, 1, 1),
      p11.DeleteCert(&n, 1),
  };
  for (CK_RV rv : results) EXPECT_EQ(rv, CKR_GENERAL_ERROR);
  EXPECT_EQ(p11.GetDeviceInfo(1, nullptr), CKR_OK);
  EXPECT_EQ(BankLog(), "CInsideP11Load: Init, dlopen is NULL, lpszP11Dll libW5P11_RNB.so\n"
                       "CInsideP11Load: Init, dlopen is NULL, lpszP11Dll libW5P11_RNB.so\n")
      << "each Init tries again";

  // The bank API's listing goes on through every step and finds nothing.
  ::unlink("/tmp/librnbhQVT.log");
  std::vector<unsigned char> names = {1}, certs = {2};
  EXPECT_EQ(BankApi::GetDevAllCert(3, names, certs), CKR_GENERAL_ERROR);
  EXPECT_TRUE(names.empty() && certs.empty());
  EXPECT_EQ(BankLog(), "rnbh: GetDevAllCert,entry!dwSlotId:3\n"
                       "CInsideP11Load: Init, dlopen is NULL, lpszP11Dll libW5P11_RNB.so\n"
                       "rnbh: GetDevAllCert,p11.Init failed = 5\n"
                       "rnbh: GetDevAllCert,p11.OpenSession failed = 5\n"
                       "rnbh: GetDevAllCert,p11.GetKavroCerts failed!\n"
                       "rnbh: GetDevAllCert,leave!\n");

  // Releasing an empty loader closes nothing and says so.
  s_p11Load.Free(1);
  EXPECT_NE(BankLog().find("CInsideP11Load: Free, dlclose is OK\n"), std::string::npos);
}

}  // namespace
