/* The Ossl_* helpers of the token library: digests that can hand out their intermediate state,
 * symmetric ciphers chosen by numeric ids, RSA on raw key components, DigestInfo, Base64 and
 * certificate keys. Plain C functions that throw nothing; most return 1 for success and 0 for
 * failure (exceptions are noted per function).
 *
 * libW5Token_RNB exports them (it is built with RNB_EXPORTS_OSSL=1); every other deliverable that
 * compiles them in keeps them hidden. */
#ifndef KAVRO_OSSL_H
#define KAVRO_OSSL_H

#include "krwexport.h"

#if defined(RNB_EXPORTS_OSSL) && RNB_EXPORTS_OSSL
#define OSSL_EXPORT RNB_EXPORT
#else
#define OSSL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* OSSL_HASHTYPE: digest ids. */
enum {
    OSSL_HASH_MD5 = 2,     /* 16 bytes */
    OSSL_HASH_SHA1 = 3,    /* 20 */
    OSSL_HASH_SHA256 = 4,  /* 32 */
    OSSL_HASH_SHA384 = 5,  /* 48 */
    OSSL_HASH_SHA512 = 6,  /* 64 */
    OSSL_HASH_SM3 = 8      /* 32 */
};

/* OSSL_KEYTYPE: cipher ids (key bytes / block bytes). */
enum {
    OSSL_KEY_DES_CBC = 1,      /* 8 / 8 */
    OSSL_KEY_DES_ECB = 2,      /* 8 / 8 */
    OSSL_KEY_DES_OFB = 3,      /* 8 / 1 */
    OSSL_KEY_DES_CFB = 4,      /* 8 / 1 (CFB64) */
    OSSL_KEY_DES2_CBC = 5,     /* two-key triple DES: 16 / 8 */
    OSSL_KEY_DES2_ECB = 6,
    OSSL_KEY_DES2_OFB = 7,
    OSSL_KEY_DES2_CFB = 8,
    OSSL_KEY_DES3_CBC = 9,     /* three-key triple DES: 24 / 8 */
    OSSL_KEY_DES3_ECB = 10,
    OSSL_KEY_DES3_OFB = 11,
    OSSL_KEY_DES3_CFB = 12,
    OSSL_KEY_RC2_CBC = 13,     /* 16 (settable) / 8 */
    OSSL_KEY_RC2_ECB = 14,
    OSSL_KEY_RC2_OFB = 15,
    OSSL_KEY_RC2_CFB = 16,
    OSSL_KEY_RC4 = 17          /* 16 / 1 */
};

/* ---- digests ----------------------------------------------------------------------------- */

/* Allocates a digest context for an OSSL_HASHTYPE and stores it in *ctx. Returns 1, or 0 for a
 * hash type without digest (*ctx is then null). The context belongs to the caller until
 * Ossl_DigestFinal, which always frees it. */
OSSL_EXPORT int Ossl_DigestInit(void** ctx, int hashType);
/* Feeds len bytes. Returns 1 (0 for a null context). */
OSSL_EXPORT int Ossl_DigestUpdate(void* ctx, const unsigned char* data, unsigned int len);
/* Writes the digest and its length when both digest and digestLen are given, then frees the
 * context (a null digest only frees it). Returns 1 (0 for a null context). */
OSSL_EXPORT int Ossl_DigestFinal(void* ctx, unsigned char* digest, unsigned int* digestLen);
/* Feeds len bytes, then writes the digest's chaining state after the complete blocks fed so far
 * as big-endian words: 16 bytes (MD5), 20 (SHA-1), 32 (SHA-256, SM3) or 64 (SHA-384 and
 * SHA-512, SHA-384's eight words whole); the length goes to *stateLen. Bytes of an unfinished
 * block are not in the state: callers feed whole blocks (64 bytes; 128 for SHA-384/512).
 * The context stays open. Returns 1 (0 for a null context or null outputs). */
