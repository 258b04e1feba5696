/* The bank plug-in librnbsQVTK72.so / librnbsQVTK73.so: its exported functions, their result
 * codes and the plug-in's own records.
 *
 * One source, built twice: librnbsQVTK72 serves the keys whose serial number has '2' as its second
 * character, librnbsQVTK73 those with '3'. GetMediaID, GetListNum and EnumCertsDNByIsser list
 * only the keys of their build; every other export serves any plugged-in key. Both builds may be
 * loaded into one process; each answers for itself.
 *
 * Every export runs on the caller's thread and throws nothing. Output buffers: a null output asks
 * for the size; with an output, the length passed in is the buffer's room, and a result that does
 * not fit fails with RNB_BANK_TOO_SMALL (the length needed comes back, nothing is written). Joined
 * lists ("|", "||") come without a terminating NUL. */
#ifndef RNBH_QVT_H
#define RNBH_QVT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define RNBH_STATIC_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#define RNBH_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* The plug-in's own build marks the exports visible (RNB_EXPORTS_BANK=1); everywhere else this is
 * a plain declaration. */
#if defined(RNB_EXPORTS_BANK) && RNB_EXPORTS_BANK
#define RNBH_EXPORT __attribute__((visibility("default")))
#else
#define RNBH_EXPORT
#endif

/* ---- Records ------------------------------------------------------------------------------ */

/* A byte buffer of the caller's: the bytes (null for a size query) and a length, on input the
 * data's length or the buffer's room, on output the length produced. */
typedef struct tag_H_DATA {
  unsigned char* pbData;
  uint32_t dwLen;
} tag_H_DATA;

/* The attributes of one key pair of a container. */
typedef struct CRYPT_PUBKEY_STATE {
  uint32_t dwKeySpec;       /* in: which key pair of the container */
  uint32_t dwKeyPairType;   /* out: the pair's key-pair type, 3 when it has none */
  uint32_t dwAlgorithm;     /* out: 1 RSA, 2 SM2 */
  uint32_t dwKeyId;         /* out: the key-pair slot (one byte; the caller clears the word) */
  unsigned char* pbPubKey;  /* in: RSA modulus, or SM2 X and Y (64 bytes) */
  uint32_t dwPubKeyLen;     /* in: room; out: length */
  unsigned char* pbCert;    /* in: the certificate of the same container and key spec (DER) */
  uint32_t dwCertLen;       /* in: room; out: length, 0 when there is none */
} CRYPT_PUBKEY_STATE;

/* One key pair found on a key, as the enrolment side lists it. Every pointer is an own copy
 * (texts NUL-terminated) or null when the value was not given. */
typedef struct _ST_REG_CERTDATA {
  char* pszSerial;           /* the key's serial text */
  char* pszSubject;          /* the certificate's subject name text */
  unsigned char bKeyId;      /* key-pair slot */
  unsigned char bAlgorithm;  /* 1 RSA, 2 SM2 */
  unsigned char bKeySpec;
  unsigned char bKeyPairType;
  unsigned char* pbCert;     /* certificate DER */
  uint32_t dwCertLen;
  unsigned char* pbPubKey;
  uint32_t dwPubKeyLen;
  char* pszContainer;        /* container name */
} _ST_REG_CERTDATA;

RNBH_STATIC_ASSERT(sizeof(tag_H_DATA) == 16, "tag_H_DATA");
RNBH_STATIC_ASSERT(offsetof(tag_H_DATA, dwLen) == 8, "tag_H_DATA length");
RNBH_STATIC_ASSERT(sizeof(CRYPT_PUBKEY_STATE) == 48, "CRYPT_PUBKEY_STATE");
RNBH_STATIC_ASSERT(offsetof(CRYPT_PUBKEY_STATE, pbPubKey) == 16, "public key");
RNBH_STATIC_ASSERT(offsetof(CRYPT_PUBKEY_STATE, pbCert) == 32, "certificate");
RNBH_STATIC_ASSERT(sizeof(_ST_REG_CERTDATA) == 64, "_ST_REG_CERTDATA");
RNBH_STATIC_ASSERT(offsetof(_ST_REG_CERTDATA, bKeyId) == 16, "key id");
RNBH_STATIC_ASSERT(offsetof(_ST_REG_CERTDATA, pbCert) == 24, "certificate");
RNBH_STATIC_ASSERT(offsetof(_ST_REG_CERTDATA, pszContainer) == 56, "container name");

