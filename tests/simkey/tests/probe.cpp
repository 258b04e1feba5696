// A program linked against the system's libusb-1.0, as the daemon is: prints which libusb it
// loaded and the devices it sees, then one command's reply from the first HID key.
#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <cstring>

int main() {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 1;
  std::printf("libusb %s\n", libusb_get_version()->describe);
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d;
    libusb_get_device_descriptor(list[i], &d);
    std::printf("device %04x-%04x-%d-%d-%d\n", d.idVendor, d.idProduct,
                libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]),
                libusb_get_port_number(list[i]));
    libusb_device_handle* h = nullptr;
    if (libusb_open(list[i], &h) != 0) continue;
    if (libusb_claim_interface(h, 0) == 0) {
      unsigned char report[64] = {0x80, 5, 0, 5, 0x00, 0xA4, 0x00, 0x00, 0x00};  // 5 bytes: bad SELECT
      int got = 0;
      if (libusb_interrupt_transfer(h, 0x02, report, 64, &got, 1000) == 0 &&
          libusb_interrupt_transfer(h, 0x81, report, 64, &got, 1000) == 0)
        std::printf("reply %02X%02X\n", report[4], report[5]);
      libusb_release_interface(h, 0);
    }
    libusb_close(h);
  }
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return 0;
}
