// Calls through the token API's function table.
#include "TokenApiCalls.h"

#include <cstring>

#include "P11Token.h"

namespace Kavro {
namespace TokenApi {

namespace {

// Room for the exported record: the size of the stack buffer ExportPublicValue hands to the
// export, and the upper bound its answer is checked against.
constexpr std::uint32_t kExportRecordRoom = 2304;
// The export flag that asks the key for the pair's public value rather than another form of the
// pair.
constexpr std::uint32_t kExportPublicFlag = 0x20000;

// Asks the library for its function table on every call rather than keeping it, so each wrapper
// below reads the entry the library offers at that moment.
const KAVROT_FUNCTION_LIST& Table() {
  void* table = nullptr;
  KavroT_GetFunctionList(&table);
  return *static_cast<const KAVROT_FUNCTION_LIST*>(table);
}

// Arguments are passed on unchanged. An entry the library leaves null is never called and answers
// KAVROT_E_NOT_SUPPORTED, so a caller sees the same kind of code from a missing function as from a
// refused one.
template <typename Fn, typename... Args>
std::uint32_t Call(Fn fn, Args... args) {
  return fn != nullptr ? fn(args...) : KAVROT_E_NOT_SUPPORTED;
}

}  // namespace

// Each wrapper below only looks up its own entry in the table and goes through Call, returning the
// library's code unchanged; none of them checks or changes its pointers or lengths.
std::uint32_t ManTokenParam(std::uint32_t slot, std::uint32_t paramId, void* data) {
  return Call(Table().KavroT_ManTokenParam, slot, paramId, data);
}
std::uint32_t GetObjectList(std::uint32_t slot, std::uint32_t typeMask, std::uint32_t* indices,
                            std::uint32_t* count) {
  return Call(Table().KavroT_GetObjectList, slot, typeMask, indices, count);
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

std::uint32_t GeneratePairKey(std::uint32_t slot, std::uint32_t* keyPairId, std::uint32_t bits,
                              unsigned char* data, std::uint32_t len) {
  return Call(Table().KavroT_GeneratePairKey, slot, keyPairId, bits, data, len);
}
std::uint32_t GeneratePairKeyEx(std::uint32_t slot, std::uint32_t count,
                                struct _S_DEV_KEYPAIRINFO* items, std::uint32_t* id1,
                                std::uint32_t* id2, std::uint32_t* id3) {
  return Call(Table().KavroT_GeneratePairKeyEx, slot, count, items, id1, id2, id3);
}
std::uint32_t RsaEncrypt(std::uint32_t slot, std::uint32_t keyPairId, unsigned char* in,
                         std::uint32_t inLen, unsigned char* out, std::uint32_t* outLen) {
  return Call(Table().KavroT_RsaEncrypt, slot, keyPairId, in, inLen, out, outLen);
}
std::uint32_t RsaDecrypt(std::uint32_t slot, std::uint32_t keyPairId, unsigned char* in,
                         std::uint32_t inLen, unsigned char* out, std::uint32_t* outLen) {
  return Call(Table().KavroT_RsaDecrypt, slot, keyPairId, in, inLen, out, outLen);
}
std::uint32_t RsaSign(std::uint32_t slot, std::uint32_t keyPairId, std::uint32_t hashFlags,
                      unsigned char* data, std::uint32_t len, unsigned char* sig,
                      std::uint32_t* sigLen) {
  return Call(Table().KavroT_RsaSign, slot, keyPairId, hashFlags, data, len, sig, sigLen);
}
std::uint32_t RsaSign_rnb(std::uint32_t slot, _S_DEV_SIGN_DATA* request) {
  return Call(Table().KavroT_RsaSign_rnb, slot, request);
}
std::uint32_t RsaVerify(std::uint32_t slot, std::uint32_t keyPairId, std::uint32_t flags,
                        unsigned char* sig, std::uint32_t sigLen, unsigned char* data,
                        std::uint32_t* len) {
  return Call(Table().KavroT_RsaVerify, slot, keyPairId, flags, sig, sigLen, data, len);
}
std::uint32_t DevAlgCalc(std::uint32_t slot, std::uint8_t mode, std::uint32_t alg,
                         unsigned char* key, unsigned char* in, std::uint32_t inLen,
                         unsigned char* out, std::uint32_t* outLen) {
  return Call(Table().KavroT_DevAlgCalc, slot, mode, alg, key, in, inLen, out, outLen);
}
std::uint32_t EccEncrypt(std::uint32_t slot, std::uint32_t keyId, unsigned char* in,
                         std::uint32_t inLen, unsigned char* out, std::uint32_t* outLen) {
  return Call(Table().KavroT_EccEncrypt, slot, keyId, in, inLen, out, outLen);
}
std::uint32_t EccDecrypt(std::uint32_t slot, std::uint32_t keyId, unsigned char* in,
                         std::uint32_t inLen, unsigned char* out, std::uint32_t* outLen) {
  return Call(Table().KavroT_EccDecrypt, slot, keyId, in, inLen, out, outLen);
}

// Exports the public record into a local buffer, checks it, and sets value to the bytes of the
// value inside it. On any failure value is left as it was.
std::uint32_t ExportPublicValue(std::uint32_t slot, std::uint32_t keyPairId,
                                KRW::CBufferT<unsigned char>& value) {
  // Zero-filled, so bytes the key does not write read as 0. length goes in as the room and comes
  // back as the size the key wrote.
  unsigned char record[kExportRecordRoom] = {};
  std::uint32_t length = kExportRecordRoom;
  const std::uint32_t result =
      ExportPairKey(slot, keyPairId, kExportPublicFlag, record, &length);
  // An export failure is passed through as it is, before any byte of the record is read.
  if (result != KAVROT_OK) return result;
  std::uint32_t valueLength = 0;
  // memcpy reads the 4 length bytes at offset 4 in host byte order and does not depend on how the
  // buffer is aligned.
  std::memcpy(&valueLength, record + 4, sizeof(valueLength));
  // Summed in 64 bits: a length from the key must not wrap past the check.
  const std::uint64_t at = length / 3;
  // The reported length is checked against the room first, since every later check trusts it; the
  // four-byte tag comes next. Then the value must end within the record. For a 300-byte record, at
  // is 100: a value length of 250 ends at 350 and is refused, while 200 ends at 300 and passes.
  if (length > kExportRecordRoom || std::memcmp(record, "ME 3", 4) != 0 ||
      at + valueLength > length)
    return P11T_E_DATA;
  // valueLength is at most length, which is at most 2304, so the cast to int cannot go negative.
  value.SetCBuffer(record + at, static_cast<int>(valueLength));
  return KAVROT_OK;
}

}  // namespace TokenApi
}  // namespace Kavro
