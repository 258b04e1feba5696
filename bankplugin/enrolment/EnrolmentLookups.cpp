// Lookups of the enrolment side that stand on their own.
#include "EnrolmentLookups.h"

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CertNames.h"
#include "CommonToolToBank.h"
#include "GMUsbKeyCommon.h"
#include "KavroLog.h"
#include "KeySerial.h"
#include "KavroOssl.h"
#include "KavroToken.h"
#include "P11Token.h"
#include "devcmd/DeviceParam.h"
#include "unix/krwunix.file.h"

namespace EnrolmentLookups {
namespace {

// Heads of the area's slots and the key bodies behind them.
constexpr unsigned char kRsa1024Head[] = {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};
constexpr unsigned char kRsa2048Head[] = {0x30, 0x82, 0x01, 0x0A, 0x02, 0x82,
                                          0x01, 0x01, 0x00};
// A slot is a head, then a body of bodyLength bytes, and slotLength counts from the slot's start.
// For the 1024 kind the next slot begins 140 bytes in, which is 5 bytes beyond its 7-byte head and
// 128-byte body. For the 2048 kind it begins at 270, past 9 + 256. A point slot is exactly 1 + 64
// = 65 bytes.
struct SlotKind {
  const unsigned char* head;
  std::uint32_t headLength;
  std::uint32_t bodyLength;
  std::uint32_t slotLength;  // where the next slot begins
};
// KindAt tries these kinds in this order before it falls back to the point kind.
constexpr SlotKind kKinds[] = {
    {kRsa1024Head, sizeof(kRsa1024Head), 128, 140},
    {kRsa2048Head, sizeof(kRsa2048Head), 256, 270},
};
constexpr unsigned char kPointHead[] = {0x04};
constexpr SlotKind kPointKind = {kPointHead, 1, 64, 65};

// The kind of the slot at p, or null.
const SlotKind* KindAt(const unsigned char* p) {
  for (const SlotKind& kind : kKinds) {
    if (std::memcmp(p, kind.head, kind.headLength) == 0) return &kind;
  }
  // The point kind is chosen only when no listed head matches and the first byte is 0x04.
  return p[0] == 0x04 ? &kPointKind : nullptr;
}

// Room of the exported public-key blob.
constexpr std::uint32_t kExportRoom = 2304;
// Most bytes the blob's length word may claim.
constexpr std::uint32_t kMostKeyBytes = 256;

// The value of attribute in dn (up to the next "," or the end), or false.
bool Value(const std::string& dn, const char* attribute, std::string& value) {
  // find takes the first occurrence anywhere in dn, not only at a component start. For "CN=a,OU=b"
  // with "OU=", at is 5 and start is 8; there is no later comma, so value becomes "b".
  const std::size_t at = dn.find(attribute);
  if (at == std::string::npos) return false;
  const std::size_t start = at + std::strlen(attribute);
  const std::size_t end = dn.find(',', start);
  value = dn.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return true;
}

// The DER public key of a key body (the frame's X_ConstrctDerPubkey): an RSAPublicKey of a 128-
// or 256-byte modulus with exponent 65537, or 04 and a 64-byte SM2 key. Empty for other lengths.
std::vector<unsigned char> DerPublicKey(const unsigned char* key, std::uint32_t length) {
  if (length != 64 && length != 128 && length != 256) return {};
  // 512 bytes leaves room for the head, a 256-byte modulus and the exponent; on return, der
  // shrinks to the reported length.
  std::vector<unsigned char> der(512);  // head, key and exponent
  unsigned int derLength = 0;
  CGMUsbKeyCommonEx::X_ConstrctDerPubkey(key, length, der.data(), &derLength);
  // A zero length or one beyond the buffer is treated as a failed build.
  if (derLength == 0 || derLength > der.size()) return {};
  der.resize(derLength);
  return der;
}

}  // namespace

// Points body into area at the key body of slot 0 or slot 1 without copying, so *body is valid
// only while area lives.
int X_GetPubKey(const unsigned char* area, unsigned char index, const unsigned char** body,
                std::uint32_t* length) {
  // Only indexes 0 and 1 exist; anything else fails before area is read.
  if (area == nullptr || body == nullptr || length == nullptr || index > 1) return kFailed;
  const SlotKind* first = KindAt(area);
  // If slot 0's kind is unknown, index 0 still returns kOk, with body at area and length 0.
  if (index == 0) {
    *body = first != nullptr ? area + first->headLength : area;
    *length = first != nullptr ? first->bodyLength : 0;
    return kOk;
  }
  // When slot 0's kind is unknown, slot 1 is looked for at area itself rather than past a slot.
  const unsigned char* second = area + (first != nullptr ? first->slotLength : 0);
  // If slot 1's kind is unknown, *body and *length keep the caller's values even though kOk is
  // returned.
  if (const SlotKind* kind = KindAt(second)) {
    *body = second + kind->headLength;
    *length = kind->bodyLength;
  }
  return kOk;
}

// Splits dn into up to five outputs. Each non-null output gets a NUL-terminated copy of its value,
// and outputs whose attribute is absent are left untouched.
int X_ParseVKMQDN(const char* dn, char* cn, std::size_t cnRoom, char* ou, std::size_t ouRoom,
                  char* o, std::size_t oRoom, char* t, std::size_t tRoom, char* c,
                  std::size_t cRoom) {
  // A null dn succeeds and writes nothing.
  if (dn == nullptr) return kOk;
  const std::string text = dn;
  struct Output {
    char* out;
    std::size_t room;
    std::string value;
    bool found;
  };
  // The order is cn, ou, o, t, c; both loops below walk this same order.
  Output outputs[5] = {{cn, cnRoom, {}, false},
                       {ou, ouRoom, {}, false},
                       {o, oRoom, {}, false},
                       {t, tRoom, {}, false},
                       {c, cRoom, {}, false}};
  // Without "CN=", the whole dn goes to cn, and the other four stay not found.
  if (!Value(text, "CN=", outputs[0].value)) {
    outputs[0].value = text;
    outputs[0].found = true;
  } else {
    outputs[0].found = true;
    outputs[1].found = Value(text, "OU=", outputs[1].value);
    outputs[2].found = Value(text, "O=", outputs[2].value);
    // "T=" is tried first; "TITLE=" is used only when no "T=" occurs.
    outputs[3].found = Value(text, "T=", outputs[3].value) || Value(text, "TITLE=", outputs[3].value);
    outputs[4].found = Value(text, "C=", outputs[4].value);
  }
  // Every size is checked before anything is copied, so kTooSmall leaves all outputs unchanged.
  // The value must be shorter than room for the terminator: with room 5, "abcd" fits and "abcde"
  // fails.
  for (const Output& output : outputs) {
    if (output.out != nullptr && output.found && output.value.size() >= output.room) {
      return kTooSmall;
    }
  }
  for (const Output& output : outputs) {
    if (output.out != nullptr && output.found) {
      // Copies size + 1 bytes so the terminator comes along.
      std::memcpy(output.out, output.value.c_str(), output.value.size() + 1);
    }
  }
  return kOk;
}

// Appends one entry at out + position: two hex digits of code, the Base64 DER public key, then
// "||" and a NUL. It writes nothing when kind does not ask for this key.
int X_PackPubKey(const char* kind, unsigned char code, const unsigned char* key,
                 std::uint32_t keyLength, int hasCert, char* out, std::size_t room,
                 std::size_t position) {
  if (kind == nullptr) return kOk;
  // Kinds compare without case. "CertPubKey" writes only when hasCert is nonzero, and
  // "NoCertPubKey" only when it is zero. Any other kind returns kOk with nothing written.
  const bool write = strcasecmp(kind, "AllPubKey") == 0 ||
                     (strcasecmp(kind, "CertPubKey") == 0 && hasCert != 0) ||
                     (strcasecmp(kind, "NoCertPubKey") == 0 && hasCert == 0);
  if (!write) return kOk;
  // Null key or out fails only once a write has been chosen.
  if (key == nullptr || out == nullptr) return kFailed;
  const std::vector<unsigned char> der = DerPublicKey(key, keyLength);
  if (der.empty()) return kFailed;
  char* text = base64_encode(der.data(), static_cast<int>(der.size()));
  if (text == nullptr) return kFailed;
  // The encoded text is released with base64_free on every return path from here on.
  const std::unique_ptr<char, void (*)(void*)> owner(text, base64_free);
  const std::size_t textLength = std::strlen(text);
  // The entry needs textLength + 5 bytes: 2 digits, the text, 2 bars and the NUL. With room 100,
  // position 90 and a 4-character text, 10 - 9 leaves enough space.
  if (position > room || room - position < 2 + textLength + 2 + 1) return kTooSmall;
  static const char kDigits[] = "0123456789ABCDEF";
  // The high nibble comes first, so code 0x3A becomes "3A".
  out[position] = kDigits[code >> 4];
  out[position + 1] = kDigits[code & 0x0F];
  std::memcpy(out + position + 2, text, textLength);
  // Three bytes copy "||" and its terminator, leaving out NUL-terminated just after the entry.
  std::memcpy(out + position + 2 + textLength, "||", 3);
  return kOk;
}

// On success the caller owns *buffer, allocated with new[] and holding one extra NUL after the
// data. Nothing is written back on failure.
int ReadFileData(const char* path, unsigned char** buffer, std::uint32_t* length) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return kFailed;
  KRW::CFile file;
  unsigned long long size = 0;
  // The cap keeps size + 100 and the 32-bit *length from overflowing.
  if (file.OpenRead(path) != 0 || file.GetSize(size) != 0 || size > UINT32_MAX - 100) {
    return kFailed;
  }
  // Only data[read] is set below; the other 99 spare bytes stay uninitialised.
  std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[size + 100]);
  if (!data) return kFailed;
  std::FILE* stream = file.GetStream();
  // Reading starts from the file's beginning whatever GetSize left the stream position at.
  std::rewind(stream);
  std::size_t read = 0;
  while (read < size) {
    // Reads at most 1024 bytes a call. A 2500-byte file takes pieces of 1024, 1024 and 452.
    const std::size_t piece = size - read < 1024 ? static_cast<std::size_t>(size - read) : 1024;
    const std::size_t got = std::fread(data.get() + read, 1, piece, stream);
    // A zero-byte read ends the loop early, and the size check after it turns that into failure.
    if (got == 0) break;
    read += got;
  }
  if (read != size) return kFailed;
  data[read] = 0;
  *buffer = data.release();
  *length = static_cast<std::uint32_t>(read);
  return kOk;
}

