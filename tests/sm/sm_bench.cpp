// Throughput of our SM3 and SM4 against OpenSSL 3's built-in ones, in the same run, on 16 KiB
// buffers. OpenSSL gets its best case: algorithms fetched once, contexts reused.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "sm/sm3.h"
#include "sm/sm4.h"
#include "test_util.h"

namespace sm = rnb::sm;
using smtest::Bytes;

namespace {

// 1024 whole SM4 blocks, so ECB and CBC need no padding.
constexpr std::size_t kBufferSize = 16 * 1024;

// A fixed seed, so every benchmark works on the same bytes.
Bytes buffer() { return smtest::Random(1).bytes(kBufferSize); }

void Sm3_Ours(benchmark::State& state) {
    const Bytes in = buffer();
    unsigned char digest[32];
    for (auto _ : state) {
        sm::SM3(in.data(), static_cast<int>(in.size()), digest);
        benchmark::DoNotOptimize(digest);
    }
    // Reporting bytes lets the library print throughput instead of time per call.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

void Sm3_OpenSsl(benchmark::State& state) {
    const Bytes in = buffer();
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[32];
    unsigned int len = 0;
    for (auto _ : state) {
        // Reinitialising with the already fetched digest avoids a name lookup in the timed loop.
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

// mode 0: ECB encrypt, 1: CBC encrypt, 2: CBC decrypt.
void Sm4_Ours(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const Bytes in = buffer();
    Bytes out(in.size());
    // The remaining key and IV bytes are zero.
    unsigned char key[16] = {1, 2, 3}, iv[16] = {4, 5, 6};
    sm::SM4_KEY ks;
    sm::SM4_set_key(key, 128, &ks);
    for (auto _ : state) {
        if (mode == 0)
            sm::sm4_ecb_blocks(in.data(), out.data(), in.size() / 16, &ks, 1);
        else
            sm::SM4_cbc_encrypt(in.data(), out.data(), in.size(), &ks, iv, mode == 1 ? 1 : 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

void Sm4_OpenSsl(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const Bytes in = buffer();
    // Sixteen spare bytes beyond the input, though with padding off Update emits no more than it
    // takes.
    Bytes out(in.size() + 16);
    unsigned char key[16] = {1, 2, 3}, iv[16] = {4, 5, 6};
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, mode == 0 ? "SM4-ECB" : "SM4-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, cipher, key, iv, mode == 2 ? 0 : 1, nullptr);
    // With padding off, decryption does not hold back the last block, so each Update outputs all
    // 16 KiB.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len = 0;
    for (auto _ : state) {
        // The context is never reinitialised, so CBC chains across iterations just as ours does.
        EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

}  // namespace

BENCHMARK(Sm3_Ours);
BENCHMARK(Sm3_OpenSsl);
// DenseRange(0, 2) runs modes 0, 1 and 2.
BENCHMARK(Sm4_Ours)->ArgName("ecb0_cbcenc1_cbcdec2")->DenseRange(0, 2);
BENCHMARK(Sm4_OpenSsl)->ArgName("ecb0_cbcenc1_cbcdec2")->DenseRange(0, 2);
