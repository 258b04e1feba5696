// Encryption and decryption. A session runs one cipher operation in its cipher record, in one of
// two engines chosen by the key: keys of the library's own list (made by C_CreateObject or
// C_GenerateKey) in the direct token layer's engine, which encrypts and decrypts; keys of the
// object API in its engine, which encrypts only (its decryption answers
// CKR_FUNCTION_NOT_SUPPORTED). A single-part call is an update and a final step; its size, and the
// room the caller gives, cover both before anything runs, so a short buffer changes nothing.
#include <openssl/crypto.h>

#include <cstring>

#include "KeyOfSlot.h"
#include "P11Entry.h"
#include "P11Functions.h"
#include "P11Mechanisms.h"
#include "SessionTable.h"
#include "TokenLayer.h"

using P11::CFunctionTrace;
using P11::EntryCall;

namespace {

using Record = Kavro::CK_DEVALG_DATA;

constexpr CK_MECHANISM_TYPE kSm2Cipher = 0x1041;

// The mechanisms whose operations run in parts.
bool MultiPart(CK_MECHANISM_TYPE m) noexcept {
  switch (m) {
    case CKM_RC2_ECB: case CKM_RC2_CBC: case CKM_RC4: case CKM_DES_ECB: case CKM_DES_CBC:
    case CKM_DES_CBC_PAD: case CKM_DES3_ECB: case CKM_DES3_CBC: case CKM_DES3_CBC_PAD:
    case CKM_KAVRO_KEY16_CBC: case CKM_KAVRO_KEY16_ECB: case CKM_KAVRO_KEY16_CBC_PAD:
    case CKM_KAVRO_KEY16_ECB_PAD: case CKM_KAVRO_KEY32_CBC: case CKM_KAVRO_KEY32_ECB:
    case CKM_KAVRO_KEY32_CBC_PAD: case CKM_KAVRO_KEY32_ECB_PAD:
      return true;
    default:
      return false;
  }
}

bool SinglePart(CK_MECHANISM_TYPE m) noexcept {
  return MultiPart(m) || m == CKM_RSA_PKCS || m == kSm2Cipher;
}

// RSA runs in one go only: the update and final functions refuse it.
bool RsaOnly(CK_MECHANISM_TYPE m) noexcept { return m == CKM_RSA_PKCS || m == CKM_RSA_X_509; }

// An operation of the function's direction is running (an encryption answers no decryption
// step and the reverse).
bool Running(const Record& r, bool encrypt) noexcept {
  return r.ulInitialized == 1 && r.ulFinished == 0 && r.bDirection == (encrypt ? 1 : 2);
}

// An object-API code: the Cryptoki codes its engine returns as they are, the others mapped.
CK_RV ObjectApi(std::uint32_t code) noexcept {
  return code < 0x80000000u ? static_cast<CK_RV>(code) : P11::Map(code);
}

// A result of the library's engine: a code of the key it hands back as given is mapped.
CK_RV Library(CK_RV rv) noexcept {
  return rv >= 0xE0000000u && rv != 0xE0110007u ? P11::Map(static_cast<std::uint32_t>(rv)) : rv;
}

// The steps of the engine holding a session's operation.
class CCipherSteps {
 public:
  CCipherSteps(bool library, bool encrypt) noexcept : m_library(library), m_encrypt(encrypt) {}

  CK_RV Init(Record* r, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) const {
    if (m_library) return Library(m_encrypt ? TOKEN_EncryptInit(r, m, key) : TOKEN_DecryptInit(r, m, key));
    return ObjectApi(m_encrypt ? P11_TOKEN_EncryptInit(r, m, key)
                               : P11_TOKEN_DecryptInit(r, m, key));
  }
  CK_RV Update(Record* r, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG* outLen) const {
    if (m_library)
      return Library(m_encrypt ? TOKEN_EncryptUpdate(r, in, inLen, out, outLen)
                               : TOKEN_DecryptUpdate(r, in, inLen, out, outLen));
    std::uint64_t n = outLen != nullptr ? *outLen : 0;
    std::uint64_t* pn = outLen != nullptr ? &n : nullptr;
    const CK_RV rv = ObjectApi(m_encrypt ? P11_TOKEN_EncryptUpdate(r, in, inLen, out, pn)
                                         : P11_TOKEN_DecryptUpdate(r, in, inLen, out, pn));
    if (outLen != nullptr && rv == CKR_OK) *outLen = n;
    return rv;
  }
  CK_RV Final(Record* r, CK_BYTE_PTR out, CK_ULONG* outLen) const {
    if (m_library)
      return Library(m_encrypt ? TOKEN_EncrypFinal(r, out, outLen) : TOKEN_DecrypFinal(r, out, outLen));
    std::uint64_t n = outLen != nullptr ? *outLen : 0;
    std::uint64_t* pn = outLen != nullptr ? &n : nullptr;
    const CK_RV rv = ObjectApi(m_encrypt ? P11_TOKEN_EncryptFinal(r, out, pn)
                                         : P11_TOKEN_DecryptFinal(r, out, pn));
    if (outLen != nullptr && rv == CKR_OK) *outLen = n;
    return rv;
  }
  // What an update of inLen bytes and the final after it give together, asked of the engine
  // without a change to the operation: the update's size, then the final's on a copy of the
  // record holding what the update would leave pending.
  CK_RV Size(Record* r, CK_BYTE_PTR in, CK_ULONG inLen, CK_ULONG* size) const {
    CK_ULONG update = 0;
    CK_RV rv = Update(r, in, inLen, nullptr, &update);
    if (rv != CKR_OK) return rv;
    Record after;
    std::memcpy(&after, r, sizeof(after));
    const CK_ULONG total = r->ulPendingLen + inLen;
    after.ulPendingLen = total > update ? total - update : 0;
    CK_ULONG last = 0;
    rv = Final(&after, nullptr, &last);
    OPENSSL_cleanse(&after, sizeof(after));
    *size = update + last;
    return rv;
  }

