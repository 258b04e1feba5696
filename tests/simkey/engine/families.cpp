/*
 * Builds the key's command families in a fixed order, the secure channel's first; the Dispatcher
 * offers a shared (CLA, INS) pair to its handlers in registration order, so this order decides
 * which family may decline to the next.
 */
#include "families.h"

#include "secure_channel.h"

namespace simkey {

std::vector<std::unique_ptr<CommandFamily>> MakeCommandFamilies() {
  std::vector<std::unique_ptr<CommandFamily>> families;
  families.push_back(channel::MakeChannelCommands());
  families.push_back(MakeFileCommands());
  families.push_back(MakeDeviceCommands());
  families.push_back(MakeDisplayCommands());
  families.push_back(MakePinCommands());
  families.push_back(MakeParamCommands());
  families.push_back(MakeKeyPairCommands());
  families.push_back(MakeBankSignCommands());
  families.push_back(MakeSecurityCommands());
  return families;
}

}  // namespace simkey
