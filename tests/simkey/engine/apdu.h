// Command APDUs as the key receives them and the replies it gives. The key's commands are not
// plain ISO 7816: each handler parses its own command's exact form with these helpers.
#ifndef SIMKEY_ENGINE_APDU_H
#define SIMKEY_ENGINE_APDU_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "simkey/bytes.h"

namespace simkey {

// Status words the key answers with.
namespace sw {
inline constexpr std::uint16_t kOk = 0x9000;
inline constexpr std::uint16_t kWaitingForButton = 0x9001;  // the key waits for its button
inline constexpr std::uint16_t kAccepted = 0x900A;
inline constexpr std::uint16_t kCancelled = 0x900C;         // cancel pressed on the key
inline constexpr std::uint16_t kButtonTimeout = 0x900F;     // nobody pressed in the key's time
inline constexpr std::uint16_t kEndOfFile = 0x6282;
inline constexpr std::uint16_t kMemoryFailure = 0x6581;     // the key could not store a change
inline constexpr std::uint16_t kWrongLength = 0x6700;
inline constexpr std::uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr std::uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr std::uint16_t kNoCurrentEf = 0x6986;
inline constexpr std::uint16_t kSecureMessagingWrong = 0x6988;
inline constexpr std::uint16_t kWrongData = 0x6A80;
inline constexpr std::uint16_t kFileNotFound = 0x6A82;
inline constexpr std::uint16_t kNotEnoughMemory = 0x6A84;
inline constexpr std::uint16_t kWrongP1P2 = 0x6A86;
inline constexpr std::uint16_t kReferenceNotFound = 0x6A88;
inline constexpr std::uint16_t kOffsetOutsideFile = 0x6B00;
inline constexpr std::uint16_t kInsNotSupported = 0x6D00;
inline constexpr std::uint16_t kClaNotSupported = 0x6E00;
inline constexpr std::uint16_t kNoPreciseDiagnosis = 0x6F00;  // the key's own failure
}  // namespace sw

struct Reply {
  Bytes data;
  std::uint16_t sw = sw::kOk;

  static Reply Status(std::uint16_t status) { return Reply{{}, status}; }
  static Reply Ok(Bytes data = {}) { return Reply{std::move(data), sw::kOk}; }
  // data || SW1 SW2
  Bytes Encode() const;
};

class Apdu {
 public:
  explicit Apdu(const Bytes& raw) : raw_(raw) {}  // raw holds at least the 4 header bytes

  std::uint8_t cla() const { return raw_[0]; }
  std::uint8_t ins() const { return raw_[1]; }
  std::uint8_t p1() const { return raw_[2]; }
  std::uint8_t p2() const { return raw_[3]; }
  std::size_t size() const { return raw_.size(); }
  const Bytes& raw() const { return raw_; }
  std::uint8_t operator[](std::size_t i) const { return raw_[i]; }

  // Header + 1-byte Lc (1-255) + exactly Lc data bytes, nothing after.
  std::optional<Bytes> ShortData() const;
  // Header + 00 + 2-byte Lc (1-65535) + exactly Lc data bytes.
  std::optional<Bytes> ExtendedData() const;
  // Header + 1-byte Le and nothing else (Le 00 meaning 256).
  std::optional<std::size_t> ShortLe() const;
  // Header + 00 + 2-byte Le (1-65535) and nothing else.
  std::optional<std::size_t> ExtendedLe() const;

 private:
  const Bytes& raw_;
};

}  // namespace simkey

#endif
