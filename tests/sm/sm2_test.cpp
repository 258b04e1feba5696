// SM2 signatures, Z, encryption and key exchange, checked against OpenSSL 3's own SM2 and the
// standard's example.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "sm/sm2.h"
#include "sm/sm3.h"
#include "sm/sm_openssl.h"
#include "sm2_peer.h"

using namespace smtest;
namespace sm = rnb::sm;

namespace {

// Copies the characters as bytes, without a terminator.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Returns e = SM3(Z || msg), where Z depends on the identity and the key's public point. A failure
// shows up as a failed expectation, not as an early return.
Bytes digest_e(const EC_KEY* key, const Bytes& msg, const std::string& id = kDefaultId) {
    Bytes e(32);
    EXPECT_EQ(sm::SM2_do_sm3(reinterpret_cast<const unsigned char*>(id.data()),
                             static_cast<int>(id.size()), msg.data(), static_cast<int>(msg.size()),
                             e.data(), key),
              32);
    return e;
}

Bytes our_sign(EC_KEY* key, const Bytes& e) {
    // Sized above any DER signature and then shrunk to the reported length; an empty result means
    // signing failed, so callers can assert on it.
    Bytes sig(80);
    unsigned int len = 0;
    if (sm::SM2_sign(0, e.data(), static_cast<int>(e.size()), sig.data(), &len, key) != 1) return {};
    sig.resize(len);
    return sig;
}

int our_verify(EC_KEY* key, const Bytes& e, const Bytes& sig) {
    // Passes on the library's result unchanged: 1 valid, 0 invalid, and -1 as the tests below
    // expect for a missing key part or signature.
    return sm::SM2_verify(0, e.data(), static_cast<int>(e.size()), sig.data(),
                          static_cast<int>(sig.size()), key);
}

Owned<BIGNUM> bn(const char* hex) {
    BIGNUM* b = nullptr;
    // BN_hex2bn allocates into b because b starts null; on a parse failure b stays null.
    BN_hex2bn(&b, hex);
    return Owned<BIGNUM>(b);
}

class Sm2 : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh random key pair for each test, held by OpenSSL and copied into our EC_KEY with
        // the same private and public values.
        peer = openssl_sm2_key();
        ASSERT_TRUE(peer);
        key = our_copy(peer.get());
        ASSERT_TRUE(key);
    }
    Owned<EVP_PKEY> peer;  // OpenSSL's key
    Owned<EC_KEY> key;     // the same key in our hands
};

}  // namespace

// Our signatures verify with OpenSSL's SM2 and OpenSSL's with ours, over messages of several
// lengths and identities: this also shows that Z and e are computed as OpenSSL computes them.
TEST_F(Sm2, SignaturesInteroperateWithOpenSsl) {
    Random rnd(0x5302);
    // Identities of 16, 18 and 32 bytes, so Z is hashed with three different ENTL prefixes.
    const std::string ids[] = {kDefaultId, "ALICE123@YAHOO.COM", std::string(32, 'z')};
    for (const std::string& id : ids) {
        // Includes an empty message and one exactly as long as a digest.
        for (std::size_t len : {0u, 1u, 32u, 1000u}) {
            const Bytes msg = rnd.bytes(len);
            const Bytes e = digest_e(key.get(), msg, id);

            const Bytes ours = our_sign(key.get(), e);
            ASSERT_FALSE(ours.empty());
            // A DER signature is a SEQUENCE of two INTEGERs of at most 33 bytes each (32 plus a
            // sign byte): 2 + 2 × (2 + 33) = 72.
            EXPECT_LE(ours.size(), 72u);
            // OpenSSL computes Z and e itself from msg and id, so a match also shows that digest_e
            // agrees with it.
            EXPECT_EQ(openssl_verify(peer.get(), msg, ours, id), 1) << "id " << id << " len " << len;

            const Bytes theirs = openssl_sign(peer.get(), msg, id);
            ASSERT_FALSE(theirs.empty());
            EXPECT_EQ(our_verify(key.get(), e, theirs), 1) << "id " << id << " len " << len;
        }
    }
    // The same through the raw digest interfaces of both sides.
    const Bytes e = rnd.bytes(32);
    // Both sides sign a bare 32-byte value here, with no Z involved.
    EXPECT_EQ(openssl_verify_digest(peer.get(), e, our_sign(key.get(), e)), 1);
    EXPECT_EQ(our_verify(key.get(), e, openssl_sign_digest(peer.get(), e)), 1);
}

