// The enrolment's request text (CreatePKCS10): one to three records joined by "||", each
// "DN|algorithm|hash|type". Parsed as CreatePKCS10 parses it before the key is touched: every
// record it accepts gives a request template that OpenSSL reads whole, naming exactly the subject
// the record gave, and the request packed with a signature of the key's size reads whole too.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "GMUsbKeyCommon.h"
#include "KavroOssl.h"
#include "TokenParamRecords.h"

namespace {

constexpr unsigned int kParamRoom = 1024;
constexpr unsigned int kPublicKeyRoom = 512;
constexpr unsigned int kReplyRoom = 256;
constexpr unsigned int kDerRoom = 4096;

int NidOfTag(unsigned char tag) {
  switch (tag) {
    case 0x03: return NID_commonName;
    case 0x0B: return NID_organizationalUnitName;
    case 0x0C: return NID_title;
    case 0x0A: return NID_organizationName;
    case 0x06: return NID_countryName;
    default: return NID_undef;
  }
}

// The name holds exactly the subject's items: each value under its attribute, nothing more.
void CheckName(const X509_NAME* name, const _CN_DATA& subject) {
  int items = 0;
  for (unsigned int at = 0; at < subject.length;) {
    if (subject.length - at < 2 || subject.data[at + 1] > subject.length - at - 2)
      __builtin_trap();
    const int nid = NidOfTag(subject.data[at]);
    const unsigned int length = subject.data[at + 1];
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (nid == NID_undef || index < 0) __builtin_trap();
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    if (value == nullptr || static_cast<unsigned int>(ASN1_STRING_length(value)) != length ||
        std::memcmp(ASN1_STRING_get0_data(value), subject.data + at + 2, length) != 0)
      __builtin_trap();
    ++items;
    at += 2 + length;
  }
  if (X509_NAME_entry_count(name) != items) __builtin_trap();
}

void CheckRecord(const std::string& record) {
  _CN_DATA subject;
  unsigned int hashFlags = 0, bits = 0, keyPairType = 0;
  if (CGMUsbKeyCommonEx::X_ParseP10Info(record, &subject, &hashFlags, &bits, &keyPairType) != 0)
    return;
  _S_DEV_KEYPAIRINFO item;
  unsigned char reply[kReplyRoom];
  unsigned char publicKey[kPublicKeyRoom];
  unsigned char param[kParamRoom];
  CGMUsbKeyCommonEx::X_P10_InitKeyPairStruct(&item, reply, sizeof(reply), publicKey,
                                             sizeof(publicKey), param, sizeof(param));
  item.dwKeyType = keyPairType;
  item.dwBits = bits;
  item.dwHashFlags = hashFlags;
  if (CGMUsbKeyCommonEx::X_P10_CreateP10_BeforeSign(&item, subject) != 0) return;
  if (item.dwParamLen == 0 || item.dwParamLen > kParamRoom) __builtin_trap();
  const unsigned char* p = param;
  X509_REQ_INFO* info = d2i_X509_REQ_INFO(nullptr, &p, static_cast<long>(item.dwParamLen));
  if (info == nullptr || p != param + item.dwParamLen) __builtin_trap();
  X509_REQ_INFO_free(info);

  // The request as it is packed with the key's signature (any bytes of the right size).
  const bool sm2 = bits == 256;
  std::vector<unsigned char> signature(sm2 ? 64 : bits / 8, 0x5A);
  std::vector<unsigned char> der(kDerRoom);
  unsigned int derLen = kDerRoom;
  if (Ossl_PackageP10(subject.data, subject.length, publicKey, item.dwPubKeyLen, signature.data(),
                      static_cast<unsigned int>(signature.size()), hashFlags, der.data(), &derLen,
                      keyPairType == 3 ? 1 : 0) != 1)
    return;
  if (derLen == 0 || derLen > kDerRoom) __builtin_trap();
  p = der.data();
  X509_REQ* request = d2i_X509_REQ(nullptr, &p, static_cast<long>(derLen));
  if (request == nullptr || p != der.data() + derLen) __builtin_trap();
  CheckName(X509_REQ_get_subject_name(request), subject);
  X509_REQ_free(request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string records[3];
  const int count = CGMUsbKeyCommonEx::X_P10_ParseCount(text, records);
  if (count < 1 || count > 4) __builtin_trap();
  if (count > 3) return 0;  // refused before any record is read
  for (int i = 0; i < count; ++i) CheckRecord(records[i]);
  return 0;
}