OSSL_EXPORT int Ossl_DigestUpdateEx(void* ctx, const unsigned char* data, unsigned int len,
                                    unsigned char* state, unsigned int* stateLen);

/* ---- symmetric ciphers ------------------------------------------------------------------- */

/* Allocates a cipher context for an OSSL_KEYTYPE with the key (the cipher's default length) and
 * the IV (null: all zero), padding on when `padding` is non-zero, and stores it in *ctx even
 * when the initialisation fails (pass it to a final to free it). Returns 1, or 0 on failure. */
OSSL_EXPORT int Ossl_EncryptInitEx(void** ctx, int keyType, const unsigned char* key,
                                   const unsigned char* iv, unsigned char padding);
/* Ossl_EncryptInitEx with padding off. */
OSSL_EXPORT int Ossl_EncryptInit(void** ctx, int keyType, const unsigned char* key,
                                 const unsigned char* iv);
/* One cipher update; out needs room for inLen plus one block. Returns 1, or 0. */
OSSL_EXPORT int Ossl_EncryptUpdate(void* ctx, unsigned char* out, int* outLen,
                                   const unsigned char* in, unsigned int inLen);
/* Writes the final block when out and outLen are given (out needs room for one block), then
 * frees the context in every case. Returns the final's result, or 1 when no final ran. */
OSSL_EXPORT int Ossl_EncryptFinal(void* ctx, unsigned char* out, int* outLen);
OSSL_EXPORT int Ossl_DecryptInitEx(void** ctx, int keyType, const unsigned char* key,
                                   const unsigned char* iv, unsigned char padding);
OSSL_EXPORT int Ossl_DecryptInit(void** ctx, int keyType, const unsigned char* key,
                                 const unsigned char* iv);
/* With padding on, the context keeps the last whole block back for the final. */
OSSL_EXPORT int Ossl_DecryptUpdate(void* ctx, unsigned char* out, int* outLen,
                                   const unsigned char* in, unsigned int inLen);
/* Runs the final (checking the padding) only when out and outLen are given and *outLen, the room
 * at out, is not 0; a final whose output exceeds that room fails. Frees the context in every
 * case. Returns the final's result, or 1 when no final ran. */
OSSL_EXPORT int Ossl_DecryptFinal(void* ctx, unsigned char* out, int* outLen);
/* Sets the key length (bytes) of an RC2 or RC4 context, the RC2 effective key bits, and keys the
 * cipher again (the IV is kept). Returns 1, or 0 when the cipher refuses. */
OSSL_EXPORT int Ossl_RC2_SetKey(void* ctx, unsigned int keyLen, const unsigned char* key,
                                unsigned int effectiveBits);
/* Padding on (non-zero) or off. Returns 1 (0 for a null context). */
OSSL_EXPORT int Ossl_Cipher_SetPadding(void* ctx, int padding);
/* Key and IV (either may be null) from data by the legacy key derivation (MD5, no salt, one
 * iteration) for the cipher of keyType. Returns the key length, or 0. */
OSSL_EXPORT int Ossl_BytesToKey(int keyType, const unsigned char* data, int dataLen,
                                unsigned char* key, unsigned char* iv);
/* Adds the seed (when given) to the random pool, then fills out with count random bytes. Returns
 * 1 when no output is asked, else 1 on success and 0 on failure. */
OSSL_EXPORT int Ossl_GetBytes(const unsigned char* seed, int seedLen, unsigned char* out,
                              int count);

/* ---- RSA on raw key components ----------------------------------------------------------- */

/* RSA padding selector: bits 0-15 OpenSSL's padding number (1 PKCS#1 v1.5, 3 none, 4 OAEP,
 * 5 X9.31; 0 means none; 2, the SSLv23 padding, no longer exists and fails); negative (bit 31
 * set) selects the inverse operation. */
#define OSSL_RSA_INVERSE ((int)0x80000000)

/* The public operation with big-endian modulus and public exponent: encryption, or with a
 * negative selector the public decryption (signature recovery). out needs room for the modulus
 * length. Returns the output length, or -1. */
