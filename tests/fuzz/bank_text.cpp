// The bank's confirmation text (TLVParse) and what the token library prepares from it for a
// bank signature: whatever the bytes, the items found lie inside the text, the displayed part is
// the text's own end, and a partial digest's tail lies inside the text and ends where the
// displayed part begins.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "KavroToken.h"
#include "SignPreparation.h"
#include "TLVParse.h"
#include "krwexception.h"

namespace {

using kavrot::CBankSignPreparation;

bool Inside(const unsigned char* begin, const unsigned char* end, const void* at,
            std::uint64_t length) {
  const auto* p = static_cast<const unsigned char*>(at);
  return p >= begin && p <= end && length <= static_cast<std::uint64_t>(end - p);
}

void CheckItems(unsigned char* data, std::uint32_t length) {
  TLVParse::stTLVData items{};
  const bool bank = TLVParse::Parse(data, length, &items);
  const unsigned char* end = data + length;
  // Whatever was filled in lies inside the text with its head; a parsed text's data too.
  for (const TLVParse::stTLV* item : {items.item02, items.item01, items.item00}) {
    if (item == nullptr) continue;
    if (!Inside(data, end, item, TLVParse::GetTLLen())) __builtin_trap();
    if (bank && !Inside(data, end, item, TLVParse::GetTLLen() + TLVParse::GetDataLen(item)))
      __builtin_trap();
  }
  if (!bank) return;
  if (items.item02 == nullptr || items.item01 == nullptr || items.item00 == nullptr)
    __builtin_trap();
  (void)TLVParse::GetDataCode(items.item02);
  (void)TLVParse::GetLangID(items.item02);
  // The three items fill the text exactly: the "00" item ends it.
  const auto* last = reinterpret_cast<const unsigned char*>(items.item00);
  if (last + TLVParse::GetTLLen() + TLVParse::GetDataLen(items.item00) != end) __builtin_trap();
}

void CheckPreparation(unsigned char* data, std::uint32_t length) {
  _S_DEV_CONFIG config;
  std::memset(&config, 0, sizeof(config));
  std::memcpy(config.policy.szModelCode, "8436", 4);
  unsigned char point[64];
  for (unsigned i = 0; i < sizeof(point); ++i) point[i] = static_cast<unsigned char>(i + 1);
  const struct {
    std::uint32_t algorithm;
    std::uint32_t hash;
  } ways[] = {{kavrot::kSignAlgorithmRsa, KAVROT_HASH_SHA256},
              {kavrot::kSignAlgorithmRsa, KAVROT_HASH_SHA512},
              {kavrot::kSignAlgorithmSm2, KAVROT_HASH_SM3}};
  for (const auto& way : ways) {
    for (std::uint32_t keyPairType : {3u, 4u}) {
      _S_DEV_SIGN_DATA request;
      std::memset(&request, 0, sizeof(request));
      request.dwSize = sizeof(request);
      request.dwAlgorithm = way.algorithm;
      request.dwKeyPairType = keyPairType;
      request.dwHashFlag = way.hash;
      request.pbData = data;
      request.dwDataLength = length;
      request.pbPublicKey = point;
      request.dwPublicKeyLength = sizeof(point);
      CBankSignPreparation out;
      std::uint32_t rc = 0;
      try {
        rc = kavrot::PrepareBankSignature(request, config, out);
      } catch (const KRW::CKrwException&) {
        continue;  // a digest the library refuses: a clear failure
      }
      // The displayed part is the text's own end, zero-terminated.
      const std::uint32_t shown = out.DisplayLength();
      if (shown > length || (shown != 0 && (out.displayText.back() != 0 ||
                                            std::memcmp(out.displayText.data(),
                                                        data + length - shown, shown) != 0)))
        __builtin_trap();
      if (rc != KAVROT_OK || out.hashMode != kavrot::kHashModeState) continue;
      // The key finishes the digest: the tail runs from the last whole block up to the
      // displayed part; when the Z value and the data before it make no block, the tail is a
      // copy of the Z value's rest and that data.
      const std::uint32_t before = length - shown;
      if (out.tail != nullptr && out.tail == out.tailBytes.data()) {
        if (out.digestLength != 0 || out.tailLength != out.tailBytes.size() ||
            out.tailLength <= before ||
            (before != 0 && std::memcmp(out.tail + out.tailLength - before, data, before) != 0))
          __builtin_trap();
      } else if (out.tail < data || out.tail + out.tailLength != data + before) {
        __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact copy: the sanitizer sees any read past its end.
  std::vector<unsigned char> text(data, data + size);
  unsigned char* bytes = text.empty() ? nullptr : text.data();
  const auto length = static_cast<std::uint32_t>(text.size());
  CheckItems(bytes, length);
  CheckPreparation(bytes, length);
  return 0;
}
