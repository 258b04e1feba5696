// Deletion of containers: the containers whose certificates carry listed subject names, and the
// key pairs and certificates of certificates that share subject and issuer.
#include <cstring>
#include <string>
#include <vector>

#include "GMUsbKeyCommon.h"
#include "KavroOssl.h"
#include "KavroPaths.h"
#include "KavroToken.h"
#include "P11Inter.h"
#include "P11Token.h"

namespace {

// The bytes a DeletionList has for its length-prefixed name records.
constexpr unsigned int kNamesRoom = 4096;
constexpr unsigned int kIdRoom = 100;
// Room for the subject text GetCertNameStr writes in X_FindSingleCert.
constexpr unsigned int kSubjectRoom = 1024;
// Room for each subject and issuer text in X_DelCerts. A name that fails to parse leaves its
// zeroed buffer, giving an empty string.
constexpr unsigned int kNameTextRoom = 256;

// Only the pointer is stored, not the text. const_cast is needed because tag_H_DATA holds a
// non-const pointer, and the name must outlive the result.
tag_H_DATA NameData(const char* name, unsigned int length) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(name)), length};
}

// Whether the container has a public key of each key spec, then the deletion of step 4: the key
// pair and certificate of keySpec when both key pairs are there, else the whole container.
template <typename Access>
struct ContainerDeletion {
  Access& access;
  tag_H_DATA name;
  bool hasSpec2 = false;
  bool hasSpec1 = false;

  // Both probes run at construction, so HasKeyPair and Delete act on the container as it was then.
  // A GetPubKeyInfo result of 0 is taken as that key spec being present.
  ContainerDeletion(Access& a, const char* text, unsigned int length)
      : access(a), name(NameData(text, length)) {
    hasSpec2 = access.GetPubKeyInfo(&name, 2, nullptr, nullptr) == 0;
    hasSpec1 = access.GetPubKeyInfo(&name, 1, nullptr, nullptr) == 0;
  }
  bool HasKeyPair() const { return hasSpec1 || hasSpec2; }
  auto Delete(unsigned int keySpec) {
    // A single pair is removed only when keySpec is nonzero and both pairs exist. For example,
    // keySpec 1 with both present deletes pair 1 and then certificate 1. keySpec 1 with only spec
    // 1 present deletes the whole container.
    if (keySpec != 0 && hasSpec1 && hasSpec2) {
      auto rc = access.DeleteKeyPair(&name, static_cast<unsigned char>(keySpec), 1);
      // The certificate is deleted only after its key pair went. The first nonzero code is
      // returned.
      if (rc == 0) rc = access.DeleteCert(&name, static_cast<unsigned char>(keySpec));
      return rc;
    }
    return access.DeleteObject(&name, 0, 1);
  }
};

// A deletion list over buffers of its own.
struct DeletionList {
  // The list points into these three vectors, so it is valid only while this DeletionList lives.
  std::vector<unsigned char> names;
  std::vector<unsigned char> ids;
  std::vector<unsigned char> specs;
  _CSP_MULTI_CERTS_KEYID list{};
  DeletionList(unsigned int slot, unsigned int idRoom)
      : names(kNamesRoom, 0), ids(idRoom, 0), specs(idRoom, 0) {
    list.slot = slot;
    list.names = names.data();
    list.keyPairIds = ids.data();
    list.keySpecs = specs.data();
    list.namesRoom = kNamesRoom;
    list.idRoom = kIdRoom;
  }
};

}  // namespace

// Works in its own CP11Inter session. The Init and OpenSession results are ignored. Login is asked
// only when the container holds a key pair. Returns the login code or the deletion's code.
int DeleteContainer(unsigned int slot, const char* name, unsigned int nameLen,
                    unsigned int keySpec) {
  CP11Inter p11(0);
  (void)p11.Init(KavroPaths::kP11Library);
  (void)p11.OpenSession(slot);
  ContainerDeletion<CP11Inter> deletion(p11, name, nameLen);
  if (deletion.HasKeyPair()) {
    const int login = GMToken_RNB.X_Login(slot);
    if (login != 0) {
      (void)p11.CloseSession();
      return login;
    }
  }
  const CK_RV rc = deletion.Delete(keySpec);
  (void)p11.CloseSession();
  return static_cast<int>(rc);
}

// Appends one record to names: a length byte, then the name. For example, "ab" then "xyz" give 02
// a b 03 x y z with namesLen 7. The key-pair id and spec go at index *count. Nothing is written
// when a limit is hit.
bool CGMUsbKeyCommonEx::X_AddDelKeyInfo(_CSP_MULTI_CERTS_KEYID* list, unsigned int* count,
                                        const std::string& name, unsigned int keyPairId,
                                        unsigned int keySpec) {
  // The length byte limits names to 255 bytes.
  if (name.size() > 255 || *count >= list->idRoom ||
      list->namesLen + 1 + name.size() > list->namesRoom) {
    return false;
  }
  list->names[list->namesLen] = static_cast<unsigned char>(name.size());
  std::memcpy(list->names + list->namesLen + 1, name.data(), name.size());
  list->namesLen += static_cast<unsigned int>(name.size()) + 1;
  list->keyPairIds[*count] = static_cast<unsigned char>(keyPairId);
  list->keySpecs[*count] = static_cast<unsigned char>(keySpec);
  ++*count;
  return true;
}

