// SM2 public-key algorithms (GM/T 0003) on OpenSSL EC keys of the SM2 curve: signatures with
// the user-identity value Z, the key derivation function, encryption in the DER and the raw
// form, and key exchange.
//
// Keys are OpenSSL EC_KEYs, normally made by SM2_KEY_new (sm/sm_openssl.h). Nothing here pushes
// OpenSSL errors or throws; results are as documented per function.
#ifndef RNB_SM_SM2_H
#define RNB_SM_SM2_H

#include <cstdint>

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

namespace rnb::sm {

// The customary default user identity of SM2 users.
inline constexpr unsigned char SM2_DEFAULT_ID[] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                                   '1', '2', '3', '4', '5', '6', '7', '8'};
inline constexpr int SM2_DEFAULT_ID_LEN = 16;
// An identity's bit length must fit the two-byte ENTL field.
inline constexpr int SM2_MAX_ID_LEN = 0xFFFF / 8;

// --- Signatures -------------------------------------------------------------------------------
// The digest e is computed by the caller (SM2_do_sm3).

// A new signature (r, s), or null when the key has no private key or group, dgst or eckey is
// null, the order has fewer bits than 8 * dgst_len, or on an arithmetic failure. kinv and rp are
// ignored.
ECDSA_SIG* sm2_do_sign(const unsigned char* dgst, int dgst_len, const BIGNUM* kinv,
                       const BIGNUM* rp, EC_KEY* eckey);
// 1 valid, 0 invalid, -1 missing key material or signature, or an arithmetic failure.
int sm2_do_verify(const unsigned char* dgst, int dgst_len, const ECDSA_SIG* sig, EC_KEY* eckey);

// ECDSA_sign-shaped: writes the DER signature (at most 72 bytes on the SM2 curve) to sig and its
// length to sig_len; 1 on success, 0 on failure. type is ignored.
int SM2_sign(int type, const unsigned char* dgst, int dgst_len, unsigned char* sig,
             unsigned int* sig_len, EC_KEY* eckey);
// ECDSA_verify-shaped: 0 when sig is not exactly one DER signature, else sm2_do_verify's result.
int SM2_verify(int type, const unsigned char* dgst, int dgst_len, const unsigned char* sig,
               int sig_len, EC_KEY* eckey);

// r and s as two 32-byte big-endian fields (64 bytes, r first): returns 64 (also when sig is
// null, after signing) or 0.
int SM2_sign_rs(const unsigned char* dgst, int dgst_len, unsigned char* sig, EC_KEY* eckey);
// Reads r and s from the first 64 bytes: 0 when sig is null or shorter, else sm2_do_verify's
// result.
int SM2_verify_rs(const unsigned char* dgst, int dgst_len, const unsigned char* sig, int sig_len,
                  EC_KEY* eckey);

// --- Digest values ----------------------------------------------------------------------------

// Z of the key's public key and the identity id into the 32-byte z; returns 32, or 0 when the
// key lacks a group or public key, a coordinate cannot be read, or id_len is negative or above
// SM2_MAX_ID_LEN.
int SM2_do_sm3_id(const unsigned char* id, int id_len, unsigned char* z, const EC_KEY* eckey);
// e = SM3(Z || msg) into the 32-byte e; returns 32, or 0 when Z fails.
int SM2_do_sm3(const unsigned char* id, int id_len, const unsigned char* msg, int msg_len,
               unsigned char* e, const EC_KEY* eckey);

// Writes the big-endian magnitude of bn left-padded with zeros to the next multiple of m bytes
// (a zero value takes m bytes); returns the number of bytes written.
int _X_BN_bn2bin(const BIGNUM* bn, unsigned char* out, int m);

// --- Key derivation and encryption ------------------------------------------------------------

// The KDF of GM/T 0003.4: the first k_len bytes of SM3(z || 1) || SM3(z || 2) || ...
// Returns 1, or 0 for a negative length or null pointers.
int KDF(const unsigned char* z, int z_len, int k_len, unsigned char* out);

// SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING, cipherText OCTET STRING }.
struct SM2_CIPHER {
    ASN1_INTEGER* x;
    ASN1_INTEGER* y;
    ASN1_OCTET_STRING* hash;
    ASN1_OCTET_STRING* cipherText;
};
DECLARE_ASN1_FUNCTIONS(SM2_CIPHER)

// Encrypts len bytes (at least one) to the key's public key; null on failure.
SM2_CIPHER* sm2_do_encrypt(int len, const unsigned char* msg, EC_KEY* eckey);
// Writes the DER form to out and returns its length, 0 on failure. out must have room for
// SM2_encrypt_size_max(len) bytes; with out null that bound is returned.
int SM2_encrypt(int len, const unsigned char* msg, unsigned char* out, EC_KEY* eckey);
int SM2_encrypt_size_max(int len);

// Decrypts with the key's private key; writes the plaintext to out and returns its length only
// when the ciphertext's hash matches, else 0. out must have room for the ciphertext's C2 (never
// more than the encoded input's length); with out null only that length is returned.
int sm2_do_decrypt(const SM2_CIPHER* cipher, unsigned char* out, EC_KEY* eckey);
int SM2_decrypt(int len, const unsigned char* der, unsigned char* out, EC_KEY* eckey);

