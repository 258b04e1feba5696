// Signing and verification. The key signs with its key pairs; before every signature the user is
// authenticated on the key: with the PIN the device monitor daemon caches, while this slot's
// sessions are logged in here or the signing window of the token library is open, else through
// the PIN pad, whose good entry opens the window. Keys of the object API sign through it, keys
// of the library's own list (made by C_GenerateKeyPair) with the key's own operations. Every
// call's key work is bound to its session's key (KeyOfSlot.h): no signature reaches another key
// plugged into the slot.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "KavroOssl.h"
#include "KeyOfSlot.h"
#include "ObjectList.h"
#include "P11Entry.h"
#include "P11Functions.h"
#include "P11Mechanisms.h"
#include "SessionTable.h"
#include "TokenLayer.h"
#include "krwapi.h"

using P11::CFunctionTrace;
using P11::CK_SIGN_OPERATION;
using P11::EntryCall;
using P11::Map;

namespace {

using Lock = std::unique_lock<std::recursive_mutex>;
using L = KAVROT_FUNCTION_LIST;

constexpr CK_ULONG kSm2SignatureLength = 64;  // r || s
constexpr CK_ULONG kSm2DigestLength = 32;
constexpr CK_ULONG kMaxSignature = 256;
// The public exponent of the key's RSA pairs when a key does not name its own.
constexpr CK_BYTE kCommonExponent[] = {0x01, 0x00, 0x01};
// The key's answer to a comparison whose signature holds another block (status 9302).
constexpr std::uint32_t kKeyRecoveredOther = KAVROT_E_STATUS_BASE + 0x9302;

P11::CK_SESSION_OBJECT* Session(CK_SESSION_HANDLE h) noexcept {
  return P11::Initialized() ? P11::m_SessionList.Find(h) : nullptr;
}

CK_FLAGS MechanismFlags(CK_MECHANISM_TYPE type) noexcept {
  const Kavro::MechanismEntry* m = Kavro::FindMechanism(type);
  return m != nullptr ? m->flags : 0;
}

// The digest of a hash-and-sign mechanism; 0 for every other mechanism.
CK_MECHANISM_TYPE HashMechanism(CK_MECHANISM_TYPE m) noexcept {
  CK_MECHANISM_TYPE digest = 0;
  TOKEN_GetHashMechanism(m, &digest);
  return digest;
}

// The first byte of a mechanism parameter says the data is already the digest.
bool MarksDigest(const std::vector<CK_BYTE>& parameter) noexcept {
  return !parameter.empty() && parameter[0] != 0;
}

CK_BYTE ByteAttribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_BYTE def) {
  std::vector<CK_BYTE> v;
  return P11::ObjectAttribute(h, type, &v) && !v.empty() ? v[0] : def;
}

// A CK_ULONG attribute held in 4 or 8 little-endian bytes.
bool UlongAttribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_ULONG* out) {
  std::vector<CK_BYTE> v;
  if (!P11::ObjectAttribute(h, type, &v) || (v.size() != 4 && v.size() != 8)) return false;
  using LE = KRW::Helper::LittleEndian;
  *out = LE::UInt32FromBytes(v.data());
  if (v.size() == 8) *out |= static_cast<CK_ULONG>(LE::UInt32FromBytes(v.data() + 4)) << 32;
  return true;
}

// What a signature of the key takes: its modulus length (SM2: r || s).
CK_ULONG SignatureLength(CK_OBJECT_HANDLE h, CK_KEY_TYPE keyType) {
  if (keyType == CKK_EC) return kSm2SignatureLength;
  std::vector<CK_BYTE> modulus;
  if (P11::ObjectAttribute(h, CKA_MODULUS, &modulus) && !modulus.empty() &&
      modulus.size() <= kMaxSignature) {
    std::size_t lead = 0;
    while (lead + 1 < modulus.size() && modulus[lead] == 0) ++lead;
    return modulus.size() - lead;
  }
  CK_ULONG bits = 0;
  if (UlongAttribute(h, CKA_MODULUS_BITS, &bits) && bits != 0 && bits <= 8 * kMaxSignature)
    return (bits + 7) / 8;
  return kMaxSignature;
}

// Whether this process holds a login of the slot through one of its sessions.
bool SlotLoggedIn(CK_SLOT_ID slot) noexcept {
  for (const auto& s : P11::m_SessionList.Sessions())
    if (s->slotID == slot &&
        (s->state == CKS_RO_USER_FUNCTIONS || s->state == CKS_RW_USER_FUNCTIONS))
      return true;
  return false;
}

