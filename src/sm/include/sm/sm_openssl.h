// SM2 keys in OpenSSL: the SM2 curve and its parameter template, key creation, the SM2 method
// for EC keys, and replacements (suffix _sm) for the OpenSSL functions that read, write, sign
// and verify the public keys of certificates and certificate requests, so that SM2 keys survive
// the trip through X.509 structures.
#ifndef RNB_SM_SM_OPENSSL_H
#define RNB_SM_SM_OPENSSL_H

#include <cstddef>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace rnb::sm {

// The SM2 curve's explicit DER ECParameters (version 1, prime field, a, b, a 20-byte seed, G,
// n, cofactor 1): certificates carrying exactly these bytes hold SM2 keys.
inline constexpr std::size_t SM2_CURVE_TEMPLATE_LEN = 250;
extern const unsigned char SM2_CURVE_TEMPLATE[SM2_CURVE_TEMPLATE_LEN];

// OpenSSL's identifier of the SM2 curve (1.2.156.10197.1.301).
int SM2_get_curve_name_const();

// A new EC key on the SM2 curve (group from the template) with the SM2 method; neither private
// nor public key yet. Null on failure. Free with EC_KEY_free.
EC_KEY* SM2_KEY_new();

// 1 when the key's group carries the SM2 curve identifier, else 0 (also for null).
int SM2_check_curve_name(const EC_KEY* eckey);

// The SM2 method for EC keys: ECDSA_do_sign/ECDSA_do_verify and ECDSA_sign/ECDSA_verify on a key
// carrying it run SM2 (sm2_do_sign, sm2_do_verify, SM2_sign, SM2_verify). Shared, never freed.
const EC_KEY_METHOD* SM2_OpenSSL();

// --- Public keys of certificates and requests -------------------------------------------------

// X509_PUBKEY_get that knows SM2 keys: an EC key whose parameters are the SM2 template or the
// SM2 curve's identifier becomes an SM2 key (SM2 method). Returns a new EVP_PKEY that the caller
// frees, or null.
EVP_PKEY* X509_PUBKEY_get_sm(const X509_PUBKEY* pubkey);
EVP_PKEY* X509_get_pubkey_sm(const X509* cert);
EVP_PKEY* X509_REQ_get_pubkey_sm(const X509_REQ* req);

// d2i_PublicKey/d2i_PrivateKey that can put an EC key on a given curve first (an SM2 key for the
// SM2 curve). Any other type goes to OpenSSL unchanged.
EVP_PKEY* d2i_PublicKey_sm(int type, int curve_nid, EVP_PKEY** pkey, const unsigned char** pp,
                           long len);
EVP_PKEY* d2i_PrivateKey_sm(int type, int curve_nid, EVP_PKEY** pkey, const unsigned char** pp,
                            long len);

// X509_PUBKEY_set that writes an EC key's parameters itself: the curve identifier for a named
// curve, else the explicit parameters (the SM2 template for the SM2 curve). Keys that are not
// EC, or whose save-parameters flag is clear, go to OpenSSL. 1 on success, 0 on failure.
int X509_PUBKEY_set_sm(X509_PUBKEY** x, EVP_PKEY* pkey);
int X509_REQ_set_pubkey_sm(X509_REQ* req, EVP_PKEY* pkey);
int X509_set_pubkey_sm(X509* cert, EVP_PKEY* pkey);

// --- Signing and verifying through callbacks --------------------------------------------------

// Signs data into sig; *sig_len holds the room on entry and the signature's length on return.
// Returns a positive value on success.
using SmSignFn = int (*)(const EVP_MD* md, const unsigned char* data, int len,
                         unsigned char* sig, unsigned int* sig_len, void* user_data);
// Returns 1 for a valid signature, 0 for an invalid one, negative on error.
using SmVerifyFn = int (*)(const EVP_MD* md, const unsigned char* data, int len,
                           const unsigned char* sig, int sig_len, void* user_data);

// ASN1_item_sign through a callback: sets the given algorithm identifiers from the digest's
// signature type, signs the DER of asn and stores the signature. Returns its length or 0.
int ASN1_item_sign_sm(const ASN1_ITEM* it, X509_ALGOR* algor1, X509_ALGOR* algor2,
                      ASN1_BIT_STRING* signature, void* asn, EVP_PKEY* pkey, const EVP_MD* md,
                      SmSignFn sign_fn, void* user_data);
int X509_REQ_sign_sm(X509_REQ* req, EVP_PKEY* pkey, const EVP_MD* md, SmSignFn sign_fn,
                     void* user_data);
int X509_sign_sm(X509* cert, EVP_PKEY* pkey, const EVP_MD* md, SmSignFn sign_fn,
                 void* user_data);

// ASN1_item_verify through a callback: finds the digest by the signature algorithm's short name
// (our SM3 for the SM3 names), DER-encodes asn and returns the callback's result; -1 when the
// digest is unknown or the encoding fails.
int ASN1_item_verify_sm(const ASN1_ITEM* it, const X509_ALGOR* algor,
                        const ASN1_BIT_STRING* signature, void* asn, EVP_PKEY* pkey,
                        SmVerifyFn verify_fn, void* user_data);
int X509_REQ_verify_sm(X509_REQ* req, EVP_PKEY* pkey, SmVerifyFn verify_fn, void* user_data);

// The callbacks for the functions above, user_data being the EVP_PKEY: an EC key signs or
// verifies as SM2 over e = SM3(Z("1234567812345678") || data), ignoring md; any other key goes
// through OpenSSL's digest md and EVP_SignFinal/EVP_VerifyFinal.
int EVP_sign_sm(const EVP_MD* md, const unsigned char* data, int len, unsigned char* sig,
                unsigned int* sig_len, void* pkey);
int EVP_verify_sm(const EVP_MD* md, const unsigned char* data, int len, const unsigned char* sig,
                  int sig_len, void* pkey);

}  // namespace rnb::sm

#endif
