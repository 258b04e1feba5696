// The signing facade: its state, the outputs and the two signing roads.
#include "SignPlugin.h"

#include <cstring>
#include <memory>
#include <vector>

#include "HostDigest.h"
#include "KavroToken.h"
#include "KeyListing.h"
#include "P11Token.h"
#include "TLVParse.h"
#include "devcmd/DeviceParam.h"
#include "frame/HashType.h"

namespace {

// The facade's own result codes, returned through Keep alongside the token API's codes passed on
// by Code.
constexpr long kRefused = 4;
constexpr long kPinBlocked = 8;
constexpr long kNoCertificate = 14;
constexpr long kNoDevice = 15;
// The packing of the PKCS#7 built here failed (the wrapper family's general failure).
constexpr long kPackingFailed = 1;
constexpr unsigned int kSlotRoom = 10;
constexpr CK_FLAGS kUserPinToBeChanged = 0x80000;
constexpr unsigned int kMechanismSha1Rsa = 6;  // CKM_SHA1_RSA_PKCS
// The token API's public-key export: room, part-one length at 4, parts one third of the blob.
constexpr std::uint32_t kExportRoom = 2304;
constexpr std::uint32_t kSm2PartLength = 65;
constexpr unsigned int kSm2KeyBytes = 64;
constexpr unsigned int kAlgorithmRsa = 1;
constexpr unsigned int kAlgorithmSm2 = 2;
constexpr int kNameRoom = 256;
constexpr unsigned int kSignRequestSize = 56;

// Copies four bytes in host byte order, so a field at any offset of a token buffer can be read
// without alignment.
std::uint32_t ReadU32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// The token API's 32-bit codes as the facade hands them on.
long Code(std::uint32_t rv) { return static_cast<std::int32_t>(rv); }

// A certificate the key lists, with its key pair.
struct ListedCert {
  // Byte 1 of the key's 3-byte certificate-list entry.
  unsigned int keyPairId = 0;
  // Byte 2 of that entry: 3, 4 or 5 decide the way in ChooseWay.
  unsigned int keyPairType = 0;
};

// The way a key signs: 1 on the key with the bank's text shown, 2 the host's digest; 0 refused.
int ChooseWay(bool model8436, unsigned int keyPairType, unsigned int algorithm, bool bankText) {
  // A key that is not the 8436 model takes way 1 for the bank's text and way 2 otherwise. On the
  // 8436, type 4 with a plain text gives 0 (refused), and an unknown type gives 0 as well.
  if (!model8436) return bankText ? 1 : 2;
  int way = 0;
  if (keyPairType == 3) way = bankText ? 1 : 2;
  if (keyPairType == 4 && bankText) way = 1;
  if (keyPairType == 5) way = 2;
  // On the 8436 a type-3 SM2 pair always takes the host's digest, even for the bank's text.
  if (way != 0 && keyPairType == 3 && algorithm == kAlgorithmSm2) way = 2;
  return way;
}

}  // namespace

// m_cert is zero-filled on the heap with kCertRoom bytes, and the destructor releases it.
CSignPlugin::CSignPlugin()
    : m_keySpec(0),
      m_containerName{},
      m_cert(new unsigned char[kCertRoom]()),
      m_certLength(0),
      m_lastResult(0),
      m_signature{},
      m_signatureLength(0),
      m_text{},
      m_textLength(0) {}

CSignPlugin::~CSignPlugin() { delete[] m_cert; }

// ---- state ----------------------------------------------------------------------------------

long CSignPlugin::SetPlainText(char* text) {
  // strnlen stops at kTextRoom, so a text without a NUL in that room is refused and the stored
  // text is emptied, not cut short.
  const std::size_t length = text != nullptr ? strnlen(text, kTextRoom) : 0;
  if (length >= kTextRoom) {
    m_textLength = 0;
    std::memset(m_text, 0, sizeof(m_text));
    return Keep(kRefused);
  }
  if (length != 0) std::memcpy(m_text, text, length);
  m_text[length] = '\0';
  m_textLength = static_cast<unsigned int>(length);
  return Keep(0);
}

