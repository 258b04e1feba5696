// PIN verification with the daemon-side PIN cache.
#ifndef KAVRO_TOKEN_PIN_VERIFY_H
#define KAVRO_TOKEN_PIN_VERIFY_H

#include <cstdint>

#include "devcmd/DevConfig.h"

class CKavroSocketIns;

namespace kavrot {

// Verifies a PIN on the call's key (userType's low 16 bits: 2 the user PIN, 1 the administrator
// PIN). With pin null and len 0 the PIN is the user PIN this process holds in the daemon's
// cache, sent as it is stored (a key that takes the user PIN on its keypad is sent nothing: the
// PIN held is verified there since the entry of the login that saved it); a given PIN is first replaced by its MD5 digest when the key keeps
// that PIN as a digest. A verified user PIN this process does not yet hold is held from then on:
// when the daemon's entry already holds that PIN, beside every process that holds it (the entry
// is not rewritten); else it is saved to the cache (when it fits there), which ends the others'
// hold. The cache never takes an administrator PIN.
// Result: 0; KAVROT_E_GENERAL when no PIN is given and this process holds none (or the PIN is
// the administrator's); a wrong user PIN KAVROT_E_PIN_LOCKED + the tries left, a blocked one
// KAVROT_E_PIN_LOCKED (both end the hold); an administrator PIN's status word unchanged; any
// other failure's code.
std::uint32_t X_VerifyPin(CKavroSocketIns& ins, _S_DEV_CONFIG& config,
                          std::uint32_t userType, const unsigned char* pin, std::uint32_t len);

// A failed check of the cached user PIN before a private object is reached (X_VerifyPin without
// a PIN), as the object API reports it: the PIN's own code (a wrong PIN, KAVROT_E_PIN_LOCKED +
// the tries left; a blocked one), and no PIN held for the key (KAVROT_E_GENERAL) as the key's
// refusal for want of a verified PIN (KAVROT_E_STATUS_BASE + 0x6982): the caller is not logged
// in. Other codes pass.
std::uint32_t PrivateAccessFailure(std::uint32_t pinCheck) noexcept;

// The hashing flag of a user type in the device record (byte 143).
std::uint8_t PinDigestFlag(std::uint32_t userType) noexcept;
// A key status word of a failed PIN operation (KAVROT_E_STATUS_BASE + the word, or the bare word)
// as the token API reports it: 63Cx becomes KAVROT_E_PIN_LOCKED + x, 6983 KAVROT_E_PIN_LOCKED;
// other codes pass.
std::uint32_t PinFailureCode(std::uint32_t code) noexcept;

}  // namespace kavrot

#endif
