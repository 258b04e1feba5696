// The access object's slots, token information, login and PIN, PIN entry on the key's keypad,
// session secret keys with the key's block cipher, RSA with a container's keys, and the packing
// of signatures through the library's vendor entries. PINs and key values pass through as the
// caller's bytes; none is copied or logged.
#include <cstdint>
#include <cstring>
#include <vector>

#include "P11Inter.h"
#include "P11InterTools.h"
#include "devcmd/DeviceParam.h"

using namespace p11inter;

namespace {

// Slot ids the library is asked for at most.
constexpr CK_ULONG kSlotRoom = 64;
// Handles a search for one object takes in.
constexpr CK_ULONG kOne = 2;
// The model whose keys take the PIN on their own keypad.
constexpr char kKeypadModel[4] = {'8', '4', '1', '7'};
// HipVerifyPin's result when the device's model code differs from kKeypadModel; no keypad request
// is sent then.
constexpr CK_RV kNotThisModel = 0xE011FFFFul;

// These are not const because Attr takes a void* value; the session-key templates below point at
// them for their one-byte boolean attributes.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

// Turns the pointer handed out by GenerateKey and ImportSessionKey back into the object handle
// stored in it. The casts here and there must stay mirrored.
CK_OBJECT_HANDLE HandleOf(void* key) {
  return static_cast<CK_OBJECT_HANDLE>(reinterpret_cast<std::uintptr_t>(key));
}

// The block cipher's ECB mechanism of a key type; a type of neither size takes the 16-byte one.
CK_MECHANISM_TYPE EcbOf(unsigned int keyType) {
  return keyType == CKK_KAVRO_KEY32 ? CKM_KAVRO_KEY32_ECB : CKM_KAVRO_KEY16_ECB;
}

}  // namespace

// ---- The one object of a container's key spec ---------------------------------------------------

CK_RV CP11Inter::FindOne(CK_OBJECT_CLASS cls, tag_H_DATA* name, unsigned char keySpec,
                         CK_OBJECT_HANDLE* object) {
  // Class, key spec and container name must all match. A null name record gives a container
  // attribute with a null value and zero length.
  CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof(cls)), Attr(CKA_KAVRO_KEY_SPEC, &keySpec, 1),
                         NameAttr(name)};
  // There is room for two handles so that a second match can be seen; asking for one would hide an
  // ambiguous name and key spec.
  CK_OBJECT_HANDLE handles[kOne];
  CK_ULONG found = 0;
  const CK_RV rv = Find(tmpl, 3, handles, kOne, &found);
  if (rv != CKR_OK) return rv;
  // Zero matches and two or more matches both give CKR_DATA_INVALID. *object is written only when
  // exactly one object matches.
  if (found != 1) return CKR_DATA_INVALID;
  *object = handles[0];
  return CKR_OK;
}

// ---- Slots and token -------------------------------------------------------------------------

CK_RV CP11Inter::GetSlotList(unsigned int* slots, unsigned int* count) {
  // Without a function list no library call can be made. Every method here that calls the library
  // checks this first.
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  // A fixed stack list of kSlotRoom ids is filled by a single C_GetSlotList call with CK_TRUE,
  // which asks only for slots that hold a token.
  CK_SLOT_ID list[kSlotRoom];
  CK_ULONG n = kSlotRoom;
  const CK_RV rv = m_pFuncList->C_GetSlotList(CK_TRUE, list, &n);
  if (rv != CKR_OK) return rv;
  // A count past the list's room is a faulty library's: none of it is read.
  if (n > kSlotRoom) return CKR_GENERAL_ERROR;
  // When slots is given, *count is the caller's room. If it is smaller, the needed count is
  // written back with CKR_BUFFER_TOO_SMALL and nothing is copied. When slots is null, only the
  // count is returned; for example, 3 tokens give *count = 3 and CKR_OK.
  if (slots != nullptr && n > *count) {
    *count = static_cast<unsigned int>(n);
    return CKR_BUFFER_TOO_SMALL;
  }
  // Slot ids are narrowed to unsigned int for the caller.
  for (CK_ULONG i = 0; slots != nullptr && i < n; ++i) slots[i] = static_cast<unsigned int>(list[i]);
  *count = static_cast<unsigned int>(n);
  return CKR_OK;
}

CK_RV CP11Inter::GetTokenInfo(unsigned int slot, CK_TOKEN_INFO* info) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  return m_pFuncList->C_GetTokenInfo(slot, info);
}