void CSignPlugin::ForgetSignature() noexcept {
  // A zero length means no signature is held; the sign calls test it to choose between signing
  // again and reusing the held one.
  m_signatureLength = 0;
  std::memset(m_signature, 0, sizeof(m_signature));
}

long CSignPlugin::CleanText() {
  m_textLength = 0;
  std::memset(m_text, 0, sizeof(m_text));
  // Clearing the text also drops its signature, so the next call starts a fresh signing.
  ForgetSignature();
  return Keep(0);
}

long CSignPlugin::Init() { return Keep(Code(CKavroP11::Init(KavroPaths::kP11Library))); }

long CSignPlugin::GetSlotList(std::uint64_t* slots, std::uint64_t* count) {
  if (count == nullptr) return Keep(Code(CKR_ARGUMENTS_BAD));
  // More keys than this are not served; a larger room is taken as this one.
  constexpr std::uint64_t kMostSlots = 256;
  // Example: a count of 1000 is taken as 256, and a count of 3 stays 3.
  const std::uint64_t room = *count < kMostSlots ? *count : kMostSlots;
  // With no slots array, the call only asks how many slots there are.
  std::vector<unsigned int> list(slots != nullptr ? room : 0);
  unsigned int n = static_cast<unsigned int>(room);
  const CK_RV rv = CKavroP11::GetSlotList(slots != nullptr ? list.data() : nullptr, &n);
  if (rv == CKR_OK && slots != nullptr)
    for (unsigned int i = 0; i < n && i < room; ++i) slots[i] = list[i];
  // The count is also updated on CKR_BUFFER_TOO_SMALL, so the caller learns the size it needs.
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) *count = n;
  return Keep(Code(static_cast<std::uint32_t>(rv)));
}

long CSignPlugin::OpenSession(unsigned int slot) {
  return Keep(Code(static_cast<std::uint32_t>(CKavroP11::OpenSession(slot))));
}

long CSignPlugin::CloseSession() {
  (void)CKavroP11::CloseSession();
  return Keep(0);
}

long CSignPlugin::ListKeys(std::uint64_t* slots, std::uint64_t* count) {
  const long loaded = Init();
  if (loaded != 0) return loaded;
  const long listed = GetSlotList(slots, count);
  if (listed != 0) return listed;
  // Loading and listing can succeed with no key present, which is reported as kNoDevice.
  return *count == 0 ? kNoDevice : 0;
}

// ---- the PKCS#11 road ------------------------------------------------------------------------

