// The device name: a key's identity inside the daemon, built from its descriptor and its place
// on the bus. The hot-plug thread, the registry and the device session all use this one text.
#ifndef ZIZE_DEVICE_NAME_H
#define ZIZE_DEVICE_NAME_H

#include <libusb-1.0/libusb.h>

#include "krwstring.h"

namespace ZizeUsb {

// "%04x-%04x-%d-%d-%d" of vendor id, product id, bus number, device address and port number,
// then "-%d" with the first entry of the port path and ".%d" with each further one (when libusb
// reports a path; at most 8 entries). Example: "3a59-0101-1-5-1-2.1".
// Returns 0, or -1 for a null device or descriptor.
int KavroDeviceName(libusb_device* device, const libusb_device_descriptor* descriptor,
                    KRW::CString& name);

}  // namespace ZizeUsb

#endif