namespace {

// The 256-bit test curve of the standard's examples (GB/T 32918, appendix A).
Owned<EC_GROUP> example_curve() {
    auto p = bn("8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3");
    auto a = bn("787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498");
    auto b = bn("63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A");
    auto gx = bn("421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D");
    auto gy = bn("0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2");
    auto n = bn("8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7");
    // A prime-field curve y² = x³ + ax + b built from the example's p, a and b.
    Owned<EC_GROUP> group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), nullptr));
    Owned<EC_POINT> g(group ? EC_POINT_new(group.get()) : nullptr);
    // The generator is given order n and cofactor 1; any failure returns an empty group, which the
    // callers assert on.
    if (!g || EC_POINT_set_affine_coordinates(group.get(), g.get(), gx.get(), gy.get(), nullptr) != 1 ||
        EC_GROUP_set_generator(group.get(), g.get(), n.get(), BN_value_one()) != 1)
        return Owned<EC_GROUP>();
    return group;
}

}  // namespace

// GB/T 32918.2 example A.1 (its 256-bit test curve): Z, e, and the published signature verifies.
TEST(Sm2Standard, ExampleCurveValues) {
    auto xa = bn("0AE4C7798AA0F119471BEE11825BE46202BB79E2A5844495E97C04FF4DF2548A");
    auto ya = bn("7C0240F88F1CD4E16352A73C17B7F16F07353E53A176D684A9FE0C6BB798E857");
    Owned<EC_GROUP> group = example_curve();
    ASSERT_TRUE(group);
    Owned<EC_POINT> pub(EC_POINT_new(group.get()));
    ASSERT_EQ(EC_POINT_set_affine_coordinates(group.get(), pub.get(), xa.get(), ya.get(), nullptr), 1);
    // A plain EC_KEY with the example group set explicitly, since SM2_KEY_new would carry the
    // standard curve.
    Owned<EC_KEY> key(EC_KEY_new());
    ASSERT_EQ(EC_KEY_set_group(key.get(), group.get()), 1);
    ASSERT_EQ(EC_KEY_set_public_key(key.get(), pub.get()), 1);

    const std::string id = "ALICE123@YAHOO.COM";
    const Bytes msg = bytes_of("message digest");
    Bytes z(32);
    // Z alone, from the identity and the public key.
    ASSERT_EQ(sm::SM2_do_sm3_id(reinterpret_cast<const unsigned char*>(id.data()),
                                static_cast<int>(id.size()), z.data(), key.get()),
              32);
    EXPECT_EQ(to_hex(z), "f4a38489e32b45b6f876e3ac2168ca392362dc8f23459c1d1146fc3dbfb7bc9a");
    const Bytes e = digest_e(key.get(), msg, id);
    EXPECT_EQ(to_hex(e), "b524f552cd82b8b028476e005c377fb19a87e6fc682d48bb5d42e3d9b9effe76");

    Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
    ECDSA_SIG_set0(sig.get(), bn("40F1EC59F793D9F49E09DCEF49130D4194F79FB1EED2CAA55BACDB49C4E755D1").release(),
                   bn("6FC6DAC32C5D5CF10C77DFB20F7C2EB667A457872FB09EC56327A67EC7DEEBE7").release());
    // The published (r, s) must verify against e computed by our code.
    EXPECT_EQ(sm::sm2_do_verify(e.data(), 32, sig.get(), key.get()), 1);
    Bytes other = e;
    // A single flipped bit must give 0 (invalid), not -1 (error).
    other[31] ^= 1;
    EXPECT_EQ(sm::sm2_do_verify(other.data(), 32, sig.get(), key.get()), 0);
}

