// Who may use what a verified PIN opens on a key, and who may change the key. A key keeps its
// user PIN verified (and its administrator keys authenticated) until it loses power, whoever asks
// next, and a client's logout sends it nothing: the daemon, which sees every verification and the
// user of every connection, keeps for the key's arrival which users verified the user PIN and
// which authenticated with an administrator key, and answers the others what rides on that with
// the key's own refusal, 69 82 (security status not satisfied), from the card-file cache and
// without asking the key.
//
// Riding on the user PIN: READ and UPDATE BINARY of the private object file A313, binary commands
// of another form than the proxy's own (another class, B1, D7: they go to the key as they came),
// and the key's private-key operations in whatever class they come (generation, import, the bank's
// protected import E4 46 and E4 48, deletion, the security environments of a private key, the
// operations and signature fetches that follow them). A daemon that has just opened the key cannot
// know whether it is verified (an earlier daemon may have left it so): until a user verifies the
// PIN on this arrival, nobody but root gets them. The proxy's own READ and UPDATE BINARY (00 B0,
// 00 D6) work on the file selected, P1 and P2 its offset (from 0x8000 on with P1's top bit set):
// on any other file a read is anyone's.
//
// Claimed by the users who gave the PIN: what changes the key for good, by any instruction the key
// takes it in whatever class: writes to its card files (UPDATE BINARY of any file), the
// initialisation (E0 F0 80 only asks whether one was confirmed), the unblock of the user PIN, the
// authentication with an administrator key, the administrator and unlock key commands (84 D4), the
// settings the key keeps (E4 26, F0 F2, F0 F8 00 02, the display's F0 FE) and the display's font
// mode (FC E1 04, kept for the key's session: a bank signing's text relies on it), the drop of the
// daemon's card-file cache (11 11 04: it tells every client that the store changed, and has them
// all read it again), and every command the key's command set does not have as one that reads (a
// table in PinRights.cpp: the reads, and what changes only what the key keeps for the command
// after it, as a selection, a challenge, a security environment or a wait does, each in the forms
// the token library and the PIN pad send it: its P1 and P2, its Le, and command data only where
// the form has them). Once a user
// verified the user PIN (or changed it) on this arrival, they are for the users who did and root
// until the key goes: no failure, wrong PIN or logout of anyone opens them again. Before, the key
// decides; but a key that was plugged in before the daemon started (an earlier daemon may have left
// it verified, and an administrator key authenticated, for whoever asks next) starts claimed by
// nobody: root's alone until a user gives the PIN on this arrival.
// Riding on an administrator key besides: the initialisation, refused to the others once a user
// authenticated with one on this arrival (before, the key decides), and from then on for the whole
// arrival: a failure ends rights, it never opens the initialisation to everyone again.
// The secure channel's own commands (E0 FD, E0 FE) are the daemon's: no client, root included,
// sets up a channel of its own or sends an envelope past these checks.
//
// Root may use what rides on a right: it may take any process's memory anyway, so a refusal
// would protect nothing and only break its tools.
//
// A user's right begins when a verification it sent succeeds, at once or at the poll that ends
// the key's wait for its button or keypad, and ends at its logout (11 11 05). A PIN change the key
// confirmed leaves the changer's alone and ends the others' (their PIN is the old one); every
// user's ends at a failed verification or change, a reload, an initialisation, and with the key.
// A claim ends only with the key.
//
// Used only by its key's thread, through the key's command proxy.
#ifndef ZIZEWATCH_PIN_RIGHTS_H
#define ZIZEWATCH_PIN_RIGHTS_H

#include <sys/types.h>

#include <cstdint>
#include <set>

#include "registry/KeyCommandProxy.h"

class CPinRights {
 public:
  // What a command needs of a verified PIN.
  enum class Need {
    kNone,
    kUser,
    kClaimed,  // a change of the key: the users who gave the PIN on this arrival
    kAdmin,    // the initialisation: claimed, and an administrator key's once one was used
    kDaemon,   // the daemon's own secure channel: refused to every client
  };
  // The object store's private area.
  static constexpr std::uint32_t kPrivateFile = 0xA313;

  // What a command needs; currentFile is the proxy's current file id (0 while none is known).
  static Need NeedOf(const std::uint8_t* command, std::uint32_t length, std::uint32_t currentFile);

  // Whether peer may send a command that needs `need`.
  bool Allows(const KeyPeer& peer, Need need) const;
  // What a command the key answered with status word sw (-1: no status word) says of its
  // verified state. True when the key took a new user PIN (a change, a reload or an
  // initialisation): a PIN cached for the old one is stale.
  bool Observe(const std::uint8_t* command, std::uint32_t length, int sw, const KeyPeer& peer);
  // The peer's user logs out: its rights end.
  void LogOut(const KeyPeer& peer);
  // The key was plugged in before the daemon started: what changes it is root's alone until a
  // user gives the PIN on this arrival.
  void AdmittedWhilePlugged() { m_claimed = true; }

  bool HasUserRight(uid_t uid) const { return m_user.count(uid) != 0; }
  bool HasAdminRight(uid_t uid) const { return m_admin.count(uid) != 0; }
  bool HasClaim(uid_t uid) const { return m_claimedBy.count(uid) != 0; }

 private:
  // The PIN operations whose verdict the daemon follows.
  enum class Op { kNone, kVerify, kChange, kInitialise, kReload, kAdminAuth, kAdminChange };
  static Op OpOf(const std::uint8_t* command, std::uint32_t length);
  bool Verdict(Op op, bool succeeded, const KeyPeer& peer);
  static void Follow(std::set<uid_t>& rights, bool succeeded, const KeyPeer& peer);
  // The key took the user PIN of peer's user: the key's changes are for the users that gave it.
  void Claim(const KeyPeer& peer);
  bool ClaimAllows(const KeyPeer& peer) const;
  bool AdminAllows(const KeyPeer& peer) const;

  std::set<uid_t> m_user;
  std::set<uid_t> m_admin;
  // The users that gave the user PIN on this arrival (also a connection of no known user, which
  // names nobody); never emptied while the key stays.
  std::set<uid_t> m_claimedBy;
  // Someone gave the user PIN on this arrival, or the key was plugged in before the start.
  bool m_claimed = false;
  // Someone authenticated with an administrator key on this arrival: the initialisation is only
  // for m_admin (and root) from then on, also once a failure emptied it.
  bool m_adminClaimed = false;
  // An operation whose verdict comes at the poll that ends the key's wait, and who sent it.
  Op m_pending = Op::kNone;
  KeyPeer m_pendingPeer;
};

#endif
