/* The token API of libW5Token_RNB (a C++ header; the functions have C linkage): the KavroT_* functions, their function table, hash flags,
 * result codes and the records they exchange.
 *
 * Every function returns a 32-bit result code: 0 for success, else one of the codes below (or a
 * key's status word as KAVROT_E_STATUS_BASE + the word). No function throws. Each call talks to
 * the device monitor daemon over a connection of its own: the control socket for key lists and
 * events, the socket of the key in the named slot for everything that reaches a key.
 *
 * Slot argument (the first argument of functions 7 to 39): the slot id of the key is the low 16
 * bits; bit KAVROT_SLOT_SKIP_PIN_CHECK (read only by KavroT_CreateObject and KavroT_ReadObjectEx)
 * skips their check of the cached PIN; all other bits are ignored.
 *
 * Output buffers: a length passed in with an output buffer is its room on entry; a result that
 * does not fit fails with KAVROT_E_BUFFER_TOO_SMALL, writes nothing to the buffer and sets the
 * length to the size needed; a null output asks for the size.
 *
 * libW5Token_RNB exports these functions (it is built with RNB_EXPORTS_KAVROT=1); deliverables
 * that call them include this header and link the library. */
#ifndef KAVRO_TOKEN_H
#define KAVRO_TOKEN_H

#include <cstddef>
#include <cstdint>

#include "KavroProtocol.h"    /* _KAVRO_EVENT_INFO (332 bytes) and the event types */
#include "devcmd/DevConfig.h" /* _S_DEV_CONFIG (577 bytes) and CK_TOKEN_INFO32 */
#include "devcmd/DevInitInfo.h" /* _S_DEV_INITINFO (72 bytes), the key initialisation request */
#include "krwexport.h"

#if defined(RNB_EXPORTS_KAVROT) && RNB_EXPORTS_KAVROT
#define KAVROT_EXPORT RNB_EXPORT
#else
#define KAVROT_EXPORT
#endif

/* Records whose layout belongs to the device command layer (its headers define them). */
struct _S_DEV_KEYPAIRINFO; /* one item of a related key-pair set (57 bytes) */

/* Result codes. */
enum : uint32_t {
  KAVROT_OK = 0,
  KAVROT_E_INVALID_ARGUMENT = 0xE0110001u, /* null pointer, index or count out of range */
  KAVROT_E_DATA = 0xE0110002u,             /* stored data inconsistent, type not asked for */
  KAVROT_E_NOT_SUPPORTED = 0xE0110003u,
  KAVROT_E_NO_ROOM = 0xE0110004u,          /* no free entry, block or key-pair slot; bad length */
  KAVROT_E_TIMEOUT = 0xE011000Fu,          /* the key's confirmation timed out */
  KAVROT_E_PIN_LOCKED = 0xE0110010u,       /* PIN blocked, or wrong with no try left */
  /* 0xE0110011 .. 0xE011001F: wrong PIN, KAVROT_E_PIN_LOCKED + the tries left */
  KAVROT_E_BUFFER_TOO_SMALL = 0xE0110055u,
  KAVROT_E_NO_EVENT = 0xE0110062u,         /* no event, or the wait was cancelled */
  KAVROT_E_GENERAL = 0xE011FFFFu,          /* anything else; also: no usable cached PIN */
  KAVROT_E_NO_CONNECTION = 0x8010002Eu,    /* no daemon, no such key, connection lost */
  KAVROT_E_KEY_SERVED_OTHERS = 0xE0110063u, /* the key is there but served other connections in
                                               the middle of the call (it held the key idle while
                                               they waited; the key's files changed while it
                                               waited for its turn): the call may be made again */
  KAVROT_E_INITIALISED_NO_PIN = 0xE0110064u, /* KavroT_InitToken: the key was initialised (its
                                               objects and key pairs gone) but its new user PIN
                                               was not set (the change from the temporary PIN
                                               refused or cancelled on every ask, the key
                                               pulled): no PIN logs in until it is initialised
                                               again */
  KAVROT_E_CANCELLED = 0xFFFFFF9Cu,        /* -100: the user cancelled (PIN pad or key) */
  KAVROT_E_STATUS_BASE = 0xE0E00000u,      /* + a key status word the token API passes on */
};

/* Whether a slot holds a token, from the result of reading its key's device record
 * (KavroT_GetDeviceInfo): the record read, or a connection the daemon ended with the key still
 * there. The one rule of a slot's "token present" flag, for the object API and the PKCS#11
 * library alike. */
inline bool KavroTokenInSlot(uint32_t deviceRecordResult) noexcept {
  return deviceRecordResult == KAVROT_OK || deviceRecordResult == KAVROT_E_KEY_SERVED_OTHERS;
}