// The user's authentication on the key before a signature (called without the library lock).
// endedByLogout tells whether a logout ended the operation meanwhile: then no PIN pad entry is
// asked for it, and the answer is that the user is no longer logged in.
CK_RV Authenticate(CK_SLOT_ID slot, bool loggedIn, const std::function<bool()>& endedByLogout) {
  const auto s = static_cast<std::uint32_t>(slot);
  const bool windowOpen =
      loggedIn || P11::KavroT(&L::KavroT_ManTokenParam, s,
                              static_cast<std::uint32_t>(KAVROT_PARAM_SIGN_PIN_VALID),
                              static_cast<void*>(nullptr)) == KAVROT_OK;
  if (windowOpen) {
    const CK_RV cached = Map(P11::KavroT(&L::KavroT_Login, s,
                                         static_cast<std::uint32_t>(KAVROT_USER_USER),
                                         static_cast<unsigned char*>(nullptr), 0u));
    if (cached == CKR_OK || cached == CKR_PIN_LOCKED || cached == CKR_FUNCTION_CANCELED)
      return cached;
  } else {
    // A blocked PIN is told without asking the PIN pad.
    _S_DEV_CONFIG config;
    std::memset(&config, 0, sizeof(config));
    config.dwSize = sizeof(config);
    if (P11::KavroT(&L::KavroT_GetDeviceInfo, s, 0u, &config) == KAVROT_OK &&
        config.userPin.bMaxTries != 0 && config.userPin.bTriesLeft == 0)
      return CKR_PIN_LOCKED;
  }
  if (endedByLogout()) return CKR_USER_NOT_LOGGED_IN;
  const CK_RV entered = Map(P11::KavroT(&L::KavroT_LoginEx, s));
  if (entered != CKR_OK) return entered;
  P11::KavroT(&L::KavroT_ManTokenParam, s, static_cast<std::uint32_t>(KAVROT_PARAM_SIGN_PIN_MARK),
              static_cast<void*>(nullptr));
  return CKR_OK;
}

// A digest of the object API in one step (out: 64 bytes of room).
CK_RV HostDigest(Kavro::CK_DEVALG_DATA* op, CK_MECHANISM_TYPE hash, CK_BYTE* data, CK_ULONG len,
                 CK_BYTE* out, CK_ULONG* outLen) {
  void* context = nullptr;
  CK_RV rv = Map(P11_TOKEN_DigestInit(op, &context, hash));
  if (rv != CKR_OK) return rv;
  std::uint64_t n = 64;
  rv = Map(P11_TOKEN_Digest(op, context, data, len, out, &n));
  *outLen = n;
  return rv;
}

// An RSA signature with a key pair of the key for a key of the library's own list: the host
// hashes unless the parameter marks the data as the digest; the key gets the bare digest with
// its hash flag and adds the DigestInfo itself; CKM_RSA_PKCS is padded and signed as given.
CK_RV SignOnKey(Kavro::CK_DEVALG_DATA* op, CK_SLOT_ID slot, const CK_SIGN_OPERATION& sign,
                CK_BYTE* data, CK_ULONG len, CK_BYTE* signature, CK_ULONG* signatureLen) {
  const std::uint32_t flags = P11::RsaSignHashFlag(sign.mechanism);
  CK_BYTE digest[64];
  CK_ULONG digestLen = 0;
  CK_BYTE* signedData = data;
  CK_ULONG signedLen = len;
  if (sign.mechanism != CKM_RSA_PKCS &&
      !(HashMechanism(sign.mechanism) != 0 && MarksDigest(sign.parameter))) {
    const CK_MECHANISM_TYPE hash =
        HashMechanism(sign.mechanism) != 0 ? HashMechanism(sign.mechanism) : CKM_SHA_1;
    const CK_RV rv = HostDigest(op, hash, data, len, digest, &digestLen);
    if (rv != CKR_OK) return rv;
    signedData = digest;
    signedLen = digestLen;
  }
  if (signedLen > 0xFFFFFFFFul) return CKR_DATA_LEN_RANGE;
  std::uint32_t n = static_cast<std::uint32_t>(*signatureLen);
  const CK_RV rv = Map(P11::KavroT(&L::KavroT_RsaSign, static_cast<std::uint32_t>(slot),
                                   std::uint32_t{sign.keyPairSlot}, flags, signedData,
                                   static_cast<std::uint32_t>(signedLen), signature, &n));
  if (rv == CKR_OK) *signatureLen = n;
  return rv;
}

