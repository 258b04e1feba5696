// Character and text conversion over iconv with the fallback table.
#include "textglyph/TextConvert.h"

#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "EmployeesAccess.h"

namespace {

// Owns one platform converter for the duration of one conversion.
class Converter {
 public:
  // iconv_open takes the target first, so the arguments are swapped here; each conversion opens
  // its own descriptor.
  Converter(const char* from, const char* to) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // Converts as much as it can; false when it stopped early.
  bool Run(char** in, std::size_t* inLeft, char** out, std::size_t* outLeft) {
    // iconv advances both pointers and lowers both counts as it goes, so the caller can see where
    // it stopped.
    return iconv(cd_, in, inLeft, out, outLeft) != static_cast<std::size_t>(-1);
  }

 private:
  iconv_t cd_;
};

void PrintSystemError(const char* what, int error) {
  char text[256];
  std::fprintf(stderr, "%s: %s\n", what, strerror_r(error, text, sizeof text));
}

enum class RunResult { kComplete, kStopped, kCannotOpen };

// This makes one iconv call from a fresh converter and reports the counts left so a caller can
// resume. kStopped covers a refused or incomplete sequence as well as a full output.
RunResult ConvertStretch(const char* from, const char* to, const char* in, unsigned long inLength,
                         unsigned long* inLeft, char* out, unsigned long outSize,
                         unsigned long* outLeft) {
  Converter converter(from, to);
  if (!converter.ok()) return RunResult::kCannotOpen;
  char* inPos = const_cast<char*>(in);  // iconv does not write the input
  std::size_t inRemaining = inLength;
  char* outPos = out;
  std::size_t outRemaining = outSize;
  const bool complete = converter.Run(&inPos, &inRemaining, &outPos, &outRemaining);
  *inLeft = inRemaining;
  *outLeft = outRemaining;
  return complete ? RunResult::kComplete : RunResult::kStopped;
}

// Each row of the table holds exactly one inner entry, so the first key is the row's UCS-2 code.
const unsigned char* Ucs2Of(const EmployeeTable::value_type& row) {
  return row.second.begin()->first;
}

const std::string& Utf8Of(const EmployeeTable::value_type& row) {
  return row.second.begin()->second;
}

// Writes 00 00 where the caller gave room for it.
void WriteNoCode(void* out, const unsigned int* outSize) {
  if (out && outSize && *outSize >= 2) std::memset(out, 0, 2);
}

int RoomOf(const unsigned int* outSize) {
  return *outSize > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(*outSize);
}

}  // namespace

int code_convert(const char* from, const char* to, const char* in, int inLength, char* out,
                 int outLength) {
  // It takes one code of 1 to 4 bytes and requires room for twice its length. The output limit
  // passed to iconv is also twice the input, not outLength.
  if (!from || !to || !in || !out || inLength <= 0 || inLength > 4 || outLength < 2 * inLength)
    return 0;
  char work[4];
  std::memcpy(work, in, static_cast<std::size_t>(inLength));

  Converter converter(from, to);
  if (!converter.ok()) {
    PrintSystemError("iconv_open error", errno);
    return 0;
  }
  char* inPos = work;
  std::size_t inLeft = static_cast<std::size_t>(inLength);
  char* outPos = out;
  std::size_t outLeft = 2 * static_cast<std::size_t>(inLength);
  if (!converter.Run(&inPos, &inLeft, &outPos, &outLeft)) {
    PrintSystemError("iconv error", errno);
    return 0;
  }
  return 1;
}

bool UNI2GBK(const void* units, unsigned int count, unsigned char* out,
             const unsigned int* outSize) {
  // count is in UTF-16 units, either one unit or a surrogate pair. code_convert needs room for
  // twice the input, so 4 bytes for one unit and 8 for a pair.
  if (!units || !out || !outSize || count < 1 || count > 2) {
    WriteNoCode(out, outSize);
    return false;
  }
  if (code_convert(kEncodingUTF16BE, kEncodingGB18030, static_cast<const char*>(units),
                   static_cast<int>(2 * count), reinterpret_cast<char*>(out), RoomOf(outSize)))
    return true;

  if (count == 1 && *outSize >= 2) {
    // The table is scanned in GB code order and the first row with the same UCS-2 code wins; only
    // a two-byte GB code is written.
    for (const auto& row : textglyph_detail::Table()) {
      if (std::memcmp(Ucs2Of(row), units, 2) == 0) {
        std::memcpy(out, row.first.data(), 2);
        return true;
      }
    }
  }
  WriteNoCode(out, outSize);
  return false;
}

