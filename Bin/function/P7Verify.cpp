// PKCS#7 signed-data verification of second-bank transfer records.
#include "function/P7Verify.h"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>

#include "OsslPtr.h"
#include "Vkmq.h"
#include "sm/sm2.h"
#include "sm/sm_openssl.h"

namespace RnbCrypto {

namespace {

// The file name recorded, with the line and function, in each error pushed onto OpenSSL's queue.
// kMaxRsaBlock sizes the stack block of the double-hash check, so a modulus longer than 300 bytes
// is refused rather than decrypted.
constexpr const char kErrorFile[] = "../Bin/function.h";
constexpr int kReadPiece = 4096;
constexpr int kMaxRsaBlock = 300;  // keys up to 2400 bits
constexpr int kMinPaddingFF = 8;

// Starts a new error record, attaches the file, line and function, then sets the PKCS#7 reason.
// When detail is given it is appended after "Verify error:".
void PushError(int reason, int line, const char* func, const char* detail = nullptr) {
    ERR_new();
    ERR_set_debug(kErrorFile, line, func);
    if (detail != nullptr)
        ERR_set_error(ERR_LIB_PKCS7, reason, "Verify error:%s", detail);
    else
        ERR_set_error(ERR_LIB_PKCS7, reason, nullptr);
}
// Captures the caller's own line and function, so the queue points at the failing check and not at
// PushError.
#define P7_ERROR(reason) PushError((reason), __LINE__, __func__)

using StoreCtxPtr = OsslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using StorePtr = OsslPtr<X509_STORE, X509_STORE_free>;
using BioPtr = OsslPtr<BIO, BIO_free_all>;

// Owns the two parts returned by the record parser and frees them with delete[]. kind chooses the
// signature check and how long a head is cut from b.
struct ParsedRecord {
    std::unique_ptr<unsigned char[]> a, b;
    unsigned int aLen = 0, bLen = 0, bOffset = 0;
    int kind = 0;
};

// The signed content of a signed (or signed-and-enveloped) PKCS#7; null when there is none.
const ASN1_OCTET_STRING* SignedContent(PKCS7* p7) {
    // Only a signed PKCS#7 with inner contents yields data. The octet string stays owned by p7.
    if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) return nullptr;
    PKCS7* inner = p7->d.sign->contents;
    return inner != nullptr ? PKCS7_get_octet_string(inner) : nullptr;
}

// The form follows from the first bytes. For example, data starting with byte 0x11 is parsed as
// binary, and data starting with the characters "11" is parsed as ASCII (form 0). Anything else is
// refused before the parser runs.
bool ParseRecord(const ASN1_OCTET_STRING* os, ParsedRecord& r) {
    if (os == nullptr || os->data == nullptr || os->length <= 0) return false;
    int form;
    if (os->data[0] == 0x11)
        form = Kvro::VKMQ_FORM_BINARY;
    else if (os->length >= 2 && os->data[0] == '1' && os->data[1] == '1')
        form = 0;
    else
        return false;
    unsigned char *a = nullptr, *b = nullptr;
    const bool ok = Kvro::VKMQTransDataParse(form, os->data, static_cast<unsigned int>(os->length),
                                             &r.kind, &a, &r.aLen, &b, &r.bLen, &r.bOffset);
    // The returned buffers are taken into r even when parsing fails, so they are freed on both
    // outcomes.
    r.a.reset(a);
    r.b.reset(b);
    return ok;
}

// One output of the verification: a value and its zero go to out when its room *outLen holds
// them. A null pair is not wanted.
struct Output {
    unsigned char* out;
    unsigned int* outLen;
    const unsigned char* value;
    unsigned int n;

