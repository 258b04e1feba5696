// The object-API functions that hand their arguments to the token API as they are.
#include <mutex>

#include "KavroToken.h"
#include "KavroTokenStore.h"
#include "P11Token.h"
#include "frame/ObjectFrame.h"

using p11t::ObjectCall;

uint32_t P11_TOKEN_CreateTokenObjcet(uint32_t slot, uint32_t kind, int32_t* index,
                                     unsigned char* data, uint32_t len, uint32_t keyPairMask) {
  return ObjectCall({"P11_TOKEN_CreateTokenObjcet"}, [&] {
    // Under the key's store lock, as every write of the process.
    std::lock_guard<std::recursive_mutex> store(kavrot::StoreMutex(slot));
    return KavroT_CreateObject(slot, kind, reinterpret_cast<uint32_t*>(index), data, len,
                               keyPairMask);
  });
}

uint32_t P11_TOKEN_AppendEvent(_KAVRO_EVENT_INFO* event) {
  return ObjectCall({"P11_TOKEN_AppendEvent"}, [&] { return KavroT_AppendEventInfo(0, event); });
}
