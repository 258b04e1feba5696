// CXMLNode: an element, its parser (children, name and value, attributes) and its writer.
//
// Parsing, writing and deleting walk the tree without recursion, so that a deeply nested text
// cannot exhaust the stack.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "XMLDoc.h"
#include "XmlScan.h"

using namespace PinpadXml;

namespace {

// Appends item to the chain that starts at head: an empty chain takes it as its head (its own
// link stays as it is), otherwise the last element links to it and its link is cleared.
template <typename T, typename GetNext, typename SetNext>
void AppendToChain(T*& head, T* item, GetNext getNext, SetNext setNext) {
  if (item == nullptr) return;
  if (head == nullptr) {
    head = item;
    return;
  }
  T* last = head;
  while (getNext(last) != nullptr) last = getNext(last);
  setNext(last, item);
  setNext(item, nullptr);
}

// Appends to a chain the parser is building, whose last element it keeps in tail: no walk along
// the chain, so an element with many children or attributes parses in linear time.
template <typename T, typename SetNext>
void AppendAtTail(T*& head, T*& tail, T* item, SetNext setNext) {
  if (tail == nullptr) {
    head = item;
  } else {
    setNext(tail, item);
  }
  setNext(item, nullptr);
  tail = item;
}

}  // namespace

CXMLNode::CXMLNode(int startOffset, int baseOffset, int valueLimit)
    : m_pFirstChild(nullptr),
      m_pFirstProperty(nullptr),
      m_pNext(nullptr),
      m_nValueLimit(valueLimit),
      m_textOwner(),
      m_pNodeText(nullptr),
      m_nNodeTextLen(0),
      m_nStartOffset(startOffset),
      m_nBaseOffset(baseOffset),
      m_nGivenStartOffset(startOffset) {
  std::memset(m_szName, 0, sizeof(m_szName));
  std::memset(m_szValue, 0, sizeof(m_szValue));
}

CXMLNode::~CXMLNode() { Clear(); }

void CXMLNode::Clear() {
  m_textOwner.reset();
  m_pNodeText = nullptr;
  m_nNodeTextLen = 0;
  while (m_pFirstProperty != nullptr) {
    CXMLProperty* property = m_pFirstProperty;
    m_pFirstProperty = property->GetNextProperty();
    delete property;
  }
  // Every descendant is moved into one chain and deleted childless, so no destructor recurses:
  // a node's children are spliced in front of the rest of the chain before the node goes.
  CXMLNode* chain = m_pFirstChild;
  m_pFirstChild = nullptr;
  while (chain != nullptr) {
    CXMLNode* node = chain;
    if (node->m_pFirstChild != nullptr) {
      CXMLNode* last = node->m_pFirstChild;
      while (last->m_pNext != nullptr) last = last->m_pNext;
      last->m_pNext = node->m_pNext;
      node->m_pNext = node->m_pFirstChild;
      node->m_pFirstChild = nullptr;
    }
    chain = node->m_pNext;
    node->m_pNext = nullptr;
    delete node;
  }
}

void CXMLNode::Reset() {
  Clear();
  std::memset(m_szName, 0, sizeof(m_szName));
  std::memset(m_szValue, 0, sizeof(m_szValue));
  m_nStartOffset = m_nGivenStartOffset;
}

void CXMLNode::TakeText(const std::shared_ptr<char>& owner, const char* text, int length) {
  if (text == nullptr || length < 0) length = 0;
  int lt = FindFirst(text, 0, length, '<');
  if (lt < 0) {
    lt = 0;
  } else {
    m_nStartOffset += lt;
  }
  const int gt = FindLast(text, 0, length, '>');
  int n = gt - lt + 1;
  if (n <= 0) n = length > lt ? 1 : 0;  // no '>' after the '<': one byte, when there is one
  if (owner) {
    m_textOwner = owner;
    m_pNodeText = text + lt;
    m_nNodeTextLen = n;
    return;
  }
  char* copy = new (std::nothrow) char[static_cast<std::size_t>(n) + 1]();
  if (copy == nullptr) return;
  m_textOwner.reset(copy, std::default_delete<char[]>());
  if (n > 0) std::memcpy(copy, text + lt, static_cast<std::size_t>(n));
  m_pNodeText = copy;
  m_nNodeTextLen = n;
}

bool CXMLNode::SetNodeData(const char* text, int length) {
  if (m_pNodeText != nullptr || m_pFirstChild != nullptr || m_pFirstProperty != nullptr) Reset();
  if (length > kMaxTextSize) {
    Reset();
    return false;
  }
  // The node copies its text once; every element below shares that copy.
  TakeText(nullptr, text, length);
  int elements = 1;
  int attributes = 0;
  std::vector<Pending> pending{{this, 1}};
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    const bool within = next.node->ParseChildNode(pending, next.depth, &elements);
    next.node->ParseNameAndValue();
    if (!within || !next.node->ParseProperty(&attributes)) {
      Reset();
      return false;
    }
  }
  return true;
}

