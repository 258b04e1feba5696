// A stand-in for ZizeWatch on its sockets in /tmp (tests run isolated): the control socket and
// key sockets, each answering every command it reads through a handler, and logging what it read.
#ifndef RNB_TESTS_DEVICE_FAKE_DAEMON_H
#define RNB_TESTS_DEVICE_FAKE_DAEMON_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simkey {
class Key;
}

namespace rnbtest {

using Bytes = std::vector<std::uint8_t>;

Bytes Hex(const std::string& hex);  // "00 A4 00 00" -> bytes
std::string ToHex(const Bytes& b);  // bytes -> "00 A4 00 00"
Bytes Concat(const Bytes& a, const Bytes& b);

// What the daemon does with one command.
struct Answer {
  std::vector<Bytes> writes;  // each sent by one write, in order (none: no answer yet)
  bool close = false;         // then close the connection
  static Answer Reply(const Bytes& b) { return Answer{{b}, false}; }
  static Answer None() { return Answer{}; }
  static Answer Hangup() { return Answer{{}, true}; }
};

class FakeDaemon {
 public:
  using Handler = std::function<Answer(const Bytes& command)>;

  FakeDaemon();
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // Listens on /tmp/.QVT_RNB.sock (slot 0) or /tmp/.QVT_RNB_<slot>.sock.
  void Serve(unsigned int slot, Handler handler);
  // Every command read on that slot's connections, in order.
  std::vector<Bytes> Commands(unsigned int slot);
  // Waits until at least n commands have been read on the slot (false after 30 s).
  bool WaitForCommands(unsigned int slot, std::size_t n);
  void ClearLog();
  // The slot's commands as hex ("00 A4 00 00 ..."), in order; the log is cleared.
  std::vector<std::string> TakeCommands(unsigned int slot);

  static std::string SocketPath(unsigned int slot);

 private:
  void Run();

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<int, unsigned int> m_listeners;    // listening fd -> slot
  std::map<int, unsigned int> m_connections;  // connected fd -> slot
  std::map<unsigned int, Handler> m_handlers;
  std::map<unsigned int, std::vector<Bytes>> m_log;
  int m_wake[2];
  bool m_stop = false;
  std::thread m_thread;
};

// A key slot's handler that passes every command to a simulated key, as the daemon does, with
// the key's transport faults: pulled out closes the connection, no reply sends none, a delay
// answers later. The announcement of a PIN pad (11 11 0A) is answered 90 00 as the daemon
// answers it, without the key.
FakeDaemon::Handler KeyHandler(simkey::Key& key);

// A fresh key directory of the running test under /tmp/keys (tests here run isolated).
std::string KeyDir();

// Frames a control reply: type, length of payload + 2, payload, 90 00.
Bytes ControlReply(std::uint8_t type, const Bytes& payload);

}  // namespace rnbtest

#endif
