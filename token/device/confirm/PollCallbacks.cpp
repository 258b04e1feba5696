// The poll callbacks of the command layer's confirmations: the PIN pad library calls one every
// 500 ms while its confirmation dialog is open, with the key connection and an event block
// whose first byte is the event. Each works on a connection object around the descriptor,
// which it never closes.
#include <atomic>
#include <cstdint>

#include "ConfirmPoll.h"
#include "KavroProtocol.h"
#include "devcmd/KeyConfirm.h"
#include "krwcategories.h"
#include "krwtrace.h"

namespace {

enum : unsigned char {
  kEventPoll = 1,        // poll the key's button
  kEventCoordinate = 2,  // the keypad reports a coordinate (event byte 3)
  kEventWait = 3,        // the keypad is still being used
  kEventKeypadPoll = 7,  // poll the keypad's coordinate
  kEventKeypadEnd = 0x81,
};

constexpr unsigned char kNoCoordinate = 0xFF;
constexpr unsigned int kCoordinateByte = 3;

std::atomic<unsigned char> g_coordinate{kNoCoordinate};

// The first byte of the event block, or nothing without one.
bool EventOf(const unsigned char* event, unsigned int length, unsigned char* out) {
  if (event == nullptr || length == 0) return false;
  *out = event[0];
  return true;
}

// One command on the lent connection, its status word mapped to a poll code: a transport
// failure or the daemon's error reply counts as a lost connection, unless the daemon ended the
// connection with the key still there.
std::uint32_t PollWith(unsigned int descriptor, const unsigned char* command, unsigned int length) {
  CKavroSocketIns connection(descriptor);
  const int result = connection.Execute(command, length);
  if (result < 0 && connection.GetErrNo() == KAVRO_E_KEY_SERVED_OTHERS)
    return PINPAD_POLL_CONNECTION_ENDED;
  return PinpadPollCodeFromStatus(result < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(result));
}

const unsigned char kCoordinatePoll[] = {0xEB, 0x1E, 0x01, 0xE4, 0x04};
const unsigned char kKeypadEnd[] = {0xFD, 0x00, 0x00, 0xDA, 0x00};

}  // namespace

namespace devcmd {
void ClearPinCoordinate() { g_coordinate.store(kNoCoordinate); }
}  // namespace devcmd

unsigned int X_CoordinateButs(unsigned int descriptor, unsigned char* event, unsigned int length) {
  unsigned char e = 0;
  if (!EventOf(event, length, &e)) return PINPAD_POLL_FAILED;
  if (e != kEventPoll) return PINPAD_POLL_AGAIN;
  return PollWith(descriptor, kPinpadPollCommand, sizeof(kPinpadPollCommand));
}

unsigned int X_ButtonCoordinate_W4_5_Series(unsigned int descriptor, unsigned char* event,
                                            unsigned int length) {
  KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR, "X_ButtonCoordinate_W4_5_Series begin\n");
  unsigned char e = 0;
  if (!EventOf(event, length, &e)) return PINPAD_POLL_FAILED;
  switch (e) {
    case kEventPoll:
      return PollWith(descriptor, kPinpadPollCommand, sizeof(kPinpadPollCommand));
    case kEventKeypadPoll:
      return PollWith(descriptor, kCoordinatePoll, sizeof(kCoordinatePoll));
    case kEventKeypadEnd: {
      CKavroSocketIns connection(descriptor);
      connection.Execute(kKeypadEnd, sizeof(kKeypadEnd));  // the answer is not looked at
      return PINPAD_POLL_AGAIN;
    }
    default:
      return PINPAD_POLL_AGAIN;
  }
}

unsigned int X_CoordinateButsSign(unsigned int, unsigned char* event, unsigned int length) {
  unsigned char e = 0;
  if (!EventOf(event, length, &e)) return PINPAD_POLL_FAILED;
  return e == kEventPoll || e == kEventKeypadPoll ? PINPAD_POLL_CONFIRMED : PINPAD_POLL_AGAIN;
}

unsigned int X_ButtonCoordinate_PIN_HIP(unsigned int, unsigned char*, unsigned int) {
  return PINPAD_POLL_AGAIN;
}

unsigned int X_PinCoordinate(unsigned int, unsigned char* event, unsigned int length) {
  unsigned char e = 0;
  if (!EventOf(event, length, &e)) return PINPAD_POLL_FAILED;
  switch (e) {
    case kEventPoll:
      return g_coordinate.load() != kNoCoordinate ? PINPAD_POLL_CONFIRMED : PINPAD_POLL_AGAIN;
    case kEventCoordinate:
      if (length <= kCoordinateByte) return PINPAD_POLL_FAILED;
      g_coordinate.store(event[kCoordinateByte]);
      return PINPAD_POLL_CONFIRMED;
    case kEventWait:
      return PINPAD_POLL_AGAIN;
    default:
      return PINPAD_POLL_FAILED;
  }
}

unsigned char X_PinCoordinateStored() { return g_coordinate.load(); }
