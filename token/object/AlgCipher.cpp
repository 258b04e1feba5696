// The cipher engine: initialisation, updates and finals on the three engines, the key's block
// cipher in pieces, padding, host digests and software RSA key blobs.
#include "AlgCipher.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KavroOssl.h"
#include "KavroToken.h"
#include "TokenApiCalls.h"
#include "krwexception.h"

// Failures of the engine carry the source name "AlgCipher", the function's name and the line.
#define ALG_THROW(code, message, function) \
  throw ::Kavro::CQVTException((code), (message), "AlgCipher", (function), __LINE__)

namespace Kavro {

namespace {

// Direction codes kept in bDirection. A wiped record reads 0, which counts as neither, so
// EndOperation skips the software key and Final treats the record as an encryption.
constexpr std::uint8_t kEncrypt = 1;
constexpr std::uint8_t kDecrypt = 2;
constexpr CK_ULONG kSm2Mechanism = 0x1041;  // SM2 on the key, under the number of CKM_ECDSA
// The key's block cipher takes at most this many bytes a call.
constexpr std::uint64_t kPieceLimit = 400;
// SM2: a plaintext piece of 16 bytes becomes 113 bytes of cipher text (97 bytes of overhead).
constexpr std::uint64_t kSm2Plain = 16;
// With the 16-byte plaintext piece, Update sizes its output by whole pieces. For example, 40
// plaintext bytes make 3 pieces and need 339 bytes of room, while 226 cipher bytes make 2 pieces
// and give 32 bytes.
constexpr std::uint64_t kSm2Cipher = 113;
// Layout of a software key blob. A 16-byte header holds a four-byte tag and three 32-bit lengths.
// The modulus sits at offset 256, the public exponent at 512 and the private exponent at 768, each
// with 256 bytes of room.
constexpr std::uint32_t kSoftKeySize = 1024;
// Room for a secret key value read in Init, and the largest RSA modulus length Init accepts.
constexpr std::uint32_t kKeyValueRoom = 256;
// The code a decryption returns when its software key cannot be built, and the code of a
// decryption update on a record that is not running (Cryptoki's own numbers).
constexpr std::uint32_t kObjectHandleInvalid = 0x82;
constexpr std::uint32_t kOperationNotInitialized = 0x91;

// Byte buffer used for every temporary copy of key material, plaintext or cipher text.
typedef std::vector<unsigned char> Scratch;

// A scratch area that is wiped when it goes.
struct CWipedScratch : Scratch {
  // The buffer starts zero-filled with n bytes.
  explicit CWipedScratch(std::size_t n) : Scratch(n) {}
  ~CWipedScratch() {
    // Cleared before the vector frees its storage, so plaintext or key bytes do not stay in
    // released memory.
    if (!empty()) OPENSSL_cleanse(data(), size());
  }
};

// The eight vendor mechanisms run through TokenMuitBLockCipher on the token, with a 16-byte block
// and a 16- or 32-byte key.
bool IsVendorCipher(CK_ULONG m) {
  switch (m) {
    case CKM_KAVRO_KEY16_CBC: case CKM_KAVRO_KEY16_ECB: case CKM_KAVRO_KEY16_CBC_PAD:
    case CKM_KAVRO_KEY16_ECB_PAD: case CKM_KAVRO_KEY32_CBC: case CKM_KAVRO_KEY32_ECB:
    case CKM_KAVRO_KEY32_CBC_PAD: case CKM_KAVRO_KEY32_ECB_PAD:
      return true;
    default:
      return false;
  }
}

// For these, CBC chaining is done here with rec->chain rather than by the token.
bool IsVendorCbc(CK_ULONG m) {
  return m == CKM_KAVRO_KEY16_CBC || m == CKM_KAVRO_KEY16_CBC_PAD || m == CKM_KAVRO_KEY32_CBC ||
         m == CKM_KAVRO_KEY32_CBC_PAD;
}

// Sets bPadding: for host ciphers it is handed to the helper's init, and in Update and Final it
// changes how many bytes are held back or produced.
bool IsPadded(CK_ULONG m) {
  return m == CKM_KAVRO_KEY16_CBC_PAD || m == CKM_KAVRO_KEY16_ECB_PAD ||
         m == CKM_KAVRO_KEY32_CBC_PAD || m == CKM_KAVRO_KEY32_ECB_PAD || m == CKM_RC2_CBC_PAD ||
         m == CKM_DES_CBC_PAD || m == CKM_DES3_CBC_PAD;
}

// The host cipher of a mechanism; 0 for none.
int HostSelector(CK_ULONG m, std::uint64_t keyLen) {
  // A 16-byte triple-DES value picks the two-key variant. Any other length, 24 bytes for example,
  // picks three-key.
  const bool twoKey = keyLen == 16;
  switch (m) {
    case CKM_RC2_ECB: return OSSL_KEY_RC2_ECB;
    case CKM_RC2_CBC: case CKM_RC2_CBC_PAD: return OSSL_KEY_RC2_CBC;
    case CKM_RC4: return OSSL_KEY_RC4;
    case CKM_DES_ECB: return OSSL_KEY_DES_ECB;
    case CKM_DES_CBC: case CKM_DES_CBC_PAD: return OSSL_KEY_DES_CBC;
    case CKM_DES3_ECB: return twoKey ? OSSL_KEY_DES2_ECB : OSSL_KEY_DES3_ECB;
    case CKM_DES3_CBC: case CKM_DES3_CBC_PAD: return twoKey ? OSSL_KEY_DES2_CBC : OSSL_KEY_DES3_CBC;
    default: return 0;
  }
}

// Mechanisms whose key length is set again through Ossl_RC2_SetKey after the host context is
// started.
bool IsRc(CK_ULONG m) {
  return m == CKM_RC2_ECB || m == CKM_RC2_CBC || m == CKM_RC2_CBC_PAD || m == CKM_RC4;
}

// Ceiling division where an empty input still counts as one piece, so one call is made. For
// example, 33 bytes in pieces of 16 give 3.
std::uint64_t Pieces(std::uint64_t len, std::uint64_t piece) {
  return len == 0 ? 1 : (len + piece - 1) / piece;
}

// Clamps lengths to 32 bits for the helper and token calls. Update has already refused inputs
// above INT_MAX.
std::uint32_t Narrow(std::uint64_t v) {
  return v > UINT_MAX ? UINT_MAX : static_cast<std::uint32_t>(v);
}

// Ends an operation: releases the host cipher context and the engine's software key, then wipes
// the whole record (key value, chaining block and pending input with it).
void EndOperation(CK_DEVALG_DATA* rec) {
  // A host context is released by running its final with no output buffer.
  if (rec->pHostContext != nullptr) {
    if (rec->bDirection == kDecrypt) {
      Ossl_DecryptFinal(rec->pHostContext, nullptr, nullptr);
    } else {
      Ossl_EncryptFinal(rec->pHostContext, nullptr, nullptr);
    }
  }
  // After a wipe bDirection is 0 and pHostContext is null, so a second EndOperation on the same
  // record only wipes it again.
  if (rec->mechanism.mechanism == CKM_RSA_PKCS && rec->bDirection != 0)
    CAlgCipher::SoftKey_Final(&rec->pSoftKey);
  // Clears every field, ulInitialized included, so the record reads as never started.
  OPENSSL_cleanse(rec, sizeof(*rec));
}

// XORs n bytes of with into target. Used for CBC chaining around the token's block calls.
void XorInto(unsigned char* target, const unsigned char* with, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) target[i] ^= with[i];
}

// Picks the encrypt or decrypt wording for messages and function names.
const char* Name(bool encrypt, const char* enc, const char* dec) { return encrypt ? enc : dec; }

}  // namespace

