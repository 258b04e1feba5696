// ZizeWatch's rights check reading any client's bytes on a key socket: the input is a run of
// steps, each a connection's command as the key proxy hands it over, the key's status word for it
// and the file the proxy has current. What the command needs is read from its bytes alone
// (CPinRights::NeedOf), whether its sender may send it (Allows), and what the key's answer says of
// the verified state (Observe, LogOut). Besides reading nothing outside a command, the check
// holds: the channel's commands never pass; a user that never sent a verification or a PIN change
// never gets what rides on the user PIN, nor a connection of no known user; once the key took a
// user PIN, such a user never gets a change of the key (a card-file write, the initialisation,
// the unblock, an administrator authentication); and once a user authenticated with an
// administrator key, a user that never sent an authentication never gets the initialisation. The
// key takes a user PIN at once (90 00) or, having waited for its button (90 01), at the poll that
// ends the wait with 90 00: the check follows the key's waits by the daemon's table of them.
//
// With bit 7 of the first byte set the key was plugged in before the daemon started: claimed by
// nobody from the start, as if a PIN had been given.
//
// A step: byte 0 the sender (low 2 bits: root, two users, no known user), byte 1 the status word
// (an index into the words that matter, or none), byte 2 the current file (an index), byte 3 the
// command's length, then the command.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

#include "proxy/PinRights.h"
#include "registry/KeyCommandProxy.h"
#include "registry/KeyWaits.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_key_rights: %s\n", what);
  __builtin_trap();
}

KeyPeer PeerOf(std::uint8_t b) {
  KeyPeer peer;
  peer.pid = 100 + (b & 3);
  switch (b & 3) {
    case 0: peer.known = true; peer.uid = 0; break;
    case 1: peer.known = true; peer.uid = 1000; break;
    case 2: peer.known = true; peer.uid = 1001; break;
    default: peer.known = false; peer.uid = 1002; break;
  }
  return peer;
}

// The key's answers that the check follows, and some it does not (-1: no status word).
int StatusOf(std::uint8_t b) {
  static const int kWords[] = {0x9000, 0x9001, 0x63C3, 0x63C0, 0x6983, 0x6982,
                               0x6985, 0x900C, 0x6A86, -1};
  return kWords[b % (sizeof(kWords) / sizeof(kWords[0]))];
}

std::uint32_t FileOf(std::uint8_t b) {
  static const std::uint32_t kFiles[] = {0, CPinRights::kPrivateFile, 0xA314, 0xA312, 0xDDFF};
  return kFiles[b % (sizeof(kFiles) / sizeof(kFiles[0]))];
}

bool Starts(const std::vector<std::uint8_t>& c, std::uint8_t cla, std::uint8_t ins) {
  return c.size() >= 2 && c[0] == cla && c[1] == ins;
}

// The user PIN's verification or change: 84 20 or 84 24 at P1 P2 00 00, the key's only forms.
bool IsPinCommand(const std::vector<std::uint8_t>& c) {
  return c.size() >= 5 && (Starts(c, 0x84, 0x20) || Starts(c, 0x84, 0x24)) && c[2] == 0x00 &&
         c[3] == 0x00;
}

// The proxy answers SELECT, READ and UPDATE BINARY and its own commands itself: what the key
// says of them is not a PIN operation's verdict.
bool GoesToTheKeyAsItCame(const std::vector<std::uint8_t>& c) {
  return !(c.size() >= 2 && ((c[0] == 0x00 && (c[1] == 0xA4 || c[1] == 0xB0 || c[1] == 0xD6)) ||
                             IsDaemonCommand(c.data(), static_cast<std::uint32_t>(c.size()))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CPinRights rights;
  // Users that sent something that may give them a right, and whether an administrator
  // authentication was seen to succeed.
  std::set<uid_t> sentPin;
  std::set<uid_t> sentAdmin;
  bool adminClaimed = false;
  bool pinGiven = false;
  // The key's wait, and whether a PIN verification or change waits in it for its verdict.
  ZizeWaits::CKeyWait wait;
  bool pinWaits = false;
  if (size > 0 && (data[0] & 0x80) != 0) {
    rights.AdmittedWhilePlugged();
    pinGiven = true;
  }
  for (std::size_t at = 0; at + 4 <= size;) {
    const KeyPeer peer = PeerOf(data[at]);
    const int sw = StatusOf(data[at + 1]);
    const std::uint32_t file = FileOf(data[at + 2]);
    const std::size_t length = data[at + 3];
    at += 4;
    const std::size_t n = length < size - at ? length : size - at;
    // A buffer of the command's own length: a read past it is a report.
    const std::vector<std::uint8_t> command(data + at, data + at + n);
    at += n;
    const auto count = static_cast<std::uint32_t>(command.size());

    if (peer.known && IsPinCommand(command)) sentPin.insert(peer.uid);
    // The administrator authentication in whatever class.
    if (peer.known && command.size() >= 2 && command[1] == 0x82) sentAdmin.insert(peer.uid);

    const CPinRights::Need need = CPinRights::NeedOf(command.data(), count, file);
    const bool allowed = rights.Allows(peer, need);
    if (need == CPinRights::Need::kDaemon && allowed) Fail("a channel command passed");
    const bool root = peer.known && peer.uid == 0;
    if (need == CPinRights::Need::kUser && allowed && !root &&
        (!peer.known || sentPin.count(peer.uid) == 0))
      Fail("what rides on the user PIN went to a user that never sent one");
    if ((need == CPinRights::Need::kClaimed || need == CPinRights::Need::kAdmin) && allowed &&
        !root && pinGiven && (!peer.known || sentPin.count(peer.uid) == 0))
      Fail("a change of the key went to a user that never gave the PIN");
    if (need == CPinRights::Need::kAdmin && allowed && !root && adminClaimed &&
        (!peer.known || sentAdmin.count(peer.uid) == 0))
      Fail("the initialisation went to a user that never authenticated");
    if (!allowed) continue;

    if (count >= 3 && IsDaemonCommand(command.data(), count) && command[2] == 0x05)
      rights.LogOut(peer);
    if (!GoesToTheKeyAsItCame(command)) continue;
    if (count >= 4 && command[1] == 0x82 && sw == 0x9000 && peer.known) adminClaimed = true;
    const bool pinCommand = IsPinCommand(command);
    if (pinCommand && sw == 0x9000) pinGiven = true;
    rights.Observe(command.data(), count, sw, peer);
    ZizeWaits::Answer answer;
    answer.fromKey = sw >= 0;
    answer.sw = static_cast<std::uint16_t>(sw < 0 ? 0 : sw);
    const ZizeWaits::CKeyWait::Outcome out = wait.Follow(command.data(), count, answer);
    if (out.step == ZizeWaits::Step::kBegins || out.step == ZizeWaits::Step::kBecomes) {
      pinWaits = pinCommand;
    } else if (out.step == ZizeWaits::Step::kEnded) {
      // The key took the PIN at the poll; the end command ends the wait without it.
      if (pinWaits && out.confirmed && sw == 0x9000) pinGiven = true;
      pinWaits = false;
    }
  }
  return 0;
}
