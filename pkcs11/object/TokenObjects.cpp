// Library-side objects on the key.
#include "TokenObjects.h"

#include <cstring>
#include <vector>

#include "KavroPinpad.h"
#include "KeyOfSlot.h"
#include "ObjectList.h"
#include "P11Frame.h"
#include "TokenLayer.h"
#include "krwapi.h"

namespace P11 {

CK_RV X1_WriteObjectAndSetIndex(CK_SLOT_ID slot, CK_OBJECT_HANDLE* handle, CK_BYTE isPrivate,
                                CK_BYTE keyPairSlot) {
  KRW::CTrace trace(nullptr, 0, &g_P11Trace);
  trace.Entry(KRW::KRW_TRACE_LEVEL_INFO, "X1_WriteObjectAndSetIndex");
  if (handle == nullptr) return CKR_ARGUMENTS_BAD;
  // The record's size first, then the record (its bytes never reach the trace).
  CK_ULONG size = 0;
  CK_RV rv = OBJECT_GetDataFromObjectFilter(*handle, nullptr, &size);
  if (rv != CKR_OK) return rv;
  std::vector<CK_BYTE> record(size);
  rv = OBJECT_GetDataFromObjectFilter(*handle, record.data(), &size);
  if (rv != CKR_OK) return rv;
  CK_ULONG index = 0;
  rv = TOKEN_CreateObject(slot, isPrivate, record.data(), size, &index, keyPairSlot);
  if (rv != CKR_OK) {
    OBJECT_DestroyObject(slot, *handle);
    return rv;
  }
  rv = OBJECT_SetObjectIndex(handle, index);
  trace.SetErrorNo(static_cast<std::uint32_t>(rv));
  return rv;
}

namespace {

constexpr CK_ULONG kMaxKeys = 32;
// The value of a container-name data object: "kavro-names" with its terminating zero.
constexpr char kContainerNames[] = "kavro-names";
constexpr CK_ULONG kContainerRoom = 256;
constexpr CK_ULONG kModulusRoom = 256;
// The key pair's public part as the token library exports it: "ME 3", the modulus length at
// byte 4, the modulus from a third of the blob.
constexpr CK_ULONG kExportFlags = 0x20000;
constexpr CK_ULONG kExportRoom = 2304;
constexpr CK_ULONG kLoadPrivate = 0x1;
constexpr CK_ULONG kLoadPublic = 0x2;

// The record of the select-certificate dialog.
struct ST_SELECTCERT {
  std::uint32_t selected;
  std::uint32_t count;
  char16_t** entries;
  std::uint32_t reserved;
};
static_assert(sizeof(ST_SELECTCERT) == 24, "select-certificate record");

// The directory entries of a token-object list's items ({u16 entry, u16 type, u32 length,
// record}, little-endian); a list cut short gives the entries before the cut.
std::vector<CK_ULONG> ListedEntries(const CK_BYTE* items, CK_ULONG len) {
  constexpr CK_ULONG kItemHead = 8;
  std::vector<CK_ULONG> entries;
  for (CK_ULONG at = 0; items != nullptr && len - at >= kItemHead;) {
    using LE = KRW::Helper::LittleEndian;
    entries.push_back(LE::UInt32FromBytes(items + at) & 0xFFFF);
    const CK_ULONG recordLen = LE::UInt32FromBytes(items + at + 4);
    if (recordLen > len - at - kItemHead) break;
    at += kItemHead + recordLen;
  }
  return entries;
}

CK_RV FindClass(CK_SLOT_ID slot, CK_OBJECT_CLASS cls, CK_OBJECT_HANDLE* handles, CK_ULONG max,
                CK_ULONG* found) {
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
  return OBJECT_FindOjbect(slot, t, 1, handles, max, found);
}

void PostCertEvent(CK_SLOT_ID slot, std::uint32_t type) {
  _KAVRO_EVENT_INFO event;
  std::memset(&event, 0, sizeof event);
  event.EventType = type;
  event.SlotID = static_cast<std::uint32_t>(slot);
  KavroT(&KAVROT_FUNCTION_LIST::KavroT_AppendEventInfo, 0u, &event);
}

// The modulus length of a key (0 when it has none; CKR_ATTRIBUTE_TYPE_INVALID then).
CK_RV ModulusState(CK_OBJECT_HANDLE key, CK_BYTE* keyPairSlot) {
  CK_ATTRIBUTE t[] = {{CKA_KAVRO_KEYPAIR_ID, keyPairSlot, 1}, {CKA_MODULUS, nullptr, 0}};
  return OBJECT_GetAttribute(key, t, 2);
}

// Runs add for each key of the class whose modulus is missing and that has a key-pair slot.
template <typename Add>
CK_RV EachKeyLackingModulus(CK_SLOT_ID slot, CK_OBJECT_CLASS cls, Add add) {
  CK_OBJECT_HANDLE keys[kMaxKeys];
  CK_ULONG count = 0;
  const CK_RV rv = FindClass(slot, cls, keys, kMaxKeys, &count);
  if (rv != CKR_OK) return rv;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_BYTE keyPairSlot = 0;
    if (ModulusState(keys[i], &keyPairSlot) == CKR_ATTRIBUTE_TYPE_INVALID && keyPairSlot != 0)
      add(keys[i], keyPairSlot);
  }
  return CKR_OK;
}

}  // namespace

