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

bool Is(const std::uint8_t* c, std::uint32_t length, std::uint8_t cla, std::uint8_t ins) {
  return length >= 2 && c[0] == cla && c[1] == ins;
}

// READ or UPDATE BINARY in any form: B0, B1 (with an offset object), D6, D7.
bool IsBinary(std::uint8_t ins) {
  return ins == 0xB0 || ins == 0xB1 || ins == 0xD6 || ins == 0xD7;
}

// The initialisation with a new PIN, in whatever class.
bool IsInitialisation(const std::uint8_t* c, std::uint32_t length) {
  return length >= 2 && c[1] == kInsInitialise && !(length >= 3 && c[2] == kInitialiseQuery);
}

// Settings the key keeps that a client writes: E4 26, F0 F2 and the display's language and data
// code F0 FE (by the class of the key's own parameter commands: F0 FE in E0 is the envelope).
bool IsKeptSetting(std::uint8_t cla, std::uint8_t ins) {
  return (cla == 0xE4 && ins == 0x26) || (cla == 0xF0 && (ins == 0xF2 || ins == 0xFE));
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
  // Only 11 11 is the daemon's own class; anything else of class 11 goes to the key.
  if (length < 2 || IsDaemonCommand(c, length)) return Need::kNone;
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
  if (IsKeptSetting(cla, ins)) return Need::kClaimed;
  // The key-pair commands by their instruction, whatever the class: the key takes some under
  // more than one (E4 46 and E4 48 import into a key-pair slot as E0 48 does).
  switch (ins) {
    case 0x46:  // key-pair generation; the protected import's short form
    case 0x48:  // key-pair import
    case 0x44:  // key-pair deletion
      return Need::kUser;
    case 0x22:  // a security environment: for a private key's computation, or of a deletion
      return (p1 & kForComputation) != 0 || (p1 == 0x81 && p2 == 0xBA) ? Need::kUser
                                                                       : Need::kNone;
    case 0x2A:  // an operation in the environment set, or a signature fetched
      return IsPublicOperation(p1, p2) ? Need::kNone : Need::kUser;
    case kInsInitialise:
      return IsInitialisation(c, length) ? Need::kAdmin : Need::kNone;
    case kInsReload:
    case kInsExternalAuth:
    case kInsKeyChange:
      return Need::kClaimed;
    default:
      return Need::kNone;
  }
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
  if (Is(c, length, 0x84, 0x20)) return Op::kVerify;
  if (Is(c, length, 0x84, 0x24)) return Op::kChange;
  // The key's changes in whatever class they come, as NeedOf reads them.
  if (IsInitialisation(c, length)) return Op::kInitialise;
  if (c[1] == kInsReload) return Op::kReload;
  if (c[1] == kInsExternalAuth) return Op::kAdminAuth;
  if (c[1] == kInsKeyChange && c[2] == kAdminKeyChange) return Op::kAdminChange;
  return Op::kNone;
}

bool CPinRights::Observe(const std::uint8_t* c, std::uint32_t length, int sw,
                         const KeyPeer& peer) {
  if (EndsConfirmation(c, length)) {
    m_pending = Op::kNone;
    return false;
  }
  const Op op = OpOf(c, length);
  if (op != Op::kNone) {
    // A PIN operation the key took is the one it waits for now (an earlier one ended unseen);
    // one it refused (it still waits for another) changes nothing.
    if (sw == kWaitsForButton) {
      // The verdict comes at the poll; the right goes to whoever sent the PIN, not the poller.
      m_pending = op;
      m_pendingPeer = peer;
    } else if (sw == kOk || IsWrongPin(sw)) {
      m_pending = Op::kNone;
      return Verdict(op, sw == kOk, peer);
    }
    return false;
  }
  if (m_pending == Op::kNone || !IsPoll(c, length) || sw == kWaitsForButton) return false;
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
