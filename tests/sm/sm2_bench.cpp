// SM2 signing and verification, ours against OpenSSL 3's built-in SM2 on the same key, in the
// same run: on a 32-byte digest e (the primitive itself, OpenSSL's context prepared once) and on
// a message with the default identity (Z, e and the signature, as callers use them).
#include <benchmark/benchmark.h>

#include "sm/sm2.h"
#include "sm2_peer.h"

namespace sm = rnb::sm;
using namespace smtest;

namespace {

// Built once through keys(), so every benchmark uses the same OpenSSL key, our copy of it, a
// 32-byte digest and a 256-byte message, drawn from Random with seeds 2 and 3.
struct Keys {
    Owned<EVP_PKEY> theirs = openssl_sm2_key();
    // Initialised after theirs because it is declared after it, and it copies that key.
    Owned<EC_KEY> ours = our_copy(theirs.get());
    Bytes e = Random(2).bytes(32);
    Bytes msg = Random(3).bytes(256);
};

Keys& keys() {
    // A function-local static, so key generation runs once, on first use and outside the timed
    // loops.
    static Keys k;
    return k;
}

void Sm2Sign_Ours(benchmark::State& state) {
    Keys& k = keys();
    // 80 bytes is more than the 72-byte bound on a DER signature that the tests check.
    unsigned char sig[80];
    unsigned int len = 0;
    for (auto _ : state) {
        // A failed call marks the benchmark as errored instead of reporting a timing for a broken
        // path.
        if (sm::SM2_sign(0, k.e.data(), 32, sig, &len, k.ours.get()) != 1) state.SkipWithError("sign");
        benchmark::DoNotOptimize(sig);
    }
}

void Sm2Sign_OpenSsl(benchmark::State& state) {
    Keys& k = keys();
    // The context is created and initialised once, so the timed loop measures only EVP_PKEY_sign,
    // the same work as SM2_sign on a digest.
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(k.theirs.get(), nullptr));
    EVP_PKEY_sign_init(ctx.get());
    unsigned char sig[80];
    for (auto _ : state) {
        // Reset every iteration: EVP_PKEY_sign reads len as the buffer size and overwrites it with
        // the signature length.
        size_t len = sizeof sig;
        if (EVP_PKEY_sign(ctx.get(), sig, &len, k.e.data(), 32) != 1) state.SkipWithError("sign");
        benchmark::DoNotOptimize(sig);
    }
}

void Sm2Verify_Ours(benchmark::State& state) {
    Keys& k = keys();
    // Signed once by OpenSSL before timing, so only verification is measured.
    const Bytes sig = openssl_sign_digest(k.theirs.get(), k.e);
    for (auto _ : state) {
        if (sm::SM2_verify(0, k.e.data(), 32, sig.data(), static_cast<int>(sig.size()), k.ours.get()) != 1)
            state.SkipWithError("verify");
    }
}

void Sm2Verify_OpenSsl(benchmark::State& state) {
    Keys& k = keys();
    const Bytes sig = openssl_sign_digest(k.theirs.get(), k.e);
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(k.theirs.get(), nullptr));
    EVP_PKEY_verify_init(ctx.get());
    for (auto _ : state) {
        if (EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), k.e.data(), 32) != 1)
            state.SkipWithError("verify");
    }
}

void Sm2SignMessage_Ours(benchmark::State& state) {
    Keys& k = keys();
    unsigned char e[32], sig[80];
    unsigned int len = 0;
    for (auto _ : state) {
        // Hashing is inside the loop. SM2_do_sm3 derives Z from the default identity and the
        // public key, then e over Z and the message; the OpenSSL side does the same work inside
        // openssl_sign.
        sm::SM2_do_sm3(sm::SM2_DEFAULT_ID, sm::SM2_DEFAULT_ID_LEN, k.msg.data(),
                       static_cast<int>(k.msg.size()), e, k.ours.get());
        if (sm::SM2_sign(0, e, 32, sig, &len, k.ours.get()) != 1) state.SkipWithError("sign");
    }
}

void Sm2SignMessage_OpenSsl(benchmark::State& state) {
    Keys& k = keys();
    for (auto _ : state) {
        // openssl_sign creates a fresh digest-sign context, sets the identity, hashes and signs on
        // every iteration, so the cost of building the context is part of this timing.
        if (openssl_sign(k.theirs.get(), k.msg).empty()) state.SkipWithError("sign");
    }
}

void Sm2VerifyMessage_Ours(benchmark::State& state) {
    Keys& k = keys();
    const Bytes sig = openssl_sign(k.theirs.get(), k.msg);
    unsigned char e[32];
    for (auto _ : state) {
        sm::SM2_do_sm3(sm::SM2_DEFAULT_ID, sm::SM2_DEFAULT_ID_LEN, k.msg.data(),
                       static_cast<int>(k.msg.size()), e, k.ours.get());
        if (sm::SM2_verify(0, e, 32, sig.data(), static_cast<int>(sig.size()), k.ours.get()) != 1)
            state.SkipWithError("verify");
    }
}

void Sm2VerifyMessage_OpenSsl(benchmark::State& state) {
    Keys& k = keys();
    const Bytes sig = openssl_sign(k.theirs.get(), k.msg);
    for (auto _ : state) {
        if (openssl_verify(k.theirs.get(), k.msg, sig) != 1) state.SkipWithError("verify");
    }
}

}  // namespace

// Each pair of registrations compares our routine with OpenSSL's on the same inputs.
BENCHMARK(Sm2Sign_Ours);
BENCHMARK(Sm2Sign_OpenSsl);
BENCHMARK(Sm2Verify_Ours);
BENCHMARK(Sm2Verify_OpenSsl);
BENCHMARK(Sm2SignMessage_Ours);
BENCHMARK(Sm2SignMessage_OpenSsl);
BENCHMARK(Sm2VerifyMessage_Ours);
BENCHMARK(Sm2VerifyMessage_OpenSsl);
