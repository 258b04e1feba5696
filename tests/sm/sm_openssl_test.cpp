// SM2 curve, keys, method and the X.509 hooks, checked with OpenSSL 3 itself: its SM2 curve,
// its SM2 signatures, and its own verification of the requests and certificates we sign.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "sm/sm2.h"
#include "sm/sm3.h"
#include "sm/sm_openssl.h"
#include "sm2_peer.h"

using namespace smtest;
namespace sm = rnb::sm;

namespace {

// The seed sits after SEQ(3) version(3) fieldID(46) curve header(2) a(34) b(34) BIT STRING(3).
constexpr std::size_t kSeedOffset = 3 + 3 + 46 + 2 + 34 + 34 + 3;

EVP_PKEY* rsa_ca() {
    static EVP_PKEY* const key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    return key;
}

// The public point, uncompressed.
Bytes point_of(EVP_PKEY* pkey) {
    Owned<EC_KEY> key(EVP_PKEY_get1_EC_KEY(pkey));
    Bytes pub(65);
    const size_t len = EC_POINT_point2oct(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()),
                                          POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), nullptr);
    pub.resize(len);
    return pub;
}

// A certificate whose public key is set by `set_key`, signed by the RSA test CA and passed
// through DER as a received certificate would be.
template <typename SetKey>
Owned<X509> make_cert(SetKey set_key) {
    Owned<X509> cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("SM2 holder"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    set_key(cert.get());
    if (X509_sign(cert.get(), rsa_ca(), EVP_sha256()) <= 0) return nullptr;
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    const unsigned char* p = der;
    Owned<X509> back(d2i_X509(nullptr, &p, len));
    OPENSSL_free(der);
    return back;
}

// Explicit parameters (given bytes) and the point, built with OpenSSL's primitives.
Owned<X509> cert_with_parameters(const unsigned char* params, std::size_t params_len, Bytes point) {
    return make_cert([&](X509* cert) {
        ASN1_STRING* seq = ASN1_STRING_new();
        ASN1_STRING_set(seq, params, static_cast<int>(params_len));
        unsigned char* pt = static_cast<unsigned char*>(OPENSSL_memdup(point.data(), point.size()));
        X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), OBJ_nid2obj(NID_X9_62_id_ecPublicKey),
                               V_ASN1_SEQUENCE, seq, pt, static_cast<int>(point.size()));
    });
}

const EC_KEY_METHOD* method_of(EVP_PKEY* pkey) {
    Owned<EC_KEY> key(EVP_PKEY_get1_EC_KEY(pkey));
    return key ? EC_KEY_get_method(key.get()) : nullptr;
}

// 1 when OpenSSL's SM2 signature of e verifies through the key's ECDSA entry point.
int ecdsa_verifies_sm2(EVP_PKEY* key, EVP_PKEY* signer) {
    const Bytes e = Random(42).bytes(32);
    const Bytes sig = openssl_sign_digest(signer, e);
    Owned<EC_KEY> ec(EVP_PKEY_get1_EC_KEY(key));
    return ECDSA_verify(0, e.data(), 32, sig.data(), static_cast<int>(sig.size()), ec.get());
}