CK_RV CP11Inter::GetEncodeType(unsigned int slot, unsigned int* encodeType) {
  // A null encodeType is not an error: nothing is asked and CKR_OK is returned.
  if (encodeType == nullptr) return CKR_OK;
  return P11_TOKEN_ManTokenParam(slot, KAVRO_PARAM_TEXT_ENCODING, encodeType);
}

CK_RV CP11Inter::HipVerifyPin(unsigned int slot) {
  _S_DEV_CONFIG config;
  std::memset(&config, 0, sizeof(config));
  config.dwSize = sizeof(config);
  const CK_RV rv = GetDeviceInfo(slot, &config);
  if (rv != CKR_OK) return rv;
  // Only the first four bytes of the model code are compared, with no terminator check, so a
  // longer code that starts with 8417 also matches.
  if (std::memcmp(config.policy.szModelCode, kKeypadModel, sizeof(kKeypadModel)) != 0)
    return kNotThisModel;
  // The keypad verification is requested by setting the parameter to 1. No PIN bytes pass through
  // this call.
  std::uint32_t one = 1;
  return P11_TOKEN_ManTokenParam(slot, KAVRO_PARAM_KEYPAD_VERIFY, &one);
}

// ---- Login and PIN ---------------------------------------------------------------------------

CK_RV CP11Inter::IsLogin() {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  CK_SESSION_INFO info;
  std::memset(&info, 0, sizeof(info));
  // A failed session query counts as not logged in and returns 0, not the library's error. Results
  // other than CKR_GENERAL_ERROR are 0 or 1, carried in a CK_RV.
  if (m_pFuncList->C_GetSessionInfo(m_hSession, &info) != CKR_OK) return 0;
  // Only the two user states count; a security-officer session also gives 0.
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS ? 1 : 0;
}

CK_RV CP11Inter::Login(tag_H_DATA* pin) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  if (pin == nullptr) return CKR_ARGUMENTS_BAD;
  // This always logs in as CKU_USER on the object's current session, with the PIN record's bytes
  // and length passed unchanged.
  const CK_RV rv = m_pFuncList->C_Login(m_hSession, CKU_USER, pin->pbData, pin->dwLen);
  // The user's own login is done already; another user's is not the user's.
  return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

CK_RV CP11Inter::Logout() {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  // Under PKCS#11, logout applies to the whole token, not only to m_hSession.
  return m_pFuncList->C_Logout(m_hSession);
}

CK_RV CP11Inter::SetPIN(tag_H_DATA* oldPin, tag_H_DATA* newPin) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  if (oldPin == nullptr || newPin == nullptr) return CKR_ARGUMENTS_BAD;
  // No login is made here. PKCS#11 changes the PIN of whichever user the session's state names.
  return m_pFuncList->C_SetPIN(m_hSession, oldPin->pbData, oldPin->dwLen, newPin->pbData,
                               newPin->dwLen);
}

// ---- Session secret keys and the block cipher --------------------------------------------------

CK_RV CP11Inter::GenerateKey(unsigned int keyType, void** key) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  if (key == nullptr) return CKR_ARGUMENTS_BAD;
  // CKK_KAVRO_KEY32 picks the KEY32 generator, and every other keyType gets the KEY16 one, as in
  // EcbOf. CKA_KEY_TYPE still carries keyType as given.
  CK_MECHANISM mechanism = {
      keyType == CKK_KAVRO_KEY32 ? CKM_KAVRO_KEY32_KEY_GEN : CKM_KAVRO_KEY16_KEY_GEN, nullptr, 0};
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = keyType;
  // CKA_TOKEN false makes a session object that ends with the session. Both encrypt and decrypt
  // are allowed, so DevCipher can use the key either way.
  CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof(cls)), Attr(CKA_KEY_TYPE, &type, sizeof(type)),
                         Attr(CKA_TOKEN, &kFalse, 1), Attr(CKA_ENCRYPT, &kTrue, 1),
                         Attr(CKA_DECRYPT, &kTrue, 1)};
  CK_OBJECT_HANDLE h = 0;
  const CK_RV rv = m_pFuncList->C_GenerateKey(m_hSession, &mechanism, tmpl, 5, &h);
  // The handle is handed out inside a pointer, which HandleOf reverses. *key is left untouched on
  // failure.
  if (rv == CKR_OK) *key = reinterpret_cast<void*>(static_cast<std::uintptr_t>(h));
  return rv;
}

