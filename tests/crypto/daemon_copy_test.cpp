// ZizeWatch's copy of the helpers: MD5 and SHA-1 digests only, the ciphers of its secure channel
// unchanged.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "KavroAlg.h"
#include "KavroOssl.h"
#include "TestPki.h"

namespace {

// OpenSSL's one-shot digest of data, trimmed to the digest's own size.
std::vector<unsigned char> Reference(const EVP_MD* md, const std::vector<unsigned char>& data) {
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

}  // namespace

TEST(DaemonCopy, KnowsOnlyMd5AndSha1) {
    const std::vector<unsigned char> data(100, 0x5A);
    struct Case {
        int type;
        const EVP_MD* md;  // null: no digest in the daemon
    } cases[] = {{OSSL_HASH_MD5, EVP_md5()}, {OSSL_HASH_SHA1, EVP_sha1()},
                 {OSSL_HASH_SHA256, nullptr}, {OSSL_HASH_SHA384, nullptr},
                 {OSSL_HASH_SHA512, nullptr}, {OSSL_HASH_SM3, nullptr}};
    for (const Case& c : cases) {
        void* ctx = nullptr;
        // Only the MD5 and SHA-1 types initialise. Every other type in the table returns 0 and is
        // skipped.
        EXPECT_EQ(Ossl_DigestInit(&ctx, c.type), c.md != nullptr ? 1 : 0) << c.type;
        if (c.md == nullptr) continue;
        Ossl_DigestUpdate(ctx, data.data(), 100);
        std::vector<unsigned char> out(64);
        unsigned int n = 0;
        ASSERT_EQ(Ossl_DigestFinal(ctx, out.data(), &n), 1);
        out.resize(n);
        EXPECT_EQ(out, Reference(c.md, data));
    }
    struct Flags {
        unsigned int flags;
        const EVP_MD* md;
    } flags[] = {{0, EVP_md5()}, {2, EVP_sha1()}, {4, EVP_md5()}, {0x10, EVP_md5()}};
    for (const Flags& f : flags) {
        std::vector<unsigned char> out(64);
        out.resize(static_cast<size_t>(ALG_Digest(data.data(), 100, out.data(), f.flags)));
        EXPECT_EQ(out, Reference(f.md, data)) << f.flags;
    }
}

TEST(DaemonCopy, SecureChannelCiphersWork) {
    // Single DES ECB (key type 0 of the channel) and two-key triple DES, without padding.
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Every word has the top bit set, so padding is off and 32 bytes stay 32 in both directions.
    for (unsigned int alg : {0x80000002u, 0x80000006u, 0x80000005u}) {
        unsigned char data[32];
        std::memset(data, 0x3C, sizeof(data));
        ASSERT_EQ(ALG_Encrypt(data, 32, key, alg), 32) << std::hex << alg;
        // Only the first byte is checked as changed by encryption, and only the last byte as
        // restored by decryption.
        EXPECT_NE(data[0], 0x3C);
        ASSERT_EQ(ALG_Decrypt(data, 32, key, alg), 32);
        EXPECT_EQ(data[31], 0x3C);
    }
}

TEST(DaemonCopy, CertificateKeyIsAlwaysTheRsaModulus) {
    using namespace TestPki;
    const Bytes rsa = ToDer(MakeCert(RsaKey(1024), CertSpec{}).get());
    const Bytes sm2 = ToDer(MakeCert(Sm2Key(), CertSpec{}).get());
    unsigned char out[256];
    unsigned int len = 0;
    // An RSA certificate yields its modulus with result 1. The SM2 certificate two lines on gives
    // 0.
    ASSERT_EQ(Ossl_GetCertPublicKeyN(rsa.data(), static_cast<unsigned>(rsa.size()), out, &len), 1);
    EXPECT_EQ(Bytes(out, out + len), RsaModulus(RsaKey(1024)));
    EXPECT_EQ(Ossl_GetCertPublicKeyN(sm2.data(), static_cast<unsigned>(sm2.size()), out, &len), 0);
}