Bytes spki_der(const X509_PUBKEY* pub) {
    unsigned char* der = nullptr;
    const int len = i2d_X509_PUBKEY(pub, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// The parameter of a public key's algorithm: its type and, for a SEQUENCE, its bytes.
std::pair<int, Bytes> parameter_of(const X509_PUBKEY* pub) {
    X509_ALGOR* alg = nullptr;
    X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &alg, pub);
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, alg);
    Bytes bytes;
    if (type == V_ASN1_SEQUENCE) {
        const auto* s = static_cast<const ASN1_STRING*>(value);
        bytes.assign(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
    }
    return {type, bytes};
}

// Our EVP_PKEY holding OpenSSL's key pair as an SM2 key (template parameters).
Owned<EVP_PKEY> our_pkey(EVP_PKEY* peer) {
    Owned<EVP_PKEY> pkey(EVP_PKEY_new());
    Owned<EC_KEY> key = our_copy(peer);
    if (EVP_PKEY_assign_EC_KEY(pkey.get(), key.get()) != 1) return nullptr;
    key.release();
    return pkey;
}

Owned<ASN1_OCTET_STRING> default_id() {
    Owned<ASN1_OCTET_STRING> id(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(id.get(), reinterpret_cast<const unsigned char*>(kDefaultId.data()), 16);
    return id;
}

template <typename T, typename D>
Owned<T> der_round_trip(T* obj, int (*i2d)(const T*, unsigned char**), D d2i) {
    unsigned char* der = nullptr;
    const int len = i2d(obj, &der);
    const unsigned char* p = der;
    Owned<T> back(d2i(nullptr, &p, len));
    OPENSSL_free(der);
    return back;
}

}  // namespace

TEST(Sm2Curve, TemplateIsOpenSslsSm2Curve) {
    const unsigned char* p = sm::SM2_CURVE_TEMPLATE;
    Owned<EC_GROUP> decoded(d2i_ECPKParameters(nullptr, &p, sm::SM2_CURVE_TEMPLATE_LEN));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(p, sm::SM2_CURVE_TEMPLATE + 250) << "exactly 250 bytes";
    Owned<EC_GROUP> builtin(EC_GROUP_new_by_curve_name(NID_sm2));
    EXPECT_EQ(EC_GROUP_cmp(decoded.get(), builtin.get(), nullptr), 0);
    EXPECT_EQ(to_hex(sm::SM2_CURVE_TEMPLATE + kSeedOffset, 20), "3045ae6fc8422f64ed579528d38120eae12196d5");

    EXPECT_EQ(sm::SM2_get_curve_name_const(), NID_sm2);
    EXPECT_EQ(sm::SM2_get_curve_name_const(), sm::SM2_get_curve_name_const());
    char oid[64];
    OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(sm::SM2_get_curve_name_const()), 1);
    EXPECT_STREQ(oid, "1.2.156.10197.1.301");
}

