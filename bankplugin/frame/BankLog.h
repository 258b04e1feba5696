// The bank API's plain log /tmp/librnbhQVT.log and the small text helpers of its module.
//
// A log line is the formatted message exactly as the caller gives it, with no head, followed by a
// line feed. The file is opened for every line (never through a planted link, created with the
// process's default permissions, never emptied) and closed again; a line that cannot be written
// is dropped.
#ifndef RNB_BANKPLUGIN_BANKLOG_H
#define RNB_BANKPLUGIN_BANKLOG_H

// Longest message of a line: 999 characters; the rest of a longer one is cut off.
constexpr int kBankLogLineRoom = 1000;

// Appends the printf-style message and a line feed; returns 0.
int LogTRACE(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends "HEX begin:[\n", the bytes as upper-case hexadecimal digits without separators, then
// "]HEX end\n"; returns 0.
int LogHexTRACE(const void* data, int length);

// 'a' to 'z' become 'A' to 'Z' in place; no other byte changes. Returns text.
char* strupr(char* text);
// Turns the trailing blanks of a fixed-width field into NUL bytes; returns the length left.
unsigned long rspacetozero(unsigned char* field, unsigned long length);
// Logs "sig_handler signo %d".
void sig_handler(int signo);

#endif
