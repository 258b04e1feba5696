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
  Bytes reply = port.Execute(command);
  if (port.faults().Take("unplug-mid")) {
    port.PullOut();
    return;
  }
  if (auto f = port.faults().Take("truncate"))
    reply.resize(std::min<std::size_t>(reply.size(), static_cast<std::size_t>(f->Int("length", 0))));
  if (port.faults().Take("no-reply")) return;
  milliseconds after(0);
  if (auto f = port.faults().Take("delay")) {
    after = milliseconds(f->Int("ms", 0));
    if (filler && f->Int("extensions", 1))
      for (milliseconds t(0); t < after; t += milliseconds(400)) port.Send(filler(), t);
  }
  for (auto& unit : frame(reply)) port.Send(std::move(unit), after);
}

}  // namespace simkey::usb