// The signature itself, after the checks and the authentication (without the library lock; op
// is scratch room for the host's digest).
CK_RV SignNow(Kavro::CK_DEVALG_DATA* op, CK_SLOT_ID slot, const CK_SIGN_OPERATION& sign,
              CK_BYTE* data, CK_ULONG len, CK_BYTE* signature, CK_ULONG* signatureLen) {
  if (sign.mechanism == CKM_ECDSA) {
    // SM2 over the caller's digest: the key signs it as it is (r || s).
    if (len != kSm2DigestLength) return CKR_DATA_LEN_RANGE;
    std::uint32_t n = static_cast<std::uint32_t>(*signatureLen);
    const CK_RV rv = Map(P11::KavroT(
        &L::KavroT_ECCSign, static_cast<std::uint32_t>(slot), std::uint32_t{sign.keyPairSlot},
        static_cast<std::uint32_t>(KAVROT_HASH_SM3 | KAVROT_HASH_PREHASHED), data,
        static_cast<std::uint32_t>(len), signature, &n));
    if (rv == CKR_OK) *signatureLen = n;
    return rv;
  }
  if (sign.libraryKey) return SignOnKey(op, slot, sign, data, len, signature, signatureLen);
  CK_MECHANISM mechanism = {sign.mechanism,
                            sign.parameter.empty() ? nullptr
                                                   : const_cast<CK_BYTE*>(sign.parameter.data()),
                            sign.parameter.size()};
  std::uint64_t n = *signatureLen;
  const CK_RV rv = Map(P11_TOKEN_Sign(sign.key, &mechanism, data, len, signature, &n));
  if (rv == CKR_OK) *signatureLen = n;
  return rv;
}

}  // namespace

// The software key blob of an RSA key that is not on the key: "ME 3", the modulus at 256 and the
// public exponent at 512 with their lengths at 4 and 8. A private exponent never goes into a
// blob (the key signs with its own key pairs): withPrivate is refused.
CK_RV P11::X1_SoftKey_Init(CK_OBJECT_HANDLE key, CK_BYTE withPrivate, unsigned char** blob) {
  if (blob == nullptr) return CKR_ARGUMENTS_BAD;
  if (withPrivate != 0) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  std::vector<CK_BYTE> modulus, exponent;
  if (!P11::ObjectAttribute(key, CKA_MODULUS, &modulus) ||
      !P11::ObjectAttribute(key, CKA_PUBLIC_EXPONENT, &exponent))
    return CKR_KEY_TYPE_INCONSISTENT;
  if (modulus.empty() || modulus.size() > 256 || exponent.empty() || exponent.size() > 256)
    return CKR_KEY_SIZE_RANGE;
  auto* b = static_cast<unsigned char*>(std::calloc(1, P11_SOFT_KEY_BLOB_SIZE));
  if (b == nullptr) return CKR_HOST_MEMORY;
  std::memcpy(b, "ME 3", 4);
  KRW::Helper::LittleEndian::UInt32ToBytes(static_cast<std::uint32_t>(modulus.size()), b + 4);
  KRW::Helper::LittleEndian::UInt32ToBytes(static_cast<std::uint32_t>(exponent.size()), b + 8);
  std::memcpy(b + 256, modulus.data(), modulus.size());
  std::memcpy(b + 512, exponent.data(), exponent.size());
  *blob = b;
  return CKR_OK;
}

CK_RV P11::X1_SoftKey_Final(unsigned char** blob) {
  if (blob != nullptr && *blob != nullptr) {
    OPENSSL_cleanse(*blob, P11_SOFT_KEY_BLOB_SIZE);
    std::free(*blob);
    *blob = nullptr;
  }
  return CKR_OK;
}

