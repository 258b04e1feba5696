// The PKCS#11 loader and the access object's frame, searches and operations.
#include "P11Inter.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "BankLog.h"
#include "P11InterTools.h"
#include "unix/krwunix.sync.h"

#if defined(__clang__)
#define RNB_CONSTINIT __attribute__((require_constant_initialization))
#else
#define RNB_CONSTINIT __constinit
#endif

RNB_CONSTINIT CInsideP11Load s_p11Load;

namespace {

using namespace p11inter;

// The flags of the plug-in's sessions: read-write, serial, shared (CKF_KAVRO_SHARED_SESSION) and
// bit 31, which the library keeps and does not examine.
constexpr CK_FLAGS kSessionFlags = 0x80000000ul | CKF_KAVRO_SHARED_SESSION | CKF_SERIAL_SESSION |
                                   CKF_RW_SESSION;
// Value of a container object: "kavro-names" and its terminating zero.
constexpr unsigned char kContainerMarker[] = "kavro-names";
static_assert(sizeof(kContainerMarker) == 12, "marker with its zero");

// Handles a search takes in.
constexpr CK_ULONG kManyObjects = 100;
constexpr CK_ULONG kOnePair = 2;
constexpr CK_ULONG kDeletion = 10;
// Local value rooms; a certificate's length is told in 16 bits.
constexpr CK_ULONG kCertMax = 0xFFFF;
constexpr CK_ULONG kNameRoom = 255;  // a name record's length is one byte
constexpr CK_ULONG kEnumNameRoom = 128;
constexpr std::size_t kEnumNamesMax = 50;
constexpr CK_ULONG kPublicValueRoom = 512;

// Key types and algorithms of a key pair.
constexpr unsigned int kAlgorithmRsa = 1, kAlgorithmSm2 = 2;
constexpr unsigned int kKeyPairTypeDefault = 3;

// The shared sessions' lock of this build, for a library that has none of its own.
std::recursive_mutex& OwnSessionMutex() noexcept {
  static std::recursive_mutex mutex;
  return mutex;
}

// It may be held for as long as a PIN entry takes, so a fork does not wait for it: a forked
// child, whose one thread is not the owner the lock remembers, starts with a fresh one.
void FreshSessionLockInChild() noexcept {
  KRW::FreshMutex(OwnSessionMutex().native_handle(), PTHREAD_MUTEX_RECURSIVE);
}
// Registered as the library loads, never at a first use.
[[maybe_unused]] const int g_forkHandler = pthread_atfork(nullptr, nullptr, FreshSessionLockInChild);

}  // namespace

// ---- Loader ----------------------------------------------------------------------------------

CInsideP11Load::~CInsideP11Load() { Free(1); }

CK_FUNCTION_LIST_PTR CInsideP11Load::Init(const char* path) {
  if (m_pFuncList != nullptr) return m_pFuncList;
  m_hModule = ::dlopen(path, RTLD_LAZY);
  if (m_hModule == nullptr) {
    LogTRACE("CInsideP11Load: Init, dlopen is NULL, lpszP11Dll %s", path != nullptr ? path : "");
    return nullptr;
  }
  LogTRACE("CInsideP11Load: Init, dlopen is OK");
  // The library stays open when the symbol is missing; the next Init opens it again (the loader
  // counts the opens, so the handle is released with the last dlclose).
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(m_hModule, "C_GetFunctionList"));
  if (getList == nullptr) {
    LogTRACE("CInsideP11Load: Init, dlsym is NULL");
    return nullptr;
  }
  LogTRACE("CInsideP11Load: Init, dlsym is OK");
  (void)getList(&m_pFuncList);
  // The library counts nested initialisations; its answer is not examined.
  if (m_pFuncList != nullptr) (void)m_pFuncList->C_Initialize(nullptr);
  // Its lock of the shared sessions, which every build of the plug-in in the process then takes.
  auto lock = reinterpret_cast<SessionLockFn>(::dlsym(m_hModule, "P11_LockSharedSession"));
  auto unlock = reinterpret_cast<SessionLockFn>(::dlsym(m_hModule, "P11_UnlockSharedSession"));
  if (lock != nullptr && unlock != nullptr) {
    m_lockShared = lock;
    m_unlockShared = unlock;
  }
  return m_pFuncList;
}

