// The direct token layer: slots, token information, mechanisms, PINs, key pairs and the objects of
// the key's object store, each a call of the token API with the layer's own error table.
#include "TokenLayer.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>
#include <vector>

#include "P11Frame.h"
#include "TokenParamRecords.h"
#include "krwapi.h"

using L = KAVROT_FUNCTION_LIST;
using P11::KavroT;
using P11::X_ErrorToP11Convert;

namespace {

// The frame of this layer's exports.
template <typename F>
CK_RV TokenCall(F&& body) noexcept {
  return P11::P11Call(X_ErrorToP11Convert, CKR_DEVICE_ERROR, body);
}

// The token API's 32-bit slot argument.
std::uint32_t Slot(CK_SLOT_ID slot) noexcept { return static_cast<std::uint32_t>(slot); }

bool Fits32(CK_ULONG n) noexcept { return n <= std::numeric_limits<std::uint32_t>::max(); }

// A record to store as a new object: its items but a stamp one, then a fresh stamp (random bytes
// that every rewrite of the object keeps and only this object has). False when no random bytes
// could be had.
bool StampedRecord(const CK_BYTE* record, CK_ULONG len, std::vector<CK_BYTE>* out) {
  out->clear();
  out->reserve(len + 8 + CKA_KAVRO_STAMP_LENGTH);
  using LE = KRW::Helper::LittleEndian;
  CK_ULONG at = 0;
  while (record != nullptr && len - at >= 8) {
    const std::uint32_t type = LE::UInt32FromBytes(record + at);
    const std::uint32_t size = LE::UInt32FromBytes(record + at + 4);
    if (size > len - at - 8) break;
    if (type != CKA_KAVRO_STAMP) out->insert(out->end(), record + at, record + at + 8 + size);
    at += 8 + size;
  }
  // Bytes that are no whole item are kept as they came.
  if (record != nullptr) out->insert(out->end(), record + at, record + len);
  unsigned char item[8 + CKA_KAVRO_STAMP_LENGTH];
  LE::UInt32ToBytes(static_cast<std::uint32_t>(CKA_KAVRO_STAMP), item);
  LE::UInt32ToBytes(CKA_KAVRO_STAMP_LENGTH, item + 4);
  if (RAND_bytes(item + 8, CKA_KAVRO_STAMP_LENGTH) != 1) return false;
  out->insert(out->end(), item, item + sizeof item);
  return true;
}
// A caller's room as the token API's 32-bit room.
std::uint32_t Room32(CK_ULONG n) noexcept {
  return Fits32(n) ? static_cast<std::uint32_t>(n) : std::numeric_limits<std::uint32_t>::max();
}

// Token parameters of this layer.
constexpr std::uint32_t kParamLoadType = KAVROT_PARAM_LOAD_TYPE;  // 100001
constexpr std::uint32_t kParamLockSlot = KAVROT_PARAM_LOCK_STORE;      // 100301
constexpr std::uint32_t kParamUnlockSlot = KAVROT_PARAM_UNLOCK_STORE;  // 100302
// KavroT_ReadObjectEx: every type of the load type.
constexpr std::uint32_t kLoadAllOfType = 0x10000;
// KavroT_DeleteObject: the entry of a public key.
constexpr std::uint32_t kDeletePublicKey = 0x20000;
// Room for an export of the key's public part ("ME 3" blob, or the private "ME 9" size).
constexpr std::uint32_t kExportRoom = 2304;
// KavroT_ExportPairKey flags of a generated pair's public part.
constexpr std::uint32_t kExportRsaPublic = KAVROT_KEYPAIR_PUBLIC_BLOB;
constexpr std::uint32_t kExportEcPublic = 0xA0000;
// The device record's flags argument.
constexpr std::uint32_t kDeviceInfoFlags = 0xE0000;

// PIN-count flags of one PIN: count low, then locked (none left) or final try (one left).
CK_FLAGS PinFlags(std::uint8_t limit, std::uint8_t left, CK_FLAGS low, CK_FLAGS locked,
                  CK_FLAGS finalTry) noexcept {
  if (left >= limit) return 0;
  return low | (left == 0 ? locked : left == 1 ? finalTry : 0);
}

}  // namespace

