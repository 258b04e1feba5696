// The direct token layer's multi-part ciphers: the token library's cipher engine (software DES,
// triple DES, RC2 and RC4, RSA and SM2 with the key's key pairs, the key's own block cipher in
// pieces of at most 400 bytes with the CBC chaining kept on the host), compiled in once and run
// here over the library's own object list. Results are CK_RV values.
#include <openssl/crypto.h>

#include <climits>
#include <cstring>

#include "AlgCipher.h"
#include "KavroOssl.h"
#include "ObjectList.h"
#include "P11Frame.h"
#include "TokenLayer.h"

namespace {

constexpr std::uint32_t kOutOfMemory = 0x8007000Eu;

// Attributes of a key of the library's list, with their values (nothing is withheld here).
std::uint32_t ReadLibraryKey(void*, std::uint64_t key, CK_ATTRIBUTE* tmpl, std::uint64_t count) {
  return static_cast<std::uint32_t>(OBJECT_GetAttribute(key, tmpl, count));
}

Kavro::CAlgCipher& Engine() {
  static Kavro::CAlgCipher engine(nullptr, ReadLibraryKey);
  return engine;
}

bool IsKeyCipher(CK_MECHANISM_TYPE m) noexcept {
  return (m & 0xFFFF0000u) == 0x80110000u || (m & 0xFFFF0000u) == 0x80120000u;
}

// The engine's codes as the layer gives them.
CK_RV EngineResult(std::uint32_t code) noexcept {
  switch (code) {
    case 0: return CKR_OK;
    case P11T_E_INVALID_ARGUMENT: return CKR_ARGUMENTS_BAD;
    case P11T_E_NOT_SUPPORTED: return CKR_FUNCTION_NOT_SUPPORTED;
    case P11T_E_MECHANISM_INVALID: return CKR_MECHANISM_INVALID;
    case P11T_E_HANDLE_INVALID: return CKR_OBJECT_HANDLE_INVALID;
    case P11T_E_FUNCTION_FAILED: return CKR_FUNCTION_FAILED;
    case P11T_E_NOT_INITIALIZED: return CKR_OPERATION_NOT_INITIALIZED;
    case P11T_E_BUFFER_TOO_SMALL: return CKR_BUFFER_TOO_SMALL;
    case P11T_E_ENCRYPTED_DATA_INVALID: return CKR_ENCRYPTED_DATA_INVALID;
    case P11T_E_HOST_MEMORY:
    case kOutOfMemory:
      return CKR_HOST_MEMORY;
    default:
      // Cryptoki codes (the list's own, the engine's returned ones) stay; the key's are mapped.
      return code < 0x80000000u ? code : P11::X_ErrorToP11Convert(code);
  }
}

// Whether a code is the engine's own rather than the key's.
bool IsEngineCode(std::uint32_t code) noexcept {
  return code < 0x80000000u || (code >= P11T_E_MECHANISM_INVALID && code <= P11T_E_HOST_MEMORY) ||
         code == P11T_E_INVALID_ARGUMENT || code == P11T_E_NOT_SUPPORTED || code == kOutOfMemory;
}

// Runs an engine step in the layer's frame: its thrown or returned code becomes a CK_RV; a
// failure of the key's block cipher in an update is handed back as the key gave it.
template <typename F>
CK_RV Run(bool rawKeyFailure, F&& body) noexcept {
  const std::uint32_t code = static_cast<std::uint32_t>(P11::P11Call(
      [](std::uint32_t c) -> CK_RV { return c; }, P11T_E_FUNCTION_FAILED,
      [&]() -> CK_RV { return body(); }));
  if (rawKeyFailure && !IsEngineCode(code)) return code;
  return EngineResult(code);
}

CK_RV Init(Kavro::CK_DEVALG_DATA* context, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
           bool encrypt) {
  if (context == nullptr || mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return Run(false, [&] {
    return encrypt ? Engine().ALG_EncryptInit(context, mechanism, key)
                   : Engine().ALG_DecryptInit(context, mechanism, key);
  });
}

CK_RV Update(Kavro::CK_DEVALG_DATA* context, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
             CK_ULONG_PTR outLen, bool encrypt) {
  if (context == nullptr) return CKR_ARGUMENTS_BAD;
  // Both directions refuse a context that is not running alike.
  if (context->ulInitialized != 1 || context->ulFinished != 0) return CKR_OPERATION_NOT_INITIALIZED;
  if ((context->bDirection == 1) != encrypt) return CKR_OPERATION_NOT_INITIALIZED;
  std::uint64_t n = outLen != nullptr ? *outLen : 0;
  const CK_RV rv = Run(IsKeyCipher(context->mechanism.mechanism), [&] {
    return encrypt ? Engine().ALG_EncryptUpdate(context, in, inLen, out, outLen ? &n : nullptr)
                   : Engine().ALG_DecryptUpdate(context, in, inLen, out, outLen ? &n : nullptr);
  });
  if (outLen != nullptr && (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)) *outLen = n;
  return rv;
}

CK_RV Final(Kavro::CK_DEVALG_DATA* context, CK_BYTE_PTR out, CK_ULONG_PTR outLen, bool encrypt) {
  if (context == nullptr) return CKR_ARGUMENTS_BAD;
  std::uint64_t n = outLen != nullptr ? *outLen : 0;
  const CK_RV rv = Run(false, [&] {
    return encrypt ? Engine().ALG_EncrypFinal(context, out, outLen ? &n : nullptr)
                   : Engine().ALG_DecrypFinal(context, out, outLen ? &n : nullptr);
  });
  if (outLen != nullptr && rv == CKR_OK) *outLen = n;
  return rv;
}

}  // namespace

void P11::EndCipher(Kavro::CK_DEVALG_DATA& context) noexcept {
  if (context.pHostContext != nullptr) {
    Ossl_EncryptFinal(context.pHostContext, nullptr, nullptr);  // only releases it
    context.pHostContext = nullptr;
  }
  Kavro::CAlgCipher::SoftKey_Final(&context.pSoftKey);
  OPENSSL_cleanse(&context, sizeof(context));
}

extern "C" {

P11_EXPORT CK_RV TOKEN_EncryptInit(Kavro::CK_DEVALG_DATA* context, CK_MECHANISM_PTR mechanism,
                                   CK_OBJECT_HANDLE key) {
  return Init(context, mechanism, key, true);
}

P11_EXPORT CK_RV TOKEN_DecryptInit(Kavro::CK_DEVALG_DATA* context, CK_MECHANISM_PTR mechanism,
                                   CK_OBJECT_HANDLE key) {
  return Init(context, mechanism, key, false);
}

P11_EXPORT CK_RV TOKEN_EncryptUpdate(Kavro::CK_DEVALG_DATA* context, CK_BYTE_PTR in,
                                     CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Update(context, in, inLen, out, outLen, true);
}

P11_EXPORT CK_RV TOKEN_DecryptUpdate(Kavro::CK_DEVALG_DATA* context, CK_BYTE_PTR in,
                                     CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Update(context, in, inLen, out, outLen, false);
}

P11_EXPORT CK_RV TOKEN_EncrypFinal(Kavro::CK_DEVALG_DATA* context, CK_BYTE_PTR out,
                                   CK_ULONG_PTR outLen) {
  return Final(context, out, outLen, true);
}

P11_EXPORT CK_RV TOKEN_DecrypFinal(Kavro::CK_DEVALG_DATA* context, CK_BYTE_PTR out,
                                   CK_ULONG_PTR outLen) {
  return Final(context, out, outLen, false);
}

P11_EXPORT CK_RV TokenMuitBLockCipher(Kavro::CK_DEVALG_DATA* context, CK_BYTE_PTR in,
                                      CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (context == nullptr) return CKR_ARGUMENTS_BAD;
  if ((in == nullptr || out == nullptr) && len != 0) return CKR_ARGUMENTS_BAD;
  std::uint64_t n = 0;
  const std::uint32_t code = static_cast<std::uint32_t>(P11::P11Call(
      [](std::uint32_t c) -> CK_RV { return c; }, P11T_E_FUNCTION_FAILED,
      [&]() -> CK_RV { return Kavro::TokenMuitBLockCipher(context, in, len, out, &n); }));
  if (code == 0 && outLen != nullptr) *outLen = n;
  return code;
}

P11_EXPORT CK_RV TOKEN_DecryptRSA(CK_SLOT_ID slot, CK_BYTE keyPairSlot, CK_VOID_PTR,
                                  CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                                  CK_ULONG_PTR outLen) {
  if (keyPairSlot == 0) return CKR_FUNCTION_NOT_SUPPORTED;
  if (in == nullptr || out == nullptr || outLen == nullptr || inLen > UINT_MAX)
    return CKR_ARGUMENTS_BAD;
  std::uint32_t n = *outLen > UINT_MAX ? UINT_MAX : static_cast<std::uint32_t>(*outLen);
  const CK_RV rv = P11::X_ErrorToP11Convert(P11::KavroT(
      &KAVROT_FUNCTION_LIST::KavroT_RsaDecrypt, static_cast<std::uint32_t>(slot),
      std::uint32_t{keyPairSlot}, in, static_cast<std::uint32_t>(inLen), out, &n));
  if (rv == CKR_OK) *outLen = n;
  return rv;
}

}  // extern "C"