/* Slot argument. */
enum : uint32_t {
  KAVROT_SLOT_ID_MASK = 0xFFFFu,
  KAVROT_SLOT_SKIP_PIN_CHECK = 0x100000u,
};

/* Hash flags: one bit per digest; KAVROT_HASH_PREHASHED added says the data is the digest. */
enum : uint32_t {
  KAVROT_HASH_MD5 = 0x10000u,
  KAVROT_HASH_SHA1 = 0x20000u,
  KAVROT_HASH_SHA256 = 0x40000u,
  KAVROT_HASH_SHA384 = 0x80000u,
  KAVROT_HASH_SHA512 = 0x100000u,
  KAVROT_HASH_SM3 = 0x400000u,
  KAVROT_HASH_PREHASHED = 0x20000000u,
};

/* User types (the low 16 bits of the argument are read). */
enum : uint32_t {
  KAVROT_USER_SO = 1,
  KAVROT_USER_USER = 2,
};

/* Token parameters of KavroT_ManTokenParam handled by the token API itself; every other id is a
 * device parameter of the key. */
enum : uint32_t {
  KAVROT_PARAM_LOAD_TYPE = 100001,        /* u32 out: KAVROT_LOAD_* */
  KAVROT_PARAM_NOP = 100102,              /* 0 at once, no connection */
  KAVROT_PARAM_SIGN_PIN_VALID = 100205,   /* 0 when the cached PIN may still be used for signing */
  KAVROT_PARAM_SIGN_PIN_FORGET = 100206,  /* forget the slot's signing mark */
  KAVROT_PARAM_SIGN_PIN_MARK = 100207,    /* set the slot's signing mark to now */
  KAVROT_PARAM_KEY_ARRIVAL = 100208,      /* KAVROT_KEY_ARRIVAL out: the key in the slot now */
  KAVROT_PARAM_BIND_ARRIVAL = 100209,     /* KAVROT_KEY_ARRIVAL in and out: see below */
  KAVROT_PARAM_ENTRY_GENERATION = 100210, /* KAVROT_ENTRY_GENERATION in and out: see below */
  KAVROT_PARAM_CHECK_ENTRY = 100212,      /* KAVROT_ENTRY_GENERATION in: see below */
  KAVROT_PARAM_STORE_WRITES = 100213,     /* KAVROT_STORE_WRITES out: see below */
  KAVROT_PARAM_ENTRY_REVISION = 100214,   /* KAVROT_ENTRY_REVISION in and out: see below */
  KAVROT_PARAM_PIN_HELD = 100211,         /* data null: 0 while this process holds the user's
                                             cached PIN of the slot's key, else KAVROT_E_GENERAL
                                             (no key command) */
  KAVROT_PARAM_LOCK_STORE = 100301,       /* data null: see below */
  KAVROT_PARAM_UNLOCK_STORE = 100302,     /* data null: see below */
  KAVROT_PARAM_FINISH_KEY_PAIRS = 100310, /* u32 in: see below */
  KAVROT_PARAM_TAKE_BACK_PAIRS = 100311,  /* KAVROT_TAKE_BACK in: see below */
};

/* Which key a slot holds, without a command to it (token parameters 100208 and 100209). The
 * daemon gives every key a new arrival number at every arrival (KavroProtocol.h).
 * - KAVROT_PARAM_KEY_ARRIVAL asks the daemon for the arrival number of the key in the slot now (0:
 *   none) and gives the process's handle generation of that arrival: 0 for the first arrival the
 *   process meets in the slot, one more for each later one.
 * - KAVROT_PARAM_BIND_ARRIVAL holds the calling thread's later calls on the slot to the arrival
 *   given (0: any key again): a call of this thread whose key connection would reach another key
 *   in the slot fails with KAVROT_E_NO_CONNECTION before anything reaches that key. The arrival
 *   of the binding it replaced (0: none) comes back in the record. Bindings nest: a thread bound
 *   to one arrival stays bound to it when asked for another (only a key plugged in since can have
 *   another), and that arrival comes back; 0 ends the binding.
 * Neither parameter makes a key connection. */
typedef struct KAVROT_KEY_ARRIVAL {
  uint64_t arrival;
  uint32_t generation;
  uint32_t reserved; /* zero */
} KAVROT_KEY_ARRIVAL;
static_assert(sizeof(KAVROT_KEY_ARRIVAL) == 16, "KAVROT_KEY_ARRIVAL");

/* The handle generation of a stored object (token parameter 100210, no key connection): the
 * handle generation of the key's arrival given in the low 16 bits and, in the high 16 bits, how
 * often this process saw the object of that directory entry go (deleted here, the key initialised
 * or its store cleared, or a read of the entry that found no object or another record than the
 * one this process knew there), so that a handle never names a later object of the same entry. */
