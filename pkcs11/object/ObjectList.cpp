// The attribute list, the object list and their helpers.
#include "ObjectList.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace P11 {

// The single process-wide list that every export and helper works on.
CCK_Object_List m_ObjectList;

namespace {

// An owned copy of a value; null for a null or empty source.
bool CopyValue(const CK_ATTRIBUTE& src, CK_ATTRIBUTE& dst) noexcept {
  // Type and length are set before the copy, so a failed copy still leaves the type in place.
  dst.type = src.type;
  dst.ulValueLen = src.ulValueLen;
  dst.pValue = nullptr;
  if (src.pValue == nullptr || src.ulValueLen == 0) return true;
  void* copy = std::malloc(src.ulValueLen);
  if (copy == nullptr) {
    // On failure the attribute keeps its type, with no value and length 0.
    dst.ulValueLen = 0;
    return false;
  }
  std::memcpy(copy, src.pValue, src.ulValueLen);
  dst.pValue = copy;
  return true;
}

}  // namespace

CK_RV CCK_Attribute_List::Add(const CK_ATTRIBUTE& attr, bool replace) {
  // Rejected before the list is touched, so nothing changes.
  if (attr.pValue == nullptr && attr.ulValueLen != 0) return CKR_ARGUMENTS_BAD;
  Node* node = m_head;
  while (node != nullptr && node->attr.type != attr.type) node = node->next;
  if (node != nullptr) {
    // Without replace, an existing value wins and the call still reports success.
    if (!replace) return CKR_OK;
    // The old value is freed before the copy, so a failed copy leaves the type empty rather than
    // restoring the old value.
    std::free(node->attr.pValue);
    node->attr.pValue = nullptr;
  } else {
    // A new type goes to the head with an empty value, which CopyValue then fills.
    node = new (std::nothrow) Node{{attr.type, nullptr, 0}, m_head};
    if (node == nullptr) return CKR_HOST_MEMORY;
    m_head = node;
  }
  return CopyValue(attr, node->attr) ? CKR_OK : CKR_HOST_MEMORY;
}

void CCK_Attribute_List::Remove(CK_ATTRIBUTE_TYPE type) noexcept {
  // Walks the links themselves, so the head and inner nodes unlink the same way. It stops after
  // the first match, since Add keeps types unique.
  for (Node** link = &m_head; *link != nullptr; link = &(*link)->next) {
    if ((*link)->attr.type != type) continue;
    Node* node = *link;
    *link = node->next;
    std::free(node->attr.pValue);
    delete node;
    return;
  }
}

void CCK_Attribute_List::EmptyList() noexcept {
  while (m_head != nullptr) {
    Node* node = m_head;
    m_head = node->next;
    std::free(node->attr.pValue);
    delete node;
  }
}

const CK_ATTRIBUTE* CCK_Attribute_List::Find(CK_ATTRIBUTE_TYPE type) const noexcept {
  for (const Node* node = m_head; node != nullptr; node = node->next)
    if (node->attr.type == type) return &node->attr;
  return nullptr;
}

// Only the heads change hands, so after the swap each list's destructor frees what that list now
// holds.
void CCK_Attribute_List::Swap(CCK_Attribute_List& other) noexcept {
  Node* head = m_head;
  m_head = other.m_head;
  other.m_head = head;
}

CK_OBJECT_OBJECT* CCK_Object_List::NewObject() noexcept {
  Node* node = new (std::nothrow) Node();
  if (node == nullptr) return nullptr;
  // Handles count up from 10000001 and this counter never reuses one; OBJECT_SetObjectIndex may
  // later overwrite a handle.
  node->object.handle = m_nextHandle++;
  node->next = m_head;
  m_head = node;
  return &node->object;
}

CK_OBJECT_OBJECT* CCK_Object_List::Find(CK_OBJECT_HANDLE handle) noexcept {
  for (Node* node = m_head; node != nullptr; node = node->next)
    if (node->object.handle == handle) return &node->object;
  return nullptr;
}