void CInsideP11Load::Free(signed char keepInitialised) {
  if (m_pFuncList != nullptr && keepInitialised == 0) (void)m_pFuncList->C_Finalize(nullptr);
  m_pFuncList = nullptr;
  m_lockShared = nullptr;
  m_unlockShared = nullptr;
  if (m_hModule != nullptr) {
    (void)::dlclose(m_hModule);
    m_hModule = nullptr;
  }
  LogTRACE("CInsideP11Load: Free, dlclose is OK");
}

// ---- Access object: frame --------------------------------------------------------------------

CP11Inter::SessionGuard::SessionGuard() noexcept : m_unlock(s_p11Load.SessionUnlock()) {
  const CInsideP11Load::SessionLockFn lock = s_p11Load.SessionLock();
  if (lock != nullptr && m_unlock != nullptr) {
    lock();
  } else {
    m_unlock = nullptr;
    (void)pthread_mutex_lock(OwnSessionMutex().native_handle());
  }
}

CP11Inter::SessionGuard::~SessionGuard() {
  if (m_unlock != nullptr)
    m_unlock();
  else
    (void)pthread_mutex_unlock(OwnSessionMutex().native_handle());
}

CP11Inter::CP11Inter(unsigned int slot) : m_pFuncList(nullptr), m_hSession(0) {
  if (slot == 0) return;
  m_pFuncList = s_p11Load.GetFuncList();
  if (m_pFuncList != nullptr)
    (void)m_pFuncList->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &m_hSession);
}

void CP11Inter::DropCachedObjects(unsigned int slot, std::uint32_t kinds) {
  const SessionGuard guard;
  (void)P11_TOKEN_CleanCache(slot, kinds);
}

CK_RV CP11Inter::Init(const char* path) {
  m_pFuncList = s_p11Load.Init(path);
  return m_pFuncList != nullptr ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CP11Inter::OpenSession(unsigned int slot) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  return m_pFuncList->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &m_hSession);
}

CK_RV CP11Inter::CloseSession() {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  return m_pFuncList->C_CloseSession(m_hSession);
}

CK_RV CP11Inter::Find(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handles,
                      CK_ULONG max, CK_ULONG* found, bool* gatherFailed) {
  *found = 0;
  if (gatherFailed != nullptr) *gatherFailed = false;
  CK_RV rv = m_pFuncList->C_FindObjectsInit(m_hSession, tmpl, count);
  if (rv != CKR_OK) return rv;
  rv = m_pFuncList->C_FindObjects(m_hSession, handles, max, found);
  // The library keeps one search per process: it is always ended, also after a failed step.
  (void)m_pFuncList->C_FindObjectsFinal(m_hSession);
  if (rv != CKR_OK) {
    *found = 0;
    if (gatherFailed != nullptr) *gatherFailed = true;
  }
  return rv;
}

// ---- Access object: reading ------------------------------------------------------------------

CK_RV CP11Inter::GetKavroCerts(std::vector<unsigned char>& names,
                               std::vector<unsigned char>& certs) {
  names.clear();
  certs.clear();
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  const SessionGuard guard;
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof(cls))};
  CK_OBJECT_HANDLE handles[kManyObjects];
  CK_ULONG found = 0;
  CK_RV rv = Find(tmpl, 1, handles, kManyObjects, &found);
  if (rv != CKR_OK) return rv;

  std::vector<unsigned char> nameList, certList;
  for (CK_ULONG i = 0; i < found; ++i) {
    // The certificate at its own length: first its length, then the values. One longer than its
    // record's 16-bit length can tell does not fit.
    CK_ATTRIBUTE size = Attr(CKA_VALUE, nullptr, 0);
    rv = m_pFuncList->C_GetAttributeValue(m_hSession, handles[i], &size, 1);
    if (rv != CKR_OK) return rv;
    if (size.ulValueLen > kCertMax) return CKR_BUFFER_TOO_SMALL;
    std::vector<unsigned char> value(size.ulValueLen);
    unsigned char keySpec = 0;
    unsigned char name[kNameRoom];
    CK_ATTRIBUTE read[] = {Attr(CKA_VALUE, value.data(), value.size()),
                           Attr(CKA_KAVRO_KEY_SPEC, &keySpec, 1),
                           Attr(CKA_KAVRO_CONTAINER, name, sizeof(name))};
    rv = m_pFuncList->C_GetAttributeValue(m_hSession, handles[i], read, 3);
    if (rv != CKR_OK) return rv;
    if (!ReadFits(read[0], value.size()) || !ReadFits(read[2], sizeof(name)))
      return CKR_GENERAL_ERROR;
    nameList.push_back(keySpec);
    nameList.push_back(static_cast<unsigned char>(read[2].ulValueLen));
    nameList.insert(nameList.end(), name, name + read[2].ulValueLen);
    PutBe16(certList, read[0].ulValueLen);
    certList.insert(certList.end(), value.begin(), value.begin() + read[0].ulValueLen);
  }
  names.swap(nameList);
  certs.swap(certList);
  return CKR_OK;
}

