// The PIN pad daemon's display and button callbacks: what its confirmation dialog calls every
// 500 ms on the key connection a client lent it, and the end test of its wait dialog.
//
//   X_ButtonCoordinate_W4_5_Series  plain confirmation (pad type 999): polls the key's button
//   X_ButtonCoordinate_Sign         confirmation of a text (pad type 204): sends the glyphs of the
//                                   text the key gave (at the first poll, and again whenever a
//                                   poll brings a new text), then polls
//   X_SendFontMap                   the glyph transfer itself
//   X_IsLongTimeProcessingEnd       true once no long operation is under way
//
// Every exchange with the key is one command and one reply on the lent descriptor
// (sendToAndRecvFromSocket); poll status words map through PinpadPollCodeFromStatus, the one
// mapping of the system (only an exact 63Cx counts as done; a lost connection is 0xA0120008).
// Glyph records come from the shared text conversion and glyph lookup (rnb_textglyph).
//
// The names live in a namespace of their own: the daemon links the token library, whose
// command layer has poll callbacks of the same names, and neither may interpose on the other.
// No Qt here: the daemon's dialogs call these through the adapters below.
#ifndef PINPAD_DAEMON_KEY_CALLBACKS_H
#define PINPAD_DAEMON_KEY_CALLBACKS_H

#include <atomic>
#include <cstdint>

#include "PinpadProtocol.h"

namespace pinpad_daemon {

// Glyph commands: FC E1 03 00, 00 and the data length (records + 1) big-endian, the number of
// characters, the records.
inline constexpr unsigned int kGlyphCommandHeader = 8;
// Characters one glyph command carries at most, so that it fits the 2,048-byte message of a key
// socket: 8 + 19 * 104 = 1,984.
inline constexpr unsigned int kMaxGlyphsPerCommand = 19;

// Set while a long operation's wait dialog must stay open (the daemon's wait requests set it,
// a close-wait request clears it); read by X_IsLongTimeProcessingEnd on the dialog's thread.
extern std::atomic<bool> b_longTimeProcessing;

// Polls the key's button (FD 00 00 00 00) and maps the status word. The key information is not
// used.
std::uint32_t X_ButtonCoordinate_W4_5_Series(unsigned int descriptor, unsigned char* keyInfo,
                                             unsigned int keyInfoLength);

// One poll of a text confirmation. `text`/`textLength` are the daemon's copy of the display
// text (pbInsRecv, a buffer of PINPAD_INSRECV_MAX bytes, and its length at offset 212 of the
// block): when the length is not 0 the text's glyphs are sent first (no font block, or a failed
// transfer: 0xE011F004). Then the poll: the length becomes the data length of the key's reply,
// and reply data (a new text) is copied into the text buffer so that the next poll sends its
// glyphs (data without a font block or a text buffer: 0xE011F004). Otherwise the poll's mapped
// status. The display byte is carried, not used.
std::uint32_t X_ButtonCoordinate_Sign(unsigned int descriptor, unsigned char* keyInfo,
                                      unsigned int keyInfoLength, unsigned char displayByte,
                                      signed char codeForm, unsigned int fontGroups,
                                      unsigned char* text, unsigned int& textLength,
                                      unsigned char* font, unsigned int fontLength);

// Sends the glyphs of a display text (L big-endian, then 4-byte cells, UTF-16BE when codeForm
// is nonzero, else GB18030) in commands of n = (L - 10) / (40 g + 64) characters (at most
// kMaxGlyphsPerCommand). 0 when the key answers a command 9001 (it has the whole text and waits
// for its button); 0xE011FFFF before any command for a text shorter than 2 bytes, no cells or
// n < 1, and after a chunk that is not whole cells or when every command was answered 9000;
// 0xE011F004 for any other answer (a lost connection included).
std::uint32_t X_SendFontMap(unsigned int descriptor, unsigned char displayByte,
                            signed char codeForm, unsigned int fontGroups,
                            const unsigned char* text, unsigned int textLength,
                            const unsigned char* font, unsigned int fontLength);

// True when b_longTimeProcessing is false.
bool X_IsLongTimeProcessingEnd();

// The two polls in the shape the confirmation dialog calls (PinpadButtonPollCallback). The sign
// poll needs the address of the text length (null: 0xE011FFFF).
std::uint32_t ButtonPoll(std::uint32_t device, unsigned char* keyInfo, std::uint32_t keyInfoLength,
                         std::uint8_t displayByte, std::int8_t codeForm, std::uint32_t fontGroups,
                         unsigned char* insRecv, std::uint32_t* insRecvLength,
                         unsigned char* fontMap, std::uint32_t fontMapLength);
std::uint32_t SignPoll(std::uint32_t device, unsigned char* keyInfo, std::uint32_t keyInfoLength,
                       std::uint8_t displayByte, std::int8_t codeForm, std::uint32_t fontGroups,
                       unsigned char* insRecv, std::uint32_t* insRecvLength,
                       unsigned char* fontMap, std::uint32_t fontMapLength);

}  // namespace pinpad_daemon

#endif
