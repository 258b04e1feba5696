// X.509 and EVP hooks that keep SM2 keys SM2 keys: reading and writing the public keys of
// certificates and requests, and signing and verifying them through callbacks.
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "sm/sm2.h"
#include "sm/sm3.h"
#include "sm/sm_openssl.h"
#include "sm2_internal.h"

namespace rnb::sm {

using detail::Ossl;

namespace {

constexpr const char kErrorFile[] = "src/sm/sm_openssl.cpp";

// Opens a new entry on OpenSSL's per-thread error queue, records the call site in it, then sets
// the library and reason codes with no extra data. ERR_new has to come first, because the two
// calls after it fill in the entry it opened.
void push_error(int lib, int reason, int line, const char* func) {
    ERR_new();
    ERR_set_debug(kErrorFile, line, func);
    ERR_set_error(lib, reason, nullptr);
}
// A macro rather than a function, so that __LINE__ and __func__ expand where the error is raised
// and the queued location names the failing line, not push_error.
#define SM_ERROR(lib, reason) push_error((lib), (reason), __LINE__, __func__)

// Buffers that OpenSSL's i2d functions allocate have to go back through OPENSSL_free. Der does
// that on every return path, including the early ones.
struct DerFree {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using Der = std::unique_ptr<unsigned char, DerFree>;

// Null gives false. The base id is compared, not the id, so a key filed under an alias type whose
// base is EC also counts; keeps_own_parameters relies on that.
bool is_ec(const EVP_PKEY* pkey) { return pkey != nullptr && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC; }

// An EC key for the parameters of a certificate's key algorithm; null when none can be made.
Ossl<EC_KEY> key_for_parameters(int ptype, const void* pval) {
    // Explicit parameters. When the DER matches the SM2 curve template byte for byte, no decoding
    // happens and an SM2 key is made directly.
    if (ptype == V_ASN1_SEQUENCE) {
        const auto* seq = static_cast<const ASN1_STRING*>(pval);
        const unsigned char* der = ASN1_STRING_get0_data(seq);
        const int len = ASN1_STRING_length(seq);
        // The length is compared first, so memcmp never reads past the end of the string.
        if (len == static_cast<int>(SM2_CURVE_TEMPLATE_LEN) &&
            std::memcmp(der, SM2_CURVE_TEMPLATE, SM2_CURVE_TEMPLATE_LEN) == 0)
            return Ossl<EC_KEY>(SM2_KEY_new());
        // d2i_ECParameters builds a key whose group comes from the explicit parameters. On failure
        // the EC error is queued and the null key returned.
        Ossl<EC_KEY> key(d2i_ECParameters(nullptr, &der, len));
        if (!key) SM_ERROR(ERR_LIB_EC, ERR_R_EC_LIB);
        return key;
    }
    // A named curve: the OID is mapped to a NID and a group is built for it. An unknown curve
    // makes the group null, and null is returned.
    if (ptype == V_ASN1_OBJECT) {
        const int nid = OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval));
        Ossl<EC_GROUP> group(EC_GROUP_new_by_curve_name(nid));
        Ossl<EC_KEY> key(EC_KEY_new());
        if (!group || !key) return nullptr;
        // Marking the group as a named curve makes a later encoding of the key write the OID
        // again, not explicit parameters.
        EC_GROUP_set_asn1_flag(group.get(), OPENSSL_EC_NAMED_CURVE);
        // EC_KEY_set_group stores its own copy of the group, so the local group can be freed on
        // return.
        if (EC_KEY_set_group(key.get(), group.get()) != 1) return nullptr;
        // A key on the SM2 curve also gets the SM2 method; if that cannot be set, no key is
        // returned.
        if (EC_GROUP_get_curve_name(group.get()) == SM2_get_curve_name_const() &&
            EC_KEY_set_method(key.get(), SM2_OpenSSL()) != 1)
            return nullptr;
        return key;
    }
    // Any other parameter type, such as absent parameters, yields no key.
    return nullptr;
}

// Hands an EC key to an EVP_PKEY (which takes it over); false leaves the key to the caller.
bool assign(EVP_PKEY* pkey, Ossl<EC_KEY>& key) {
    // The EVP_PKEY takes the key only when the assignment succeeds. Releasing only after success
    // keeps the Ossl wrapper from freeing what pkey now owns; on failure the caller's wrapper
    // still frees it.
    if (EVP_PKEY_assign_EC_KEY(pkey, key.get()) != 1) return false;
    key.release();
    return true;
}

// The DER of the first element of a SEQUENCE (the signed part of a signed structure).
std::vector<unsigned char> first_element(const unsigned char* der, long len) {
    const unsigned char* p = der;
    long content = 0;
    int tag = 0, cls = 0;
    // Bit 0x80 of ASN1_get_object's result flags a malformed header. The outer header must parse
    // and be a SEQUENCE, and p then points at its content.
    if (ASN1_get_object(&p, &content, &tag, &cls, len) & 0x80 || tag != V_ASN1_SEQUENCE) return {};
    const unsigned char* start = p;
    // left counts the bytes that follow the outer header, which is the most the first element may
    // span.
    const long left = len - (p - der);
    if (ASN1_get_object(&p, &content, &tag, &cls, left) & 0x80) return {};
    // The element's span is its header length plus its content length. For example, a 4-byte
    // header and 300 content bytes give 304, which must fit within left.
    const long element = (p - start) + content;
    // A zero span or one that overruns the input is rejected. The empty vector is the failure
    // signal callers test for.
    if (element <= 0 || element > left) return {};
    return std::vector<unsigned char>(start, start + element);
}

// Signs der with the callback and stores the signature; returns its length or 0.
int sign_der(const unsigned char* der, int der_len, ASN1_BIT_STRING* signature, EVP_PKEY* pkey,
             const EVP_MD* md, SmSignFn sign_fn, void* user_data) try {
    // The key's maximum signature size bounds the buffer; without a key, 512 bytes are allowed.
    const int room = pkey != nullptr ? EVP_PKEY_get_size(pkey) : 512;
    if (room <= 0 || sign_fn == nullptr) return 0;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(room));
    // len goes in as the buffer's capacity and comes back as the signature's length. A callback
    // reporting more than the buffer holds counts as a failure.
    unsigned int len = static_cast<unsigned int>(room);
    if (sign_fn(md, der, der_len, buffer.data(), &len, user_data) <= 0 ||
        len > static_cast<unsigned int>(room))
        return 0;
    // ASN1_BIT_STRING_set copies the bytes, so the local buffer can go when the function returns.
    if (ASN1_BIT_STRING_set(signature, buffer.data(), static_cast<int>(len)) != 1) {
        SM_ERROR(ERR_LIB_ASN1, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // No unused bits.
    signature->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    // BITS_LEFT makes the encoder take the unused-bit count from the low three flag bits, just
    // cleared to 0. Without it, the encoder would work out the count from trailing zero bits of
    // the signature.
    signature->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    return static_cast<int>(len);
} catch (const std::bad_alloc&) {
    // Only allocation of the signature buffer can throw here. It fails the signing like any other
    // error.
    return 0;
}

// Sets an algorithm identifier to the digest's signature type.
bool set_algorithm(X509_ALGOR* algor, const EVP_MD* md) {
    // A null identifier has nothing to set and succeeds, so callers can pass an optional second
    // identifier unconditionally.
    if (algor == nullptr) return true;
    // The digest's associated signature NID is used. For SHA-256, for example, that is
    // sha256WithRSAEncryption.
    const int type = md != nullptr ? EVP_MD_get_pkey_type(md) : NID_undef;
    ASN1_OBJECT* obj = OBJ_nid2obj(type);
    // A missing digest, an unknown NID or an object with an empty encoding is rejected, with an
    // error queued.
    if (type == NID_undef || obj == nullptr || OBJ_length(obj) == 0) {
        SM_ERROR(ERR_LIB_ASN1, ASN1_R_UNKNOWN_OBJECT_TYPE);
        return false;
    }
    // DSA and ECDSA with SHA-1 carry no parameter; the others a NULL.
    const bool absent = type == NID_dsaWithSHA1 || type == NID_ecdsa_with_SHA1;
    return X509_ALGOR_set0(algor, obj, absent ? V_ASN1_UNDEF : V_ASN1_NULL, nullptr) == 1;
}

// Maps the signature algorithm to a digest and passes the data and the raw signature bytes to the
// callback. The callback's result is returned as is; -1 means the setup failed.
int verify_der(const X509_ALGOR* algor, const unsigned char* der, int der_len,
               const ASN1_BIT_STRING* signature, SmVerifyFn verify_fn, void* user_data) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, algor);
    // The digest is looked up by the short name of the algorithm's NID, through
    // sm3_get_digestbyname.
    const EVP_MD* md = sm3_get_digestbyname(OBJ_nid2sn(OBJ_obj2nid(obj)));
    if (md == nullptr) {
        SM_ERROR(ERR_LIB_ASN1, ASN1_R_UNKNOWN_MESSAGE_DIGEST_ALGORITHM);
        return -1;
    }
    // Missing inputs are checked only after the digest lookup, so an unknown algorithm still
    // queues its error first.
    if (verify_fn == nullptr || signature == nullptr) return -1;
    return verify_fn(md, der, der_len, ASN1_STRING_get0_data(signature),
                     ASN1_STRING_length(signature), user_data);
}

