// The control protocol between ZizeWatch and its clients on /tmp/.QVT_RNB.sock: message types
// and the 332-byte event record. A request is the type byte, a 16-bit big-endian payload length
// and the payload; a reply is the type byte, a 16-bit big-endian value of payload length + 2, the
// payload and 90 00. Numbers in payloads are big-endian, except the slot ids of a key list and
// the fields of the event record, which are in the host's byte order.
//
// Arrival numbers: the daemon numbers every key it registers, a new number at every arrival (a key
// pulled out and plugged in again included), never 0 and never the same twice in its run; they
// start from a random value at each start, so that a number of an earlier run names no key of
// this one. A client tells by them whether the key in a slot is still the one it worked with,
// without a command to the key.
#ifndef KAVRO_PROTOCOL_H
#define KAVRO_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

enum MESSAGE_TYPE : std::uint8_t {
  KAVRO_MSG_DEVICE_ENUM = 0,   // slot list
  KAVRO_MSG_DEVICE_EXIST = 1,  // u32 slot id -> 1 byte present
  KAVRO_MSG_UKEYCOMMING = 2,   // device name: a key arrived (hot-plug thread)
  KAVRO_MSG_UKEYREMOVE = 3,    // device name: a key left (hot-plug thread)
  KAVRO_MSG_REQUEST = 4,       // u32 filter, u8 mode, u32 ring offset: wait for an event
  KAVRO_MSG_REPLY = 5,         // the event record; also the empty reply
  KAVRO_MSG_APPEND = 6,        // event record to append
  KAVRO_MSG_GETOFFSET = 7,     // -> u32 ring write index
  KAVRO_MSG_NOEVENT = 8,       // no event for a mode-1 request
  KAVRO_MSG_TEST1 = 9,
  KAVRO_MSG_DEVICE_ARRIVAL = 10,  // u32 slot id -> u64 arrival number of its key (0: no key)
  KAVRO_MSG_STORE_WRITES = 11,    // u32 slot id -> u64 arrival, then KAVRO_STORE_FILES u64 counts
  KAVRO_MSG_TEST2 = 16,
};

// The writes of a key's object store that the daemon passed to the key since its arrival
// (KAVRO_MSG_STORE_WRITES), counted per file: the object directory, the private area, the public
// area, in this order. An UPDATE BINARY of one of them counts for it, once the command has reached
// the key and before its reply goes out (a write refused by the key included); a write the daemon
// refuses itself never reaches the key and counts for none (as one of a user the key's claim does
// not allow, who changes nothing of the key). One whose file the daemon cannot tell (no SELECT the
// key accepted on that connection), and a drop of the daemon's card-file cache (11 11 04, which
// the daemon refuses with 69 82 where it would refuse a write), count for all three. A client
// that read the store when the counts were n knows that nothing of it changed while they are n.
// Zero counts with arrival 0: no key.
constexpr std::size_t KAVRO_STORE_FILES = 3;
constexpr std::uint16_t KAVRO_STORE_FILE_IDS[KAVRO_STORE_FILES] = {0xA312, 0xA313, 0xA314};

// The daemon's own command on a key socket that answers the arrival number of the key the
// socket serves: 11 11 09 -> u64 big-endian, then 90 00. It never reaches the key.
constexpr std::uint8_t KAVRO_KEY_OP_ARRIVAL = 0x09;

// The daemon's own command on a key socket that answers the store's writes as KAVRO_MSG_STORE_WRITES
// counts them, and those of them this connection made: 11 11 0B -> the arrival of the key the
// socket serves, its KAVRO_STORE_FILES counts, then this connection's (each u64 big-endian), then
// 90 00. It never reaches the key. A client that read the store when the counts were n, and whose
// connections then made m of the writes, knows that nothing else changed the store while the
// counts are n + m.
constexpr std::uint8_t KAVRO_KEY_OP_STORE_WRITES = 0x0B;

