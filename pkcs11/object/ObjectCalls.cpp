// The exports of the library-side object list: making and removing objects, their attributes.
#include <algorithm>
#include <cstring>

#include "KeyOfSlot.h"
#include "ObjectList.h"
#include "P11Frame.h"

using P11::CK_OBJECT_OBJECT;
using P11::m_ObjectList;
using P11::ObjectCall;
using P11::X_HandleToObject;

namespace {

// A template is malformed only when it claims entries but gives no array; a null array with count
// 0 stands for an empty template and passes.
bool BadTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) noexcept {
  return count != 0 && tmpl == nullptr;
}

// Load-type bits of the key's object kinds.
constexpr CK_ULONG kLoadPrivate = 0x1;
constexpr CK_ULONG kLoadPublic = 0x2;
// Not a kind of its own: X_EmptyTokentListBut widens this bit to both kind bits before it filters,
// so 0x20000 there selects private and public objects alike.
constexpr CK_ULONG kLoadBoth = 0x20000;

// The object's kind: 1 private when CKA_PRIVATE is present and true, else 2 public.
CK_ULONG Kind(const CK_OBJECT_OBJECT& o) noexcept {
  return P11::FirstByte(o, CKA_PRIVATE, CK_FALSE) != CK_FALSE ? kLoadPrivate : kLoadPublic;
}

// True for every object when both kind bits are set, whatever its CKA_PRIVATE; otherwise only when
// the object's kind bit is in loadTypes. For example, loadTypes 0x1 selects just the objects whose
// CKA_PRIVATE first byte is nonzero.
bool KindIn(const CK_OBJECT_OBJECT& o, CK_ULONG loadTypes) noexcept {
  if ((loadTypes & (kLoadPrivate | kLoadPublic)) == (kLoadPrivate | kLoadPublic)) return true;
  return (Kind(o) & loadTypes) != 0;
}

// Shared body of the create exports. The class defaults go in first and the caller's template
// second, both with replace, so a caller's entry overrides a default of the same type. For
// certificates, the fields derived from CKA_VALUE then override both. The handle is written only
// on success.
CK_RV CreateWith(CK_SLOT_ID slot, CK_SESSION_HANDLE session, const CK_ATTRIBUTE* defaults,
                 CK_ULONG defaultCount, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                 CK_OBJECT_HANDLE_PTR handle, bool certificate) {
  // Checked before any object is made, so a bad argument leaves the list unchanged.
  if (handle == nullptr || BadTemplate(tmpl, count) || BadTemplate(defaults, defaultCount))
    return CKR_ARGUMENTS_BAD;
  return ObjectCall([&]() -> CK_RV {
    CK_OBJECT_OBJECT* object = m_ObjectList.NewObject();
    if (object == nullptr) return CKR_HOST_MEMORY;
    object->slotId = slot;
    object->session = session;
    CK_RV rv = P11::X_AddTemplate(object, defaults, defaultCount, true);
    if (rv == CKR_OK) rv = P11::X_AddTemplate(object, tmpl, count, true);
    if (rv == CKR_OK && certificate) rv = P11::X_AddX509CertInfo(object);
    // Any failure discards the object, including one partway through a template, so its fresh
    // handle is never handed out.
    if (rv != CKR_OK) {
      m_ObjectList.Remove(object->handle);  // nothing half-built stays
      return rv;
    }
    *handle = object->handle;
    return CKR_OK;
  });
}

}  // namespace

