/*
 * Converts between bytes and hex text. FromHex reads digits in either case in pairs, high digit
 * first, and skips spaces, colons, dashes, line feeds and tabs between them, so "0a:FF" gives
 * {0x0A, 0xFF}. It throws Error on any other character or on an odd count of digits. Hex writes
 * two upper-case digits for each byte.
 */
#include "simkey/bytes.h"

namespace simkey {

namespace {
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Bytes FromHex(std::string_view text) {
  Bytes out;
  // -1 means no high digit is waiting; a separator between the two digits of a pair does not break
  // the pair.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-' || c == '\n' || c == '\t') continue;
    int n = Nibble(c);
    if (n < 0) throw Error("not a hex digit in \"" + std::string(text) + "\"");
    if (high < 0) {
      high = n;
    } else {
      // With "a3", high is 10 and n is 3, which gives 0xA3.
      out.push_back(static_cast<std::uint8_t>(high << 4 | n));
      high = -1;
    }
  }
  if (high >= 0) throw Error("odd number of hex digits in \"" + std::string(text) + "\"");
  return out;
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

}  // namespace simkey
