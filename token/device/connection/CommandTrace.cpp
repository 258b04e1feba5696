// The commands whose bytes or replies carry secrets.
#include "CommandTrace.h"

namespace devcmd {

namespace {

struct Rule {
  unsigned char cla;
  unsigned char ins;
  int p1;  // -1: any
  int shown;
  bool replyHidden;
};

// Header shown of an APDU: class, instruction, P1, P2. Of a daemon command: 11 11 and the
// operation.
const int kApduHeader = 4;
const int kDaemonHeader = 3;

// The object store's area of private objects.
const std::uint32_t kPrivateObjectFile = 0xA313;

bool IsSelect(const unsigned char* cmd, unsigned int length) {
  return length == 7 && cmd[0] == 0x00 && cmd[1] == 0xA4 && cmd[2] == 0x00 && cmd[4] == 0x02;
}

// READ BINARY or UPDATE BINARY of the current file; with P1's top bit set the file is named
// by a short identifier instead, and becomes the current one.
bool IsBinary(const unsigned char* cmd, unsigned int length) {
  return length >= 3 && cmd[0] == 0x00 && (cmd[1] == 0xB0 || cmd[1] == 0xD6);
}
bool NamesShortFile(const unsigned char* cmd) { return (cmd[2] & 0x80) != 0; }

const Rule kRules[] = {
    {0x11, 0x11, 0x06, kDaemonHeader, false},  // PIN-cache record stored
    {0x11, 0x11, 0x0C, kDaemonHeader, false},  // PIN-cache record stored over the one read
    {0x11, 0x11, 0x07, -1, true},              // PIN-cache record read back
    {0x00, 0x20, -1, kApduHeader, false},      // VERIFY
    {0x00, 0x24, -1, kApduHeader, false},      // CHANGE REFERENCE DATA
    {0x84, 0x20, -1, kApduHeader, false},      // PIN verification (wrapped)
    {0x84, 0x24, -1, kApduHeader, false},      // PIN change or set (wrapped)
    {0x84, 0xD4, -1, kApduHeader, false},      // administrator key and unlock key
    {0x80, 0x5E, -1, kApduHeader, false},      // PIN reload
    {0x00, 0x82, -1, kApduHeader, false},      // external authentication cryptogram
    {0xE0, 0xF0, -1, kApduHeader, false},      // initialisation with a PIN
    {0x00, 0x84, -1, -1, true},                // a challenge: it may become a temporary PIN
    {0xE0, 0x48, -1, kApduHeader, false},      // key-pair import
    {0xE4, 0x46, -1, kApduHeader, false},      // customer key import
    {0xE4, 0x48, -1, kApduHeader, false},      // customer key import
    {0x00, 0x8A, -1, kApduHeader, true},       // block cipher with its key; its output
    {0xE0, 0x2A, 0x80, -1, true},              // private-key decryption: the plaintext
    {0xE0, 0x2A, 0x86, kApduHeader, false},    // public-key encryption: usually a key being wrapped
};

}  // namespace

TraceShape TraceShapeOf(const unsigned char* cmd, unsigned int length,
                        std::uint32_t selectedFile) {
  if (cmd == nullptr || length < 2) return {-1, false};
  if (IsBinary(cmd, length) &&
      (NamesShortFile(cmd) || selectedFile == kPrivateObjectFile ||
       selectedFile == kSelectionUnknown)) {
    // A read shows its command (no data in it) and not the bytes read; a write its header.
    return cmd[1] == 0xB0 ? TraceShape{-1, true} : TraceShape{kApduHeader, true};
  }
  for (const Rule& r : kRules) {
    if (cmd[0] != r.cla || cmd[1] != r.ins) continue;
    if (r.p1 >= 0 && (length < 3 || cmd[2] != r.p1)) continue;
    return {r.shown, r.replyHidden};
  }
  return {-1, false};
}

std::uint32_t SelectionAfter(const unsigned char* cmd, unsigned int length, int sw,
                             std::uint32_t selectedFile) {
  if (cmd == nullptr) return selectedFile;
  // A refused SELECT may leave the key's current file as it was, or not: not known.
  if (IsSelect(cmd, length))
    return sw == 0x9000 ? static_cast<std::uint32_t>(cmd[5] << 8 | cmd[6]) : kSelectionUnknown;
  if (IsBinary(cmd, length) && NamesShortFile(cmd)) return kSelectionUnknown;
  return selectedFile;
}

}  // namespace devcmd
