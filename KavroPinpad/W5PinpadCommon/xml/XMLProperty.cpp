// CXMLProperty: one attribute of an element.
#include <algorithm>
#include <cstring>
#include <new>

#include "XMLDoc.h"
#include "XmlScan.h"

using namespace PinpadXml;

CXMLProperty::CXMLProperty() : m_pValue(nullptr), m_pNext(nullptr) {
  std::memset(m_szName, 0, sizeof(m_szName));
}

CXMLProperty::~CXMLProperty() { delete[] m_pValue; }

// Splits text such as `id = "7"` at its first '=': the name is the trimmed text before it ("id"),
// and the value lies between the first quote after '=' and the next quote of the same kind ("7").
// On false nothing changes, since SetName and SetValue run only after every check.
bool CXMLProperty::SetPropData(const char* token, int length) {
  if (token == nullptr || length <= 0) return false;
  const int eq = FindFirst(token, 0, length, '=');
  if (eq < 0) return false;
  int nameBegin = 0;
  int nameEnd = eq;
  Trim(token, &nameBegin, &nameEnd);
  if (nameBegin == nameEnd) return false;
  int open = -1;
  for (int i = eq + 1; i < length; ++i) {
    if (IsQuote(token[i])) {
      open = i;
      break;
    }
  }
  if (open < 0) return false;
  const int close = FindFirst(token, open + 1, length, token[open]);
  if (close < 0) return false;
  SetName(token, eq);
  SetValue(token + open + 1, close - open - 1);
  return true;
}

void CXMLProperty::AppendText(std::string& out) const {
  out += m_szName;
  out += "=\"";
  if (m_pValue != nullptr) out += m_pValue;
  out += '"';
}

// out needs maxChars + 1 bytes: the text is cut to maxChars characters and a NUL follows, so
// maxChars 0 gives an empty string.
void CXMLProperty::GetProperData(char* out, int maxChars) const {
  if (out == nullptr || maxChars < 0) return;
  std::string text;
  AppendText(text);
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(maxChars));
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

void CXMLProperty::SetName(const char* name, int length) {
  std::memset(m_szName, 0, sizeof(m_szName));
  if (name == nullptr || length <= 0) return;
  int begin = 0;
  int end = length;
  Trim(name, &begin, &end);
  // A name longer than kNameSize - 1 characters is cut there; the memset above leaves the closing
  // NUL.
  std::memcpy(m_szName, name + begin, std::min(end - begin, kNameSize - 1));
}

void CXMLProperty::SetValue(const char* value, int length) {
  delete[] m_pValue;
  m_pValue = nullptr;
  const int n = (value == nullptr || length < 0) ? 0 : length;
  // The array is value-initialised, so it always ends in a NUL. A negative length or a null value
  // gives an empty value, and a failed allocation leaves m_pValue null.
  m_pValue = new (std::nothrow) char[static_cast<std::size_t>(n) + 1]();
  if (m_pValue != nullptr && n > 0) std::memcpy(m_pValue, value, static_cast<std::size_t>(n));
}