OSSL_EXPORT int Ossl_RsaPublic_crypt(const unsigned char* modulus, unsigned int modulusLen,
                                     const unsigned char* exponent, unsigned int exponentLen,
                                     const unsigned char* in, unsigned int inLen,
                                     unsigned char* out, int padding);
/* The private operation with modulus and private exponent only (no blinding is possible
 * without the public exponent): raw signing, or with a negative selector decryption. */
OSSL_EXPORT int Ossl_RsaPrivate_crypt(const unsigned char* modulus, unsigned int modulusLen,
                                      const unsigned char* privateExponent,
                                      unsigned int privateExponentLen, const unsigned char* in,
                                      unsigned int inLen, unsigned char* out, int padding);
/* Modulus and exponent of a DER RSAPublicKey, big-endian without leading zeros; each output
 * needs room for derLen bytes. Returns 1, or 0 when the DER does not parse. */
OSSL_EXPORT int Ossl_RsaPublic_d2i(const unsigned char* der, unsigned int derLen,
                                   unsigned char* modulus, unsigned int* modulusLen,
                                   unsigned char* exponent, unsigned int* exponentLen);
/* The DER RSAPublicKey of modulus and exponent; with der null only its length. Returns 1 when a
 * length was produced, else 0. */
OSSL_EXPORT int Ossl_RsaPublic_i2d(const unsigned char* modulus, unsigned int modulusLen,
                                   const unsigned char* exponent, unsigned int exponentLen,
                                   unsigned char* der, unsigned int* derLen);
/* The "ME 9" blob (9 slots of the modulus length) of a DER RSAPrivateKey; with blob null only
 * its length. Returns 1, or 0 when the DER does not parse. */
OSSL_EXPORT int Ossl_RsaPrivate_d2me(const unsigned char* der, unsigned int derLen,
                                     unsigned char* blob, unsigned int* blobLen);

/* ---- DigestInfo, hash NIDs, certificate keys ---------------------------------------------- */

/* DigestInfo { { OID of the OSSL_HASHTYPE's digest, NULL }, OCTET STRING digest } into der
 * (room for digestLen + 32 bytes). Returns 1, or 0 for a hash type without digest. */
OSSL_EXPORT int Ossl_DigestEncode(int hashType, unsigned char* der, unsigned int* derLen,
                                  const unsigned char* digest, unsigned int digestLen);
/* The OCTET STRING of a DigestInfo into digest, whose room *digestLen gives on entry (its
 * length on return); the algorithm is not checked and hashType is not used. Returns 1, or 0
 * when the DER does not parse or the value is longer than the room. */
OSSL_EXPORT int Ossl_DigestDecode(int hashType, unsigned char* digest, unsigned int* digestLen,
                                  const unsigned char* der, unsigned int derLen);
/* OpenSSL's NID of the signature algorithm of a token hash flag: 0x10000 md5WithRSAEncryption,
 * 0x20000 sha1-, 0x40000 sha256-, 0x80000 sha384-, 0x100000 sha512WithRSAEncryption; any other
 * value sm3WithSM2. */
OSSL_EXPORT int Ossl_GetHashNID(unsigned int hashFlag);
/* The public key of a DER certificate: the 64 bytes X || Y of a 65-byte EC point, else the RSA
 * modulus big-endian. key needs room for 256 bytes; a longer modulus is refused. Returns 1, or 0
 * when the certificate does not parse or its key is neither. */
OSSL_EXPORT int Ossl_GetCertPublicKeyN(const unsigned char* cert, unsigned int certLen,
                                       unsigned char* key, unsigned int* keyLen);

/* ---- Base64 ------------------------------------------------------------------------------ */

/* Base64 in lines of 64 characters, each line (the last too) ended by "\n", then a NUL that is
 * not counted. text needs room for 4 x ceil(len/3) + ceil(len/48) + 1 bytes. *textLen gets the
 * text length (0 for empty input, which writes nothing). Returns 0. */
