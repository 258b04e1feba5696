// The conversation between the fake libusb (inside the program under test) and the key host
// (the process that holds the simulated keys). Every message is a frame: a u32 little-endian
// payload length, then the payload. A connection's first frame says what it is for:
//   context  - one per libusb context with hot-plug callbacks: the host sends the devices
//              present (ending with SnapshotEnd) and from then on every arrival and departure,
//              in order;
//   handle   - one per open device handle: requests (Open first), each answered by one reply;
//   snapshot - a context without hot-plug callbacks: the host sends the devices present
//              (ending with SnapshotEnd) and hangs up;
//   control  - text commands of the control tool (plug, unplug, list, log, fault, ...).
#ifndef SIMKEY_WIRE_H
#define SIMKEY_WIRE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simkey::wire {

// The one environment variable of the simulated key: the host's socket path. Only the fake
// libusb and the test equipment read it; the product never does.
inline constexpr char kSocketEnv[] = "RNB_SIMKEY_SOCKET";
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint32_t kMaxFrame = 1u << 20;

enum class Role : std::uint8_t { Context = 1, Handle = 2, Control = 3, Snapshot = 4 };

enum class Op : std::uint8_t {
  // Context stream, host to fake.
  Arrived = 0x10,
  Left = 0x11,
  SnapshotEnd = 0x12,
  // Handle requests, fake to host.
  Open = 0x20,
  Claim = 0x21,
  Release = 0x22,
  DetachKernelDriver = 0x23,
  KernelDriverActive = 0x24,
  ClearHalt = 0x25,
  Transfer = 0x26,   // bulk or interrupt, direction from bit 7 of the endpoint
  Control = 0x27,    // control transfer: the setup packet (and data to the device) follows
  Reset = 0x28,
  Close = 0x29,      // releases the handle's claims before the connection goes
  // Handle replies, host to fake.
  Reply = 0x30,
};

#pragma pack(push, 1)
struct Hello {
  std::uint8_t role;
  std::uint8_t version;
  std::uint32_t pid;
};
static_assert(sizeof(Hello) == 6);

// Arrived: this record, then `config_length` bytes of the raw configuration descriptor.
struct DeviceRecord {
  std::uint8_t op;
  std::uint64_t device_id;
  std::uint8_t bus;
  std::uint8_t address;
  std::uint8_t speed;
  std::uint8_t port_count;
  std::uint8_t ports[7];
  std::uint8_t device_descriptor[18];
  std::uint16_t config_length;
};
static_assert(sizeof(DeviceRecord) == 40);

// Left and SnapshotEnd (device id 0).
struct LeftRecord {
  std::uint8_t op;
  std::uint64_t device_id;
};
static_assert(sizeof(LeftRecord) == 9);

// A handle request; an OUT transfer's data follows it.
struct Request {
  std::uint8_t op;
  std::uint64_t device_id;   // Open only
  std::uint8_t number;       // interface or endpoint
  std::uint32_t length;      // bytes to read (IN) or that follow (OUT)
  std::uint32_t timeout_ms;  // 0: no limit
};
static_assert(sizeof(Request) == 18);

// The answer to a request; an IN transfer's data follows it.
struct Reply {
  std::uint8_t op;
  std::int32_t status;       // 0 or a LIBUSB_ERROR_* code
  std::uint32_t transferred;
};
static_assert(sizeof(Reply) == 9);
#pragma pack(pop)

// Writes one frame made of two pieces (either may be empty). False on any failure.
bool SendFrame(int fd, const void* head, std::size_t head_size, const void* tail = nullptr,
               std::size_t tail_size = 0);
// Reads one whole frame, waiting without limit. False on end of stream, error or a frame longer
// than kMaxFrame.
bool RecvFrame(int fd, std::vector<std::uint8_t>& payload);
// The same on a connection where the peer sends nothing more until it is answered (requests and
// replies alternate): a frame that came in whole takes one read. False also when the peer sent a
// second frame behind the first.
bool RecvOnlyFrame(int fd, std::vector<std::uint8_t>& payload);
// Waits at most `timeout_ms` for the socket to become readable (-1: no limit). False on time-out.
bool WaitReadable(int fd, int timeout_ms);

}  // namespace simkey::wire

#endif
