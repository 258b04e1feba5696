// The daemon's own commands on a key socket (11 11 op): the key's arrival number and store writes,
// PIN flags, the card-file cache and the PIN cache. PIN-cache material goes only to a daemon of root or of this process's user.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "KavroProtocol.h"
#include "devcmd/KavroSocketIns.h"
#include "krwapi.h"
#include "krwerror.h"

namespace {

using KRW::Helper::BigEndian;

// The third byte of each "11 11" daemon command. The store-writes and arrival ops take their
// values from KavroProtocol.h.
enum : unsigned char {
  kPinFlagsSet = 0x01,
  kFileCacheDrop = 0x04,
  kLogout = 0x05,
  kPinCacheSave = 0x06,
  kPinCacheRead = 0x07,
  kPinCacheIndex = 0x08,
  kPinCacheSaveIf = KAVRO_KEY_OP_PIN_CACHE_STORE_IF,
};

const unsigned int kCryptogramBytes = 32;
const unsigned int kKeyBlockBytes = 16;
// One PIN-cache record as Kavro_GetPinFromServer reads it: an 8-byte cache index, a 4-byte PIN
// length, the 32-byte cryptogram and the 16-byte key block, 60 bytes in all.
const unsigned int kRecordBytes = 8 + 4 + kCryptogramBytes + kKeyBlockBytes;

}  // namespace