namespace {

// Whether the session may start an operation with the key: a private key is unknown to a session
// that does not see private objects (held: P11::SharedHold's answer). Under the library lock.
CK_RV KeyUsable(const P11::CK_SESSION_OBJECT& s, CK_OBJECT_HANDLE key, bool held) {
  return P11::MayUse(s, key, held) ? CKR_OK : CKR_KEY_HANDLE_INVALID;
}

// Before an operation's start: the session may use the key, and a stored key is still the object
// on the key its handle names (P11::CheckStoredKey, without the library lock). Then the start
// itself runs under the library lock, which checks the session and the key again.
CK_RV KeyStillThere(CK_SESSION_HANDLE hSession, const P11::SessionView& view,
                    CK_OBJECT_HANDLE key, bool held) {
  {
    Lock lock(P11::LibraryMutex());
    const P11::CK_SESSION_OBJECT* s = Session(hSession);
    if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (const CK_RV usable = KeyUsable(*s, key, held); usable != CKR_OK) return usable;
  }
  return P11::CheckStoredKey(view.slot, key);
}

// An operation started with a private key lasts while the slot's private epoch does.
void MarkPrivate(CK_SIGN_OPERATION* op, const P11::CK_SESSION_OBJECT& s) {
  op->privateKey = ByteAttribute(op->key, CKA_PRIVATE, CK_FALSE) != CK_FALSE;
  op->privateEpoch = P11::HS_PrivateEpoch(s.slotID);
}

// A signature with a private key that failed while a logout ended the login it began under (the
// key unknown to its list from then on, or refused by the key): the user is no longer logged in,
// which is what the caller is told (P11::HS_TellLogout). Takes the library lock itself.
CK_RV LoggedOutMeanwhile(CK_RV rv, const CK_SIGN_OPERATION& sign, CK_SLOT_ID slot) {
  Lock lock(P11::LibraryMutex());
  return P11::HS_TellLogout(rv, sign.privateKey, sign.privateEpoch, slot);
}

// Whether the RSA signature opens with the public value the operation was started with (a
// PKCS#1 block of that modulus).
bool OpensWithStartKey(const CK_SIGN_OPERATION& sign, const CK_BYTE* signature, CK_ULONG n) {
  if (sign.modulus.empty() || sign.exponent.empty() || n == 0 || n > kMaxSignature ||
      sign.modulus.size() > kMaxSignature + 1)
    return false;
  CK_BYTE block[kMaxSignature + 1];
  const int opened = Ossl_RsaPublic_crypt(
      sign.modulus.data(), static_cast<unsigned int>(sign.modulus.size()), sign.exponent.data(),
      static_cast<unsigned int>(sign.exponent.size()), signature, static_cast<unsigned int>(n),
      block, OSSL_RSA_INVERSE | 1);
  OPENSSL_cleanse(block, sizeof block);
  return opened > 0;
}

// A signature is handed out only when the key it was started with made it: an RSA signature that
// opens with the start's public value needs no key command; any other (an SM2 signature, a key
// without its public value, a signature that does not open) has the key's object checked on the
// key. Another process that destroyed the key since the start, and made another in its key-pair
// slot or not, leaves CKR_KEY_HANDLE_INVALID, and the signature is wiped. A failed signature is
// told the same way when its key is gone, also when the object API no longer knew the key's
// handle (its cache read the key again since the start: another thread's search, a direct call of
// it). Without the library lock.
CK_RV MadeByStartKey(CK_RV rv, const CK_SIGN_OPERATION& sign, CK_SLOT_ID slot,
                     CK_BYTE* signature, CK_ULONG n) {
  if (rv == CKR_OK && signature != nullptr && sign.keyType == CKK_RSA &&
      OpensWithStartKey(sign, signature, n))
    return rv;
  if (rv != CKR_OK && rv != CKR_DATA_INVALID && rv != CKR_GENERAL_ERROR &&
      rv != CKR_FUNCTION_FAILED && rv != CKR_DEVICE_ERROR && rv != CKR_OBJECT_HANDLE_INVALID)
    return rv;
  const CK_RV there = P11::CheckStoredKey(slot, sign.key);
  if (there == CKR_OK) return rv;
  if (rv == CKR_OK && signature != nullptr) OPENSSL_cleanse(signature, n);
  return there == CKR_KEY_HANDLE_INVALID ? there : rv;
}

// Whether a logout ended the operation (it is reset then). Under the library lock.
bool EndedByLogout(CK_SIGN_OPERATION& op, CK_SLOT_ID slot) noexcept {
  if (!op.active || !P11::HS_LoggedOutSince(op.privateKey, op.privateEpoch, slot)) return false;
  op.Reset();
  return true;
}

// The common start of the three operations: the session, the mechanism's flag and the key's
// permission; the operation is reset and filled with the mechanism and the key's facts.
CK_RV Begin(CK_SIGN_OPERATION* op, CK_MECHANISM_PTR mechanism,
            CK_OBJECT_HANDLE key, CK_FLAGS need, CK_ATTRIBUTE_TYPE permission) {
  if (!(MechanismFlags(mechanism->mechanism) & need)) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter == nullptr && mechanism->ulParameterLen != 0) return CKR_ARGUMENTS_BAD;
  std::vector<CK_BYTE> keyClass;
  if (!P11::ObjectAttribute(key, CKA_CLASS, &keyClass)) return CKR_KEY_HANDLE_INVALID;
  if (permission != 0 && ByteAttribute(key, permission, CK_FALSE) == CK_FALSE)
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  op->Reset();
  op->mechanism = mechanism->mechanism;
  const auto* p = static_cast<const CK_BYTE*>(mechanism->pParameter);
  op->parameter.assign(p, p + (p != nullptr ? mechanism->ulParameterLen : 0));
  op->key = key;
  op->libraryKey = OBJECT_ValidObject(key) == CKR_OK;
  op->keyPairSlot = ByteAttribute(key, CKA_KAVRO_KEYPAIR_ID, 0);
  CK_ULONG keyType = CKK_RSA;
  UlongAttribute(key, CKA_KEY_TYPE, &keyType);
  op->keyType = keyType;
  op->resultLength = SignatureLength(key, keyType);
  if (keyType == CKK_RSA && P11::ObjectAttribute(key, CKA_MODULUS, &op->modulus) &&
      !P11::ObjectAttribute(key, CKA_PUBLIC_EXPONENT, &op->exponent))
    op->exponent.assign(kCommonExponent, kCommonExponent + sizeof kCommonExponent);
  return CKR_OK;
}

