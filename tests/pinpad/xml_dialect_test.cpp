// The XML dialect of the PIN pad library: how texts become trees, how trees are written back,
// and the flat API's edits, all through the exported functions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "PinpadXml.h"
#include "XMLDoc.h"
#include "XmlTreeText.h"

namespace {

const CXMLNode* AsNode(void* handle) {
  return static_cast<const CXMLNode*>(static_cast<CXMLObject*>(handle));
}

// A document made from bytes, closed at the end of the scope.
class Doc {
 public:
  explicit Doc(const std::string& text)
      : m_doc(Doc_SetXMLData(reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                             static_cast<unsigned int>(text.size()))) {}
  ~Doc() { Doc_CloseHandle(&m_doc); }
  void* handle() const { return m_doc; }
  void* Root() { return Doc_FindRootNode(m_doc); }
  std::string Tree() { return XmlTreeText(AsNode(Root())); }

 private:
  void* m_doc;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct DialectCase {
  const char* what;
  std::string text;
  std::string tree;  // XmlTreeText of the root, "(none)" when no tree is built
};

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

TEST(XmlDialect, TextsBecomeTrees) {
  const DialectCase cases[] = {
      {"no declaration", "<r><c>x</c></r>", "(none)"},
      {"declaration in capitals", "<?XML version=\"1.0\"?><r>x</r>", "(none)"},
      {"only a processing instruction", "<?xml version=\"1.0\"?>", "(none)"},
      {"root tag left open", kDecl + "<r><c a=\"1>x</c></r>", "(none)"},
      {"two children: empty-element tag with two attributes, then a word",
       kDecl + "<r><e a=\"1\" b='2'/><t>word</t></r>", "r{e[a=1,b=2];t\"word\"}"},
      {"second processing instruction skipped", kDecl + "<?style x?><r>v</r>", "r\"v\""},
      {"comment taken for the root, the element after it lost", kDecl + "<!-- note --><r>v</r>",
       "!--"},
      {"text after the first child kept nowhere", kDecl + "<r> word <c>x</c> tail </r>",
       "r\"word\"{c\"x\"}"},
      {"'>' and '/' inside quoted values end nothing",
       kDecl + "<r><e a=\"x>/y\" b='z'>val</e></r>", "r{e[a=x>/y,b=z]\"val\"}"},
      {"'/>' inside a quoted value ends the attribute scan, the value is still read",
       kDecl + "<r><e a=\"1\" b=\"x/>y\" c=\"3\">val</e></r>", "r{e[a=1]\"val\"}"},
      {"values kept as they stand between their quotes",
       kDecl + "<r a=\" s 'q' \" b='say \"hi\"'/>", "r[a= s 'q' ,b=say \"hi\"]"},
      {"white space around '='", kDecl + "<r a =\t'1'  b= \"2\">v</r>", "r[a=1,b=2]\"v\""},
      {"unquoted value runs into the next attribute", kDecl + "<r a=1 b=\"2\"/>", "r[a=2]"},
      {"apostrophe before the first child: no value, child found",
       kDecl + "<r>it's<c>x</c></r>", "r{c\"x\"}"},
      {"apostrophe between children hides the rest",
       kDecl + "<r><a>1</a>'<b>2</b><c>3</c></r>", "r{a\"1\"}"},
      {"1025-byte name: no name or value, attributes and children kept",
       kDecl + "<r><" + std::string(1025, 'n') + " k=\"v\">text<c>x</c></" +
           std::string(1025, 'n') + "></r>",
       "r{[k=v]{c\"x\"}}"},
      {"entities stay as written", kDecl + "<r a=\"&lt;&quot;\">&amp;</r>",
       "r[a=&lt;&quot;]\"&amp;\""},
      {"nested children in order", kDecl + "<r><a><b>1</b><b>2</b></a><c/></r>",
       "r{a{b\"1\";b\"2\"};c}"},
      {"text of the root around processing instructions", "<?xml?>\n<?pi?>\n<r>\n  v\n</r>\n",
       "r\"v\""},
      {"token without '=' and an empty name give no attribute",
       kDecl + "<r \"x\" =\"y\" a=\"1\"/>", "r[a=1]"},
  };
  for (const DialectCase& c : cases) {
    Doc doc(c.text);
    EXPECT_EQ(doc.Tree(), c.tree) << c.what;
  }
}

TEST(XmlDialect, FindsReturnTheFirstMatch) {
  Doc doc(kDecl + "<r><c n=\"1\" n=\"2\">a</c><c>b</c></r>");
  void* root = doc.Root();
  ASSERT_NE(root, nullptr);
  void* c = Node_FindChildNode(root, const_cast<char*>("c"));
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(Node_GetValue(c), "a");
  EXPECT_EQ(c, Node_GetFirstChild(root));
  void* n = Node_FindProperty(c, const_cast<char*>("n"));
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(Prop_GetValue(n), "1");
  EXPECT_STREQ(Prop_GetValue(Prop_GetNextProperty(n)), "2");
  EXPECT_EQ(Node_FindChildNode(root, const_cast<char*>("C")), nullptr);  // case-sensitive
  EXPECT_EQ(Node_FindProperty(c, const_cast<char*>("x")), nullptr);
}

class XmlFiles : public ::testing::Test {
 protected:
  std::string Path(const char* name) { return std::string("/tmp/") + name; }
};

// A document laid out exactly as the writer lays it out is written back byte for byte.
TEST_F(XmlFiles, WriterLayoutRoundTripsByteForByte) {
  const std::string text = kDecl +
                           "\n<root a=\"1\" b=\"x y\">\n"
                           "        <child c=\"2\">text</child>\n"
                           "        <empty></empty>\n"
                           "        <nest>\n"
                           "                <leaf>v</leaf>\n"
                           "        </nest>\n"
                           "</root>";
  {
    std::ofstream(Path("in.xml"), std::ios::binary) << text;
  }
  void* doc = Doc_LoadXML(Path("in.xml").c_str());
  ASSERT_NE(doc, nullptr);
  ASSERT_NE(Doc_FindRootNode(doc), nullptr);
  ASSERT_TRUE(Doc_SaveXML(doc, Path("out.xml").c_str()));
  EXPECT_EQ(ReadFile(Path("out.xml")), text);
  // The written text replaced the document's text; its length stayed.
  const CXMLDoc* d = static_cast<const CXMLDoc*>(static_cast<CXMLObject*>(doc));
  EXPECT_EQ(std::string(d->GetText()), text);
  EXPECT_EQ(d->GetTextLength(), static_cast<int>(text.size()));
  Doc_CloseHandle(&doc);
  EXPECT_EQ(doc, nullptr);
}

// The writer gives every element a start and an end tag, double-quoted values and eight spaces
// more per level, with no line feed after the root; its text may be longer than the text read.
TEST_F(XmlFiles, WriterNormalisesAndMayGrow) {
  Doc doc("<?xml?><r x='1'><a/><b k=\"v\">t</b>  <c><d/></c></r>");
  ASSERT_NE(doc.Root(), nullptr);
  ASSERT_TRUE(Doc_SaveXML(doc.handle(), Path("grown.xml").c_str()));
  EXPECT_EQ(ReadFile(Path("grown.xml")),
            "<?xml?>\n<r x=\"1\">\n        <a></a>\n        <b k=\"v\">t</b>\n        <c>\n"
            "                <d></d>\n        </c>\n</r>");
}

TEST_F(XmlFiles, LoadAndSaveFailures) {
  EXPECT_EQ(Doc_LoadXML(Path("missing.xml").c_str()), nullptr);
  EXPECT_EQ(Doc_LoadXML(nullptr), nullptr);
  Doc noTree("<r>x</r>");
  EXPECT_EQ(noTree.Root(), nullptr);
  EXPECT_FALSE(Doc_SaveXML(noTree.handle(), Path("never.xml").c_str()));
  EXPECT_NE(access(Path("never.xml").c_str(), F_OK), 0);
  Doc tree(kDecl + "<r/>");
  ASSERT_NE(tree.Root(), nullptr);
  EXPECT_FALSE(Doc_SaveXML(tree.handle(), "/nonexistent-dir/out.xml"));
}

// A tree built with the flat functions: creation, links, edits and their writing.
TEST(XmlEdit, BuildEditAndWrite) {
  void* root = Node_CreateNode(const_cast<char*>("root"), 4, const_cast<char*>("v"), 1);
  void* a = Node_CreateNode(const_cast<char*>("a"), 1, nullptr, 0);
  void* b = Node_CreateNode(const_cast<char*>("b"), 1, const_cast<char*>("bee"), 3);
  Node_InsertChild(root, a);
  Node_InsertChild(root, nullptr);  // nothing
  Node_InsertChild(root, b);
  void* p = Prop_CreateProperty(const_cast<char*>("  id \t"), 6, const_cast<char*>("7"), 1);
  EXPECT_STREQ(Prop_GetName(p), "id");
  Node_InsertProperty(a, p);
  Node_InsertProperty(a, nullptr);  // nothing
  Prop_SetPropData(p, const_cast<char*>("key = 'it''s'"), 13);
  EXPECT_STREQ(Prop_GetName(p), "key");
  EXPECT_STREQ(Prop_GetValue(p), "it");

  char out[256];
  Node_GetNodeData(root, const_cast<char*>("  "), sizeof(out) - 1, out);
  EXPECT_STREQ(out,
               "  <root>v\n          <a key=\"it\"></a>\n          <b>bee</b>\n  </root>");
  char prop[100];
  Prop_GetProperData(p, prop);
  EXPECT_STREQ(prop, "key=\"it\"");

  Node_RemoveAllChild(root);  // no effect
  EXPECT_EQ(Node_GetFirstChild(root), a);
  Node_RemoveChild(root, a);
  EXPECT_EQ(Node_GetFirstChild(root), b);
  EXPECT_EQ(Node_GetNextNode(b), nullptr);

  // A node that is not a child is left alone, and freed by its own handle.
  void* stranger = Node_CreateNode(const_cast<char*>("s"), 1, nullptr, 0);
  Node_RemoveChild(root, stranger);
  Node_RemoveChild(root, nullptr);
  EXPECT_STREQ(Node_GetName(stranger), "s");
  Doc_CloseHandle(&stranger);
  EXPECT_EQ(stranger, nullptr);

  Node_SetNodeName(root, const_cast<char*>("renamed-and-cut"), 7);
  EXPECT_STREQ(Node_GetName(root), "renamed");
  Node_SetNodeValue(root, const_cast<char*>("value"), 2);
  EXPECT_STREQ(Node_GetValue(root), "va");
  Doc_CloseHandle(&root);
  Doc_CloseHandle(&root);  // a null handle stays null
  EXPECT_EQ(root, nullptr);
  Doc_CloseHandle(nullptr);
}

// SetNodeData on a node parses a slice of text into it, text before the first '<' dropped; a
// second call replaces what the first built.
TEST(XmlEdit, SetNodeDataParsesAndReplaces) {
  void* node = Node_CreateNode(const_cast<char*>("x"), 1, nullptr, 100);
  const std::string first = "junk <e a=\"1\">val<c>1</c><c>2</c></e> junk";
  Node_SetNodeData(node, const_cast<char*>(first.data()), static_cast<int>(first.size()));
  EXPECT_EQ(XmlTreeText(AsNode(node)), "e[a=1]\"val\"{c\"1\";c\"2\"}");
  const std::string second = "<f b=\"2\"/>";
  Node_SetNodeData(node, const_cast<char*>(second.data()), static_cast<int>(second.size()));
  EXPECT_EQ(XmlTreeText(AsNode(node)), "f[b=2]");
  Doc_CloseHandle(&node);
}

// A second FindRootNode builds a fresh tree and frees the first (the leak check watches).
TEST(XmlEdit, SecondFindRootNodeReplacesTheTree) {
  Doc doc(kDecl + "<r><c/></r>");
  void* first = doc.Root();
  ASSERT_NE(first, nullptr);
  void* second = doc.Root();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(XmlTreeText(AsNode(second)), "r{c}");
}

}  // namespace
