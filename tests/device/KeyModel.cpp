/*
 * A key model used as a daemon handler. Handle first offers each command to the optional
 * intercept. It then dispatches on the command bytes: selection by a two-byte file id, reading and
 * updating the selected file at the offset in P1P2, challenges built from a counter, and
 * exact-match commands for device and PIN information. Anything else gets 6D00. Tests set the
 * public state beforehand, and Handle holds the model's mutex for the whole call.
 */
#include "KeyModel.h"

#include <cstring>

namespace rnbtest {

KeyModel::KeyModel() : deviceInfo(DeviceInfo("SERIAL0000000001", "CHIP000000000042", "SHELL00000000007")) {}

Bytes KeyModel::DeviceInfo(const std::string& serial, const std::string& chip,
                           const std::string& shell) {
  // Layout: "4K27" at offset 4, three 16-byte identity fields at 20, 36 and 52, and fixed bytes at
  // 76..80. Every other byte stays zero.
  Bytes info(92, 0);
  std::memcpy(info.data() + 4, "4K27", 4);
  auto put = [&info](std::size_t at, const std::string& s) {
    std::memset(info.data() + at, ' ', 16);
    std::memcpy(info.data() + at, s.data(), s.size() < 16 ? s.size() : 16);
  };
  put(20, serial);
  // An empty chip string leaves bytes 36..51 zero rather than blank-filled.
  if (!chip.empty()) {
    put(36, chip);
  }
  put(52, shell);
  info[76] = 0x10;  // buffer units
  info[77] = 0x01;
  info[78] = 0x01;
  info[80] = 0x33;
  return info;
}

Answer KeyModel::Status(std::uint16_t sw, const Bytes& data) {
  Bytes out(data);
  // The status word goes high byte first, so 0x9000 appends 90 00 after the data.
  out.push_back(static_cast<std::uint8_t>(sw >> 8));
  out.push_back(static_cast<std::uint8_t>(sw));
  return Answer::Reply(out);
}

Answer KeyModel::Handle(const Bytes& c) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Answer answer;
  // The intercept runs under the lock, so it must not call Handle itself or the non-recursive
  // mutex would deadlock.
  if (intercept && intercept(c, &answer)) return answer;
  if (c.size() < 4) return Status(0x6700);
  const std::uint16_t p1p2 = static_cast<std::uint16_t>(c[2] << 8 | c[3]);
  // The length field of READ / UPDATE BINARY: one byte, or 00 HH LL.
  auto binaryLength = [&c](std::size_t* dataAt) -> std::size_t {
    // For example, "00 B0 00 10 00 01 00" reads 0x0100 = 256 bytes with data at 7. A 5-byte
    // command takes its length from c[4], and a 4-byte command gets 0.
    if (c.size() >= 7 && c[4] == 0x00) {
      *dataAt = 7;
      return static_cast<std::size_t>(c[5] << 8 | c[6]);
    }
    *dataAt = 5;
    return c.size() >= 5 ? c[4] : 0;
  };
  if (c[0] == 0x00 && c[1] == 0xA4) {
    if (c.size() != 7 || c[4] != 0x02) return Status(0x6700);
    const std::uint16_t id = static_cast<std::uint16_t>(c[5] << 8 | c[6]);
    // An unknown id leaves the previous selection in place.
    if (files.count(id) == 0) return Status(0x6A82);
    selected = id;
    return Status(0x9000);
  }
  if (c[0] == 0x00 && (c[1] == 0xB0 || c[1] == 0xD6)) {
    // Zero means nothing is selected, so a file with id 0 can be selected but never read or
    // updated.
    if (selected == 0) return Status(0x6986);
    std::size_t dataAt = 0;
    const std::size_t n = binaryLength(&dataAt);
    Bytes& file = files[selected];
    if (c[1] == 0xB0) {
      if (c.size() != dataAt) return Status(0x6700);
      if (unreadable.count(selected) != 0) return Status(0x6982);
      // For a 10-byte file, offset 8 with n = 4 gives 12 > 10, so the answer is 6B00.
      if (p1p2 + n > file.size()) return Status(0x6B00);
      return Status(0x9000, Bytes(file.begin() + p1p2, file.begin() + p1p2 + n));
    }
    if (c.size() != dataAt + n) return Status(0x6700);
    // A write past the end grows the file, and any gap is filled with zero bytes.
    if (file.size() < p1p2 + n) file.resize(p1p2 + n);
    std::memcpy(file.data() + p1p2, c.data() + dataAt, n);
    return Status(0x9000);
  }
  if (c[0] == 0x00 && c[1] == 0x84 && c.size() == 5) {
    Bytes random(c[4]);
    for (std::size_t i = 0; i < random.size(); ++i)
      random[i] = static_cast<std::uint8_t>(challenges * 16 + i + 1);
    ++challenges;
    return Status(0x9000, random);
  }
  if (c == Hex("F0 F6 00 00 00")) {
    // Any status other than 9000 is returned on its own, without the block.
    return deviceInfoStatus == 0x9000 ? Status(0x9000, deviceInfo) : Status(deviceInfoStatus);
  }
  if (c == Hex("10 F6 00 10 04")) return Status(0x9000, userPinInfo);
  if (c == Hex("10 F6 00 11 04")) return Status(0x9000, soPinInfo);
  return Status(0x6D00);
}

}  // namespace rnbtest
