// The token-API functions the object layer calls that are reached through the token API's
// function table: an entry that the library does not fill answers KAVROT_E_NOT_SUPPORTED.
#ifndef KAVRO_TOKEN_API_CALLS_H
#define KAVRO_TOKEN_API_CALLS_H

#include <cstdint>

#include "KavroToken.h"

namespace Kavro {
namespace TokenApi {

std::uint32_t ManTokenParam(std::uint32_t slot, std::uint32_t paramId, void* data);
std::uint32_t ImportPairKey(std::uint32_t slot, std::uint32_t* keyPairId, std::uint32_t flags,
                            unsigned char* blob, std::uint32_t len);
std::uint32_t ExportPairKey(std::uint32_t slot, std::uint32_t keyPairId, std::uint32_t flags,
                            unsigned char* out, std::uint32_t* len);
std::uint32_t InitToken(std::uint32_t slot, struct _S_DEV_INITINFO* info);
std::uint32_t ReloadPin(std::uint32_t slot, unsigned char* soPin, std::uint32_t soLen,
                        unsigned char* newUserPin, std::uint32_t newLen);
std::uint32_t ChangePin(std::uint32_t slot, std::uint32_t userType, unsigned char* oldPin,
                        std::uint32_t oldLen, unsigned char* newPin, std::uint32_t newLen);
std::uint32_t Login(std::uint32_t slot, std::uint32_t userType, unsigned char* pin,
                    std::uint32_t len);

}  // namespace TokenApi
}  // namespace Kavro

#endif
