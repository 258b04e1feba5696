// One PKCS#11 object of the object cache: its attributes, the slot it belongs to, its entry in the
// key's object directory (0 while it exists only in this process) and the session it was made in.
//
// All attribute values live back to back in one value buffer; a value pointer handed out by the
// node stays valid until the node's attributes change. The four CK_ULONG attributes are held as
// one 8-byte CK_ULONG; every other attribute is a byte string. Nodes are made only as
// KRW::CSmartObject<CP11ObjectNode> and held through KRW::CSmartPtr. Failures are thrown as
// Kavro::CQVTException.
#ifndef KAVRO_P11_OBJECT_NODE_H
#define KAVRO_P11_OBJECT_NODE_H

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "krwbuffer.h"
#include "krwcoll.h"
#include "krwsmart.h"

namespace Kavro {

// Attribute types whose values are secret: never handed out by GetAttribute, nor traced, while
// the object is sensitive (CKA_SENSITIVE true or CKA_EXTRACTABLE false).
bool IsSecretAttribute(CK_ULONG type) noexcept;

struct CAttributeTraits : KRW::CElementTraitsBase<CK_ATTRIBUTE> {};

class CP11ObjectNode : public KRW::ISmartObject {
 public:
  // Loaded types (see SetLoadedTypes).
  enum : std::uint32_t { LOADED_PRIVATE = 1, LOADED_PUBLIC = 2 };

  CP11ObjectNode();
  ~CP11ObjectNode() override;
  CP11ObjectNode(const CP11ObjectNode&) = delete;
  CP11ObjectNode& operator=(const CP11ObjectNode&) = delete;

  // Builds the node from one stored object of entry index: its records (a later record of a type
  // replaces an earlier one), then the class defaults. 0xE0110060 for malformed bytes, 0xE0110059
  // without a class the node knows.
  void CreateFromTLV(std::uint64_t slot, std::uint64_t index, const unsigned char* bytes,
                     std::uint64_t len);
  // Builds the node from a caller's template, then the class defaults.
  void CreateFromAttr(std::uint64_t slot, std::uint64_t session, const CK_ATTRIBUTE* tmpl,
                      std::uint64_t count);

  // Adds the template's attributes; one already present is replaced only with overwrite. The
  // whole template is checked first (0xE0110001: a null value with a length, a CK_ULONG type of
  // another length than 4 or 8), so a refused template changes nothing. A CK_ULONG given in 4
  // bytes is held as 8.
  void SetAttribute(const CK_ATTRIBUTE* tmpl, std::uint64_t count, bool overwrite);
  // Stores one checked value; existing is the map's entry of its type, or null.
  void SetSingleAttribute(CK_ATTRIBUTE* existing, const CK_ATTRIBUTE& attr);
  // Removes the listed types (their values and lengths are not looked at).
  void RemoveAttribute(const CK_ATTRIBUTE* tmpl, std::uint64_t count);
  // PKCS#11 copy-out over every entry: absent (or secret on a sensitive object): length all ones
  // and 0xE0110059, replacing an earlier result; value too long for the given buffer: the length
  // and 0xE0110055 unless a result is set; null value: the length. Never throws.
  std::uint32_t GetAttribute(CK_ATTRIBUTE* tmpl, std::uint64_t count) const noexcept {
    return GetAttribute(tmpl, count, false);
  }
  // The same; withSecrets also hands out secret values (for the library's own use of a key).
  std::uint32_t GetAttribute(CK_ATTRIBUTE* tmpl, std::uint64_t count,
                             bool withSecrets) const noexcept;

  // The value's length; copied into out when out is given and holds it (else 0xE0110055).
  // Absent: 0xE0110059 when it must exist, else all ones.
  std::uint64_t GetValue(CK_ULONG type, void* out, std::uint64_t outLen, bool mustExist) const;
  // A copy of the value into buffer; false when absent.
  bool GetValue(CK_ULONG type, KRW::CBufferT<unsigned char>& buffer) const;
  KRW::CBufferT<unsigned char> GetValue(CK_ULONG type, bool mustExist) const;
  // The first value byte; def when absent or empty.
  std::uint8_t GetValue_Byte(CK_ULONG type, std::uint8_t def) const noexcept;
  // The value's first (up to) 8 bytes as one CK_ULONG; def when absent.
  CK_ULONG GetValue_ULong(CK_ULONG type, std::uint8_t def) const noexcept;
  // Whether the node holds the type.
  bool HasAttribute(CK_ULONG type) const noexcept { return m_attrMap.Lookup(type) != nullptr; }

