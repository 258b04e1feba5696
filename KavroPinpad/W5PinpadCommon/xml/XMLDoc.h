// The PIN pad library's small XML document model: a document holds the raw text and builds an
// element tree from it on request; elements carry a name, a text value, attributes and children.
//
// Text is handled as bytes, no encoding is applied and no entity is decoded. Every scan over a
// text is bounded by the length it was given; names, values and the declaration are held in
// fixed fields and what does not fit is left out (see the limits below), never written past.
// A tree is built only from a text within the size, element-count and depth bounds below, so
// that parse time and memory stay bounded whatever the input: beyond them there is no tree.
#ifndef PINPAD_XML_DOC_H
#define PINPAD_XML_DOC_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace PinpadXml {

// Field sizes of the model.
inline constexpr int kDeclarationSize = 200;  // declaration with its terminator
inline constexpr int kNameSize = 1024;        // element and attribute names with their terminator
inline constexpr int kValueSize = 20480;      // element value with its terminator
inline constexpr int kPropTextMax = 99;       // characters Prop_GetProperData writes at most
inline constexpr int kDataSpare = 2048;       // spare bytes behind a text taken from a buffer
inline constexpr int kFileSpare = 8264;       // spare bytes behind a text loaded from a file

// Bounds of the texts a tree is built from. A larger text, or one that would make more elements
// or attributes or nest elements deeper, gives no tree (FindRootNode) or leaves the node empty
// (SetNodeData). Every element holds fixed fields of 21.5 KB and every attribute one of 1 KB:
// the counts bound the memory a text of a few bytes per element or attribute could claim.
inline constexpr int kMaxTextSize = 1024 * 1024;  // bytes of the text
inline constexpr int kMaxElements = 1024;         // elements of one tree, its top one included
inline constexpr int kMaxAttributes = 8192;       // attributes of one tree
inline constexpr int kMaxDepth = 128;             // levels of elements, the top one being 1

// The four white-space bytes of the dialect: TAB, LF, CR and space.
inline bool IsXmlSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace PinpadXml

// Common base of the three kinds of object behind the untyped handles, so that a handle is
// deleted through its virtual destructor whatever it holds.
class CXMLObject {
 public:
  virtual ~CXMLObject() = default;

 protected:
  CXMLObject() = default;
  CXMLObject(const CXMLObject&) = delete;
  CXMLObject& operator=(const CXMLObject&) = delete;
};

// An attribute: a name, a heap value and the link to the next attribute of its element.
class CXMLProperty : public CXMLObject {
 public:
  CXMLProperty();
  ~CXMLProperty() override;

  // Parses one attribute token: the name before the first '=', the value between the first
  // quote after it and the next same quote. False (and nothing changed) when the token has no
  // '=', no closed quoted value or a name that is empty after trimming.
  bool SetPropData(const char* token, int length);
  // name="value" and a terminator, at most maxChars characters of it.
  void GetProperData(char* out, int maxChars = PinpadXml::kPropTextMax) const;
  // Appends name="value" whole.
  void AppendText(std::string& out) const;

  const char* GetName() const { return m_szName; }
  const char* GetValue() const { return m_pValue; }
  // Trims white space at both ends and keeps at most 1023 bytes; replaces the whole name.
  void SetName(const char* name, int length);
  // Replaces the value by a heap copy of length bytes (nothing for a negative length); null
  // when the copy cannot be allocated.
  void SetValue(const char* value, int length);

  CXMLProperty* GetNextProperty() const { return m_pNext; }
  void SetNextProperty(CXMLProperty* next) { m_pNext = next; }

 private:
  char m_szName[PinpadXml::kNameSize];
  char* m_pValue;
  CXMLProperty* m_pNext;
};

// An element. It owns its own text, its child chain and its attribute chain; its next-sibling
// link belongs to its parent.
class CXMLNode : public CXMLObject {
 public:
  CXMLNode(int startOffset, int baseOffset, int valueLimit);
  ~CXMLNode() override;

  // Takes in the element's text (from its '<' to its last '>') and parses children, name and
  // value, then attributes. A second call replaces what the first built. False, and the node left
  // without name, value, attributes and children, when the text lies beyond the bounds above.
  bool SetNodeData(const char* text, int length);
  // Writes the element and its subtree: at most size bytes and a terminator.
  void GetNodeData(const char* indentation, int size, char* out) const;
  // Appends the element and its subtree whole.
  void AppendText(const std::string& indentation, std::string& out) const;

