// Small pieces the plug-in's signing tests share: the test CA as PEM for openssl, and the clean-up
// of the PKCS#11 library's own objects between tests.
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