// GB/T 32918.3 example A.2 (the 256-bit test curve of the standard's examples): both parties'
// keys, random points, Z values, the shared key of 128 bits and the check values.
TEST(Sm2Standard, KeyExchangeExample) {
    Owned<EC_GROUP> group = example_curve();
    ASSERT_TRUE(group);

    // These helpers use EXPECT, because ASSERT cannot be used in a lambda that returns a value.
    auto point = [&](const char* x, const char* y) {
        Owned<EC_POINT> pt(EC_POINT_new(group.get()));
        EXPECT_EQ(EC_POINT_set_affine_coordinates(group.get(), pt.get(), bn(x).get(), bn(y).get(),
                                                  nullptr),
                  1);
        return pt;
    };
    // [k]G must be the published point: the example's numbers are checked against each other.
    auto times_g = [&](const BIGNUM* k, const EC_POINT* expected) {
        Owned<EC_POINT> pt(EC_POINT_new(group.get()));
        EXPECT_EQ(EC_POINT_mul(group.get(), pt.get(), k, nullptr, nullptr, nullptr), 1);
        return EC_POINT_cmp(group.get(), pt.get(), expected, nullptr) == 0;
    };
    // Both halves of the key go on the example curve, which the key exchange needs.
    auto key_of = [&](const BIGNUM* d, const EC_POINT* pub) {
        Owned<EC_KEY> key(EC_KEY_new());
        EXPECT_EQ(EC_KEY_set_group(key.get(), group.get()), 1);
        EXPECT_EQ(EC_KEY_set_private_key(key.get(), d), 1);
        EXPECT_EQ(EC_KEY_set_public_key(key.get(), pub), 1);
        return key;
    };
    auto dA = bn("6FCBA2EF9AE0AB902BC3BDE3FF915D44BA4CC78F88E2F8E7F8996D3B8CCEEDEE");
    auto PA = point("3099093BF3C137D8FCBBCDF4A2AE50F3B0F216C3122D79425FE03A45DBFE1655",
                    "3DFE32ED51C4EE9343EDA47D2482EEDF9AEF0ED3CFC3B6573AC0FC2CA4FB59C4");
    auto dB = bn("5E35D7D3F3C54DBAC72E61819E730B019A84208CA3A35E4C2E353DFCCB2A3B53");
    auto PB = point("245493D446C38D8CC0F118374690E7DF633A8A4BFB3329B5ECE604B2B4F37F43",
                    "53C0FF69C483338DDB9AAA6722F5B12049A22DDC18F2F50B8AB582F85A021E0F");
    auto rA = bn("83A2C9C8B96E5AF70BD480B472409A9A327257F1EBB73F5B073354B248668563");
    auto RA = point("6CB5633816F4DD560B1DEC458310CBCC6856C09505324A6D23150C408F162BF0",
                    "0D6BCFF201CA7B6DD9CF94584F0E23F4A69E241299C762C3FA734758138B1F1A");
    auto rB = bn("33FE21940342161C55619C4A0C060293D543C80AF19748CE176D83477DE71C80");
    auto RB = point("1799B2A2C778295300D9A2325C686129B8F2B5337B3DCF4514E8BBC19D900EE5",
                    "54CDA29C8125757E09A4363FAD026CC767BA751386306CEFC536E43FABFF5CCF");
    // Confirms that each published private scalar or random value produces its published point
    // before any of them is used.
    EXPECT_TRUE(times_g(dA.get(), PA.get()));
    EXPECT_TRUE(times_g(dB.get(), PB.get()));
    EXPECT_TRUE(times_g(rA.get(), RA.get()));
    EXPECT_TRUE(times_g(rB.get(), RB.get()));
    Owned<EC_KEY> A = key_of(dA.get(), PA.get()), B = key_of(dB.get(), PB.get());

    const std::string idA = "ALICE123@YAHOO.COM", idB = "BILL456@YAHOO.COM";
    Bytes ZA(32), ZB(32);
    ASSERT_EQ(sm::SM2_do_sm3_id(reinterpret_cast<const unsigned char*>(idA.data()),
                                static_cast<int>(idA.size()), ZA.data(), A.get()),
              32);
    ASSERT_EQ(sm::SM2_do_sm3_id(reinterpret_cast<const unsigned char*>(idB.data()),
                                static_cast<int>(idB.size()), ZB.data(), B.get()),
              32);
    EXPECT_EQ(to_hex(ZA), "e4d1d0c3ca4c7f11bc8ff8cb3f4c02a78f108fa098e51a668487240f75e20f31");
    EXPECT_EQ(to_hex(ZB), "6b4b6d0e276691bd4a11bf72f4fb501ae309fdacb72fa6cc336e6656119abd67");

    Bytes KB(16), SB(32), S2(32), KA(16), S1(32), SA(32);
    // B takes A's public and random points and returns its key, the check value SB it sends, and
    // S2 to compare with A's SA; A returns its key, S1 to compare with SB, and SA.
    ASSERT_EQ(sm::SM2_keyex_agree_b(B.get(), rB.get(), RB.get(), PA.get(), RA.get(), ZA.data(),
                                    ZB.data(), KB.data(), SB.data(), S2.data()),
              1);
    ASSERT_EQ(sm::SM2_keyex_agree_a(A.get(), rA.get(), RA.get(), PB.get(), RB.get(), ZA.data(),
                                    ZB.data(), KA.data(), S1.data(), SA.data()),
              1);
    // 16 bytes, the 128-bit shared key.
    EXPECT_EQ(to_hex(KB), "55b0ac62a6b927ba23703832c853ded4");
    EXPECT_EQ(KA, KB);
    EXPECT_EQ(to_hex(SB), "284c8f198f141b502e81250f1581c7e9eeb4ca6990f9e02df388b45471f5bc5c");
    // Each side's check value must equal the one the other side produced.
    EXPECT_EQ(S1, SB);
    EXPECT_EQ(to_hex(SA), "23444daf8ed7534366cb901c84b3bdbb63504f4065c1116c91a4c00697e6cf7a");
    EXPECT_EQ(S2, SA);
}

