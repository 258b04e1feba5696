// The enrolment frame: key and serial checks, PIN entry and login, the code tables, the
// token-object builders and the small helpers of the enrolment operations.
#include <uuid/uuid.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "CertNames.h"
#include "GMUsbKeyCommon.h"
#include "KavroOssl.h"
#include "KavroPinpad.h"
#include "KavroToken.h"
#include "KeyListing.h"
#include "KeyOfCall.h"
#include "P11Token.h"
#include "TokenStruct.h"

namespace {

// Flags the serial checks pass to the device-record read (not looked at by the token API).
constexpr std::uint32_t kSerialCheckFlags = 0xE0000;
// The serial field's length. Comparisons never read past these bytes.
constexpr std::size_t kSerialField = 16;
// The user type given to KavroT_Login and to the PIN pad.
constexpr std::uint32_t kUserPin = 2;
// Device parameter of the key's language byte.
constexpr std::uint32_t kLanguageParam = 23;
// The PIN pad's verify-PIN request.
constexpr std::uint32_t kVerifyPinRequest = 0x100001;
constexpr std::uint32_t kPadOptionPin = 0x2;
// Token parameter of the key's model flag.
constexpr std::uint32_t kModelFlagParam = 100303;

// The trimmed serial of a device record: the 16 bytes at 248 without trailing blanks.
std::string TrimmedSerial(const _S_DEV_CONFIG& record) {
  // The field need not be terminated, so strnlen bounds it. For example, "23A0001" followed by
  // blanks gives "23A0001".
  const char* field = reinterpret_cast<const char*>(record.token.tokenInfo.serialNumber);
  std::size_t n = strnlen(field, kSerialField);
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(field, n);
}

// flags go unchanged to ReadDeviceRecord. The result is true only on KAVROT_OK.
bool ReadRecord(std::uint32_t slot, std::uint32_t flags, _S_DEV_CONFIG& record) {
  return BankApi::ReadDeviceRecord(slot, flags, record) == KAVROT_OK;
}

}  // namespace

// The certificate buffer is allocated zeroed and owned by this object until the destructor's
// delete[]. The Init result is not checked.
CGMUsbKeyCommonEx::CGMUsbKeyCommonEx()
    : m_containerNames(),
      m_pCertBuf(new unsigned char[kEnrolCertBufSize]()),
      m_certBufLen(kEnrolCertBufSize),
      m_ulLastError(0),
      m_enrolRecord(),
      m_encodeType(0),
      m_langId(0),
      m_devConfig(),
      m_lastKeyPairIds(),
      m_pubKey(),
      m_pubKeyLen(kEnrolPubKeySize) {
  (void)m_p11.Init(KavroPaths::kP11Library);
}

CGMUsbKeyCommonEx::~CGMUsbKeyCommonEx() { delete[] m_pCertBuf; }

// With out null, *length gets the number of keys times kSerialRoom, as the room to allocate.
// Otherwise writes the first listed key whose trimmed serial equals mediaID, or any key when
// mediaID is null. It also sets *slot and *arrival.
int CGMUsbKeyCommonEx::GetMediaID(const char* mediaID, char* out, int* length,
                                  unsigned int* slot, std::uint64_t* arrival) {
  std::vector<std::uint32_t> slots;
  if (BankApi::ListSlots(slots) != KAVROT_OK || slots.empty()) return RNB_ENROL_NO_KEY;
  if (out == nullptr) {
    if (length != nullptr) *length = static_cast<int>(slots.size()) * BankApi::kSerialRoom;
    return 0;
  }
  // A missing or negative length counts as room 0, so any non-empty serial then returns
  // RNB_ENROL_TOO_SMALL.
  const int room = length == nullptr || *length < 0 ? 0 : *length;
  _S_DEV_CONFIG record;
  for (std::uint32_t id : slots) {
    // The key whose serial is read is the one whose arrival is taken (a key plugged in between
    // the two fails the read); a key pulled out since the list (another plugged into its slot
    // meanwhile) is passed over.
    std::uint64_t keyArrival = 0;
    const BankApi::ListedKey key =
        BankApi::ReadListedKey(id, kSerialCheckFlags, record, &keyArrival);
    if (key == BankApi::ListedKey::kLeft) continue;
    if (key == BankApi::ListedKey::kFailed) return RNB_ENROL_KEY_FAILED;
    const std::string serial = TrimmedSerial(record);
    if (mediaID != nullptr && serial != mediaID) continue;
    // The serial is written only where it fits the caller's room.
    if (static_cast<int>(serial.size()) > room) return RNB_ENROL_TOO_SMALL;
    // The rest of the room is zeroed, so with room 16 a 7-character serial is followed by 9 zero
    // bytes. A serial that fills the room has no terminator.
    std::memset(out, 0, static_cast<std::size_t>(room));
    std::memcpy(out, serial.data(), serial.size());
    *length = static_cast<int>(serial.size());
    if (slot != nullptr) *slot = id;
    if (arrival != nullptr) *arrival = keyArrival;
    return 0;
  }
  return RNB_ENROL_NO_SUCH_SERIAL;
}

