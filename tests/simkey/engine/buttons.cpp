/*
 * Parses a test's press spec into a ButtonPress, writes it back as text, and keeps armed presses
 * in a mutex-guarded queue that confirmation polls use up in order. Parse reads the first word as
 * a named kind or sw=XXXX, then name=value options. Arm parses before it locks, so a bad spec
 * throws and leaves the queue unchanged. Poll holds the front press back for its `after` polls,
 * counting them in polls_, then pops it and resets the count.
 */
#include "buttons.h"

#include <cctype>

#include "display.h"
#include "simkey/types.h"

namespace simkey {

namespace {

const struct {
  const char* word;
  ButtonPress::Kind kind;
} kKinds[] = {
    {"ok", ButtonPress::Kind::Ok},           {"cancel", ButtonPress::Kind::Cancel},
    {"timeout", ButtonPress::Kind::Timeout}, {"wrong-pin", ButtonPress::Kind::WrongPin},
    {"unplug", ButtonPress::Kind::Unplug},   {"show", ButtonPress::Kind::Show},
};

}  // namespace

ButtonPress ButtonPress::Parse(const std::string& spec) {
  auto words = SplitWords(spec);
  if (words.empty())
    throw Error("button: ok, cancel, timeout, wrong-pin, sw=XXXX, unplug or show expected");
  ButtonPress p;
  bool known = false;
  // Each word is checked against every entry; the words differ, so at most one matches.
  for (const auto& k : kKinds)
    if (words[0] == k.word) {
      p.kind = k.kind;
      known = true;
    }
  if (!known) {
    Bytes sw;
    // Only an exact sw= prefix is tried; a hex error becomes an empty value so the one message
    // below covers both cases.
    if (words[0].rfind("sw=", 0) == 0) {
      try {
        sw = FromHex(words[0].substr(3));
      } catch (const Error&) {
        sw.clear();
      }
    }
    if (sw.size() != 2) throw Error("button: unknown press \"" + words[0] + "\"");
    p.kind = Kind::Status;
    p.sw = static_cast<std::uint16_t>(GetBe16(sw.data()));
  }
  for (std::size_t i = 1; i < words.size(); ++i) {
    auto eq = words[i].find('=');
    std::string name = words[i].substr(0, eq);
    std::string value = eq == std::string::npos ? "" : words[i].substr(eq + 1);
    // after= takes at most six digits, so std::stoi cannot overflow; after=3 holds the press for
    // three polls.
    if (name == "after" && !value.empty() && value.size() <= 6 &&
        value.find_first_not_of("0123456789") == std::string::npos) {
      p.after = std::stoi(value);
    } else if (name == "pin" && !value.empty() && value.size() <= 33) {
      for (char c : value)
        if (!std::isprint(static_cast<unsigned char>(c))) throw Error("button: pin is printable text");
      p.pin = value;
    } else if (p.kind == Kind::Show && name == "text" && !value.empty()) {
      p.text = value;
    } else if (p.kind == Kind::Show && name == "code") {
      p.code = ParseCellCode(value);
    } else {
      throw Error("button: \"" + words[i] + "\" is not after=N, pin=TEXT (1 to 16 characters, OLD/NEW for a change)" +
                  (p.kind == Kind::Show ? ", text=TEXT or code=gb18030|utf16be" : ""));
    }
  }
  // Converting the text throws when the key cannot show it; without code= both codes are tried, so
  // the text must fit either one.
  if (p.kind == Kind::Show) {
    if (p.text.empty()) throw Error("button: show needs text=TEXT");
    // The text must be one the key can show, in either code.
    for (CellCode c : {CellCode::Gb18030, CellCode::Utf16be})
      if (!p.code || *p.code == c) display::CellsFromText(p.text, c, display::kMaxTextCells);
  }
  return p;
}

std::string ButtonPress::Format() const {
  std::string s;
  for (const auto& k : kKinds)
    if (k.kind == kind) s = k.word;
  if (kind == Kind::Status) {
    Bytes b;
    PutBe16(b, sw);
    s = "sw=" + Hex(b);
  }
  if (kind == Kind::Show) s += " text=" + text;
  if (code) s += std::string(" code=") + CellCodeName(*code);
  if (after) s += " after=" + std::to_string(after);
  if (pin) s += " pin=" + *pin;
  return s;
}

void ButtonScript::Arm(const std::string& spec) {
  ButtonPress p = ButtonPress::Parse(spec);
  std::lock_guard<std::mutex> lock(mutex_);
  presses_.push_back(std::move(p));
}

void ButtonScript::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  presses_.clear();
  polls_ = 0;
}

std::vector<std::string> ButtonScript::List() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& p : presses_) out.push_back(p.Format());
  return out;
}

std::optional<ButtonPress> ButtonScript::Poll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty script gives a default press, OK, at once and leaves polls_ alone.
  if (presses_.empty()) return ButtonPress{};
  // With after=2 the first two polls return nullopt while polls_ goes 0 to 1 to 2, and the third
  // returns the press.
  if (polls_ < presses_.front().after) {
    ++polls_;
    return std::nullopt;
  }
  ButtonPress p = presses_.front();
  presses_.pop_front();
  polls_ = 0;
  return p;
}

}  // namespace simkey