CK_RV CP11Inter::GetKavroCerts(tag_H_DATA* names, tag_H_DATA* certs) {
  std::vector<unsigned char> nameList, certList;
  const CK_RV rv = GetKavroCerts(nameList, certList);
  if (rv != CKR_OK) return rv;
  if (!FitsRoom(names, nameList.size()) || !FitsRoom(certs, certList.size())) {
    if (names != nullptr) names->dwLen = static_cast<std::uint32_t>(nameList.size());
    if (certs != nullptr) certs->dwLen = static_cast<std::uint32_t>(certList.size());
    return CKR_BUFFER_TOO_SMALL;
  }
  HandOut(names, nameList);
  HandOut(certs, certList);
  return CKR_OK;
}

CK_RV CP11Inter::GetContainerState(tag_H_DATA* name, unsigned char keySpec,
                                   unsigned int* keyPairId, unsigned int* algorithm,
                                   unsigned int* keyPairType, tag_H_DATA* publicKey,
                                   tag_H_DATA* certificate) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  const SessionGuard guard;
  CK_OBJECT_HANDLE key = 0;
  CK_RV rv = FindOne(CKO_PUBLIC_KEY, name, keySpec, &key);
  if (rv != CKR_OK) return rv;

  CK_ULONG keyType = 0;
  CK_ATTRIBUTE typeAttr = Attr(CKA_KEY_TYPE, &keyType, sizeof(keyType));
  if (m_pFuncList->C_GetAttributeValue(m_hSession, key, &typeAttr, 1) != CKR_OK) keyType = 0;
  const bool sm2 = keyType == CKK_EC;
  if (algorithm != nullptr) *algorithm = sm2 ? kAlgorithmSm2 : kAlgorithmRsa;

  if (keyPairType != nullptr) {
    CK_ULONG pairType = 0;
    CK_ATTRIBUTE pairTypeAttr = Attr(CKA_KAVRO_KEYPAIR_TYPE, &pairType, sizeof(pairType));
    *keyPairType = m_pFuncList->C_GetAttributeValue(m_hSession, key, &pairTypeAttr, 1) == CKR_OK
                       ? static_cast<unsigned int>(pairType)
                       : kKeyPairTypeDefault;
  }
  if (keyPairId != nullptr) {
    // The slot byte goes into the first byte of the caller's word; the caller clears the rest.
    CK_ATTRIBUTE idAttr = Attr(CKA_KAVRO_KEYPAIR_ID, keyPairId, 1);
    (void)m_pFuncList->C_GetAttributeValue(m_hSession, key, &idAttr, 1);
  }

  if (publicKey != nullptr && publicKey->pbData != nullptr) {
    const std::uint32_t room = publicKey->dwLen;
    publicKey->dwLen = 0;
    unsigned char value[kPublicValueRoom];
    CK_ATTRIBUTE valueAttr = Attr(sm2 ? CKA_EC_POINT : CKA_MODULUS, value, sizeof(value));
    rv = m_pFuncList->C_GetAttributeValue(m_hSession, key, &valueAttr, 1);
    if (rv != CKR_OK) return rv;
    if (!ReadFits(valueAttr, sizeof(value))) return CKR_GENERAL_ERROR;
    // An SM2 point loses its format byte, and the OCTET STRING head (04 41) when it comes in
    // one: X and Y remain.
    const unsigned char* from = value;
    CK_ULONG length = valueAttr.ulValueLen;
    if (sm2 && length == 67 && value[0] == 0x04 && value[1] == 0x41 && value[2] == 0x04) {
      from += 3;
      length -= 3;
    } else if (sm2 && length > 0) {
      ++from;
      --length;
    }
    if (length > room) {
      publicKey->dwLen = static_cast<std::uint32_t>(length);
      return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(publicKey->pbData, from, length);
    publicKey->dwLen = static_cast<std::uint32_t>(length);
  }

  if (certificate != nullptr && certificate->pbData != nullptr) {
    const std::uint32_t room = certificate->dwLen;
    certificate->dwLen = 0;
    CK_OBJECT_CLASS certCls = CKO_CERTIFICATE;
    CK_ATTRIBUTE certTmpl[] = {Attr(CKA_CLASS, &certCls, sizeof(certCls)),
                               Attr(CKA_KAVRO_KEY_SPEC, &keySpec, 1), NameAttr(name)};
    CK_OBJECT_HANDLE handles[kOnePair];
    CK_ULONG found = 0;
    // A search that fails is not a pair without certificate: taken for one, it would let a
    // certificate be written a second time, or a signature go without its certificate.
    rv = Find(certTmpl, 3, handles, kOnePair, &found);
    if (rv != CKR_OK) return rv;
    if (found == 0) return CKR_OK;
    CK_ATTRIBUTE der = Attr(CKA_VALUE, certificate->pbData, room);
    rv = m_pFuncList->C_GetAttributeValue(m_hSession, handles[0], &der, 1);
    if (rv == CKR_BUFFER_TOO_SMALL) {
      certificate->dwLen = static_cast<std::uint32_t>(der.ulValueLen);
      return rv;
    }
    if (rv != CKR_OK) return rv;
    if (!ReadFits(der, room)) return CKR_GENERAL_ERROR;
    certificate->dwLen = static_cast<std::uint32_t>(der.ulValueLen);
  }
  return CKR_OK;
}