namespace P11 {

_S_DEV_INITINFO InitTokenRequest(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen,
                                 CK_UTF8CHAR_PTR label) noexcept {
  _S_DEV_INITINFO request;
  std::memset(&request, 0, sizeof(request));
  request.dwSize = sizeof(request);
  request.dwReserved4 = 0xFFFFFFFFu;
  request.dwReserved20 = 0xFFFFFFFFu;
  request.dwUserPinLength = static_cast<std::uint32_t>(pinLen);
  request.pbUserPin = pin;
  request.dwLabelLength = 32;
  request.pbLabel = label;
  return request;
}

CTokenLock::CTokenLock(CK_SLOT_ID slot) noexcept : m_slot(slot) {
  KavroT(&L::KavroT_ManTokenParam, Slot(m_slot), kParamLockSlot, static_cast<void*>(nullptr));
}

CTokenLock::~CTokenLock() {
  KavroT(&L::KavroT_ManTokenParam, Slot(m_slot), kParamUnlockSlot, static_cast<void*>(nullptr));
}

}  // namespace P11

extern "C" {

CK_RV TOKEN_ContextInit(void) { return CKR_OK; }

CK_RV TOKEN_ContextFinal(void) {
  return TokenCall([&] { return X_ErrorToP11Convert(KavroT(&L::KavroT_ContextFinal)); });
}

CK_RV TOKEN_GetInfoName(CK_INFO_PTR info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  P11::X_StrCopy(info->manufacturerID, P11::m_ManufacturerID, sizeof(info->manufacturerID));
  P11::X_StrCopy(info->libraryDescription, P11::m_LibraryDescription,
                 sizeof(info->libraryDescription));
  return CKR_OK;
}

CK_RV TOKEN_GetSlotList_chk(CK_BYTE tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  return TokenCall([&]() -> CK_RV {
    // Asks the number first and then the ids with that much room; keys plugged in between the
    // two questions make it ask again.
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::uint32_t n = 0;
      std::uint32_t rc = KavroT(&L::KavroT_GetSlotList, tokenPresent,
                                static_cast<std::uint32_t*>(nullptr), &n);
      if (rc != KAVROT_OK) return X_ErrorToP11Convert(rc);
      std::vector<std::uint32_t> ids(n);
      if (n != 0) {
        rc = KavroT(&L::KavroT_GetSlotList, tokenPresent, ids.data(), &n);
        if (rc == KAVROT_E_BUFFER_TOO_SMALL) continue;
        if (rc != KAVROT_OK) return X_ErrorToP11Convert(rc);
        ids.resize(n);
      }
      const CK_ULONG room = *count;
      *count = ids.size();
      if (list == nullptr) return CKR_OK;
      if (room < ids.size()) return CKR_BUFFER_TOO_SMALL;
      for (std::size_t i = 0; i < ids.size(); ++i) list[i] = ids[i];
      return CKR_OK;
    }
    return CKR_DEVICE_ERROR;
  });
}

CK_RV TOKEN_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  P11::X_StrCopy(info->slotDescription, P11::m_SlotDescription, sizeof(info->slotDescription));
  P11::X_StrCopy(info->manufacturerID, P11::m_ManufacturerID, sizeof(info->manufacturerID));
  _S_DEV_CONFIG scratch;
  std::memset(&scratch, 0, sizeof(scratch));
  scratch.dwSize = KAVRO_DEV_CONFIG_SIZE;
  const std::uint32_t rc =
      KavroT(&L::KavroT_GetDeviceInfo, Slot(slot), kDeviceInfoFlags, &scratch);
  info->flags = KavroTokenInSlot(rc) ? CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT
                                     : CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  return CKR_OK;
}

CK_RV TOKEN_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO32* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  return TokenCall([&]() -> CK_RV {
    _S_DEV_CONFIG record;
    std::memset(&record, 0, sizeof(record));
    record.dwSize = KAVRO_DEV_CONFIG_SIZE;
    const std::uint32_t rc =
        KavroT(&L::KavroT_GetDeviceInfo, Slot(slot), kDeviceInfoFlags, &record);
    if (rc != KAVROT_OK) return X_ErrorToP11Convert(rc);
    std::memcpy(info, &record.token.tokenInfo, sizeof(*info));
    CK_FLAGS flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
    flags |= PinFlags(record.soPin.bMaxTries, record.soPin.bTriesLeft, CKF_SO_PIN_COUNT_LOW,
                      CKF_SO_PIN_LOCKED, CKF_SO_PIN_FINAL_TRY);
    flags |= PinFlags(record.userPin.bMaxTries, record.userPin.bTriesLeft, CKF_USER_PIN_COUNT_LOW,
                      CKF_USER_PIN_LOCKED, CKF_USER_PIN_FINAL_TRY);
    info->flags |= static_cast<std::uint32_t>(flags);
    return CKR_OK;
  });
}