bool CCK_Object_List::Remove(CK_OBJECT_HANDLE handle) noexcept {
  bool removed = false;
  // removed turns the predicate off after the first match, so at most one object goes.
  RemoveIf([&](const CK_OBJECT_OBJECT& o) {
    const bool match = !removed && o.handle == handle;
    removed = removed || match;
    return match;
  });
  return removed;
}

CK_OBJECT_OBJECT* X_HandleToObject(CK_OBJECT_HANDLE handle) noexcept {
  return m_ObjectList.Find(handle);
}

// Every entry is tried even after a failure, and the first error is kept. For example, results OK,
// HOST_MEMORY, ARGUMENTS_BAD return CKR_HOST_MEMORY.
CK_RV X_AddTemplate(CK_OBJECT_OBJECT* object, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                    bool replace) {
  if (count != 0 && tmpl == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_RV rv = object->attributes.Add(tmpl[i], replace);
    if (result == CKR_OK) result = rv;
  }
  return result;
}

CK_RV X_RemoveTemplate(CK_OBJECT_OBJECT* object, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (count != 0 && tmpl == nullptr) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < count; ++i) object->attributes.Remove(tmpl[i].type);
  return CKR_OK;
}

bool X_GetDataFromTemplate(const CK_OBJECT_OBJECT* object, CK_ATTRIBUTE_TYPE type, void* out,
                           CK_ULONG* outLen) noexcept {
  const CK_ATTRIBUTE* attr = object->attributes.Find(type);
  if (attr == nullptr || outLen == nullptr) return false;
  // *outLen is the room on entry and the needed length on exit, even when nothing is copied.
  const CK_ULONG room = *outLen;
  *outLen = attr->ulValueLen;
  if (out == nullptr || room < attr->ulValueLen) return false;
  if (attr->ulValueLen != 0) std::memcpy(out, attr->pValue, attr->ulValueLen);
  return true;
}

bool Object_GetAttribsFromTemplate(const CK_ATTRIBUTE* src, CK_ULONG srcCount, CK_ATTRIBUTE* dst,
                                   CK_ULONG dstCount) noexcept {
  // An empty or null source fails even when dst is empty.
  if (srcCount == 0 || src == nullptr) return false;
  bool all = true;
  for (CK_ULONG d = 0; d < dstCount; ++d) {
    const CK_ATTRIBUTE* from = nullptr;
    // The first src entry of a type wins over later duplicates.
    for (CK_ULONG s = 0; s < srcCount && from == nullptr; ++s)
      if (src[s].type == dst[d].type) from = &src[s];
    if (from == nullptr) {
      all = false;
      continue;
    }
    const CK_ULONG room = dst[d].ulValueLen;
    dst[d].ulValueLen = from->ulValueLen;
    if (dst[d].pValue == nullptr || room < from->ulValueLen ||
        (from->pValue == nullptr && from->ulValueLen != 0)) {
      all = false;
      continue;
    }
    if (from->ulValueLen != 0) std::memcpy(dst[d].pValue, from->pValue, from->ulValueLen);
  }
  return all;
}

bool ObjectClass(const CK_OBJECT_OBJECT& object, CK_ULONG* objectClass) noexcept {
  const CK_ATTRIBUTE* attr = object.attributes.Find(CKA_CLASS);
  // Only a class value of exactly sizeof(CK_ULONG) counts; memcpy reads it without assuming
  // alignment.
  if (attr == nullptr || attr->pValue == nullptr || attr->ulValueLen != sizeof(CK_ULONG))
    return false;
  std::memcpy(objectClass, attr->pValue, sizeof(CK_ULONG));
  return true;
}

CK_BYTE FirstByte(const CK_OBJECT_OBJECT& object, CK_ATTRIBUTE_TYPE type, CK_BYTE def) noexcept {
  const CK_ATTRIBUTE* attr = object.attributes.Find(type);
  // An empty value falls back to def, just as an absent one does.
  if (attr == nullptr || attr->pValue == nullptr || attr->ulValueLen == 0) return def;
  return *static_cast<const CK_BYTE*>(attr->pValue);
}

}  // namespace P11
