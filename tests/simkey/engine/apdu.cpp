/*
 * Reads a raw command's short or extended Lc and Le forms, each accessor taking only its exact
 * length and giving nullopt otherwise, and encodes a reply as data then the big-endian status
 * word.
 */
#include "apdu.h"

namespace simkey {

Bytes Reply::Encode() const {
  Bytes out = data;
  PutBe16(out, sw);
  return out;
}

std::optional<Bytes> Apdu::ShortData() const {
  if (raw_.size() < 6 || raw_[4] == 0 || raw_.size() != 5u + raw_[4]) return std::nullopt;
  return Bytes(raw_.begin() + 5, raw_.end());
}

std::optional<Bytes> Apdu::ExtendedData() const {
  if (raw_.size() < 8 || raw_[4] != 0) return std::nullopt;
  std::size_t lc = GetBe16(&raw_[5]);
  // Example: 00 00 03 followed by three data bytes needs a total size of 7 + 3 = 10.
  if (lc == 0 || raw_.size() != 7 + lc) return std::nullopt;
  return Bytes(raw_.begin() + 7, raw_.end());
}

std::optional<std::size_t> Apdu::ShortLe() const {
  if (raw_.size() != 5) return std::nullopt;
  return raw_[4] == 0 ? 256 : raw_[4];
}

std::optional<std::size_t> Apdu::ExtendedLe() const {
  if (raw_.size() != 7 || raw_[4] != 0) return std::nullopt;
  std::size_t le = GetBe16(&raw_[5]);
  if (le == 0) return std::nullopt;
  return le;
}

}  // namespace simkey
