// The token-object record as this library reads and writes it: items {u32 LE type, u32 LE
// length, value} without header or terminator, one record per stored object. The item codec is
// the object API's (token/object/P11ObjectAttribute); this library writes the CK_ULONG items
// (CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE, CKA_MODULUS_BITS) with length 4 and reads them
// with length 4 (the bank plug-in's records) or 8 (the object API's).
#ifndef KAVRO_P11_RECORD_CODEC_H
#define KAVRO_P11_RECORD_CODEC_H

#include <cstdint>

#include "KavroP11.h"
#include "P11ObjectAttribute.h"

namespace P11 {

// One item of a record.
class CP11ObjectAttribute {
 public:
  // Decodes the item at *cursor within *remaining bytes and moves past it (length + 8 bytes). A
  // CK_ULONG item is taken with length 4 or 8 (the number in its first four value bytes) and
  // held as one 8-byte CK_ULONG; any other item points at its value in place. False, with
  // nothing moved, when the item does not fit or a CK_ULONG item has another length.
  bool Create(const unsigned char** cursor, CK_ULONG* remaining);
  // Encodes attr: out null gives its size in *len; else *len is the room on entry and the size
  // on return; false (nothing written) when the room is too small.
  static bool GetBytes(const CK_ATTRIBUTE& attr, unsigned char* out, CK_ULONG* len);
  static bool IsULongValue(CK_ATTRIBUTE_TYPE type) noexcept {
    return Kavro::CP11ObjectAttribute::IsULongValue(type);
  }
  const CK_ATTRIBUTE& Attribute() const noexcept { return m_item.Attribute(); }

 private:
  Kavro::CP11ObjectAttribute m_item;
};

}  // namespace P11

#endif
