/*
 * Reads bank text as three back-to-back items tagged "02", "01" and "00", in that order, each a
 * fixed head (two tag characters and a decimal length) followed by that many data bytes. Parse
 * records where each item starts, and the getters decode a length and the "02" item's data code
 * and language id.
 */
#include "TLVParse.h"

#include <cstring>

namespace {

bool HasTag(const TLVParse::stTLV* item, const char* tag) {
  return item != nullptr && std::memcmp(item->tag, tag, 2) == 0;
}

// Nine decimal digits, most significant first; false for anything else.
bool Digits(const char* p, std::uint32_t count, std::uint32_t* value) {
  std::uint32_t v = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(p[i] - '0');
  }
  *value = v;
  return true;
}

const unsigned char* DataOf(const TLVParse::stTLV* item) {
  // An item's data starts right after its head; only Parse checks that those bytes lie inside the
  // buffer.
  return reinterpret_cast<const unsigned char*>(item) + sizeof(TLVParse::stTLV);
}

}  // namespace

bool TLVParse::Parse(unsigned char* data, std::uint32_t len, stTLVData* items) {
  if (items == nullptr) return false;
  items->item02 = items->item01 = items->item00 = nullptr;
  if (data == nullptr) return false;
  static const char* const kTags[3] = {"02", "01", "00"};
  stTLV** const slots[3] = {&items->item02, &items->item01, &items->item00};
  // The position is 64-bit, so adding a nine-digit length cannot wrap.
  std::uint64_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (at + sizeof(stTLV) > len) return false;
    stTLV* item = reinterpret_cast<stTLV*>(data + at);
    std::uint32_t n = 0;
    if (!HasTag(item, kTags[i]) || !Digits(item->length, sizeof(item->length), &n)) return false;
    *slots[i] = item;
    at += sizeof(stTLV) + static_cast<std::uint64_t>(n);
  }
  // Any bytes after the "00" item, or too few for it, fail the parse.
  return at == len;
}

std::uint32_t TLVParse::GetDataLen(const stTLV* item) {
  std::uint32_t n = 0;
  if (item == nullptr || !Digits(item->length, sizeof(item->length), &n)) return 0;
  return n;
}

std::uint32_t TLVParse::GetDataCode(const stTLV* item) {
  if (!HasTag(item, "02") || GetDataLen(item) < 1) return 0;
  // For example, data "1156" gives data code 1 and language id 156.
  return static_cast<std::uint32_t>(DataOf(item)[0] - '0');
}

std::uint32_t TLVParse::GetLangID(const stTLV* item) {
  std::uint32_t id = 0;
  if (!HasTag(item, "02") || GetDataLen(item) < 4 ||
      !Digits(reinterpret_cast<const char*>(DataOf(item)) + 1, 3, &id))
    return 0;
  return id;
}
