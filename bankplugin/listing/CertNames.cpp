// Certificate lists and names of the keys, and the lookups of the bank API over them.
#include "CertNames.h"

#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "BankLog.h"
#include "KavroHandlerCertDN.h"
#include "KeyListing.h"
#include "KeyOfCall.h"
#include "KeySerial.h"
#include "OsslPtr.h"
#include "P11Inter.h"

namespace BankApi {

namespace {

// Object kinds whose cached objects GetDevAllCert drops (private and public).
constexpr std::uint32_t kCachedKinds = 11;
// Flags of the device-record reads (the token API does not look at them).
constexpr std::uint32_t kDeviceInfoFlags = 0xE0000;
constexpr char kNameSeparator[] = "||";

const char* Text(const char* s) { return s != nullptr ? s : ""; }

// The room the caller gives with an output (a negative length is none).
std::size_t Room(const int* length) {
  return length == nullptr || *length < 0 ? 0 : static_cast<std::size_t>(*length);
}

RnbCrypto::X509Ptr Decode(const unsigned char* der, std::size_t length) {
  const unsigned char* p = der;
  if (der == nullptr || length > static_cast<std::size_t>(LONG_MAX)) return RnbCrypto::X509Ptr();
  return RnbCrypto::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(length)));
}

// The slot whose key's serial text equals keySN: 0 with *found set (and the arrival of the key
// read), or the export's code.
int FindKeyBySerial(const char* keySN, bool* found, std::uint32_t* slotOut,
                    std::uint64_t* arrivalOut) {
  std::vector<std::uint32_t> slots;
  if (ListSlots(slots) != KAVROT_OK || slots.empty()) return RNB_BANK_NO_KEY;
  _S_DEV_CONFIG record;
  for (std::uint32_t slot : slots) {
    const ListedKey key = ReadListedKey(slot, kDeviceInfoFlags, record, arrivalOut);
    if (key == ListedKey::kLeft) continue;
    if (key == ListedKey::kFailed) return RNB_BANK_KEY_RECORD_FAILED;
    const std::string serial = KeySerialText(record);
    LogTRACE("getAllCertDN enter;strSN:%s, strKeySn:%s", serial.c_str(), Text(keySN));
    if (serial == Text(keySN)) {
      *found = true;
      *slotOut = slot;
      return RNB_BANK_OK;
    }
  }
  return RNB_BANK_OK;
}

// The certificate lists of one arrival of the key in a slot (a key plugged in since is not read):
// 0, or the failure; *left tells whether that key has left.
std::uint32_t CertsOfListedKey(std::uint32_t slot, std::uint64_t arrival,
                               std::vector<unsigned char>& names,
                               std::vector<unsigned char>& certs, bool* left) {
  std::uint32_t rv;
  {
    const CBoundKey bound(slot, arrival);
    rv = GetDevAllCert(slot, names, certs);
  }
  *left = rv != CKR_OK && ListedKeyLeft(slot, arrival);
  return rv;
}

}  // namespace

std::string SubjectText(const unsigned char* der, std::size_t length) {
  const RnbCrypto::X509Ptr cert = Decode(der, length);
  return cert ? KavroHandlerCertDN::NameText(X509_get_subject_name(cert.get())) : std::string();
}

std::string IssuerText(const unsigned char* der, std::size_t length) {
  const RnbCrypto::X509Ptr cert = Decode(der, length);
  return cert ? KavroHandlerCertDN::NameText(X509_get_issuer_name(cert.get())) : std::string();
}

std::uint32_t GetDevAllCert(unsigned int slot, std::vector<unsigned char>& names,
                            std::vector<unsigned char>& certs) {
  LogTRACE("rnbh: GetDevAllCert,entry!dwSlotId:%d", static_cast<int>(slot));
  // The library (loaded again when it could not be at first) without a lock held.
  CP11Inter p11(0);
  CK_RV rv = p11.Init(KavroPaths::kP11Library);
  if (rv != CKR_OK) LogTRACE("rnbh: GetDevAllCert,p11.Init failed = %d", static_cast<int>(rv));
  // The certificates are read from the key again, not from the process's cache; no other
  // thread's search runs between the drop and the listing.
  const CP11Inter::SessionGuard guard;
  (void)P11_TOKEN_CleanCache(slot, kCachedKinds);
  rv = p11.OpenSession(slot);
  if (rv != CKR_OK)
    LogTRACE("rnbh: GetDevAllCert,p11.OpenSession failed = %d", static_cast<int>(rv));
  rv = p11.GetKavroCerts(names, certs);
  if (rv != CKR_OK) LogTRACE("rnbh: GetDevAllCert,p11.GetKavroCerts failed!");
  LogTRACE("rnbh: GetDevAllCert,leave!");
  return static_cast<std::uint32_t>(rv);
}

