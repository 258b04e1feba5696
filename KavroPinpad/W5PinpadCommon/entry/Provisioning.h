// The provisioning values the PIN pad needs, read from .KavroProvision_RNB.ini (section
// "Provision") in the installation directory at each use and never kept or traced.
#ifndef PINPAD_PROVISIONING_H
#define PINPAD_PROVISIONING_H

#include <cstdint>

#include "PinpadProtocol.h"

namespace PinpadProvision {

inline constexpr std::uint32_t kMissing = 0xE0110003u;  // file, key or value form missing
inline constexpr int kAdminPinSize = 16;
inline constexpr int kMaxPinSize = 64;

// "AdminPin": 32 hexadecimal digits, the key's 16-byte administrator PIN. 0, or kMissing.
std::uint32_t ReadAdminPin(unsigned char (&pin)[kAdminPinSize]);
// "DefaultUserPin": the factory default user PIN as typed (1 to 64 printable ASCII characters).
// 0 with the PIN in pin and its length in *length, or kMissing.
std::uint32_t ReadDefaultUserPin(unsigned char (&pin)[kMaxPinSize], std::uint32_t* length);

// Overwrites n bytes so that the compiler keeps the stores.
void Wipe(void* data, std::size_t n);

}  // namespace PinpadProvision

#endif
