/* The public header of libW5P11_RNB, the PKCS#11 library (a C++ header; the functions have C
 * linkage).
 *
 * Standard Cryptoki names come from <p11-kit/pkcs11.h>; the vendor attributes and mechanisms and
 * the records shared with the token library from P11Token.h (the object API's header). This
 * header adds what belongs to this library alone:
 *   - the function list with the three vendor functions after the 68 standard entries;
 *   - the library-side object list (OBJECT_*) and its seven class default tables;
 *   - the direct token layer (TOKEN_*, Token_*), which calls the token API (KavroT_*) itself.
 *
 * Every function returns a CK_RV and never throws. Slot ids are the token API's slot ids. The
 * library is built with RNB_EXPORTS_P11=1, which makes these names its exports. */
#ifndef KAVRO_P11_H
#define KAVRO_P11_H

#include <cstddef>
#include <cstdint>

#include "P11Token.h" /* <p11-kit/pkcs11.h>, vendor attributes, CK_TOKEN_INFO32, CK_DEVALG_DATA */
#include "krwexport.h"

#if defined(RNB_EXPORTS_P11) && RNB_EXPORTS_P11
#define P11_EXPORT RNB_EXPORT
#else
#define P11_EXPORT
#endif

/* The RC2 CBC mechanism parameter: the object API's record. */
typedef Kavro::CK_RC2_CBC_PARAMS CK_RC2_CBC_PARAMS;

/* The operation state of one session: the token library's cipher record (912 bytes, which the
 * object API's cipher and digest functions fill), then this library's digest fields. */
typedef struct CK_SESSION_DATA {
  Kavro::CK_DEVALG_DATA cipher;
  CK_ULONG ulDigestRunning;   /* 1 from C_DigestInit until the digest is handed out */
  CK_ULONG ulDigestComputed;  /* 1 once the final value is held below */
  void* pDigestContext;       /* the object API's digest context; null once computed */
  CK_ULONG ulDigestLen;
  CK_BYTE digest[64];
} CK_SESSION_DATA;

static_assert(offsetof(CK_SESSION_DATA, ulDigestRunning) == 912, "digest running at 912");
static_assert(offsetof(CK_SESSION_DATA, ulDigestComputed) == 920, "digest computed at 920");
static_assert(offsetof(CK_SESSION_DATA, pDigestContext) == 928, "digest context at 928");
static_assert(offsetof(CK_SESSION_DATA, ulDigestLen) == 936, "digest length at 936");
static_assert(offsetof(CK_SESSION_DATA, digest) == 944, "digest value at 944");
static_assert(sizeof(CK_SESSION_DATA) == 1008, "session operation state");

/* Bytes of a software key blob ("ME 3"/"ME 4") that an operation keeps at cipher.pSoftKey; it is
 * allocated with malloc and wiped before it is freed. */
constexpr std::size_t P11_SOFT_KEY_BLOB_SIZE = 1024;