// Any exception from the helper becomes kFileFailed rather than leaving this function.
int ReadFileData(const char* path, KRW::CBufferT<unsigned char>& data) {
  if (path == nullptr) return kFileFailed;
  try {
    return KRW::FileHelperT<char>::GetAllData(path, data) ? kOk : kFileFailed;
  } catch (...) {
    return kFileFailed;
  }
}

int GetFileSize(const char* path, std::uint64_t* size) {
  if (path == nullptr || size == nullptr) return kFailed;
  KRW::CFile file;
  unsigned long long bytes = 0;
  if (file.OpenRead(path) != 0 || file.GetSize(bytes) != 0) return kFailed;
  *size = bytes;
  return kOk;
}

// spec 0 asks the token for its ID items, and spec 1 for their values. Other specs return kOk
// without touching the token or out.
int X_GetPublicKeyC_3DES(std::uint32_t slot, std::uint32_t spec, KRW::CString& out) {
  if (spec != 0 && spec != 1) return kOk;
  std::vector<unsigned char> listing(KAVRO_PARAM_LIST_ROOM, 0);
  if (P11_TOKEN_ManTokenParam(slot, spec == 0 ? KAVRO_PARAM_ID_ITEMS : KAVRO_PARAM_ID_VALUES,
                              listing.data()) != 0) {
    return kListingFailed;
  }
  return AppendIdItems(listing.data(), spec, out);
}