// Reads the certificate subject and normalises ", " to ",". It then marks the first not-yet-found
// listed name equal to it, adding the container to the list. Always returns 0, and an unreadable
// or empty certificate matches nothing.
int CGMUsbKeyCommonEx::X_FindSingleCert(_CSP_MULTI_CERTS_KEYID* list,
                                        const std::vector<std::string>& names,
                                        std::vector<bool>& found, unsigned char keySpec,
                                        const std::string& name, unsigned int keyPairId,
                                        const unsigned char* cert, unsigned int certLen,
                                        unsigned int* count) {
  if (certLen == 0) return 0;
  char text[kSubjectRoom] = {};
  int textLen = sizeof(text);
  if (GetCertNameStr(2, cert, static_cast<int>(certLen), text, &textLen) != 0) return 0;
  KRW::CString subject(text);
  stringReplace(subject, ", ", ",");
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Found names are skipped, so a name listed twice needs two certificates with that subject to
    // be matched twice.
    if (found[i] || names[i] != subject.GetString()) continue;
    if (X_AddDelKeyInfo(list, count, name, keyPairId, keySpec)) found[i] = true;
    // Only the first equal name is tried. If the list is full, that name stays unmatched.
    break;
  }
  return 0;
}

// Visits both key specs of every container on the slot and matches each certificate against names.
// found records which names matched. Returns a listing or state error as converted codes, else 0.
int CGMUsbKeyCommonEx::X_FindDelCerts(_CSP_MULTI_CERTS_KEYID* list, unsigned int slot,
                                      const std::vector<std::string>& names,
                                      std::vector<bool>& found) {
  std::vector<std::string> containers;
  m_ulLastError = OpenAndListContainers(slot, containers);
  if (m_ulLastError != 0) return m_ulLastError;
  unsigned int count = 0;
  for (std::string& name : containers) {
    for (unsigned char spec : {1, 2}) {
      unsigned int keyPairId = 0, algorithm = 0, keyPairType = 0;
      // The lengths are reset before each call because GetContainerState is given them by pointer,
      // and the shared buffers are reused for every container and spec.
      m_pubKeyLen = kEnrolPubKeySize;
      m_certBufLen = kEnrolCertBufSize;
      const CK_RV state = m_p11.GetContainerState(&name[0], spec, &keyPairId, &algorithm,
                                                  &keyPairType, m_pubKey, &m_pubKeyLen,
                                                  m_pCertBuf, &m_certBufLen);
      // A key that could not be read answers its own failure, not names never found (-106).
      if (state != 0 && !CP11Inter::NoStateOfSpec(state)) {
        // Codes that X_ErrorConvert does not list come back as RNB_ENROL_OTHER.
        m_ulLastError = X_ErrorConvert(static_cast<unsigned int>(state));
        return m_ulLastError;
      }
      if (state == 0) {
        (void)X_FindSingleCert(list, names, found, spec, name, keyPairId, m_pCertBuf,
                               m_certBufLen, &count);
      }
    }
  }
  return 0;
}

// Uses the member m_p11 session. m_devConfig is read so the PIN dialog can show the tries left.
// The PIN is asked only when a key pair exists. The first nonzero code is returned unchanged.
int CGMUsbKeyCommonEx::X_DelKey_NoCert(unsigned int reserved, unsigned int slot,
                                       const char* name, unsigned int nameLen,
                                       unsigned int keySpec) {
  const CK_RV opened = m_p11.OpenSession(slot);
  if (opened != 0) return static_cast<int>(opened);
  const CK_RV read = m_p11.GetDeviceInfo(slot, &m_devConfig);
  if (read != 0) return static_cast<int>(read);
  ContainerDeletion<Kavro::CKavroP11> deletion(m_p11, name, nameLen);
  if (deletion.HasKeyPair()) {
    const int pin = X_InputPasswd(reserved, slot, &m_devConfig);
    if (pin != 0) return pin;
  }
  return deletion.Delete(keySpec);
}