// Requires exactly one key. It reads its token info into record, or into scratch when record is
// null, and stores the key's language byte in m_langId for the PIN pad.
int CGMUsbKeyCommonEx::CheckDevice(unsigned int* slot, _S_DEV_CONFIG* record) {
  m_ulLastError = 0;
  std::uint64_t list[16] = {};
  std::uint64_t count = 10;
  // count comes back as the number of keys listed. Zero keys and several keys fail differently.
  if (P11_TOKEN_GetSlotList(1, list, &count) != 0 || count == 0) return RNB_ENROL_KEY_GONE;
  if (count > 1) return RNB_ENROL_NOT_ONE_KEY;
  const auto id = static_cast<unsigned int>(list[0]);
  if (slot != nullptr) *slot = id;
  _S_DEV_CONFIG scratch;
  _S_DEV_CONFIG* target = record != nullptr ? record : &scratch;
  std::memset(target, 0, sizeof(*target));
  // The record is zeroed and given its size before GetTokenInfo fills it.
  target->dwSize = KAVRO_DEV_CONFIG_SIZE;
  if (P11_TOKEN_GetTokenInfo(id, nullptr, target) != 0) return RNB_ENROL_READ_DATA;
  unsigned char language = 0;
  if (P11_TOKEN_ManTokenParam(id, kLanguageParam, &language) != 0) return RNB_ENROL_READ_DATA;
  m_langId = language;
  return 0;
}

// The arguments are ignored. The result is 1 when at least one key is listed, else 0, not an error
// code.
int CGMUsbKeyCommonEx::CheckDeviceEx(char*, int) {
  m_ulLastError = 0;
  std::vector<std::uint32_t> slots;
  return BankApi::ListSlots(slots) == KAVROT_OK && !slots.empty() ? 1 : 0;
}

// With exactly one key listed, returns its slot if its shell number begins with serial, so ""
// matches any key. Otherwise returns -1, or RNB_ENROL_READ_DATA when the record cannot be read.
// Callers tell the two apart by comparing against RNB_ENROL_READ_DATA.
int CGMUsbKeyCommonEx::GetSlotIDFromSn(const char* serial) {
  std::vector<std::uint32_t> slots;
  if (BankApi::ListSlots(slots) != KAVROT_OK || slots.empty()) {
    m_ulLastError = RNB_ENROL_KEY_GONE;
    return -1;
  }
  if (slots.size() > 1) {
    m_ulLastError = RNB_ENROL_NOT_ONE_KEY;
    return -1;
  }
  _S_DEV_CONFIG record;
  if (!ReadRecord(slots[0], 0, record)) {
    m_ulLastError = RNB_ENROL_READ_DATA;
    return RNB_ENROL_READ_DATA;
  }
  const char* shell = reinterpret_cast<const char*>(record.devInfo.szShellNumber);
  const std::size_t n = serial == nullptr ? 0 : std::strlen(serial);
  // A serial longer than the shell field can never match. For example, shell "SH12345" matches
  // "SH12".
  if (n > sizeof(record.devInfo.szShellNumber) ||
      (n > 0 && std::strncmp(shell, serial, n) != 0)) {
    return -1;
  }
  return static_cast<int>(slots[0]);
}

