// The XML model at and beyond its limits: every field, output buffer and scan stays inside its
// bounds (the sanitizer build watches), and inputs beyond the limits get the stated result.
#include <gtest/gtest.h>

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

// Deep nesting is parsed, written and freed without recursion.
TEST(XmlLimits, DeepNesting) {
  const int depth = 2000;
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

}  // namespace
