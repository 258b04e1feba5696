// Our SM4 as EVP cipher records (ECB and CBC), built with OpenSSL's method API.
#include "sm/sm4.h"

namespace rnb::sm {
namespace {

SM4_KEY* schedule_of(EVP_CIPHER_CTX* ctx) {
    return static_cast<SM4_KEY*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
}

int sm4_init_key(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char*, int) {
    return SM4_set_key(key, EVP_CIPHER_CTX_key_length(ctx) * 8, schedule_of(ctx)) >= 0 ? 1 : 0;
}

int sm4_ecb_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t len) {
    sm4_ecb_blocks(in, out, len / SM4_BLOCK_SIZE, schedule_of(ctx),
                   EVP_CIPHER_CTX_encrypting(ctx) ? 1 : 0);
    return 1;
}

// A partial block can only come from a direct EVP_Cipher call; it is refused.
int sm4_cbc_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t len) {
    return SM4_cbc_encrypt(in, out, len, schedule_of(ctx), EVP_CIPHER_CTX_iv_noconst(ctx),
                           EVP_CIPHER_CTX_encrypting(ctx) ? 1 : 0) == 0
               ? 1
               : 0;
}

using DoCipher = int (*)(EVP_CIPHER_CTX*, unsigned char*, const unsigned char*, size_t);

EVP_CIPHER* build_record(unsigned long mode, DoCipher do_cipher) {
    EVP_CIPHER* c = EVP_CIPHER_meth_new(NID_undef, SM4_BLOCK_SIZE, SM4_KEY_LENGTH);
    if (c == nullptr) return nullptr;
    if (EVP_CIPHER_meth_set_iv_length(c, SM4_BLOCK_SIZE) != 1 ||
        EVP_CIPHER_meth_set_flags(c, mode) != 1 || EVP_CIPHER_meth_set_init(c, sm4_init_key) != 1 ||
        EVP_CIPHER_meth_set_do_cipher(c, do_cipher) != 1 ||
        EVP_CIPHER_meth_set_impl_ctx_size(c, sizeof(SM4_KEY)) != 1 ||
        EVP_CIPHER_meth_set_set_asn1_params(c, EVP_CIPHER_set_asn1_iv) != 1 ||
        EVP_CIPHER_meth_set_get_asn1_params(c, EVP_CIPHER_get_asn1_iv) != 1) {
        EVP_CIPHER_meth_free(c);
        return nullptr;
    }
    return c;
}

}  // namespace

// Built on first use and kept for the life of the process (contexts may still point at them).
const EVP_CIPHER* EVP_sm4_ecb() {
    static const EVP_CIPHER* const record = build_record(EVP_CIPH_ECB_MODE, sm4_ecb_cipher);
    return record;
}

const EVP_CIPHER* EVP_sm4_cbc() {
    static const EVP_CIPHER* const record = build_record(EVP_CIPH_CBC_MODE, sm4_cbc_cipher);
    return record;
}

}  // namespace rnb::sm
