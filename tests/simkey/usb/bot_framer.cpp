// Bulk-only mass storage with the key's two vendor command blocks: F1 carries a command to the
// key (data out), F2 fetches its reply (data in, two length bytes first).
#include <cstring>

#include "framer.h"

namespace simkey::usb {

namespace {

#pragma pack(push, 1)
struct Cbw {
  std::uint8_t signature[4];  // "USBC"
  std::uint32_t tag;
  std::uint32_t data_length;
  std::uint8_t flags;         // bit 7: data in
  std::uint8_t lun;
  std::uint8_t cb_length;
  std::uint8_t cb[16];
};
static_assert(sizeof(Cbw) == 31);

struct Csw {
  std::uint8_t signature[4];  // "USBS"
  std::uint32_t tag;
  std::uint32_t residue;
  std::uint8_t status;
};
static_assert(sizeof(Csw) == 13);
#pragma pack(pop)

constexpr std::uint8_t kSendCommand = 0xF1;
constexpr std::uint8_t kFetchReply = 0xF2;

class BotFramer : public Framer {
 public:
  void Out(const Bytes& data, DevicePort& port) override {
    if (state_ == State::Data) {
      command_.insert(command_.end(), data.begin(), data.end());
      if (command_.size() > expected_) {
        port.Note("bulk-only: more data than the command block announced");
        return Halt(port);
      }
      if (command_.size() == expected_) {
        state_ = State::Reply;
        std::uint32_t tag = tag_;
        Respond(port, command_, [this, tag, &port](const Bytes& reply) {
          reply_ = reply;
          std::vector<Bytes> units;
          if (Bytes stale = StaleCsw(port, 1, tag); !stale.empty()) units.push_back(std::move(stale));
          units.push_back(MakeCsw(port, 1, tag, 0, 0));
          return units;
        }, nullptr);
      }
      return;
    }
    Cbw cbw;
    if (data.size() != sizeof cbw) {
      port.Note("bulk-only: command block wrapper of " + std::to_string(data.size()) + " bytes");
      return Halt(port);
    }
    std::memcpy(&cbw, data.data(), sizeof cbw);
    if (std::memcmp(cbw.signature, "USBC", 4) != 0 || cbw.lun != 0 || (cbw.flags & 0x7F) ||
        cbw.cb_length < 1 || cbw.cb_length > 16) {
      port.Note("bulk-only: invalid command block wrapper");
      return Halt(port);
    }
    tag_ = cbw.tag;
    if (cbw.cb[0] == kSendCommand && !(cbw.flags & 0x80) && cbw.data_length > 0 &&
        cbw.data_length <= kMaxMessage) {
      expected_ = cbw.data_length;
      command_.clear();
      reply_.clear();
      state_ = State::Data;
    } else if (cbw.cb[0] == kFetchReply && (cbw.flags & 0x80) && cbw.data_length > 0) {
      SendReply(port, cbw.data_length);
    } else {
      port.Note("bulk-only: unknown command block " + Hex(cbw.cb, 1));
      Halt(port);
    }
  }

  void Reset() override {
    state_ = State::Command;
    command_.clear();
    reply_.clear();
  }

 private:
  enum class State { Command, Data, Reply };

  void Halt(DevicePort& port) {
    Reset();
    port.Stall();
  }

  // Data in: the reply's length (big-endian) and the reply, at most what the host asked for.
  void SendReply(DevicePort& port, std::uint32_t capacity) {
    bool pending = state_ == State::Reply;
    Bytes data;
    if (pending) {
      PutBe16(data, static_cast<unsigned>(reply_.size()));
      data.insert(data.end(), reply_.begin(), reply_.end());
    }
    std::uint8_t status = pending ? 0 : 1;  // F2 without a command before it fails
    if (data.size() > capacity) {
      data.resize(capacity);
      status = 1;
    }
    if (auto f = port.faults().Take("bot-data-short"))
      data.resize(std::min<std::size_t>(data.size(), static_cast<std::size_t>(f->Int("length", 2))));
    std::uint32_t residue = capacity - static_cast<std::uint32_t>(data.size());
    port.Send(std::move(data), std::chrono::milliseconds(0));
    if (Bytes stale = StaleCsw(port, 2, tag_); !stale.empty())
      port.Send(std::move(stale), std::chrono::milliseconds(0));
    port.Send(MakeCsw(port, 2, tag_, residue, status), std::chrono::milliseconds(0));
    Reset();
  }

  // With an armed bot-stale-csw fault for this phase (1 or 2): the status wrapper of the exchange
  // before this one (its tag, status 0), sent before this phase's own; else nothing.
  static Bytes StaleCsw(DevicePort& port, int which, std::uint32_t tag) {
    if (!port.faults().Take("bot-stale-csw", [which](const Fault& f) { return f.Int("which", 1) == which; }))
      return {};
    Csw csw;
    std::memcpy(csw.signature, "USBS", 4);
    csw.tag = tag - 1;
    csw.residue = 0;
    csw.status = 0;
    Bytes out(sizeof csw);
    std::memcpy(out.data(), &csw, sizeof csw);
    return out;
  }

  // A status wrapper, changed by an armed bot-csw fault for this phase (1 or 2).
  static Bytes MakeCsw(DevicePort& port, int which, std::uint32_t tag, std::uint32_t residue, std::uint8_t status) {
    Csw csw;
    std::memcpy(csw.signature, "USBS", 4);
    csw.tag = tag;
    csw.residue = residue;
    csw.status = status;
    Bytes out(sizeof csw);
    std::memcpy(out.data(), &csw, sizeof csw);
    auto f = port.faults().Take("bot-csw", [which](const Fault& f) { return f.Int("which", 1) == which; });
    if (f) {
      if (f->params.count("status")) out[12] = static_cast<std::uint8_t>(f->Int("status", 1));
      Bytes sig = f->HexParam("signature");
      if (!sig.empty()) std::memcpy(out.data(), sig.data(), std::min<std::size_t>(sig.size(), 4));
      out.resize(static_cast<std::size_t>(f->Int("length", 13)), 0);
    }
    return out;
  }

  State state_ = State::Command;
  std::uint32_t tag_ = 0;
  std::size_t expected_ = 0;
  Bytes command_;
  Bytes reply_;
};

}  // namespace

std::unique_ptr<Framer> MakeBotFramer() { return std::make_unique<BotFramer>(); }

}  // namespace simkey::usb