// What C_Sign and C_SignFinal do before the signature: a key not on the key cannot sign; the
// size is told (no output) or checked without a key command or PIN entry; then the user is
// authenticated without the library lock. ready: sign now, in *s (under the lock again).
CK_RV Prepare(Lock& lock, CK_SESSION_HANDLE hSession, P11::CK_SESSION_OBJECT** s, bool output,
              CK_ULONG_PTR signatureLen, bool* ready) {
  const CK_SIGN_OPERATION& op = (*s)->signState.sign;
  if (op.keyPairSlot == 0) return CKR_FUNCTION_NOT_SUPPORTED;
  const CK_ULONG room = *signatureLen;
  *signatureLen = op.resultLength;
  if (!output) return CKR_OK;
  if (room < op.resultLength) return CKR_BUFFER_TOO_SMALL;
  const CK_SLOT_ID slot = (*s)->slotID;
  const bool loggedIn = SlotLoggedIn(slot);
  // A logout of another thread while the user is authenticated ends the operation begun with a
  // private key: it asks no PIN entry and signs nothing; the caller is told the user is no
  // longer logged in.
  const bool privateKey = op.privateKey;
  const std::uint64_t epoch = op.privateEpoch;
  lock.unlock();
  CK_RV rv = Authenticate(slot, loggedIn, [&] {
    Lock again(P11::LibraryMutex());
    return P11::HS_LoggedOutSince(privateKey, epoch, slot);
  });
  lock.lock();
  rv = P11::HS_TellLogout(rv, privateKey, epoch, slot);
  if (rv != CKR_OK) return rv;
  *s = Session(hSession);
  if (*s == nullptr || !(*s)->signState.sign.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (EndedByLogout((*s)->signState.sign, slot)) return CKR_USER_NOT_LOGGED_IN;
  *ready = true;
  return CKR_OK;
}

// C_VerifyInit and C_VerifyRecoverInit: a key not on the key verifies in software on its public
// blob; for a recovery only keys of the library's list are used on the key.
CK_RV StartVerify(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
                  bool recover) {
  if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  P11::CKeyBinding binding;
  P11::SessionView view;
  if (const CK_RV checked = P11::CheckSession(hSession, binding, &view); checked != CKR_OK)
    return checked;
  return P11::OnObject(hSession, key, [&]() -> CK_RV {
    const bool held = P11::SharedHold(view, key);
    if (const CK_RV there = KeyStillThere(hSession, view, key, held); there != CKR_OK)
      return there;
    Lock lock(P11::LibraryMutex());
    P11::CK_SESSION_OBJECT* s = Session(hSession);
    if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    CK_SIGN_OPERATION& op = recover ? s->signState.recover : s->signState.verify;
    CK_RV rv = KeyUsable(*s, key, held);
    if (rv == CKR_OK)
      rv = recover ? Begin(&op, mechanism, key, CKF_ENCRYPT, 0)
                   : Begin(&op, mechanism, key, CKF_VERIFY, CKA_VERIFY);
    if (rv == CKR_OK && recover && op.keyType != CKK_RSA) rv = CKR_KEY_TYPE_INCONSISTENT;
    if (rv == CKR_OK && recover && !op.libraryKey) op.keyPairSlot = 0;
    if (rv == CKR_OK && op.keyPairSlot == 0) rv = P11::X1_SoftKey_Init(key, 0, &op.softKey);
    if (rv != CKR_OK) {
      op.Reset();
      return rv;
    }
    MarkPrivate(&op, *s);
    op.active = true;
    return CKR_OK;
  });
}

}  // namespace