extern "C" {

/* --- The function list ------------------------------------------------------------------------
 * Version 1.0, the 68 standard entries, then the vendor functions at bytes 552, 560 and 568. */
typedef CK_RV (*CK_C_SignPKCS7)(CK_BYTE_PTR cert, CK_ULONG certLen, CK_BYTE_PTR signature,
                                CK_ULONG signatureLen, CK_BYTE_PTR content, CK_ULONG contentLen,
                                CK_BYTE_PTR out, CK_ULONG_PTR outLen);
typedef CK_RV (*CK_C_Base64Encode)(CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                                   CK_ULONG_PTR outLen);
typedef CK_RV (*CK_C_Base64Decode)(CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                                   CK_ULONG_PTR outLen);

typedef struct CK_FUNCTION_LIST_EX {
  CK_FUNCTION_LIST standard;
  CK_C_SignPKCS7 C_SignPKCS7;
  CK_C_Base64Encode C_Base64Encode;
  CK_C_Base64Decode C_Base64Decode;
} CK_FUNCTION_LIST_EX;

/* The vendor functions: no initialisation or session needed; a null output asks for the size,
 * *outLen is the room. C_SignPKCS7 packs a DER certificate, a signature made elsewhere and the
 * signed content (null and 0: detached) into a DER PKCS#7 SignedData; C_Base64Encode writes
 * lines of 64 characters, each ended by "\n"; C_Base64Decode gives CKR_DATA_INVALID for text
 * that is no Base64. */
P11_EXPORT CK_RV C_SignPKCS7(CK_BYTE_PTR pCert, CK_ULONG ulCertLen, CK_BYTE_PTR pSignature,
                             CK_ULONG ulSignatureLen, CK_BYTE_PTR pContent, CK_ULONG ulContentLen,
                             CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
P11_EXPORT CK_RV C_Base64Encode(CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                                CK_ULONG_PTR pulOutLen);
P11_EXPORT CK_RV C_Base64Decode(CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                                CK_ULONG_PTR pulOutLen);

/* --- Default templates of the library-side object list ---------------------------------------
 * CK_ULONG values are 8 bytes, booleans 1 byte; an empty entry has a null value and length 0.
 * The tables are those of the object API's class defaults, filled when the library is loaded;
 * the private-key defaults here keep CKA_PRIVATE false: they decide which attributes the stored
 * record leaves out (code that makes private keys sets CKA_PRIVATE true itself). */
P11_EXPORT extern CK_ATTRIBUTE DataTemplates[8];
P11_EXPORT extern const int DataAttrCount;
P11_EXPORT extern CK_ATTRIBUTE CertTemplates[12];
P11_EXPORT extern const int CertAttrCount;
P11_EXPORT extern CK_ATTRIBUTE PubKeyTemplates[16];
P11_EXPORT extern const int PubKeyAttrCount;
P11_EXPORT extern CK_ATTRIBUTE PriKeyTemplates[20];
P11_EXPORT extern const int PriKeyAttrCount;
P11_EXPORT extern CK_ATTRIBUTE SecKeyTemplates[23];
P11_EXPORT extern const int SecKeyAttrCount;
P11_EXPORT extern CK_ATTRIBUTE PubKeyTemplates_ECC[16];
P11_EXPORT extern const int PubKeyAttrCount_ECC;
P11_EXPORT extern CK_ATTRIBUTE PriKeyTemplates_ECC[20];
P11_EXPORT extern const int PriKeyAttrCount_ECC;

/* --- The library-side object list ------------------------------------------------------------
 * Objects the library makes itself (generated keys, container names, objects reloaded from the
 * key). Handles count from 10000001; an object stored in entry n of a slot's object directory
 * takes the handle slot x 1000 + n, plus the handle generation of the slot's key shifted by 32
 * bits (0 for the first key the process meets in the slot: a handle of an earlier key in the
 * slot never names an object of a later one). Results: CKR_OK, CKR_HOST_MEMORY, CKR_OBJECT_HANDLE_INVALID
 * (unknown handle), CKR_ARGUMENTS_BAD (a null pointer where one is needed). */

/* The state of one search: its slot, a copy of the template, and where it resumes (the handle of
 * the next object to look at; 0 once the search ran past the end). */
typedef struct CK_OBJECT_FINDER {
  CK_SLOT_ID slotId;
  CK_ATTRIBUTE_PTR pTemplate;
  CK_ULONG ulCount;
  CK_OBJECT_HANDLE hResume;
  CK_BBOOL bActive;
} CK_OBJECT_FINDER;

/* A new object: defaults first, then the caller's entries (the caller's value wins). */
P11_EXPORT CK_RV OBJECT_CreateObject(CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                                     const CK_ATTRIBUTE* defaults, CK_ULONG defaultCount,
                                     CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                                     CK_OBJECT_HANDLE_PTR handle);
P11_EXPORT CK_RV OBJECT_CreateData(CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                                   CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                                   CK_OBJECT_HANDLE_PTR handle);
/* Also derives CKA_ISSUER, CKA_SERIAL_NUMBER and CKA_SUBJECT from CKA_VALUE. */
P11_EXPORT CK_RV OBJECT_CreateCert(CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                                   CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                                   CK_OBJECT_HANDLE_PTR handle);
P11_EXPORT CK_RV OBJECT_CreatePubKey(CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                                     CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                                     CK_OBJECT_HANDLE_PTR handle);
P11_EXPORT CK_RV OBJECT_CreatePriKey(CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                                     CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                                     CK_OBJECT_HANDLE_PTR handle);
P11_EXPORT CK_RV OBJECT_CreateSecKey(CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                                     CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                                     CK_OBJECT_HANDLE_PTR handle);
/* Removes the object when it belongs to the slot. */
P11_EXPORT CK_RV OBJECT_DestroyObject(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle);
P11_EXPORT CK_RV OBJECT_ValidObject(CK_OBJECT_HANDLE handle);
P11_EXPORT CK_RV OBJECT_GetObjectSession(CK_OBJECT_HANDLE handle, CK_SESSION_HANDLE_PTR session);
P11_EXPORT CK_RV OBJECT_GetObjectIndex(CK_OBJECT_HANDLE handle, CK_ULONG_PTR index);
/* Sets the directory entry; an object of a slot takes the handle slot x 1000 + index (with the
 * generation of the slot's key, see above), written back through handle. */
P11_EXPORT CK_RV OBJECT_SetObjectIndex(CK_OBJECT_HANDLE_PTR handle, CK_ULONG index);

/* PKCS#11 copy-out over every entry: a null value gets the length; a short buffer the length and
 * CKR_BUFFER_TOO_SMALL (nothing copied); an absent type the length all ones and
 * CKR_ATTRIBUTE_TYPE_INVALID, which wins over a short buffer. */
P11_EXPORT CK_RV OBJECT_GetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR tmpl,
                                     CK_ULONG count);
/* Adds or replaces each entry; CKR_HOST_MEMORY when a copy cannot be made. */
P11_EXPORT CK_RV OBJECT_SetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR tmpl,
                                     CK_ULONG count);
