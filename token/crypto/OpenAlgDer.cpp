// Length octets, TLV assembly, digest identifiers and the certificate reader of the DER writers.
#include <cstring>

#include <openssl/x509.h>

#include "DerBuilder.h"
#include "OpenAlg.h"
#include "OsslPtr.h"

namespace OpenAlg {

int X_asn1_put_length(unsigned char** pp, int length) {
    // A negative length has no encoding and returns -1 with *pp untouched.
    if (length < 0) return -1;
    const size_t octets = Der::LengthOctets(static_cast<size_t>(length));
    if (pp != nullptr && *pp != nullptr) {
        unsigned char* p = *pp;
        // Short form for lengths below 0x80; otherwise a count octet 0x80 | n followed by n
        // big-endian bytes. Example: 300 needs two bytes, so this writes 82 01 2C and returns 3 +
        // 300 = 303.
        if (octets == 1) {
            *p++ = static_cast<unsigned char>(length);
        } else {
            const size_t n = octets - 1;
            *p++ = static_cast<unsigned char>(0x80 | n);
            for (size_t i = n; i-- > 0;) *p++ = static_cast<unsigned char>(length >> (8 * i));
        }
        *pp = p;
    }
    return static_cast<int>(octets) + length;
}

namespace Der {

// One octet covers 0 to 0x7F, zero included; longer lengths need a count octet plus one byte per
// significant byte, so 0x80 gives 2 and 0x10000 gives 4.
size_t LengthOctets(size_t length) {
    if (length < 0x80) return 1;
    size_t n = 0;
    for (size_t v = length; v != 0; v >>= 8) ++n;
    return 1 + n;
}

void AppendLength(DerBlock& out, size_t length) {
    const size_t octets = LengthOctets(length);
    if (octets == 1) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    out.push_back(static_cast<unsigned char>(0x80 | (octets - 1)));
    for (size_t i = octets - 1; i-- > 0;) out.push_back(static_cast<unsigned char>(length >> (8 * i)));
}

// The contents are summed first so the length octets can go before them in one pass; every entry
// in parts must be non-null.
DerBlock Wrap(unsigned char tag, std::initializer_list<const DerBlock*> parts) {
    size_t n = 0;
    for (const DerBlock* p : parts) n += p->size();
    DerBlock out;
    out.reserve(TlvSize(n));
    out.push_back(tag);
    AppendLength(out, n);
    for (const DerBlock* p : parts) Append(out, *p);
    return out;
}

DerBlock Wrap(unsigned char tag, const unsigned char* content, size_t n) {
    DerBlock out;
    out.reserve(TlvSize(n));
    out.push_back(tag);
    AppendLength(out, n);
    Append(out, content, n);
    return out;
}

DerBlock UnsignedInteger(const unsigned char* magnitude, size_t n) {
    // Leading zero bytes are dropped but one byte is always kept, and a 00 is prepended when the
    // top bit is set so the INTEGER stays positive. Example: 00 00 80 becomes 02 02 00 80; an
    // empty magnitude becomes 02 01 00, the n == 0 test keeping magnitude[0] unread.
    while (n > 1 && magnitude[0] == 0) {
        ++magnitude;
        --n;
    }
    DerBlock content;
    if (n == 0 || (magnitude[0] & 0x80) != 0) content.push_back(0x00);
    Append(content, magnitude, n);
    return Wrap(0x02, content.data(), content.size());
}

}  // namespace Der

int X_SetSignMdAlg(HASHTYPE type, DerBlock& block, int* len) {
    Tpl::Bytes alg{nullptr, 0};
    switch (type) {
        case HASH_MD5: alg = Tpl::B(Tpl::kAlgMd5); break;
        case HASH_SHA1: alg = Tpl::B(Tpl::kAlgSha1); break;
        case HASH_SHA256: alg = Tpl::B(Tpl::kAlgSha256); break;
        case HASH_SHA384: alg = Tpl::B(Tpl::kAlgSha384); break;
        case HASH_SHA512: alg = Tpl::B(Tpl::kAlgSha512); break;
        case HASH_SM3: alg = Tpl::B(Tpl::kAlgSm3); break;
    }
    // Cleared before the lookup, so an unknown flag leaves block empty and *len 0.
    block.clear();
    if (alg.data == nullptr) {
        if (len != nullptr) *len = 0;
        return 0;
    }
    block = Der::Block(alg);
    if (len != nullptr) *len = static_cast<int>(block.size());
    return 1;
}

DerBlock CertPublicKeyValue(X509* cert) {
    static constexpr unsigned char kRsa1024[] = {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};
    static constexpr unsigned char kRsa2048[] = {0x30, 0x82, 0x01, 0x0A, 0x02,
                                                 0x82, 0x01, 0x01, 0x00};
    DerBlock value;
    const ASN1_BIT_STRING* bits = cert != nullptr ? X509_get0_pubkey_bitstr(cert) : nullptr;
    if (bits == nullptr || bits->data == nullptr || bits->length <= 0) return value;
    const unsigned char* p = bits->data;
    const size_t n = static_cast<size_t>(bits->length);
    auto take = [&](size_t offset, size_t count) {
        if (n >= offset + count) value.assign(p + offset, p + offset + count);
    };
    // A prefix is matched whole and the value is copied only when enough bytes follow it; a
    // modulus of another size falls through to the EC test and, not starting with 04, gives an
    // empty value.
    if (n >= sizeof(kRsa1024) && std::memcmp(p, kRsa1024, sizeof(kRsa1024)) == 0) {
        take(sizeof(kRsa1024), 128);
    } else if (n >= sizeof(kRsa2048) && std::memcmp(p, kRsa2048, sizeof(kRsa2048)) == 0) {
        take(sizeof(kRsa2048), 256);
    } else if (p[0] == 0x04) {
        take(1, 64);
    }
    return value;
}

CCert::CCert(const unsigned char* der, int len) : m_pCert(nullptr) {
    if (der != nullptr && len > 0) {
        // d2i_X509 advances the pointer it is given, so a copy is passed; a parse failure leaves
        // m_pCert null and IsValid false.
        const unsigned char* p = der;
        m_pCert = d2i_X509(nullptr, &p, len);
    }
}

CCert::~CCert() { X509_free(m_pCert); }

int CCert::GetSerialNumber(DerBlock& out) const {
    out.clear();
    if (m_pCert == nullptr) return -1;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(m_pCert);
    // Encoded twice: first to learn the size, then into a buffer of that size.
    const int derLen = i2d_ASN1_INTEGER(serial, nullptr);
    if (derLen < 2) return -1;
    DerBlock der(static_cast<size_t>(derLen));
    unsigned char* p = der.data();
    if (i2d_ASN1_INTEGER(serial, &p) != derLen) return -1;
    // Skip tag and length octets: the content octets are what the INTEGER carries.
    size_t head = 2;
    // In long form the low bits of the first length octet count the octets that follow. Example:
    // 02 81 81 00 … has head 3, while 02 03 01 00 01 has head 2 and yields 01 00 01.
    if ((der[1] & 0x80) != 0) head += der[1] & 0x7F;
    if (head > der.size()) return -1;
    out.assign(der.begin() + static_cast<std::ptrdiff_t>(head), der.end());
    return static_cast<int>(out.size());
}

int CCert::GetIssuer(DerBlock& out) const {
    out.clear();
    if (m_pCert == nullptr) return -1;
    const unsigned char* der = nullptr;
    size_t len = 0;
    if (X509_NAME_get0_der(X509_get_issuer_name(m_pCert), &der, &len) != 1 || der == nullptr)
        return -1;
    // Copied because der points into memory owned by the certificate's name.
    out.assign(der, der + len);
    return static_cast<int>(out.size());
}

}  // namespace OpenAlg