  CK_ULONG GetClass() const noexcept { return GetValue_ULong(CKA_CLASS, 0xFF); }
  std::uint8_t IsToken() const noexcept { return GetValue_Byte(CKA_TOKEN, 0); }
  std::uint8_t IsPrivate() const noexcept { return GetValue_Byte(CKA_PRIVATE, 0); }
  // CKA_SENSITIVE true or CKA_EXTRACTABLE false.
  bool IsSensitive() const noexcept;

  void SetValue(CK_ULONG type, const void* data, std::uint64_t len, bool overwrite);
  void SetValue(CK_ULONG type, const KRW::CBufferT<unsigned char>& buffer, bool overwrite);

  // Every template entry present with the same length and bytes (an empty template matches).
  bool Find(const CK_ATTRIBUTE* tmpl, std::uint64_t count) const noexcept;
  // The sum of value length + 16 over the attributes.
  std::uint64_t GetSize() const noexcept;
  // The stored form: only what the class defaults and the certificate cannot restore.
  KRW::CBufferT<unsigned char> GetBytesFilter() const;

  // Stores a session object on the key (it becomes a token object with its entry number).
  // 0xE0110052 when it already is one; the store's code when storing fails. pinVerified: the
  // caller has just verified the held PIN for a private object (the store does not again).
  void WriteToToken(bool pinVerified = false);
  // Removes a token object from the key's store (a private key's key pair first).
  void DeleteFromToken();

  // Class defaults for missing attributes (0xE0110059 for a missing or unknown class); for a
  // certificate also the fields derived from CKA_VALUE.
  void SetDefalutAttribute();
  // Serial number, issuer and subject from CKA_VALUE, when it is a certificate.
  void SetDefalutCertAttribute();
  // Traces every attribute (secret values of a sensitive object as type and length only).
  void DebugTemplate() const;

  std::uint64_t GetSlotID() const noexcept { return m_u64SlotID; }
  std::uint64_t GetIndex() const noexcept { return m_u64Index; }
  std::uint64_t GetSession() const noexcept { return m_u64Session; }
  std::uint32_t GetLoadedTypes() const noexcept { return m_u32LoadedTypes; }
  void SetLoadedTypes(std::uint32_t types) noexcept { m_u32LoadedTypes = types; }
  // A stored object's record revision (KavroTokenStore.h, EntryRevision) as the node took it from
  // the key: the node is the key's object while the entry's revision is this one.
  std::uint64_t GetRevision() const noexcept { return m_u64Revision; }
  void SetRevision(std::uint64_t revision) noexcept { m_u64Revision = revision; }

 private:
  typedef KRW::CKrwMap<CK_ULONG, CK_ATTRIBUTE, KRW::CElementTraits<CK_ULONG>, CAttributeTraits>
      AttributeMap;

  // The value of one attribute in the map, or null.
  const CK_ATTRIBUTE* Lookup(CK_ULONG type) const noexcept;
  // Rejects what SetAttribute would refuse.
  static void CheckTemplate(const CK_ATTRIBUTE* tmpl, std::uint64_t count);
  // Copies every live value into a fresh buffer with room for extra more bytes.
  void Repack(std::uint64_t extra);

  std::uint64_t m_u64SlotID;
  std::uint64_t m_u64Index;
  std::uint64_t m_u64Session;
  AttributeMap m_attrMap;
  KRW::CBufferT<unsigned char> m_valueBuffer;
  std::uint32_t m_u32LoadedTypes;
  std::uint64_t m_u64Revision = 0;
};

typedef KRW::CSmartPtr<CP11ObjectNode> CP11ObjectNodePtr;

// A new node with one reference held by the returned pointer.
CP11ObjectNodePtr NewObjectNode();

}  // namespace Kavro

#endif