OSSL_EXPORT int Ossl_Base64Encode(const unsigned char* data, unsigned int len, char* text,
                                  unsigned int* textLen);
/* Decodes (line feeds and carriage returns end lines and are skipped, lines shorter than 80
 * characters, "=" padding ends the data; any other byte outside the alphabet is refused) into
 * data (room for 3 x len / 4 bytes). *dataLen is set to 0 first, then to the decoded length.
 * Returns 1, or 0 on a decoding error (data then untouched). */
OSSL_EXPORT int Ossl_Base64Decode(const char* text, unsigned int len, unsigned char* data,
                                  unsigned int* dataLen);
/* The same text as Ossl_Base64Encode, for large PKCS#7 data. */
OSSL_EXPORT void Ossl_Base64_P7_FileData(const unsigned char* data, unsigned int len, char* text,
                                         unsigned int* textLen);

/* ---- certificates, names, PKCS#7 and PKCS#10 ---------------------------------------------- */

/* Result codes of the name functions and the failure of Ossl_GetNFromX509Req. */
#define OSSL_E_BAD_ARGUMENT 0xE0110001u

/* The subject (Ossl_ParseCertDN) or issuer (Ossl_ParseCertIssure) Name of a DER certificate as
 * one line of text: the entries in order, each a prefix by attribute ("cn=", "ou=", "o=",
 * "c=", "l=", "st="; none for others) and its value, values followed by ",". UTF8String and
 * PrintableString values are copied byte for byte; a BMPString of the issuer is converted to
 * UTF-8 (at most 256 bytes; surrogate pairs joined); other values (and a BMPString of the
 * subject) leave only the prefix. The trailing "," becomes the NUL.
 * *textLen: room at text on entry (text and NUL), text length on return. Returns 0, or
 * OSSL_E_BAD_ARGUMENT (certificate does not parse, null text, too little room, empty text,
 * broken or over-long BMPString; text then untouched). */
OSSL_EXPORT unsigned int Ossl_ParseCertDN(const unsigned char* cert, unsigned int certLen,
                                          char* text, unsigned int* textLen);
OSSL_EXPORT unsigned int Ossl_ParseCertIssure(const unsigned char* cert, unsigned int certLen,
                                              char* text, unsigned int* textLen);

/* PKCS#7 SignedData (PKCS#7 content types, no authenticated attributes) around a signature made
 * on the key: digest algorithm of the OSSL_HASHTYPE (MD5, SHA-256, SHA-384, SHA-512, SM3; any
 * other value SHA-1), the content attached (null or 0: detached), the certificate, and the
 * signature (64 bytes with SM3: SM2 r || s). *out gets a new buffer that the caller frees with
 * Ossl_PKCS7_free, *outLen its length. Returns 1, or 0 (nothing handed out). */
OSSL_EXPORT int Ossl_PKCS7_Sign(int hashType, const unsigned char* content,
                                unsigned int contentLen, const unsigned char* signature,
                                unsigned int signatureLen, const unsigned char* cert,
                                unsigned int certLen, unsigned char** out, unsigned int* outLen);
OSSL_EXPORT void Ossl_PKCS7_free(unsigned char* p7);

/* PKCS#7 SignedData with SHA-1 and rsaEncryption (whatever made the signature), signer version
 * 1, no attributes; the content attached when given and contentLen is not 0, else detached.
 * Null out: *outLen gets the length, result 1. Else *outLen is the room on entry and the length
 * on return; too little room gives 0 with the length needed. Returns 1, or 0. */
OSSL_EXPORT int Ossl_PackP7(const unsigned char* cert, int certLen, const unsigned char* signature,
                            int signatureLen, unsigned char* out, unsigned int* outLen,
                            const unsigned char* content, unsigned int contentLen);

