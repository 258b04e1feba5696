// PKCS#10 certification request writer.
#include <openssl/asn1.h>

#include <cstring>
#include <new>

#include "DerBuilder.h"
#include "OpenAlg.h"
#include "OsslPtr.h"
#include "ecdsa_sig_simple.h"

namespace OpenAlg {

namespace {

// An item is present only with a non-null pointer and a positive length; a zero or negative length
// counts as absent.
bool Given(const unsigned char* p, int len) { return p != nullptr && len > 0; }

// Whether a subject value can be written as a UTF8String that readers accept: UTF-8 as OpenSSL
// reads it (no stray or overlong bytes, no surrogates, nothing past U+10FFFF).
bool IsUtf8(const unsigned char* p, int len) {
    // With a null output ASN1_mbstring_copy only checks the input; a negative result means the
    // bytes are not valid UTF-8.
    return ASN1_mbstring_copy(nullptr, p, len, MBSTRING_UTF8, B_ASN1_UTF8STRING) >= 0;
}

// The public exponent given with an RSA modulus must be 65537, the only one a request carries.
bool IsExponent65537(const unsigned char* e, int len) {
    // Leading zero bytes are stripped first, so 00 01 00 01 matches while 01 00 00 01, or an
    // all-zero value that strips to length 0, does not.
    while (len > 0 && *e == 0) {
        ++e;
        --len;
    }
    return len == 3 && e[0] == 0x01 && e[1] == 0x00 && e[2] == 0x01;
}

// countryName's size (X.520: an ISO 3166 two-letter code).
constexpr int kCountryLength = 2;

// Whether every byte is one of PrintableString's characters (X.680): letters, digits, the blank
// and ' ( ) + , - . / : = ?
bool Printable(const unsigned char* p, int len) {
    static const char kMarks[] = " '()+,-./:=?";
    for (int i = 0; i < len; ++i) {
        const unsigned char c = p[i];
        const bool letterOrDigit =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // The test for 0 is needed because strchr also finds the terminating NUL of kMarks, which
        // would let a zero byte through.
        if (!letterOrDigit && (c == 0 || std::strchr(kMarks, c) == nullptr)) return false;
    }
    return true;
}

using SigSimplePtr = RnbCrypto::OsslPtr<ECDSA_SIG_simple, ECDSA_SIG_simple_free>;

// SEQUENCE { r, s } of an SM2 signature r || s (32 bytes each) with minimal INTEGERs.
DerBlock EncodeSm2Signature(const unsigned char* sig, int sigLen) {
    SigSimplePtr value(ECDSA_SIG_simple_new());
    if (!value) throw std::bad_alloc();
    // Only sigLen 64 reaches here from SetSignData, so half is 32 and r and s are the two 32-byte
    // halves.
    const int half = sigLen / 2;
    if (BN_bin2bn(sig, 32, value->r) == nullptr || BN_bin2bn(sig + half, 32, value->s) == nullptr)
        return DerBlock();
    // Encoded twice: a null buffer gives the size, then the write must produce exactly that many
    // bytes or an empty block is returned.
    const int n = i2d_ECDSA_SIG_simple(value.get(), nullptr);
    if (n <= 0) return DerBlock();
    DerBlock der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    if (i2d_ECDSA_SIG_simple(value.get(), &p) != n) return DerBlock();
    return der;
}

}  // namespace

// ---- CertificationRequestInfo ----------------------------------------------------------------

CPkcs10_CertRequstInfo::CPkcs10_CertRequstInfo() = default;
CPkcs10_CertRequstInfo::~CPkcs10_CertRequstInfo() = default;

bool CPkcs10_CertRequstInfo::Init(KEYPAIR_TYPE type, const unsigned char* cn, int cnLen,
                                  const unsigned char* ou, int ouLen, const unsigned char* o,
                                  int oLen, const unsigned char* title, int titleLen,
                                  const unsigned char* c, int cLen, const unsigned char* pubKey,
                                  int pubKeyLen, const unsigned char* pubKey2, int pubKey2Len) {
    // Stops at the first failing step; members set before it keep their new values, and CPkcs10
    // uses the result to decide whether the info may be written.
    if (!SetVersion()) return false;
    if (!SetSubject_CN(cn, cnLen, ou, ouLen, o, oLen, title, titleLen, c, cLen)) return false;
    if (!SetPubKey(type, pubKey, pubKeyLen, pubKey2, pubKey2Len)) return false;
    return SetContextSpec();
}

bool CPkcs10_CertRequstInfo::SetVersion() {
    return Der::NoThrow([&] {
        m_version = Der::Block(Tpl::B(Tpl::kRequestVersion0));
        return true;
    });
}

DerBlock CPkcs10_CertRequstInfo::ConstructSubjectSet(int type, const unsigned char* value,
                                                     int len) {
    Tpl::Bytes attr{nullptr, 0};
    switch (type) {
        case 1: attr = Tpl::B(Tpl::kAttrCn); break;
        case 2: attr = Tpl::B(Tpl::kAttrOu); break;
        case 3: attr = Tpl::B(Tpl::kAttrO); break;
        case 4: attr = Tpl::B(Tpl::kAttrTitle); break;
        case 5: attr = Tpl::B(Tpl::kAttrC); break;
        default: return DerBlock();
    }
    // The type is checked before the value, so an unknown type and an absent value both give an
    // empty block, which adds nothing when appended to the subject.
    if (!Given(value, len)) return DerBlock();
    const DerBlock attrType = Der::Block(attr);
    // countryName is a PrintableString (X.520, RFC 5280); the other items UTF8String.
    const unsigned char tag = type == 5 ? 0x13 : 0x0C;
    const DerBlock text = Der::Wrap(tag, value, static_cast<size_t>(len));
    const DerBlock typeAndValue = Der::Wrap(0x30, {&attrType, &text});
    return Der::Wrap(0x31, {&typeAndValue});
}

bool CPkcs10_CertRequstInfo::SetSubject_CN(const unsigned char* cn, int cnLen,
                                           const unsigned char* ou, int ouLen,
                                           const unsigned char* o, int oLen,
                                           const unsigned char* title, int titleLen,
                                           const unsigned char* c, int cLen) {
    // A value that is not UTF-8 would make a request no reader can decode: refused.
    const struct {
        const unsigned char* value;
        int len;
    } values[] = {{cn, cnLen}, {ou, ouLen}, {title, titleLen}, {o, oLen}, {c, cLen}};
    // All checks run before anything is built, so a refused value leaves m_subject as it was.
    for (const auto& v : values)
        if (Given(v.value, v.len) && !IsUtf8(v.value, v.len)) return false;
    // countryName is two PrintableString characters (X.520): another country cannot be written.
    if (Given(c, cLen) && (cLen != kCountryLength || !Printable(c, cLen))) return false;
    return Der::NoThrow([&] {
        // The RDNs go in the order CN, OU, title, O, C.
        const DerBlock rdns[] = {ConstructSubjectSet(1, cn, cnLen),
                                 ConstructSubjectSet(2, ou, ouLen),
                                 ConstructSubjectSet(4, title, titleLen),
                                 ConstructSubjectSet(3, o, oLen),
                                 ConstructSubjectSet(5, c, cLen)};
        // With every item absent the subject is the empty SEQUENCE 30 00, which still counts as
        // set in GetBytesLength.
        DerBlock content;
        for (const DerBlock& rdn : rdns) Der::Append(content, rdn);
        m_subject = Der::Wrap(0x30, content.data(), content.size());
        return true;
    });
}

bool CPkcs10_CertRequstInfo::SetPubKey(KEYPAIR_TYPE type, const unsigned char* pubKey,
                                       int pubKeyLen, const unsigned char* pubKey2,
                                       int pubKey2Len) {
    return Der::NoThrow([&] {
        // Cleared first so that any refusal leaves the key empty and GetBytesLength returns 0.
        m_publicKeyInfo.clear();
        if (pubKey == nullptr) return false;
        DerBlock spki;
        if (type == KEYPAIR_SM2) {
            if (pubKeyLen != 64) return false;
            Der::Append(spki, Tpl::B(Tpl::kSm2SpkiHead));
            Der::Append(spki, pubKey, 64);
        } else if (type == KEYPAIR_RSA) {
            // The exponent is optional; when given it is only checked, since kRsaExponent is
            // always appended after the modulus.
            if (Given(pubKey2, pubKey2Len) && !IsExponent65537(pubKey2, pubKey2Len)) return false;
            // The modulus length picks the template heads: 128 bytes for the 1024-bit heads, 256
            // for the 2048-bit ones; any other length is refused.
            if (pubKeyLen == 128) {
                Der::Append(spki, Tpl::B(Tpl::kRsa1024SpkiHead));
                Der::Append(spki, Tpl::B(Tpl::kAlgRsaEncryption));
                Der::Append(spki, Tpl::B(Tpl::kRsa1024KeyHead));
            } else if (pubKeyLen == 256) {
                Der::Append(spki, Tpl::B(Tpl::kRsa2048SpkiHead));
                Der::Append(spki, Tpl::B(Tpl::kAlgRsaEncryption));
                Der::Append(spki, Tpl::B(Tpl::kRsa2048KeyHead));
            } else {
                return false;
            }
            Der::Append(spki, pubKey, static_cast<size_t>(pubKeyLen));
            Der::Append(spki, Tpl::B(Tpl::kRsaExponent));
        } else {
            return false;
        }
        m_publicKeyInfo = std::move(spki);
        return true;
    });
}

bool CPkcs10_CertRequstInfo::SetContextSpec() {
    return Der::NoThrow([&] {
        m_attributes = Der::Block(Tpl::B(Tpl::kEmptyAttributes));
        return true;
    });
}

int CPkcs10_CertRequstInfo::GetBytesLength() const {
    // The length must agree with what GetBytes writes, since CPkcs10 sizes its output and outer
    // length from it.
    if (m_version.empty() || m_subject.empty() || m_publicKeyInfo.empty() || m_attributes.empty())
        return 0;
    return static_cast<int>(Der::TlvSize(m_version.size() + m_subject.size() +
                                         m_publicKeyInfo.size() + m_attributes.size()));
}

int CPkcs10_CertRequstInfo::GetBytes(unsigned char** cursor) const {
    const int n = GetBytesLength();
    if (n == 0 || cursor == nullptr || *cursor == nullptr) return 0;
    // The whole TLV is built in a temporary and copied, so the caller's buffer must already hold
    // GetBytesLength() bytes; no capacity is checked here.
    const DerBlock info =
        Der::Wrap(0x30, {&m_version, &m_subject, &m_publicKeyInfo, &m_attributes});
    std::memcpy(*cursor, info.data(), info.size());
    *cursor += info.size();
    return static_cast<int>(info.size());
}

// ---- CertificationRequest --------------------------------------------------------------------

CPkcs10::CPkcs10() : m_bInfoSet(false) {}
CPkcs10::~CPkcs10() = default;

bool CPkcs10::SetCertRequestInfo(KEYPAIR_TYPE type, const unsigned char* cn, int cnLen,
                                 const unsigned char* ou, int ouLen, const unsigned char* o,
                                 int oLen, const unsigned char* title, int titleLen,
                                 const unsigned char* c, int cLen, const unsigned char* pubKey,
                                 int pubKeyLen, const unsigned char* pubKey2, int pubKey2Len) {
    // Overwritten on every call, so a failed Init marks the info unset even after an earlier
    // success, and GetBytesLength then returns 0.
    m_bInfoSet = m_info.Init(type, cn, cnLen, ou, ouLen, o, oLen, title, titleLen, c, cLen,
                             pubKey, pubKeyLen, pubKey2, pubKey2Len);
    return m_bInfoSet;
}

bool CPkcs10::SetSignAlg(HASHTYPE type) {
    return Der::NoThrow([&] {
        Tpl::Bytes alg{nullptr, 0};
        switch (type) {
            case HASH_MD5: alg = Tpl::B(Tpl::kAlgMd5WithRsa); break;
            case HASH_SHA1: alg = Tpl::B(Tpl::kAlgSha1WithRsa); break;
            case HASH_SHA256: alg = Tpl::B(Tpl::kAlgSha256WithRsa); break;
            case HASH_SHA384: alg = Tpl::B(Tpl::kAlgSha384WithRsa); break;
            case HASH_SHA512: alg = Tpl::B(Tpl::kAlgSha512WithRsa); break;
            case HASH_SM3: alg = Tpl::B(Tpl::kAlgSm3WithSm2); break;
        }
        // An unknown flag returns false without touching m_signAlg, so an algorithm set earlier
        // stays in place.
        if (alg.data == nullptr) return false;
        m_signAlg = Der::Block(alg);
        return true;
    });
}

bool CPkcs10::SetSignData(HASHTYPE type, const unsigned char* sig, int sigLen) {
    return Der::NoThrow([&] {
        // Cleared first: a refused signature leaves IsSigned false, and GetBytes then writes only
        // the bare CertificationRequestInfo.
        m_signature.clear();
        if (sig == nullptr) return false;
        if (type == HASH_SM3) {
            if (sigLen != 64) return false;
            // The leading 00 is the BIT STRING's unused-bits octet; the DER SEQUENCE of r and s
            // follows as whole bytes.
            DerBlock bits{0x00};
            const DerBlock sequence = EncodeSm2Signature(sig, sigLen);
            if (sequence.empty()) return false;
            Der::Append(bits, sequence);
            m_signature = Der::Wrap(0x03, bits.data(), bits.size());
            return true;
        }
        // RSA signatures are copied as they are after a template head chosen by length: 128 bytes
        // take the 1024-bit head, 256 the 2048-bit one.
        if (sigLen == 128) {
            Der::Append(m_signature, Tpl::B(Tpl::kRsa1024SigHead));
        } else if (sigLen == 256) {
            Der::Append(m_signature, Tpl::B(Tpl::kRsa2048SigHead));
        } else {
            return false;
        }
        Der::Append(m_signature, sig, static_cast<size_t>(sigLen));
        return true;
    });
}

int CPkcs10::GetBytesLength() const {
    if (!m_bInfoSet) return 0;
    const size_t info = static_cast<size_t>(m_info.GetBytesLength());
    // Unsigned, the output is just the CertificationRequestInfo with no outer SEQUENCE.
    if (!IsSigned()) return static_cast<int>(info);
    return static_cast<int>(Der::TlvSize(info + m_signAlg.size() + m_signature.size()));
}

int CPkcs10::GetBytes(unsigned char* out, unsigned int capacity) const {
    const int total = GetBytesLength();
    // The capacity is checked against the whole length before any byte is written, so a short
    // buffer is left untouched.
    if (total <= 0 || out == nullptr || capacity < static_cast<unsigned int>(total)) return 0;
    unsigned char* p = out;
    if (IsSigned()) {
        const size_t content = static_cast<size_t>(m_info.GetBytesLength()) + m_signAlg.size() +
                               m_signature.size();
        *p++ = 0x30;
        X_asn1_put_length(&p, static_cast<int>(content));
    }
    // m_info.GetBytes advances p past the info, so the algorithm and signature land right after
    // it.
    m_info.GetBytes(&p);
    if (IsSigned()) {
        std::memcpy(p, m_signAlg.data(), m_signAlg.size());
        p += m_signAlg.size();
        std::memcpy(p, m_signature.data(), m_signature.size());
        p += m_signature.size();
    }
    // The count comes from the cursor, so it equals total only when every part wrote the length
    // GetBytesLength assumed.
    return static_cast<int>(p - out);
}

bool CPkcs10::WriteTo(unsigned char* out, unsigned int* len) const {
    if (len == nullptr) return false;
    const int total = GetBytesLength();
    if (total <= 0) return false;
    const unsigned int capacity = *len;
    *len = static_cast<unsigned int>(total);
    if (out == nullptr) return true;
    // False when the room is short or GetBytes writes a length other than total.
    return capacity >= static_cast<unsigned int>(total) && GetBytes(out, capacity) == total;
}

}  // namespace OpenAlg
