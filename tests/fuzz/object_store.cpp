// The object API's stored objects, as the key's object store hands them over: items {u16 entry,
// u16 kind, u32 length, object}, each object records {u32 type, u32 length, value}. Whatever
// the bytes, the object cache builds its objects and repairs them, or refuses; every object it
// holds copies out its attributes within the lengths it names, and its stored form builds an
// object whose stored form has the same records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "P11ObjectList.h"
#include "krwexception.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Kavro::CP11ObjectNodePtr;
using Kavro::g_p11ObjectList;

constexpr std::uint64_t kSlot = 1;
constexpr std::uint64_t kMaxObjects = 1024;

// A stored form's records, sorted: their order carries no meaning.
std::vector<Bytes> Records(const KRW::CBufferT<unsigned char>& stored) {
  const unsigned char* p = stored.GetCBuffer();
  const std::size_t size = static_cast<std::size_t>(stored.GetLength());
  std::vector<Bytes> records;
  for (std::size_t at = 0; at < size;) {
    std::uint32_t length = 0;
    if (size - at < 8) __builtin_trap();
    std::memcpy(&length, p + at + 4, sizeof(length));
    if (length > size - at - 8) __builtin_trap();
    records.emplace_back(p + at, p + at + 8 + length);
    at += 8 + length;
  }
  std::sort(records.begin(), records.end());
  return records;
}

// What a caller may ask for comes out within the length the object names.
void CopyOut(std::uint64_t handle) {
  static const CK_ATTRIBUTE_TYPE kTypes[] = {
      CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_VALUE, CKA_ISSUER, CKA_SUBJECT,
      CKA_SERIAL_NUMBER, CKA_ID, CKA_KEY_TYPE, CKA_MODULUS, CKA_MODULUS_BITS,
      CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS, CKA_EC_POINT, CKA_CERTIFICATE_TYPE, CKA_SENSITIVE};
  for (CK_ATTRIBUTE_TYPE type : kTypes) {
    CK_ATTRIBUTE probe = {type, nullptr, 0};
    if (g_p11ObjectList.GetAttribute(handle, &probe, 1,
                                     Kavro::CP11ObjectList::ATTRIBUTES_FOR_CALLER) != 0)
      continue;
    if (probe.ulValueLen > (1u << 24)) __builtin_trap();
    Bytes value(probe.ulValueLen + 1, 0x5A);
    CK_ATTRIBUTE read = {type, value.data(), probe.ulValueLen};
    if (g_p11ObjectList.GetAttribute(handle, &read, 1,
                                     Kavro::CP11ObjectList::ATTRIBUTES_FOR_CALLER) != 0 ||
        read.ulValueLen != probe.ulValueLen || value[probe.ulValueLen] != 0x5A)
      __builtin_trap();
  }
  std::uint64_t size = 0;
  g_p11ObjectList.GetObjectSize(handle, &size);
}

// The stored form builds an object whose stored form has the same records.
void StoredFormReadsBack(const CP11ObjectNodePtr& node) {
  const KRW::CBufferT<unsigned char> stored = node->GetBytesFilter();
  CP11ObjectNodePtr again = Kavro::NewObjectNode();
  again->CreateFromTLV(kSlot + 1, node->GetIndex(), stored.GetCBuffer(),
                       static_cast<std::uint64_t>(stored.GetLength()));
  if (Records(again->GetBytesFilter()) != Records(stored)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KRW::CBufferT<unsigned char> buffer;
  // An exact copy: the sanitizer sees any read past its end.
  buffer.Append(data, static_cast<int>(size));
  try {
    g_p11ObjectList.Rebuild(kSlot, buffer, Kavro::CP11ObjectNode::LOADED_PRIVATE |
                                               Kavro::CP11ObjectNode::LOADED_PUBLIC);
  } catch (const KRW::CKrwException&) {
    // Refused: malformed items or objects, a class the cache does not know.
  }
  std::vector<std::uint64_t> handles(kMaxObjects);
  std::uint64_t found = 0;
  try {
    found = g_p11ObjectList.Find(kSlot, nullptr, 0, handles.data(), kMaxObjects);
  } catch (const KRW::CKrwException&) {
    __builtin_trap();
  }
  handles.resize(found);
  for (std::uint64_t handle : handles) {
    try {
      CopyOut(handle);
      StoredFormReadsBack(g_p11ObjectList.GetObject(handle));
    } catch (const KRW::CKrwException&) {
      __builtin_trap();  // an object the cache holds reads and stores
    }
  }
  g_p11ObjectList.RemoveAllObject();
  return 0;
}
