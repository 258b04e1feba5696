#include "usb/KavroBotDevice.h"

#include <cstring>
#include <initializer_list>

#include "krwcategories.h"
#include "krwtrace.h"

using namespace ZizeUsb;

int CKavroBotDevice::Connect(libusb_device* device, libusb_context* context) {
  return ConnectInterface(device, context, LIBUSB_CLASS_MASS_STORAGE, 0);
}

int CKavroBotDevice::Resynchronise(bool) {
  if (!isConnected()) return kTransportNotConnected;
  // Within the transfers' bound, when there is one.
  unsigned int timeoutMs = kBotResetTimeoutMs;
  if (!TimeoutWithinBound(kBotResetTimeoutMs, &timeoutMs)) return LIBUSB_ERROR_TIMEOUT;
  int rc = libusb_control_transfer(
      m_item.hDevice, LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE,
      kBotMassStorageReset, 0, static_cast<std::uint16_t>(m_item.nInterface), nullptr, 0,
      timeoutMs);
  if (rc == LIBUSB_ERROR_NO_DEVICE) return rc;
  if (rc < 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "bulk-only reset refused :%d\n", rc);
  }
  for (const std::uint32_t endpoint : {m_item.nInEndpoint, m_item.nOutEndpoint}) {
    rc = libusb_clear_halt(m_item.hDevice, static_cast<unsigned char>(endpoint));
    if (rc == LIBUSB_ERROR_NO_DEVICE) return rc;
    if (rc < 0) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "clear halt %02x failed :%d\n",
                endpoint, rc);
    }
  }
  return 0;
}

int CKavroBotDevice::WriteWrapper(std::uint32_t tag, std::uint32_t dataLength, std::uint8_t flags,
                                  std::uint8_t operation) {
  const BotCommandWrapper cbw = MakeBotCommandWrapper(tag, dataLength, flags, operation);
  int written = 0;
  int rc = BulkOut(&cbw, sizeof(cbw), &written);
  if (rc != 0) return TransferFailed(rc);
  return written == static_cast<int>(sizeof(cbw)) ? 0 : kTransportFraming;
}

int CKavroBotDevice::ReadStatus(std::uint32_t tag) {
  for (int other = 0;; ++other) {
    unsigned char csw[kBotStatusReadSize];
    int received = 0;
    int rc = BulkIn(csw, sizeof(csw), &received);
    if (rc != 0) return TransferFailed(rc);
    const BotStatus status = CheckBotStatus(csw, received, tag);
    if (status == BotStatus::kPassed) return 0;
    if (status == BotStatus::kOtherExchange && other < kBotMaxOtherStatus) {
      BotStatusWrapper late;
      std::memcpy(&late, csw, sizeof(late));
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                "status wrapper of another exchange (tag %u, not %u) passed over\n", late.tag, tag);
      continue;
    }
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "bad status wrapper (%d bytes)\n",
              received);
    return kTransportFraming;
  }
}

int CKavroBotDevice::Transmit(unsigned char* command, unsigned int commandLength,
                              unsigned char* reply, unsigned int* replyLength) {
  if (!isConnected()) return kTransportNotConnected;
  if (!ValidTransmitArguments(command, commandLength, reply, replyLength, false))
    return LIBUSB_ERROR_INVALID_PARAM;
  const int rc = Exchange(command, commandLength, reply, replyLength);
  // A broken exchange (a transfer cut short or refused, a status wrapper out of place) leaves the
  // key in the middle of it, a halt set or a command half received: every later exchange would
  // fail too. The reset recovery takes the key back for the next command, as at admission; this
  // command has failed all the same. A key that is gone needs none, and one whose bound passed
  // (its admission or registration) is given up.
  if (rc != 0 && rc != LIBUSB_ERROR_NO_DEVICE && !BoundPassed()) {
    const int recovered = Resynchronise(false);
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "bulk-only exchange failed (%d): reset recovery %s (%d)\n", rc,
              recovered == 0 ? "done" : "failed", recovered);
  }
  return rc;
}

int CKavroBotDevice::Exchange(unsigned char* command, unsigned int commandLength,
                              unsigned char* reply, unsigned int* replyLength) {
  const unsigned int capacity = *replyLength;
  const std::uint32_t tag = ++m_item.nTag;

  int rc = WriteWrapper(tag, commandLength, kBotFlagsOut, kBotOpSendCommand);
  if (rc != 0) return rc;
  int moved = 0;
  rc = BulkOut(command, static_cast<int>(commandLength), &moved);
  if (rc != 0) return TransferFailed(rc);
  if (moved != static_cast<int>(commandLength)) return kTransportFraming;
  if ((rc = ReadStatus(tag)) != 0) return rc;

  if ((rc = WriteWrapper(tag, capacity, kBotFlagsIn, kBotOpReadReply)) != 0) return rc;
  rc = BulkIn(reply, static_cast<int>(capacity), &moved);
  if (rc != 0) return TransferFailed(rc);
  // The first two bytes of the data phase are not part of the reply. A data phase of no more
  // than those two bytes is an empty reply: the buffer's earlier contents never count as one.
  if (moved > static_cast<int>(kBotReplyPrefix)) {
    std::memmove(reply, reply + kBotReplyPrefix, moved - kBotReplyPrefix);
    *replyLength = static_cast<unsigned int>(moved) - kBotReplyPrefix;
  } else {
    *replyLength = 0;
  }
  return ReadStatus(tag);
}