// Every way a signature can be wrong gives its specified result.
TEST_F(Sm2, VerificationRejectsBadSignatures) {
    const Bytes e = Random(5).bytes(32);
    Owned<ECDSA_SIG> good(sm::sm2_do_sign(e.data(), 32, nullptr, nullptr, key.get()));
    ASSERT_TRUE(good);
    const BIGNUM* n = EC_GROUP_get0_order(EC_KEY_get0_group(key.get()));
    // BN_dup is needed because ECDSA_SIG_set0 takes ownership of what it is given.
    auto with = [&](const BIGNUM* r, const BIGNUM* s) {
        Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
        ECDSA_SIG_set0(sig.get(), BN_dup(r), BN_dup(s));
        return sig;
    };
    const BIGNUM* r = ECDSA_SIG_get0_r(good.get());
    const BIGNUM* s = ECDSA_SIG_get0_s(good.get());
    Owned<BIGNUM> zero(BN_new());
    BN_zero(zero.get());
    Owned<BIGNUM> r_plus_n(BN_new());
    // r + n is congruent to r mod n but lies outside [1, n-1], so only a range check rejects it;
    // reducing first would accept it.
    BN_add(r_plus_n.get(), r, n);

    struct Case {
        const char* what;
        Owned<ECDSA_SIG> sig;
        int expected;
    } cases[] = {
        {"valid", with(r, s), 1},
        {"r = 0", with(zero.get(), s), 0},
        {"s = 0", with(r, zero.get()), 0},
        {"r = n", with(n, s), 0},
        {"s = n", with(r, n), 0},
        {"r + n", with(r_plus_n.get(), s), 0},
        {"r and s swapped", with(s, r), 0},
    };
    for (Case& c : cases) EXPECT_EQ(sm::sm2_do_verify(e.data(), 32, c.sig.get(), key.get()), c.expected) << c.what;

    Bytes tampered = e;
    tampered[0] ^= 0x80;
    EXPECT_EQ(sm::sm2_do_verify(tampered.data(), 32, good.get(), key.get()), 0) << "tampered digest";
    Owned<EVP_PKEY> other_peer = openssl_sm2_key();
    Owned<EC_KEY> other = our_copy(other_peer.get());
    // The public key of another, unrelated key pair.
    EXPECT_EQ(sm::sm2_do_verify(e.data(), 32, good.get(), other.get()), 0) << "wrong key";

    // 33-byte digest: longer than the order.
    const Bytes e33 = Random(6).bytes(33);
    // A 33-byte e is longer than the 32-byte order: signing refuses with null and verification
    // gives 0.
    EXPECT_EQ(sm::sm2_do_sign(e33.data(), 33, nullptr, nullptr, key.get()), nullptr);
    EXPECT_EQ(sm::sm2_do_verify(e33.data(), 33, good.get(), key.get()), 0);

    // DER problems: unparsable, trailing byte, and a non-minimal encoding of the same (r, s).
    const Bytes der = our_sign(key.get(), e);
    ASSERT_EQ(our_verify(key.get(), e, der), 1);
    // The SEQUENCE claims 3 bytes of content but holds only an INTEGER header.
    EXPECT_EQ(our_verify(key.get(), e, Bytes{0x30, 0x03, 0x02, 0x01}), 0);
    Bytes trailing = der;
    trailing.push_back(0);
    EXPECT_EQ(our_verify(key.get(), e, trailing), 0);
    // 0x81 puts the same length in long form; der[1] is below 128 since the DER is at most 72
    // bytes, so this is valid BER but not minimal DER.
    Bytes long_form = {0x30, 0x81, static_cast<unsigned char>(der[1])};
    long_form.insert(long_form.end(), der.begin() + 2, der.end());
    EXPECT_EQ(our_verify(key.get(), e, long_form), 0);

    // Missing key parts.
    Owned<EC_KEY> public_only = our_copy(peer.get(), false);
    // Without a private key no signature can be made.
    EXPECT_EQ(sm::sm2_do_sign(e.data(), 32, nullptr, nullptr, public_only.get()), nullptr);
    Owned<EC_KEY> empty(sm::SM2_KEY_new());
    // An empty key and a null signature give -1, an error, which is kept apart from 0, an invalid
    // signature.
    EXPECT_EQ(sm::sm2_do_verify(e.data(), 32, good.get(), empty.get()), -1);
    EXPECT_EQ(sm::sm2_do_verify(e.data(), 32, nullptr, key.get()), -1);
}

