// The PIN pad daemon's display and button callbacks.
#include "KeyCallbacks.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "PinpadClient.h"
#include "textglyph/GlyphLookup.h"

namespace pinpad_daemon {

std::atomic<bool> b_longTimeProcessing{false};

namespace {

constexpr unsigned int kCellSize = 4;
constexpr unsigned int kTextHeader = 2;  // L, big-endian
// The key's status words of a glyph transfer.
constexpr std::uint32_t kMoreGlyphs = 0x9000;
constexpr std::uint32_t kTextComplete = 0x9001;
// The most bytes one read of a key reply brings (sendToAndRecvFromSocket).
constexpr unsigned int kReplyRead = 1024;

// Results of an exchange that carry no reply of the key: a failed exchange (0xFFFFFFFF) or the
// monitor daemon's 32-bit error code.
bool IsKeyStatus(std::uint32_t result) { return result <= 0xFFFF; }

// Characters per glyph command: n = (L - 10) / (40 g + 64), at most kMaxGlyphsPerCommand.
unsigned int GlyphsPerCommand(unsigned int l, unsigned int groups) {
  if (l < 10) return 0;
  const std::uint64_t n = (l - 10u) / (40ull * groups + 64u);
  return n > kMaxGlyphsPerCommand ? kMaxGlyphsPerCommand : static_cast<unsigned int>(n);
}

// One glyph command for `count` cells: header, data length, count, records.
std::vector<unsigned char> GlyphCommand(const unsigned char* cells, unsigned int count,
                                        bool fromUtf16, const unsigned char* font,
                                        unsigned int fontLength, bool* ok) {
  std::vector<unsigned char> command(kGlyphCommandHeader + count * kSignRecordSize);
  unsigned int recordsLength = count * kSignRecordSize;
  *ok = CommGetMatrixWithSign(cells, count * kCellSize, font, fontLength, fromUtf16,
                              command.data() + kGlyphCommandHeader, &recordsLength);
  if (!*ok) return {};
  command.resize(kGlyphCommandHeader + recordsLength);
  const unsigned int dataLength = recordsLength + 1;
  const unsigned char header[kGlyphCommandHeader] = {
      0xFC, 0xE1, 0x03, 0x00, 0x00, static_cast<unsigned char>(dataLength >> 8),
      static_cast<unsigned char>(dataLength), static_cast<unsigned char>(count)};
  std::memcpy(command.data(), header, sizeof(header));
  return command;
}

}  // namespace

std::uint32_t X_SendFontMap(unsigned int descriptor, unsigned char displayByte,
                            signed char codeForm, unsigned int fontGroups,
                            const unsigned char* text, unsigned int textLength,
                            const unsigned char* font, unsigned int fontLength) {
  (void)displayByte;
  if (text == nullptr || textLength < kTextHeader) return PINPAD_POLL_FAILED;
  const unsigned int l = static_cast<unsigned int>(text[0]) << 8 | text[1];
  const unsigned int perCommand = GlyphsPerCommand(l, fontGroups);
  const unsigned char* cells = text + kTextHeader;
  const unsigned int cellBytes = textLength - kTextHeader;
  // No command could carry a character, or there is none: nothing is sent.
  if (perCommand == 0 || cellBytes == 0) return PINPAD_POLL_FAILED;

  for (unsigned int at = 0; at < cellBytes;) {
    const unsigned int chunk = std::min(perCommand * kCellSize, cellBytes - at);
    if (chunk % kCellSize != 0) return PINPAD_POLL_FAILED;  // not whole cells
    bool ok = false;
    std::vector<unsigned char> command =
        GlyphCommand(cells + at, chunk / kCellSize, codeForm != 0, font, fontLength, &ok);
    if (!ok) return PINPAD_POLL_FAILED;
    unsigned int replyLength = 0;
    const std::uint32_t status = sendToAndRecvFromSocket(
        static_cast<int>(descriptor), command.data(), static_cast<unsigned int>(command.size()),
        nullptr, &replyLength);
    if (status == kTextComplete) return PINPAD_RESULT_OK;
    // The monitor daemon ended the connection: the display is not at fault.
    if (status == PINPAD_POLL_CONNECTION_ENDED) return PINPAD_POLL_CONNECTION_ENDED;
    if (status != kMoreGlyphs) return PINPAD_POLL_DISPLAY_FAILED;
    at += chunk;
  }
  return PINPAD_POLL_FAILED;  // the key never said that the text was complete
}

std::uint32_t X_ButtonCoordinate_W4_5_Series(unsigned int descriptor, unsigned char* keyInfo,
                                             unsigned int keyInfoLength) {
  // The same poll as the client's in-process confirmation.
  return X_ButtonCoordinate(descriptor, keyInfo, keyInfoLength);
}

std::uint32_t X_ButtonCoordinate_Sign(unsigned int descriptor, unsigned char* keyInfo,
                                      unsigned int keyInfoLength, unsigned char displayByte,
                                      signed char codeForm, unsigned int fontGroups,
                                      unsigned char* text, unsigned int& textLength,
                                      unsigned char* font, unsigned int fontLength) {
  (void)keyInfo;
  (void)keyInfoLength;
  const bool haveFont = font != nullptr && fontLength != 0;
  if (textLength != 0) {
    if (!haveFont) return PINPAD_POLL_DISPLAY_FAILED;
    const std::uint32_t sent = X_SendFontMap(descriptor, displayByte, codeForm, fontGroups, text,
                                             textLength, font, fontLength);
    if (sent == PINPAD_POLL_CONNECTION_ENDED) return sent;
    if (sent != PINPAD_RESULT_OK) return PINPAD_POLL_DISPLAY_FAILED;
  }
  unsigned char command[sizeof(kPinpadPollCommand)];
  std::memcpy(command, kPinpadPollCommand, sizeof(command));
  unsigned char reply[kReplyRead];
  unsigned int replyLength = sizeof(reply);
  const std::uint32_t status =
      sendToAndRecvFromSocket(static_cast<int>(descriptor), command, sizeof(command), reply,
                              &replyLength);
  // Only a reply of the key brings a text; an error reply of the monitor daemon is none.
  textLength = IsKeyStatus(status) ? replyLength : 0;
  if (textLength != 0) {
    if (!haveFont || text == nullptr || textLength > PINPAD_INSRECV_MAX)
      return PINPAD_POLL_DISPLAY_FAILED;
    std::memcpy(text, reply, textLength);
  }
  return PinpadPollCodeFromStatus(status);
}

bool X_IsLongTimeProcessingEnd() { return !b_longTimeProcessing.load(); }

std::uint32_t ButtonPoll(std::uint32_t device, unsigned char* keyInfo, std::uint32_t keyInfoLength,
                         std::uint8_t, std::int8_t, std::uint32_t, unsigned char*,
                         std::uint32_t*, unsigned char*, std::uint32_t) {
  return X_ButtonCoordinate_W4_5_Series(device, keyInfo, keyInfoLength);
}

std::uint32_t SignPoll(std::uint32_t device, unsigned char* keyInfo, std::uint32_t keyInfoLength,
                       std::uint8_t displayByte, std::int8_t codeForm, std::uint32_t fontGroups,
                       unsigned char* insRecv, std::uint32_t* insRecvLength,
                       unsigned char* fontMap, std::uint32_t fontMapLength) {
  if (insRecvLength == nullptr) return PINPAD_POLL_FAILED;
  return X_ButtonCoordinate_Sign(device, keyInfo, keyInfoLength, displayByte, codeForm,
                                 fontGroups, insRecv, *insRecvLength, fontMap, fontMapLength);
}

}  // namespace pinpad_daemon
