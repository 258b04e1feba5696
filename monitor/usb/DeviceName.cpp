/*
 * Builds a device's text name from its vendor and product ids, bus number, address, port number
 * and port path. The name is formatted into a fixed 128-byte buffer and then copied into the
 * caller's string.
 */
#include "usb/DeviceName.h"

#include <cstdint>
#include <cstdio>

namespace ZizeUsb {

int KavroDeviceName(libusb_device* device, const libusb_device_descriptor* descriptor,
                    KRW::CString& name) {
  if (device == nullptr || descriptor == nullptr) return -1;
  char text[128];
  int n = std::snprintf(text, sizeof(text), "%04x-%04x-%d-%d-%d", descriptor->idVendor,
                        descriptor->idProduct, libusb_get_bus_number(device),
                        libusb_get_device_address(device), libusb_get_port_number(device));
  std::uint8_t ports[8];
  // A negative count is a libusb error, so the loop is skipped and the name has no port path.
  int count = libusb_get_port_numbers(device, ports, 8);
  for (int i = 0; i < count && n > 0 && n < static_cast<int>(sizeof(text)); ++i)
    n += std::snprintf(text + n, sizeof(text) - n, i == 0 ? "-%d" : ".%d", ports[i]);
  name = text;
  return 0;
}

}  // namespace ZizeUsb