void P11::CK_SIGN_OPERATION::Reset() noexcept {
  X1_SoftKey_Final(&softKey);
  if (digest != nullptr) {
    // The object API's final step frees its context.
    CK_BYTE scratch[64];
    std::uint64_t len = sizeof(scratch);
    P11_TOKEN_DigestFinal(nullptr, digest, scratch, &len);
    OPENSSL_cleanse(scratch, sizeof(scratch));
    digest = nullptr;
  }
  active = false;
  keyPairSlot = 0;
  privateKey = false;
  parameter.clear();
  modulus.clear();
  exponent.clear();
}

void P11::CK_SIGN_OPERATION::TakeFrom(CK_SIGN_OPERATION& other) noexcept {
  Reset();
  active = other.active;
  mechanism = other.mechanism;
  parameter.swap(other.parameter);
  key = other.key;
  libraryKey = other.libraryKey;
  keyPairSlot = other.keyPairSlot;
  keyType = other.keyType;
  resultLength = other.resultLength;
  privateKey = other.privateKey;
  privateEpoch = other.privateEpoch;
  modulus.swap(other.modulus);
  exponent.swap(other.exponent);
  softKey = other.softKey;
  digest = other.digest;
  other.softKey = nullptr;
  other.digest = nullptr;
  other.Reset();
}

namespace {

// Puts an operation taken out for a step that failed back into its session, unless the session
// is gone, began another operation of the kind meanwhile, or a logout ended it. Callers hold the
// library lock.
void PutBack(CK_SIGN_OPERATION& taken, P11::CK_SESSION_OBJECT* s,
             CK_SIGN_OPERATION* into) noexcept {
  if (into == nullptr || into->active) return;
  into->TakeFrom(taken);
  EndedByLogout(*into, s->slotID);
}

}  // namespace

