// The PIN cache records a device session keeps for its key, one for each user that stored one.
// The daemon never interprets them: the token library stores there, through the key socket, a
// PIN's length, the PIN encrypted under a one-time key and that key in masked form. A record's
// time stamp is the PIN-cache index its user's clients compare. Secrets: never traced, wiped when
// cleared and when destroyed.
#ifndef ZIZE_PIN_CACHE_INFO_H
#define ZIZE_PIN_CACHE_INFO_H

#include <sys/types.h>

#include <cstdint>
#include <map>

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

// A key's PIN cache: a record per user. A user stores and reads only its own, so that one
// user's store never ends another's hold on its cached PIN; a user that stored none sees the
// empty record stamped with the session's creation. Every index a user is given is later than
// every one that user was given before.
class CPinCacheRecords {
 public:
  // The session's creation: the index of every user's empty record.
  explicit CPinCacheRecords(std::uint64_t created) noexcept : m_u64Created(created) {}
  CPinCacheRecords(const CPinCacheRecords&) = delete;
  CPinCacheRecords& operator=(const CPinCacheRecords&) = delete;

  // From the 52 request bytes after 11 11 06 (ZizePinCache::kSaveRequestSize): number
  // (big-endian), block, key block; the user's record gets a new index, which it returns.
  std::uint64_t Save(uid_t user, const unsigned char* request, std::uint64_t now);
  // The same while the user's index is still `read`: true when stored. *index: the user's index
  // after the call.
  bool SaveIf(uid_t user, std::uint64_t read, const unsigned char* request, std::uint64_t now,
              std::uint64_t* index);
  // The user's 60-byte record (time stamp and number big-endian, the two blocks); returns 60.
  unsigned int Get(uid_t user, unsigned char* out) const;
  // The user's time stamp as 8 bytes big-endian; returns 8.
  unsigned int GetIndex(uid_t user, unsigned char* out) const;
  // Every record emptied, each with a new index: the key took a new user PIN, and a cached one
  // would only cost the new PIN's tries.
  void EmptyAll(std::uint64_t now) noexcept;

 private:
  std::uint64_t IndexOf(uid_t user) const noexcept;

  std::map<uid_t, SPinCacheInfo> m_records;
  std::uint64_t m_u64Created;
};

#endif
