// Sizes of the control socket's frames as the daemon reads and writes them (the message types and
// the event record are in KavroProtocol.h).
#ifndef ZIZEWATCH_CONTROL_FRAME_H
#define ZIZEWATCH_CONTROL_FRAME_H

#include <cstddef>
#include <cstdint>

#include "KavroProtocol.h"

// Header of a request: type and 16-bit payload length.
constexpr std::size_t KAVRO_CTRL_HEADER_SIZE = 3;
// One read of at most this many bytes is one message.
constexpr std::size_t KAVRO_CTRL_MAX_MESSAGE = 1024;
// Behind every reply's payload.
constexpr std::uint8_t KAVRO_CTRL_STATUS[2] = {0x90, 0x00};
// Payload of a REQUEST: filter (4), mode (1), ring offset (4).
constexpr std::size_t KAVRO_REQUEST_PAYLOAD_SIZE = 9;

#endif