// ---- Initialisation ------------------------------------------------------------------------

std::uint32_t CAlgCipher::ALG_EncryptInit(void* record, CK_MECHANISM* mechanism,
                                          std::uint64_t key) {
  // The caller owns the record, and it is filled in place.
  return Init(static_cast<CK_DEVALG_DATA*>(record), mechanism, key, kEncrypt);
}

std::uint32_t CAlgCipher::ALG_DecryptInit(void* record, CK_MECHANISM* mechanism,
                                          std::uint64_t key) {
  // Same path as encryption, with the record marked for decryption.
  return Init(static_cast<CK_DEVALG_DATA*>(record), mechanism, key, kDecrypt);
}

// Reads the key type first, then drops any running operation, wipes the record and fills it
// according to the mechanism's family. Host ciphers then get their helper context started. Any
// throw after the wipe ends the operation, so the record is left zeroed and not initialized.
std::uint32_t CAlgCipher::Init(CK_DEVALG_DATA* rec, CK_MECHANISM* mechanism, std::uint64_t key,
                               std::uint8_t direction) {
  const bool encrypt = direction == kEncrypt;
  const char* fn = Name(encrypt, "ALG_EncryptInit", "ALG_DecryptInit");
  // Checked before the record is touched.
  if (rec == nullptr || mechanism == nullptr)
    ALG_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", fn);
  // Any exception from ReadKey is swallowed and read stays FUNCTION_FAILED, so an unreadable key
  // only gives the generic failure.
  CK_ULONG keyType = 0;
  CK_ATTRIBUTE typeQuery = {CKA_KEY_TYPE, &keyType, sizeof(keyType)};
  std::uint32_t read = P11T_E_FUNCTION_FAILED;
  try {
    read = ReadKey(key, &typeQuery, 1);
  } catch (const KRW::CKrwException&) {
  }
  // A key whose type cannot be read leaves the record as it was.
  if (read != P11T_OK) ALG_THROW(P11T_E_FUNCTION_FAILED, "Function Failed!", fn);

  // An operation of this record still running is dropped: its host context and software key
  // are the engine's own.
  if (rec->ulInitialized == 1 && rec->ulFinished == 0) EndOperation(rec);
  // Wipes even when nothing was running, clearing stale chaining and pending bytes. ulInitialized
  // stays 0 until the very end.
  OPENSSL_cleanse(rec, sizeof(*rec));
  rec->mechanism = *mechanism;
  const CK_ULONG m = mechanism->mechanism;
  try {
    // The secret value lives on the stack, and Wipe clears it on every exit, throws included.
    unsigned char value[kKeyValueRoom] = {};
    std::uint64_t valueLength = 0;
    struct Wipe {
      unsigned char* p;
      ~Wipe() { OPENSSL_cleanse(p, kKeyValueRoom); }
    } wipe{value};
    // RSA and EC keys have no secret value read here, so valueLength stays 0 and HostSelector
    // never picks the two-key form for them.
    if (keyType != CKK_RSA && keyType != CKK_EC) {
      CK_ATTRIBUTE q = {CKA_VALUE, value, sizeof(value)};
      std::uint32_t r = ReadKey(key, &q, 1);
      // An empty value is no key (the cipher would run on zero bytes).
      if (r == P11T_OK && q.ulValueLen == 0) r = P11T_E_ATTRIBUTE_ABSENT;
      if (r != P11T_OK) ALG_THROW(r, "Get Attribute Failed", fn);
      valueLength = q.ulValueLen;
    }
    rec->bDirection = direction;
    rec->ulFinished = 0;
    // Default block for DES and RC2. RC4, vendor, RSA and SM2 replace it below.
    rec->ulBlockSize = 8;
    rec->hKey = key;
    rec->bCbc = IsVendorCbc(m) ? 1 : 0;
    rec->bPadding = IsPadded(m) ? 1 : 0;

    // Non-zero only for the host-cipher mechanisms; it also decides whether a helper context is
    // started below.
    const int selector = HostSelector(m, valueLength);
    if (m == CKM_RSA_PKCS) {
      std::uint8_t keyPairId = 0;
      // The modulus is queried with a null buffer, so only its length comes back.
      CK_ATTRIBUTE q[2] = {{CKA_KAVRO_KEYPAIR_ID, &keyPairId, 1}, {CKA_MODULUS, nullptr, 0}};
      // The return code is not consulted. Only the modulus length is checked below, and the pair
      // id keeps 0 when it is not written.
      ReadKey(key, q, 2);
      const std::uint64_t modulusLength = q[1].ulValueLen;
      // For example, a 256-byte modulus passes, while a 0-byte or 512-byte one fails.
      if (modulusLength == 0 || modulusLength > kKeyValueRoom)
        ALG_THROW(P11T_E_FUNCTION_FAILED, "Function Failed!", fn);
      // Pair id 0 means the key is not held on the token. Its components are copied into a
      // software blob: public parts only for encryption, plus the private exponent for decryption.
      if (keyPairId == 0) {
        const std::uint32_t built = SoftKey_Init(key, encrypt ? 0 : 1, &rec->pSoftKey);
        if (built != P11T_OK) {
          // Decryption reports this by return code instead of a throw, and the record is wiped
          // first.
          if (!encrypt) {
            EndOperation(rec);
            return kObjectHandleInvalid;
          }
          ALG_THROW(P11T_E_HANDLE_INVALID, "Invalid Handle!", fn);
        }
      }
      rec->bOnKey = keyPairId != 0 ? 1 : 0;
      rec->bKeyPairId = keyPairId;
      // The block equals the modulus length, so Update asks for exactly one modulus of output
      // room.
      rec->ulKeyLen = rec->ulBlockSize = modulusLength;
    } else if (m == kSm2Mechanism) {
      std::uint8_t keyPairId = 0;
      CK_ATTRIBUTE q[2] = {{CKA_KAVRO_KEYPAIR_ID, &keyPairId, 1}, {CKA_EC_POINT, nullptr, 0}};
      ReadKey(key, q, 2);
      // SM2 always runs on the token through the key pair id.
      rec->bOnKey = 1;
      rec->bKeyPairId = keyPairId;
      rec->ulKeyLen = rec->ulBlockSize = 256;
    } else if (selector != 0) {
      rec->dwHostSelector = static_cast<std::uint32_t>(selector);
      rec->ulKeyLen = valueLength;
      // The host init reads the key from rec->key, not from the stack copy.
      std::memcpy(rec->key, value, static_cast<std::size_t>(valueLength));
      // With a block of 1, Update's needed equals the whole input and nothing is held back.
      if (m == CKM_RC4) rec->ulBlockSize = 1;  // a stream: sizes count bytes
    } else if (IsVendorCipher(m)) {
      // Bit 0x20000 of the mechanism number selects a 32-byte key; otherwise 16 bytes are used.
      rec->ulKeyLen = (m & 0x20000) != 0 ? 32 : 16;
      rec->ulBlockSize = 16;
      rec->bOnKey = 1;
      std::memcpy(rec->key, value, static_cast<std::size_t>(rec->ulKeyLen));
      // The IV is optional. Without it the chaining block stays zero from the wipe, and only its
      // first 16 bytes are used.
      if (mechanism->pParameter != nullptr) {
        if (mechanism->ulParameterLen < 16)
          ALG_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", fn);
        std::memcpy(rec->chain, mechanism->pParameter, 16);
      }
    } else {
      // The message wording differs by direction.
      ALG_THROW(P11T_E_MECHANISM_INVALID,
                Name(encrypt, "Invalid Mechanism!", "Mechanism Invalid!"), fn);
    }

    // Starts the helper's cipher context for host mechanisms only.
    if (selector != 0) {
      const unsigned char* iv = static_cast<const unsigned char*>(mechanism->pParameter);
      // RC2 takes its IV from inside CK_RC2_CBC_PARAMS instead of raw parameter bytes.
      if (m == CKM_RC2_CBC || m == CKM_RC2_CBC_PAD) {
        if (iv == nullptr || mechanism->ulParameterLen < sizeof(CK_RC2_CBC_PARAMS))
          ALG_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", fn);
        const auto* params = static_cast<const CK_RC2_CBC_PARAMS*>(mechanism->pParameter);
        // The effective bits choose how much of the value keys the cipher: never more than it has.
        if (params->ulEffectiveBits > valueLength * 8)
          ALG_THROW(CKR_MECHANISM_PARAM_INVALID, "Invalid Param!", fn);
        // For example, 128 effective bits give a key length of 16. That length is passed to
        // Ossl_RC2_SetKey below.
        rec->ulKeyLen = params->ulEffectiveBits >> 3;
        iv = params->iv;
      } else if (iv != nullptr && mechanism->ulParameterLen < 8) {
        ALG_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", fn);
      }
      // bPadding tells the helper whether to pad or strip padding itself.
      const int started =
          encrypt ? Ossl_EncryptInitEx(&rec->pHostContext, selector, rec->key, iv, rec->bPadding)
                  : Ossl_DecryptInitEx(&rec->pHostContext, selector, rec->key, iv, rec->bPadding);
      if (started != 1) ALG_THROW(P11T_E_FUNCTION_FAILED, "Function Failed!", fn);
      // Sets the key length to ulKeyLen bytes and the effective bits to ulKeyLen*8.
      if (IsRc(m) && Ossl_RC2_SetKey(rec->pHostContext, static_cast<unsigned int>(rec->ulKeyLen),
                                     rec->key, static_cast<unsigned int>(rec->ulKeyLen * 8)) != 1)
        ALG_THROW(P11T_E_FUNCTION_FAILED, "Function Failed!", fn);
    }
    // Set last, so an exception on any earlier step leaves the record not initialized.
    rec->ulInitialized = 1;
    return P11T_OK;
  } catch (...) {
    EndOperation(rec);
    throw;
  }
}