/* Token parameter 100212 checks that the key in the slot still holds the stored object of a
 * handle (entry and generation as the handle carries them, the arrival of its key): the object's
 * record is read over one connection of the key (a private one as the key allows it, which checks
 * the cached PIN this process holds once more where it must) and compared with the one this
 * process knows the handle by. 0 when it is that object; KAVROT_E_DATA when the entry holds no
 * object or another one (another process deleted it, or changed it into a record this process
 * never saw), or the handle is of another key; else the read's code. */
typedef struct KAVROT_ENTRY_GENERATION {
  uint64_t arrival;    /* in: the arrival of the key the object is stored on */
  uint32_t entry;      /* in: its directory entry, 1 to 46 */
  uint32_t generation; /* out (100210); in (100212) */
} KAVROT_ENTRY_GENERATION;
static_assert(sizeof(KAVROT_ENTRY_GENERATION) == 16, "KAVROT_ENTRY_GENERATION");

/* The writes of a key's object store (token parameter 100213, no key connection): the daemon's
 * count, since the key in the slot arrived, of the writes of its object directory, private area
 * and public area that it passed to the key, asked on the control socket. A cache that read the
 * store when the counts were n holds what the key holds while they are n; once one has moved, the
 * objects of that file may have changed (another process's work, or this process's own).
 * arrival 0: no key in the slot (counts 0). */
typedef struct KAVROT_STORE_WRITES {
  uint64_t arrival;
  uint64_t directory;
  uint64_t privateArea;
  uint64_t publicArea;
} KAVROT_STORE_WRITES;
static_assert(sizeof(KAVROT_STORE_WRITES) == 32, "KAVROT_STORE_WRITES");

/* How often this process found or made another record in a directory entry of the slot's key
 * (token parameter 100214, no key connection): the object there changed (by another process or
 * this one), gone, or another object there. A copy of a stored object taken while the count was n
 * holds what the key holds while it is n (see KAVROT_PARAM_STORE_WRITES for when the process
 * reads the store again). */
typedef struct KAVROT_ENTRY_REVISION {
  uint32_t entry; /* in: 1 to 46 */
  uint32_t reserved; /* zero */
  uint64_t revision; /* out */
} KAVROT_ENTRY_REVISION;
static_assert(sizeof(KAVROT_ENTRY_REVISION) == 16, "KAVROT_ENTRY_REVISION");

/* The process's lock of a key's object store (token parameters 100301 and 100302, data null, no
 * key connection): 100301 makes the calling thread wait for the slot's lock and hold it, 100302
 * releases one hold of the calling thread (a thread takes it as often as it releases it). Every
 * piece of work of the process that reads a key's store into a cache, or writes or deletes in
 * it, holds that key's lock from its first read to its last write, so that no cache takes in an
 * object another piece of work deletes meanwhile. It is the first lock such work takes. */

/* Key pairs finished together (token parameter 100310, data: a u32 of slots, bit n = key-pair
 * slot n + 1). A generation or import marks each new pair's slot in the key's object directory
 * until the pair is finished; storing its private key with the slot as key-pair mask finishes it.
 * Work that makes several pairs and stores their objects one by one (an enrolment) stores them
 * with no key-pair mask and finishes them all with this parameter, in one directory write, once
 * the whole work is done: a key pulled out before leaves every pair of the work, and the objects
 * stored for it, to be taken back on the key's next use. Each slot must hold a pair of work under
 * way on the key's arrival now, not claimed yet; else KAVROT_E_DATA and nothing changes. */

/* What a call that failed made of its key pairs, taken back (token parameter 100311): the key
 * objects (public and private keys) that name one of the pairs' key-pair slots and its container
 * (or no container), the container's names object when no object left names that container, then
 * the pairs on the key (the key may ask for its button) and their slots' marks and claims. The
 * objects are found by what the store holds now, not by what the call's writes answered: a write
 * that reached the key and then failed is taken back too, and nothing else is touched (only the
 * call's own key objects name its new pair's slot and its container). A step refused (the key, or
 * the daemon while others wrote the key's files) is made again from fresh reads over a new
 * connection, up to four times in all. 0 once nothing of the pairs is left; else the last step's
 * code, what is left keeping its marks (listed by no load, taken back at the key's next
 * arrival). */
typedef struct KAVROT_CALL_PAIR {
  uint32_t keyPairId;       /* 1-based key-pair slot of the pair the call made */
  uint32_t containerLength; /* bytes of container; 0: its objects name none */
  const unsigned char* container;
} KAVROT_CALL_PAIR;
static_assert(sizeof(KAVROT_CALL_PAIR) == 16, "KAVROT_CALL_PAIR");
typedef struct KAVROT_TAKE_BACK {
  uint32_t count; /* pairs, 1 to 16 */
  uint32_t reserved; /* zero */
  const KAVROT_CALL_PAIR* pairs;
} KAVROT_TAKE_BACK;
static_assert(sizeof(KAVROT_TAKE_BACK) == 16, "KAVROT_TAKE_BACK");

