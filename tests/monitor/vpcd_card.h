// A minimal virtual smart card for pcscd's vpcd reader driver: it connects to the port vpcd
// listens on and answers at once. vpcd's framing: every message is a 2-byte big-endian length,
// then the data. A one-byte message is a control: 0x00 power off, 0x01 power on, 0x02 reset
// (none of them answered) and 0x04, answered with the card's ATR. Any longer message is a
// command APDU, answered with the card's one fixed reply. Test equipment of the benchmarks.
#ifndef RNB_TESTS_MONITOR_VPCD_CARD_H
#define RNB_TESTS_MONITOR_VPCD_CARD_H

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace rnbtest {

class VpcdCard {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // The control bytes of vpcd.
  enum : std::uint8_t { kPowerOff = 0x00, kPowerOn = 0x01, kReset = 0x02, kGetAtr = 0x04 };
  // T=1, no historical bytes.
  static const Bytes kAtr;

  // Connects (from a thread of its own) to vpcd on 127.0.0.1:port, trying again until vpcd
  // listens, and answers every command with reply.
  VpcdCard(std::uint16_t port, Bytes reply);
  // Takes the card out: closes its connection and ends its thread.
  ~VpcdCard();
  VpcdCard(const VpcdCard&) = delete;
  VpcdCard& operator=(const VpcdCard&) = delete;

  // Commands answered so far.
  std::uint64_t Commands() const noexcept { return m_commands.load(); }

 private:
  void Run();
  bool Serve(int fd);

  std::uint16_t m_port;
  Bytes m_reply;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_fd{-1};
  std::atomic<std::uint64_t> m_commands{0};
  std::thread m_thread;
};

}  // namespace rnbtest

#endif
