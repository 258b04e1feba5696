// The USB framings' encoders and decoders.
#include "usb/UsbFraming.h"

#include <cstring>

namespace ZizeUsb {

BotCommandWrapper MakeBotCommandWrapper(std::uint32_t tag, std::uint32_t dataLength,
                                        std::uint8_t flags, std::uint8_t operation) {
  BotCommandWrapper cbw;
  // Zeroing first leaves block[1..15] zero, as the vendor operations expect.
  std::memset(&cbw, 0, sizeof(cbw));
  std::memcpy(cbw.signature, "USBC", 4);
  cbw.tag = tag;
  cbw.dataTransferLength = dataLength;
  cbw.flags = flags;
  cbw.lun = 0;
  cbw.blockLength = 6;
  cbw.block[0] = operation;
  return cbw;
}

bool IsGoodBotStatus(const unsigned char* data, int length) {
  // Exactly 13 bytes are required, so a read of kBotStatusReadSize (20) bytes passes only when the
  // key returned just the wrapper.
  if (data == nullptr || length != static_cast<int>(sizeof(BotStatusWrapper))) return false;
  BotStatusWrapper csw;
  std::memcpy(&csw, data, sizeof(csw));
  return std::memcmp(csw.signature, "USBS", 4) == 0 && csw.status == 0;
}

BotStatus CheckBotStatus(const unsigned char* data, int length, std::uint32_t tag) {
  if (data == nullptr || length != static_cast<int>(sizeof(BotStatusWrapper))) {
    return BotStatus::kBroken;
  }
  BotStatusWrapper csw;
  std::memcpy(&csw, data, sizeof(csw));
  if (std::memcmp(csw.signature, "USBS", 4) != 0) return BotStatus::kBroken;
  // The tag is compared before the status, so a failed wrapper of another exchange is still passed
  // over as kOtherExchange.
  if (csw.tag != tag) return BotStatus::kOtherExchange;
  return csw.status == 0 ? BotStatus::kPassed : BotStatus::kBroken;
}

unsigned int HidReportCount(unsigned int length) {
  // Rounds up: 0 gives 0, 60 gives 1, 61 gives 2.
  return (length + kHidReportPayload - 1) / kHidReportPayload;
}

bool IsHidMoreTimeReport(const unsigned char* report, int length) noexcept {
  // Checks for a complete one-report message: last bit set, length 1 (high bits zero, low byte 1),
  // sequence 0, count 1 and payload 0x60.
  return report != nullptr && length >= 5 && (report[0] & kHidLastReport) != 0 &&
         (report[0] & 0x7F) == 0 && report[1] == 1 && report[2] == 0 && report[3] == 1 &&
         report[4] == kHidMoreTime;
}

HidReport MakeHidReport(const unsigned char* command, unsigned int length, unsigned int sequence) {
  HidReport report;
  std::memset(&report, 0, sizeof(report));
  const unsigned int start = sequence * kHidReportPayload;
  // Only the last report carries fewer than 60 bytes: length 130 with sequence 2 gives start 120
  // and count 10.
  const unsigned int count =
      length - start < kHidReportPayload ? length - start : kHidReportPayload;
  // Only 13 length bits are written, matching kHidMaxMessage; bit 7 marks the last report.
  report.lengthHigh = static_cast<std::uint8_t>((length >> 8) & 0x1F);
  if (start + count == length) report.lengthHigh |= kHidLastReport;
  report.lengthLow = static_cast<std::uint8_t>(length & 0xFF);
  report.sequence = static_cast<std::uint8_t>(sequence);
  report.count = static_cast<std::uint8_t>(count);
  std::memcpy(report.data, command + start, count);
  return report;
}

int HidReplyAssembler::Take(const unsigned char* report, int transferred) noexcept {
  if (report == nullptr || transferred < 4) return kTransportFraming;
  const unsigned int count = report[3];
  // A report must carry at least one byte, no more than 60, and its header plus payload must fit
  // in what was transferred.
  if (count == 0 || count > kHidReportPayload || static_cast<int>(4 + count) > transferred)
    return kTransportFraming;
  // Only the sequence-0 report sets the expected length; if a message is picked up mid-way,
  // m_expected stays 0 after Restart and the first payload fails as kTransportTooLong.
  if (report[2] == 0) {
    m_expected = (static_cast<unsigned int>(report[0] & 0x7F) << 8) | report[1];
    if (m_expected > m_capacity) return kTransportTooLong;
  }
  if (m_received + count > m_expected) return kTransportTooLong;
  std::memcpy(m_out + m_received, report + 4, count);
  m_received += count;
  // More reports are needed while neither the last bit is set nor the announced length is reached.
  if ((report[0] & kHidLastReport) == 0 && m_received != m_expected) return kNeedMore;
  if (IsMoreTimeRequest() || m_received == m_expected) return kComplete;
  // A message that ends short of its length, such as 60 of an announced 100 bytes, is a framing
  // error.
  return kTransportFraming;
}

bool HidReplyAssembler::IsMoreTimeRequest() const noexcept {
  return m_received == 1 && m_out[0] == kHidMoreTime;
}

CcidHeader MakeCcidXfrBlock(std::uint32_t length, std::uint8_t sequence) {
  CcidHeader header;
  std::memset(&header, 0, sizeof(header));
  header.messageType = kCcidXfrBlock;
  // Stored in native order, which the little-endian static_assert makes the order on the wire.
  header.dwLength = length;
  header.slot = 0;
  header.sequence = sequence;
  return header;
}

std::uint32_t CcidMessageLength(const unsigned char* data) noexcept {
  CcidHeader header;
  // Copying avoids reading the 32-bit length at its unaligned offset 1; data must hold
  // kCcidHeaderSize bytes.
  std::memcpy(&header, data, sizeof(header));
  return header.dwLength;
}

}  // namespace ZizeUsb
