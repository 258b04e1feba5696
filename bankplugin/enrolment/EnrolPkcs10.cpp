// PKCS#10 enrolment: up to three new key pairs on one key, each with its container, private-key
// and public-key objects and a certification request signed by the new private key.
#include <cctype>
#include <cstring>
#include <string>

#include "GMUsbKeyCommon.h"
#include "KavroOssl.h"
#include "KavroToken.h"
#include "KeyListing.h"
#include "P11Token.h"
#include "TokenParamRecords.h"

namespace {

// The key's model flag 1 generates every pair of a request at once.
constexpr unsigned int kSm2Bits = 256;
// Same flag as the "SM3" entry of the hash table in X_ParseP10Info. It is the only hash allowed
// with SM2, and under model flag 1 it makes X_PackP10 drop the public key's first byte.
constexpr unsigned int kHashSm3 = 0x400000;
// Same flag as the "MD5" entry of the hash table. X_CreateP10 refuses it on a key whose model flag
// is 1.
constexpr unsigned int kHashMd5 = 0x10000;
// Every pair of an enrolment gets this key spec, both in the record and in its objects.
constexpr unsigned char kKeySpec = 2;
// Caps the joined request text across all pairs, separators included. It is also the room
// CreatePKCS10Ex assumes when the caller gives no positive *outLen.
constexpr unsigned int kAssemblyRoom = 16384;
// Size of one signed request's DER. The Base64 buffers in X_P10_CreateSignP10 are twice this.
constexpr unsigned int kDerRoom = 4096;
// Per-pair room for the key's reply; X_PackP10 passes that reply as the signature on model flag 1.
constexpr unsigned int kReplyRoom = 256;
// Per-pair public-key buffer. X_P10_CreateSignP10 refuses a generated key longer than this.
constexpr unsigned int kPublicKeyRoom = 512;
// Per-pair room for the unsigned request template built before the key is touched.
constexpr unsigned int kParamRoom = 1024;
// Room for the blob KavroT_ExportPairKey returns on models other than 1.
constexpr unsigned int kExportRoom = 2304;
// A subject value's length is stored in one byte, so no value may exceed 255.
constexpr unsigned int kMaxValue = 255;
// The enrolment record: ids, key specs and types of the pairs, the public-key area and the
// container names.
constexpr std::size_t kRecordIds = 0;
// Record layout: ids at bytes 0–2, key specs at 3–5, key-pair types at 6–8. The public-key area
// runs from 9 up to 1209, and the container names start at 1209.
constexpr std::size_t kRecordSpecs = 3;
constexpr std::size_t kRecordTypes = 6;
constexpr std::size_t kRecordKeys = 9;
constexpr std::size_t kRecordNames = 1209;
// X_ExportPubKey refuses a key that would pass this end, so keys never spill into the names.
constexpr std::size_t kRecordKeysEnd = kRecordNames;

// X_ExportPubKey compares these heads with the start of the public-key area. A match puts the next
// key 140 or 270 bytes on.
const unsigned char kRsa1024Head[] = {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};
const unsigned char kRsa2048Head[] = {0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00};

// Compares case-insensitively through StrCmpNoCase. Algorithm, hash and title names are matched
// this way; the key-pair type digits are compared exactly.
bool EqualNoCase(const std::string& a, const char* b) {
  return StrCmpNoCase(KRW::CString(a.c_str()), b) == 0;
}

// Appends one subject item (tag, length, value); false when it does not fit.
bool AddItem(_CN_DATA* subject, unsigned char tag, const std::string& value) {
  // Both limits are checked before anything is written, so a false result leaves the subject as it
  // was. For example, a 10-character CN needs 12 bytes: tag, length and value.
  if (value.size() > kMaxValue ||
      subject->length + 2 + value.size() > sizeof(subject->data)) {
    return false;
  }
  // The length byte always follows the tag, and the value comes after it unterminated.
  subject->data[subject->length++] = tag;
  subject->data[subject->length++] = static_cast<unsigned char>(value.size());
  std::memcpy(subject->data + subject->length, value.data(), value.size());
  subject->length += static_cast<unsigned int>(value.size());
  return true;
}

// The public key's size in the request template: the SM2 point's X and Y, or the modulus.
unsigned int KeySize(unsigned int bits) { return bits == kSm2Bits ? 64 : bits / 8; }

}  // namespace