CK_RV X1_LoadTokenObjectst(CK_SLOT_ID slot) {
  // The objects of the key in the slot now, read from that key only (KeyOfSlot.h).
  CKeyBinding binding;
  {
    std::lock_guard<std::recursive_mutex> lock(LibraryMutex());
    binding.Bind(slot, SyncSlotKey(slot).arrival);
  }
  CK_ULONG loadType = 0;
  if (!TOKEN_IsNeedLoad(slot, &loadType) || loadType == 0) return CKR_OK;
  // The slot's objects are replaced as one piece of work on the key.
  P11::CTokenLock key(slot);
  KRW::CTrace trace(nullptr, 0, &g_P11Trace);
  trace.Entry(KRW::KRW_TRACE_LEVEL_INFO, "X1_LoadTokenObjectst");
  // The list's size first, then the list (its bytes never reach the trace).
  CK_ULONG size = 0;
  CK_RV rv = TOKEN_LoadObjects(slot, loadType, nullptr, &size);
  if (rv != CKR_OK) return rv;
  std::vector<CK_BYTE> list(size);
  rv = TOKEN_LoadObjects(slot, loadType, list.data(), &size);
  if (rv != CKR_OK) return rv;
  {
    // The stored objects of the kinds read are replaced in one step under the library lock: a
    // search of another thread finds them as they were or as the key holds them now, never
    // some of them, and an object the key still holds keeps its handle (the list's item of its
    // entry refreshes it); those the key no longer holds go.
    std::lock_guard<std::recursive_mutex> lock(LibraryMutex());
    rv = X_EmptyTokentListBut(slot, loadType, ListedEntries(list.data(), size));
    if (rv == CKR_OK) rv = OBJECT_TokenObjectsToList(slot, list.data(), size);
  }
  if (rv != CKR_OK) return rv;
  if (loadType & kLoadPublic) {
    X_CreateContainerName(slot);
    X_ReadPublicKeyModulus(slot);
  }
  if (loadType & kLoadPrivate) X_ReadPrivateKeyModulus(slot);
  trace.SetErrorNo(0);
  return CKR_OK;
}

CK_RV X_CreateContainerName(CK_SLOT_ID slot) {
  CK_OBJECT_HANDLE keys[kMaxKeys];
  CK_ULONG count = 0;
  CK_RV rv = FindClass(slot, CKO_PUBLIC_KEY, keys, kMaxKeys, &count);
  if (rv != CKR_OK) return rv;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_BYTE container[kContainerRoom];
    CK_ATTRIBUTE read = {CKA_KAVRO_CONTAINER, container, sizeof container};
    if (OBJECT_GetAttribute(keys[i], &read, 1) != CKR_OK) continue;
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data},
                        {CKA_VALUE, const_cast<char*>(kContainerNames), sizeof kContainerNames},
                        {CKA_KAVRO_CONTAINER, container, read.ulValueLen}};
    CK_OBJECT_HANDLE found[2];
    CK_ULONG n = 0;
    if (OBJECT_FindOjbect(slot, t, 3, found, 2, &n) != CKR_OK || n != 0) continue;
    CK_SESSION_HANDLE session = 0;
    OBJECT_GetObjectSession(keys[i], &session);
    CK_OBJECT_HANDLE made = 0;
    OBJECT_CreateData(slot, session, t, 3, &made);
  }
  return CKR_OK;
}

CK_RV X_ReadPublicKeyModulus(CK_SLOT_ID slot) {
  return EachKeyLackingModulus(slot, CKO_PUBLIC_KEY, [slot](CK_OBJECT_HANDLE key, CK_BYTE pair) {
    X_ObjectAddModulusFromToken(key, slot, pair);
  });
}

