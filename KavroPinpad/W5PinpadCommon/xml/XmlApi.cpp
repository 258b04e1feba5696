// The flat XML API over untyped handles. Each function forwards to the class operation of the
// same name; an exception (only an allocation can fail) ends as a null handle, false or nothing.
#include <memory>
#include <new>

#include "PinpadXml.h"
#include "XMLDoc.h"

namespace {

// Handles are CXMLObject pointers: Handle converts a document, node or property to that base, and
// As converts back to the derived type, which must be the object's real type.
template <typename T>
T* As(void* handle) {
  return static_cast<T*>(static_cast<CXMLObject*>(handle));
}

void* Handle(CXMLObject* object) { return object; }

// Runs f; an escaping exception gives fallback.
template <typename R, typename F>
R Guard(R fallback, F f) noexcept {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

template <typename F>
void Guard(F f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

// The caller gets ownership only when loading succeeds and frees the document with
// Doc_CloseHandle. The unique_ptr deletes it when creation or loading fails, so a null handle
// leaves nothing behind.
void* Doc_LoadXML(const char* path) {
  return Guard<void*>(nullptr, [&]() -> void* {
    std::unique_ptr<CXMLDoc> doc(new (std::nothrow) CXMLDoc());
    if (!doc || !doc->LoadXML(path)) return nullptr;
    return Handle(doc.release());
  });
}

// Same ownership rules as Doc_LoadXML, but the document is parsed from length bytes at data.
void* Doc_SetXMLData(unsigned char* data, unsigned int length) {
  return Guard<void*>(nullptr, [&]() -> void* {
    std::unique_ptr<CXMLDoc> doc(new (std::nothrow) CXMLDoc());
    if (!doc || !doc->SetXMLData(data, length)) return nullptr;
    return Handle(doc.release());
  });
}

void* Doc_FindRootNode(void* doc) {
  return Guard<void*>(nullptr, [&]() -> void* { return Handle(As<CXMLDoc>(doc)->FindRootNode()); });
}

bool Doc_SaveXML(void* doc, const char* path) {
  return Guard(false, [&] { return As<CXMLDoc>(doc)->SaveXML(path); });
}

// Deletes any kind of handle through CXMLObject and clears the caller's variable. Closing the same
// variable again then deletes a null pointer and does nothing.
void Doc_CloseHandle(void** handle) {
  if (handle == nullptr) return;
  delete static_cast<CXMLObject*>(*handle);
  *handle = nullptr;
}

// The new node belongs to the caller and is linked to no tree; valueLength also goes to the
// constructor.
void* Node_CreateNode(char* name, int nameLength, char* value, int valueLength) {
  return Guard<void*>(nullptr, [&]() -> void* {
    CXMLNode* node = new (std::nothrow) CXMLNode(0, 0, valueLength);
    if (node == nullptr) return nullptr;
    node->SetNodeName(name, nameLength);
    node->SetNodeValue(value, valueLength);
    return Handle(node);
  });
}

void Node_SetNodeData(void* node, char* text, int length) {
  Guard([&] { (void)As<CXMLNode>(node)->SetNodeData(text, length); });
}

void Node_GetNodeData(void* node, char* indentation, int size, char* out) {
  Guard([&] { As<CXMLNode>(node)->GetNodeData(indentation, size, out); });
}

const char* Node_GetName(void* node) { return As<CXMLNode>(node)->GetName(); }
const char* Node_GetValue(void* node) { return As<CXMLNode>(node)->GetValue(); }

void Node_SetNodeName(void* node, char* name, int length) {
  As<CXMLNode>(node)->SetNodeName(name, length);
}

void Node_SetNodeValue(void* node, char* value, int length) {
  As<CXMLNode>(node)->SetNodeValue(value, length);
}

void* Node_GetFirstChild(void* node) { return Handle(As<CXMLNode>(node)->GetFirstChild()); }
void* Node_GetNextNode(void* node) { return Handle(As<CXMLNode>(node)->GetNextNode()); }

// A null next converts to a null node pointer, so this can end the sibling chain.
void Node_SetNextNode(void* node, void* next) {
  As<CXMLNode>(node)->SetNextNode(As<CXMLNode>(next));
}

void* Node_FindChildNode(void* node, char* name) {
  return Handle(As<CXMLNode>(node)->FindChildNode(name));
}

void Node_InsertChild(void* node, void* child) { As<CXMLNode>(node)->InsertChild(As<CXMLNode>(child)); }
void Node_RemoveChild(void* node, void* child) { As<CXMLNode>(node)->RemoveChild(As<CXMLNode>(child)); }
void Node_RemoveAllChild(void* node) { As<CXMLNode>(node)->RemoveAllChild(); }

void* Node_FindProperty(void* node, char* name) {
  return Handle(As<CXMLNode>(node)->FindProperty(name));
}

void Node_InsertProperty(void* node, void* property) {
  As<CXMLNode>(node)->InsertProperty(As<CXMLProperty>(property));
}

// Allocation uses nothrow new, so a failure gives a null handle rather than an exception. A name
// or value length of zero or less gives an empty name or value.
void* Prop_CreateProperty(char* name, int nameLength, char* value, int valueLength) {
  CXMLProperty* property = new (std::nothrow) CXMLProperty();
  if (property == nullptr) return nullptr;
  property->SetName(name, nameLength);
  property->SetValue(value, valueLength);
  return Handle(property);
}

// The result of SetPropData is dropped: a text without '=', a name or a closed quoted value leaves
// the property as it was, with no sign to the caller.
void Prop_SetPropData(void* property, char* text, int length) {
  As<CXMLProperty>(property)->SetPropData(text, length);
}

void Prop_GetProperData(void* property, char* out) {
  Guard([&] { As<CXMLProperty>(property)->GetProperData(out); });
}

const char* Prop_GetName(void* property) { return As<CXMLProperty>(property)->GetName(); }
const char* Prop_GetValue(void* property) { return As<CXMLProperty>(property)->GetValue(); }

void Prop_SetName(void* property, char* name, int length) {
  As<CXMLProperty>(property)->SetName(name, length);
}

void Prop_SetValue(void* property, char* value, int length) {
  As<CXMLProperty>(property)->SetValue(value, length);
}

void* Prop_GetNextProperty(void* property) {
  return Handle(As<CXMLProperty>(property)->GetNextProperty());
}

void Prop_SetNextProperty(void* property, void* next) {
  As<CXMLProperty>(property)->SetNextProperty(As<CXMLProperty>(next));
}
