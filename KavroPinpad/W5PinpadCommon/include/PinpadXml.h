// The XML API of libW5Pinpad_RNB: a small document model over untyped handles, exported under
// C++ names.
//
// Reading: Doc_SetXMLData (or Doc_LoadXML), Doc_FindRootNode once, then walk with
// Node_GetFirstChild / Node_GetNextNode and query with Node_GetName, Node_GetValue,
// Node_FindProperty and Prop_GetValue; last Doc_CloseHandle on the address of the document
// handle, which frees the tree (node and attribute handles of the tree are dead from then on).
// A node or attribute made with Node_CreateNode or Prop_CreateProperty and never inserted is
// freed with Doc_CloseHandle on its own handle.
//
// The dialect: a declaration containing "?xml" before the first "?>"; processing instructions
// before the root; one root element; attributes with single- or double-quoted values; text
// values (the text before an element's first child); empty-element tags. No comments, CDATA or
// document types, and no decoding of entity or character references.
//
// A handle must be a live object of the kind the function names; none is checked. Failures are
// a null handle or false; nothing here throws.
#ifndef PINPAD_XML_H
#define PINPAD_XML_H

#include "PinpadExport.h"

// Documents.
PINPAD_EXPORT void* Doc_LoadXML(const char* path);
// Null for a null pointer with a non-zero length, or when the text cannot be held.
PINPAD_EXPORT void* Doc_SetXMLData(unsigned char* data, unsigned int length);
PINPAD_EXPORT void* Doc_FindRootNode(void* doc);
PINPAD_EXPORT bool Doc_SaveXML(void* doc, const char* path);
// Deletes what the handle holds (a document with its tree, a node with its subtree, or an
// attribute) and sets the handle to null; a null handle stays null.
PINPAD_EXPORT void Doc_CloseHandle(void** handle);

// Elements. Names hold at most 1023 bytes, values at most 20479.
PINPAD_EXPORT void* Node_CreateNode(char* name, int nameLength, char* value, int valueLength);
PINPAD_EXPORT void Node_SetNodeData(void* node, char* text, int length);
// Writes the element and its subtree, eight more spaces of indentation per level: at most size
// bytes and a terminator.
PINPAD_EXPORT void Node_GetNodeData(void* node, char* indentation, int size, char* out);
PINPAD_EXPORT const char* Node_GetName(void* node);
PINPAD_EXPORT const char* Node_GetValue(void* node);
PINPAD_EXPORT void Node_SetNodeName(void* node, char* name, int length);
PINPAD_EXPORT void Node_SetNodeValue(void* node, char* value, int length);
PINPAD_EXPORT void* Node_GetFirstChild(void* node);
PINPAD_EXPORT void* Node_GetNextNode(void* node);
PINPAD_EXPORT void Node_SetNextNode(void* node, void* next);
PINPAD_EXPORT void* Node_FindChildNode(void* node, char* name);
PINPAD_EXPORT void Node_InsertChild(void* node, void* child);
// Unlinks and deletes the child; a node that is not a child of this one is left alone.
PINPAD_EXPORT void Node_RemoveChild(void* node, void* child);
// Has no effect: the children stay.
PINPAD_EXPORT void Node_RemoveAllChild(void* node);
PINPAD_EXPORT void* Node_FindProperty(void* node, char* name);
PINPAD_EXPORT void Node_InsertProperty(void* node, void* property);

// Attributes.
PINPAD_EXPORT void* Prop_CreateProperty(char* name, int nameLength, char* value, int valueLength);
// Parses one token name="value" (or name='value') of at most length bytes.
PINPAD_EXPORT void Prop_SetPropData(void* property, char* text, int length);
// Writes name="value": at most 99 characters and a terminator (a 100-byte buffer).
PINPAD_EXPORT void Prop_GetProperData(void* property, char* out);
PINPAD_EXPORT const char* Prop_GetName(void* property);
PINPAD_EXPORT const char* Prop_GetValue(void* property);
PINPAD_EXPORT void Prop_SetName(void* property, char* name, int length);
PINPAD_EXPORT void Prop_SetValue(void* property, char* value, int length);
PINPAD_EXPORT void* Prop_GetNextProperty(void* property);
PINPAD_EXPORT void Prop_SetNextProperty(void* property, void* next);

#endif