/* ---- Result codes of the exports the browser bridges call --------------------------------- */
enum {
  RNB_BANK_OK = 0,
  RNB_BANK_NO_KEY = -101,                 /* no key, no slot list, no key with that serial */
  RNB_BANK_NO_KEY_OF_BUILD = -102,        /* keys plugged in, none of this build's generation */
  RNB_BANK_KEY_RECORD_FAILED = -103,      /* getAllCertDN, EnumCertsDNByIsser: a key's device
                                             record or certificates unreadable */
  RNB_BANK_CHOSEN_RECORD_FAILED = -105,   /* GetDeviceSN: the chosen key's record unreadable, or
                                             no match and a key's certificates unreadable */
  RNB_BANK_BAD_HASH = -106,               /* unknown hash name, or SM3 with an RSA key */
  RNB_BANK_SIGN_RECORD_FAILED = -302,     /* GetSignature: the key's device record unreadable */
  RNB_BANK_BAD_SUBJECT = -1001,           /* subject name null or empty */
  RNB_BANK_TOO_SMALL = -1101,             /* the output buffer is smaller than the result */
  RNB_BANK_LIST_RECORD_FAILED = -1104,    /* GetMediaID: a key's device record unreadable */
  RNB_BANK_BAD_PLAIN_LENGTH = -10003,     /* GetSignature: plain text length below 1, a negative
                                             length, a null pointer with a length, a subject
                                             length over 511 or a hash name length over 259 */
  RNB_BANK_NO_ISSUER_MATCH = 2005,        /* no certificate of that issuer */
  RNB_BANK_NO_CERT_MATCH = 2006,          /* no certificate matches the subject name */
  RNB_BANK_SIGN_FAILED = 2012,            /* signing failed */
  RNB_BANK_CANCELLED = 2014,              /* PIN pad or confirmation cancelled or timed out */
  RNB_BANK_NO_DEVICE = 3001,              /* GetSignature: no key plugged in */
  RNB_BANK_MORE_THAN_ONE_KEY = 3002,      /* GetSignature: more than one key plugged in */
  RNB_BANK_SM2_NEEDS_SM3 = 3004           /* an SM2 key signing its digest with another hash */
};

/* ---- Result codes of the enrolment exports (also left in the plug-in's last error) -------- */
enum {
  RNB_ENROL_OK = 0,
  RNB_ENROL_CANCELLED = -100,
  RNB_ENROL_NO_KEY = -101,
  RNB_ENROL_KEY_GONE = -102,
  RNB_ENROL_NO_USB_KEY = -103,
  RNB_ENROL_NOT_ONE_KEY = -104,
  RNB_ENROL_TIMEOUT = -105,
  RNB_ENROL_BAD_PARAMETER = -106,
  RNB_ENROL_WRONG_PIN_BASE = -200,       /* -200 - tries left: -201 to -214 */
  RNB_ENROL_PIN_LOCKED = -221,
  RNB_ENROL_OTHER = -300,
  RNB_ENROL_READ_DATA = -302,
  RNB_ENROL_NOT_BROWSER = -333,
  RNB_ENROL_EXPORT_PUBKEY = -351,
  RNB_ENROL_WRITE_OBJECTS = -352,
  RNB_ENROL_CERT_WRITTEN = -353,
  RNB_ENROL_NO_RANDOM = -359,
  RNB_ENROL_NO_FREE_KEY_SLOT = -400,
  RNB_ENROL_GENERATE_KEYPAIR = -403,
  RNB_ENROL_CREATE_PKCS10 = -404,
  RNB_ENROL_NO_CERT = -405,
  RNB_ENROL_PARSE_PKCS7 = -407,
  RNB_ENROL_WRITE_CERT = -408,
  RNB_ENROL_BUILD_PKCS7 = -409,
  RNB_ENROL_VERIFY_PKCS7 = -410,
  RNB_ENROL_NOT_SUPPORTED = -411,
  RNB_ENROL_IMPORT_KEYPAIR = -412,
  RNB_ENROL_IMPORT_KEY_ATTR = -413,
  RNB_ENROL_TOO_SMALL = -1101,
  RNB_ENROL_NO_SUCH_SERIAL = -1103,
  RNB_ENROL_KEY_FAILED = -1104,
  RNB_ENROL_INITIALISED_NO_PIN = -1105, /* InitCard: the key was initialised (emptied) but its
                                           new PIN could not be set; no PIN logs in until
                                           InitCard is called again */
  RNB_ENROL_PUBKEY_SIGN_VALUE = -1201,
  RNB_ENROL_ID_VALUE = -1202,
  RNB_ENROL_BAD_KEY_GROUP = -1203
};

/* ---- Exports for the browser bridges ------------------------------------------------------ */

/* 1 when at least one key is plugged in; else 0 and errInfo (at least 25 bytes) receives
 * "There is not any UsbKey.". */