std::uint32_t GetDevAllCert(unsigned int slot, unsigned char* names, unsigned int* namesLen,
                            unsigned char* certs, unsigned int* certsLen) {
  std::vector<unsigned char> nameList, certList;
  const std::uint32_t rv = GetDevAllCert(slot, nameList, certList);
  const bool fits = (names == nullptr || (namesLen != nullptr && nameList.size() <= *namesLen)) &&
                    (certs == nullptr || (certsLen != nullptr && certList.size() <= *certsLen));
  if (rv == CKR_OK && fits) {
    if (names != nullptr && !nameList.empty())
      std::memcpy(names, nameList.data(), nameList.size());
    if (certs != nullptr && !certList.empty())
      std::memcpy(certs, certList.data(), certList.size());
  }
  if (namesLen != nullptr) *namesLen = static_cast<unsigned int>(nameList.size());
  if (certsLen != nullptr) *certsLen = static_cast<unsigned int>(certList.size());
  if (rv != CKR_OK) return rv;
  return fits ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

std::uint32_t GetPubKeyAttr(unsigned int slot, unsigned char* name, unsigned int nameLength,
                            CRYPT_PUBKEY_STATE* state) {
  if (state == nullptr) return CKR_ARGUMENTS_BAD;
  CP11Inter p11(0);
  (void)p11.Init(KavroPaths::kP11Library);
  (void)p11.OpenSession(slot);
  tag_H_DATA container = {name, nameLength};
  tag_H_DATA publicKey = {state->pbPubKey, state->dwPubKeyLen};
  tag_H_DATA certificate = {state->pbCert, state->dwCertLen};
  const CK_RV rv = p11.GetContainerState(
      &container, static_cast<unsigned char>(state->dwKeySpec), &state->dwKeyId,
      &state->dwAlgorithm, &state->dwKeyPairType, &publicKey, &certificate);
  if (rv != CKR_OK) {
    state->dwPubKeyLen = 0;
    state->dwCertLen = 0;
  } else {
    state->dwPubKeyLen = publicKey.dwLen;
    state->dwCertLen = certificate.dwLen;
  }
  return static_cast<std::uint32_t>(rv);
}

bool CompareCertDN(const char* pattern, const unsigned char* der, int derLength) {
  if (pattern == nullptr || derLength < 0) return false;
  std::string text = SubjectText(der, static_cast<std::size_t>(derLength));
  strupr(&text[0]);
  return KavroHandlerCertDN::CompareCertDN(pattern, &text[0], static_cast<int>(text.size())) != 0;
}

int GetDeviceSN(char* subjectDN, char* out, int* outLen) {
  LogTRACE("rnbh: GetDeviceSN enter,szSubject = %s", Text(subjectDN));
  if (subjectDN == nullptr || *subjectDN == '\0') return RNB_BANK_BAD_SUBJECT;
  if (out == nullptr) {
    // Room for a serial of 16 characters and its NUL.
    if (outLen != nullptr) *outLen = kSerialRoom;
    return RNB_BANK_OK;
  }
  std::string pattern(subjectDN);
  strupr(&pattern[0]);
  LogTRACE("rnbh: GetDeviceSN %d,szSubject = %s", 444, subjectDN);

  std::vector<std::uint32_t> slots;
  const std::uint32_t listed = ListSlots(slots);
  if (listed != KAVROT_OK) {
    LogTRACE("rnbh: GetDeviceSN KavroT_GetSlotList,nRet = %d", static_cast<int>(listed));
    return static_cast<int>(listed);
  }
  LogTRACE("rnbh: GetDeviceSN %d,szSubject = %s", 453, subjectDN);
  if (slots.empty()) {
    LogTRACE("rnbh: GetDeviceSN dwSlotCount = %d", 0);
    return RNB_BANK_NO_KEY;
  }

  // Keys of both generations are searched; the first key with a matching certificate wins. A
  // key whose certificates cannot be read is passed over, but without a match elsewhere the
  // answer is that failure, not "no such certificate" (unless the key has left).
  bool selected = false;
  bool unread = false;
  std::uint32_t chosen = 0;
  std::uint64_t chosenArrival = 0;
  for (std::uint32_t slot : slots) {
    std::uint64_t arrival = 0;
    const ListedKey there = ArrivalOfListedKey(slot, &arrival);
    if (there == ListedKey::kLeft) continue;
    std::vector<unsigned char> names, certs;
    bool left = false;
    if (there == ListedKey::kFailed ||
        CertsOfListedKey(slot, arrival, names, certs, &left) != CKR_OK) {
      unread = unread || !left;
      continue;
    }
    if (certs.empty()) continue;
    selected = ForEachCert(certs, [&](const unsigned char* der, std::size_t length) {
      if (!CompareCertDN(pattern.c_str(), der, static_cast<int>(length))) return false;
      LogTRACE("rnbh: GetDeviceSN CompareCertDN OK, szSubject:%s", subjectDN);
      return true;
    });
    if (selected) {
      chosen = slot;
      chosenArrival = arrival;
      break;
    }
  }

  if (!selected && unread) {
    LogTRACE("rnbh: GetDeviceSN leave;szSubject = %s, a key's certificates unreadable", subjectDN);
    return RNB_BANK_CHOSEN_RECORD_FAILED;
  }
  std::string serial;
  if (selected) {
    LogTRACE("rnbh: GetDeviceSN %d,szSubject = %s", 508, subjectDN);
    _S_DEV_CONFIG record;
    std::uint32_t rc;
    {
      // The serial of the key whose certificate matched, not of one plugged in since.
      const CBoundKey bound(chosen, chosenArrival);
      rc = ReadDeviceRecord(chosen, kDeviceInfoFlags, record);
    }
    LogTRACE("rnbh: GetDeviceSN %d,szSubject = %s, nRet:%d", 512, subjectDN,
             static_cast<int>(rc));
    if (rc != KAVROT_OK) return RNB_BANK_CHOSEN_RECORD_FAILED;
    serial = KeySerialText(record);
    // The serial and its NUL must fit the caller's room; nothing is written otherwise.
    if (serial.size() + 1 > Room(outLen)) {
      if (outLen != nullptr) *outLen = static_cast<int>(serial.size()) + 1;
      return RNB_BANK_TOO_SMALL;
    }
    std::memcpy(out, serial.c_str(), serial.size() + 1);
    *outLen = static_cast<int>(serial.size());
  }
  // No match leaves out and *outLen as they were (the bridges hand in zeroed areas).
  LogTRACE("rnbh: GetDeviceSN leave;szSubject = %s, sn=%s.", subjectDN, serial.c_str());
  return RNB_BANK_OK;
}

int getAllCertDN(char* keySN, char* out, int* outLen) {
  LogTRACE("rnbh: getAllCertDN enter;strKeySn:%s.", Text(keySN));
  bool found = false;
  std::uint32_t slot = 0;
  std::uint64_t arrival = 0;
  const int rc = FindKeyBySerial(keySN, &found, &slot, &arrival);
  if (rc != RNB_BANK_OK) return rc;
  if (!found) {
    if (outLen != nullptr) *outLen = 0;
    LogTRACE("rnbh: getAllCertDN leave, nRet = %d", RNB_BANK_NO_KEY);
    return RNB_BANK_NO_KEY;
  }

  std::vector<unsigned char> names, certs;
  // A listing that failed is the key's failure, never a key without certificates; a key that
  // left meanwhile is no key of that serial.
  bool left = false;
  if (CertsOfListedKey(slot, arrival, names, certs, &left) != CKR_OK) {
    const int failed = left ? RNB_BANK_NO_KEY : RNB_BANK_KEY_RECORD_FAILED;
    if (failed == RNB_BANK_NO_KEY && outLen != nullptr) *outLen = 0;
    LogTRACE("rnbh: getAllCertDN leave, nRet = %d", failed);
    return failed;
  }
  if (certs.empty()) {
    if (outLen != nullptr) *outLen = 0;
    return RNB_BANK_OK;
  }
  // An empty name still adds its separator before the next one.
  std::string result;
  ForEachCert(certs, [&](const unsigned char* der, std::size_t length) {
    if (!result.empty()) result += kNameSeparator;
    const std::string name = SubjectText(der, length);
    LogTRACE("%s %d:", "getAllCertDN", 634);
    result += name;
    return false;
  });
  if (out != nullptr) {
    if (result.size() > Room(outLen)) {
      if (outLen != nullptr) *outLen = static_cast<int>(result.size());
      return RNB_BANK_TOO_SMALL;
    }
    if (!result.empty()) std::memcpy(out, result.data(), result.size());
  }
  if (outLen != nullptr) *outLen = static_cast<int>(result.size());
  return RNB_BANK_OK;
}

int EnumCertsDNByIsser(char generation, char* issuerDN, char* separator, char* out,
                       int* outLen) {
  LogTRACE("rnbh: %s enter", "EnumCertsDNByIsser");
  std::vector<std::uint32_t> slots;
  if (ListSlots(slots) != KAVROT_OK || slots.empty()) return RNB_BANK_NO_KEY;

  const std::string sep = Text(separator);
  std::string issuer = Text(issuerDN);
  std::string result;
  _S_DEV_CONFIG record;
  for (std::uint32_t slot : slots) {
    // A key whose record cannot be read is not passed over as one of another generation: its
    // certificates of that issuer would be missing from the answer.
    std::uint64_t arrival = 0;
    const ListedKey key = ReadListedKey(slot, kDeviceInfoFlags, record, &arrival);
    if (key == ListedKey::kLeft) continue;
    if (key == ListedKey::kFailed) {
      LogTRACE("rnbh: %s leave, nRet = %d", "EnumCertsDNByIsser", RNB_BANK_KEY_RECORD_FAILED);
      return RNB_BANK_KEY_RECORD_FAILED;
    }
    // The generation character is the serial field's second byte.
    if (record.token.tokenInfo.serialNumber[1] != static_cast<unsigned char>(generation)) continue;
    std::vector<unsigned char> names, certs;
    bool left = false;
    if (CertsOfListedKey(slot, arrival, names, certs, &left) != CKR_OK) {
      if (left) continue;
      // Not "no certificate of that issuer": the key's certificates could not be read.
      LogTRACE("rnbh: %s leave, nRet = %d", "EnumCertsDNByIsser", RNB_BANK_KEY_RECORD_FAILED);
      return RNB_BANK_KEY_RECORD_FAILED;
    }
    ForEachCert(certs, [&](const unsigned char* der, std::size_t length) {
      if (!result.empty()) result += sep;
      std::string text = IssuerText(der, length);
      if (KavroHandlerCertDN::CompareIsserDN(issuer.c_str(), &text[0],
                                             static_cast<int>(text.size())) != 0) {
        result += SubjectText(der, length);
      } else if (result.size() >= sep.size()) {
        result.erase(result.size() - sep.size());  // the separator just appended
      }
      return false;
    });
  }

  int outcome = RNB_BANK_OK;
  if (result.empty()) {
    outcome = RNB_BANK_NO_ISSUER_MATCH;
  } else if (out == nullptr) {
    if (outLen != nullptr) *outLen = static_cast<int>(result.size());
    return RNB_BANK_OK;
  } else if (result.size() > Room(outLen)) {
    if (outLen != nullptr) *outLen = static_cast<int>(result.size());
    outcome = RNB_BANK_TOO_SMALL;
  } else {
    std::memcpy(out, result.data(), result.size());
    *outLen = static_cast<int>(result.size());
  }
  LogTRACE("rnbh: %s leave, nRet = %d", "EnumCertsDNByIsser", outcome);
  return outcome;
}

void GetListData(const char* serial, const char* subject, unsigned int subjectLength,
                 unsigned char keyId, unsigned char algorithm, unsigned char keySpec,
                 unsigned char keyPairType, const unsigned char* cert, unsigned int certLength,
                 const unsigned char* publicKey, unsigned int publicKeyLength,
                 _ST_REG_CERTDATA* record, const char* containerName) {
  if (record == nullptr) return;
  auto copyText = [](const char* text, std::size_t length) {
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
  };
  auto copyBytes = [](const unsigned char* bytes, unsigned int length) {
    unsigned char* copy = new unsigned char[length];
    if (length != 0) std::memcpy(copy, bytes, length);
    return copy;
  };
  if (serial != nullptr) record->pszSerial = copyText(serial, std::strlen(serial));
  if (subject != nullptr) record->pszSubject = copyText(subject, subjectLength);
  record->bKeyId = keyId;
  record->bAlgorithm = algorithm;
  record->bKeySpec = keySpec;
  record->bKeyPairType = keyPairType;
  if (cert != nullptr) {
    record->pbCert = copyBytes(cert, certLength);
    record->dwCertLen = certLength;
  }
  if (publicKey != nullptr) {
    record->pbPubKey = copyBytes(publicKey, publicKeyLength);
    record->dwPubKeyLen = publicKeyLength;
  }
  if (containerName != nullptr)
    record->pszContainer = copyText(containerName, std::strlen(containerName));
}

void FreeListData(CRegCertDataList& list) {
  for (KRW::POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
    _ST_REG_CERTDATA* record = list.GetNext(pos);
    if (record == nullptr) continue;
    delete[] record->pszSerial;
    delete[] record->pszSubject;
    delete[] record->pbCert;
    delete[] record->pbPubKey;
    delete[] record->pszContainer;
    delete record;
  }
  list.RemoveAll();
}

}  // namespace BankApi
