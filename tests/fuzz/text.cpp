// Text conversion between GB18030, GBK, UTF-8 and UTF-16 (iconv with the fallback table): any
// bytes are converted or refused within the output room given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "textglyph/TextConvert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the room of the whole-text outputs; the rest is the text.
  const unsigned long room = 1 + data[0] * 4u;
  const std::vector<char> in(data + 1, data + size);
  const char* pairs[][2] = {{kEncodingUTF8, kEncodingGB18030},
                            {kEncodingGB18030, kEncodingUTF8},
                            {kEncodingUTF16BE, kEncodingGB18030},
                            {kEncodingGB18030, kEncodingUTF16BE}};
  for (const auto& pair : pairs) {
    std::vector<char> out(room);
    unsigned long inLeft = 0, outLeft = 0;
    iconv_code_convert(pair[0], pair[1], in.data(), in.size(), &inLeft, out.data(), room,
                       &outLeft);
    if (inLeft > in.size() || outLeft > room) __builtin_trap();
    char* whole = nullptr;
    unsigned long wholeLength = 0;
    code_convertWithManualConvert(pair[0], pair[1], in.data(), in.size(), &whole, &wholeLength);
    if (whole != nullptr && wholeLength > 2 * in.size()) __builtin_trap();
    delete[] whole;
  }
  // Character by character, as the glyph lookup converts: up to 4 bytes each.
  for (std::size_t at = 0; at < in.size(); at += 4) {
    const std::size_t n = in.size() - at < 4 ? in.size() - at : 4;
    char one[4] = {};
    std::memcpy(one, in.data() + at, n);
    char out[8];
    code_convert(kEncodingUTF8, kEncodingGB18030, one, static_cast<int>(n), out, sizeof(out));
    unsigned char gb[8];
    const unsigned int gbRoom = sizeof(gb);
    UNI2GBK(one, n >= 4 ? 2u : 1u, gb, &gbRoom);
    unsigned char unit[8];
    const unsigned int unitRoom = sizeof(unit);
    GBK2UNI(reinterpret_cast<const unsigned char*>(one), 4, unit, &unitRoom);
    char table[2];
    unsigned long inLeft = n, outLeft = sizeof(table);
    UTF8ToGB18030ManualConvert(one, n, &inLeft, table, &outLeft);
  }
  return 0;
}