TEST(Sm2Curve, NewKeyIsAnEmptySm2Key) {
    Owned<EC_KEY> key(sm::SM2_KEY_new());
    ASSERT_TRUE(key);
    EXPECT_EQ(EC_KEY_get0_private_key(key.get()), nullptr);
    EXPECT_EQ(EC_KEY_get0_public_key(key.get()), nullptr);
    EXPECT_EQ(sm::SM2_check_curve_name(key.get()), 1);
    EXPECT_EQ(EC_KEY_get_method(key.get()), sm::SM2_OpenSSL());

    Owned<EC_KEY> p256(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    EXPECT_EQ(sm::SM2_check_curve_name(p256.get()), 0);
    EXPECT_EQ(sm::SM2_check_curve_name(nullptr), 0);
    Owned<EC_KEY> no_group(EC_KEY_new());
    EXPECT_EQ(sm::SM2_check_curve_name(no_group.get()), 0);
}

// OpenSSL's ECDSA entry points on a key with the SM2 method produce and accept SM2 signatures
// that OpenSSL's own SM2 agrees with.
TEST(Sm2Method, EcdsaEntryPointsRunSm2) {
    Owned<EVP_PKEY> peer = openssl_sm2_key();
    Owned<EC_KEY> key = our_copy(peer.get());
    const Bytes e = Random(9).bytes(32);

    Bytes der(ECDSA_size(key.get()));
    unsigned int len = 0;
    ASSERT_EQ(ECDSA_sign(0, e.data(), 32, der.data(), &len, key.get()), 1);
    der.resize(len);
    EXPECT_EQ(openssl_verify_digest(peer.get(), e, der), 1);

    Owned<ECDSA_SIG> sig(ECDSA_do_sign(e.data(), 32, key.get()));
    ASSERT_TRUE(sig);
    unsigned char* raw = nullptr;
    const int raw_len = i2d_ECDSA_SIG(sig.get(), &raw);
    EXPECT_EQ(openssl_verify_digest(peer.get(), e, Bytes(raw, raw + raw_len)), 1);
    OPENSSL_free(raw);

    const Bytes theirs = openssl_sign_digest(peer.get(), e);
    EXPECT_EQ(ECDSA_verify(0, e.data(), 32, theirs.data(), static_cast<int>(theirs.size()), key.get()), 1);
    Bytes other = e;
    other[3] ^= 4;
    EXPECT_EQ(ECDSA_verify(0, other.data(), 32, theirs.data(), static_cast<int>(theirs.size()), key.get()), 0);
}

// Certificates: the named SM2 curve and the exact template give SM2 keys; any other parameters
// give plain EC keys; other key types pass through; bad points give nothing.
TEST(Sm2Certificates, PublicKeysByParameters) {
    Owned<EVP_PKEY> peer = openssl_sm2_key();
    const Bytes point = point_of(peer.get());

    Owned<X509> named = make_cert([&](X509* c) { X509_set_pubkey(c, peer.get()); });
    Owned<X509> templ = cert_with_parameters(sm::SM2_CURVE_TEMPLATE, sm::SM2_CURVE_TEMPLATE_LEN, point);
    ASSERT_TRUE(named);
    ASSERT_TRUE(templ);
    EXPECT_EQ(parameter_of(X509_get_X509_PUBKEY(named.get())).first, V_ASN1_OBJECT);

    for (X509* cert : {named.get(), templ.get()}) {
        Owned<EVP_PKEY> key(sm::X509_get_pubkey_sm(cert));
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
        EXPECT_EQ(method_of(key.get()), sm::SM2_OpenSSL());
        EXPECT_EQ(ecdsa_verifies_sm2(key.get(), peer.get()), 1);
        EXPECT_EQ(point_of(key.get()), point);

        // No cache: every call hands out a key of its own.
        Owned<EVP_PKEY> again(sm::X509_get_pubkey_sm(cert));
        EXPECT_NE(again.get(), key.get());
        EXPECT_EQ(EVP_PKEY_eq(again.get(), key.get()), 1);
    }

    // One byte of the seed differs: no longer the template, so a plain EC key (ECDSA).
    Bytes changed(sm::SM2_CURVE_TEMPLATE, sm::SM2_CURVE_TEMPLATE + sm::SM2_CURVE_TEMPLATE_LEN);
    changed[kSeedOffset + 5] ^= 0x01;
    Owned<X509> other = cert_with_parameters(changed.data(), changed.size(), point);
    Owned<EVP_PKEY> plain(sm::X509_get_pubkey_sm(other.get()));
    ASSERT_TRUE(plain);
    EXPECT_NE(method_of(plain.get()), sm::SM2_OpenSSL());
    EXPECT_NE(ecdsa_verifies_sm2(plain.get(), peer.get()), 1);

    // Explicit parameters of another curve: a plain EC key on that curve.
    Owned<EVP_PKEY> p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Owned<EC_KEY> p256_key(EVP_PKEY_get1_EC_KEY(p256.get()));
    unsigned char* p256_params = nullptr;
    EC_KEY_set_asn1_flag(p256_key.get(), OPENSSL_EC_EXPLICIT_CURVE);
    const int p256_len = i2d_ECParameters(p256_key.get(), &p256_params);
    Owned<X509> explicit_p256 = cert_with_parameters(p256_params, p256_len, point_of(p256.get()));
    OPENSSL_free(p256_params);
    Owned<EVP_PKEY> p256_back(sm::X509_get_pubkey_sm(explicit_p256.get()));
    ASSERT_TRUE(p256_back);
    EXPECT_EQ(EVP_PKEY_eq(p256_back.get(), p256.get()), 1);
    EXPECT_NE(method_of(p256_back.get()), sm::SM2_OpenSSL());

    // RSA passes through to OpenSSL.
    Owned<X509> rsa = make_cert([](X509* c) { X509_set_pubkey(c, rsa_ca()); });
    Owned<EVP_PKEY> rsa_back(sm::X509_get_pubkey_sm(rsa.get()));
    ASSERT_TRUE(rsa_back);
    EXPECT_EQ(EVP_PKEY_eq(rsa_back.get(), rsa_ca()), 1);

    // A point that is not on the curve: nothing, with an error on the queue.
    Bytes bad_point = point;
    bad_point[64] ^= 0x01;
    Owned<X509> bad = cert_with_parameters(sm::SM2_CURVE_TEMPLATE, sm::SM2_CURVE_TEMPLATE_LEN, bad_point);
    ERR_clear_error();
    EXPECT_EQ(sm::X509_get_pubkey_sm(bad.get()), nullptr);
    EXPECT_NE(ERR_peek_error(), 0u);
    ERR_clear_error();

    EXPECT_EQ(sm::X509_get_pubkey_sm(nullptr), nullptr);
    EXPECT_EQ(sm::X509_PUBKEY_get_sm(nullptr), nullptr);
}

// Writing public keys: SM2 keys of the template carry the template, named-curve keys the
// curve's identifier, other keys what OpenSSL writes.
TEST(Sm2Certificates, WritingPublicKeys) {
    Owned<EVP_PKEY> peer = openssl_sm2_key();
    Owned<X509> templ =
        cert_with_parameters(sm::SM2_CURVE_TEMPLATE, sm::SM2_CURVE_TEMPLATE_LEN, point_of(peer.get()));
    Owned<EVP_PKEY> sm2_key(sm::X509_get_pubkey_sm(templ.get()));
    ASSERT_TRUE(sm2_key);

    X509_PUBKEY* pub = nullptr;
    ASSERT_EQ(sm::X509_PUBKEY_set_sm(&pub, sm2_key.get()), 1);
    Owned<X509_PUBKEY> owned_pub(pub);
    EXPECT_EQ(spki_der(pub), spki_der(X509_get_X509_PUBKEY(templ.get())))
        << "the same bytes as the received certificate";

    // Replacing an existing structure, with a named-curve key.
    ASSERT_EQ(sm::X509_PUBKEY_set_sm(&pub, peer.get()), 1);
    owned_pub.release();
    owned_pub.reset(pub);
    EXPECT_EQ(parameter_of(pub).first, V_ASN1_OBJECT);

    // RSA, and an EC key whose save-parameters flag is clear, are OpenSSL's business.
    X509_PUBKEY* theirs = nullptr;
    X509_PUBKEY* ours = nullptr;
    ASSERT_EQ(X509_PUBKEY_set(&theirs, rsa_ca()), 1);
    ASSERT_EQ(sm::X509_PUBKEY_set_sm(&ours, rsa_ca()), 1);
    EXPECT_EQ(spki_der(ours), spki_der(theirs));
    X509_PUBKEY_free(theirs);
    X509_PUBKEY_free(ours);

    // Certificates and requests keep the template through DER.
    Owned<X509> cert(X509_new());
    ASSERT_EQ(sm::X509_set_pubkey_sm(cert.get(), sm2_key.get()), 1);
    Owned<X509_REQ> req(X509_REQ_new());
    ASSERT_EQ(sm::X509_REQ_set_pubkey_sm(req.get(), sm2_key.get()), 1);
    for (const X509_PUBKEY* written : {X509_get_X509_PUBKEY(cert.get()), X509_REQ_get_X509_PUBKEY(req.get())}) {
        const auto [type, bytes] = parameter_of(written);
        EXPECT_EQ(type, V_ASN1_SEQUENCE);
        EXPECT_EQ(bytes, Bytes(sm::SM2_CURVE_TEMPLATE, sm::SM2_CURVE_TEMPLATE + sm::SM2_CURVE_TEMPLATE_LEN));
    }
    Owned<EVP_PKEY> from_req(sm::X509_REQ_get_pubkey_sm(req.get()));
    ASSERT_TRUE(from_req);
    EXPECT_EQ(method_of(from_req.get()), sm::SM2_OpenSSL());
}

// Requests and certificates signed through our hooks verify with OpenSSL, and OpenSSL's SM2
// requests verify through ours.
TEST(Sm2Certificates, SignAndVerifyHooksAgreeWithOpenSsl) {
    Owned<EVP_PKEY> peer = openssl_sm2_key();
    Owned<EVP_PKEY> signer = our_pkey(peer.get());
    ASSERT_TRUE(signer);

    // A request with an SM2 key, signed by us with SM3.
    Owned<X509_REQ> req(X509_REQ_new());
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("request"), -1, -1, 0);
    ASSERT_EQ(sm::X509_REQ_set_pubkey_sm(req.get(), signer.get()), 1);
    const int sig_len = sm::X509_REQ_sign_sm(req.get(), signer.get(), sm::EVP_sm3(), sm::EVP_sign_sm, signer.get());
    ASSERT_GT(sig_len, 0);
    EXPECT_LE(sig_len, 72);
    Owned<X509_REQ> received = der_round_trip<X509_REQ>(req.get(), i2d_X509_REQ, d2i_X509_REQ);
    ASSERT_TRUE(received);
    const X509_ALGOR* alg = nullptr;
    X509_REQ_get0_signature(received.get(), nullptr, &alg);
    const ASN1_OBJECT* alg_obj = nullptr;
    int alg_ptype = 0;
    X509_ALGOR_get0(&alg_obj, &alg_ptype, nullptr, alg);
    EXPECT_EQ(OBJ_obj2nid(alg_obj), NID_SM2_with_SM3);
    EXPECT_EQ(alg_ptype, V_ASN1_NULL);

    X509_REQ_set0_distinguishing_id(received.get(), default_id().release());
    EXPECT_EQ(X509_REQ_verify(received.get(), peer.get()), 1) << "OpenSSL accepts our SM2 request";
    EXPECT_EQ(sm::X509_REQ_verify_sm(received.get(), signer.get(), sm::EVP_verify_sm, signer.get()), 1);

    // A request signed by OpenSSL verifies through our hook with the key read by our hook.
    Owned<X509_REQ> theirs(X509_REQ_new());
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(theirs.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("theirs"), -1, -1, 0);
    X509_REQ_set_pubkey(theirs.get(), peer.get());
    {  // as `openssl req -sm3 -sigopt distid:1234567812345678` signs
        Owned<EVP_MD_CTX> mctx(EVP_MD_CTX_new());
        EVP_PKEY_CTX* pctx = nullptr;
        ASSERT_EQ(EVP_DigestSignInit_ex(mctx.get(), &pctx, "SM3", nullptr, nullptr, peer.get(), nullptr), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, kDefaultId.data(), kDefaultId.size()), 1);
        ASSERT_GT(X509_REQ_sign_ctx(theirs.get(), mctx.get()), 0);
    }
    Owned<X509_REQ> theirs_received = der_round_trip<X509_REQ>(theirs.get(), i2d_X509_REQ, d2i_X509_REQ);
    X509_REQ_set0_distinguishing_id(theirs_received.get(), default_id().release());
    EXPECT_EQ(X509_REQ_verify(theirs_received.get(), peer.get()), 1) << "OpenSSL's own check";
    Owned<EVP_PKEY> their_key(sm::X509_REQ_get_pubkey_sm(theirs_received.get()));
    ASSERT_TRUE(their_key);
    EXPECT_EQ(sm::X509_REQ_verify_sm(theirs_received.get(), their_key.get(), sm::EVP_verify_sm, their_key.get()), 1);
    // The same request with another key does not verify.
    Owned<EVP_PKEY> stranger = openssl_sm2_key();
    EXPECT_EQ(sm::X509_REQ_verify_sm(theirs_received.get(), stranger.get(), sm::EVP_verify_sm, stranger.get()), 0);

    // Certificates: an SM2 issuer, and RSA through OpenSSL's digest path.
    struct Issuer {
        EVP_PKEY* key;
        const EVP_MD* md;
        EVP_PKEY* verify_key;
    } issuers[] = {{signer.get(), sm::EVP_sm3(), peer.get()}, {rsa_ca(), EVP_sha256(), rsa_ca()}};
    for (const Issuer& is : issuers) {
        Owned<X509> cert = make_cert([&](X509* c) { X509_set_pubkey(c, peer.get()); });
        ASSERT_GT(sm::X509_sign_sm(cert.get(), is.key, is.md, sm::EVP_sign_sm, is.key), 0);
        Owned<X509> back = der_round_trip<X509>(cert.get(), i2d_X509, d2i_X509);
        ASSERT_TRUE(back);
        if (is.md == sm::EVP_sm3()) X509_set0_distinguishing_id(back.get(), default_id().release());
        EXPECT_EQ(X509_verify(back.get(), is.verify_key), 1) << EVP_MD_get0_name(is.md);
    }
}

