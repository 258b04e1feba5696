/*
 * Holds the transport plumbing that every key flavour shares. ConnectInterface finds the first
 * interface of a given class that has both an IN and an OUT endpoint, then opens and claims it
 * with retries. It fills the state record, which Disconnect later releases and clears. BulkOut and
 * BulkIn send every transfer through TimeoutWithinBound, so a deadline set by BoundTransfers caps
 * each libusb time-out until UnboundTransfers lifts it. GetDevList walks the bus in a context of
 * its own. The virtual members here are do-nothing defaults returning 0, for the transport classes
 * to override.
 */
#include "usb/KavroDeviceBase.h"

#include <cstring>

#include "KavroPaths.h"
#include "krwcategories.h"
#include "krwtrace.h"
#include "usb/DeviceName.h"
#include "usb/UsbOwners.h"

namespace {

// Attempts at opening and claiming: the first and three more.
constexpr int kConnectRetries = 3;
// This size is stored for both endpoints as set here; it is not read from the endpoint
// descriptors.
constexpr std::uint32_t kPacketSize = 64;

// The first endpoint of the alternate setting whose direction bit is `in`; 0 when none.
std::uint32_t FindEndpoint(const libusb_interface_descriptor& setting, bool in) {
  // The first endpoint with the wanted direction wins, so any further IN or OUT endpoint is
  // ignored.
  for (int i = 0; i < setting.bNumEndpoints; ++i) {
    const std::uint8_t address = setting.endpoint[i].bEndpointAddress;
    if (((address & LIBUSB_ENDPOINT_IN) != 0) == in) return address;
  }
  return 0;
}

}  // namespace

CKavroDeviceBase::CKavroDeviceBase() noexcept : m_item() {}

CKavroDeviceBase::~CKavroDeviceBase() = default;

int CKavroDeviceBase::Connect(libusb_device*, libusb_context*) { return 0; }

int CKavroDeviceBase::Transmit(unsigned char*, unsigned int, unsigned char*, unsigned int*) {
  return 0;
}

// Value-initialising the record nulls the handle, device and context. After that isConnected is
// false and Disconnect has nothing to release.
void CKavroDeviceBase::ClearItem() noexcept { m_item = _ZIZE_DEVICE_ITEM(); }