    bool Wanted() const { return out != nullptr && outLen != nullptr; }
    // Needs room for the value plus its zero byte; a room of 10 holds at most 9 bytes. The 64-bit
    // sum keeps n = UINT_MAX from wrapping to 0.
    bool Fits() const { return !Wanted() || *outLen >= n + 1ull; }
    void Write() const {
        if (!Wanted()) return;
        std::memcpy(out, value, n);
        out[n] = 0;
        *outLen = n;
    }
};

// Writes both outputs, or (when either does not fit) neither.
bool HandOut(const Output& first, const Output& second) {
    // Both rooms are checked before either is written, so the caller never gets one output filled
    // and the other stale.
    if (!first.Fits() || !second.Fits()) return false;
    first.Write();
    second.Write();
    return true;
}

// Computes the 32-byte SM3 value e from the default SM2 id, the public key and the signed content,
// then checks enc_digest against e with that key. A key that is not EC, or any e length other than
// 32, fails.
bool Sm2Verify(const ASN1_OCTET_STRING* content, PKCS7_SIGNER_INFO* si, X509* cert) {
    EvpPkeyPtr pkey(rnb::sm::X509_get_pubkey_sm(cert));
    const EC_KEY* ec = pkey ? EVP_PKEY_get0_EC_KEY(pkey.get()) : nullptr;
    if (ec == nullptr || si->enc_digest == nullptr) return false;
    unsigned char e[32];
    if (rnb::sm::SM2_do_sm3(rnb::sm::SM2_DEFAULT_ID, rnb::sm::SM2_DEFAULT_ID_LEN, content->data,
                            content->length, e, ec) != 32)
        return false;
    return rnb::sm::SM2_verify(0, e, 32, si->enc_digest->data, si->enc_digest->length,
                               const_cast<EC_KEY*>(ec)) > 0;
}

// Maps the signer's digest algorithm OID to an OpenSSL digest through its short name. The result
// is null when the algorithm is unknown.
const EVP_MD* SignerDigest(const PKCS7_SIGNER_INFO* si) {
    if (si->digest_alg == nullptr) return nullptr;
    return EVP_get_digestbyname(OBJ_nid2sn(OBJ_obj2nid(si->digest_alg->algorithm)));
}

// Besides matching bytes, the produced length must equal the digest's size. The comparison time
// does not depend on where the bytes differ.
bool DigestEquals(const EVP_MD* md, const unsigned char* data, unsigned int len,
                  const unsigned char* expected) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    return EVP_Digest(data, len, digest, &n, md, nullptr) == 1 &&
           n == static_cast<unsigned int>(EVP_MD_get_size(md)) &&
           CRYPTO_memcmp(digest, expected, n) == 0;
}

// Exactly ten decimal digits.
bool Digits10(const unsigned char* p, unsigned long long* value) {
    // Reads exactly ten bytes, which the caller must have checked exist. For example, "0000000012"
    // gives 12, and any non-digit fails with *value untouched.
    unsigned long long v = 0;
    for (int i = 0; i < 10; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(p[i] - '0');
    }
    *value = v;
    return true;
}

}  // namespace

// Returns ok unchanged.
int verify_callback(int ok, X509_STORE_CTX* /*ctx*/) { return ok; }

// On any failure the StorePtr frees the half-built store; release hands ownership to the caller
// only on success.
X509_STORE* create_store() {
    StorePtr store(X509_STORE_new());
    if (!store) return nullptr;
    X509_STORE_set_verify_cb(store.get(), verify_callback);
    if (X509_STORE_set_default_paths(store.get()) != 1) return nullptr;
    return store.release();
}

// Layout: a head of VKMQ_ASCII_HEAD bytes, then tag "21", ten length digits and its value, then
// tag "22", ten digits and its value. For example, with head H and "21" of length 5, tag "22" is
// expected at H+17. Bytes after element 22's value are allowed.
int ParseTLV_VKMQ(const unsigned char* content, unsigned int contentLen,
                  const unsigned char** first, unsigned int* firstLen,
                  const unsigned char** second, unsigned int* secondLen) {
    if (content == nullptr || first == nullptr || firstLen == nullptr || second == nullptr ||
        secondLen == nullptr)
        return 0;
    const unsigned long long len = contentLen;
    unsigned long long pos = Kvro::VKMQ_ASCII_HEAD, value = 0;
    // Element "21": skipped.
    if (len < pos + 12 || content[pos] != '2' || content[pos + 1] != '1' ||
        !Digits10(content + pos + 2, &value) || value > len - pos - 12)
        return 0;
    // No overflow: the 64-bit value was already checked against len - pos - 12, and that
    // subtraction only runs after len >= pos + 12 held.
    pos += 12 + value;
    // Element "22": the second part.
    if (len < pos + 12 || content[pos] != '2' || content[pos + 1] != '2' ||
        !Digits10(content + pos + 2, &value) || value > len - pos - 12)
        return 0;
    *first = content;
    *firstLen = contentLen;
    *second = content + pos + 12;
    *secondLen = static_cast<unsigned int>(value);
    return 1;
}

