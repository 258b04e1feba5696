// Certificate writing: the certificates issued for the enrolment's requests, each written as a
// certificate object next to the key pair of its public key.
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "CertNames.h"
#include "GMUsbKeyCommon.h"
#include "KavroOssl.h"
#include "KavroToken.h"
#include "KeyListing.h"
#include "OsslPtr.h"
#include "P11Token.h"

namespace {

constexpr std::uint32_t kCertObjectType = 10;
// Limits of one certificate text.
constexpr unsigned int kMaxDecoded = 4096;
constexpr unsigned int kMaxP7Cert = 2048;
constexpr unsigned int kNameRoom = 256;
constexpr unsigned int kKeyRoom = 300;
const char kBeginMarker[] = "-----BEGIN CERTIFICATE-----";
const char kEndMarker[] = "-----END CERTIFICATE-----";

// A titled hex dump in the "Common" trace (certificates and requests only).
void TraceDump(const char* title, const void* data, std::size_t length) {
  if (!g_CommTrace.IsEnabled(KRW::KRW_TRACE_LEVEL_INFO)) return;
  KRW_TRACE(g_CommTrace, KRW::KRW_TRACE_LEVEL_INFO, "%s\n", title);
  KRW::TraceHex(g_CommTrace, data, static_cast<int>(length));
}

// The subject and issuer texts of a DER certificate, each in a zeroed 256-byte buffer.
struct CertNames {
  char subject[kNameRoom] = {};
  char issuer[kNameRoom] = {};
  CertNames(const unsigned char* der, unsigned int length) {
    unsigned int n = sizeof(subject);
    if (Ossl_ParseCertDN(der, length, subject, &n) != 0) std::memset(subject, 0, sizeof(subject));
    n = sizeof(issuer);
    if (Ossl_ParseCertIssure(der, length, issuer, &n) != 0) std::memset(issuer, 0, sizeof(issuer));
  }
  bool operator==(const CertNames& other) const {
    return std::memcmp(subject, other.subject, sizeof(subject)) == 0 &&
           std::memcmp(issuer, other.issuer, sizeof(issuer)) == 0;
  }
};

// Whether the decoded data is one certificate, or one PKCS#7, and nothing after it: bytes past
// its DER would be stored on the key with the certificate, which no reader then decodes.
bool WholeObject(const std::vector<unsigned char>& data) {
  const auto length = static_cast<long>(data.size());
  const unsigned char* p = data.data();
  if (RnbCrypto::X509Ptr(d2i_X509(nullptr, &p, length))) return p == data.data() + data.size();
  p = data.data();
  if (RnbCrypto::Pkcs7Ptr(d2i_PKCS7(nullptr, &p, length))) return p == data.data() + data.size();
  return false;
}

}  // namespace

int CGMUsbKeyCommonEx::WritePKCS7Ex(const char* mediaID, const char* p7, int p7Len,
                                    const unsigned int* checkedSlot) {
  KRW_TRACE(g_CommTrace, KRW::KRW_TRACE_LEVEL_INFO,
            "CGMUsbKeyCommonEx::WritePKCS7Ex strMediaID:%s\n", mediaID == nullptr ? "" : mediaID);
  m_ulLastError = 0;
  if (p7 == nullptr || p7Len <= 0) {
    m_ulLastError = RNB_ENROL_PARSE_PKCS7;
    return m_ulLastError;
  }
  TraceDump("CGMUsbKeyCommonEx::WritePKCS7Ex strPkcs7:", p7, static_cast<std::size_t>(p7Len));
  unsigned int slot = 0;
  _S_DEV_CONFIG record;
  std::uint32_t modelFlag = 0;
  if (X_OpenEnrolKey(mediaID, RNB_ENROL_NO_USB_KEY, &slot, record, &modelFlag, checkedSlot) != 0)
    return m_ulLastError;
  char serial[17] = {};
  std::memcpy(serial, record.token.tokenInfo.serialNumber, 16);
  for (int i = 15; i >= 0 && serial[i] == ' '; --i) serial[i] = '\0';
  char chip[17] = {};
  std::memcpy(chip, record.devInfo.szChipNumber, 16);

  // A certificate already beside its pair counts as written, and the call goes on with the
  // others: a download cut after its first certificate (the key pulled out) is finished by the
  // same download again. Only a download whose every certificate is there already is refused.
  const std::vector<std::string> texts =
      X_WriteP7_SplitTexts(std::string(p7, static_cast<std::size_t>(p7Len)));
  std::size_t already = 0;
  for (const std::string& text : texts) {
    const int rc = X_WriteP7(slot, record, modelFlag, serial, chip, text);
    if (rc == RNB_ENROL_CERT_WRITTEN) {
      ++already;
    } else if (rc != 0) {
      m_ulLastError = rc;
      return m_ulLastError;
    }
  }
  m_ulLastError = already == texts.size() ? RNB_ENROL_CERT_WRITTEN : 0;
  return m_ulLastError;
}