CK_RV CP11Inter::ExportSessionKey(void* key, tag_H_DATA* value) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  if (value == nullptr) return CKR_ARGUMENTS_BAD;
  // The caller's pbData and dwLen become the attribute's buffer and room, so the key bytes are
  // read straight into the record. With pbData null, PKCS#11 returns only the length.
  CK_ATTRIBUTE read = RecordAttr(CKA_VALUE, value);
  const CK_RV rv = m_pFuncList->C_GetAttributeValue(m_hSession, HandleOf(key), &read, 1);
  if (rv != CKR_OK) return rv;
  // A length past the room while pbData is given fails the call, and dwLen keeps its old value.
  if (!FitsRoom(value, read.ulValueLen)) return CKR_GENERAL_ERROR;
  value->dwLen = static_cast<std::uint32_t>(read.ulValueLen);
  return CKR_OK;
}

CK_RV CP11Inter::ImportSessionKey(unsigned int keyType, tag_H_DATA* value, void** key) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  if (key == nullptr) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = keyType;
  // This is the same session-key template as GenerateKey plus CKA_VALUE from the caller's bytes,
  // so an exported value can be imported again under the same keyType.
  CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof(cls)), Attr(CKA_KEY_TYPE, &type, sizeof(type)),
                         Attr(CKA_TOKEN, &kFalse, 1),        Attr(CKA_ENCRYPT, &kTrue, 1),
                         Attr(CKA_DECRYPT, &kTrue, 1),       RecordAttr(CKA_VALUE, value)};
  CK_OBJECT_HANDLE h = 0;
  const CK_RV rv = m_pFuncList->C_CreateObject(m_hSession, tmpl, 6, &h);
  if (rv == CKR_OK) *key = reinterpret_cast<void*>(static_cast<std::uintptr_t>(h));
  return rv;
}

// Runs one piece of a multi-part ECB operation: first nonzero starts it, last nonzero finishes it,
// and a call with both zero only feeds data into an operation already started. first=1 and last=1
// handle a whole message in one call.
CK_RV CP11Inter::DevCipher(bool encrypt, unsigned int keyType, void* key, signed char first,
                           signed char last, tag_H_DATA* in, tag_H_DATA* out) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  if (in == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
  // The three entry points are chosen once, so the same steps below serve both encryption and
  // decryption.
  const auto init = encrypt ? m_pFuncList->C_EncryptInit : m_pFuncList->C_DecryptInit;
  const auto update = encrypt ? m_pFuncList->C_EncryptUpdate : m_pFuncList->C_DecryptUpdate;
  const auto final = encrypt ? m_pFuncList->C_EncryptFinal : m_pFuncList->C_DecryptFinal;
  CK_RV rv = CKR_OK;
  if (first != 0) {
    CK_MECHANISM mechanism = {EcbOf(keyType), nullptr, 0};
    rv = init(m_hSession, &mechanism, HandleOf(key));
    if (rv != CKR_OK) return rv;
  }
  // out->dwLen is the caller's room on entry and the produced length on return.
  const CK_ULONG room = out->dwLen;
  CK_ULONG produced = room;
  rv = update(m_hSession, in->pbData, in->dwLen, out->pbData, &produced);
  if (rv != CKR_OK) return rv;
  // A length past the caller's room is a faulty library's: the record's length is left.
  if (out->pbData != nullptr && produced > room) return CKR_GENERAL_ERROR;
  out->dwLen = static_cast<std::uint32_t>(produced);
  if (last != 0) {
    // Final gets what is left of the room, writing right after update's bytes. For example, room
    // 32 with 16 produced leaves 16 bytes for the closing block.
    CK_ULONG rest = room > produced ? room - produced : 0;
    rv = final(m_hSession, out->pbData != nullptr ? out->pbData + produced : nullptr, &rest);
    if (rv != CKR_OK) return rv;
    if (out->pbData != nullptr && rest > room - produced) return CKR_GENERAL_ERROR;
    // The length reported is update's bytes plus final's. If final fails, dwLen already holds
    // update's count.
    out->dwLen = static_cast<std::uint32_t>(produced + rest);
  }
  return CKR_OK;
}

