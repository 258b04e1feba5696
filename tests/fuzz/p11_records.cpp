// The PKCS#11 library's token-object list, as the key's object store hands it over: items
// {u16 index, u16 type bits, u32 length, record}, each record items {u32 type, u32 length,
// value}. Whatever the bytes, the walk decodes them or refuses them; every object it made copies
// out its attributes and encodes again, and what it encodes decodes to an object that encodes
// to the same items.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "KavroP11.h"

namespace {

using Bytes = std::vector<CK_BYTE>;

constexpr CK_SLOT_ID kSlot = 1;
constexpr CK_SLOT_ID kAgain = 2;
constexpr CK_ULONG kMaxObjects = 1024;

std::vector<CK_OBJECT_HANDLE> Objects(CK_SLOT_ID slot) {
  std::vector<CK_OBJECT_HANDLE> handles(kMaxObjects);
  CK_ULONG found = 0;
  if (OBJECT_FindOjbect(slot, nullptr, 0, handles.data(), kMaxObjects, &found) != CKR_OK ||
      found > kMaxObjects)
    __builtin_trap();
  handles.resize(found);
  return handles;
}

// The object's record; empty when the encoder refuses it.
Bytes Encode(CK_OBJECT_HANDLE handle) {
  CK_ULONG size = 0;
  if (OBJECT_GetDataFromObjectFilter(handle, nullptr, &size) != CKR_OK) return {};
  // One byte more than it needs, marked: the encoder writes exactly the size it named.
  Bytes out(size + 1, 0xA5);
  CK_ULONG len = out.size();
  if (OBJECT_GetDataFromObjectFilter(handle, out.data(), &len) != CKR_OK || len != size ||
      out[size] != 0xA5)
    __builtin_trap();
  out.resize(size);
  return out;
}

// Every attribute a caller may ask for comes out within the length the object names.
void CopyOut(CK_OBJECT_HANDLE handle) {
  static const CK_ATTRIBUTE_TYPE kTypes[] = {
      CKA_CLASS, CKA_TOKEN,     CKA_PRIVATE, CKA_LABEL,   CKA_VALUE,  CKA_ISSUER,
      CKA_SUBJECT, CKA_SERIAL_NUMBER, CKA_ID, CKA_KEY_TYPE, CKA_MODULUS, CKA_MODULUS_BITS,
      CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS, CKA_EC_POINT, CKA_CERTIFICATE_TYPE};
  for (CK_ATTRIBUTE_TYPE type : kTypes) {
    CK_ATTRIBUTE probe = {type, nullptr, 0};
    if (OBJECT_GetAttribute(handle, &probe, 1) != CKR_OK) continue;
    if (probe.ulValueLen > (1u << 24)) __builtin_trap();
    Bytes value(probe.ulValueLen + 1, 0x5A);
    CK_ATTRIBUTE read = {type, value.data(), probe.ulValueLen};
    if (OBJECT_GetAttribute(handle, &read, 1) != CKR_OK || read.ulValueLen != probe.ulValueLen ||
        value[probe.ulValueLen] != 0x5A)
      __builtin_trap();
  }
  CK_ULONG size = 0;
  (void)OBJECT_GetObjectSize(handle, &size);
  CK_BYTE id[20];
  CK_ULONG idLen = sizeof(id);
  CK_OBJECT_CLASS cls = 0;
  CK_ATTRIBUTE classOf = {CKA_CLASS, &cls, sizeof(cls)};
  // A certificate's identifier comes from its own public key (a key's may ask the key).
  if (OBJECT_GetAttribute(handle, &classOf, 1) == CKR_OK && cls == CKO_CERTIFICATE &&
      OBJECT_GetAttrCKAID(1, handle, id, &idLen) == CKR_OK && idLen > sizeof(id))
    __builtin_trap();
}

// A record's items, sorted: their order carries no meaning.
std::vector<Bytes> Items(const Bytes& record) {
  std::vector<Bytes> items;
  for (std::size_t at = 0; at < record.size();) {
    std::uint32_t length = 0;
    if (record.size() - at < 8) __builtin_trap();
    std::memcpy(&length, &record[at + 4], sizeof(length));
    if (length > record.size() - at - 8) __builtin_trap();
    items.emplace_back(record.begin() + at, record.begin() + at + 8 + length);
    at += 8 + length;
  }
  std::sort(items.begin(), items.end());
  return items;
}

void ListItem(Bytes& list, std::uint16_t index, const Bytes& record) {
  const std::uint32_t head[2] = {index, static_cast<std::uint32_t>(record.size())};
  const auto* bytes = reinterpret_cast<const CK_BYTE*>(head);
  list.insert(list.end(), bytes, bytes + sizeof(head));
  list.insert(list.end(), record.begin(), record.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact copy: the sanitizer sees any read past its end.
  Bytes list(data, data + size);
  const CK_RV rv = OBJECT_TokenObjectsToList(kSlot, list.empty() ? nullptr : list.data(),
                                             list.size());
  if (rv == CKR_OK) {
    std::vector<std::vector<Bytes>> records;
    Bytes again;
    std::uint16_t index = 0;
    for (CK_OBJECT_HANDLE handle : Objects(kSlot)) {
      CopyOut(handle);
      Bytes record = Encode(handle);
      ListItem(again, ++index, record);
      records.push_back(Items(record));
    }
    // What the encoder wrote reads back into objects that encode to the same records.
    if (OBJECT_TokenObjectsToList(kAgain, again.empty() ? nullptr : again.data(), again.size()) !=
        CKR_OK)
      __builtin_trap();
    const std::vector<CK_OBJECT_HANDLE> decoded = Objects(kAgain);
    if (decoded.size() != records.size()) __builtin_trap();
    std::vector<std::vector<Bytes>> reencoded;
    for (CK_OBJECT_HANDLE handle : decoded) reencoded.push_back(Items(Encode(handle)));
    // The search may hand the objects out in another order: compared sorted.
    std::sort(records.begin(), records.end());
    std::sort(reencoded.begin(), reencoded.end());
    if (records != reencoded) __builtin_trap();
  }
  OBJECT_EmptySlotObject(nullptr, 0);
  return 0;
}