// The EC key of an EVP_PKEY (our own copy to hold).
Ossl<EC_KEY> ec_key_of(EVP_PKEY* pkey) { return Ossl<EC_KEY>(EVP_PKEY_get1_EC_KEY(pkey)); }

// An EC key decoded into the given (or a new) EVP_PKEY, first put on curve_nid when that is
// not 0 (an SM2 key for the SM2 curve).
template <typename Decode>
EVP_PKEY* d2i_key_sm(int curve_nid, EVP_PKEY** pkey, Decode decode) {
    // The caller's EVP_PKEY is reused when one is given. Otherwise a fresh one is made, and its
    // Ossl wrapper frees it on any failure below.
    EVP_PKEY* target = pkey != nullptr && *pkey != nullptr ? *pkey : nullptr;
    Ossl<EVP_PKEY> fresh;
    if (target == nullptr) {
        fresh.reset(EVP_PKEY_new());
        if (!fresh) return nullptr;
        target = fresh.get();
    }
    Ossl<EC_KEY> key;
    // The key to decode into: an SM2 key for the SM2 curve, a key on the requested curve
    // otherwise, or, with no curve, the EC key already held by the caller's EVP_PKEY. That last
    // choice keeps its group, which a bare public point needs in order to be decoded.
    if (curve_nid == SM2_get_curve_name_const()) {
        key.reset(SM2_KEY_new());
    } else if (curve_nid != 0) {
        key.reset(EC_KEY_new_by_curve_name(curve_nid));
    } else if (fresh == nullptr && is_ec(target)) {
        key = ec_key_of(target);
    } else {
        key.reset(EC_KEY_new());
    }
    // Passing a non-null key makes the d2i and o2i decoders fill in this key, not allocate
    // another.
    EC_KEY* raw = key.get();
    // On any failure the fresh EVP_PKEY and the key are freed, and null is returned.
    if (!key || !decode(&raw) || !assign(target, key)) return nullptr;
    // Only a freshly made EVP_PKEY is stored in *pkey and released to the caller.
    if (fresh) {
        if (pkey != nullptr) *pkey = fresh.get();
        return fresh.release();
    }
    return target;
}

}  // namespace

