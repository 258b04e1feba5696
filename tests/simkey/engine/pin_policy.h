// What the key's PIN policy asks of other families. With the setting pin_policy=required the
// key's private parts (private-key operations, the private object area A313) answer 6982 until
// the user PIN has been verified in this session; without it they are open.
#ifndef SIMKEY_ENGINE_PIN_POLICY_H
#define SIMKEY_ENGINE_PIN_POLICY_H

#include "engine.h"

namespace simkey {

bool UserPinRequired(const KeyContext& k);

}  // namespace simkey

#endif
