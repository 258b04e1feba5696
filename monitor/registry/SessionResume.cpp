// The session state a key connection takes back when it carries on after others.
#include "registry/SessionResume.h"

namespace {

// The forms the token library sends of the font mode, FC E1 04 m 00, and of the display's
// language and data code, F0 FE 00 01|02 01 b; a SELECT in whatever form the key accepted.
constexpr std::uint32_t kFontModeLength = 5;
constexpr std::uint32_t kDisplaySettingLength = 6;

bool Is(const std::uint8_t* c, std::uint32_t length, std::uint32_t wanted, std::uint8_t cla,
        std::uint8_t ins, std::uint8_t p1) {
  return length == wanted && c[0] == cla && c[1] == ins && c[2] == p1;
}

}  // namespace

void CSessionResume::Note(const std::uint8_t* c, std::uint32_t length, const std::uint8_t* reply,
                          std::uint32_t replyLength) {
  int kind = kKinds;
  if (length >= 2 && c[0] == 0x00 && c[1] == 0xA4) {
    kind = kSelection;
  } else if (Is(c, length, kFontModeLength, 0xFC, 0xE1, 0x04)) {
    kind = kFontMode;
  } else if (Is(c, length, kDisplaySettingLength, 0xF0, 0xFE, 0x00) && c[4] == 0x01 &&
             (c[3] == 0x01 || c[3] == 0x02)) {
    kind = c[3] == 0x01 ? kLanguage : kDataCode;
  }
  if (kind == kKinds) return;
  const bool accepted =
      replyLength >= 2 && reply[replyLength - 2] == 0x90 && reply[replyLength - 1] == 0x00;
  if (accepted) m_last[kind].assign(c, c + length);
}

bool CSessionResume::Empty() const {
  for (const auto& last : m_last) {
    if (!last.empty()) return false;
  }
  return true;
}

std::vector<std::vector<std::uint8_t>> CSessionResume::Commands() const {
  std::vector<std::vector<std::uint8_t>> commands;
  for (const auto& last : m_last) {
    if (!last.empty()) commands.push_back(last);
  }
  return commands;
}