CK_RV CP11Inter::DevCipherEncrypt(unsigned int keyType, void* key, signed char first,
                                  signed char last, tag_H_DATA* in, tag_H_DATA* out) {
  return DevCipher(true, keyType, key, first, last, in, out);
}

CK_RV CP11Inter::DevCipherDecrypt(unsigned int keyType, void* key, signed char first,
                                  signed char last, tag_H_DATA* in, tag_H_DATA* out) {
  return DevCipher(false, keyType, key, first, last, in, out);
}

// ---- RSA with a container's keys ---------------------------------------------------------------

CK_RV CP11Inter::RsaCipher(bool encrypt, tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* in,
                           tag_H_DATA* out) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  // The guard is made before the argument checks and lives until the call ends, across every
  // return below.
  const SessionGuard guard;
  if (in == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_HANDLE key = 0;
  // Encryption takes the container's public key and decryption its private key; each must be the
  // single match FindOne requires.
  CK_RV rv = FindOne(encrypt ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY, name, keySpec, &key);
  if (rv != CKR_OK) return rv;
  // CKM_RSA_PKCS (PKCS#1 v1.5 padding, no parameter) is used in both directions.
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  rv = (encrypt ? m_pFuncList->C_EncryptInit : m_pFuncList->C_DecryptInit)(m_hSession, &mechanism,
                                                                          key);
  if (rv != CKR_OK) return rv;
  // This is a single-part call, so in must fit in one RSA block. out->dwLen is the room handed to
  // the library.
  CK_ULONG n = out->dwLen;
  rv = (encrypt ? m_pFuncList->C_Encrypt : m_pFuncList->C_Decrypt)(m_hSession, in->pbData,
                                                                  in->dwLen, out->pbData, &n);
  if (rv != CKR_OK) return rv;
  // A length past the caller's room is a faulty library's: the record's length is left.
  if (!FitsRoom(out, n)) return CKR_GENERAL_ERROR;
  out->dwLen = static_cast<std::uint32_t>(n);
  return CKR_OK;
}

CK_RV CP11Inter::Encrypt(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* in, tag_H_DATA* out) {
  return RsaCipher(true, name, keySpec, in, out);
}

CK_RV CP11Inter::Decrypt(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* in, tag_H_DATA* out) {
  return RsaCipher(false, name, keySpec, in, out);
}

CK_RV CP11Inter::SignWith(tag_H_DATA* name, unsigned char keySpec, unsigned int mechanism,
                          signed char* param, tag_H_DATA* in, tag_H_DATA* signature) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  const SessionGuard guard;
  if (in == nullptr || signature == nullptr) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_HANDLE key = 0;
  CK_RV rv = FindOne(CKO_PRIVATE_KEY, name, keySpec, &key);
  if (rv != CKR_OK) return rv;
  // With param given, the mechanism carries one parameter byte, the option of Sign's second form;
  // otherwise it carries none.
  CK_MECHANISM m = {mechanism, param, param != nullptr ? 1ul : 0ul};
  rv = m_pFuncList->C_SignInit(m_hSession, &m, key);
  if (rv != CKR_OK) return rv;
  CK_ULONG n = signature->dwLen;
  rv = m_pFuncList->C_Sign(m_hSession, in->pbData, in->dwLen, signature->pbData, &n);
  if (rv != CKR_OK) return rv;
  if (!FitsRoom(signature, n)) return CKR_GENERAL_ERROR;
  signature->dwLen = static_cast<std::uint32_t>(n);
  return CKR_OK;
}

CK_RV CP11Inter::Sign(tag_H_DATA* name, unsigned char keySpec, unsigned int mechanism,
                      tag_H_DATA* in, tag_H_DATA* signature) {
  return SignWith(name, keySpec, mechanism, nullptr, in, signature);
}

CK_RV CP11Inter::Sign(tag_H_DATA* name, unsigned char keySpec, unsigned int mechanism,
                      tag_H_DATA* in, tag_H_DATA* signature, signed char option) {
  // option is passed by address and lives until SignWith returns, which covers the C_SignInit that
  // reads it.
  return SignWith(name, keySpec, mechanism, &option, in, signature);
}

