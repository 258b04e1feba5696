// The key display's font mode and capability, and the font file the library loaded.
#include <algorithm>
#include <cstring>

#include "devcmd/KavroSocketIns.h"
#include "textglyph/LoadFontMap.h"

namespace {

// Sent as it stands; its reply is the block that GetCurrentFontMode reads its flags and capability
// from.
const unsigned char kFontInfoCommand[] = {0xF0, 0xF8, 0x00, 0x00, 0x0A, 0xDF, 0x20, 0x00,
                                          0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
// What of the capability reply is read, and where.
constexpr unsigned int kFontInfoRead = 32;
constexpr unsigned int kFlagsByte = 3;
constexpr unsigned char kHostGlyphsFlag = 0x08;
constexpr unsigned int kCapabilityByte = 8;
constexpr unsigned char kModeBits = 0x0F;

}  // namespace

// Only on KAVRO_SW_OK is the low nibble of bFontMode replaced by the mode's low nibble, and the
// high nibble (capability) is kept: 0x31 with mode 2 gives 0x32. The status word comes back either
// way.
int CKavroSocketIns::SetCurrentFontMode(_S_DEV_CONFIG* config, unsigned char mode) {
  const unsigned char command[] = {0xFC, 0xE1, 0x04, mode, 0x00};
  const int sw = Execute(command, sizeof(command));
  if (sw == static_cast<int>(KAVRO_SW_OK) && config != nullptr)
    config->bFontMode = static_cast<std::uint8_t>((config->bFontMode & ~kModeBits) | (mode & kModeBits));
  return sw;
}

unsigned int CKavroSocketIns::GetCurrentFontMode(_S_DEV_CONFIG* config, unsigned char* mode) {
  if (config == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  if (Execute(kFontInfoCommand, sizeof(kFontInfoCommand)) != static_cast<int>(KAVRO_SW_OK))
    return GetErrNo();
  unsigned char reply[kFontInfoRead] = {};
  const unsigned int length = std::min(GetLength(), kFontInfoRead);
  GetData(reply, length);
  // A reply without the flags byte says nothing (a zeroed buffer would read as capability 0).
  if (length <= kFlagsByte) return KAVRO_E_NOT_SUPPORTED;
  // Starts from the stored capability, which stays when the capability byte is neither 0 nor 1.
  unsigned int capability = config->bFontMode >> 4;
  if (reply[kFlagsByte] == 0) {
    capability = 0;
  } else if (length <= kCapabilityByte || !(reply[kFlagsByte] & kHostGlyphsFlag)) {
    return KAVRO_E_NOT_SUPPORTED;
  } else if (reply[kCapabilityByte] == 0) {
    capability = 2;
  } else if (reply[kCapabilityByte] == 1) {
    capability = 3;
  }
  // The capability goes into the high nibble beside the kept mode nibble: capability 2 with mode 1
  // gives 0x21.
  config->bFontMode = static_cast<std::uint8_t>(capability << 4 | (config->bFontMode & kModeBits));
  if (mode != nullptr) *mode = config->bFontMode;
  return KAVRO_OK;
}

unsigned int CKavroSocketIns::GetFontLibLength() { return mapLoad.GetLength(); }

const unsigned char* CKavroSocketIns::GetFontLibData() { return mapLoad.GetData(); }
