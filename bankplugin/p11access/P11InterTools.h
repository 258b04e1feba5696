// Small pieces the access object's operations share: attribute entries, the container name of a
// caller's record, big-endian record lengths and the hand-out of a built result to a caller's
// record.
#ifndef RNB_BANKPLUGIN_P11INTER_TOOLS_H
#define RNB_BANKPLUGIN_P11INTER_TOOLS_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "P11Token.h"
#include "rnbhQVT.h"

namespace p11inter {

inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, void* value, CK_ULONG length) {
  return CK_ATTRIBUTE{type, value, length};
}

// The container name of a caller's record as an attribute (its bytes, no terminator).
inline CK_ATTRIBUTE NameAttr(tag_H_DATA* name) {
  return name != nullptr ? Attr(CKA_KAVRO_CONTAINER, name->pbData, name->dwLen)
                         : Attr(CKA_KAVRO_CONTAINER, nullptr, 0);
}

// A caller's record as an attribute value (null record: no value).
inline CK_ATTRIBUTE RecordAttr(CK_ATTRIBUTE_TYPE type, tag_H_DATA* record) {
  return record != nullptr ? Attr(type, record->pbData, record->dwLen) : Attr(type, nullptr, 0);
}

// Whether the library's length of a value it read into a room of ours stays in that room: a
// length past it is a faulty library's, and none of its bytes are taken.
inline bool ReadFits(const CK_ATTRIBUTE& read, std::size_t room) {
  return read.ulValueLen <= room;
}

inline void PutBe16(std::vector<unsigned char>& out, std::size_t n) {
  out.push_back(static_cast<unsigned char>(n >> 8));
  out.push_back(static_cast<unsigned char>(n));
}

// Whether a built result of needed bytes may be handed to the caller's record: a null record or
// pbData asks for the length only; else dwLen is the room. Also whether the library's length of a
// value it read into the record stays in the room it was given.
inline bool FitsRoom(const tag_H_DATA* out, std::size_t needed) {
  return out == nullptr || out->pbData == nullptr || needed <= out->dwLen;
}

// Copies the bytes (when pbData is given) and stores their length.
inline void HandOut(tag_H_DATA* out, const std::vector<unsigned char>& bytes) {
  if (out == nullptr) return;
  if (out->pbData != nullptr && !bytes.empty())
    std::memcpy(out->pbData, bytes.data(), bytes.size());
  out->dwLen = static_cast<std::uint32_t>(bytes.size());
}

}  // namespace p11inter

#endif
