/*
 * Drives a key through libusb in the framing its interface class calls for: bulk-only mass
 * storage, HID reports or CCID messages. Open finds the device whose NameOf string matches, learns
 * its class and endpoints from interface 0's first alternate setting, and claims that interface.
 * Transmit then picks the framing by class, and Apdu splits the result into data and status word.
 */
#include "usb_driver.h"

#include <cstdio>
#include <cstring>

namespace simkey::test {

// Builds the 31-byte command block wrapper: signature, little-endian tag and transfer length,
// direction flag (0x80 for data toward the host), LUN 0, and a 6-byte command block whose only
// nonzero byte is the opcode.
Bytes CommandBlockWrapper(std::uint32_t tag, std::uint32_t length, std::uint8_t flags,
                          std::uint8_t op) {
  Bytes c(31, 0);
  std::memcpy(c.data(), "USBC", 4);
  SetLe32(&c[4], tag);
  SetLe32(&c[8], length);
  c[12] = flags;
  c[14] = 6;  // command block length
  c[15] = op;
  return c;
}

// Vendor and product in hex, then bus, address and port, then the whole port path. A device on bus
// 1 at address 4, reached through ports 1 then 2, ends in -1-4-2-1.2.
std::string NameOf(libusb_device* dev) {
  libusb_device_descriptor d;
  libusb_get_device_descriptor(dev, &d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04x-%04x-%d-%d-%d", d.idVendor, d.idProduct,
                libusb_get_bus_number(dev), libusb_get_device_address(dev),
                libusb_get_port_number(dev));
  std::string name = buf;
  std::uint8_t ports[8];
  int n = libusb_get_port_numbers(dev, ports, 8);
  for (int i = 0; i < n; ++i) name += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  return name;
}

std::unique_ptr<UsbKey> UsbKey::Open(libusb_context* ctx, const std::string& device_name,
                                     int* error) {
  int dummy;
  int& err = error ? *error : dummy;
  // Stays NOT_FOUND when no listed device has the name or the device list cannot be read.
  err = LIBUSB_ERROR_NOT_FOUND;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  if (n < 0) return nullptr;
  std::unique_ptr<UsbKey> key;
  // Each failure breaks out with its code in err; k's destructor then closes any handle already
  // opened.
  for (ssize_t i = 0; i < n && !key; ++i) {
    if (NameOf(list[i]) != device_name) continue;
    libusb_config_descriptor* config = nullptr;
    if ((err = libusb_get_active_config_descriptor(list[i], &config)) != 0) break;
    std::unique_ptr<UsbKey> k(new UsbKey);
    const auto& alt = config->interface[0].altsetting[0];
    k->class_ = alt.bInterfaceClass;
    // Each endpoint is sorted by its direction bit; with several in one direction, the last listed
    // wins.
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      std::uint8_t a = alt.endpoint[e].bEndpointAddress;
      (a & LIBUSB_ENDPOINT_IN ? k->in_ : k->out_) = a;
    }
    int number = alt.bInterfaceNumber;
    // The descriptor is freed before opening, so the interface number is copied out first.
    libusb_free_config_descriptor(config);
    if ((err = libusb_open(list[i], &k->handle_)) != 0) break;
    // The result is not checked; the claim that follows decides success.
    libusb_detach_kernel_driver(k->handle_, number);
    if ((err = libusb_claim_interface(k->handle_, number)) != 0) break;
    key = std::move(k);
  }
  libusb_free_device_list(list, 1);
  return key;
}

UsbKey::~UsbKey() {
  if (handle_) {
    libusb_release_interface(handle_, 0);
    libusb_close(handle_);
  }
}

int UsbKey::Transmit(const Bytes& command, Bytes& reply, std::size_t capacity) {
  switch (class_) {
    case LIBUSB_CLASS_MASS_STORAGE: return BotTransmit(command, reply, capacity);
    case LIBUSB_CLASS_HID: return HidTransmit(command, reply, capacity);
    case LIBUSB_CLASS_SMART_CARD: return CcidTransmit(command, reply, capacity);
    default: return -4;
  }
}

int UsbKey::Apdu(const Bytes& command, Bytes& data) {
  Bytes reply;
  // -1 covers both a transport failure and a reply too short to hold a status word. Otherwise the
  // status word itself is returned, e.g. 0x9000.
  if (Transmit(command, reply) != 0 || reply.size() < 2) return -1;
  int sw = static_cast<int>(GetBe16(&reply[reply.size() - 2]));
  data.assign(reply.begin(), reply.end() - 2);
  return sw;
}

namespace {

int ReadCsw(libusb_device_handle* h, std::uint8_t ep) {
  std::uint8_t csw[20];
  int got = 0;
  // A timeout of 0 waits without limit.
  int rc = libusb_bulk_transfer(h, ep, csw, sizeof csw, &got, 0);
  if (rc != 0) return rc;
  // A CSW must be exactly 13 bytes with the USBS signature and a zero status byte; anything else
  // gives -99.
  if (got != 13 || std::memcmp(csw, "USBS", 4) != 0 || csw[12] != 0) return -99;
  return 0;
}

// Takes data by value so a temporary wrapper can be passed and its buffer written from.
int Write(libusb_device_handle* h, std::uint8_t ep, Bytes data, unsigned timeout = 0) {
  int got = 0;
  return libusb_bulk_transfer(h, ep, data.data(), static_cast<int>(data.size()), &got, timeout);
}

}  // namespace