// Finds the tag as plain text, taking its first occurrence in the DN wherever it falls.
std::string CGMUsbKeyCommonEx::GetValueFromTag(const std::string& dn, const char* tag,
                                               bool toEnd) {
  // The value starts right after the tag's characters. For "O=" in "CN=a,OU=b,O=c" it starts at
  // the "c".
  const std::size_t at = dn.find(tag);
  if (at == std::string::npos) return std::string();
  const std::size_t begin = at + std::strlen(tag);
  // With toEnd the value is everything after the tag, which is how the last item of a DN is read.
  if (toEnd) return dn.substr(begin);
  // Without toEnd the value ends at the next comma. An item with no comma after it gives an empty
  // string, which is why O and C are tried again with toEnd.
  const std::size_t end = dn.find(',', begin);
  if (end == std::string::npos) return std::string();
  return dn.substr(begin, end - begin);
}

// Splits the request on "||" into at most three records. It returns how many it found, or 4 when
// the third part still holds a "||". For example, "A||B||C" gives 3 and "A||B||C||D" gives 4. Text
// without "||" is one record.
int CGMUsbKeyCommonEx::X_P10_ParseCount(const std::string& text, std::string records[3]) {
  const std::size_t first = text.find("||");
  if (first == std::string::npos) {
    records[0] = text;
    return 1;
  }
  records[0] = text.substr(0, first);
  const std::string rest = text.substr(first + 2);
  // The second split is searched from the rest's second character. For example, "A||||B" gives
  // rest "||B", no separator is found, and it returns 2 with "||B" as the second record.
  const std::size_t second = rest.empty() ? std::string::npos : rest.find("||", 1);
  if (second == std::string::npos) {
    records[1] = rest;
    return 2;
  }
  records[1] = rest.substr(0, second);
  records[2] = rest.substr(second + 2);
  return records[2].find("||") == std::string::npos ? 3 : 4;
}

// Reads one record of the form "DN|algorithm|hash|type". It sets the bits, hash flag and key-pair
// type, and fills the subject's tag–length–value items. Any field it does not know gives
// RNB_ENROL_BAD_PARAMETER.
int CGMUsbKeyCommonEx::X_ParseP10Info(const std::string& record, _CN_DATA* subject,
                                      unsigned int* hashFlags, unsigned int* bits,
                                      unsigned int* keyPairType) {
  // The DN runs up to the first bar, so a DN holding '|' is cut there.
  const std::size_t bar1 = record.find('|');
  if (bar1 == std::string::npos) return RNB_ENROL_BAD_PARAMETER;
  const std::string dn = record.substr(0, bar1);
  const std::string cn = GetValueFromTag(dn, "CN=", false);
  const std::string ou = GetValueFromTag(dn, "OU=", false);
  // O and C are tried up to a comma first, then to the end of the DN, because either may be its
  // last item.
  std::string o = GetValueFromTag(dn, "O=", false);
  const std::string t = GetValueFromTag(dn, "T=", false);
  std::string c = GetValueFromTag(dn, "C=", false);
  if (o.empty()) o = GetValueFromTag(dn, "O=", true);
  if (c.empty()) c = GetValueFromTag(dn, "C=", true);
  // CN, OU and O are required for every type; T and C depend on the type.
  if (cn.empty() || ou.empty() || o.empty()) return RNB_ENROL_BAD_PARAMETER;

  const std::size_t bar2 = record.find('|', bar1 + 1);
  if (bar2 == std::string::npos) return RNB_ENROL_BAD_PARAMETER;
  const std::size_t bar3 = record.find('|', bar2 + 1);
  if (bar3 == std::string::npos) return RNB_ENROL_BAD_PARAMETER;
  // The type is everything after the third bar. A fourth field would become part of it and fail
  // the exact digit match.
  const std::string alg = record.substr(bar1 + 1, bar2 - bar1 - 1);
  const std::string hash = record.substr(bar2 + 1, bar3 - bar2 - 1);
  const std::string type = record.substr(bar3 + 1);

  // The algorithm name gives the key size: SM2 is 256, RSA1024 is 1024, RSA2048 is 2048.
  if (EqualNoCase(alg, "SM2")) {
    *bits = 256;
  } else if (EqualNoCase(alg, "RSA1024")) {
    *bits = 1024;
  } else if (EqualNoCase(alg, "RSA2048")) {
    *bits = 2048;
  } else {
    return RNB_ENROL_BAD_PARAMETER;
  }
  // The names differ, so at most one entry sets the flag. A hash outside the table leaves 0 and is
  // refused.
  static const struct {
    const char* name;
    unsigned int flag;
  } kHashes[] = {{"SM3", 0x400000},   {"SHA1", 0x20000},   {"MD5", 0x10000},
                 {"SHA256", 0x40000}, {"SHA384", 0x80000}, {"SHA512", 0x100000}};
  *hashFlags = 0;
  for (const auto& h : kHashes) {
    if (EqualNoCase(hash, h.name)) *hashFlags = h.flag;
  }
  if (*hashFlags == 0) return RNB_ENROL_BAD_PARAMETER;
  // A request the builder cannot make: SM2 goes with SM3 only, RSA never with it.
  if ((*bits == kSm2Bits) != (*hashFlags == kHashSm3)) return RNB_ENROL_BAD_PARAMETER;

  // Type "1", "2" or "3" becomes key-pair type 3, 4 or 5. Type 3 packs a three-item subject; the
  // others pack five.
  if (type == "1") {
    *keyPairType = 3;
  } else if (type == "2") {
    *keyPairType = 4;
  } else if (type == "3") {
    *keyPairType = 5;
  } else {
    return RNB_ENROL_BAD_PARAMETER;
  }
  // The subject is rebuilt from zero, so a refused record leaves nothing from an earlier one.
  subject->length = 0;
  std::memset(subject->data, 0, sizeof(subject->data));
  bool fits;
  if (*keyPairType == 3) {
    // Type 3 must have neither T nor C. Its subject is CN, OU and O in that order.
    if (!t.empty() || !c.empty()) return RNB_ENROL_BAD_PARAMETER;
    fits = AddItem(subject, 0x03, cn) && AddItem(subject, 0x0B, ou) && AddItem(subject, 0x0A, o);
  } else {
    // Type 4 needs T equal to "S" and type 5 needs "Ex", case-insensitively, plus a C. Their
    // subject is CN, OU, T, O, C in that order.
    const char* title = *keyPairType == 4 ? "S" : "Ex";
    if (t.empty() || c.empty() || !EqualNoCase(t, title)) return RNB_ENROL_BAD_PARAMETER;
    fits = AddItem(subject, 0x03, cn) && AddItem(subject, 0x0B, ou) &&
           AddItem(subject, 0x0C, t) && AddItem(subject, 0x0A, o) && AddItem(subject, 0x06, c);
  }
  // A subject that overflows its buffer counts as a bad parameter, like a malformed record.
  return fits ? 0 : RNB_ENROL_BAD_PARAMETER;
}