TEST_F(Sm2, RepeatedSignaturesDifferAndRawFormRoundTrips) {
    const Bytes e = Random(8).bytes(32);
    // Signing draws a fresh random k each time, so two signatures of the same e differ, and both
    // still verify.
    const Bytes first = our_sign(key.get(), e), second = our_sign(key.get(), e);
    EXPECT_NE(first, second);
    EXPECT_EQ(our_verify(key.get(), e, first), 1);
    EXPECT_EQ(our_verify(key.get(), e, second), 1);

    Bytes rs(64);
    // The raw form is always 64 bytes.
    ASSERT_EQ(sm::SM2_sign_rs(e.data(), 32, rs.data(), key.get()), 64);
    EXPECT_EQ(sm::SM2_verify_rs(e.data(), 32, rs.data(), 64, key.get()), 1);
    // A null output only reports the length.
    EXPECT_EQ(sm::SM2_sign_rs(e.data(), 32, nullptr, key.get()), 64);
    // Any length other than 64, or a null input, gives 0.
    EXPECT_EQ(sm::SM2_verify_rs(e.data(), 32, rs.data(), 63, key.get()), 0);
    EXPECT_EQ(sm::SM2_verify_rs(e.data(), 32, nullptr, 64, key.get()), 0);
    // A bit flipped in the second half must break verification.
    rs[40] ^= 1;
    EXPECT_EQ(sm::SM2_verify_rs(e.data(), 32, rs.data(), 64, key.get()), 0);
}

// Z over ENTL || ID || curve || key: the identity's bit length leads, an empty identity hashes
// 194 bytes; bad identities and keys without a public part give 0.
TEST_F(Sm2, ZValueInputsAndRefusals) {
    // Rebuilds Z's input by hand: a 2-byte big-endian bit length of the identity, the identity,
    // then a, b, Gx, Gy, Px and Py at 32 bytes each, so an empty identity gives 2 + 6 × 32 = 194
    // bytes.
    auto manual_z = [&](const Bytes& id) {
        const EC_GROUP* g = EC_KEY_get0_group(key.get());
        Owned<BIGNUM> a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
        Bytes in;
        in.reserve(2 + id.size() + 6 * 32);
        in.push_back(static_cast<unsigned char>((id.size() * 8) >> 8));
        // Low byte of the bit length: a 16-byte identity is 128 bits, giving 00 80, as checked
        // below.
        in.push_back(static_cast<unsigned char>(id.size() * 8));
        for (unsigned char c : id) in.push_back(c);
        EC_GROUP_get_curve(g, nullptr, a.get(), b.get(), nullptr);
        auto put = [&](const BIGNUM* v) {
            unsigned char f[32];
            // Left-pads with zeros to exactly 32 bytes, so a value with leading zero bytes keeps
            // its width.
            BN_bn2binpad(v, f, 32);
            in.insert(in.end(), f, f + 32);
        };
        put(a.get());
        put(b.get());
        for (const EC_POINT* pt : {EC_GROUP_get0_generator(g), EC_KEY_get0_public_key(key.get())}) {
            EC_POINT_get_affine_coordinates(g, pt, x.get(), y.get(), nullptr);
            put(x.get());
            put(y.get());
        }
        return in;
    };
    const Bytes empty_input = manual_z({});
    EXPECT_EQ(empty_input.size(), 194u);
    EXPECT_EQ(to_hex(Bytes(empty_input.begin(), empty_input.begin() + 2)), "0000");
    const Bytes default_input = manual_z(bytes_of(kDefaultId));
    EXPECT_EQ(to_hex(Bytes(default_input.begin(), default_input.begin() + 2)), "0080");

    Bytes z(32), expected(32);
    // An empty identity is accepted, and Z must equal SM3 over the 194-byte input built by hand.
    ASSERT_EQ(sm::SM2_do_sm3_id(reinterpret_cast<const unsigned char*>(""), 0, z.data(), key.get()), 32);
    sm::SM3(empty_input.data(), static_cast<int>(empty_input.size()), expected.data());
    EXPECT_EQ(z, expected);

    const Bytes long_id(sm::SM2_MAX_ID_LEN + 1, 'x');
    EXPECT_EQ(sm::SM2_do_sm3_id(long_id.data(), static_cast<int>(long_id.size()), z.data(), key.get()), 0)
        << "an identity whose bit length does not fit ENTL";
    // A negative length is refused as well.
    EXPECT_EQ(sm::SM2_do_sm3_id(long_id.data(), -1, z.data(), key.get()), 0);
    Owned<EC_KEY> no_public(sm::SM2_KEY_new());
    // A key without a public point makes both the Z and the e functions give 0.
    EXPECT_EQ(sm::SM2_do_sm3_id(sm::SM2_DEFAULT_ID, 16, z.data(), no_public.get()), 0);
    EXPECT_EQ(sm::SM2_do_sm3(sm::SM2_DEFAULT_ID, 16, z.data(), 1, z.data(), no_public.get()), 0);
}