extern "C" {

CK_RV OBJECT_CreateObject(CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                          const CK_ATTRIBUTE* defaults, CK_ULONG defaultCount,
                          CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR handle) {
  // Defaults come from the caller here, and may be null with a count of 0.
  return CreateWith(slot, session, defaults, defaultCount, tmpl, count, handle, false);
}

CK_RV OBJECT_CreateData(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count, CK_OBJECT_HANDLE_PTR handle) {
  return CreateWith(slot, session, DataTemplates, DataAttrCount, tmpl, count, handle, false);
}

// The only create path that derives issuer, serial number and subject from the certificate's
// CKA_VALUE.
CK_RV OBJECT_CreateCert(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count, CK_OBJECT_HANDLE_PTR handle) {
  return CreateWith(slot, session, CertTemplates, CertAttrCount, tmpl, count, handle, true);
}

CK_RV OBJECT_CreatePubKey(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl,
                          CK_ULONG count, CK_OBJECT_HANDLE_PTR handle) {
  return CreateWith(slot, session, PubKeyTemplates, PubKeyAttrCount, tmpl, count, handle, false);
}

CK_RV OBJECT_CreatePriKey(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl,
                          CK_ULONG count, CK_OBJECT_HANDLE_PTR handle) {
  return CreateWith(slot, session, PriKeyTemplates, PriKeyAttrCount, tmpl, count, handle, false);
}

CK_RV OBJECT_CreateSecKey(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl,
                          CK_ULONG count, CK_OBJECT_HANDLE_PTR handle) {
  return CreateWith(slot, session, SecKeyTemplates, SecKeyAttrCount, tmpl, count, handle, false);
}

CK_RV OBJECT_DestroyObject(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle) {
  return ObjectCall([&]() -> CK_RV {
    const CK_OBJECT_OBJECT* object = X_HandleToObject(handle);
    // Because of the slot check, a handle from another slot is refused as invalid rather than
    // removed.
    if (object == nullptr || object->slotId != slot) return CKR_OBJECT_HANDLE_INVALID;
    m_ObjectList.Remove(handle);
    return CKR_OK;
  });
}

CK_RV OBJECT_ValidObject(CK_OBJECT_HANDLE handle) {
  return ObjectCall([&]() -> CK_RV {
    return X_HandleToObject(handle) != nullptr ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
  });
}

CK_RV OBJECT_GetObjectSession(CK_OBJECT_HANDLE handle, CK_SESSION_HANDLE_PTR session) {
  if (session == nullptr) return CKR_ARGUMENTS_BAD;
  return ObjectCall([&]() -> CK_RV {
    const CK_OBJECT_OBJECT* object = X_HandleToObject(handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    *session = object->session;
    return CKR_OK;
  });
}

CK_RV OBJECT_GetObjectIndex(CK_OBJECT_HANDLE handle, CK_ULONG_PTR index) {
  if (index == nullptr) return CKR_ARGUMENTS_BAD;
  return ObjectCall([&]() -> CK_RV {
    const CK_OBJECT_OBJECT* object = X_HandleToObject(handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    *index = object->tokenIndex;
    return CKR_OK;
  });
}

// Binds the object to its directory entry. For an object with a slot it also rebuilds the handle,
// which is why the handle is passed by pointer and written back.
CK_RV OBJECT_SetObjectIndex(CK_OBJECT_HANDLE_PTR handle, CK_ULONG index) {
  if (handle == nullptr) return CKR_ARGUMENTS_BAD;
  return ObjectCall([&]() -> CK_RV {
    CK_OBJECT_OBJECT* object = X_HandleToObject(*handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    object->tokenIndex = index;
    if (object->slotId != 0) {
      // Under the handle generation of the entry of the slot's key (KeyOfSlot.h): a handle of
      // an earlier key in the slot, or of an object of the entry deleted before, never names
      // this object.
      object->generation = P11::EntryGeneration(object->slotId, index);
      object->revision = P11::EntryRevision(object->slotId, index);
      // Generation goes in the high 32 bits and slot*1000 + index below. For example, generation
      // 3, slot 2, index 5 gives (3<<32) + 2005 = 12884903893. Objects with slot 0 keep the handle
      // NewObject gave them.
      object->handle = (CK_OBJECT_HANDLE{object->generation} << 32) + object->slotId * 1000 + index;
      *handle = object->handle;
    }
    return CKR_OK;
  });
}

// Each entry is handled in turn: a null pValue only reports the length, and a short buffer gets
// nothing copied but still receives the needed length. Every entry is processed.
// CKR_ATTRIBUTE_TYPE_INVALID overrides an earlier CKR_BUFFER_TOO_SMALL, but not the reverse.
CK_RV OBJECT_GetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  if (BadTemplate(tmpl, count)) return CKR_ARGUMENTS_BAD;
  return ObjectCall([&]() -> CK_RV {
    const CK_OBJECT_OBJECT* object = X_HandleToObject(handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_ATTRIBUTE& entry = tmpl[i];
      const CK_ATTRIBUTE* have = object->attributes.Find(entry.type);
      if (have == nullptr) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        result = CKR_ATTRIBUTE_TYPE_INVALID;
        continue;
      }
      if (entry.pValue != nullptr) {
        if (entry.ulValueLen >= have->ulValueLen) {
          if (have->ulValueLen != 0) std::memcpy(entry.pValue, have->pValue, have->ulValueLen);
        } else if (result == CKR_OK) {
          result = CKR_BUFFER_TOO_SMALL;
        }
      }
      entry.ulValueLen = have->ulValueLen;
    }
    return result;
  });
}

CK_RV OBJECT_SetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  if (BadTemplate(tmpl, count)) return CKR_ARGUMENTS_BAD;
  return ObjectCall([&]() -> CK_RV {
    CK_OBJECT_OBJECT* object = X_HandleToObject(handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    // Replaces the values of types already present and adds the rest; after a failure partway, the
    // entries already applied stay changed.
    return P11::X_AddTemplate(object, tmpl, count, true);
  });
}

CK_RV OBJECT_RemoveAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  if (BadTemplate(tmpl, count)) return CKR_ARGUMENTS_BAD;
  return ObjectCall([&]() -> CK_RV {
    CK_OBJECT_OBJECT* object = X_HandleToObject(handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    // Types the object lacks are skipped, so a valid handle always yields CKR_OK.
    return P11::X_RemoveTemplate(object, tmpl, count);
  });
}

// Each attribute counts its value length plus 16, so values of 8 and 3 bytes give 43.
CK_RV OBJECT_GetObjectSize(CK_OBJECT_HANDLE handle, CK_ULONG_PTR size) {
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  return ObjectCall([&]() -> CK_RV {
    const CK_OBJECT_OBJECT* object = X_HandleToObject(handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    CK_ULONG total = 0;
    for (auto* n = object->attributes.Head(); n != nullptr; n = n->next)
      total += n->attr.ulValueLen + 16;
    *size = total;
    return CKR_OK;
  });
}

// Session objects are those with tokenIndex 0; a session of 0 clears the session objects of every
// session in the slot.
CK_RV OBJECT_EmptySessionObject(CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
  return ObjectCall([&]() -> CK_RV {
    m_ObjectList.RemoveIf([&](const CK_OBJECT_OBJECT& o) {
      return o.slotId == slot && o.tokenIndex == 0 && (session == 0 || o.session == session);
    });
    return CKR_OK;
  });
}

CK_RV OBJECT_EmptyTokentList(CK_SLOT_ID slot, CK_ULONG loadTypes) {
  // With an empty kept list, every stored object of the slot whose kind is selected is removed.
  return P11::X_EmptyTokentListBut(slot, loadTypes, {});
}

// Takes stored and session objects alike, and uses loadTypes exactly as given.
CK_RV OBJECT_EmptyObjectList(CK_SLOT_ID slot, CK_ULONG loadTypes) {
  return ObjectCall([&]() -> CK_RV {
    m_ObjectList.RemoveIf(
        [&](const CK_OBJECT_OBJECT& o) { return o.slotId == slot && KindIn(o, loadTypes); });
    return CKR_OK;
  });
}

// With keep 0, every object in the process list is freed whatever its slot; any nonzero keep
// leaves the list untouched.
CK_RV OBJECT_EmptySlotObject(CK_SLOT_ID_PTR, CK_ULONG keep) {
  if (keep != 0) return CKR_OK;
  return ObjectCall([&]() -> CK_RV {
    m_ObjectList.RemoveIf([](const CK_OBJECT_OBJECT&) { return true; });
    return CKR_OK;
  });
}

}  // extern "C"

// Removes the slot's stored objects (tokenIndex nonzero) of the selected kinds, unless their entry
// index appears in kept, which is searched linearly for each object.
CK_RV P11::X_EmptyTokentListBut(CK_SLOT_ID slot, CK_ULONG loadTypes,
                                const std::vector<CK_ULONG>& kept) {
  // Widened before the lambda runs, so the filter sees both kind bits.
  if (loadTypes & kLoadBoth) loadTypes |= kLoadPrivate | kLoadPublic;
  return ObjectCall([&]() -> CK_RV {
    m_ObjectList.RemoveIf([&](const CK_OBJECT_OBJECT& o) {
      return o.slotId == slot && o.tokenIndex != 0 && KindIn(o, loadTypes) &&
             std::find(kept.begin(), kept.end(), o.tokenIndex) == kept.end();
    });
    return CKR_OK;
  });
}