// listing starts with a 4-byte total, then items each made of a 4-byte length and that many bytes.
// Both words are read in host byte order. Items are joined with "||" and appended to out.
int AppendIdItems(const unsigned char* listing, std::uint32_t spec, KRW::CString& out) {
  if (listing == nullptr) return kListingFailed;
  if (spec != 0 && spec != 1) return kOk;
  // memcpy reads words at any offset without alignment needs.
  const auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, listing + at, sizeof(value));
    return value;
  };
  const std::uint32_t total = word(0);
  if (total == 0) return kOk;
  // Bounding total keeps every read inside the KAVRO_PARAM_LIST_ROOM listing, since items begin
  // after the 4-byte total.
  if (total > KAVRO_PARAM_LIST_ROOM - 4) return kListingFailed;
  try {
    std::string text;
    for (std::uint32_t consumed = 0; consumed < total;) {
      if (total - consumed < 4) return kListingFailed;
      const std::uint32_t itemLength = word(4 + consumed);
      consumed += 4;
      // An item longer than the bytes left in total fails the whole listing.
      if (itemLength > total - consumed) return kListingFailed;
      const unsigned char* item = listing + 4 + consumed;
      // Values (spec 1) go out as Base64, while ID items keep their bytes with every zero byte
      // dropped.
      if (spec == 1) {
        char* encoded = base64_encode(item, static_cast<int>(itemLength));
        if (encoded == nullptr) return kListingFailed;
        text += encoded;
        base64_free(encoded);
      } else {
        for (std::uint32_t i = 0; i < itemLength; ++i) {
          if (item[i] != 0) text += static_cast<char>(item[i]);
        }
      }
      // Example: total 10 with an item "ab" (4 + 2) and an empty item (4 + 0) builds "ab||||", and
      // the erase trims it to "ab||".
      text += "||";
      consumed += itemLength;
    }
    // total > 0 makes the loop run and add "||" at least once, so the erase always has two
    // characters to remove.
    text.erase(text.size() - 2);
    // out changes only here, so a failure part way through leaves it as it was.
    out += text.c_str();
    return kOk;
  } catch (...) {
    return kListingFailed;
  }
}