extern "C" {

P11_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hKey) {
  CFunctionTrace trace("C_SignInit\n");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08XX, Mechanism=%08X,hObject = %08X\n", static_cast<unsigned>(hSession),
              pMechanism != nullptr ? static_cast<unsigned>(pMechanism->mechanism) : 0u,
              static_cast<unsigned>(hKey));
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11::CKeyBinding binding;
    P11::SessionView view;
    if (const CK_RV checked = P11::CheckSession(hSession, binding, &view); checked != CKR_OK)
      return checked;
    const CK_RV rv = P11::OnObject(hSession, hKey, [&]() -> CK_RV {
      const bool held = P11::SharedHold(view, hKey);
      if (const CK_RV there = KeyStillThere(hSession, view, hKey, held); there != CKR_OK)
        return there;
      Lock lock(P11::LibraryMutex());
      P11::CK_SESSION_OBJECT* s = Session(hSession);
      if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
      if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
      CK_SIGN_OPERATION& op = s->signState.sign;
      CK_RV started = KeyUsable(*s, hKey, held);
      if (started == CKR_OK) started = Begin(&op, pMechanism, hKey, CKF_SIGN, CKA_SIGN);
      // SM2 signs with CKM_ECDSA only; RSA keys with every other signing mechanism.
      if (started == CKR_OK && (op.keyType == CKK_EC) != (op.mechanism == CKM_ECDSA))
        started = CKR_KEY_TYPE_INCONSISTENT;
      const CK_MECHANISM_TYPE hash = HashMechanism(pMechanism->mechanism);
      if (started == CKR_OK && hash != 0)
        started = Map(P11_TOKEN_DigestInit(&s->data.cipher, &op.digest, hash));
      if (started != CKR_OK) {
        op.Reset();
        return started;
      }
      MarkPrivate(&op, *s);
      op.active = true;
      P11_TRACE("C_SignInit rv=0x%08x\n", 0u);
      return CKR_OK;
    });
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  CFunctionTrace trace("C_Sign");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08X, ulDataLen=%d *pulSignatureLen = %d\n",
              static_cast<unsigned>(hSession), static_cast<int>(ulDataLen),
              pulSignatureLen != nullptr ? static_cast<int>(*pulSignatureLen) : -1);
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11::CKeyBinding binding;
    Lock lock(P11::LibraryMutex());
    P11::CK_SESSION_OBJECT* s = nullptr;
    if (const CK_RV checked = P11::CheckedSession(hSession, binding, &s); checked != CKR_OK)
      return checked;
    CK_SIGN_OPERATION& op = s->signState.sign;
    EndedByLogout(op, s->slotID);
    if (!op.active) return trace.Record(CKR_OPERATION_NOT_INITIALIZED);
    if (pulSignatureLen == nullptr || (pData == nullptr && ulDataLen != 0))
      return CKR_ARGUMENTS_BAD;
    P11_TRACE("mechanism = %d pBlockAlg->ulKeyLen = %d\n", static_cast<int>(op.mechanism),
              static_cast<int>(op.resultLength));
    const CK_ULONG room = *pulSignatureLen;
    bool ready = false;
    CK_RV rv = Prepare(lock, hSession, &s, pSignature != nullptr, pulSignatureLen, &ready);
    if (!ready) return trace.Record(rv);
    const CK_SLOT_ID slot = s->slotID;
    // The key signs without the library lock, on the operation taken out of the session; a
    // failed signature gives it back.
    CK_SIGN_OPERATION sign;
    sign.TakeFrom(s->signState.sign);
    lock.unlock();
    CK_ULONG n = room;
    Kavro::CK_DEVALG_DATA scratch{};
    rv = SignNow(&scratch, slot, sign, pData, ulDataLen, pSignature, &n);
    rv = LoggedOutMeanwhile(MadeByStartKey(rv, sign, slot, pSignature, n), sign, slot);
    lock.lock();
    *pulSignatureLen = rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL ? n : sign.resultLength;
    s = Session(hSession);
    if (rv != CKR_OK) PutBack(sign, s, s != nullptr ? &s->signState.sign : nullptr);
    P11_TRACE(" pulSignatureLen = %d\n", static_cast<int>(*pulSignatureLen));
    P11_TRACE("C_Sign rv=0x%08x\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  CFunctionTrace trace("C_SignUpdate");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08X, ulPartLen=%d \n", static_cast<unsigned>(hSession),
              static_cast<int>(ulPartLen));
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11::CKeyBinding binding;
    Lock lock(P11::LibraryMutex());
    P11::CK_SESSION_OBJECT* s = nullptr;
    if (const CK_RV checked = P11::CheckedSession(hSession, binding, &s); checked != CKR_OK)
      return checked;
    CK_SIGN_OPERATION& op = s->signState.sign;
    EndedByLogout(op, s->slotID);
    // Only the hash-and-sign mechanisms take their data in parts.
    if (!op.active || op.digest == nullptr) return trace.Record(CKR_OPERATION_NOT_INITIALIZED);
    if (pPart == nullptr && ulPartLen != 0) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = Map(P11_TOKEN_DigestUpdate(&s->data.cipher, op.digest, pPart,
                                   ulPartLen));
    if (rv != CKR_OK) op.Reset();
    P11_TRACE("C_SignUpdate rv=0x%08x\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                             CK_ULONG_PTR pulSignatureLen) {
  CFunctionTrace trace("C_SignFinal");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08X, *pulSignatureLen=%d \n", static_cast<unsigned>(hSession),
              pulSignatureLen != nullptr ? static_cast<int>(*pulSignatureLen) : -1);
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11::CKeyBinding binding;
    Lock lock(P11::LibraryMutex());
    P11::CK_SESSION_OBJECT* s = nullptr;
    if (const CK_RV checked = P11::CheckedSession(hSession, binding, &s); checked != CKR_OK)
      return checked;
    CK_SIGN_OPERATION& op = s->signState.sign;
    EndedByLogout(op, s->slotID);
    if (!op.active || op.digest == nullptr) return trace.Record(CKR_OPERATION_NOT_INITIALIZED);
    if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_ULONG room = *pulSignatureLen;
    bool ready = false;
    // A cancelled PIN entry keeps the operation and its digest.
    CK_RV rv = Prepare(lock, hSession, &s, pSignature != nullptr, pulSignatureLen, &ready);
    if (!ready) return trace.Record(rv);
    if (s->signState.sign.digest == nullptr) return trace.Record(CKR_OPERATION_NOT_INITIALIZED);
    const CK_SLOT_ID slot = s->slotID;
    // The operation ends here whatever the key answers: taken out of the session, and the key
    // signs without the library lock.
    CK_SIGN_OPERATION sign;
    sign.TakeFrom(s->signState.sign);
    lock.unlock();
    Kavro::CK_DEVALG_DATA scratch{};
    CK_BYTE digest[64];
    std::uint64_t digestLen = sizeof(digest);
    rv = Map(P11_TOKEN_DigestFinal(&scratch, sign.digest, digest, &digestLen));
    sign.digest = nullptr;  // handed out (and freed) by the final step
    if (rv == CKR_OK) {
      // The finished digest is signed once as a digest: its DigestInfo is the key's.
      sign.parameter.assign(1, 1);
      CK_ULONG n = room;
      rv = SignNow(&scratch, slot, sign, digest, digestLen, pSignature, &n);
      rv = LoggedOutMeanwhile(MadeByStartKey(rv, sign, slot, pSignature, n), sign, slot);
      *pulSignatureLen = n;
    }
    OPENSSL_cleanse(digest, sizeof(digest));
    sign.Reset();
    P11_TRACE(" pulSignatureLen = %d\n", static_cast<int>(*pulSignatureLen));
    P11_TRACE("C_SignFinal rv=0x%08x\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
  CFunctionTrace trace("C_VerifyInit");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08X, Mechanism=%08X", static_cast<unsigned>(hSession),
              pMechanism != nullptr ? static_cast<unsigned>(pMechanism->mechanism) : 0u);
    const CK_RV rv = StartVerify(hSession, pMechanism, hKey, false);
    if (rv == CKR_OK) P11_TRACE("C_VerifyInit rv=%08x\n", 0u);
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  CFunctionTrace trace("C_Verify");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08X,", static_cast<unsigned>(hSession));
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11::CKeyBinding binding;
    Lock lock(P11::LibraryMutex());
    P11::CK_SESSION_OBJECT* s = nullptr;
    if (const CK_RV checked = P11::CheckedSession(hSession, binding, &s); checked != CKR_OK)
      return checked;
    EndedByLogout(s->signState.verify, s->slotID);
    if (!s->signState.verify.active) return trace.Record(CKR_OPERATION_NOT_INITIALIZED);
    // The operation ends here: taken out of the session, it verifies (on the key for a key of
    // the key) without the library lock.
    CK_SIGN_OPERATION op;
    op.TakeFrom(s->signState.verify);
    const CK_SLOT_ID slot = s->slotID;
    lock.unlock();
    CK_RV rv = CKR_ARGUMENTS_BAD;
    if (pSignature != nullptr && (pData != nullptr || ulDataLen == 0)) {
      CK_MECHANISM mechanism = {op.mechanism,
                                op.parameter.empty() ? nullptr : op.parameter.data(),
                                op.parameter.size()};
      const std::uint32_t code = P11_TOKEN_Verify(slot, op.keyPairSlot, op.softKey, &mechanism,
                                                  pSignature, ulSignatureLen, pData, ulDataLen);
      // The key tells a signature over other data by handing back what it recovered.
      rv = code == kKeyRecoveredOther ? CKR_SIGNATURE_INVALID : Map(code);
    }
    op.Reset();
    P11_TRACE("C_Verify rv=%08x\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_OBJECT_HANDLE hKey) {
  CFunctionTrace trace("C_VerifyRecoverInit");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08X,Mechanism=%08X", static_cast<unsigned>(hSession),
              pMechanism != nullptr ? static_cast<unsigned>(pMechanism->mechanism) : 0u);
    return trace.Record(StartVerify(hSession, pMechanism, hKey, true));
  });
}