// Only the type failure pushes an error; every other refusal just returns 0.
int PKCS7_signatureVerify_doublehash(BIO* /*bio*/, PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* cert) {
    if (!PKCS7_type_is_signed(p7) && !PKCS7_type_is_signedAndEnveloped(p7)) {
        P7_ERROR(PKCS7_R_WRONG_PKCS7_TYPE);
        return 0;
    }
    const EVP_MD* md = SignerDigest(si);
    if (md == nullptr || si->enc_digest == nullptr) return 0;
    const int m = EVP_MD_get_size(md);
    EVP_PKEY* pkey = X509_get0_pubkey(cert);
    const RSA* rsa = pkey != nullptr ? EVP_PKEY_get0_RSA(pkey) : nullptr;
    if (rsa == nullptr || m <= 0) return 0;
    const int k = RSA_size(rsa);
    if (k <= 0 || k > kMaxRsaBlock) return 0;
    unsigned char block[kMaxRsaBlock];
    // RSA_NO_PADDING returns the raw block, so the padding is checked by hand below. A block
    // shorter than the modulus (n != k) fails.
    const int n = RSA_public_decrypt(si->enc_digest->length, si->enc_digest->data, block,
                                     const_cast<RSA*>(rsa), RSA_NO_PADDING);
    // A fully specified block: 00 01, at least eight FF, 00, then exactly H1 || H2.
    const int hashes = 2 * m;
    // Example: a 2048-bit key (k 256) with SHA-256 (m 32) gives hashes 64 and ffCount 189. Then
    // block[191] must be 00, and H1 starts at 192.
    const int ffCount = k - 3 - hashes;
    if (n != k || ffCount < kMinPaddingFF || block[0] != 0x00 || block[1] != 0x01 ||
        block[2 + ffCount] != 0x00)
        return 0;
    for (int i = 0; i < ffCount; ++i)
        if (block[2 + i] != 0xFF) return 0;
    const unsigned char* h1 = block + k - hashes;
    const unsigned char* h2 = h1 + m;

    const ASN1_OCTET_STRING* os = SignedContent(p7);
    const unsigned char *first = nullptr, *second = nullptr;
    unsigned int firstLen = 0, secondLen = 0;
    if (os == nullptr || os->length <= 0 ||
        ParseTLV_VKMQ(os->data, static_cast<unsigned int>(os->length), &first, &firstLen, &second,
                      &secondLen) != 1)
        return 0;
    // Both digests must match: H1 over the whole content, H2 over element 22's value.
    return DigestEquals(md, first, firstLen, h1) && DigestEquals(md, second, secondLen, h2) ? 1 : 0;
}

int PKCS7_signatureVerify_qvt(BIO* bio, PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* cert,
                              unsigned char* content, unsigned int* contentLen,
                              unsigned char* data, unsigned int* dataLen) {
    if (!PKCS7_type_is_signed(p7) && !PKCS7_type_is_signedAndEnveloped(p7)) {
        P7_ERROR(PKCS7_R_WRONG_PKCS7_TYPE);
        return 0;
    }
    const ASN1_OCTET_STRING* os = SignedContent(p7);
    ParsedRecord record;
    // The record is parsed before any signature check, so a signer over content that is not a
    // transfer record fails at once.
    if (si == nullptr || cert == nullptr || !ParseRecord(os, record)) return 0;

    bool valid;
    // An SM3 digest algorithm selects SM2 whatever the record's form; otherwise the record kind
    // picks the check.
    if (si->digest_alg != nullptr && OBJ_obj2nid(si->digest_alg->algorithm) == NID_sm3)
        valid = Sm2Verify(os, si, cert);
    else if (record.kind == Kvro::VKMQ_KIND_BINARY)
        valid = PKCS7_signatureVerify(bio, p7, si, cert) > 0;
    else
        valid = PKCS7_signatureVerify_doublehash(bio, p7, si, cert) > 0;
    if (!valid) return 0;

    // The data output is b with its head removed; the content output is a as parsed.
    const unsigned int head =
        record.kind == Kvro::VKMQ_KIND_BINARY ? Kvro::VKMQ_BINARY_HEAD : Kvro::VKMQ_ASCII_HEAD;
    return HandOut({content, contentLen, record.a.get(), record.aLen},
                   {data, dataLen, record.b.get() + head, record.bLen - head})
               ? 1
               : 0;
}