/* Removes each entry's type; absent types are ignored. */
P11_EXPORT CK_RV OBJECT_RemoveAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR tmpl,
                                        CK_ULONG count);
/* The sum of value length + 16 over the attributes. */
P11_EXPORT CK_RV OBJECT_GetObjectSize(CK_OBJECT_HANDLE handle, CK_ULONG_PTR size);

/* Removes the slot's objects not stored on the key that session made (session 0: of every
 * session). */
P11_EXPORT CK_RV OBJECT_EmptySessionObject(CK_SLOT_ID slot, CK_SESSION_HANDLE session);
/* Removes the slot's stored objects of the load types (bit 0 private, bit 1 public, 0x20000
 * both); an object is private when CKA_PRIVATE is present and true. */
P11_EXPORT CK_RV OBJECT_EmptyTokentList(CK_SLOT_ID slot, CK_ULONG loadTypes);
/* The same over every object of the slot, stored or not (0x20000 has no meaning here). */
P11_EXPORT CK_RV OBJECT_EmptyObjectList(CK_SLOT_ID slot, CK_ULONG loadTypes);
/* keep 0: removes every object of every slot; otherwise nothing. */
P11_EXPORT CK_RV OBJECT_EmptySlotObject(CK_SLOT_ID_PTR slot, CK_ULONG keep);

/* A search in three steps: exact matches (type, length and bytes), newest object first; a CKA_ID
 * entry also matches the identifier derived from the object's public part. */
