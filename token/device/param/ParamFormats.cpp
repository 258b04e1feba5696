// The byte formats of the device parameters: big-endian numbers, the birth certificate, the
// bank's additional data and public-key data, the public-key signature value.
#include <cstring>

#include "devcmd/DeviceParam.h"

namespace {

// These helpers lay out the parameter byte formats. INT2BYTE and BYTE2INT convert big-endian
// numbers. FormatBirthCert writes seven tag-length-value records followed by raw trailing bytes,
// FormatAddtionalData writes a fixed-size block, and FormatEncryptedPubKey writes a
// length-prefixed answer; ParseRNBAdditionalInfo reads a public key into st_AdditionalData. Each
// Format function checks the room passed through its length pointer before writing and stores the
// written count back. GetBirthCertLength and GetExportKeyInfoLength give the sizes DeviceParam
// reports or checks ahead of formatting.
constexpr std::uint32_t kItem2 = 2;
constexpr std::uint32_t kItem3 = 14;
constexpr std::uint32_t kSerialItem = 12;
constexpr std::uint32_t kSerial = 16;
constexpr std::uint32_t kTag = 4;
constexpr std::uint32_t kSm2Coordinate = 32;
// Two-byte length, 32-byte X, two-byte length, 32-byte Y: 68 bytes.
constexpr std::uint32_t kSm2GroupBytes = 2 + kSm2Coordinate + 2 + kSm2Coordinate;

// One record: tag, length, value. Returns the position after it.
unsigned char* PutRecord(unsigned char* out, std::uint16_t tag, const unsigned char* value,
                         std::uint32_t length) {
  // The header is a big-endian two-byte tag and length, so lengths above 0xFFFF would not fit,
  // which is why FormatBirthCert rejects them. Each record takes 4 + length bytes; item 3, for
  // example, takes 18.
  INT2BYTE(tag, 2, out);
  INT2BYTE(length, 2, out + 2);
  if (length != 0) std::memcpy(out + 4, value, length);
  return out + 4 + length;
}

}  // namespace

// Writes n bytes big-endian; bytes more than four from the end become zero. For example, 0x1234
// with n = 3 gives 00 12 34.
void INT2BYTE(std::uint32_t value, std::uint32_t n, unsigned char* out) {
  for (std::uint32_t i = 0; i < n; ++i)
    out[n - 1 - i] = i < 4 ? static_cast<unsigned char>(value >> (8 * i)) : 0;
}

std::uint32_t BYTE2INT(std::uint32_t n, const unsigned char* in, std::uint32_t available) {
  // Returns 0 for a null input or fewer than n available bytes, so a zero result can also mean the
  // read was refused.
  if (in == nullptr || available < n) return 0;
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < n; ++i) value = value << 8 | in[i];
  return value;
}

std::uint32_t GetBirthCertLength(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a + b + c + d + KAVRO_BIRTH_CERT_FIXED;
}

bool FormatBirthCert(const unsigned char* serial, std::uint32_t serialLength,
                     const unsigned char* item2, std::uint32_t item2Length,
                     const unsigned char* item3, std::uint32_t item3Length,
                     const unsigned char* first, std::uint32_t firstLength,
                     const unsigned char* second, std::uint32_t secondLength,
                     const unsigned char* item7, std::uint32_t item7Length,
                     const unsigned char* trailing, std::uint32_t trailingLength,
                     unsigned char* out, std::uint32_t* outLength) {
  if (serial == nullptr || serialLength < 2 || out == nullptr || outLength == nullptr ||
      item2 == nullptr || item2Length != kItem2 || item3 == nullptr || item3Length != kItem3 ||
      firstLength > 0xFFFF || secondLength > 0xFFFF || item7Length > 0xFFFF ||
      trailingLength > 0xFFFF)
    return false;
  // The fourth record holds at most 12 serial bytes, and a shorter serial shrinks the total by the
  // difference: a 10-byte serial makes it 2 bytes shorter.
  const std::uint32_t serialItem = serialLength < kSerialItem ? serialLength : kSerialItem;
  const std::uint32_t total = GetBirthCertLength(firstLength, secondLength, item7Length, trailingLength) -
                              (kSerialItem - serialItem);
  if (*outLength < total) return false;
  // gpbTag: the tags of the seven records.
  static const std::uint16_t gpbTag[7] = {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007};
  unsigned char* p = out;
  // The first record takes the first two serial bytes, and the fourth record takes up to 12 bytes
  // from the same start.
  p = PutRecord(p, gpbTag[0], serial, 2);
  p = PutRecord(p, gpbTag[1], item2, kItem2);
  p = PutRecord(p, gpbTag[2], item3, kItem3);
  p = PutRecord(p, gpbTag[3], serial, serialItem);
  p = PutRecord(p, gpbTag[4], first, firstLength);
  p = PutRecord(p, gpbTag[5], second, secondLength);
  p = PutRecord(p, gpbTag[6], item7, item7Length);
  // The trailing bytes are appended raw, without a record header.
  if (trailingLength != 0) std::memcpy(p, trailing, trailingLength);
  *outLength = total;
  return true;
}