// A key that could not be read (pulled out) answers the lost key's code, never the package's: a
// check that found no pair may have met a key that went while its containers were read.
int CGMUsbKeyCommonEx::X_WriteP7_CheckFailure(unsigned int slot, int rc) {
  if (rc == RNB_ENROL_CERT_WRITTEN || rc == RNB_ENROL_KEY_GONE) return rc;
  _S_DEV_CONFIG probe;
  return BankApi::ReadDeviceRecord(slot, 0, probe) == KAVROT_OK ? RNB_ENROL_PARSE_PKCS7
                                                                 : RNB_ENROL_KEY_GONE;
}

int CGMUsbKeyCommonEx::X_WriteP7(unsigned int slot, const _S_DEV_CONFIG&, unsigned int modelFlag,
                                 const char* serial, const char* chip, const std::string& text) {
  KRW_TRACE(g_CommTrace, KRW::KRW_TRACE_LEVEL_INFO,
            "X_WriteP7 SlotID:%d, u32SM2:%d, SN:%s, chipNum:%s\n", static_cast<int>(slot),
            static_cast<int>(modelFlag), serial, chip);
  TraceDump("X_WriteP7 szP7", text.data(), text.size());
  m_ulLastError = 0;
  std::string lines;
  if (X_WriteP7_Lines(text, lines) != 0) {
    m_ulLastError = RNB_ENROL_PARSE_PKCS7;
    return m_ulLastError;
  }

  CRegCertDataList list(10);
  std::vector<unsigned char> cert;
  std::vector<unsigned char> publicKey;
  int rc = X_WriteP7_CheckCN(slot, lines, list, cert, publicKey);
  if (rc != 0) {
    KRW_TRACE(g_CommTrace, KRW::KRW_TRACE_LEVEL_ERROR, "X_WriteP7_CheckCN,m_ulLastError %d\n", rc);
    BankApi::FreeListData(list);
    m_ulLastError = X_WriteP7_CheckFailure(slot, rc);
    return m_ulLastError;
  }
  std::string container;
  unsigned char keyPairId = 0, keySpec = 2, keyPairType = 0;
  rc = X_WriteP7_ComparePub(list, container, &keyPairId, &keySpec, &keyPairType, publicKey);
  BankApi::FreeListData(list);
  if (rc != 0) {
    KRW_TRACE(g_CommTrace, KRW::KRW_TRACE_LEVEL_ERROR, "X_WriteP7_ComparePub,m_ulLastError %d\n",
              rc);
    m_ulLastError = X_WriteP7_CheckFailure(slot, rc);
    return m_ulLastError;
  }
  unsigned char* object = nullptr;
  const unsigned int objectLen = X_BuildCertObject(
      reinterpret_cast<unsigned char*>(&container[0]), static_cast<unsigned int>(container.size()),
      keyPairId, keySpec, keyPairType, cert.data(), static_cast<unsigned int>(cert.size()),
      &object);
  // Through the object API, under the key's store lock as every write of the process.
  std::int32_t index = 0;
  const std::uint32_t written =
      P11_TOKEN_CreateTokenObjcet(slot, kCertObjectType, &index, object, objectLen, 0);
  delete[] object;
  if (written != KAVROT_OK) {
    KRW_TRACE(g_CommTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "P11_TOKEN_CreateTokenObjcet,m_ulLastError %d\n",
              static_cast<int>(written));
    m_ulLastError = RNB_ENROL_WRITE_CERT;
    return m_ulLastError;
  }
  CP11Inter::DropCachedObjects(slot, P11T_KIND_PRIVATE | P11T_KIND_PUBLIC);
  GlobalAppendEvent(P11T_EVENT_OBJECTS_WRITTEN, slot);
  m_ulLastError = 0;
  return 0;
}