P11_EXPORT CK_RV OBJECT_FindObjectsInit(CK_OBJECT_FINDER* finder, CK_SLOT_ID slot,
                                        CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
P11_EXPORT CK_RV OBJECT_FindObjects(CK_OBJECT_FINDER* finder, CK_OBJECT_HANDLE_PTR handles,
                                    CK_ULONG max, CK_ULONG_PTR found);
P11_EXPORT CK_RV OBJECT_FindObjectsFinal(CK_OBJECT_FINDER* finder);
/* Init, find and final on a finder of its own. */
P11_EXPORT CK_RV OBJECT_FindOjbect(CK_SLOT_ID slot, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                                   CK_OBJECT_HANDLE_PTR handles, CK_ULONG max,
                                   CK_ULONG_PTR found);
/* The derived identifier (20 bytes; out needs room for them): kind 1 a certificate (SHA-1 of its
 * public key), 2 or 3 a public or private key (SHA-1 of its modulus, exported from the key once
 * when the object lacks it). *outLen 0 when none can be made. */
P11_EXPORT CK_RV OBJECT_GetAttrCKAID(CK_ULONG kind, CK_OBJECT_HANDLE handle, CK_BYTE_PTR out,
                                     CK_ULONG_PTR outLen);

/* --- Token-object records --------------------------------------------------------------------
 * A record is a sequence of items {u32 LE type, u32 LE length, value}; CKA_CLASS,
 * CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE and CKA_MODULUS_BITS are written with length 4. */

/* Encodes the object into a record, leaving out what a reader restores (defaults, certificate
 * fields, a modulus kept on the key). out null: *len receives the size; else *len is the room
 * on entry and the record's length on return (CKR_BUFFER_TOO_SMALL: nothing written). */
P11_EXPORT CK_RV OBJECT_GetDataFromObjectFilter(CK_OBJECT_HANDLE handle, CK_BYTE_PTR out,
                                                CK_ULONG_PTR len);
/* Decodes a token-object list (items {u16 index, u16 type, u32 length, record}) into objects of
 * the slot; an object already holding that slot and index is refreshed under its handle.
 * CKR_FUNCTION_FAILED for a malformed list (objects decoded before stay). */
P11_EXPORT CK_RV OBJECT_TokenObjectsToList(CK_SLOT_ID slot, CK_BYTE_PTR items, CK_ULONG len);

/* --- The frame ------------------------------------------------------------------------------- */

/* The one map from token-API and object-API codes to the CK_RV of the C_* functions (codes it does
 * not name: CKR_DATA_INVALID). */
P11_EXPORT CK_RV X_ErrToP11ErrConvert(std::int32_t code);
/* Trace helpers: a template's entries with type and length (values of attributes that are not
 * secret as hex), and a template's types. */
P11_EXPORT void P11_LogAttrs(const char* title, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
P11_EXPORT void P11_LogAttrsType(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
/* Runs when the library is unloaded: its entry and leave lines. */
P11_EXPORT void P11_unload(void);
/* The lock of the slots' shared sessions (CKF_KAVRO_SHARED_SESSION): every user of a shared
 * session in the process (both builds of the bank plug-in) holds it around a search and the reads
 * and operations on what it found, since the session keeps one search and one operation of each
 * kind for all of them. Recursive; each lock needs its unlock on the same thread. No C_* function
 * takes it. */
P11_EXPORT void P11_LockSharedSession(void);
P11_EXPORT void P11_UnlockSharedSession(void);

/* --- The direct token layer ------------------------------------------------------------------
 * Each function calls the token API and maps a failure with its own table (unknown codes:
 * CKR_DEVICE_ERROR; 0xE0110007 is passed through as it is). */

P11_EXPORT CK_RV TOKEN_ContextInit(void);
P11_EXPORT CK_RV TOKEN_ContextFinal(void);
/* Writes manufacturerID and libraryDescription (blank-padded); other fields stay. */
P11_EXPORT CK_RV TOKEN_GetInfoName(CK_INFO_PTR info);
/* The plugged-in keys' slot ids. list given: *count is its room (too small: CKR_BUFFER_TOO_SMALL,
 * nothing copied); *count always receives their number. */
P11_EXPORT CK_RV TOKEN_GetSlotList_chk(CK_BYTE tokenPresent, CK_SLOT_ID_PTR list,
                                       CK_ULONG_PTR count);
/* Always CKR_OK: flags 7 when the key's device record can be read, else 6. */
P11_EXPORT CK_RV TOKEN_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
/* The key's token information with the PIN flags computed from its PIN counters. */
P11_EXPORT CK_RV TOKEN_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO32* info);
P11_EXPORT CK_RV TOKEN_GetMechanismList_chk(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list,
                                            CK_ULONG_PTR count);
P11_EXPORT CK_RV TOKEN_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                                        CK_MECHANISM_INFO_PTR info);

/* Initialises the key with pin as its new user PIN; the key's button confirms. */
P11_EXPORT CK_RV TOKEN_InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen,
                                 CK_UTF8CHAR_PTR label);
P11_EXPORT CK_RV TOKEN_InitPin(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen);
/* The security officer's PIN when state is CKS_RW_SO_FUNCTIONS, else the user's. */
P11_EXPORT CK_RV TOKEN_SetPin(CK_SLOT_ID slot, CK_STATE state, CK_UTF8CHAR_PTR oldPin,
                              CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin, CK_ULONG newLen);
P11_EXPORT CK_RV TOKEN_Login(CK_SLOT_ID slot, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin,
                             CK_ULONG pinLen);
P11_EXPORT CK_RV TOKEN_Logout(CK_SLOT_ID slot);

