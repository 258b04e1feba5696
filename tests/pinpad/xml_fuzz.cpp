// libFuzzer target over the XML API: build a document from the input, walk the tree, query and
// write every element and attribute into buffers of exactly the size promised, save the
// document and close it. The first input byte picks the size given to Node_GetNodeData.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "PinpadXml.h"

namespace {

void Walk(void* node, int size, int depth) {
  for (; node != nullptr; node = Node_GetNextNode(node)) {
    volatile std::size_t sink = std::strlen(Node_GetName(node)) + std::strlen(Node_GetValue(node));
    (void)sink;
    // Attributes by the names the dialog looks for, then along their chain.
    for (const char* name : {"DisplayOnScreen", "name", "value"}) {
      for (void* p = Node_FindProperty(node, const_cast<char*>(name)); p != nullptr;
           p = Prop_GetNextProperty(p)) {
        std::unique_ptr<char[]> text(new char[100]);
        Prop_GetProperData(p, text.get());
        if (Prop_GetValue(p) != nullptr) sink = std::strlen(Prop_GetValue(p));
      }
    }
    std::unique_ptr<char[]> out(new char[static_cast<std::size_t>(size) + 1]);
    Node_GetNodeData(node, const_cast<char*>("  "), size, out.get());
    if (depth < 4) Walk(Node_GetFirstChild(node), size, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int outSize = data[0] * 7;
  // An exact-size copy, so that a read past the input is caught.
  std::vector<unsigned char> bytes(data + 1, data + size);
  void* doc = Doc_SetXMLData(bytes.empty() ? nullptr : bytes.data(),
                             static_cast<unsigned int>(bytes.size()));
  if (doc == nullptr) return 0;
  if (void* root = Doc_FindRootNode(doc)) {
    Walk(root, outSize, 0);
    Doc_SaveXML(doc, "/dev/null");
    Doc_FindRootNode(doc);  // again, over the written text
  }
  Doc_CloseHandle(&doc);
  return 0;
}