// ---- Updates -------------------------------------------------------------------------------

std::uint32_t CAlgCipher::ALG_EncryptUpdate(void* record, unsigned char* in, std::uint64_t inLen,
                                            unsigned char* out, std::uint64_t* outLen) {
  auto* rec = static_cast<CK_DEVALG_DATA*>(record);
  if (rec == nullptr) ALG_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "ALG_EncryptUpdate");
  // An update needs a started, unfinished record of the same direction.
  if (rec->ulInitialized != 1 || rec->ulFinished == 1 || rec->bDirection != kEncrypt)
    ALG_THROW(P11T_E_NOT_INITIALIZED, "Not Initialized!", "ALG_EncryptUpdate");
  return Update(rec, in, inLen, out, outLen);
}

std::uint32_t CAlgCipher::ALG_DecryptUpdate(void* record, unsigned char* in, std::uint64_t inLen,
                                            unsigned char* out, std::uint64_t* outLen) {
  auto* rec = static_cast<CK_DEVALG_DATA*>(record);
  if (rec == nullptr) ALG_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "ALG_DecryptUpdate");
  // Decryption reports a record in the wrong state with this numeric code rather than
  // P11T_E_NOT_INITIALIZED.
  if (rec->ulInitialized != 1 || rec->ulFinished == 1 || rec->bDirection != kDecrypt)
    ALG_THROW(kOperationNotInitialized, "NOT INITIALIZED!", "ALG_DecryptUpdate");
  return Update(rec, in, inLen, out, outLen);
}

