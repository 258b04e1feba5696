// The token-API functions the object layer calls that are reached through the token API's
// function table: an entry that the library does not fill answers KAVROT_E_NOT_SUPPORTED.
#ifndef KAVRO_TOKEN_API_CALLS_H
#define KAVRO_TOKEN_API_CALLS_H

#include <cstdint>

#include "KavroToken.h"
#include "krwbuffer.h"

namespace Kavro {
namespace TokenApi {

std::uint32_t ManTokenParam(std::uint32_t slot, std::uint32_t paramId, void* data);
std::uint32_t GetObjectList(std::uint32_t slot, std::uint32_t typeMask, std::uint32_t* indices,
                            std::uint32_t* count);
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
std::uint32_t GeneratePairKey(std::uint32_t slot, std::uint32_t* keyPairId, std::uint32_t bits,
                              unsigned char* data, std::uint32_t len);
std::uint32_t GeneratePairKeyEx(std::uint32_t slot, std::uint32_t count,
                                struct _S_DEV_KEYPAIRINFO* items, std::uint32_t* id1,
                                std::uint32_t* id2, std::uint32_t* id3);
std::uint32_t RsaEncrypt(std::uint32_t slot, std::uint32_t keyPairId, unsigned char* in,
                         std::uint32_t inLen, unsigned char* out, std::uint32_t* outLen);
std::uint32_t RsaDecrypt(std::uint32_t slot, std::uint32_t keyPairId, unsigned char* in,
                         std::uint32_t inLen, unsigned char* out, std::uint32_t* outLen);
std::uint32_t RsaSign(std::uint32_t slot, std::uint32_t keyPairId, std::uint32_t hashFlags,
                      unsigned char* data, std::uint32_t len, unsigned char* sig,
                      std::uint32_t* sigLen);
std::uint32_t RsaSign_rnb(std::uint32_t slot, _S_DEV_SIGN_DATA* request);
std::uint32_t RsaVerify(std::uint32_t slot, std::uint32_t keyPairId, std::uint32_t flags,
                        unsigned char* sig, std::uint32_t sigLen, unsigned char* data,
                        std::uint32_t* len);
std::uint32_t DevAlgCalc(std::uint32_t slot, std::uint8_t mode, std::uint32_t alg,
                         unsigned char* key, unsigned char* in, std::uint32_t inLen,
                         unsigned char* out, std::uint32_t* outLen);
std::uint32_t EccEncrypt(std::uint32_t slot, std::uint32_t keyId, unsigned char* in,
                         std::uint32_t inLen, unsigned char* out, std::uint32_t* outLen);
std::uint32_t EccDecrypt(std::uint32_t slot, std::uint32_t keyId, unsigned char* in,
                         std::uint32_t inLen, unsigned char* out, std::uint32_t* outLen);

// The public value of a key pair as the key exports it (flag 0x20000): an "ME 3" record of at
// most 2304 bytes whose value starts at a third of the record, its length at byte 4. 0, the
// export's code, or 0xE0110002 for a record that is not one or whose value runs past its end.
std::uint32_t ExportPublicValue(std::uint32_t slot, std::uint32_t keyPairId,
                                KRW::CBufferT<unsigned char>& value);

}  // namespace TokenApi
}  // namespace Kavro

#endif
