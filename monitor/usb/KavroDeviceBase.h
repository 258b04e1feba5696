// USB transports: one command to a key and its one reply over libusb. The three flavours of key
// (bulk-only mass storage, 64-byte HID reports, CCID) each have a transport class derived from
// CKavroDeviceBase; the device session picks one by the key's interface class. A transport
// carries bytes only: commands, the secure channel and status words are the session's business.
// Every transfer is a bulk transfer on one of the claimed interface's two endpoints.
//
// A transport is used by one thread at a time and takes no locks.
#ifndef ZIZE_KAVRO_DEVICE_BASE_H
#define ZIZE_KAVRO_DEVICE_BASE_H

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstdint>

#include "usb/UsbFraming.h"

// The state of one transport; cleared when the transport is constructed, when a connection
// attempt fails and when it disconnects.
struct _ZIZE_DEVICE_ITEM {
  libusb_device_handle* hDevice;  // handle of the claimed interface; null when not connected
  libusb_device* pDevice;         // the device, with one reference taken by Connect
  libusb_context* pContext;       // the context Connect was given (may be null); ended on Disconnect
  std::uint32_t nTag;             // incremented before every exchange (bulk-only and CCID)
  std::uint32_t nTimeout;         // milliseconds for every transfer; 0 waits without limit
  std::uint32_t nInEndpoint;      // replies are read from it
  std::uint32_t nOutEndpoint;     // commands are written to it
  std::uint32_t nInterface;       // bInterfaceNumber of the claimed interface
  std::uint32_t nInPacketSize;    // both 64 once connected
  std::uint32_t nOutPacketSize;
};

class CKavroDeviceBase {
 public:
  // The state record is the base's own, so it exists before any transport code runs.
  CKavroDeviceBase() noexcept;
  virtual ~CKavroDeviceBase();
  CKavroDeviceBase(const CKavroDeviceBase&) = delete;
  CKavroDeviceBase& operator=(const CKavroDeviceBase&) = delete;

  // Finds the transport's interface, opens the device, claims the interface and keeps the
  // context (may be null), which Disconnect ends. Returns 0 or a negative libusb code; -4 when
  // the device has no usable interface of the transport's class. The base does nothing.
  virtual int Connect(libusb_device* device, libusb_context* context);
  // Sends a command and receives its reply. On entry *replyLength is the capacity of reply; on
  // success the reply's length. Returns 0, -4 (not connected), -99 (broken framing), -11 (reply
  // does not fit) or the libusb code of the failed transfer. The base does nothing.
  virtual int Transmit(unsigned char* command, unsigned int commandLength, unsigned char* reply,
                       unsigned int* replyLength);

  // Before the first command of an admission: takes back what an earlier owner of the key left in
  // its transport (the reply of a command whose daemon ended before it read it, the rest of one,
  // an exchange half done), so that every later command gets its own reply. 0, or the libusb code
  // of a key that no longer answers. The base has nothing to take back. `foundAtStart`: the key was
  // plugged in before this daemon started, so that an earlier one may have left a command running.
  virtual int Resynchronise(bool foundAtStart);

  // Bounds every transfer from now on: none ends later than limitMs from now (one that would wait
  // longer ends with LIBUSB_ERROR_TIMEOUT, one begun after that at once), whatever the key sends
  // meanwhile ("more time" messages, time extensions, status wrappers of other exchanges). A key's
  // admission and registration are bounded so; a served key's transfers wait as the transport's
  // own time-out says (UnboundTransfers).
  void BoundTransfers(unsigned int limitMs);
  void UnboundTransfers() noexcept { m_bounded = false; }
  // The bound has passed: a transfer failed for want of time, not for the key's absence.
  bool BoundPassed() const;

  // Releases the interface, closes the handle, drops the device reference and ends the context,
  // whatever the release gave (a removed key refuses it); returns 0 or the release's code.
  int Disconnect();
  bool isConnected() const noexcept { return m_item.hDevice != nullptr; }

  // Names of every attached device of the maker's vendor id, each followed by a zero byte, as
  // many as fit into buffer (which always ends with a further zero byte when size > 0). Returns
  // the number of names written, or a negative libusb code.
  static int GetDevList(char* buffer, unsigned int size);
  // Kept for callers of the transport interface; they do nothing and return 0.
  int Reconnect(unsigned int flags, unsigned char* data, unsigned int* length);
  int DeviceExists(const char* name);

 protected:
  // Connect for the interface class and time-out of a transport.
  int ConnectInterface(libusb_device* device, libusb_context* context, std::uint8_t interfaceClass,
                       std::uint32_t timeout);
  // One bulk transfer on the output or input endpoint with the record's time-out (within the
  // bound, when there is one).
  int BulkOut(const void* data, int length, int* transferred);
  int BulkIn(void* data, int length, int* transferred);
  // The same with a time-out of its own, in milliseconds.
  int BulkInWithin(void* data, int length, int* transferred, unsigned int timeoutMs);
  void ClearItem() noexcept;
  // The arguments of Transmit make sense: a reply length, and buffers behind non-zero lengths
  // (a null reply only where the transport allows it).
  static bool ValidTransmitArguments(const unsigned char* command, unsigned int commandLength,
                                     const unsigned char* reply, const unsigned int* replyLength,
                                     bool nullReplyAllowed) noexcept;
  // Traces a failed bulk transfer and returns its code.
  static int TransferFailed(int rc);
  // The time-out of the next transfer: wanted (0: none) within the bound; false once it passed.
  bool TimeoutWithinBound(unsigned int wanted, unsigned int* timeoutMs) const;

  _ZIZE_DEVICE_ITEM m_item;

 private:

  bool m_bounded = false;
  std::chrono::steady_clock::time_point m_deadline{};
};

#endif