// The item-level hooks on any structure, here a name: sign, verify, tamper, unknown algorithm.
TEST(Sm2Certificates, ItemSignAndVerify) {
    Owned<EVP_PKEY> peer = openssl_sm2_key();
    Owned<EVP_PKEY> signer = our_pkey(peer.get());
    struct KeyCase {
        EVP_PKEY* key;
        const EVP_MD* md;
    } keys[] = {{signer.get(), sm::EVP_sm3()}, {rsa_ca(), EVP_sha256()}};
    for (const KeyCase& k : keys) {
        X509_NAME* name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("item"), -1, -1, 0);
        X509_ALGOR* alg = X509_ALGOR_new();
        ASN1_BIT_STRING* sig = ASN1_BIT_STRING_new();
        EXPECT_GT(sm::ASN1_item_sign_sm(ASN1_ITEM_rptr(X509_NAME), alg, nullptr, sig, name, k.key, k.md,
                                        sm::EVP_sign_sm, k.key), 0);
        EXPECT_EQ(sm::ASN1_item_verify_sm(ASN1_ITEM_rptr(X509_NAME), alg, sig, name, k.key,
                                          sm::EVP_verify_sm, k.key), 1);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("x"), -1, -1, 0);
        EXPECT_EQ(sm::ASN1_item_verify_sm(ASN1_ITEM_rptr(X509_NAME), alg, sig, name, k.key,
                                          sm::EVP_verify_sm, k.key), 0);
        X509_ALGOR_set0(alg, OBJ_txt2obj("1.2.3.4.5", 1), V_ASN1_NULL, nullptr);
        EXPECT_EQ(sm::ASN1_item_verify_sm(ASN1_ITEM_rptr(X509_NAME), alg, sig, name, k.key,
                                          sm::EVP_verify_sm, k.key), -1);
        ERR_clear_error();
        X509_NAME_free(name);
        X509_ALGOR_free(alg);
        ASN1_BIT_STRING_free(sig);
    }

    // The signing callback is told the room it has and refuses too little.
    unsigned char small[16];
    unsigned int room = sizeof small;
    EXPECT_EQ(sm::EVP_sign_sm(sm::EVP_sm3(), small, 4, small, &room, signer.get()), 0);
}

