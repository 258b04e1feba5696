// The stored form of one PKCS#11 attribute (_STOKEN_OBJECT_DATA records) and its codec.
//
// An object in the key's object store is a sequence of records, without count or terminator:
//   u32 little-endian type, u32 little-endian value length L, L value bytes.
// The four CK_ULONG attributes (CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE, CKA_MODULUS_BITS)
// carry their number as u32 little-endian in the first four value bytes; L is 8 when this
// library writes them (the four bytes behind the number zero) and 4 when the bank plug-in does.
#ifndef KAVRO_P11_OBJECT_ATTRIBUTE_H
#define KAVRO_P11_OBJECT_ATTRIBUTE_H

#include <p11-kit/pkcs11.h>

#include <cstdint>

namespace Kavro {

// Bytes of a record's head (type and length).
constexpr std::uint64_t c_recordHeadSize = 8;

class CP11ObjectAttribute {
 public:
  CP11ObjectAttribute() noexcept : m_attr{0, nullptr, 0}, m_ulValue(0) {}
  // A parsed CK_ULONG points at this object's own number.
  CP11ObjectAttribute(const CP11ObjectAttribute&) = delete;
  CP11ObjectAttribute& operator=(const CP11ObjectAttribute&) = delete;

  // Parses the record at *cursor: a CK_ULONG type gets its number (0 when L < 4) as one 8-byte
  // CK_ULONG held by this object; any other type points at its L bytes in place. Advances the
  // cursor and decreases *left by the record's size. False when fewer than 8 bytes are left
  // (*left then all ones) or the value runs past the end (nothing advanced).
  bool Create(const unsigned char** cursor, std::uint64_t* left);

  // Encodes attr as a record into out (room *len on entry); the record's size into *len. A
  // CK_ULONG type writes 12 bytes (type, its length, the number's low 32 bits) and leaves the
  // rest of its L + 8 bytes to the caller. out null: only the size. False when out is too small.
  static bool GetBytes(const CK_ATTRIBUTE& attr, unsigned char* out, std::uint64_t* len);

  // True for the four attribute types held as one CK_ULONG.
  static bool IsULongValue(CK_ULONG type) noexcept;

  const CK_ATTRIBUTE& Attribute() const noexcept { return m_attr; }

 private:
  CK_ATTRIBUTE m_attr;
  CK_ULONG m_ulValue;
};

}  // namespace Kavro

#endif
