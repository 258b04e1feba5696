// The bank signing on the key: the signing data and the transaction text go to the key, which
// shows the text and waits for its button (9001); the PIN pad runs the confirmation on the lent
// connection; then the signature is fetched, and checked on the host where the key's model asks
// for it ("8417": the double-prefix block recovered with the key pair's public key).
#include <cstring>

#include "KavroAlg.h"
#include "KavroLog.h"
#include "KavroOssl.h"
#include "devcmd/DeviceParam.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/KeyConfirm.h"
#include "devcmd/SignHash.h"
#include "krwapi.h"
#include "krwcategories.h"
#include "krwexception.h"
#include "krwtrace.h"

namespace {

// The signing's begin and end are traced at the progress level; the host check's end, whether it
// passed or failed, is traced at the error level.
const std::uint32_t kLevelSign = KRW::KRW_TRACE_LEVEL_PROGRESS;
const std::uint32_t kLevelCheck = KRW::KRW_TRACE_LEVEL_ERROR;

// Sizes and counts for this file. kSizeQueryLength is the size reported when no signature buffer
// is given. kMinText and kMaxText bound the text inclusively. kSignatureRoom caps how much of a
// fetched signature is kept. kCheckAttempts is the number of fetch-and-check rounds. kCommandRoom
// is the size of the command buffer. kDefaultModulusLength sizes the recovered block.
enum : unsigned int {
  kSizeQueryLength = 256,
  kMinText = 25,
  kMaxText = 1024,
  kDefaultFontGroups = 8,
  kSignatureRoom = 256,
  kCheckAttempts = 5,
  // How often a signing is asked of the key in all when the daemon cut its confirmation.
  kSigningsAsked = 3,
  kCommandRoom = 2048,
  kDefaultModulusLength = 512,
};

// Result codes of the bank signing's own checks.
enum : std::uint32_t {
  // Returned by CheckRequest when dwTextLength is outside kMinText..kMaxText.
  KAVRO_E_SIGN_TEXT_LENGTH = 0xE0120003u,
  // Returned by CheckRequest when dwDataCode or dwLanguageId is outside 1..4.
  KAVRO_E_SIGN_DISPLAY_SETTING = 0xE0120001u,
};

// Both command builders start their signing command with these four bytes.
const unsigned char kSignHeader[] = {0xE0, 0x22, 0x41, 0xE6};
const unsigned char kFetchSignature[] = {0xE0, 0x2A, 0xEE, 0x9A, 0x00};
// The reply's first two bytes are read as a big-endian count.
const unsigned char kFontGroupCount[] = {0xFC, 0xE1, 0x02, 0x00, 0x00};
// Public exponent bytes, big-endian, used with the exported modulus to recover the signed block.
const unsigned char kPublicExponent[] = {0x01, 0x00, 0x01};
// In the state form this is added to the hash id, except for SM3.
const unsigned char kStateHashFlag = 0x20;

// Compares exactly four bytes, so the model code needs no terminator.
bool IsModel(const _S_DEV_CONFIG* config, const char* model) {
  return std::memcmp(config->policy.szModelCode, model, 4) == 0;
}

// True only for "8436" keys in state mode. It picks X_GetSignData over X_GetDoubleSignData and
// selects which checks CheckRequest applies.
bool IsStateForm(const _S_DEV_CONFIG* config, const _S_DEV_SIGN_HASH* request) {
  return IsModel(config, "8436") && request->dwHashMode == KAVRO_SIGN_MODE_STATE;
}

// Writes only the low 16 bits, high byte first: 0x0123 gives 01 23.
void PutBe16(unsigned char* out, unsigned int value) {
  out[0] = static_cast<unsigned char>(value >> 8);
  out[1] = static_cast<unsigned char>(value);
}

// What the request must hold before anything is sent: 0, or the code that refuses it.
unsigned int CheckRequest(const _S_DEV_CONFIG* config, const _S_DEV_SIGN_HASH* request) {
  if (request->dwTextLength < kMinText || request->dwTextLength > kMaxText)
    return KAVRO_E_SIGN_TEXT_LENGTH;
  if (request->pbText == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  // Unsigned subtraction makes 0 wrap to 0xFFFFFFFF, so only 1..4 pass. For example, 5 gives 4,
  // which is greater than 3, and is refused.
  if (request->dwDataCode - 1 > 3 || request->dwLanguageId - 1 > 3)
    return KAVRO_E_SIGN_DISPLAY_SETTING;
  const bool model8417 = IsModel(config, "8417");
  // Only "8417" and "8436" keys can bank-sign.
  if (!model8417 && !IsModel(config, "8436")) return KAVRO_E_NOT_SUPPORTED;
  const unsigned int digestLength = KavroDigestLength(request->dwHashFlag);
  // The host check of an "8417" key repeats the double prefix, which SM3 (and no digest) lacks.
  if (model8417 && (digestLength == 0 || X_GetHashID(request->dwHashFlag, nullptr) ==
                                             KAVRO_HASHID_SM3))
    return KAVRO_E_NOT_SUPPORTED;
  if (request->pbHash == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  // The state form needs a digest id and a tail that fits the single length byte X_GetSignData
  // writes. dwHashLength is not compared with the digest length, because it travels as its own
  // four-byte field.
  if (IsStateForm(config, request)) {
    if (digestLength == 0 || request->dwTailLength > 0xFF ||
        (request->dwTailLength != 0 && request->pbTail == nullptr))
      return KAVRO_E_INVALID_ARGUMENT;
  } else if (request->dwHashLength != digestLength || digestLength == 0) {
    return KAVRO_E_INVALID_ARGUMENT;
  }
  return KAVRO_OK;
}

}  // namespace

// Opens its own connection on the descriptor. It needs a success status and at least two reply
// bytes; a reply of 00 0A gives a count of 10. On failure *count is left untouched.
unsigned int X_GetFontGroupNum(unsigned int descriptor, unsigned int* count) {
  if (count == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  CKavroSocketIns connection(descriptor);
  if (connection.Execute(kFontGroupCount, sizeof(kFontGroupCount)) !=
          static_cast<int>(KAVRO_SW_OK) ||
      connection.GetLength() < 2)
    return KAVRO_E_GENERAL;
  const unsigned char* reply = connection.GetData();
  *count = static_cast<unsigned int>(reply[0]) << 8 | reply[1];
  return KAVRO_OK;
}

void X_GetLabelNotice(unsigned char* text, unsigned int length) {
  (void)text;
  (void)length;
}

// Builds the state-form command: header, 00 and a two-byte body length, then key id, algorithm
// byte, 00, the four-byte hash length, the tail length byte, the state, the tail and the text. It
// returns the total byte count. For example, a 32-byte state, no tail and 100 text bytes give body
// 140, length bytes 00 00 8C, and 147 bytes in all.
unsigned int CKavroSocketIns::X_GetSignData(const _S_DEV_CONFIG* config,
                                            const _S_DEV_SIGN_HASH* request,
                                            unsigned char* command) {
  (void)config;
  unsigned int stateLength = 0;
  const unsigned int id = X_GetHashID(request->dwHashFlag, &stateLength);
  // The 8 counts key id, algorithm byte, 00, the four length bytes and the tail length byte.
  const unsigned int body =
      8 + stateLength + request->dwTailLength + request->dwTextLength;
  unsigned char* p = command;
  std::memcpy(p, kSignHeader, sizeof(kSignHeader));
  p += sizeof(kSignHeader);
  *p++ = 0x00;
  PutBe16(p, body);
  p += 2;
  *p++ = static_cast<unsigned char>(request->dwKeyId);
  *p++ = static_cast<unsigned char>(id == KAVRO_HASHID_SM3 ? id : id + kStateHashFlag);
  *p++ = 0x00;
  // dwHashLength goes out as four big-endian bytes, regardless of how long the state is.
  KRW::Helper::BigEndian::UInt32ToBytes(request->dwHashLength, p);
  p += 4;
  *p++ = static_cast<unsigned char>(request->dwTailLength);
  // Copies stateLength bytes as given by X_GetHashID, not dwHashLength, so pbHash must hold that
  // many.
  std::memcpy(p, request->pbHash, stateLength);
  p += stateLength;
  if (request->dwTailLength != 0) std::memcpy(p, request->pbTail, request->dwTailLength);
  p += request->dwTailLength;
  std::memcpy(p, request->pbText, request->dwTextLength);
  p += request->dwTextLength;
  return static_cast<unsigned int>(p - command);
}

// Builds the double-prefix form: key id, hash id, 00, the hash, then the text. A body under 0x100
// takes one length byte; otherwise it takes 00 and two bytes. A 32-byte hash with 100 text bytes
// gives 135 (0x87); with 300 text bytes it gives 335, written 00 01 4F.
unsigned int CKavroSocketIns::X_GetDoubleSignData(const _S_DEV_CONFIG* config,
                                                  const _S_DEV_SIGN_HASH* request,
                                                  unsigned char* command) {
  (void)config;
  const unsigned int id = X_GetHashID(request->dwHashFlag, nullptr);
  const unsigned int body = 3 + request->dwHashLength + request->dwTextLength;
  unsigned char* p = command;
  std::memcpy(p, kSignHeader, sizeof(kSignHeader));
  p += sizeof(kSignHeader);
  if (body < 0x100) {
    *p++ = static_cast<unsigned char>(body);
  } else {
    *p++ = 0x00;
    PutBe16(p, body);
    p += 2;
  }
  *p++ = static_cast<unsigned char>(request->dwKeyId);
  *p++ = static_cast<unsigned char>(id);
  *p++ = 0x00;
  std::memcpy(p, request->pbHash, request->dwHashLength);
  p += request->dwHashLength;
  std::memcpy(p, request->pbText, request->dwTextLength);
  p += request->dwTextLength;
  return static_cast<unsigned int>(p - command);
}

// Builds the block the key should have signed once, then fetches the signature up to
// kCheckAttempts times. Each signature is recovered with the public key and compared. A failed
// fetch returns the key's error at once. A match copies the signature into the request, if it
// fits.
unsigned int CKavroSocketIns::Kavro_VerifyDoubleSign(_S_DEV_SIGN_HASH* request,
                                                     const unsigned char* modulus,
                                                     unsigned int modulusLength) {
  unsigned char prefix[KAVRO_HASH_PREFIX_MAX] = {};
  unsigned int prefixLength = 0;
  // X_GetHashHeader fills the DigestInfo prefix and returns the selector ALG_Digest uses to hash
  // the text.
  const unsigned int selector = X_GetHashHeader(request->dwHashFlag, prefix, &prefixLength);
  unsigned char textDigest[64] = {};
  const int textDigestLength =
      ALG_Digest(request->pbText, request->dwTextLength, textDigest, selector);

  // The block the key signed: prefix, the request's digest, 04 and the length, the text's digest.
  unsigned char expected[KAVRO_HASH_PREFIX_MAX + 2 * 64 + 2] = {};
  unsigned int expectedLength = 0;
  std::memcpy(expected, prefix, prefixLength);
  expectedLength += prefixLength;
  std::memcpy(expected + expectedLength, request->pbHash, request->dwHashLength);
  expectedLength += request->dwHashLength;
  // The prefix's last two bytes are repeated only when the prefix has at least two. A 19-byte
  // prefix with two 32-byte digests gives 19 + 32 + 2 + 32 = 85 bytes.
  if (prefixLength >= 2) {
    std::memcpy(expected + expectedLength, prefix + prefixLength - 2, 2);
    expectedLength += 2;
  }
  std::memcpy(expected + expectedLength, textDigest, static_cast<unsigned int>(textDigestLength));
  expectedLength += static_cast<unsigned int>(textDigestLength);

  for (unsigned int attempt = 0; attempt < kCheckAttempts; ++attempt) {
    if (Execute(kFetchSignature, sizeof(kFetchSignature)) != static_cast<int>(KAVRO_SW_OK)) {
      const unsigned int error = GetErrNo();
      SetPinFlags(0);
      KRW_TRACE(g_TokenTrace, kLevelCheck, "Kavro_VerifyDoubleSign end, ulRet:%08X", error);
      return error;
    }
    unsigned char signature[kSignatureRoom] = {};
    // Only up to kSignatureRoom bytes of the reply are kept.
    const unsigned int signatureLength = GetLength() < kSignatureRoom ? GetLength() : kSignatureRoom;
    GetData(signature, signatureLength);
    // The pin flags are reset on every path after a fetch, and only once the reply is copied.
    SetPinFlags(0);
    unsigned char block[kDefaultModulusLength] = {};
    const int recovered = Ossl_RsaPublic_crypt(modulus, modulusLength, kPublicExponent,
                                               sizeof(kPublicExponent), signature,
                                               signatureLength, block, OSSL_RSA_INVERSE | 1);
    // The block must match in length, in shape (prefix + 2 × hash + 2, so the text digest must be
    // as long as dwHashLength) and in every byte. Otherwise another fetch is tried.
    if (recovered > 0 && static_cast<unsigned int>(recovered) == expectedLength &&
        expectedLength == prefixLength + 2 * request->dwHashLength + 2 &&
        std::memcmp(block, expected, expectedLength) == 0) {
      // Room is checked only after the signature is verified. When it does not fit,
      // dwSignatureLength is left as it was.
      if (signatureLength > request->dwSignatureLength) return KAVRO_E_BUFFER_TOO_SMALL;
      std::memcpy(request->pbSignature, signature, signatureLength);
      request->dwSignatureLength = signatureLength;
      KRW_TRACE(g_TokenTrace, kLevelCheck, "Kavro_VerifyDoubleSign end, ulRet:%08X", KAVRO_OK);
      return KAVRO_OK;
    }
  }
  SelectICFile(0, 0);  // the object directory A312
  KRW_TRACE(g_TokenTrace, kLevelCheck, "Kavro_VerifyDoubleSign end, ulRet:%08X", KAVRO_E_GENERAL);
  return KAVRO_E_GENERAL;
}

// A null pbSignature only reports kSizeQueryLength. Otherwise the request is checked and the
// display is set up; for "8417" the modulus is exported. The command goes out, the user confirms
// on the key, and the signature is fetched: checked on the host for "8417", copied as it stands
// for "8436".
unsigned int CKavroSocketIns::Kavro_RsaSign_rnb(_S_DEV_CONFIG* config, _S_DEV_SIGN_HASH* request) {
  if (config == nullptr || request == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  if (request->pbSignature == nullptr) {
    request->dwSignatureLength = kSizeQueryLength;
    return KAVRO_OK;
  }
  const unsigned int refused = CheckRequest(config, request);
  if (refused != KAVRO_OK) return refused;
  KRW_TRACE(g_TokenTrace, kLevelSign, "Kavro_RsaSign_rnb begin\n");

  unsigned int fontGroups = kDefaultFontGroups;
  // The key's font group count is used when it can be read; otherwise the default is kept.
  if (X_GetFontGroupNum(static_cast<unsigned int>(GetSocketID()), &fontGroups) != KAVRO_OK)
    fontGroups = kDefaultFontGroups;

  // The 1-based request values become 0-based: dwLanguageId 2 sends 1. Kavro_DeviceParam gets each
  // byte by pointer, and the data code as it stands after that call is kept in config.
  unsigned char dataCode = static_cast<unsigned char>(request->dwDataCode - 1);
  unsigned char language = static_cast<unsigned char>(request->dwLanguageId - 1);
  Kavro_DeviceParam(config, KAVRO_PARAM_DATA_CODE, &dataCode);
  Kavro_DeviceParam(config, KAVRO_PARAM_LANGUAGE, &language);
  config->token.wDataCode = dataCode;

  const bool model8417 = IsModel(config, "8417");
  unsigned char modulus[KAVRO_KEYPAIR_MAX_PART] = {};
  unsigned int modulusLength = kDefaultModulusLength;
  // The modulus must be read before the signing command, and a failure here throws instead of
  // returning a code.
  if (model8417) {
    const unsigned char keyId = static_cast<unsigned char>(request->dwKeyId);
    if (ExportKeyInfo(0x01, keyId, 0x20, modulus) != static_cast<int>(KAVRO_SW_OK))
      throw Kavro::CQVTException(GetErrNo(), "ExportKeyInfo Error!", __FILE__,
                                 "Kavro_RsaSign_rnb", __LINE__);
    // The export's reply length becomes the modulus length used in the host check.
    modulusLength = GetLength();
  }

  unsigned char command[kCommandRoom];
  const unsigned int length = IsStateForm(config, request)
                                  ? X_GetSignData(config, request, command)
                                  : X_GetDoubleSignData(config, request, command);
  // Only a signing the user confirms on the key is fetched: a key that answers 9000 (one without
  // a button signs at once) is refused like any other answer, and the signature stays on it. A
  // confirmation the daemon cut (it ended the key's wait, the signing without its effect, when it
  // set the connection aside) is asked for again.
  for (unsigned int asked = 1;; ++asked) {
    if (Execute(command, length) != static_cast<int>(KAVRO_SW_WAIT_BUTTON)) {
      KRW_TRACE(g_TokenTrace, kLevelSign, "Kavro_RsaSign_rnb end, mse err:%08X\n", GetErrNo());
      return GetErrNo();
    }
    // The confirmation runs on this same connection, with the font group count read above.
    const unsigned int confirmed =
        X_ButtonSign_ForFont(this, GetSlotID(), static_cast<unsigned int>(GetSocketID()), config,
                             fontGroups, 0);
    if (confirmed == KAVRO_OK) break;
    // Only a cut confirmation is retried, and only up to kSigningsAsked commands in all: a third
    // cut returns its code. Any other failure returns at once.
    if (confirmed != KAVRO_E_KEY_SERVED_OTHERS || asked == kSigningsAsked) return confirmed;
    KRW_TRACE(g_TokenTrace, kLevelSign,
              "Kavro_RsaSign_rnb: the daemon ended the key's wait: the signing asked for again\n");
  }

  unsigned int result = KAVRO_OK;
  if (model8417) {
    result = Kavro_VerifyDoubleSign(request, modulus, modulusLength);
  } else if (Execute(kFetchSignature, sizeof(kFetchSignature)) != static_cast<int>(KAVRO_SW_OK)) {
    result = GetErrNo();
    SetPinFlags(0);
  } else {
    unsigned int room = request->dwSignatureLength;
    // room goes in as the buffer's size and comes back as the signature's length; false means the
    // signature did not fit.
    if (GetAllData(request->pbSignature, &room)) {
      request->dwSignatureLength = room;
    } else {
      result = KAVRO_E_BUFFER_TOO_SMALL;
    }
    SetPinFlags(0);
  }
  // The usage log is written whenever the code reaches here, whatever the result.
  OS::CKavroLog::WriteLog(OS::CKavroLog::LOG_SIGN,
                          reinterpret_cast<const char*>(config->token.tokenInfo.serialNumber));
  KRW_TRACE(g_TokenTrace, kLevelSign, "Kavro_RsaSign_rnb end, err:%08X\n", result);
  return result;
}
