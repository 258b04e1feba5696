// Multi-part encryption and decryption of the object API, on one of three engines:
//   host ciphers (DES, two- and three-key 3DES, RC2, RC4) through the cipher helpers, the key
//   value held in the operation record;
//   the key's own block cipher for the vendor mechanisms, fed in pieces of at most 400 bytes with
//   the key value, the CBC chaining kept on the host;
//   RSA with PKCS#1 v1.5 padding, on the key or from a software key blob, and SM2 on the key.
// All state of an operation lives in the caller's record (Kavro::CK_DEVALG_DATA), so one engine
// serves every session. The engine reads key attributes from the source it is built on: the
// object API's object list, or any other list of key objects (the PKCS#11 library's own). The key value, chaining block and pending input are wiped whenever an
// operation ends, failures included. Failures are thrown as Kavro::CQVTException unless a result
// code is named; the token API's codes pass through.
#ifndef KAVRO_ALG_CIPHER_H
#define KAVRO_ALG_CIPHER_H

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "P11Token.h"

namespace Kavro {

class CP11ObjectList;

// Reads attributes of a key object with their secret values, in the object list's copy-out
// convention (a null value asks for the length); 0 or the list's code. May throw.
typedef std::uint32_t (*KeyAttributeReader)(void* source, std::uint64_t key, CK_ATTRIBUTE* tmpl,
                                            std::uint64_t count);

class CAlgCipher {
 public:
  // On the object API's object list.
  explicit CAlgCipher(CP11ObjectList& list);
  // On another source of key objects.
  CAlgCipher(void* source, KeyAttributeReader read) : m_source(source), m_read(read) {}
  ~CAlgCipher() {}
  CAlgCipher(const CAlgCipher&) = delete;
  CAlgCipher& operator=(const CAlgCipher&) = delete;

  // Clears the record and prepares the operation; 0. The record is one cleared by its owner or
  // left by an earlier operation: an operation still running on it is dropped first.
  std::uint32_t ALG_EncryptInit(void* record, CK_MECHANISM* mechanism, std::uint64_t key);
  // Whole blocks of the pending and new input; the rest waits. A null output asks for the size
  // (the record unchanged); *outLen is the room on entry.
  std::uint32_t ALG_EncryptUpdate(void* record, unsigned char* in, std::uint64_t inLen,
                                  unsigned char* out, std::uint64_t* outLen);
  // The pending bytes (padded where the mechanism pads); the record is cleared and finished. A
  // null output asks for the size and leaves the operation open.
  std::uint32_t ALG_EncrypFinal(void* record, unsigned char* out, std::uint64_t* outLen);
  // As the encryption; 0x82 when the software key of an RSA decryption cannot be built.
  std::uint32_t ALG_DecryptInit(void* record, CK_MECHANISM* mechanism, std::uint64_t key);
  std::uint32_t ALG_DecryptUpdate(void* record, unsigned char* in, std::uint64_t inLen,
                                  unsigned char* out, std::uint64_t* outLen);
  std::uint32_t ALG_DecrypFinal(void* record, unsigned char* out, std::uint64_t* outLen);

  // The digest of data for a hash-and-sign mechanism (SHA-512, SHA-384, SHA-256, MD5, else
  // SHA-1): bare when raw is non-zero, else its DER DigestInfo. *outLen: room on entry, length
  // on return. 0; 0xE0110053 when a digest helper fails, 0xE0110055 without room.
  static std::uint32_t X_CalcDigest(std::uint64_t mechanism, const unsigned char* data,
                                    std::uint64_t len, unsigned char* out,
                                    std::uint64_t* outLen, std::int8_t raw);
  // A 1024-byte software RSA key blob ("ME 3", or "ME 4" with the private exponent) of a key
  // object; 0, or the attribute read's code (*blob then untouched).
  std::uint32_t SoftKey_Init(std::uint64_t key, std::uint8_t withPrivate, unsigned char** blob);
  // Wipes and frees the blob; *blob null afterwards.
  static std::uint32_t SoftKey_Final(unsigned char** blob);

 private:
  std::uint32_t Init(CK_DEVALG_DATA* record, CK_MECHANISM* mechanism, std::uint64_t key,
                     std::uint8_t direction);
  std::uint32_t Update(CK_DEVALG_DATA* record, unsigned char* in, std::uint64_t inLen,
                       unsigned char* out, std::uint64_t* outLen);
  std::uint32_t Final(CK_DEVALG_DATA* record, unsigned char* out, std::uint64_t* outLen);
  std::uint32_t ReadKey(std::uint64_t key, CK_ATTRIBUTE* tmpl, std::uint64_t count) {
    return m_read(m_source, key, tmpl, count);
  }

  void* m_source;
  KeyAttributeReader m_read;
};

// n bytes of value n after dataLen bytes, filling the last block (a whole block when aligned).
bool AddPKCSPadding(unsigned char* pad, std::uint64_t blockSize, std::uint64_t dataLen,
                    std::uint64_t capacity);
// The length without the padding its last byte names.
bool RemovePKCSPadding(unsigned char* data, std::uint64_t blockSize, std::uint64_t len,
                       std::uint64_t* outLen);
// The key's block cipher over whole blocks, in pieces of at most 400 bytes; CBC chained on the
// host across pieces and calls. 0, or the key's code; 0xE0110053 when the key answers a piece
// with another length.
std::uint32_t TokenMuitBLockCipher(CK_DEVALG_DATA* record, unsigned char* in, std::uint64_t len,
                                   unsigned char* out, std::uint64_t* outLen);

// The cipher engine of this process, on g_p11ObjectList.
extern CAlgCipher g_AlgCipher;

}  // namespace Kavro

#endif