TEST(Sm2Keys, DecodingKeysOntoACurve) {
    Owned<EVP_PKEY> peer = openssl_sm2_key();
    const Bytes point = point_of(peer.get());
    const unsigned char* p = point.data();
    Owned<EVP_PKEY> pub(sm::d2i_PublicKey_sm(EVP_PKEY_EC, NID_sm2, nullptr, &p, static_cast<long>(point.size())));
    ASSERT_TRUE(pub);
    EXPECT_EQ(p, point.data() + point.size());
    EXPECT_EQ(method_of(pub.get()), sm::SM2_OpenSSL());
    EXPECT_EQ(point_of(pub.get()), point);

    Owned<EC_KEY> ours = our_copy(peer.get());
    unsigned char* der = nullptr;
    const int der_len = i2d_ECPrivateKey(ours.get(), &der);
    const unsigned char* q = der;
    EVP_PKEY* target = EVP_PKEY_new();
    EXPECT_EQ(sm::d2i_PrivateKey_sm(EVP_PKEY_EC, NID_sm2, &target, &q, der_len), target);
    OPENSSL_free(der);
    Owned<EVP_PKEY> priv(target);
    Owned<EC_KEY> priv_key(EVP_PKEY_get1_EC_KEY(priv.get()));
    ASSERT_TRUE(priv_key);
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(priv_key.get()), EC_KEY_get0_private_key(ours.get())), 0);
    EXPECT_EQ(EC_KEY_get_method(priv_key.get()), sm::SM2_OpenSSL());

    // Bad bytes give nothing; other key types go to OpenSSL.
    const unsigned char junk[] = {0x04, 0x01, 0x02};
    const unsigned char* j = junk;
    EXPECT_EQ(sm::d2i_PublicKey_sm(EVP_PKEY_EC, NID_sm2, nullptr, &j, sizeof junk), nullptr);
    unsigned char* rsa_der = nullptr;
    const int rsa_len = i2d_PublicKey(rsa_ca(), &rsa_der);
    const unsigned char* r = rsa_der;
    Owned<EVP_PKEY> rsa(sm::d2i_PublicKey_sm(EVP_PKEY_RSA, 0, nullptr, &r, rsa_len));
    OPENSSL_free(rsa_der);
    ASSERT_TRUE(rsa);
    EXPECT_EQ(EVP_PKEY_eq(rsa.get(), rsa_ca()), 1);
    ERR_clear_error();
}