// missing is the code reported when no key matches. checkedSlot, when given, holds the key to the
// slot an earlier check found. On success, slot, record and *modelFlag are filled and 0 is
// returned.
int CGMUsbKeyCommonEx::X_OpenEnrolKey(const char* serial, int missing, unsigned int* slot,
                                      _S_DEV_CONFIG& record, std::uint32_t* modelFlag,
                                      const unsigned int* checkedSlot) {
  (void)CheckDeviceEx(nullptr, 0);
  int found = GetSlotIDFromSn(serial);
  // The only key must be the one the serial check found, not one plugged in since.
  if (found >= 0 && checkedSlot != nullptr && static_cast<unsigned int>(found) != *checkedSlot)
    found = -1;
  if (found < 0) {
    m_ulLastError = found == RNB_ENROL_READ_DATA ? RNB_ENROL_READ_DATA : missing;
    return m_ulLastError;
  }
  *slot = static_cast<unsigned int>(found);
  if (!ReadRecord(*slot, 0, record)) {
    m_ulLastError = RNB_ENROL_READ_DATA;
    return m_ulLastError;
  }
  // A model flag that cannot be read answers its own failure (a key pulled out: the lost key),
  // never a model taken for the key's: a key of the other model would then be refused what it can
  // do (-106), or asked what it cannot.
  const std::uint32_t model = KavroT_ManTokenParam(*slot, kModelFlagParam, modelFlag);
  if (model != KAVROT_OK) {
    m_ulLastError = X_ToKenErrToVKMQ(model);
    return m_ulLastError;
  }
  m_ulLastError = 0;
  return 0;
}

int CGMUsbKeyCommonEx::FindSlotID(const char* serial, unsigned int* slot) {
  std::vector<std::uint32_t> slots;
  if (BankApi::ListSlots(slots) != KAVROT_OK || slots.empty()) return RNB_ENROL_NO_KEY;
  if (serial == nullptr || *serial == '\0') {
    *slot = slots[0];
    return 0;
  }
  const std::size_t n = std::strlen(serial);
  // A key whose trimmed serial is exactly the text is the key the exports' serial check found;
  // it wins over an earlier key whose longer serial merely begins with the text ("23A0001"
  // against "23A00011").
  bool prefixFound = false;
  std::uint32_t prefixSlot = 0;
  _S_DEV_CONFIG record;
  for (std::uint32_t id : slots) {
    const BankApi::ListedKey key = BankApi::ReadListedKey(id, kSerialCheckFlags, record);
    if (key == BankApi::ListedKey::kLeft) continue;
    if (key == BankApi::ListedKey::kFailed) return RNB_ENROL_KEY_FAILED;
    if (TrimmedSerial(record) == serial) {
      *slot = id;
      return 0;
    }
    const char* field = reinterpret_cast<const char*>(record.token.tokenInfo.serialNumber);
    if (!prefixFound && n <= kSerialField && std::strncmp(field, serial, n) == 0) {
      prefixFound = true;
      prefixSlot = id;
    }
  }
  if (!prefixFound) return RNB_ENROL_KEY_FAILED;
  *slot = prefixSlot;
  return 0;
}

int CGMUsbKeyCommonEx::SlotToActOn(const char* serial, const unsigned int* checkedSlot,
                                   unsigned int* slot) {
  // After the exports' exact check its key, never FindSlotID's first key of a prefix (an empty
  // serial, a blank-serial key's, would take the first key listed).
  if (checkedSlot == nullptr) return FindSlotID(serial, slot);
  *slot = *checkedSlot;
  return 0;
}