 private:
  bool m_library;
  bool m_encrypt;
};

// A session's cipher operation taken out of the session for a step: the engine's work may wait
// for the key, so it runs without the library lock, on the session's record moved here.
struct CipherWork {
  Record record;
  bool library;  // the operation runs in the library's engine
  CK_SLOT_ID slot;
  CK_STATE state;
  CK_FLAGS flags;
  // Its key is a private object, and the slot's private epoch it began in; the epoch now.
  bool privateKey;
  std::uint64_t keyEpoch;
  std::uint64_t epoch;
};

CCipherSteps Steps(const CipherWork& w, bool encrypt) noexcept {
  return CCipherSteps(w.library, encrypt);
}

// Runs body(work) on the session's cipher operation: taken out of the session under the library
// lock (the session's record is left empty meanwhile, so that a close frees nothing the step
// uses), worked on without it, and put back, unless the session is gone or started another
// operation meanwhile (then it is ended here). A step (not a start) that a logout overtook while
// it ran with a private key (its key taken away, or refused by the key) answers that the user is
// no longer logged in (P11::HS_TellLogout).
template <typename F>
CK_RV OnCipher(CK_SESSION_HANDLE h, F&& body, bool step = true) {
  if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CipherWork work;
  // The step's key work reaches the session's key only (KeyOfSlot.h).
  P11::CKeyBinding binding;
  {
    std::lock_guard<std::recursive_mutex> lock(P11::LibraryMutex());
    P11::CK_SESSION_OBJECT* s = nullptr;
    if (const CK_RV checked = P11::CheckedSession(h, binding, &s); checked != CKR_OK)
      return checked;
    std::memcpy(&work.record, &s->data.cipher, sizeof(Record));
    std::memset(&s->data.cipher, 0, sizeof(Record));
    work.library = s->libraryCipher;
    work.slot = s->slotID;
    work.state = s->state;
    work.flags = s->flags;
    work.privateKey = s->cipherPrivate;
    work.keyEpoch = s->cipherEpoch;
    work.epoch = P11::HS_PrivateEpoch(s->slotID);
    // An operation with a private key does not outlast a logout: it is finished (no step
    // of it runs any more, as after its final step).
    if (work.privateKey && work.keyEpoch != work.epoch) {
      P11::EndCipher(work.record);
      std::memset(&work.record, 0, sizeof(Record));
      work.record.ulFinished = 1;
      work.privateKey = false;
    }
  }
  CK_RV rv = body(work);
  std::lock_guard<std::recursive_mutex> lock(P11::LibraryMutex());
  if (step) rv = P11::HS_TellLogout(rv, work.privateKey, work.keyEpoch, work.slot);
  P11::CK_SESSION_OBJECT* s = P11::Initialized() ? P11::m_SessionList.Find(h) : nullptr;
  if (s != nullptr && s->data.cipher.ulInitialized == 0 && s->data.cipher.pHostContext == nullptr &&
      s->data.cipher.pSoftKey == nullptr &&
      !P11::HS_LoggedOutSince(work.privateKey, work.keyEpoch, s->slotID)) {
    std::memcpy(&s->data.cipher, &work.record, sizeof(Record));
    s->libraryCipher = work.library;
    s->cipherPrivate = work.privateKey;
    s->cipherEpoch = work.keyEpoch;
  } else {
    P11::EndCipher(work.record);
  }
  OPENSSL_cleanse(&work.record, sizeof(Record));
  return rv;
}

// Reads the first byte of a flag attribute of a key of either list: the list's result code.
CK_RV KeyFlag(CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type, CK_BYTE* value) {
  CK_ATTRIBUTE a = {type, value, 1};
  if (OBJECT_ValidObject(key) == CKR_OK) return OBJECT_GetAttribute(key, &a, 1);
  return P11::Map(P11_TOKEN_GetAttribute(key, &a, 1));
}

// Whether a session (as taken with its operation) may use a private key: logged in, or the
// shared session while this process holds the user's PIN (asked without the library lock).
bool MayUsePrivateKey(const CipherWork& w) {
  return w.state == CKS_RO_USER_FUNCTIONS || w.state == CKS_RW_USER_FUNCTIONS ||
         ((w.flags & CKF_KAVRO_SHARED_SESSION) != 0 && P11::HoldsUserPin(w.slot));
}

// C_EncryptInit and C_DecryptInit after their trace line.
CK_RV Start(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey,
            bool encrypt) {
  if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return P11::OnObject(hSession, hKey, [&]() -> CK_RV {
    return OnCipher(hSession, [&](CipherWork& w) -> CK_RV {
      if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
      if (pMechanism->pParameter == nullptr && pMechanism->ulParameterLen != 0)
        return CKR_ARGUMENTS_BAD;
      CK_MECHANISM_INFO info;
      std::memset(&info, 0, sizeof(info));
      CK_RV rv = P11::Map(P11_TOKEN_GetMechanismInfo(w.slot, pMechanism->mechanism, &info));
      if (rv != CKR_OK) return rv;
      if (!(info.flags & (encrypt ? CKF_ENCRYPT : CKF_DECRYPT))) return CKR_MECHANISM_INVALID;
      // A key of another key's store, and a private key to a session that does not see private
      // objects, is unknown.
      if (!P11::ObjectOfSlot(w.slot, hKey)) return CKR_KEY_HANDLE_INVALID;
      const bool privateKey = P11::PrivateObject(hKey);
      if (privateKey && !MayUsePrivateKey(w)) return CKR_KEY_HANDLE_INVALID;
      // A stored key is still the object on the key its handle names.
      rv = P11::CheckStoredKey(w.slot, hKey);
      if (rv != CKR_OK) return rv;
      // A key unknown to its list (dropped meanwhile) is the key handle's fault; a flag it lacks,
      // or one that forbids the operation, is the function's.
      CK_BYTE permitted = CK_FALSE;
      rv = KeyFlag(hKey, encrypt ? CKA_ENCRYPT : CKA_DECRYPT, &permitted);
      if (rv == CKR_OBJECT_HANDLE_INVALID) return CKR_KEY_HANDLE_INVALID;
      if (encrypt && rv != CKR_OK) return rv;
      if (rv != CKR_OK || permitted == CK_FALSE) return CKR_KEY_FUNCTION_NOT_PERMITTED;
      const bool library = OBJECT_ValidObject(hKey) == CKR_OK;
      rv = CCipherSteps(library, encrypt).Init(&w.record, pMechanism, hKey);
      if (rv != CKR_OK) return rv;
      w.library = library;
      w.record.ulSlotId = w.slot;
      w.privateKey = privateKey;
      w.keyEpoch = w.epoch;
      return CKR_OK;
    }, false);
  });
}

// C_Encrypt and C_Decrypt after the running test.
CK_RV OnePart(CipherWork* w, bool encrypt, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
              CK_ULONG_PTR outLen) {
  Record* r = &w->record;
  if (!SinglePart(r->mechanism.mechanism)) return CKR_MECHANISM_INVALID;
  if (outLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
  const CCipherSteps steps = Steps(*w, encrypt);
  CK_ULONG size = 0;
  CK_RV rv = steps.Size(r, in, inLen, &size);
  if (rv != CKR_OK) return rv;
  const CK_ULONG room = *outLen;
  *outLen = size;
  if (out == nullptr) return CKR_OK;
  if (room < size) return CKR_BUFFER_TOO_SMALL;
  CK_ULONG update = room;
  rv = steps.Update(r, in, inLen, out, &update);
  if (rv != CKR_OK) return rv;
  CK_ULONG last = room - update;
  rv = steps.Final(r, out + update, &last);
  if (rv == CKR_OK) *outLen = update + last;
  return rv;
}

// C_EncryptUpdate and C_DecryptUpdate after the session lookup.
CK_RV Part(CipherWork* w, bool encrypt, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
           CK_ULONG_PTR outLen) {
  Record* r = &w->record;
  if (r->ulFinished == 1 || (r->ulInitialized == 1 && !Running(*r, encrypt)))
    return CKR_OPERATION_NOT_INITIALIZED;
  const CK_MECHANISM_TYPE m = r->mechanism.mechanism;
  if (RsaOnly(m)) return CKR_FUNCTION_FAILED;
  if (!MultiPart(m)) return CKR_MECHANISM_INVALID;
  if (outLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
  return Steps(*w, encrypt).Update(r, in, inLen, out, outLen);
}

// C_EncryptFinal and C_DecryptFinal after the session lookup.
CK_RV Last(CipherWork* w, bool encrypt, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  Record* r = &w->record;
  if (!Running(*r, encrypt)) return CKR_OPERATION_NOT_INITIALIZED;
  const CK_MECHANISM_TYPE m = r->mechanism.mechanism;
  if (RsaOnly(m)) return CKR_FUNCTION_FAILED;
  if (!MultiPart(m)) return CKR_MECHANISM_INVALID;
  if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
  return Steps(*w, encrypt).Final(r, out, outLen);
}

}  // namespace

extern "C" {

P11_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  CFunctionTrace trace("C_EncryptInit");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE(" Session=%08X, Mechanism=%08X, Object=%08X", static_cast<unsigned>(hSession),
              pMechanism != nullptr ? static_cast<unsigned>(pMechanism->mechanism) : 0u,
              static_cast<unsigned>(hKey));
    return trace.Record(Start(hSession, pMechanism, hKey, true));
  });
}

