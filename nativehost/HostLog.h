// The native-messaging host's log: /tmp/rnb/nativernb.log, one time-stamped line per message,
// each opened, appended and closed by itself. Several host processes of one user append to the
// same file. The directory (0700) and the file (0600) are the running user's alone: a directory or
// file of another user is never written to (the message is lost).
#ifndef NATIVEHOST_HOSTLOG_H
#define NATIVEHOST_HOSTLOG_H

#include <cstddef>

// Longest message (longer ones are cut) and the size at which the file is deleted.
constexpr std::size_t kLogMessageSize = 5120;
constexpr long long kLogMaxFileSize = 15728640LL;

// printf-style message to the log. Never fails its caller, nor makes it wait: a message that
// cannot be written at once is lost (no retry). Nothing planted in /tmp is followed or waited
// for: the directory must be a real directory (not a link), the file a regular file with one
// link, opened once without following a link and without blocking (a FIFO), both the running
// user's own.
[[gnu::format(printf, 1, 2)]] void LogPrintf(const char* format, ...);

// Upper-case hexadecimal of n bytes into out (2n characters, no terminator); returns 2n + 1, the
// size to provide for the text and its terminator. With out null it only returns that size.
int HexEncode(const unsigned char* data, int n, char* out);

// Logs "Hex is [...]" with the hexadecimal of n bytes.
void LogHex(const unsigned char* data, int n);

#endif
