// Turns a raw configuration descriptor (as a device sends it) into libusb's structures, the way
// libusb does: interfaces grouped by number with their alternate settings, endpoints under their
// interface, and class-specific descriptors kept as the "extra" bytes of what they follow.
#ifndef SIMKEY_FAKEUSB_CONFIG_PARSER_H
#define SIMKEY_FAKEUSB_CONFIG_PARSER_H

#include <libusb-1.0/libusb.h>

#include <cstddef>
#include <cstdint>

namespace simkey::fakeusb {

// LIBUSB_SUCCESS with *out set, or LIBUSB_ERROR_IO for a malformed descriptor.
int ParseConfig(const std::uint8_t* raw, std::size_t size, libusb_config_descriptor** out);
// Frees what ParseConfig returned; null is ignored.
void FreeConfig(libusb_config_descriptor* config);

}  // namespace simkey::fakeusb

#endif