P11_EXPORT CK_RV TOKEN_GenerateKeyValue(CK_SLOT_ID slot, CK_BYTE_PTR out, CK_ULONG len);
/* The seed is not used; nothing happens for a null out or len 0. */
P11_EXPORT CK_RV TOKEN_Randbytes(CK_SLOT_ID slot, CK_BYTE_PTR seed, CK_ULONG seedLen,
                                 CK_BYTE_PTR out, CK_ULONG len);
/* Generates a key pair (an RSA pair with an exponent, else an EC pair) and hands out its
 * key-pair slot and public value: the RSA modulus, or the EC point X || Y. *publicLen is the
 * room on entry. */
P11_EXPORT CK_RV TOKEN_GeneratePairKey(CK_SLOT_ID slot, CK_ULONG bits, CK_BYTE_PTR exponent,
                                       CK_ULONG exponentLen, CK_BYTE_PTR keyPairSlot,
                                       CK_BYTE_PTR publicOut, CK_ULONG_PTR publicLen);
P11_EXPORT CK_RV TOKEN_ImportKeyPair(CK_SLOT_ID slot, CK_ULONG flags, CK_BYTE_PTR keyPairSlot,
                                     CK_BYTE_PTR blob, CK_ULONG blobLen);
/* *len is the room on entry (out null: the size). */
P11_EXPORT CK_RV TOKEN_ExportPairKey(CK_SLOT_ID slot, CK_ULONG flags, CK_BYTE keyPairSlot,
                                     CK_BYTE_PTR out, CK_ULONG_PTR len);

/* Stores a record in the key's object store (the private object file when isPrivate), marking
 * the key pair's bit in the directory; *index receives the entry. */
P11_EXPORT CK_RV TOKEN_CreateObject(CK_SLOT_ID slot, CK_BYTE isPrivate, CK_BYTE_PTR record,
                                    CK_ULONG recordLen, CK_ULONG_PTR index, CK_BYTE keyPairSlot);
/* Deletes a stored object; a private key's key pair is deleted on the key first. */
P11_EXPORT CK_RV TOKEN_DestroyObject(CK_SLOT_ID slot, CK_ULONG index,
                                     CK_OBJECT_CLASS objectClass, CK_BYTE isPrivate,
                                     CK_BYTE keyPairSlot);
P11_EXPORT CK_RV TOKEN_SetAttributeValue(CK_SLOT_ID slot, CK_ULONG index, CK_BYTE_PTR record,
                                         CK_ULONG recordLen);
/* Not offered by this layer: CKR_FUNCTION_NOT_SUPPORTED. */
P11_EXPORT CK_RV TOKEN_CopyObject(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle,
                                  CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                                  CK_OBJECT_HANDLE_PTR newHandle);
P11_EXPORT CK_RV TOKEN_GetObjectSize(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle,
                                     CK_ULONG_PTR size);
