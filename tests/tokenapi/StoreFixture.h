// Raw object-store state for tests: directory bytes written by offset (independently of the
// library's own records) and the card files of a simulated key prepared before it is plugged in.
#ifndef RNB_TESTS_TOKENAPI_STORE_FIXTURE_H
#define RNB_TESTS_TOKENAPI_STORE_FIXTURE_H

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "simkey/bytes.h"

namespace rnbtest {

// The store's marks of key-pair slots in directory bytes 41-43: byte 41 the slots (1 to 8), a
// 13-bit CRC (x^13 + x^12 + x^11 + x^10 + x^7 + x^6 + x^5 + x^4 + x^2 + 1, from all ones) over
// the 8 slot bits and the low 3 bits of the key's arrival number, most significant first, with
// its high 8 bits in byte 42, its low 5 bits in bits 3-7 of byte 43 over those 3 bits. Other
// values are no mark.
inline simkey::Bytes MarkBytes(std::uint8_t slots, std::uint64_t arrival) {
  const unsigned tag = static_cast<unsigned>(arrival & 7);
  const unsigned data = static_cast<unsigned>(slots) << 3 | tag;
  unsigned crc = 0x1FFF;
  for (int bit = 10; bit >= 0; --bit) {
    const bool top = ((crc >> 12) & 1) != ((data >> bit) & 1);
    crc = (crc << 1) & 0x1FFF;
    if (top) crc ^= 0x1CF5;
  }
  return {slots, static_cast<std::uint8_t>(crc >> 5), static_cast<std::uint8_t>((crc & 0x1F) << 3 | tag)};
}
// The marks of directory bytes: the slots (0: no mark) and the arrival's low 3 bits.
struct Marks {
  unsigned slots = 0, tag = 0;
};
inline Marks MarksOf(const simkey::Bytes& dir) {
  if (dir[41] == 0 || MarkBytes(dir[41], dir[43]) != simkey::Bytes(dir.begin() + 41, dir.begin() + 44))
    return {};
  return {dir[41], dir[43] & 7u};
}

// A 228-byte directory: magic at 0, key-pair mask at 2, last imported slot at 4, hint at 6,
// bitmap at 8, layout at 40, marks at 41, entry n at 44 + 4 (n - 1) as {type, first block, u16
// length}.
struct RawDirectory {
  simkey::Bytes bytes = simkey::Bytes(228, 0);

  // A formatted directory: magic 5D 4D, 128-byte blocks, split 9 (the default key's layout).
  static RawDirectory Formatted(std::uint8_t layout = 9 << 2, std::uint16_t magic = 0x4D5D) {
    RawDirectory d;
    d.Put16(0, magic);
    d.bytes[40] = layout;
    return d;
  }
  RawDirectory& Mask(std::uint16_t mask) { return Put16(2, mask); }
  RawDirectory& Hint(std::uint16_t hint) { return Put16(6, hint); }
  // Slots marked by the store in an arrival.
  RawDirectory& Marked(std::uint16_t slots, std::uint64_t arrival) {
    const simkey::Bytes mark = MarkBytes(static_cast<std::uint8_t>(slots), arrival);
    std::copy(mark.begin(), mark.end(), bytes.begin() + 41);
    return *this;
  }
  RawDirectory& Bitmap(unsigned byte, std::uint8_t bits) {
    bytes[8 + byte] = bits;
    return *this;
  }
  RawDirectory& Entry(unsigned n, std::uint8_t type, std::uint8_t first, std::uint16_t length) {
    bytes[44 + 4 * (n - 1)] = type;
    bytes[45 + 4 * (n - 1)] = first;
    return Put16(46 + 4 * (n - 1), length);
  }
  RawDirectory& Put16(unsigned at, std::uint16_t v) {
    bytes[at] = static_cast<std::uint8_t>(v);
    bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
    return *this;
  }
};

// Fields of a directory read back from the key.
inline unsigned Le16(const simkey::Bytes& b, unsigned at) { return b[at] | (b[at + 1] << 8); }
struct EntryBytes {
  unsigned type, first, length;
  bool operator==(const EntryBytes& o) const {
    return type == o.type && first == o.first && length == o.length;
  }
};
inline EntryBytes EntryOf(const simkey::Bytes& dir, unsigned n) {
  const unsigned at = 44 + 4 * (n - 1);
  return {dir[at], dir[at + 1], Le16(dir, at + 2)};
}
inline std::ostream& operator<<(std::ostream& os, const EntryBytes& e) {
  return os << "{type " << e.type << ", first " << e.first << ", length " << e.length << "}";
}

// The card file of a key as it lies in the key's directory.
inline simkey::Bytes KeyFile(const std::string& keyDir, std::uint16_t id) {
  char name[8];
  std::snprintf(name, sizeof(name), "%04X", id);
  std::ifstream in(keyDir + "/files/" + name, std::ios::binary);
  return simkey::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Object bytes that differ from block to block.
inline simkey::Bytes ObjectBytes(std::size_t n, unsigned seed = 1) {
  simkey::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i * 7 + seed * 31 + (i >> 7));
  return out;
}

}  // namespace rnbtest

#endif
