// The PKCS#11 library end to end, for every test of it that needs keys: the installed ZizeWatch
// with simulated keys (rnbtest::TokenApiDaemonTest), the real libW5Token_RNB, the scripted PIN pad
// daemon for confirmations, and a runner for peers (pkcs11-tool, p11tool, modutil, PyKCS11) that
// load the installed libW5P11_RNB. Paths that need token-API functions the token library does not
// offer yet skip with SKIP_WITHOUT until it does.
#ifndef RNB_TESTS_PKCS11_SUPPORT_P11_DAEMON_H
#define RNB_TESTS_PKCS11_SUPPORT_P11_DAEMON_H

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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
// entry under the process's handle generation of that entry of that key's arrival.
inline CK_OBJECT_HANDLE ApiHandle(CK_SLOT_ID slot, std::uint32_t entry) {
  KAVROT_KEY_ARRIVAL key = {};
  EXPECT_EQ(KavroT_ManTokenParam(static_cast<std::uint32_t>(slot), KAVROT_PARAM_KEY_ARRIVAL, &key),
            0u);
  KAVROT_ENTRY_GENERATION of = {key.arrival, entry, 0};
  EXPECT_EQ(
      KavroT_ManTokenParam(static_cast<std::uint32_t>(slot), KAVROT_PARAM_ENTRY_GENERATION, &of),
      0u);
  return (CK_OBJECT_HANDLE{of.generation} << 32) | (slot << 16) | entry;
}

// The type of the key's directory entry that a stored object's handle (slot x 1000 + entry)
// names: 0 free, 1 the private object file, 2 the public one; 0xFF for a handle of no entry.
inline unsigned StoredType(const std::string& keyDir, CK_SLOT_ID slot, CK_OBJECT_HANDLE h) {
  constexpr std::uint16_t kObjectDirectory = 0xA312;
  h = HandleInSlot(h);
  if (h <= slot * 1000 || h > slot * 1000 + KAVROT_OBJECT_ENTRIES) return 0xFF;
  return EntryOf(KeyFile(keyDir, kObjectDirectory), static_cast<unsigned>(h - slot * 1000)).type;
}

// A token RSA private key given whole, a private object or not: CKA_CLASS, CKA_KEY_TYPE,
// CKA_TOKEN and CKA_PRIVATE, then CKA_MODULUS to CKA_COEFFICIENT of an OpenSSL key (their
// big-endian values kept in *parts, in that order).
inline std::vector<CK_ATTRIBUTE> RsaPrivateKeyTemplate(
    EVP_PKEY* key, bool isPrivate, std::vector<std::vector<unsigned char>>* parts) {
  static CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  static CK_KEY_TYPE rsa = CKK_RSA;
  static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                     CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                     CKA_EXPONENT_2, CKA_COEFFICIENT};
  parts->clear();
  for (const char* name : names) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    std::vector<unsigned char> part(bn != nullptr ? BN_num_bytes(bn) : 0);
    if (bn != nullptr) BN_bn2bin(bn, part.data());
    BN_free(bn);
    parts->push_back(part);
  }
  std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                 {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                 {CKA_TOKEN, &yes, 1},
                                 {CKA_PRIVATE, isPrivate ? &yes : &no, 1}};
  for (std::size_t i = 0; i < parts->size(); ++i)
    t.push_back({types[i], (*parts)[i].data(), (*parts)[i].size()});
  return t;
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