// Points the item at the caller's three buffers and states each buffer's room. The buffers belong
// to the caller and must outlive the item through generation and signing.
void CGMUsbKeyCommonEx::X_P10_InitKeyPairStruct(_S_DEV_KEYPAIRINFO* item, unsigned char* reply,
                                                unsigned int replyRoom,
                                                unsigned char* publicKey,
                                                unsigned int publicKeyRoom,
                                                unsigned char* param, unsigned int paramRoom) {
  std::memset(item, 0, sizeof(*item));
  item->dwSize = sizeof(_S_DEV_KEYPAIRINFO);
  item->pbReply = reply;
  item->dwReplyLen = replyRoom;
  item->pbPubKey = publicKey;
  item->dwPubKeyLen = publicKeyRoom;
  item->pbParam = param;
  item->dwParamLen = paramRoom;
  item->bPlain = 1;
}

// Packages an unsigned request with an all-zero public key of the right size: 64 bytes for SM2,
// 256 for RSA2048. This proves the subject and hash can be packed before any key is generated. The
// template goes into pbParam, and its length replaces dwParamLen.
int CGMUsbKeyCommonEx::X_P10_CreateP10_BeforeSign(_S_DEV_KEYPAIRINFO* item,
                                                  const _CN_DATA& subject) {
  item->bPlain = 1;
  item->dwPubKeyLen = KeySize(item->dwBits);
  std::memset(item->pbPubKey, 0, item->dwPubKeyLen);
  // The full room of the param buffer is offered; the packer writes back the length it used.
  unsigned int length = kParamRoom;
  if (Ossl_PackageP10(subject.data, subject.length, item->pbPubKey, item->dwPubKeyLen, nullptr,
                      0, item->dwHashFlags, item->pbParam, &length,
                      item->dwKeyType == 3 ? 1 : 0) != 1) {
    return RNB_ENROL_BAD_PARAMETER;
  }
  item->dwParamLen = length;
  return 0;
}