// Computes the output size first, then either answers a size query or processes the input.
// Public-key mechanisms do one whole operation per call. Host ciphers stream through the helper.
// Vendor ciphers handle whole blocks through TokenMuitBLockCipher, and the remaining bytes are
// stored in rec->pending for the next call.
std::uint32_t CAlgCipher::Update(CK_DEVALG_DATA* rec, unsigned char* in, std::uint64_t inLen,
                                 unsigned char* out, std::uint64_t* outLen) {
  const bool encrypt = rec->bDirection == kEncrypt;
  const char* fn = Name(encrypt, "ALG_EncryptUpdate", "ALG_DecryptUpdate");
  const char* invalid = Name(encrypt, "Invalid Param!", "Invalid Param");
  // The cap keeps the length within what the int- and 32-bit helper calls take.
  if ((in == nullptr && inLen != 0) || inLen > INT_MAX) ALG_THROW(P11T_E_INVALID_ARGUMENT, invalid, fn);
  const CK_ULONG m = rec->mechanism.mechanism;
  const std::uint64_t block = rec->ulBlockSize;
  // Includes bytes held in the record from earlier calls.
  const std::uint64_t total = rec->ulPendingLen + inLen;
  const auto slot = static_cast<std::uint32_t>(rec->ulSlotId);

  // Worked example: block 8, 3 pending bytes and 14 new bytes give a total of 17, so needed is 16
  // and 1 byte is kept. A padded decryption with a total of 16 gets needed 8 and keeps 8.
  std::uint64_t needed = 0;
  if (m == CKM_RSA_PKCS) {
    needed = block;
  } else if (m == kSm2Mechanism) {
    needed = encrypt ? kSm2Cipher * Pieces(inLen, kSm2Plain) : kSm2Plain * Pieces(inLen, kSm2Cipher);
  } else {
    needed = total - total % block;
    // A padded decryption keeps its last whole block for the final, which removes the padding.
    if (!encrypt && rec->bPadding && total != 0 && total % block == 0) needed -= block;
  }
  // Size query only: nothing is processed and the pending bytes are left as they are.
  if (out == nullptr) {
    if (outLen == nullptr) ALG_THROW(P11T_E_INVALID_ARGUMENT, invalid, fn);
    *outLen = needed;
    return P11T_OK;
  }
  if (outLen == nullptr) ALG_THROW(P11T_E_INVALID_ARGUMENT, invalid, fn);
  const std::uint64_t room = *outLen;
  // RSA decryption is exempt here because its real length is known only after the token returns.
  // It is checked after decrypting.
  if (room < needed && !(m == CKM_RSA_PKCS && !encrypt))
    ALG_THROW(P11T_E_BUFFER_TOO_SMALL, Name(encrypt, "Buffer too small!", "Buffer too small"), fn);

  // Public-key operations: one whole operation per call.
  if (m == CKM_RSA_PKCS || m == kSm2Mechanism) {
    std::uint64_t produced = 0;
    if (m == CKM_RSA_PKCS && encrypt) {
      // Token-held RSA key: the caller's room is passed in and the token reports the produced
      // length.
      if (rec->bOnKey) {
        std::uint32_t n = Narrow(room);
        const std::uint32_t r =
            TokenApi::RsaEncrypt(slot, rec->bKeyPairId, in, Narrow(inLen), out, &n);
        if (r != KAVROT_OK) ALG_THROW(r, "", fn);
        produced = n;
      } else {
        // Reads the modulus and public-exponent lengths from the blob header and the values from
        // their fixed slots.
        const unsigned char* blob = rec->pSoftKey;
        std::uint32_t modulusLength = 0, exponentLength = 0;
        std::memcpy(&modulusLength, blob + 4, 4);
        std::memcpy(&exponentLength, blob + 8, 4);
        const int n = Ossl_RsaPublic_crypt(blob + 256, modulusLength, blob + 512, exponentLength,
                                           in, Narrow(inLen), out, 1);
        // Any non-positive result counts as failure.
        if (n <= 0) ALG_THROW(P11T_E_ENCRYPTED_DATA_INVALID, "Encrypted Data Invalid!", fn);
        produced = static_cast<std::uint64_t>(n);
      }
    } else if (m == kSm2Mechanism && encrypt) {
      // Each piece of up to 16 bytes is encrypted separately into its own 113-byte slot. For
      // example, 20 bytes go as a 16-byte piece and then a 4-byte one.
      const std::uint64_t pieces = Pieces(inLen, kSm2Plain);
      for (std::uint64_t i = 0; i < pieces; ++i) {
        const std::uint64_t piece = std::min(kSm2Plain, inLen - i * kSm2Plain);
        std::uint32_t n = static_cast<std::uint32_t>(kSm2Cipher);
        const std::uint32_t r = TokenApi::EccEncrypt(slot, rec->bKeyPairId, in + i * kSm2Plain,
                                                     Narrow(piece), out + i * kSm2Cipher, &n);
        if (r != KAVROT_OK) ALG_THROW(r, "", fn);
        produced += n;
      }
    } else {
      // Decryption into a scratch of the largest result; copied when the caller's room holds it.
      std::uint64_t pieces = 1, step = 0, slice = 0;
      if (m == kSm2Mechanism) {
        pieces = Pieces(inLen, kSm2Cipher);
        step = kSm2Cipher;
        slice = kSm2Plain;
      } else if (!rec->bOnKey) {
        // RSA decryption here needs the key on the token; a software-key record is refused.
        ALG_THROW(P11T_E_NOT_SUPPORTED, "Not Supported!", fn);
      }
      // RSA gets 512 bytes of scratch; SM2 gets 16 bytes per piece.
      CWipedScratch plain(m == kSm2Mechanism ? pieces * slice : 512);
      for (std::uint64_t i = 0; i < pieces; ++i) {
        std::uint32_t r = 0;
        std::uint32_t n = 0;
        if (m == kSm2Mechanism) {
          const std::uint64_t piece = std::min(step, inLen - i * step);
          n = static_cast<std::uint32_t>(slice);
          // Plaintexts are packed back to back at the running produced offset.
          r = TokenApi::EccDecrypt(slot, rec->bKeyPairId, in + i * step, Narrow(piece),
                                   plain.data() + produced, &n);
        } else {
          n = static_cast<std::uint32_t>(plain.size());
          r = TokenApi::RsaDecrypt(slot, rec->bKeyPairId, in, Narrow(inLen), plain.data(), &n);
        }
        if (r != KAVROT_OK) ALG_THROW(r, "", fn);
        produced += n;
      }
      *outLen = produced;
      // outLen already carries the produced size, so a caller with too little room learns how much
      // to supply.
      if (room < produced) ALG_THROW(P11T_E_BUFFER_TOO_SMALL, "Buffer too small!", fn);
      std::memcpy(out, plain.data(), static_cast<std::size_t>(produced));
    }
    *outLen = produced;
    return P11T_OK;
  }

  // Host ciphers: the helper buffers partial blocks itself. The pending count kept below then only
  // serves Final's size and its check for remaining bytes.
  if (!rec->bOnKey && rec->pHostContext != nullptr) {
    int n = 0;
    const int r = encrypt ? Ossl_EncryptUpdate(rec->pHostContext, out, &n, in, Narrow(inLen))
                          : Ossl_DecryptUpdate(rec->pHostContext, out, &n, in, Narrow(inLen));
    if (r != 1) ALG_THROW(P11T_E_FUNCTION_FAILED, "Function Failed!", fn);
    *outLen = static_cast<std::uint64_t>(n);
  } else if (needed > 0 && needed >= rec->ulPendingLen) {
    CWipedScratch scratch(static_cast<std::size_t>(needed));
    std::memcpy(scratch.data(), rec->pending, static_cast<std::size_t>(rec->ulPendingLen));
    std::memcpy(scratch.data() + rec->ulPendingLen, in,
                static_cast<std::size_t>(needed - rec->ulPendingLen));
    // Writes needed bytes to out and advances the chaining block.
    const std::uint32_t r = TokenMuitBLockCipher(rec, scratch.data(), needed, out, outLen);
    if (r != P11T_OK) {
      // A failed decryption returns its code without throwing, and the pending bytes stay as they
      // were.
      if (encrypt) ALG_THROW(r, "Chipher Failed!", fn);
      return r;
    }
  } else {
    *outLen = 0;
  }

  // The bytes behind the last whole block handled wait for the next call.
  const std::uint64_t keep = total - needed;
  // Built in a separate buffer because the kept bytes may come partly from rec->pending itself.
  unsigned char tail[sizeof(rec->pending)];
  // The kept bytes either lie wholly in the new input or reach back into the old pending bytes.
  if (keep <= inLen) {
    if (keep != 0) std::memcpy(tail, in + (inLen - keep), static_cast<std::size_t>(keep));
  } else {
    // For example, 5 pending bytes, 2 new bytes and block 8 give a total of 7, so needed is 0, 7
    // bytes are kept, and 5 of them are old.
    const std::uint64_t old = keep - inLen;
    std::memcpy(tail, rec->pending + (rec->ulPendingLen - old), static_cast<std::size_t>(old));
    if (inLen != 0) std::memcpy(tail + old, in, static_cast<std::size_t>(inLen));
  }
  std::memcpy(rec->pending, tail, static_cast<std::size_t>(keep));
  // The temporary copy is cleared; only rec->pending keeps the bytes.
  OPENSSL_cleanse(tail, sizeof(tail));
  rec->ulPendingLen = keep;
  // With less than one block in total, nothing counts as produced, even if the helper returned
  // bytes.
  if (total < block) *outLen = 0;
  return P11T_OK;
}