// The daemon's own command on a key socket with which a client about to lend its connection to a
// PIN pad says that the PIN pad will poll the confirmation the key waits with: 11 11 0A -> 90 00.
// The PIN pad may have to start first, so the daemon gives that confirmation's first poll the
// PIN pad's start-up (see monitor/registry/CThreadDevSocket.h). It never reaches the key and
// polls nothing.
constexpr std::uint8_t KAVRO_KEY_OP_PINPAD_COMING = 0x0A;
// The daemon's own command on a key socket that stores the sender's user's PIN-cache record only
// while that record's index is still the one the sender read before its PIN went to the key:
// 11 11 0C, that index (u64 big-endian), then the record as 11 11 06 takes it (PIN length,
// cryptogram, key block) -> 01 when stored, 00 when not (another process of the user stored a
// record, or the key took a new PIN, after that read), the record's index now (u64 big-endian),
// then 90 00. A process whose store is refused reads the record again: one holding its PIN is
// one it holds with its writer, and a store over it would end that writer's hold. It never
// reaches the key.
constexpr std::uint8_t KAVRO_KEY_OP_PIN_CACHE_STORE_IF = 0x0C;

// How long the daemon gives such a confirmation's first poll, in milliseconds from the key's
// 90 01: the PIN pad daemon's start-up on a loaded machine, its connection and its first poll.
constexpr int KAVRO_PINPAD_START_MS = 10000;

// The longest a client waits for a reply on a key socket, in milliseconds (a parked event wait
// excepted): longer than a key's slowest command and than the turns of other connections ahead of
// it, a confirmation of another connection that runs to the key's own time-out included. A reply
// that does not come in time is a lost connection.
constexpr std::uint32_t KAVRO_KEY_REPLY_TIMEOUT_MS = 300000;

// The code of the daemon's error reply (the code big-endian, then FF FF) on a connection it ends
// itself, key or control connection: the connection held the key idle while others waited, its
// turn ended where it could not wait for the next, or its user holds as many connections as the
// daemon lets one user hold (the connection is then ended at once); also the answer to a
// card-file write of a connection whose reads the key's files may have outgrown while it waited
// for its turn. The key is still there: the call may be made again. A key pulled out is the lost
// connection (0x8010002E), never this.
constexpr std::uint32_t KAVRO_E_KEY_SERVED_OTHERS = 0xE0110063u;

// Frames a request: the type, the payload length as 16-bit big-endian, the payload. False (frame
// emptied) for a payload longer than 65,535 bytes, a null payload with a length, or no memory.
inline bool FrameControlRequest(std::uint8_t type, const unsigned char* payload,
                                std::uint32_t length, std::vector<unsigned char>& frame) noexcept {
  frame.clear();
  if (length > 0xFFFF || (payload == nullptr && length != 0)) return false;
  try {
    frame.resize(3 + length);
  } catch (...) {
    return false;
  }
  frame[0] = type;
  frame[1] = static_cast<unsigned char>(length >> 8);
  frame[2] = static_cast<unsigned char>(length);
  if (length != 0) std::memcpy(frame.data() + 3, payload, length);
  return true;
}

// Event types.
enum : std::uint32_t {
  KAVRO_EVENT_KEY_ARRIVED = 1,
  KAVRO_EVENT_KEY_REMOVED = 2,
  KAVRO_EVENT_TOKEN_CHANGED = 5,
  KAVRO_EVENT_OBJECT_WRITTEN = 101,
  KAVRO_EVENT_OBJECT_DELETED = 102,
};

// Event waits: mode 0 parks the request until an event arrives, mode 1 answers at once; filter 1
// restricts a parked wait to key arrivals and removals.
enum : std::uint32_t {
  KAVRO_WAIT_PARK = 0,
  KAVRO_WAIT_POLL = 1,
  KAVRO_FILTER_PLUG_EVENTS = 1,
};

#pragma pack(push, 1)
struct _KAVRO_EVENT_INFO {
  std::uint32_t EventType;   // event type above
  std::uint32_t Reserved;    // zero
  std::uint32_t RingOffset;  // set by the daemon: the client's next ring offset
  std::uint32_t SlotID;      // the key the event is about
  std::uint8_t Reserved2[316];
};
#pragma pack(pop)
static_assert(sizeof(_KAVRO_EVENT_INFO) == 332, "event record");
static_assert(offsetof(_KAVRO_EVENT_INFO, RingOffset) == 8, "ring offset at 8");
static_assert(offsetof(_KAVRO_EVENT_INFO, SlotID) == 12, "slot id at 12");

#endif
