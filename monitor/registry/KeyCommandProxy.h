// What a key thread hands each command to: the key's command proxy, which owns the key's device
// session and caches. The registry creates one per key through a factory the daemon installs.
#ifndef ZIZEWATCH_KEY_COMMAND_PROXY_H
#define ZIZEWATCH_KEY_COMMAND_PROXY_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "registry/KeyWaits.h"

// Length of a key's shell number.
constexpr int KAVRO_SHELL_NUMBER_SIZE = 16;

// The process on the other end of a key connection, as the kernel reports it.
struct KeyPeer {
  bool known = false;
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A command for the daemon itself (11 11 and the operation) rather than for the key.
inline bool IsDaemonCommand(const std::uint8_t* command, std::uint32_t length) {
  return length >= 2 && command[0] == 0x11 && command[1] == 0x11;
}

class IKeyCommandProxy {
 public:
  virtual ~IKeyCommandProxy() = default;

  // Opens the key with that device name, starts its secure channel, and fills its shell number
  // (16 characters, not terminated) and the session's flag byte. 0 or the session's error code.
  virtual std::uint32_t PrepareDevice(const char* devName, char shellNum[KAVRO_SHELL_NUMBER_SIZE],
                                      std::uint8_t* flag) = 0;
  // Before PrepareDevice, for a key that was plugged in before the daemon started: an earlier
  // daemon may have left its user PIN verified, and an administrator key authenticated, for
  // whoever asks next.
  virtual void AdmittedWhilePlugged() {}
  // Serves one command of a key socket. *replyLen holds the reply buffer's capacity on entry and
  // the reply's length on return (data and status word, or the 6-byte error reply).
  virtual std::uint32_t Transmit(const std::uint8_t* command, std::uint32_t length,
                                 std::uint8_t* reply, std::uint32_t* replyLen,
                                 const KeyPeer& peer) = 0;
  // Whether the last command rode on a verified PIN and its sender's right let it through (a
  // private-key operation, the private file): the key's time on it is the operation of a user
  // that gave the PIN, not time its connection holds the key for nothing.
  virtual bool LastCommandUsedPinRights() const noexcept { return false; }
  // Whether the proxy carried out the last command: sent it to the key (a command the key then
  // refused included) or did what a daemon command asks. False when the proxy refused it itself
  // (a right its sender lacks, a malformed command, no file selected): nothing changed.
  virtual bool LastCommandCarriedOut() const noexcept { return true; }
  // How the key answered the last command (its status word, none when the daemon answered
  // itself, or the key gone): what a wait for the key's button follows. False when the proxy
  // cannot tell: the reply's last two bytes are then taken for the key's word.
  virtual bool LastAnswer(ZizeWaits::Answer* answer) const noexcept {
    (void)answer;
    return false;
  }
  // Closes the device session and drops everything cached for the key.
  virtual void Destroy() = 0;
};

// Makes the proxy of one newly arriving key.
using KeyCommandProxyFactory = std::function<std::unique_ptr<IKeyCommandProxy>()>;

#endif
