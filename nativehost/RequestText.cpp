/*
 * Runs rapidjson's reader over a request text through a wrapper that bounds nesting depth.
 * ParseRequest uses it to build a Document. RequestForLog uses it to write the request back as
 * JSON for the log, with the string value of every "plainText" member replaced by its length. Both
 * go through Read, so a text that is too deep or not one JSON value fails for both.
 * SigningTextHidden remembers whether the last key was "plainText" to know which value to replace.
 */
#include "RequestText.h"

#include <cstdint>
#include <cstring>

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

// The iterative parser keeps its nesting on an explicit stack instead of recursing, and DepthBound
// adds the cap on depth.
constexpr unsigned kFlags = rapidjson::kParseIterativeFlag;
constexpr char kSigningText[] = "plainText";

// Passes every event of the reader on to a handler, and stops the parse when objects and arrays
// nest deeper than the bound.
template <typename Handler>
class DepthBound {
  using Size = rapidjson::SizeType;

 public:
  explicit DepthBound(Handler& next) : m_next(next) {}

  bool Null() { return m_next.Null(); }
  bool Bool(bool b) { return m_next.Bool(b); }
  bool Int(int i) { return m_next.Int(i); }
  bool Uint(unsigned u) { return m_next.Uint(u); }
  bool Int64(std::int64_t i) { return m_next.Int64(i); }
  bool Uint64(std::uint64_t u) { return m_next.Uint64(u); }
  bool Double(double d) { return m_next.Double(d); }
  bool RawNumber(const char* s, Size n, bool copy) { return m_next.RawNumber(s, n, copy); }
  bool String(const char* s, Size n, bool copy) { return m_next.String(s, n, copy); }
  bool Key(const char* s, Size n, bool copy) { return m_next.Key(s, n, copy); }
  bool StartObject() { return Enter() && m_next.StartObject(); }
  bool EndObject(Size n) { return Leave() && m_next.EndObject(n); }
  bool StartArray() { return Enter() && m_next.StartArray(); }
  bool EndArray(Size n) { return Leave() && m_next.EndArray(n); }

 private:
  // Counts open objects and arrays: "{\"a\":[1]}" reaches depth 2. A false return makes the reader
  // stop with a termination error, which Read reports as failure.
  bool Enter() { return ++m_depth <= kMaxRequestDepth; }
  bool Leave() { return --m_depth >= 0; }

  Handler& m_next;
  int m_depth = 0;
};

// Runs the reader over text with handler (bounded in depth); true when the whole text is one
// JSON value within the bound.
template <typename Handler>
bool Read(const std::string& text, Handler& handler) {
  rapidjson::MemoryStream memory(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(memory);
  DepthBound<Handler> bounded(handler);
  rapidjson::Reader reader;
  // Without kParseStopWhenDoneFlag, anything other than whitespace after the first value is an
  // error.
  return !reader.Parse<kFlags>(in, bounded).IsError();
}

// Writes the request back as JSON with every "plainText" string replaced by its length.
class SigningTextHidden : public rapidjson::Writer<rapidjson::StringBuffer> {
 public:
  using Base = rapidjson::Writer<rapidjson::StringBuffer>;
  explicit SigningTextHidden(rapidjson::StringBuffer& out) : Base(out) {}

  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    // Matches only a key exactly 9 bytes long equal to "plainText", at any nesting level. The
    // length test keeps memcmp within the n bytes of the key.
    m_nextIsSigningText = n == sizeof kSigningText - 1 && std::memcmp(s, kSigningText, n) == 0;
    return Base::Key(s, n, copy);
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    // Only string values are replaced: a "plainText" holding a number, object or array is written
    // unchanged, and Value() clears the flag for it.
    if (!Value()) return Base::String(s, n, copy);
    m_hidden = true;
    // Example: a 12-byte value becomes "<12 bytes>". copy is true because length is a local that
    // dies before the buffer is read.
    const std::string length = "<" + std::to_string(n) + " bytes>";
    return Base::String(length.c_str(), static_cast<rapidjson::SizeType>(length.size()), true);
  }
  bool Null() { Value(); return Base::Null(); }
  bool Bool(bool b) { Value(); return Base::Bool(b); }
  bool Int(int i) { Value(); return Base::Int(i); }
  bool Uint(unsigned u) { Value(); return Base::Uint(u); }
  bool Int64(std::int64_t i) { Value(); return Base::Int64(i); }
  bool Uint64(std::uint64_t u) { Value(); return Base::Uint64(u); }
  bool Double(double d) { Value(); return Base::Double(d); }
  bool StartObject() { Value(); return Base::StartObject(); }
  bool StartArray() { Value(); return Base::StartArray(); }

  bool Hidden() const { return m_hidden; }

 private:
  // A value begins: true when it is the value of a "plainText" member.
  bool Value() {
    const bool signingText = m_nextIsSigningText;
    m_nextIsSigningText = false;
    return signingText;
  }

  bool m_nextIsSigningText = false;
  bool m_hidden = false;
};

}  // namespace

bool ParseRequest(const std::string& text, rapidjson::Document& doc) {
  bool ok = false;
  auto generate = [&](rapidjson::Document& handler) {
    ok = Read(text, handler);
    return ok;
  };
  // Populate hands the document to generate as its handler, and the document takes the parsed
  // value only when generate returns true.
  doc.Populate(generate);
  return ok;
}

std::string RequestForLog(const std::string& text) {
  rapidjson::StringBuffer out;
  SigningTextHidden writer(out);
  // A text the reader rejects is never logged, only its size: 40 such bytes log as "<40 bytes that
  // are no request>".
  if (!Read(text, writer)) return "<" + std::to_string(text.size()) + " bytes that are no request>";
  // When no signing text was seen, the original bytes are logged rather than the rewritten copy.
  if (!writer.Hidden()) return text;
  return std::string(out.GetString(), out.GetSize());
}