CK_RV TOKEN_GetMechanismList_chk(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG room = *count;
  *count = Kavro::kMechanismCount;
  if (list == nullptr) return CKR_OK;
  if (room < Kavro::kMechanismCount) return CKR_BUFFER_TOO_SMALL;
  for (CK_ULONG i = 0; i < Kavro::kMechanismCount; ++i) list[i] = P11::m_MechanismList[i].type;
  return CKR_OK;
}

CK_RV TOKEN_GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  const Kavro::MechanismEntry* m = Kavro::FindMechanism(type);
  if (m == nullptr) return CKR_MECHANISM_INVALID;
  info->ulMinKeySize = m->minKeySize;
  info->ulMaxKeySize = m->maxKeySize;
  info->flags = m->flags;
  return CKR_OK;
}

CK_RV TOKEN_InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen,
                      CK_UTF8CHAR_PTR label) {
  if (!Fits32(pinLen)) return CKR_ARGUMENTS_BAD;
  return TokenCall([&] {
    _S_DEV_INITINFO request = P11::InitTokenRequest(pin, pinLen, label);
    // The key's store is emptied: under its lock, as every deletion of the process.
    const P11::CTokenLock key(slot);
    return X_ErrorToP11Convert(KavroT(&L::KavroT_InitToken, Slot(slot), &request));
  });
}

CK_RV TOKEN_InitPin(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  if (!Fits32(pinLen)) return CKR_ARGUMENTS_BAD;
  return TokenCall([&] {
    return X_ErrorToP11Convert(KavroT(&L::KavroT_ReloadPin, Slot(slot),
                                      static_cast<unsigned char*>(nullptr), 0u, pin,
                                      static_cast<std::uint32_t>(pinLen)));
  });
}

CK_RV TOKEN_SetPin(CK_SLOT_ID slot, CK_STATE state, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
                   CK_UTF8CHAR_PTR newPin, CK_ULONG newLen) {
  if (!Fits32(oldLen) || !Fits32(newLen)) return CKR_ARGUMENTS_BAD;
  const std::uint32_t userType = state == CKS_RW_SO_FUNCTIONS ? KAVROT_USER_SO : KAVROT_USER_USER;
  return TokenCall([&] {
    return X_ErrorToP11Convert(KavroT(&L::KavroT_ChangePin, Slot(slot), userType, oldPin,
                                      static_cast<std::uint32_t>(oldLen), newPin,
                                      static_cast<std::uint32_t>(newLen)));
  });
}

CK_RV TOKEN_Login(CK_SLOT_ID slot, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  if (!Fits32(pinLen)) return CKR_ARGUMENTS_BAD;
  const std::uint32_t type = userType == CKU_SO ? KAVROT_USER_SO : KAVROT_USER_USER;
  return TokenCall([&] {
    return X_ErrorToP11Convert(
        KavroT(&L::KavroT_Login, Slot(slot), type, pin, static_cast<std::uint32_t>(pinLen)));
  });
}

CK_RV TOKEN_Logout(CK_SLOT_ID slot) {
  return TokenCall(
      [&] { return X_ErrorToP11Convert(KavroT(&L::KavroT_Logout, Slot(slot), 0u)); });
}

CK_RV TOKEN_GenerateKeyValue(CK_SLOT_ID slot, CK_BYTE_PTR out, CK_ULONG len) {
  if (!Fits32(len)) return CKR_ARGUMENTS_BAD;
  return TokenCall([&] {
    return X_ErrorToP11Convert(
        KavroT(&L::KavroT_GetRandBytes, Slot(slot), out, static_cast<std::uint32_t>(len)));
  });
}

CK_RV TOKEN_Randbytes(CK_SLOT_ID slot, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR out, CK_ULONG len) {
  if (out == nullptr || len == 0) return CKR_OK;
  return TOKEN_GenerateKeyValue(slot, out, len);
}