int CKavroDeviceBase::ConnectInterface(libusb_device* device, libusb_context* context,
                                       std::uint8_t interfaceClass, std::uint32_t timeout) {
  // The earlier handle is released before a new one is opened.
  if (isConnected()) Disconnect();
  ClearItem();
  if (device == nullptr) return LIBUSB_ERROR_INVALID_PARAM;

  ZizeUsb::ConfigDescriptorPtr config;
  int rc = ZizeUsb::GetActiveConfig(device, config);
  if (rc != 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "libusb_get_active_config_descriptor failed :%d\n", rc);
    return rc;
  }
  const libusb_interface_descriptor* setting = nullptr;
  // Only each interface's first alternate setting is looked at. The first interface whose class
  // matches is taken, and later ones of the same class are not considered.
  for (int i = 0; i < config->bNumInterfaces && setting == nullptr; ++i) {
    const libusb_interface& candidate = config->interface[i];
    if (candidate.num_altsetting > 0 && candidate.altsetting[0].bInterfaceClass == interfaceClass)
      setting = &candidate.altsetting[0];
  }
  // Endpoints go by their direction bit, whatever order the key lists them in.
  const std::uint32_t in = setting != nullptr ? FindEndpoint(*setting, true) : 0;
  const std::uint32_t out = setting != nullptr ? FindEndpoint(*setting, false) : 0;
  if (setting == nullptr || in == 0 || out == 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "no interface of class %d with an IN and an OUT endpoint\n", interfaceClass);
    return ZizeUsb::kTransportNotConnected;
  }
  const int interfaceNumber = setting->bInterfaceNumber;
  // The configuration is dropped once the interface number has been copied out, so `setting` must
  // not be used after this point.
  config.reset();

  // retries counts 3, 2, 1, 0, which makes four attempts in all. The loop leaves after the failure
  // that is traced with 0.
  for (int retries = kConnectRetries;; --retries) {
    libusb_device_handle* handle = nullptr;
    rc = libusb_open(device, &handle);
    if (rc == 0) {
      libusb_detach_kernel_driver(handle, interfaceNumber);  // nothing attached is normal
      rc = libusb_claim_interface(handle, interfaceNumber);
      if (rc == 0) {
        m_item.hDevice = handle;
        // The record takes its own device reference, which Disconnect drops, so the device stays
        // valid after the caller frees its device list.
        m_item.pDevice = libusb_ref_device(device);
        m_item.pContext = context;
        m_item.nTimeout = timeout;
        m_item.nInEndpoint = in;
        m_item.nOutEndpoint = out;
        m_item.nInterface = static_cast<std::uint32_t>(interfaceNumber);
        m_item.nInPacketSize = kPacketSize;
        m_item.nOutPacketSize = kPacketSize;
        return 0;
      }
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "libusb_claim_interface failed :%d tryTime : %d\n", rc, retries);
      KRW_TRACE(KRW::krwTraceGeneral, KRW::KRW_TRACE_LEVEL_ERROR,
                "libusb_claim_interface failed :%d tryTime : %d\n", rc, retries);
      // A handle whose claim failed is closed before the next attempt, so failed attempts leave no
      // handle open.
      libusb_close(handle);
    } else {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "libusb_open failed :%d\n", rc);
      KRW_TRACE(KRW::krwTraceGeneral, KRW::KRW_TRACE_LEVEL_ERROR, "libusb_open failed :%d\n", rc);
    }
    if (retries == 0) break;
  }
  // rc holds the code of the last open or claim. Nothing was stored in the record on this path.
  ClearItem();
  return rc;
}

int CKavroDeviceBase::Resynchronise(bool) { return 0; }

int CKavroDeviceBase::Disconnect() {
  int rc = 0;
  if (m_item.hDevice != nullptr) {
    // The release's code is what Disconnect returns, even though the close and unref below still
    // run.
    rc = libusb_release_interface(m_item.hDevice, static_cast<int>(m_item.nInterface));
    if (rc != 0) KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "rv = [%d]\n", rc);
    // A key that was pulled out refuses the release; its handle, device reference and context
    // are given back all the same, or every unplug would leak them.
    libusb_close(m_item.hDevice);
  }
  if (m_item.pDevice != nullptr) libusb_unref_device(m_item.pDevice);
  if (m_item.pContext != nullptr) libusb_exit(m_item.pContext);
  // Clearing last keeps isConnected false, so a second Disconnect does nothing.
  ClearItem();
  return rc;
}

void CKavroDeviceBase::BoundTransfers(unsigned int limitMs) {
  m_bounded = true;
  // steady_clock keeps wall-clock changes from shortening or stretching the bound.
  m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
}

bool CKavroDeviceBase::BoundPassed() const {
  // m_bounded is checked first, so without a bound, time never counts as passed even if an old
  // deadline lies behind.
  return m_bounded && std::chrono::steady_clock::now() >= m_deadline;
}

bool CKavroDeviceBase::TimeoutWithinBound(unsigned int wanted, unsigned int* timeoutMs) const {
  *timeoutMs = wanted;
  if (!m_bounded) return true;
  // The time left is rounded up to whole milliseconds: 2.3 ms left gives 3, so a fraction of a
  // millisecond still allows a transfer.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                        m_deadline - std::chrono::steady_clock::now())
                        .count();
  if (left <= 0) return false;
  // A wanted 0 (libusb's wait without limit), or a wanted time longer than what is left, becomes
  // the time left. For example, wanted 500 with 200 ms left gives 200, while wanted 100 with 200
  // ms left stays 100.
  if (wanted == 0 || static_cast<long long>(wanted) > left) {
    *timeoutMs = static_cast<unsigned int>(left);
  }
  return true;
}

