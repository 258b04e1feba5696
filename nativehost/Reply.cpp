#include "Reply.h"

#include <cstdio>

namespace {

// Length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when it is not one;
// then bad is the length of the longest prefix of a sequence there (at least 1), which is
// replaced as one unit.
std::size_t Utf8Sequence(std::string_view text, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const bool inRange = i + k < text.size() &&
                         (k == 1 ? byte(i + k) >= lo && byte(i + k) <= hi
                                 : byte(i + k) >= 0x80 && byte(i + k) <= 0xBF);
    if (!inRange) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

std::string Reply(std::string_view action, std::string_view value, const char* between) {
  std::string text = "{\"action\": \"";
  text += JsonEscape(action);
  text += "\",\"responseData\":";
  text += between;
  text += "\"";
  text += JsonEscape(value);
  text += "\"}";
  return text;
}

}  // namespace

std::string JsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t bad = 0;
    const std::size_t n = Utf8Sequence(text, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += bad;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
          out += escaped;
        }
      }
    } else {
      out += static_cast<char>(c);
    }
    i += n;
  }
  return out;
}

std::string ReplyText(std::string_view action, std::string_view value) {
  return Reply(action, value, "");
}

std::string ReplyTextSpaced(std::string_view action, std::string_view value) {
  return Reply(action, value, " ");
}
