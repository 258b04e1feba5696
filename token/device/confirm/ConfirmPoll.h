// What the confirmations share with their poll callbacks.
#ifndef KAVRO_CONFIRM_POLL_H
#define KAVRO_CONFIRM_POLL_H

#include <cstdint>

#include "PinpadProtocol.h"

namespace devcmd {

// Bytes 12 and 13 of the keypad PIN entry's block, its u32 at 20 and the indicator's kind.
inline constexpr std::uint8_t kKeypadSizeByte = 40;
inline constexpr std::uint32_t kKeypadValue20 = 10;
inline constexpr unsigned kKeypadIndicatorKind = 2;

// A poll callback of the command layer (descriptor, event block, its length) in the shape the
// PIN pad library's confirmation dialog calls (PinpadButtonPollCallback): the dialog's own
// values beyond the first three are not used.
template <unsigned int (*Callback)(unsigned int, unsigned char*, unsigned int)>
std::uint32_t DialogPoll(std::uint32_t device, unsigned char* keyInfo, std::uint32_t keyInfoLength,
                         std::uint8_t, std::int8_t, std::uint32_t, unsigned char*, std::uint32_t*,
                         unsigned char*, std::uint32_t) {
  return Callback(device, keyInfo, keyInfoLength);
}

// Forgets the coordinate X_PinCoordinate stored (0xFF).
void ClearPinCoordinate();

}  // namespace devcmd

#endif
