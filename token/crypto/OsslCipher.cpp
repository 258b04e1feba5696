// Symmetric ciphers by OSSL_KEYTYPE, key derivation, random bytes and ALG_Encrypt/ALG_Decrypt.
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "CipherContext.h"
#include "ExportFrame.h"
#include "KavroAlg.h"
#include "KavroOssl.h"

namespace RnbCrypto {

const CipherKind s_OpenSslCipher{"OpenSSL"};

OpenSslCipherContext::OpenSslCipherContext() : CipherContextBase{&s_OpenSslCipher} {}

namespace {

// Our private library context with the default and legacy providers. Single DES, RC2 and RC4
// live only in the legacy provider; loading it here leaves the providers of the host process
// alone. Made once, as the library loads (below), kept until it is unloaded.
//
// Loading a provider opens a library, which waits for the dynamic loader's lock; a thread that
// holds that lock (loading a library whose constructors call into this one) may be waiting for a
// lock our caller holds. So it is made while the library loads, by the thread that holds the
// loader's lock already; should that have failed, no lock of ours, a static's guard included, is
// held while a context is made: threads that find none make their own, the first one published
// stays, and the others free theirs.
struct CipherProviders {
    OSSL_LIB_CTX* ctx;
    OSSL_PROVIDER* defaultProvider;
    OSSL_PROVIDER* legacyProvider;
};
std::atomic<CipherProviders*> g_cipherProviders{nullptr};

void FreeProviders(CipherProviders* made) {
    if (made->legacyProvider != nullptr) OSSL_PROVIDER_unload(made->legacyProvider);
    if (made->defaultProvider != nullptr) OSSL_PROVIDER_unload(made->defaultProvider);
    OSSL_LIB_CTX_free(made->ctx);
    delete made;
}

OSSL_LIB_CTX* CipherLibCtx() {
    CipherProviders* kept = g_cipherProviders.load(std::memory_order_acquire);
    if (kept != nullptr) return kept->ctx;
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return nullptr;
    auto* made = new (std::nothrow) CipherProviders{ctx, OSSL_PROVIDER_load(ctx, "default"),
                                                     OSSL_PROVIDER_load(ctx, "legacy")};
    if (made == nullptr) {
        OSSL_LIB_CTX_free(ctx);
        return nullptr;
    }
    if (g_cipherProviders.compare_exchange_strong(kept, made, std::memory_order_acq_rel))
        return ctx;
    // Another thread's context was kept: this one goes with its providers.
    FreeProviders(made);
    return kept->ctx;
}

// As the library loads: OpenSSL's set-up of the process (its configuration file, which may name
// provider modules) and the context above, so that no later call, under whatever lock its caller
// holds, opens a library for them. Given back when the library is unloaded; at the process's exit
// that is before OpenSSL's own clean-up, registered before this object was made, and after every
// object made later (all contexts that use it).
struct CipherProvidersOfLoad {
    CipherProvidersOfLoad() {
        (void)OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        (void)CipherLibCtx();
    }
    ~CipherProvidersOfLoad() {
        if (CipherProviders* kept = g_cipherProviders.exchange(nullptr)) FreeProviders(kept);
    }
};
const CipherProvidersOfLoad g_cipherProvidersOfLoad;

const char* CipherName(int keyType) {
    static const char* const names[] = {
        nullptr,      "DES-CBC",      "DES-ECB",      "DES-OFB",      "DES-CFB",
        "DES-EDE-CBC", "DES-EDE-ECB", "DES-EDE-OFB", "DES-EDE-CFB", "DES-EDE3-CBC",
        "DES-EDE3-ECB", "DES-EDE3-OFB", "DES-EDE3-CFB", "RC2-CBC", "RC2-ECB",
        "RC2-OFB",    "RC2-CFB",      "RC4"};
    if (keyType < 1 || keyType > OSSL_KEY_RC4) return nullptr;
    return names[keyType];
}

OpenSslCipherContext* AsOpenSsl(void* handle) {
    auto* base = static_cast<CipherContextBase*>(handle);
    return base != nullptr && base->kind == &s_OpenSslCipher
               ? static_cast<OpenSslCipherContext*>(base)
               : nullptr;
}

const unsigned char kZeroIv[EVP_MAX_IV_LENGTH] = {};

// Creates and initialises an OpenSSL cipher context; hands it out even when init fails.
int CipherInit(void** handle, int keyType, const unsigned char* key, const unsigned char* iv,
               unsigned char padding, int enc) {
    if (handle == nullptr) return 0;
    *handle = nullptr;
    std::unique_ptr<OpenSslCipherContext> context(new OpenSslCipherContext());
    context->ctx.reset(EVP_CIPHER_CTX_new());
    if (!context->ctx) return 0;
    EvpCipherPtr cipher = X_EVP_enc(keyType);
    int rc = 0;
    if (cipher && key != nullptr) {
        rc = EVP_CipherInit_ex(context->ctx.get(), cipher.get(), nullptr, key,
                               iv != nullptr ? iv : kZeroIv, enc);
        if (rc == 1) EVP_CIPHER_CTX_set_padding(context->ctx.get(), padding != 0 ? 1 : 0);
    }
    *handle = context.release();
    return rc == 1 ? 1 : 0;
}

int CipherUpdate(void* handle, unsigned char* out, int* outLen, const unsigned char* in,
                 unsigned int inLen) {
    OpenSslCipherContext* c = AsOpenSsl(handle);
    if (c == nullptr || outLen == nullptr || inLen > INT_MAX / 2 || (in == nullptr && inLen != 0))
        return 0;
    if (out == nullptr) return 0;
    return EVP_CipherUpdate(c->ctx.get(), out, outLen, in, static_cast<int>(inLen)) == 1 ? 1 : 0;
}

}  // namespace

EvpCipherPtr X_EVP_enc(int keyType) {
    const char* name = CipherName(keyType);
    OSSL_LIB_CTX* libctx = CipherLibCtx();
    if (name == nullptr || libctx == nullptr) return EvpCipherPtr();
    return EvpCipherPtr(EVP_CIPHER_fetch(libctx, name, nullptr));
}

// ALG_Encrypt / ALG_Decrypt: one update over the whole input, then the final; the caller's data
// changes only when the final succeeds.
int AlgCrypt(unsigned char* data, int len, const unsigned char* key, unsigned int alg, int enc) {
    const int algorithm = static_cast<int>(alg & 0xFFFF);
    const bool noPadding = (alg & ALG_NO_PADDING) != 0;
    if (data == nullptr || key == nullptr || len < 0 || len > INT_MAX - 32) return -1;
    std::vector<unsigned char> work(static_cast<size_t>(len) + 16);
    int updated = 0, finished = 0, rc = 0;
    if (algorithm == ALG_AES128_CBC || algorithm == ALG_AES128_ECB) {
        AesCipherRecord* raw = nullptr;
        if (Ossl_CipherInit_AES(&raw, algorithm, key, 16, kZeroIv, 16, enc) != 1) return -1;
        std::unique_ptr<AesCipherRecord, void (*)(AesCipherRecord*)> record(raw, FreeAesRecord);
        record->noPadding = noPadding;
        Ossl_CipherUpdate_AES(record.get(), work.data(), &updated, data, len);
        rc = Ossl_CipherFinal_AES(record.get(), work.data() + updated, &finished);
    } else {
        EvpCipherPtr cipher = X_EVP_enc(algorithm);
        EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        if (!cipher || !ctx ||
            EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, key, kZeroIv, enc) != 1)
            return -1;
        EVP_CIPHER_CTX_set_padding(ctx.get(), noPadding ? 0 : 1);
        if (EVP_CipherUpdate(ctx.get(), work.data(), &updated, data, len) != 1) updated = 0;
        rc = EVP_CipherFinal_ex(ctx.get(), work.data() + updated, &finished);
    }
    const int total = updated + finished;
    if (rc != 1 || total < 0 || (enc == 0 && total > len)) {
        OPENSSL_cleanse(work.data(), work.size());
        return -1;
    }
    std::memcpy(data, work.data(), static_cast<size_t>(total));
    OPENSSL_cleanse(work.data(), work.size());
    return total;
}

}  // namespace RnbCrypto

