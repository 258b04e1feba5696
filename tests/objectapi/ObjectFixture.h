// Templates, stored records and object nodes for the object API's tests.
#ifndef RNB_TESTS_OBJECTAPI_OBJECT_FIXTURE_H
#define RNB_TESTS_OBJECTAPI_OBJECT_FIXTURE_H

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "P11ObjectNode.h"
#include "P11Token.h"

namespace rnbtest {

using Bytes = std::vector<unsigned char>;

inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A template whose values live as long as the template.
class Template {
 public:
  Template& Ulong(CK_ULONG type, CK_ULONG v) {
    Bytes b(sizeof(v));
    std::memcpy(b.data(), &v, sizeof(v));
    return Raw(type, std::move(b));
  }
  Template& Bool(CK_ULONG type, bool v) { return Raw(type, Bytes{static_cast<unsigned char>(v)}); }
  Template& Byte(CK_ULONG type, std::uint8_t v) { return Raw(type, Bytes{v}); }
  Template& Text(CK_ULONG type, const std::string& s) { return Raw(type, Str(s)); }
  Template& Raw(CK_ULONG type, Bytes value) {
    m_values.push_back(std::move(value));
    Bytes& v = m_values.back();
    m_attrs.push_back({type, v.empty() ? nullptr : v.data(), v.size()});
    return *this;
  }
  // An entry as given (value pointer and length unchecked).
  Template& Entry(CK_ATTRIBUTE a) {
    m_attrs.push_back(a);
    return *this;
  }
  CK_ATTRIBUTE* data() { return m_attrs.data(); }
  std::uint64_t size() const { return m_attrs.size(); }
  CK_ATTRIBUTE& operator[](std::size_t i) { return m_attrs[i]; }

 private:
  std::deque<Bytes> m_values;  // stable addresses
  std::vector<CK_ATTRIBUTE> m_attrs;
};

// One stored record: u32 LE type, u32 LE length, value.
inline Bytes Record(std::uint32_t type, const Bytes& value, std::uint32_t length) {
  Bytes out(8);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<unsigned char>(type >> (8 * i));
    out[4 + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
inline Bytes Record(std::uint32_t type, const Bytes& value) {
  return Record(type, value, static_cast<std::uint32_t>(value.size()));
}
// A CK_ULONG record as this library writes it: L = 8, the number, four zero bytes.
inline Bytes UlongRecord(std::uint32_t type, std::uint32_t v) {
  return Record(type, Bytes{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                            static_cast<unsigned char>(v >> 16),
                            static_cast<unsigned char>(v >> 24), 0, 0, 0, 0});
}
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes ToBytes(const KRW::CBufferT<unsigned char>& b) {
  return Bytes(b.GetCBuffer(), b.GetCBuffer() + b.GetLength());
}

// The records of a stored form, sorted (records may come in any order).
inline std::vector<std::pair<std::uint32_t, Bytes>> SortedRecords(const Bytes& stored) {
  std::vector<std::pair<std::uint32_t, Bytes>> out;
  for (std::size_t at = 0; at + 8 <= stored.size();) {
    std::uint32_t type = 0, len = 0;
    std::memcpy(&type, &stored[at], 4);
    std::memcpy(&len, &stored[at + 4], 4);
    out.emplace_back(type, Bytes(stored.begin() + at + 8, stored.begin() + at + 8 + len));
    at += 8 + len;
  }
  std::sort(out.begin(), out.end());
  return out;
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

// A node's value, or nullopt-like empty with found false.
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

}  // namespace rnbtest

#endif
