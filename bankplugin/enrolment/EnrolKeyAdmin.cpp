// Key administration on the enrolment frame: initialisation with a new user PIN, the identity
// record, public-key signature values, the protected key-pair import and the key queries by
// serial prefix.
#include <cstring>
#include <string>
#include <vector>

#include "CertNames.h"
#include "GMUsbKeyCommon.h"
#include "KavroProvision.h"
#include "KavroToken.h"
#include "KeyAdmin.h"
#include "KeyListing.h"
#include "KeyQueries.h"
#include "P11Token.h"
#include "devcmd/DeviceParam.h"

namespace {

// Flags handed to ReadDeviceRecord when CustInitCard reads the chosen slot's device record before
// initialising it.
constexpr std::uint32_t kRecordFlags = 0xE0000;
// The token parameter X_GetPubKeySign reads first: only a value of 1 makes it look the key-pair
// type up from the group's public key.
constexpr std::uint32_t kModelFlagParam = 100303;
// The PIN type used for the login that follows a successful initialisation.
constexpr std::uint32_t kUserPin = 2;
// The first key-pair type of a parsed group.
constexpr std::uint32_t kDefaultKeyPairType = 1;
// The room of one certificate's public key in the import (its first byte the point format).
constexpr std::size_t kImportPublicKeyRoom = 260;
// The key refuses the pair's attributes.
constexpr std::uint32_t kImportAttributesRefused = KAVROT_E_STATUS_BASE + 0x6930;
// The import's key-pair id variable starts here.
constexpr std::uint32_t kImportFirstKeyPairId = 4;
// Key spec and key-pair type handed to X_CreateObject for the objects that describe a freshly
// imported pair.
constexpr unsigned char kImportKeySpec = 1;
constexpr unsigned char kImportKeyPairType = 5;
// Algorithm codes for X_CreateObject, chosen from the size of the imported public key.
constexpr unsigned int kAlgRsa = 1;
constexpr unsigned int kAlgSm2 = 2;

// The frame's buffers as a container walk uses them.
Enrolment::ContainerBuffers FrameBuffers(CGMUsbKeyCommonEx& frame) {
  // Every field points into the frame itself, so a container walk writes its names, public keys
  // and certificates into the frame's own buffers and leaves them there.
  return {frame.m_containerNames, static_cast<int>(sizeof(frame.m_containerNames)),
          frame.m_pubKey,         &frame.m_pubKeyLen,
          kEnrolPubKeySize,       frame.m_pCertBuf,
          &frame.m_certBufLen,    kEnrolCertBufSize};
}

}  // namespace

// Initialises the key on the resolved slot, with the administrator PIN from provisioning and pin
// as the new user PIN, then logs in with that PIN. Returns 0, SlotToActOn's error,
// RNB_ENROL_KEY_FAILED for a bad PIN, a missing administrator PIN or an unreadable record,
// RNB_ENROL_INITIALISED_NO_PIN, or the token's own code from the initialisation or the login.
int CGMUsbKeyCommonEx::CustInitCard(const char* serial, const char* pin,
                                    const unsigned int* checkedSlot) {
  // A null PIN, or one of any other length, fails before the provisioning file or the key is
  // touched.
  if (pin == nullptr || std::strlen(pin) != Enrolment::kInitPinLength) return RNB_ENROL_KEY_FAILED;
  // The administrator PIN comes from the provisioning file, read before the key is touched.
  unsigned char adminPin[Enrolment::kAdminPinLength] = {};
  if (KavroProvision::CProvision().ReadKey(KavroProvision::kAdminPin, adminPin,
                                           sizeof(adminPin)) != 0) {
    KRW_TRACE(g_CommTrace, KRW::KRW_TRACE_LEVEL_ERROR, "CustInitCard: no administrator PIN\n");
    return RNB_ENROL_KEY_FAILED;
  }
  std::uint32_t result = 0;
  unsigned int slot = 0;
  _S_DEV_CONFIG record;
  // SlotToActOn turns serial, or the already checked slot, into a slot number; its nonzero result
  // is returned unchanged.
  const int found = SlotToActOn(serial, checkedSlot, &slot);
  if (found != 0) {
    result = static_cast<std::uint32_t>(found);
  } else if (BankApi::ReadDeviceRecord(slot, kRecordFlags, record) != 0) {
    result = static_cast<std::uint32_t>(RNB_ENROL_KEY_FAILED);
  } else {
    // A copy holding exactly the PIN's characters, so it can be wiped after use without touching
    // the caller's string.
    std::string newPin(pin, Enrolment::kInitPinLength);
    _S_DEV_INITINFO block;
    Enrolment::FillInitBlock(&block, adminPin, sizeof(adminPin),
                             reinterpret_cast<unsigned char*>(&newPin[0]),
                             static_cast<unsigned int>(newPin.size()));
    result = P11_TOKEN_InitToken(slot, &block);
    // The block holds both PINs, so it is wiped straight after the call, whatever the result.
    KavroProvision::Wipe(&block, sizeof(block));
    // A key left initialised but without its user PIN gets its own code, and no login is tried on
    // it.
    if (result == KAVROT_E_INITIALISED_NO_PIN) {
      result = static_cast<std::uint32_t>(RNB_ENROL_INITIALISED_NO_PIN);
    } else if (result == 0) {
      result = KavroT_Login(slot, kUserPin, reinterpret_cast<unsigned char*>(&newPin[0]),
                            static_cast<std::uint32_t>(newPin.size()));
    }
    KavroProvision::Wipe(newPin);
  }
  // Wiped on every path that reached the key, success or failure.
  KavroProvision::Wipe(adminPin, sizeof(adminPin));
  return static_cast<int>(result);
}

