// The browser's native-messaging framing on the host's side: each message is a 32-bit length in
// the host's byte order and that many bytes of UTF-8 JSON.
//
// The protocol runs on private close-on-exec copies of the descriptors the browser handed over
// as standard input and output. Standard input itself then reads /dev/null and standard output
// goes to standard error, so that nothing a plug-in, a library's trace or a child process writes
// to standard output can break a frame, and no child keeps the browser's pipes open.
#ifndef NATIVEHOST_FRAMING_H
#define NATIVEHOST_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <string>

// Longest request accepted; a longer announced length ends the conversation.
constexpr std::int32_t kMaxRequestLength = 64 * 1024 * 1024;
// Longest reply the browser takes: it closes the port on a longer message from its host.
constexpr std::size_t kMaxReplyLength = 1024 * 1024;

// Moves the protocol off descriptors 0 and 1 (see above). Call before anything is loaded.
// False when the copies cannot be made.
bool TakeProtocolDescriptors();

// Reads the 4 length bytes of the next request into len. False at the end of input or when
// fewer than 4 bytes arrive.
bool ReadMessageLength(std::int32_t& len);

// Reads exactly n bytes of a request body. False when the input ends first.
bool ReadMessageBody(std::string& body, std::int32_t n);

// Writes one reply: its length as 4 bytes, least significant first, then the text. A text over
// kMaxReplyLength is never written (false).
bool WriteMessage(const std::string& text);

#endif