P11_EXPORT CK_RV TOKEN_GetAttributeValue(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle,
                                         CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
/* Does nothing; 1. */
P11_EXPORT CK_RV TOKEN_ClearCache(CK_SLOT_ID slot, CK_ULONG flags);
/* The slot's load type (0 nothing to load, 2 public, 3 public and private objects); true when
 * there is something to load. */
P11_EXPORT CK_BBOOL TOKEN_IsNeedLoad(CK_SLOT_ID slot, CK_ULONG_PTR loadType);
/* The stored objects of the load type as a token-object list. out null: *len receives the size;
 * else *len is the room on entry (too small: CKR_BUFFER_TOO_SMALL with the size, nothing
 * written) and the list's length on return. */
P11_EXPORT CK_RV TOKEN_LoadObjects(CK_SLOT_ID slot, CK_ULONG loadType, CK_BYTE_PTR out,
                                   CK_ULONG_PTR len);

/* --- The direct token layer: ciphers, digests, RSA and key wrapping ---------------------------
 * Keys are objects of the library-side list. A cipher context (912 bytes, the caller's) runs one
 * multi-part operation: an init, the slot stored in context->ulSlotId, any number of updates, a
 * final. Output buffers: null asks for the size (the context unchanged); *outLen is the room on
 * entry (too small: CKR_BUFFER_TOO_SMALL, nothing consumed). Mechanisms: CKM_RSA_PKCS and SM2
 * (0x1041) with the key's key pairs (an RSA key without one encrypts in software from its public
 * value and refuses decryption), DES, two- and three-key DES3, RC2 (CK_RC2_CBC_PARAMS for CBC)
 * and RC4 in software, and the key's block cipher (0x8011xxxx, 0x8012xxxx). */

/* The digest of a hash-and-sign mechanism (CKM_MD5 .. CKM_SHA512); 0 for any other. CKR_OK. */
P11_EXPORT CK_RV TOKEN_GetHashMechanism(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_TYPE_PTR digest);
P11_EXPORT CK_RV TOKEN_EncryptInit(Kavro::CK_DEVALG_DATA* context, CK_MECHANISM_PTR mechanism,
                                   CK_OBJECT_HANDLE key);
P11_EXPORT CK_RV TOKEN_DecryptInit(Kavro::CK_DEVALG_DATA* context, CK_MECHANISM_PTR mechanism,
                                   CK_OBJECT_HANDLE key);
/* Whole blocks of the pending and new input; the rest waits (a padded decryption keeps its last
 * block for the final). A failure of the key's block cipher comes back as the key's code. */
P11_EXPORT CK_RV TOKEN_EncryptUpdate(Kavro::CK_DEVALG_DATA* context, CK_BYTE_PTR in,
                                     CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen);
P11_EXPORT CK_RV TOKEN_DecryptUpdate(Kavro::CK_DEVALG_DATA* context, CK_BYTE_PTR in,
                                     CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen);
/* The pending bytes, padded or unpadded; the context is cleared and marked finished. A broken
 * padding or stream gives CKR_FUNCTION_FAILED and ends the operation. */
P11_EXPORT CK_RV TOKEN_EncrypFinal(Kavro::CK_DEVALG_DATA* context, CK_BYTE_PTR out,
                                   CK_ULONG_PTR outLen);
P11_EXPORT CK_RV TOKEN_DecrypFinal(Kavro::CK_DEVALG_DATA* context, CK_BYTE_PTR out,
                                   CK_ULONG_PTR outLen);
/* The key's block cipher over len bytes of whole blocks (out: room for len), in pieces of at
 * most 400 bytes; the token API's code. */
P11_EXPORT CK_RV TokenMuitBLockCipher(Kavro::CK_DEVALG_DATA* context, CK_BYTE_PTR in,
                                      CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen);
/* RSA decryption with a key pair of the key; key-pair slot 0: CKR_FUNCTION_NOT_SUPPORTED. */
P11_EXPORT CK_RV TOKEN_DecryptRSA(CK_SLOT_ID slot, CK_BYTE keyPairSlot, CK_VOID_PTR reserved,
                                  CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                                  CK_ULONG_PTR outLen);

/* Digests: CKM_MD5, CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512 (others CKR_MECHANISM_INVALID).
 * TOKEN_Digest and TOKEN_DigestFinal release the context; *outLen is the room (64 holds all). */
P11_EXPORT CK_RV TOKEN_DigestInit(CK_SLOT_ID slot, void** digest, CK_MECHANISM_TYPE mechanism);
P11_EXPORT CK_RV TOKEN_Digest(CK_SLOT_ID slot, void* digest, CK_BYTE_PTR data, CK_ULONG len,
                              CK_BYTE_PTR out, CK_ULONG_PTR outLen);
P11_EXPORT CK_RV TOKEN_DigestUpdate(CK_SLOT_ID slot, void* digest, CK_BYTE_PTR data, CK_ULONG len);
P11_EXPORT CK_RV TOKEN_DigestFinal(CK_SLOT_ID slot, void* digest, CK_BYTE_PTR out,
                                   CK_ULONG_PTR outLen);
/* MD5 as 32 upper-case hexadecimal characters and a zero byte (*outLen = 33; room 33). */
P11_EXPORT CK_RV TOKEN_DigestMD5Str(CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                                    CK_ULONG_PTR outLen);
/* The same of a DER certificate's public key; CKR_DATA_INVALID when it cannot be read. */
P11_EXPORT CK_RV TOKEN_CertMD5Str(CK_BYTE_PTR cert, CK_ULONG len, CK_BYTE_PTR out,
                                  CK_ULONG_PTR outLen);

/* An RSA signature by a key pair of the key (slot 0: CKR_FUNCTION_NOT_SUPPORTED). The host hashes
 * for the hash-and-sign mechanisms unless the first byte of the mechanism parameter marks the
 * data as the digest; the key adds the DigestInfo. *sigLen is the room. */
P11_EXPORT CK_RV TOKEN_SignRSA_chk(CK_SLOT_ID slot, CK_BYTE keyPairSlot, CK_VOID_PTR reserved,
                                   CK_MECHANISM_PTR mechanism, CK_BYTE_PTR data, CK_ULONG len,
                                   CK_BYTE_PTR sig, CK_ULONG_PTR sigLen);
/* Verifies a PKCS#1 v1.5 signature on a software key blob ("ME 3"): CKR_OK or
 * CKR_SIGNATURE_INVALID. */
P11_EXPORT CK_RV TOKEN_VerifyRSA(CK_SLOT_ID slot, CK_BYTE keyPairSlot, CK_BYTE_PTR blob,
                                 CK_MECHANISM_PTR mechanism, CK_BYTE_PTR sig, CK_ULONG sigLen,
                                 CK_BYTE_PTR data, CK_ULONG dataLen);
/* The signed block of a signature, on the key with a key-pair slot, else from the blob. */
P11_EXPORT CK_RV TOKEN_VerifyRSA_rvr(CK_SLOT_ID slot, CK_BYTE keyPairSlot, CK_BYTE_PTR blob,
                                     CK_BYTE_PTR sig, CK_ULONG sigLen, CK_BYTE_PTR out,
                                     CK_ULONG_PTR outLen);

/* Wraps an extractable secret key with a public key (CKA_WRAP); out null: the size. */
P11_EXPORT CK_RV Token_WrapKey(CK_SLOT_ID slot, CK_MECHANISM_PTR mechanism,
                               CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key,
                               CK_BYTE_PTR out, CK_ULONG_PTR outLen);
/* Decrypts a wrapped key with a private or secret key into a new secret key of the list. */
P11_EXPORT CK_RV Token_UnWrapKey(CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                                 CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrappingKey,
                                 CK_BYTE_PTR wrapped, CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR tmpl,
                                 CK_ULONG count, CK_OBJECT_HANDLE_PTR newKey);
/* Base64 in lines of 64 characters, each ended by "\n", and back; *outLen is the room (null out:
 * the size); text that is no Base64 gives CKR_DATA_INVALID. */
P11_EXPORT CK_RV Token_Base64Encode(CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                                    CK_ULONG_PTR outLen);
P11_EXPORT CK_RV Token_Base64Decode(CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                                    CK_ULONG_PTR outLen);
/* PKCS#7 SignedData of a DER certificate, a signature and the content (null, 0: detached). */
P11_EXPORT CK_RV Token_SignPKCS7(CK_BYTE_PTR cert, CK_ULONG certLen, CK_BYTE_PTR signature,
                                 CK_ULONG signatureLen, CK_BYTE_PTR content, CK_ULONG contentLen,
                                 CK_BYTE_PTR out, CK_ULONG_PTR outLen);

/* Sends nothing; CKR_OK. */
P11_EXPORT CK_RV TOKEN_SendP11InitEvent(void);
/* This layer has no event wait: CKR_FUNCTION_NOT_SUPPORTED, *slot unchanged. */
P11_EXPORT CK_RV Token_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved);

}  // extern "C"

static_assert(sizeof(CK_FUNCTION_LIST) == 552, "68 standard entries after the version");
static_assert(offsetof(CK_FUNCTION_LIST_EX, C_SignPKCS7) == 552, "C_SignPKCS7 at 552");
static_assert(offsetof(CK_FUNCTION_LIST_EX, C_Base64Encode) == 560, "C_Base64Encode at 560");
static_assert(offsetof(CK_FUNCTION_LIST_EX, C_Base64Decode) == 568, "C_Base64Decode at 568");
static_assert(sizeof(CK_FUNCTION_LIST_EX) == 576, "three vendor entries");
static_assert(sizeof(CK_INFO) == 88 && sizeof(CK_SLOT_INFO) == 112 && sizeof(CK_TOKEN_INFO) == 208,
              "Cryptoki records of an LP64 build");
static_assert(sizeof(CK_OBJECT_FINDER) == 40, "finder");

#endif
