// Device parameters: the ids of CKavroSocketIns::Kavro_DeviceParam, the bank's record of a
// public-key signature value (st_AdditionalData) and the small formats of the birth certificate
// and of the bank's additional data. The formats depend on nothing but the C library, so that
// the bank plug-in can compile them in.
#ifndef DEVCMD_DEVICE_PARAM_H
#define DEVCMD_DEVICE_PARAM_H

#include <cstddef>
#include <cstdint>

// Parameter ids of Kavro_DeviceParam.
enum : std::uint32_t {
  KAVRO_PARAM_LABEL = 1,
  KAVRO_PARAM_WORD2 = 2,
  KAVRO_PARAM_WORD3 = 3,
  KAVRO_PARAM_SO_PIN_INFO = 4,
  KAVRO_PARAM_USER_PIN_INFO = 5,
  KAVRO_PARAM_TOKEN_FLAGS = 7,
  KAVRO_PARAM_INPUT_OPTION = 8,
  KAVRO_PARAM_ID_ITEMS = 13,
  KAVRO_PARAM_SLOT_KEYS = 14,
  KAVRO_PARAM_ID_CHALLENGE = 15,
  KAVRO_PARAM_E426 = 16,
  KAVRO_PARAM_ID_VALUES = 17,
  KAVRO_PARAM_UNLOCK_TEXT = 18,
  KAVRO_PARAM_ID_ITEM = 19,
  KAVRO_PARAM_DELETE_KEYS = 20,
  KAVRO_PARAM_LANGUAGE = 21,
  KAVRO_PARAM_DATA_CODE = 22,
  KAVRO_PARAM_DEVICE_CHECK = 23,
  KAVRO_PARAM_TEXT_ENCODING = 24,
  KAVRO_PARAM_FD_0101 = 25,
  KAVRO_PARAM_FD_0102 = 26,
  KAVRO_PARAM_CERT_LIST = 31,
  KAVRO_PARAM_CERT_READ = 32,
  KAVRO_PARAM_FONT_CAPABILITY = 34,
  KAVRO_PARAM_FONT_MODE = 35,
  KAVRO_PARAM_KEYPAD_CHANGE = 101,
  KAVRO_PARAM_KEYPAD_INIT = 104,
  KAVRO_PARAM_KEYPAD_VERIFY = 111,
  KAVRO_PARAM_WRITE_UNLOCK_KEY = 121,
  KAVRO_PARAM_UNLOCK = 122,
  KAVRO_PARAM_F8_02 = 203,
  KAVRO_PARAM_F2_05 = 302,
  KAVRO_PARAM_303 = 303,
  KAVRO_PARAM_BIRTH_CERT = 401,
  KAVRO_PARAM_BIRTH_CERT_LENGTH = 402,
  KAVRO_PARAM_PUBKEY_SIGN = 403,
  KAVRO_PARAM_PUBKEY_SIGN_LENGTH = 404,
  KAVRO_PARAM_PIN_STATE = 100001,
  KAVRO_PARAM_MODEL_8436 = 100303,
};

// Bytes an item list (ids 13, 14, 17) writes at most, its total word included.
constexpr std::uint32_t KAVRO_PARAM_LIST_ROOM = 3040;
// Certificate list (31): 16 entries of 3 bytes, then the u32 count at 48.
constexpr std::uint32_t KAVRO_CERT_LIST_ENTRIES = 16;
constexpr std::uint32_t KAVRO_CERT_LIST_BYTES = 52;
// Certificate read (32): id, two carried bytes, u32 length, 4096 bytes.
constexpr std::uint32_t KAVRO_CERT_DATA_ROOM = 4096;
constexpr std::uint32_t KAVRO_CERT_RECORD_BYTES = 7 + KAVRO_CERT_DATA_ROOM;
// Birth certificate: the fixed parts around its four variable items.
constexpr std::uint32_t KAVRO_BIRTH_CERT_FIXED = 58;
// File A316, the birth data, as the birth certificate reads it.
constexpr std::uint32_t KAVRO_BIRTH_DATA_FILE = 0xA316;
constexpr std::uint32_t KAVRO_BIRTH_DATA_BYTES = 1560;
constexpr std::uint32_t KAVRO_BIRTH_DATA_HEAD = 29;
// The bank's additional data of a public-key signature value.
constexpr std::uint32_t KAVRO_ADDITIONAL_DATA_BYTES = 25;

#pragma pack(push, 1)

