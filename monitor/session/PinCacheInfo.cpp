// A key's PIN cache records, one per user.
#include "session/PinCacheInfo.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "krwapi.h"

using KRW::Helper::BigEndian;

namespace {

// A new index for a record whose user was last given `previous`: now, yet later than that even
// within one millisecond, so that a client comparing indexes never takes a changed record for the
// one it saw.
std::uint64_t NextIndex(std::uint64_t previous, std::uint64_t now) {
  // Example: previous 1000 and now 1000 give 1001; previous 1000 and now 1500 give 1500. A clock
  // that stands still or goes back still yields a growing index.
  return std::max(now, previous + 1);
}

}  // namespace

// Wipes the whole struct, time stamp included, so a cleared record reads as index 0 until the
// caller stamps it.
void SPinCacheInfo::Clear() noexcept { OPENSSL_cleanse(this, sizeof(*this)); }

std::uint64_t CPinCacheRecords::IndexOf(uid_t user) const noexcept {
  const auto it = m_records.find(user);
  return it != m_records.end() ? it->second.u64TimeStamp : m_u64Created;
}

std::uint64_t CPinCacheRecords::Save(uid_t user, const unsigned char* request,
                                      std::uint64_t now) {
  // Read before m_records[user]: operator[] inserts a zeroed record for a new user, and IndexOf
  // would then return 0 instead of the creation stamp that user saw.
  const std::uint64_t previous = IndexOf(user);
  SPinCacheInfo& record = m_records[user];
  record.Clear();
  record.u64TimeStamp = NextIndex(previous, now);
  // A null request leaves the record empty but still gives it a new index.
  if (request == nullptr) return record.u64TimeStamp;
  record.u32Number = BigEndian::UInt32FromBytes(request);
  std::memcpy(record.abBlock, request + 4, sizeof(record.abBlock));
  std::memcpy(record.abKeyBlock, request + 4 + sizeof(record.abBlock), sizeof(record.abKeyBlock));
  return record.u64TimeStamp;
}

bool CPinCacheRecords::SaveIf(uid_t user, std::uint64_t read, const unsigned char* request,
                              std::uint64_t now, std::uint64_t* index) {
  *index = IndexOf(user);
  // On a mismatch nothing is stored, and *index gives the caller the index it should have read.
  if (*index != read) return false;
  *index = Save(user, request, now);
  return true;
}

unsigned int CPinCacheRecords::Get(uid_t user, unsigned char* out) const {
  const auto it = m_records.find(user);
  // A user with no record gets the creation stamp followed by 52 zero bytes.
  std::memset(out, 0, ZizePinCache::kRecordSize);
  BigEndian::UInt64ToBytes(IndexOf(user), out);
  if (it == m_records.end()) return ZizePinCache::kRecordSize;
  const SPinCacheInfo& record = it->second;
  BigEndian::UInt32ToBytes(record.u32Number, out + 8);
  std::memcpy(out + 12, record.abBlock, sizeof(record.abBlock));
  std::memcpy(out + 12 + sizeof(record.abBlock), record.abKeyBlock, sizeof(record.abKeyBlock));
  return ZizePinCache::kRecordSize;
}

unsigned int CPinCacheRecords::GetIndex(uid_t user, unsigned char* out) const {
  BigEndian::UInt64ToBytes(IndexOf(user), out);
  return ZizePinCache::kIndexSize;
}

void CPinCacheRecords::EmptyAll(std::uint64_t now) noexcept {
  // Only users that stored a record are reached; the others keep the creation stamp as their
  // index.
  for (auto& entry : m_records) {
    const std::uint64_t previous = entry.second.u64TimeStamp;
    entry.second.Clear();
    entry.second.u64TimeStamp = NextIndex(previous, now);
  }
}
