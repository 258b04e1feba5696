// 64-byte HID reports: byte 0 bit 7 marks the last report of a message and bits 0-6 carry the
// message length's bits 8-14, byte 1 its bits 0-7, byte 2 the report's sequence number, byte 3
// the count of message bytes (1-60) that follow from byte 4. A broken message is answered 67 00
// once; the key then waits for a report with sequence 0.
#include "descriptors.h"
#include "framer.h"

namespace simkey::usb {

namespace {

constexpr std::size_t kReportSize = 64;
constexpr std::size_t kChunk = 60;
constexpr std::uint8_t kMoreTime = 0x60;

Bytes Report(bool last, std::size_t announced, std::uint8_t seq, const std::uint8_t* data,
             std::size_t count) {
  Bytes r(kReportSize, 0);
  r[0] = static_cast<std::uint8_t>((last ? 0x80 : 0) | ((announced >> 8) & 0x7F));
  r[1] = static_cast<std::uint8_t>(announced);
  r[2] = seq;
  r[3] = static_cast<std::uint8_t>(count);
  std::copy(data, data + count, r.begin() + 4);
  return r;
}

// A message as reports, changed by the HID reply faults armed on the key.
std::vector<Bytes> Reports(DevicePort& port, Bytes message) {
  std::vector<Bytes> out;
  if (auto f = port.faults().Take("hid-more-time"))
    for (long i = 0; i < f->Int("messages", 1); ++i) out.push_back(Report(true, 1, 0, &kMoreTime, 1));
  std::size_t announced = message.size();
  if (auto f = port.faults().Take("hid-overlong")) announced = static_cast<std::size_t>(f->Int("announce", 2049));
  if (port.faults().Take("hid-overrun") && announced > 1) announced -= 1;
  if (port.faults().Take("hid-short") && message.size() > 1) message.pop_back();
  std::uint8_t seq = 0;
  for (std::size_t at = 0; at < message.size(); at += kChunk, ++seq) {
    std::size_t n = std::min(kChunk, message.size() - at);
    out.push_back(Report(at + n == message.size(), announced, seq, message.data() + at, n));
  }
  return out;
}

class HidFramer : public Framer {
 public:
  void Out(const Bytes& report, DevicePort& port) override {
    if (discarding_ && report.size() > 2 && report[2] != 0) return;  // the rest of a broken message
    discarding_ = false;
    if (report.size() != kReportSize) return Broken(port, "report of " + std::to_string(report.size()) + " bytes");
    bool last = report[0] & 0x80;
    std::size_t length = (std::size_t{report[0] & 0x7Fu} << 8) | report[1];
    std::uint8_t seq = report[2], count = report[3];
    if (count == 0 || count > kChunk) return Broken(port, "byte count " + std::to_string(count));
    if (seq == 0) {
      if (!message_.empty()) port.Note("hid: new message before the last one ended");
      message_.clear();
      length_ = length;
      next_seq_ = 0;
    }
    if (seq != next_seq_) return Broken(port, "report " + std::to_string(seq) + " out of order");
    if (length != length_) return Broken(port, "length changed within a message");
    if (length == 0 || length > kMaxMessage) return Broken(port, "message length " + std::to_string(length));
    if (message_.size() + count > length_) return Broken(port, "report runs past the message length");
    message_.insert(message_.end(), report.begin() + 4, report.begin() + 4 + count);
    ++next_seq_;
    bool complete = message_.size() == length_;
    if (last != complete) return Broken(port, last ? "last report before the message is whole" : "whole message without the last-report bit");
    if (!complete) return;
    Bytes command;
    command.swap(message_);
    Respond(port, command, [&port](const Bytes& reply) { return Reports(port, reply); },
            [] { return Report(true, 1, 0, &kMoreTime, 1); });
  }

  void Reset() override {
    message_.clear();
    next_seq_ = 0;
    length_ = 0;
    discarding_ = false;
  }

 private:
  // The message is dropped and the key answers 67 00 (wrong length) once; its further reports
  // are dropped until a report with sequence 0 begins the next message.
  void Broken(DevicePort& port, const std::string& what) {
    port.Note("hid: " + what);
    Reset();
    discarding_ = true;
    const std::uint8_t wrong_length[] = {0x67, 0x00};
    port.Send(Report(true, 2, 0, wrong_length, 2), std::chrono::milliseconds(0));
  }

  Bytes message_;
  std::size_t length_ = 0;
  std::uint8_t next_seq_ = 0;
  bool discarding_ = false;
};

}  // namespace

std::unique_ptr<Framer> MakeHidFramer() { return std::make_unique<HidFramer>(); }

}  // namespace simkey::usb