// Parses and checks every record, then generates, signs and joins the requests on the key. The
// result goes to the caller as "||"-joined Base64 without a NUL. A null out still generates and
// writes the pairs; only the length is returned.
int CGMUsbKeyCommonEx::CreatePKCS10Ex(const char* request, int requestLen, const char* mediaID,
                                      char* out, int* outLen, const unsigned int* checkedSlot) {
  m_ulLastError = 0;
  // Every failure sets *outLen to 0 when given, except a too-small result, which reports the size
  // needed.
  if (request == nullptr || requestLen <= 0) {
    if (outLen != nullptr) *outLen = 0;
    m_ulLastError = RNB_ENROL_BAD_PARAMETER;
    return m_ulLastError;
  }
  std::string records[3];
  const int count =
      X_P10_ParseCount(std::string(request, static_cast<std::size_t>(requestLen)), records);
  // 4 from X_P10_ParseCount means more than three records.
  if (count > 3) {
    if (outLen != nullptr) *outLen = 0;
    m_ulLastError = RNB_ENROL_BAD_PARAMETER;
    return m_ulLastError;
  }
  // The record is cleared so that X_ExportPubKey finds the first key slot empty and the container
  // names start empty.
  std::memset(m_enrolRecord, 0, sizeof(m_enrolRecord));

  // Every record is parsed and its template built before the key is touched.
  _S_DEV_KEYPAIRINFO items[3];
  unsigned char replies[3][kReplyRoom];
  unsigned char publicKeys[3][kPublicKeyRoom];
  unsigned char params[3][kParamRoom];
  _CN_DATA subjects[3];
  // A single bad record refuses the whole request before the key is opened, so nothing is
  // generated.
  for (int i = 0; i < count; ++i) {
    X_P10_InitKeyPairStruct(&items[i], replies[i], kReplyRoom, publicKeys[i], kPublicKeyRoom,
                            params[i], kParamRoom);
    unsigned int hashFlags = 0, bits = 0, keyPairType = 0;
    const int rc = X_ParseP10Info(records[i], &subjects[i], &hashFlags, &bits, &keyPairType);
    if (rc < 0) {
      m_ulLastError = rc;
      if (outLen != nullptr) *outLen = 0;
      return m_ulLastError;
    }
    items[i].dwKeyType = keyPairType;
    items[i].dwBits = bits;
    items[i].dwHashFlags = hashFlags;
    if (X_P10_CreateP10_BeforeSign(&items[i], subjects[i]) != 0) {
      m_ulLastError = RNB_ENROL_BAD_PARAMETER;
      if (outLen != nullptr) *outLen = 0;
      return m_ulLastError;
    }
    // The reply buffer is offered at full size to the generation and signing that follow.
    items[i].dwReplyLen = kReplyRoom;
  }

  // The caller's room: a positive *outLen, else the assembly buffer's.
  const std::size_t room = out != nullptr && outLen != nullptr && *outLen > 0
                               ? static_cast<std::size_t>(*outLen)
                               : kAssemblyRoom;
  std::string text;
  const int rc = X_CreateP10(mediaID, count, items, subjects, room, text, checkedSlot);
  if (rc != 0) {
    // On RNB_ENROL_TOO_SMALL the text length tells the caller how much room a new call needs. The
    // pairs of this call have already been taken back.
    if (outLen != nullptr) *outLen = rc == RNB_ENROL_TOO_SMALL ? static_cast<int>(text.size()) : 0;
    return m_ulLastError;
  }
  if (outLen != nullptr) *outLen = static_cast<int>(text.size());
  // The copy has no terminating NUL; the caller must use *outLen.
  if (out != nullptr) std::memcpy(out, text.data(), text.size());
  return m_ulLastError;
}

// Takes back every pair recorded since generation, then clears both lists. It runs on each failure
// after KavroT_GeneratePair* succeeds.
void CGMUsbKeyCommonEx::RollBackEnrolment(unsigned int slot) {
  // Every pair of the call with the container its objects name: the token library finds them by
  // what the key holds now (a write may have reached the key and failed after), the objects
  // first, the pairs last, made again from fresh reads when a step is refused. Until the pairs
  // go, their marks leave whatever is left of the call unlisted, to the key's next use.
  std::vector<KAVROT_CALL_PAIR> pairs;
  for (unsigned char id : m_generatedPairs) {
    const std::string& container = m_pairContainers[id];
    pairs.push_back({id, static_cast<std::uint32_t>(container.size()),
                     reinterpret_cast<const unsigned char*>(container.data())});
  }
  // The take-back's result is only traced. The lists are cleared and the cache dropped whether it
  // worked or not.
  if (!pairs.empty()) {
    // The deletions change the key's store: under the process's lock of that store, as its
    // writes, so that no load of this process takes in an object deleted here.
    (void)KavroT_ManTokenParam(slot, KAVROT_PARAM_LOCK_STORE, nullptr);
    KAVROT_TAKE_BACK back = {static_cast<std::uint32_t>(pairs.size()), 0, pairs.data()};
    const std::uint32_t taken = KavroT_ManTokenParam(slot, KAVROT_PARAM_TAKE_BACK_PAIRS, &back);
    (void)KavroT_ManTokenParam(slot, KAVROT_PARAM_UNLOCK_STORE, nullptr);
    KRW_TRACE(g_CommTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "RollBackEnrolment: %u key pairs taken back, Error=%08X\n",
              static_cast<unsigned>(pairs.size()), taken);
  }
  // The lists are emptied so that a later roll-back cannot take these pairs back a second time.
  m_generatedPairs.clear();
  m_pairContainers.clear();
  // Cached private and public objects are dropped, so the next listing rereads the key.
  CP11Inter::DropCachedObjects(slot, P11T_KIND_PRIVATE | P11T_KIND_PUBLIC);
}

