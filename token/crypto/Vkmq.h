// Data formats of the second bank (VKMQ): ASCII and binary TLV elements, the three-element
// transfer record, the file package and a hand-built PKCS#10 request; its CBC-MAC and SM4
// decryption. Not exported from any deliverable.
//
// Elements:
//   ASCII   2-character tag, value length as 10 decimal digits ('0'-filled), value: 12 + n bytes
//   binary  1-byte tag, 4 reserved bytes (zero), value length 32-bit big-endian, value: 9 + n
// Transfer record: one element "11" (0x11) holding the elements of the values a, b and c:
//   ASCII   "21" a, "22" b, "23" c
//   binary  0x21 a, 0x23 c, 0x22 b   (c before b)
//
// Writers take the room at their output and refuse a short buffer; with a null output they only
// report the size.
#ifndef RNB_CRYPTO_VKMQ_H
#define RNB_CRYPTO_VKMQ_H

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

namespace Kvro {

// Form of a transfer record: VKMQ_FORM_BINARY, anything else is the ASCII form.
constexpr int VKMQ_FORM_BINARY = 1;
// Kind reported by the parser.
constexpr int VKMQ_KIND_ASCII = 1;
constexpr int VKMQ_KIND_BINARY = 2;
constexpr unsigned int VKMQ_ASCII_HEAD = 12;
constexpr unsigned int VKMQ_BINARY_HEAD = 9;

// Parses a transfer record of the given form. On success:
//   *a      new[] copy of element 21's value, zero-terminated (*aLen bytes + 2)
//   *b      new[] copy of the whole element 22, head included, followed by zeros
//           (*bLen = head + value length; value length + 14 bytes allocated)
//   *kind   VKMQ_KIND_BINARY or VKMQ_KIND_ASCII
//   *bOffset position of element 22 in data (binary form), 0 (ASCII form)
// The caller frees a and b with delete[]; both must be null on entry (else the call fails and
// leaves them alone). On failure a and b stay null and kind, aLen and bLen are 0.
// Accepted:
//   binary  data[0] 0x11; len == outer length + 9; elements 0x21, 0x23, 0x22 in this order, each
//           wholly inside data; outer length == a + b + c + 27
//   ASCII   len >= 48; "11"; outer length (10 digits) + 12 == len; elements "21", "22", "23" in
//           this order, each wholly inside data; outer length == a + b + c + 36
bool VKMQTransDataParse(int form, const unsigned char* data, unsigned int len, int* kind,
                        unsigned char** a, unsigned int* aLen, unsigned char** b,
                        unsigned int* bLen, unsigned int* bOffset);

// The unsigned value in the base (2..36; digits '0'-'9', then 'a'...), zero-terminated, into
// text of `capacity` bytes (65 always suffice). Returns text, or null (nothing written) for a
// bad base or too little room.
char* itoa(std::uint64_t value, char* text, std::size_t capacity, int base);

// One ASCII element (tag: two characters). A null value or a zero length writes the length
// field "0000000000" and no value. Returns the element size, or 0 when it does not fit
// `capacity` (out null: the size only).
unsigned int VKMQ_TLVConstruct(const char* tag, const unsigned char* value, unsigned int len,
                               unsigned char* out, unsigned int capacity);
// One binary element; the value is copied when given and len is not 0. Returns 9 + len, or 0.
unsigned int VKMQ_TLVConstruct_hex(unsigned char tag, const unsigned char* value,
                                   unsigned int len, unsigned char* out, unsigned int capacity);
// A transfer record of the form (VKMQ_FORM_BINARY or the ASCII form) from a, b and c (any may
// be empty). *outLen: room at out on entry, record size on return (also when the room is too
// small or out is null). Returns true when written (or, with out null, sized).
bool VKMQ_TransData(int form, const unsigned char* a, unsigned int aLen, const unsigned char* b,
                    unsigned int bLen, const unsigned char* c, unsigned int cLen,
                    unsigned char* out, unsigned int* outLen);
// File package: a 32-character head of three '0'-filled decimal fields (characters 0-15: the
// bytes after character 15; 16-23: the bytes after character 23; 24-31: the name length),
// then the name (without terminator) and the data. Returns its size, or 0 when a field does
// not fit its width, the name is null or the package does not fit `capacity`.
unsigned int VKMQ_PackageFileData(const char* name, const unsigned char* data,
                                  unsigned int dataLen, unsigned char* out,
                                  unsigned int capacity);

}  // namespace Kvro

// Key types of the MAC and the SM4 decryption.
enum {
    VKMQ_KEY_AES256_CBC = 25,  // 32-byte key
    VKMQ_KEY_SM4_CBC = 26,     // 16-byte key
    VKMQ_KEY_SM4_ECB = 27,     // 16-byte key
};

// A PKCS#10 request built by hand: subject one CN (UTF8String); public key the 64 bytes X || Y
// of an SM2 key (id-ecPublicKey on the SM2 curve) or an RSA modulus of 128 or 256 bytes
// (exponent 65537); signature algorithm by OpenSSL NID: sm3WithSM2 for an SM2 key, md5-, sha1-,
// sha256-, sha384- or sha512WithRSAEncryption for an RSA key; no attributes. Without a signature
// only the CertificationRequestInfo is written, with one the whole request (SM2: r || s, 64
// bytes; RSA: the modulus length). *outLen: room on entry, length on return; with out null only
// the length. Returns 1, or 0 (other key length or algorithm, null name or key, signature of the
// wrong length, too little room; *outLen then holds the length needed when the request could be
// built).
int VKMQ_PackageP10(const unsigned char* name, unsigned int nameLen, const unsigned char* publicKey,
                    unsigned int keyLen, const unsigned char* signature, unsigned int signatureLen,
                    int algorithmNid, unsigned char* out, unsigned int* outLen);

// ISO/IEC 9797-1 padding method 2: appends 0x80 and zeros up to the next multiple of 16 in a
// buffer of `capacity` bytes, updating *len. Returns 0, or 1 when the padding does not fit.
int MAC_padding(unsigned char* buffer, unsigned int* len, unsigned int capacity);
// out = a XOR b (16-byte blocks).
void Mac_Xor(const unsigned char* a, const unsigned char* b, unsigned char* out);
// Encrypts len bytes (a whole number of blocks) with the cipher, an all-zero IV and no padding.
// *outLen: room on entry (at least len), output size on return. Returns 0, or 1 on failure.
int Mac_Encrypt(const unsigned char* key, const unsigned char* data, unsigned int len,
                unsigned char* out, unsigned int* outLen, const EVP_CIPHER* cipher);
// CBC-MAC of the data padded by MAC_padding, with an all-zero IV, under AES-256-CBC
// (VKMQ_KEY_AES256_CBC) or SM4-CBC (VKMQ_KEY_SM4_CBC): the first 4 bytes of the last cipher
// block go to out (*outLen: room on entry, at least 4; 4 on return). Returns 0, or 1 on failure.
int VKMQ_Mac(const unsigned char* key, const unsigned char* data, unsigned int len,
             unsigned char* out, unsigned int* outLen, int keyType);
// SM4 decryption, ECB (VKMQ_KEY_SM4_ECB) or CBC with an all-zero IV (VKMQ_KEY_SM4_CBC); the
// block padding is checked and removed only when pad is 1. *outLen: room on entry, plaintext
// size on return. Returns 0, or 1 on failure (out untouched).
int Decrypt_SM4(const unsigned char* key, const unsigned char* data, unsigned int len,
                unsigned char* out, unsigned int* outLen, int keyType, int pad);

#endif
