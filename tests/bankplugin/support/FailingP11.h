// The test PKCS#11 library that fails one chosen step (FailingP11.cpp), as the tests drive it:
// its path is RNB_FAILING_P11 (a compile definition); the access object's loader loads it by that
// path, and FailStep reaches its setter through the loader's handle.
#ifndef RNB_TESTS_BANKPLUGIN_SUPPORT_FAILING_P11_H
#define RNB_TESTS_BANKPLUGIN_SUPPORT_FAILING_P11_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "P11Inter.h"

namespace rnbtest {

inline const char* FailingP11Path() { return RNB_FAILING_P11; }

// From now on the named step (C_GetSlotList, C_GetTokenInfo, C_OpenSession, C_FindObjectsInit,
// C_FindObjects) answers code, once passes calls of it went through; null and 0 let every step
// through again.
inline void FailStep(const char* step, CK_RV code, int passes = 0) {
  void* library = ::dlopen(RNB_FAILING_P11, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << "the failing library is not loaded";
  using Fail = int (*)(const char*, CK_RV, int);
  auto fail = reinterpret_cast<Fail>(::dlsym(library, "FailingP11_FailAfter"));
  ASSERT_NE(fail, nullptr);
  EXPECT_EQ(fail(step, code, passes), 0) << step;
  ::dlclose(library);
}

// From now on (on) the library's C_GetAttributeValue claims one byte more than the room of every
// value it wrote, its C_GetSlotList one slot more than its list's room, and its C_Encrypt,
// C_EncryptUpdate, C_SignPKCS7 and C_Base64Encode one byte more than their output's room; false
// ends that.
inline void OverstateLengths(bool on) {
  void* library = ::dlopen(RNB_FAILING_P11, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << "the failing library is not loaded";
  using Overstate = void (*)(int);
  auto overstate = reinterpret_cast<Overstate>(::dlsym(library, "FailingP11_Overstate"));
  ASSERT_NE(overstate, nullptr);
  overstate(on ? 1 : 0);
  ::dlclose(library);
}

}  // namespace rnbtest

#endif
