// The library-side object list: objects the library makes or reloads from the key, each a list of
// attributes held as owned copies.
//
// Attribute order: a new type is linked in at the head, so a walk runs from the most recently
// added type to the oldest; replacing a value keeps the attribute where it is. The record encoder
// writes in this order and the finder compares in it. Objects: a new object is linked in at the
// head, so walks visit the newest object first.
//
// Callers hold the library lock (P11::LibraryMutex) around every use.
#ifndef KAVRO_P11_OBJECT_LIST_H
#define KAVRO_P11_OBJECT_LIST_H

#include <cstdint>
#include <vector>

#include "KavroP11.h"

namespace P11 {

class CCK_Attribute_List {
 public:
  struct Node {
    CK_ATTRIBUTE attr;  // attr.pValue: an owned copy, or null (the length is kept)
    Node* next;
  };

  CCK_Attribute_List() = default;
  ~CCK_Attribute_List() { EmptyList(); }
  CCK_Attribute_List(const CCK_Attribute_List&) = delete;
  CCK_Attribute_List& operator=(const CCK_Attribute_List&) = delete;

  // Adds the attribute, or replaces the value of its type when replace (else keeps the old one).
  // CKR_HOST_MEMORY when no copy can be made: a replaced value is then gone, the type stays with
  // no value and length 0; CKR_ARGUMENTS_BAD for a null value with a length.
  CK_RV Add(const CK_ATTRIBUTE& attr, bool replace);
  // Unlinks and frees the attribute of the type, if any.
  void Remove(CK_ATTRIBUTE_TYPE type) noexcept;
  void EmptyList() noexcept;
  const CK_ATTRIBUTE* Find(CK_ATTRIBUTE_TYPE type) const noexcept;
  const Node* Head() const noexcept { return m_head; }
  // Takes other's attributes in their order; other becomes empty.
  void Swap(CCK_Attribute_List& other) noexcept;

 private:
  Node* m_head = nullptr;
};

struct CK_OBJECT_OBJECT {
  CK_OBJECT_HANDLE handle = 0;
  CK_SLOT_ID slotId = 0;       // 0: none
  CK_ULONG tokenIndex = 0;     // 0: not stored on the key; else its directory entry (1..46)
  // A stored object's handle generation (KeyOfSlot.h): the record it was stored or read as, which
  // it stands for while the entry's generation is this one.
  std::uint32_t generation = 0;
  // A stored object's record revision (KeyOfSlot.h, EntryRevision) its attributes were taken at:
  // while the entry's revision is this one they are the key's.
  std::uint64_t revision = 0;
  CK_SESSION_HANDLE session = 0;  // the session that made it; 0 for objects loaded from the key
  CCK_Attribute_List attributes;
};

class CCK_Object_List {
 public:
  struct Node {
    CK_OBJECT_OBJECT object;
    Node* next;
  };

  CCK_Object_List() = default;
  ~CCK_Object_List() { RemoveIf([](const CK_OBJECT_OBJECT&) { return true; }); }
  CCK_Object_List(const CCK_Object_List&) = delete;
  CCK_Object_List& operator=(const CCK_Object_List&) = delete;

  // A new empty object at the head with the next handle; null when memory runs out.
  CK_OBJECT_OBJECT* NewObject() noexcept;
  CK_OBJECT_OBJECT* Find(CK_OBJECT_HANDLE handle) noexcept;
  // Removes and frees the object; false when there is none.
  bool Remove(CK_OBJECT_HANDLE handle) noexcept;
  // Removes and frees every object for which pred is true.
  template <typename Pred>
  void RemoveIf(Pred pred) noexcept {
    for (Node** link = &m_head; *link != nullptr;) {
      Node* node = *link;
      if (pred(static_cast<const CK_OBJECT_OBJECT&>(node->object))) {
        *link = node->next;
        delete node;
      } else {
        link = &node->next;
      }
    }
  }
  Node* Head() noexcept { return m_head; }

 private:
  CK_ULONG m_nextHandle = 10000001;
  Node* m_head = nullptr;
};

// The process's list.
extern CCK_Object_List m_ObjectList;
// The library's own finder (C_Finalize releases it).
extern CK_OBJECT_FINDER g_ObjectFinder;

// The object of a handle, or null.
CK_OBJECT_OBJECT* X_HandleToObject(CK_OBJECT_HANDLE handle) noexcept;
// Adds each entry (replacing when replace); the first failure, after trying every entry.
CK_RV X_AddTemplate(CK_OBJECT_OBJECT* object, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                    bool replace);
CK_RV X_RemoveTemplate(CK_OBJECT_OBJECT* object, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
// When the object holds the attribute's type: its length into *outLen and, when out's room (the
// value of *outLen on entry) holds it, a copy into out; true only when copied.
bool X_GetDataFromTemplate(const CK_OBJECT_OBJECT* object, CK_ATTRIBUTE_TYPE type, void* out,
                           CK_ULONG* outLen) noexcept;
// Fills dst from src: for each dst entry the first src entry of its type is copied into dst's
// buffer when dst's length (its room) holds it; dst's length becomes src's. True when every dst
// entry found its type and was copied; false at once when srcCount is 0.
bool Object_GetAttribsFromTemplate(const CK_ATTRIBUTE* src, CK_ULONG srcCount, CK_ATTRIBUTE* dst,
                                   CK_ULONG dstCount) noexcept;

// The default template of a class (0 data .. 4 secret key); false for any other class.
bool ClassDefaults(CK_ULONG objectClass, const CK_ATTRIBUTE** tmpl, CK_ULONG* count) noexcept;
// The class of an object (its 8-byte CKA_CLASS); false when it has none.
bool ObjectClass(const CK_OBJECT_OBJECT& object, CK_ULONG* objectClass) noexcept;
// The first value byte of a type; def when absent or empty.
CK_BYTE FirstByte(const CK_OBJECT_OBJECT& object, CK_ATTRIBUTE_TYPE type, CK_BYTE def) noexcept;

// Issuer, serial number (with its tag) and subject from CKA_VALUE, replacing earlier values; a
// value that is no certificate changes nothing. CKR_OK, or CKR_HOST_MEMORY.
CK_RV X_AddX509CertInfo(CK_OBJECT_OBJECT* object);

// Replaces the attributes of a stored object by those of its record (len bytes, from the private
// object file when privateFile), as a reload takes it: the class defaults added, a certificate's
// fields derived, a modulus the record leaves out kept, the stamp left out. Nothing changes when
// the record does not decode (CKR_FUNCTION_FAILED) or memory runs out. Callers hold the library
// lock.
CK_RV X_TakeRecord(CK_OBJECT_OBJECT* object, const unsigned char* record, CK_ULONG len,
                   bool privateFile);

// OBJECT_EmptyTokentList but for the objects of the entries kept (a reload's list, whose items
// refresh them under their handles). Callers hold the library lock.
CK_RV X_EmptyTokentListBut(CK_SLOT_ID slot, CK_ULONG loadTypes, const std::vector<CK_ULONG>& kept);

// SHA-1 of data into out (20 bytes); *outLen = 20.
CK_RV X_Calc_sha1(const unsigned char* data, CK_ULONG len, unsigned char* out,
                  CK_ULONG* outLen) noexcept;
// SHA-1 of a key's modulus (exported from the key once and kept when the object lacks it);
// *outLen 0 when there is none.
CK_RV X_Public_sha1(CK_OBJECT_HANDLE handle, unsigned char* out, CK_ULONG* outLen);

}  // namespace P11

#endif
