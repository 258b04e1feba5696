// The AES cipher record of ALG_Encrypt / ALG_Decrypt over OpenSSL's raw AES block functions.
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "CipherContext.h"
#include "KavroAlg.h"

namespace RnbCrypto {

// The markers are told apart by address, as in ProcessBlocks, not by their names. The key size
// comes from keyLen.
const CipherKind s_AESCipher_ECB{"AES-128-ECB"};
const CipherKind s_AESCipher_CBC{"AES-128-CBC"};

namespace {

constexpr size_t kBlock = 16;

// Runs whole blocks through the record's mode.
void ProcessBlocks(AesCipherRecord* r, const unsigned char* in, unsigned char* out, size_t n) {
    // n must be a whole number of blocks, because the ECB loop steps 16 bytes at a time.
    if (n == 0) return;
    if (r->kind == &s_AESCipher_CBC) {
        // AES_cbc_encrypt writes the last ciphertext block back into r->iv, so chaining carries on
        // across Update calls.
        AES_cbc_encrypt(in, out, n, &r->key, r->iv, r->direction == 1 ? AES_ENCRYPT : AES_DECRYPT);
        return;
    }
    for (size_t off = 0; off < n; off += kBlock) {
        if (r->direction == 1)
            AES_encrypt(in + off, out + off, &r->key);
        else
            AES_decrypt(in + off, out + off, &r->key);
    }
}

}  // namespace

// On any failure with a non-null record, *record stays null and 0 is returned.
int Ossl_CipherInit_AES(AesCipherRecord** record, int algorithm, const unsigned char* key,
                        int keyLen, const unsigned char* iv, int ivLen, int direction) {
    if (record == nullptr) return 0;
    *record = nullptr;
    const CipherKind* mode = algorithm == ALG_AES128_ECB   ? &s_AESCipher_ECB
                             : algorithm == ALG_AES128_CBC ? &s_AESCipher_CBC
                                                           : nullptr;
    if (mode == nullptr || key == nullptr || (keyLen != 16 && keyLen != 24 && keyLen != 32))
        return 0;
    auto* r = new (std::nothrow) AesCipherRecord();
    if (r == nullptr) return 0;
    // Zeroing leaves carried at 0, the IV at zeros and noPadding false, so padding is on by
    // default.
    std::memset(static_cast<void*>(r), 0, sizeof(*r));
    r->kind = mode;
    // Any direction other than 1 decrypts.
    r->direction = direction == 1 ? 1 : 0;
    const int rc = r->direction == 1 ? AES_set_encrypt_key(key, keyLen * 8, &r->key)
                                     : AES_set_decrypt_key(key, keyLen * 8, &r->key);
    if (rc != 0) {
        FreeAesRecord(r);
        return 0;
    }
    // A short IV is padded with zeros, and a long one is cut to 16 bytes. For example, an 8-byte
    // IV gives 8 given bytes followed by 8 zeros.
    if (iv != nullptr && ivLen > 0)
        std::memcpy(r->iv0, iv, static_cast<size_t>(ivLen) < kBlock ? static_cast<size_t>(ivLen)
                                                                     : kBlock);
    // r->iv is the working chaining copy; iv0 keeps the IV as it was given.
    std::memcpy(r->iv, r->iv0, kBlock);
    *record = r;
    return 1;
}

int Ossl_CipherUpdate_AES(AesCipherRecord* r, unsigned char* out, int* outLen,
                          const unsigned char* in, int inLen) {
    if (r == nullptr || outLen == nullptr || inLen < 0 || (in == nullptr && inLen != 0)) return 0;
    *outLen = 0;
    size_t remaining = static_cast<size_t>(inLen);
    // Whole blocks to process now out of carry + input; decrypting with padding keeps the last
    // whole block back, since it may carry the padding.
    const size_t total = r->carried + remaining;
    // Worked case: with carried 10 and inLen 25, total is 35 and ready is 32. When decrypting with
    // padding, carried 0 and inLen 32 give ready 32 equal to total, so ready drops to 16 and the
    // last block waits for Final.
    size_t ready = total - total % kBlock;
    if (r->direction == 0 && !r->noPadding && ready == total && ready > 0) ready -= kBlock;

    // The carry is filled to a whole block first. With carried 10, fill is 6; ready 32 becomes 16
    // taken straight from the input; the 3 bytes left over are carried.
    if (r->carried > 0 && ready > 0) {
        const size_t fill = kBlock - r->carried;
        std::memcpy(r->carry + r->carried, in, fill);
        in += fill;
        remaining -= fill;
        ProcessBlocks(r, r->carry, out, kBlock);
        out += kBlock;
        *outLen += static_cast<int>(kBlock);
        ready -= kBlock;
        r->carried = 0;
    }
    ProcessBlocks(r, in, out, ready);
    *outLen += static_cast<int>(ready);
    in += ready;
    remaining -= ready;
    // What stays is under 16 bytes, or exactly 16 when decrypting with padding.
    std::memcpy(r->carry + r->carried, in, remaining);
    r->carried += remaining;
    return 1;
}

int Ossl_CipherFinal_AES(AesCipherRecord* r, unsigned char* out, int* outLen) {
    if (r == nullptr || outLen == nullptr) return 0;
    *outLen = 0;
    // Without padding, Final writes nothing and succeeds only if no bytes are left over.
    if (r->noPadding) return r->carried == 0 ? 1 : 0;
    if (out == nullptr) return 0;
    if (r->direction == 1) {
        // The pad byte runs from 1 to 16. With an empty carry, a whole block of value 16 is
        // written.
        const unsigned char pad = static_cast<unsigned char>(kBlock - r->carried);
        std::memset(r->carry + r->carried, pad, pad);
        ProcessBlocks(r, r->carry, out, kBlock);
        r->carried = 0;
        *outLen = static_cast<int>(kBlock);
        return 1;
    }
    // Decryption with padding needs exactly the one block held back by Update.
    if (r->carried != kBlock) return 0;
    unsigned char plain[kBlock];
    ProcessBlocks(r, r->carry, plain, kBlock);
    r->carried = 0;
    // The last byte n says how many trailing bytes must each equal n. For example, a block ending
    // in four 04 bytes gives 12 bytes out.
    const unsigned char n = plain[kBlock - 1];
    bool ok = n <= kBlock;
    for (size_t i = 0; ok && i < n; ++i) ok = plain[kBlock - 1 - i] == n;
    if (ok) {
        std::memcpy(out, plain, kBlock - n);
        *outLen = static_cast<int>(kBlock - n);
    }
    OPENSSL_cleanse(plain, sizeof(plain));
    return ok ? 1 : 0;
}

void FreeAesRecord(AesCipherRecord* r) {
    if (r == nullptr) return;
    // The key schedule, IVs and carried data are wiped before the record is freed.
    OPENSSL_cleanse(static_cast<void*>(r), sizeof(*r));
    delete r;
}

}  // namespace RnbCrypto
