// Which users verified a key's PIN on this arrival, and what the others are refused.
#include "proxy/PinRights.h"

#include "registry/KeyCommandProxy.h"
#include "registry/KeyWaits.h"

namespace {

// The secure channel: its session key and its envelope.
constexpr std::uint8_t kClassChannel = 0xE0;
constexpr std::uint8_t kInsSessionKey = 0xFD;
constexpr std::uint8_t kInsEnvelope = 0xFE;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;
// The daemon's own command that drops its card-file cache: 11 11 04 (proxy/TokenStorage.h).
constexpr std::uint8_t kDropFileCache = 0x04;
// The key's changes by their instruction: the initialisation (F0; P1 80 asks whether one was
// confirmed), the unblock of the user PIN (5E), the authentication with an administrator key
// (82), the administrator and unlock key commands (D4).
constexpr std::uint8_t kInsInitialise = 0xF0;
constexpr std::uint8_t kInitialiseQuery = 0x80;
constexpr std::uint8_t kInsReload = 0x5E;
constexpr std::uint8_t kInsExternalAuth = 0x82;
constexpr std::uint8_t kInsKeyChange = 0xD4;
constexpr std::uint8_t kAdminKeyChange = 0x01;  // P1 of 84 D4 01 01: a new administrator key
// A security environment's P1 bit: set for computation, decipherment, internal authentication
// or key agreement, the private key's uses.
constexpr std::uint8_t kForComputation = 0x40;

// READ or UPDATE BINARY in any form: B0, B1 (with an offset object), D6, D7.
bool IsBinary(std::uint8_t ins) {
  return ins == 0xB0 || ins == 0xB1 || ins == 0xD6 || ins == 0xD7;
}

// The initialisation with a new PIN, in whatever class.
bool IsInitialisation(const std::uint8_t* c, std::uint32_t length) {
  return length >= 2 && c[1] == kInsInitialise && !(length >= 3 && c[2] == kInitialiseQuery);
}

// The commands of the key's command set that read, or change only what the key keeps for the
// command right after them (its selected file, its challenge, a security environment, a wait
// for its button or keypad), each in the forms the token library and the PIN pad send it: class,
// instruction, P1 and P2 (a range each), the command's length (a header and Le alone: 5 bytes;
// with data: at least 6) and, in a header and Le alone, its Le. Any other form of the same
// instruction is no read: the key's command set gives it none, and what it would do on the key
// is unknown. Anything else a client sends may change what the key keeps: the settings it keeps
// (E4 26, F0 F2, F0 F8 00 02, the display's F0 FE), the display's font mode (FC E1 04, which the
// key keeps for its session and a bank signing's text relies on), and every instruction the
// key's command set does not have (WRITE, ERASE, UPDATE or APPEND of a record, CREATE, DELETE or
// TERMINATE of a file, PUT DATA, RESET RETRY COUNTER, CHANGE REFERENCE DATA, ...).
//
// Of the reads, what a later command of the same connection relies on is used right after it
// (a challenge by the PIN command, a security environment by its operation, a certificate read
// in pieces by the next piece), where no other connection is served in between; a selection is
// made again for a connection set aside (registry/SessionResume.h).
struct Read {
  std::uint8_t cla;
  std::uint8_t ins;
  std::uint8_t p1From, p1To;
  std::uint8_t p2From, p2To;
  std::uint16_t lengthFrom, lengthTo;  // the whole command's
  std::uint8_t leFrom = 0x00, leTo = 0xFF;  // a header and Le alone: its Le
};
constexpr std::uint16_t kHeaderAndLe = 5;  // no command data
constexpr std::uint16_t kWithData = 6;     // Lc and data, short or extended
constexpr std::uint16_t kAnyLength = 0xFFFF;
constexpr Read P1P2(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                    std::uint16_t from, std::uint16_t to) {
  return {cla, ins, p1, p1, p2, p2, from, to};
}
// A header and Le alone, P1 and P2 ranges.
constexpr Read Header(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1From, std::uint8_t p1To,
                      std::uint8_t p2From, std::uint8_t p2To, std::uint8_t le) {
  return {cla, ins, p1From, p1To, p2From, p2To, kHeaderAndLe, kHeaderAndLe, le, le};
}
constexpr Read Header(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                      std::uint8_t le) {
  return Header(cla, ins, p1, p1, p2, p2, le);
}
constexpr Read kReads[] = {
    P1P2(0x00, 0xA4, 0x00, 0x00, 7, 7),  // SELECT of a file by its id
    // GET CHALLENGE: for a PIN, an administrator key's authentication, an identity item.
    Header(0x00, 0x84, 0x00, 0x00, 0x04),
    Header(0x00, 0x84, 0x00, 0x00, 0x08),
    Header(0x00, 0x84, 0x00, 0x00, 0x0F),
    // The PIN's and the administrator's information, the unlock key's two records.
    Header(0x10, 0xF6, 0x00, 0x10, 0x04),
    Header(0x10, 0xF6, 0x00, 0x11, 0x04),
    Header(0x10, 0xF6, 0x01, 0x02, 0x11, 0x11, 0x00),
    Header(0x10, 0xF6, 0x01, 0x11, 0x04),
    Header(0xF0, 0xF6, 0x00, 0x00, 0x00),  // the device information
    {0xE0, 0xB4, 0x01, 0x02, 0x00, 0xFF, 7, 7},  // a public key's parts: P2 the key, 02 P2' 00
    // A public key's environment (a private key's rides on the PIN): verification, encryption.
    P1P2(0xE0, 0x22, 0x81, 0xB6, 8, 8),
    P1P2(0xE0, 0x22, 0x81, 0xB8, 8, 8),
    // The public key's operations in it: the hash, the signature checked, an encryption.
    P1P2(0xE0, 0x2A, 0x90, 0x20, kWithData, kAnyLength),
    P1P2(0xE0, 0x2A, 0x00, 0xA8, kWithData, kAnyLength),
    P1P2(0xE0, 0x2A, 0x86, 0x80, kWithData, kAnyLength),
    // Whether an initialisation was confirmed.
    Header(0xE0, 0xF0, 0x80, 0x00, 0x00),
    // The user PIN verified and changed, under key 27 or on the keypad (a header alone): the key
    // checks it.
    {0x84, 0x20, 0x00, 0x00, 0x00, 0x00, kHeaderAndLe, kAnyLength, 0x00, 0x00},
    {0x84, 0x24, 0x00, 0x00, 0x00, 0x00, kHeaderAndLe, kAnyLength, 0x00, 0x00},
    // The keypad's PIN entries and its coordinate poll.
    Header(0xEB, 0x1E, 0x01, 0x02, 0xE8, 0xE8, 0x00),
    Header(0xEB, 0x1E, 0x01, 0xE4, 0x04),
    // The button poll and its notice; a wait for the button ended without its effect.
    Header(0xFD, 0x00, 0x00, 0x00, 0x00),
    Header(0xFD, 0x00, 0x00, 0xDA, 0x00),
    Header(0xFD, 0x09, 0x1B, 0x00, 0x00),
    // The display's font: its group count, the glyphs of a text.
    Header(0xFC, 0xE1, 0x02, 0x00, 0x00),
    P1P2(0xFC, 0xE1, 0x03, 0x00, kWithData, kAnyLength),
    // The certificate list, and a certificate read (P2 the certificate).
    Header(0xFC, 0xB8, 0x00, 0x00, 0x00),
    Header(0xFC, 0xB8, 0x01, 0x02, 0x00, 0xFF, 0x00),
    P1P2(0xF0, 0xF8, 0x00, 0x00, 15, 15),  // the display's font capability
    // The display's settings read, two bytes each.
    Header(0xF0, 0xFD, 0x00, 0x00, 0x02),
    Header(0xF0, 0xFD, 0x01, 0x01, 0x01, 0x02, 0x02),
    // The identity items: by number (F3), the bank's ID values (1 to 6), one answered to a
    // challenge with the 17 bytes of its request.
    Header(0xE4, 0xB4, 0x00, 0xFF, 0xF3, 0xF3, 0x00),
    Header(0xE4, 0xB4, 0x01, 0x06, 0x00, 0x00, 0x00),
    {0xE4, 0xB4, 0x00, 0xFF, 0x00, 0xFF, 5 + 17, 5 + 17},
    // The block cipher under a key the command brings: P1 the mode (80) and the direction (01),
    // P2 the key's length (02 32 bytes, 03 16).
    {0x00, 0x8A, 0x00, 0x01, 0x02, 0x03, kWithData, kAnyLength},
    {0x00, 0x8A, 0x80, 0x81, 0x02, 0x03, kWithData, kAnyLength},
};

bool IsRead(const std::uint8_t* c, std::uint32_t length) {
  if (length < 4) return false;
  for (const Read& r : kReads) {
    if (r.cla == c[0] && r.ins == c[1] && c[2] >= r.p1From && c[2] <= r.p1To &&
        c[3] >= r.p2From && c[3] <= r.p2To && length >= r.lengthFrom && length <= r.lengthTo &&
        (length != kHeaderAndLe || (c[4] >= r.leFrom && c[4] <= r.leTo)))
      return true;
  }
  return false;
}

// The user PIN's verification and change: the key's only forms of them.
bool IsUserPinCommand(const std::uint8_t* c, std::uint32_t length, std::uint8_t ins) {
  return length >= 5 && c[0] == 0x84 && c[1] == ins && c[2] == 0x00 && c[3] == 0x00;
}

// The operations after a security environment that only read public parts: the hash and the
// signature of a verification, and an encryption with the public key.
bool IsPublicOperation(std::uint8_t p1, std::uint8_t p2) {
  return (p1 == 0x90 && p2 == 0x20) || (p1 == 0x00 && p2 == 0xA8) || (p1 == 0x86 && p2 == 0x80);
}

// The poll that ends the key's wait for its button with the verdict, and the end command, as the
// table of the key's waits has them.
bool IsPoll(const std::uint8_t* c, std::uint32_t length) {
  return ZizeWaits::RoleIn(ZizeWaits::Kind::kButton, c, length) == ZizeWaits::Role::kPoll;
}

bool EndsConfirmation(const std::uint8_t* c, std::uint32_t length) {
  return ZizeWaits::RoleIn(ZizeWaits::Kind::kButton, c, length) == ZizeWaits::Role::kEnd;
}

constexpr int kOk = 0x9000;
constexpr int kWaitsForButton = 0x9001;
// A wrong PIN (63Cx, x tries left) or a blocked one (6983).
bool IsWrongPin(int sw) { return (sw & 0xFFF0) == 0x63C0 || sw == 0x6983; }

}  // namespace