long CSignPlugin::X_RawSign(char* dn, char* text) {
  if (text == nullptr || *text == '\0') return Keep(kRefused);
  std::uint64_t slots[kSlotRoom] = {};
  std::uint64_t count = kSlotRoom;
  const long listed = ListKeys(slots, &count);
  if (listed != 0) return Keep(listed);

  // A key pulled out since the list is passed over; the keys still there are searched.
  bool chosen = false;
  unsigned int slot = 0;
  // Ends at the first key whose certificate matches dn, and leaves that key's session open for the
  // signing below.
  for (std::uint64_t i = 0; i < count && !chosen; ++i) {
    slot = static_cast<unsigned int>(slots[i]);
    std::uint64_t arrival = 0;
    const BankApi::ListedKey there = BankApi::ArrivalOfListedKey(slot, &arrival);
    if (there == BankApi::ListedKey::kLeft) continue;
    if (there == BankApi::ListedKey::kFailed) return Keep(kNoDevice);
    const long opened = OpenSession(slot);
    // A failed open is skipped only when the key has gone since its arrival was taken; a key still
    // present returns the error.
    if (opened != 0 && BankApi::ListedKeyLeft(slot, arrival)) continue;
    if (opened != 0) return Keep(opened);
    // In and out: the room on entry, the certificate's length on return.
    m_certLength = kCertRoom;
    if (EnumCertDNFromToken(m_containerName, kContainerRoom, m_cert, &m_certLength,
                            &m_keySpec) != 0) {
      m_certLength = 0;
      CloseSession();
      if (BankApi::ListedKeyLeft(slot, arrival)) continue;
      return Keep(kNoCertificate);
    }
    // A zero-length certificate or a subject that X_CompareCertDN does not match (non-zero) closes
    // this session and tries the next key.
    if (m_certLength == 0 || X_CompareCertDN(dn) != 0) {
      CloseSession();
      continue;
    }
    chosen = true;
  }
  if (!chosen) {
    CloseSession();
    return Keep(kNoCertificate);
  }

  _S_DEV_CONFIG record;
  std::memset(&record, 0, sizeof(record));
  // The record's size field is set before the query.
  record.dwSize = KAVRO_DEV_CONFIG_SIZE;
  if (P11_TOKEN_GetTokenInfo(slot, nullptr, &record) != 0) {
    CloseSession();
    return Keep(kNoDevice);
  }
  // A PIN with no tries left is refused before any PIN is asked for.
  if (record.userPin.bTriesLeft == 0) {
    CloseSession();
    return Keep(kPinBlocked);
  }
  CK_TOKEN_INFO info;
  std::memset(&info, 0, sizeof(info));
  const CK_RV read = GetTokenInfo(slot, &info);
  if (read != CKR_OK) {
    CloseSession();
    return Keep(Code(static_cast<std::uint32_t>(read)));
  }
  // When the token flags a PIN that must be changed, the change comes first, before the PIN is
  // verified.
  if ((info.flags & kUserPinToBeChanged) != 0) {
    const std::uint32_t set = X_setPin(slot);
    if (set != 0) {
      CloseSession();
      return Keep(Code(set));
    }
  }
  const std::uint32_t verified = X_verifyPin(slot);
  if (verified != 0) {
    CloseSession();
    return Keep(Code(verified));
  }
  // The room goes in and Sign sets the length; on failure the partial signature is dropped.
  m_signatureLength = kSignatureRoom;
  const int signedCode =
      Sign(m_containerName, static_cast<unsigned char>(m_keySpec), kMechanismSha1Rsa, 0,
           reinterpret_cast<unsigned char*>(text), static_cast<unsigned int>(std::strlen(text)),
           m_signature, &m_signatureLength);
  if (signedCode != 0) ForgetSignature();
  CloseSession();
  return Keep(signedCode);
}

long CSignPlugin::Deliver(unsigned char* content, unsigned int contentLength, char* out,
                          unsigned int* outLen) {
  // Without outLen nothing can be reported, so the text and its signature are dropped.
  if (outLen == nullptr) {
    CleanText();
    return Keep(kRefused);
  }
  const int packed = PackagePKCS7(0, m_cert, m_certLength, m_signature, m_signatureLength, content,
                                  contentLength, reinterpret_cast<unsigned char*>(out), outLen);
  if (packed != 0) {
    CleanText();
    return Keep(packed);
  }
  // A size query (out null) keeps the text and signature, so the second call packs the same
  // signature without signing again.
  if (out == nullptr) return Keep(0);
  CleanText();
  return Keep(0);
}

long CSignPlugin::SignStoredText(char* dn) {
  // A held signature is reused as it is; this early 0 does not pass through Keep.
  if (m_signatureLength != 0) return 0;
  const long signedCode = X_RawSign(dn, m_text);
  if (signedCode == 0) return 0;
  CleanText();
  return Keep(signedCode);
}

long CSignPlugin::DetachedSign(char* dn, char* text, char* out, unsigned int* outLen) {
  // The text is stored only when no signature is held, so the second call after a size query keeps
  // the first text. An overlong text leaves m_text empty, and X_RawSign then refuses it.
  if (m_signatureLength == 0) SetPlainText(text);
  const long signedCode = SignStoredText(dn);
  if (signedCode != 0) return signedCode;
  return Deliver(nullptr, 0, out, outLen);
}

