// The fields of a DER certificate that certificate objects carry, taken with OpenSSL.
#ifndef KAVRO_P11_CERT_FIELDS_H
#define KAVRO_P11_CERT_FIELDS_H

#include <cstddef>
#include <cstdint>

namespace X509CERT_PARSE {

class CX509CertParse {
 public:
  // The DER element at buf within length bytes: its tag into *tagOut (when given), and a pointer
  // to its content (includeTag: to its tag) with the content's length (includeTag: the whole
  // element's) in *dataLength. Null for tag 0, a header that does not lie within length, a
  // length form this reader does not take (indefinite, more than four length bytes), or content
  // that runs past length (*dataLength then holds the bytes that are left after the header).
  const unsigned char* DerDataStart(const unsigned char* buf, std::size_t length,
                                    std::size_t* dataLength, bool includeTag,
                                    unsigned char* tagOut) const noexcept;

  // Parses the certificate (OpenSSL) and writes six records into out (room bytes), each a u32
  // length in host order and the bytes: the issuer Name, the serial number INTEGER with its tag,
  // the subject Name, the serial number's content, the SubjectPublicKeyInfo, and the Validity's
  // content (its two times). *written receives the bytes written when not null. 0, or -1 when
  // the certificate does not parse or the records do not fit (nothing is written then).
  int GetCertFields(const unsigned char* cert, std::size_t certLen, unsigned char* out,
                    std::size_t room, std::size_t* written = nullptr) const noexcept;
};

extern const CX509CertParse g_X509CertParse;

}  // namespace X509CERT_PARSE

#endif
