// The XML model at and beyond its limits: every field, output buffer and scan stays inside its
// bounds (the sanitizer build watches), and inputs beyond the limits get the stated result.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PinpadXml.h"
#include "XMLDoc.h"
#include "XmlTreeText.h"

namespace {

const CXMLNode* AsNode(void* handle) {
  return static_cast<const CXMLNode*>(static_cast<CXMLObject*>(handle));
}

// Parses text from a heap copy of exactly its length (so a read past it is caught) and returns
// the tree's text, "(none)" without a tree.
std::string TreeOf(const std::string& text) {
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[text.size() + 1]);
  std::memcpy(bytes.get(), text.data(), text.size());
  void* doc = Doc_SetXMLData(bytes.get(), static_cast<unsigned int>(text.size()));
  if (doc == nullptr) return "(no document)";
  std::string tree = XmlTreeText(AsNode(Doc_FindRootNode(doc)));
  Doc_CloseHandle(&doc);
  return tree;
}

std::string Decl(std::size_t length) {  // a declaration of exactly length bytes
  const std::string head = "<?xml v=\"";
  const std::string tail = "\"?>";
  return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

struct LimitCase {
  const char* what;
  std::string text;
  std::string tree;
};

TEST(XmlLimits, ParserLimits) {
  const std::string d = "<?xml?>";
  const LimitCase cases[] = {
      {"declaration of 199 bytes", Decl(199) + "<r>v</r>", "r\"v\""},
      {"declaration of 200 bytes", Decl(200) + "<r>v</r>", "(none)"},
      {"name of 1023 bytes", d + "<" + std::string(1023, 'n') + ">v</x>",
       std::string(1023, 'n') + "\"v\""},
      {"name of 1024 bytes", d + "<" + std::string(1024, 'n') + " a=\"1\">v</x>", "[a=1]"},
      {"value of 20479 bytes", d + "<r>" + std::string(20479, 'v') + "</r>",
       "r\"" + std::string(20479, 'v') + "\""},
      {"value of 20480 bytes", d + "<r>" + std::string(20480, 'v') + "</r>", "r"},
      {"attribute name of 2000 bytes keeps 1023", d + "<r " + std::string(2000, 'a') + "=\"1\"/>",
       "r[" + std::string(1023, 'a') + "=1]"},
      {"long attribute value kept whole", d + "<r a=\"" + std::string(30000, 'q') + "\"/>",
       "r[a=" + std::string(30000, 'q') + "]"},
      {"text without '>'", d + "<", "(none)"},
      {"text ending right after '?>'", "<?xml?>", "(none)"},
      {"'<' as the last byte of an element", d + "<r>v<</r>", "r\"v\""},
      {"empty text", "", "(none)"},
  };
  for (const LimitCase& c : cases) {
    EXPECT_EQ(TreeOf(c.text), c.tree) << c.what;
  }
}

// Slices given straight to a node: unterminated values, a slice without '>' and empty slices.
TEST(XmlLimits, NodeSlices) {
  struct {
    const char* what;
    std::string slice;
    std::string tree;
  } cases[] = {
      {"quoted value never closes", "<e a=\"1\" b=\"x>v</e>", "e[a=1]"},
      {"no '>' at all: one byte", "<e a=\"1\"", ""},
      {"only text", "text", ""},
      {"'>' before '<'", "> <e", ""},
      {"empty", "", ""},
  };
  for (auto& c : cases) {
    void* node = Node_CreateNode(nullptr, 0, nullptr, 100);
    std::unique_ptr<char[]> bytes(new char[c.slice.size() + 1]);
    std::memcpy(bytes.get(), c.slice.data(), c.slice.size());
    Node_SetNodeData(node, bytes.get(), static_cast<int>(c.slice.size()));
    EXPECT_EQ(XmlTreeText(AsNode(node)), c.tree) << c.what;
    Doc_CloseHandle(&node);
  }
  void* node = Node_CreateNode(nullptr, 0, nullptr, 0);
  Node_SetNodeData(node, nullptr, 10);
  Node_SetNodeData(node, const_cast<char*>("<a>"), -1);
  EXPECT_EQ(XmlTreeText(AsNode(node)), "");
  Doc_CloseHandle(&node);
}

TEST(XmlLimits, SettersTakeWhatTheFieldHolds) {
  const std::string big(30000, 'z');
  char* b = const_cast<char*>(big.data());
  void* node = Node_CreateNode(b, 30000, b, 30000);
  EXPECT_EQ(std::strlen(Node_GetName(node)), 1023u);
  EXPECT_EQ(std::strlen(Node_GetValue(node)), 20479u);
  Node_SetNodeName(node, b, -5);
  Node_SetNodeValue(node, b, -5);
  EXPECT_STREQ(Node_GetName(node), "");
  EXPECT_STREQ(Node_GetValue(node), "");
  Node_SetNodeName(node, nullptr, 4);
  Node_SetNodeValue(node, nullptr, 4);
  EXPECT_STREQ(Node_GetName(node), "");

  void* prop = Prop_CreateProperty(b, 30000, b, -1);
  EXPECT_EQ(std::strlen(Prop_GetName(prop)), 1023u);
  ASSERT_NE(Prop_GetValue(prop), nullptr);
  EXPECT_STREQ(Prop_GetValue(prop), "");
  Prop_SetValue(prop, b, 30000);
  EXPECT_EQ(std::strlen(Prop_GetValue(prop)), 30000u);
  Prop_SetName(prop, const_cast<char*>(" \t\r\n"), 4);
  EXPECT_STREQ(Prop_GetName(prop), "");
  // Tokens without '=', without a closed quoted value, or beyond the length change nothing.
  Prop_SetName(prop, const_cast<char*>("keep"), 4);
  for (const char* token : {"novalue", "a=\"open", "a=noquote", "=\"x\""}) {
    Prop_SetPropData(prop, const_cast<char*>(token), static_cast<int>(std::strlen(token)));
    EXPECT_STREQ(Prop_GetName(prop), "keep") << token;
  }
  Prop_SetPropData(prop, const_cast<char*>("a=\"1\""), 3);  // the quote lies past the length
  EXPECT_STREQ(Prop_GetName(prop), "keep");
  Prop_SetPropData(prop, const_cast<char*>("a=\"1\""), -1);
  EXPECT_STREQ(Prop_GetName(prop), "keep");
  Doc_CloseHandle(&prop);
  Doc_CloseHandle(&node);
}

TEST(XmlLimits, OutputsStayInTheirBuffers) {
  // Prop_GetProperData: at most 99 characters and the terminator.
  const std::string value(200, 'v');
  void* prop = Prop_CreateProperty(const_cast<char*>("n"), 1, const_cast<char*>(value.data()), 200);
  std::unique_ptr<char[]> out(new char[100]);
  Prop_GetProperData(prop, out.get());
  EXPECT_EQ(std::string(out.get()), ("n=\"" + value).substr(0, 99));
  Doc_CloseHandle(&prop);

  // Node_GetNodeData: at most size bytes and the terminator, at any depth.
  void* root = Node_CreateNode(const_cast<char*>("r"), 1, nullptr, 0);
  void* parent = root;
  for (int depth = 0; depth < 40; ++depth) {
    void* child = Node_CreateNode(const_cast<char*>("c"), 1, nullptr, 0);
    Node_InsertChild(parent, child);
    parent = child;
  }
  std::string whole;
  AsNode(root)->AppendText("", whole);
  EXPECT_NE(whole.find(std::string(40 * 8, ' ') + "<c></c>"), std::string::npos);
  for (int size : {0, 1, 10, 333, static_cast<int>(whole.size())}) {
    std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(size) + 1]);
    Node_GetNodeData(root, const_cast<char*>(""), size, buf.get());
    EXPECT_EQ(std::string(buf.get()), whole.substr(0, static_cast<std::size_t>(size)));
  }
  char untouched = 'u';
  Node_GetNodeData(root, nullptr, -1, &untouched);
  EXPECT_EQ(untouched, 'u');
  Doc_CloseHandle(&root);
}

