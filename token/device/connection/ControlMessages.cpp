// Messages of the daemon's control socket: key list, key presence, the keys' arrival numbers,
// event ring offset, event waits and appended events.
#include <cstring>

#include "devcmd/KavroSocketIns.h"
#include "krwapi.h"
#include "krwerror.h"

namespace {

using KRW::Helper::BigEndian;

// Reply bytes before a control reply's payload: type and 16-bit length.
const unsigned int kReplyHead = 3;

}  // namespace

// Asks the daemon where its event ring stands, so that later waits start from there. The request's
// payload is FF FF; the reply must be a success with at least the 3-byte head plus a 4-byte
// big-endian offset, or the call throws.
int CKavroSocketIns::Kavro_ContextInit(unsigned int* ringOffset) {
  if (ringOffset == nullptr) KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
  const unsigned char cmd[] = {KAVRO_MSG_GETOFFSET, 0x00, 0x02, 0xFF, 0xFF};
  if (Execute(cmd, sizeof(cmd)) != KAVRO_SW_OK || GetLength() < kReplyHead + 4) ThrowFailure();
  *ringOffset = BigEndian::UInt32FromBytes(m_pReply + kReplyHead);
  return 0;
}

int CKavroSocketIns::Kavro_GetReaderList(unsigned int* slotIds, unsigned int* count,
                                         unsigned int capacity) {
  if (count == nullptr) KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
  const unsigned char cmd[] = {KAVRO_MSG_DEVICE_ENUM, 0x00, 0x02, 0xFF, 0xFF};
  if (Execute(cmd, sizeof(cmd)) != KAVRO_SW_OK || GetLength() < kReplyHead) ThrowFailure();
  // Each slot id takes 4 bytes after the head: a 15-byte reply gives (15 - 3) / 4 = 3 keys.
  const unsigned int found = (GetLength() - kReplyHead) / 4;
  if (slotIds != nullptr) {
    // At most capacity ids are copied, but count still reports every id found, so a caller can
    // tell that its array was too small. With slotIds null, only the count is filled in.
    const unsigned int copied = found < capacity ? found : capacity;
    std::memcpy(slotIds, m_pReply + kReplyHead, copied * sizeof(unsigned int));
  }
  *count = found;
  return 0;
}

int CKavroSocketIns::Kavro_DeviceExists(unsigned int slot) {
  unsigned char cmd[7] = {KAVRO_MSG_DEVICE_EXIST, 0x00, 0x04};
  BigEndian::UInt32ToBytes(slot, cmd + 3);
  if (Execute(cmd, sizeof(cmd)) != KAVRO_SW_OK) ThrowFailure();
  // A key counts as present only when the payload's first byte is 1. Absence is returned as
  // KAVRO_E_NO_CONNECTION, not thrown; only a failed exchange throws.
  const bool present = GetLength() > kReplyHead && m_pReply[kReplyHead] == 1;
  return present ? 0 : static_cast<int>(KAVRO_E_NO_CONNECTION);
}

int CKavroSocketIns::Kavro_GetKeyArrival(unsigned int slot, std::uint64_t* arrival) {
  if (arrival == nullptr) KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
  unsigned char cmd[7] = {KAVRO_MSG_DEVICE_ARRIVAL, 0x00, 0x04};
  BigEndian::UInt32ToBytes(slot, cmd + 3);
  // The reply's type byte must echo the request. The 64-bit arrival number is two big-endian
  // halves, high half first.
  if (Execute(cmd, sizeof(cmd)) != KAVRO_SW_OK || GetLength() < kReplyHead + 8 ||
      m_pReply[0] != KAVRO_MSG_DEVICE_ARRIVAL)
    ThrowFailure();
  *arrival = std::uint64_t{BigEndian::UInt32FromBytes(m_pReply + kReplyHead)} << 32 |
             BigEndian::UInt32FromBytes(m_pReply + kReplyHead + 4);
  return 0;
}

int CKavroSocketIns::Kavro_GetStoreWrites(unsigned int slot, std::uint64_t* arrival,
                                          std::uint64_t (&writes)[KAVRO_STORE_FILES]) {
  if (arrival == nullptr) KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
  unsigned char cmd[7] = {KAVRO_MSG_STORE_WRITES, 0x00, 0x04};
  BigEndian::UInt32ToBytes(slot, cmd + 3);
  // The payload is one 8-byte count for the arrival, then one for each store file. With three
  // store files that is 32 bytes, and writes[i] is read from offset 8 * (i + 1).
  constexpr unsigned int kPayload = 8 * (1 + KAVRO_STORE_FILES);
  if (Execute(cmd, sizeof(cmd)) != KAVRO_SW_OK || GetLength() < kReplyHead + kPayload ||
      m_pReply[0] != KAVRO_MSG_STORE_WRITES)
    ThrowFailure();
  const auto get = [this](unsigned int at) {
    return std::uint64_t{BigEndian::UInt32FromBytes(m_pReply + kReplyHead + at)} << 32 |
           BigEndian::UInt32FromBytes(m_pReply + kReplyHead + at + 4);
  };
  *arrival = get(0);
  for (std::size_t i = 0; i < KAVRO_STORE_FILES; ++i) writes[i] = get(8 * (i + 1));
  return 0;
}

int CKavroSocketIns::Kavro_AppendEventInfo(unsigned int, const _KAVRO_EVENT_INFO* event) {
  if (event == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  // The length field 0x014C names the record's size, which the static_assert below checks. The
  // slot argument is not used, and the reply is not looked at.
  unsigned char cmd[kReplyHead + sizeof(_KAVRO_EVENT_INFO)] = {KAVRO_MSG_APPEND, 0x01, 0x4C};
  static_assert(sizeof(_KAVRO_EVENT_INFO) == 0x14C, "the length field names the record");
  std::memcpy(cmd + kReplyHead, event, sizeof(*event));
  Execute(cmd, sizeof(cmd));
  return 0;
}

int CKavroSocketIns::Kavro_WaitForEvent(unsigned int mode, unsigned int filter,
                                        _KAVRO_EVENT_INFO* event, unsigned int* ringOffset) {
  if (event == nullptr || ringOffset == nullptr) KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
  // Layout: 3-byte head (length 9), the filter at bytes 3 to 6, the mode at byte 7, the ring
  // offset at bytes 8 to 11.
  unsigned char cmd[12] = {KAVRO_MSG_REQUEST, 0x00, 0x09};
  BigEndian::UInt32ToBytes(filter, cmd + 3);
  cmd[7] = static_cast<unsigned char>(mode);
  BigEndian::UInt32ToBytes(*ringOffset, cmd + 8);
  if (Execute(cmd, sizeof(cmd)) != KAVRO_SW_OK) ThrowFailure();
  // No event is returned as KAVRO_E_GENERAL rather than thrown, so callers can tell it apart from
  // a failed exchange.
  if (GetLength() >= 1 && m_pReply[0] == KAVRO_MSG_NOEVENT) return KAVRO_E_GENERAL;
  if (GetLength() < kReplyHead + sizeof(_KAVRO_EVENT_INFO)) KRW::KrwThrow(KAVRO_E_GENERAL);
  std::memcpy(event, m_pReply + kReplyHead, sizeof(*event));
  *ringOffset = event->RingOffset;
  return 0;
}

int CKavroSocketIns::Kavro_ContextFinal() { return 0; }
