// What a test says about a simulated key: how it is plugged in, what the rack reports about it,
// and the entries of its command log. Each has a one-line text form used by the control socket
// and the simkey tool ("name key=value ...").
#ifndef SIMKEY_TYPES_H
#define SIMKEY_TYPES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KavroPaths.h"
#include "simkey/bytes.h"

namespace simkey {

// The key's USB flavour: bulk-only mass storage, 64-byte HID reports, or CCID.
enum class Transport { Bot, Hid, Ccid };

// Key settings in the order given: "model"="8436", "units"="1", ... (see the README).
using Settings = std::vector<std::pair<std::string, std::string>>;
const char* TransportName(Transport t);
Transport ParseTransport(const std::string& text);  // "bot", "hid", "ccid"; throws Error

struct PlugSpec {
  std::string name;                  // the test's name of the key ("k1"); unique among plugged keys
  Transport transport = Transport::Hid;
  std::string dir;                   // key state directory; a fresh key is made there when empty
  std::string template_dir;          // optional key directory copied into an empty `dir`
  std::uint16_t vendor_id = KAVRO_USB_VENDOR_ID;
  std::uint16_t product_id = 0x0101;
  std::uint8_t bus = 1;
  std::uint8_t address = 0;          // 0: the next free address on the bus
  std::vector<std::uint8_t> ports;   // port chain from the root hub, 1-7 entries; empty: one free port
  int interface_class = -1;          // -1: the transport's own class (8, 3 or 11)
  bool out_endpoint_first = false;   // list the OUT endpoint before the IN endpoint
  // Key settings applied to the state before the key comes up (model=8436, units=1, ...).
  Settings settings;

  // "k1 transport=ccid dir=/tmp/k1 ports=2.1 model=8436"; throws Error.
  static PlugSpec Parse(const std::string& line);
  std::string Format() const;
};

struct KeyInfo {
  std::string name;
  Transport transport = Transport::Hid;
  std::uint64_t device_id = 0;       // changes at every plug
  std::string device_name;           // "%04x-%04x-%d-%d-%d" + "-p1.p2..." as the daemon names it
  std::string dir;
  std::uint8_t bus = 0, address = 0;
  std::vector<std::uint8_t> ports;

  static KeyInfo Parse(const std::string& line);
  std::string Format() const;
};

// One command the key received, after the secure channel was taken off, with its answer.
// Envelope errors and the key's own failures are entries too (`note` says what was wrong);
// a framing error is an entry of its own, without a command (`framing`, `note`).
struct LogEntry {
  std::uint64_t seq = 0;             // order across all keys of a rack
  std::string key;
  bool enveloped = false;            // arrived inside the secure channel
  bool framing = false;              // a note of the USB framing, no command
  Bytes command;
  Bytes reply;                       // reply data without the status word
  std::uint16_t sw = 0;
  std::string note;

  static LogEntry Parse(const std::string& line);
  std::string Format() const;
};

// How a display text's 4-byte cells encode its characters: GB18030 (two-byte codes followed
// by 00 00, or four-byte codes), or UTF-16BE (a unit followed by 00 00, or a surrogate pair);
// in both, UCS-2 followed by FF FF.
enum class CellCode { Gb18030, Utf16be };
const char* CellCodeName(CellCode c);        // "gb18030", "utf16be"
CellCode ParseCellCode(const std::string& text);  // throws Error

// What a key's display shows: the operation waiting for (or last given) the button, its text
// as cells and as the key reads them, the glyphs the host sent, and the picture the key draws.
struct DisplayView {
  int operation = 0;                 // 0: the display is dark
  bool pending = false;              // the confirmation still waits for the button
  std::uint8_t font_mode = 0;        // bit 0: the host sends the glyphs
  CellCode code = CellCode::Gb18030;
  Bytes cells;
  std::size_t glyphs = 0;            // glyphs received from the host for this text
  std::string text;                  // UTF-8
  std::string picture;               // text art: '#' lit, '.' dark, 32 lines per row of cells

  // Lines "operation N", "pending yes|no", "font-mode N", "code NAME", "cells HEX",
  // "glyphs N", "text TEXT", then "picture" and the picture's lines.
  static DisplayView Parse(const std::string& text);
  std::string Format() const;
};

// Splits "a b=c d" at blanks.
std::vector<std::string> SplitWords(const std::string& line);

}  // namespace simkey

#endif