// The text argument is not used: the text must already have been stored, and it becomes the PKCS#7
// content.
long CSignPlugin::AttachedSign(char* dn, char*, char* out, unsigned int* outLen) {
  if (m_textLength == 0) return Keep(kRefused);
  const long signedCode = SignStoredText(dn);
  if (signedCode != 0) return signedCode;
  return Deliver(reinterpret_cast<unsigned char*>(m_text), m_textLength, out, outLen);
}

long CSignPlugin::RawSign(char* dn, char* text, char* out, unsigned int* outLen) {
  if (m_signatureLength == 0) SetPlainText(text);
  const long signedCode = SignStoredText(dn);
  if (signedCode != 0) return signedCode;
  // With no outLen, the encoding is given a zero room.
  unsigned int none = 0;
  const int encoded = Base64Code(m_signature, m_signatureLength,
                                 reinterpret_cast<unsigned char*>(out),
                                 outLen != nullptr ? outLen : &none);
  // The stored text and signature are dropped only when an output buffer was given, so a size
  // query keeps them.
  if (out != nullptr) CleanText();
  Keep(encoded);
  return 0;
}

// ---- the token API's road --------------------------------------------------------------------

long CSignPlugin::C_RawSign(char* a, char* b, char* dn, int hashAlg, char* text) {
  if (text == nullptr || *text == '\0' || a == nullptr || b == nullptr || dn == nullptr)
    return Keep(kRefused);
  std::uint64_t slots[kSlotRoom] = {};
  std::uint64_t count = kSlotRoom;
  const long listed = ListKeys(slots, &count);
  if (listed != 0) return Keep(listed);

  // The certificate whose subject name begins with dn, from the own list of the first key listed
  // (one pulled out since the list is passed over).
  unsigned char list[KAVRO_CERT_LIST_BYTES] = {};
  std::uint32_t entries = 0;
  std::uint32_t slot = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    slot = static_cast<std::uint32_t>(slots[i]);
    std::uint64_t arrival = 0;
    const BankApi::ListedKey there = BankApi::ArrivalOfListedKey(slot, &arrival);
    if (there == BankApi::ListedKey::kLeft) continue;
    if (there == BankApi::ListedKey::kFailed) break;
    if (P11_TOKEN_ManTokenParam(slot, KAVRO_PARAM_CERT_LIST, list) == 0) {
      entries = ReadU32(list + 3 * KAVRO_CERT_LIST_ENTRIES);
      break;
    }
    // A failing list read moves to the next key only when this key has gone; otherwise the search
    // stops with no entries, which ends in kRefused.
    if (!BankApi::ListedKeyLeft(slot, arrival)) break;
  }
  if (entries > KAVRO_CERT_LIST_ENTRIES) entries = KAVRO_CERT_LIST_ENTRIES;
  const std::size_t dnLength = std::strlen(dn);
  ListedCert taken;
  bool found = false;
  std::unique_ptr<unsigned char[]> record(new unsigned char[KAVRO_CERT_RECORD_BYTES]);
  for (std::uint32_t i = 0; i < entries && !found; ++i) {
    std::memset(record.get(), 0, KAVRO_CERT_RECORD_BYTES);
    // The read request starts with the entry's 3 bytes. The reply holds the DER length at byte 3
    // and the DER from byte 7.
    std::memcpy(record.get(), list + 3 * i, 3);
    if (P11_TOKEN_ManTokenParam(slot, KAVRO_PARAM_CERT_READ, record.get()) != 0) continue;
    const std::uint32_t length = ReadU32(record.get() + 3);
    if (length == 0 || length > KAVRO_CERT_DATA_ROOM) continue;
    char name[kNameRoom] = {};
    int nameLength = kNameRoom;
    if (Ossl_ParseCertDN(record.get() + 7, static_cast<int>(length), name, &nameLength) != 0)
      continue;
    // A prefix match: dn "CN=AB" accepts a subject "CN=ABC", and a parsed name shorter than dn
    // never matches.
    if (static_cast<std::size_t>(nameLength) < dnLength || std::memcmp(name, dn, dnLength) != 0)
      continue;
    taken.keyPairId = list[3 * i + 1];
    taken.keyPairType = list[3 * i + 2];
    std::memcpy(m_cert, record.get() + 7, length);
    m_certLength = length;
    std::memset(m_containerName, 0, sizeof(m_containerName));
    // The container name holds the parsed subject name of the chosen certificate.
    std::memcpy(m_containerName, name, static_cast<std::size_t>(nameLength));
    found = true;
  }
  if (!found) return Keep(kRefused);

  // Its public key from the "ME 3" blob: RSA the modulus, SM2 X || Y after the 04.
  std::vector<unsigned char> blob(kExportRoom);
  std::uint32_t blobLength = kExportRoom;
  const std::uint32_t exported =
      P11_TOKEN_ExportPairKey(slot, taken.keyPairId, KAVROT_KEYPAIR_PUBLIC_BLOB, blob.data(),
                              &blobLength);
  if (exported != 0) return Keep(Code(exported));
  // The blob must fit its room and hold at least the length field read at offset 4.
  if (blobLength > kExportRoom || blobLength < 8) return Keep(kRefused);
  const std::uint32_t partOne = ReadU32(blob.data() + 4);
  // Part one, the public key, starts one third into the blob: for example, at byte 65 of a
  // 195-byte blob.
  const std::uint32_t partAt = blobLength / 3;
  if (partOne == 0 || partOne > blobLength - partAt) return Keep(kRefused);
  // A 65-byte part one (04 || X || Y) marks SM2, and the 04 is skipped so publicKey is the 64-byte
  // X || Y. Otherwise the pair is RSA, and part one is its modulus.
  const bool sm2 = partOne == kSm2PartLength;
  const unsigned int algorithm = sm2 ? kAlgorithmSm2 : kAlgorithmRsa;
  unsigned char* publicKey = blob.data() + partAt + (sm2 ? 1 : 0);
  const unsigned int publicKeyLength = sm2 ? kSm2KeyBytes : partOne;

  std::uint32_t model8436 = 0;
  // Only the value 1 counts as the 8436 model; a failed read refuses the signing.
  if (P11_TOKEN_ManTokenParam(slot, KAVRO_PARAM_MODEL_8436, &model8436) != 0)
    return Keep(kRefused);
  const std::uint32_t textLength = static_cast<std::uint32_t>(std::strlen(text));
  TLVParse::stTLVData items{};
  // The bank's text is a plaintext that TLVParse accepts.
  const bool bankText = TLVParse::Parse(reinterpret_cast<unsigned char*>(text), textLength, &items);
  const int way = ChooseWay(model8436 == 1, taken.keyPairType, algorithm, bankText);
  if (way == 0) return Keep(kRefused);

  // The PIN is verified only after a way is chosen, so a refused way never asks for it.
  const std::uint32_t verified = X_verifyPin(slot);
  if (verified != 0) {
    CloseSession();
    return Keep(Code(verified));
  }
  // hashAlg 257 to 261 map to the flags below; any other value gives 0.
  const std::uint32_t hashFlags = HashFlagsOf(hashAlg);
  std::uint32_t signedCode = 0;
  if (way == 1) {
    _S_DEV_SIGN_DATA request;
    std::memset(&request, 0, sizeof(request));
    request.dwSize = kSignRequestSize;
    request.dwKeyPairId = taken.keyPairId;
    request.dwAlgorithm = algorithm;
    request.dwKeyPairType = taken.keyPairType;
    request.dwHashFlag = hashFlags;
    request.pbData = reinterpret_cast<unsigned char*>(text);
    request.dwDataLength = textLength;
    request.pbPublicKey = publicKey;
    request.dwPublicKeyLength = publicKeyLength;
    request.dwSignatureLength = kSignatureRoom;
    request.pbSignature = m_signature;
    signedCode = P11_TOKEN_Sign_RNB(slot, &request);
    m_signatureLength = request.dwSignatureLength;
  } else {
    // SM2 with the host's digest needs SM3.
    if (sm2 && hashFlags != KAVROT_HASH_SM3) {
      CloseSession();
      return Keep(kRefused);
    }
    unsigned char digest[BankApi::kHostDigestRoom] = {};
    const unsigned int digestLength =
        BankApi::HostDigestOf(hashFlags, sm2 ? publicKey : nullptr, publicKeyLength,
                              reinterpret_cast<unsigned char*>(text), textLength, digest);
    m_signatureLength = kSignatureRoom;
    signedCode = KavroT_RsaSign(slot, taken.keyPairId, hashFlags, digest, digestLength,
                                m_signature, &m_signatureLength);
  }
  // A reported length over the room counts as a failure, with the general code when the token
  // returned 0.
  if (signedCode != 0 || m_signatureLength > kSignatureRoom) {
    ForgetSignature();
    if (signedCode == 0) signedCode = KAVROT_E_GENERAL;
  }
  CloseSession();
  return Keep(Code(signedCode));
}