// ---- Finals --------------------------------------------------------------------------------

std::uint32_t CAlgCipher::ALG_EncrypFinal(void* record, unsigned char* out,
                                          std::uint64_t* outLen) {
  auto* rec = static_cast<CK_DEVALG_DATA*>(record);
  if (rec == nullptr) ALG_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "ALG_EncrypFinal");
  // Unlike the updates, no state check is made before Final.
  return Final(rec, out, outLen);
}

std::uint32_t CAlgCipher::ALG_DecrypFinal(void* record, unsigned char* out,
                                          std::uint64_t* outLen) {
  auto* rec = static_cast<CK_DEVALG_DATA*>(record);
  if (rec == nullptr) ALG_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "ALG_DecrypFinal");
  // Shares Final with encryption; the direction comes from the record.
  return Final(rec, out, outLen);
}

// Sizes the last output, answers a size query, or finishes the operation. Public-key operations
// only end here. Vendor ciphers pad or unpad and run the pending bytes through the token. Host
// ciphers call the helper's final. Every path that finishes ends the record and sets ulFinished.
std::uint32_t CAlgCipher::Final(CK_DEVALG_DATA* rec, unsigned char* out, std::uint64_t* outLen) {
  const bool encrypt = rec->bDirection != kDecrypt;
  const char* fn = Name(encrypt, "ALG_EncrypFinal", "ALG_DecrypFinal");
  const CK_ULONG m = rec->mechanism.mechanism;
  const bool publicKey = m == CKM_RSA_PKCS || m == kSm2Mechanism;
  // Guards the divisions below against a zero block on a wiped record.
  const std::uint64_t block = rec->ulBlockSize != 0 ? rec->ulBlockSize : 1;
  const std::uint64_t pending = rec->ulPendingLen;
  std::uint64_t finalSize = pending;
  if (publicKey) {
    finalSize = 0;
  } else if (rec->bPadding) {
    // For example, with block 8: encrypting 5 pending bytes gives 8, and encrypting 8 gives 16 (a
    // full pad block). Decrypting 8 gives 8.
    finalSize = encrypt ? (pending / block + 1) * block : pending - pending % block;
  }
  // Size query: the record stays running.
  if (out == nullptr) {
    if (outLen == nullptr) ALG_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", fn);
    *outLen = finalSize;
    return P11T_OK;
  }
  // SM2 and RSA output was already produced by Update, so Final only ends the operation.
  if (publicKey) {
    EndOperation(rec);
    // Set after the wipe, so the record reads as finished rather than blank.
    rec->ulFinished = 1;
    if (outLen != nullptr) *outLen = 0;
    return P11T_OK;
  }
  if (outLen == nullptr) ALG_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", fn);
  if (*outLen < finalSize)
    ALG_THROW(P11T_E_BUFFER_TOO_SMALL, Name(encrypt, "Buffer too Small!", "Buffer too smalle!"),
              fn);

  if (rec->bOnKey || rec->pHostContext == nullptr) {
    // One spare byte, so the scratch area is never empty.
    CWipedScratch scratch(static_cast<std::size_t>(std::max(finalSize, pending)) + 1);
    std::memcpy(scratch.data(), rec->pending, static_cast<std::size_t>(pending));
    // Vendor padding is chosen by bit 0x100 of the mechanism number, not by bPadding.
    const bool vendorPadding = IsVendorCipher(m) && (m & 0x100) != 0;
    bool ok = true;
    if (encrypt && vendorPadding)
      ok = AddPKCSPadding(scratch.data() + pending, block, pending, finalSize);
    if (ok) ok = TokenMuitBLockCipher(rec, scratch.data(), finalSize, out, outLen) == P11T_OK;
    // After decryption, outLen is shortened by the pad count held in the last byte.
    if (ok && !encrypt && vendorPadding) ok = RemovePKCSPadding(out, block, finalSize, outLen);
    if (!ok) {
      EndOperation(rec);
      ALG_THROW(P11T_E_FUNCTION_FAILED, "Function Failed!", fn);
    }
  } else {
    // Detached first, so the EndOperation calls below do not run a second final on it.
    void* context = rec->pHostContext;
    rec->pHostContext = nullptr;  // every final frees it
    int n = 0;
    int r = 1;
    if (!encrypt) {
      // The helper's final always runs (with no room it would only release the context, and a
      // held-back last block or a broken stream would go unnoticed); at most one block comes.
      unsigned char last[32];
      // The helper may write up to 32 bytes here before the size is checked against the caller's
      // room.
      n = static_cast<int>(sizeof(last));
      r = Ossl_DecryptFinal(context, last, &n);
      // A result larger than the caller's room counts as failure.
      if (r == 1 && static_cast<std::uint64_t>(n) > *outLen) r = 0;
      if (r == 1) std::memcpy(out, last, static_cast<std::size_t>(n));
      OPENSSL_cleanse(last, sizeof(last));
    } else if (rec->bPadding || pending != 0) {
      r = Ossl_EncryptFinal(context, out, &n);
    } else {
      Ossl_EncryptFinal(context, nullptr, nullptr);
    }
    // On failure the record is ended before throwing.
    if (r != 1) {
      EndOperation(rec);
      ALG_THROW(P11T_E_FUNCTION_FAILED, Name(encrypt, "Function Failed", "Ossl_DecryptFinal Failed!"),
                fn);
    }
    *outLen = static_cast<std::uint64_t>(n);
  }
  // Wipes everything, then marks the record finished so further updates are refused.
  EndOperation(rec);
  rec->ulFinished = 1;
  return P11T_OK;
}