// Bytes written by _X_BN_bn2bin: padded to the next multiple of m, a zero value taking m bytes.
TEST(Sm2Helpers, PaddedBigEndian) {
    // 64 hex digits, so 32 bytes of 0xFF.
    const std::string full(64, 'F');
    struct Case {
        const char* hex;
        int m, written;
    } cases[] = {{"01", 32, 32}, {"0", 32, 32}, {"FF", 1, 1}, {full.c_str(), 32, 32}};
    for (const Case& c : cases) {
        auto v = bn(c.hex);
        unsigned char out[64];
        EXPECT_EQ(sm::_X_BN_bn2bin(v.get(), out, c.m), c.written) << c.hex;
    }
    // 2^256 is 0x01 followed by 32 zero bytes; padded to 64 it has 31 leading zeros, so byte 31
    // holds the 1.
    auto v = bn(("1" + std::string(64, '0')).c_str());  // 33 bytes
    unsigned char out[64];
    EXPECT_EQ(sm::_X_BN_bn2bin(v.get(), out, 32), 64);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[31], 1);
}

// Our DER ciphertexts decrypt with OpenSSL's SM2 and OpenSSL's with ours; the raw form
// round-trips; a changed C1, C2 or C3 is refused.
TEST_F(Sm2, EncryptionInteroperatesWithOpenSsl) {
    Random rnd(0xC1);
    // Lengths below, at and just past multiples of 32 bytes, the size of each SM3 block of
    // key-derivation output.
    for (std::size_t len : {1u, 31u, 32u, 33u, 64u, 100u, 1000u}) {
        const Bytes msg = rnd.bytes(len);
        // The first call, with a null output, sizes the buffer; the second writes the ciphertext,
        // and the buffer is trimmed to the length it returns.
        Bytes der(static_cast<std::size_t>(sm::SM2_encrypt(static_cast<int>(len), msg.data(), nullptr, key.get())));
        const int der_len = sm::SM2_encrypt(static_cast<int>(len), msg.data(), der.data(), key.get());
        ASSERT_GT(der_len, 0);
        der.resize(static_cast<std::size_t>(der_len));
        EXPECT_EQ(openssl_crypt(peer.get(), false, der), msg) << "length " << len;

        const Bytes theirs = openssl_crypt(peer.get(), true, msg);
        ASSERT_FALSE(theirs.empty());
        // The plaintext is shorter than the ciphertext, so this buffer is large enough.
        Bytes plain(theirs.size());
        ASSERT_EQ(sm::SM2_decrypt(static_cast<int>(theirs.size()), theirs.data(), plain.data(), key.get()),
                  static_cast<int>(len));
        plain.resize(len);
        EXPECT_EQ(plain, msg);

        const int raw_len = sm::SM2_encrypt_xydh(static_cast<int>(len), msg.data(), nullptr, key.get());
        // len + 97: a 65-byte uncompressed C1 (its 0x04 prefix is checked next), C2 as long as the
        // message, and a 32-byte C3. Offsets 40, 65 and the last byte below fall in C1, C2 and C3.
        ASSERT_EQ(raw_len, static_cast<int>(len) + 97);
        Bytes raw(static_cast<std::size_t>(raw_len));
        ASSERT_EQ(sm::SM2_encrypt_xydh(static_cast<int>(len), msg.data(), raw.data(), key.get()), raw_len);
        EXPECT_EQ(raw[0], 0x04);
        Bytes back(raw.size());
        ASSERT_EQ(sm::SM2_decrypt_xydh(raw_len, raw.data(), back.data(), key.get()), static_cast<int>(len));
        back.resize(len);
        EXPECT_EQ(back, msg);

        for (std::size_t at : {std::size_t{40}, std::size_t{65}, raw.size() - 1}) {  // C1, C2, C3
            Bytes bad = raw;
            bad[at] ^= 0x01;
            // Pre-filled with 0xEE so that any write to the output on refusal shows.
            Bytes out(raw.size(), 0xEE);
            EXPECT_EQ(sm::SM2_decrypt_xydh(raw_len, bad.data(), out.data(), key.get()), 0) << "byte " << at;
            EXPECT_EQ(out, Bytes(raw.size(), 0xEE)) << "nothing written for a refused ciphertext";
        }
    }
}