long CSignPlugin::CryptSign(char* a, char* b, char* dn, int hashAlg, char* text, char* out,
                            unsigned int* outLen) {
  // Signs only when no signature is held; after a size query, the held signature and text are
  // packed again.
  if (m_signatureLength == 0) {
    SetPlainText(text);
    const long signedCode = C_RawSign(a, b, dn, hashAlg, m_text);
    if (signedCode != 0) {
      ForgetSignature();
      return Keep(signedCode);
    }
  }
  unsigned char* der = nullptr;
  unsigned int derLength = 0;
  // The PKCS#7 is built from the stored text, the held signature and the chosen certificate, under
  // the hash of hashAlg.
  if (Ossl_PKCS7_Sign(X_OSSL_HASHTYPE(HashFlagsOf(hashAlg)),
                      reinterpret_cast<unsigned char*>(m_text), m_textLength, m_signature,
                      m_signatureLength, m_cert, m_certLength, &der, &derLength) != 1) {
    ForgetSignature();
    return Keep(kPackingFailed);
  }
  // Base64 in lines of 64 characters, each ended by a line feed, and a terminator.
  std::vector<char> text64(4 * (derLength / 3 + 1) + derLength / 48 + 2);
  unsigned int length = 0;
  (void)Ossl_Base64Encode(der, derLength, text64.data(), &length);
  Ossl_PKCS7_free(der);
  if (outLen == nullptr) return Keep(kRefused);
  const unsigned int room = *outLen;
  *outLen = length;
  if (out == nullptr) return Keep(0);
  if (room < length) return Keep(kRefused);
  std::memcpy(out, text64.data(), length);
  // A NUL is added only when the room has a byte to spare beyond the text.
  if (room > length) out[length] = '\0';
  ForgetSignature();
  return Keep(0);
}

long CSignPlugin::pkcs7(unsigned char* cert, unsigned int certLen, unsigned char* data,
                        unsigned int dataLen, unsigned char* sig, unsigned int sigLen,
                        unsigned char* out, unsigned int* outLen) {
  // Widened for the token call, and narrowed back after it.
  std::uint64_t length = outLen != nullptr ? *outLen : 0;
  const std::uint32_t rv = P11_TOKEN_SignPKCS7(cert, certLen, data, dataLen, sig, sigLen, out,
                                               outLen != nullptr ? &length : nullptr);
  if (outLen != nullptr) *outLen = static_cast<unsigned int>(length);
  return Keep(Code(rv));
}

int CSignPlugin::X_OSSL_HASHTYPE(std::uint32_t hashFlags) {
  return static_cast<int>(::X_OSSL_HASHTYPE(hashFlags));
}

std::uint32_t CSignPlugin::HashFlagsOf(int hashAlg) {
  switch (hashAlg) {
    case 257: return KAVROT_HASH_SHA1;
    case 258: return KAVROT_HASH_SHA256;
    case 259: return KAVROT_HASH_SHA384;
    case 260: return KAVROT_HASH_SHA512;
    case 261: return KAVROT_HASH_SM3;
    default: return 0;
  }
}
