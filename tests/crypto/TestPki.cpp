/*
 * Builds test keys, certificates, PKCS#7 bundles and signatures with OpenSSL, and converts between
 * the byte forms the tests compare. Keys are generated on first request per size or index and
 * cached for the process behind one mutex, so repeated calls return the same EVP_PKEY, which the
 * cache keeps owning. MakeCert assembles a version-3 certificate from a CertSpec and signs it with
 * the issuer's key or its own, choosing SM3 for SM2 signers and SHA-256 otherwise. Steps wrapped
 * in Check throw std::runtime_error when they fail, while FromDer and ParseRequest answer an empty
 * pointer for bad input and VerifySm2 answers false.
 */
#include "TestPki.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace TestPki {

namespace {

// A failed OpenSSL step becomes an exception naming the step, so a test stops there instead of
// carrying on with a null object.
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL test helper failed: ") + what);
}

// Both key caches take this one lock, so concurrent first calls never insert into either map at
// the same time.
std::mutex g_keysLock;

// Location -1 appends each entry as a new RDN, so the name keeps the vector's order; the length is
// passed explicitly, so values need no terminator.
void AddEntries(X509_NAME* name, const std::vector<NameEntry>& entries) {
    for (const NameEntry& e : entries)
        Check(X509_NAME_add_entry_by_NID(name, e.nid, e.type, e.value.data(),
                                         static_cast<int>(e.value.size()), -1, 0) == 1,
              "name entry");
}

}  // namespace

// keys[bits] creates an empty entry on first use and only then generates a key, so every
// RsaKey(2048) returns the same pointer, which callers must not free.
EVP_PKEY* RsaKey(int bits) {
    static std::map<int, EvpPkeyPtr> keys;
    std::lock_guard<std::mutex> lock(g_keysLock);
    auto& slot = keys[bits];
    if (!slot) {
        slot.reset(EVP_RSA_gen(static_cast<unsigned int>(bits)));
        Check(slot != nullptr, "RSA key");
    }
    return slot.get();
}

// which only picks the cache entry: Sm2Key(0) and Sm2Key(1) are two different keys, each stable
// across calls.
EVP_PKEY* Sm2Key(int which) {
    static std::map<int, EvpPkeyPtr> keys;
    std::lock_guard<std::mutex> lock(g_keysLock);
    auto& slot = keys[which];
    if (!slot) {
        slot.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        Check(slot != nullptr, "SM2 key");
    }
    return slot.get();
}

X509Ptr MakeCert(EVP_PKEY* key, const CertSpec& spec) {
    X509Ptr cert(X509_new());
    Check(cert != nullptr, "X509_new");
    // Version value 2 is X.509 v3, which the CA extensions below require.
    Check(X509_set_version(cert.get(), 2) == 1, "version");
    // BN_bin2bn reads the bytes as an unsigned big-endian number, so a serial whose first byte has
    // its top bit set still comes out positive.
    RnbCrypto::BignumPtr serial(BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()),
                                          nullptr));
    ASN1_INTEGER* asn1Serial = BN_to_ASN1_INTEGER(serial.get(), nullptr);
    Check(asn1Serial != nullptr, "serial");
    X509_set_serialNumber(cert.get(), asn1Serial);
    // X509_set_serialNumber keeps its own copy, so the temporary is freed here.
    ASN1_INTEGER_free(asn1Serial);
    // notBefore and notAfter are offsets in seconds from the current time.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfter);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // Without explicit entries the subject is C=CN plus CN from spec.cn; once entries are given,
    // spec.cn is ignored.
    if (spec.subject.empty()) {
        X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1,
                                   -1, 0);
    } else {
        AddEntries(subject, spec.subject);
    }
    // Issuer order: explicit issuer entries first, then the issuer certificate's subject, else the
    // certificate's own subject. X509_set_issuer_name copies the name, so the temporary is freed
    // right after.
    if (!spec.issuer.empty()) {
        X509_NAME* issuer = X509_NAME_new();
        AddEntries(issuer, spec.issuer);
        X509_set_issuer_name(cert.get(), issuer);
        X509_NAME_free(issuer);
    } else {
        X509_set_issuer_name(cert.get(), spec.issuerCert != nullptr
                                             ? X509_get_subject_name(spec.issuerCert)
                                             : subject);
    }
    Check(X509_set_pubkey(cert.get(), key) == 1, "pubkey");
    if (spec.ca) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // For a CA certificate the context names the issuer certificate, or this certificate when
        // it signs itself, so extensions that refer to the issuer resolve against the right one.
        X509V3_set_ctx(&ctx, spec.issuerCert != nullptr ? spec.issuerCert : cert.get(),
                       cert.get(), nullptr, nullptr, 0);
        // Each "name=value" text is split at its first '=' into the extension name and value that
        // X509V3_EXT_conf expects.
        for (const char* ext : {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign,digitalSignature"}) {
            const std::string text(ext);
            const size_t eq = text.find('=');
            X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, text.substr(0, eq).c_str(),
                                                text.substr(eq + 1).c_str());
            Check(e != nullptr && X509_add_ext(cert.get(), e, -1) == 1, "extension");
            X509_EXTENSION_free(e);
        }
    }
    // The issuer's key signs when given, otherwise the certificate's own key, making it
    // self-signed; the digest follows the signer, so an SM2 issuer signs even an RSA subject with
    // SM3.
    EVP_PKEY* signer = spec.issuerKey != nullptr ? spec.issuerKey : key;
    const EVP_MD* md = EVP_PKEY_is_a(signer, "SM2") ? EVP_sm3() : EVP_sha256();
    Check(X509_sign(cert.get(), signer, md) > 0, "X509_sign");
    return cert;
}