// Two-phase read of the key's birth record. With out null, the length the key reports goes into
// *length. Otherwise the record is read into an area large enough for any record, and its first n
// bytes are copied out if *length is at least n.
int CGMUsbKeyCommonEx::GetIDValue(const char* serial, char* out, int* length,
                                  const unsigned int* checkedSlot) {
  if (length == nullptr) return RNB_ENROL_BAD_PARAMETER;
  unsigned int slot = 0;
  const int found = SlotToActOn(serial, checkedSlot, &slot);
  if (found != 0) return found;
  unsigned char size[16] = {};
  if (KavroT_ManTokenParam(slot, KAVRO_PARAM_BIRTH_CERT_LENGTH, size) != 0)
    return RNB_ENROL_ID_VALUE;
  std::int32_t n = 0;
  // The length is the first four bytes of the parameter's answer, in host byte order.
  std::memcpy(&n, size, sizeof(n));
  // A zero or negative length counts as a failed read, not as an empty record.
  if (n <= 0) return RNB_ENROL_ID_VALUE;
  if (out == nullptr) {
    *length = n;
    return 0;
  }
  // The largest record a key can give: two parts of key 28, the birth data's two items and the
  // fixed items. The second read is not told its room and takes its length from the key anew,
  // so its area has room for any record, whatever the key answers the second time.
  constexpr std::int32_t kLargestRecord =
      2 * 256 + 2 * static_cast<std::int32_t>(KAVRO_BIRTH_DATA_BYTES) + KAVRO_BIRTH_CERT_FIXED;
  if (n > kLargestRecord) return RNB_ENROL_ID_VALUE;
  // The caller's room is checked before the second read: a 300-byte record with *length 200 gives
  // RNB_ENROL_TOO_SMALL and writes nothing.
  if (*length < n) return RNB_ENROL_TOO_SMALL;
  std::vector<unsigned char> value(static_cast<std::size_t>(kLargestRecord));
  if (KavroT_ManTokenParam(slot, KAVRO_PARAM_BIRTH_CERT, value.data()) != 0)
    return RNB_ENROL_ID_VALUE;
  std::memcpy(out, value.data(), static_cast<std::size_t>(n));
  *length = n;
  return 0;
}

// Splits data into key groups and asks the key for one signature value per group, joining the
// values with "||". With out null, only the total length is summed. Each group gets as its room
// whatever is left of *outLen after the earlier values and separators.
int CGMUsbKeyCommonEx::GetPubKeySignValue(const char* tag, const char* serial, const char* data,
                                          int dataLen, char* out, int* outLen,
                                          const unsigned int* checkedSlot) {
  if (outLen == nullptr) return RNB_ENROL_BAD_PARAMETER;
  unsigned int slot = 0;
  const int found = SlotToActOn(serial, checkedSlot, &slot);
  if (found != 0) return found;
  if (data == nullptr || dataLen <= 0) return RNB_ENROL_BAD_KEY_GROUP;
  Enrolment::KeyGroup groups[Enrolment::kMaxKeyGroups];
  const int count =
      Enrolment::SplitKeyGroups(reinterpret_cast<const unsigned char*>(data), dataLen, groups);
  // With out null the room is 0, and X_GetPubKeySign checks room only when it writes.
  const int room = out != nullptr ? *outLen : 0;
  int total = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      if (out != nullptr) {
        if (room - total < 2) return RNB_ENROL_TOO_SMALL;
        std::memcpy(out + total, "||", 2);
      }
      // Separators count toward the total even when only sizing: three values of 100, 120 and 90
      // bytes give 314.
      total += 2;
    }
    int length = 0;
    const int rc = X_GetPubKeySign(tag, slot, groups[i].data, groups[i].length,
                                   out != nullptr ? out + total : nullptr, &length, room - total);
    // The first failing group ends the call. *outLen is then unchanged, though out may already
    // hold earlier values.
    if (rc != 0) return rc;
    total += length;
  }
  *outLen = total;
  return 0;
}

