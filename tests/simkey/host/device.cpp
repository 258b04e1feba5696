#include "device.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "descriptors.h"
#include "wire.h"

namespace simkey {

std::string DeviceName(std::uint16_t vendor_id, std::uint16_t product_id, std::uint8_t bus,
                       std::uint8_t address, const std::vector<std::uint8_t>& ports) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04x-%04x-%d-%d-%d", vendor_id, product_id, bus, address,
                ports.empty() ? 0 : ports.back());
  std::string name = buf;
  for (std::size_t i = 0; i < ports.size(); ++i)
    name += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  return name;
}

Device::Device(std::uint64_t id, PlugSpec spec, std::string device_name, std::unique_ptr<Key> key,
               std::shared_ptr<Faults> faults, std::function<void(LogEntry)> log)
    : id_(id),
      spec_(std::move(spec)),
      device_name_(std::move(device_name)),
      key_(std::move(key)),
      faults_(std::move(faults)),
      log_(std::move(log)),
      framer_(usb::MakeFramer(spec_.transport)) {}

Bytes Device::ArrivalRecord() const {
  Bytes config = usb::ConfigDescriptor(spec_);
  Bytes device = usb::DeviceDescriptor(spec_);
  wire::DeviceRecord rec{};
  rec.op = static_cast<std::uint8_t>(wire::Op::Arrived);
  rec.device_id = id_;
  rec.bus = spec_.bus;
  rec.address = spec_.address;
  rec.speed = LIBUSB_SPEED_FULL;
  rec.port_count = static_cast<std::uint8_t>(spec_.ports.size());
  std::copy(spec_.ports.begin(), spec_.ports.end(), rec.ports);
  std::memcpy(rec.device_descriptor, device.data(), sizeof rec.device_descriptor);
  rec.config_length = static_cast<std::uint16_t>(config.size());
  // The record goes in front of the descriptor (GCC 12 misreads growing a vector of the
  // record's own size as a copy past its bounds).
  const auto* head = reinterpret_cast<const std::uint8_t*>(&rec);
  config.insert(config.begin(), head, head + sizeof rec);
  return config;
}

int Device::Open(std::uint64_t handle, std::function<bool()> closed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) return LIBUSB_ERROR_NO_DEVICE;
  if (auto f = faults_->Take("open-fail")) return static_cast<int>(f->Int("code", LIBUSB_ERROR_ACCESS));
  closed_[handle] = std::move(closed);
  return LIBUSB_SUCCESS;
}

int Device::ClaimLocked(std::uint64_t handle, std::uint8_t interface_number) {
  if (interface_number != usb::kInterfaceNumber) return LIBUSB_ERROR_NOT_FOUND;
  auto it = claims_.find(interface_number);
  if (it != claims_.end() && it->second != handle) {
    // A holder whose program has gone lost its claims when the program closed the device,
    // whether or not the key host's thread of that handle has seen it yet.
    const auto holder = closed_.find(it->second);
    if (holder == closed_.end() || !holder->second || !holder->second()) return LIBUSB_ERROR_BUSY;
    DropLocked(it->second);
  }
  claims_[interface_number] = handle;
  return LIBUSB_SUCCESS;
}

int Device::Claim(std::uint64_t handle, std::uint8_t interface_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) return LIBUSB_ERROR_NO_DEVICE;
  if (interface_number == usb::kInterfaceNumber)
    if (auto f = faults_->Take("claim-fail")) return static_cast<int>(f->Int("code", LIBUSB_ERROR_BUSY));
  return ClaimLocked(handle, interface_number);
}

int Device::Release(std::uint64_t handle, std::uint8_t interface_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) return LIBUSB_ERROR_NO_DEVICE;
  auto it = claims_.find(interface_number);
  if (it == claims_.end() || it->second != handle) return LIBUSB_ERROR_NOT_FOUND;
  claims_.erase(it);
  return LIBUSB_SUCCESS;
}