/* Load types (token parameter 100001). */
enum : uint32_t {
  KAVROT_LOAD_PUBLIC = 2,
  KAVROT_LOAD_ALL = 3,
};

/* Object types of the object store: bit 0 set = private object. A type mask of 0 means 2. */
enum : uint32_t {
  KAVROT_OBJECT_PRIVATE = 0x1,
  KAVROT_OBJECT_PUBLIC = 0x2,
  KAVROT_OBJECT_ENTRIES = 46, /* entry numbers run from 1 to 46 */
  KAVROT_DELETE_KEYPAIR_MASK = 0x10000u, /* KavroT_DeleteObject: also clear keyPairMask's bits */
};

/* Key-pair flags of import and export. */
enum : uint32_t {
  KAVROT_KEYPAIR_PRIVATE_BLOB = 0x10000u, /* an "ME 9" private key blob (2304 bytes) */
  KAVROT_KEYPAIR_PUBLIC_BLOB = 0x20000u,  /* export: an "ME 3" blob (768 bytes); import: do not
                                             remember the slot as the last imported one */
  KAVROT_VERIFY_COMPARE = 0xFF0000u,      /* KavroT_RsaVerify: compare with the given digest;
                                             0 recovers the signed block */
};

#pragma pack(push, 1)

/* One object of KavroT_ReadObjectEx's output; items follow each other without padding. */
typedef struct _STOKEN_OBJECT_ITEM {
  uint16_t wIndex;  /* entry number, 1..46 */
  uint16_t wType;   /* the entry's type byte */
  uint32_t dwLength;
  /* dwLength bytes of the object follow */
} _STOKEN_OBJECT_ITEM;

/* A bank signing request (KavroT_RsaSign_rnb), filled and owned by the caller. */
typedef struct _S_DEV_SIGN_DATA {
  uint32_t dwSize;          /* 56 */
  uint32_t dwKeyPairId;
  uint32_t dwAlgorithm;     /* 1 RSA, 2 SM2 */
  uint32_t dwKeyPairType;   /* 4: partial hashing on "8436" keys */
  uint32_t dwHashFlag;      /* one KAVROT_HASH_* flag */
  unsigned char* pbData;    /* normally the bank's confirmation text */
  uint32_t dwDataLength;
  unsigned char* pbPublicKey; /* SM2: the 64-byte point X || Y */
  uint32_t dwPublicKeyLength;
  uint32_t dwSignatureLength; /* room on entry; the signature's length on return */
  unsigned char* pbSignature; /* null asks for the size */
} _S_DEV_SIGN_DATA;

#pragma pack(pop)

static_assert(sizeof(_STOKEN_OBJECT_ITEM) == 8, "object item head");
static_assert(offsetof(_STOKEN_OBJECT_ITEM, dwLength) == 4, "object length at 4");
static_assert(sizeof(_S_DEV_SIGN_DATA) == 56, "bank signing request");
static_assert(offsetof(_S_DEV_SIGN_DATA, dwHashFlag) == 16, "hash flag at 16");
static_assert(offsetof(_S_DEV_SIGN_DATA, pbData) == 20, "data at 20");
static_assert(offsetof(_S_DEV_SIGN_DATA, dwDataLength) == 28, "data length at 28");
static_assert(offsetof(_S_DEV_SIGN_DATA, pbPublicKey) == 32, "public key at 32");
static_assert(offsetof(_S_DEV_SIGN_DATA, dwPublicKeyLength) == 40, "public key length at 40");
static_assert(offsetof(_S_DEV_SIGN_DATA, dwSignatureLength) == 44, "signature length at 44");
static_assert(offsetof(_S_DEV_SIGN_DATA, pbSignature) == 48, "signature at 48");

