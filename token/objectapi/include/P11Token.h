/* The object API of libW5Token_RNB (a C++ header; the functions have C linkage): the P11_TOKEN_*
 * functions, their function table, the vendor attributes and mechanisms, result codes and the
 * records they exchange.
 *
 * The object API presents the keys' object stores as PKCS#11 objects held in one cache per
 * process, addressed by 64-bit handles: (slot << 16) | entry number for an object stored on a key,
 * with the handle generation of its entry from bit 32 on (KAVROT_ENTRY_GENERATION: the key's
 * arrival and how often the entry's object went in this process), 0x80000000 | n for an object
 * held only in the process.
 * Every object belongs to one arrival of its key: once that key has left its slot, its handles
 * answer P11T_E_HANDLE_INVALID, even after another key in the slot has been searched. Records use
 * the PKCS#11 layouts of the Cryptoki header with an 8-byte CK_ULONG, except CK_TOKEN_INFO32
 * (4-byte counters).
 *
 * Every function returns a 32-bit result code: 0 for success, else one of the codes below, a code
 * of the token API (KavroToken.h) or a key's status word as 0xE0E00000 + the word. No function
 * throws. Slot ids, user types and lengths given as 64-bit numbers reach the token API as their
 * low 32 bits.
 *
 * libW5Token_RNB exports these functions (it is built with RNB_EXPORTS_P11TOKEN=1); deliverables
 * that call them include this header and link the library or bind the functions by name. */
#ifndef P11_TOKEN_H
#define P11_TOKEN_H

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

#include "KavroToken.h" /* the token API's records: _KAVRO_EVENT_INFO, _S_DEV_CONFIG, ... */
#include "krwexport.h"

#if defined(RNB_EXPORTS_P11TOKEN) && RNB_EXPORTS_P11TOKEN
#define P11TOKEN_EXPORT RNB_EXPORT
#else
#define P11TOKEN_EXPORT
#endif

static_assert(sizeof(CK_ULONG) == 8, "the object API's CK_ULONG is 8 bytes wide");
static_assert(sizeof(CK_ATTRIBUTE) == 24, "CK_ATTRIBUTE");
static_assert(offsetof(CK_ATTRIBUTE, pValue) == 8 && offsetof(CK_ATTRIBUTE, ulValueLen) == 16,
              "CK_ATTRIBUTE fields");
static_assert(sizeof(CK_MECHANISM) == 24, "CK_MECHANISM");
static_assert(offsetof(CK_MECHANISM, pParameter) == 8 &&
                  offsetof(CK_MECHANISM, ulParameterLen) == 16,
              "CK_MECHANISM fields");
static_assert(sizeof(CK_MECHANISM_INFO) == 24, "CK_MECHANISM_INFO");
static_assert(offsetof(CK_SLOT_INFO, manufacturerID) == 64 && offsetof(CK_SLOT_INFO, flags) == 96,
              "CK_SLOT_INFO texts and flags");

/* Result codes of the object layer, besides those of the token API. */
enum : uint32_t {
  P11T_OK = 0,
  P11T_E_INVALID_ARGUMENT = 0xE0110001u,
  P11T_E_DATA = 0xE0110002u,            /* the key's answer is not what was asked for */
  P11T_E_NOT_SUPPORTED = 0xE0110003u,
  P11T_E_NO_ROOM = 0xE0110004u,         /* no free entry or key-pair slot; too many matches */
  P11T_E_MECHANISM_INVALID = 0xE0110050u,
  P11T_E_SIGNATURE_INVALID = 0xE0110051u,
  P11T_E_HANDLE_INVALID = 0xE0110052u,  /* unknown object handle, or object already stored */
  P11T_E_FUNCTION_FAILED = 0xE0110053u,
  P11T_E_NOT_INITIALIZED = 0xE0110054u,
  P11T_E_BUFFER_TOO_SMALL = 0xE0110055u,
  P11T_E_ENCRYPTED_DATA_INVALID = 0xE0110056u,
  P11T_E_HOST_MEMORY = 0xE0110058u,
  P11T_E_ATTRIBUTE_ABSENT = 0xE0110059u, /* attribute absent, or object class not supported */
  P11T_E_OBJECT_MALFORMED = 0xE0110060u, /* a stored object that cannot be parsed */
  P11T_E_DATA_INVALID = 0xE0110061u,     /* e.g. a certificate whose public key cannot be taken */
  P11T_E_NO_EVENT = 0xE0110062u,
  P11T_E_GENERAL = 0xE011FFFFu,
};

/* Vendor attributes. */
enum : CK_ULONG {
  CKA_KAVRO_KEYPAIR_ID = 0x80000002ul,   /* one byte: the key-pair slot (1-based); 0: none */
  CKA_KAVRO_KEY_SPEC = 0x80000003ul,     /* one byte: key use of the container key  */
  CKA_KAVRO_CONTAINER = 0x80000004ul,    /* container name, at most 256 bytes */
  CKA_KAVRO_KEYPAIR_TYPE = 0x80000006ul, /* one byte: key-pair type */
  /* CKA_KAVRO_STAMP_LENGTH bytes written with a stored object when it is made, kept by every
   * rewrite of it: what tells it from an object that takes its entry later; never handed out */
  CKA_KAVRO_STAMP = 0x80000007ul,
};
enum { CKA_KAVRO_STAMP_LENGTH = 8 };