bool CXMLNode::ParseChildNode(std::vector<Pending>& pending, int depth, int* elements) {
  const char* t = m_pNodeText;
  const int len = m_nNodeTextLen;
  if (t == nullptr || len < 2) return true;
  // The first child starts at the first '<' after the first byte that opens a tag.
  int start = 0;
  for (int i = 1; i < len; ++i) {
    if (t[i] == '<' && !NextIs(t, i, len, '/')) {
      start = i;
      break;
    }
  }
  // Children lie before the last '>' that precedes the element's own final byte.
  const int regionEnd = FindLast(t, 0, len - 1, '>');
  if (regionEnd <= 0 || regionEnd < start) return true;

  CXMLNode* tail = nullptr;  // the chain is empty: the node was just made or reset
  while (start <= regionEnd) {
    int opens = 0;
    int closes = 0;
    int childEnd = -1;
    QuoteTracker quotes;
    for (int i = start; i <= regionEnd; ++i) {
      const char c = t[i];
      if (quotes.Feed(c)) continue;
      if (c == '<') {
        if (NextIs(t, i, len, '/')) {
          ++closes;
        } else {
          ++opens;
        }
      } else if (c == '/' && NextIs(t, i, len, '>')) {
        ++closes;
      } else {
        continue;
      }
      if (opens == closes && opens != 0) {
        childEnd = FindFirst(t, i, regionEnd + 1, '>');
        break;
      }
    }
    if (childEnd < 0) return true;
    if (depth >= kMaxDepth || *elements >= kMaxElements) return false;
    CXMLNode* child = new (std::nothrow) CXMLNode(start, m_nBaseOffset, m_nValueLimit);
    if (child == nullptr) return true;
    ++*elements;
    child->TakeText(m_textOwner, t + start, childEnd - start + 1);
    AppendAtTail(m_pFirstChild, tail, child, [](CXMLNode* n, CXMLNode* next) { n->m_pNext = next; });
    pending.push_back({child, depth + 1});
    start = childEnd + 1;
  }
  return true;
}

void CXMLNode::ParseNameAndValue() {
  const char* t = m_pNodeText;
  const int len = m_nNodeTextLen;
  if (t == nullptr || len < 1) return;
  int nameEnd = 1;
  while (nameEnd < len && !IsXmlSpace(static_cast<unsigned char>(t[nameEnd])) && t[nameEnd] != '/' &&
         t[nameEnd] != '>') {
    ++nameEnd;
  }
  if (nameEnd - 1 >= kNameSize) return;  // over-long name: no name and no value
  std::memcpy(m_szName, t + 1, static_cast<std::size_t>(nameEnd - 1));

  // The '>' that closes the start tag, outside quoted attribute values.
  int tagEnd = -1;
  QuoteTracker tagQuotes;
  for (int i = nameEnd; i < len; ++i) {
    if (tagQuotes.Feed(t[i])) continue;
    if (t[i] == '>') {
      tagEnd = i;
      break;
    }
  }
  if (tagEnd < 0 || t[tagEnd - 1] == '/') return;  // unclosed, or an empty-element tag

  // The value runs to the first '<' outside a quoted section of the text.
  int valueEnd = -1;
  QuoteTracker textQuotes;
  for (int i = tagEnd + 1; i < len; ++i) {
    if (textQuotes.Feed(t[i])) continue;
    if (t[i] == '<') {
      valueEnd = i;
      break;
    }
  }
  if (valueEnd < 0) return;
  int begin = tagEnd + 1;
  int end = valueEnd;
  Trim(t, &begin, &end);
  const int n = end - begin;
  if (n == 0 || n > m_nValueLimit || n > kValueSize - 1) return;
  std::memcpy(m_szValue, t + begin, static_cast<std::size_t>(n));
}

