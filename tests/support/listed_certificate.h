// The certificates tests store to fill a key: "Listed <n>" under one RSA key, each with a serial
// of its own, and the template that stores one as a token object through PKCS#11.
#ifndef RNB_TESTS_SUPPORT_LISTED_CERTIFICATE_H
#define RNB_TESTS_SUPPORT_LISTED_CERTIFICATE_H

#include <p11-kit/pkcs11.h>

#include <array>
#include <string>

#include "TestPki.h"

namespace rnbtest {

class ListedCertificate {
 public:
  ListedCertificate(EVP_PKEY* key, int n) : m_label("Listed " + std::to_string(n)) {
    TestPki::CertSpec spec;
    spec.cn = m_label;
    spec.serial = {0x10, static_cast<unsigned char>(n)};
    m_der = TestPki::ToDer(TestPki::MakeCert(key, spec).get());
  }
  ListedCertificate(const ListedCertificate&) = delete;
  ListedCertificate& operator=(const ListedCertificate&) = delete;

  // C_CreateObject's template: valid while this object lives.
  std::array<CK_ATTRIBUTE, 5> Template() {
    return {{{CKA_CLASS, &m_class, sizeof m_class},
             {CKA_CERTIFICATE_TYPE, &m_type, sizeof m_type},
             {CKA_TOKEN, &m_token, 1},
             {CKA_LABEL, m_label.data(), m_label.size()},
             {CKA_VALUE, m_der.data(), m_der.size()}}};
  }

 private:
  std::string m_label;
  TestPki::Bytes m_der;
  CK_OBJECT_CLASS m_class = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE m_type = CKC_X_509;
  CK_BBOOL m_token = CK_TRUE;
};

}  // namespace rnbtest

#endif