using RnbCrypto::ExportFrame;

extern "C" {

OSSL_EXPORT int Ossl_EncryptInitEx(void** ctx, int keyType, const unsigned char* key,
                                   const unsigned char* iv, unsigned char padding) {
    return ExportFrame(0, [&] { return RnbCrypto::CipherInit(ctx, keyType, key, iv, padding, 1); });
}

OSSL_EXPORT int Ossl_EncryptInit(void** ctx, int keyType, const unsigned char* key,
                                 const unsigned char* iv) {
    return Ossl_EncryptInitEx(ctx, keyType, key, iv, 0);
}

OSSL_EXPORT int Ossl_EncryptUpdate(void* ctx, unsigned char* out, int* outLen,
                                   const unsigned char* in, unsigned int inLen) {
    return ExportFrame(0, [&] { return RnbCrypto::CipherUpdate(ctx, out, outLen, in, inLen); });
}

OSSL_EXPORT int Ossl_EncryptFinal(void* ctx, unsigned char* out, int* outLen) {
    return ExportFrame(0, [&] {
        std::unique_ptr<RnbCrypto::OpenSslCipherContext> owner(RnbCrypto::AsOpenSsl(ctx));
        if (!owner) return 0;
        if (out == nullptr || outLen == nullptr) return 1;
        return EVP_EncryptFinal_ex(owner->ctx.get(), out, outLen) == 1 ? 1 : 0;
    });
}

OSSL_EXPORT int Ossl_DecryptInitEx(void** ctx, int keyType, const unsigned char* key,
                                   const unsigned char* iv, unsigned char padding) {
    return ExportFrame(0, [&] { return RnbCrypto::CipherInit(ctx, keyType, key, iv, padding, 0); });
}

OSSL_EXPORT int Ossl_DecryptInit(void** ctx, int keyType, const unsigned char* key,
                                 const unsigned char* iv) {
    return Ossl_DecryptInitEx(ctx, keyType, key, iv, 0);
}

OSSL_EXPORT int Ossl_DecryptUpdate(void* ctx, unsigned char* out, int* outLen,
                                   const unsigned char* in, unsigned int inLen) {
    return ExportFrame(0, [&] { return RnbCrypto::CipherUpdate(ctx, out, outLen, in, inLen); });
}

OSSL_EXPORT int Ossl_DecryptFinal(void* ctx, unsigned char* out, int* outLen) {
    return ExportFrame(0, [&] {
        std::unique_ptr<RnbCrypto::OpenSslCipherContext> owner(RnbCrypto::AsOpenSsl(ctx));
        if (!owner) return 0;
        if (out == nullptr || outLen == nullptr || *outLen == 0) return 1;
        // The final writes at most one block; it goes to out only when the room given holds it.
        unsigned char last[EVP_MAX_BLOCK_LENGTH];
        int n = 0;
        int rc = EVP_DecryptFinal_ex(owner->ctx.get(), last, &n) == 1 ? 1 : 0;
        if (rc == 1 && *outLen >= 0 && n <= *outLen) {
            std::memcpy(out, last, static_cast<size_t>(n));
            *outLen = n;
        } else {
            rc = 0;
        }
        OPENSSL_cleanse(last, sizeof(last));
        return rc;
    });
}

OSSL_EXPORT int Ossl_RC2_SetKey(void* ctx, unsigned int keyLen, const unsigned char* key,
                                unsigned int effectiveBits) {
    return ExportFrame(0, [&] {
        RnbCrypto::OpenSslCipherContext* c = RnbCrypto::AsOpenSsl(ctx);
        if (c == nullptr || key == nullptr || keyLen == 0 || keyLen > INT_MAX) return 0;
        EVP_CIPHER_CTX* evp = c->ctx.get();
        if (EVP_CIPHER_CTX_get0_cipher(evp) == nullptr) return 0;
        if (EVP_CIPHER_CTX_set_key_length(evp, static_cast<int>(keyLen)) != 1) return 0;
        if (EVP_CIPHER_is_a(EVP_CIPHER_CTX_get0_cipher(evp), "RC2-CBC") ||
            EVP_CIPHER_is_a(EVP_CIPHER_CTX_get0_cipher(evp), "RC2-ECB") ||
            EVP_CIPHER_is_a(EVP_CIPHER_CTX_get0_cipher(evp), "RC2-OFB") ||
            EVP_CIPHER_is_a(EVP_CIPHER_CTX_get0_cipher(evp), "RC2-CFB")) {
            if (effectiveBits == 0 || effectiveBits > 1024 ||
                EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_SET_RC2_KEY_BITS,
                                    static_cast<int>(effectiveBits), nullptr) != 1)
                return 0;
        }
        return EVP_CipherInit_ex(evp, nullptr, nullptr, key, nullptr, -1) == 1 ? 1 : 0;
    });
}

