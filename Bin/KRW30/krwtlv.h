// Splitting a byte buffer of tag-length-value items: each item a 4-byte little-endian tag, a
// 4-byte little-endian length and that many value bytes, nothing between or after the items.
#ifndef KRW_TLV_H
#define KRW_TLV_H

#include <cstdint>

#include "krwapi.h"
#include "krwbuffer.h"
#include "krwerror.h"

namespace KRW {

struct TLVITEM {
  std::uint32_t tag;
  std::uint32_t length;
  const unsigned char* value;  // inside the parsed buffer

  static std::uint32_t ConvertTag(const unsigned char* p) {
    return Helper::LittleEndian::UInt32FromBytes(p);
  }
  static std::uint32_t ConvertLength(const unsigned char* p) {
    return Helper::LittleEndian::UInt32FromBytes(p);
  }
};

// Parses the whole buffer at construction and throws KRW_E_INVALIDDATA for an empty buffer or
// one whose items do not fit it exactly. The buffer must outlive the finder: items point into it.
template <class ITEM>
class CTLVFinderT {
 public:
  explicit CTLVFinderT(const CBufferT<unsigned char>& data) {
    if (!TryParse(data.GetCBuffer(), data.GetLength())) {
      m_items.Empty();
      KrwThrow(KRW_E_INVALIDDATA);
    }
  }
  virtual ~CTLVFinderT() {}

  const CBufferT<ITEM>& GetItems() const noexcept { return m_items; }
  int GetCount() const noexcept { return m_items.GetLength(); }
  const ITEM& GetAt(int i) const {
    if (i < 0 || i >= m_items.GetLength()) KrwThrow(KRW_E_INVALIDARG);
    return m_items.GetCBuffer()[i];
  }
  // The first item with the tag, or null.
  const ITEM* Find(std::uint32_t tag) const noexcept {
    for (int i = 0; i < m_items.GetLength(); ++i) {
      if (m_items.GetCBuffer()[i].tag == tag) return &m_items.GetCBuffer()[i];
    }
    return nullptr;
  }

 protected:
  virtual bool TryParse(const unsigned char* data, int length) {
    if (data == nullptr || length <= 0) return false;
    const std::uint32_t total = static_cast<std::uint32_t>(length);
    std::uint32_t offset = 0;
    while (offset < total) {
      if (total - offset < 8) return false;
      ITEM item;
      item.tag = ITEM::ConvertTag(data + offset);
      item.length = ITEM::ConvertLength(data + offset + 4);
      offset += 8;
      if (item.length > total - offset) return false;
      item.value = data + offset;
      m_items.Append(&item, 1);
      offset += item.length;
    }
    return true;
  }

  CBufferT<ITEM> m_items;
};

}  // namespace KRW

#endif
