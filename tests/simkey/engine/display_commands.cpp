// The display, button and font family.
//
//   FD 00 00 00 00          the button poll: answered from the button script (AnswerButtonPoll)
//   FD 00 00 DA 00          accepted (9000), nothing changes
//   EB 1E 01 E4 04          the keypad's coordinate poll: answered as the button poll
//   FD 09 1B 00 00          ends a pending confirmation without its effect (9000)
//   FC E1 02 00 00          the font group count g, 2 bytes big-endian (display.groups, 8)
//   FC E1 04 m 00           the font mode m (0-15; bit 0: the host sends the glyphs)
//   FC E1 03 00 00 HH LL n records
//                           n glyph records of the next cells of the text under confirmation
//   F0 F8 00 00 0A DF 20 00 00 00 08 00 00 00 00
//                           the font capability (display.capability 0, 2 or 3; default 3)
#include "display_commands.h"

#include <algorithm>
#include <cstring>

#include "display.h"
#include "families.h"

namespace simkey {

namespace {

constexpr std::uint8_t kFontInfoRequest[] = {0xDF, 0x20, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
constexpr std::size_t kCodesBytes = 8;                        // GB code, UTF-16 code
constexpr std::size_t kGlyphRecord = kCodesBytes + display::kGlyphBytes;  // 104
constexpr std::size_t kCodesRecord = kCodesBytes + 4;                     // 12: codes, FF FF FF FF

unsigned long NumberSetting(const KeyContext& k, const char* name, unsigned long otherwise) {
  std::string v = k.state.Setting(name);
  return v.empty() ? otherwise : std::stoul(v, nullptr, 0);
}

unsigned FontGroups(const KeyContext& k) {
  return static_cast<unsigned>(NumberSetting(k, "display.groups", 8));
}

// Exactly the five bytes CLA INS P1 P2 00.
bool FiveBytesLe0(const Apdu& a) { return a.size() == 5 && a[4] == 0x00; }

class DisplayCommands : public CommandFamily {
 public:
  void Register(Dispatcher& d) override {
    d.Add(0xFD, 0x00, [](KeyContext& k, const Apdu& a) { return Poll(k, a); });
    d.Add(0xFD, 0x09, [](KeyContext& k, const Apdu& a) { return End(k, a); });
    d.Add(0xEB, 0x1E, [](KeyContext& k, const Apdu& a) { return CoordinatePoll(k, a); });
    d.Add(0xFC, 0xE1, [](KeyContext& k, const Apdu& a) { return Font(k, a); });
    d.Add(0xF0, 0xF8, [](KeyContext& k, const Apdu& a) { return FontCapability(k, a); });
    // The engine lets the poll, the end command and glyph uploads through while a confirmation
    // is pending; the keypad's coordinate poll is the dialog's too.
    d.PassWhilePending({0xEB, 0x1E, 0x01, 0xE4});
  }

 private:
  static std::optional<Reply> Poll(KeyContext& k, const Apdu& a) {
    if (a.p1() != 0x00 || (a.p2() != 0x00 && a.p2() != 0xDA)) return Reply::Status(sw::kWrongP1P2);
    if (!FiveBytesLe0(a)) return Reply::Status(sw::kWrongLength);
    if (a.p2() == 0xDA) return Reply::Ok();
    return AnswerButtonPoll(k);
  }

  static std::optional<Reply> End(KeyContext& k, const Apdu& a) {
    if (a.p1() != 0x1B || a.p2() != 0x00) return Reply::Status(sw::kWrongP1P2);
    if (!FiveBytesLe0(a)) return Reply::Status(sw::kWrongLength);
    EndConfirmation(k);
    return Reply::Ok();
  }

  // EB 1E 01 E4 04; other forms of EB 1E are the keypad's (another family).
  static std::optional<Reply> CoordinatePoll(KeyContext& k, const Apdu& a) {
    if (a.p1() != 0x01 || a.p2() != 0xE4) return std::nullopt;
    if (a.size() != 5 || a[4] != 0x04) return Reply::Status(sw::kWrongLength);
    return AnswerButtonPoll(k);
  }

  static std::optional<Reply> Font(KeyContext& k, const Apdu& a) {
    switch (a.p1()) {
      case 0x02:
        if (a.p2() != 0x00) return Reply::Status(sw::kWrongP1P2);
        if (!FiveBytesLe0(a)) return Reply::Status(sw::kWrongLength);
        {
          Bytes g;
          PutBe16(g, static_cast<std::uint16_t>(FontGroups(k)));
          return Reply::Ok(g);
        }
      case 0x03:
        return Glyphs(k, a);
      case 0x04:
        if (a.p2() > 0x0F) return Reply::Status(sw::kWrongP1P2);
        if (!FiveBytesLe0(a)) return Reply::Status(sw::kWrongLength);
        k.session.display.SetFontMode(a.p2());
        return Reply::Ok();
      default:
        return Reply::Status(sw::kWrongP1P2);
    }
  }

  // F0 F8 00 00 0A DF 20 00 00 00 08 00 00 00 00: DF 20 06, then byte 3 with bit 0x08 set for a
  // key that takes glyphs from the host (capability 2 or 3; 00 for 0), four zero bytes, and
  // byte 8: 0 for capability 2, 1 for 3. F0 F8 00 02 is the device parameters' command.
  static std::optional<Reply> FontCapability(KeyContext& k, const Apdu& a) {
    if (a.p1() == 0x00 && a.p2() == 0x02) return std::nullopt;
    if (a.p1() != 0x00 || a.p2() != 0x00) return Reply::Status(sw::kWrongP1P2);
    auto data = a.ShortData();
    if (!data || data->size() != sizeof kFontInfoRequest) return Reply::Status(sw::kWrongLength);
    if (!std::equal(data->begin(), data->end(), kFontInfoRequest)) return Reply::Status(sw::kWrongP1P2);
    const unsigned long capability = NumberSetting(k, "display.capability", 3);
    return Reply::Ok({0xDF, 0x20, 0x06, static_cast<std::uint8_t>(capability ? 0x08 : 0x00), 0, 0, 0, 0,
                      static_cast<std::uint8_t>(capability == 3 ? 1 : 0)});
  }

  // FC E1 03 00 00 HH LL n records: the glyphs of the next n cells of the text under
  // confirmation, checked as the key takes them: a record carries its cell's code (the GB code
  // of a GB18030 cell, the UTF-16 code of a UTF-16BE cell, both for a UCS-2 cell) and is 104 bytes
  // with the glyph for a cell that has a place in the font, else 12 with FF FF FF FF; n is 1 to
  // (L - 10) / (40 g + 64). 9000 asks for more, 9001 says the text is complete (and shown); a
  // wrong chunk is refused whole (6A80).
  static std::optional<Reply> Glyphs(KeyContext& k, const Apdu& a) {
    if (a.p2() != 0x00) return Reply::Status(sw::kWrongP1P2);
    auto data = a.ExtendedData();
    if (!data) return Reply::Status(sw::kWrongLength);
    Display& display = k.session.display;
    if (!k.session.pending || !(display.font_mode() & 0x01))
      return Reply::Status(sw::kConditionsNotSatisfied);
    const std::size_t n = (*data)[0];
    const unsigned buffer = DisplayBuffer(k);
    const std::size_t most = buffer < 10 ? 0 : (buffer - 10u) / (40u * FontGroups(k) + 64u);
    if (n == 0 || n > most) return Reply::Status(sw::kWrongData);

    const Bytes& cells = display.cells();
    const std::size_t cell_count = cells.size() / 4;
    std::vector<Bytes> glyphs;
    std::size_t at = 1;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t cell_index = display.glyph_count() + i;
      if (cell_index >= cell_count) return Reply::Status(sw::kWrongData);  // more than the text
      const std::uint8_t* cell = &cells[cell_index * 4];
      const bool has_glyph = display::HasGlyphPlace(cell, display.code());
      const std::size_t size = has_glyph ? kGlyphRecord : kCodesRecord;
      if (data->size() - at < size) return Reply::Status(sw::kWrongData);
      const std::uint8_t* record = data->data() + at;
      const bool ucs2 = cell[2] == 0xFF && cell[3] == 0xFF;
      const bool gb_matches = std::memcmp(record, cell, 4) == 0;
      const bool utf16_matches = std::memcmp(record + 4, cell, 4) == 0;
      const bool codes_match = ucs2 ? gb_matches && utf16_matches
                               : display.code() == CellCode::Utf16be ? utf16_matches
                                                                     : gb_matches;
      if (!codes_match) return Reply::Status(sw::kWrongData);
      if (has_glyph) {
        glyphs.emplace_back(record + kCodesBytes, record + kGlyphRecord);
      } else {
        static const std::uint8_t kNoGlyph[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        if (std::memcmp(record + kCodesBytes, kNoGlyph, 4) != 0) return Reply::Status(sw::kWrongData);
        glyphs.emplace_back();
      }
      at += size;
    }
    if (at != data->size()) return Reply::Status(sw::kWrongData);  // more records than n
    for (auto& glyph : glyphs) display.AddGlyph(std::move(glyph));
    return Reply::Status(display.glyph_count() == cell_count ? sw::kWaitingForButton : sw::kOk);
  }
};

}  // namespace

Reply StartConfirmation(KeyContext& k, const std::string& spec) {
  int operation = 4;
  std::string text;
  CellCode code = CellCode::Gb18030;
  for (const std::string& word : SplitWords(spec)) {
    auto eq = word.find('=');
    std::string name = word.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (name == "op" && !value.empty() && value.size() <= 6 &&
        value.find_first_not_of("0123456789") == std::string::npos) {
      operation = std::stoi(value);
    } else if (name == "text" && !value.empty()) {
      text = value;
    } else if (name == "code") {
      code = ParseCellCode(value);
    } else {
      throw Error("confirm: \"" + word + "\" is not op=N, text=TEXT or code=gb18030|utf16be");
    }
  }
  if (operation == 0) throw Error("confirm: op is 1 or more");
  if (k.session.pending) throw Error("confirm: a confirmation is already pending");
  Bytes cells = text.empty() ? Bytes{} : display::CellsFromText(text, code, display::kMaxTextCells);
  return AskButtonShowing(k,
                          Confirmation{operation,
                                       [operation](KeyContext& k, const ButtonPress& press) {
                                         if (press.kind == ButtonPress::Kind::WrongPin) {
                                           std::string left = k.state.Setting("user_pin.left");
                                           return Reply::Status(static_cast<std::uint16_t>(
                                               0x63C0 | (left.empty() ? 0 : std::stoul(left) & 0x0F)));
                                         }
                                         return Reply::Status(ConfirmedStatus(k, operation));
                                       }},
                          std::move(cells), code);
}

std::unique_ptr<CommandFamily> MakeDisplayCommands() { return std::make_unique<DisplayCommands>(); }

}  // namespace simkey
