#include "usb/KavroCCIDDevice.h"

#include <cstring>

#include "krwcategories.h"
#include "krwtrace.h"

using namespace ZizeUsb;

int CKavroCCIDDevice::Connect(libusb_device* device, libusb_context* context) {
  return ConnectInterface(device, context, LIBUSB_CLASS_SMART_CARD, kCcidTimeoutMs);
}

int CKavroCCIDDevice::Transmit(unsigned char* command, unsigned int commandLength,
                               unsigned char* reply, unsigned int* replyLength) {
  if (!isConnected()) return kTransportNotConnected;
  if (!ValidTransmitArguments(command, commandLength, reply, replyLength, true))
    return LIBUSB_ERROR_INVALID_PARAM;
  if (commandLength > kCcidMaxPayload) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "command too long(%u)!!!\n",
              commandLength);
    return kTransportTooLong;
  }
  const std::uint32_t tag = ++m_item.nTag;
  const CcidHeader header = MakeCcidXfrBlock(commandLength, static_cast<std::uint8_t>(tag));
  std::memcpy(m_send, &header, sizeof(header));
  if (commandLength != 0) std::memcpy(m_send + kCcidHeaderSize, command, commandLength);

  const int total = static_cast<int>(kCcidHeaderSize + commandLength);
  for (int sent = 0; sent < total;) {
    int moved = 0;
    int rc = BulkOut(m_send + sent, total - sent, &moved);
    if (rc != 0) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "libusb_bulk_transfer out failed :%d\n", rc);
      return rc;
    }
    if (moved <= 0) return kTransportFraming;  // no progress: never loop on it
    sent += moved;
  }

  unsigned int have = 0;
  int timeouts = 0;
  std::uint32_t length = 0;
  bool complete = false;
  while (!complete) {
    int moved = 0;
    int rc = BulkIn(m_receive + have, static_cast<int>(sizeof(m_receive) - have), &moved);
    if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "libusb_bulk_transfer in failed :%d\n", rc);
      return rc;
    }
    have += static_cast<unsigned int>(moved);
    while (have >= kCcidHeaderSize) {
      length = CcidMessageLength(m_receive);
      if (length == 0) {
        // A time extension: drop its header and read the reply again from the start.
        std::memmove(m_receive, m_receive + kCcidHeaderSize, have - kCcidHeaderSize);
        have -= kCcidHeaderSize;
        continue;
      }
      if (length > kCcidMaxPayload) {
        KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "over buffer(%u>%u)!!!\n", length,
                  kCcidMaxPayload);
        return kTransportTooLong;
      }
      if (have < kCcidHeaderSize + length) {
        // failing anyway: the rest of a message that does not fit is not waited for
        if (rc == LIBUSB_ERROR_TIMEOUT && reply != nullptr && length > *replyLength)
          complete = true;
        break;
      }
      if (m_receive[kCcidSequenceOffset] == static_cast<std::uint8_t>(tag)) {
        complete = true;
        break;
      }
      // The late answer of an earlier exchange that timed out: drop it and read on, so that no
      // command is ever given another command's reply.
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "stale block(seq %u!=%u)!!!\n",
                m_receive[kCcidSequenceOffset], tag & 0xFFu);
      const unsigned int consumed = kCcidHeaderSize + length;
      std::memmove(m_receive, m_receive + consumed, have - consumed);
      have -= consumed;
    }
    if (!complete && rc == LIBUSB_ERROR_TIMEOUT && ++timeouts > kCcidMaxTimeouts) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "libusb_bulk_transfer in failed :%d\n", rc);
      return rc;
    }
  }
  // A reply longer than the caller's buffer fails only once the whole message is in (or its rest
  // stopped coming), so that none of it is left for the next exchange.
  if (reply != nullptr && length > *replyLength) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "over buffer(%u>%u)!!!\n", length,
              *replyLength);
    return kTransportTooLong;
  }
  if (reply != nullptr) std::memcpy(reply, m_receive + kCcidHeaderSize, length);
  *replyLength = length;
  return 0;
}
