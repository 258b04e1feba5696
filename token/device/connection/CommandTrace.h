// What the trace may show of a command and of its reply. Commands that carry a PIN, a PIN-cache
// record, a key to import or a symmetric key, and replies that carry a PIN-cache record or
// decrypted data, are dumped with their header and length only. So are the reads and writes of
// the card file that holds the private objects: the connection remembers which file its last
// SELECT chose, and a read or write while that is the private file, or while it is not known,
// shows no object bytes.
#ifndef KAVRO_COMMAND_TRACE_H
#define KAVRO_COMMAND_TRACE_H

#include <cstdint>

namespace devcmd {

struct TraceShape {
  int commandShown;  // leading command bytes the dump may show; -1: all of them
  bool replyHidden;  // the reply's bytes are withheld (only its length is shown)
};

// The file of a connection before any SELECT, or after one the key refused.
constexpr std::uint32_t kSelectionUnknown = 0xFFFFFFFFu;

// The shape of cmd's dump while selectedFile is the connection's current card file.
TraceShape TraceShapeOf(const unsigned char* cmd, unsigned int length, std::uint32_t selectedFile);

// The card file current after cmd ran with status word sw (a result other than a status word
// passes as 0), given the one current before it.
std::uint32_t SelectionAfter(const unsigned char* cmd, unsigned int length, int sw,
                             std::uint32_t selectedFile);

}  // namespace devcmd

#endif
