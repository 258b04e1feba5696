// Byte layouts of the three USB framings the keys speak, each written once: the bulk-only
// command and status wrappers (with the two vendor operations), the 64-byte HID report and its
// reassembly, and the CCID message header. Pure data and arithmetic: no libusb calls here.
#ifndef ZIZE_USB_FRAMING_H
#define ZIZE_USB_FRAMING_H

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the USB framings are little-endian and laid out as native records");

namespace ZizeUsb {

// Transport results besides libusb's own negative codes.
enum : int {
  kTransportOk = 0,
  kTransportNotConnected = -4,   // no device handle; or Connect found no interface of the class
  kTransportTooLong = -11,       // a reply (or command) that does not fit its buffer
  kTransportFraming = -99,       // the key's framing is broken
};

// ---- bulk-only transport -------------------------------------------------------------------

#pragma pack(push, 1)
struct BotCommandWrapper {
  char signature[4];              // "USBC"
  std::uint32_t tag;
  std::uint32_t dataTransferLength;
  std::uint8_t flags;             // 0x00 host to key, 0x80 key to host
  std::uint8_t lun;               // always 0
  std::uint8_t blockLength;       // always 6
  std::uint8_t block[16];         // block[0]: the vendor operation, the rest zero
};
struct BotStatusWrapper {
  char signature[4];              // "USBS"
  std::uint32_t tag;
  std::uint32_t residue;
  std::uint8_t status;            // 0: passed
};
#pragma pack(pop)
static_assert(sizeof(BotCommandWrapper) == 31, "command block wrapper is 31 bytes");
static_assert(offsetof(BotCommandWrapper, tag) == 4 && offsetof(BotCommandWrapper, flags) == 12 &&
                  offsetof(BotCommandWrapper, block) == 15,
              "command block wrapper layout");
static_assert(sizeof(BotStatusWrapper) == 13, "command status wrapper is 13 bytes");
static_assert(offsetof(BotStatusWrapper, status) == 12, "status byte at 12");

enum : std::uint8_t {
  kBotOpSendCommand = 0xF1,  // host to key: the command bytes follow
  kBotOpReadReply = 0xF2,    // key to host: the reply follows
  kBotFlagsOut = 0x00,
  kBotFlagsIn = 0x80,
};
// How many bytes the host asks for when it reads a status wrapper.
constexpr int kBotStatusReadSize = 20;
// Bytes in front of the reply data of a data phase that are not part of the reply.
constexpr unsigned int kBotReplyPrefix = 2;

// The transport's reset recovery: the Bulk-Only Mass Storage Reset, a class request to the
// interface without data, then both endpoints' halts cleared. Each request waits this long.
constexpr std::uint8_t kBotMassStorageReset = 0xFF;
constexpr unsigned int kBotResetTimeoutMs = 2000;

BotCommandWrapper MakeBotCommandWrapper(std::uint32_t tag, std::uint32_t dataLength,
                                        std::uint8_t flags, std::uint8_t operation);
// True for exactly 13 bytes that begin "USBS" and carry status 0 (tag and residue not checked).
bool IsGoodBotStatus(const unsigned char* data, int length);
// What a status wrapper read says of the exchange whose tag is `tag`.
enum class BotStatus {
  kPassed,         // 13 bytes, "USBS", the exchange's tag, status 0
  kOtherExchange,  // 13 bytes, "USBS", another tag: the late wrapper of an exchange the host
                   // gave up (a key that ran a command through the reset recovery), passed over
  kBroken,         // anything else, a failed status of the exchange's own included
};
BotStatus CheckBotStatus(const unsigned char* data, int length, std::uint32_t tag);
// Status wrappers of other exchanges passed over before an exchange's own, at most.
constexpr int kBotMaxOtherStatus = 4;

// ---- HID reports ---------------------------------------------------------------------------

constexpr int kHidReportSize = 64;
constexpr unsigned int kHidReportPayload = 60;
// Longest message whose length the host can write into a report (bits 0-12).
constexpr unsigned int kHidMaxMessage = 0x1FFF;

#pragma pack(push, 1)
struct HidReport {
  std::uint8_t lengthHigh;  // bit 7: last report of the message; bits 0-6: length bits 8-14
  std::uint8_t lengthLow;   // length bits 0-7
  std::uint8_t sequence;    // report number within the message, from 0
  std::uint8_t count;       // message bytes in this report, 1 to 60
  std::uint8_t data[60];
};
#pragma pack(pop)
static_assert(sizeof(HidReport) == kHidReportSize, "one HID report is 64 bytes");

enum : std::uint8_t { kHidLastReport = 0x80 };
// The NULL procedure byte: as a whole message it asks the host for more time.
constexpr std::uint8_t kHidMoreTime = 0x60;

// Reports an earlier owner of the key left unread are taken back until none comes for
// kHidQuietMs; after a "more time" message the key still runs a command and its reply is waited
// for up to kHidBusyMs (the key repeats the message more often than that); never longer than
// kHidTakeBackLimitMs in all.
constexpr unsigned int kHidQuietMs = 200;
constexpr unsigned int kHidBusyMs = 1000;
constexpr unsigned int kHidTakeBackLimitMs = 30000;
// A report that is a whole message of the single byte 0x60.
bool IsHidMoreTimeReport(const unsigned char* report, int length) noexcept;

// Report `sequence` of a command of `length` bytes (length <= kHidMaxMessage, sequence below
// HidReportCount(length)). Unused payload bytes are zero.
HidReport MakeHidReport(const unsigned char* command, unsigned int length, unsigned int sequence);
// Reports needed for a command: ceil(length / 60); 0 for an empty command.
unsigned int HidReportCount(unsigned int length);

// Collects the reports of one reply message into the caller's buffer.
class HidReplyAssembler {
 public:
  HidReplyAssembler(unsigned char* out, unsigned int capacity) noexcept
      : m_out(out), m_capacity(capacity) {}