TEST_F(Sm2, EncryptionRefusesBadInput) {
    const Bytes msg = {1, 2, 3};
    Bytes out(512);
    // An empty message is refused in both forms, and encryption without a key gives null.
    EXPECT_EQ(sm::SM2_encrypt(0, msg.data(), out.data(), key.get()), 0) << "empty message";
    EXPECT_EQ(sm::SM2_encrypt_xydh(0, msg.data(), out.data(), key.get()), 0);
    EXPECT_EQ(sm::sm2_do_encrypt(3, msg.data(), nullptr), nullptr);
    // A SEQUENCE whose single content byte is no ciphertext.
    EXPECT_EQ(sm::SM2_decrypt(3, Bytes{0x30, 0x01, 0x00}.data(), out.data(), key.get()), 0);
    // 97 bytes hold only C1 and C3, leaving nothing for C2.
    EXPECT_EQ(sm::SM2_decrypt_xydh(97, out.data(), out.data(), key.get()), 0) << "no C2";

    const int raw_len = sm::SM2_encrypt_xydh(3, msg.data(), out.data(), key.get());
    // 3 + 97.
    ASSERT_EQ(raw_len, 100);
    Owned<EVP_PKEY> other_peer = openssl_sm2_key();
    Owned<EC_KEY> other = our_copy(other_peer.get());
    Bytes plain(100);
    EXPECT_EQ(sm::SM2_decrypt_xydh(raw_len, out.data(), plain.data(), other.get()), 0) << "wrong key";
    Owned<EC_KEY> public_only = our_copy(peer.get(), false);
    EXPECT_EQ(sm::SM2_decrypt_xydh(raw_len, out.data(), plain.data(), public_only.get()), 0);

    // A C1 that is not on the curve.
    Bytes off_curve(out.begin(), out.begin() + raw_len);
    // Byte 64 is the last byte of the 65-byte C1, part of its y coordinate.
    off_curve[64] ^= 0x01;
    EXPECT_EQ(sm::SM2_decrypt_xydh(raw_len, off_curve.data(), plain.data(), key.get()), 0);
}

// Two parties derive the same 16-byte key and matching check values; anything tampered with
// breaks the match, and handles refer only to live contexts.
TEST(Sm2KeyExchange, PartiesAgreeAndTamperingShows) {
    Owned<EVP_PKEY> peer_a = openssl_sm2_key(), peer_b = openssl_sm2_key();
    Owned<EC_KEY> a = our_copy(peer_a.get()), b = our_copy(peer_b.get());
    // Uncompressed public keys of 65 bytes, in the form the exchange calls take for the peer's
    // key.
    unsigned char pa[65], pb[65];
    ASSERT_EQ(EC_POINT_point2oct(EC_KEY_get0_group(a.get()), EC_KEY_get0_public_key(a.get()),
                                 POINT_CONVERSION_UNCOMPRESSED, pa, 65, nullptr), 65u);
    ASSERT_EQ(EC_POINT_point2oct(EC_KEY_get0_group(b.get()), EC_KEY_get0_public_key(b.get()),
                                 POINT_CONVERSION_UNCOMPRESSED, pb, 65, nullptr), 65u);
    const Bytes id_a = bytes_of("ALICE123@YAHOO.COM"), id_b = bytes_of("BILL456@YAHOO.COM");

    struct Run {
        int ok_b = 0, ok_a = 0;
        unsigned char key_a[16], key_b[16], S1[32], SB[32], SA[32], S2[32];
    };
    // One full exchange: A creates a handle and RA, B answers with RB, its key and check values,
    // and A finishes through the handle with what it was sent.
    auto run = [&](bool tamper_RB, bool tamper_id) {
        Run out;
        unsigned char RA[65], RB[65];
        int RA_len = 65, RB_len = 65, kb = 16, ka = 16, sb = 0, s2 = 0, s1 = 0, sa = 0;
        sm::SM2_AGREEMENT_HANDLE h = 0;
        // The handle keeps A's ephemeral state between its two calls and is closed at the end of
        // every run.
        EXPECT_EQ(sm::SM2_GenerateAgreementData(a.get(), id_a.data(), static_cast<int>(id_a.size()),
                                                RA, &RA_len, &h), 1);
        EXPECT_EQ(RA_len, 65);
        out.ok_b = sm::SM2_GenerateAgreementDataAndKey(
            b.get(), pa, 65, RA, RA_len, id_a.data(), static_cast<int>(id_a.size()), id_b.data(),
            static_cast<int>(id_b.size()), RB, &RB_len, out.key_b, &kb, out.SB, &sb, out.S2, &s2);
        EXPECT_EQ(sb, 32);
        EXPECT_EQ(s2, 32);
        unsigned char RB_sent[65];
        std::memcpy(RB_sent, RB, 65);
        // pb is a valid point, so A's call still succeeds and the wrong R shows up only as a
        // different key.
        if (tamper_RB) {  // another valid point: B's public key
            std::memcpy(RB_sent, pb, 65);
        }
        // A wrong identity changes the ZB that A computes.
        const Bytes peer_id = tamper_id ? bytes_of("MALLORY") : id_b;
        out.ok_a = sm::SM2_GenerateSymKey(h, pb, 65, RB_sent, RB_len, peer_id.data(),
                                          static_cast<int>(peer_id.size()), out.key_a, &ka, out.S1,
                                          &s1, out.SA, &sa);
        EXPECT_EQ(sm::SM2_CloseAgreementHandle(h), 1);
        // A second close of the same handle gives 0.
        EXPECT_EQ(sm::SM2_CloseAgreementHandle(h), 0) << "closed handles refer to nothing";
        return out;
    };

    const Run good = run(false, false);
    ASSERT_EQ(good.ok_a, 1);
    ASSERT_EQ(good.ok_b, 1);
    EXPECT_EQ(std::memcmp(good.key_a, good.key_b, 16), 0);
    EXPECT_EQ(std::memcmp(good.S1, good.SB, 32), 0) << "S1 confirms SB";
    EXPECT_EQ(std::memcmp(good.SA, good.S2, 32), 0) << "S2 confirms SA";
    // One side's two check values must differ from each other.
    EXPECT_NE(std::memcmp(good.S1, good.SA, 32), 0);

    for (auto [tamper_RB, tamper_id] : {std::pair{true, false}, std::pair{false, true}}) {
        const Run bad = run(tamper_RB, tamper_id);
        // A's call succeeds even when tampered with; the damage is visible only by comparing keys
        // and check values.
        ASSERT_EQ(bad.ok_a, 1);
        EXPECT_NE(std::memcmp(bad.key_a, bad.key_b, 16), 0);
        EXPECT_NE(std::memcmp(bad.S1, bad.SB, 32), 0) << "S1 check fails";
        EXPECT_NE(std::memcmp(bad.SA, bad.S2, 32), 0) << "S2 check fails";
    }
}