CK_RV CP11Inter::EnumNames(tag_H_DATA* out) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  const SessionGuard guard;
  std::vector<unsigned char> list;
  const CK_RV rv = ListNames(&list, nullptr);
  if (rv != CKR_OK) return rv;
  if (!FitsRoom(out, list.size())) {
    out->dwLen = static_cast<std::uint32_t>(list.size());
    return CKR_BUFFER_TOO_SMALL;
  }
  HandOut(out, list);
  return CKR_OK;
}

CK_RV CP11Inter::ListNames(std::vector<unsigned char>* list, bool* gatherFailed) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  unsigned char marker[sizeof(kContainerMarker)];
  std::memcpy(marker, kContainerMarker, sizeof(marker));
  CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof(cls)),
                         Attr(CKA_VALUE, marker, sizeof(marker))};
  CK_OBJECT_HANDLE handles[kManyObjects];
  CK_ULONG found = 0;
  const CK_RV rv = Find(tmpl, 2, handles, kManyObjects, &found, gatherFailed);
  if (rv != CKR_OK) return rv;

  unsigned char names[kEnumNamesMax][kEnumNameRoom];
  CK_ULONG lengths[kEnumNamesMax];
  std::size_t collected = 0;
  for (CK_ULONG i = 0; i < found && collected < kEnumNamesMax; ++i) {
    CK_ATTRIBUTE read = Attr(CKA_KAVRO_CONTAINER, names[collected], kEnumNameRoom);
    if (m_pFuncList->C_GetAttributeValue(m_hSession, handles[i], &read, 1) != CKR_OK ||
        !ReadFits(read, kEnumNameRoom))
      continue;
    bool seen = false;
    for (std::size_t j = 0; j < collected && !seen; ++j)
      seen = lengths[j] == read.ulValueLen &&
             std::memcmp(names[j], names[collected], read.ulValueLen) == 0;
    if (seen) continue;
    lengths[collected++] = read.ulValueLen;
  }
  list->clear();
  for (std::size_t j = 0; j < collected; ++j) {
    PutBe16(*list, lengths[j]);
    list->insert(list->end(), names[j], names[j] + lengths[j]);
  }
  return CKR_OK;
}