  enum : int { kNeedMore = 1, kComplete = 0 };
  // Takes one report as read (`transferred` bytes). Returns kNeedMore, kComplete once the report
  // ends the message with the announced length, kTransportTooLong for a message that does not
  // fit the buffer or runs past its announced length, or kTransportFraming for a malformed
  // report or a message that ends short of its announced length.
  int Take(const unsigned char* report, int transferred) noexcept;
  // The message received is the single byte 0x60 (valid once Take stopped taking reports).
  bool IsMoreTimeRequest() const noexcept;
  // Starts a new message in the same buffer.
  void Restart() noexcept { m_received = m_expected = 0; }
  unsigned int Received() const noexcept { return m_received; }
  unsigned int Expected() const noexcept { return m_expected; }

 private:
  unsigned char* m_out;
  unsigned int m_capacity;
  unsigned int m_received = 0;
  unsigned int m_expected = 0;
};

// ---- CCID ----------------------------------------------------------------------------------

#pragma pack(push, 1)
struct CcidHeader {
  std::uint8_t messageType;   // 0x6F PC_to_RDR_XfrBlock, 0x80 RDR_to_PC_DataBlock
  std::uint32_t dwLength;     // bytes after the header
  std::uint8_t slot;
  std::uint8_t sequence;
  std::uint8_t specific[3];   // XfrBlock: BWI and level parameter; DataBlock: status, error, chain
};
#pragma pack(pop)
static_assert(sizeof(CcidHeader) == 10, "CCID message header is 10 bytes");
static_assert(offsetof(CcidHeader, dwLength) == 1 && offsetof(CcidHeader, sequence) == 6,
              "CCID header layout");

enum : std::uint8_t { kCcidXfrBlock = 0x6F, kCcidDataBlock = 0x80 };
constexpr unsigned int kCcidHeaderSize = sizeof(CcidHeader);
constexpr unsigned int kCcidSequenceOffset = offsetof(CcidHeader, sequence);
// Largest command or reply a CCID message buffer carries behind its header.
constexpr unsigned int kCcidMaxPayload = 8096;
// Transfer time-out of the CCID transport and the time-outs one reply may take.
constexpr unsigned int kCcidTimeoutMs = 500;
constexpr int kCcidMaxTimeouts = 3;

CcidHeader MakeCcidXfrBlock(std::uint32_t length, std::uint8_t sequence);
// dwLength of a message whose first kCcidHeaderSize bytes are at data.
std::uint32_t CcidMessageLength(const unsigned char* data) noexcept;

}  // namespace ZizeUsb

#endif