// The bank's record of a public-key signature value (ids 403 and 404).
struct st_AdditionalData {
  std::uint32_t dwType;            // 0: low byte the type byte of the additional data
  std::uint32_t dwKey28Length;     // 4: length of key 28's first public part
  std::uint32_t dwKeyLength;       // 8: 64 (SM2 X and Y), 128 or 256 (RSA modulus)
  std::uint8_t abKey[256];         // 12
  std::uint32_t dwExponentLength;  // 268: 0 for SM2
  std::uint8_t abExponent[16];     // 272
  std::uint32_t dwTagLength;       // 288: 4
  std::uint8_t abTag[4];           // 292
  std::uint8_t reserved[124];      // 296
  std::uint32_t dwOutLength;       // 420: 404 the expected length, 403 the actual one
  std::uint8_t abOut[512];         // 424: BE16 key length, then the key's answer
};

#pragma pack(pop)

static_assert(sizeof(st_AdditionalData) == 936, "st_AdditionalData is 936 bytes");
static_assert(offsetof(st_AdditionalData, dwKey28Length) == 4, "key 28 length at 4");
static_assert(offsetof(st_AdditionalData, dwKeyLength) == 8, "key length at 8");
static_assert(offsetof(st_AdditionalData, abKey) == 12, "key at 12");
static_assert(offsetof(st_AdditionalData, dwExponentLength) == 268, "exponent length at 268");
static_assert(offsetof(st_AdditionalData, abExponent) == 272, "exponent at 272");
static_assert(offsetof(st_AdditionalData, dwTagLength) == 288, "tag length at 288");
static_assert(offsetof(st_AdditionalData, abTag) == 292, "tag at 292");
static_assert(offsetof(st_AdditionalData, dwOutLength) == 420, "output length at 420");
static_assert(offsetof(st_AdditionalData, abOut) == 424, "output at 424");

// The low n bytes of value, big-endian, to out.
void INT2BYTE(std::uint32_t value, std::uint32_t n, unsigned char* out);
// The big-endian value of n bytes at in; 0 when fewer than n bytes are available.
std::uint32_t BYTE2INT(std::uint32_t n, const unsigned char* in, std::uint32_t available);
// The birth certificate's length: the four variable lengths and its 58 fixed bytes.
std::uint32_t GetBirthCertLength(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d);
// The birth certificate: records of a 2-byte tag (00 01 .. 00 07), a 2-byte big-endian length
// and the value: the serial's first 2 bytes, item2 (2), item3 (14), the serial's first 12
// bytes, the two components of key 28, item7; then the trailing item bare. Nothing is written
// when the serial is shorter than 2 bytes, a component or item7 longer than 65,535 bytes, or
// *outLength (the room on entry) too small; *outLength becomes the length. True when written.
bool FormatBirthCert(const unsigned char* serial, std::uint32_t serialLength,
                     const unsigned char* item2, std::uint32_t item2Length,
                     const unsigned char* item3, std::uint32_t item3Length,
                     const unsigned char* first, std::uint32_t firstLength,
                     const unsigned char* second, std::uint32_t secondLength,
                     const unsigned char* item7, std::uint32_t item7Length,
                     const unsigned char* trailing, std::uint32_t trailingLength,
                     unsigned char* out, std::uint32_t* outLength);
// The length of a public-key signature value: 66 when key 28's first part is 65 bytes or longer
// than the given key length + 33, else the key length + 58; at least an RSA key 28's modulus
// length + 2, the length of the value it gives.
std::uint32_t GetExportKeyInfoLength(std::uint32_t key28Length, std::uint32_t keyLength);
// Parses one group of the bank's public-key data into record (zeroed by the caller): a 16-bit
// big-endian key length of 32 (SM2: X, then a 2-byte length and Y; 68 bytes at least; key
// length 64), 128 or 256 (RSA: the modulus, a 2-byte exponent length of at most 16 and the
// exponent, exactly length + exponent length + 4 bytes); the tag's 4 bytes. 1, or 0 when the
// data does not parse (the record may then be partly filled).
int ParseRNBAdditionalInfo(const unsigned char* tag, const unsigned char* data,
                           std::uint32_t length, st_AdditionalData* record);
// The 25-byte additional data: the key length (2 bytes big-endian), the 2-byte item, the 16-byte
// serial with every blank turned into 00, the type byte and the 4-byte tag. False (nothing
// written) for other lengths or too little room (*outLength on entry).
bool FormatAddtionalData(std::uint32_t keyLength, const unsigned char* item,
                         std::uint32_t itemLength, const unsigned char* serial,
                         std::uint32_t serialLength, unsigned char type, const unsigned char* tag,
                         std::uint32_t tagLength, unsigned char* out, std::uint32_t* outLength);
// out = the key length (2 bytes big-endian) and the answer; *outLength (the room on entry)
// becomes answer length + 2. False, nothing written, when it does not fit.
bool FormatEncryptedPubKey(std::uint32_t keyLength, const unsigned char* answer,
                           std::uint32_t answerLength, unsigned char* out,
                           std::uint32_t* outLength);

#endif