/* Vendor session flag of C_OpenSession: a shared session, which every later open of the slot in
 * the process gets back (the bank plug-in's sessions). */
enum : CK_ULONG {
  CKF_KAVRO_SHARED_SESSION = 0x10000ul,
};

/* Vendor mechanisms: the key's signature over a SHA-1 digest, and the key's own block cipher
 * (bit 0 CBC, bit 8 padding, bit 17 the 32-byte key). */
enum : CK_ULONG {
  CKM_KAVRO_SIGN = 0x80130000ul,
  CKM_KAVRO_KEY16_KEY_GEN = 0x80110000ul,
  CKM_KAVRO_KEY16_CBC = 0x80110001ul,
  CKM_KAVRO_KEY16_ECB = 0x80110002ul,
  CKM_KAVRO_KEY16_CBC_PAD = 0x80110101ul,
  CKM_KAVRO_KEY16_ECB_PAD = 0x80110102ul,
  CKM_KAVRO_KEY32_KEY_GEN = 0x80120000ul,
  CKM_KAVRO_KEY32_CBC = 0x80120001ul,
  CKM_KAVRO_KEY32_ECB = 0x80120002ul,
  CKM_KAVRO_KEY32_CBC_PAD = 0x80120101ul,
  CKM_KAVRO_KEY32_ECB_PAD = 0x80120102ul,
};

/* Object kinds of P11_TOKEN_CleanCache and P11_TOKEN_CreateTokenObjcet. */
enum : uint32_t {
  P11T_KIND_PRIVATE = 1,
  P11T_KIND_PUBLIC = 2,
};

/* Bits of P11_TOKEN_FindObjectsInit's slot argument above the slot id (the token API takes only
 * its low 32 bits). P11T_FIND_LOAD_ONLY: load what the slot permits and is not cached yet, and
 * leave the search as it is. P11T_FIND_CACHED: start the search over what the cache holds,
 * asking the key nothing; P11T_E_NOT_INITIALIZED when the slot's cache was dropped since its
 * last load (the caller loads again). The PKCS#11 library loads without a lock of its own and
 * searches under one. */
#define P11T_FIND_LOAD_ONLY ((uint64_t)1 << 32)
#define P11T_FIND_CACHED ((uint64_t)1 << 33)
/* P11T_FIND_REFRESH_PUBLIC, P11T_FIND_REFRESH_PRIVATE (either or both): read again what of the
 * slot's objects of those kinds (and of its public objects) the key's store no longer holds as
 * the cache read it, and those kinds when they were never read (the private kind only while the
 * slot permits it); nothing, and no key connection, while the daemon counted no write of the
 * store since the reads but this process's own writes that the cache took in as it made them (a
 * change, deletion or creation through this API). The search is left as it is. The PKCS#11 library asks it before every
 * call on an object, so that a kept handle reads what another process changed and names nothing
 * once another process deleted its object (the object calls of a caller outside a
 * P11T_PARAM_REFRESH_SCOPE ask it themselves). */
#define P11T_FIND_REFRESH_PUBLIC ((uint64_t)1 << 34)
#define P11T_FIND_REFRESH_PRIVATE ((uint64_t)1 << 35)

/* A token parameter of P11_TOKEN_ManTokenParam that the object API answers from its cache (no
 * connection), for another copy of a stored object in the process (the PKCS#11 library's own
 * list): the stored form the cache holds of the object of handle, as the cache's last read or
 * check of the key found it (its attribute records, the stamp and secret values included, a
 * public value the key gives left out). record null asks for the length; a room below it answers
 * P11T_E_BUFFER_TOO_SMALL with the length. The cache takes a form in under the key's store lock;
 * it may hand out one older than the entry's revision now while a read of it is being taken in
 * (the caller asks again once the revisions differ). P11T_E_HANDLE_INVALID when the cache does not hold the
 * handle's object (or the handle is no longer its entry's). The form is wiped by the caller once
 * taken. */
#define P11T_PARAM_STORED_FORM 100401u
typedef struct P11T_STORED_FORM {
  uint64_t handle;
  unsigned char* record;
  uint32_t length;   /* in: the room; out: the form's length */
  uint32_t reserved;
  uint64_t revision; /* out: the entry's revision the form was taken at (KAVROT_ENTRY_REVISION) */
} P11T_STORED_FORM;

/* A parameter of P11_TOKEN_ManTokenParam that the object API answers itself (no connection; the
 * slot is not read): data points to a uint32_t, P11T_REFRESH_SCOPE_BEGIN or _END. Every call on
 * an object that answers from the cache (P11_TOKEN_GetAttribute, P11_TOKEN_GetObjectSize,
 * P11_TOKEN_Sign, P11_TOKEN_EncryptInit and P11_TOKEN_DecryptInit, P11T_PARAM_STORED_FORM) first
 * asks the cache's freshness rule for the object's slot and kind, as P11T_FIND_REFRESH_* does (one
 * exchange on the daemon's control socket while the store was not written, its objects read again
 * when it was), so that a kept handle answers what the key holds: another process's change, and
 * none once another process deleted its object. Between a BEGIN and its END (scopes nest) the
 * calling thread's calls answer from the cache as it stands: their caller asks the rule itself
 * where it wants what the key holds (the PKCS#11 library, once per C_* function, before its
 * attribute reads and operation starts and at each search, under none of its locks). */
