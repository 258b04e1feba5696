// The key-serial scrambler: mixes a serial with a caller's stamp, six random characters and a
// random rotation, and writes the result as upper-case hexadecimal digits passed through a
// substitution. It is obfuscation, not encryption: anyone who holds the two alphabets below and
// the stamp reads the serial back.
//
// Scramble of plain (p bytes) under stamp (s bytes), K the key alphabet:
//   R      six characters K[r mod 16] (random numbers r1..r6)
//   A      2s characters: stamp[0] R[0] stamp[1] R[1] ... (R repeats every six)
//   X[i]   plain[i] XOR A[i mod 2s]
//   k      r7 mod p
//   T      decimal k, one letter 'A' + (r8 mod 26), R, X[k..p-1], X[0..k-1]
//   out    every byte of T as two upper-case hexadecimal digits, each digit d replaced by
//          K[position of d in the reference alphabet]
// To read it back: map each digit through the alphabets the other way (K -> reference), take the
// bytes, read k's digits up to the letter, skip the letter, take R (6 bytes), undo the rotation
// and XOR with the stamp interleaved with R.
//
// Random numbers come from OpenSSL's RAND_bytes (a source a test may replace): nothing of the
// process's own rand() generator is touched.
#ifndef RNB_BANKPLUGIN_JWDALGENCRYPT_H
#define RNB_BANKPLUGIN_JWDALGENCRYPT_H

#include <cstdint>

// Both alphabets hold each of the sixteen upper-case hexadecimal digits once.
inline constexpr char kJwdReferenceAlphabet[] = "7A0F39C2E5B18D64";
inline constexpr char kJwdKeyAlphabet[] = "D3806F1BC947A5E2";

// Room an err buffer of the functions below needs for the longest message and its terminator.
constexpr int kJwdErrRoom = 128;

// All members return 0 on success, or -1 with a message (UTF-8) written into err.
class JWDALGEncrypt {
 public:
  // One 32-bit random number; a test installs a fixed sequence.
  typedef std::uint32_t (*RandomSource)(void* context);
  // Replaces the random source (null: RAND_bytes again). Not for concurrent use.
  static void SetRandomSource(RandomSource source, void* context);

  // The scramble of plain under stamp into out (room outCap: text and terminator).
  int TheCode(char* stamp, char* plain, char* out, int outCap, char* err);
  // The scramble steps with the key alphabet keyAlphabet.
  int JWDUKeyCode(char* keyAlphabet, char* stamp, int stampLen, char* plain, int plainLen,
                  char* out, int outCap, char* err);
  // Substitutes len characters of text in place; stops at the first that is not a hexadecimal
  // digit of the reference alphabet.
  int JWDUKeyDealCode(char* keyAlphabet, char* text, int len, char* err);
  // The character of the key alphabet at ch's position in the reference alphabet.
  int JWDUKeyCodeChar(char* keyAlphabet, char ch, char* out, char* err);
};

#endif