// Opens the key and checks what its model allows. It then logs in, generates the pairs, writes
// their objects, signs each request, and finally marks the pairs finished. Any failure after
// generation takes all pairs of the call back.
int CGMUsbKeyCommonEx::X_CreateP10(const char* mediaID, int count, _S_DEV_KEYPAIRINFO* items,
                                   const _CN_DATA* subjects, std::size_t room,
                                   std::string& text, const unsigned int* checkedSlot) {
  unsigned int slot = 0;
  _S_DEV_CONFIG record;
  std::uint32_t modelFlag = 0;
  // X_OpenEnrolKey leaves its code in m_ulLastError, which is returned as is.
  if (X_OpenEnrolKey(mediaID, RNB_ENROL_KEY_GONE, &slot, record, &modelFlag, checkedSlot) != 0)
    return m_ulLastError;

  for (int i = 0; i < count; ++i) {
    // MD5 is signed on the host's digest only.
    if (modelFlag == 1 && items[i].dwHashFlags == kHashMd5) {
      m_ulLastError = RNB_ENROL_BAD_PARAMETER;
      return m_ulLastError;
    }
  }
  // Keys other than model flag 1 take one RSA pair per call. More than one record, or SM2, is
  // refused.
  if (modelFlag != 1 && (count > 1 || items[0].dwBits == kSm2Bits)) {
    m_ulLastError = RNB_ENROL_BAD_PARAMETER;
    return m_ulLastError;
  }

  // A negative converted login result ends the call before anything is generated.
  m_ulLastError = X_ErrorConvertEX(KavroT_LoginEx(slot));
  if (m_ulLastError < 0) return m_ulLastError;

  m_generatedPairs.clear();
  m_pairContainers.clear();
  std::uint32_t ids[3] = {0, 0, 0};
  std::uint32_t generated;
  // Model flag 1 generates every pair in one call and fills ids. Otherwise one pair is generated,
  // and its id is copied into the item for the later export and signing.
  if (modelFlag == 1) {
    generated = KavroT_GeneratePairKeyEx(slot, static_cast<std::uint32_t>(count), items, &ids[0],
                                         &ids[1], &ids[2]);
  } else {
    generated = KavroT_GeneratePairKey(slot, &ids[0], items[0].dwBits, nullptr, 0);
    items[0].dwKeyPairId = ids[0];
  }
  if (generated != KAVROT_OK) {
    // A key with no free pair slot has its own code; every other generation failure is
    // RNB_ENROL_GENERATE_KEYPAIR.
    m_ulLastError =
        generated == KAVROT_E_NO_ROOM ? RNB_ENROL_NO_FREE_KEY_SLOT : RNB_ENROL_GENERATE_KEYPAIR;
    return m_ulLastError;
  }
  // Pairs are recorded for roll-back as soon as they exist, before any object is written.
  for (int i = 0; i < count; ++i) {
    m_generatedPairs.push_back(static_cast<unsigned char>(ids[i]));
  }

  // The record's id, spec and type bytes for pair i are set before its export and objects, which
  // read the record.
  for (int i = 0; i < count; ++i) {
    m_enrolRecord[kRecordIds + i] = static_cast<unsigned char>(items[i].dwKeyPairId);
    m_enrolRecord[kRecordSpecs + i] = kKeySpec;
    m_enrolRecord[kRecordTypes + i] = static_cast<unsigned char>(items[i].dwKeyType);
    // The separator goes before every request but the first, so three pairs give "A||B||C".
    if (!text.empty()) text += "||";
    const int rc = X_P10_CreateSignP10(slot, modelFlag, kKeySpec, subjects[i], items[i], text);
    if (rc < 0) {
      m_ulLastError = rc;
      RollBackEnrolment(slot);
      return m_ulLastError;
    }
  }
  // The caller's room is checked only once every pair is signed. A text that does not fit takes
  // all the pairs back.
  if (text.size() > room) {
    m_ulLastError = RNB_ENROL_TOO_SMALL;
    RollBackEnrolment(slot);
    return m_ulLastError;
  }
  // The request is whole: its pairs are finished on the key at once. Until this write they stay
  // marked as work under way, so that a key pulled out before it leaves the call's pairs and
  // objects to be taken back on the key's next use.
  std::uint32_t finished = 0;
  // Pair id n sets bit n−1. For example, ids 1 and 3 give 0x5.
  for (int i = 0; i < count; ++i) finished |= 1u << (ids[i] - 1);
  (void)KavroT_ManTokenParam(slot, KAVROT_PARAM_LOCK_STORE, nullptr);
  const std::uint32_t finish = KavroT_ManTokenParam(slot, KAVROT_PARAM_FINISH_KEY_PAIRS, &finished);
  (void)KavroT_ManTokenParam(slot, KAVROT_PARAM_UNLOCK_STORE, nullptr);
  if (finish != KAVROT_OK) {
    m_ulLastError = RNB_ENROL_WRITE_OBJECTS;
    RollBackEnrolment(slot);
    return m_ulLastError;
  }
  // Only a completed request records its pair ids here.
  for (int i = 0; i < count; ++i) m_lastKeyPairIds[i] = static_cast<unsigned char>(ids[i]);
  // The lists are emptied so that no later roll-back takes back pairs that are finished.
  m_generatedPairs.clear();
  m_pairContainers.clear();
  m_ulLastError = 0;
  CP11Inter::DropCachedObjects(slot, P11T_KIND_PRIVATE | P11T_KIND_PUBLIC);
  GlobalAppendEvent(P11T_EVENT_OBJECTS_WRITTEN, slot);
  return 0;
}