#define P11T_PARAM_REFRESH_SCOPE 100402u
enum : uint32_t {
  P11T_REFRESH_SCOPE_END = 0,
  P11T_REFRESH_SCOPE_BEGIN = 1,
};

/* Event types of the daemon's ring that the object API posts or acts on. */
enum : uint32_t {
  P11T_EVENT_KEY_INSERTED = 1,
  P11T_EVENT_KEY_REMOVED = 2,
  P11T_EVENT_KEY_INITIALISED = 5,
  P11T_EVENT_OBJECTS_WRITTEN = 101, /* certificate or key pair written */
  P11T_EVENT_CERT_DELETED = 102,
};

namespace Kavro {

/* The parameter of CKM_RC2_CBC and CKM_RC2_CBC_PAD (PKCS#11's RC2 CBC parameter record). */
struct CK_RC2_CBC_PARAMS {
  CK_ULONG ulEffectiveBits;
  uint8_t iv[8];
};
static_assert(sizeof(CK_RC2_CBC_PARAMS) == 16 && offsetof(CK_RC2_CBC_PARAMS, iv) == 8,
              "RC2 CBC parameter: effective bits, IV");

/* The operation record of a multi-part cipher (912 bytes). The caller owns it (the PKCS#11
 * library keeps one in each session) and reads the mechanism, key handle, the two flags and the
 * slot id by position; initialisation clears it. */
struct CK_DEVALG_DATA {
  uint8_t bDirection;        /* 1 encryption, 2 decryption */
  uint8_t reserved0[7];
  CK_MECHANISM mechanism;    /* the caller's mechanism; its parameter is read at initialisation */
  uint64_t hKey;             /* key object handle */
  uint8_t reserved1[8];      /* not used by the object API (the PKCS#11 library's operation bits) */
  uint8_t bKeyPairId;        /* RSA or SM2 key on the key; 0: not on the key */
  uint8_t reserved2[7];
  unsigned char* pSoftKey;   /* software RSA key blob, or null */
  uint8_t key[256];          /* secret key value */
  uint64_t ulKeyLen;         /* key length in bytes (RSA: modulus length; SM2: 256) */
  uint8_t chain[264];        /* chaining block of the key's block cipher (first 16 bytes used) */
  uint8_t pending[256];      /* input taken but not yet enciphered */
  uint64_t ulPendingLen;
  uint64_t ulInitialized;    /* 1 after a successful initialisation */
  uint64_t ulFinished;       /* 1 after a successful final */
  void* pHostContext;        /* host cipher context, or null */
  uint32_t dwHostSelector;   /* host cipher selector */
  uint8_t reserved3[4];
  uint64_t ulSlotId;         /* stored by the caller after initialisation */
  uint8_t bOnKey;            /* the operation runs on the key */
  uint8_t bCbc;              /* the host chains the key's blocks */
  uint8_t bPadding;
  uint8_t reserved4[5];
  uint64_t ulBlockSize;
};

static_assert(sizeof(CK_DEVALG_DATA) == 912, "operation record");
static_assert(offsetof(CK_DEVALG_DATA, mechanism) == 8, "mechanism at 8");
static_assert(offsetof(CK_DEVALG_DATA, hKey) == 32, "key handle at 32");
static_assert(offsetof(CK_DEVALG_DATA, reserved1) == 40, "caller's bits at 40");
static_assert(offsetof(CK_DEVALG_DATA, bKeyPairId) == 48, "key-pair id at 48");
static_assert(offsetof(CK_DEVALG_DATA, pSoftKey) == 56, "software key at 56");
static_assert(offsetof(CK_DEVALG_DATA, key) == 64, "key value at 64");
static_assert(offsetof(CK_DEVALG_DATA, ulKeyLen) == 320, "key length at 320");
static_assert(offsetof(CK_DEVALG_DATA, chain) == 328, "chaining block at 328");
static_assert(offsetof(CK_DEVALG_DATA, pending) == 592, "pending input at 592");
static_assert(offsetof(CK_DEVALG_DATA, ulPendingLen) == 848, "pending count at 848");
static_assert(offsetof(CK_DEVALG_DATA, ulInitialized) == 856, "initialised flag at 856");
static_assert(offsetof(CK_DEVALG_DATA, ulFinished) == 864, "finished flag at 864");
static_assert(offsetof(CK_DEVALG_DATA, pHostContext) == 872, "host context at 872");
static_assert(offsetof(CK_DEVALG_DATA, dwHostSelector) == 880, "host selector at 880");
static_assert(offsetof(CK_DEVALG_DATA, ulSlotId) == 888, "slot id at 888");
static_assert(offsetof(CK_DEVALG_DATA, bOnKey) == 896, "flags at 896");
static_assert(offsetof(CK_DEVALG_DATA, ulBlockSize) == 904, "block size at 904");

}  // namespace Kavro