bool CXMLNode::ParseProperty(int* attributes) {
  const char* t = m_pNodeText;
  const int len = m_nNodeTextLen;
  if (t == nullptr) return true;
  int i = 0;
  for (; i < len; ++i) {
    if (IsXmlSpace(static_cast<unsigned char>(t[i]))) break;
    if (t[i] == '>' || (t[i] == '/' && NextIs(t, i, len, '>'))) return true;
  }
  int tokenStart = -1;
  char quote = 0;
  CXMLProperty* tail = nullptr;  // the chain is empty: the node was just made or reset
  for (; i < len; ++i) {
    const char c = t[i];
    if (c == '/' && NextIs(t, i, len, '>')) break;  // ends the scan inside a value as well
    if (quote != 0) {
      if (c != quote) continue;
      if (*attributes >= kMaxAttributes) return false;
      CXMLProperty* property = new (std::nothrow) CXMLProperty();
      if (property == nullptr) return true;
      if (property->SetPropData(t + tokenStart, i - tokenStart + 1)) {
        ++*attributes;
        AppendAtTail(m_pFirstProperty, tail, property,
                     [](CXMLProperty* p, CXMLProperty* next) { p->SetNextProperty(next); });
      } else {
        delete property;
      }
      tokenStart = -1;
      quote = 0;
      continue;
    }
    if (c == '>') break;
    if (tokenStart < 0) {
      if (IsXmlSpace(static_cast<unsigned char>(c))) continue;
      tokenStart = i;
    }
    if (IsQuote(c)) quote = c;
  }
  return true;
}

void CXMLNode::SetNodeName(const char* name, int length) {
  std::memset(m_szName, 0, sizeof(m_szName));
  if (name == nullptr || length <= 0) return;
  std::memcpy(m_szName, name, static_cast<std::size_t>(std::min(length, kNameSize - 1)));
}

void CXMLNode::SetNodeValue(const char* value, int length) {
  std::memset(m_szValue, 0, sizeof(m_szValue));
  if (value == nullptr || length <= 0) return;
  std::memcpy(m_szValue, value, static_cast<std::size_t>(std::min(length, kValueSize - 1)));
}

CXMLNode* CXMLNode::FindChildNode(const char* name) const {
  if (name == nullptr) return nullptr;
  for (CXMLNode* child = m_pFirstChild; child != nullptr; child = child->m_pNext) {
    if (std::strcmp(child->m_szName, name) == 0) return child;
  }
  return nullptr;
}

void CXMLNode::InsertChild(CXMLNode* child) {
  AppendToChain(
      m_pFirstChild, child, [](CXMLNode* n) { return n->m_pNext; },
      [](CXMLNode* n, CXMLNode* next) { n->m_pNext = next; });
}

void CXMLNode::RemoveChild(CXMLNode* child) {
  if (child == nullptr) return;
  for (CXMLNode** link = &m_pFirstChild; *link != nullptr; link = &(*link)->m_pNext) {
    if (*link == child) {
      *link = child->m_pNext;
      child->m_pNext = nullptr;
      delete child;
      return;
    }
  }
}

CXMLProperty* CXMLNode::FindProperty(const char* name) const {
  if (name == nullptr) return nullptr;
  for (CXMLProperty* p = m_pFirstProperty; p != nullptr; p = p->GetNextProperty()) {
    if (std::strcmp(p->GetName(), name) == 0) return p;
  }
  return nullptr;
}

void CXMLNode::InsertProperty(CXMLProperty* property) {
  AppendToChain(
      m_pFirstProperty, property, [](CXMLProperty* p) { return p->GetNextProperty(); },
      [](CXMLProperty* p, CXMLProperty* next) { p->SetNextProperty(next); });
}

void CXMLNode::AppendText(const std::string& indentation, std::string& out) const {
  static const char kStep[] = "        ";  // eight spaces more per level
  struct Frame {
    const CXMLNode* node;
    const CXMLNode* nextChild;
  };
  std::string indent = indentation;
  std::vector<Frame> open;
  auto writeStart = [&](const CXMLNode* node) {
    out += indent;
    out += '<';
    out += node->m_szName;
    for (const CXMLProperty* p = node->m_pFirstProperty; p != nullptr; p = p->GetNextProperty()) {
      out += ' ';
      p->AppendText(out);
    }
    out += '>';
    out += node->m_szValue;
    open.push_back({node, node->m_pFirstChild});
  };
  writeStart(this);
  while (!open.empty()) {
    const CXMLNode* child = open.back().nextChild;
    if (child != nullptr) {
      open.back().nextChild = child->m_pNext;
      out += '\n';
      indent += kStep;
      writeStart(child);
      continue;
    }
    const CXMLNode* node = open.back().node;
    if (node->m_pFirstChild != nullptr) {
      out += '\n';
      out += indent;
    }
    out += "</";
    out += node->m_szName;
    out += '>';
    open.pop_back();
    if (!open.empty()) indent.resize(indent.size() - (sizeof(kStep) - 1));
  }
}

void CXMLNode::GetNodeData(const char* indentation, int size, char* out) const {
  if (out == nullptr || size < 0) return;
  std::string text;
  AppendText(indentation != nullptr ? indentation : "", text);
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size));
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}
