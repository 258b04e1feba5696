/*
 * Reads and writes the one-line text forms of the simulated key's records: plug requests,
 * plugged-key details, command log entries and display views. Each Parse splits a line into
 * whitespace-separated words, takes the first word or words as fixed fields and the rest as
 * key=value, and Format writes the same keys back. Numeric values pass through Number, which
 * throws Error naming the key when the whole text is not a number in range. Ports, hex words and
 * transport names share helpers across the types.
 */
#include "simkey/types.h"

#include <cstdio>
#include <sstream>

namespace simkey {

namespace {

// The whole text must be consumed: "12a" stops after 2 of 3 characters and is rejected. Exceptions
// from stoul for no digits or overflow set used to 0, so every failure raises the same Error. Base
// 0 also accepts a 0x prefix, so "0x10" gives 16.
unsigned long Number(const std::string& key, const std::string& text, int base, unsigned long max) {
  std::size_t used = 0;
  unsigned long v = 0;
  try {
    v = std::stoul(text, &used, base);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || v > max)
    throw Error("bad value for " + key + ": \"" + text + "\"");
  return v;
}

// Dot-separated decimal ports from 0 to 255, one to seven of them; "1.4.2" gives {1, 4, 2}. An
// empty part, as in "1..2", fails in Number.
std::vector<std::uint8_t> Ports(const std::string& text) {
  std::vector<std::uint8_t> ports;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, '.'))
    ports.push_back(static_cast<std::uint8_t>(Number("ports", part, 10, 255)));
  if (ports.empty() || ports.size() > 7) throw Error("ports: 1 to 7 entries expected");
  return ports;
}

std::string FormatPorts(const std::vector<std::uint8_t>& ports) {
  std::string s;
  for (std::size_t i = 0; i < ports.size(); ++i) s += (i ? "." : "") + std::to_string(ports[i]);
  return s;
}

// Splits "key=value"; a word without '=' has an empty key.
std::pair<std::string, std::string> KeyValue(const std::string& word) {
  auto eq = word.find('=');
  if (eq == std::string::npos) return {"", word};
  return {word.substr(0, eq), word.substr(eq + 1)};
}

// Only the low 16 bits are written, as four digits. vid and pid are written in lower case and sw
// in upper case. The buffer holds the four digits and the NUL.
std::string Hex4(unsigned v, bool upper = false) {
  char buf[8];
  std::snprintf(buf, sizeof buf, upper ? "%04X" : "%04x", v & 0xFFFF);
  return buf;
}

}  // namespace

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  // Any run of whitespace separates words, so no empty words appear.
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

