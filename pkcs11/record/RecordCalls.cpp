// Library-side objects to token-object records and back.
#include <cstring>

#include "KeyOfSlot.h"
#include "ObjectList.h"
#include "P11Frame.h"
#include "RecordCodec.h"
#include "krwapi.h"

using P11::CK_OBJECT_OBJECT;
using P11::CP11ObjectAttribute;
using KRW::Helper::LittleEndian;

namespace {

// Head of one item of a token-object list: u16 index, u16 type bits, u32 record length.
constexpr CK_ULONG kListItemHead = sizeof(_STOKEN_OBJECT_ITEM);

bool IsCertificateField(CK_ATTRIBUTE_TYPE type) noexcept {
  return type == CKA_ISSUER || type == CKA_SERIAL_NUMBER || type == CKA_SUBJECT;
}

// Whether the encoder writes the attribute: what a reader restores is left out.
bool Written(const CK_ATTRIBUTE& attr, CK_ULONG objectClass, bool hasClass, CK_BYTE keyPairSlot,
             const CK_ATTRIBUTE* defaults, CK_ULONG defaultCount) noexcept {
  if (attr.type == CKA_CLASS) return true;
  if (IsCertificateField(attr.type)) return !(hasClass && objectClass == CKO_CERTIFICATE);
  if (attr.type == CKA_MODULUS) return keyPairSlot == 0;
  for (CK_ULONG i = 0; i < defaultCount; ++i) {
    const CK_ATTRIBUTE& d = defaults[i];
    if (d.type != attr.type) continue;
    return !(d.ulValueLen == attr.ulValueLen &&
             (d.ulValueLen == 0 ||
              (attr.pValue != nullptr && std::memcmp(d.pValue, attr.pValue, d.ulValueLen) == 0)));
  }
  return true;
}

// Encodes the object's written attributes in list order; out null: only the size.
CK_RV Encode(const CK_OBJECT_OBJECT& object, unsigned char* out, CK_ULONG room, CK_ULONG* size) {
  CK_ULONG objectClass = 0;
  const bool hasClass = P11::ObjectClass(object, &objectClass);
  const CK_BYTE keyPairSlot = P11::FirstByte(object, CKA_KAVRO_KEYPAIR_ID, 0);
  const CK_ATTRIBUTE* defaults = nullptr;
  CK_ULONG defaultCount = 0;
  if (hasClass) P11::ClassDefaults(objectClass, &defaults, &defaultCount);
  CK_ULONG total = 0;
  for (auto* n = object.attributes.Head(); n != nullptr; n = n->next) {
    if (!Written(n->attr, objectClass, hasClass, keyPairSlot, defaults, defaultCount)) continue;
    CK_ULONG itemLen = room - total;
    if (!CP11ObjectAttribute::GetBytes(n->attr, out != nullptr ? out + total : nullptr, &itemLen))
      return CKR_BUFFER_TOO_SMALL;
    total += itemLen;
  }
  *size = total;
  return CKR_OK;
}

// Decodes one record into attrs; its class through *objectClass. False for a malformed record.
bool DecodeRecord(const unsigned char* record, CK_ULONG len, P11::CCK_Attribute_List& attrs,
                  bool* hasClass, CK_ULONG* objectClass, CK_RV* rv) {
  const unsigned char* cursor = record;
  CK_ULONG left = len;
  while (left != 0) {
    CP11ObjectAttribute item;
    if (!item.Create(&cursor, &left)) return false;
    const CK_ATTRIBUTE& attr = item.Attribute();
    if (attr.type == CKA_CLASS) {
      *hasClass = true;
      std::memcpy(objectClass, attr.pValue, sizeof(CK_ULONG));
    }
    *rv = attrs.Add(attr, true);
    if (*rv != CKR_OK) return false;
  }
  return true;
}

}  // namespace

