// The token wrapper over the PKCS#11 access object.
#include "TokenWrapper.h"

#include <cstring>
#include <exception>
#include <vector>

namespace Kavro {

namespace {

// Returned for an empty library path; nothing is loaded.
constexpr CK_RV kEmptyPath = 0xE0110001ul;
// -100 as a 32-bit value; X_ErrorConvert passes it on as -100.
constexpr CK_RV kCancelledByUser = 0xFFFFFF9Cul;  // -100
// The result of GetSlotList when something below throws.
constexpr CK_RV kSlotListException = 15;
// Slots device selection takes in.
constexpr unsigned int kChooseSlots = 20;
// The listings' one failure code, for a failed listing and a room too small alike.
constexpr int kListingFailed = 1;

// A zero-ended name as a record (without the zero).
tag_H_DATA NameRecord(char* name) {
  // A null name becomes an empty record; the length never includes the zero byte.
  if (name == nullptr) return {nullptr, 0};
  return {reinterpret_cast<unsigned char*>(name), static_cast<std::uint32_t>(std::strlen(name))};
}

}  // namespace

int CKavroP11::X_ErrorConvert(CK_RV rv) {
  switch (rv) {
    case CKR_OK: return 0;
    case CKR_DATA_INVALID: return 18;
    case CKR_DEVICE_ERROR: return 16;
    case CKR_DEVICE_REMOVED: return 15;
    case CKR_FUNCTION_CANCELED: return 9;
    case CKR_PIN_INCORRECT: return 7;
    case CKR_PIN_LOCKED: return 8;
    case CKR_SIGNATURE_INVALID: return 17;
    case kCancelledByUser: return -100;
    // Every code outside the table, 0xE0110001 among them, becomes 1.
    default: return 1;
  }
}

CK_RV CKavroP11::Init(const char* path) {
  // A null path still goes to the access object's Init; only the empty string is refused here.
  if (path != nullptr && *path == '\0') return kEmptyPath;
  return m_p11.Init(path);
}

CK_RV CKavroP11::OpenSession(unsigned int slot) { return m_p11.OpenSession(slot); }

CK_RV CKavroP11::CloseSession() { return m_p11.CloseSession(); }

int CKavroP11::GetPubKeyInfo(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* modulus,
                             tag_H_DATA* exponent) {
  return X_ErrorConvert(m_p11.GetPubKeyInfo(name, keySpec, modulus, exponent));
}

int CKavroP11::DeleteKeyPair(tag_H_DATA* name, unsigned char keySpec, unsigned char withPrivate) {
  return X_ErrorConvert(m_p11.DeleteKeyPair(name, keySpec, withPrivate));
}

int CKavroP11::DeleteObject(tag_H_DATA* name, unsigned char keySpec,
                            unsigned char wholeContainer) {
  return X_ErrorConvert(m_p11.DeleteObject(name, keySpec, wholeContainer));
}

int CKavroP11::DeleteCert(tag_H_DATA* name, unsigned char keySpec) {
  return X_ErrorConvert(m_p11.DeleteCert(name, keySpec));
}

CK_RV CKavroP11::GetDeviceInfo(unsigned int slot, _S_DEV_CONFIG* config) {
  return m_p11.GetDeviceInfo(slot, config);
}

int CKavroP11::EnumConFromToken(unsigned char* buffer, int length, unsigned long& outLen) {
  // A negative length is handed down as zero room.
  tag_H_DATA out = {buffer, length > 0 ? static_cast<std::uint32_t>(length) : 0u};
  const CK_RV rv = m_p11.EnumNames(&out);
  // outLen is written only on success.
  if (rv == CKR_OK) outLen = out.dwLen;
  return X_ErrorConvert(rv);
}

CK_RV CKavroP11::GetContainerState(char* name, unsigned char keySpec, unsigned int* keyPairId,
                                   unsigned int* algorithm, unsigned int* keyPairType,
                                   unsigned char* publicKey, unsigned int* publicKeyLen,
                                   unsigned char* cert, unsigned int* certLen) {
  tag_H_DATA nameRec = NameRecord(name);
  // A null length pointer gives a record of zero room.
  tag_H_DATA publicRec = {publicKey, publicKeyLen != nullptr ? *publicKeyLen : 0u};
  tag_H_DATA certRec = {cert, certLen != nullptr ? *certLen : 0u};
  const CK_RV rv = m_p11.GetContainerState(&nameRec, keySpec, keyPairId, algorithm, keyPairType,
                                           &publicRec, &certRec);
  // Lengths are stored back whatever rv is.
  if (publicKeyLen != nullptr) *publicKeyLen = publicRec.dwLen;
  if (certLen != nullptr) *certLen = certRec.dwLen;
  return rv;
}

CK_RV CKavroP11::GetSlotList(unsigned int* slots, unsigned int* count) {
  try {
    return m_p11.GetSlotList(slots, count);
  } catch (...) {
    // An exception becomes 15, returned unconverted.
    return kSlotListException;
  }
}

int CKavroP11::ConnectDevice() { return P11_ChooseDevice(KavroPaths::kP11Library); }

int CKavroP11::P11_ChooseDevice(const char* path) {
  // The same empty-path check as Init, returned as int.
  if (path != nullptr && *path == '\0') return static_cast<int>(kEmptyPath);
  // The library's Init runs on every device selection.
  CK_RV rv = m_p11.Init(path);
  if (rv != CKR_OK) return X_ErrorConvert(rv);
  unsigned int slots[kChooseSlots] = {};
  // At most 20 slots are read; count goes in as the room and comes out as the number found.
  unsigned int count = kChooseSlots;
  try {
    rv = m_p11.GetSlotList(slots, &count);
  } catch (...) {
    // An exception becomes CKR_GENERAL_ERROR, which the table turns into 1.
    rv = CKR_GENERAL_ERROR;
  }
  if (rv != CKR_OK) return X_ErrorConvert(rv);
  // No key: nothing to open; the next operation fails on the missing session.
  if (count == 0) return 0;
  CK_TOKEN_INFO info;
  std::memset(&info, 0, sizeof(info));
  (void)m_p11.GetTokenInfo(slots[0], &info);
  // The session opens on the first listed slot, and m_slot takes that slot even when the open
  // fails.
  rv = m_p11.OpenSession(slots[0]);
  m_slot = slots[0];
  return X_ErrorConvert(rv);
}

CK_RV CKavroP11::GetTokenInfo(unsigned int slot, CK_TOKEN_INFO* info) {
  return m_p11.GetTokenInfo(slot, info);
}

int CKavroP11::Sign(char* name, unsigned char keySpec, unsigned int mechanism, signed char option,
                    unsigned char* data, unsigned int dataLen, unsigned char* signature,
                    unsigned int* signatureLen) {
  // A null length pointer gives CKR_ARGUMENTS_BAD, converted to 1.
  if (signatureLen == nullptr) return X_ErrorConvert(CKR_ARGUMENTS_BAD);
  tag_H_DATA nameRec = NameRecord(name);
  tag_H_DATA dataRec = {data, dataLen};
  tag_H_DATA signatureRec = {signature, *signatureLen};
  const CK_RV rv = m_p11.Sign(&nameRec, keySpec, mechanism, &dataRec, &signatureRec, option);
  if (rv != CKR_OK) return X_ErrorConvert(rv);
  *signatureLen = signatureRec.dwLen;
  return 0;
}

int CKavroP11::PackagePKCS7(signed char raw, unsigned char* cert, unsigned int certLen,
                            unsigned char* signature, unsigned int signatureLen,
                            unsigned char* content, unsigned int contentLen, unsigned char* out,
                            unsigned int* outLen) {
  return X_ErrorConvert(m_p11.PackageP7(raw, cert, certLen, signature, signatureLen, content,
                                        contentLen, out, outLen));
}

int CKavroP11::Base64Code(unsigned char* in, unsigned int inLen, unsigned char* out,
                          unsigned int* outLen) {
  return X_ErrorConvert(m_p11.Base64Code(in, inLen, out, outLen));
}

int CKavroP11::EnumCertDNFromToken(char* name, int nameCapacity, unsigned char* cert,
                                   unsigned int* certLen, int* keySpec) {
  if (certLen == nullptr) return kListingFailed;
  // *certLen is zeroed before listing, so a failing listing leaves 0; only the room-too-small case
  // reports a needed length.
  const unsigned int room = *certLen;
  *certLen = 0;
  // The listing is built whole at the size it needs, then the first records are handed out.
  std::vector<unsigned char> names, certs;
  if (m_p11.GetKavroCerts(names, certs) != CKR_OK) return kListingFailed;
  // Fewer than two bytes in either listing is success with length 0: no certificate.
  if (certs.size() < 2 || names.size() < 2) return 0;
  // The first record's length is two big-endian bytes: 0x03 0x1A gives 794.
  const unsigned int derLength = static_cast<unsigned int>(certs[0]) << 8 | certs[1];
  const unsigned int nameLength = names[1];
  // A null cert is treated like too small a room: the needed length is reported with 1.
  if (derLength > room || cert == nullptr) {
    *certLen = derLength;
    return kListingFailed;
  }
  // The name needs room for its zero byte: a 12-byte name needs nameCapacity of 13.
  if (name != nullptr && static_cast<int>(nameLength) >= nameCapacity) return kListingFailed;
  std::memcpy(cert, certs.data() + 2, derLength);
  *certLen = derLength;
  // The key spec is the first byte of the first name record.
  if (keySpec != nullptr) *keySpec = names[0];
  if (name != nullptr) {
    std::memcpy(name, names.data() + 2, nameLength);
    name[nameLength] = '\0';
  }
  return 0;
}

int CKavroP11::EnumCertDNFromTokenEx(char* names, int nameCapacity, unsigned char* certs,
                                     unsigned int* certsLen, int* /*extraOut*/) {
  if (certsLen == nullptr) return kListingFailed;
  const unsigned int room = *certsLen;
  *certsLen = 0;
  std::vector<unsigned char> nameList, certList;
  if (m_p11.GetKavroCerts(nameList, certList) != CKR_OK) return kListingFailed;
  // The whole listing must fit; otherwise its size is reported with 1.
  if (certList.size() > room || (certs == nullptr && !certList.empty())) {
    *certsLen = static_cast<unsigned int>(certList.size());
    return kListingFailed;
  }
  if (nameCapacity < 0 || nameList.size() > static_cast<unsigned int>(nameCapacity) ||
      (names == nullptr && !nameList.empty()))
    return kListingFailed;
  // Names are copied without a terminator and their length is not reported.
  if (!nameList.empty()) std::memcpy(names, nameList.data(), nameList.size());
  if (!certList.empty()) std::memcpy(certs, certList.data(), certList.size());
  *certsLen = static_cast<unsigned int>(certList.size());
  return 0;
}

}  // namespace Kavro