// ---- The key's block cipher, padding, digests, software keys -------------------------------

std::uint32_t TokenMuitBLockCipher(CK_DEVALG_DATA* rec, unsigned char* in, std::uint64_t len,
                                   unsigned char* out, std::uint64_t* outLen) {
  // Splits the input into pieces of at most 400 bytes for DevAlgCalc. For CBC it XORs the first
  // block of each piece with rec->chain: before encryption on the input, after decryption on the
  // output. The chain then takes the piece's last cipher block. For example, 1000 bytes go as 400,
  // 400 and 200.
  if (rec == nullptr)
    ALG_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "TokenMuitBLockCipher");
  const bool encrypt = rec->bDirection == kEncrypt;
  const std::uint64_t block = rec->ulBlockSize;
  // The XOR works on this copy, so the caller's input stays unchanged.
  CWipedScratch scratch(static_cast<std::size_t>(len) + 1);  // the caller's input stays as it is
  if (len != 0) std::memcpy(scratch.data(), in, static_cast<std::size_t>(len));
  std::uint64_t offset = 0;
  std::uint64_t left = len;
  while (left > 0) {
    const std::uint64_t piece = std::min(left, kPieceLimit);
    const std::uint64_t head = std::min(block, piece);
    if (encrypt && rec->bCbc) XorInto(scratch.data() + offset, rec->chain, head);
    std::uint32_t n = static_cast<std::uint32_t>(piece);
    const std::uint32_t r = TokenApi::DevAlgCalc(
        static_cast<std::uint32_t>(rec->ulSlotId), rec->bDirection,
        static_cast<std::uint32_t>(rec->mechanism.mechanism), rec->key, scratch.data() + offset,
        static_cast<std::uint32_t>(piece), out + offset, &n);
    if (r != KAVROT_OK) return r;
    // Each piece comes back whole, or the operation cannot go on.
    if (n != piece) return P11T_E_FUNCTION_FAILED;
    if (!encrypt && rec->bCbc) XorInto(out + offset, rec->chain, head);
    if (rec->bCbc && n >= block) {
      // The last cipher block is the output when encrypting and the input copy when decrypting.
      const unsigned char* last = (encrypt ? out : scratch.data()) + offset + n - block;
      std::memcpy(rec->chain, last, static_cast<std::size_t>(block));
    }
    offset += n;
    left -= n;
  }
  // On success, every byte asked for was produced.
  if (outLen != nullptr) *outLen = len;
  return P11T_OK;
}

