// The direct token layer's key wrapping and packing: a secret key of the library's list enciphered
// with a public key and deciphered into a new secret key, Base64 and PKCS#7 SignedData.
#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <vector>

#include "KavroOssl.h"
#include "KavroP11.h"
#include "ObjectList.h"
#include "P11Frame.h"
#include "TokenLayer.h"

namespace {

// Room for the secret key's value in Token_WrapKey; a value that cannot be read into this room
// ends the wrap with CKR_KEY_SIZE_RANGE.
constexpr CK_ULONG kMaxWrapped = 512;    // a secret key's value at most
// Room for the deciphered key in Token_UnWrapKey; the update step gets all of it and the final
// step gets what the update left.
constexpr CK_ULONG kMaxUnwrapped = 2048;

// A byte area wiped when it goes.
struct CSecret {
  // Zero-filled, so bytes past what a helper writes stay zero until the wipe.
  explicit CSecret(std::size_t n) : bytes(n, 0) {}
  ~CSecret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  CSecret(const CSecret&) = delete;
  CSecret& operator=(const CSecret&) = delete;
  std::vector<CK_BYTE> bytes;
};

// A cipher context that is ended (and wiped) when it goes.
struct CContext {
  // Value-initialised, so the destructor's EndCipher works on zeroed fields even when an init call
  // fails and the function returns early.
  Kavro::CK_DEVALG_DATA data{};
  ~CContext() { P11::EndCipher(data); }
};

// Reads the bytes as a little-endian number, the last byte ending most significant: {04 00 00 00}
// with len 4 gives 4.
CK_ULONG Ulong(const CK_BYTE* v, CK_ULONG len) noexcept {
  CK_ULONG out = 0;
  for (CK_ULONG i = len; i-- > 0;) out = out << 8 | v[i];
  return out;
}

// One attribute of a key of the list: its bytes (room: max) or false.
bool Read(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_BYTE* out, CK_ULONG max, CK_ULONG* len) {
  // The room goes in as ulValueLen; after a successful call it holds the value's length.
  CK_ATTRIBUTE a = {type, out, max};
  if (OBJECT_GetAttribute(h, &a, 1) != CKR_OK) return false;
  *len = a.ulValueLen;
  return true;
}

bool TrueFlag(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
  CK_BYTE b = 0;
  CK_ULONG n = 0;
  // Only a one-byte value counts, and any nonzero byte is true; a failed read is false.
  return Read(h, type, &b, 1, &n) && n == 1 && b != CK_FALSE;
}

bool ClassOf(CK_OBJECT_HANDLE h, CK_OBJECT_CLASS* cls) {
  CK_BYTE v[8] = {};
  CK_ULONG n = 0;
  // A class is taken as 4 or 8 bytes, the two CK_ULONG widths; any other length is refused.
  if (!Read(h, CKA_CLASS, v, sizeof(v), &n) || (n != 4 && n != 8)) return false;
  *cls = Ulong(v, n);
  return true;
}

}  // namespace

