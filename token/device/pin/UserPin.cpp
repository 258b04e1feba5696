// The user PIN under key 27 with the key's button (verify, change, set), the keypad operations
// where the PIN is typed on the key, PIN entry on the PIN pad, and the exported PIN operations
// with their result mapping.
#include <cstring>

#include "KavroPinpad.h"
#include "PinpadClient.h"
#include "PinSupport.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/KeyConfirm.h"
#include "devcmd/Secret.h"
#include "krwcategories.h"
#include "krwerror.h"
#include "krwtrace.h"

using namespace devcmd::pin;
using devcmd::CSecretBytes;

namespace {

constexpr unsigned int kAdministrator = 1;
constexpr unsigned int kUserVerified = 0x20000;
// Largest old || 00 || new || challenge that any key 27 (RSA-2048) takes.
constexpr unsigned int kMaxWrapped = kMaxModulus - 11;

bool IsAdministrator(unsigned int pinType) { return (pinType & 0xFFFF) == kAdministrator; }

bool FitsBlock(const unsigned char* value, unsigned int length) {
  return (value != nullptr || length == 0) && length <= kMaxWrapped;
}

// How often a user PIN operation's steps up to the key's verdict (the tries read, key 27's
// public key, the challenge, the PIN command or the keypad entry, the key's waits) are made in
// all when the daemon cut them: its word that it served others (0xE0110063: one of them refused
// after a silence that let another connection in, a wait's step refused once the daemon ended
// the wait on the key as it set the connection aside, or the connection ended, its wait ended
// with it) at one of them. The key took none of this operation's PIN commands then (a wait the
// daemon ends is the operation without its effect), so no try was spent: the operation begins
// again with a fresh tries read. A word of the key's (a status), or the verdict's tries read, is
// the operation's result as it is.
constexpr unsigned int kPinStepsMade = 3;

template <typename Steps>
unsigned int BeginAgainWhileCut(unsigned int slot, Steps steps) {
  for (unsigned int made = 1;; ++made) {
    const unsigned int r = steps();
    if (r != KAVRO_E_KEY_SERVED_OTHERS || made == kPinStepsMade) return r;
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_INFO,
              "CKavroSocketIns slot %u: the daemon cut a PIN operation's steps before the key took "
              "its PIN: begun again from the tries read (%u)\n",
              slot, made + 1);
  }
}

}  // namespace

unsigned int CKavroSocketIns::VerifyUserPinRSA(_S_DEV_CONFIG* config, const unsigned char* pin,
                                               unsigned int length) {
  if (!FitsBlock(pin, length) || length + kChallenge > kMaxWrapped) return KAVRO_E_INVALID_ARGUMENT;
  unsigned char before = 0;
  static const unsigned char header[] = {0x84, 0x20, 0x00, 0x00};
  bool waited = false;
  const unsigned int r = BeginAgainWhileCut(GetSlotID(), [&] {
    waited = false;
    const unsigned int counted = ReadUserTries(&before);
    const unsigned int sw = counted != KAVRO_SW_OK ? counted : SendWrappedPin(header, pin, length);
    if (sw != KAVRO_SW_WAIT_BUTTON) return sw;
    waited = true;
    return _PressKeyConfirm(GetSlotID(), static_cast<unsigned int>(GetSocketID()), config,
                            kOpVerify, before);
  });
  if (!waited || r != 0) return r;
  return TriesVerdict(before);
}

unsigned int CKavroSocketIns::ChangeOrSetUserPin(_S_DEV_CONFIG* config, const unsigned char* oldPin,
                                                 unsigned int oldLength, const unsigned char* newPin,
                                                 unsigned int newLength, unsigned int operation) {
  if (!FitsBlock(oldPin, oldLength) || !FitsBlock(newPin, newLength) ||
      oldLength + 1 + newLength + kChallenge > kMaxWrapped)
    return KAVRO_E_INVALID_ARGUMENT;
  unsigned char before = 0;
  CSecretBytes<kMaxWrapped> block;
  if (oldLength != 0) std::memcpy(block.data(), oldPin, oldLength);
  if (newLength != 0) std::memcpy(block.data() + oldLength + 1, newPin, newLength);
  static const unsigned char header[] = {0x84, 0x24, 0x00, 0x00};
  bool waited = false;
  const unsigned int r = BeginAgainWhileCut(GetSlotID(), [&] {
    waited = false;
    const unsigned int counted = ReadUserTries(&before);
    const unsigned int sw =
        counted != KAVRO_SW_OK ? counted
                               : SendWrappedPin(header, block.data(), oldLength + 1 + newLength);
    if (sw != KAVRO_SW_WAIT_BUTTON) return sw;
    waited = true;
    return _PressKeyConfirm(GetSlotID(), static_cast<unsigned int>(GetSocketID()), config,
                            operation, kOtherTries);
  });
  if (!waited || r != 0) return r;
  return TriesVerdict(before);
}

