// Byte strings of the simulated key: hex text in and out, big-endian numbers.
#ifndef SIMKEY_BYTES_H
#define SIMKEY_BYTES_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace simkey {

using Bytes = std::vector<std::uint8_t>;

// Every failure of the simulated key's own machinery (bad settings, bad control commands,
// unreadable state) is thrown as this; what a real key would answer travels as status words.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "00A4 0000" or "00 a4 00 00" -> bytes; spaces, colons and dashes are ignored. Throws Error.
Bytes FromHex(std::string_view text);
// Upper-case hex, no separators.
std::string Hex(const std::uint8_t* data, std::size_t size);
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

inline void PutBe16(Bytes& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline unsigned GetBe16(const std::uint8_t* p) { return (unsigned{p[0]} << 8) | p[1]; }
inline std::uint32_t GetLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline void SetLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace simkey

#endif
