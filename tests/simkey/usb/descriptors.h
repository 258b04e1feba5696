// The USB descriptors of a simulated key: one configuration with one interface of the
// transport's class and two endpoints, IN 0x81 and OUT 0x02 (IN listed first unless the plug
// asks otherwise), 64-byte packets. HID and CCID interfaces carry their class descriptors.
#ifndef SIMKEY_USB_DESCRIPTORS_H
#define SIMKEY_USB_DESCRIPTORS_H

#include <cstdint>

#include "simkey/types.h"

namespace simkey::usb {

inline constexpr std::uint8_t kEndpointIn = 0x81;
inline constexpr std::uint8_t kEndpointOut = 0x02;
inline constexpr std::size_t kMaxPacket = 64;
inline constexpr std::uint8_t kInterfaceNumber = 0;

std::uint8_t InterfaceClass(Transport t);  // 8, 3 or 11
Bytes DeviceDescriptor(const PlugSpec& spec);  // 18 bytes
Bytes ConfigDescriptor(const PlugSpec& spec);  // configuration with everything under it

}  // namespace simkey::usb

#endif