CK_RV TOKEN_GeneratePairKey(CK_SLOT_ID slot, CK_ULONG bits, CK_BYTE_PTR exponent,
                            CK_ULONG exponentLen, CK_BYTE_PTR keyPairSlot, CK_BYTE_PTR publicOut,
                            CK_ULONG_PTR publicLen) {
  if (keyPairSlot == nullptr || publicOut == nullptr || publicLen == nullptr || !Fits32(bits) ||
      !Fits32(exponentLen))
    return CKR_ARGUMENTS_BAD;
  return TokenCall([&]() -> CK_RV {
    std::uint32_t id = 0;
    std::uint32_t rc = KavroT(&L::KavroT_GeneratePairKey, Slot(slot), &id,
                              static_cast<std::uint32_t>(bits), exponent,
                              static_cast<std::uint32_t>(exponentLen));
    if (rc != KAVROT_OK) return X_ErrorToP11Convert(rc);
    *keyPairSlot = static_cast<CK_BYTE>(id);

    // The public part: an RSA modulus, or an EC point 04 || X || Y, from the third of the blob.
    const bool ec = exponent == nullptr;
    std::vector<unsigned char> blob(kExportRoom);
    std::uint32_t n = kExportRoom;
    rc = KavroT(&L::KavroT_ExportPairKey, Slot(slot), id, ec ? kExportEcPublic : kExportRsaPublic,
                blob.data(), &n);
    if (rc != KAVROT_OK) return X_ErrorToP11Convert(rc);
    if (n < 12 || n > blob.size()) return CKR_DEVICE_ERROR;
    const std::uint32_t partLen = KRW::Helper::LittleEndian::UInt32FromBytes(blob.data() + 4);
    const std::uint32_t at = n / 3;
    if (partLen > n - at) return CKR_DEVICE_ERROR;  // never past the exported item
    const unsigned char* value = blob.data() + at;
    std::uint32_t valueLen = partLen;
    if (ec) {
      if (partLen < 1 || value[0] != 0x04) return CKR_DEVICE_ERROR;
      ++value;
      --valueLen;
    }
    const CK_ULONG room = *publicLen;
    *publicLen = valueLen;
    if (room < valueLen) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(publicOut, value, valueLen);
    return CKR_OK;
  });
}

CK_RV TOKEN_ImportKeyPair(CK_SLOT_ID slot, CK_ULONG flags, CK_BYTE_PTR keyPairSlot,
                          CK_BYTE_PTR blob, CK_ULONG blobLen) {
  if (keyPairSlot == nullptr || !Fits32(flags) || !Fits32(blobLen)) return CKR_ARGUMENTS_BAD;
  return TokenCall([&]() -> CK_RV {
    std::uint32_t id = 0;
    const std::uint32_t rc =
        KavroT(&L::KavroT_ImportPairKey, Slot(slot), &id, static_cast<std::uint32_t>(flags), blob,
               static_cast<std::uint32_t>(blobLen));
    if (rc != KAVROT_OK) return X_ErrorToP11Convert(rc);
    *keyPairSlot = static_cast<CK_BYTE>(id);
    return CKR_OK;
  });
}

CK_RV TOKEN_ExportPairKey(CK_SLOT_ID slot, CK_ULONG flags, CK_BYTE keyPairSlot, CK_BYTE_PTR out,
                          CK_ULONG_PTR len) {
  if (len == nullptr || !Fits32(flags)) return CKR_ARGUMENTS_BAD;
  return TokenCall([&]() -> CK_RV {
    std::uint32_t n = out == nullptr ? 0 : Room32(*len);
    const std::uint32_t rc = KavroT(&L::KavroT_ExportPairKey, Slot(slot), std::uint32_t{keyPairSlot},
                                    static_cast<std::uint32_t>(flags), out, &n);
    if (rc == KAVROT_OK || rc == KAVROT_E_BUFFER_TOO_SMALL) *len = n;
    return X_ErrorToP11Convert(rc);
  });
}

CK_RV TOKEN_CreateObject(CK_SLOT_ID slot, CK_BYTE isPrivate, CK_BYTE_PTR record,
                         CK_ULONG recordLen, CK_ULONG_PTR index, CK_BYTE keyPairSlot) {
  if (index == nullptr || !Fits32(recordLen)) return CKR_ARGUMENTS_BAD;
  return TokenCall([&]() -> CK_RV {
    std::uint32_t entry = 0;
    const std::uint32_t type = isPrivate != 0 ? KAVROT_OBJECT_PRIVATE : KAVROT_OBJECT_PUBLIC;
    // The object's stamp goes with it: what tells it from an object that takes its entry later.
    std::vector<CK_BYTE> stamped;
    if (!StampedRecord(record, recordLen, &stamped)) return CKR_FUNCTION_FAILED;
    const std::uint32_t rc =
        KavroT(&L::KavroT_CreateObject, Slot(slot), type, &entry, stamped.data(),
               static_cast<std::uint32_t>(stamped.size()), P11::KeyPairMask(keyPairSlot));
    OPENSSL_cleanse(stamped.data(), stamped.size());
    if (rc != KAVROT_OK) return X_ErrorToP11Convert(rc);
    *index = entry;
    return CKR_OK;
  });
}