// The item is taken by value, but its pointers still reach the caller's buffers. It exports the
// public key, writes the pair's three objects, then packs and signs the request and appends its
// Base64 to text.
int CGMUsbKeyCommonEx::X_P10_CreateSignP10(unsigned int slot, unsigned int modelFlag,
                                           unsigned char keySpec, const _CN_DATA& subject,
                                           _S_DEV_KEYPAIRINFO item, std::string& text) {
  unsigned char publicKey[kPublicKeyRoom];
  unsigned int publicKeyLen = 0;
  // On model flag 1 the public key comes from the generation's output. On other models
  // X_ExportPubKey reads it from the key.
  if (modelFlag == 1) {
    if (item.dwPubKeyLen > sizeof(publicKey)) return RNB_ENROL_EXPORT_PUBKEY;
    std::memcpy(publicKey, item.pbPubKey, item.dwPubKeyLen);
    publicKeyLen = item.dwPubKeyLen;
  }
  if (X_ExportPubKey(slot, modelFlag, keySpec, item.dwBits, item.dwKeyPairId, publicKey,
                     &publicKeyLen) != 0) {
    return RNB_ENROL_EXPORT_PUBKEY;
  }
  // Algorithm 2 is used for SM2 and 1 for RSA, in the objects written next.
  const unsigned int algorithm = item.dwBits == kSm2Bits ? 2 : 1;
  // Objects are written with finishedLater true. The private key stays unmarked, and its container
  // is remembered for roll-back.
  if (X_CreateObject(slot, modelFlag, algorithm, keySpec,
                     static_cast<unsigned char>(item.dwKeyType),
                     static_cast<unsigned char>(item.dwKeyPairId), publicKey,
                     publicKeyLen, true) != 0) {
    return RNB_ENROL_WRITE_OBJECTS;
  }
  unsigned char der[kDerRoom];
  unsigned int derLen = sizeof(der);
  const int rc = X_PackP10(slot, modelFlag, item.dwKeyPairId, subject, publicKey, publicKeyLen,
                           item.pbReply, item.dwReplyLen, item.dwHashFlags, der, &derLen,
                           item.dwKeyType == 3 ? 1 : 0);
  if (rc != 0) return rc;
  char base64[kDerRoom * 2];
  unsigned int base64Len = sizeof(base64);
  // Room for the text of a 4,096-byte DER: 5,464 characters, 64 line feeds and the NUL.
  (void)Ossl_Base64Encode(der, derLen, base64, &base64Len);
  // The encoder's own result is ignored. An empty result, or one filling the whole buffer with no
  // room left for the NUL, is refused.
  if (base64Len == 0 || base64Len >= sizeof(base64)) {
    return RNB_ENROL_CREATE_PKCS10;
  }
  base64[base64Len] = '\0';
  char joined[kDerRoom * 2];
  // RemoveEnter copies the text without its line breaks into an equally sized buffer.
  RemoveEnter(base64, joined);
  // The cap covers the requests and separators already joined, not just this one.
  if (text.size() + std::strlen(joined) > kAssemblyRoom) return RNB_ENROL_CREATE_PKCS10;
  text += joined;
  return 0;
}

