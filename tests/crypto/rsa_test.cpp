// RSA on raw key components, key blobs, DigestInfo and certificate keys, against OpenSSL's own
// RSA with the full key.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "AlgRSAPub.h"
#include "KavroOssl.h"
#include "RsaKeyBlob.h"
#include "TestPki.h"
#include "krwexception.h"

using namespace TestPki;
using RnbCrypto::BignumPtr;
using RnbCrypto::CRsaKeyBlob;

namespace {

// Reads a named key number as big-endian bytes. BN_num_bytes drops leading zeros, so a 1024-bit
// modulus gives 128 bytes.
Bytes Param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// Holds the raw n, e and d that the exports take, next to the OpenSSL key used as the reference.
// pkey is not freed here.
struct RawKey {
    EVP_PKEY* pkey;
    Bytes n, e, d;
    explicit RawKey(EVP_PKEY* k)
        : pkey(k), n(Param(k, OSSL_PKEY_PARAM_RSA_N)), e(Param(k, OSSL_PKEY_PARAM_RSA_E)),
          d(Param(k, OSSL_PKEY_PARAM_RSA_D)) {}
    // Gives the key's legacy RSA view, which the deprecated RSA_* reference calls need.
    const RSA* Rsa() const { return EVP_PKEY_get0_RSA(pkey); }
};

// out is sized to the modulus, because the export writes at most that many bytes. It is then cut
// to the returned count, or to empty on a negative result.
int Public(const RawKey& k, const Bytes& in, Bytes& out, int selector) {
    out.assign(k.n.size(), 0);
    const int n = Ossl_RsaPublic_crypt(k.n.data(), static_cast<unsigned>(k.n.size()), k.e.data(),
                                       static_cast<unsigned>(k.e.size()), in.data(),
                                       static_cast<unsigned>(in.size()), out.data(), selector);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

// Uses only n and d, with no CRT values, so the result must equal OpenSSL's full-key operation.
int Private(const RawKey& k, const Bytes& in, Bytes& out, int selector) {
    out.assign(k.n.size(), 0);
    const int n = Ossl_RsaPrivate_crypt(k.n.data(), static_cast<unsigned>(k.n.size()), k.d.data(),
                                        static_cast<unsigned>(k.d.size()), in.data(),
                                        static_cast<unsigned>(in.size()), out.data(), selector);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

// OpenSSL's own operation with the whole key (deterministic paddings only).
Bytes Reference(const RawKey& k, bool privateKey, bool inverse, const Bytes& in, int padding) {
    // Picks one of four OpenSSL calls. privateKey chooses the key half, and inverse chooses the
    // decrypt direction. A failing reference call also fails the test.
    Bytes out(k.n.size());
    RSA* rsa = const_cast<RSA*>(k.Rsa());
    const int len = static_cast<int>(in.size());
    int n;
    if (privateKey)
        n = inverse ? RSA_private_decrypt(len, in.data(), out.data(), rsa, padding)
                    : RSA_private_encrypt(len, in.data(), out.data(), rsa, padding);
    else
        n = inverse ? RSA_public_decrypt(len, in.data(), out.data(), rsa, padding)
                    : RSA_public_encrypt(len, in.data(), out.data(), rsa, padding);
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

Bytes Below(const Bytes& n) {  // a modulus-long number below n
    Bytes v = RandomBytes(n.size());
    // n's first byte is non-zero, so zeroing v's first byte keeps v below n. For a 128-byte n, v <
    // 2^1016.
    v[0] = 0;
    return v;
}

}  // namespace

// Compares each deterministic selector with OpenSSL byte for byte. Random paddings are tested by
// round trip further down.
TEST(RsaCrypt, DeterministicOperationsMatchOpenSsl) {
    for (int bits : {1024, 2048}) {
        const RawKey k(RsaKey(bits));
        struct Case {
            const char* what;
            bool privateKey;
            int selector;
            Bytes in;
        } cases[] = {
            {"raw public (selector 0)", false, 0, Below(k.n)},
            {"raw public (selector 3)", false, RSA_NO_PADDING, Below(k.n)},
            {"raw private", true, 0, Below(k.n)},
            {"raw public inverse", false, OSSL_RSA_INVERSE, Below(k.n)},
            {"raw private inverse", true, OSSL_RSA_INVERSE, Below(k.n)},
            {"PKCS#1 type 1 signing", true, RSA_PKCS1_PADDING, RandomBytes(35)},
            {"X9.31 signing", true, RSA_X931_PADDING, RandomBytes(20)},
        };
        for (const Case& c : cases) {
            Bytes out;
            // The low 16 bits of the selector give the padding, and 0 means raw. A negative
            // selector, with the top bit set, picks the inverse direction.
            const int n = c.privateKey ? Private(k, c.in, out, c.selector)
                                       : Public(k, c.in, out, c.selector);
            // Maps the selector to an OpenSSL padding. For example, OSSL_RSA_INVERSE |
            // RSA_PKCS1_PADDING has low bits 1, and the selector is negative, so the reference
            // runs the decrypt direction with PKCS#1 padding. Selector 0 becomes RSA_NO_PADDING.
            const int padding = (c.selector & 0xFFFF) == 0 ? RSA_NO_PADDING : c.selector & 0xFFFF;
            EXPECT_EQ(out, Reference(k, c.privateKey, c.selector < 0, c.in, padding))
                << c.what << " " << bits;
            // The returned count must match the number of bytes kept.
            EXPECT_EQ(n, static_cast<int>(out.size()));
        }
    }
}

// PKCS#1 type 2 and OAEP padding are random, so the outputs cannot be compared. Each ciphertext
// must instead open with both OpenSSL's private key and the export's.
TEST(RsaCrypt, EncryptionAndRecoveryWorkBothWays) {
    const RawKey k(RsaKey(2048));
    const Bytes message = RandomBytes(40);
    for (int padding : {RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING}) {
        // Public encryption (random padding) opens with OpenSSL's private key and with ours.
        Bytes sealed, opened;
        // A sealed message is always exactly as long as the modulus.
        ASSERT_EQ(Public(k, message, sealed, padding), static_cast<int>(k.n.size()));
        EXPECT_EQ(Reference(k, true, true, sealed, padding), message) << padding;
        // The private inverse with the padding removes it and returns the 40 message bytes.
        EXPECT_EQ(Private(k, sealed, opened, OSSL_RSA_INVERSE | padding),
                  static_cast<int>(message.size()));
        EXPECT_EQ(opened, message) << padding;
    }
    // A PKCS#1 type 1 signature by OpenSSL is recovered by the public inverse (0x80000001).
    const Bytes signature = Reference(k, true, false, message, RSA_PKCS1_PADDING);
    Bytes recovered;
    // The top bit with PKCS#1 padding 1 recovers the 40 bytes that OpenSSL signed.
    EXPECT_EQ(Public(k, signature, recovered, static_cast<int>(0x80000001u)), 40);
    EXPECT_EQ(recovered, message);
    // X9.31: our private operation, our public inverse.
    Bytes x931, back;
    // X9.31 output is checked only by the export's own inverse.
    ASSERT_GT(Private(k, message, x931, RSA_X931_PADDING), 0);
    EXPECT_GT(Public(k, x931, back, OSSL_RSA_INVERSE | RSA_X931_PADDING), 0);
    EXPECT_EQ(back, message);
}

// Each refused input must return -1 from the exports, whatever the direction.
TEST(RsaCrypt, FailuresGiveMinusOne) {
    const RawKey k(RsaKey(1024));
    Bytes out;
    // One byte longer than the modulus.
    Bytes tooLong = RandomBytes(k.n.size() + 1);
    // All 0xFF is at least n, so it cannot be a raw RSA input.
    Bytes aboveModulus(k.n.size(), 0xFF);
    // A number below n with random bytes, which carries no valid padding. As a PKCS#1 message, 128
    // bytes is also too long for a 1024-bit key.
    Bytes notPadded = Below(k.n);
    struct Case {
        const char* what;
        bool privateKey;
        int selector;
        const Bytes* in;
    } cases[] = {
        {"SSLv23 padding is gone", false, 2, &notPadded},
        {"SSLv23 padding, inverse", true, static_cast<int>(0x80000002u), &notPadded},
        {"input longer than the modulus", false, 0, &tooLong},
        {"raw input above the modulus", false, 0, &aboveModulus},
        {"PKCS#1 message too long", false, RSA_PKCS1_PADDING, &notPadded},
        {"bad type 1 padding on recovery", false, static_cast<int>(0x80000001u), &notPadded},
        {"bad type 2 padding on decryption", true, static_cast<int>(0x80000001u), &notPadded},
        {"unknown padding", false, 9, &notPadded},
    };
    // out is reused across the cases. Only the return value is checked.
    for (const Case& c : cases) {
        const int n = c.privateKey ? Private(k, *c.in, out, c.selector)
                                   : Public(k, *c.in, out, c.selector);
        EXPECT_EQ(n, -1) << c.what;
    }
    unsigned char buf[256];
    // A null modulus, a null exponent or a null input gives -1.
    EXPECT_EQ(Ossl_RsaPublic_crypt(nullptr, 0, k.e.data(), 3, buf, 16, buf, 0), -1);
    EXPECT_EQ(Ossl_RsaPublic_crypt(k.n.data(), 128, nullptr, 0, buf, 16, buf, 0), -1);
    EXPECT_EQ(Ossl_RsaPrivate_crypt(k.n.data(), 128, k.d.data(), 128, nullptr, 16, buf, 0), -1);
}

// The export's DER must equal OpenSSL's RSAPublicKey encoding, and decoding it must give back the
// same n and e bytes.
TEST(RsaPublicDer, RoundTripsWithOpenSslsEncoding) {
    const RawKey k(RsaKey(2048));
    unsigned char* ref = nullptr;
    const int refLen = i2d_RSAPublicKey(k.Rsa(), &ref);
    const Bytes expected(ref, ref + refLen);
    OPENSSL_free(ref);

    unsigned int len = 0;
    // A null output asks only for the length, and the call still returns 1.
    ASSERT_EQ(Ossl_RsaPublic_i2d(k.n.data(), 256, k.e.data(), 3, nullptr, &len), 1);
    EXPECT_EQ(len, expected.size());
    Bytes der(len);
    ASSERT_EQ(Ossl_RsaPublic_i2d(k.n.data(), 256, k.e.data(), 3, der.data(), &len), 1);
    EXPECT_EQ(der, expected);

    // Each buffer is as large as the whole DER, which is more than n or e can need.
    Bytes n(der.size()), e(der.size());
    unsigned int nLen = 0, eLen = 0;
    ASSERT_EQ(Ossl_RsaPublic_d2i(der.data(), static_cast<unsigned>(der.size()), n.data(), &nLen,
                                 e.data(), &eLen),
              1);
    n.resize(nLen);
    e.resize(eLen);
    EXPECT_EQ(n, k.n);
    EXPECT_EQ(e, k.e);

    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x05};
    // The junk bytes do not decode, so the call returns 0.
    EXPECT_EQ(Ossl_RsaPublic_d2i(junk.data(), 5, n.data(), &nLen, e.data(), &eLen), 0);
    // A null modulus makes encoding fail with 0.
    EXPECT_EQ(Ossl_RsaPublic_i2d(nullptr, 0, k.e.data(), 3, nullptr, &len), 0);
}

// The three ways of building the key object must all give OpenSSL's DER. An object without a key
// must throw on GetBytes.
TEST(RsaPublicKeyObject, GivesTheDerAndRefusesWithoutAKey) {
    const RawKey k(RsaKey(1024));
    unsigned char* ref = nullptr;
    const int refLen = i2d_RSAPublicKey(k.Rsa(), &ref);
    const Bytes expected(ref, ref + refLen);
    OPENSSL_free(ref);

    // Copies a buffer's contents into Bytes for comparison.
    auto bytes = [](const KRW::CBufferT<unsigned char>& b) {
        return Bytes(b.GetCBuffer(), b.GetCBuffer() + b.GetLength());
    };
    KRW::CBufferT<unsigned char> out;
    // The lengths 128 and 3 match n and e of this 1024-bit key.
    Kavro::CAlgRSAPub fromParts(k.n.data(), 128, k.e.data(), 3);
    fromParts.GetBytes(out);
    EXPECT_EQ(bytes(out), expected);
    Kavro::CAlgRSAPub fromDer(expected.data(), static_cast<int>(expected.size()));
    KRW::CBufferT<unsigned char> again;
    fromDer.GetBytes(again);
    EXPECT_EQ(bytes(again), expected);
    KRW::CBufferT<unsigned char> viaStatic;
    Kavro::CAlgRSAPub::GetBytes(k.n.data(), 128, k.e.data(), 3, viaStatic);
    EXPECT_EQ(bytes(viaStatic), expected);

    const Bytes junk = {0x01, 0x02};
    // A default object, junk DER and a null modulus each leave the object without a key.
    for (Kavro::CAlgRSAPub* empty :
         {new Kavro::CAlgRSAPub(), new Kavro::CAlgRSAPub(junk.data(), 2),
          new Kavro::CAlgRSAPub(nullptr, 0, k.e.data(), 3)}) {
        std::unique_ptr<Kavro::CAlgRSAPub> owner(empty);
        EXPECT_FALSE(owner->HasKey());
        try {
            owner->GetBytes(out);
            ADD_FAILURE() << "no exception";
        } catch (const Kavro::CQVTException& e) {
            // Any other exception type escapes the test and fails it.
            EXPECT_EQ(e.GetUCode(), 0xE0110022u);
        }
    }
}

// ---- key blobs ------------------------------------------------------------------------------

namespace {

// An OpenSSL private key from the components of an "ME 9" blob.
RnbCrypto::EvpPkeyPtr KeyFromBlob(const Bytes& blob) {
    // A blob that fails to parse gives a null key.
    CRsaKeyBlob layout;
    if (!CRsaKeyBlob::Parse(blob.data(), blob.size(), layout)) return nullptr;
    // The names are indexed by component number. Slot 0 is the header, so index 0 is unused, and
    // slots 1 to 8 hold n, e, d, p, q, dp, dq and qinv.
    const char* names[] = {nullptr,
                           OSSL_PKEY_PARAM_RSA_N,
                           OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,
                           OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2,
                           OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<BignumPtr> numbers;
    // Kind() counts the slots, header included, so a public blob gives n and e and a 9-slot blob
    // gives all eight components.
    for (int i = 1; i < layout.Kind(); ++i) {
        numbers.emplace_back(layout.ComponentNumber(i));
        OSSL_PARAM_BLD_push_BN(bld, names[i], numbers.back().get());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    // Only the full CRT blob is imported as a key pair. A blob that carries d is imported as a
    // public key, so its d is pushed but not used.
    EVP_PKEY_fromdata(ctx, &key,
                      layout.Kind() == CRsaKeyBlob::PRIVATE_CRT ? EVP_PKEY_KEYPAIR
                                                                : EVP_PKEY_PUBLIC_KEY,
                      params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return RnbCrypto::EvpPkeyPtr(key);
}

// EVP_PKEY_check checks the whole key pair, including the CRT values and the coefficient.
bool KeyPairChecks(EVP_PKEY* key) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok = EVP_PKEY_check(ctx) == 1;  // includes the CRT values and the coefficient
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// Builds a blob from OpenSSL's RSAPrivateKey DER. It uses the same two calls as the other exports,
// a size query with a null buffer and then the fill.
Bytes D2me(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int n = i2d_RSAPrivateKey(EVP_PKEY_get0_RSA(key), &der);
    unsigned int len = 0;
    // A null output reports the blob size in len.
    EXPECT_EQ(Ossl_RsaPrivate_d2me(der, static_cast<unsigned>(n), nullptr, &len), 1);
    Bytes blob(len);
    EXPECT_EQ(Ossl_RsaPrivate_d2me(der, static_cast<unsigned>(n), blob.data(), &len), 1);
    OPENSSL_free(der);
    return blob;
}

}  // namespace

// Checks the blob layout: nine equal slots, the magic first, n in slot 1 and qinv at the start of
// slot 8. The blob must then import into OpenSSL as the same, consistent key pair.
TEST(KeyBlob, PrivateKeyDerGivesAnMe9BlobOpenSslAccepts) {
    struct Case {
        int bits;
        size_t slot;
    } cases[] = {{1024, 128}, {2048, 256}};
    for (const Case& c : cases) {
        const RawKey k(RsaKey(c.bits));
        const Bytes blob = D2me(k.pkey);
        // The slot size equals the modulus length, 128 or 256 bytes.
        ASSERT_EQ(blob.size(), 9 * c.slot);
        EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), Str("ME 9"));
        // Length word 1 belongs to n, which fills its slot.
        EXPECT_EQ(CRsaKeyBlob::ReadLength(blob.data(), 1), c.slot);
        EXPECT_EQ(Bytes(blob.begin() + static_cast<long>(c.slot),
                        blob.begin() + static_cast<long>(2 * c.slot)),
                  k.n);
        const Bytes qinv = Param(k.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        // qinv can be shorter than a slot, and it is left-aligned at the start of slot 8.
        EXPECT_EQ(Bytes(blob.begin() + static_cast<long>(8 * c.slot),
                        blob.begin() + static_cast<long>(8 * c.slot + qinv.size())),
                  qinv);
        RnbCrypto::EvpPkeyPtr back = KeyFromBlob(blob);
        ASSERT_TRUE(back);
        EXPECT_TRUE(KeyPairChecks(back.get()));
        EXPECT_EQ(EVP_PKEY_eq(back.get(), k.pkey), 1);
    }
    // The junk bytes are not a private key, so the call returns 0.
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x05};
    unsigned int len = 0;
    EXPECT_EQ(Ossl_RsaPrivate_d2me(junk.data(), 5, nullptr, &len), 0);
}

// Writes the two public blob kinds with 256-byte slots, parses them back, and imports them into
// OpenSSL. The blob that carries d must also sign.
TEST(KeyBlob, PublicFormsRoundTrip) {
    const RawKey k(RsaKey(2048));
    // d's length is taken from the key, because it may be shorter than n.
    BignumPtr n(BN_bin2bn(k.n.data(), 256, nullptr)), e(BN_bin2bn(k.e.data(), 3, nullptr)),
        d(BN_bin2bn(k.d.data(), static_cast<int>(k.d.size()), nullptr));
    // "ME 3" of the key-pair export (768 bytes) and the 1024-byte "ME 3"/"ME 4" of the
    // software keys, all with 256-byte slots.
    struct Case {
        int kind;
        size_t slot;
    } cases[] = {{CRsaKeyBlob::PUBLIC, 256}, {CRsaKeyBlob::PUBLIC_WITH_D, 256}};
    for (const Case& c : cases) {
        // The blob holds kind slots, so it is kind × slot bytes long.
        Bytes blob(static_cast<size_t>(c.kind) * c.slot);
        ASSERT_TRUE(CRsaKeyBlob::Write(blob.data(), c.kind, c.slot, {n.get(), e.get(), d.get()}));
        CRsaKeyBlob layout;
        ASSERT_TRUE(CRsaKeyBlob::Parse(blob.data(), blob.size(), layout));
        EXPECT_EQ(layout.Kind(), c.kind);
        EXPECT_EQ(Bytes(layout.ComponentData(1), layout.ComponentData(1) + 256), k.n);
        // e is left-aligned in slot 2, which starts at byte 512.
        EXPECT_EQ(Bytes(blob.begin() + 512, blob.begin() + 515), k.e) << "e at byte 512";
        RnbCrypto::EvpPkeyPtr pub = KeyFromBlob(blob);
        ASSERT_TRUE(pub);
        EXPECT_EQ(EVP_PKEY_eq(pub.get(), k.pkey), 1);
        if (c.kind == CRsaKeyBlob::PUBLIC_WITH_D) {
            // n and d from the blob sign; OpenSSL's full key recovers.
            const Bytes msg = RandomBytes(20);
            Bytes sig(256);
            // Signs with only n and d as stored in the blob, with d at its recorded length.
            ASSERT_EQ(Ossl_RsaPrivate_crypt(layout.ComponentData(1), 256, layout.ComponentData(3),
                                            static_cast<unsigned>(layout.ComponentLength(3)),
                                            msg.data(), 20, sig.data(), RSA_PKCS1_PADDING),
                      256);
            // OpenSSL's full key must recover the signed message from the signature.
            EXPECT_EQ(Reference(k, false, true, sig, RSA_PKCS1_PADDING), msg);
        }
    }
    // The software key's "ME 3" carries a third length word of 256 that means nothing.
    Bytes soft(1024);
    // The blob is written with room for four slots and then cut to three, so that its length
    // matches the 768-byte form.
    ASSERT_TRUE(CRsaKeyBlob::Write(soft.data(), CRsaKeyBlob::PUBLIC, 256, {n.get(), e.get()}));
    soft.resize(768);
    // Length word 3 is set even though the blob has only three slots. Parse must still accept it.
    CRsaKeyBlob::WriteLength(soft.data(), 3, 256);
    CRsaKeyBlob layout;
    EXPECT_TRUE(CRsaKeyBlob::Parse(soft.data(), soft.size(), layout));
}

// Each case breaks one part of a valid 1024-bit blob. The magic sits in bytes 0 to 3, and length
// word i sits at byte 4*i with its high byte at 4*i + 3.
TEST(KeyBlob, CorruptedLayoutsAreRefused) {
    const Bytes good = D2me(RsaKey(1024));
    struct Case {
        const char* what;
        size_t offset;   // byte to change (or npos: truncate)
        unsigned char value;
        size_t length;
    } cases[] = {
        {"length word beyond the slot", 4 * CRsaKeyBlob::Q, 0xFF, good.size()},
        {"length word high byte", 4 * CRsaKeyBlob::QINV + 3, 0x01, good.size()},
        {"unknown magic", 3, '5', good.size()},
        {"not a whole number of slots", std::string::npos, 0, good.size() - 1},
        {"slot too small for the header", std::string::npos, 0, 27},
    };
    for (const Case& c : cases) {
        Bytes blob = good;
        // npos leaves the bytes as they are, and only the resize below changes the blob.
        if (c.offset != std::string::npos) blob[c.offset] = c.value;
        // 27 bytes divide into nine 3-byte slots, but the magic and the eight length words need 36
        // bytes.
        blob.resize(c.length);
        CRsaKeyBlob layout;
        EXPECT_FALSE(CRsaKeyBlob::Parse(blob.data(), blob.size(), layout)) << c.what;
    }
    BignumPtr big(BN_new());
    // 2^1600 needs 201 bytes, which is more than a 128-byte slot.
    BN_set_bit(big.get(), 8 * 200);  // 201 bytes into slots of 128
    Bytes out(9 * 128);
    // Write must refuse a number that does not fit its slot.
    EXPECT_FALSE(CRsaKeyBlob::Write(out.data(), 9, 128, std::vector<const BIGNUM*>(8, big.get())));
}

// Checks that the criterion export puts p > q. It must leave a blob that already has that order
// alone, and rebuild a swapped blob exactly, including the coefficient.
TEST(KeyBlob, CriterionPutsTheLargerPrimeFirst) {
    for (int bits : {1024, 2048}) {
        EVP_PKEY* key = RsaKey(bits);
        // The slot size of D2me's blob equals the modulus length.
        const size_t s = static_cast<size_t>(bits / 8);
        BignumPtr p(nullptr), q(nullptr);
        BIGNUM* tmp = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, &tmp);
        p.reset(tmp);
        tmp = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2, &tmp);
        q.reset(tmp);
        Bytes blob = D2me(key);
        if (BN_cmp(p.get(), q.get()) < 0) {
            // Brings the blob into p > q order first, if OpenSSL generated the primes the other
            // way round.
            ASSERT_EQ(Ossl_CriterionPrivateKey(blob.data(), static_cast<unsigned>(blob.size())), 1);
        }
        // Now p > q: the criterion leaves the blob alone.
        const Bytes normal = blob;
        // A second call on an ordered blob changes nothing.
        EXPECT_EQ(Ossl_CriterionPrivateKey(blob.data(), static_cast<unsigned>(blob.size())), 1);
        EXPECT_EQ(blob, normal);
        EXPECT_TRUE(KeyPairChecks(KeyFromBlob(normal).get()));

        // The same key with p < q, dp and dq swapped and a stale coefficient.
        Bytes swapped = normal;
        // Swaps slots 4 and 5 (the primes), then slots 6 and 7 (the CRT exponents), without
        // touching their length words.
        std::swap_ranges(swapped.begin() + static_cast<long>(4 * s),
                         swapped.begin() + static_cast<long>(5 * s),
                         swapped.begin() + static_cast<long>(5 * s));
        std::swap_ranges(swapped.begin() + static_cast<long>(6 * s),
                         swapped.begin() + static_cast<long>(7 * s),
                         swapped.begin() + static_cast<long>(7 * s));
        // Moves each length word along with its slot, so the swapped blob stays consistent apart
        // from the coefficient.
        for (int a : {4, 6}) {
            const uint32_t la = CRsaKeyBlob::ReadLength(swapped.data(), a);
            CRsaKeyBlob::WriteLength(swapped.data(), a, CRsaKeyBlob::ReadLength(swapped.data(), a + 1));
            CRsaKeyBlob::WriteLength(swapped.data(), a + 1, la);
        }
        // Overwrites slot 8, the coefficient, with a value that is wrong for the swapped primes.
        std::fill(swapped.begin() + static_cast<long>(8 * s), swapped.end(), 0x5A);
        // OpenSSL must refuse this key pair, because the coefficient does not match.
        EXPECT_FALSE(KeyPairChecks(KeyFromBlob(swapped).get()));
        // The export must reorder the primes and exponents and recompute the coefficient.
        EXPECT_EQ(Ossl_CriterionPrivateKey(swapped.data(), static_cast<unsigned>(swapped.size())), 1);
        EXPECT_EQ(swapped, normal) << "primes, exponents and the new coefficient";
    }
}

// Blobs that are not 9-slot private keys must pass through unchanged. Broken 9-slot blobs must be
// refused with 0, also unchanged.
TEST(KeyBlob, CriterionLeavesOtherAndCorruptedBlobsAlone) {
    const RawKey k(RsaKey(1024));
    BignumPtr n(BN_bin2bn(k.n.data(), 128, nullptr)), e(BN_bin2bn(k.e.data(), 3, nullptr));
    Bytes me3(768);
    // The 1024-bit n and its e are written into 256-byte slots.
    ASSERT_TRUE(CRsaKeyBlob::Write(me3.data(), 3, 256, {n.get(), e.get()}));
    const Bytes me3Copy = me3;
    // A public blob is not a private-key layout, so it is returned as it is, with 1.
    EXPECT_EQ(Ossl_CriterionPrivateKey(me3.data(), 768), 1);
    EXPECT_EQ(me3, me3Copy);

    const Bytes good = D2me(RsaKey(1024));
    for (size_t word : {4u, 5u, 8u}) {
        Bytes bad = good;
        // Length words 4, 5 and 8 belong to p, q and qinv. A length of 129 exceeds the 128-byte
        // slot.
        CRsaKeyBlob::WriteLength(bad.data(), static_cast<int>(word), 129);  // beyond the slot
        const Bytes copy = bad;
        EXPECT_EQ(Ossl_CriterionPrivateKey(bad.data(), static_cast<unsigned>(bad.size())), 0)
            << word;
        EXPECT_EQ(bad, copy);
    }
    // One byte short is not a whole number of slots, so the call returns 0.
    Bytes truncated(good.begin(), good.end() - 1);
    EXPECT_EQ(Ossl_CriterionPrivateKey(truncated.data(), static_cast<unsigned>(truncated.size())),
              0);
    // A null blob of length 0 counts as success.
    EXPECT_EQ(Ossl_CriterionPrivateKey(nullptr, 0), 1);
}

// The writer puts the least significant byte first. In these cases the byte count is rounded up to
// an even number with a zero byte: 0x010203 takes 4 bytes, and 0x01 takes 2.
TEST(KeyBlob, LittleEndianNumberWriter) {
    struct Case {
        const char* hex;
        Bytes out;
    } cases[] = {{"010203", {0x03, 0x02, 0x01, 0x00}},
                 {"0A0B", {0x0B, 0x0A}},
                 {"01", {0x01, 0x00}}};
    for (const Case& c : cases) {
        BIGNUM* bn = nullptr;
        BN_hex2bn(&bn, c.hex);
        Bytes out(8, 0xEE);
        // out starts with 0xEE so that the resize keeps only the bytes the writer counted.
        const int n = RnbCrypto::X_BN_bn2lend(bn, out.data());
        BN_free(bn);
        out.resize(static_cast<size_t>(n));
        EXPECT_EQ(out, c.out) << c.hex;
    }
}

// ---- DigestInfo, hash NIDs, certificate keys -------------------------------------------------

TEST(DigestInfo, MatchesWhatOpenSslSigns) {
    // The 1024-bit key gives the 128-byte signatures that RSA_sign writes into sig below.
    const RawKey k(RsaKey(1024));
    // The DigestInfo prefixes of PKCS#1 (and of SM3, which OpenSSL's RSA_sign does not know).
    struct Case {
        int type;
        int nid;
        size_t length;
        const char* prefix;
    } cases[] = {
        {OSSL_HASH_MD5, NID_md5, 16, "3020300C06082A864886F70D020505000410"},
        {OSSL_HASH_SHA1, NID_sha1, 20, "3021300906052B0E03021A05000414"},
        {OSSL_HASH_SHA256, NID_sha256, 32, "3031300D060960864801650304020105000420"},
        {OSSL_HASH_SHA384, NID_sha384, 48, "3041300D060960864801650304020205000430"},
        {OSSL_HASH_SHA512, NID_sha512, 64, "3051300D060960864801650304020305000440"},
        {OSSL_HASH_SM3, NID_sm3, 32, "3030300C06082A811CCF550183110500 0420"}};
    // Checks each hash type in several ways: the encoding must equal the prefix followed by the
    // digest, RSA_sign must wrap the digest the same way, decoding must return the digest, and one
    // byte too little room must be refused.
    for (const Case& c : cases) {
        const Bytes digest = RandomBytes(c.length);
        // 32 spare bytes leave room for the longest prefix listed.
        Bytes der(c.length + 32);
        unsigned int len = 0;
        ASSERT_EQ(Ossl_DigestEncode(c.type, der.data(), &len, digest.data(),
                                    static_cast<unsigned>(digest.size())),
                  1)
            << c.type;
        der.resize(len);
        Bytes expected = FromHex(c.prefix);
        expected.insert(expected.end(), digest.begin(), digest.end());
        EXPECT_EQ(der, expected) << c.type;
        // SM3 is skipped here, because RSA_sign does not know it.
        if (c.nid != NID_sm3) {
            // OpenSSL's PKCS#1 signature wraps the digest in its own DigestInfo.
            Bytes sig(128);
            unsigned int sigLen = 0;
            ASSERT_EQ(RSA_sign(c.nid, digest.data(), static_cast<unsigned>(digest.size()),
                               sig.data(), &sigLen, const_cast<RSA*>(k.Rsa())),
                      1)
                << c.type;
            // Undoing OpenSSL's PKCS#1 signature gives the DigestInfo it embedded, and that must
            // equal the export's encoding.
            EXPECT_EQ(Reference(k, false, true, sig, RSA_PKCS1_PADDING), der) << c.type;
        }

        Bytes back(digest.size() + 1, 0xEE);
        unsigned int backLen = static_cast<unsigned>(back.size());
        // Type 0 is passed when decoding, and the digest is taken from the encoded input.
        ASSERT_EQ(Ossl_DigestDecode(0, back.data(), &backLen, der.data(),
                                    static_cast<unsigned>(der.size())),
                  1);
        back.resize(backLen);
        EXPECT_EQ(back, digest);
        // Room for one byte less than the digest: refused, nothing written.
        Bytes tight(digest.size() - 1, 0xEE);
        unsigned int tightLen = static_cast<unsigned>(tight.size());
        // Room of digest size minus one is refused, and the buffer keeps its fill.
        EXPECT_EQ(Ossl_DigestDecode(0, tight.data(), &tightLen, der.data(),
                                    static_cast<unsigned>(der.size())),
                  0);
        EXPECT_EQ(tight, Bytes(digest.size() - 1, 0xEE));
    }
    const Bytes digest = RandomBytes(32);
    Bytes der(64);
    unsigned int len = 0;
    ASSERT_EQ(Ossl_DigestEncode(OSSL_HASH_SHA256, der.data(), &len, digest.data(), 32), 1);
    // For SHA-256, the DigestInfo is 19 prefix bytes plus 32 digest bytes, 51 in all.
    EXPECT_EQ(len, 51u);
    EXPECT_EQ(Bytes(der.begin(), der.begin() + 19),
              FromHex("3031300D060960864801650304020105000420"));
    // Types 0, 1, 7 and 9 are refused, unlike PKCS#7 signing, which falls back to SHA-1 for the
    // unknown values it gets.
    for (int type : {0, 1, 7, 9}) {
        EXPECT_EQ(Ossl_DigestEncode(type, der.data(), &len, digest.data(), 32), 0) << type;
    }
    // A null output is refused.
    EXPECT_EQ(Ossl_DigestEncode(OSSL_HASH_SHA256, nullptr, &len, digest.data(), 32), 0);
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x05};
    // Junk input does not decode, even with a valid type.
    EXPECT_EQ(Ossl_DigestDecode(4, der.data(), &len, junk.data(), 5), 0);
}

