// Small pieces the plug-in's signing tests share: the PIN check a scripted PIN pad daemon runs
// (the token library's login, as the real daemon does), the test CA as PEM for openssl, and the
// clean-up of the PKCS#11 library's own objects between tests.
#ifndef RNB_TESTS_BANKPLUGIN_SUPPORT_SIGNING_TOOLS_H
#define RNB_TESTS_BANKPLUGIN_SUPPORT_SIGNING_TOOLS_H

#include <dlfcn.h>
#include <openssl/pem.h>

#include <cstdint>
#include <string>

#include "KavroP11.h"
#include "KavroPaths.h"
#include "KavroToken.h"

namespace rnbtest {

// The PIN hook of a scripted PIN pad daemon: the token library's login with the typed PIN.
inline std::uint32_t LoginWithTypedPin(std::uint32_t slot, std::uint32_t type,
                                       const std::string& pin) {
  std::string copy = pin;
  return KavroT_Login(slot, type, reinterpret_cast<unsigned char*>(&copy[0]),
                      static_cast<std::uint32_t>(copy.size()));
}

// A certificate as PEM text.
inline std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* text = nullptr;
  const long n = BIO_get_mem_data(bio, &text);
  std::string out(text, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The loaded PKCS#11 library stays for the next test, whose keys may get the same slot ids: the
// objects it made for this test's keys go.
inline void DropLibraryObjects() {
  if (void* library = dlopen(KavroPaths::kP11Library, RTLD_LAZY | RTLD_NOLOAD)) {
    using Empty = CK_RV (*)(CK_SLOT_ID_PTR, CK_ULONG);
    if (auto empty = reinterpret_cast<Empty>(dlsym(library, "OBJECT_EmptySlotObject")))
      (void)empty(nullptr, 0);
    dlclose(library);
  }
}

}  // namespace rnbtest

#endif