unsigned int CKavroSocketIns::Kavro_GetOwnStoreWrites(std::uint64_t* arrival,
                                                      std::uint64_t (&key)[KAVRO_STORE_FILES],
                                                      std::uint64_t (&mine)[KAVRO_STORE_FILES]) {
  if (arrival == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  // While m_bStoreWrittenBefore is set, the counts are refused without asking the daemon.
  // StoreCountsNow clears the flag around its own call to get past this.
  if (m_bStoreWrittenBefore) return KAVRO_E_GENERAL;
  const unsigned char cmd[] = {0x11, 0x11, KAVRO_KEY_OP_STORE_WRITES, 0x00};
  if (Execute(cmd, sizeof(cmd)) != KAVRO_SW_OK) return FailureCode();
  // The reply must be exactly the arrival plus two runs of 64-bit counts, key-wide then this
  // connection's. With N store files that is 8 + 16N bytes; any other length is a general error.
  if (GetLength() != 8 * (1 + 2 * KAVRO_STORE_FILES)) return KAVRO_E_GENERAL;
  const auto get = [this](unsigned int at) {
    // Each 64-bit value is sent big-endian: the high 32 bits at the offset, the low 32 bits four
    // bytes on.
    return std::uint64_t{BigEndian::UInt32FromBytes(m_pReply + at)} << 32 |
           BigEndian::UInt32FromBytes(m_pReply + at + 4);
  };
  *arrival = get(0);
  for (std::size_t i = 0; i < KAVRO_STORE_FILES; ++i) {
    key[i] = get(8 * (1 + i));
    mine[i] = get(8 * (1 + KAVRO_STORE_FILES + i));
  }
  // Before the call's first read of the store, these are the counts that read starts from.
  if (!m_storeBase.taken && !m_bStoreReadUnbased && *arrival != 0) {
    // The base is taken at most once per socket. Only a non-zero arrival sets it, and only while
    // m_bStoreReadUnbased is clear; later calls leave it as first taken.
    m_storeBase.taken = true;
    m_storeBase.arrival = *arrival;
    for (std::size_t i = 0; i < KAVRO_STORE_FILES; ++i) m_storeBase.key[i] = key[i];
  }
  return 0;
}

bool CKavroSocketIns::StoreCountsNow(std::uint64_t* arrival,
                                     std::uint64_t (&key)[KAVRO_STORE_FILES]) {
  // The key's counts alone, whatever connections of the call wrote before this one.
  const bool before = m_bStoreWrittenBefore;
  // The flag is restored after the call, so later direct calls of Kavro_GetOwnStoreWrites are
  // still refused. This connection's own counts are read into mine and dropped.
  m_bStoreWrittenBefore = false;
  std::uint64_t mine[KAVRO_STORE_FILES] = {};
  const bool told = Kavro_GetOwnStoreWrites(arrival, key, mine) == 0;
  m_bStoreWrittenBefore = before;
  // A zero arrival counts as no answer, just like a failed command.
  return told && *arrival != 0;
}

unsigned int CKavroSocketIns::Kavro_GetConnectedArrival(std::uint64_t* arrival) {
  if (arrival == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  const unsigned char cmd[] = {0x11, 0x11, KAVRO_KEY_OP_ARRIVAL, 0x00};
  // CheckBoundArrival compares this 8-byte big-endian value with the thread's bound arrival.
  if (Execute(cmd, sizeof(cmd)) != KAVRO_SW_OK) return FailureCode();
  if (GetLength() != 8) return KAVRO_E_GENERAL;
  *arrival = std::uint64_t{BigEndian::UInt32FromBytes(m_pReply)} << 32 |
             BigEndian::UInt32FromBytes(m_pReply + 4);
  return 0;
}

int CKavroSocketIns::SetPinFlags(unsigned int flags) {
  unsigned char cmd[7] = {0x11, 0x11, kPinFlagsSet};
  // The flags fill bytes 3 to 6 big-endian. A failure throws instead of returning a code.
  BigEndian::UInt32ToBytes(flags, cmd + 3);
  if (Execute(cmd, sizeof(cmd)) != KAVRO_SW_OK) ThrowFailure();
  return 0;
}

int CKavroSocketIns::CleanCacheInServer() {
  const unsigned char cmd[] = {0x11, 0x11, kFileCacheDrop, 0x00};
  if (Execute(cmd, sizeof(cmd)) != KAVRO_SW_OK) ThrowFailure();
  return 0;
}

unsigned int CKavroSocketIns::LogoutInServer() {
  const unsigned char cmd[] = {0x11, 0x11, kLogout};
  // Unlike the cache drop, a failed logout returns its code and does not throw.
  return Execute(cmd, sizeof(cmd)) == KAVRO_SW_OK ? 0 : FailureCode();
}

unsigned int CKavroSocketIns::Kavro_SavePinToServer(const unsigned char* cryptogram,
                                                    unsigned int pinLength,
                                                    const unsigned char* keyBlock,
                                                    unsigned int keyLength) {
  // A null key block is allowed only with a zero length. The command sent is 7 + 32 + keyLength
  // bytes: header, PIN length, cryptogram, then the key block.
  if (cryptogram == nullptr || (keyBlock == nullptr && keyLength != 0) ||
      keyLength > kMaxPinCacheKeyBlock)
    return KAVRO_E_INVALID_ARGUMENT;
  // The check runs before any PIN material is copied into the command. The code returned is
  // m_nErrNo as it stands.
  if (!PeerIsDaemon()) return m_nErrNo;
  unsigned char cmd[128] = {0x11, 0x11, kPinCacheSave};
  BigEndian::UInt32ToBytes(pinLength, cmd + 3);
  std::memcpy(cmd + 7, cryptogram, kCryptogramBytes);
  if (keyLength != 0) std::memcpy(cmd + 7 + kCryptogramBytes, keyBlock, keyLength);
  int r = Execute(cmd, 7 + kCryptogramBytes + keyLength);
  // The buffer is wiped whether or not the command succeeded, so the cryptogram does not stay on
  // the stack.
  OPENSSL_cleanse(cmd, sizeof(cmd));
  return r == KAVRO_SW_OK ? 0 : FailureCode();
}

unsigned int CKavroSocketIns::Kavro_SavePinToServerIf(std::uint64_t read,
                                                      const unsigned char* cryptogram,
                                                      unsigned int pinLength,
                                                      const unsigned char* keyBlock, bool* stored,
                                                      std::uint64_t* cacheIndex) {
  if (cryptogram == nullptr || keyBlock == nullptr || stored == nullptr || cacheIndex == nullptr)
    return KAVRO_E_INVALID_ARGUMENT;
  if (!PeerIsDaemon()) return m_nErrNo;
  // 63 bytes: header, read as 8 bytes big-endian, PIN length as 4, then the 32-byte cryptogram and
  // the 16-byte key block.
  unsigned char cmd[3 + 8 + 4 + kCryptogramBytes + kKeyBlockBytes] = {0x11, 0x11,
                                                                      kPinCacheSaveIf};
  BigEndian::UInt64ToBytes(read, cmd + 3);
  BigEndian::UInt32ToBytes(pinLength, cmd + 11);
  std::memcpy(cmd + 15, cryptogram, kCryptogramBytes);
  std::memcpy(cmd + 15 + kCryptogramBytes, keyBlock, kKeyBlockBytes);
  const int r = Execute(cmd, sizeof(cmd));
  OPENSSL_cleanse(cmd, sizeof(cmd));
  if (r != KAVRO_SW_OK) return FailureCode();
  // Reply byte 0 must be 0 or 1, meaning not stored or stored. The 8-byte cache index follows it.
  if (GetLength() < 9 || m_pReply[0] > 1) return KAVRO_E_GENERAL;
  *stored = m_pReply[0] == 1;
  *cacheIndex = BigEndian::UInt64FromBytes(m_pReply + 1);
  return 0;
}

unsigned int CKavroSocketIns::Kavro_GetPinFromServer(std::uint64_t* cacheIndex,
                                                     unsigned char* cryptogram,
                                                     unsigned int* pinLength,
                                                     unsigned char* keyBlock,
                                                     unsigned int* keyLength) {
  if (cacheIndex == nullptr || cryptogram == nullptr || pinLength == nullptr ||
      keyBlock == nullptr || keyLength == nullptr)
    return KAVRO_E_INVALID_ARGUMENT;
  if (!PeerIsDaemon()) return m_nErrNo;
  const unsigned char cmd[] = {0x11, 0x11, kPinCacheRead};
  if (Execute(cmd, sizeof(cmd)) != KAVRO_SW_OK) return FailureCode();
  // The caller's buffers must hold 32 cryptogram bytes and 16 key-block bytes. keyLength is always
  // set to 16.
  if (GetLength() < kRecordBytes) return KAVRO_E_GENERAL;
  *cacheIndex = BigEndian::UInt64FromBytes(m_pReply);
  *pinLength = BigEndian::UInt32FromBytes(m_pReply + 8);
  std::memcpy(cryptogram, m_pReply + 12, kCryptogramBytes);
  std::memcpy(keyBlock, m_pReply + 12 + kCryptogramBytes, kKeyBlockBytes);
  *keyLength = kKeyBlockBytes;
  // Once the record is copied out, the reply buffer's first 60 bytes are wiped.
  OPENSSL_cleanse(m_pReply, kRecordBytes);
  return 0;
}

unsigned int CKavroSocketIns::Kavro_GetRemotePinIndexFromServer(std::uint64_t* cacheIndex) {
  if (cacheIndex == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  if (!PeerIsDaemon()) return m_nErrNo;
  const unsigned char cmd[] = {0x11, 0x11, kPinCacheIndex};
  if (Execute(cmd, sizeof(cmd)) != KAVRO_SW_OK) return FailureCode();
  // Only the 8-byte index is read; any bytes after it are ignored.
  if (GetLength() < 8) return KAVRO_E_GENERAL;
  *cacheIndex = BigEndian::UInt64FromBytes(m_pReply);
  return 0;
}

// A fresh key from the system's cryptographic generator.
void CKavroSocketIns::GenLocalRandKey(unsigned char* key) {
  // key must have room for 16 bytes.
  if (key == nullptr) KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
  // RAND_bytes reports success only with 1; any other result throws a general error.
  if (RAND_bytes(key, 16) != 1) KRW::KrwThrow(KAVRO_E_GENERAL);
}