RNBH_EXPORT int CheckDevice(char* errInfo);
/* 1 when CheckDevice(errInfo) finds a key, else 0. */
RNBH_EXPORT int CheckWorkStatus(char* errInfo);
/* The serials of this build's keys joined by "|"; out null: *ioLen = 17 per plugged-in key. With
 * out, *ioLen is its room (the list and its NUL must fit) and receives the list's length. */
RNBH_EXPORT int GetMediaID(char* out, int* ioLen);
/* The number of plugged-in keys of this build's generation; 0 on any failure. */
RNBH_EXPORT int GetListNum(void);
/* 1 when both builds are installed; buffer is neither read nor written. */
RNBH_EXPORT int CheckDriver(char* buffer);
/* Writes the version text "9.0.5-43" and its NUL (9 bytes); returns 0. */
RNBH_EXPORT int CheckDriverEdition(char* out);
/* The serial of the first key holding a certificate whose subject matches subjectDN. */
RNBH_EXPORT int GetDeviceSN(char* subjectDN, char* out, int* outLen);
/* The subject names of the certificates on the key with serial keySN, joined by "||". */
RNBH_EXPORT int getAllCertDN(char* keySN, char* out, int* outLen);
/* Signs plain (plainLen bytes) with the key pair of the certificate whose subject matches dn
 * (dnLen bytes, at most 511) on the one plugged-in key, hashing with hashType (hashTypeLen
 * bytes, at most 259, any case: "SM3", "SHA1", "MD5", "SHA256", "SHA384", "SHA512", empty for the
 * key's default); either text ends at its NUL when that comes first. With sigOut
 * null: *sigLen = the public key's length (the signature's), *certLen = the certificate's; no
 * PIN asked. Signing: *sigLen and *certLen are the rooms of sigOut and certOut (certOut
 * required), checked before the PIN is asked; on success they receive the lengths written. The
 * user is logged in with the cached PIN while the signing window is open, else on the PIN pad.
 * The signature is the key's raw signature; the certificate is DER. */
RNBH_EXPORT int GetSignature(char* plain, int plainLen, char* dn, int dnLen, char* hashType,
                             int hashTypeLen, char* sigOut, int* sigLen, char* certOut,
                             int* certLen);

/* ---- Exports for outside callers ---------------------------------------------------------- */

/* Subject names of the certificates of an issuer on this build's keys, joined by separator. */
RNBH_EXPORT int EnumCertsDNByIsser(char* issuerDN, char* separator, char* out, int* outLen);
/* Initialises the key of mediaID (null: the first key) with the 8-character user PIN pin and
 * logs in with it: 0; -1105 when the key was emptied but the PIN could not be set (InitCard
 * again); -1104 for any other failure (the key's own confirmation or the login refused: see
 * bankplugin/README.md for what each leaves on the key). */
RNBH_EXPORT int InitCard(char* mediaID, char* pin, void* reserved);
RNBH_EXPORT int GetIDValue(char* mediaID, char* out, int* ioLen);
/* Enrols one to three key pairs on the one plugged-in key with serial mediaID. request
 * (requestLen bytes): records "DN|alg|hash|type" joined by "||". The requests' Base64 texts,
 * joined by "||", go to out without terminator (out null: only the length); a positive *outLen
 * on entry is out's room (else 16,384 bytes), a longer result gives -1101 with the length needed.
 * *outLen receives the text's length, 0 on failure. A failure after the key pairs were made
 * removes them again. */
RNBH_EXPORT int CreatePKCS10(char* request, int requestLen, char* mediaID, char* out, int* outLen);
/* Writes one to three certificates (p7, p7Len bytes: Base64 certificates or PKCS#7, with or
 * without PEM markers and line breaks, joined by "||") on the one plugged-in key with serial
 * mediaID, each next to the key pair without certificate that has its public key. -353 for a
 * certificate already on the key; -407 for a text that does not decode, a re-issued certificate
 * of a certified key pair, or no key pair for it; -408 when writing fails. */
RNBH_EXPORT int WritePKCS7(char* mediaID, char* p7, int p7Len);
RNBH_EXPORT int GetPubKeySignValue(char* tag, char* mediaID, char* data, int dataLen, char* out,
                                   int* outLen);
RNBH_EXPORT int ChangePIN(char* devSN, char* oldPin, char* newPin);
/* Deletes the containers of the one plugged-in key (shell number beginning with devSN; null:
 * any) whose certificates' subjects equal the names of dnList (joined by "||"; ", " read as ","
 * on both sides; at most 100 names). Nothing is deleted unless every name is found (-106); each
 * container goes once. 0, -101 (no single key), -106, -300 (a deletion failed) or -302. */
RNBH_EXPORT int deleteTempKeyOrCert(char* dnList, int reserved, char* devSN, void* reserved2);

#ifdef __cplusplus
}
#endif

#endif