// The first parameter is ignored. Both PIN length bounds are set to 8, tries left come from record
// (0 without one), and DialogKeyLogin is passed as the pad's callback. The pad's code is
// converted, but m_ulLastError is restored so that PIN entry leaves the caller's last error as it
// was.
int CGMUsbKeyCommonEx::X_InputPasswd(unsigned int, unsigned int slot,
                                     const _S_DEV_CONFIG* record) {
  // The PIN is checked on the key the calling export works on (or the one in the slot now).
  const BankApi::CDialogKey key(slot);
  CKavroPinpad pinpad(KavroPaths::kPinpadLibrary);
  tagPADPARAM* param = pinpad.GetParam();
  param->nSlotID = slot;
  param->nUserType = kUserPin;
  param->bPinLenBound1 = 8;
  param->bPinLenBound2 = 8;
  param->nOptions |= kPadOptionPin;
  param->nRequestType = kVerifyPinRequest;
  param->bTriesLeft = record != nullptr ? record->userPin.bTriesLeft : 0;
  pinpad.SetLangID(m_langId, 0);
  const std::uint32_t rc =
      pinpad.Indicator(nullptr, reinterpret_cast<void*>(&BankApi::DialogKeyLogin), 2, nullptr);
  const int saved = m_ulLastError;
  const int result = X_ErrorConvertEX(rc);
  m_ulLastError = saved;
  return result;
}

// Tries KavroT_Login without a PIN first. Only if that fails does it fall back to KavroT_LoginEx,
// whose code is converted and stored.
int CGMUsbKeyCommonEx::X_Login(unsigned int slot) {
  m_ulLastError = 0;
  m_ulLastError = static_cast<int>(KavroT_Login(slot, kUserPin, nullptr, 0));
  if (m_ulLastError == 0) return 0;
  m_ulLastError = X_ErrorConvertEX(KavroT_LoginEx(slot));
  return m_ulLastError;
}

// Converts a token code and also stores it in m_ulLastError. Codes 0xE0110011 to 0xE011001E
// subtract their low nibble, so 0xE0110013 gives RNB_ENROL_WRONG_PIN_BASE - 3.
int CGMUsbKeyCommonEx::X_ErrorConvertEX(unsigned int code) {
  int result;
  if (code == 0) {
    result = 0;
  } else if (code == 0x8010002Eu) {
    result = RNB_ENROL_KEY_GONE;
  } else if (code == 0xFFFFFF9Cu) {
    result = RNB_ENROL_CANCELLED;
  } else if (code == 0xE011000Fu) {
    result = RNB_ENROL_TIMEOUT;
  } else if (code == 0xE0110010u) {
    result = RNB_ENROL_PIN_LOCKED;
  } else if (code >= 0xE0110011u && code <= 0xE011001Eu) {
    result = RNB_ENROL_WRONG_PIN_BASE - static_cast<int>(code & 0xFu);
  } else {
    result = RNB_ENROL_OTHER;
  }
  m_ulLastError = result;
  return result;
}

// Leaves m_ulLastError untouched. Its wrong-PIN range ends at 0xE0110015, so 0xE0110016 to
// 0xE011001E map to RNB_ENROL_OTHER here.
int CGMUsbKeyCommonEx::X_ToKenErrToVKMQ(unsigned int code) {
  switch (code) {
    case 0x8010002Eu: return RNB_ENROL_KEY_GONE;
    case 0xE0110001u: return RNB_ENROL_BAD_PARAMETER;
    case 0xE0110002u: return RNB_ENROL_READ_DATA;
    case 0xE011000Fu: return RNB_ENROL_TIMEOUT;
    case 0xE0110010u: return RNB_ENROL_PIN_LOCKED;
    case 0xFFFFFF9Cu: return RNB_ENROL_CANCELLED;
    default: break;
  }
  if (code >= 0xE0110011u && code <= 0xE0110015u) {
    return RNB_ENROL_WRONG_PIN_BASE - static_cast<int>(code & 0xFu);
  }
  return RNB_ENROL_OTHER;
}

// Every unlisted value maps to RNB_ENROL_OTHER, 0 included. Callers in this code convert only
// nonzero codes.
int CGMUsbKeyCommonEx::X_ErrorConvert(unsigned int value) {
  switch (value) {
    case 0x20: return RNB_ENROL_BAD_PARAMETER;
    case 0x32: return RNB_ENROL_KEY_GONE;
    case 0x50: return RNB_ENROL_CANCELLED;
    case 0xA4: return RNB_ENROL_PIN_LOCKED;
    default: return RNB_ENROL_OTHER;
  }
}