// The raw form 04 || x1 || y1 || C2 || C3 with 32-byte coordinates: len + 97 bytes (with out
// null only that length is returned). 0 on failure.
int SM2_encrypt_xydh(int len, const unsigned char* msg, unsigned char* out, EC_KEY* eckey);
// Takes the raw form (at least 98 bytes; the leading byte is not checked) and writes the
// plaintext (len - 97 bytes) to out; returns its length or 0.
int SM2_decrypt_xydh(int len, const unsigned char* in, unsigned char* out, EC_KEY* eckey);

// --- Key exchange (GM/T 0003.3) -----------------------------------------------------------------
// The initiator A calls SM2_GenerateAgreementData, sends R to B, and with B's answer calls
// SM2_GenerateSymKey; the responder B does its whole side in SM2_GenerateAgreementDataAndKey.
// Keys are 16 bytes; identities at most 32 bytes; points are octet-encoded (04 || x || y).
// Check values: S1 (A) equals SB (B), and SA (A) equals S2 (B).

// An opaque reference to A's saved agreement context. A value that was never handed out, or
// whose context was closed, refers to nothing.
using SM2_AGREEMENT_HANDLE = std::uint64_t;
inline constexpr int SM2_AGREEMENT_KEY_LEN = 16;
inline constexpr int SM2_AGREEMENT_MAX_ID_LEN = 32;

// Draws rA, writes RA (R_len in: room, out: length) and saves the context; 1 with *handle set,
// or 0 (null argument, ID over 32 bytes, key without private part, too little room).
int SM2_GenerateAgreementData(const EC_KEY* own_key, const unsigned char* id, int id_len,
                              unsigned char* R, int* R_len, SM2_AGREEMENT_HANDLE* handle);

// B's whole side: draws rB, writes RB, derives the key (key_len in: room, out: 16) and the check
// values SB and S2 (each written with its length 32 only when buffer and length are given).
// 1 on success, else 0.
int SM2_GenerateAgreementDataAndKey(const EC_KEY* own_key, const unsigned char* peer_pub,
                                    int peer_pub_len, const unsigned char* peer_R, int peer_R_len,
                                    const unsigned char* peer_id, int peer_id_len,
                                    const unsigned char* own_id, int own_id_len, unsigned char* R,
                                    int* R_len, unsigned char* key, int* key_len,
                                    unsigned char* SB, int* SB_len, unsigned char* S2,
                                    int* S2_len);

// A's side from the saved context and B's answer: the key and the check values S1 and SA.
// 1 on success, else 0 (also for an unknown handle).
int SM2_GenerateSymKey(SM2_AGREEMENT_HANDLE handle, const unsigned char* peer_pub,
                       int peer_pub_len, const unsigned char* peer_R, int peer_R_len,
                       const unsigned char* peer_id, int peer_id_len, unsigned char* key,
                       int* key_len, unsigned char* S1, int* S1_len, unsigned char* SA,
                       int* SA_len);

// Frees the context, its key copy and its random number: 1, or 0 for an unknown handle.
int SM2_CloseAgreementHandle(SM2_AGREEMENT_HANDLE handle);

// Building blocks of the exchange.
// Draws r in [1, n-1] and writes R = [r]G uncompressed (R_len in: room, out: length).
int SM2_keyex_get_rand_pubkey(const EC_GROUP* group, BIGNUM* r, unsigned char* R, int* R_len);
// The shared point U = [h * t](P_peer + [xbar_peer] R_peer), t = (d + xbar_own * r_own) mod n, as
// two field-size coordinates; 1, or 0 on failure (U at infinity included).
int sm2_keyex_compute_key(const EC_KEY* own_key, const BIGNUM* r_own, const EC_POINT* R_own,
                          const EC_POINT* P_peer, const EC_POINT* R_peer, unsigned char* xU,
                          unsigned char* yU);
// S = SM3(tag || yU || SM3(xU || ZA || ZB || x1 || y1 || x2 || y2)), RA = (x1, y1), RB = (x2, y2),
// all fields 32 bytes.
void sm2_keyex_compute_S(unsigned char tag, const unsigned char* xU, const unsigned char* yU,
                         const unsigned char* ZA, const unsigned char* ZB, const unsigned char* RA,
                         const unsigned char* RB, unsigned char* S);
// A's and B's derivation: the 16-byte key and the two check values (tags 02 and 03). RA and RB
// are the 64-byte coordinate pairs x || y.
int SM2_keyex_agree_a(const EC_KEY* own_key, const BIGNUM* rA, const EC_POINT* RA_point,
                      const EC_POINT* PB, const EC_POINT* RB_point, const unsigned char* ZA,
                      const unsigned char* ZB, unsigned char* key, unsigned char* S1,
                      unsigned char* SA);
int SM2_keyex_agree_b(const EC_KEY* own_key, const BIGNUM* rB, const EC_POINT* RB_point,
                      const EC_POINT* PA, const EC_POINT* RA_point, const unsigned char* ZA,
                      const unsigned char* ZB, unsigned char* key, unsigned char* SB,
                      unsigned char* S2);

}  // namespace rnb::sm

#endif
