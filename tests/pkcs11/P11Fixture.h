// Helpers of the PKCS#11 library's tests: the library's objects in process, read back as bytes.
#ifndef RNB_TESTS_PKCS11_P11_FIXTURE_H
#define RNB_TESTS_PKCS11_P11_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KavroP11.h"
#include "ObjectFixture.h"

namespace rnbtest {

inline Bytes UlongValue(CK_ULONG v) {
  Bytes b(sizeof(v));
  std::memcpy(b.data(), &v, sizeof(v));
  return b;
}

// The value of one attribute of a library-side object; false when it has none.
inline bool P11Value(CK_OBJECT_HANDLE h, CK_ULONG type, Bytes* out) {
  CK_ATTRIBUTE a = {type, nullptr, 0};
  if (OBJECT_GetAttribute(h, &a, 1) != CKR_OK) return false;
  out->assign(a.ulValueLen, 0);
  a.pValue = out->empty() ? nullptr : out->data();
  return a.pValue == nullptr || OBJECT_GetAttribute(h, &a, 1) == CKR_OK;
}

// Every handle of a slot's objects, newest first.
inline std::vector<CK_OBJECT_HANDLE> SlotObjects(CK_SLOT_ID slot) {
  std::vector<CK_OBJECT_HANDLE> out(64);
  CK_ULONG found = 0;
  EXPECT_EQ(OBJECT_FindOjbect(slot, nullptr, 0, out.data(), out.size(), &found), CKR_OK);
  out.resize(found);
  return out;
}

// The record of an object.
inline Bytes Encoded(CK_OBJECT_HANDLE h) {
  CK_ULONG size = 0;
  EXPECT_EQ(OBJECT_GetDataFromObjectFilter(h, nullptr, &size), CKR_OK);
  Bytes out(size);
  CK_ULONG len = size;
  EXPECT_EQ(OBJECT_GetDataFromObjectFilter(h, out.data(), &len), CKR_OK);
  EXPECT_EQ(len, size) << "the size query gives the written size";
  return out;
}

// One item of a token-object list: u16 index, u16 type bits, u32 length, record.
inline Bytes ListItem(std::uint16_t index, const Bytes& record, std::uint16_t type = 2) {
  Bytes out = {static_cast<unsigned char>(index), static_cast<unsigned char>(index >> 8),
               static_cast<unsigned char>(type), static_cast<unsigned char>(type >> 8)};
  const std::uint32_t n = static_cast<std::uint32_t>(record.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(n >> (8 * i)));
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

// A CK_ULONG record item as this library writes it: length 4.
inline Bytes Ulong4Record(std::uint32_t type, std::uint32_t v) {
  return Record(type, Bytes{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                            static_cast<unsigned char>(v >> 16),
                            static_cast<unsigned char>(v >> 24)});
}

}  // namespace rnbtest

#endif