P11_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                 CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                 CK_ULONG_PTR pulDataLen) {
  CFunctionTrace trace("C_VerifyRecover");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08X", static_cast<unsigned>(hSession));
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11::CKeyBinding binding;
    Lock lock(P11::LibraryMutex());
    P11::CK_SESSION_OBJECT* s = nullptr;
    if (const CK_RV checked = P11::CheckedSession(hSession, binding, &s); checked != CKR_OK)
      return checked;
    CK_SIGN_OPERATION& op = s->signState.recover;
    EndedByLogout(op, s->slotID);
    if (!op.active) return trace.Record(CKR_OPERATION_NOT_INITIALIZED);
    if (pSignature == nullptr || pulDataLen == nullptr) return CKR_ARGUMENTS_BAD;
    // The size is told without a key command: the block is at most the modulus long.
    if (pData == nullptr) {
      *pulDataLen = op.resultLength;
      return trace.Record(CKR_OK);
    }
    // Recovered on the key without the library lock, on the operation taken out of the session;
    // a failed recovery gives it back.
    CK_SIGN_OPERATION taken;
    taken.TakeFrom(op);
    const CK_SLOT_ID slot = s->slotID;
    lock.unlock();
    std::uint64_t n = *pulDataLen;
    const CK_RV rv = Map(P11_TOKEN_VerifyRecover(slot, taken.keyPairSlot, taken.softKey,
                                                 pSignature, ulSignatureLen, pData, &n));
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) *pulDataLen = n;
    lock.lock();
    if (rv != CKR_OK) {
      s = Session(hSession);
      PutBack(taken, s, s != nullptr ? &s->signState.recover : nullptr);
    }
    return trace.Record(rv);
  });
}

// Signatures with recovery and verification in parts are not offered.
P11_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

P11_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                               CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

P11_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

P11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // extern "C"
