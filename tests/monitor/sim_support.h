// Shared pieces of the tests that run the daemon's USB code against the simulated key: a key
// host in the test's process with the fake libusb pointed at it (sim_fixture.h of the simulated
// key), and helpers to find a key's libusb device and to pick a transport.
#ifndef ZIZE_TESTS_SIM_SUPPORT_H
#define ZIZE_TESTS_SIM_SUPPORT_H

#include <memory>
#include <string>

#include "sim_fixture.h"
#include "usb/DeviceName.h"
#include "usb/KavroBotDevice.h"
#include "usb/KavroCCIDDevice.h"
#include "usb/KavroHIDDevice.h"

namespace zize_test {

using simkey::Bytes;
using simkey::Transport;

// The device of that name in ctx with one reference taken (unref it), or null.
inline libusb_device* FindDevice(libusb_context* ctx, const std::string& name) {
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  libusb_device* found = nullptr;
  for (ssize_t i = 0; i < n && found == nullptr; ++i) {
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
    KRW::CString candidate;
    ZizeUsb::KavroDeviceName(list[i], &descriptor, candidate);
    if (name == candidate.GetString()) found = libusb_ref_device(list[i]);
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  return found;
}

struct DeviceRef {
  explicit DeviceRef(libusb_device* d) : device(d) {}
  ~DeviceRef() {
    if (device != nullptr) libusb_unref_device(device);
  }
  DeviceRef(const DeviceRef&) = delete;
  DeviceRef& operator=(const DeviceRef&) = delete;
  libusb_device* device;
};

inline std::unique_ptr<CKavroDeviceBase> MakeTransport(Transport t) {
  switch (t) {
    case Transport::Bot:
      return std::make_unique<CKavroBotDevice>();
    case Transport::Hid:
      return std::make_unique<CKavroHIDDevice>();
    case Transport::Ccid:
      break;
  }
  return std::make_unique<CKavroCCIDDevice>();
}

inline std::string TransportTestName(const ::testing::TestParamInfo<Transport>& info) {
  return simkey::TransportName(info.param);
}

}  // namespace zize_test

#endif