// Exports the key pair's public blob and returns kOk when its key bytes equal the body of slot 0
// or slot 1 in area.
int X_WriteP7_CheckPubKey(std::uint32_t slot, std::uint32_t keyPairId,
                          const unsigned char* area) {
  if (area == nullptr) return kFailed;
  std::vector<unsigned char> blob(kExportRoom, 0);
  std::uint32_t blobLength = kExportRoom;
  if (KavroT_ExportPairKey(slot, keyPairId, KAVROT_KEYPAIR_PUBLIC_BLOB, blob.data(),
                           &blobLength) != 0 ||
      blobLength < 8 || blobLength > kExportRoom) {
    return kFailed;
  }
  std::uint32_t keyLength = 0;
  std::memcpy(&keyLength, blob.data() + 4, sizeof(keyLength));
  // The key is taken from a third of the way into the blob, so a 276-byte blob puts it at offset
  // 92.
  const std::uint32_t start = blobLength / 3;
  // The claimed length must fit in the blob from start and not exceed 256 bytes. A length of 0
  // makes the first compare match.
  if (keyLength > kMostKeyBytes || keyLength > blobLength - start) return kFailed;
  const unsigned char* key = blob.data() + start;
  const SlotKind* first = KindAt(area);
  // Slot 1's body (from the area's start when its kind is unknown or a point).
  const unsigned char* firstBody = first != nullptr && first != &kPointKind
                                       ? area + first->headLength
                                       : area;
  // For a point slot the compare starts at its 0x04 byte rather than after it.
  if (std::memcmp(firstBody, key, keyLength) == 0) return kOk;
  const unsigned char* second = area + (first != nullptr ? first->slotLength : 0);
  // A zero first byte marks slot 1 as empty, so there is nothing more to match.
  if (second[0] == 0) return kFailed;
  const SlotKind* kind = KindAt(second);
  const unsigned char* secondBody =
      kind != nullptr && kind != &kPointKind ? second + kind->headLength : second;
  return std::memcmp(secondBody, key, keyLength) == 0 ? kOk : kFailed;
}

}  // namespace EnrolmentLookups

// ---- CGMUsbKeyCommonEx's members of the same names ---------------------------------------------