int CKavroDeviceBase::BulkOut(const void* data, int length, int* transferred) {
  *transferred = 0;
  KRW::FlushHeldTrace();  // the lines before the exchange are in the file while it waits
  unsigned int timeoutMs = 0;
  if (!TimeoutWithinBound(m_item.nTimeout, &timeoutMs)) return LIBUSB_ERROR_TIMEOUT;
  return libusb_bulk_transfer(m_item.hDevice, static_cast<unsigned char>(m_item.nOutEndpoint),
                              static_cast<unsigned char*>(const_cast<void*>(data)), length,
                              transferred, timeoutMs);
}

int CKavroDeviceBase::BulkIn(void* data, int length, int* transferred) {
  return BulkInWithin(data, length, transferred, m_item.nTimeout);
}

int CKavroDeviceBase::BulkInWithin(void* data, int length, int* transferred,
                                   unsigned int timeoutMs) {
  *transferred = 0;
  KRW::FlushHeldTrace();
  // timeoutMs is both input and output here: the caller's wish is replaced by the bounded value.
  if (!TimeoutWithinBound(timeoutMs, &timeoutMs)) return LIBUSB_ERROR_TIMEOUT;
  return libusb_bulk_transfer(m_item.hDevice, static_cast<unsigned char>(m_item.nInEndpoint),
                              static_cast<unsigned char*>(data), length, transferred, timeoutMs);
}

bool CKavroDeviceBase::ValidTransmitArguments(const unsigned char* command,
                                              unsigned int commandLength,
                                              const unsigned char* reply,
                                              const unsigned int* replyLength,
                                              bool nullReplyAllowed) noexcept {
  // A null command passes only with length 0. A null reply passes with a zero capacity, or when
  // the transport allows it (CCID then reports the length only).
  return replyLength != nullptr && (command != nullptr || commandLength == 0) &&
         (reply != nullptr || *replyLength == 0 || nullReplyAllowed);
}

int CKavroDeviceBase::TransferFailed(int rc) {
  KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "libusb_bulk_transfer rv :%d\n", rc);
  return rc;
}

int CKavroDeviceBase::GetDevList(char* buffer, unsigned int size) {
  // A size of 0 is refused because even an empty list needs its closing zero byte.
  if (buffer == nullptr || size == 0) return LIBUSB_ERROR_INVALID_PARAM;
  ZizeUsb::UsbContext context;
  int rc = context.Init();
  if (rc != 0) return rc;
  ZizeUsb::DeviceList list(context.Get());
  // A negative count is libusb's error code and is returned as it is.
  if (list.Count() < 0) return static_cast<int>(list.Count());
  unsigned int used = 0;
  int names = 0;
  for (ssize_t i = 0; i < list.Count(); ++i) {
    libusb_device_descriptor descriptor;
    // Devices whose descriptor cannot be read are skipped, along with those of other vendors.
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0 ||
        descriptor.idVendor != KAVRO_USB_VENDOR_ID)
      continue;
    KRW::CString name;
    ZizeUsb::KavroDeviceName(list[i], &descriptor, name);
    // The +1 counts the name's own zero terminator, which is copied with it.
    const unsigned int length = static_cast<unsigned int>(name.GetLength()) + 1;
    // One more byte is kept for the list's closing zero. With size 20 and a 15-character name
    // (length 16), the name fits only while used is at most 3. The first name that does not fit
    // ends the walk.
    if (used + length + 1 > size) break;
    std::memcpy(buffer + used, name.GetString(), length);
    used += length;
    ++names;
  }
  // The closing zero follows the last name's own zero, so the list ends with two zero bytes. With
  // no names, it is a single zero at buffer[0].
  buffer[used] = '\0';
  return names;
}

int CKavroDeviceBase::Reconnect(unsigned int, unsigned char*, unsigned int*) { return 0; }

int CKavroDeviceBase::DeviceExists(const char*) { return 0; }