void Device::Close(std::uint64_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropLocked(handle);
}

void Device::DropLocked(std::uint64_t handle) {
  for (auto it = claims_.begin(); it != claims_.end();)
    it = it->second == handle ? claims_.erase(it) : std::next(it);
  closed_.erase(handle);
}

int Device::InterfaceExists(std::uint8_t interface_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) return LIBUSB_ERROR_NO_DEVICE;
  return interface_number == usb::kInterfaceNumber ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int Device::DetachKernelDriver(std::uint8_t interface_number) {
  int r = InterfaceExists(interface_number);
  return r < 0 ? r : LIBUSB_ERROR_NOT_FOUND;  // no kernel driver is bound to a key
}

int Device::ClearHalt(std::uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) return LIBUSB_ERROR_NO_DEVICE;
  if (endpoint == usb::kEndpointIn) in_halted_ = false;
  else if (endpoint == usb::kEndpointOut) out_halted_ = false;
  else return LIBUSB_ERROR_NOT_FOUND;
  return LIBUSB_SUCCESS;
}

int Device::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) return LIBUSB_ERROR_NO_DEVICE;
  framer_->Reset();
  in_.clear();
  in_halted_ = out_halted_ = false;
  PowerCycle();
  changed_.notify_all();
  return LIBUSB_SUCCESS;
}

int Device::ControlTransfer(std::uint64_t handle, const Bytes& setup) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) return LIBUSB_ERROR_NO_DEVICE;
  if (setup.size() < 8) return LIBUSB_ERROR_PIPE;
  // A request to an interface claims it, as usbfs does for a transfer.
  if ((setup[0] & 0x1F) == LIBUSB_RECIPIENT_INTERFACE) {
    const int r = ClaimLocked(handle, setup[4]);
    if (r != LIBUSB_SUCCESS) return r;
  }
  // The one request a key takes: a bulk-only key's Bulk-Only Mass Storage Reset (class request
  // FF to its interface, no data), the first step of the transport's reset recovery. The key
  // forgets the exchange under way, a command half received and a reply or status wrapper not
  // fetched yet, and waits for the next command block wrapper; the halts stay until the host
  // clears them. What the command did on the key stays done. Every other request stalls.
  const Bytes reset = {LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE, 0xFF, 0x00, 0x00,
                       usb::kInterfaceNumber, 0x00, 0x00, 0x00};
  if (spec_.transport != Transport::Bot || setup != reset) return LIBUSB_ERROR_PIPE;
  framer_->Reset();
  // A key that cannot cut off the command it runs (fault bot-reset-late) sends that command's
  // status wrapper, with its own tag, when it ends: the units it has not sent yet stay (with ms,
  // the command ends that long after the reset, whenever the reset comes).
  const auto late = faults_->Take("bot-reset-late");
  const auto now = Clock::now();
  in_.erase(std::remove_if(in_.begin(), in_.end(),
                           [&](const Unit& unit) { return !late || unit.ready <= now; }),
            in_.end());
  if (late && late->params.count("ms") != 0) {
    for (Unit& unit : in_) unit.ready = now + std::chrono::milliseconds(late->Int("ms", 0));
  }
  changed_.notify_all();
  return LIBUSB_SUCCESS;
}

Device::TransferResult Device::Transfer(std::uint64_t handle, std::uint8_t endpoint,
                                        std::uint32_t length, std::uint32_t timeout_ms,
                                        const Bytes& out, const std::function<bool()>& abandoned) {
  std::unique_lock<std::mutex> lock(mutex_);
  TransferResult r;
  if (gone_) {
    r.status = LIBUSB_ERROR_NO_DEVICE;
    return r;
  }
  if (endpoint != usb::kEndpointIn && endpoint != usb::kEndpointOut) {
    r.status = LIBUSB_ERROR_IO;  // no such endpoint on the device
    return r;
  }
  // As usbfs does, a transfer on an interface nobody claimed claims it for this handle.
  if ((r.status = ClaimLocked(handle, usb::kInterfaceNumber)) != LIBUSB_SUCCESS) return r;
  if (endpoint == usb::kEndpointOut) return TransferOut(handle, out);
  return TransferIn(length, timeout_ms, lock, abandoned);
}