CPinRights::Need CPinRights::NeedOf(const std::uint8_t* c, std::uint32_t length,
                                    std::uint32_t currentFile) {
  // Only 11 11 is the daemon's own class; anything else of class 11 goes to the key. Of the
  // daemon's own, the drop of the card-file cache tells every client that the store changed (it
  // follows a change made past the cache, as an initialisation): it is as much a change of the
  // key as the writes are.
  if (IsDaemonCommand(c, length))
    return length >= 3 && c[2] == kDropFileCache ? Need::kClaimed : Need::kNone;
  if (length < 2) return Need::kNone;
  const std::uint8_t cla = c[0];
  const std::uint8_t ins = c[1];
  const std::uint8_t p1 = length >= 3 ? c[2] : 0;
  const std::uint8_t p2 = length >= 4 ? c[3] : 0;
  // A client's channel set-up would replace the daemon's session key, and its envelope would
  // carry a command past every check here.
  if (cla == kClassChannel && (ins == kInsSessionKey || ins == kInsEnvelope)) return Need::kDaemon;
  if (IsBinary(ins)) {
    // The proxy's own READ and UPDATE BINARY work on the current file, P1 and P2 the offset as
    // the key reads them; any other binary command goes to the key as it came and works on
    // whatever file the key has selected, or names one the proxy cannot know.
    const bool proxied = cla == 0x00 && (ins == kInsReadBinary || ins == kInsUpdateBinary);
    if (!proxied || currentFile == kPrivateFile) return Need::kUser;
    return ins == kInsUpdateBinary ? Need::kClaimed : Need::kNone;
  }
  // The key-pair commands by their instruction, whatever the class: the key takes some under
  // more than one (E4 46 and E4 48 import into a key-pair slot as E0 48 does).
  switch (ins) {
    case 0x46:  // key-pair generation; the protected import's short form
    case 0x48:  // key-pair import
    case 0x44:  // key-pair deletion
      return Need::kUser;
    case 0x22:  // a security environment: for a private key's computation, or of a deletion
      if ((p1 & kForComputation) != 0 || (p1 == 0x81 && p2 == 0xBA)) return Need::kUser;
      break;
    case 0x2A:  // an operation in the environment set, or a signature fetched
      if (!IsPublicOperation(p1, p2)) return Need::kUser;
      break;
    case kInsInitialise:
      if (IsInitialisation(c, length)) return Need::kAdmin;
      break;
    case kInsReload:
    case kInsExternalAuth:
    case kInsKeyChange:
      return Need::kClaimed;
    default:
      break;
  }
  return IsRead(c, length) ? Need::kNone : Need::kClaimed;
}