/* Verifies a PKCS#7 SignedData given as Base64 text (NUL-terminated) whose content is a
 * second-bank transfer record: every signer's certificate chain against the trust store and
 * every signature. On success content gets the value of the record's element "21" and data that
 * of element "22", each followed by a zero byte; *contentLen and *dataLen hold the room on entry
 * and the value length (without the zero) on return (a null pair is skipped). Returns 1 when all
 * verified, 0 when not (or the room is too small), -1 for an empty text. */
OSSL_EXPORT int Ossl_PKCS7_Verify(const char* base64, unsigned char* content,
                                  unsigned int* contentLen, unsigned char* data,
                                  unsigned int* dataLen);

/* The certificate out of a DER PKCS#7 (signedData or signedAndEnvelopedData; self-issued
 * certificates skipped) or of a DER certificate: the first whose public-key value (RSA-1024 or
 * RSA-2048 modulus, or X || Y of an EC point) equals pubKey. *certLen always gets the
 * certificate's length; with cert null that is all, else *certLen is the room on entry. Returns
 * 1 found (and written), 0 not (no match, bad input, too little room). */
OSSL_EXPORT int Ossl_GetCertFromP7(const unsigned char* der, int derLen,
                                   const unsigned char* pubKey, int pubKeyLen,
                                   unsigned char* cert, unsigned int* certLen);
/* The same for the first certificate at all; its public-key value goes to pubKey (room for 256
 * bytes) and its length (0 for other keys) to *pubKeyLen. */
OSSL_EXPORT int Ossl_GetCertAndPubKeyFromP7(const unsigned char* der, int derLen,
                                            unsigned char* pubKey, unsigned int* pubKeyLen,
                                            unsigned char* cert, unsigned int* certLen);

/* A PKCS#10 request from a subject list (items of one tag byte, not looked at, one length byte
 * and the value: CN, OU, O with threeItems set, else CN, OU, title, O, C; empty items left out;
 * the country two PrintableString characters, the others UTF8String),
 * a public key (SM2 X || Y when hashFlag is 0x400000, else an RSA modulus of 128 or 256 bytes
 * with exponent 65537) and, when given, the signature with the algorithm of the hash flag
 * (0x10000 MD5, 0x20000 SHA-1, 0x40000 SHA-256, 0x80000 SHA-384, 0x100000 SHA-512 with RSA;
 * 0x400000 SM3 with SM2, signature r || s). Without a signature only the
 * CertificationRequestInfo. *outLen: room on entry, DER length on return (with out null only
 * the length). Returns 1, or 0 (bad subject list, a country other than two PrintableString
 * characters, bad key or signature, too little room). */
OSSL_EXPORT int Ossl_PackageP10(const unsigned char* subject, unsigned int subjectLen,
                                const unsigned char* pubKey, unsigned int pubKeyLen,
                                const unsigned char* signature, unsigned int signatureLen,
                                unsigned int hashFlag, unsigned char* out, unsigned int* outLen,
                                int threeItems);

/* The SM2 Z value of an uncompressed public point (04 || X || Y) for the user ID into z (32
 * bytes); *zLen gets 32, or 0 when Z cannot be computed. A point that does not parse leaves
 * *zLen alone. */
OSSL_EXPORT void Ossl_Z_SM3(const unsigned char* point, unsigned int pointLen,
                            const unsigned char* id, int idLen, unsigned char* z,
                            unsigned int* zLen);

/* The public key of a DER PKCS#10 request: the 64 bytes X || Y of a 65-byte EC point, else the
 * RSA modulus big-endian. capacity is the room at key (0: 256 bytes). Returns 0 when the key was
 * written (*keyLen its length), else OSSL_E_BAD_ARGUMENT with the outputs untouched. */
OSSL_EXPORT long Ossl_GetNFromX509Req(const unsigned char* der, unsigned int derLen,
                                      unsigned char* key, unsigned int* keyLen,
                                      unsigned int capacity);

/* Kept for callers that bind it; does nothing. Returns 1. */
OSSL_EXPORT int Ossl_GetCert_PubKey(void);

#ifdef __cplusplus
}
#endif

#endif
