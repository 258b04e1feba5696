// Owner objects for the libusb resources the daemon takes: a context, a device list and a
// configuration descriptor each release themselves when their owner goes out of scope.
#ifndef ZIZE_USB_OWNERS_H
#define ZIZE_USB_OWNERS_H

#include <libusb-1.0/libusb.h>

#include <memory>

namespace ZizeUsb {

struct ConfigDescriptorFree {
  void operator()(libusb_config_descriptor* config) const noexcept {
    libusb_free_config_descriptor(config);
  }
};
using ConfigDescriptorPtr = std::unique_ptr<libusb_config_descriptor, ConfigDescriptorFree>;

// The active configuration descriptor of a device; returns 0 or the libusb error.
inline int GetActiveConfig(libusb_device* device, ConfigDescriptorPtr& config) {
  libusb_config_descriptor* raw = nullptr;
  int rc = libusb_get_active_config_descriptor(device, &raw);
  config.reset(rc == 0 ? raw : nullptr);
  return rc;
}

// A libusb context, ended by the owner unless it was handed on with Release().
class UsbContext {
 public:
  UsbContext() = default;
  ~UsbContext() { Reset(); }
  UsbContext(const UsbContext&) = delete;
  UsbContext& operator=(const UsbContext&) = delete;

  int Init() {
    Reset();
    return libusb_init(&m_context);
  }
  libusb_context* Get() const noexcept { return m_context; }
  libusb_context* Release() noexcept {
    libusb_context* context = m_context;
    m_context = nullptr;
    return context;
  }
  void Reset() noexcept {
    if (m_context != nullptr) libusb_exit(m_context);
    m_context = nullptr;
  }

 private:
  libusb_context* m_context = nullptr;
};

// The device list of a context; freeing it drops the list's reference on each device.
class DeviceList {
 public:
  explicit DeviceList(libusb_context* context) {
    m_count = libusb_get_device_list(context, &m_list);
    if (m_count < 0) m_list = nullptr;
  }
  ~DeviceList() {
    if (m_list != nullptr) libusb_free_device_list(m_list, 1);
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  // Number of devices, or the libusb error of the enumeration.
  ssize_t Count() const noexcept { return m_count; }
  libusb_device* operator[](ssize_t i) const noexcept { return m_list[i]; }

 private:
  libusb_device** m_list = nullptr;
  ssize_t m_count = 0;
};

}  // namespace ZizeUsb

#endif