  const char* GetName() const { return m_szName; }
  const char* GetValue() const { return m_szValue; }
  void SetNodeName(const char* name, int length);
  void SetNodeValue(const char* value, int length);

  CXMLNode* GetFirstChild() const { return m_pFirstChild; }
  CXMLNode* GetNextNode() const { return m_pNext; }
  void SetNextNode(CXMLNode* next) { m_pNext = next; }
  CXMLNode* FindChildNode(const char* name) const;
  void InsertChild(CXMLNode* child);
  void RemoveChild(CXMLNode* child);
  void RemoveAllChild() {}  // has no effect: the children stay

  CXMLProperty* GetFirstProperty() const { return m_pFirstProperty; }
  CXMLProperty* FindProperty(const char* name) const;
  void InsertProperty(CXMLProperty* property);

  int GetStartOffset() const { return m_nStartOffset + m_nBaseOffset; }
  int GetEndOffset() const { return m_nNodeTextLen; }
  int GetValueLen() const { return m_nStartOffset + m_nBaseOffset + m_nNodeTextLen; }

 private:
  // A node still to be parsed and its level (the node SetNodeData was given is level 1).
  struct Pending {
    CXMLNode* node;
    int depth;
  };
  // Takes the element's own text from a slice: from its first '<' to its last '>'. A slice of a
  // text held by `owner` is shared, not copied (a subtree keeps its top node's text alive);
  // without an owner the node makes its own copy.
  void TakeText(const std::shared_ptr<char>& owner, const char* text, int length);
  // Makes the children from the element's text, each still to be parsed (pending); false when
  // one more element (counted in *elements) or level would pass the bounds.
  bool ParseChildNode(std::vector<Pending>& pending, int depth, int* elements);
  void ParseNameAndValue();
  // The attributes of the start tag; false when one more (counted in *attributes) would pass
  // the bound.
  bool ParseProperty(int* attributes);
  // Frees the text, the attributes and the whole subtree.
  void Clear();
  // Clear, and name, value and start offset as constructed.
  void Reset();

  char m_szName[PinpadXml::kNameSize];
  char m_szValue[PinpadXml::kValueSize];
  CXMLNode* m_pFirstChild;
  CXMLProperty* m_pFirstProperty;
  CXMLNode* m_pNext;
  int m_nValueLimit;
  std::shared_ptr<char> m_textOwner;  // the buffer the node text lies in
  const char* m_pNodeText;            // the element's own text, inside that buffer
  int m_nNodeTextLen;
  int m_nStartOffset;
  int m_nBaseOffset;
  int m_nGivenStartOffset;  // the start offset given at construction
};

// A document: its text and, once FindRootNode has built it, its element tree.
class CXMLDoc : public CXMLObject {
 public:
  CXMLDoc();
  ~CXMLDoc() override;

  bool LoadXML(const char* path);
  bool SetXMLData(const unsigned char* data, unsigned int length);
  // Builds the tree; null (and no tree) when the text has no root element, the root's tags do
  // not close or the declaration lacks "?xml".
  CXMLNode* FindRootNode();
  // Writes the declaration, a line feed and the tree; false without a tree or when not every
  // byte reached the file.
  bool SaveXML(const char* path);
  bool SetFirstNode(const CXMLNode*) { return true; }

  // Copies everything up to and including the first "?>" into out (a 200-byte field); false
  // when there is none or it does not fit.
  static bool ParseXmlTitle(const char* text, int length, char* out);
  // The root element's text: from the first '<' not followed by '?' to the last '>' not
  // preceded by '?'; false when there is no such range.
  static bool ParseRootNode(const char* text, int length, int* start, int* rootLength);

  const char* GetText() const { return m_pText; }
  int GetTextLength() const { return m_nTextLen; }
  const char* GetDeclaration() const { return m_szTitle; }

 private:
  bool TakeText(std::size_t capacity, const char* bytes, std::size_t length);

  char* m_pText;
  int m_nTextLen;
  std::size_t m_nTextCapacity;
  char m_szTitle[PinpadXml::kDeclarationSize];
  CXMLNode* m_pRoot;
};

#endif