CK_RV X_ReadPrivateKeyModulus(CK_SLOT_ID slot) {
  return EachKeyLackingModulus(slot, CKO_PRIVATE_KEY, [slot](CK_OBJECT_HANDLE key, CK_BYTE pair) {
    if (X_ObjectAddModulusFromPublicKey(key, slot, pair) != CKR_OK)
      X_ObjectAddModulusFromToken(key, slot, pair);
  });
}

CK_RV X_ObjectAddModulusFromPublicKey(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot,
                                      CK_BYTE keyPairSlot) {
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KAVRO_KEYPAIR_ID, &keyPairSlot, 1}};
  CK_OBJECT_HANDLE found[2];
  CK_ULONG n = 0;
  CK_RV rv = OBJECT_FindOjbect(slot, t, 2, found, 2, &n);
  if (rv != CKR_OK) return rv;
  if (n == 0) return CKR_OBJECT_HANDLE_INVALID;
  CK_BYTE modulus[kModulusRoom];
  CK_ATTRIBUTE read = {CKA_MODULUS, modulus, sizeof modulus};
  rv = OBJECT_GetAttribute(found[0], &read, 1);
  if (rv != CKR_OK) return rv;
  return OBJECT_SetAttribute(handle, &read, 1);
}

CK_RV X_ObjectAddModulusFromToken(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot, CK_BYTE keyPairSlot) {
  std::vector<CK_BYTE> blob(kExportRoom);
  CK_ULONG len = kExportRoom;
  const CK_RV rv = TOKEN_ExportPairKey(slot, kExportFlags, keyPairSlot, blob.data(), &len);
  if (rv != CKR_OK) return rv;
  if (len < 8 || len > blob.size() || std::memcmp(blob.data(), "ME 3", 4) != 0) return CKR_OK;
  std::uint32_t modulusLen = 0;
  std::memcpy(&modulusLen, blob.data() + 4, 4);
  const CK_ULONG start = len / 3;
  // A length that runs past the blob is not a modulus.
  if (modulusLen == 0 || modulusLen > len - start) return CKR_DATA_INVALID;
  CK_ATTRIBUTE modulus = {CKA_MODULUS, blob.data() + start, modulusLen};
  return OBJECT_SetAttribute(handle, &modulus, 1);
}

CK_RV X1_AddCertToSystem(CK_SLOT_ID slot, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
  PostCertEvent(slot, P11T_EVENT_OBJECTS_WRITTEN);
  return CKR_OK;
}

CK_RV X1_DelCertFromSystem(CK_SLOT_ID slot, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
  PostCertEvent(slot, P11T_EVENT_CERT_DELETED);
  return CKR_OK;
}

std::uint32_t XP11_Dlg_SelectCert(char16_t** list, std::uint32_t* selected, std::uint32_t count) {
  ST_SELECTCERT record;
  std::memset(&record, 0, sizeof record);
  record.count = count;
  record.entries = list;
  std::uint32_t result = 0;
  {
    CKavroDialog dialog("libW5Pinpad_RNB.so");
    result = dialog.ShowDialog(2, &record);
  }
  if (static_cast<std::int32_t>(result) < 0) return result;
  if (selected != nullptr) *selected = record.selected;
  return CKR_OK;
}

CK_RV X1_MaxCertNumManage(CK_SLOT_ID, CK_ULONG) { return CKR_OK; }

CK_RV X1_ImportCertManage(CK_SESSION_HANDLE session, CK_SLOT_ID slot, CK_BYTE_PTR,
                          CK_ULONG, CK_BYTE_PTR container, CK_ULONG containerLen) {
  CK_RV rv = X1_LoadTokenObjectst(slot);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE certs[kMaxKeys];
  CK_ULONG count = 0;
  rv = FindClass(slot, CKO_CERTIFICATE, certs, kMaxKeys, &count);
  if (rv != CKR_OK) return rv;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_BYTE other[512];
    CK_ATTRIBUTE read = {CKA_KAVRO_CONTAINER, other, sizeof other};
    if (OBJECT_GetAttribute(certs[i], &read, 1) != CKR_OK) continue;
    if (read.ulValueLen == containerLen &&
        (containerLen == 0 || std::memcmp(other, container, containerLen) == 0))
      continue;
    CK_ATTRIBUTE t[] = {{CKA_KAVRO_CONTAINER, other, read.ulValueLen}};
    CK_OBJECT_HANDLE found[10];
    CK_ULONG n = 0;
    if (OBJECT_FindOjbect(slot, t, 1, found, 10, &n) != CKR_OK) continue;
    for (CK_ULONG k = 0; k < n; ++k) C_DestroyObject(session, found[k]);
  }
  return CKR_OK;
}

}  // namespace P11