CK_RV CP11Inter::Verify(tag_H_DATA* name, unsigned char keySpec, unsigned int mechanism,
                        tag_H_DATA* data, tag_H_DATA* signature) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  const SessionGuard guard;
  if (data == nullptr || signature == nullptr) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_HANDLE key = 0;
  // Verification takes the container's public key and a mechanism without a parameter.
  CK_RV rv = FindOne(CKO_PUBLIC_KEY, name, keySpec, &key);
  if (rv != CKR_OK) return rv;
  CK_MECHANISM m = {mechanism, nullptr, 0};
  rv = m_pFuncList->C_VerifyInit(m_hSession, &m, key);
  if (rv != CKR_OK) return rv;
  // The library's code is returned as is, so a signature that does not match comes back as the
  // library's code, not as a boolean.
  return m_pFuncList->C_Verify(m_hSession, data->pbData, data->dwLen, signature->pbData,
                               signature->dwLen);
}

// ---- Packaging ---------------------------------------------------------------------------------

CK_RV CP11Inter::PackageP7(signed char raw, unsigned char* cert, unsigned int certLen,
                           unsigned char* signature, unsigned int signatureLen,
                           unsigned char* content, unsigned int contentLen, unsigned char* out,
                           unsigned int* outLen) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_FUNCTION_LIST_EX* vendor = Vendor();
  CK_ULONG derLength = 0;
  // The first call, with a null buffer, only asks for the DER length.
  CK_RV rv = vendor->C_SignPKCS7(cert, certLen, signature, signatureLen, content, contentLen,
                                 nullptr, &derLength);
  if (rv != CKR_OK) return rv;
  if (out == nullptr) {
    // The text's size is told as twice the DER's, which always holds it.
    *outLen = static_cast<unsigned int>(raw != 0 ? derLength : 2 * derLength);
    return CKR_OK;
  }
  // The DER is made in a buffer of its own, so that out receives the result only.
  std::vector<unsigned char> der(derLength);
  rv = vendor->C_SignPKCS7(cert, certLen, signature, signatureLen, content, contentLen, der.data(),
                           &derLength);
  if (rv != CKR_OK) return rv;
  // A length past a room of ours is a faulty library's: none of it is taken.
  if (derLength > der.size()) return CKR_GENERAL_ERROR;
  der.resize(derLength);
  // *outLen holds the caller's room on entry. It is then overwritten with the needed or written
  // length, even when the room is too small.
  const unsigned int room = *outLen;
  // raw nonzero hands out the DER itself; zero hands out its base64 text.
  if (raw != 0) {
    *outLen = static_cast<unsigned int>(der.size());
    if (der.size() > room) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(out, der.data(), der.size());
    return CKR_OK;
  }
  *outLen = 0;
  // Base64 needs 4 characters per 3 bytes, which stays below 2n+4 for every n. For example, 300
  // DER bytes become 400 characters in a 604-byte buffer.
  std::vector<unsigned char> text(2 * der.size() + 4);
  CK_ULONG textLength = text.size();
  rv = vendor->C_Base64Encode(der.data(), der.size(), text.data(), &textLength);
  if (rv != CKR_OK) return rv;
  if (textLength > text.size()) return CKR_GENERAL_ERROR;
  *outLen = static_cast<unsigned int>(textLength);
  // When the room is too small, *outLen still reports the text length the caller must provide.
  if (textLength > room) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(out, text.data(), textLength);
  return CKR_OK;
}

CK_RV CP11Inter::Base64Code(unsigned char* in, unsigned int inLen, unsigned char* out,
                            unsigned int* outLen) {
  if (m_pFuncList == nullptr) return CKR_GENERAL_ERROR;
  if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
  // The room is saved before *outLen is reset to 0, and 0 is what any failure before the end
  // leaves there.
  const unsigned int room = *outLen;
  *outLen = 0;
  const CK_FUNCTION_LIST_EX* vendor = Vendor();
  CK_ULONG textLength = 0;
  // A length query comes first; the text then goes into a buffer of exactly that size.
  CK_RV rv = vendor->C_Base64Encode(in, inLen, nullptr, &textLength);
  if (rv != CKR_OK) return rv;
  std::vector<unsigned char> text(textLength);
  rv = vendor->C_Base64Encode(in, inLen, text.data(), &textLength);
  if (rv != CKR_OK) return rv;
  if (textLength > text.size()) return CKR_GENERAL_ERROR;
  *outLen = static_cast<unsigned int>(textLength);
  // With out null, the call is a length query: *outLen holds the text length and CKR_OK is
  // returned.
  if (out == nullptr) return CKR_OK;
  if (textLength > room) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(out, text.data(), textLength);
  return CKR_OK;
}
