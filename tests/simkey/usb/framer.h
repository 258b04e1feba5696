// The device side of the three USB framings. A framer takes every transfer the host writes to
// the OUT endpoint, finds the commands in them, has the key run each one and queues the framed
// reply as IN transfers. It checks the framing as strictly as a key's firmware would: a bulk-only
// key stalls on a bad command block wrapper, an HID key answers a broken message with 67 00, a
// CCID key answers a bad message with a failed slot status.
#ifndef SIMKEY_USB_FRAMER_H
#define SIMKEY_USB_FRAMER_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "faults.h"
#include "simkey/key.h"
#include "simkey/types.h"

namespace simkey::usb {

// What a framer may do to the device it serves.
class DevicePort {
 public:
  virtual ~DevicePort() = default;
  virtual Key::Exchange Transmit(const Bytes& command) = 0;  // the key; logs the command
  // Queues one IN transfer unit (ended by a short packet), ready `after` from now.
  virtual void Send(Bytes unit, std::chrono::milliseconds after) = 0;
  virtual Faults& faults() = 0;
  virtual void Stall() = 0;                            // halt both endpoints
  virtual void Note(const std::string& what) = 0;      // a framing error, into the command log
  virtual void PullOut() = 0;                          // unplug once this transfer is done
  virtual void PowerCycle() = 0;                       // the key loses power
};

class Framer {
 public:
  virtual ~Framer() = default;
  virtual void Out(const Bytes& data, DevicePort& port) = 0;  // one OUT transfer
  virtual void Reset() = 0;                                   // forget a half-received message
};

std::unique_ptr<Framer> MakeFramer(Transport t);

// Runs `command` and queues its reply cut into units by `frame`, as the key's exchange says
// (pulled out, never answered, late). `filler` makes one "more time"
// unit sent every 400 ms while a delayed reply is pending (null: the transport has none).
void Respond(DevicePort& port, const Bytes& command,
             const std::function<std::vector<Bytes>(const Bytes&)>& frame,
             const std::function<Bytes()>& filler);

inline constexpr std::size_t kMaxMessage = 4096 + 64;  // the key's command buffer

}  // namespace simkey::usb

#endif