std::uint32_t GetExportKeyInfoLength(std::uint32_t key28Length, std::uint32_t keyLength) {
  // With keyLength 64: a 64-byte key 28 fails 97 < 64 and gives 122, while a 65-byte key 28 gives
  // 66. A 256-byte RSA key 28 passes 97 < 256 and gives 66, which the line below raises to 258.
  const std::uint32_t rule = key28Length == 65 || keyLength + 33 < key28Length ? 66 : keyLength + 58;
  // An RSA key 28 answers a signature as long as its modulus after the 2-byte length: the rule
  // alone gives 66 when the certified key is the shorter one, too little for the value.
  const bool rsaKey28 = key28Length != 64 && key28Length != 65;
  return rsaKey28 && rule < key28Length + 2 ? key28Length + 2 : rule;
}

int ParseRNBAdditionalInfo(const unsigned char* tag, const unsigned char* data,
                           std::uint32_t length, st_AdditionalData* record) {
  if (tag == nullptr || data == nullptr || record == nullptr) return 0;
  const std::uint32_t keyLength = BYTE2INT(2, data, length);
  // A leading length of 32 means two SM2 coordinates, each with its own length prefix. A length of
  // 128 or 256 means a modulus followed by a two-byte exponent length and the exponent.
  if (keyLength != kSm2Coordinate && keyLength != 128 && keyLength != 256) return 0;
  if (keyLength == kSm2Coordinate) {
    if (length < kSm2GroupBytes) return 0;
    std::memcpy(record->abKey, data + 2, kSm2Coordinate);
    std::memcpy(record->abKey + kSm2Coordinate, data + 2 + kSm2Coordinate + 2, kSm2Coordinate);
    record->dwKeyLength = 2 * kSm2Coordinate;
    record->dwExponentLength = 0;
  } else {
    if (length < 2 + keyLength + 2) return 0;
    std::memcpy(record->abKey, data + 2, keyLength);
    record->dwKeyLength = keyLength;
    const std::uint32_t exponentLength = BYTE2INT(2, data + 2 + keyLength, 2);
    // The input must match exactly: a 128-byte modulus with a 3-byte exponent needs a length of 2
    // + 128 + 2 + 3 = 135.
    if (exponentLength > sizeof(record->abExponent) || length != keyLength + exponentLength + 4)
      return 0;
    std::memcpy(record->abExponent, data + 4 + keyLength, exponentLength);
    record->dwExponentLength = exponentLength;
  }
  record->dwTagLength = kTag;
  std::memcpy(record->abTag, tag, kTag);
  return 1;
}

bool FormatAddtionalData(std::uint32_t keyLength, const unsigned char* item,
                         std::uint32_t itemLength, const unsigned char* serial,
                         std::uint32_t serialLength, unsigned char type, const unsigned char* tag,
                         std::uint32_t tagLength, unsigned char* out, std::uint32_t* outLength) {
  // Writes a two-byte key length, the two item bytes, 16 serial bytes, the type and the four tag
  // bytes, then reports KAVRO_ADDITIONAL_DATA_BYTES as written.
  if (item == nullptr || itemLength != kItem2 || serial == nullptr || serialLength != kSerial ||
      tag == nullptr || tagLength != kTag || out == nullptr || outLength == nullptr ||
      *outLength < KAVRO_ADDITIONAL_DATA_BYTES)
    return false;
  INT2BYTE(keyLength, 2, out);
  std::memcpy(out + 2, item, kItem2);
  // Spaces in the serial become zero bytes.
  for (std::uint32_t i = 0; i < kSerial; ++i) out[4 + i] = serial[i] == 0x20 ? 0x00 : serial[i];
  out[4 + kSerial] = type;
  std::memcpy(out + 5 + kSerial, tag, kTag);
  *outLength = KAVRO_ADDITIONAL_DATA_BYTES;
  return true;
}

bool FormatEncryptedPubKey(std::uint32_t keyLength, const unsigned char* answer,
                           std::uint32_t answerLength, unsigned char* out,
                           std::uint32_t* outLength) {
  // Keeping answerLength at or below 0xFFFFFFFD stops answerLength + 2 from wrapping in the room
  // check.
  if (out == nullptr || outLength == nullptr || (answer == nullptr && answerLength != 0) ||
      answerLength > 0xFFFFFFFD || *outLength < answerLength + 2)
    return false;
  INT2BYTE(keyLength, 2, out);
  if (answerLength != 0) std::memcpy(out + 2, answer, answerLength);
  *outLength = answerLength + 2;
  return true;
}
