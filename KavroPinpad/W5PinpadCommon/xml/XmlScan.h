// Byte scans of the XML parser, each bounded by the range it is given.
#ifndef PINPAD_XML_SCAN_H
#define PINPAD_XML_SCAN_H

#include "XMLDoc.h"

namespace PinpadXml {

inline bool IsQuote(char c) { return c == '\'' || c == '"'; }

// Position of the first c in [from, end), or -1.
inline int FindFirst(const char* text, int from, int end, char c) {
  for (int i = from; i < end; ++i) {
    if (text[i] == c) return i;
  }
  return -1;
}

// Position of the last c in [from, end), or -1.
inline int FindLast(const char* text, int from, int end, char c) {
  for (int i = end - 1; i >= from; --i) {
    if (text[i] == c) return i;
  }
  return -1;
}

// True when the byte after position i (inside [0, end)) is c.
inline bool NextIs(const char* text, int i, int end, char c) { return i + 1 < end && text[i + 1] == c; }

// Narrows [*begin, *end) to exclude white space at both ends.
inline void Trim(const char* text, int* begin, int* end) {
  while (*begin < *end && IsXmlSpace(static_cast<unsigned char>(text[*begin]))) ++*begin;
  while (*end > *begin && IsXmlSpace(static_cast<unsigned char>(text[*end - 1]))) --*end;
}

// Walks over quoted sections: an apostrophe or a double quote opens a section that the next
// same character closes. Feed bytes in order; Quoted() says whether the byte just fed lies in a
// section (its opening and closing quotes included).
class QuoteTracker {
 public:
  bool Feed(char c) {
    if (m_quote != 0) {
      if (c == m_quote) m_quote = 0;
      return true;
    }
    if (IsQuote(c)) {
      m_quote = c;
      return true;
    }
    return false;
  }
  bool Open() const { return m_quote != 0; }

 private:
  char m_quote = 0;
};

}  // namespace PinpadXml

#endif
