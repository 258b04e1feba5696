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

const Rule kRules[] = {
    {0x11, 0x11, 0x06, kDaemonHeader, false},  // PIN-cache record stored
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

TraceShape TraceShapeOf(const unsigned char* cmd, unsigned int length) {
  if (cmd == nullptr || length < 2) return {-1, false};
  for (const Rule& r : kRules) {
    if (cmd[0] != r.cla || cmd[1] != r.ins) continue;
    if (r.p1 >= 0 && (length < 3 || cmd[2] != r.p1)) continue;
    return {r.shown, r.replyHidden};
  }
  return {-1, false};
}

}  // namespace devcmd
