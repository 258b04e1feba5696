// Which objects this process may load from a key: the private ones only while the user PIN is
// verified on the key and this process holds the PIN in the daemon's cache.
#include "KavroToken.h"
#include "ObjectDirectory.h"
#include "devcmd/KavroSocketIns.h"
#include "pin/PinCache.h"

namespace kavrot {

std::uint32_t X_GETLoadType(CKavroSocketIns& ins, std::uint32_t id, std::uint32_t* loadType) {
  _S_DEV_CONFIG unused{};
  std::uint32_t type = 0;
  std::uint32_t result = ins.Kavro_DeviceParam(&unused, id, &type);
  if (result != KAVROT_OK) return result;
  if (type == KAVROT_LOAD_ALL) {
    bool held = false;
    result = X_HoldsCachedPin(ins, &held);
    if (result != KAVROT_OK) return result;
    // This process holds no PIN in the cache: it is not logged in.
    if (!held) type = KAVROT_LOAD_PUBLIC;
  }
  *loadType = type;
  return KAVROT_OK;
}

}  // namespace kavrot