OSSL_EXPORT int Ossl_Cipher_SetPadding(void* ctx, int padding) {
    return ExportFrame(0, [&] {
        auto* base = static_cast<RnbCrypto::CipherContextBase*>(ctx);
        if (base == nullptr) return 0;
        if (base->kind == &RnbCrypto::s_AESCipher_ECB || base->kind == &RnbCrypto::s_AESCipher_CBC) {
            static_cast<RnbCrypto::AesCipherRecord*>(base)->noPadding = padding == 0;
            return 1;
        }
        RnbCrypto::OpenSslCipherContext* c = RnbCrypto::AsOpenSsl(ctx);
        if (c == nullptr) return 0;
        EVP_CIPHER_CTX_set_padding(c->ctx.get(), padding != 0 ? 1 : 0);
        return 1;
    });
}

OSSL_EXPORT int Ossl_BytesToKey(int keyType, const unsigned char* data, int dataLen,
                                unsigned char* key, unsigned char* iv) {
    return ExportFrame(0, [&] {
        RnbCrypto::EvpCipherPtr cipher = RnbCrypto::X_EVP_enc(keyType);
        if (!cipher || dataLen < 0 || (data == nullptr && dataLen != 0)) return 0;
        return EVP_BytesToKey(cipher.get(), EVP_md5(), nullptr, data, dataLen, 1, key, iv);
    });
}

OSSL_EXPORT int Ossl_GetBytes(const unsigned char* seed, int seedLen, unsigned char* out,
                              int count) {
    return ExportFrame(0, [&] {
        if (seed != nullptr && seedLen > 0) RAND_seed(seed, seedLen);
        if (out == nullptr || count <= 0) return 1;
        return RAND_bytes(out, count) == 1 ? 1 : 0;
    });
}

ALG_EXPORT int ALG_Encrypt(unsigned char* data, int len, const unsigned char* key,
                           unsigned int alg) {
    return ExportFrame(-1, [&] { return RnbCrypto::AlgCrypt(data, len, key, alg, 1); });
}

ALG_EXPORT int ALG_Decrypt(unsigned char* data, int len, const unsigned char* key,
                           unsigned int alg) {
    return ExportFrame(-1, [&] { return RnbCrypto::AlgCrypt(data, len, key, alg, 0); });
}

}  // extern "C"
