// Templates and stored records for the object API's tests.
#ifndef RNB_TESTS_OBJECTAPI_OBJECT_FIXTURE_H
#define RNB_TESTS_OBJECTAPI_OBJECT_FIXTURE_H

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "KavroPaths.h"
#include "P11Token.h"

namespace rnbtest {

using Bytes = std::vector<unsigned char>;

inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A template whose values live as long as the template (copies own copies of them).
class Template {
 public:
  Template() = default;
  Template(const Template& other) : m_values(other.m_values), m_attrs(other.m_attrs),
                                    m_owned(other.m_owned) {
    for (std::size_t i = 0; i < m_attrs.size(); ++i)
      if (m_owned[i] >= 0) m_attrs[i].pValue = Value(static_cast<std::size_t>(m_owned[i]));
  }
  Template& operator=(const Template&) = delete;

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
    m_owned.push_back(static_cast<int>(m_values.size() - 1));
    m_attrs.push_back({type, Value(m_values.size() - 1), m_values.back().size()});
    return *this;
  }
  // An entry as given (value pointer and length unchecked).
  Template& Entry(CK_ATTRIBUTE a) {
    m_attrs.push_back(a);
    m_owned.push_back(-1);
    return *this;
  }
  CK_ATTRIBUTE* data() { return m_attrs.data(); }
  std::uint64_t size() const { return m_attrs.size(); }
  CK_ATTRIBUTE& operator[](std::size_t i) { return m_attrs[i]; }

 private:
  void* Value(std::size_t i) { return m_values[i].empty() ? nullptr : m_values[i].data(); }

  std::deque<Bytes> m_values;  // stable addresses
  std::vector<CK_ATTRIBUTE> m_attrs;
  std::vector<int> m_owned;  // index of the entry's value in m_values, or -1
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

// The handle of the object stored in entry index of the key in the slot now: slot and entry
// under the process's handle generation of that entry of that key's arrival.
inline std::uint64_t StoredHandle(std::uint32_t slot, std::uint32_t index) {
  KAVROT_KEY_ARRIVAL key = {};
  EXPECT_EQ(P11_TOKEN_ManTokenParam(slot, KAVROT_PARAM_KEY_ARRIVAL, &key), 0u);
  KAVROT_ENTRY_GENERATION of = {key.arrival, index, 0};
  EXPECT_EQ(P11_TOKEN_ManTokenParam(slot, KAVROT_PARAM_ENTRY_GENERATION, &of), 0u);
  return (std::uint64_t{of.generation} << 32) | (std::uint64_t{slot} << 16) | index;
}

// Every match of a search on a slot, fetched in pages of four.
inline std::vector<std::uint64_t> FindAll(std::uint64_t slot, Template& t) {
  std::vector<std::uint64_t> all;
  EXPECT_EQ(P11_TOKEN_FindObjectsInit(slot, t.data(), t.size()), 0u);
  std::uint64_t batch[4];
  std::uint64_t n = 0;
  do {
    EXPECT_EQ(P11_TOKEN_FindObjects(batch, 4, &n), 0u);
    all.insert(all.end(), batch, batch + n);
  } while (n == 4);
  EXPECT_EQ(P11_TOKEN_FindObjectsFinal(), 0u);
  return all;
}
inline std::vector<std::uint64_t> FindAll(std::uint64_t slot) {
  Template any;
  return FindAll(slot, any);
}
inline std::vector<std::uint64_t> FindClass(std::uint64_t slot, CK_ULONG objectClass) {
  Template t;
  t.Ulong(CKA_CLASS, objectClass);
  return FindAll(slot, t);
}

// The value of a container-names object, and the slot's container-names objects.
inline Bytes NamesValue() {
  const char names[] = "kavro-names";
  return Bytes(names, names + sizeof(names));
}
inline std::vector<std::uint64_t> FindNames(std::uint64_t slot) {
  Template t;
  t.Ulong(CKA_CLASS, CKO_DATA).Raw(CKA_VALUE, NamesValue());
  return FindAll(slot, t);
}

// An attribute's value; *code gets the result (expected 0 when code is null).
inline Bytes Attr(std::uint64_t handle, CK_ULONG type, std::uint32_t* code = nullptr) {
  CK_ATTRIBUTE q = {type, nullptr, 0};
  std::uint32_t result = P11_TOKEN_GetAttribute(handle, &q, 1);
  Bytes out;
  if (result == 0) {
    out.resize(q.ulValueLen);
    q.pValue = out.data();
    result = P11_TOKEN_GetAttribute(handle, &q, 1);
  }
  if (code != nullptr) {
    *code = result;
  } else {
    EXPECT_EQ(result, 0u) << "attribute " << std::hex << type;
  }
  return out;
}

// Stores raw object bytes on the key as an object of the given kind, without the PIN check of
// private objects; the entry number.
inline std::uint32_t Store(std::uint32_t slot, const Bytes& object,
                           std::uint32_t kind = P11T_KIND_PUBLIC) {
  Bytes copy = object;
  std::uint32_t index = 0;
  EXPECT_EQ(KavroT_CreateObject(slot | KAVROT_SLOT_SKIP_PIN_CHECK, kind, &index, copy.data(),
                                static_cast<std::uint32_t>(copy.size()), 0),
            0u);
  return index;
}

// An encryption started on the record (the slot stored in it, as the caller does) and one update
// of the whole data into room of its size: the bytes the update gave (*code: the first failure).
inline Bytes EncryptOneUpdate(Kavro::CK_DEVALG_DATA& rec, CK_MECHANISM m, std::uint64_t key,
                              std::uint64_t slot, const Bytes& data, std::uint32_t* code) {
  *code = P11_TOKEN_EncryptInit(&rec, &m, key);
  if (*code != 0) return Bytes();
  rec.ulSlotId = slot;
  Bytes out(data.size());
  std::uint64_t room = out.size();
  *code = P11_TOKEN_EncryptUpdate(&rec, const_cast<unsigned char*>(data.data()), data.size(),
                                  out.data(), &room);
  out.resize(*code == 0 ? room : 0);
  return out;
}

// The token library's trace file as it stands.
inline std::string TraceFile() {
  std::ifstream in(KavroPaths::kTokenTraceFile);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace rnbtest

#endif
