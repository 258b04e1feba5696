// What the trace may show of a command and of its reply. Commands that carry a PIN, a PIN-cache
// record, a key to import or a symmetric key, and replies that carry a PIN-cache record or
// decrypted data, are dumped with their header and length only.
#ifndef KAVRO_COMMAND_TRACE_H
#define KAVRO_COMMAND_TRACE_H

namespace devcmd {

struct TraceShape {
  int commandShown;  // leading command bytes the dump may show; -1: all of them
  bool replyHidden;  // the reply's bytes are withheld (only its length is shown)
};

TraceShape TraceShapeOf(const unsigned char* cmd, unsigned int length);

}  // namespace devcmd

#endif