extern "C" {

/* The 39 functions of the table, in table order. */
typedef uint32_t (*KavroT_ContextInit_t)(uint32_t* eventCursor);
typedef uint32_t (*KavroT_ContextFinal_t)(void);
typedef uint32_t (*KavroT_AddCertToSystem_t)(void);
typedef uint32_t (*KavroT_GetSlotList_t)(uint8_t tokenPresent, uint32_t* slotIds,
                                         uint32_t* count);
typedef uint32_t (*KavroT_AppendEventInfo_t)(uint32_t reserved, _KAVRO_EVENT_INFO* event);
typedef uint32_t (*KavroT_WaitForEvent_t)(uint32_t mode, uint32_t filter,
                                          _KAVRO_EVENT_INFO* event, uint32_t* eventCursor);
typedef uint32_t (*KavroT_InitToken_t)(uint32_t slot, struct _S_DEV_INITINFO* info);
typedef uint32_t (*KavroT_ClearToken_t)(uint32_t slot, uint32_t resetLabel);
typedef uint32_t (*KavroT_GetRandBytes_t)(uint32_t slot, unsigned char* out, uint32_t len);
typedef uint32_t (*KavroT_ManTokenParam_t)(uint32_t slot, uint32_t paramId, void* data);
typedef uint32_t (*KavroT_GetDeviceInfo_t)(uint32_t slot, uint32_t reserved, _S_DEV_CONFIG* out);
typedef uint32_t (*KavroT_GetObjectList_t)(uint32_t slot, uint32_t typeMask, uint32_t* indices,
                                           uint32_t* count);
typedef uint32_t (*KavroT_CreateObject_t)(uint32_t slot, uint32_t type, uint32_t* index,
                                          unsigned char* data, uint32_t len,
                                          uint32_t keyPairMask);
typedef uint32_t (*KavroT_ReadObject_t)(uint32_t slot, uint32_t typeMask, uint32_t index,
                                        unsigned char* data, uint32_t* len);
typedef uint32_t (*KavroT_ReadObjectEx_t)(uint32_t slot, uint32_t typeMask, unsigned char* out,
                                          uint32_t* len);
typedef uint32_t (*KavroT_UpdateObject_t)(uint32_t slot, uint32_t type, uint32_t index,
                                          unsigned char* data, uint32_t len);
typedef uint32_t (*KavroT_DeleteObject_t)(uint32_t slot, uint32_t flags, uint32_t index,
                                          uint32_t keyPairMask);
typedef uint32_t (*KavroT_Login_t)(uint32_t slot, uint32_t userType, unsigned char* pin,
                                   uint32_t len);
typedef uint32_t (*KavroT_LoginEx_t)(uint32_t slot);
typedef uint32_t (*KavroT_Logout_t)(uint32_t slot, uint32_t reserved);
typedef uint32_t (*KavroT_SetPin_t)(uint32_t slot, uint32_t userType, unsigned char* oldPin,
                                    uint32_t oldLen, unsigned char* newPin, uint32_t newLen);
typedef uint32_t (*KavroT_ChangePin_t)(uint32_t slot, uint32_t userType, unsigned char* oldPin,
                                       uint32_t oldLen, unsigned char* newPin, uint32_t newLen);
typedef uint32_t (*KavroT_ReloadPin_t)(uint32_t slot, unsigned char* soPin, uint32_t soLen,
                                       unsigned char* newUserPin, uint32_t newLen);
typedef uint32_t (*KavroT_GeneratePairKey_t)(uint32_t slot, uint32_t* keyPairId, uint32_t bits,
                                             unsigned char* data, uint32_t len);
typedef uint32_t (*KavroT_GeneratePairKeyEx_t)(uint32_t slot, uint32_t count,
                                               struct _S_DEV_KEYPAIRINFO* items, uint32_t* id1,
                                               uint32_t* id2, uint32_t* id3);
typedef uint32_t (*KavroT_ImportPairKey_t)(uint32_t slot, uint32_t* keyPairId, uint32_t flags,
                                           unsigned char* blob, uint32_t len);
typedef uint32_t (*KavroT_ImportPairKeyForPXRT_t)(uint32_t slot, uint32_t* keyPairId,
                                                  uint32_t flags, unsigned char* data,
                                                  uint32_t len, unsigned char* out,
                                                  uint32_t* outLen);
typedef uint32_t (*KavroT_ExportPairKey_t)(uint32_t slot, uint32_t keyPairId, uint32_t flags,
                                           unsigned char* out, uint32_t* len);
typedef uint32_t (*KavroT_RsaEncrypt_t)(uint32_t slot, uint32_t keyPairId, unsigned char* in,
                                        uint32_t inLen, unsigned char* out, uint32_t* outLen);
typedef uint32_t (*KavroT_RsaDecrypt_t)(uint32_t slot, uint32_t keyPairId, unsigned char* in,
                                        uint32_t inLen, unsigned char* out, uint32_t* outLen);
typedef uint32_t (*KavroT_RsaSign_t)(uint32_t slot, uint32_t keyPairId, uint32_t hashFlags,
                                     unsigned char* data, uint32_t len, unsigned char* sig,
                                     uint32_t* sigLen);
typedef uint32_t (*KavroT_ECCSign_t)(uint32_t slot, uint32_t keyPairId, uint32_t hashFlags,
                                     unsigned char* data, uint32_t len, unsigned char* sig,
                                     uint32_t* sigLen);
typedef uint32_t (*KavroT_RsaSign_rnb_t)(uint32_t slot, _S_DEV_SIGN_DATA* request);
typedef uint32_t (*KavroT_RsaVerify_t)(uint32_t slot, uint32_t keyPairId, uint32_t flags,
                                       unsigned char* sig, uint32_t sigLen, unsigned char* data,
                                       uint32_t* len);
typedef uint32_t (*KavroT_DevAlgCalc_t)(uint32_t slot, uint8_t mode, uint32_t alg,
                                        unsigned char* key, unsigned char* in, uint32_t inLen,
                                        unsigned char* out, uint32_t* outLen);
typedef uint32_t (*KavroT_EccSign_t)(uint32_t slot, uint32_t keyId, uint32_t flags,
                                     unsigned char* data, uint32_t len, unsigned char* sig,
                                     uint32_t* sigLen);
typedef uint32_t (*KavroT_EccVerify_t)(uint32_t slot, uint32_t keyId, uint32_t flags,
                                       unsigned char* sig, uint32_t sigLen, unsigned char* data,
                                       uint32_t* len);
typedef uint32_t (*KavroT_EccEncrypt_t)(uint32_t slot, uint32_t keyId, unsigned char* in,
                                        uint32_t inLen, unsigned char* out, uint32_t* outLen);
typedef uint32_t (*KavroT_EccDecrypt_t)(uint32_t slot, uint32_t keyId, unsigned char* in,
                                        uint32_t inLen, unsigned char* out, uint32_t* outLen);

/* The function table: version bytes 01 00 01 03, four zero bytes, then the 39 functions. An
 * entry is null while its function is not part of the library. */
typedef struct KAVROT_FUNCTION_LIST {
  unsigned char version[4];
  unsigned char reserved[4];
  KavroT_ContextInit_t KavroT_ContextInit;
  KavroT_ContextFinal_t KavroT_ContextFinal;
  KavroT_AddCertToSystem_t KavroT_AddCertToSystem;
  KavroT_GetSlotList_t KavroT_GetSlotList;
  KavroT_AppendEventInfo_t KavroT_AppendEventInfo;
  KavroT_WaitForEvent_t KavroT_WaitForEvent;
  KavroT_InitToken_t KavroT_InitToken;
  KavroT_ClearToken_t KavroT_ClearToken;
  KavroT_GetRandBytes_t KavroT_GetRandBytes;
  KavroT_ManTokenParam_t KavroT_ManTokenParam;
  KavroT_GetDeviceInfo_t KavroT_GetDeviceInfo;
  KavroT_GetObjectList_t KavroT_GetObjectList;
  KavroT_CreateObject_t KavroT_CreateObject;
  KavroT_ReadObject_t KavroT_ReadObject;
  KavroT_ReadObjectEx_t KavroT_ReadObjectEx;
  KavroT_UpdateObject_t KavroT_UpdateObject;
  KavroT_DeleteObject_t KavroT_DeleteObject;
  KavroT_Login_t KavroT_Login;
  KavroT_LoginEx_t KavroT_LoginEx;
  KavroT_Logout_t KavroT_Logout;
  KavroT_SetPin_t KavroT_SetPin;
  KavroT_ChangePin_t KavroT_ChangePin;
  KavroT_ReloadPin_t KavroT_ReloadPin;
  KavroT_GeneratePairKey_t KavroT_GeneratePairKey;
  KavroT_GeneratePairKeyEx_t KavroT_GeneratePairKeyEx;
  KavroT_ImportPairKey_t KavroT_ImportPairKey;
  KavroT_ImportPairKeyForPXRT_t KavroT_ImportPairKeyForPXRT;
  KavroT_ExportPairKey_t KavroT_ExportPairKey;
  KavroT_RsaEncrypt_t KavroT_RsaEncrypt;
  KavroT_RsaDecrypt_t KavroT_RsaDecrypt;
  KavroT_RsaSign_t KavroT_RsaSign;
  KavroT_ECCSign_t KavroT_ECCSign;
  KavroT_RsaSign_rnb_t KavroT_RsaSign_rnb;
  KavroT_RsaVerify_t KavroT_RsaVerify;
  KavroT_DevAlgCalc_t KavroT_DevAlgCalc;
  KavroT_EccSign_t KavroT_EccSign;
  KavroT_EccVerify_t KavroT_EccVerify;
  KavroT_EccEncrypt_t KavroT_EccEncrypt;
  KavroT_EccDecrypt_t KavroT_EccDecrypt;
} KAVROT_FUNCTION_LIST;

static_assert(offsetof(KAVROT_FUNCTION_LIST, KavroT_ContextInit) == 8, "first entry at 8");
static_assert(sizeof(KAVROT_FUNCTION_LIST) == 8 + 39 * sizeof(void*), "39 entries");

/* Stores the address of the function table in *table; 0. Opens no connection. */
KAVROT_EXPORT uint32_t KavroT_GetFunctionList(void** table);

/* --- Contexts, key lists and events (control socket) ----------------------------------------- */

/* The current end of the daemon's event ring into *eventCursor (required). */
KAVROT_EXPORT uint32_t KavroT_ContextInit(uint32_t* eventCursor);
/* Cancels this process's event wait in progress, if any; 0. Opens no connection. */
KAVROT_EXPORT uint32_t KavroT_ContextFinal(void);
/* Does nothing; 0. */
KAVROT_EXPORT uint32_t KavroT_AddCertToSystem(void);
/* The slot ids of the plugged-in keys. slotIds null: *count = their number. Else *count on entry
 * is the room of slotIds: too small gives KAVROT_E_BUFFER_TOO_SMALL with *count = the number and
 * nothing written. tokenPresent is ignored. */
KAVROT_EXPORT uint32_t KavroT_GetSlotList(uint8_t tokenPresent, uint32_t* slotIds,
                                          uint32_t* count);
/* Posts the 332-byte record to the daemon's event ring. */
KAVROT_EXPORT uint32_t KavroT_AppendEventInfo(uint32_t reserved, _KAVRO_EVENT_INFO* event);
/* The next event after *eventCursor: mode 1 answers at once, mode 0 waits (KavroT_ContextFinal
 * cancels the wait); filter 1 waits for key arrivals and removals only. KAVROT_E_NO_EVENT when
 * there is none (mode 1) or the wait was cancelled; the cursor then stays. */
KAVROT_EXPORT uint32_t KavroT_WaitForEvent(uint32_t mode, uint32_t filter,
                                           _KAVRO_EVENT_INFO* event, uint32_t* eventCursor);

/* --- Keys --------------------------------------------------------------------------------------- */

/* Initialises the key (confirmed on its button), then empties the daemon's PIN flags, file cache
 * and PIN cache of the key and writes the label the request names. */
KAVROT_EXPORT uint32_t KavroT_InitToken(uint32_t slot, struct _S_DEV_INITINFO* info);
/* Forgets every object of the store; resetLabel non-zero also blanks the label. */
KAVROT_EXPORT uint32_t KavroT_ClearToken(uint32_t slot, uint32_t resetLabel);
/* len random bytes of the key into out (required). */
KAVROT_EXPORT uint32_t KavroT_GetRandBytes(uint32_t slot, unsigned char* out, uint32_t len);
/* Reads or sets one token parameter (KAVROT_PARAM_*, or a device parameter of the key). */
KAVROT_EXPORT uint32_t KavroT_ManTokenParam(uint32_t slot, uint32_t paramId, void* data);
/* Fills the caller's 577-byte device record; bytes the key does not give keep their values. */
KAVROT_EXPORT uint32_t KavroT_GetDeviceInfo(uint32_t slot, uint32_t reserved, _S_DEV_CONFIG* out);

/* --- Object store ------------------------------------------------------------------------------ */

KAVROT_EXPORT uint32_t KavroT_GetObjectList(uint32_t slot, uint32_t typeMask, uint32_t* indices,
                                            uint32_t* count);
/* Stores len bytes as a new object. An object record (attribute items {u32 type, u32 length,
 * value}, little-endian, filling the bytes exactly, one of them CKA_CLASS) without a stamp item
 * (type 0x80000007, 8 bytes) is stored with a fresh one after its items: 16 bytes more, read back
 * with it. The stamp tells the object from one that takes its entry later, and keeps it the same
 * object (its handles good in every process) through a change another process makes of it. Other
 * data, and a record that carries its stamp, is stored as it came. */
KAVROT_EXPORT uint32_t KavroT_CreateObject(uint32_t slot, uint32_t type, uint32_t* index,
                                           unsigned char* data, uint32_t len,
                                           uint32_t keyPairMask);
KAVROT_EXPORT uint32_t KavroT_ReadObject(uint32_t slot, uint32_t typeMask, uint32_t index,
                                         unsigned char* data, uint32_t* len);
/* Every object whose type shares a bit with typeMask as _STOKEN_OBJECT_ITEM records; returns 1
 * (no code) when a private mask is asked without a usable cached PIN (KAVROT_E_NO_CONNECTION when
 * the key is gone meanwhile). */
KAVROT_EXPORT uint32_t KavroT_ReadObjectEx(uint32_t slot, uint32_t typeMask, unsigned char* out,
                                           uint32_t* len);
/* Replaces the object of entry index by len bytes as they come (no stamp is added): the entry
 * holds another object from then on. */
KAVROT_EXPORT uint32_t KavroT_UpdateObject(uint32_t slot, uint32_t type, uint32_t index,
                                           unsigned char* data, uint32_t len);
KAVROT_EXPORT uint32_t KavroT_DeleteObject(uint32_t slot, uint32_t flags, uint32_t index,
                                           uint32_t keyPairMask);

/* --- PINs --------------------------------------------------------------------------------------- */

/* Verifies a PIN (pin null and len 0: the PIN this process holds in the daemon's cache). */
KAVROT_EXPORT uint32_t KavroT_Login(uint32_t slot, uint32_t userType, unsigned char* pin,
                                    uint32_t len);
/* The user PIN typed on the PIN pad. */
KAVROT_EXPORT uint32_t KavroT_LoginEx(uint32_t slot);
KAVROT_EXPORT uint32_t KavroT_Logout(uint32_t slot, uint32_t reserved);
KAVROT_EXPORT uint32_t KavroT_SetPin(uint32_t slot, uint32_t userType, unsigned char* oldPin,
                                     uint32_t oldLen, unsigned char* newPin, uint32_t newLen);
KAVROT_EXPORT uint32_t KavroT_ChangePin(uint32_t slot, uint32_t userType, unsigned char* oldPin,
                                        uint32_t oldLen, unsigned char* newPin, uint32_t newLen);
KAVROT_EXPORT uint32_t KavroT_ReloadPin(uint32_t slot, unsigned char* soPin, uint32_t soLen,
                                        unsigned char* newUserPin, uint32_t newLen);

/* --- Key pairs and key operations -------------------------------------------------------------- */

KAVROT_EXPORT uint32_t KavroT_GeneratePairKey(uint32_t slot, uint32_t* keyPairId, uint32_t bits,
                                              unsigned char* data, uint32_t len);
KAVROT_EXPORT uint32_t KavroT_GeneratePairKeyEx(uint32_t slot, uint32_t count,
                                                struct _S_DEV_KEYPAIRINFO* items, uint32_t* id1,
                                                uint32_t* id2, uint32_t* id3);
KAVROT_EXPORT uint32_t KavroT_ImportPairKey(uint32_t slot, uint32_t* keyPairId, uint32_t flags,
                                            unsigned char* blob, uint32_t len);
KAVROT_EXPORT uint32_t KavroT_ImportPairKeyForPXRT(uint32_t slot, uint32_t* keyPairId,
                                                   uint32_t flags, unsigned char* data,
                                                   uint32_t len, unsigned char* out,
                                                   uint32_t* outLen);
KAVROT_EXPORT uint32_t KavroT_ExportPairKey(uint32_t slot, uint32_t keyPairId, uint32_t flags,
                                            unsigned char* out, uint32_t* len);
KAVROT_EXPORT uint32_t KavroT_RsaEncrypt(uint32_t slot, uint32_t keyPairId, unsigned char* in,
                                         uint32_t inLen, unsigned char* out, uint32_t* outLen);
KAVROT_EXPORT uint32_t KavroT_RsaDecrypt(uint32_t slot, uint32_t keyPairId, unsigned char* in,
                                         uint32_t inLen, unsigned char* out, uint32_t* outLen);
KAVROT_EXPORT uint32_t KavroT_RsaSign(uint32_t slot, uint32_t keyPairId, uint32_t hashFlags,
                                      unsigned char* data, uint32_t len, unsigned char* sig,
                                      uint32_t* sigLen);
KAVROT_EXPORT uint32_t KavroT_ECCSign(uint32_t slot, uint32_t keyPairId, uint32_t hashFlags,
                                      unsigned char* data, uint32_t len, unsigned char* sig,
                                      uint32_t* sigLen);
/* The bank signature, with the transaction text shown and confirmed on the key. */
KAVROT_EXPORT uint32_t KavroT_RsaSign_rnb(uint32_t slot, _S_DEV_SIGN_DATA* request);
KAVROT_EXPORT uint32_t KavroT_RsaVerify(uint32_t slot, uint32_t keyPairId, uint32_t flags,
                                        unsigned char* sig, uint32_t sigLen, unsigned char* data,
                                        uint32_t* len);
KAVROT_EXPORT uint32_t KavroT_DevAlgCalc(uint32_t slot, uint8_t mode, uint32_t alg,
                                         unsigned char* key, unsigned char* in, uint32_t inLen,
                                         unsigned char* out, uint32_t* outLen);
/* Not supported: KAVROT_E_NOT_SUPPORTED (KavroT_ECCSign signs with ECC and SM2 keys). */
KAVROT_EXPORT uint32_t KavroT_EccSign(uint32_t slot, uint32_t keyId, uint32_t flags,
                                      unsigned char* data, uint32_t len, unsigned char* sig,
                                      uint32_t* sigLen);
KAVROT_EXPORT uint32_t KavroT_EccVerify(uint32_t slot, uint32_t keyId, uint32_t flags,
                                        unsigned char* sig, uint32_t sigLen, unsigned char* data,
                                        uint32_t* len);
KAVROT_EXPORT uint32_t KavroT_EccEncrypt(uint32_t slot, uint32_t keyId, unsigned char* in,
                                         uint32_t inLen, unsigned char* out, uint32_t* outLen);
KAVROT_EXPORT uint32_t KavroT_EccDecrypt(uint32_t slot, uint32_t keyId, unsigned char* in,
                                         uint32_t inLen, unsigned char* out, uint32_t* outLen);

}

#endif
