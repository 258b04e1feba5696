/*
 * Sends a command to a HID-class key as numbered 64-byte reports and collects the reply's reports
 * into the caller's buffer through a HidReplyAssembler. Transmit splits the command with
 * MakeHidReport, then reassembles reply messages one after another, passing over each single-byte
 * "more time" message until a real reply arrives. Resynchronise and DiscardRestOfMessage read and
 * drop reports so that the next exchange begins at the start of a message.
 */
#include "usb/KavroHIDDevice.h"

#include <chrono>

#include "krwcategories.h"
#include "krwtrace.h"

using namespace ZizeUsb;

int CKavroHIDDevice::Connect(libusb_device* device, libusb_context* context) {
  return ConnectInterface(device, context, LIBUSB_CLASS_HID, 0);
}

int CKavroHIDDevice::Transmit(unsigned char* command, unsigned int commandLength,
                              unsigned char* reply, unsigned int* replyLength) {
  if (!isConnected()) return kTransportNotConnected;
  if (!ValidTransmitArguments(command, commandLength, reply, replyLength, false))
    return LIBUSB_ERROR_INVALID_PARAM;
  if (commandLength > kHidMaxMessage) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "command too long(%u)!!!\n",
              commandLength);
    return kTransportTooLong;
  }
  // Worked example: a 130-byte command needs 3 reports carrying 60, 60 and 10 bytes, and only the
  // third has the last-report bit set.
  const unsigned int reports = HidReportCount(commandLength);
  for (unsigned int sequence = 0; sequence < reports; ++sequence) {
    const HidReport report = MakeHidReport(command, commandLength, sequence);
    int written = 0;
    int rc = BulkOut(&report, sizeof(report), &written);
    if (rc != 0) return TransferFailed(rc);
  }

  HidReplyAssembler assembler(reply, *replyLength);
  for (;;) {
    // Each "more time" request is a whole message, so the assembler starts over; without this the
    // real reply would be appended after the 0x60 byte.
    assembler.Restart();
    int state;
    bool last = false;  // the report just taken ends the key's message
    do {
      unsigned char report[kHidReportSize];
      int received = 0;
      int rc = BulkIn(report, sizeof(report), &received);
      if (rc != 0) return TransferFailed(rc);
      state = assembler.Take(report, received);
      // Records whether the report that stopped the loop already ended the key's message, so that
      // on an oversized reply no report of a later message is read and dropped.
      last = received > 0 && (report[0] & kHidLastReport) != 0;
    } while (state == HidReplyAssembler::kNeedMore);
    if (state == kTransportTooLong) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "over buffer(%u>%u)!!!\n",
                assembler.Expected(), *replyLength);
      // The rest of the message would be read as the reply of the next command.
      if (!last) DiscardRestOfMessage();
      return state;
    }
    if (state != HidReplyAssembler::kComplete) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "not same(%u!=%u)!!!\n",
                assembler.Received(), assembler.Expected());
      return state;
    }
    if (assembler.IsMoreTimeRequest()) continue;  // the key asks for more time
    *replyLength = assembler.Expected();
    return 0;
  }
}

int CKavroHIDDevice::Resynchronise(bool foundAtStart) {
  if (!isConnected()) return kTransportNotConnected;
  const auto start = std::chrono::steady_clock::now();
  unsigned int taken = 0;
  // At start the key may be between two "more time" messages of an earlier command, so the first
  // wait is the longer kHidBusyMs (1000 ms) and not kHidQuietMs (200 ms).
  unsigned int waitMs = foundAtStart ? kHidBusyMs : kHidQuietMs;
  for (;;) {
    unsigned char report[kHidReportSize];
    int received = 0;
    const int rc = BulkInWithin(report, sizeof(report), &received, waitMs);
    // A time-out means the key sent nothing within the wait, which is the normal end of the
    // take-back.
    if (rc == LIBUSB_ERROR_TIMEOUT) break;
    if (rc != 0) return TransferFailed(rc);
    ++taken;
    waitMs = IsHidMoreTimeReport(report, received) ? kHidBusyMs : kHidQuietMs;
    const auto spent = std::chrono::steady_clock::now() - start;
    // However often the key repeats "more time", the take-back stops after kHidTakeBackLimitMs (30
    // s) in all.
    if (spent >= std::chrono::milliseconds(kHidTakeBackLimitMs)) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "key still sending after %u reports taken back\n", taken);
      break;
    }
  }
  if (taken > 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
              "took back %u reports an earlier owner left\n", taken);
  }
  return 0;
}

void CKavroHIDDevice::DiscardRestOfMessage() {
  // A message has at most this many reports; a key that never ends one is not waited for longer.
  const unsigned int most = HidReportCount(kHidMaxMessage);
  for (unsigned int n = 0; n < most; ++n) {
    unsigned char report[kHidReportSize];
    int received = 0;
    // A failed read ends the discard quietly; Transmit still returns kTransportTooLong.
    if (BulkIn(report, sizeof(report), &received) != 0) return;
    if (received > 0 && (report[0] & kHidLastReport) != 0) return;
  }
}
