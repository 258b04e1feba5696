// CXMLDoc: the document's text, its declaration and the building and writing of its tree.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "XMLDoc.h"
#include "XmlScan.h"

using namespace PinpadXml;

namespace {

// Lets FilePtr close the file on every early return of LoadXML and SaveXML.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Walks the root's text: quoted sections are skipped, '<' enters a tag and '>' leaves it. The
// root is accepted when the walk does not end inside a tag.
bool TagsClose(const char* text, int length) {
  // ParseRootNode ends the root at a '>', so the walk ends inside a tag only when that '>' lies in
  // a quoted section, as in <a b="x>.
  bool inTag = false;
  QuoteTracker quotes;
  for (int i = 0; i < length; ++i) {
    if (quotes.Feed(text[i])) continue;
    if (text[i] == '<') {
      inTag = true;
    } else if (text[i] == '>') {
      inTag = false;
    }
  }
  return !inTag;
}

}  // namespace

CXMLDoc::CXMLDoc() : m_pText(nullptr), m_nTextLen(0), m_nTextCapacity(0), m_pRoot(nullptr) {
  std::memset(m_szTitle, 0, sizeof(m_szTitle));
}

CXMLDoc::~CXMLDoc() {
  delete m_pRoot;
  delete[] m_pText;
}

// The new buffer is filled before the old one is freed, so a failed allocation keeps the previous
// text. The zero-filled spare bytes act as terminators.
bool CXMLDoc::TakeText(std::size_t capacity, const char* bytes, std::size_t length) {
  char* text = new (std::nothrow) char[capacity]();
  if (text == nullptr) return false;
  if (length != 0) std::memcpy(text, bytes, length);
  delete[] m_pText;
  m_pText = text;
  m_nTextCapacity = capacity;
  m_nTextLen = static_cast<int>(length);
  return true;
}

bool CXMLDoc::LoadXML(const char* path) {
  if (path == nullptr) return false;
  FilePtr file(std::fopen(path, "rb"));
  if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return false;
  const long size = std::ftell(file.get());
  // Keeps size + kFileSpare within int, so m_nTextLen and later int offsets cannot overflow.
  if (size < 0 || size > INT_MAX - kFileSpare || std::fseek(file.get(), 0, SEEK_SET) != 0) return false;
  char* text = new (std::nothrow) char[static_cast<std::size_t>(size) + kFileSpare]();
  if (text == nullptr) return false;
  // The kept length is what fread returned, which may be less than the file size.
  const std::size_t read = std::fread(text, 1, static_cast<std::size_t>(size), file.get());
  delete[] m_pText;
  m_pText = text;
  m_nTextCapacity = static_cast<std::size_t>(size) + kFileSpare;
  m_nTextLen = static_cast<int>(read);
  return true;
}

bool CXMLDoc::SetXMLData(const unsigned char* data, unsigned int length) {
  // A null pointer is accepted only with length 0, which leaves a zero-filled text of length 0.
  if ((data == nullptr && length != 0) || length > static_cast<unsigned int>(INT_MAX - kDataSpare)) {
    return false;
  }
  return TakeText(std::size_t{length} + kDataSpare, reinterpret_cast<const char*>(data), length);
}

// Example: in "<?xml version='1.0'?><a>1</a>", the declaration's '<' and '>' are skipped, so the
// root runs from "<a" to the final '>'.
bool CXMLDoc::ParseRootNode(const char* text, int length, int* start, int* rootLength) {
  if (text == nullptr || length <= 0) return false;
  int first = 0;
  for (int i = 0; i < length; ++i) {
    if (text[i] == '<' && !NextIs(text, i, length, '?')) {
      first = i;
      break;
    }
  }
  int last = -1;
  for (int i = length - 1; i >= 1; --i) {
    if (text[i] == '>' && text[i - 1] != '?') {
      last = i;
      break;
    }
  }
  if (last < 0 || first >= last) return false;
  *start = first;
  *rootLength = last - first + 1;
  return true;
}

// Copies from the very start of text, so any leading bytes become part of the declaration. "<?xml
// version='1.0'?>" gives n = 21, and n of 200 or more fails.
bool CXMLDoc::ParseXmlTitle(const char* text, int length, char* out) {
  if (text == nullptr) return false;
  for (int i = 0; i + 1 < length; ++i) {
    if (text[i] == '?' && text[i + 1] == '>') {
      const int n = i + 2;
      if (n >= kDeclarationSize) return false;  // the field could not hold it
      std::memcpy(out, text, static_cast<std::size_t>(n));
      out[n] = '\0';
      return true;
    }
  }
  return false;
}

CXMLNode* CXMLDoc::FindRootNode() {
  // The old tree goes first, so any failure leaves the document without a tree.
  delete m_pRoot;
  m_pRoot = nullptr;
  int start = 0;
  int length = 0;
  if (m_nTextLen > kMaxTextSize || !ParseRootNode(m_pText, m_nTextLen, &start, &length) ||
      !TagsClose(m_pText + start, length) ||
      !ParseXmlTitle(m_pText, m_nTextLen, m_szTitle) || std::strstr(m_szTitle, "?xml") == nullptr) {
    return nullptr;
  }
  // The whole text length caps each element's value length.
  std::unique_ptr<CXMLNode> root(new (std::nothrow) CXMLNode(0, start, m_nTextLen));
  if (!root) return nullptr;
  if (!root->SetNodeData(m_pText + start, length)) return nullptr;
  m_pRoot = root.release();
  return m_pRoot;
}

bool CXMLDoc::SaveXML(const char* path) {
  if (m_pRoot == nullptr || path == nullptr) return false;
  std::string written = m_szTitle;
  written += '\n';
  m_pRoot->AppendText(std::string(), written);
  // The written text replaces the document's text; its text length stays as it was.
  const int keptLength = m_nTextLen;
  // Example: 500 bytes written over a text of length 800 gives max(501, 2848) = 2848, so the kept
  // length still lies inside the buffer.
  const std::size_t capacity = std::max(written.size() + 1, std::size_t(keptLength) + kDataSpare);
  // The text is replaced before the file is opened, so it changes even when the file cannot be
  // written.
  if (!TakeText(capacity, written.data(), written.size())) return false;
  m_nTextLen = keptLength;

  FilePtr file(std::fopen(path, "wb"));
  if (!file) return false;
  const bool all = std::fwrite(written.data(), 1, written.size(), file.get()) == written.size();
  // fclose flushes buffered output, so its result counts as well as fwrite's. release keeps the
  // deleter from closing the file a second time.
  return std::fclose(file.release()) == 0 && all;
}
