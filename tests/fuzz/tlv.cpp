// The foundation's TLV reader and the second bank's transfer records (binary and ASCII forms):
// whatever the bytes, the items found lie inside the buffer and nothing is read beyond it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Vkmq.h"
#include "krwexception.h"
#include "krwtlv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact copy: the sanitizer sees any read past its end.
  std::vector<std::uint8_t> bytes(data, data + size);
  try {
    KRW::CBufferT<unsigned char> buffer;
    buffer.Append(bytes.data(), static_cast<int>(bytes.size()));
    KRW::CTLVFinderT<KRW::TLVITEM> finder(buffer);
    for (int i = 0; i < finder.GetCount(); ++i) {
      const KRW::TLVITEM& item = finder.GetAt(i);
      if (item.value < buffer.GetCBuffer() ||
          item.value + item.length > buffer.GetCBuffer() + buffer.GetLength()) {
        __builtin_trap();
      }
      (void)finder.Find(item.tag);
    }
  } catch (const KRW::CKrwException&) {
    // Refused: an empty buffer or items that do not fit it exactly.
  }

  for (int form : {Kvro::VKMQ_FORM_BINARY, 0}) {
    int kind = 0;
    unsigned char* a = nullptr;
    unsigned char* b = nullptr;
    unsigned int aLen = 0, bLen = 0, bOffset = 0;
    if (Kvro::VKMQTransDataParse(form, bytes.data(), static_cast<unsigned int>(bytes.size()),
                                      &kind, &a, &aLen, &b, &bLen, &bOffset)) {
      // The lengths describe the copies handed out (element 21's value zero-terminated) and
      // the position lies in the record: every byte is compared with the record's own.
      if (a == nullptr || b == nullptr || a[aLen] != 0 || bOffset > bytes.size() ||
          std::search(bytes.begin(), bytes.end(), a, a + aLen) == bytes.end() ||
          std::search(bytes.begin(), bytes.end(), b, b + bLen) == bytes.end()) {
        __builtin_trap();
      }
    }
    delete[] a;
    delete[] b;
  }
  return 0;
}
