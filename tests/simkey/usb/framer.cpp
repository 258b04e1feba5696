/*
 * Picks the device-side framer for a transport, and runs one command through the key, queuing its
 * reply as the transport's units, with optional "more time" units before a late one.
 */
#include "framer.h"

namespace simkey::usb {

std::unique_ptr<Framer> MakeBotFramer();
std::unique_ptr<Framer> MakeHidFramer();
std::unique_ptr<Framer> MakeCcidFramer();

std::unique_ptr<Framer> MakeFramer(Transport t) {
  switch (t) {
    case Transport::Bot: return MakeBotFramer();
    case Transport::Hid: return MakeHidFramer();
    case Transport::Ccid: return MakeCcidFramer();
  }
  return nullptr;
}

void Respond(DevicePort& port, const Bytes& command,
             const std::function<std::vector<Bytes>(const Bytes&)>& frame,
             const std::function<Bytes()>& filler) {
  using std::chrono::milliseconds;
  Key::Exchange x = port.Transmit(command);
  if (x.pulled_out) {
    port.PullOut();
    return;
  }
  if (!x.answered) return;
  // Fillers go out at 0, 400, 800 ms and so on, strictly before the delay. A 1000 ms delay gives
  // three fillers, then the reply units at 1000 ms.
  if (filler && x.extensions)
    for (milliseconds t(0); t < x.delay; t += milliseconds(400)) port.Send(filler(), t);
  for (auto& unit : frame(x.reply)) port.Send(std::move(unit), x.delay);
}

}  // namespace simkey::usb