namespace {

// The subject of a DER certificate in the form the enrolment matchers read: the components in
// stored order as "CN=", "C=", "L=", "S=", "O=", "OU=", "T=" and the UTF-8 value, joined by ", "
// (other attributes left out). Empty when the certificate does not parse.
std::string MatcherSubjectText(const unsigned char* der, unsigned int length) {
  // d2i_X509 advances the pointer it is given, so a copy is passed to keep der unchanged.
  const unsigned char* p = der;
  std::unique_ptr<X509, void (*)(X509*)> cert(d2i_X509(nullptr, &p, static_cast<long>(length)),
                                              X509_free);
  if (!cert) return {};
  static const struct {
    int nid;
    const char* tag;
  } kTags[] = {{NID_commonName, "CN="},         {NID_countryName, "C="},
               {NID_localityName, "L="},        {NID_stateOrProvinceName, "S="},
               {NID_organizationName, "O="},    {NID_organizationalUnitName, "OU="},
               {NID_title, "T="}};
  const X509_NAME* name = X509_get_subject_name(cert.get());
  std::string text;
  // Entries are visited in the subject's stored order, so the text keeps that order.
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    const char* tag = nullptr;
    for (const auto& known : kTags) {
      if (known.nid == nid) tag = known.tag;
    }
    unsigned char* utf8 = nullptr;
    // Entries with no known tag are still converted and then skipped; a failed conversion (n < 0)
    // adds nothing.
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (tag != nullptr && n >= 0) {
      if (!text.empty()) text += ", ";
      text += tag;
      text.append(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    }
    // Frees the converted value for every entry, including skipped ones.
    OPENSSL_free(utf8);
  }
  return text;
}

}  // namespace

// These members hand their arguments unchanged to CommonToolToBank and return its result.
unsigned int CGMUsbKeyCommonEx::GetSelfDefPubKeyInfo(const char* requests, unsigned int len,
                                                     unsigned char* out, int* outLen,
                                                     unsigned int capacity) {
  return CommonToolToBank::GetSelfDefPubKeyInfo(requests, len, out, outLen, capacity);
}

int CGMUsbKeyCommonEx::X_PackPubKeyData(const char* request, unsigned int len, unsigned char* out,
                                        int* outLen, unsigned int capacity) {
  // The helper's true or false becomes 1 or 0.
  return CommonToolToBank::X_PackPubKeyData(request, len, out, outLen, capacity) ? 1 : 0;
}

bool CGMUsbKeyCommonEx::ParsePKCS10(const char* request, unsigned int len, unsigned char* key,
                                    unsigned int* keyLen, unsigned int capacity,
                                    unsigned int* exponent) {
  return CommonToolToBank::ParsePKCS10(request, len, key, keyLen, capacity, exponent);
}

bool CGMUsbKeyCommonEx::Base64P10Decode(const char* request, unsigned int len, unsigned char* out,
                                        unsigned int* outLen) {
  return CommonToolToBank::Base64P10Decode(request, len, out, outLen);
}

void CGMUsbKeyCommonEx::FilterP10Header(KRW::CString& text) {
  CommonToolToBank::FilterP10Header(text);
}

void CGMUsbKeyCommonEx::IntToBinary(unsigned int value, unsigned int n, unsigned char* out) {
  CommonToolToBank::IntToBinary(value, n, out);
}

void CGMUsbKeyCommonEx::HexToStr(unsigned char* data, unsigned int len, char* out) {
  CommonToolToBank::HexToStr(data, len, out);
}

int CGMUsbKeyCommonEx::X_GetPublicKeyC_3DES(unsigned int slot, unsigned int spec,
                                            KRW::CString& out) {
  // The lookup's result is kept in m_ulLastError as well as returned.
  m_ulLastError = EnrolmentLookups::X_GetPublicKeyC_3DES(slot, spec, out);
  return m_ulLastError;
}

int CGMUsbKeyCommonEx::X_WriteP7_CheckPubKey(unsigned int slot, unsigned int keyPairId,
                                             const unsigned char* area) {
  return EnrolmentLookups::X_WriteP7_CheckPubKey(slot, keyPairId, area);
}

int CGMUsbKeyCommonEx::X_GetPubKey(const unsigned char* area, unsigned char index,
                                   const unsigned char** body, unsigned int* length) {
  return EnrolmentLookups::X_GetPubKey(area, index, body, length);
}