CK_RV TOKEN_DestroyObject(CK_SLOT_ID slot, CK_ULONG index, CK_OBJECT_CLASS objectClass,
                          CK_BYTE isPrivate, CK_BYTE keyPairSlot) {
  if (!Fits32(index)) return CKR_ARGUMENTS_BAD;
  return TokenCall([&]() -> CK_RV {
    std::uint32_t flags = isPrivate != 0 ? KAVROT_OBJECT_PRIVATE : KAVROT_OBJECT_PUBLIC;
    if (objectClass == CKO_PUBLIC_KEY) {
      flags |= kDeletePublicKey;
    } else if (objectClass == CKO_PRIVATE_KEY) {
      // The key pair goes first; when the key refuses, the stored object stays. A slot found
      // empty (a deletion cut short after the key removed the pair) lets the entry go too.
      flags |= KAVROT_DELETE_KEYPAIR_MASK;
      std::uint8_t id = keyPairSlot;
      KAVRO_KEYPAIR_LIST list = {1, &id};
      const std::uint32_t rc =
          KavroT(&L::KavroT_ManTokenParam, Slot(slot), KAVRO_PARAM_DELETE_KEYPAIRS,
                 static_cast<void*>(&list));
      if (!KeyPairDeleted(rc)) return X_ErrorToP11Convert(rc);
    }
    // Once the pair went, the entry's write refused (others wrote the key's files meanwhile) is
    // made again: a private key is never left behind its pair.
    std::uint32_t rc = KAVROT_OK;
    for (int attempt = 0; attempt < 4; ++attempt) {
      rc = KavroT(&L::KavroT_DeleteObject, Slot(slot), flags, static_cast<std::uint32_t>(index),
                  P11::KeyPairMask(keyPairSlot));
      if (rc != KAVROT_E_KEY_SERVED_OTHERS || objectClass != CKO_PRIVATE_KEY) break;
    }
    return X_ErrorToP11Convert(rc);
  });
}

CK_RV TOKEN_SetAttributeValue(CK_SLOT_ID slot, CK_ULONG index, CK_BYTE_PTR record,
                              CK_ULONG recordLen) {
  if (!Fits32(index) || !Fits32(recordLen)) return CKR_ARGUMENTS_BAD;
  return TokenCall([&] {
    return X_ErrorToP11Convert(KavroT(&L::KavroT_UpdateObject, Slot(slot), 0u,
                                      static_cast<std::uint32_t>(index), record,
                                      static_cast<std::uint32_t>(recordLen)));
  });
}

CK_RV TOKEN_CopyObject(CK_SLOT_ID, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                       CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV TOKEN_GetObjectSize(CK_SLOT_ID, CK_OBJECT_HANDLE, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV TOKEN_GetAttributeValue(CK_SLOT_ID, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV TOKEN_ClearCache(CK_SLOT_ID, CK_ULONG) { return 1; }

CK_BBOOL TOKEN_IsNeedLoad(CK_SLOT_ID slot, CK_ULONG_PTR loadType) {
  if (loadType == nullptr) return CK_FALSE;
  *loadType = 0;
  std::uint32_t type = 0;
  KavroT(&L::KavroT_ManTokenParam, Slot(slot), kParamLoadType, static_cast<void*>(&type));
  *loadType = type;
  return type != 0 ? CK_TRUE : CK_FALSE;
}

CK_RV TOKEN_LoadObjects(CK_SLOT_ID slot, CK_ULONG loadType, CK_BYTE_PTR out, CK_ULONG_PTR len) {
  if (len == nullptr || !Fits32(loadType)) return CKR_ARGUMENTS_BAD;
  return TokenCall([&]() -> CK_RV {
    const std::uint32_t mask = static_cast<std::uint32_t>(loadType) | kLoadAllOfType;
    // The size first, so that a list larger than the caller's room is refused before anything
    // is read into it.
    std::uint32_t size = 0;
    std::uint32_t rc = KavroT(&L::KavroT_ReadObjectEx, Slot(slot), mask,
                              static_cast<unsigned char*>(nullptr), &size);
    if (rc != KAVROT_OK) return X_ErrorToP11Convert(rc);
    const CK_ULONG room = *len;
    *len = size;
    if (out == nullptr) return CKR_OK;
    if (room < size) return CKR_BUFFER_TOO_SMALL;
    std::uint32_t n = Room32(room);
    rc = KavroT(&L::KavroT_ReadObjectEx, Slot(slot), mask, out, &n);
    if (rc == KAVROT_E_BUFFER_TOO_SMALL) {  // an object was stored between the two reads
      *len = n;
      return CKR_BUFFER_TOO_SMALL;
    }
    if (rc != KAVROT_OK) return X_ErrorToP11Convert(rc);
    *len = n;
    return CKR_OK;
  });
}

// The library posts no event of its own at start.
CK_RV TOKEN_SendP11InitEvent(void) { return CKR_OK; }

CK_RV Token_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // extern "C"
