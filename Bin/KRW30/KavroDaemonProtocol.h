// The device daemon's control protocol and its event record, as the daemon, its hot-plug thread
// and the token library speak them.
//
// Control socket frames (numbers big-endian unless said otherwise):
//   request: type (1) | payload length (u16) | payload
//   reply:   type (1) | payload length + 2 (u16) | payload | 90 00
// One read of at most KAVRO_CTRL_MAX_MESSAGE bytes is one message. Slot lists travel in host
// order; the event record's fields are in host order too.
//
// Key sockets carry one raw command and one reply per exchange, each at most
// KAVRO_KEY_MAX_MESSAGE bytes, without any framing.
#ifndef KAVRO_DAEMON_PROTOCOL_H
#define KAVRO_DAEMON_PROTOCOL_H

#include <cstddef>
#include <cstdint>

// Message types of the control socket.
enum MESSAGE_TYPE : std::uint8_t {
  KAVRO_MSG_DEVICE_ENUM = 0,    // FF FF -> type 0, one u32 slot id (host order) per key
  KAVRO_MSG_DEVICE_EXIST = 1,   // u32 slot id -> type 1, one byte 1/0
  KAVRO_MSG_UKEYCOMMING = 2,    // device name -> empty reply (from the daemon itself only)
  KAVRO_MSG_UKEYREMOVE = 3,     // device name -> empty reply (from the daemon itself only)
  KAVRO_MSG_REQUEST = 4,        // u32 filter, u8 mode, u32 ring offset -> type 5, type 8 or parked
  KAVRO_MSG_REPLY = 5,          // daemon only: an event record; also the empty reply's type
  KAVRO_MSG_APPEND = 6,         // event record -> empty reply
  KAVRO_MSG_GETOFFSET = 7,      // FF FF -> type 7, u32 ring write index
  KAVRO_MSG_NOEVENT = 8,        // daemon only: one byte 00
  KAVRO_MSG_TEST1 = 9,          // anything -> empty reply
  KAVRO_MSG_TEST2 = 16,         // anything -> empty reply
};

// Header of a control request: type and payload length.
constexpr std::size_t KAVRO_CTRL_HEADER_SIZE = 3;
// Largest control message the daemon reads in one piece.
constexpr std::size_t KAVRO_CTRL_MAX_MESSAGE = 1024;
// The status word behind every control reply's payload.
constexpr std::uint8_t KAVRO_CTRL_STATUS[2] = {0x90, 0x00};
// Payload of a REQUEST: filter (4), mode (1), ring offset (4).
constexpr std::size_t KAVRO_REQUEST_PAYLOAD_SIZE = 9;
// REQUEST modes and the filter that waits only for key arrivals and removals.
constexpr std::uint8_t KAVRO_REQUEST_MODE_WAIT = 0;
constexpr std::uint8_t KAVRO_REQUEST_MODE_POLL = 1;
constexpr std::uint32_t KAVRO_REQUEST_FILTER_PLUG = 1;

// Largest command and largest reply on a key socket.
constexpr std::size_t KAVRO_KEY_MAX_MESSAGE = 2048;

// Number of records in the daemon's event ring.
constexpr std::uint32_t KAVRO_EVENT_RING_SIZE = 64;

#pragma pack(push, 1)
// One event of the ring, 332 bytes, fields in host byte order.
struct _KAVRO_EVENT_INFO {
  enum EventType : std::uint32_t {
    KEY_ARRIVED = 1,        // a key arrived and was registered (daemon)
    KEY_REMOVED = 2,        // a key was removed (daemon)
    TOKEN_CHANGED = 5,      // the key was initialised or its PIN found locked
    OBJECT_WRITTEN = 101,   // a certificate or key pair was written
    OBJECT_DELETED = 102,   // a certificate was deleted
  };

  std::uint32_t u32EventType;
  std::uint32_t u32Reserved;   // zero
  std::uint32_t u32Offset;     // set by the daemon when it hands the record out
  std::uint32_t u32SlotID;
  std::uint8_t reserved[316];  // zero
};
#pragma pack(pop)

static_assert(sizeof(_KAVRO_EVENT_INFO) == 332, "event record is 332 bytes");
static_assert(offsetof(_KAVRO_EVENT_INFO, u32EventType) == 0, "event type at 0");
static_assert(offsetof(_KAVRO_EVENT_INFO, u32Offset) == 8, "ring offset at 8");
static_assert(offsetof(_KAVRO_EVENT_INFO, u32SlotID) == 12, "slot id at 12");
static_assert(offsetof(_KAVRO_EVENT_INFO, reserved) == 16, "reserved bytes from 16");

#endif
