// A small host-side driver for the tests: opens a key through libusb (the fake one) and speaks
// the three framings the way the daemon's transports do, with the same result codes
// (0; -99 broken framing; -11 reply too long; a libusb code of the transfer that failed).
#ifndef SIMKEY_TESTS_USB_DRIVER_H
#define SIMKEY_TESTS_USB_DRIVER_H

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "simkey/bytes.h"

namespace simkey::test {

// A bulk-only command block wrapper with the key's vendor command block (F1 send, F2 fetch).
Bytes CommandBlockWrapper(std::uint32_t tag, std::uint32_t length, std::uint8_t flags,
                          std::uint8_t op);

// "%04x-%04x-%d-%d-%d" + port chain, as the daemon names a device.
std::string NameOf(libusb_device* dev);

class UsbKey {
 public:
  // Finds the device of that name in `ctx` and opens and claims its interface. Null on failure
  // (`error` then holds the libusb code).
  static std::unique_ptr<UsbKey> Open(libusb_context* ctx, const std::string& device_name,
                                      int* error = nullptr);
  ~UsbKey();
  UsbKey(const UsbKey&) = delete;
  UsbKey& operator=(const UsbKey&) = delete;

  // One command, one reply, with a reply buffer of `capacity` bytes.
  int Transmit(const Bytes& command, Bytes& reply, std::size_t capacity = 2048);
  // Transmit, then split the status word off: returns the SW, or -1 on a transport failure.
  int Apdu(const Bytes& command, Bytes& data);

  libusb_device_handle* handle() const { return handle_; }
  std::uint8_t in() const { return in_; }
  std::uint8_t out() const { return out_; }
  int interface_class() const { return class_; }
  std::uint32_t tag() const { return tag_; }

  int BotTransmit(const Bytes& command, Bytes& reply, std::size_t capacity);
  int HidTransmit(const Bytes& command, Bytes& reply, std::size_t capacity);
  int CcidTransmit(const Bytes& command, Bytes& reply, std::size_t capacity);

 private:
  UsbKey() = default;
  libusb_device_handle* handle_ = nullptr;
  std::uint8_t in_ = 0, out_ = 0;
  int class_ = 0;
  std::uint32_t tag_ = 0;
};

}  // namespace simkey::test

#endif
