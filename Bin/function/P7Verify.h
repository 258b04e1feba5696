// Verification of PKCS#7 SignedData whose content is a second-bank transfer record: OpenSSL's
// own PKCS#7 verification, with the signer checks the second bank needs (SM2 over the Z value,
// the RSA "double hash" of the ASCII record) and the record's elements "21" and "22" handed out.
// Failures are pushed onto OpenSSL's error queue as PKCS#7 errors; nothing throws.
#ifndef RNB_BIN_FUNCTION_P7VERIFY_H
#define RNB_BIN_FUNCTION_P7VERIFY_H

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace RnbCrypto {

// Verifies the DER PKCS#7 against the system's trust store (OpenSSL's default locations). On
// success content gets element 21's value and data element 22's value, each followed by a zero
// byte; *contentLen and *dataLen hold the room on entry and the value length on return (a null
// buffer or length skips that output). Returns 1 when every signer verified, else 0.
int P7_verify(const unsigned char* der, unsigned int derLen, unsigned char* content,
              unsigned int* contentLen, unsigned char* data, unsigned int* dataLen);

// A store with OpenSSL's default trust locations and verify_callback; null on failure.
X509_STORE* create_store();
// Leaves every verdict of the chain check as OpenSSL found it: no chain error is forgiven.
int verify_callback(int ok, X509_STORE_CTX* ctx);

// OpenSSL's PKCS7_verify with the signer check below: type and content checks, every signer's
// chain verified for S/MIME signing (the PKCS#7's certificates as untrusted helpers), the
// content read through the digest BIOs in pieces of 4096 bytes, then every signer verified.
int PKCS7_verify_vkmq(PKCS7* p7, STACK_OF(X509)* certs, X509_STORE* store, BIO* indata, BIO* out,
                      int flags, unsigned char* content, unsigned int* contentLen,
                      unsigned char* data, unsigned int* dataLen);

// One signer: the signed content must be a transfer record (binary form when it starts with
// byte 0x11, ASCII form when with "11"). SM3 signers: SM2 over SM3(Z("1234567812345678") ||
// content); other signers of the binary form: OpenSSL's PKCS7_signatureVerify; of the ASCII form:
// the double-hash check. The outputs are written only for a valid signature, both or neither
// (neither when either room is too small). 1 valid, else 0.
int PKCS7_signatureVerify_qvt(BIO* bio, PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* cert,
                              unsigned char* content, unsigned int* contentLen,
                              unsigned char* data, unsigned int* dataLen);

// RSA signature over two digests: the raw RSA block must be exactly 00 01 FF..FF 00 H1 H2 (at
// least eight FF bytes), H1 the digest of the whole content, H2 that of element 22's value,
// with the signer's digest algorithm. 1 valid, else 0.
int PKCS7_signatureVerify_doublehash(BIO* bio, PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* cert);

// The two parts of the double hash in an ASCII record: the whole content, and the value of
// element "22" (found after the 12-character outer head and element "21"). Pointers into
// content. 1, or 0 when a tag is not where it belongs or a length runs past the end.
int ParseTLV_VKMQ(const unsigned char* content, unsigned int contentLen,
                  const unsigned char** first, unsigned int* firstLen,
                  const unsigned char** second, unsigned int* secondLen);

}  // namespace RnbCrypto

#endif