// Writes n bytes of value n, where n runs from 1 to blockSize. For example, block 16 with 5 data
// bytes gives 11 bytes of 11, and 16 data bytes give a whole block of 16s.
bool AddPKCSPadding(unsigned char* pad, std::uint64_t blockSize, std::uint64_t dataLen,
                    std::uint64_t capacity) {
  if (pad == nullptr || blockSize == 0 || dataLen > capacity || blockSize > capacity) return false;
  const std::uint64_t n = blockSize - dataLen % blockSize;
  // A pad count must fit in one byte and within the stated capacity.
  if (dataLen + n > capacity || n > 255) return false;
  std::memset(pad, static_cast<int>(n), static_cast<std::size_t>(n));
  return true;
}

// The last byte gives the pad count. For example, 32 bytes ending in 4 leave 28.
bool RemovePKCSPadding(unsigned char* data, std::uint64_t blockSize, std::uint64_t len,
                       std::uint64_t* outLen) {
  if (data == nullptr || len == 0 || len < blockSize) return false;
  const unsigned char b = data[len - 1];
  if (b == 0 || b > blockSize) return false;
  *outLen = len - b;
  return true;
}

// Any mechanism not listed hashes with SHA-1. The data is fed in parts. When raw is 0 the digest
// is wrapped by Ossl_DigestEncode; otherwise it is returned as is.
std::uint32_t CAlgCipher::X_CalcDigest(std::uint64_t mechanism, const unsigned char* data,
                                       std::uint64_t len, unsigned char* out,
                                       std::uint64_t* outLen, std::int8_t raw) {
  int hash = OSSL_HASH_SHA1;
  switch (mechanism) {
    case CKM_SHA512_RSA_PKCS: hash = OSSL_HASH_SHA512; break;
    case CKM_SHA384_RSA_PKCS: hash = OSSL_HASH_SHA384; break;
    case CKM_SHA256_RSA_PKCS: hash = OSSL_HASH_SHA256; break;
    case CKM_MD5_RSA_PKCS: hash = OSSL_HASH_MD5; break;
    default: break;
  }
  void* context = nullptr;
  if (Ossl_DigestInit(&context, hash) != 1) return P11T_E_FUNCTION_FAILED;
  std::uint64_t done = 0;
  while (done < len) {
    // Parts of at most 1<<30 bytes keep each length within an unsigned int.
    const unsigned int part = Narrow(std::min<std::uint64_t>(len - done, 1u << 30));
    if (Ossl_DigestUpdate(context, data + done, part) != 1) {
      // On a failed update the context is released through a final with no output.
      Ossl_DigestFinal(context, nullptr, nullptr);
      return P11T_E_FUNCTION_FAILED;
    }
    done += part;
  }
  unsigned char digest[128];
  unsigned int digestLength = 0;
  if (Ossl_DigestFinal(context, digest, &digestLength) != 1) return P11T_E_FUNCTION_FAILED;
  unsigned char encoded[128 + 32];
  unsigned int length = digestLength;
  const unsigned char* result = digest;
  if (raw == 0) {
    if (Ossl_DigestEncode(hash, encoded, &length, digest, digestLength) != 1)
      return P11T_E_FUNCTION_FAILED;
    result = encoded;
  }
  // The output checks come after hashing, so a null buffer still costs a full digest.
  if (out == nullptr || outLen == nullptr) return P11T_E_INVALID_ARGUMENT;
  if (*outLen < length) return P11T_E_BUFFER_TOO_SMALL;
  std::memcpy(out, result, length);
  *outLen = length;
  return P11T_OK;
}

