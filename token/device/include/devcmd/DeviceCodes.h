// Result codes of the device command layer.
#ifndef KAVRO_DEVICE_CODES_H
#define KAVRO_DEVICE_CODES_H

#include <cstdint>

enum : std::uint32_t {
  KAVRO_OK = 0,
  // No key, no daemon, or the connection to it was lost.
  KAVRO_E_NO_CONNECTION = 0x8010002Eu,
  // A key status word xxxx is reported as 0xE0E0xxxx.
  KAVRO_E_STATUS_BASE = 0xE0E00000u,
  // A bad argument (null pointer, a length the command cannot carry).
  KAVRO_E_INVALID_ARGUMENT = 0xE0110001u,
  // The key's answer cannot be used (or the operation is not supported).
  KAVRO_E_NOT_SUPPORTED = 0xE0110003u,
  // A confirmation on the key's button: cancelled on the key (-100), the key's own time-out.
  KAVRO_E_CANCELLED = 0xFFFFFF9Cu,
  KAVRO_E_CONFIRM_TIMEOUT = 0xE011000Fu,
  // Data of the wrong kind (a key blob's magic), or lengths that lie about it.
  KAVRO_E_DATA = 0xE0110002u,
  // A result that does not fit the room the caller gave (nothing is written).
  KAVRO_E_BUFFER_TOO_SMALL = 0xE0110055u,
  // A general failure: an answer that is not what was asked for.
  KAVRO_E_GENERAL = 0xE011FFFFu,
  // A plain initialisation the key confirmed whose temporary PIN could not be changed to the
  // new one (the change refused or cancelled on every ask, the key pulled): the key is emptied
  // and holds a user PIN nobody knows until it is initialised again.
  KAVRO_E_INITIALISED_NO_PIN = 0xE0110064u,
};

// Status words of the key.
enum : std::uint32_t {
  KAVRO_SW_OK = 0x9000,
  KAVRO_SW_WAIT_BUTTON = 0x9001,
  KAVRO_SW_ACCEPTED = 0x900A,
};

#endif
