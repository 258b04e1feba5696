// Which objects this process may load from a key: the private ones only while the user PIN is
// verified on the key and the PIN in the daemon's cache is this process's.
#include "KavroToken.h"
#include "ObjectDirectory.h"
#include "devcmd/KavroSocketIns.h"
#include "frame/ProcessState.h"

namespace kavrot {

std::uint32_t X_GETLoadType(CKavroSocketIns& ins, std::uint32_t id, std::uint32_t* loadType) {
  _S_DEV_CONFIG unused{};
  std::uint32_t type = 0;
  std::uint32_t result = ins.Kavro_DeviceParam(&unused, id, &type);
  if (result != KAVROT_OK) return result;
  if (type == KAVROT_LOAD_ALL) {
    std::uint64_t index = 0;
    result = ins.Kavro_GetRemotePinIndexFromServer(&index);
    if (result != KAVROT_OK) return result;
    // Another process's PIN is in the cache: this one is not logged in.
    if (index != RememberedPinIndex(ins.GetSlotID())) type = KAVROT_LOAD_PUBLIC;
  }
  *loadType = type;
  return KAVROT_OK;
}

}  // namespace kavrot