// Allocates a zeroed blob of kSoftKeySize and reads the key's components straight into their
// 256-byte slots. It then writes the header. On success the caller owns the blob and frees it
// through SoftKey_Final.
std::uint32_t CAlgCipher::SoftKey_Init(std::uint64_t key, std::uint8_t withPrivate,
                                       unsigned char** blob) {
  if (blob == nullptr) ALG_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "SoftKey_Init");
  auto* p = static_cast<unsigned char*>(std::calloc(1, kSoftKeySize));
  if (p == nullptr) ALG_THROW(P11T_E_HOST_MEMORY, "Host Memory!", "SoftKey_Init");
  CK_ATTRIBUTE q[3] = {{CKA_MODULUS, p + 256, 256},
                       {CKA_PUBLIC_EXPONENT, p + 512, 256},
                       {CKA_PRIVATE_EXPONENT, p + 768, 256}};
  std::uint32_t r = P11T_E_FUNCTION_FAILED;
  try {
    // Two attributes for public use, three with the private exponent. A thrown error becomes its
    // code.
    r = ReadKey(key, q, withPrivate ? 3 : 2);
  } catch (const KRW::CKrwException& e) {
    r = e.GetUCode();
  }
  if (r != P11T_OK) {
    // A failed read wipes and frees the blob, and *blob is left untouched.
    SoftKey_Final(&p);
    return r;
  }
  // The four-byte tag differs by whether the private exponent is present.
  std::memcpy(p, withPrivate ? "ME 4" : "ME 3", 4);
  for (int i = 0; i < 3; ++i) {
    // Records each slot's length; the third is 0 for a public-only blob.
    const std::uint32_t len = i < (withPrivate ? 3 : 2) ? static_cast<std::uint32_t>(q[i].ulValueLen) : 0;
    std::memcpy(p + 4 + 4 * i, &len, 4);
  }
  *blob = p;
  return P11T_OK;
}

// Clears the whole blob before freeing and nulls the pointer, so a repeated call does nothing.
std::uint32_t CAlgCipher::SoftKey_Final(unsigned char** blob) {
  if (blob != nullptr && *blob != nullptr) {
    OPENSSL_cleanse(*blob, kSoftKeySize);
    std::free(*blob);
    *blob = nullptr;
  }
  return P11T_OK;
}

}  // namespace Kavro
