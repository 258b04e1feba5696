// The PIN cache record a device session keeps for its key. The daemon never interprets it: the
// token library stores there, through the key socket, a PIN's length, the PIN encrypted under a
// one-time key and that key in masked form. Its time stamp is the PIN-cache index clients
// compare. A secret: never traced, wiped when cleared and when destroyed.
#ifndef ZIZE_PIN_CACHE_INFO_H
#define ZIZE_PIN_CACHE_INFO_H

#include <cstdint>

struct SPinCacheInfo {
  std::uint64_t u64TimeStamp;   // milliseconds since the epoch
  unsigned char abBlock[32];
  std::uint32_t u32Number;
  unsigned char abKeyBlock[16];

  SPinCacheInfo() noexcept { Clear(); }
  ~SPinCacheInfo() { Clear(); }
  SPinCacheInfo(const SPinCacheInfo&) = delete;
  SPinCacheInfo& operator=(const SPinCacheInfo&) = delete;

  void Clear() noexcept;
};

namespace ZizePinCache {
// Request bytes after 11 11 06: number (4), block (32), key block (16).
constexpr unsigned int kSaveRequestSize = 4 + 32 + 16;
// The record as GetPinCache writes it: time stamp (8), number (4), block (32), key block (16).
constexpr unsigned int kRecordSize = 8 + kSaveRequestSize;
constexpr unsigned int kIndexSize = 8;
}  // namespace ZizePinCache

#endif
