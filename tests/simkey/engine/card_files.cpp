/*
 * Builds the files of a fresh key from packed records copied byte for byte, and derives the
 * object-store layout that sizes A313 and A314 from the memory totals.
 */
#include "card_files.h"

#include <algorithm>
#include <cstring>

namespace simkey::cardfile {

// Pads the whole field first, then copies at most size bytes, so a longer text is cut and no
// terminator is added.
void PutText(char* field, std::size_t size, const std::string& text, char pad) {
  std::memset(field, pad, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// True for the reserved ranges, the last one running to the record's end at byte 92.
bool CarriedDeviceInfoByte(std::size_t offset) {
  return offset < 4 || (offset >= 8 && offset < 20) || (offset >= 68 && offset < 76) ||
         offset == 79 || (offset >= 81 && offset < sizeof(DeviceInfo));
}

StoreLayout LayoutFor(const std::string& cos, std::uint32_t total_public, std::uint32_t total_private) {
  StoreLayout l;
  if (cos == "4K27") {
    l.split = 24;
    return l;
  }
  std::uint64_t p = total_public, r = total_private;
  // The template's 8192 public and 8192 private plus 4096 make 20480, not over 32768, so blocks
  // stay 128 and split is (8192 + 1536) >> 10 = 9: 9 * 8 * 128 = 9216 public and 23 * 8 * 128 =
  // 23552 private bytes.
  if (p + r + 4096 > 32768) {
    l.block = 256;
    l.split = static_cast<unsigned>(((p + 3072) >> 11) & 0x3F);
  } else {
    l.split = static_cast<unsigned>(((p + 1536) >> 10) & 0x3F);
  }
  // The host keeps a split of 1 to 31 (a larger public memory would leave no private area).
  l.split = std::min(31u, std::max(1u, l.split));
  return l;
}

template <typename T>
Bytes RecordBytes(const T& record) {
  // Copies the packed record's in-memory bytes, which the header's little-endian assertion makes
  // the file's byte order.
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
  return Bytes(p, p + sizeof record);
}

std::vector<std::pair<std::uint16_t, std::optional<Bytes>>> TemplateFiles(
    const std::string& serial) {
  PolicyFile policy{};
  std::memcpy(policy.model, "8417", 4);
  policy.key_pair_slots = 8;

  TokenFile token{};
  TokenInfo32& info = token.info;
  PutText(info.label, sizeof info.label, "RNB USB Key");
  PutText(info.manufacturer, sizeof info.manufacturer, "Kavro");
  PutText(info.model, sizeof info.model, "ZIze");
  PutText(info.serial, sizeof info.serial, serial);
  info.flags = 0x0000040D;  // RNG, login required, user PIN initialised, token initialised
  info.max_pin = 16;
  info.min_pin = 6;
  info.total_public = info.free_public = kObjectAreaSize;
  info.total_private = info.free_private = kObjectAreaSize;
  info.hardware_version[0] = info.firmware_version[0] = 1;
  PutText(info.utc_time, sizeof info.utc_time, "");

  return {
      {kDirectory, std::nullopt},
      {kPolicy, RecordBytes(policy)},
      {kToken, RecordBytes(token)},
      {kObjectDirectory, Bytes(228, 0)},
      {kPrivateObjects, Bytes(LayoutFor("", kObjectAreaSize, kObjectAreaSize).PrivateBytes(), 0)},
      {kPublicObjects, Bytes(LayoutFor("", kObjectAreaSize, kObjectAreaSize).PublicBytes(), 0)},
      {kBirthData, Bytes(1560, 0)},
  };
}

}  // namespace simkey::cardfile
