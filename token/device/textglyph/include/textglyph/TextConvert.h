// Text conversion between GB18030 (and its GBK subset), UTF-8 and UTF-16 big-endian.
//
// Every conversion goes through the platform's iconv, opened and closed per call, with the
// encoding names "GB18030", "UTF-16BE" and "UTF-8". For the characters the platform refuses, the
// process-wide fallback table `Employees` (468 rows, built when the library or program is loaded
// and read-only afterwards) supplies the answer. No function throws or keeps state between
// calls; any thread may call them at any time.
#ifndef TEXTGLYPH_TEXTCONVERT_H
#define TEXTGLYPH_TEXTCONVERT_H

#include <cstddef>
#include <map>
#include <string>

// Encoding names as handed to iconv.
inline constexpr const char kEncodingGB18030[] = "GB18030";
inline constexpr const char kEncodingUTF16BE[] = "UTF-16BE";
inline constexpr const char kEncodingUTF8[] = "UTF-8";

// Orders the table's two-byte GB codes by unsigned bytewise comparison.
struct GBCodeLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// One row's value: a single entry {pointer to the row's constant two-byte big-endian UCS-2
// code -> the row's UTF-8 bytes}. Nothing looks a row up by the inner key.
using EmployeeRow = std::map<const unsigned char*, std::string>;
// The fallback table: two-byte GB code (as a two-byte string) -> its row.
using EmployeeTable = std::map<std::string, EmployeeRow, GBCodeLess>;

// The process's fallback table, built during static initialisation and never changed.
extern const EmployeeTable& Employees;
inline constexpr std::size_t kEmployeeRowCount = 468;

// Converts one character of at most 4 bytes. The converter may write up to 2 * inLength bytes,
// so outLength must be at least that (a smaller area fails without writing). Returns 1 when
// converted, 0 when the converter cannot be opened ("iconv_open error" on standard error), the
// input is refused or the arguments are unusable ("iconv error" on standard error for a
// refused input). The number of bytes produced is not reported.
int code_convert(const char* from, const char* to, const char* in, int inLength, char* out,
                 int outLength);

// One character from UTF-16BE to GB18030. `units` holds `count` code units (1, or 2 for a
// surrogate pair) whose bytes in memory are big-endian, as taken from a UTF-16BE text.
// *outSize is the room at `out` (read, never written): 2 * 2 * count bytes are needed for the
// platform's answer, 2 for the table's. True when a GB code was produced (2 or 4 bytes);
// otherwise the first two output bytes are 00 00 (when there is room for them) and false.
bool UNI2GBK(const void* units, unsigned int count, unsigned char* out, const unsigned int* outSize);

// One character from GB18030 (inLength bytes, callers pass 4: a two-byte code followed by
// 00 00, or a four-byte code) to UTF-16BE. *outSize is the room at `out` (read, never written):
// 2 * inLength bytes. True when a UTF-16 code was produced; FE A0 always gives U+E864. A code
// the platform refuses is looked up in the table (trail byte 7F gives U+003F); none: 00 00 and
// false.
bool GBK2UNI(const unsigned char* in, unsigned int inLength, void* out, const unsigned int* outSize);

// Converts as much of `in` as the platform accepts into `out`, stores the input and output
// counts not used in *inLeft and *outLeft (left unchanged when the converter cannot be opened)
// and returns 0 when everything was converted, -1 when the platform stopped early (invalid or
// incomplete sequence, or no room) or cannot be opened.
int iconv_code_convert(const char* from, const char* to, const char* in, unsigned long inLength,
                       unsigned long* inLeft, char* out, unsigned long outSize,
                       unsigned long* outLeft);

// One step of the table fallback at a refused UTF-8 sequence: the first row, in ascending GB
// code order, whose UTF-8 value is a prefix of the `available` bytes at `in` writes its two-byte
// GB code to `out`; *inLeft loses the value's length and *outLeft 2. False, with nothing
// changed, when no row matches or fewer than 2 output bytes are left.
bool UTF8ToGB18030ManualConvert(const char* in, unsigned long available, unsigned long* inLeft,
                                char* out, unsigned long* outLeft);

// Converts a whole text, meant for "UTF-8" to "GB18030", with the table as fallback for refused
// sequences. Allocates an output buffer of 2 * inLength bytes with new[] and hands it to *out in
// every outcome in which it was allocated (the caller releases it with delete[]); *outLength
// counts the bytes converted, before the refused sequence on failure. Returns 1 when the whole
// text was converted, -1 otherwise. The output is not NUL-terminated.
int code_convertWithManualConvert(const char* from, const char* to, const char* in,
                                  unsigned long inLength, char** out, unsigned long* outLength);

#endif
