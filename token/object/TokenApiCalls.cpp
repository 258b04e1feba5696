// Calls through the token API's function table.
#include "TokenApiCalls.h"

namespace Kavro {
namespace TokenApi {

namespace {

const KAVROT_FUNCTION_LIST& Table() {
  void* table = nullptr;
  KavroT_GetFunctionList(&table);
  return *static_cast<const KAVROT_FUNCTION_LIST*>(table);
}

template <typename Fn, typename... Args>
std::uint32_t Call(Fn fn, Args... args) {
  return fn != nullptr ? fn(args...) : KAVROT_E_NOT_SUPPORTED;
}

}  // namespace

std::uint32_t ManTokenParam(std::uint32_t slot, std::uint32_t paramId, void* data) {
  return Call(Table().KavroT_ManTokenParam, slot, paramId, data);
}
std::uint32_t ImportPairKey(std::uint32_t slot, std::uint32_t* keyPairId, std::uint32_t flags,
                            unsigned char* blob, std::uint32_t len) {
  return Call(Table().KavroT_ImportPairKey, slot, keyPairId, flags, blob, len);
}
std::uint32_t ExportPairKey(std::uint32_t slot, std::uint32_t keyPairId, std::uint32_t flags,
                            unsigned char* out, std::uint32_t* len) {
  return Call(Table().KavroT_ExportPairKey, slot, keyPairId, flags, out, len);
}
std::uint32_t InitToken(std::uint32_t slot, struct _S_DEV_INITINFO* info) {
  return Call(Table().KavroT_InitToken, slot, info);
}
std::uint32_t ReloadPin(std::uint32_t slot, unsigned char* soPin, std::uint32_t soLen,
                        unsigned char* newUserPin, std::uint32_t newLen) {
  return Call(Table().KavroT_ReloadPin, slot, soPin, soLen, newUserPin, newLen);
}
std::uint32_t ChangePin(std::uint32_t slot, std::uint32_t userType, unsigned char* oldPin,
                        std::uint32_t oldLen, unsigned char* newPin, std::uint32_t newLen) {
  return Call(Table().KavroT_ChangePin, slot, userType, oldPin, oldLen, newPin, newLen);
}
std::uint32_t Login(std::uint32_t slot, std::uint32_t userType, unsigned char* pin,
                    std::uint32_t len) {
  return Call(Table().KavroT_Login, slot, userType, pin, len);
}

}  // namespace TokenApi
}  // namespace Kavro