// Order: argument and type checks, signer lookup, chain checks unless PKCS7_NOVERIFY, reading the
// content through the digest chain, then each signer's signature.
int PKCS7_verify_vkmq(PKCS7* p7, STACK_OF(X509)* certs, X509_STORE* store, BIO* indata, BIO* out,
                      int flags, unsigned char* content, unsigned int* contentLen,
                      unsigned char* data, unsigned int* dataLen) {
    if (p7 == nullptr) {
        P7_ERROR(PKCS7_R_INVALID_NULL_POINTER);
        return 0;
    }
    if (!PKCS7_type_is_signed(p7)) {
        P7_ERROR(PKCS7_R_WRONG_CONTENT_TYPE);
        return 0;
    }
    if (PKCS7_get_detached(p7) && indata == nullptr) {
        P7_ERROR(PKCS7_R_NO_CONTENT);
        return 0;
    }
    STACK_OF(PKCS7_SIGNER_INFO)* sinfos = PKCS7_get_signer_info(p7);
    if (sinfos == nullptr || sk_PKCS7_SIGNER_INFO_num(sinfos) <= 0) {
        P7_ERROR(PKCS7_R_NO_SIGNATURES_ON_DATA);
        return 0;
    }
    // The signers are owned by the PKCS#7 (or certs); only the stack is ours.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> signers(
        PKCS7_get0_signers(p7, certs, flags), [](STACK_OF(X509)* s) { sk_X509_free(s); });
    if (!signers) return 0;

    // With PKCS7_NOVERIFY no store is needed and the certificate chains are not checked.
    if ((flags & PKCS7_NOVERIFY) == 0) {
        if (store == nullptr) {
            P7_ERROR(PKCS7_R_INVALID_NULL_POINTER);
            return 0;
        }
        StoreCtxPtr ctx(X509_STORE_CTX_new());
        if (!ctx) {
            P7_ERROR(ERR_R_MALLOC_FAILURE);
            return 0;
        }
        for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
            X509* signer = sk_X509_value(signers.get(), i);
            // The PKCS#7's own certificates serve as untrusted intermediates; only the store
            // supplies trust.
            if (X509_STORE_CTX_init(ctx.get(), store, signer, p7->d.sign->cert) != 1) {
                P7_ERROR(ERR_R_X509_LIB);
                return 0;
            }
            // Checks the chain for the S/MIME signing purpose.
            X509_STORE_CTX_set_default(ctx.get(), "smime_sign");
            const int verified = X509_verify_cert(ctx.get());
            if (verified <= 0) {
                // The pushed detail is the text of the chain error OpenSSL recorded.
                PushError(PKCS7_R_CERTIFICATE_VERIFY_ERROR, __LINE__, __func__,
                          X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
                return 0;
            }
            // Clears the context so the same one can be initialised for the next signer.
            X509_STORE_CTX_cleanup(ctx.get());
        }
    }

    // The content is read to its end through the digest BIO chain. The chain's digests are what
    // PKCS7_signatureVerify later compares, so this read must come before the signer checks.
    BioPtr p7bio(PKCS7_dataInit(p7, indata));
    if (!p7bio) return 0;
    std::vector<unsigned char> piece(kReadPiece);
    for (;;) {
        const int n = BIO_read(p7bio.get(), piece.data(), kReadPiece);
        if (n <= 0) break;
        if (out != nullptr) BIO_write(out, piece.data(), n);
    }
    // PKCS7_dataInit put indata at the end of the chain; it stays the caller's.
    if (indata != nullptr) BIO_pop(indata);

    // Every signer checks the same content; the outputs are handed out by the last check, once
    // all signers before it verified.
    const int count = sk_PKCS7_SIGNER_INFO_num(sinfos);
    for (int i = 0; i < count; ++i) {
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sinfos, i);
        X509* signer = sk_X509_value(signers.get(), i);
        // Earlier signers get null outputs, so nothing is written until every signer before the
        // last has verified.
        const bool last = i == count - 1;
        if (PKCS7_signatureVerify_qvt(p7bio.get(), p7, si, signer, last ? content : nullptr,
                                      last ? contentLen : nullptr, last ? data : nullptr,
                                      last ? dataLen : nullptr) <= 0) {
            P7_ERROR(PKCS7_R_SIGNATURE_FAILURE);
            return 0;
        }
    }
    return 1;
}

// Bad DER or an out-of-range length leaves p7 null. PKCS7_verify_vkmq then pushes an
// invalid-null-pointer error. The limit keeps the length within a positive long.
int P7_verify(const unsigned char* der, unsigned int derLen, unsigned char* content,
              unsigned int* contentLen, unsigned char* data, unsigned int* dataLen) {
    Pkcs7Ptr p7;
    if (der != nullptr && derLen != 0 && derLen <= 0x7FFFFFFF) {
        const unsigned char* p = der;
        p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(derLen)));
    }
    StorePtr store(create_store());
    if (!store) return 0;
    // Flags 0: chains are verified against the default store, with no extra certificates, detached
    // data or copy of the content.
    return PKCS7_verify_vkmq(p7.get(), nullptr, store.get(), nullptr, nullptr, 0, content,
                             contentLen, data, dataLen);
}

}  // namespace RnbCrypto