Bytes ToDer(X509* cert) {
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer, which is copied out and released
    // with OPENSSL_free.
    const int n = i2d_X509(cert, &der);
    Check(n > 0, "i2d_X509");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

Bytes ToDer(const X509_NAME* name) {
    const unsigned char* der = nullptr;
    size_t n = 0;
    // The get0 call returns the name's own cached encoding, so it is copied and not freed.
    Check(X509_NAME_get0_der(name, &der, &n) == 1, "X509_NAME_get0_der");
    return Bytes(der, der + n);
}

X509Ptr FromDer(const Bytes& der) {
    const unsigned char* p = der.data();
    // Malformed input gives a null pointer; unlike ParseRequest, bytes left after the certificate
    // are not rejected.
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Bytes ToDer(PKCS7* p7) {
    unsigned char* der = nullptr;
    const int n = i2d_PKCS7(p7, &der);
    Check(n > 0, "i2d_PKCS7");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

Bytes P7Bundle(std::initializer_list<X509*> certs) {
    RnbCrypto::Pkcs7Ptr p7(PKCS7_new());
    // The bundle is signed-data with empty data content and no signers, holding only the given
    // certificates.
    Check(p7 && PKCS7_set_type(p7.get(), NID_pkcs7_signed) == 1 &&
              PKCS7_content_new(p7.get(), NID_pkcs7_data) == 1,
          "PKCS#7 bundle");
    for (X509* c : certs) Check(PKCS7_add_certificate(p7.get(), c) == 1, "bundle certificate");
    return ToDer(p7.get());
}

ReqPtr ParseRequest(const Bytes& der) {
    const unsigned char* p = der.data();
    ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    // A request is refused when DER bytes remain after it, not only when it fails to parse.
    if (!req || p != der.data() + der.size()) return ReqPtr();
    EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
    // SM2 requests get the 16-byte default distinguishing id so that verifying them uses it;
    // X509_REQ_set0_distinguishing_id takes ownership of id.
    if (key != nullptr && EVP_PKEY_is_a(key, "SM2")) {
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        Check(id != nullptr && ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kSm2DefaultId),
                                                     16) == 1,
              "distinguishing id");
        X509_REQ_set0_distinguishing_id(req.get(), id);
    }
    return req;
}

// The first EVP_DigestSign with a null buffer reports the maximum size, the second fills it, and
// resize trims to the length actually written.
Bytes SignRsa(EVP_PKEY* key, const EVP_MD* md, const Bytes& data) {
    RnbCrypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    Check(EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) == 1, "sign init");
    size_t n = 0;
    Check(EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) == 1, "sign size");
    Bytes sig(n);
    Check(EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) == 1, "sign");
    sig.resize(n);
    return sig;
}

// The id sits on a key context attached before init so the SM3 digest includes it; the context is
// detached before being freed by hand. The DER signature is then flattened into r||s, each
// left-padded to 32 bytes: an r of 31 bytes gets one leading zero, giving 64 bytes.
Bytes SignSm2(EVP_PKEY* key, const Bytes& data, const std::string& id) {
    RnbCrypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    Check(pctx != nullptr, "pkey ctx");
    Check(EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) > 0, "sm2 id");
    EVP_MD_CTX_set_pkey_ctx(ctx.get(), pctx);
    Check(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sm3(), nullptr, key) == 1, "sm2 sign init");
    size_t n = 0;
    Check(EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) == 1, "sm2 size");
    Bytes der(n);
    Check(EVP_DigestSign(ctx.get(), der.data(), &n, data.data(), data.size()) == 1, "sm2 sign");
    EVP_MD_CTX_set_pkey_ctx(ctx.get(), nullptr);
    EVP_PKEY_CTX_free(pctx);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    Check(sig != nullptr, "sm2 sig parse");
    Bytes rs(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return rs;
}

// Reverses SignSm2's output: rs must hold 64 bytes, r in the first 32 and s in the last 32;
// ECDSA_SIG_set0 takes both numbers.
Bytes Sm2RsToDer(const Bytes& rs) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    Check(n > 0, "i2d_ECDSA_SIG");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// Uses the same attached id context as SignSm2; a failed init or a malformed or wrong signature
// all give false rather than an exception.
bool VerifySm2(EVP_PKEY* key, const Bytes& data, const Bytes& derSig, const std::string& id) {
    RnbCrypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(ctx.get(), pctx);
    bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx.get(), derSig.data(), derSig.size(), data.data(),
                               data.size()) == 1;
    EVP_MD_CTX_set_pkey_ctx(ctx.get(), nullptr);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// The modulus comes out unsigned big-endian with no padding, so a 2048-bit key gives 256 bytes.
Bytes RsaModulus(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    Check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1, "modulus");
    Bytes out(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
}

Bytes Sm2Point(EVP_PKEY* key) {
    unsigned char buf[65];
    size_t n = 0;
    // Only the uncompressed point 04 || X || Y of 65 bytes passes; X || Y is returned without the
    // leading 04, 64 bytes.
    Check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof(buf), &n) ==
                  1 && n == 65 && buf[0] == 0x04,
          "sm2 point");
    return Bytes(buf + 1, buf + 65);
}

// Characters that are not hex digits are skipped, so spaces or colons may separate bytes, and a
// lone trailing digit is dropped: "ab c" gives the single byte 0xAB.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    int hi = -1;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<unsigned char>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// Uppercase, two digits per byte and no separators: {0x0A, 0xFF} gives "0AFF".
std::string ToHex(const Bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes RandomBytes(size_t n) {
    Bytes out(n);
    // RAND_bytes is called only for a nonzero length; zero gives an empty vector.
    if (n != 0) Check(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "RAND_bytes");
    return out;
}

}  // namespace TestPki
