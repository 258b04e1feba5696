// Object nodes for the tests of the object model (inside the library: linked statically).
#ifndef RNB_TESTS_OBJECTAPI_NODE_FIXTURE_H
#define RNB_TESTS_OBJECTAPI_NODE_FIXTURE_H

#include "ObjectFixture.h"
#include "P11ObjectNode.h"

namespace rnbtest {

inline Bytes ToBytes(const KRW::CBufferT<unsigned char>& b) {
  return Bytes(b.GetCBuffer(), b.GetCBuffer() + b.GetLength());
}

inline Kavro::CP11ObjectNodePtr FromTemplate(Template& t, std::uint64_t slot = 1,
                                             std::uint64_t session = 0) {
  Kavro::CP11ObjectNodePtr node = Kavro::NewObjectNode();
  node->CreateFromAttr(slot, session, t.data(), t.size());
  return node;
}
inline Kavro::CP11ObjectNodePtr FromStored(const Bytes& stored, std::uint64_t slot = 1,
                                           std::uint64_t index = 1) {
  Kavro::CP11ObjectNodePtr node = Kavro::NewObjectNode();
  node->CreateFromTLV(slot, index, stored.data(), stored.size());
  return node;
}

// The node's value into *out; false when the node lacks the type.
inline bool ValueOf(const Kavro::CP11ObjectNode& node, CK_ULONG type, Bytes* out) {
  KRW::CBufferT<unsigned char> b;
  if (!node.GetValue(type, b)) return false;
  *out = ToBytes(b);
  return true;
}

// The code a call throws (0 when it throws nothing).
template <typename F>
std::uint32_t ThrownCode(F&& f) {
  try {
    f();
  } catch (const KRW::CKrwException& e) {
    return e.GetUCode();
  }
  return 0;
}

// The code a call returns, or the code it throws.
template <typename F>
std::uint32_t CodeOf(F&& f) {
  try {
    return f();
  } catch (const KRW::CKrwException& e) {
    return e.GetUCode();
  }
}

}  // namespace rnbtest

#endif
