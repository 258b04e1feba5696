// The key-serial scrambler's steps.
#include "JWDALGEncrypt.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Both alphabets have sixteen characters, one for each hexadecimal digit.
constexpr int kAlphabetSize = 16;
// The read-back format expects exactly six random characters after the letter.
constexpr int kRandomChars = 6;
constexpr int kLetters = 26;

// These two values are process-wide and unlocked; SetRandomSource sets them and every Draw reads
// them.
JWDALGEncrypt::RandomSource g_source = nullptr;
void* g_sourceContext = nullptr;

// One random number from the installed source, else from RAND_bytes (0 should RAND_bytes fail,
// which only weakens the obfuscation).
std::uint32_t Draw() {
  if (g_source != nullptr) return g_source(g_sourceContext);
  std::uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1) value = 0;
  return value;
}

// A zero-filled working buffer, released however the scramble ends.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

// calloc zero-fills, so any unused tail of a buffer holds zero bytes.
Buffer Take(std::size_t size) { return Buffer(static_cast<char*>(std::calloc(size, 1))); }

void Message(char* err, const char* format, int value) {
  // At most kJwdErrRoom bytes are written, terminator included. A null err only drops the message.
  if (err != nullptr) std::snprintf(err, kJwdErrRoom, format, value);
}

}  // namespace

void JWDALGEncrypt::SetRandomSource(RandomSource source, void* context) {
  g_source = source;
  g_sourceContext = context;
}

int JWDALGEncrypt::TheCode(char* stamp, char* plain, char* out, int outCap, char* err) {
  char keyAlphabet[kAlphabetSize + 1];
  // A local copy of the key alphabet, terminator included, is made because JWDUKeyCode takes a
  // non-const pointer.
  std::memcpy(keyAlphabet, kJwdKeyAlphabet, sizeof(keyAlphabet));
  // A null stamp or plain gives length 0, which JWDUKeyCode rejects with its length message.
  const int stampLen = stamp != nullptr ? static_cast<int>(std::strlen(stamp)) : 0;
  const int plainLen = plain != nullptr ? static_cast<int>(std::strlen(plain)) : 0;
  return JWDUKeyCode(keyAlphabet, stamp, stampLen, plain, plainLen, out, outCap, err);
}

int JWDALGEncrypt::JWDUKeyCode(char* keyAlphabet, char* stamp, int stampLen, char* plain,
                               int plainLen, char* out, int outCap, char* err) {
  if (stampLen <= 0 || stamp == nullptr) {
    Message(err, "加密戳长度不合法[%d]", stampLen);
    return -1;
  }
  if (plainLen <= 0 || plain == nullptr) {
    Message(err, "明文长度不合法[%d]", plainLen);
    return -1;
  }
  if (keyAlphabet == nullptr) return -1;
  const std::size_t s = static_cast<std::size_t>(stampLen);
  const std::size_t p = static_cast<std::size_t>(plainLen);
  Buffer interleaved = Take(2 * s + 32);
  if (!interleaved) {
    Message(err, "pczDTx malloc() failed", 0);
    return -1;
  }
  Buffer hex = Take(3 * p + 160);
  if (!hex) {
    Message(err, "pczSrcBufHex malloc() failed", 0);
    return -1;
  }
  Buffer mixed = Take(p + 32);
  if (!mixed) {
    Message(err, "pczSrcDT malloc() failed", 0);
    return -1;
  }
  // T holds at most p+27 bytes: k has at most 20 digits, plus the letter, six characters and p
  // bytes. The hex buffer of 3p+160 holds twice that.
  Buffer assembled = Take(p + 32);
  if (!assembled) {
    Message(err, "pczSrcDT2 malloc() failed", 0);
    return -1;
  }

  char random[kRandomChars];
  for (char& c : random) c = keyAlphabet[Draw() % kAlphabetSize];
  char* a = interleaved.get();
  for (std::size_t i = 0; i < s; ++i) {
    a[2 * i] = stamp[i];
    // For stamps longer than six, the random characters repeat: with stamp ABCDEFGH, G pairs with
    // R[0] again and H with R[1].
    a[2 * i + 1] = random[i % kRandomChars];
  }
  char* x = mixed.get();
  // Plain bytes wrap around A. A 3-byte stamp gives a 6-byte stream, so plain byte 7 uses A[1].
  for (std::size_t i = 0; i < p; ++i) x[i] = static_cast<char>(plain[i] ^ a[i % (2 * s)]);

  // The p > 0 check above keeps the modulo defined; k falls in 0..p-1.
  const std::size_t k = Draw() % p;
  const char letter = static_cast<char>('A' + Draw() % kLetters);
  char* t = assembled.get();
  std::size_t n = static_cast<std::size_t>(std::snprintf(t, 24, "%zu", k));
  t[n++] = letter;
  std::memcpy(t + n, random, kRandomChars);
  n += kRandomChars;
  // The rotation writes X from k to the end, then X's first k bytes; k = 0 leaves X unrotated.
  std::memcpy(t + n, x + k, p - k);
  std::memcpy(t + n + (p - k), x, k);
  n += p;

  char* h = hex.get();
  static const char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char byte = static_cast<unsigned char>(t[i]);
    h[2 * i] = kDigits[byte >> 4];
    h[2 * i + 1] = kDigits[byte & 0x0F];
  }
  const std::size_t length = 2 * n;
  // Every hex digit here is in the reference alphabet, so the substitution cannot fail on these
  // characters.
  if (JWDUKeyDealCode(keyAlphabet, h, static_cast<int>(length), err) != 0) return -1;
  // outCap must exceed 2n to leave room for the terminator. For example, n = 30 needs an outCap of
  // at least 61.
  if (out == nullptr || outCap < 0 || length >= static_cast<std::size_t>(outCap)) {
    Message(err, "存放密文的空间不足。密文长度[%d]", static_cast<int>(length));
    return -1;
  }
  std::memcpy(out, h, length);
  out[length] = '\0';
  return 0;
}

int JWDALGEncrypt::JWDUKeyDealCode(char* keyAlphabet, char* text, int len, char* err) {
  for (int i = 0; i < len; ++i) {
    if (JWDUKeyCodeChar(keyAlphabet, text[i], &text[i], err) != 0) return -1;
  }
  return 0;
}

int JWDALGEncrypt::JWDUKeyCodeChar(char* keyAlphabet, char ch, char* out, char* err) {
  const void* at = ch != '\0' ? std::memchr(kJwdReferenceAlphabet, ch, kAlphabetSize) : nullptr;
  if (at == nullptr || keyAlphabet == nullptr || out == nullptr) {
    if (err != nullptr) std::snprintf(err, kJwdErrRoom, "不支持该待加密符[%c]", ch);
    return -1;
  }
  *out = keyAlphabet[static_cast<const char*>(at) - kJwdReferenceAlphabet];
  return 0;
}
