// The PKCS#11 library end to end, for every test of it that needs keys: the installed ZizeWatch
// with simulated keys (rnbtest::TokenApiDaemonTest), the real libW5Token_RNB, the scripted PIN pad
// daemon for confirmations, and a runner for peers (pkcs11-tool, p11tool, modutil, PyKCS11) that
// load the installed libW5P11_RNB. Paths that need token-API functions the token library does not
// offer yet skip with SKIP_WITHOUT until it does.
#ifndef RNB_TESTS_PKCS11_SUPPORT_P11_DAEMON_H
#define RNB_TESTS_PKCS11_SUPPORT_P11_DAEMON_H

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "KavroP11.h"
#include "KavroPaths.h"
#include "StoreFixture.h"
#include "TokenApiDaemon.h"
#include "peer_command.h"

namespace rnbtest {

// Whether the token library leaves a function of its table empty (it answers 0xE0110003).
template <typename Fn>
bool TokenApiLacks(Fn KAVROT_FUNCTION_LIST::*entry) {
  void* table = nullptr;
  KavroT_GetFunctionList(&table);
  return static_cast<const KAVROT_FUNCTION_LIST*>(table)->*entry == nullptr;
}

#define SKIP_WITHOUT(entry)                                                         \
  if (::rnbtest::TokenApiLacks(&KAVROT_FUNCTION_LIST::entry))                       \
  GTEST_SKIP() << #entry " is not in the token library yet (it answers 0xE0110003)"

// A stored object's handle without the handle generation of its key's arrival (bits 32 on): the
// slot and entry it names.
inline CK_OBJECT_HANDLE HandleInSlot(CK_OBJECT_HANDLE h) { return h & 0xFFFFFFFFu; }

// The object API's handle of the object stored in an entry of the key in the slot now: slot and
// entry under the process's handle generation of that key's arrival.
inline CK_OBJECT_HANDLE ApiHandle(CK_SLOT_ID slot, std::uint32_t entry) {
  KAVROT_KEY_ARRIVAL key = {};
  EXPECT_EQ(KavroT_ManTokenParam(static_cast<std::uint32_t>(slot), KAVROT_PARAM_KEY_ARRIVAL, &key),
            0u);
  return (CK_OBJECT_HANDLE{key.generation} << 32) | (slot << 16) | entry;
}

// The type of the key's directory entry that a stored object's handle (slot x 1000 + entry)
// names: 0 free, 1 the private object file, 2 the public one; 0xFF for a handle of no entry.
inline unsigned StoredType(const std::string& keyDir, CK_SLOT_ID slot, CK_OBJECT_HANDLE h) {
  constexpr std::uint16_t kObjectDirectory = 0xA312;
  h = HandleInSlot(h);
  if (h <= slot * 1000 || h > slot * 1000 + KAVROT_OBJECT_ENTRIES) return 0xFF;
  return EntryOf(KeyFile(keyDir, kObjectDirectory), static_cast<unsigned>(h - slot * 1000)).type;
}

// How often text occurs in out.
inline std::size_t Occurrences(const std::string& out, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

// The daemon and keys with the library initialised in the test's process.
class P11DaemonTest : public TokenApiDaemonTest {
 protected:
  void SetUp() override {
    TokenApiDaemonTest::SetUp();
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    OBJECT_EmptySlotObject(nullptr, 0);
  }
  void TearDown() override {
    OBJECT_EmptySlotObject(nullptr, 0);
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    TokenApiDaemonTest::TearDown();
  }
  static CK_SESSION_HANDLE Open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
};

}  // namespace rnbtest

#endif