// Parses one group against tag into an additional-data record and sets the record's key-pair type.
// The key then writes either the value's length (out null) or the value itself into the record.
// The value is copied to out only if it fits room.
int CGMUsbKeyCommonEx::X_GetPubKeySign(const char* tag, unsigned int slot,
                                       const unsigned char* group, int length, char* out,
                                       int* outLen, int room) {
  st_AdditionalData record;
  std::memset(&record, 0, sizeof(record));
  std::uint32_t keyPairType = kDefaultKeyPairType;
  // A null tag or group, a length that is not positive, or a parse result of 0 all mean an
  // unusable group.
  if (tag == nullptr || group == nullptr || length <= 0 ||
      ParseRNBAdditionalInfo(reinterpret_cast<const unsigned char*>(tag), group,
                             static_cast<std::uint32_t>(length), &record) == 0) {
    return RNB_ENROL_BAD_KEY_GROUP;
  }
  // The key-pair type depends on the model: a model flag that cannot be read answers its own
  // failure rather than a value computed for the wrong type.
  std::uint32_t modelFlag = 0;
  const std::uint32_t model = KavroT_ManTokenParam(slot, kModelFlagParam, &modelFlag);
  if (model != KAVROT_OK) return X_ToKenErrToVKMQ(model);
  // The key-pair type is looked up only when the flag is 1; otherwise kDefaultKeyPairType stays.
  if (modelFlag == 1 &&
      GetKeyPairType_PubKey(slot, record.abKey, record.dwKeyLength, &keyPairType) != 0) {
    return RNB_ENROL_KEY_FAILED;
  }
  record.dwType = keyPairType;
  const std::uint32_t param =
      out == nullptr ? KAVRO_PARAM_PUBKEY_SIGN_LENGTH : KAVRO_PARAM_PUBKEY_SIGN;
  if (KavroT_ManTokenParam(slot, param, &record) != 0) return RNB_ENROL_PUBKEY_SIGN_VALUE;
  const auto answer = static_cast<std::int32_t>(record.dwOutLength);
  // When writing, a length beyond the record's output area is refused before the copy; when
  // sizing, the length only has to be positive.
  if (answer <= 0 || (out != nullptr && answer > static_cast<std::int32_t>(sizeof(record.abOut))))
    return RNB_ENROL_PUBKEY_SIGN_VALUE;
  if (out != nullptr) {
    if (answer > room) return RNB_ENROL_TOO_SMALL;
    std::memcpy(out, record.abOut, static_cast<std::size_t>(answer));
  }
  *outLen = answer;
  return 0;
}

// Finds the key-pair type matching publicKey on slot through the container walk, keeping the
// result in m_ulLastError as well as returning it.
int CGMUsbKeyCommonEx::GetKeyPairType_PubKey(unsigned int slot, const unsigned char* publicKey,
                                             unsigned int length, unsigned int* type) {
  m_ulLastError = 0;
  m_ulLastError =
      Enrolment::FindKeyPairType(m_p11, FrameBuffers(*this), slot, publicKey, length, type);
  return m_ulLastError;
}