const char* TransportName(Transport t) {
  switch (t) {
    case Transport::Bot: return "bot";
    case Transport::Hid: return "hid";
    case Transport::Ccid: return "ccid";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

Transport ParseTransport(const std::string& text) {
  if (text == "bot") return Transport::Bot;
  if (text == "hid") return Transport::Hid;
  if (text == "ccid") return Transport::Ccid;
  throw Error("unknown transport \"" + text + "\" (bot, hid or ccid)");
}

// The first word is the key's name and must not contain '='; every later word must be key=value.
// Unknown keys, such as confirm=none, go to settings in their order. A repeated known key keeps
// its last value. address is limited to 127 here, though KeyInfo allows 255.
PlugSpec PlugSpec::Parse(const std::string& line) {
  auto words = SplitWords(line);
  if (words.empty() || words[0].find('=') != std::string::npos)
    throw Error("plug: the key's name comes first");
  PlugSpec s;
  s.name = words[0];
  for (std::size_t i = 1; i < words.size(); ++i) {
    auto [k, v] = KeyValue(words[i]);
    if (k.empty()) throw Error("plug: \"" + words[i] + "\" is not key=value");
    if (k == "transport") s.transport = ParseTransport(v);
    else if (k == "dir") s.dir = v;
    else if (k == "template") s.template_dir = v;
    else if (k == "vid") s.vendor_id = static_cast<std::uint16_t>(Number(k, v, 16, 0xFFFF));
    else if (k == "pid") s.product_id = static_cast<std::uint16_t>(Number(k, v, 16, 0xFFFF));
    else if (k == "bus") s.bus = static_cast<std::uint8_t>(Number(k, v, 10, 255));
    else if (k == "address") s.address = static_cast<std::uint8_t>(Number(k, v, 10, 127));
    else if (k == "ports") s.ports = Ports(v);
    else if (k == "class") s.interface_class = static_cast<int>(Number(k, v, 0, 255));
    else if (k == "endpoints") {
      if (v != "in-first" && v != "out-first") throw Error("endpoints: in-first or out-first");
      s.out_endpoint_first = v == "out-first";
    } else {
      s.settings.emplace_back(k, v);
    }
  }
  // Checked after all words, so dir= may appear anywhere in the line.
  if (s.dir.empty()) throw Error("plug: dir= is required");
  return s;
}

// Name, transport, dir, vid, pid and bus are always written. address, template, ports, class and
// the endpoint order appear only when they differ from 0, empty, below 0 or in-first. Settings
// come last, in order.
std::string PlugSpec::Format() const {
  std::string s = name + " transport=" + TransportName(transport) + " dir=" + dir;
  if (!template_dir.empty()) s += " template=" + template_dir;
  s += " vid=" + Hex4(vendor_id) + " pid=" + Hex4(product_id) + " bus=" + std::to_string(bus);
  if (address) s += " address=" + std::to_string(address);
  if (!ports.empty()) s += " ports=" + FormatPorts(ports);
  if (interface_class >= 0) s += " class=" + std::to_string(interface_class);
  if (out_endpoint_first) s += " endpoints=out-first";
  for (const auto& [k, v] : settings) s += " " + k + "=" + v;
  return s;
}

// This parser is lenient: words without '=' and unknown keys are ignored, and id goes through
// stoull, so a bad id raises a standard-library exception rather than Error.
KeyInfo KeyInfo::Parse(const std::string& line) {
  auto words = SplitWords(line);
  if (words.empty()) throw Error("empty key line");
  KeyInfo k;
  k.name = words[0];
  for (std::size_t i = 1; i < words.size(); ++i) {
    auto [key, v] = KeyValue(words[i]);
    if (key == "transport") k.transport = ParseTransport(v);
    else if (key == "id") k.device_id = std::stoull(v);
    else if (key == "device") k.device_name = v;
    else if (key == "dir") k.dir = v;
    else if (key == "bus") k.bus = static_cast<std::uint8_t>(Number(key, v, 10, 255));
    else if (key == "address") k.address = static_cast<std::uint8_t>(Number(key, v, 10, 255));
    else if (key == "ports") k.ports = Ports(v);
  }
  return k;
}

std::string KeyInfo::Format() const {
  // Every field is written, even when empty or zero.
  return name + " transport=" + TransportName(transport) + " id=" + std::to_string(device_id) +
         " device=" + device_name + " bus=" + std::to_string(bus) +
         " address=" + std::to_string(address) + " ports=" + FormatPorts(ports) + " dir=" + dir;
}

// Everything after " note=" is the note, spaces included, so the note must end the line; 6 is the
// length of " note=". The third word sets enveloped for "channel" and framing for "framing". Any
// other word, such as "plain", sets neither.
LogEntry LogEntry::Parse(const std::string& line) {
  LogEntry e;
  auto note = line.find(" note=");
  auto words = SplitWords(note == std::string::npos ? line : line.substr(0, note));
  if (note != std::string::npos) e.note = line.substr(note + 6);
  if (words.size() < 3) throw Error("bad log line \"" + line + "\"");
  e.seq = std::stoull(words[0]);
  e.key = words[1];
  e.enveloped = words[2] == "channel";
  e.framing = words[2] == "framing";
  for (std::size_t i = 3; i < words.size(); ++i) {
    auto [k, v] = KeyValue(words[i]);
    // An empty value, as in "reply=", gives no bytes.
    if (k == "cmd") e.command = FromHex(v);
    else if (k == "reply") e.reply = FromHex(v);
    else if (k == "sw") e.sw = static_cast<std::uint16_t>(Number(k, v, 16, 0xFFFF));
  }
  return e;
}

std::string LogEntry::Format() const {
  // A framing line carries only its sequence number, key and note.
  if (framing) return std::to_string(seq) + " " + key + " framing note=" + note;
  std::string s = std::to_string(seq) + " " + key + (enveloped ? " channel" : " plain") +
                  " cmd=" + Hex(command) + " reply=" + Hex(reply) + " sw=" + Hex4(sw, true);
  if (!note.empty()) s += " note=" + note;
  return s;
}

// Any code other than Utf16be is named gb18030.
const char* CellCodeName(CellCode c) { return c == CellCode::Utf16be ? "utf16be" : "gb18030"; }

CellCode ParseCellCode(const std::string& text) {
  if (text == "gb18030") return CellCode::Gb18030;
  if (text == "utf16be") return CellCode::Utf16be;
  throw Error("unknown cell code \"" + text + "\" (gb18030 or utf16be)");
}

// Each line is a name, a space and a value; unknown names are ignored. The "picture" line ends the
// fields, and every line after it is added to the picture with its line feed restored.
DisplayView DisplayView::Parse(const std::string& text) {
  DisplayView v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto blank = line.find(' ');
    std::string name = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (name == "picture") {
      for (std::string art; std::getline(in, art);) v.picture += art + "\n";
      break;
    }
    if (name == "operation") v.operation = static_cast<int>(Number(name, value, 10, 0x7FFFFFFF));
    else if (name == "pending") v.pending = value == "yes";
    else if (name == "font-mode") v.font_mode = static_cast<std::uint8_t>(Number(name, value, 10, 255));
    else if (name == "code") v.code = ParseCellCode(value);
    else if (name == "cells") v.cells = FromHex(value);
    else if (name == "glyphs") v.glyphs = Number(name, value, 10, 0xFFFFFFFF);
    else if (name == "text") v.text = value;
  }
  return v;
}

// Cells are written as groups of four bytes, eight hex digits each, separated by spaces. FromHex
// skips the spaces when the line is read back. The picture comes last because Parse reads
// everything after its line as art.
std::string DisplayView::Format() const {
  std::string cell_words;
  for (std::size_t i = 0; i + 4 <= cells.size(); i += 4)
    cell_words += (i ? " " : "") + Hex(&cells[i], 4);
  return "operation " + std::to_string(operation) + "\npending " + (pending ? "yes" : "no") +
         "\nfont-mode " + std::to_string(font_mode) + "\ncode " + CellCodeName(code) +
         "\ncells " + cell_words + "\nglyphs " + std::to_string(glyphs) + "\ntext " + text +
         "\npicture\n" + picture;
}

}  // namespace simkey