extern "C" {

CK_RV Token_WrapKey(CK_SLOT_ID slot, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrappingKey,
                    CK_OBJECT_HANDLE key, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (mechanism == nullptr || outLen == nullptr) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_CLASS wrappingClass = 0, keyClass = 0;
  if (!ClassOf(wrappingKey, &wrappingClass) || !ClassOf(key, &keyClass))
    return CKR_KEY_HANDLE_INVALID;
  // The flags are checked before the classes, so a key pair lacking CKA_WRAP gets
  // CKR_ATTRIBUTE_VALUE_INVALID, not CKR_KEY_NOT_WRAPPABLE.
  if (!TrueFlag(wrappingKey, CKA_WRAP) || !TrueFlag(key, CKA_EXTRACTABLE))
    return CKR_ATTRIBUTE_VALUE_INVALID;
  if (keyClass != CKO_SECRET_KEY || wrappingClass != CKO_PUBLIC_KEY) return CKR_KEY_NOT_WRAPPABLE;
  // The value is wiped on every return through CSecret.
  CSecret value(kMaxWrapped);
  CK_ULONG valueLen = 0;
  if (!Read(key, CKA_VALUE, value.bytes.data(), kMaxWrapped, &valueLen))
    return CKR_KEY_SIZE_RANGE;

  // The output takes the wrapping key's modulus.
  CK_BYTE bits[8] = {};
  CK_ULONG n = 0;
  CK_ULONG size = 0;
  // A 2048-bit modulus gives 256 bytes; without CKA_MODULUS_BITS the length of CKA_MODULUS is
  // queried with no buffer. If neither is read, size stays 0.
  if (Read(wrappingKey, CKA_MODULUS_BITS, bits, sizeof(bits), &n) && (n == 4 || n == 8)) {
    size = Ulong(bits, n) / 8;
  } else {
    CK_ATTRIBUTE modulus = {CKA_MODULUS, nullptr, 0};
    if (OBJECT_GetAttribute(wrappingKey, &modulus, 1) == CKR_OK) size = modulus.ulValueLen;
  }
  // A null out makes this a length query, answered before any cipher work.
  if (out == nullptr) {
    *outLen = size;
    return CKR_OK;
  }
  const CK_ULONG room = *outLen;
  if (room < size) return CKR_BUFFER_TOO_SMALL;

  CContext context;
  CK_RV rv = TOKEN_EncryptInit(&context.data, mechanism, wrappingKey);
  if (rv != CKR_OK) return rv;
  // The slot is set only once the init has succeeded.
  context.data.ulSlotId = slot;
  CK_ULONG update = room;
  rv = TOKEN_EncryptUpdate(&context.data, value.bytes.data(), valueLen, out, &update);
  if (rv != CKR_OK) return rv;
  // Final gets the room left after the update: with room 256 and 0 bytes from the update, last is
  // 256.
  CK_ULONG last = room - update;
  rv = TOKEN_EncrypFinal(&context.data, out + update, &last);
  // On any failure *outLen keeps the caller's room.
  if (rv == CKR_OK) *outLen = update + last;
  return rv;
}

CK_RV Token_UnWrapKey(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                      CK_OBJECT_HANDLE unwrappingKey, CK_BYTE_PTR wrapped, CK_ULONG wrappedLen,
                      CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR newKey) {
  KRW_TRACE(g_P11Trace, KRW::KRW_TRACE_LEVEL_INFO, "Token_UnWrapKey\n");
  if (mechanism == nullptr || wrapped == nullptr || newKey == nullptr ||
      (tmpl == nullptr && count != 0))
    return CKR_ARGUMENTS_BAD;
  CK_OBJECT_CLASS keyClass = 0;
  if (!ClassOf(unwrappingKey, &keyClass)) return CKR_KEY_HANDLE_INVALID;
  if (keyClass != CKO_PRIVATE_KEY && keyClass != CKO_SECRET_KEY) return CKR_KEY_NOT_WRAPPABLE;
  CK_BYTE newClass[8] = {};
  CK_ATTRIBUTE classQuery = {CKA_CLASS, newClass, sizeof(newClass)};
  // The new key's template must name CKO_SECRET_KEY as its class; a template without CKA_CLASS is
  // refused as well.
  if (!P11::Object_GetAttribsFromTemplate(tmpl, count, &classQuery, 1) ||
      (classQuery.ulValueLen != 4 && classQuery.ulValueLen != 8) ||
      Ulong(newClass, classQuery.ulValueLen) != CKO_SECRET_KEY)
    return CKR_KEY_NOT_WRAPPABLE;

  CSecret plain(kMaxUnwrapped);
  CK_ULONG plainLen = 0;
  {
    CContext context;
    CK_RV rv = TOKEN_DecryptInit(&context.data, mechanism, unwrappingKey);
    if (rv != CKR_OK) return rv;
    context.data.ulSlotId = slot;
    CK_ULONG update = kMaxUnwrapped;
    rv = TOKEN_DecryptUpdate(&context.data, wrapped, wrappedLen, plain.bytes.data(), &update);
    if (rv != CKR_OK) return rv;
    CK_ULONG last = kMaxUnwrapped - update;
    rv = TOKEN_DecrypFinal(&context.data, plain.bytes.data() + update, &last);
    if (rv != CKR_OK) return rv;
    plainLen = update + last;
  }

  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = OBJECT_CreateSecKey(slot, session, tmpl, count, &h);
  if (rv != CKR_OK) return rv;
  CK_ATTRIBUTE value = {CKA_VALUE, plain.bytes.data(), plainLen};
  // The object is made first and its value set after, so a failed set must destroy it.
  if (OBJECT_SetAttribute(h, &value, 1) != CKR_OK) {
    OBJECT_DestroyObject(slot, h);  // no key without its value stays behind
    return CKR_KEY_HANDLE_INVALID;
  }
  *newKey = h;
  return CKR_OK;
}

CK_RV Token_Base64Encode(CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  // The cap keeps inLen within unsigned int for the helper's call.
  if ((in == nullptr && inLen != 0) || outLen == nullptr || inLen > UINT_MAX / 2)
    return CKR_ARGUMENTS_BAD;
  // 4 characters per 3 bytes, a line feed per 48 bytes, the helper's NUL.
  const CK_ULONG room = 4 * ((inLen + 2) / 3) + (inLen + 47) / 48 + 1;
  // For 48 bytes the room is 4*16 + 1 + 1 = 66.
  std::vector<char> text(room, 0);
  unsigned int n = 0;
  if (inLen != 0) Ossl_Base64Encode(in, static_cast<unsigned int>(inLen), text.data(), &n);
  // A length reaching the room is taken as failure, not copied.
  if (n >= room) return CKR_FUNCTION_FAILED;
  // With out null, n is returned with CKR_OK as the needed length.
  if (out != nullptr && *outLen < n) {
    *outLen = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (out != nullptr) std::memcpy(out, text.data(), n);
  *outLen = n;
  return CKR_OK;
}

CK_RV Token_Base64Decode(CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if ((in == nullptr && inLen != 0) || outLen == nullptr || inLen > UINT_MAX / 2)
    return CKR_ARGUMENTS_BAD;
  // For 8 characters the room is 3*8/4 + 3 = 9; the decoded bytes are wiped when data goes.
  CSecret data(3 * inLen / 4 + 3);
  unsigned int n = 0;
  if (inLen != 0 && Ossl_Base64Decode(reinterpret_cast<const char*>(in),
                                      static_cast<unsigned int>(inLen), data.bytes.data(), &n) != 1)
    return CKR_DATA_INVALID;
  if (n > data.bytes.size()) return CKR_FUNCTION_FAILED;
  if (out != nullptr && *outLen < n) {
    *outLen = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (out != nullptr) std::memcpy(out, data.bytes.data(), n);
  *outLen = n;
  return CKR_OK;
}

CK_RV Token_SignPKCS7(CK_BYTE_PTR cert, CK_ULONG certLen, CK_BYTE_PTR signature,
                      CK_ULONG signatureLen, CK_BYTE_PTR content, CK_ULONG contentLen,
                      CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (cert == nullptr || signature == nullptr || outLen == nullptr ||
      (content == nullptr && contentLen != 0) || certLen > INT_MAX || signatureLen > INT_MAX ||
      contentLen > UINT_MAX || *outLen > UINT_MAX)
    return CKR_ARGUMENTS_BAD;
  // The helper receives the caller's room in n and is expected to give back the length it needs or
  // wrote.
  unsigned int n = static_cast<unsigned int>(*outLen);
  const int packed = Ossl_PackP7(cert, static_cast<int>(certLen), signature,
                                 static_cast<int>(signatureLen), out, &n, content,
                                 static_cast<unsigned int>(contentLen));
  // Only a failure with out given and a needed length above the room is reported as too small;
  // with out null, a helper failure returns CKR_FUNCTION_FAILED, so a length comes back only when
  // the helper succeeds.
  if (packed != 1 && out != nullptr && n > *outLen) {
    *outLen = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (packed != 1) return CKR_FUNCTION_FAILED;
  *outLen = n;
  return CKR_OK;
}

}  // extern "C"