bool CPinRights::Allows(const KeyPeer& peer, Need need) const {
  if (need == Need::kNone) return true;
  if (need == Need::kDaemon) return false;
  if (peer.known && peer.uid == 0) return true;
  switch (need) {
    case Need::kClaimed: return ClaimAllows(peer);
    case Need::kAdmin: return ClaimAllows(peer) && AdminAllows(peer);
    default: return peer.known && m_user.count(peer.uid) != 0;
  }
}

// Before anyone gave the user PIN on this arrival the key decides itself.
bool CPinRights::ClaimAllows(const KeyPeer& peer) const {
  return !m_claimed || (peer.known && m_claimedBy.count(peer.uid) != 0);
}

// Before anyone authenticated with an administrator key the key decides itself.
bool CPinRights::AdminAllows(const KeyPeer& peer) const {
  return !m_adminClaimed || (peer.known && m_admin.count(peer.uid) != 0);
}

void CPinRights::Claim(const KeyPeer& peer) {
  m_claimed = true;
  if (peer.known) m_claimedBy.insert(peer.uid);
}

CPinRights::Op CPinRights::OpOf(const std::uint8_t* c, std::uint32_t length) {
  if (length < 4) return Op::kNone;
  if (IsUserPinCommand(c, length, 0x20)) return Op::kVerify;
  if (IsUserPinCommand(c, length, 0x24)) return Op::kChange;
  // The key's changes in whatever class they come, as NeedOf reads them.
  if (IsInitialisation(c, length)) return Op::kInitialise;
  if (c[1] == kInsReload) return Op::kReload;
  if (c[1] == kInsExternalAuth) return Op::kAdminAuth;
  if (c[1] == kInsKeyChange && c[2] == kAdminKeyChange) return Op::kAdminChange;
  return Op::kNone;
}