// Opens a session and reads every container's spec 1 and spec 2 keys into a list. It then copies
// the IDs, certificate and public key of the first entry that CompareCertDNEx matches against
// serial and the DN parts. Without a match the result stays -405.
int CGMUsbKeyCommonEx::X_P7_FindCert_DN(unsigned int slot, _S_DEV_CONFIG record,
                                        const char* serial, const char* cn, const char* o,
                                        const char* ou, const char* t, const char* c,
                                        unsigned char* keyPairId, unsigned char* algorithm,
                                        unsigned char* keySpec, unsigned char* keyPairType,
                                        unsigned char* cert, unsigned int* certLen,
                                        unsigned char* publicKey, unsigned int* publicKeyLen) {
  constexpr unsigned int kCertRoom = 4096, kPublicKeyRoom = 300;
  m_ulLastError = 0;
  // A session or enumeration failure reports -102.
  if (m_p11.OpenSession(slot) != 0) {
    m_ulLastError = -102;
    return m_ulLastError;
  }
  unsigned char names[kEnrolNameListSize] = {};
  unsigned long namesLen = 0;
  // Enumeration failure closes the session before returning.
  if (m_p11.EnumConFromToken(names, sizeof(names), namesLen) != 0) {
    (void)m_p11.CloseSession();
    m_ulLastError = -102;
    return m_ulLastError;
  }
  // Clamps the reported length so parsing stays inside names.
  if (namesLen > sizeof(names)) namesLen = sizeof(names);
  const std::string keySerial = BankApi::KeySerialText(record);
  CRegCertDataList list(10);
  try {
    for (std::size_t at = 0; at + 2 <= namesLen;) {
      // Each name has a 2-byte big-endian length: bytes 00 03 'a' 'b' 'c' give the name "abc" and
      // move at forward by 5.
      const std::size_t nameLength = static_cast<std::size_t>(names[at] << 8 | names[at + 1]);
      // A length running past the data stops the walk and keeps the names already read.
      if (nameLength > namesLen - at - 2) break;
      std::string name(reinterpret_cast<const char*>(names + at + 2), nameLength);
      at += 2 + nameLength;
      // Each container is queried for spec 1 and then spec 2; both can add an entry.
      for (unsigned char spec : {1, 2}) {
        unsigned int id = 0, alg = 0, type = 0;
        // The buffers' whole rooms (m_certBufLen holds the last walk's certificate length).
        unsigned int pubLen = kEnrolPubKeySize, certBytes = kEnrolCertBufSize;
        const CK_RV state = m_p11.GetContainerState(&name[0], spec, &id, &alg, &type, m_pubKey,
                                                    &pubLen, m_pCertBuf, &certBytes);
        // A key that could not be read answers its own failure, not a certificate not found.
        if (state != 0 && !CP11Inter::NoStateOfSpec(state)) {
          BankApi::FreeListData(list);
          m_ulLastError = X_ErrorConvert(static_cast<unsigned int>(state));
          return m_ulLastError;
        }
        // Specs with no state, no certificate or oversized lengths add no entry.
        if (state != 0 || certBytes == 0 || certBytes > kEnrolCertBufSize ||
            pubLen > kEnrolPubKeySize) {
          continue;
        }
        const std::string subject = MatcherSubjectText(m_pCertBuf, certBytes);
        // The list owns each entry, and FreeListData releases them on every exit below.
        auto* entry = new _ST_REG_CERTDATA();
        BankApi::GetListData(keySerial.c_str(), subject.c_str(),
                             static_cast<unsigned int>(subject.size()),
                             static_cast<unsigned char>(id), static_cast<unsigned char>(alg),
                             spec, static_cast<unsigned char>(type), m_pCertBuf, certBytes,
                             m_pubKey, pubLen, entry, name.c_str());
        list.AddTail(entry);
      }
    }
    // -405 stays the result unless a matching entry is copied out.
    m_ulLastError = -405;
    for (KRW::POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
      const _ST_REG_CERTDATA* entry = list.GetNext(pos);
      // A zero result means the entry does not match, so the search moves on.
      if (Enrolment::CompareCertDNEx(entry->pszSerial, entry->pszSubject, serial, cn, o, ou, t,
                                     c) == 0) {
        continue;
      }
      // A match too large for the caller's 4096-byte certificate or 300-byte key buffer ends the
      // search with -405, before any output is written.
      if ((cert != nullptr && entry->dwCertLen > kCertRoom) ||
          (publicKey != nullptr && entry->dwPubKeyLen > kPublicKeyRoom)) {
        break;
      }
      if (keyPairId != nullptr) *keyPairId = entry->bKeyId;
      if (algorithm != nullptr) *algorithm = entry->bAlgorithm;
      if (keySpec != nullptr) *keySpec = entry->bKeySpec;
      if (keyPairType != nullptr) *keyPairType = entry->bKeyPairType;
      if (cert != nullptr) {
        std::memcpy(cert, entry->pbCert, entry->dwCertLen);
        if (certLen != nullptr) *certLen = entry->dwCertLen;
      }
      if (publicKey != nullptr) {
        std::memcpy(publicKey, entry->pbPubKey, entry->dwPubKeyLen);
        if (publicKeyLen != nullptr) *publicKeyLen = entry->dwPubKeyLen;
      }
      m_ulLastError = 0;
      break;
    }
  } catch (...) {
    // Any exception while building or searching the list reports -405, and the list is still freed
    // below.
    m_ulLastError = -405;
  }
  BankApi::FreeListData(list);
  return m_ulLastError;
}