TEST(Sm2KeyExchange, RefusesBadArgumentsAndForgedHandles) {
    Owned<EVP_PKEY> peer = openssl_sm2_key();
    Owned<EC_KEY> a = our_copy(peer.get());
    // A 33-byte identity is refused here, and "A" is a one-byte identity that is accepted.
    const Bytes id = bytes_of("A"), long_id(33, 'x');
    unsigned char R[65], key[16], S[32];
    int R_len = 65, key_len = 16, S_len = 0;
    sm::SM2_AGREEMENT_HANDLE h = 0;
    EXPECT_EQ(sm::SM2_GenerateAgreementData(a.get(), long_id.data(), 33, R, &R_len, &h), 0);
    EXPECT_EQ(sm::SM2_GenerateAgreementData(nullptr, id.data(), 1, R, &R_len, &h), 0);
    // An R buffer of 64 bytes cannot hold the 65-byte point.
    int small = 64;
    EXPECT_EQ(sm::SM2_GenerateAgreementData(a.get(), id.data(), 1, R, &small, &h), 0);
    Owned<EC_KEY> public_only = our_copy(peer.get(), false);
    // A key without its private part cannot start an exchange.
    EXPECT_EQ(sm::SM2_GenerateAgreementData(public_only.get(), id.data(), 1, R, &R_len, &h), 0);

    ASSERT_EQ(sm::SM2_GenerateAgreementData(a.get(), id.data(), 1, R, &R_len, &h), 1);
    unsigned char pub[65];
    EC_POINT_point2oct(EC_KEY_get0_group(a.get()), EC_KEY_get0_public_key(a.get()),
                       POINT_CONVERSION_UNCOMPRESSED, pub, 65, nullptr);
    // A neighbour, an XOR pattern, the complement and zero: each must be refused.
    for (sm::SM2_AGREEMENT_HANDLE forged : {h + 1, h ^ 0x5A5A5A5Au, ~h, sm::SM2_AGREEMENT_HANDLE{0}})
        EXPECT_EQ(sm::SM2_GenerateSymKey(forged, pub, 65, R, 65, id.data(), 1, key, &key_len, S,
                                         &S_len, nullptr, nullptr), 0);
    // A point that is not on the curve, and an encoding that is not a point.
    unsigned char off[65];
    std::memcpy(off, R, 65);
    // Changes the last byte of R, part of its y coordinate.
    off[64] ^= 1;
    EXPECT_EQ(sm::SM2_GenerateSymKey(h, pub, 65, off, 65, id.data(), 1, key, &key_len, S, &S_len,
                                     nullptr, nullptr), 0);
    // 10 bytes is not an encoding of a point.
    EXPECT_EQ(sm::SM2_GenerateSymKey(h, pub, 10, R, 65, id.data(), 1, key, &key_len, S, &S_len,
                                     nullptr, nullptr), 0);
    // A 15-byte key buffer is below the 16 bytes required.
    int tiny = 15;
    EXPECT_EQ(sm::SM2_GenerateSymKey(h, pub, 65, R, 65, id.data(), 1, key, &tiny, S, &S_len,
                                     nullptr, nullptr), 0);
    // The handle is still usable after the refused calls above.
    EXPECT_EQ(sm::SM2_GenerateSymKey(h, pub, 65, R, 65, id.data(), 1, key, &key_len, S, &S_len,
                                     nullptr, nullptr), 1) << "the context survives refused calls";
    // The output length is set to 32.
    EXPECT_EQ(S_len, 32);
    EXPECT_EQ(sm::SM2_CloseAgreementHandle(h), 1);
}
