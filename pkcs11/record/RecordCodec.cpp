// The record items of this library over the object API's item codec.
#include "RecordCodec.h"

#include "krwapi.h"

namespace P11 {

namespace {

constexpr CK_ULONG kItemHead = 8;
// Length field of a CK_ULONG item as this library writes it.
constexpr std::uint32_t kULongItemLength = 4;

}  // namespace

bool CP11ObjectAttribute::Create(const unsigned char** cursor, CK_ULONG* remaining) {
  if (cursor == nullptr || *cursor == nullptr || remaining == nullptr || *remaining < kItemHead)
    return false;
  const std::uint32_t type = KRW::Helper::LittleEndian::UInt32FromBytes(*cursor);
  const std::uint32_t length = KRW::Helper::LittleEndian::UInt32FromBytes(*cursor + 4);
  if (IsULongValue(type) && length != 4 && length != 8) return false;
  std::uint64_t left = *remaining;
  if (!m_item.Create(cursor, &left)) return false;
  *remaining = left;
  return true;
}

bool CP11ObjectAttribute::GetBytes(const CK_ATTRIBUTE& attr, unsigned char* out, CK_ULONG* len) {
  if (len == nullptr) return false;
  std::uint64_t n = *len;
  bool done;
  if (IsULongValue(attr.type)) {
    // The low 32 bits of the number (held in 8 bytes, or given in 4), written with length 4.
    std::uint32_t low = 0;
    if (attr.pValue != nullptr && attr.ulValueLen == sizeof(CK_ULONG))
      low = static_cast<std::uint32_t>(*static_cast<const CK_ULONG*>(attr.pValue));
    else if (attr.pValue != nullptr && attr.ulValueLen == sizeof(low))
      low = *static_cast<const std::uint32_t*>(attr.pValue);
    const CK_ATTRIBUTE four = {attr.type, &low, kULongItemLength};
    done = Kavro::CP11ObjectAttribute::GetBytes(four, out, &n);
  } else {
    done = Kavro::CP11ObjectAttribute::GetBytes(attr, out, &n);
  }
  if (done) *len = n;
  return done;
}

}  // namespace P11