CK_RV CP11Inter::GetPubKeyInfo(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* modulus,
                               tag_H_DATA* exponent) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  const SessionGuard guard;
  CK_OBJECT_HANDLE key = 0;
  CK_RV rv = FindOne(CKO_PUBLIC_KEY, name, keySpec, &key);
  if (rv != CKR_OK) return rv;
  if (modulus == nullptr && exponent == nullptr) return CKR_OK;
  CK_ATTRIBUTE read[] = {RecordAttr(CKA_MODULUS, modulus),
                         RecordAttr(CKA_PUBLIC_EXPONENT, exponent)};
  rv = m_pFuncList->C_GetAttributeValue(m_hSession, key, read, 2);
  if (rv != CKR_OK) return rv;
  if (!FitsRoom(modulus, read[0].ulValueLen) || !FitsRoom(exponent, read[1].ulValueLen))
    return CKR_GENERAL_ERROR;
  if (modulus != nullptr) modulus->dwLen = static_cast<std::uint32_t>(read[0].ulValueLen);
  if (exponent != nullptr) exponent->dwLen = static_cast<std::uint32_t>(read[1].ulValueLen);
  return CKR_OK;
}

CK_RV CP11Inter::GetDeviceInfo(unsigned int slot, _S_DEV_CONFIG* config) {
  if (config == nullptr) return CKR_OK;
  return P11_TOKEN_GetTokenInfo(slot, nullptr, config);
}

// ---- Access object: deletion -----------------------------------------------------------------

CK_RV CP11Inter::DeleteObject(tag_H_DATA* name, unsigned char keySpec,
                              unsigned char wholeContainer) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  const SessionGuard guard;
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE part[] = {Attr(CKA_CLASS, &cls, sizeof(cls)), Attr(CKA_KAVRO_KEY_SPEC, &keySpec, 1),
                         NameAttr(name)};
  CK_ATTRIBUTE whole[] = {NameAttr(name)};
  CK_OBJECT_HANDLE handles[kDeletion];
  CK_ULONG found = 0;
  CK_RV rv = wholeContainer != 0 ? Find(whole, 1, handles, kDeletion, &found)
                                 : Find(part, 3, handles, kDeletion, &found);
  if (rv != CKR_OK) return rv;
  if (found == 0) return CKR_DATA_INVALID;

  // Private keys first: a failure there leaves everything else in place.
  bool done[kDeletion] = {};
  for (CK_ULONG i = 0; i < found; ++i) {
    CK_OBJECT_CLASS objectClass = 0;
    CK_ATTRIBUTE read = Attr(CKA_CLASS, &objectClass, sizeof(objectClass));
    if (m_pFuncList->C_GetAttributeValue(m_hSession, handles[i], &read, 1) != CKR_OK ||
        objectClass != CKO_PRIVATE_KEY)
      continue;
    rv = m_pFuncList->C_DestroyObject(m_hSession, handles[i]);
    if (rv != CKR_OK) return rv;
    done[i] = true;
  }
  CK_RV first = CKR_OK;
  for (CK_ULONG i = 0; i < found; ++i) {
    if (done[i]) continue;
    rv = m_pFuncList->C_DestroyObject(m_hSession, handles[i]);
    if (rv != CKR_OK && first == CKR_OK) first = rv;
  }
  return first;
}

CK_RV CP11Inter::DestroyAll(CK_OBJECT_CLASS cls, tag_H_DATA* name, unsigned char keySpec) {
  CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof(cls)), Attr(CKA_KAVRO_KEY_SPEC, &keySpec, 1),
                         NameAttr(name)};
  CK_OBJECT_HANDLE handles[kDeletion];
  CK_ULONG found = 0;
  const CK_RV rv = Find(tmpl, 3, handles, kDeletion, &found);
  if (rv != CKR_OK) return rv;
  for (CK_ULONG i = 0; i < found; ++i) (void)m_pFuncList->C_DestroyObject(m_hSession, handles[i]);
  return CKR_OK;
}

CK_RV CP11Inter::DeleteKeyPair(tag_H_DATA* name, unsigned char keySpec,
                               unsigned char withPrivate) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  const SessionGuard guard;
  const CK_RV rv = DestroyAll(CKO_PUBLIC_KEY, name, keySpec);
  if (rv != CKR_OK || withPrivate == 0) return rv;
  return DestroyAll(CKO_PRIVATE_KEY, name, keySpec);
}

CK_RV CP11Inter::DeleteCert(tag_H_DATA* name, unsigned char keySpec) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  const SessionGuard guard;
  return DestroyAll(CKO_CERTIFICATE, name, keySpec);
}