P11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  CFunctionTrace trace("C_Encrypt");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08X", static_cast<unsigned>(hSession));
    return OnCipher(hSession, [&](CipherWork& w) -> CK_RV {
      if (!Running(w.record, true)) return CKR_OPERATION_NOT_INITIALIZED;
      const CK_RV rv = OnePart(&w, true, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
      P11_TRACE("C_Encrypt rv=%08x\n", static_cast<unsigned>(rv));
      return trace.Record(rv);
    });
  });
}

P11_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  CFunctionTrace trace("C_EncryptUpdate");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08X", static_cast<unsigned>(hSession));
    return OnCipher(hSession, [&](CipherWork& w) -> CK_RV {
      const CK_RV rv = Part(&w, true, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
      if (rv != CKR_OK) return rv;
      P11_TRACE("C_EncryptUpdate rv=%08x\n", 0u);
      return trace.Record(CKR_OK);
    });
  });
}

P11_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                CK_ULONG_PTR pulLastEncryptedPartLen) {
  CFunctionTrace trace("C_EncryptFinal");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08X", static_cast<unsigned>(hSession));
    return OnCipher(hSession, [&](CipherWork& w) -> CK_RV {
      const CK_RV rv = Last(&w, true, pLastEncryptedPart, pulLastEncryptedPartLen);
      if (rv != CKR_OK) return rv;
      P11_TRACE("C_EncryptFinal rv=%08x\n", 0u);
      return trace.Record(CKR_OK);
    });
  });
}