// Each builder call uses a fresh Kavro::CTokenStruct, so nothing carries over between builds. The
// returned code is the builder's.
unsigned int CGMUsbKeyCommonEx::X_BuildContainerObject(unsigned char* name, unsigned int nameLen,
                                                       unsigned char** out) {
  Kavro::CTokenStruct builder;
  return builder.BuildContainerObject(name, nameLen, out);
}

unsigned int CGMUsbKeyCommonEx::X_BuildPublicKeyObject(
    unsigned char* name, unsigned int nameLen, unsigned char keyPairId, unsigned char keySpec,
    unsigned char keyPairType, unsigned char* key, unsigned int keyLen, unsigned int algorithm,
    unsigned char** out) {
  Kavro::CTokenStruct builder;
  return builder.BuildPublicKeyObject(name, nameLen, keyPairId, keySpec, keyPairType, key, keyLen,
                                      algorithm, out);
}

unsigned int CGMUsbKeyCommonEx::X_BuildPrivateKeyObject(
    unsigned char* name, unsigned int nameLen, unsigned char keyPairId, unsigned char keySpec,
    unsigned char keyPairType, unsigned int algorithm, unsigned char** out) {
  Kavro::CTokenStruct builder;
  return builder.BuildPrivateKeyObject(name, nameLen, keyPairId, keySpec, keyPairType, algorithm,
                                       out);
}

unsigned int CGMUsbKeyCommonEx::X_BuildCertObject(unsigned char* name, unsigned int nameLen,
                                                  unsigned char keyPairId, unsigned char keySpec,
                                                  unsigned char keyPairType, unsigned char* cert,
                                                  unsigned int certLen, unsigned char** out) {
  Kavro::CTokenStruct builder;
  return builder.BuildCertObject(name, nameLen, keyPairId, keySpec, keyPairType, cert, certLen,
                                 out);
}

// Returns a static buffer that the next call overwrites. The name is the first 8 bytes of a new
// UUID read little-endian as 32, 16 and 16 bits. For example, bytes 01 02 03 04 05 06 07 08 give
// "{04030201-0605-0807}".
char* CGMUsbKeyCommonEx::GetContainerName() {
  static char name[4096];
  uuid_t id;
  uuid_generate(id);
  const unsigned int a = static_cast<unsigned int>(id[0]) | (static_cast<unsigned int>(id[1]) << 8) |
                         (static_cast<unsigned int>(id[2]) << 16) |
                         (static_cast<unsigned int>(id[3]) << 24);
  const unsigned int b = static_cast<unsigned int>(id[4]) | (static_cast<unsigned int>(id[5]) << 8);
  const unsigned int c = static_cast<unsigned int>(id[6]) | (static_cast<unsigned int>(id[7]) << 8);
  std::snprintf(name, sizeof(name), "{%08X-%04X-%04x}", a, b, c);
  return name;
}

// Any flag not listed, 0x20000 included, maps to OSSL_HASH_SHA1.
int CGMUsbKeyCommonEx::X_GetOssl_HashType(unsigned int flag) {
  switch (flag) {
    case 0x10000: return OSSL_HASH_MD5;
    case 0x40000: return OSSL_HASH_SHA256;
    case 0x80000: return OSSL_HASH_SHA384;
    case 0x100000: return OSSL_HASH_SHA512;
    case 0x400000: return OSSL_HASH_SM3;
    default: return OSSL_HASH_SHA1;
  }
}

// name is matched case-insensitively, so "sha256" gives 0x40000 and length 32. An empty name picks
// by algorithm: 1 gives SHA1, 2 gives SM3. No match returns 0 and leaves *digestLength unchanged.
unsigned int CGMUsbKeyCommonEx::X_GetHashType(const KRW::CString& name, unsigned int algorithm,
                                              unsigned int* digestLength) {
  struct Entry {
    const char* name;
    unsigned int flag;
    unsigned int length;
  };
  static const Entry kHashes[] = {{"SM3", 0x400000, 32},    {"SHA1", 0x20000, 20},
                                  {"MD5", 0x10000, 16},     {"SHA256", 0x40000, 32},
                                  {"SHA384", 0x80000, 48},  {"SHA512", 0x100000, 64}};
  unsigned int flag = 0;
  unsigned int length = 0;
  if (name.GetLength() == 0) {
    if (algorithm == 1) {
      flag = 0x20000;
      length = 20;
    } else if (algorithm == 2) {
      flag = 0x400000;
      length = 32;
    }
  } else {
    for (const Entry& e : kHashes) {
      if (StrCmpNoCase(name, e.name) == 0) {
        flag = e.flag;
        length = e.length;
        break;
      }
    }
  }
  if (flag != 0 && digestLength != nullptr) *digestLength = length;
  return flag;
}