// Opens the key, splits the certificate and key texts, and matches the signing certificate's
// public key to a key pair on the key. It then takes the encryption certificate's public key, logs
// in, imports the built block and writes the objects for the new pair. Each failing step leaves
// its code in m_ulLastError.
int CGMUsbKeyCommonEx::ImportKeyPair(const char* serial, const char* certs, int certsLen,
                                     const char* keys, int keysLen) {
  KRW_TRACE(g_CommTrace, KRW::KRW_TRACE_LEVEL_INFO, "ImportKeyPair serial:%s\n",
            serial == nullptr ? "" : serial);
  m_ulLastError = 0;
  unsigned int slot = 0;
  _S_DEV_CONFIG record;
  std::uint32_t modelFlag = 0;
  // X_OpenEnrolKey leaves its failure in m_ulLastError, which is why that value is returned.
  if (X_OpenEnrolKey(serial, RNB_ENROL_NO_USB_KEY, &slot, record, &modelFlag) != 0)
    return m_ulLastError;

  // Both texts are split and checked before anything is copied or the user logged in.
  Enrolment::ImportTexts texts;
  if (Enrolment::SplitImportTexts(certs, certsLen, keys, keysLen, &texts) != 0)
    return RNB_ENROL_BAD_PARAMETER;

  // The signing certificate and its key pair on the key.
  CRegCertDataList candidates(10);
  std::vector<unsigned char> signCert;
  std::vector<unsigned char> signKey;
  int rc = X_WriteP7_CheckCN(slot, InLines(texts.signCert), candidates, signCert, signKey);
  std::string container;
  unsigned char signKeyPairId = 0, keySpec = 0, keyPairType = 0;
  if (rc == 0) {
    rc = X_WriteP7_ComparePub(candidates, container, &signKeyPairId, &keySpec, &keyPairType,
                              signKey);
  }
  // A failure of either check is passed through X_WriteP7_CheckFailure with the slot before it is
  // returned.
  if (rc != 0) rc = X_WriteP7_CheckFailure(slot, rc);
  // The candidate list is freed on success and failure alike, before any early return.
  BankApi::FreeListData(candidates);
  if (rc != 0) {
    m_ulLastError = rc;
    return m_ulLastError;
  }

  // The encryption certificate's public key, behind the point format byte.
  CRegCertDataList more(10);
  std::vector<unsigned char> encCert;
  std::vector<unsigned char> encKey;
  rc = X_WriteP7_CheckCN(slot, InLines(texts.encCert), more, encCert, encKey);
  BankApi::FreeListData(more);
  // With the format byte in front, the key must fit in 260 bytes, so an encryption key over 259
  // bytes is refused as a parse failure.
  if (rc == 0 && encKey.size() + 1 > kImportPublicKeyRoom) rc = RNB_ENROL_PARSE_PKCS7;
  if (rc != 0) {
    m_ulLastError = X_WriteP7_CheckFailure(slot, rc);
    return m_ulLastError;
  }
  std::vector<unsigned char> publicKey = {0x04};
  publicKey.insert(publicKey.end(), encKey.begin(), encKey.end());

  const int login = X_Login(slot);
  // Only a negative login result stops the import.
  if (login < 0) {
    m_ulLastError = login;
    return m_ulLastError;
  }

  std::vector<unsigned char> block =
      Enrolment::BuildImportBlock(signKeyPairId, texts.wrappedKey, texts.privateKey,
                                  publicKey.data(), static_cast<unsigned int>(publicKey.size()));
  // In and out: it starts at kImportFirstKeyPairId and receives the id the key gave the imported
  // pair, which is later narrowed to a byte for X_CreateObject.
  std::uint32_t keyPairId = kImportFirstKeyPairId;
  const std::uint32_t imported =
      KavroT_ImportPairKeyForPXRT(slot, &keyPairId, KAVROT_KEYPAIR_PRIVATE_BLOB, block.data(),
                                  static_cast<std::uint32_t>(block.size()), nullptr, nullptr);
  // The block carries the private key material, so it is wiped before the result is examined.
  KavroProvision::Wipe(block.data(), block.size());
  if (imported != 0) {
    KRW_TRACE(g_CommTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "KavroT_ImportPairKeyForPXRT,m_ulLastError %x\n", imported);
    // The key's refused-attributes status gets its own code; any other failure is a general import
    // failure.
    m_ulLastError = imported == kImportAttributesRefused ? RNB_ENROL_IMPORT_KEY_ATTR
                                                         : RNB_ENROL_IMPORT_KEYPAIR;
    return m_ulLastError;
  }
  // The size includes the format byte: 64 key bytes plus 0x04 make 65 and select SM2, while any
  // size other than 64 or 65 selects RSA.
  const unsigned int algorithm =
      publicKey.size() == 64 || publicKey.size() == 65 ? kAlgSm2 : kAlgRsa;
  if (X_CreateObject(slot, modelFlag, algorithm, kImportKeySpec, kImportKeyPairType,
                     static_cast<unsigned char>(keyPairId), publicKey.data(),
                     static_cast<unsigned int>(publicKey.size()), false) != 0) {
    m_ulLastError = RNB_ENROL_WRITE_OBJECTS;
    return m_ulLastError;
  }
  return m_ulLastError;
}

int CGMUsbKeyCommonEx::GetDriverVersion(char* out) {
  m_ulLastError = 0;
  return Enrolment::WriteDriverVersion(out);
}

// Counts the keys whose serial starts with prefix, without touching m_ulLastError.
int CGMUsbKeyCommonEx::getMediaIDCounts(const char* prefix) {
  return Enrolment::CountKeysWithPrefix(prefix);
}

// Finds the serial of the key holding a certificate for subject by walking containers through the
// frame's buffers, and keeps the result in m_ulLastError.
int CGMUsbKeyCommonEx::GetDeviceSN(const char* subject, char* out, int* length) {
  m_ulLastError = 0;
  m_ulLastError =
      Enrolment::FindSerialBySubject(m_p11, FrameBuffers(*this), subject, out, length);
  return m_ulLastError;
}