bool GBK2UNI(const unsigned char* in, unsigned int inLength, void* out,
             const unsigned int* outSize) {
  if (!in || !out || !outSize || inLength < 1 || inLength > 4) {
    WriteNoCode(out, outSize);
    return false;
  }
  const EmployeeTable& table = textglyph_detail::Table();
  if (code_convert(kEncodingGB18030, kEncodingUTF16BE, reinterpret_cast<const char*>(in),
                   static_cast<int>(inLength), static_cast<char*>(out), RoomOf(outSize))) {
    // FE A0 always stands for the table's private-use code, whatever the platform's mapping.
    if (inLength >= 2 && in[0] == 0xFE && in[1] == 0xA0) {
      const auto row = table.find(std::string("\xFE\xA0", 2));
      if (row != table.end()) std::memcpy(out, Ucs2Of(*row), 2);
    }
    return true;
  }
  if (inLength >= 2 && *outSize >= 2) {
    // Only the first two bytes are looked up; for example, 81 7F gives 00 3F.
    const auto row = table.find(std::string(reinterpret_cast<const char*>(in), 2));
    if (row != table.end()) {
      std::memcpy(out, Ucs2Of(*row), 2);
      return true;
    }
  }
  WriteNoCode(out, outSize);
  return false;
}

int iconv_code_convert(const char* from, const char* to, const char* in, unsigned long inLength,
                       unsigned long* inLeft, char* out, unsigned long outSize,
                       unsigned long* outLeft) {
  // It returns 0 only when the whole input was converted. On -1, *inLeft and *outLeft show where
  // it stopped, unless no converter could be opened.
  if (!from || !to || !inLeft || !outLeft || (!in && inLength) || (!out && outSize)) return -1;
  return ConvertStretch(from, to, in, inLength, inLeft, out, outSize, outLeft) ==
                 RunResult::kComplete
             ? 0
             : -1;
}

bool UTF8ToGB18030ManualConvert(const char* in, unsigned long available, unsigned long* inLeft,
                                char* out, unsigned long* outLeft) {
  if (!in || !inLeft || !out || !outLeft) return false;
  for (const auto& row : textglyph_detail::Table()) {
    const std::string& value = Utf8Of(row);
    // The first row, in GB code order, whose UTF-8 bytes start the input within the available
    // bytes is taken. For example, E2 82 AC matches the row of A2 E3, and A2 E3 is written.
    if (value.size() > available || std::memcmp(value.data(), in, value.size()) != 0) continue;
    // A match is refused when the output has fewer than two bytes left or inLeft is shorter than
    // the match.
    if (*outLeft < 2 || *inLeft < value.size()) return false;
    std::memcpy(out, row.first.data(), 2);
    *outLeft -= 2;
    *inLeft -= value.size();
    return true;
  }
  return false;
}

int code_convertWithManualConvert(const char* from, const char* to, const char* in,
                                  unsigned long inLength, char** out, unsigned long* outLength) {
  if (!out || !outLength) return -1;
  *out = nullptr;
  *outLength = 0;
  // The output budget is twice the input, so a length above half the range is refused before the
  // doubling can overflow.
  if (!from || !to || (!in && inLength) || inLength > ULONG_MAX / 2) return -1;

  const unsigned long budget = 2 * inLength;
  // The buffer is allocated with new[]. From here on *out holds it, also when -1 is returned, and
  // the caller owns it.
  char* buffer = new (std::nothrow) char[budget];
  if (!buffer) return -1;
  *out = buffer;

  const char* inPos = in;
  unsigned long inRemaining = inLength;
  char* outPos = buffer;
  unsigned long outRemaining = budget;
  for (;;) {
    unsigned long inLeft = inRemaining;
    unsigned long outLeft = outRemaining;
    const RunResult run =
        ConvertStretch(from, to, inPos, inRemaining, &inLeft, outPos, outRemaining, &outLeft);
    if (run == RunResult::kCannotOpen) return -1;
    const unsigned long produced = outRemaining - outLeft;
    *outLength += produced;
    if (run == RunResult::kComplete) return 1;

    // The platform stopped: try the table at the refused sequence.
    inPos += inRemaining - inLeft;
    // This skips past what the platform converted, so the table sees the refused sequence first.
    inRemaining = inLeft;
    outPos += produced;
    outRemaining = outLeft;
    const unsigned long inBefore = inRemaining;
    // Any sequence the table cannot match ends the conversion with -1.
    if (!UTF8ToGB18030ManualConvert(inPos, inRemaining, &inRemaining, outPos, &outRemaining))
      return -1;
    *outLength += 2;
    if (inRemaining == 0) return 1;
    // The loop then opens a fresh converter at the next byte.
    inPos += inBefore - inRemaining;
    outPos += 2;
  }
}