TEST(XmlLimits, DocumentsFromNullOrHugeBuffers) {
  EXPECT_EQ(Doc_SetXMLData(nullptr, 5), nullptr);
  EXPECT_EQ(Doc_SetXMLData(nullptr, 0xFFFFFFFFu), nullptr);
  void* empty = Doc_SetXMLData(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(Doc_FindRootNode(empty), nullptr);
  EXPECT_FALSE(Doc_SaveXML(empty, "/dev/null"));
  Doc_CloseHandle(&empty);
}

// Deep nesting, as deep as the bound, is parsed, written and freed without recursion.
TEST(XmlLimits, DeepNesting) {
  const int depth = PinpadXml::kMaxDepth;
  std::string text = "<?xml?>";
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  void* doc = Doc_SetXMLData(reinterpret_cast<unsigned char*>(text.data()),
                             static_cast<unsigned int>(text.size()));
  const CXMLNode* node = AsNode(Doc_FindRootNode(doc));
  int levels = 0;
  for (; node != nullptr; node = node->GetFirstChild()) ++levels;
  EXPECT_EQ(levels, depth);
  EXPECT_TRUE(Doc_SaveXML(doc, "/dev/null"));
  Doc_CloseHandle(&doc);
}

struct TreeCount {
  int elements = 0;
  int attributes = 0;
};

TreeCount CountTree(const CXMLNode* root) {
  TreeCount count;
  std::vector<const CXMLNode*> stack;
  if (root != nullptr) stack.push_back(root);
  while (!stack.empty()) {
    const CXMLNode* node = stack.back();
    stack.pop_back();
    ++count.elements;
    for (const CXMLProperty* p = node->GetFirstProperty(); p != nullptr; p = p->GetNextProperty())
      ++count.attributes;
    for (const CXMLNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextNode())
      stack.push_back(c);
  }
  return count;
}

// "<?xml?>" and depth nested elements around inner.
std::string Nested(int depth, const std::string& inner = "") {
  std::string text = "<?xml?>";
  for (int i = 0; i < depth; ++i) text += "<a>";
  text += inner;
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

// A root element with `count` copies of item inside (or, in its start tag, attributes).
std::string Flat(int count, const std::string& item) {
  std::string text = "<?xml?><r>";
  for (int i = 0; i < count; ++i) text += item;
  return text + "</r>";
}

std::string WithAttributes(int count) {
  std::string text = "<?xml?><r";
  for (int i = 0; i < count; ++i) text += " a=\"\"";
  return text + "/>";
}

// Texts beyond the size, element, attribute and depth bounds give no tree, those at the bounds a
// whole one; either way the parse takes a bounded time (nested and flat texts of 140 and 160 KB
// once took 20 s and more, and a gigabyte or two).
TEST(XmlLimits, BoundsGiveNoTreeAndBoundedTime) {
  using namespace PinpadXml;
  const std::string fill = Nested(kMaxDepth);  // what surrounds the text of the size cases
  struct {
    const char* what;
    std::string text;
    int elements;  // 0: no tree
    int attributes;
  } cases[] = {
      {"140 KB nested 20,000 deep", Nested(20000), 0, 0},
      {"160 KB of 40,000 flat children", Flat(40000, "<c/>"), 0, 0},
      {"nested as deep as the bound", Nested(kMaxDepth), kMaxDepth, 0},
      {"one level deeper", Nested(kMaxDepth + 1), 0, 0},
      {"children up to the element bound", Flat(kMaxElements - 1, "<c a='1'/>"), kMaxElements,
       kMaxElements - 1},
      {"one element more", Flat(kMaxElements, "<c/>"), 0, 0},
      {"attributes up to their bound", WithAttributes(kMaxAttributes), 1, kMaxAttributes},
      {"one attribute more", WithAttributes(kMaxAttributes + 1), 0, 0},
      {"the size bound's text at the depth bound",
       Nested(kMaxDepth, std::string(kMaxTextSize - fill.size(), 'v')), kMaxDepth, 0},
      {"one byte beyond the size bound",
       Nested(kMaxDepth, std::string(kMaxTextSize - fill.size() + 1, 'v')), 0, 0},
  };
  // The bound is on the processor time the parse takes, so that a busy machine's waits for a
  // processor do not count; the quadratic parse took seconds of it.
  const auto threadTime = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = threadTime();
    void* doc = Doc_SetXMLData(reinterpret_cast<unsigned char*>(c.text.data()),
                               static_cast<unsigned int>(c.text.size()));
    ASSERT_NE(doc, nullptr);
    const CXMLNode* root = AsNode(Doc_FindRootNode(doc));
    const TreeCount count = CountTree(root);
    Doc_CloseHandle(&doc);
    const auto took = threadTime() - start;
    EXPECT_EQ(count.elements, c.elements);
    EXPECT_EQ(count.attributes, c.attributes);
    EXPECT_LT(took, std::chrono::seconds(10));
  }

  // Given straight to a node, a text beyond a bound leaves the node without name, value,
  // attributes and children; within the bounds it is parsed.
  const std::string slices[] = {Flat(kMaxElements, "<c/>").substr(7),
                                Nested(kMaxDepth + 1).substr(7),
                                "<r a='1'>v" + std::string(kMaxTextSize, ' ') + "</r>",
                                Flat(kMaxElements - 1, "<c/>").substr(7)};
  for (const std::string& slice : slices) {
    void* node = Node_CreateNode(const_cast<char*>("n"), 1, const_cast<char*>("v"), 1);
    Node_SetNodeData(node, const_cast<char*>(slice.data()), static_cast<int>(slice.size()));
    const TreeCount count = CountTree(AsNode(node));
    if (&slice == &slices[3]) {
      EXPECT_EQ(count.elements, kMaxElements);
      EXPECT_STREQ(Node_GetName(node), "r");
    } else {
      EXPECT_EQ(count.elements, 1) << slice.substr(0, 20);
      EXPECT_EQ(count.attributes, 0);
      EXPECT_STREQ(Node_GetName(node), "");
      EXPECT_STREQ(Node_GetValue(node), "");
    }
    Doc_CloseHandle(&node);
  }
}

}  // namespace