unsigned int CKavroSocketIns::ChangeUserPinRSA(_S_DEV_CONFIG* config, const unsigned char* oldPin,
                                               unsigned int oldLength, const unsigned char* newPin,
                                               unsigned int newLength) {
  return ChangeOrSetUserPin(config, oldPin, oldLength, newPin, newLength, kOpChange);
}

unsigned int CKavroSocketIns::SetUserPinRSA(_S_DEV_CONFIG* config, const unsigned char* oldPin,
                                            unsigned int oldLength, const unsigned char* newPin,
                                            unsigned int newLength) {
  return ChangeOrSetUserPin(config, oldPin, oldLength, newPin, newLength, kOpSet);
}

// ---- keypad ----------------------------------------------------------------------------------

unsigned int CKavroSocketIns::BeginKeypadEntry(unsigned char p1) {
  const unsigned char cmd[] = {0xEB, 0x1E, p1, 0xE8, 0x00};
  const unsigned int sw = RunCommand(cmd, sizeof(cmd));
  // The key waits for the PIN typed on its keypad only when it answers 9001. A 9000 began no
  // entry: passed on, it would read as the operation's success with nothing typed or verified.
  if (sw == KAVRO_SW_WAIT_BUTTON) return 0;
  return sw == KAVRO_SW_OK ? static_cast<unsigned int>(KAVRO_E_GENERAL) : sw;
}

unsigned int CKavroSocketIns::AwaitKeypadEntry(_S_DEV_CONFIG* config, unsigned int requestType,
                                               void* unused) {
  return _PressKeyConfirm_HIP(GetSlotID(), static_cast<unsigned int>(GetSocketID()), config,
                              requestType, m_pReply, GetLength(), unused);
}

unsigned int CKavroSocketIns::KeypadEntry(_S_DEV_CONFIG* config, unsigned char p1,
                                          unsigned int requestType, void* unused) {
  const unsigned int begun = BeginKeypadEntry(p1);
  return begun != 0 ? begun : AwaitKeypadEntry(config, requestType, unused);
}

unsigned int CKavroSocketIns::VerifyUserPin_Hip(_S_DEV_CONFIG* config, void* unused) {
  LoadKeypadBinding();
  unsigned char before = 0;
  static const unsigned char verify[] = {0x84, 0x20, 0x00, 0x00, 0x00};
  bool waited = false;
  const unsigned int r = BeginAgainWhileCut(GetSlotID(), [&] {
    waited = false;
    const unsigned int counted = ReadUserTries(&before);
    unsigned int step = counted != KAVRO_SW_OK ? counted : BeginKeypadEntry(0x01);
    if (step == 0) step = AwaitKeypadEntry(config, kKeypadVerify, unused);
    if (step != 0) return step;
    step = RunCommand(verify, sizeof(verify));
    if (step != KAVRO_SW_WAIT_BUTTON) return step;
    waited = true;
    return _PressKeyConfirm(GetSlotID(), static_cast<unsigned int>(GetSocketID()), config,
                            kOpVerify, before);
  });
  if (!waited || r != 0) return r;
  return TriesVerdict(before);
}

unsigned int CKavroSocketIns::ChangeUserPin_Hip(_S_DEV_CONFIG* config, void* unused) {
  LoadKeypadBinding();
  unsigned char before = 0;
  unsigned int r = BeginAgainWhileCut(GetSlotID(), [&] {
    const unsigned int counted = ReadUserTries(&before);
    return counted != KAVRO_SW_OK ? counted : BeginKeypadEntry(0x01);
  });
  if (r == 0) r = AwaitKeypadEntry(config, kKeypadChangeOld, unused);
  if (r != 0) return r;
  // The new PIN's entry begins like the old one's, and must wait for the keypad as well.
  r = KeypadEntry(config, 0x02, kKeypadChangeNew, unused);
  if (r != 0) return r;
  static const unsigned char change[] = {0x84, 0x24, 0x00, 0x00, 0x00};
  r = RunCommand(change, sizeof(change));
  if (r != KAVRO_SW_WAIT_BUTTON) return r;
  r = _PressKeyConfirm(GetSlotID(), static_cast<unsigned int>(GetSocketID()), config, kOpChange,
                       kOtherTries);
  if (r != 0) return r;
  return TriesVerdict(before);
}