// One PIN entry covers the whole list. It then walks the name records in step with keySpecs, by
// index. The second parameter is unused, and an empty list returns 0 before the key is touched.
int CGMUsbKeyCommonEx::X_DelAllKey_NoCert(_CSP_MULTI_CERTS_KEYID* list, unsigned int) {
  if (list->namesLen == 0) return 0;
  const CK_RV opened = m_p11.OpenSession(list->slot);
  if (opened != 0) return static_cast<int>(opened);
  const CK_RV read = m_p11.GetDeviceInfo(list->slot, &m_devConfig);
  if (read != 0) return static_cast<int>(read);
  const int pin = X_InputPasswd(0, list->slot, &m_devConfig);
  if (pin != 0) return pin;
  // Each private key object takes its key pair off the key as it goes (the key may ask for its
  // button): deleting the key pairs beforehand would leave their objects, which then fail to go.
  unsigned int index = 0;
  for (unsigned int at = 0; at < list->namesLen && index < list->idRoom; ++index) {
    const unsigned int length = list->names[at];
    // A record whose length would run past namesLen ends the walk without error.
    if (at + 1 + length > list->namesLen) break;
    ContainerDeletion<Kavro::CKavroP11> deletion(
        m_p11, reinterpret_cast<const char*>(list->names + at + 1), length);
    const int rc = deletion.Delete(list->keySpecs[index]);
    // The first failure stops the walk, so containers after it stay on the key.
    if (rc != 0) return X_ErrorConvert(static_cast<unsigned int>(rc));
    at += 1 + length;
  }
  return 0;
}

// A failed parse sets that length to 0. The buffer keeps what it held, which X_DelCerts has
// zeroed.
void CGMUsbKeyCommonEx::X_GetCertSubjectAndIssuer(const unsigned char* cert, unsigned int certLen,
                                                  char* subject, unsigned int* subjectLen,
                                                  char* issuer, unsigned int* issuerLen) {
  if (Ossl_ParseCertDN(cert, certLen, subject, subjectLen) != 0) *subjectLen = 0;
  if (Ossl_ParseCertIssure(cert, certLen, issuer, issuerLen) != 0) *issuerLen = 0;
}

// For cert1, and cert2 when length2 is nonzero, finds the listed entries with the same subject and
// issuer and deletes their keys. Mode 1 collects all of them for one batch under one PIN. Any
// other mode deletes each at once through X_DelKey_NoCert, stopping at the first error.
int CGMUsbKeyCommonEx::X_DelCerts(unsigned int slot, unsigned int mode, CDelCertsList& certs,
                                  const unsigned char* cert1, unsigned int length1,
                                  const unsigned char* cert2, unsigned int length2) {
  m_ulLastError = 0;
  // The vectors get kIdRoom+4 entries.
  DeletionList deletion(slot, kIdRoom + 4);
  unsigned int count = 0;
  auto same = [](const _st_delcerts* entry, const unsigned char* cert, unsigned int length) {
    return length != 0 && entry->certLen == length &&
           std::memcmp(entry->cert, cert, length) == 0;
  };
  auto names = [](const unsigned char* cert, unsigned int length, std::string& subject,
                  std::string& issuer) {
    char s[kNameTextRoom] = {}, i[kNameTextRoom] = {};
    unsigned int sl = sizeof(s), il = sizeof(i);
    X_GetCertSubjectAndIssuer(cert, length, s, &sl, i, &il);
    subject = s;
    issuer = i;
  };
  const struct {
    const unsigned char* cert;
    unsigned int length;
  } targets[] = {{cert1, length1}, {cert2, length2}};
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 && length2 == 0) break;
    std::string subject, issuer;
    names(targets[pass].cert, targets[pass].length, subject, issuer);
    for (KRW::POSITION pos = certs.GetHeadPosition(); pos != nullptr;) {
      const _st_delcerts* entry = certs.GetNext(pos);
      // Entries byte-equal to cert1 are skipped in both passes, and those equal to cert2 in the
      // second. The target certificates themselves are therefore kept.
      if (same(entry, cert1, length1) || (pass == 1 && same(entry, cert2, length2))) continue;
      // A certLen beyond the cert array is read as empty, so names never reads past the array.
      const unsigned int entryLen =
          entry->certLen <= sizeof(entry->cert) ? entry->certLen : 0u;
      std::string entrySubject, entryIssuer;
      names(entry->cert, entryLen, entrySubject, entryIssuer);
      if (entrySubject != subject || entryIssuer != issuer) continue;
      // strnlen bounds the name to its array when there is no terminator in it.
      const std::string container(entry->containerName,
                                  strnlen(entry->containerName, sizeof(entry->containerName)));
      if (mode == 1) {
        (void)X_AddDelKeyInfo(&deletion.list, &count, container, entry->keyPairId,
                              entry->keySpec);
      } else {
        m_ulLastError = X_DelKey_NoCert(0, slot, container.c_str(),
                                        static_cast<unsigned int>(container.size()),
                                        entry->keySpec);
        if (m_ulLastError != 0) return m_ulLastError;
      }
    }
  }
  // ids starts zeroed, so a nonzero first id is taken as at least one entry having been collected.
  if (mode == 1 && deletion.ids[0] != 0) {
    m_ulLastError = X_DelAllKey_NoCert(&deletion.list, sizeof(deletion.list));
  }
  return m_ulLastError;
}
