// The record codec of the key's stored objects.
#include "P11ObjectAttribute.h"

#include <cstring>

namespace Kavro {

namespace {

// Example: bytes 01 02 00 00 give 0x201.
std::uint32_t GetLe32(const unsigned char* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void PutLe32(unsigned char* p, std::uint32_t v) noexcept {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

bool CP11ObjectAttribute::Create(const unsigned char** cursor, std::uint64_t* left) {
  if (*left < c_recordHeadSize) {
    *left = ~std::uint64_t{0};
    return false;
  }
  const unsigned char* p = *cursor;
  const std::uint32_t type = GetLe32(p);
  const std::uint32_t length = GetLe32(p + 4);
  // Summed in 64 bits, so a length of 0xFFFFFFFF gives 0x100000007 and is refused below rather
  // than wrapping to 7.
  const std::uint64_t size = c_recordHeadSize + length;
  if (size > *left) return false;
  m_attr.type = type;
  if (IsULongValue(type)) {
    // Only the first four value bytes are read, so L of 8 and L of 4 give the same number; the
    // cursor still skips all L bytes.
    m_ulValue = length >= 4 ? GetLe32(p + 8) : 0;
    m_attr.pValue = &m_ulValue;
    m_attr.ulValueLen = sizeof(CK_ULONG);
  } else {
    // The value points into the caller's buffer, which must outlive this object.
    m_attr.pValue = const_cast<unsigned char*>(p + c_recordHeadSize);
    m_attr.ulValueLen = length;
  }
  *cursor = p + size;
  *left -= size;
  return true;
}

bool CP11ObjectAttribute::GetBytes(const CK_ATTRIBUTE& attr, unsigned char* out,
                                   std::uint64_t* len) {
  const bool number = IsULongValue(attr.type);
  const std::uint64_t size = number ? 12 : c_recordHeadSize + attr.ulValueLen;
  if (out != nullptr) {
    if (*len < size) return false;
    PutLe32(out, static_cast<std::uint32_t>(attr.type));
    PutLe32(out + 4, static_cast<std::uint32_t>(attr.ulValueLen));
    if (number) {
      CK_ULONG value = 0;
      // A value shorter than a CK_ULONG copies only its own bytes; the rest of value stays zero.
      if (attr.pValue != nullptr)
        std::memcpy(&value, attr.pValue,
                    attr.ulValueLen < sizeof(value) ? attr.ulValueLen : sizeof(value));
      // Only the low 32 bits are kept: 0x100000001 is stored as 1.
      PutLe32(out + 8, static_cast<std::uint32_t>(value));
    } else if (attr.ulValueLen != 0) {
      std::memcpy(out + c_recordHeadSize, attr.pValue, attr.ulValueLen);
    }
  }
  *len = size;
  return true;
}

bool CP11ObjectAttribute::IsULongValue(CK_ULONG type) noexcept {
  return type == CKA_CLASS || type == CKA_CERTIFICATE_TYPE || type == CKA_KEY_TYPE ||
         type == CKA_MODULUS_BITS;
}

}  // namespace Kavro