// A 64-byte key becomes 0x04 plus the key, 65 bytes. A 128-byte key gets a 7-byte head and a
// 5-byte tail, 140 bytes in all. A 256-byte key gets a 9-byte head and the tail, 270 bytes in all.
// Other lengths get the tail without a head.
void CGMUsbKeyCommonEx::X_ConstrctDerPubkey(const unsigned char* key, unsigned int length,
                                            unsigned char* out, unsigned int* outLength) {
  static const unsigned char kHead1024[] = {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};
  static const unsigned char kHead2048[] = {0x30, 0x82, 0x01, 0x0A, 0x02,
                                            0x82, 0x01, 0x01, 0x00};
  static const unsigned char kExponent[] = {0x02, 0x03, 0x01, 0x00, 0x01};
  unsigned int n = 0;
  if (length == 64) {
    out[n++] = 0x04;
    std::memcpy(out + n, key, length);
    n += length;
  } else {
    if (length == 128) {
      std::memcpy(out, kHead1024, sizeof(kHead1024));
      n = sizeof(kHead1024);
    } else if (length == 256) {
      std::memcpy(out, kHead2048, sizeof(kHead2048));
      n = sizeof(kHead2048);
    }
    std::memcpy(out + n, key, length);
    n += length;
    std::memcpy(out + n, kExponent, sizeof(kExponent));
    n += sizeof(kExponent);
  }
  if (outLength != nullptr) *outLength = n;
}

// Parses the certificate subject, using length 0 on failure, and fills a new heap entry that is
// handed to list. Returns m_ulLastError, reset to 0 on entry.
int CGMUsbKeyCommonEx::X_PackageListData(const char* containerName, unsigned char keyPairId,
                                         unsigned int algorithm, unsigned int keySpec,
                                         unsigned int keyPairType, const unsigned char* publicKey,
                                         unsigned int publicKeyLength, const unsigned char* cert,
                                         unsigned int certLength, CRegCertDataList& list) {
  m_ulLastError = 0;
  char subject[512] = {};
  unsigned int subjectLength = sizeof(subject);
  if (Ossl_ParseCertDN(cert, certLength, subject, &subjectLength) != 0) subjectLength = 0;
  auto* entry = new _ST_REG_CERTDATA();
  BankApi::GetListData(containerName, subject, subjectLength, keyPairId,
                       static_cast<unsigned char>(algorithm), static_cast<unsigned char>(keySpec),
                       static_cast<unsigned char>(keyPairType), cert, certLength, publicKey,
                       publicKeyLength, entry, nullptr);
  list.AddTail(entry);
  return m_ulLastError;
}

// Appends an event with only its type and slot set. The append result is ignored.
void GlobalAppendEvent(unsigned int type, unsigned int slot) {
  _KAVRO_EVENT_INFO event;
  std::memset(&event, 0, sizeof(event));
  event.EventType = type;
  event.SlotID = slot;
  (void)P11_TOKEN_AppendEvent(&event);
}

