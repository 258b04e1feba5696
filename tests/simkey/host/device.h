// One plugged-in simulated key as the USB bus sees it: descriptors, claims, endpoint halts, the
// queue of IN transfers and the framer and engine behind the OUT endpoint. Handle connections
// call in from their own threads; one mutex guards it all.
#ifndef SIMKEY_HOST_DEVICE_H
#define SIMKEY_HOST_DEVICE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "framer.h"
#include "simkey/key.h"

namespace simkey {

class Device : private usb::DevicePort {
 public:
  Device(std::uint64_t id, PlugSpec spec, std::string device_name, std::unique_ptr<Key> key,
         std::shared_ptr<Faults> faults, std::function<void(LogEntry)> log);

  std::uint64_t id() const { return id_; }
  const PlugSpec& spec() const { return spec_; }
  const std::string& device_name() const { return device_name_; }
  Key& key() { return *key_; }
  // The wire record announcing this device (DeviceRecord and configuration descriptor).
  Bytes ArrivalRecord() const;

  // What a handle asks; each answers 0 or a LIBUSB_ERROR_* code (NO_DEVICE once unplugged).
  // `closed` says whether the program behind the handle went away: its claims go then, as usbfs
  // drops a process's claims when it closes the device, even while a transfer of it still waits
  // in the key host.
  int Open(std::uint64_t handle, std::function<bool()> closed);
  int Claim(std::uint64_t handle, std::uint8_t interface_number);
  int Release(std::uint64_t handle, std::uint8_t interface_number);
  void Close(std::uint64_t handle);  // drops the handle's claims and its `closed` check
  int InterfaceExists(std::uint8_t interface_number);
  int DetachKernelDriver(std::uint8_t interface_number);
  int ClearHalt(std::uint8_t endpoint);
  int Reset();
  // A control request: its setup packet (and data to the device).
  int ControlTransfer(std::uint64_t handle, const Bytes& setup);

  struct TransferResult {
    int status = 0;
    std::uint32_t transferred = 0;  // OUT: bytes taken
    Bytes data;                     // IN: bytes read
    bool pulled_out = false;        // the key asked to be unplugged (unplug-mid)
  };
  // A bulk or interrupt transfer. IN waits for the key's next unit up to `timeout_ms` (0: no
  // limit), or until `abandoned` says the caller is gone.
  TransferResult Transfer(std::uint64_t handle, std::uint8_t endpoint, std::uint32_t length,
                          std::uint32_t timeout_ms, const Bytes& out,
                          const std::function<bool()>& abandoned);

  void Unplug();  // from now on every request answers NO_DEVICE; waiters wake; the key's power goes
  void Wake();    // waiters re-check their caller (host stopping)
  // One command run on the key directly (the control tool's apdu), between transfers.
  Bytes Apdu(const Bytes& command);

 private:
  using Clock = std::chrono::steady_clock;
  struct Unit {
    Bytes bytes;
    Clock::time_point ready;
  };

  int ClaimLocked(std::uint64_t handle, std::uint8_t interface_number);
  void DropLocked(std::uint64_t handle);  // the handle's claims and its `closed` check
  TransferResult TransferOut(std::uint64_t handle, const Bytes& out);
  TransferResult TransferIn(std::uint32_t length, std::uint32_t timeout_ms,
                            std::unique_lock<std::mutex>& lock,
                            const std::function<bool()>& abandoned);

  // usb::DevicePort, called by the framer with the mutex held.
  Key::Exchange Transmit(const Bytes& command) override;
  void Send(Bytes unit, std::chrono::milliseconds after) override;
  Faults& faults() override { return *faults_; }
  void Stall() override;
  void Note(const std::string& what) override;
  void PullOut() override;
  void PowerCycle() override;

  const std::uint64_t id_;
  const PlugSpec spec_;
  const std::string device_name_;
  std::unique_ptr<Key> key_;
  std::shared_ptr<Faults> faults_;
  std::function<void(LogEntry)> log_;
  std::unique_ptr<usb::Framer> framer_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool gone_ = false;
  bool pull_out_ = false;
  bool in_halted_ = false, out_halted_ = false;
  std::map<std::uint8_t, std::uint64_t> claims_;  // interface -> handle
  std::map<std::uint64_t, std::function<bool()>> closed_;  // handle -> whether its program left
  std::deque<Unit> in_;
};

// "%04x-%04x-%d-%d-%d" of vendor, product, bus, address and port, then "-%d" and ".%d" for the
// port chain: the name the daemon gives a key.
std::string DeviceName(std::uint16_t vendor_id, std::uint16_t product_id, std::uint8_t bus,
                       std::uint8_t address, const std::vector<std::uint8_t>& ports);

}  // namespace simkey

#endif