extern "C" {

/* The 50 functions of the table, in table order, and the one outside it. */
typedef uint32_t (*P11_TOKEN_ContextInit_t)(void);
typedef uint32_t (*P11_TOKEN_ContextFinal_t)(void);
typedef uint32_t (*P11_TOKEN_GetSlotList_t)(uint8_t tokenPresent, uint64_t* slotList,
                                            uint64_t* count);
typedef uint32_t (*P11_TOKEN_GetSlotInfo_t)(uint64_t slot, CK_SLOT_INFO* info);
typedef uint32_t (*P11_TOKEN_GetTokenInfo_t)(uint64_t slot, CK_TOKEN_INFO32* info,
                                             _S_DEV_CONFIG* scratch);
typedef uint32_t (*P11_TOKEN_GetMechanismList_t)(uint64_t slot, uint64_t* types, uint64_t* count);
typedef uint32_t (*P11_TOKEN_GetMechanismInfo_t)(uint64_t slot, uint64_t type,
                                                 CK_MECHANISM_INFO* info);
typedef uint32_t (*P11_TOKEN_InitToken_t)(uint64_t slot, struct _S_DEV_INITINFO* info);
typedef uint32_t (*P11_TOKEN_CleanCache_t)(uint64_t slot, uint32_t kinds);
typedef uint32_t (*P11_TOKEN_InitPIN_t)(uint64_t slot, unsigned char* pin, uint64_t len);
typedef uint32_t (*P11_TOKEN_SetPIN_t)(uint64_t slot, uint64_t userType, unsigned char* oldPin,
                                       uint64_t oldLen, unsigned char* newPin, uint64_t newLen);
typedef uint32_t (*P11_TOKEN_Login_t)(uint64_t slot, uint64_t userType, unsigned char* pin,
                                      uint64_t len);
typedef uint32_t (*P11_TOKEN_LogOut_t)(uint64_t slot);
typedef uint32_t (*P11_TOKEN_GetAttribute_t)(uint64_t handle, CK_ATTRIBUTE* tmpl, uint64_t count);
typedef uint32_t (*P11_TOKEN_SetAttribute_t)(uint64_t handle, CK_ATTRIBUTE* tmpl, uint64_t count);
typedef uint32_t (*P11_TOKEN_RemoveAttribute_t)(uint64_t handle, CK_ATTRIBUTE* tmpl,
                                                uint64_t count);
typedef uint32_t (*P11_TOKEN_CreateObjcet_t)(uint64_t slot, uint64_t session, CK_ATTRIBUTE* tmpl,
                                             uint64_t count, uint64_t* handle);
typedef uint32_t (*P11_TOKEN_CreateTokenObjcet_t)(uint32_t slot, uint32_t kind, int32_t* index,
                                                  unsigned char* data, uint32_t len,
                                                  uint32_t keyPairMask);
typedef uint32_t (*P11_TOKEN_DeleteObject_t)(uint64_t handle);
typedef uint32_t (*P11_TOKEN_GetObjectSize_t)(uint64_t handle, uint64_t* size);
typedef uint32_t (*P11_TOKEN_FindObjectsInit_t)(uint64_t slot, CK_ATTRIBUTE* tmpl,
                                                uint64_t count);
typedef uint32_t (*P11_TOKEN_FindObjects_t)(uint64_t* handles, uint64_t max, uint64_t* found);
typedef uint32_t (*P11_TOKEN_FindObjectsFinal_t)(void);
typedef uint32_t (*P11_TOKEN_EncryptInit_t)(Kavro::CK_DEVALG_DATA* op, CK_MECHANISM* mechanism,
                                            uint64_t key);
typedef uint32_t (*P11_TOKEN_EncryptUpdate_t)(Kavro::CK_DEVALG_DATA* op, unsigned char* in,
                                              uint64_t inLen, unsigned char* out,
                                              uint64_t* outLen);
typedef uint32_t (*P11_TOKEN_EncryptFinal_t)(Kavro::CK_DEVALG_DATA* op, unsigned char* out,
                                             uint64_t* outLen);
typedef uint32_t (*P11_TOKEN_DecryptInit_t)(Kavro::CK_DEVALG_DATA* op, CK_MECHANISM* mechanism,
                                            uint64_t key);
typedef uint32_t (*P11_TOKEN_Decrypt_t)(Kavro::CK_DEVALG_DATA* op, unsigned char* in,
                                        uint64_t inLen, unsigned char* out);
typedef uint32_t (*P11_TOKEN_DecryptUpdate_t)(Kavro::CK_DEVALG_DATA* op, unsigned char* in,
                                              uint64_t inLen, unsigned char* out,
                                              uint64_t* outLen);
typedef uint32_t (*P11_TOKEN_DecryptFinal_t)(Kavro::CK_DEVALG_DATA* op, unsigned char* out,
                                             uint64_t* outLen);
typedef uint32_t (*P11_TOKEN_DigestInit_t)(Kavro::CK_DEVALG_DATA* op, void** context,
                                           uint64_t mechanism);
typedef uint32_t (*P11_TOKEN_Digest_t)(Kavro::CK_DEVALG_DATA* op, void* context,
                                       unsigned char* in, uint64_t inLen, unsigned char* out,
                                       uint64_t* outLen);
typedef uint32_t (*P11_TOKEN_DigestUpdate_t)(Kavro::CK_DEVALG_DATA* op, void* context,
                                             unsigned char* in, uint64_t len);
typedef uint32_t (*P11_TOKEN_DigestFinal_t)(Kavro::CK_DEVALG_DATA* op, void* context,
                                            unsigned char* out, uint64_t* outLen);
typedef uint32_t (*P11_TOKEN_Sign_t)(uint64_t key, CK_MECHANISM* mechanism, unsigned char* data,
                                     uint64_t len, unsigned char* signature,
                                     uint64_t* signatureLen);
typedef uint32_t (*P11_TOKEN_Verify_t)(uint64_t slot, uint8_t keyPairId, unsigned char* softKey,
                                       CK_MECHANISM* mechanism, unsigned char* signature,
                                       uint64_t signatureLen, unsigned char* data,
                                       uint64_t dataLen);
typedef uint32_t (*P11_TOKEN_VerifyRecover_t)(uint64_t slot, uint8_t keyPairId,
                                              unsigned char* softKey, unsigned char* signature,
                                              uint64_t signatureLen, unsigned char* out,
                                              uint64_t* outLen);
typedef uint32_t (*P11_TOKEN_SeedRandom_t)(uint64_t slot, unsigned char* seed, uint64_t seedLen,
                                           unsigned char* out, uint64_t len);
typedef uint32_t (*P11_TOKEN_GenerateRandom_t)(uint64_t slot, unsigned char* seed,
                                               uint64_t seedLen, unsigned char* out,
                                               uint64_t len);
typedef uint32_t (*P11_TOKEN_GeneratePairKey_t)(uint64_t slot, uint64_t bits,
                                                unsigned char* exponent, uint64_t exponentLen,
                                                uint8_t* keyPairId, unsigned char* publicValue,
                                                uint64_t* publicValueLen);
typedef uint32_t (*P11_TOKEN_GeneratePairKey_1_t)(uint32_t slot, uint32_t* keyPairId,
                                                  uint32_t bits, unsigned char* data,
                                                  uint32_t len);
typedef uint32_t (*P11_TOKEN_GeneratePairKeyEx_t)(uint64_t slot, uint32_t count,
                                                  struct _S_DEV_KEYPAIRINFO* items,
                                                  uint32_t* id1, uint32_t* id2, uint32_t* id3);
typedef uint32_t (*P11_TOKEN_ExportPairKey_t)(uint32_t slot, uint32_t keyPairId, uint32_t flags,
                                              unsigned char* out, uint32_t* len);
typedef uint32_t (*P11_TOKEN_ManTokenParam_t)(uint32_t slot, uint32_t paramId, void* data);
typedef uint32_t (*P11_TOKEN_SignPKCS7_t)(unsigned char* cert, uint64_t certLen,
                                          unsigned char* signature, uint64_t signatureLen,
                                          unsigned char* content, uint64_t contentLen,
                                          unsigned char* out, uint64_t* outLen);
typedef uint32_t (*P11_TOKEN_AppendEvent_t)(_KAVRO_EVENT_INFO* event);
typedef uint32_t (*P11_TOKEN_WaitEvent_t)(uint64_t mode, uint32_t filter,
                                          _KAVRO_EVENT_INFO* event);
typedef uint32_t (*P11_TOKEN_Base64Encode_t)(unsigned char* in, uint64_t inLen, char* out,
                                             uint64_t* outLen);
typedef uint32_t (*P11_TOKEN_Base64Decode_t)(char* in, uint64_t inLen, unsigned char* out,
                                             uint64_t* outLen);
typedef uint32_t (*P11_TOKEN_Sign_RNB_t)(uint64_t slot, _S_DEV_SIGN_DATA* request);
typedef uint32_t (*P11_TOKEN_Sign_RNB_Token_t)(uint32_t slot, uint32_t keyPairId,
                                               uint32_t hashFlags, unsigned char* digest,
                                               uint32_t len, unsigned char* signature,
                                               uint32_t* signatureLen);

/* The function table: version bytes 01 00 01 03 00 00 00 00, the 50 functions, a null entry.
 * Nothing exports the table: callers bind the functions by name. */
typedef struct P11_TOKEN_FUNCTION_LIST {
  unsigned char version[8];
  P11_TOKEN_ContextInit_t P11_TOKEN_ContextInit;
  P11_TOKEN_ContextFinal_t P11_TOKEN_ContextFinal;
  P11_TOKEN_GetSlotList_t P11_TOKEN_GetSlotList;
  P11_TOKEN_GetSlotInfo_t P11_TOKEN_GetSlotInfo;
  P11_TOKEN_GetTokenInfo_t P11_TOKEN_GetTokenInfo;
  P11_TOKEN_GetMechanismList_t P11_TOKEN_GetMechanismList;
  P11_TOKEN_GetMechanismInfo_t P11_TOKEN_GetMechanismInfo;
  P11_TOKEN_InitToken_t P11_TOKEN_InitToken;
  P11_TOKEN_CleanCache_t P11_TOKEN_CleanCache;
  P11_TOKEN_InitPIN_t P11_TOKEN_InitPIN;
  P11_TOKEN_SetPIN_t P11_TOKEN_SetPIN;
  P11_TOKEN_Login_t P11_TOKEN_Login;
  P11_TOKEN_LogOut_t P11_TOKEN_LogOut;
  P11_TOKEN_GetAttribute_t P11_TOKEN_GetAttribute;
  P11_TOKEN_SetAttribute_t P11_TOKEN_SetAttribute;
  P11_TOKEN_RemoveAttribute_t P11_TOKEN_RemoveAttribute;
  P11_TOKEN_CreateObjcet_t P11_TOKEN_CreateObjcet;
  P11_TOKEN_CreateTokenObjcet_t P11_TOKEN_CreateTokenObjcet;
  P11_TOKEN_DeleteObject_t P11_TOKEN_DeleteObject;
  P11_TOKEN_GetObjectSize_t P11_TOKEN_GetObjectSize;
  P11_TOKEN_FindObjectsInit_t P11_TOKEN_FindObjectsInit;
  P11_TOKEN_FindObjects_t P11_TOKEN_FindObjects;
  P11_TOKEN_FindObjectsFinal_t P11_TOKEN_FindObjectsFinal;
  P11_TOKEN_EncryptInit_t P11_TOKEN_EncryptInit;
  P11_TOKEN_EncryptUpdate_t P11_TOKEN_EncryptUpdate;
  P11_TOKEN_EncryptFinal_t P11_TOKEN_EncryptFinal;
  P11_TOKEN_DecryptInit_t P11_TOKEN_DecryptInit;
  P11_TOKEN_Decrypt_t P11_TOKEN_Decrypt;
  P11_TOKEN_DecryptUpdate_t P11_TOKEN_DecryptUpdate;
  P11_TOKEN_DecryptFinal_t P11_TOKEN_DecryptFinal;
  P11_TOKEN_DigestInit_t P11_TOKEN_DigestInit;
  P11_TOKEN_Digest_t P11_TOKEN_Digest;
  P11_TOKEN_DigestUpdate_t P11_TOKEN_DigestUpdate;
  P11_TOKEN_DigestFinal_t P11_TOKEN_DigestFinal;
  P11_TOKEN_Sign_t P11_TOKEN_Sign;
  P11_TOKEN_Verify_t P11_TOKEN_Verify;
  P11_TOKEN_VerifyRecover_t P11_TOKEN_VerifyRecover;
  P11_TOKEN_SeedRandom_t P11_TOKEN_SeedRandom;
  P11_TOKEN_GenerateRandom_t P11_TOKEN_GenerateRandom;
  P11_TOKEN_GeneratePairKey_t P11_TOKEN_GeneratePairKey;
  P11_TOKEN_GeneratePairKey_1_t P11_TOKEN_GeneratePairKey_1;
  P11_TOKEN_GeneratePairKeyEx_t P11_TOKEN_GeneratePairKeyEx;
  P11_TOKEN_ExportPairKey_t P11_TOKEN_ExportPairKey;
  P11_TOKEN_ManTokenParam_t P11_TOKEN_ManTokenParam;
  P11_TOKEN_SignPKCS7_t P11_TOKEN_SignPKCS7;
  P11_TOKEN_AppendEvent_t P11_TOKEN_AppendEvent;
  P11_TOKEN_WaitEvent_t P11_TOKEN_WaitEvent;
  P11_TOKEN_Base64Encode_t P11_TOKEN_Base64Encode;
  P11_TOKEN_Base64Decode_t P11_TOKEN_Base64Decode;
  P11_TOKEN_Sign_RNB_t P11_TOKEN_Sign_RNB;
  void* pEnd; /* null */
} P11_TOKEN_FUNCTION_LIST;

static_assert(offsetof(P11_TOKEN_FUNCTION_LIST, P11_TOKEN_ContextInit) == 8, "first entry at 8");
static_assert(offsetof(P11_TOKEN_FUNCTION_LIST, P11_TOKEN_CreateTokenObjcet) == 8 + 17 * 8,
              "entry 18");
static_assert(offsetof(P11_TOKEN_FUNCTION_LIST, P11_TOKEN_Sign_RNB) == 8 + 49 * 8, "entry 50");
static_assert(sizeof(P11_TOKEN_FUNCTION_LIST) == 8 + 51 * sizeof(void*), "50 entries and a null");

/* --- Contexts, slots and tokens ------------------------------------------------------------- */

/* The daemon's current event-ring offset becomes the process's event cursor. */
P11TOKEN_EXPORT uint32_t P11_TOKEN_ContextInit(void);
/* Wakes an event wait of this process in another thread. */
P11TOKEN_EXPORT uint32_t P11_TOKEN_ContextFinal(void);
/* The slot ids of the plugged-in keys. slotList null: *count = their number; else *count is the
 * list's room: too small gives P11T_E_BUFFER_TOO_SMALL, *count the number, nothing written. */
P11TOKEN_EXPORT uint32_t P11_TOKEN_GetSlotList(uint8_t tokenPresent, uint64_t* slotList,
                                               uint64_t* count);
P11TOKEN_EXPORT uint32_t P11_TOKEN_GetSlotInfo(uint64_t slot, CK_SLOT_INFO* info);
/* Reads the key's device record into scratch and, when info is given, its token information
 * with the PIN flags completed. */
P11TOKEN_EXPORT uint32_t P11_TOKEN_GetTokenInfo(uint64_t slot, CK_TOKEN_INFO32* info,
                                                _S_DEV_CONFIG* scratch);
P11TOKEN_EXPORT uint32_t P11_TOKEN_GetMechanismList(uint64_t slot, uint64_t* types,
                                                    uint64_t* count);
P11TOKEN_EXPORT uint32_t P11_TOKEN_GetMechanismInfo(uint64_t slot, uint64_t type,
                                                    CK_MECHANISM_INFO* info);
P11TOKEN_EXPORT uint32_t P11_TOKEN_InitToken(uint64_t slot, struct _S_DEV_INITINFO* info);
/* Refreshes the cached objects of a slot (0: of every slot): the next search reads the key again;
 * the stored objects keep their handles (and stay readable through them) until that read replaces
 * them, the slot's session objects go. */
P11TOKEN_EXPORT uint32_t P11_TOKEN_CleanCache(uint64_t slot, uint32_t kinds);

/* --- PINs (P11_TOKEN_Login and P11_TOKEN_SetPIN read only the low 32 bits of each number, so
 * that they also serve as the PIN pad's 32-bit callbacks) ---------------------------------- */

P11TOKEN_EXPORT uint32_t P11_TOKEN_InitPIN(uint64_t slot, unsigned char* pin, uint64_t len);
P11TOKEN_EXPORT uint32_t P11_TOKEN_SetPIN(uint64_t slot, uint64_t userType, unsigned char* oldPin,
                                          uint64_t oldLen, unsigned char* newPin,
                                          uint64_t newLen);
P11TOKEN_EXPORT uint32_t P11_TOKEN_Login(uint64_t slot, uint64_t userType, unsigned char* pin,
                                         uint64_t len);
P11TOKEN_EXPORT uint32_t P11_TOKEN_LogOut(uint64_t slot);

/* --- Objects and search ------------------------------------------------------------------- */

/* PKCS#11 copy-out: a null value gets the length; a short buffer the length and
 * P11T_E_BUFFER_TOO_SMALL; an absent (or sensitive) attribute the length all ones and
 * P11T_E_ATTRIBUTE_ABSENT. */
P11TOKEN_EXPORT uint32_t P11_TOKEN_GetAttribute(uint64_t handle, CK_ATTRIBUTE* tmpl,
                                                uint64_t count);
P11TOKEN_EXPORT uint32_t P11_TOKEN_SetAttribute(uint64_t handle, CK_ATTRIBUTE* tmpl,
                                                uint64_t count);
P11TOKEN_EXPORT uint32_t P11_TOKEN_RemoveAttribute(uint64_t handle, CK_ATTRIBUTE* tmpl,
                                                   uint64_t count);
P11TOKEN_EXPORT uint32_t P11_TOKEN_CreateObjcet(uint64_t slot, uint64_t session,
                                                CK_ATTRIBUTE* tmpl, uint64_t count,
                                                uint64_t* handle);
/* Stores an object's stored form in the key's object store (KavroT_CreateObject): kind 1
 * private, 2 public; *index receives the entry number. */
P11TOKEN_EXPORT uint32_t P11_TOKEN_CreateTokenObjcet(uint32_t slot, uint32_t kind, int32_t* index,
                                                     unsigned char* data, uint32_t len,
                                                     uint32_t keyPairMask);
P11TOKEN_EXPORT uint32_t P11_TOKEN_DeleteObject(uint64_t handle);
P11TOKEN_EXPORT uint32_t P11_TOKEN_GetObjectSize(uint64_t handle, uint64_t* size);
P11TOKEN_EXPORT uint32_t P11_TOKEN_FindObjectsInit(uint64_t slot, CK_ATTRIBUTE* tmpl,
                                                   uint64_t count);
P11TOKEN_EXPORT uint32_t P11_TOKEN_FindObjects(uint64_t* handles, uint64_t max, uint64_t* found);
P11TOKEN_EXPORT uint32_t P11_TOKEN_FindObjectsFinal(void);

/* --- Ciphers and digests ------------------------------------------------------------------ */

P11TOKEN_EXPORT uint32_t P11_TOKEN_EncryptInit(Kavro::CK_DEVALG_DATA* op, CK_MECHANISM* mechanism,
                                               uint64_t key);
P11TOKEN_EXPORT uint32_t P11_TOKEN_EncryptUpdate(Kavro::CK_DEVALG_DATA* op, unsigned char* in,
                                                 uint64_t inLen, unsigned char* out,
                                                 uint64_t* outLen);
P11TOKEN_EXPORT uint32_t P11_TOKEN_EncryptFinal(Kavro::CK_DEVALG_DATA* op, unsigned char* out,
                                                uint64_t* outLen);
P11TOKEN_EXPORT uint32_t P11_TOKEN_DecryptInit(Kavro::CK_DEVALG_DATA* op, CK_MECHANISM* mechanism,
                                               uint64_t key);
/* Decryption cannot be run through the object API: P11T_E_NOT_SUPPORTED. */
P11TOKEN_EXPORT uint32_t P11_TOKEN_Decrypt(Kavro::CK_DEVALG_DATA* op, unsigned char* in,
                                           uint64_t inLen, unsigned char* out);
P11TOKEN_EXPORT uint32_t P11_TOKEN_DecryptUpdate(Kavro::CK_DEVALG_DATA* op, unsigned char* in,
                                                 uint64_t inLen, unsigned char* out,
                                                 uint64_t* outLen);
P11TOKEN_EXPORT uint32_t P11_TOKEN_DecryptFinal(Kavro::CK_DEVALG_DATA* op, unsigned char* out,
                                                uint64_t* outLen);
/* op is not read by the digest functions. */
P11TOKEN_EXPORT uint32_t P11_TOKEN_DigestInit(Kavro::CK_DEVALG_DATA* op, void** context,
                                              uint64_t mechanism);
P11TOKEN_EXPORT uint32_t P11_TOKEN_Digest(Kavro::CK_DEVALG_DATA* op, void* context,
                                          unsigned char* in, uint64_t inLen, unsigned char* out,
                                          uint64_t* outLen);
P11TOKEN_EXPORT uint32_t P11_TOKEN_DigestUpdate(Kavro::CK_DEVALG_DATA* op, void* context,
                                                unsigned char* in, uint64_t len);
P11TOKEN_EXPORT uint32_t P11_TOKEN_DigestFinal(Kavro::CK_DEVALG_DATA* op, void* context,
                                               unsigned char* out, uint64_t* outLen);

/* --- Signatures, random bytes, key pairs ------------------------------------------------- */

P11TOKEN_EXPORT uint32_t P11_TOKEN_Sign(uint64_t key, CK_MECHANISM* mechanism, unsigned char* data,
                                        uint64_t len, unsigned char* signature,
                                        uint64_t* signatureLen);
P11TOKEN_EXPORT uint32_t P11_TOKEN_Verify(uint64_t slot, uint8_t keyPairId, unsigned char* softKey,
                                          CK_MECHANISM* mechanism, unsigned char* signature,
                                          uint64_t signatureLen, unsigned char* data,
                                          uint64_t dataLen);
P11TOKEN_EXPORT uint32_t P11_TOKEN_VerifyRecover(uint64_t slot, uint8_t keyPairId,
                                                 unsigned char* softKey, unsigned char* signature,
                                                 uint64_t signatureLen, unsigned char* out,
                                                 uint64_t* outLen);
/* The seed is not used. */
P11TOKEN_EXPORT uint32_t P11_TOKEN_SeedRandom(uint64_t slot, unsigned char* seed, uint64_t seedLen,
                                              unsigned char* out, uint64_t len);
P11TOKEN_EXPORT uint32_t P11_TOKEN_GenerateRandom(uint64_t slot, unsigned char* seed,
                                                  uint64_t seedLen, unsigned char* out,
                                                  uint64_t len);
P11TOKEN_EXPORT uint32_t P11_TOKEN_GeneratePairKey(uint64_t slot, uint64_t bits,
                                                   unsigned char* exponent, uint64_t exponentLen,
                                                   uint8_t* keyPairId, unsigned char* publicValue,
                                                   uint64_t* publicValueLen);
P11TOKEN_EXPORT uint32_t P11_TOKEN_GeneratePairKey_1(uint32_t slot, uint32_t* keyPairId,
                                                     uint32_t bits, unsigned char* data,
                                                     uint32_t len);
P11TOKEN_EXPORT uint32_t P11_TOKEN_GeneratePairKeyEx(uint64_t slot, uint32_t count,
                                                     struct _S_DEV_KEYPAIRINFO* items,
                                                     uint32_t* id1, uint32_t* id2, uint32_t* id3);
P11TOKEN_EXPORT uint32_t P11_TOKEN_ExportPairKey(uint32_t slot, uint32_t keyPairId,
                                                 uint32_t flags, unsigned char* out,
                                                 uint32_t* len);
/* KavroT_ManTokenParam: reads or sets one token or device parameter. */
P11TOKEN_EXPORT uint32_t P11_TOKEN_ManTokenParam(uint32_t slot, uint32_t paramId, void* data);
P11TOKEN_EXPORT uint32_t P11_TOKEN_SignPKCS7(unsigned char* cert, uint64_t certLen,
                                             unsigned char* signature, uint64_t signatureLen,
                                             unsigned char* content, uint64_t contentLen,
                                             unsigned char* out, uint64_t* outLen);

/* --- Events, Base64, bank signatures ----------------------------------------------------- */

/* Posts the 332-byte record (type at byte 0, slot id at byte 12) to the daemon's event ring. */
P11TOKEN_EXPORT uint32_t P11_TOKEN_AppendEvent(_KAVRO_EVENT_INFO* event);
P11TOKEN_EXPORT uint32_t P11_TOKEN_WaitEvent(uint64_t mode, uint32_t filter,
                                             _KAVRO_EVENT_INFO* event);
P11TOKEN_EXPORT uint32_t P11_TOKEN_Base64Encode(unsigned char* in, uint64_t inLen, char* out,
                                                uint64_t* outLen);
P11TOKEN_EXPORT uint32_t P11_TOKEN_Base64Decode(char* in, uint64_t inLen, unsigned char* out,
                                                uint64_t* outLen);
/* The bank signature with the transaction text shown and confirmed on the key. */
P11TOKEN_EXPORT uint32_t P11_TOKEN_Sign_RNB(uint64_t slot, _S_DEV_SIGN_DATA* request);
/* The key signs a digest computed by the caller, without confirmation. */
P11TOKEN_EXPORT uint32_t P11_TOKEN_Sign_RNB_Token(uint32_t slot, uint32_t keyPairId,
                                                  uint32_t hashFlags, unsigned char* digest,
                                                  uint32_t len, unsigned char* signature,
                                                  uint32_t* signatureLen);

}

#endif