Device::TransferResult Device::TransferOut(std::uint64_t, const Bytes& out) {
  TransferResult r;
  if (out_halted_) {
    r.status = LIBUSB_ERROR_PIPE;
    return r;
  }
  std::size_t take = out.size();
  if (auto f = faults_->Take("partial-out"))
    take = std::min(take, static_cast<std::size_t>(std::max(1L, f->Int("bytes", 1))));
  framer_->Out(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(take)), *this);
  r.transferred = static_cast<std::uint32_t>(take);
  r.pulled_out = pull_out_;
  changed_.notify_all();
  return r;
}

Device::TransferResult Device::TransferIn(std::uint32_t length, std::uint32_t timeout_ms,
                                          std::unique_lock<std::mutex>& lock,
                                          const std::function<bool()>& abandoned) {
  TransferResult r;
  auto deadline = timeout_ms ? Clock::now() + std::chrono::milliseconds(timeout_ms)
                             : Clock::time_point::max();
  for (bool waited = false;; waited = true) {
    if (gone_) {
      r.status = LIBUSB_ERROR_NO_DEVICE;
      return r;
    }
    if (in_halted_) {
      r.status = LIBUSB_ERROR_PIPE;
      return r;
    }
    auto now = Clock::now();
    if (!in_.empty() && in_.front().ready <= now) {
      // A transfer of a program that went away while it waited takes nothing: the system cancels
      // a process's transfers when it ends, so that what the key sends goes to the next program.
      if (waited && abandoned && abandoned()) {
        r.status = LIBUSB_ERROR_NO_DEVICE;
        return r;
      }
      Unit& unit = in_.front();
      if (unit.bytes.size() <= length) {
        r.data = std::move(unit.bytes);
        in_.pop_front();
      } else if (length % usb::kMaxPacket == 0) {
        // The transfer ends after whole packets; the rest stays for the next one.
        r.data.assign(unit.bytes.begin(), unit.bytes.begin() + length);
        unit.bytes.erase(unit.bytes.begin(), unit.bytes.begin() + length);
      } else {
        in_.pop_front();  // the device sent more than the transfer could take: babble
        r.status = LIBUSB_ERROR_OVERFLOW;
        return r;
      }
      r.transferred = static_cast<std::uint32_t>(r.data.size());
      return r;
    }
    if (now >= deadline) {
      r.status = LIBUSB_ERROR_TIMEOUT;
      return r;
    }
    // Whether the program went away is asked only when the transfer has to wait.
    if (abandoned && abandoned()) {
      r.status = LIBUSB_ERROR_NO_DEVICE;
      return r;
    }
    auto wake = std::min(deadline, now + std::chrono::milliseconds(200));
    if (!in_.empty()) wake = std::min(wake, in_.front().ready);
    changed_.wait_until(lock, wake);
  }
}

void Device::Unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  key_->PowerOff();
  gone_ = true;
  changed_.notify_all();
}

Bytes Device::Apdu(const Bytes& command) {
  std::lock_guard<std::mutex> lock(mutex_);
  return key_->Execute(command);
}

void Device::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

Key::Exchange Device::Transmit(const Bytes& command) { return key_->Transmit(command); }

void Device::Send(Bytes unit, std::chrono::milliseconds after) {
  in_.push_back({std::move(unit), Clock::now() + after});
}

void Device::Stall() { in_halted_ = out_halted_ = true; }

void Device::Note(const std::string& what) {
  if (!log_) return;
  LogEntry e;
  e.framing = true;
  e.note = what;
  log_(std::move(e));
}

void Device::PullOut() {
  pull_out_ = true;
  gone_ = true;
}

void Device::PowerCycle() { key_->PowerOff(); }

}  // namespace simkey