unsigned int CKavroSocketIns::InitDevPin_Hip(_S_DEV_CONFIG* config, void* unused) {
  LoadKeypadBinding();
  // Like every keypad operation it reads the tries counter first; an initialisation gives no
  // verdict on it, so its answer is not looked at.
  unsigned char tries = 0;
  unsigned int r = BeginAgainWhileCut(GetSlotID(), [&] {
    ReadUserTries(&tries);
    return BeginKeypadEntry(0x01);
  });
  if (r == 0) r = AwaitKeypadEntry(config, kKeypadInitialise, unused);
  if (r != 0) return r;
  static const unsigned char initialise[] = {0xE0, 0xF0, 0x00, 0x00, 0x00};
  return InitialisationVerdict(RunCommand(initialise, sizeof(initialise)), config);
}

// ---- exported operations ---------------------------------------------------------------------

unsigned int CKavroSocketIns::Kavro_VerifyPin(_S_DEV_CONFIG* config, unsigned int pinType,
                                              const unsigned char* pin, unsigned int length) {
  if (config == nullptr || (pin == nullptr && length != 0)) return KAVRO_E_INVALID_ARGUMENT;
  if (IsAdministrator(pinType) && length > kKeyBytes) KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
  SetPinFlags(0);
  if (IsAdministrator(pinType)) {
    const unsigned int r = VerifySoPin(pin, length);
    if (r != KAVRO_SW_OK) KRW::KrwThrow(FailureOf(r));
    return 0;
  }
  if (TakesUserPinOnKeypad(*config)) {
    const unsigned int r = VerifyUserPin_Hip(config, nullptr);
    if (r != KAVRO_SW_OK) KRW::KrwThrow(r <= 0xFFFF ? KAVRO_E_STATUS_BASE + r : r);
    SetPinFlags(kUserVerified);
    return 0;
  }
  const unsigned int r = VerifyUserPinRSA(config, pin, length);
  if (r == KAVRO_SW_OK) {
    SetPinFlags(kUserVerified);
    return 0;
  }
  return FailureOf(r);
}

unsigned int CKavroSocketIns::Kavro_VerifyPinEx(int triesLeft, std::uint64_t keyArrival) {
  tagPinpadDaemonParam request;
  FillVerifyPinRequest(&request, GetSlotID(), static_cast<std::uint8_t>(triesLeft), keyArrival);
  return static_cast<unsigned int>(sendToAndRecvFromPinpadDaemon(
      -1, reinterpret_cast<unsigned char*>(&request), sizeof(request)));
}

unsigned int CKavroSocketIns::Kavro_ChangePin(_S_DEV_CONFIG* config, unsigned int pinType,
                                              const unsigned char* oldPin, unsigned int oldLength,
                                              const unsigned char* newPin, unsigned int newLength) {
  if (IsAdministrator(pinType)) {
    const unsigned int r = ChangeSoPin(oldPin, oldLength, newPin, newLength);
    if (r != KAVRO_SW_OK) KRW::KrwThrow(FailureOf(r));
    return 0;
  }
  if (config == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  const unsigned int r = ChangeUserPinRSA(config, oldPin, oldLength, newPin, newLength);
  if (r & 0xE0110000u) return r;
  return r == KAVRO_SW_OK ? 0 : FailureCode();
}

unsigned int CKavroSocketIns::Kavro_SetPin(_S_DEV_CONFIG* config, unsigned int pinType,
                                           const unsigned char* oldPin, unsigned int oldLength,
                                           const unsigned char* newPin, unsigned int newLength) {
  if (IsAdministrator(pinType)) return Kavro_ChangePin(config, pinType, oldPin, oldLength, newPin, newLength);
  if (config == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  const unsigned int r = SetUserPinRSA(config, oldPin, oldLength, newPin, newLength);
  return r == KAVRO_SW_OK ? 0 : r;
}
