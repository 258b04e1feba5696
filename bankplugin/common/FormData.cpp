// The bank's ASCII items, code-page conversion of file data, hash names and PKCS#7 signing.
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "CommonToolToBank.h"
#include "OpenAlg.h"
#include "textglyph/TextConvert.h"

namespace {

// Width of the length fields of the confirmation text's items and of a file-data component.
constexpr int kItemWidth = 16;
// Eight-digit width of both decimal fields of a component: the count of bytes after the first
// field, and the name length.
constexpr int kComponentWidth = 8;

// Counts digits by dividing by ten until the value is under ten, so 12345 gives 5, and 0 and every
// negative value give 1. Fits rejects negatives before this count matters.
int DecimalDigits(long long value) {
  int digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

// A number fits its field when it is not negative and has no more digits than the width.
bool Fits(long long value, int width) { return value >= 0 && DecimalDigits(value) <= width; }

// The length of an item, or 0 when it cannot be written.
std::uint32_t ItemLength(const char* tag, const unsigned char* data, int len, int width) {
  // An item is the tag, a length field of width digits, then the data. It is refused when the
  // length does not fit the field, or when data is null but bytes are claimed. Example: tag "01",
  // width 16 and 5 bytes give 2 + 16 + 5 = 23.
  if (tag == nullptr || !Fits(len, width) || (data == nullptr && len > 0)) return 0;
  return static_cast<std::uint32_t>(std::strlen(tag) + static_cast<std::size_t>(width) +
                                    static_cast<std::size_t>(len));
}

using Converted = std::unique_ptr<unsigned char[]>;

// name or content converted by MB2MB; false when the conversion fails.
bool Convert(std::uint32_t mode, const char* text, Converted& out, std::uint32_t& outLen) {
  if (text == nullptr) return false;
  unsigned char* converted = nullptr;
  // Only the text up to its first null byte is converted. Lengths above UINT32_MAX are refused
  // because MB2MB takes a 32-bit length.
  const std::size_t length = std::strlen(text);
  if (length > UINT32_MAX ||
      CommonToolToBank::MB2MB(mode, text, static_cast<std::uint32_t>(length), &converted,
                              &outLen) != 0) {
    return false;
  }
  // out takes the new[] buffer that MB2MB allocated. It is freed with delete[] on every return of
  // the caller, including when the second conversion fails.
  out.reset(converted);
  return true;
}

}  // namespace

// Writes value's decimal digits right-aligned in width characters, padded on the left with '0', so
// 42 at width 5 gives 00042. No terminator is written. The callers check Fits first, so the digits
// never outrun the width.
void CommonToolToBank::X_TransLengthToStrLeftFillZero(int value, int width, unsigned char* out) {
  const std::string digits = std::to_string(value);
  std::size_t at = 0;
  for (int fill = width - static_cast<int>(digits.size()); fill > 0; --fill) out[at++] = '0';
  std::memcpy(out + at, digits.data(), digits.size());
}

// Writes the tag, number zero-padded to w1 digits, dataLen zero-padded to w2 digits, then the
// data, and returns the byte count, or 0 when any field cannot be written. Example: tag "A",
// number 7, w1 2, w2 3 and data "xy" give A07002xy and 8.
int CommonToolToBank::SetFormData(unsigned char* out, const char* tag, int number, int w1,
                                  int w2, const unsigned char* data, std::uint32_t dataLen) {
  if (out == nullptr || tag == nullptr || !Fits(number, w1) || dataLen > INT_MAX ||
      !Fits(dataLen, w2) || (data == nullptr && dataLen > 0)) {
    return 0;
  }
  const std::size_t tagLen = std::strlen(tag);
  std::memcpy(out, tag, tagLen);
  X_TransLengthToStrLeftFillZero(number, w1, out + tagLen);
  X_TransLengthToStrLeftFillZero(static_cast<int>(dataLen), w2, out + tagLen + w1);
  if (dataLen > 0) std::memcpy(out + tagLen + w1 + w2, data, dataLen);
  return static_cast<int>(tagLen + static_cast<std::size_t>(w1) + static_cast<std::size_t>(w2) +
                          dataLen);
}

std::uint32_t CommonToolToBank::SetTLVData(unsigned char* out, const char* tag,
                                           const unsigned char* data, int len, int width) {
  // A null out makes this a size query, so a caller can allocate the returned length and call
  // again with a buffer.
  if (out == nullptr) return ItemLength(tag, data, len, width);
  return SetTLVDataImpl(out, tag, data, len, width);
}

std::uint32_t CommonToolToBank::SetTLVDataImpl(unsigned char* out, const char* tag,
                                               const unsigned char* data, int len, int width) {
  const std::uint32_t length = ItemLength(tag, data, len, width);
  // A length of 0 marks an item that cannot be written, so nothing is copied.
  if (length == 0 || out == nullptr) return length;
  const std::size_t tagLen = std::strlen(tag);
  std::memcpy(out, tag, tagLen);
  X_TransLengthToStrLeftFillZero(len, width, out + tagLen);
  if (len > 0) std::memcpy(out + tagLen + width, data, static_cast<std::size_t>(len));
  return length;
}

std::uint32_t CommonToolToBank::SetEncodeAndLangData(unsigned char* out, E_Encode encode,
                                                     E_Lang lang) {
  // encode must be one digit and lang three, so the data is always four characters. Example:
  // encode 1 and lang 86 give 1086, and the item is "02", sixteen digits holding 4, then 1086: 22
  // bytes.
  if (!Fits(encode, 1) || !Fits(lang, 3)) return 0;
  char numbers[kItemWidth] = {};
  std::snprintf(numbers, sizeof(numbers), "%01d%03d", static_cast<int>(encode),
                static_cast<int>(lang));
  return SetTLVData(out, "02", reinterpret_cast<const unsigned char*>(numbers),
                    static_cast<int>(std::strlen(numbers)), kItemWidth);
}

std::uint32_t CommonToolToBank::AddFileData(const unsigned char* data, int len,
                                            unsigned char* out) {
  // The data as item "01". A null out only returns the item's length.
  return SetTLVData(out, "01", data, len, kItemWidth);
}

std::uint32_t CommonToolToBank::SetKeySignData(const unsigned char* data, int len,
                                               unsigned char* out) {
  // The data as item "00", with the same sixteen-digit length field.
  return SetTLVData(out, "00", data, len, kItemWidth);
}

// Converts name and content with MB2MB in the given mode, then writes the count of bytes after the
// first field, the name length, the name and the content. Example: a 3-byte name and 5-byte
// content give after = 8 + 3 + 5 = 16 and total 24, written as 00000016, 00000003, then the bytes.
// A null out only reports the size. Any failure gives -1.
int CommonToolToBank::AddFileDataComponent(std::uint32_t mode, const char* name,
                                           const char* content, unsigned char* out,
                                           int* outLen) {
  try {
    Converted convertedName, convertedContent;
    std::uint32_t nameLen = 0, contentLen = 0;
    if (!Convert(mode, name, convertedName, nameLen) ||
        !Convert(mode, content, convertedContent, contentLen)) {
      return -1;
    }
    // The 8 counts the name-length field, which lies after the leading count. after must fit in
    // eight digits, so it is at most 99999999.
    const long long after = 8LL + nameLen + contentLen;
    if (!Fits(after, kComponentWidth)) return -1;
    const int total = static_cast<int>(after) + kComponentWidth;
    if (out != nullptr) {
      X_TransLengthToStrLeftFillZero(static_cast<int>(after), kComponentWidth, out);
      X_TransLengthToStrLeftFillZero(static_cast<int>(nameLen), kComponentWidth,
                                     out + kComponentWidth);
      if (nameLen > 0) std::memcpy(out + 2 * kComponentWidth, convertedName.get(), nameLen);
      if (contentLen > 0) {
        std::memcpy(out + 2 * kComponentWidth + nameLen, convertedContent.get(), contentLen);
      }
    }
    if (outLen != nullptr) *outLen = total;
    return total;
  } catch (...) {
    // Allocation failures inside the conversions end here as -1.
    return -1;
  }
}

// Mode 1 converts from UTF-8 to GB18030. Mode 2 copies the input into a zero-filled buffer with
// ten spare bytes. Other modes return -1. On 0 the caller owns *out, allocated with new[]. After a
// failure *out is null.
int CommonToolToBank::MB2MB(std::uint32_t mode, const char* in, std::uint32_t inLen,
                            unsigned char** out, std::uint32_t* outLen) {
  if (out == nullptr || outLen == nullptr) return -1;
  *out = nullptr;
  if (in == nullptr && inLen > 0) return -1;
  try {
    if (mode == 1) {
      char* converted = nullptr;
      unsigned long convertedLen = 0;
      const int result = code_convertWithManualConvert("UTF-8", "GB18030", in, inLen, &converted,
                                                       &convertedLen);
      // owner deletes the converter's buffer on every exit from this block, including the failing
      // ones.
      const std::unique_ptr<char[]> owner(converted);
      if (result != 1 || convertedLen > UINT32_MAX) return -1;
      *out = new unsigned char[convertedLen + 1];
      if (convertedLen > 0) std::memcpy(*out, converted, convertedLen);
      *outLen = static_cast<std::uint32_t>(convertedLen);
      return 0;
    }
    if (mode == 2) {
      // Empty input is refused in mode 2, so an empty name or content makes AddFileDataComponent
      // fail in that mode.
      if (inLen == 0) return -1;
      *out = new unsigned char[static_cast<std::size_t>(inLen) + 10]();
      std::memcpy(*out, in, inLen);
      *outLen = inLen;
      return 0;
    }
  } catch (...) {
    delete[] *out;
    *out = nullptr;
  }
  return -1;
}

// Matches name exactly and case-sensitively. A null or unlisted name gives 3, the value SHA1 has
// in the table.
CommonToolToBank::OSSL_HASHTYPE CommonToolToBank::X_OSSL_HASHTYPE(char* name) {
  static const struct {
    const char* name;
    OSSL_HASHTYPE type;
  } kNames[] = {{"SM3", 8}, {"SHA1", 3}, {"MD5", 2}, {"SHA256", 4}, {"SHA384", 5}, {"SHA512", 6}};
  if (name != nullptr) {
    for (const auto& entry : kNames) {
      if (std::strcmp(name, entry.name) == 0) return entry.type;
    }
  }
  return 3;
}

// Maps the table's values to the signer's selectors. Any other value falls back to SHA1, the same
// fallback as the name lookup.
int CommonToolToBank::X_HashType(OSSL_HASHTYPE type) {
  switch (type) {
    case 2: return OpenAlg::CPkcs7::MD5;
    case 3: return OpenAlg::CPkcs7::SHA1;
    case 4: return OpenAlg::CPkcs7::SHA256;
    case 5: return OpenAlg::CPkcs7::SHA384;
    case 6: return OpenAlg::CPkcs7::SHA512;
    case 8: return OpenAlg::CPkcs7::SM3;
    default: return OpenAlg::CPkcs7::SHA1;
  }
}

// Upper-cases ASCII letters in place and returns the same pointer. Every other byte, including
// non-ASCII ones, is left as it is.
char* CommonToolToBank::strupr(char* text) {
  if (text == nullptr) return text;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
  return text;
}

// Builds signed data from content, a signature and a certificate. It returns 1 with a new[] buffer
// in *out that the caller owns, or 0 with *out and *outLen untouched. Lengths above INT_MAX are
// refused because the writer takes int lengths.
int CommonToolToBank::Ossl_PKCS7_Sign(OSSL_HASHTYPE type, const unsigned char* content,
                                      std::uint32_t contentLen, const unsigned char* sig,
                                      std::uint32_t sigLen, const unsigned char* cert,
                                      std::uint32_t certLen, unsigned char** out,
                                      std::uint32_t* outLen, int mode) {
  if (out == nullptr || outLen == nullptr || mode < OpenAlg::CPkcs7::MODE_PKCS7 ||
      mode > OpenAlg::CPkcs7::MODE_SM2 || contentLen > INT_MAX || sigLen > INT_MAX ||
      certLen > INT_MAX) {
    return 0;
  }
  try {
    const auto selector = static_cast<OpenAlg::CPkcs7::HASHTYPE>(X_HashType(type));
    // An SM3 selector sets the writer's first constructor flag. The signed data is made before its
    // length and bytes are read.
    OpenAlg::CPkcs7 writer(selector == OpenAlg::CPkcs7::SM3, mode);
    if (!writer.MakeSignedData(selector, content, static_cast<int>(contentLen), cert,
                               static_cast<int>(certLen), sig, static_cast<int>(sigLen))) {
      return 0;
    }
    unsigned int length = writer.GetLength();
    if (length == 0) return 0;
    std::unique_ptr<unsigned char[]> der(new unsigned char[length]);
    // length is passed by address, so the value left there becomes *outLen. der frees the buffer
    // on every early return.
    if (writer.GetBytes(der.get(), &length) != 1) return 0;
    *out = der.release();
    *outLen = length;
    return 1;
  } catch (...) {
    return 0;
  }
}