P11_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  CFunctionTrace trace("C_DecryptInit");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE(" Session=%08X, Mechanism=%08X, Object=%08X", static_cast<unsigned>(hSession),
              pMechanism != nullptr ? static_cast<unsigned>(pMechanism->mechanism) : 0u,
              static_cast<unsigned>(hKey));
    const CK_RV rv = Start(hSession, pMechanism, hKey, false);
    P11_TRACE("C_DecryptInit rv=%08x\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                           CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  CFunctionTrace trace("C_Decrypt");
  return EntryCall([&]() -> CK_RV {
    return OnCipher(hSession, [&](CipherWork& w) -> CK_RV {
      if (!Running(w.record, false)) return CKR_OPERATION_NOT_INITIALIZED;
      P11_TRACE(" Session=%08X mechanism =%X", static_cast<unsigned>(hSession),
                static_cast<unsigned>(w.record.mechanism.mechanism));
      const CK_RV rv = OnePart(&w, false, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
      P11_TRACE("C_Decrypt rv=%08x\n", static_cast<unsigned>(rv));
      return trace.Record(rv);
    });
  });
}

P11_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                 CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                 CK_ULONG_PTR pulPartLen) {
  CFunctionTrace trace("C_DecryptUpdate");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE(" Session=%08X", static_cast<unsigned>(hSession));
    return OnCipher(hSession, [&](CipherWork& w) -> CK_RV {
      const CK_RV rv = Part(&w, false, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
      if (rv != CKR_OK) return rv;
      P11_TRACE("C_DecryptUpdate rv=%08x\n", 0u);
      return trace.Record(CKR_OK);
    });
  });
}

P11_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                CK_ULONG_PTR pulLastPartLen) {
  CFunctionTrace trace("C_DecryptFinal");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE(" Session=%08X", static_cast<unsigned>(hSession));
    return OnCipher(hSession, [&](CipherWork& w) -> CK_RV {
      const CK_RV rv = Last(&w, false, pLastPart, pulLastPartLen);
      P11_TRACE("C_DecryptFinal rv=%08x\n", static_cast<unsigned>(rv));
      return trace.Record(rv);
    });
  });
}

}  // extern "C"