std::vector<std::string> CGMUsbKeyCommonEx::X_WriteP7_SplitTexts(const std::string& all) {
  // The first "||" ends the first text; in the rest the first "||" ends the second, and the
  // third is everything after it.
  std::vector<std::string> texts;
  const std::size_t first = all.find("||");
  texts.push_back(all.substr(0, first));
  if (first != std::string::npos) {
    const std::string rest = all.substr(first + 2);
    const std::size_t second = rest.find("||");
    texts.push_back(rest.substr(0, second));
    if (second != std::string::npos) texts.push_back(rest.substr(second + 2));
  }
  return texts;
}

int CGMUsbKeyCommonEx::X_WriteP7_Lines(const std::string& text, std::string& lines) {
  // Between the PEM markers when there are; a begin marker without end is refused.
  std::string body = text;
  const std::size_t begin = body.find(kBeginMarker);
  if (begin != std::string::npos) {
    const std::size_t from = begin + sizeof(kBeginMarker) - 1;
    const std::size_t end = body.find(kEndMarker, from);
    if (end == std::string::npos) return RNB_ENROL_PARSE_PKCS7;
    body = body.substr(from, end - from);
  }
  if (body.size() < 65) return RNB_ENROL_PARSE_PKCS7;
  // Lines of 64 characters unless the text is already broken into lines.
  lines = InLines(body);
  TraceDump("Enter X_WriteP7_CheckCN p7", lines.data(), lines.size());
  return 0;
}

int CGMUsbKeyCommonEx::X_WriteP7_DecodeCert(const std::string& text,
                                            std::vector<unsigned char>& cert,
                                            std::vector<unsigned char>& publicKey) {
  // Decoded data over 4,096 bytes is refused.
  std::vector<unsigned char> data(text.size() * 3 / 4 + 4);
  unsigned int dataLen = 0;
  if (Ossl_Base64Decode(text.data(), static_cast<unsigned int>(text.size()), data.data(),
                        &dataLen) != 1 ||
      dataLen == 0 || dataLen > kMaxDecoded) {
    return RNB_ENROL_PARSE_PKCS7;
  }
  data.resize(dataLen);
  if (!WholeObject(data)) return RNB_ENROL_PARSE_PKCS7;
  unsigned char key[kKeyRoom] = {};
  unsigned int keyLen = sizeof(key);
  if (Ossl_GetCertPublicKeyN(data.data(), dataLen, key, &keyLen) == 1) {
    cert = data;
  } else {
    KRW_TRACE(g_CommTrace, KRW::KRW_TRACE_LEVEL_ERROR, "Ossl_GetCertPublicKeyN,m_ulLastError %d\n",
              0);
    std::vector<unsigned char> taken(kMaxP7Cert);
    unsigned int takenLen = kMaxP7Cert;
    keyLen = 256;
    if (Ossl_GetCertAndPubKeyFromP7(data.data(), static_cast<int>(dataLen), key, &keyLen,
                                    taken.data(), &takenLen) != 1 ||
        takenLen > kMaxP7Cert || keyLen == 0) {
      return RNB_ENROL_PARSE_PKCS7;
    }
    taken.resize(takenLen);
    // The certificate's key as a bare certificate's is read: one whose key OpenSSL cannot load
    // is refused, whatever its key field's bytes look like.
    keyLen = sizeof(key);
    if (Ossl_GetCertPublicKeyN(taken.data(), takenLen, key, &keyLen) != 1)
      return RNB_ENROL_PARSE_PKCS7;
    cert = taken;
  }
  publicKey.assign(key, key + keyLen);
  return 0;
}