bool CPinRights::Observe(const std::uint8_t* c, std::uint32_t length, int sw,
                         const KeyPeer& peer) {
  // The end command ends the key's wait, and the verdict with it, only when the key took it.
  if (EndsConfirmation(c, length)) {
    if (sw == kOk) m_pending = Op::kNone;
    return false;
  }
  const Op op = OpOf(c, length);
  if (sw == kWaitsForButton) {
    // A poll, the glyphs of a text or a notice answered 90 01: the wait goes on. Any other
    // command so answered is the one the key waits for now (an earlier wait ended unseen): its
    // verdict comes at the poll and is for whoever sent it, not the poller.
    const ZizeWaits::Role role = ZizeWaits::RoleIn(ZizeWaits::Kind::kButton, c, length);
    if (role == ZizeWaits::Role::kPoll || role == ZizeWaits::Role::kStep) return false;
    m_pending = op;
    m_pendingPeer = peer;
    return false;
  }
  if (op != Op::kNone) {
    // A PIN operation the key answered at once. What a wait under way waits for is not changed
    // by it: only the wait's own commands end a wait.
    if (sw == kOk || IsWrongPin(sw)) return Verdict(op, sw == kOk, peer);
    return false;
  }
  // A poll the key did not answer leaves the wait as it was.
  if (m_pending == Op::kNone || !IsPoll(c, length) || sw < 0) return false;
  const Op waited = m_pending;
  m_pending = Op::kNone;
  if (sw == kOk || IsWrongPin(sw)) return Verdict(waited, sw == kOk, m_pendingPeer);
  return false;
}

// A verification's verdict: the sender's right, or nobody's once one failed (the key may have
// ended its verified state, and another user's wrong PIN must not leave the old one standing).
void CPinRights::Follow(std::set<uid_t>& rights, bool succeeded, const KeyPeer& peer) {
  if (!succeeded) {
    rights.clear();
  } else if (peer.known) {
    rights.insert(peer.uid);
  }
}

bool CPinRights::Verdict(Op op, bool succeeded, const KeyPeer& peer) {
  switch (op) {
    case Op::kVerify:
      Follow(m_user, succeeded, peer);
      if (succeeded) Claim(peer);
      return false;
    case Op::kChange:
      // The key checked the old PIN and holds the new one verified: the changer keeps its right,
      // the others verified a PIN the key no longer has. A wrong old PIN ends everyone's.
      m_user.clear();
      if (succeeded && peer.known) m_user.insert(peer.uid);
      if (succeeded) Claim(peer);
      return succeeded;
    case Op::kInitialise:
      // A new PIN, nobody verified.
      m_user.clear();
      return succeeded;
    case Op::kReload:
      // It authenticates with an administrator key and sets a new user PIN.
      if (succeeded) {
        m_user.clear();
      } else {
        m_admin.clear();
      }
      return succeeded;
    case Op::kAdminAuth:
      Follow(m_admin, succeeded, peer);
      if (succeeded) m_adminClaimed = true;
      return false;
    case Op::kAdminChange:
      m_admin.clear();
      return false;
    case Op::kNone:
      break;
  }
  return false;
}

void CPinRights::LogOut(const KeyPeer& peer) {
  if (!peer.known) return;
  m_user.erase(peer.uid);
  m_admin.erase(peer.uid);
}
