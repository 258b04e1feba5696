// The RSA key blob in which the token library, its object layer and the key commands pass RSA
// keys: "ME k" (k = 3 public key, 4 public key with private exponent, 9 private key with its CRT
// values), k equal slots of s bytes. Slot 0 holds the magic and one 32-bit little-endian length
// per component (at byte 4, 8, ...); slot i holds component i big-endian without leading zeros
// at byte i x s. Components: 1 n, 2 e, 3 d, 4 p, 5 q, 6 dp, 7 dq, 8 qinv.
#ifndef RNB_CRYPTO_RSAKEYBLOB_H
#define RNB_CRYPTO_RSAKEYBLOB_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <openssl/bn.h>
#include <openssl/rsa.h>

namespace RnbCrypto {

class CRsaKeyBlob {
public:
    enum Component { N = 1, E, D, P, Q, DP, DQ, QINV };
    enum Kind { PUBLIC = 3, PUBLIC_WITH_D = 4, PRIVATE_CRT = 9 };

    // Reads the layout of a blob and checks it: magic "ME 3", "ME 4" or "ME 9", a length that is
    // a whole number of slots, a header that fits its slot and every component length within
    // its slot. False for anything else; nothing is read beyond len.
    static bool Parse(const unsigned char* blob, size_t len, CRsaKeyBlob& out);

    // Writes a blob of `kind` with slot size s into out (kind x s bytes): the magic, then each
    // component (BIGNUM, at most s bytes) with its length. Unused bytes are zero. False when a
    // component is missing or does not fit.
    static bool Write(unsigned char* out, int kind, size_t slotSize,
                      const std::vector<const BIGNUM*>& components);

    int Kind() const { return m_kind; }
    size_t SlotSize() const { return m_slot; }
    // Component i (1 .. kind-1): its bytes and length as the header gives them.
    const unsigned char* ComponentData(int i) const { return m_blob + i * m_slot; }
    size_t ComponentLength(int i) const { return m_lengths[i]; }
    // Component i as a number (owned by the caller), or null.
    BIGNUM* ComponentNumber(int i) const;

    static uint32_t ReadLength(const unsigned char* blob, int i);
    static void WriteLength(unsigned char* blob, int i, uint32_t length);

private:
    const unsigned char* m_blob = nullptr;
    int m_kind = 0;
    size_t m_slot = 0;
    size_t m_lengths[9] = {};
};

// The "ME 9" blob of a private key, with slots of the modulus length: writes 9 x s bytes to out
// (null: only the length) and the length to *len. False for a key without CRT values, a
// multi-prime key, or a component longer than the modulus.
bool X_RsaPrivate_d2me(const RSA* rsa, unsigned char* out, unsigned int* len);

// Companion of X_RsaPrivate_d2me for another blob form; it writes nothing and reports failure.
int X_RsaPrivate_d2ms(const RSA* rsa, unsigned char* out, unsigned int* len);

// A number little-endian: its big-endian bytes, a zero byte in front when their count is odd,
// reversed. Writes to out (room for BN_num_bytes + 1) and returns the even length.
int X_BN_bn2lend(const BIGNUM* bn, unsigned char* out);

}  // namespace RnbCrypto

// Puts an "ME 9" blob into the form the key expects before a key import: when p < q, swaps p
// with q and dp with dq and computes the coefficient anew (q^-1 mod p). Any other blob is left
// alone. Returns 1, or 0 for a corrupted "ME 9" blob (bad lengths), which is left unchanged.
int Ossl_CriterionPrivateKey(unsigned char* blob, unsigned int len);

#endif
