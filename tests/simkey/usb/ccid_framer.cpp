// CCID: PC_to_RDR_XfrBlock carries a command, RDR_to_PC_DataBlock its reply. The one slot holds
// a powered card from the start; IccPowerOn, IccPowerOff and GetSlotStatus are answered too.
#include "framer.h"

namespace simkey::usb {

namespace {

// Header layout: type at 0, dwLength little-endian at 1-4, slot at 5, sequence at 6. Commands
// carry the level at 8-9; replies carry status at 7 and error at 8.
constexpr std::size_t kHeader = 10;
constexpr std::uint8_t kXfrBlock = 0x6F, kIccPowerOn = 0x62, kIccPowerOff = 0x63,
                       kGetSlotStatus = 0x65;
constexpr std::uint8_t kDataBlock = 0x80, kSlotStatus = 0x81;
// bStatus: bits 0-1 card (0 active, 1 inactive), bits 6-7 command (0 ok, 1 failed, 2 time ext.)
constexpr std::uint8_t kFailed = 0x40, kTimeExtension = 0x80;
constexpr std::uint8_t kErrCmdNotSupported = 0x00, kErrBadLength = 0x01, kErrBadSlot = 0x05,
                       kErrBadLevel = 0x08, kErrIccMute = 0xFE;
const Bytes kAtr = {0x3B, 0x00};

// `announced` is written independently of `data`'s size, which lets the overlong fault claim a
// length the body does not have. Byte 9 stays 0.
Bytes Message(std::uint8_t type, std::uint32_t announced, std::uint8_t seq, std::uint8_t status,
              std::uint8_t error, const Bytes& data) {
  Bytes m(kHeader, 0);
  m[0] = type;
  SetLe32(&m[1], announced);
  m[6] = seq;
  m[7] = status;
  m[8] = error;
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// `rx_` joins OUT transfers: one message may span several transfers, and one transfer may hold
// several messages.
class CcidFramer : public Framer {
 public:
  void Out(const Bytes& data, DevicePort& port) override {
    rx_.insert(rx_.end(), data.begin(), data.end());
    // A 10-byte header announcing 5 bytes, followed by 3 body bytes, waits here. A later 2-byte
    // transfer completes 15 bytes, and the message is handled.
    while (rx_.size() >= kHeader) {
      std::uint32_t length = GetLe32(&rx_[1]);
      std::uint8_t type = rx_[0], slot = rx_[5], seq = rx_[6];
      // An oversized dwLength (above 4160) cannot be skipped reliably, so the whole buffer is
      // dropped after the failure reply.
      if (length > kMaxMessage) {
        port.Note("ccid: dwLength " + std::to_string(length) + " beyond the key's buffer");
        Fail(port, seq, kErrBadLength);
        rx_.clear();  // no way to find the next message
        return;
      }
      if (rx_.size() < kHeader + length) return;
      Bytes body(rx_.begin() + kHeader, rx_.begin() + static_cast<std::ptrdiff_t>(kHeader + length));
      std::uint16_t level = static_cast<std::uint16_t>(rx_[8] | rx_[9] << 8);
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(kHeader + length));
      Handle(port, type, slot, seq, level, body);
    }
  }

  // Only the partial input is dropped; `powered_` keeps its value.
  void Reset() override { rx_.clear(); }

 private:
  void Handle(DevicePort& port, std::uint8_t type, std::uint8_t slot, std::uint8_t seq,
              std::uint16_t level, const Bytes& body) {
    if (slot != 0) return Fail(port, seq, kErrBadSlot);
    switch (type) {
      case kXfrBlock:
        // Card bits 0x01 mark the card inactive, so the failure status is 0x41 with ICC mute.
        if (!powered_) return Fail(port, seq, kErrIccMute, 0x01);
        if (level != 0) return Fail(port, seq, kErrBadLevel);
        if (body.empty()) return Fail(port, seq, kErrBadLength);
        // The filler is a time-extension DataBlock whose error byte 1 is the time multiplier.
        Respond(port, body, [&port, seq](const Bytes& reply) { return Blocks(port, seq, reply); },
                [seq] { return Message(kDataBlock, 0, seq, kTimeExtension, 1, {}); });
        return;
      case kIccPowerOn:
        powered_ = true;
        // Power-on resets the key and answers with the fixed two-byte ATR.
        port.PowerCycle();
        port.Send(Message(kDataBlock, static_cast<std::uint32_t>(kAtr.size()), seq, 0, 0, kAtr),
                  std::chrono::milliseconds(0));
        return;
      case kIccPowerOff:
        powered_ = false;
        port.Send(Message(kSlotStatus, 0, seq, 0x01, 0, {}), std::chrono::milliseconds(0));
        return;
      case kGetSlotStatus:
        port.Send(Message(kSlotStatus, 0, seq, powered_ ? 0x00 : 0x01, 0, {}),
                  std::chrono::milliseconds(0));
        return;
      default:
        port.Note("ccid: message type " + Hex(&type, 1) + " not supported");
        return Fail(port, seq, kErrCmdNotSupported);
    }
  }

  void Fail(DevicePort& port, std::uint8_t seq, std::uint8_t error, std::uint8_t card = 0x00) {
    port.Send(Message(kSlotStatus, 0, seq, static_cast<std::uint8_t>(kFailed | card), error, {}),
              std::chrono::milliseconds(0));
  }

  // The reply's DataBlock, changed by the CCID reply faults armed on the key.
  static std::vector<Bytes> Blocks(DevicePort& port, std::uint8_t seq, const Bytes& reply) {
    // Unit order: any time extensions first, then the DataBlock, possibly cut into several units.
    std::vector<Bytes> out;
    if (auto f = port.faults().Take("ccid-extensions"))
      for (long i = 0; i < f->Int("messages", 1); ++i)
        out.push_back(Message(kDataBlock, 0, seq, kTimeExtension, 1, {}));
    auto announced = static_cast<std::uint32_t>(reply.size());
    if (auto f = port.faults().Take("ccid-overlong"))
      announced = static_cast<std::uint32_t>(f->Int("announce", static_cast<long>(reply.size()) + 1));
    Bytes block = Message(kDataBlock, announced, seq, 0, 0, reply);
    std::size_t parts = 1;
    if (auto f = port.faults().Take("ccid-split"))
      parts = static_cast<std::size_t>(std::max(1L, f->Int("parts", 2)));
    // Ceiling division: a 15-byte block in 2 parts gives step 8 and units of 8 and 7. With more
    // parts than bytes, the step is 1 and fewer units than parts result.
    std::size_t step = (block.size() + parts - 1) / parts;
    for (std::size_t at = 0; at < block.size(); at += step)
      out.emplace_back(block.begin() + static_cast<std::ptrdiff_t>(at),
                       block.begin() + static_cast<std::ptrdiff_t>(std::min(block.size(), at + step)));
    return out;
  }

  Bytes rx_;
  // The slot starts powered, so XfrBlock works without a prior IccPowerOn.
  bool powered_ = true;
};

}  // namespace

std::unique_ptr<Framer> MakeCcidFramer() { return std::make_unique<CcidFramer>(); }

}  // namespace simkey::usb