// --- Public keys ------------------------------------------------------------------------------

EVP_PKEY* X509_PUBKEY_get_sm(const X509_PUBKEY* pubkey) {
    if (pubkey == nullptr) return nullptr;
    ASN1_OBJECT* alg = nullptr;
    const unsigned char* point = nullptr;
    int point_len = 0;
    X509_ALGOR* params = nullptr;
    // Fails when the parameters cannot be read or there is no encoded point.
    if (X509_PUBKEY_get0_param(&alg, &point, &point_len, &params, pubkey) != 1 || point == nullptr)
        return nullptr;
    // Keys that are not EC go through OpenSSL's own X509_PUBKEY_get unchanged.
    if (EVP_PKEY_type(OBJ_obj2nid(alg)) != EVP_PKEY_EC)
        return X509_PUBKEY_get(pubkey);

    Ossl<EVP_PKEY> pkey(EVP_PKEY_new());
    if (!pkey) {
        SM_ERROR(ERR_LIB_X509, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    int ptype = V_ASN1_UNDEF;
    const void* pval = nullptr;
    // The parameter type and value decide the curve, as in key_for_parameters.
    X509_ALGOR_get0(nullptr, &ptype, &pval, params);
    Ossl<EC_KEY> key = key_for_parameters(ptype, pval);
    if (!key) return nullptr;
    EC_KEY* raw = key.get();
    // o2i_ECPublicKey decodes the octet-string point onto the group that key_for_parameters has
    // already set, so the order of these two steps matters.
    if (o2i_ECPublicKey(&raw, &point, point_len) == nullptr) {
        SM_ERROR(ERR_LIB_X509, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (!assign(pkey.get(), key)) return nullptr;
    // Marks the key so that its parameters are written whenever it is encoded.
    EVP_PKEY_save_parameters(pkey.get(), 1);
    return pkey.release();
}

EVP_PKEY* X509_get_pubkey_sm(const X509* cert) {
    return cert == nullptr ? nullptr : X509_PUBKEY_get_sm(X509_get_X509_PUBKEY(cert));
}

EVP_PKEY* X509_REQ_get_pubkey_sm(const X509_REQ* req) {
    // X509_REQ_get_X509_PUBKEY takes a non-const request, hence the cast.
    return req == nullptr ? nullptr : X509_PUBKEY_get_sm(X509_REQ_get_X509_PUBKEY(const_cast<X509_REQ*>(req)));
}

EVP_PKEY* d2i_PublicKey_sm(int type, int curve_nid, EVP_PKEY** pkey, const unsigned char** pp,
                           long len) {
    // Other key types go straight to OpenSSL.
    if (type != EVP_PKEY_EC) return d2i_PublicKey(type, pkey, pp, len);
    if (pp == nullptr || *pp == nullptr || len <= 0) return nullptr;
    // The lambda captures pp by reference, so decoding advances the caller's pointer past the
    // bytes it consumed.
    return d2i_key_sm(curve_nid, pkey,
                      [&](EC_KEY** key) { return o2i_ECPublicKey(key, pp, len) != nullptr; });
}

EVP_PKEY* d2i_PrivateKey_sm(int type, int curve_nid, EVP_PKEY** pkey, const unsigned char** pp,
                            long len) {
    // As d2i_PublicKey_sm, but decoding an ECPrivateKey structure.
    if (type != EVP_PKEY_EC) return d2i_PrivateKey(type, pkey, pp, len);
    if (pp == nullptr || *pp == nullptr || len <= 0) return nullptr;
    return d2i_key_sm(curve_nid, pkey,
                      [&](EC_KEY** key) { return d2i_ECPrivateKey(key, pp, len) != nullptr; });
}

namespace {

// Writes an EC key's algorithm, parameters and point into pub: the curve's identifier for a
// named curve, else explicit parameters (for the SM2 curve the template, which certificates of
// SM2 keys carry).
bool encode_ec_pubkey(EVP_PKEY* pkey, X509_PUBKEY* pub) {
    Ossl<EC_KEY> key = ec_key_of(pkey);
    const EC_GROUP* group = key ? EC_KEY_get0_group(key.get()) : nullptr;
    // A group and a public point are both required to write anything.
    if (group == nullptr || EC_KEY_get0_public_key(key.get()) == nullptr) return false;

    struct StringFree {
        void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
    };
    // seq holds the explicit parameters until pub takes them over.
    std::unique_ptr<ASN1_STRING, StringFree> seq;
    int ptype = V_ASN1_SEQUENCE;
    void* pval = nullptr;
    const int curve = EC_GROUP_get_curve_name(group);
    // A key flagged as a named curve with a known NID is written as the curve's OID.
    if ((EC_GROUP_get_asn1_flag(group) & OPENSSL_EC_NAMED_CURVE) && curve != NID_undef) {
        ptype = V_ASN1_OBJECT;
        pval = OBJ_nid2obj(curve);
    } else {
        seq.reset(ASN1_STRING_new());
        if (!seq) return false;
        // EC_GROUP_cmp returns 0 for equal groups. Only a group that equals the SM2 template group
        // gets the template bytes; any other group is encoded from its own parameters.
        if (curve == SM2_get_curve_name_const() &&
            EC_GROUP_cmp(group, detail::sm2_template_group(), nullptr) == 0) {
            if (ASN1_STRING_set(seq.get(), SM2_CURVE_TEMPLATE, SM2_CURVE_TEMPLATE_LEN) != 1)
                return false;
        } else {
            unsigned char* der = nullptr;
            const int der_len = i2d_ECParameters(key.get(), &der);
            if (der_len <= 0) return false;
            // ASN1_STRING_set0 hands the DER buffer to seq, which frees it from then on.
            ASN1_STRING_set0(seq.get(), der, der_len);
        }
        pval = seq.get();
    }
    unsigned char* point = nullptr;
    const int point_len = i2o_ECPublicKey(key.get(), &point);
    // X509_PUBKEY_set0_param takes both pval and point only when it succeeds. On failure the point
    // is freed here and seq by its deleter.
    if (point_len <= 0 ||
        X509_PUBKEY_set0_param(pub, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), ptype, pval, point,
                               point_len) != 1) {
        OPENSSL_free(point);
        return false;
    }
    seq.release();  // now owned by pub
    return true;
}

// OpenSSL 3 files keys on the SM2 curve under their own type, for which it keeps no
// save-parameters flag: those always write their parameters, as EC keys do by default.
bool keeps_own_parameters(EVP_PKEY* pkey) {
    // A query value of -1 reads the save-parameters flag without changing it. Alias-typed EC keys,
    // and EC keys with the flag set, are encoded by encode_ec_pubkey; all others go through
    // OpenSSL.
    return is_ec(pkey) &&
           (EVP_PKEY_get_id(pkey) != EVP_PKEY_EC || EVP_PKEY_save_parameters(pkey, -1) != 0);
}

}  // namespace

int X509_PUBKEY_set_sm(X509_PUBKEY** x, EVP_PKEY* pkey) {
    if (x == nullptr || pkey == nullptr) return 0;
    // Keys this file does not encode itself take OpenSSL's path.
    if (!keeps_own_parameters(pkey)) return X509_PUBKEY_set(x, pkey);
    // The new X509_PUBKEY is built in full before the old one is freed, so *x stays as it was on
    // failure.
    Ossl<X509_PUBKEY> pub(X509_PUBKEY_new());
    if (!pub || !encode_ec_pubkey(pkey, pub.get())) return 0;
    X509_PUBKEY_free(*x);
    *x = pub.release();
    return 1;
}

// OpenSSL 3 keeps the key structure of requests and certificates inside them: OpenSSL sets the
// key (so that its cached key is this one), then the parameters are rewritten in place.
int X509_REQ_set_pubkey_sm(X509_REQ* req, EVP_PKEY* pkey) {
    // OpenSSL sets the key first, so the request's cached key is this one.
    if (req == nullptr || pkey == nullptr || X509_REQ_set_pubkey(req, pkey) != 1) return 0;
    if (!keeps_own_parameters(pkey)) return 1;
    // Rewrites the algorithm and parameters inside the request's own X509_PUBKEY, as described
    // above.
    return encode_ec_pubkey(pkey, X509_REQ_get_X509_PUBKEY(req)) ? 1 : 0;
}

int X509_set_pubkey_sm(X509* cert, EVP_PKEY* pkey) {
    if (cert == nullptr || pkey == nullptr || X509_set_pubkey(cert, pkey) != 1) return 0;
    // Same as for requests: OpenSSL sets the key first, then the parameters are rewritten in the
    // certificate's own X509_PUBKEY.
    if (!keeps_own_parameters(pkey)) return 1;
    return encode_ec_pubkey(pkey, X509_get_X509_PUBKEY(cert)) ? 1 : 0;
}

// --- Signing and verifying ----------------------------------------------------------------------

int ASN1_item_sign_sm(const ASN1_ITEM* it, X509_ALGOR* algor1, X509_ALGOR* algor2,
                      ASN1_BIT_STRING* signature, void* asn, EVP_PKEY* pkey, const EVP_MD* md,
                      SmSignFn sign_fn, void* user_data) {
    if (it == nullptr || signature == nullptr || asn == nullptr) return 0;
    // The identifiers are set before encoding, so any of them that lies inside asn is part of the
    // bytes signed.
    if (!set_algorithm(algor1, md) || !set_algorithm(algor2, md)) return 0;
    unsigned char* raw = nullptr;
    // ASN1_item_i2d allocates the buffer because raw is null. Der frees it on every path.
    const int der_len = ASN1_item_i2d(static_cast<ASN1_VALUE*>(asn), &raw, it);
    Der der(raw);
    if (der_len <= 0) {
        SM_ERROR(ERR_LIB_ASN1, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    const int result = sign_der(der.get(), der_len, signature, pkey, md, sign_fn, user_data);
    // The encoding is wiped before Der frees it.
    OPENSSL_cleanse(der.get(), static_cast<std::size_t>(der_len));
    return result;
}

int X509_REQ_sign_sm(X509_REQ* req, EVP_PKEY* pkey, const EVP_MD* md, SmSignFn sign_fn,
                     void* user_data) {
    if (req == nullptr) return 0;
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    // These pointers lead into the request itself; the casts below let the algorithm and signature
    // be written in place.
    X509_REQ_get0_signature(req, &sig, &alg);
    if (!set_algorithm(const_cast<X509_ALGOR*>(alg), md)) return 0;
    unsigned char* raw = nullptr;
    // i2d_re_X509_REQ_tbs re-encodes the to-be-signed part rather than reusing a cached encoding.
    const int der_len = i2d_re_X509_REQ_tbs(req, &raw);
    Der der(raw);
    if (der_len <= 0) return 0;
    return sign_der(der.get(), der_len, const_cast<ASN1_BIT_STRING*>(sig), pkey, md, sign_fn,
                    user_data);
}

int X509_sign_sm(X509* cert, EVP_PKEY* pkey, const EVP_MD* md, SmSignFn sign_fn,
                 void* user_data) {
    if (cert == nullptr) return 0;
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* outer = nullptr;
    X509_get0_signature(&sig, &outer, cert);
    // A certificate names its signature algorithm twice, inside the to-be-signed part and outside
    // it. Both are set to match before re-encoding.
    if (!set_algorithm(const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(cert)), md) ||
        !set_algorithm(const_cast<X509_ALGOR*>(outer), md))
        return 0;
    unsigned char* raw = nullptr;
    // Re-encoding picks up the inner algorithm identifier just set.
    const int der_len = i2d_re_X509_tbs(cert, &raw);
    Der der(raw);
    if (der_len <= 0) return 0;
    return sign_der(der.get(), der_len, const_cast<ASN1_BIT_STRING*>(sig), pkey, md, sign_fn,
                    user_data);
}

int ASN1_item_verify_sm(const ASN1_ITEM* it, const X509_ALGOR* algor,
                        const ASN1_BIT_STRING* signature, void* asn, EVP_PKEY*,
                        SmVerifyFn verify_fn, void* user_data) {
    // Failures here return -1, to tell them apart from a verification result of 0.
    if (it == nullptr || algor == nullptr || asn == nullptr) return -1;
    unsigned char* raw = nullptr;
    const int der_len = ASN1_item_i2d(static_cast<ASN1_VALUE*>(asn), &raw, it);
    Der der(raw);
    if (der_len <= 0) {
        SM_ERROR(ERR_LIB_ASN1, ERR_R_MALLOC_FAILURE);
        return -1;
    }
    // The encoding is wiped once the callback has used it.
    const int result = verify_der(algor, der.get(), der_len, signature, verify_fn, user_data);
    OPENSSL_cleanse(der.get(), static_cast<std::size_t>(der_len));
    return result;
}

int X509_REQ_verify_sm(X509_REQ* req, EVP_PKEY*, SmVerifyFn verify_fn, void* user_data) try {
    if (req == nullptr) return -1;
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_REQ_get0_signature(req, &sig, &alg);
    // The signed part exactly as it was received: the first element of the request's DER.
    unsigned char* raw = nullptr;
    // The whole request is encoded. The signed part is then cut out of that encoding as its first
    // element.
    const int len = i2d_X509_REQ(req, &raw);
    Der whole(raw);
    const std::vector<unsigned char> tbs = len > 0 ? first_element(whole.get(), len)
                                                   : std::vector<unsigned char>{};
    // An empty result means parsing failed. A size above INT_MAX could not be passed on as an int.
    if (tbs.empty() || tbs.size() > static_cast<std::size_t>(INT_MAX)) {
        SM_ERROR(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return -1;
    }
    return verify_der(alg, tbs.data(), static_cast<int>(tbs.size()), sig, verify_fn, user_data);
} catch (const std::bad_alloc&) {
    // Only the vector copy in first_element can throw here; allocation failure returns -1.
    return -1;
}

namespace {

// The SM2 key of an EC EVP_PKEY and e = SM3(Z(default identity) || data); null on failure.
Ossl<EC_KEY> sm2_digest(EVP_PKEY* pkey, const unsigned char* data, int len,
                        unsigned char e[SM3_DIGEST_LENGTH]) {
    // ec_key_of yields a separate reference, so the returned key outlives nothing it borrows.
    Ossl<EC_KEY> key = ec_key_of(pkey);
    // SM2_do_sm3 uses the default identity; a return of 0 means failure.
    if (!key || SM2_do_sm3(SM2_DEFAULT_ID, SM2_DEFAULT_ID_LEN, data, len, e, key.get()) == 0)
        return nullptr;
    return key;
}

// A digest context started with md and fed the data; null on failure.
Ossl<EVP_MD_CTX> digested(const EVP_MD* md, const unsigned char* data, int len) {
    // A null digest fails along with any init or update failure.
    Ossl<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data, static_cast<std::size_t>(len)) != 1)
        return nullptr;
    return ctx;
}

}  // namespace

// Has the form of the sign callback, with user_data as the signing EVP_PKEY. *sig_len is the
// buffer's capacity on entry.
int EVP_sign_sm(const EVP_MD* md, const unsigned char* data, int len, unsigned char* sig,
                unsigned int* sig_len, void* user_data) {
    auto* pkey = static_cast<EVP_PKEY*>(user_data);
    if (pkey == nullptr || sig == nullptr || sig_len == nullptr || len < 0) return 0;
    const int need = EVP_PKEY_get_size(pkey);
    // The buffer must hold the key's maximum signature size.
    if (need <= 0 || *sig_len < static_cast<unsigned int>(need)) return 0;
    // EC keys are signed as SM2 over e, and md is not used for them.
    if (is_ec(pkey)) {
        unsigned char e[SM3_DIGEST_LENGTH];
        Ossl<EC_KEY> key = sm2_digest(pkey, data, len, e);
        return key ? SM2_sign(0, e, sizeof e, sig, sig_len, key.get()) : 0;
    }
    Ossl<EVP_MD_CTX> ctx = digested(md, data, len);
    // Other keys are signed by hashing with md and calling EVP_SignFinal.
    return ctx ? EVP_SignFinal(ctx.get(), sig, sig_len, pkey) : 0;
}

int EVP_verify_sm(const EVP_MD* md, const unsigned char* data, int len, const unsigned char* sig,
                  int sig_len, void* user_data) {
    auto* pkey = static_cast<EVP_PKEY*>(user_data);
    // Bad arguments give -1. EC keys are checked with SM2_verify over e, and others with
    // EVP_VerifyFinal; a failed digest gives 0 for EC and -1 otherwise.
    if (pkey == nullptr || sig == nullptr || sig_len < 0 || len < 0) return -1;
    if (is_ec(pkey)) {
        unsigned char e[SM3_DIGEST_LENGTH];
        Ossl<EC_KEY> key = sm2_digest(pkey, data, len, e);
        return key ? SM2_verify(0, e, sizeof e, sig, sig_len, key.get()) : 0;
    }
    Ossl<EVP_MD_CTX> ctx = digested(md, data, len);
    return ctx ? EVP_VerifyFinal(ctx.get(), sig, static_cast<unsigned int>(sig_len), pkey) : -1;
}

}  // namespace rnb::sm