int CGMUsbKeyCommonEx::X_ParseVKMQDN(const char* dn, char* cn, std::size_t cnRoom, char* ou,
                                     std::size_t ouRoom, char* o, std::size_t oRoom, char* t,
                                     std::size_t tRoom, char* c, std::size_t cRoom) {
  return EnrolmentLookups::X_ParseVKMQDN(dn, cn, cnRoom, ou, ouRoom, o, oRoom, t, tRoom, c,
                                         cRoom);
}

int CGMUsbKeyCommonEx::X_PackPubKey(const char* kind, unsigned char code,
                                    const unsigned char* key, unsigned int keyLength, int hasCert,
                                    char* out, std::size_t room, std::size_t position) {
  return EnrolmentLookups::X_PackPubKey(kind, code, key, keyLength, hasCert, out, room, position);
}

int CGMUsbKeyCommonEx::ReadFileData(const char* path, unsigned char** buffer,
                                    unsigned int* length) {
  return EnrolmentLookups::ReadFileData(path, buffer, length);
}

int CGMUsbKeyCommonEx::ReadFileData(const char* path, KRW::CBufferT<unsigned char>& data) {
  m_ulLastError = 0;
  return EnrolmentLookups::ReadFileData(path, data);
}

// A null size returns -1 even though the file is still opened and measured.
int CGMUsbKeyCommonEx::GetFileSize(const char* path, unsigned long long* size) {
  std::uint64_t bytes = 0;
  const int result = EnrolmentLookups::GetFileSize(path, &bytes);
  if (result == 0 && size != nullptr) *size = bytes;
  return size == nullptr ? -1 : result;
}

void CGMUsbKeyCommonEx::FreeCertListData(CDelCertsList& list) {
  // Each element is deleted first, and RemoveAll then empties the list.
  for (KRW::POSITION pos = list.GetHeadPosition(); pos != nullptr;) delete list.GetNext(pos);
  list.RemoveAll();
}

int CGMUsbKeyCommonEx::X_P7_TransData(unsigned int, unsigned char, unsigned char, unsigned char,
                                      const char* text, const char*, const char*, unsigned char**,
                                      unsigned int*) {
  unsigned char* encoded = nullptr;
  unsigned int encodedLen = 0;
  const int length = text == nullptr ? 0 : static_cast<int>(std::strlen(text));
  if (EncodeTrsmit(0, text, length, &encoded, &encodedLen) != 0) {
    m_ulLastError = -106;
    return -106;
  }
  return -106;
}

int CGMUsbKeyCommonEx::EncodeTrsmit(int, const char*, int, unsigned char**, unsigned int*) {
  return -1;
}

int CGMUsbKeyCommonEx::X_PackageCertTLV(unsigned int, unsigned char, unsigned char,
                                        unsigned char, const char*, const char*, const char*,
                                        const unsigned char*, unsigned int, const unsigned char*,
                                        unsigned int, unsigned char*, unsigned int*) {
  return 0;
}

int CGMUsbKeyCommonEx::getAllCertDNEx(char*, char*, int*) { return 0; }

int CGMUsbKeyCommonEx::deleteTempKeyOrCertEx(char*, int, char*, void*) { return 0; }

int CGMUsbKeyCommonEx::GetSignatureEx(char*, int, char*, int, char*, int, char*, int*, char*,
                                      int*) {
  return 0;
}