// Stores the pair's public key in the enrolment record. On models other than 1 it first reads the
// RSA modulus from the key.
int CGMUsbKeyCommonEx::X_ExportPubKey(unsigned int slot, unsigned int modelFlag, unsigned char,
                                      unsigned int bits, unsigned int keyPairId,
                                      unsigned char* publicKey, unsigned int* publicKeyLen) {
  // The second slot of the public-key area once the first holds a key.
  std::size_t at = kRecordKeys;
  unsigned char* area = m_enrolRecord + kRecordKeys;
  // A first slot left zeroed matches no head, so the key goes at offset 9 itself.
  if (std::memcmp(area, kRsa1024Head, sizeof(kRsa1024Head)) == 0) {
    at += 140;
  } else if (std::memcmp(area, kRsa2048Head, sizeof(kRsa2048Head)) == 0) {
    at += 270;
  } else if (area[0] == 0x04) {
    at += 65;
  }
  if (modelFlag != 1) {
    // SM2 keys can be exported only under model flag 1.
    if (bits == kSm2Bits) return -1;
    std::vector<unsigned char> blob(kExportRoom);
    std::uint32_t length = kExportRoom;
    const std::uint32_t rc = KavroT_ExportPairKey(slot, keyPairId, 0x20000, blob.data(), &length);
    if (rc != KAVROT_OK) return static_cast<int>(rc);
    // The blob must hold at least its two header words and fit the export buffer.
    if (length < 8 || length > kExportRoom) return -1;
    std::uint32_t modulusLen;
    // The modulus length is read from bytes 4–7 in host byte order.
    std::memcpy(&modulusLen, blob.data() + 4, sizeof(modulusLen));
    // The modulus is taken from a third of the way into the blob. For example, a 780-byte blob
    // puts it at 260, and for a 2048-bit key it must be 256 bytes long and end inside the blob.
    const std::size_t begin = length / 3;
    if (modulusLen != bits / 8 || begin + modulusLen > length) return -1;
    std::memcpy(publicKey, blob.data() + begin, modulusLen);
    *publicKeyLen = modulusLen;
  }
  unsigned char stored[300];
  unsigned int storedLen = 0;
  // An SM2 key must be a 65-byte point starting with 0x04 and is stored as is. A 128- or 256-byte
  // modulus is stored in the form X_ConstrctDerPubkey builds, and other lengths are refused.
  if (bits == kSm2Bits) {
    if (*publicKeyLen != 65 || publicKey[0] != 0x04) return -1;
    std::memcpy(stored, publicKey, 65);
    storedLen = 65;
  } else if (*publicKeyLen == 128 || *publicKeyLen == 256) {
    X_ConstrctDerPubkey(publicKey, *publicKeyLen, stored, &storedLen);
  } else {
    return -1;
  }
  if (at + storedLen > kRecordKeysEnd) return -1;
  std::memcpy(m_enrolRecord + at, stored, storedLen);
  // The pair's id goes to record byte 0 for the first slot and byte 1 otherwise.
  m_enrolRecord[at == kRecordKeys ? 0 : 1] = static_cast<unsigned char>(keyPairId);
  return 0;
}

// Writes the pair's private-key, public-key and container-names objects, then appends the
// container name to the record's name list.
int CGMUsbKeyCommonEx::X_CreateObject(unsigned int slot, unsigned int, unsigned int algorithm,
                                      unsigned char keySpec, unsigned char keyPairType,
                                      unsigned char keyPairId, unsigned char* publicKey,
                                      unsigned int publicKeyLen, bool finishedLater) {
  std::string name = GetContainerName();
  // The enrolment's roll-back finds the pair's objects by it, whatever their writes answer.
  if (finishedLater) m_pairContainers[keyPairId] = name;
  auto* nameBytes = reinterpret_cast<unsigned char*>(&name[0]);
  const auto nameLen = static_cast<unsigned int>(name.size());
  // The objects that name the pair first, the container's names object last. The pair of an
  // enrolment stays marked as work under way until the whole request is done (X_CreateP10): a
  // key pulled out before leaves only objects that name the pair or its container, taken back
  // with it on the key's next use.
  const unsigned int privateMask = finishedLater || keyPairId == 0 ? 0 : 1u << (keyPairId - 1);
  struct Object {
    unsigned int kind;
    unsigned int mask;
    unsigned char* list;
    unsigned int length;
  } objects[3];
  objects[0] = {P11T_KIND_PRIVATE, privateMask, nullptr, 0};
  objects[0].length = X_BuildPrivateKeyObject(nameBytes, nameLen, keyPairId, keySpec,
                                              keyPairType, algorithm, &objects[0].list);
  objects[1] = {P11T_KIND_PUBLIC, 0, nullptr, 0};
  objects[1].length = X_BuildPublicKeyObject(nameBytes, nameLen, keyPairId, keySpec, keyPairType,
                                             publicKey, publicKeyLen, algorithm, &objects[1].list);
  objects[2] = {P11T_KIND_PUBLIC, 0, nullptr, 0};
  objects[2].length = X_BuildContainerObject(nameBytes, nameLen, &objects[2].list);
  std::uint32_t result = 0;
  // After the first failed write the remaining objects are not written, but every built list is
  // still freed.
  for (Object& object : objects) {
    if (result == 0) {
      std::int32_t index = 0;
      result = P11_TOKEN_CreateTokenObjcet(slot, object.kind, &index, object.list, object.length,
                                           object.mask);
    }
    delete[] object.list;
  }
  if (result != 0) return static_cast<int>(result);
  // The container names of the enrolment, joined by "||", as far as they fit.
  char* names = reinterpret_cast<char*>(m_enrolRecord + kRecordNames);
  // The names run from offset 1209 to the end of the record.
  const std::size_t room = kEnrolRecordSize - kRecordNames;
  // strnlen is bounded by the room because the list may fill its area with no NUL after it. The
  // record was zeroed by CreatePKCS10Ex, so the list ends at the first zero.
  const std::size_t used = strnlen(names, room);
  const std::string entry = (used == 0 ? "" : "||") + name;
  // A name that does not fit is left out without failing the call; the objects are already
  // written.
  if (used + entry.size() <= room) std::memcpy(names + used, entry.data(), entry.size());
  return 0;
}