extern "C" {

CK_RV OBJECT_GetDataFromObjectFilter(CK_OBJECT_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR len) {
  if (len == nullptr) return CKR_ARGUMENTS_BAD;
  return P11::ObjectCall([&]() -> CK_RV {
    const CK_OBJECT_OBJECT* object = P11::X_HandleToObject(handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    CK_ULONG size = 0;
    CK_RV rv = Encode(*object, nullptr, ~CK_ULONG{0}, &size);
    if (rv != CKR_OK) return rv;
    const CK_ULONG room = *len;
    *len = size;
    if (out == nullptr) return CKR_OK;
    // The whole record fits before a byte is written.
    if (room < size) return CKR_BUFFER_TOO_SMALL;
    return Encode(*object, out, size, len);
  });
}

CK_RV OBJECT_TokenObjectsToList(CK_SLOT_ID slot, CK_BYTE_PTR items, CK_ULONG len) {
  if (items == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
  return P11::ObjectCall([&]() -> CK_RV {
    CK_ULONG at = 0;
    while (at < len) {
      if (len - at < kListItemHead) return CKR_FUNCTION_FAILED;
      // u16 index and u16 type bits in the first four bytes, then the record's length.
      const std::uint32_t head = LittleEndian::UInt32FromBytes(items + at);
      const auto index = static_cast<std::uint16_t>(head);
      const std::uint32_t recordLen = LittleEndian::UInt32FromBytes(items + at + 4);
      if (recordLen > len - at - kListItemHead) return CKR_FUNCTION_FAILED;

      // The object standing for the entry takes the record read, unless the entry holds another
      // object than the one it stood for (its handle then names nothing: a new one is made).
      const std::uint32_t generation = P11::EntryGeneration(slot, index);
      P11::m_ObjectList.RemoveIf([&](const CK_OBJECT_OBJECT& o) {
        return o.slotId == slot && o.tokenIndex == index && o.generation != generation;
      });
      CK_OBJECT_OBJECT* object = nullptr;
      for (auto* n = P11::m_ObjectList.Head(); n != nullptr && object == nullptr; n = n->next)
        if (n->object.slotId == slot && n->object.tokenIndex == index) object = &n->object;
      const bool made = object == nullptr;
      if (made) {
        object = P11::m_ObjectList.NewObject();
        if (object == nullptr) return CKR_HOST_MEMORY;
      }
      const CK_RV rv = P11::X_TakeRecord(object, items + at + kListItemHead, recordLen,
                                         ((head >> 16) & KAVROT_OBJECT_PRIVATE) != 0);
      if (rv != CKR_OK) {
        // A record that does not decode makes no object.
        if (made) P11::m_ObjectList.Remove(object->handle);
        return rv;
      }
      object->slotId = slot;
      object->tokenIndex = index;
      object->generation = generation;
      object->revision = P11::EntryRevision(slot, index);
      object->session = 0;
      at += kListItemHead + recordLen;
    }
    return CKR_OK;
  });
}

}  // extern "C"

CK_RV P11::X_TakeRecord(CK_OBJECT_OBJECT* object, const unsigned char* record, CK_ULONG len,
                        bool privateFile) {
  // The record is decoded whole before the object takes it.
  P11::CCK_Attribute_List attrs;
  bool hasClass = false;
  CK_ULONG objectClass = 0;
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (!DecodeRecord(record, len, attrs, &hasClass, &objectClass, &rv)) return rv;
  rv = CKR_OK;
  // The stamp tells the stored object from others; it is never an attribute of the object.
  attrs.Remove(CKA_KAVRO_STAMP);
  // An object of the private object file is private when its record does not say (a private
  // key's record rewritten by the object API leaves its default out).
  if (attrs.Find(CKA_PRIVATE) == nullptr && privateFile) {
    CK_BBOOL yes = CK_TRUE;
    rv = attrs.Add({CKA_PRIVATE, &yes, 1}, true);
    if (rv != CKR_OK) return rv;
  }
  // The public value the key gave is not stored with the object: the same object keeps it.
  for (CK_ATTRIBUTE_TYPE type : {CK_ATTRIBUTE_TYPE{CKA_MODULUS}, CK_ATTRIBUTE_TYPE{CKA_EC_POINT}}) {
    if (attrs.Find(type) != nullptr) continue;
    if (const CK_ATTRIBUTE* value = object->attributes.Find(type)) {
      rv = attrs.Add(*value, true);
      if (rv != CKR_OK) return rv;
    }
  }
  object->attributes.Swap(attrs);
  // Class defaults without replacing; a certificate's fields from its value. A record without
  // CKA_CLASS gets none.
  const CK_ATTRIBUTE* defaults = nullptr;
  CK_ULONG defaultCount = 0;
  if (hasClass && P11::ClassDefaults(objectClass, &defaults, &defaultCount)) {
    rv = P11::X_AddTemplate(object, defaults, defaultCount, false);
    if (rv == CKR_OK && objectClass == CKO_CERTIFICATE) rv = P11::X_AddX509CertInfo(object);
  }
  return rv;
}
