// The serial of the one plugged-in key, handed out scrambled (JWDALGEncrypt): the caller gives a
// stamp of its choice (SetRandom), reads the key's serial (GetKeySN) and asks for the scrambled
// serial (GetEnSN). Every GetEnSN after one SetRandom returns the same text; the next SetRandom
// makes the next GetEnSN scramble afresh.
//
// The four values live for the life of the process and are not locked: one thread at a time.
#ifndef RNB_BANKPLUGIN_TOKENINFO_H
#define RNB_BANKPLUGIN_TOKENINFO_H

#include "KavroP11.h"

// The stamp given by SetRandom.
extern char g_strRandomSeed[1024];
// The serial read by GetKeySN.
extern char g_sSN[1024];
// The last scrambled serial.
extern char g_sEncryptedSN[1024];
// A stamp was set since the last scramble.
extern bool g_bRandIsChanged;

class TokenInfo {
 public:
  // Exactly one key present: its slot and PKCS#11 token information, 0. No key or a failed read:
  // 15; more than one key: -104.
  long CheckDevice(long& slot, CK_TOKEN_INFO& info);
  // The key's serial (16 bytes, trailing blanks made zero bytes, then a terminator: out needs 17
  // bytes) into out and g_sSN when the key is of the generation: "73" a model "8436" key, "72"
  // any other model. 0 also when it is not (nothing written then); else CheckDevice's code or
  // the model query's.
  long GetKeySN(char* generation, char* out);
  // Remembers the stamp (at most 1023 characters); 0.
  long SetRandom(char* stamp);
  // The scrambled serial into out (at most 510 characters and a terminator): 0; 4 without stamp
  // or serial; 20 when the scramble fails (a stamp of 128 characters or more).
  long GetEnSN(char* out);
  // The length of the last scrambled serial as decimal text; 0.
  long GetEnSNLen(char* out);
  // Turns the trailing blanks of the len bytes into zero bytes; the length without them.
  unsigned long rspacetozero(unsigned char* text, unsigned long len);
};

#endif
