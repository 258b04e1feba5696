/*
 * Reads the administrator and default user PINs through KavroProvision. Each read uses a new
 * CProvision object, so nothing is kept between calls, and wiping is passed on to KavroProvision.
 */
#include "Provisioning.h"

#include "KavroProvision.h"

namespace PinpadProvision {

void Wipe(void* data, std::size_t n) { KavroProvision::Wipe(data, n); }

std::uint32_t ReadAdminPin(unsigned char (&pin)[kAdminPinSize]) {
  const std::uint32_t result =
      KavroProvision::CProvision().ReadKey(KavroProvision::kAdminPin, pin, kAdminPinSize);
  // The buffer is wiped after a failed read, so callers can return early without wiping it
  // themselves.
  if (result != 0) Wipe(pin, sizeof(pin));
  return result;
}

std::uint32_t ReadDefaultUserPin(unsigned char (&pin)[kMaxPinSize], std::uint32_t* length) {
  unsigned int read = 0;
  const std::uint32_t result = KavroProvision::CProvision().ReadText(
      KavroProvision::kDefaultUserPin, reinterpret_cast<char*>(pin), 1, kMaxPinSize, &read);
  // *length is written only on success; after a failure it keeps the caller's value.
  if (result == 0) *length = read;
  return result;
}

}  // namespace PinpadProvision
