// Random bytes, key-pair generation and export, and token parameters.
#include <algorithm>
#include <climits>
#include <cstring>

#include "KavroToken.h"
#include "P11ObjectList.h"
#include "P11Token.h"
#include "TokenApiCalls.h"
#include "frame/ObjectFrame.h"

using p11t::ObjectCall;

namespace {

// Keeps the low 32 bits of a 64-bit number for the 32-bit token API, so 0x100000005 becomes 5.
std::uint32_t Low(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

// The seed buffer and its length are not read; the call fills out with len random bytes, just as
// P11_TOKEN_GenerateRandom does.
uint32_t P11_TOKEN_SeedRandom(uint64_t slot, unsigned char*, uint64_t, unsigned char* out,
                              uint64_t len) {
  return ObjectCall({"P11_TOKEN_SeedRandom"},
                    [&] { return KavroT_GetRandBytes(Low(slot), out, Low(len)); });
}

uint32_t P11_TOKEN_GenerateRandom(uint64_t slot, unsigned char*, uint64_t, unsigned char* out,
                                  uint64_t len) {
  return ObjectCall({"P11_TOKEN_GenerateRandom"},
                    [&] { return KavroT_GetRandBytes(Low(slot), out, Low(len)); });
}

uint32_t P11_TOKEN_GeneratePairKey(uint64_t slot, uint64_t bits, unsigned char* exponent,
                                   uint64_t exponentLen, uint8_t* keyPairId,
                                   unsigned char* publicValue, uint64_t* publicValueLen) {
  // The pair is generated first and its public value exported after, so a failure of the export
  // leaves the pair generated and keyPairId already set.
  return ObjectCall({"P11_TOKEN_GeneratePairKey"}, [&]() -> std::uint32_t {
    if (keyPairId == nullptr || publicValue == nullptr || publicValueLen == nullptr)
      return P11T_E_INVALID_ARGUMENT;
    // The key generates RSA key pairs only: a curve key is refused before any key command.
    if (exponent == nullptr) return P11T_E_NOT_SUPPORTED;
    // The key takes 32-bit values: longer ones are refused, never cut.
    if (bits > UINT_MAX || exponentLen > UINT_MAX) return P11T_E_INVALID_ARGUMENT;
    std::uint32_t id = 0;
    // The token API writes the new pair's id into id; only its low 8 bits reach the caller's byte,
    // so an id of 0x105 is reported as 0x05.
    std::uint32_t r = Kavro::TokenApi::GeneratePairKey(Low(slot), &id, Low(bits), exponent,
                                                       Low(exponentLen));
    if (r != KAVROT_OK) return r;
    *keyPairId = static_cast<std::uint8_t>(id);
    KRW::CBufferT<unsigned char> value;
    r = Kavro::TokenApi::ExportPublicValue(Low(slot), id, value);
    if (r != KAVROT_OK) return r;
    const auto length = static_cast<std::uint64_t>(value.GetLength());
    // Size query on short room: with room for 128 bytes and a 270-byte value, *publicValueLen
    // becomes 270 and the call fails, but the pair already exists and is not removed.
    if (*publicValueLen < length) {
      *publicValueLen = length;
      return P11T_E_BUFFER_TOO_SMALL;
    }
    // Skipping the copy for a zero length leaves publicValue untouched when the key returns an
    // empty value.
    if (length != 0) std::memcpy(publicValue, value.GetCBuffer(), length);
    *publicValueLen = length;
    return P11T_OK;
  });
}

// The 32-bit form passes every argument to the token API unchecked and unconverted.
uint32_t P11_TOKEN_GeneratePairKey_1(uint32_t slot, uint32_t* keyPairId, uint32_t bits,
                                     unsigned char* data, uint32_t len) {
  return ObjectCall({"P11_TOKEN_GeneratePairKey_1"}, [&] {
    return Kavro::TokenApi::GeneratePairKey(slot, keyPairId, bits, data, len);
  });
}

uint32_t P11_TOKEN_GeneratePairKeyEx(uint64_t slot, uint32_t count,
                                     struct _S_DEV_KEYPAIRINFO* items, uint32_t* id1,
                                     uint32_t* id2, uint32_t* id3) {
  return ObjectCall({"P11_TOKEN_GeneratePairKeyEx"}, [&] {
    return Kavro::TokenApi::GeneratePairKeyEx(Low(slot), count, items, id1, id2, id3);
  });
}

uint32_t P11_TOKEN_ExportPairKey(uint32_t slot, uint32_t keyPairId, uint32_t flags,
                                 unsigned char* out, uint32_t* len) {
  return ObjectCall({"P11_TOKEN_ExportPairKey"}, [&] {
    return Kavro::TokenApi::ExportPairKey(slot, keyPairId, flags, out, len);
  });
}

uint32_t P11_TOKEN_ManTokenParam(uint32_t slot, uint32_t paramId, void* data) {
  return ObjectCall({"P11_TOKEN_ManTokenParam"}, [&]() -> std::uint32_t {
    // The cache's own parameters; every other goes to the token API as it is.
    if (paramId == P11T_PARAM_STORED_FORM) {
      if (data == nullptr) return P11T_E_INVALID_ARGUMENT;
      // data is taken as the caller's form record: its handle selects the object, and the rest is
      // filled from the cache.
      P11T_STORED_FORM& form = *static_cast<P11T_STORED_FORM*>(data);
      // Refreshing first lets the stored form show what another process changed since the load.
      Kavro::g_p11ObjectList.RefreshFor(form.handle);
      return Kavro::g_p11ObjectList.StoredForm(form);
    }
    if (paramId == P11T_PARAM_REFRESH_SCOPE) {
      if (data == nullptr) return P11T_E_INVALID_ARGUMENT;
      const std::uint32_t which = *static_cast<const std::uint32_t*>(data);
      // Only the two scope markers are accepted; any other value is refused before the cache is
      // touched.
      if (which != P11T_REFRESH_SCOPE_BEGIN && which != P11T_REFRESH_SCOPE_END)
        return P11T_E_INVALID_ARGUMENT;
      // BEGIN opens the refresh scope, END closes it.
      Kavro::CP11ObjectList::RefreshScope(which == P11T_REFRESH_SCOPE_BEGIN);
      return P11T_OK;
    }
    return Kavro::TokenApi::ManTokenParam(slot, paramId, data);
  });
}