// Codes -201 to -205 report the tries remaining as -200 - code, so -203 gives 3. Any other code
// not in the table gives "Other error.".
KRW::CString ErrorRevert(int code) {
  struct Entry {
    int code;
    const char* text;
  };
  static const Entry kTexts[] = {
      {-100, "The operation canceled."},
      {-101, "The system cannot find the file specified."},
      {-102, "There is not any UsbKey."},
      {-103, "There is not any UsbKey."},
      {-104, "It should exist only one UsbKey."},
      {-105, "An internal consistency timer has expired."},
      {-106, "The parameter is error."},
      {-221, "The UsbKey is locked."},
      {-300, "Other error."},
      {-302, "Read data error."},
      {-333, "The process isnot firefox."},
      {-351, "The error occurred when exporting public key."},
      {-352, "The error occurred when writing objects."},
      {-353, "Do not write cert again."},
      {-359, "Did not get the random!"},
      {-403, "The error occurred when Generating keypair."},
      {-404, "The error occurred when creating pkcs10."},
      {-405, "The certificate does not exist."},
      {-407, "The error occurred when parsing the PKCS#7 pacage."},
      {-408, "The error occurred when writing certificate to usbkey."},
      {-409, "The error occurred when construting PKCS#7 package."},
      {-410, "The error occurred when verify PKCS#7 package."},
      {-411, "Funtion is not supported."},
      {-412, "The error occurred when import pairkey to usbkey."},
      {-413, "The error occurred when import pairkey(key attr err) to usbkey."},
  };
  KRW::CString text;
  if (code <= -201 && code >= -205) {
    text.Format("The Pin verifed error,remain time %d.", -200 - code);
    return text;
  }
  for (const Entry& e : kTexts) {
    if (e.code == code) return KRW::CString(e.text);
  }
  return KRW::CString("Other error.");
}

// Compares after toupper and returns the difference of the first unequal pair. When one string is
// a prefix of the other, the longer orders after: "SHA" against "SHA1" gives -1, and "sha1"
// against "SHA1" gives 0. A null other counts as "".
int StrCmpNoCase(const KRW::CString& text, const char* other) {
  const char* a = text.GetString();
  const char* b = other == nullptr ? "" : other;
  const std::size_t la = std::strlen(a);
  const std::size_t lb = std::strlen(b);
  const std::size_t n = la < lb ? la : lb;
  for (std::size_t i = 0; i < n; ++i) {
    const int ca = std::toupper(static_cast<unsigned char>(a[i]));
    const int cb = std::toupper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
  }
  if (la == lb) return 0;
  return la > lb ? 1 : -1;
}

void stringReplace(KRW::CString& text, const char* from, const char* to) {
  (void)text.Replace(from, to);
}

// Inserts '\n' after every 64 characters. The result is always the room needed, length + length/64
// + 1, whatever size is. A size of 0 or less only queries, and a smaller room truncates but is
// still terminated.
int AddEnter(const char* source, char* out, int size) {
  const std::size_t length = std::strlen(source);
  const std::size_t needed = length + length / 64 + 1;
  if (size <= 0) return static_cast<int>(needed);
  const std::size_t room = static_cast<std::size_t>(size);
  std::size_t w = 0;
  for (std::size_t i = 0; i < length && w + 1 < room; ++i) {
    out[w++] = source[i];
    // A break also follows the last full line, so 128 characters produce 130 plus a terminator,
    // matching needed 131.
    if ((i + 1) % 64 == 0 && w + 1 < room) out[w++] = '\n';
  }
  out[w] = '\0';
  return static_cast<int>(needed);
}

// Text whose character at index 64 is already a line break is returned unchanged. Otherwise the
// buffer, n + n/64 + 2 long, covers AddEnter's need.
std::string InLines(const std::string& text) {
  if (text.size() > 64 && (text[64] == '\n' || text[64] == '\r')) return text;
  std::vector<char> out(text.size() + text.size() / 64 + 2, '\0');
  (void)AddEnter(text.c_str(), out.data(), static_cast<int>(out.size()));
  return out.data();
}

// Drops exactly one character after each full 64-character line, without checking what it is. out
// needs the source length plus one.
void RemoveEnter(const char* source, char* out) {
  const std::size_t length = std::strlen(source);
  std::size_t w = 0;
  std::size_t i = 0;
  while (i < length) {
    const std::size_t line = length - i < 64 ? length - i : 64;
    std::memcpy(out + w, source + i, line);
    w += line;
    i += line;
    // For example, 64 characters, '\n', 64 characters and '\n' give 128 characters, since the
    // final separator is skipped as well.
    if (line == 64 && i < length) ++i;  // the separator after a full line
  }
  out[w] = '\0';
}
