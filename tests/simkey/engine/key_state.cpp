/*
 * Keeps a key's persistent state in one directory: key.conf with name = value rows, files/ with
 * one file or subdirectory per card file id in four hex digits, and transport-key.pem. A table of
 * setting rules decides which names may be given at plug time and which may stand in key.conf,
 * checks each value and, for plug settings, stores it in key.conf or writes it into card files.
 * Open builds a new key from a template (copied or built in) or loads an existing one. Each change
 * to settings or card files is written to disk first and only then to the in-memory copy, so a
 * failed write leaves memory as it was.
 */
#include "key_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "card_files.h"
#include "key_pairs.h"
#include "test_provisioning.h"

namespace fs = std::filesystem;

namespace simkey {

namespace {

constexpr char kSettingsFile[] = "key.conf";
constexpr char kFilesDir[] = "files";
constexpr char kTransportKeyFile[] = "transport-key.pem";

// Strips spaces, tabs and CR, so key.conf lines with CRLF endings read alike. An all-blank string
// gives "".
std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Base 0 accepts "31", "0x1F" and "037" alike. The whole value must be used, so "12ab" fails. A
// stoul exception (not a number, out of range) is turned into the same setting error. Example:
// ParseNumber("slots", "0x10", 255) gives 16.
unsigned long ParseNumber(const std::string& name, const std::string& value, unsigned long max) {
  std::size_t used = 0;
  unsigned long v = 0;
  try {
    v = std::stoul(value, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != value.size() || v > max)
    throw Error("setting " + name + ": bad value \"" + value + "\"");
  return v;
}

std::string Text(const std::string& name, const std::string& value, std::size_t min,
                 std::size_t max) {
  if (value.size() < min || value.size() > max)
    throw Error("setting " + name + ": " + std::to_string(min) + " to " + std::to_string(max) +
                " characters expected");
  // Only 0x21..0x7E, so spaces and control characters are refused.
  for (char c : value)
    if (c < 0x21 || c > 0x7E) throw Error("setting " + name + ": printable characters only");
  return value;
}

Bytes HexValue(const std::string& name, const std::string& value, std::size_t min, std::size_t max) {
  Bytes b;
  try {
    // A FromHex failure is reported as the setting's own error, naming the setting.
    b = FromHex(value);
  } catch (const Error&) {
    throw Error("setting " + name + ": hex expected");
  }
  if (b.size() < min || b.size() > max)
    throw Error("setting " + name + ": " + std::to_string(min) + " to " + std::to_string(max) +
                " bytes expected");
  return b;
}

std::optional<std::uint16_t> ParseFileId(const std::string& text) {
  // Exactly four hex digits, in either case, so "a310" and "A310" both give 0xA310; names such as
  // "A310.new" give nothing.
  if (text.size() != 4) return std::nullopt;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(text, nullptr, 16));
}

std::uint16_t FileIdOf(const std::string& name) {
  // The first five characters are "file.": "file.A310" gives 0xA310.
  auto id = ParseFileId(name.substr(5));
  if (!id) throw Error("setting " + name + ": file.<4 hex digits> expected");
  return *id;
}

// The device information bytes of an info.N setting: offset N, all bytes carried by the host.
std::pair<std::size_t, Bytes> InfoBytes(const std::string& name, const std::string& value) {
  // "info." is five characters, so "info.12" gives offset 12. The offset is at most the device
  // information's size minus one, and each byte the value covers must be one the host only
  // carries. For example, info.12=AABB checks bytes 12 and 13.
  std::string offset = name.substr(5);
  std::size_t at = ParseNumber(name, offset, sizeof(cardfile::DeviceInfo) - 1);
  Bytes b = HexValue(name, value, 1, sizeof(cardfile::DeviceInfo));
  for (std::size_t i = at; i < at + b.size(); ++i)
    if (!cardfile::CarriedDeviceInfoByte(i))
      throw Error("setting " + name + ": byte " + std::to_string(i) +
                  " of the device information is not one the host only carries");
  return {at, b};
}

// A316 from "ITEM2:ITEM3:ITEM7:TRAILING" (hex; 2 and 14 bytes, then any lengths that fit): the
// trailing item's offset (bytes 6-7) and length (8-9), item2 (11-12), item3 (13-26), item7's
// length (27-28) and item7 from 29, the trailing item after it; 1,560 bytes.
Bytes BirthData(const std::string& name, const std::string& value) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits on every colon and keeps empty parts, so "A:B::" gives four parts while "A:B:C" gives
  // three and is refused.
  for (std::size_t colon; (colon = value.find(':', start)) != std::string::npos; start = colon + 1)
    parts.push_back(value.substr(start, colon - start));
  parts.push_back(value.substr(start));
  if (parts.size() != 4) throw Error("setting " + name + ": ITEM2:ITEM3:ITEM7:TRAILING expected");
  const Bytes item2 = HexValue(name, parts[0], 2, 2), item3 = HexValue(name, parts[1], 14, 14);
  const Bytes item7 = parts[2].empty() ? Bytes{} : HexValue(name, parts[2], 1, 1531);
  const Bytes trailing = parts[3].empty() ? Bytes{} : HexValue(name, parts[3], 1, 1531);
  // The trailing item follows item7. For example, a 3-byte item7 puts the trailing item at 32, and
  // bytes 6-7 read 00 20. Item7 alone tops out at 1531 bytes, exactly filling the 1560; the check
  // below covers the two together.
  const std::size_t offset = 29 + item7.size();
  if (offset + trailing.size() > 1560) throw Error("setting " + name + ": the items exceed 1560 bytes");
  Bytes file(1560, 0);
  file[6] = static_cast<std::uint8_t>(offset >> 8);
  file[7] = static_cast<std::uint8_t>(offset);
  file[8] = static_cast<std::uint8_t>(trailing.size() >> 8);
  file[9] = static_cast<std::uint8_t>(trailing.size());
  std::copy(item2.begin(), item2.end(), file.begin() + 11);
  std::copy(item3.begin(), item3.end(), file.begin() + 13);
  file[27] = static_cast<std::uint8_t>(item7.size() >> 8);
  file[28] = static_cast<std::uint8_t>(item7.size());
  std::copy(item7.begin(), item7.end(), file.begin() + 29);
  std::copy(trailing.begin(), trailing.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
  return file;
}

void WriteFileBytes(KeyState& k, std::uint16_t id, std::size_t offset, const Bytes& bytes) {
  const Bytes* file = k.FileData(id);
  // Settings only overwrite bytes inside an existing file; they never create or grow one.
  if (!file || file->size() < offset + bytes.size()) {
    char name[8];
    std::snprintf(name, sizeof name, "%04X", id);
    throw Error(std::string("file ") + name + " is missing or too short for this setting");
  }
  k.WriteFile(id, offset, bytes);
}

Bytes Le(std::uint32_t v, std::size_t size) {
  Bytes b(size);
  // Little-endian: Le(0x01020304, 4) gives 04 03 02 01, and Le(v, 2) keeps only the low two bytes.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

// A313 and A314 as large as the host's store layout needs (content kept, zeros added).
void SizeObjectAreas(KeyState& k) {
  const Bytes* token = k.FileData(cardfile::kToken);
  // Without the token file, or with one shorter than the free-private offset, the object areas are
  // left as they are.
  if (!token || token->size() < cardfile::kTokenFreePrivateOffset) return;
  // The layout depends on the COS setting and the two memory totals read little-endian from the
  // token file, so a change to any of them calls this.
  cardfile::StoreLayout layout = cardfile::LayoutFor(
      k.Setting("cos"), GetLe32(token->data() + cardfile::kTokenTotalPublicOffset),
      GetLe32(token->data() + cardfile::kTokenTotalPrivateOffset));
  for (auto [id, size] : {std::pair<std::uint16_t, std::size_t>{cardfile::kPublicObjects, layout.PublicBytes()},
                          {cardfile::kPrivateObjects, layout.PrivateBytes()}}) {
    const Bytes* area = k.FileData(id);
    // A missing area is not created. An existing one is rebuilt at the layout's size: a larger
    // size pads with zeros and a smaller one cuts the tail.
    if (!area || area->size() == size) continue;
    Bytes resized = *area;
    resized.resize(size, 0);
    k.CreateFile(id, resized);
  }
}

using CheckFn = std::function<void(const std::string& name, const std::string& value)>;
using ApplyFn = std::function<void(KeyState&, const std::string& name, const std::string& value)>;

// One setting: its name (a name ending in '.' takes every name it begins), the check of its
// value, and where it goes. `stored` settings are key.conf rows of the same name, checked again
// whenever the key is opened; `apply` (when given) writes a plug setting elsewhere (card files,
// another key.conf row). A later command family adds its rows here.
struct SettingRule {
  const char* name;
  // Plug and stored are independent: a rule can be both (a plug value kept as its own row), plug
  // only (applied elsewhere) or stored only (written by another rule).
  bool plug;    // given at plug or by `simkey new-key`
  bool stored;  // a key.conf row
  CheckFn check;
  // Null when the plug value is simply stored as the key.conf row of the same name.
  ApplyFn apply;
};

CheckFn NumberUpTo(unsigned long max, unsigned long min = 0) {
  return [max, min](const std::string& n, const std::string& v) {
    // The range is checked first, then the minimum. For example, units (1..127) set to "0" fails
    // with "1 to 127".
    if (ParseNumber(n, v, max) < min)
      throw Error("setting " + n + ": " + std::to_string(min) + " to " + std::to_string(max));
  };
}
CheckFn TextOf(std::size_t min, std::size_t max) {
  return [min, max](const std::string& n, const std::string& v) { Text(n, v, min, max); };
}
CheckFn HexOf(std::size_t min, std::size_t max) {
  return [min, max](const std::string& n, const std::string& v) { HexValue(n, v, min, max); };
}
CheckFn OneOf(std::vector<std::string> words) {
  return [words](const std::string& n, const std::string& v) {
    for (const auto& w : words)
      if (v == w) return;
    std::string list;
    // The error lists the accepted words joined by " or ", such as "open or required expected".
    for (const auto& w : words) list += (list.empty() ? "" : " or ") + w;
    throw Error("setting " + n + ": " + list + " expected");
  };
}
// Plug settings that write bytes of a card file.
ApplyFn ByteAt(std::uint16_t file, std::size_t offset) {
  return [file, offset](KeyState& k, const std::string& n, const std::string& v) {
    // The value, 0..255, becomes one byte at the offset.
    WriteFileBytes(k, file, offset, {static_cast<std::uint8_t>(ParseNumber(n, v, 255))});
  };
}
ApplyFn HexAt(std::uint16_t file, std::size_t offset) {
  return [file, offset](KeyState& k, const std::string&, const std::string& v) {
    // Writes as many bytes as the hex gives; the rule's check bounds that count.
    WriteFileBytes(k, file, offset, FromHex(v));
  };
}
// A memory total of A311 (total and free together); the object areas follow.
ApplyFn Memory(std::size_t total_offset, std::size_t free_offset) {
  return [total_offset, free_offset](KeyState& k, const std::string& n, const std::string& v) {
    // The total and the free amount get the same value, so the key starts with all of that memory
    // free. The object areas are resized after it, since their size follows the totals.
    Bytes value = Le(static_cast<std::uint32_t>(ParseNumber(n, v, 0xFFFFFFFF)), 4);
    WriteFileBytes(k, cardfile::kToken, total_offset, value);
    WriteFileBytes(k, cardfile::kToken, free_offset, value);
    SizeObjectAreas(k);
  };
}

const std::vector<SettingRule>& SettingRules() {
  using namespace cardfile;
  // Built once. FindRule returns the first rule whose name matches and which is allowed where it
  // is asked, so rules with overlapping names must keep their order.
  static const std::vector<SettingRule> rules = {
      // Identity and device information.
      {"cos", true, true, TextOf(4, 4),
       [](KeyState& k, const std::string& n, const std::string& v) {
         k.SetSetting(n, v);
         // The COS takes part in the store layout, so the object areas are resized after it is
         // stored.
         SizeObjectAreas(k);
       }},
      // A "4K27" key as it comes: COS "4K27" and an object directory of its own magic (5D 4C)
      // whose layout byte (40) is still 0; the host works such a store with 128-byte blocks and
      // split 24 whatever byte 40 says.
      {"preset", true, false, OneOf({"4K27"}),
       [](KeyState& k, const std::string&, const std::string&) {
         // The preset is not a key.conf row of its own; it leaves its mark as the cos row and a
         // fresh object directory.
         k.SetSetting("cos", "4K27");
         Bytes directory(228, 0);
         directory[0] = 0x5D;
         directory[1] = 0x4C;
         k.CreateFile(kObjectDirectory, directory);
         SizeObjectAreas(k);
       }},
      {"serial", true, true, TextOf(0, 16), nullptr},
      {"chip", true, true, TextOf(0, 16), nullptr},
      {"shell", true, true, TextOf(1, 16), nullptr},
      {"units", true, true, NumberUpTo(127, 1), nullptr},
      {"info76.bit7", true, true, OneOf({"0", "1"}), nullptr},
      {"info77", true, true, NumberUpTo(255), nullptr},
      {"info78", true, true, NumberUpTo(255), nullptr},
      {"info80", true, true, NumberUpTo(255), nullptr},
      {"info.", true, true, [](const std::string& n, const std::string& v) { InfoBytes(n, v); }, nullptr},
      // Secure channel.
      {"channel", true, false,
       [](const std::string& n, const std::string& v) {
         // Accepts "aes", "des" or a number 0..255. The apply turns these into channel.type: aes
         // 1, des 0, a number in decimal (for example "0x02" is stored as "2").
         if (v != "aes" && v != "des") ParseNumber(n, v, 255);
       },
       [](KeyState& k, const std::string&, const std::string& v) {
         k.SetSetting("channel.type", v == "aes" ? "1" : v == "des" ? "0" : std::to_string(std::stoul(v, nullptr, 0)));
       }},
      {"kid", true, false, NumberUpTo(255),
       [](KeyState& k, const std::string&, const std::string& v) {
         // The key id is stored in decimal whatever base it was given in.
         k.SetSetting("channel.kid", std::to_string(std::stoul(v, nullptr, 0)));
       }},
      {"channel.type", false, true, NumberUpTo(255), nullptr},
      {"channel.kid", false, true, NumberUpTo(255), nullptr},
      // PINs: tries, the information bytes the host carries, values, provisioning.
      {"user_pin.max", true, true, NumberUpTo(15), nullptr},
      {"user_pin.left", true, true, NumberUpTo(15), nullptr},
      {"so_pin.max", true, true, NumberUpTo(15), nullptr},
      {"so_pin.left", true, true, NumberUpTo(15), nullptr},
      {"user_pin.info0", true, true, NumberUpTo(255), nullptr},
      {"user_pin.info3", true, true, NumberUpTo(255), nullptr},
      {"so_pin.info0", true, true, NumberUpTo(255), nullptr},
      {"so_pin.info3", true, true, NumberUpTo(255), nullptr},
      {"user_pin", true, true, HexOf(1, 16), nullptr},
      {"so_key.0", true, true, HexOf(1, 16), nullptr},
      {"so_key.1", true, true, HexOf(1, 16), nullptr},
      {"scramble_key", true, true, HexOf(8, 8), nullptr},
      {"pin_policy", true, true, OneOf({"open", "required"}), nullptr},
      {"unlock_digest", true, true, HexOf(16, 16), nullptr},
      {"unlock.info1", true, true, HexOf(23, 64), nullptr},
      {"unlock.info2", true, true, HexOf(23, 64), nullptr},
      // Parameters and identity: ID items, kept and answered bytes, certificate pieces, A316.
      {"item.", true, true,
       [](const std::string& n, const std::string& v) {
         // Nine characters: "item." plus four upper-case hex digits, so item.0102 passes while
         // item.01a2 and item.102 fail.
         if (n.size() != 9 || n.find_first_not_of("0123456789ABCDEF", 5) != std::string::npos)
           throw Error("setting " + n + ": item.P1P2 (4 upper-case hex digits) expected");
         HexValue(n, v, 1, 2046);
       },
       nullptr},
      {"e426.data", false, true, HexOf(1, 255), nullptr},
      {"language", true, true, NumberUpTo(3), nullptr},
      {"data_code", true, true, NumberUpTo(3), nullptr},
      {"fd.", true, true,
       [](const std::string& n, const std::string& v) {
         // Only these three names follow "fd.", each with a 2-byte value.
         if (n != "fd.0000" && n != "fd.0101" && n != "fd.0102")
           throw Error("setting " + n + ": fd.0000, fd.0101 or fd.0102 expected");
         HexValue(n, v, 2, 2);
       },
       nullptr},
      {"f2.0005", false, true, HexOf(8, 8), nullptr},
      {"f8.0002", true, true, HexOf(1, 255), nullptr},
      {"cert.piece", true, true, NumberUpTo(2046, 1), nullptr},
      {"birth", true, false,
       [](const std::string& n, const std::string& v) { BirthData(n, v); },
       [](KeyState& k, const std::string& n, const std::string& v) {
         // Birth data is not a row. Each time it is given, the whole file is built again and
         // replaces the old one.
         k.CreateFile(cardfile::kBirthData, BirthData(n, v));
       }},
      {"unblock_mask", true, true, HexOf(16, 16), nullptr},
      {"unlock_digits", true, true,
       [](const std::string& n, const std::string& v) {
         // Exactly eight ASCII digits.
         if (v.size() != 8 || v.find_first_not_of("0123456789") != std::string::npos)
           throw Error("setting " + n + ": 8 digits expected");
       },
       nullptr},
      {"unlock_work_key", true, true, HexOf(16, 16), nullptr},
      // The button and the display.
      {"confirm", true, true, OneOf({"button", "none"}), nullptr},
      {"display.buffer", true, true, NumberUpTo(0xFFFF), nullptr},
      {"display.groups", true, true, NumberUpTo(0xFFFF), nullptr},
      {"display.capability", true, true, OneOf({"0", "2", "3"}), nullptr},
      {"display.ok_deletion", true, true, OneOf({"9000", "900A"}), nullptr},
      // Key pairs: the self-test reply of a 2048-bit generation, the form of an exported SM2
      // point, the kind of key 28 (a change makes a new key 28 at its next use).
      {"selftest", true, true, OneOf({"signed", "empty"}), nullptr},
      {"sm2.point", true, true, OneOf({"65", "64"}), nullptr},
      {"key28", true, true, OneOf({"rsa", "sm2"}),
       [](KeyState& k, const std::string& n, const std::string& v) {
         // The same kind leaves key 28 alone. A change stores the new kind and deletes key 28's
         // file, so keypairs::Load makes a new key of that kind on its next use.
         if (k.Setting(n) == v) return;
         k.SetSetting(n, v);
         keypairs::Remove(k, keypairs::kCertifyingKey);
       }},
      // A310.
      {"model", true, false, TextOf(4, 4),
       [](KeyState& k, const std::string&, const std::string& v) {
         // The four characters go in as their ASCII bytes at the model offset of the policy file.
         WriteFileBytes(k, kPolicy, kPolicyModelOffset, Bytes(v.begin(), v.end()));
       }},
      {"slots", true, false, NumberUpTo(255), ByteAt(kPolicy, kPolicySlotsOffset)},
      {"pin_digest", true, false, HexOf(2, 2), HexAt(kPolicy, kPolicyPinDigestOffset)},
      {"keypad", true, false, NumberUpTo(255), ByteAt(kPolicy, kPolicyKeypadOffset)},
      {"pin_options", true, false, NumberUpTo(255), ByteAt(kPolicy, kPolicyPinOptionsOffset)},
      {"unlock_mode", true, false, NumberUpTo(255), ByteAt(kPolicy, kPolicyUnlockModeOffset)},
      // A311.
      {"token.flags", true, false, NumberUpTo(0xFFFFFFFF),
       [](KeyState& k, const std::string& n, const std::string& v) {
         // The flags go in as four bytes, little-endian.
         WriteFileBytes(k, kToken, kTokenFlagsOffset, Le(static_cast<std::uint32_t>(ParseNumber(n, v, 0xFFFFFFFF)), 4));
       }},
      {"memory.public", true, false, NumberUpTo(0xFFFFFFFF), Memory(kTokenTotalPublicOffset, kTokenFreePublicOffset)},
      {"memory.private", true, false, NumberUpTo(0xFFFFFFFF), Memory(kTokenTotalPrivateOffset, kTokenFreePrivateOffset)},
      {"token.param2", true, false, NumberUpTo(255), ByteAt(kToken, kTokenParam2Offset)},
      {"token.input", true, false, HexOf(1, 4), HexAt(kToken, kTokenInputOffset)},
      {"token.param3", true, false, NumberUpTo(255), ByteAt(kToken, kTokenParam3Offset)},
      {"token.data_code", true, false, NumberUpTo(0xFFFF),
       [](KeyState& k, const std::string& n, const std::string& v) {
         // The data code goes in as two bytes, little-endian, which is why its range stops at
         // 0xFFFF.
         WriteFileBytes(k, kToken, kTokenDataCodeOffset, Le(static_cast<std::uint32_t>(ParseNumber(n, v, 0xFFFF)), 2));
       }},
      // Any card file.
      {"file.", true, false,
       [](const std::string& n, const std::string& v) {
         FileIdOf(n);
         // An empty value removes the file, "dir" makes a directory, and anything else must be 1
         // to 65535 bytes of hex content.
         if (!v.empty() && v != "dir") HexValue(n, v, 1, 0xFFFF);
       },
       [](KeyState& k, const std::string& n, const std::string& v) {
         std::uint16_t id = FileIdOf(n);
         // The card file operations replace what the id held before, whether it was a file or a
         // directory.
         if (v.empty()) k.RemoveFile(id);
         else if (v == "dir") k.CreateDirectory(id);
         else k.CreateFile(id, FromHex(v));
       }},
  };
  return rules;
}

const SettingRule* FindRule(const std::string& name, bool plug) {
  for (const auto& rule : SettingRules()) {
    std::string r = rule.name;
    // A name ending in '.' matches a longer name that begins with it, so "file." alone matches no
    // rule while "file.A310" does. Other names must match exactly.
    bool matches = r.back() == '.' ? name.size() > r.size() && name.compare(0, r.size(), r) == 0 : name == r;
    // With plug false only stored rules count, so key.conf rows named "slots" or "file.A310" are
    // unknown to Load.
    if (matches && (plug ? rule.plug : rule.stored)) return &rule;
  }
  return nullptr;
}

// The built-in template: a blank, initialised key with model 8417 and AES channel.
void WriteBuiltInTemplate(KeyState& k) {
  namespace prov = rnbtest::provisioning;
  // The shell number is "92" followed by 14 random digits, 16 characters in all (the shell
  // setting's maximum). The serial is given the same value.
  Bytes digits = crypto::RandomBytes(14);
  std::string shell = "92";
  for (auto b : digits) shell.push_back(static_cast<char>('0' + b % 10));
  const std::string user_pin = prov::kDefaultUserPin;
  const Settings settings = {
      {"cos", "SK01"}, {"serial", shell}, {"chip", "0000000000000000"}, {"shell", shell},
      {"units", "2"}, {"info77", "0"}, {"info78", "0"}, {"info80", "0"},
      {"channel.type", "1"}, {"channel.kid", "1"},
      {"user_pin.max", "6"}, {"user_pin.left", "6"}, {"so_pin.max", "6"}, {"so_pin.left", "6"},
      {"user_pin", Hex(Bytes(user_pin.begin(), user_pin.end()))}, {"so_key.0", prov::kAdminPin},
      {"unblock_mask", prov::kPinUnblockMask}, {"unlock_digits", prov::kUnlockDigits},
      {"unlock_work_key", prov::kUnlockWorkKey},
  };
  // SetSetting writes rows without the rules' value checks and rewrites key.conf once per row;
  // only the names must be key.conf rows.
  for (const auto& [name, value] : settings) k.SetSetting(name, value);
  // A template entry with content becomes a file; one without becomes a directory.
  for (const auto& [id, content] : cardfile::TemplateFiles(shell)) {
    if (content) k.CreateFile(id, *content);
    else k.CreateDirectory(id);
  }
}

bool DirectoryEmpty(const std::string& dir) {
  std::error_code ec;
  // A missing or empty directory counts as a new key.
  return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
}

}  // namespace

void WriteFileAtomically(const std::string& path, const Bytes& data) {
  // Writes to path.new and renames it over the target, so the target holds either the old content
  // or the whole new content. O_NOFOLLOW refuses a symbolic link at the temporary path, and the
  // file is made with mode 0600.
  std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw StateWriteError("cannot write " + tmp + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    // Interrupted writes are retried. A zero or failed write ends the loop, and the short count
    // below fails the call.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  bool ok = done == data.size();
  // The descriptor is closed even when writing failed, and a failed close also fails the call.
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    // The temporary file is removed, so a failure leaves only the old content at the path.
    std::remove(tmp.c_str());
    throw StateWriteError("cannot write " + path);
  }
}

std::unique_ptr<KeyState> KeyState::Open(const std::string& dir, const std::string& template_dir) {
  if (dir.empty()) throw Error("key directory not given");
  // The path is made absolute and normalised, so relative paths and ".." parts resolve once and
  // dir_ stays fixed for the key's life.
  std::unique_ptr<KeyState> k(new KeyState(fs::absolute(dir).lexically_normal().string()));
  std::error_code ec;
  // A missing or empty directory becomes a new key. A directory with anything in it must hold
  // key.conf.
  if (DirectoryEmpty(k->dir_)) {
    fs::create_directories(k->dir_ + "/" + kFilesDir, ec);
    if (ec) throw Error("cannot create " + k->dir_ + ": " + ec.message());
    if (!template_dir.empty()) {
      if (!fs::exists(fs::path(template_dir) / kSettingsFile))
        throw Error("template " + template_dir + " holds no key");
      // The template is copied as a whole, and Load then reads and checks its key.conf and card
      // files as for any existing key.
      fs::copy(template_dir, k->dir_,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      if (ec) throw Error("cannot copy template " + template_dir + ": " + ec.message());
      k->Load();
    } else {
      // The built-in template writes through SetSetting and CreateFile, which update memory as
      // well, so no Load is needed.
      WriteBuiltInTemplate(*k);
    }
  } else {
    if (!fs::exists(k->Path(kSettingsFile))) throw Error(k->dir_ + " holds no key (no key.conf)");
    k->Load();
  }
  // The 1024-bit transport key is made once per key directory and read back on every open.
  if (!fs::exists(k->Path(kTransportKeyFile))) {
    crypto::PKey key = crypto::GenerateRsa(1024);
    crypto::WritePrivateKeyPem(k->Path(kTransportKeyFile), key.get());
  }
  k->transport_key_ = crypto::ReadPrivateKeyPem(k->Path(kTransportKeyFile));
  return k;
}

void KeyState::Load() {
  std::ifstream in(Path(kSettingsFile));
  if (!in) throw Error("cannot read " + Path(kSettingsFile));
  // Lines are "name = value"; blank lines and lines starting with '#' are skipped. Only the first
  // '=' splits, so "serial = AB=1" gives the name "serial" and the value "AB=1".
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) throw Error(Path(kSettingsFile) + ": bad line \"" + line + "\"");
    std::string name = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    // Only stored rules apply here, so a plug-only name in key.conf is an error rather than a
    // silent skip.
    const SettingRule* rule = FindRule(name, false);
    if (!rule) throw Error(Path(kSettingsFile) + ": unknown setting \"" + name + "\"");
    try {
      rule->check(name, value);
    } catch (const Error& e) {
      // The rule's error is given again, prefixed with the key.conf path, so the reader knows
      // which key is at fault.
      throw Error(Path(kSettingsFile) + ": " + e.what());
    }
    // A name given twice keeps its last value.
    settings_[name] = value;
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Path(kFilesDir), ec)) {
    // Entries not named with exactly four hex digits, such as a leftover A310.new, are skipped.
    auto id = ParseFileId(entry.path().filename().string());
    if (!id) continue;
    CardFile f;
    if (entry.is_directory()) {
      f.directory = true;
    } else {
      std::ifstream file(entry.path(), std::ios::binary);
      f.data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    files_[*id] = std::move(f);
  }
  // An iteration error stops the loop and is reported after it; the files read until then stay in
  // files_.
  if (ec) throw Error("cannot read " + Path(kFilesDir) + ": " + ec.message());
}

// Every setting is checked before any is applied, so the constructor fails before writing
// anything.
void KeyState::Check(const Settings& settings) {
  for (const auto& [name, value] : settings) {
    const SettingRule* rule = FindRule(name, true);
    if (!rule) throw Error("unknown key setting \"" + name + "\"");
    rule->check(name, value);
  }
}

void KeyState::Apply(const std::string& name, const std::string& value) {
  const SettingRule* rule = FindRule(name, true);
  if (!rule) throw Error("unknown key setting \"" + name + "\"");
  rule->check(name, value);
  // A rule with an apply does its own writes, which may go to other rows or card files. Otherwise
  // the value is stored as the row of the same name.
  if (rule->apply) rule->apply(*this, name, value);
  else SetSetting(name, value);
}

std::string KeyState::Setting(const std::string& name) const {
  auto it = settings_.find(name);
  // A missing setting reads as "", the same as an empty value; Number turns that into its
  // fallback.
  return it == settings_.end() ? "" : it->second;
}

std::vector<std::pair<std::string, std::string>> KeyState::SettingsStartingWith(
    const std::string& prefix) const {
  std::vector<std::pair<std::string, std::string>> found;
  // The map is sorted, so lower_bound(prefix) starts the run of names with that prefix. For
  // example, "item." yields every item.P1P2 row in order.
  for (auto it = settings_.lower_bound(prefix);
       it != settings_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    found.emplace_back(it->first, it->second);
  return found;
}

void KeyState::SetSetting(const std::string& name, const std::string& value) {
  if (!FindRule(name, false)) throw Error("\"" + name + "\" is not a key.conf setting");
  // Works on a copy: if saving throws, settings_ keeps its old rows.
  auto next = settings_;
  next[name] = value;
  SaveSettings(next);
  settings_ = std::move(next);
}

unsigned long KeyState::Number(const std::string& name, unsigned long fallback) const {
  std::string v = Setting(name);
  // Base 0, as the checks accept. A stored value that is not a number makes stoul throw.
  return v.empty() ? fallback : std::stoul(v, nullptr, 0);
}

void KeyState::SaveSettings(const std::map<std::string, std::string>& settings) const {
  std::ostringstream out;
  out << "# simulated key\n";
  // key.conf is rewritten whole, sorted by name, so comments and order in a hand-edited file are
  // lost on the next save.
  for (const auto& [name, value] : settings) out << name << " = " << value << "\n";
  std::string text = out.str();
  WriteFileAtomically(Path(kSettingsFile), Bytes(text.begin(), text.end()));
}

std::string KeyState::FilePath(std::uint16_t id) const {
  char name[8];
  // Ids are written in upper case: 0xA310 gives files/A310. ParseFileId reads either case back.
  std::snprintf(name, sizeof name, "%04X", id);
  return Path(kFilesDir) + "/" + name;
}

bool KeyState::IsDirectory(std::uint16_t id) const {
  auto it = files_.find(id);
  return it != files_.end() && it->second.directory;
}

const Bytes* KeyState::FileData(std::uint16_t id) const {
  auto it = files_.find(id);
  // A directory yields nullptr, the same as a missing id.
  return it == files_.end() || it->second.directory ? nullptr : &it->second.data;
}

void KeyState::WriteFile(std::uint16_t id, std::size_t offset, const Bytes& data) {
  auto it = files_.find(id);
  if (it == files_.end() || it->second.directory) throw Error("no such EF");
  Bytes content = it->second.data;
  // Written so that no sum can overflow: the offset is tested against the size first, then the
  // data against the room left. For example, size 10, offset 8 and 3 bytes gives 3 > 2, an error.
  if (offset > content.size() || data.size() > content.size() - offset)
    throw Error("write outside the file");
  std::copy(data.begin(), data.end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
  WriteFileAtomically(FilePath(id), content);
  it->second.data = std::move(content);
}

void KeyState::CreateFile(std::uint16_t id, const Bytes& content) {
  // A directory is removed first, since a file cannot replace it; an existing file is simply
  // overwritten.
  if (IsDirectory(id)) RemoveFile(id);
  WriteFileAtomically(FilePath(id), content);
  files_[id] = CardFile{false, content};
}

void KeyState::CreateDirectory(std::uint16_t id) {
  // Removes whatever the id held first, so creating a directory over an existing one leaves it
  // empty.
  RemoveFile(id);
  std::error_code ec;
  fs::create_directories(FilePath(id), ec);
  if (ec) throw StateWriteError("cannot create " + FilePath(id) + ": " + ec.message());
  files_[id] = CardFile{true, {}};
}

void KeyState::RemoveFile(std::uint16_t id) {
  std::error_code ec;
  // remove_all on a missing path is not an error, so removing an absent id just drops it from
  // files_.
  fs::remove_all(FilePath(id), ec);
  if (ec) throw StateWriteError("cannot remove " + FilePath(id) + ": " + ec.message());
  files_.erase(id);
}

}  // namespace simkey