int CGMUsbKeyCommonEx::X_WriteP7_CheckCN(unsigned int slot, const std::string& text,
                                         CRegCertDataList& list, std::vector<unsigned char>& cert,
                                         std::vector<unsigned char>& publicKey) {
  m_ulLastError = 0;
  const int decoded = X_WriteP7_DecodeCert(text, cert, publicKey);
  if (decoded != 0) return decoded;
  const CertNames names(cert.data(), static_cast<unsigned int>(cert.size()));

  std::vector<std::string> containers;
  if (OpenAndListContainers(slot, containers) != 0) return RNB_ENROL_KEY_GONE;
  for (std::string& name : containers) {
    for (unsigned char spec : {1, 2}) {
      unsigned int keyPairId = 0, algorithm = 0, keyPairType = 0;
      m_pubKeyLen = 400;
      m_certBufLen = kEnrolCertBufSize;
      const CK_RV state = m_p11.GetContainerState(&name[0], spec, &keyPairId, &algorithm,
                                                  &keyPairType, m_pubKey, &m_pubKeyLen,
                                                  m_pCertBuf, &m_certBufLen);
      // A key that could not be read ends the check: a container it could not read might hold
      // this very certificate.
      if (state != 0 && !CP11Inter::NoStateOfSpec(state)) return RNB_ENROL_KEY_GONE;
      if (state != 0) continue;
      if (m_certBufLen == 0) {
        auto* entry = new _ST_REG_CERTDATA();
        BankApi::GetListData(nullptr, nullptr, 0, static_cast<unsigned char>(keyPairId),
                             static_cast<unsigned char>(algorithm), spec,
                             static_cast<unsigned char>(keyPairType), nullptr, 0, m_pubKey,
                             m_pubKeyLen, entry, name.c_str());
        list.AddTail(entry);
        continue;
      }
      if (m_certBufLen == cert.size() && std::memcmp(m_pCertBuf, cert.data(), cert.size()) == 0) {
        return RNB_ENROL_CERT_WRITTEN;
      }
      // A re-issued certificate for a key pair that already has one is refused: the old
      // certificate and its key pair stay.
      if (m_pubKeyLen >= publicKey.size() &&
          std::memcmp(m_pubKey, publicKey.data(), publicKey.size()) == 0 &&
          CertNames(m_pCertBuf, m_certBufLen) == names) {
        return RNB_ENROL_PARSE_PKCS7;
      }
    }
  }
  return m_ulLastError;
}

int CGMUsbKeyCommonEx::OpenAndListContainers(unsigned int slot,
                                             std::vector<std::string>& names) {
  const CK_RV opened = m_p11.OpenSession(slot);
  if (opened != 0) return static_cast<int>(opened);
  unsigned long total = 0;
  std::memset(m_containerNames, 0, sizeof(m_containerNames));
  if (m_p11.EnumConFromToken(m_containerNames, sizeof(m_containerNames), total) != 0 ||
      total > sizeof(m_containerNames)) {
    (void)m_p11.CloseSession();
    return RNB_ENROL_KEY_GONE;
  }
  // Records of a 16-bit big-endian length and the name.
  for (unsigned long at = 0; at + 2 <= total;) {
    const unsigned int length = (m_containerNames[at] << 8) | m_containerNames[at + 1];
    if (at + 2 + length > total) break;
    names.emplace_back(reinterpret_cast<const char*>(m_containerNames + at + 2), length);
    at += 2 + length;
  }
  return 0;
}

int CGMUsbKeyCommonEx::X_WriteP7_ComparePub(const CRegCertDataList& list,
                                            std::string& containerName,
                                            unsigned char* keyPairId, unsigned char* keySpec,
                                            unsigned char* keyPairType,
                                            const std::vector<unsigned char>& publicKey) {
  m_ulLastError = 0;
  for (KRW::POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
    const _ST_REG_CERTDATA* entry = list.GetNext(pos);
    TraceDump("pub_in_cert:", publicKey.data(), publicKey.size());
    TraceDump("pub_in_key:", entry->pbPubKey, entry->dwPubKeyLen);
    if (entry->dwPubKeyLen == publicKey.size() && entry->pbPubKey != nullptr &&
        std::memcmp(entry->pbPubKey, publicKey.data(), publicKey.size()) == 0) {
      *keyPairId = entry->bKeyId;
      *keySpec = entry->bKeySpec;
      *keyPairType = entry->bKeyPairType;
      containerName = entry->pszContainer != nullptr ? entry->pszContainer : "";
      return 0;
    }
  }
  return RNB_ENROL_NO_CERT;
}
