// GetSignature: certificate choice, login with the signing window, way choice and both ways.
#include "BankSignature.h"

#include <cstring>
#include <string>
#include <vector>

#include "BankLog.h"
#include "CertNames.h"
#include "HostDigest.h"
#include "KavroOssl.h"
#include "KavroToken.h"
#include "KeyListing.h"
#include "P11Token.h"
#include "TLVParse.h"
#include "rnbhQVT.h"

namespace BankApi {

namespace {

constexpr char kName[] = "GetSignature";
// Flags of the device-record read (the token API does not look at them).
constexpr std::uint32_t kDeviceInfoFlags = 0xE0000;
// The user PIN as the bank signing names it (the token API reads the low 16 bits).
constexpr std::uint32_t kUserPin = 0xE0000002u;
constexpr char kMarker[] = "$VerifyInitAct$Seed";
// A cancel as the PIN pad reported it before -100 (the token API no longer returns it).
constexpr std::uint32_t kOlderCancel = 0xFFFFFF97u;
// Working areas: the public key offered to the key look-up and the key's signature.
constexpr unsigned int kPublicKeyRoom = 256;
constexpr unsigned int kSignatureRoom = 300;
constexpr unsigned int kStartDigestLength = 20;
// The longest subject name and hash name the call takes (its working areas less their NUL).
constexpr int kSubjectMax = 511;
constexpr int kHashNameMax = 259;
constexpr unsigned int kSignRequestSize = 56;

void Progress(int step) { LogTRACE("rnbh:%s %d", kName, step); }

// A caller's text of a given length for a log line: at most length bytes, nothing when absent.
int LogLength(const char* text, int length) { return text != nullptr && length > 0 ? length : 0; }
const char* LogText(const char* text) { return text != nullptr ? text : ""; }

// The certificate the subject name chose, with its container-name entry.
struct ChosenCert {
  unsigned char keySpec = 0;
  std::vector<unsigned char> container;
  std::size_t certLength = 0;
};

// Walks the certificate list and the container-name list in step until the subject name
// matches; false when none does (a list that ends early ends the walk).
bool FindCertificate(const std::string& subject, const std::vector<unsigned char>& names,
                     const std::vector<unsigned char>& certs, ChosenCert* chosen) {
  std::size_t nameAt = 0;
  int index = 0;
  return ForEachCert(certs, [&](const unsigned char* der, std::size_t length) {
    if (length == 0 || nameAt + 2 > names.size()) return true;
    const std::size_t nameLength = names[nameAt + 1];
    if (nameLength > names.size() - nameAt - 2) return true;
    const unsigned char* name = names.data() + nameAt + 2;
    const unsigned char keySpec = names[nameAt];
    nameAt += 2 + nameLength;
    LogTRACE("rnbh:%s %d, szCertDN %s, nCertLen:%d", kName, ++index,
             SubjectText(der, length).c_str(), static_cast<int>(length));
    if (!CompareCertDN(subject.c_str(), der, static_cast<int>(length))) return false;
    chosen->keySpec = keySpec;
    chosen->container.assign(name, name + nameLength);
    chosen->certLength = length;
    return true;
  }) && chosen->certLength != 0;
}

// Logs the user in for signing: the cached PIN while the signing window is open (which does not
// renew it), else the PIN pad, whose good entry opens a new window. 0 or the export's code.
int LogIn(std::uint32_t slot) {
  std::uint32_t rv = KavroT_ManTokenParam(slot, KAVROT_PARAM_SIGN_PIN_VALID, nullptr);
  LogTRACE("rnbh:%s %d , dwRv = %d", kName, 10, static_cast<int>(rv));
  if (rv == KAVROT_OK) {
    rv = KavroT_Login(slot, kUserPin, nullptr, 0);
  } else {
    (void)KavroT_ManTokenParam(slot, KAVROT_PARAM_SIGN_PIN_FORGET, nullptr);
    rv = KavroT_LoginEx(slot);
    if (rv == KAVROT_OK) (void)KavroT_ManTokenParam(slot, KAVROT_PARAM_SIGN_PIN_MARK, nullptr);
  }
  if (rv == KAVROT_OK) return RNB_BANK_OK;
  LogTRACE("rnbh:%s %d, login nRet:%x", kName, 10, rv);
  // A cancel on the PIN pad (-100, or the PIN pad's older -105) and a login that timed out end
  // the signing as cancelled.
  if (rv == KAVROT_E_CANCELLED || rv == kOlderCancel || rv == KAVROT_E_TIMEOUT)
    return RNB_BANK_CANCELLED;
  return static_cast<int>(rv);
}

// Way 2: the host's digest of the plaintext (SM2: Z first), signed by the key at once. 0, or the
// export's code; the signature goes to sig and its length to *sigLength.
int SignHostHash(std::uint32_t slot, unsigned int keyId, unsigned int algorithm,
                 unsigned int hashFlag, const unsigned char* publicKey, unsigned int publicKeyLength,
                 const char* plain, int plainLen, unsigned char* sig, std::uint32_t* sigLength,
                 std::uint32_t* signResult) {
  if (algorithm == kSignAlgorithmSm2 && hashFlag != KAVROT_HASH_SM3) return RNB_BANK_SM2_NEEDS_SM3;
  unsigned char hash[kHostDigestRoom] = {};
  const unsigned int hashLength =
      HostDigestOf(hashFlag, algorithm == kSignAlgorithmSm2 ? publicKey : nullptr,
                   publicKeyLength, reinterpret_cast<const unsigned char*>(plain),
                   static_cast<unsigned int>(plainLen), hash);
  if (hashLength == 0) {
    LogTRACE("rnbh:%s %d, host digest failed", kName, 12);
    return RNB_BANK_SIGN_FAILED;
  }
  *sigLength = kSignatureRoom;
  *signResult = P11_TOKEN_Sign_RNB_Token(slot, keyId, hashFlag, hash, hashLength, sig, sigLength);
  return RNB_BANK_OK;
}

}  // namespace

unsigned int X_GetHashType(char* hashName, unsigned int algorithm, unsigned int* digestLength) {
  static const struct {
    const char* name;
    unsigned int flag;
    unsigned int length;
  } kHashes[] = {
      {"SM3", KAVROT_HASH_SM3, 32},       {"SHA1", KAVROT_HASH_SHA1, 20},
      {"MD5", KAVROT_HASH_MD5, 16},       {"SHA256", KAVROT_HASH_SHA256, 32},
      {"SHA384", KAVROT_HASH_SHA384, 48}, {"SHA512", KAVROT_HASH_SHA512, 64},
  };
  if (hashName == nullptr || digestLength == nullptr) return 0;
  const bool sm2 = algorithm == kSignAlgorithmSm2;
  if (*hashName == '\0') {
    *digestLength = sm2 ? 32 : 20;
    return sm2 ? KAVROT_HASH_SM3 : KAVROT_HASH_SHA1;
  }
  for (const auto& hash : kHashes) {
    if (std::strcmp(hashName, hash.name) != 0) continue;
    if (hash.flag == KAVROT_HASH_SM3 && !sm2) return 0;
    *digestLength = hash.length;
    return hash.flag;
  }
  return 0;
}

SignWay ChooseSignWay(unsigned int keyPairType, unsigned int algorithm, const char* plain,
                      int plainLen) {
  if (keyPairType == 5) return SignWay::HostHash;
  if (keyPairType != 3) return SignWay::OnKey;
  if (algorithm == kSignAlgorithmSm2 || plain == nullptr || plainLen < 1)
    return SignWay::HostHash;
  const std::size_t length = static_cast<std::size_t>(plainLen);
  if (::memmem(plain, length, kMarker, sizeof(kMarker) - 1) != nullptr) return SignWay::HostHash;
  TLVParse::stTLVData items{};
  unsigned char* data = reinterpret_cast<unsigned char*>(const_cast<char*>(plain));
  return TLVParse::Parse(data, static_cast<std::uint32_t>(length), &items) ? SignWay::OnKey
                                                                          : SignWay::HostHash;
}

int GetSignature(char* plain, int plainLen, char* dn, int dnLen, char* hashType, int hashTypeLen,
                 char* sigOut, int* sigLen, char* certOut, int* certLen) {
  // The plaintext is a customer's transaction: only its length is logged.
  LogTRACE("rnbh: GetSignature enter,nPlainTextLen:%d, szDn:%.*s, nDnLen:%d, strHashType:%.*s, "
           "nStrHashType:%d",
           plainLen, LogLength(dn, dnLen), LogText(dn), dnLen, LogLength(hashType, hashTypeLen),
           LogText(hashType), hashTypeLen);
  if (plainLen < 1 || plain == nullptr || dnLen < 0 || (dn == nullptr && dnLen != 0) ||
      hashTypeLen < 0 || (hashType == nullptr && hashTypeLen != 0) || sigLen == nullptr ||
      certLen == nullptr || dnLen > kSubjectMax || hashTypeLen > kHashNameMax)
    return RNB_BANK_BAD_PLAIN_LENGTH;

  std::vector<std::uint32_t> slots;
  if (ListSlots(slots) != KAVROT_OK) {
    LogTRACE("rnbh: GetSignature KavroT_GetSlotList,nRet %d", RNB_BANK_NO_DEVICE);
    return RNB_BANK_NO_DEVICE;
  }
  if (slots.empty()) return RNB_BANK_NO_DEVICE;
  if (slots.size() > 1) return RNB_BANK_MORE_THAN_ONE_KEY;
  const std::uint32_t slot = slots.front();
  Progress(3);
  _S_DEV_CONFIG record;
  if (ReadDeviceRecord(slot, kDeviceInfoFlags, record) != KAVROT_OK)
    return RNB_BANK_SIGN_RECORD_FAILED;

  // Each text within its length and up to its NUL, never past it.
  const auto within = [](const char* text, int length) -> std::string {
    if (text == nullptr) return std::string();
    return std::string(text, strnlen(text, static_cast<std::size_t>(length)));
  };
  std::string subject = within(dn, dnLen);
  std::string hashName = within(hashType, hashTypeLen);
  strupr(&subject[0]);
  strupr(&hashName[0]);
  Progress(4);

  std::vector<unsigned char> names, certs;
  const std::uint32_t listed = GetDevAllCert(slot, names, certs);
  LogTRACE("rnbh: GetSignature GetDevAllCert,dwNamesLen %d, dwCertsLen:%d",
           static_cast<int>(names.size()), static_cast<int>(certs.size()));
  // Certificates that could not be read are a failure of the key, not "no such certificate".
  if (listed != CKR_OK) {
    LogTRACE("rnbh:%s %d, GetDevAllCert nRet:%x", kName, 5, listed);
    return RNB_BANK_SIGN_FAILED;
  }
  ChosenCert chosen;
  if (!FindCertificate(subject, names, certs, &chosen)) {
    LogTRACE("rnbh: GetSignature CompareCertDN, not found ");
    return RNB_BANK_NO_CERT_MATCH;
  }
  LogTRACE("rnbh: GetSignature CompareCertDN OK");

  unsigned char publicKey[kSignatureRoom] = {};
  std::vector<unsigned char> cert(chosen.certLength);
  CRYPT_PUBKEY_STATE state{};
  state.dwKeySpec = chosen.keySpec;
  state.pbPubKey = publicKey;
  state.dwPubKeyLen = kPublicKeyRoom;
  state.pbCert = cert.data();
  state.dwCertLen = static_cast<std::uint32_t>(cert.size());
  const std::uint32_t stateResult =
      GetPubKeyAttr(slot, chosen.container.data(),
                    static_cast<unsigned int>(chosen.container.size()), &state);
  // Without its public key the pair can neither be sized nor signed with.
  if (stateResult != 0 || state.dwPubKeyLen == 0) {
    LogTRACE("rnbh:%s %d, GetPubKeyAttr nRet:%x, dwPubKeyLen:%u", kName, 7, stateResult,
             state.dwPubKeyLen);
    return RNB_BANK_SIGN_FAILED;
  }
  const unsigned int keyId = state.dwKeyId & 0xFF;
  const unsigned int algorithm = state.dwAlgorithm & 0xFF;
  const unsigned int keyPairType = state.dwKeyPairType & 0xFF;
  const unsigned int publicKeyLength = state.dwPubKeyLen;
  const unsigned int certLength = state.dwCertLen;
  Progress(7);

  if (sigOut == nullptr) {
    *sigLen = static_cast<int>(publicKeyLength);
    *certLen = static_cast<int>(certLength);
    return RNB_BANK_OK;
  }
  // The rooms: the public key's length is the signature's; checked before the PIN is asked.
  if (certOut == nullptr || *sigLen < static_cast<int>(publicKeyLength) ||
      *certLen < static_cast<int>(certLength)) {
    *sigLen = static_cast<int>(publicKeyLength);
    *certLen = static_cast<int>(certLength);
    return RNB_BANK_TOO_SMALL;
  }

  unsigned int digestLength = kStartDigestLength;
  const unsigned int hashFlag = X_GetHashType(&hashName[0], algorithm, &digestLength);
  if (hashFlag == 0) {
    LogTRACE("rnbh: GetSignature X_GetHashType failed!");
    return RNB_BANK_BAD_HASH;
  }
  Progress(9);

  const int login = LogIn(slot);
  if (login != RNB_BANK_OK) return login;

  LogTRACE("rnbh:%s %d, bKeyPairType %d", kName, 11, static_cast<int>(keyPairType));
  unsigned char sig[kSignatureRoom] = {};
  std::uint32_t sigLength = kSignatureRoom;
  std::uint32_t signResult = KAVROT_OK;
  if (ChooseSignWay(keyPairType, algorithm, plain, plainLen) == SignWay::HostHash) {
    Progress(12);
    const int code = SignHostHash(slot, keyId, algorithm, hashFlag, publicKey, publicKeyLength,
                                  plain, plainLen, sig, &sigLength, &signResult);
    if (code != RNB_BANK_OK) return code;
  } else {
    Progress(13);
    _S_DEV_SIGN_DATA request;
    std::memset(&request, 0, sizeof(request));
    request.dwSize = kSignRequestSize;
    request.dwKeyPairId = keyId;
    request.dwAlgorithm = algorithm;
    request.dwKeyPairType = keyPairType;
    request.dwHashFlag = hashFlag;
    request.pbData = reinterpret_cast<unsigned char*>(plain);
    request.dwDataLength = static_cast<std::uint32_t>(plainLen);
    request.pbPublicKey = publicKey;
    request.dwPublicKeyLength = publicKeyLength;
    request.dwSignatureLength = kSignatureRoom;
    request.pbSignature = sig;
    signResult = P11_TOKEN_Sign_RNB(slot, &request);
    sigLength = request.dwSignatureLength;
  }
  LogTRACE("rnbh:%s %d,nRet:%x, dwSignLen:%d", kName, 14, signResult,
           static_cast<int>(sigLength));
  if (signResult == KAVROT_E_CANCELLED || signResult == KAVROT_E_TIMEOUT)
    return RNB_BANK_CANCELLED;
  if (signResult != KAVROT_OK || sigLength > kSignatureRoom) return RNB_BANK_SIGN_FAILED;
  // The key's signature against the caller's room: nothing is written when it does not fit.
  if (sigLength > static_cast<std::uint32_t>(*sigLen)) {
    *sigLen = static_cast<int>(sigLength);
    *certLen = static_cast<int>(certLength);
    return RNB_BANK_TOO_SMALL;
  }

  LogHexTRACE(sig, static_cast<int>(sigLength));
  LogHexTRACE(cert.data(), static_cast<int>(certLength));
  if (sigLength != 0) std::memcpy(sigOut, sig, sigLength);
  *sigLen = static_cast<int>(sigLength);
  if (certLength != 0) std::memcpy(certOut, cert.data(), certLength);
  *certLen = static_cast<int>(certLength);
  LogTRACE("rnbh: GetSignatureEx Leave");
  LogTRACE("rnbh: GetSignature leave, nRet = %d", RNB_BANK_OK);
  return RNB_BANK_OK;
}

}  // namespace BankApi