int UsbKey::BotTransmit(const Bytes& command, Bytes& reply, std::size_t capacity) {
  // Both wrappers of one exchange carry the same tag, which rises by one per exchange.
  ++tag_;
  int rc;
  // Each step runs only if the one before returned 0, and the first nonzero code is returned. The
  // write phase (0xF1, host to device) is closed by its CSW before the read (0xF2) is announced
  // with capacity as its length.
  if ((rc = Write(handle_, out_, CommandBlockWrapper(tag_, static_cast<std::uint32_t>(command.size()), 0x00, 0xF1))) ||
      (rc = Write(handle_, out_, command)) || (rc = ReadCsw(handle_, in_)) ||
      (rc = Write(handle_, out_, CommandBlockWrapper(tag_, static_cast<std::uint32_t>(capacity), 0x80, 0xF2))))
    return rc;
  Bytes buf(capacity);
  int got = 0;
  if ((rc = libusb_bulk_transfer(handle_, in_, buf.data(), static_cast<int>(capacity), &got, 0)))
    return rc;
  // Two length bytes come first; a data phase without them carries no reply at all.
  reply.assign(got > 2 ? buf.begin() + 2 : buf.begin(), got > 2 ? buf.begin() + got : buf.begin());
  // The read phase's own CSW comes last.
  return ReadCsw(handle_, in_);
}

int UsbKey::HidTransmit(const Bytes& command, Bytes& reply, std::size_t capacity) {
  // Each 64-byte report carries up to 60 bytes. Byte 0 is 0x80 on the last chunk plus bits 8 to 12
  // of the total length, byte 1 is the length's low byte, byte 2 the chunk index and byte 3 the
  // chunk size. A 130-byte command goes as chunks of 60, 60 and 10, with 0x82 in byte 1. An empty
  // command sends no report.
  for (std::size_t at = 0; at < command.size(); at += 60) {
    std::size_t n = std::min<std::size_t>(60, command.size() - at);
    Bytes r(64, 0);
    r[0] = static_cast<std::uint8_t>((at + n == command.size() ? 0x80 : 0) | ((command.size() >> 8) & 0x1F));
    r[1] = static_cast<std::uint8_t>(command.size());
    r[2] = static_cast<std::uint8_t>(at / 60);
    r[3] = static_cast<std::uint8_t>(n);
    std::memcpy(&r[4], &command[at], n);
    if (int rc = Write(handle_, out_, r)) return rc;
  }
  for (;;) {
    reply.clear();
    std::size_t expected = 0;
    for (;;) {
      std::uint8_t r[64];
      int got = 0;
      if (int rc = libusb_bulk_transfer(handle_, in_, r, 64, &got, 0)) return rc;
      // Only chunk 0 sets the total, from seven bits of byte 0 above byte 1. Until it arrives,
      // expected is 0, so any chunk carrying data is refused with -11.
      if (r[2] == 0) expected = (std::size_t{r[0] & 0x7Fu} << 8) | r[1];
      if (expected > capacity || reply.size() + r[3] > expected) return -11;
      reply.insert(reply.end(), r + 4, r + 4 + r[3]);
      // Reading ends at the last-chunk flag or once the total is reached. A flag that comes before
      // the total gives -99 below.
      if ((r[0] & 0x80) || reply.size() == expected) break;
    }
    // The whole reply is dropped, and reading starts again from chunk 0.
    if (reply.size() == 1 && reply[0] == 0x60) continue;  // the key asks for more time
    return reply.size() == expected ? 0 : -99;
  }
}

int UsbKey::CcidTransmit(const Bytes& command, Bytes& reply, std::size_t capacity) {
  ++tag_;
  // A PC_to_RDR_XfrBlock header: type 0x6F, little-endian length at byte 1, slot 0 at byte 5, and
  // the tag's low byte as sequence at byte 6.
  Bytes msg(10, 0);
  msg[0] = 0x6F;
  SetLe32(&msg[1], static_cast<std::uint32_t>(command.size()));
  msg[6] = static_cast<std::uint8_t>(tag_);
  msg.insert(msg.end(), command.begin(), command.end());
  // Partial writes resume where they stopped, each attempt waiting 500 ms.
  for (std::size_t at = 0; at < msg.size();) {
    int got = 0;
    int rc = libusb_bulk_transfer(handle_, out_, &msg[at], static_cast<int>(msg.size() - at), &got, 500);
    if (rc) return rc;
    at += static_cast<std::size_t>(got);
  }
  // Room for the 10-byte header and up to 8096 bytes of reply.
  Bytes buf(10 + 8096);
  std::size_t have = 0;
  int timeouts = 0;
  for (;;) {
    int got = 0;
    int rc = libusb_bulk_transfer(handle_, in_, &buf[have], static_cast<int>(buf.size() - have), &got, 500);
    // Three timeouts are waited out over the whole read, since the count never resets; the fourth
    // returns the error.
    if (rc == LIBUSB_ERROR_TIMEOUT && ++timeouts <= 3) continue;
    if (rc) return rc;
    have += static_cast<std::size_t>(got);
    // Reads accumulate until the whole header is in.
    if (have < 10) continue;
    std::uint32_t length = GetLe32(&buf[1]);
    if (length == 0) {  // time extension
      // The zero-length header and anything read after it are dropped, and reading starts over.
      have = 0;
      continue;
    }
    // -11 when the announced length exceeds the caller's capacity or the buffer.
    if (length > capacity || length > buf.size() - 10) return -11;
    // The message type and status bytes are not examined; only the payload is returned.
    if (have >= 10 + length) {
      reply.assign(buf.begin() + 10, buf.begin() + 10 + length);
      return 0;
    }
  }
}

}  // namespace simkey::test
