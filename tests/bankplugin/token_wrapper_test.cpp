// The token wrapper's code table and its answers when the PKCS#11 library is missing, the access
// object's operations without a library, and the language setting of the PIN pad binding on the
// stub PIN pad library with and without its language entry.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "BankLogFile.h"
#include "KavroPaths.h"
#include "KavroPinpad.h"
#include "P11Inter.h"
#include "PinpadStub.h"
#include "TokenWrapper.h"

namespace {

using rnbtest::BankLog;

// Each row pairs a PKCS#11 return value with the plug-in code X_ErrorConvert must give; the last
// four rows check that general, buffer-size, PIN-length and an unlisted value all fall to 1.
TEST(TokenWrapper, CodeTable) {
  const struct {
    CK_RV rv;
    // int rather than unsigned, because some plug-in codes are negative, as the -100 row shows.
    int code;
  } table[] = {{CKR_OK, 0},
               {CKR_DATA_INVALID, 18},
               {CKR_DEVICE_ERROR, 16},
               {CKR_DEVICE_REMOVED, 15},
               {CKR_FUNCTION_CANCELED, 9},
               {CKR_PIN_INCORRECT, 7},
               {CKR_PIN_LOCKED, 8},
               {CKR_SIGNATURE_INVALID, 17},
               {0xFFFFFF9Cul, -100},
               {CKR_GENERAL_ERROR, 1},
               {CKR_BUFFER_TOO_SMALL, 1},
               {CKR_PIN_LEN_RANGE, 1},
               {0xE011FFFFul, 1}};
  // std::hex makes a failing check print the row's return value in the hex form the table uses.
  for (const auto& row : table)
    EXPECT_EQ(Kavro::CKavroP11::X_ErrorConvert(row.rv), row.code) << std::hex << row.rv;
}

// Run before anything loads the library: an empty path loads nothing; then, with the library
// gone from the installation directory, every operation answers its code.
TEST(TokenWrapper, WithoutTheLibrary) {
  // A fresh wrapper: an empty path must be refused before any load, so the shared loader s_p11Load
  // still has no function list and the bank log stays empty.
  Kavro::CKavroP11 wrapper;
  EXPECT_EQ(wrapper.Init(""), 0xE0110001ul);
  // P11_ChooseDevice answers the same value as Init, read as int.
  EXPECT_EQ(wrapper.P11_ChooseDevice(""), static_cast<int>(0xE0110001u));
  EXPECT_EQ(s_p11Load.GetFuncList(), nullptr);
  EXPECT_EQ(BankLog(), "") << "nothing was loaded";

  // The installed library's path is the install directory plus the bare name; ENOENT is accepted
  // so a run after the file is already gone still passes, and the next Init then fails with
  // CKR_GENERAL_ERROR.
  const std::string installed = std::string(KavroPaths::kInstallDir) + KavroPaths::kP11Library;
  ASSERT_TRUE(::unlink(installed.c_str()) == 0 || errno == ENOENT);
  EXPECT_EQ(wrapper.Init(KavroPaths::kP11Library), CKR_GENERAL_ERROR);
  // Without a library some wrapper operations answer CKR_GENERAL_ERROR and others plain 1; the
  // checks below fix which is which.
  EXPECT_EQ(wrapper.ConnectDevice(), 1);
  EXPECT_EQ(wrapper.SelectedSlot(), 0u);
  unsigned int slots[4] = {}, count = 4;
  EXPECT_EQ(wrapper.GetSlotList(slots, &count), CKR_GENERAL_ERROR);
  CK_TOKEN_INFO info{};
  EXPECT_EQ(wrapper.GetTokenInfo(1, &info), CKR_GENERAL_ERROR);
  // The 11 characters of the name fill n.dwLen exactly, without the terminator.
  char name[] = "{0000-0000}";
  tag_H_DATA n = {reinterpret_cast<unsigned char*>(name), 11};
  EXPECT_EQ(wrapper.DeleteObject(&n, 1, 1), 1);
  EXPECT_EQ(wrapper.GetPubKeyInfo(&n, 1, nullptr, nullptr), 1);
  // listed starts at 77 so the later check proves a failing EnumConFromToken writes no length.
  unsigned long listed = 77;
  unsigned char buffer[64];
  EXPECT_EQ(wrapper.EnumConFromToken(buffer, sizeof(buffer), listed), 1);
  EXPECT_EQ(listed, 77u);
  unsigned int pubLen = 33, certLen = 44;
  unsigned char pub[64], cert[64];
  EXPECT_EQ(wrapper.GetContainerState(name, 1, nullptr, nullptr, nullptr, pub, &pubLen, cert,
                                      &certLen),
            CKR_GENERAL_ERROR);
  unsigned int sigLen = 64;
  EXPECT_EQ(wrapper.Sign(name, 1, CKM_SHA1_RSA_PKCS, 0, buffer, 4, cert, &sigLen), 1);
  unsigned int outLen = 0;
  EXPECT_EQ(wrapper.PackagePKCS7(1, cert, 4, pub, 4, nullptr, 0, nullptr, &outLen), 1);
  EXPECT_EQ(wrapper.Base64Code(buffer, 4, nullptr, &outLen), 1);
  int keySpec = -1;
  unsigned int length = sizeof(cert);
  EXPECT_EQ(wrapper.EnumCertDNFromToken(name, sizeof(name), cert, &length, &keySpec), 1);
  // Unlike EnumConFromToken, a failing EnumCertDNFromToken resets the length to 0.
  EXPECT_EQ(length, 0u);
  length = sizeof(cert);
  EXPECT_EQ(wrapper.EnumCertDNFromTokenEx(name, sizeof(name), cert, &length, nullptr), 1);

  // The access object's own operations: 5 without a list, but the two that use the object API.
  CP11Inter p11(0);
  unsigned int word = 0;
  tag_H_DATA empty = {nullptr, 0};
  void* key = nullptr;
  unsigned int nameLength = 0;
  // Each access-object operation runs on an object that never ran Init, and every result must be
  // CKR_GENERAL_ERROR; Sign appears twice to cover the form with the trailing argument.
  const CK_RV results[] = {
      p11.CreateObject(&n, 1, &empty, &empty, 0),
      p11.ReadObject(&n, 1, nullptr, nullptr),
      p11.EnumObjects(1, &empty, &empty),
      p11.EnumNames(nullptr, nameLength),
      p11.GenerateKeyPair(&n, 1, nullptr, nullptr),
      p11.ImportPriKey(&n, 1, &empty),
      p11.ImportPubKey(&n, 1, &empty, &empty),
      p11.ImportCert(&n, 1, &empty, nullptr),
      p11.ExportCert(&n, 1, &empty, nullptr),
      p11.ImportP12Cert(&n, 1, &empty, nullptr, &empty),
      p11.GetSlotList(slots, &count),
      p11.GetTokenInfo(1, &info),
      p11.IsLogin(),
      p11.Login(&empty),
      p11.Logout(),
      p11.SetPIN(&empty, &empty),
      p11.GenerateKey(CKK_KAVRO_KEY16, &key),
      p11.ExportSessionKey(key, &empty),
      p11.ImportSessionKey(CKK_KAVRO_KEY16, &empty, &key),
      p11.DevCipherEncrypt(CKK_KAVRO_KEY16, key, 1, 1, &empty, &empty),
      p11.DevCipherDecrypt(CKK_KAVRO_KEY16, key, 1, 1, &empty, &empty),
      p11.Encrypt(&n, 1, &empty, &empty),
      p11.Decrypt(&n, 1, &empty, &empty),
      p11.Sign(&n, 1, CKM_SHA1_RSA_PKCS, &empty, &empty),
      p11.Sign(&n, 1, CKM_SHA1_RSA_PKCS, &empty, &empty, 1),
      p11.Verify(&n, 1, CKM_SHA1_RSA_PKCS, &empty, &empty),
      p11.PackageP7(1, cert, 4, pub, 4, nullptr, 0, nullptr, &outLen),
      p11.Base64Code(buffer, 4, nullptr, &outLen),
  };
  for (CK_RV rv : results) EXPECT_EQ(rv, CKR_GENERAL_ERROR);
  // A null out pointer is answered with CKR_OK without a library; with a pointer the answer only
  // has to differ from CKR_GENERAL_ERROR.
  EXPECT_EQ(p11.GetEncodeType(1, nullptr), CKR_OK);
  EXPECT_NE(p11.GetEncodeType(1, &word), CKR_GENERAL_ERROR) << "asks the object API";
}

// The language reaches the library's Pinpad_Param; a library without the entry is left alone.
TEST(TokenWrapper, PinpadLanguage) {
  // Both stub paths come from the environment, and a missing one fails the test rather than
  // skipping it.
  const char* withParam = std::getenv("RNB_PINPAD_STUB");
  const char* withoutParam = std::getenv("RNB_PINPAD_STUB_NOPARAM");
  ASSERT_NE(withParam, nullptr);
  ASSERT_NE(withoutParam, nullptr);
  for (const char* path : {withParam, withoutParam}) {
    // SCOPED_TRACE names the stub a failing expectation came from.
    SCOPED_TRACE(path);
    // The test opens the stub itself to reach PinpadStub_Read; dlopen of the same path yields the
    // already loaded copy, so the record reflects the binding's calls.
    void* library = ::dlopen(path, RTLD_NOW);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto read = reinterpret_cast<PFN_PinpadStub_Read>(::dlsym(library, "PinpadStub_Read"));
    ASSERT_NE(read, nullptr);
    const bool hasParam = ::dlsym(library, "Pinpad_Param") != nullptr;
    // The pointer comparison works because path takes one of these two pointers: only the stub
    // named by RNB_PINPAD_STUB may export Pinpad_Param.
    EXPECT_EQ(hasParam, path == withParam);
    CKavroPinpad pad(path);
    pad.SetLangID(0x0804, 7);
    PinpadStubRecord record;
    read(&record);
    // With the entry the record holds the last language set; without it the binding has nothing to
    // call and the record stays 0.
    EXPECT_EQ(record.languageCode, hasParam ? 0x0804u : 0u);
    pad.SetLangID(0x0409, 0);
    read(&record);
    EXPECT_EQ(record.languageCode, hasParam ? 0x0409u : 0u);
    ::dlclose(library);
  }
}

}  // namespace
