// A compact text of an XML tree, for comparing trees in tables:
//   name[attr=value,attr=value]"value"{child;child}
// with the attribute list, the value and the children left out when empty.
#ifndef TESTS_PINPAD_XML_TREE_TEXT_H
#define TESTS_PINPAD_XML_TREE_TEXT_H

#include <string>

#include "XMLDoc.h"

inline std::string XmlTreeText(const CXMLNode* node) {
  if (node == nullptr) return "(none)";
  std::string out = node->GetName();
  if (const CXMLProperty* p = node->GetFirstProperty()) {
    out += '[';
    for (; p != nullptr; p = p->GetNextProperty()) {
      out += p->GetName();
      out += '=';
      out += p->GetValue() != nullptr ? p->GetValue() : "(null)";
      if (p->GetNextProperty() != nullptr) out += ',';
    }
    out += ']';
  }
  if (node->GetValue()[0] != '\0') out += std::string("\"") + node->GetValue() + '"';
  if (const CXMLNode* c = node->GetFirstChild()) {
    out += '{';
    for (; c != nullptr; c = c->GetNextNode()) {
      out += XmlTreeText(c);
      if (c->GetNextNode() != nullptr) out += ';';
    }
    out += '}';
  }
  return out;
}

#endif