TEST(HashNid, FlagsMapToSignatureAlgorithms) {
    struct Case {
        unsigned int flag;
        int nid;
    } cases[] = {{0x10000, NID_md5WithRSAEncryption},     {0x20000, NID_sha1WithRSAEncryption},
                 {0x40000, NID_sha256WithRSAEncryption},  {0x80000, NID_sha384WithRSAEncryption},
                 {0x100000, NID_sha512WithRSAEncryption}, {0x400000, NID_SM2_with_SM3},
                 {3, NID_SM2_with_SM3},                   {0x30000, NID_SM2_with_SM3},
                 {0, NID_SM2_with_SM3}};
    // Each of the five single RSA flags maps to its hash with RSA. The SM2 flag, the combined
    // values 3 and 0x30000, and 0 all give SM2 with SM3.
    for (const Case& c : cases) EXPECT_EQ(Ossl_GetHashNID(c.flag), c.nid) << std::hex << c.flag;
}

TEST(CertPublicKey, ModulusOrPointOfTheCertificate) {
    struct Case {
        const char* what;
        EVP_PKEY* key;
        int result;
        Bytes value;
    } cases[] = {
        {"RSA-1024", RsaKey(1024), 1, RsaModulus(RsaKey(1024))},
        {"RSA-2048", RsaKey(2048), 1, RsaModulus(RsaKey(2048))},
        {"SM2", Sm2Key(), 1, Sm2Point(Sm2Key())},
        {"RSA-4096 does not fit the 256 bytes callers give", RsaKey(4096), 0, {}},
    };
    // For each key, a certificate is made and passed in as DER. Either the modulus or point comes
    // back, or nothing is written.
    for (const Case& c : cases) {
        X509Ptr cert = MakeCert(c.key, CertSpec{});
        const Bytes der = ToDer(cert.get());
        // The buffer is filled with 0xEE, so a refused call can be shown to leave it untouched.
        std::vector<unsigned char> out(256, 0xEE);  // exactly what callers give
        unsigned int len = 0;
        // A 4096-bit modulus is 512 bytes, twice the room, so the call returns 0.
        EXPECT_EQ(Ossl_GetCertPublicKeyN(der.data(), static_cast<unsigned>(der.size()), out.data(),
                                         &len),
                  c.result)
            << c.what;
        if (c.result == 1) {
            out.resize(len);
            EXPECT_EQ(out, c.value) << c.what;
        } else {
            // A refused call leaves every byte of the buffer as 0xEE.
            EXPECT_EQ(out, Bytes(256, 0xEE)) << c.what;
        }
    }
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x05};
    unsigned char out[256];
    unsigned int len = 0;
    // Bytes that are not a certificate give 0.
    EXPECT_EQ(Ossl_GetCertPublicKeyN(junk.data(), 5, out, &len), 0);
}
