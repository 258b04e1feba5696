// Certificate fields through OpenSSL: the certificate is parsed by d2i_X509 and each field
// re-encoded with i2d, so nothing is read past the certificate or written past the caller's room.
#include "CertFields.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "ObjectList.h"
#include "OsslPtr.h"

namespace X509CERT_PARSE {

// The one parser instance; X_AddX509CertInfo calls GetCertFields through it.
const CX509CertParse g_X509CertParse;

namespace {

using Bytes = std::vector<unsigned char>;

// The i2d encoding of an object; empty when it cannot be made.
template <typename T>
Bytes Encode(int (*i2d)(T*, unsigned char**), T* object) {
  // A null field pointer gives an empty result, and the caller treats that as a failure.
  if (object == nullptr) return {};
  unsigned char* der = nullptr;
  const int n = i2d(object, &der);
  if (n <= 0) return {};
  // i2d allocated der because it was passed null; the owner frees it with OPENSSL_free after the
  // bytes are copied, also if the copy throws.
  std::unique_ptr<unsigned char, void (*)(void*)> owner(der, [](void* p) { OPENSSL_free(p); });
  return Bytes(der, der + n);
}

// These wrappers give each i2d function the (T*, unsigned char**) shape that Encode takes.
int I2dName(X509_NAME* name, unsigned char** out) { return i2d_X509_NAME(name, out); }
int I2dInteger(ASN1_INTEGER* v, unsigned char** out) { return i2d_ASN1_INTEGER(v, out); }
int I2dTime(ASN1_TIME* v, unsigned char** out) { return i2d_ASN1_TIME(v, out); }
int I2dPubkey(X509_PUBKEY* v, unsigned char** out) { return i2d_X509_PUBKEY(v, out); }

}  // namespace

// Reads one DER header: the tag, then a short-form length below 0x80 or a long form of 1 to 4
// length bytes. For example, 02 03 01 00 01 gives tag 2 and 3 content bytes: it returns buf + 2
// with *dataLength 3, or buf with 5 when includeTag is set. Tag 0 is refused.
const unsigned char* CX509CertParse::DerDataStart(const unsigned char* buf, std::size_t length,
                                                  std::size_t* dataLength, bool includeTag,
                                                  unsigned char* tagOut) const noexcept {
  if (buf == nullptr || dataLength == nullptr || length < 2) return nullptr;
  const unsigned char tag = buf[0];
  if (tagOut != nullptr) *tagOut = tag;
  if (tag == 0) return nullptr;
  std::size_t header = 2;
  std::size_t content = buf[1];
  if (content & 0x80) {
    const std::size_t lengthBytes = content & 0x7F;
    // The long form needs its length bytes inside the buffer, so length - header below cannot
    // wrap.
    if (lengthBytes == 0 || lengthBytes > 4 || length < 2 + lengthBytes) return nullptr;
    content = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) content = (content << 8) | buf[2 + i];
    header += lengthBytes;
  }
  // A length running past the buffer gives null, with *dataLength set to the bytes that remain.
  if (content > length - header) {
    *dataLength = length - header;
    return nullptr;
  }
  *dataLength = includeTag ? content + header : content;
  return includeTag ? buf : buf + header;
}

// Writes six records, each a u32 length in host byte order followed by its bytes: issuer, the DER
// serial with its tag, subject, the serial's content bytes alone, the public key, and notBefore
// followed by notAfter. Returns 0 on success and -1 otherwise; nothing is written unless all six
// fit in room.
int CX509CertParse::GetCertFields(const unsigned char* cert, std::size_t certLen,
                                  unsigned char* out, std::size_t room,
                                  std::size_t* written) const noexcept {
  try {
    if (cert == nullptr || certLen == 0 || certLen > INT_MAX) return -1;
    const unsigned char* p = cert;
    // d2i_X509 parses at most certLen bytes, and the X509Ptr owns the result.
    RnbCrypto::X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(certLen)));
    if (!x509) return -1;

    const Bytes derSN = Encode(I2dInteger, X509_get_serialNumber(x509.get()));
    std::size_t serialLen = 0;
    // For the DER serial 02 01 05 this yields the single byte 05.
    const unsigned char* serial =
        DerDataStart(derSN.data(), derSN.size(), &serialLen, false, nullptr);
    Bytes validity = Encode(I2dTime, const_cast<ASN1_TIME*>(X509_get0_notBefore(x509.get())));
    const Bytes notAfter = Encode(I2dTime, const_cast<ASN1_TIME*>(X509_get0_notAfter(x509.get())));
    validity.insert(validity.end(), notAfter.begin(), notAfter.end());
    const Bytes fields[] = {
        Encode(I2dName, X509_get_issuer_name(x509.get())),
        derSN,
        Encode(I2dName, X509_get_subject_name(x509.get())),
        serial != nullptr ? Bytes(serial, serial + serialLen) : Bytes(),
        Encode(I2dPubkey, X509_get_X509_PUBKEY(x509.get())),
        validity,
    };
    std::size_t total = 0;
    for (const Bytes& f : fields) {
      // One empty field fails the whole call.
      if (f.empty() || f.size() > UINT32_MAX) return -1;
      total += sizeof(std::uint32_t) + f.size();
    }
    // A null out gets no size, only -1.
    if (out == nullptr || total > room) return -1;
    unsigned char* at = out;
    for (const Bytes& f : fields) {
      const std::uint32_t n = static_cast<std::uint32_t>(f.size());
      std::memcpy(at, &n, sizeof(n));
      std::memcpy(at + sizeof(n), f.data(), f.size());
      at += sizeof(n) + f.size();
    }
    if (written != nullptr) *written = total;
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // namespace X509CERT_PARSE

namespace P11 {

CK_RV X_AddX509CertInfo(CK_OBJECT_OBJECT* object) {
  const CK_ATTRIBUTE* value = object->attributes.Find(CKA_VALUE);
  // A certificate without a value, or one that cannot be parsed, leaves the object unchanged and
  // still gives CKR_OK.
  if (value == nullptr || value->pValue == nullptr || value->ulValueLen == 0) return CKR_OK;
  // Room for the six records of any certificate: they re-encode parts of it, twice at most.
  std::vector<unsigned char> area(2 * value->ulValueLen + 64);
  if (X509CERT_PARSE::g_X509CertParse.GetCertFields(static_cast<const unsigned char*>(
                                                        value->pValue),
                                                    value->ulValueLen, area.data(),
                                                    area.size()) != 0)
    return CKR_OK;
  // The first three records: issuer, serial number with its tag, subject.
  const CK_ATTRIBUTE_TYPE types[] = {CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_SUBJECT};
  std::size_t at = 0;
  CK_RV result = CKR_OK;
  for (CK_ATTRIBUTE_TYPE type : types) {
    std::uint32_t n = 0;
    // memcpy reads the length because a record can start at any byte of the area.
    std::memcpy(&n, area.data() + at, sizeof(n));
    CK_ATTRIBUTE attr = {type, area.data() + at + sizeof(n), n};
    const CK_RV rv = object->attributes.Add(attr, true);
    // The first failing Add decides the result, but the remaining types are still added.
    if (result == CKR_OK) result = rv;
    at += sizeof(n) + n;
  }
  return result;
}

}  // namespace P11