// Packs the signed request into der. On model flag 1 the signature is the one the key gave at
// generation. On other models the request's DER is hashed on the host and signed on the key.
int CGMUsbKeyCommonEx::X_PackP10(unsigned int slot, unsigned int modelFlag,
                                 unsigned int keyPairId, const _CN_DATA& subject,
                                 const unsigned char* publicKey, unsigned int publicKeyLen,
                                 const unsigned char* signature, unsigned int signatureLen,
                                 unsigned int hashFlags, unsigned char* der, unsigned int* derLen,
                                 int threeItems) {
  if (modelFlag == 1) {
    // With SM3 the public key loses its first byte, so a 65-byte point is packed as 64 bytes, the
    // size KeySize gives SM2.
    if (hashFlags == kHashSm3 && publicKeyLen > 0) {
      ++publicKey;
      --publicKeyLen;
    }
    return Ossl_PackageP10(subject.data, subject.length, publicKey, publicKeyLen, signature,
                           signatureLen, hashFlags, der, derLen, threeItems) == 1
               ? 0
               : -1;
  }
  // The first packing overwrites *derLen, so the full room is kept and restored before the signed
  // packing.
  const unsigned int room = *derLen;
  // The unsigned request is packaged first; its DER is what gets hashed and signed.
  if (Ossl_PackageP10(subject.data, subject.length, publicKey, publicKeyLen, nullptr, 0,
                      hashFlags, der, derLen, threeItems) != 1) {
    return RNB_ENROL_CREATE_PKCS10;
  }
  void* ctx = nullptr;
  unsigned char digest[100];
  unsigned int digestLen = 0;
  if (Ossl_DigestInit(&ctx, X_GetOssl_HashType(hashFlags)) != 1 ||
      Ossl_DigestUpdate(ctx, der, *derLen) != 1 ||
      Ossl_DigestFinal(ctx, digest, &digestLen) != 1) {
    return RNB_ENROL_CREATE_PKCS10;
  }
  unsigned char keySignature[300];
  std::uint32_t keySignatureLen = sizeof(keySignature);
  if (P11_TOKEN_Sign_RNB_Token(slot, keyPairId, hashFlags, digest, digestLen, keySignature,
                               &keySignatureLen) != 0) {
    // A signing failure on the key reports RNB_ENROL_OTHER rather than a packing error.
    return RNB_ENROL_OTHER;
  }
  *derLen = room;
  return Ossl_PackageP10(subject.data, subject.length, publicKey, publicKeyLen, keySignature,
                         keySignatureLen, hashFlags, der, derLen, threeItems) == 1
             ? 0
             : RNB_ENROL_CREATE_PKCS10;
}

// Every argument but the slot is ignored. The result is 0 when the device record of the slot can
// be read, else RNB_ENROL_READ_DATA.
int CGMUsbKeyCommonEx::X_GenKeyProc(unsigned int, unsigned int slot, unsigned int,
                                    _S_DEV_KEYPAIRINFO*, unsigned int*, unsigned int*,
                                    unsigned int*) {
  _S_DEV_CONFIG record;
  return BankApi::ReadDeviceRecord(slot, 0, record) == KAVROT_OK ? 0 : RNB_ENROL_READ_DATA;
}
