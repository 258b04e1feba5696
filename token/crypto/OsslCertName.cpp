// Certificate names as the bank's text, and the DER fields of a certificate object.
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "AlgCert.h"
#include "ExportFrame.h"
#include "KavroOssl.h"
#include "OsslPtr.h"
#include "Utf16.h"

namespace RnbCrypto {

namespace {

// 256 bytes is 128 UTF-16 units. A longer BMPString in the issuer makes the whole name fail.
constexpr int kMaxBmpBytes = 256;

// Attribute types outside these six get no prefix. A UTF8String value of another type is still
// appended, bare.
const char* NamePrefix(int nid) {
    switch (nid) {
        case NID_commonName: return "cn=";
        case NID_organizationalUnitName: return "ou=";
        case NID_organizationName: return "o=";
        case NID_countryName: return "c=";
        case NID_localityName: return "l=";
        case NID_stateOrProvinceName: return "st=";
        default: return "";
    }
}

// Takes code points up to 0x10FFFF, as Utf16BeToUtf8 produces. For example, U+00E9 becomes C3 A9.
void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text of a Name; false when a BMPString value cannot be converted or the text is empty.
bool NameText(const X509_NAME* name, bool issuer, std::string& text) {
    // Entries are read in their stored order. BMPString values are converted only for the issuer
    // and are skipped in a subject.
    text.clear();
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        text += NamePrefix(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        const unsigned char* bytes = ASN1_STRING_get0_data(value);
        const int len = ASN1_STRING_length(value);
        switch (ASN1_STRING_type(value)) {
            case V_ASN1_UTF8STRING:
            case V_ASN1_PRINTABLESTRING:
                text.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len));
                text += ',';
                break;
            case V_ASN1_BMPSTRING:
                if (!issuer) break;
                if (len > kMaxBmpBytes || !Utf16BeToUtf8(bytes, static_cast<size_t>(len), text))
                    return false;
                text += ',';
                break;
            default:
                break;
        }
    }
    // Only the trailing comma is dropped. A name with no usable value gives empty text, which
    // ParseCertName reports as OSSL_E_BAD_ARGUMENT.
    if (!text.empty() && text.back() == ',') text.pop_back();
    return !text.empty();
}

unsigned int ParseCertName(const unsigned char* cert, unsigned int certLen, char* text,
                           unsigned int* textLen, bool issuer) {
    // The INT_MAX limit keeps the cast to long non-negative where long is 32 bits.
    if (cert == nullptr || certLen == 0 || certLen > INT_MAX || text == nullptr ||
        textLen == nullptr)
        return OSSL_E_BAD_ARGUMENT;
    const unsigned char* p = cert;
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(certLen)));
    if (!x) return OSSL_E_BAD_ARGUMENT;
    std::string line;
    // *textLen is the capacity on input and the length without the NUL on output. "cn=A" needs 5
    // bytes. On failure *textLen is left unchanged.
    if (!NameText(issuer ? X509_get_issuer_name(x.get()) : X509_get_subject_name(x.get()), issuer,
                  line) ||
        line.size() + 1 > *textLen)
        return OSSL_E_BAD_ARGUMENT;
    std::memcpy(text, line.c_str(), line.size() + 1);
    *textLen = static_cast<unsigned int>(line.size());
    return 0;
}

}  // namespace

// Appends to out without clearing it. For example, D8 3D DE 00 decodes as a pair to U+1F600 and is
// appended as F0 9F 98 80. An odd byte count or a lone surrogate gives false.
bool Utf16BeToUtf8(const unsigned char* p, size_t n, std::string& out) {
    if (n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        const unsigned long unit = static_cast<unsigned long>(p[i]) << 8 | p[i + 1];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The low unit needs two more bytes after the high one, at i+2 and i+3.
            if (i + 3 >= n) return false;
            const unsigned long low = static_cast<unsigned long>(p[i + 2]) << 8 | p[i + 3];
            if (low < 0xDC00 || low > 0xDFFF) return false;
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            // Together with the loop's own step, this skips both units of the pair.
            i += 2;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        } else {
            AppendUtf8(out, unit);
        }
    }
    return true;
}

}  // namespace RnbCrypto

namespace Kavro {

// An empty or unparsable input leaves m_pCert null, and GetField then returns 0.
CAlgCert::CAlgCert(const unsigned char* der, int len) : m_pCert(nullptr) {
    if (der != nullptr && len > 0) {
        const unsigned char* p = der;
        m_pCert = d2i_X509(nullptr, &p, len);
    }
}

CAlgCert::~CAlgCert() { X509_free(m_pCert); }

// The serial number comes back as the full DER INTEGER; the issuer and subject come back as the
// certificate's full DER Name. Unknown field types and exceptions give 0.
int CAlgCert::GetField(int fieldType, KRW::CBufferT<unsigned char>& buffer) const {
    if (m_pCert == nullptr) return 0;
    try {
        if (fieldType == FIELD_SERIAL_NUMBER) {
            unsigned char* der = nullptr;
            const int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(m_pCert), &der);
            if (n <= 0) return 0;
            // The i2d buffer is freed when this scope ends, including when SetCBuffer throws.
            std::unique_ptr<unsigned char, void (*)(unsigned char*)> owner(
                der, [](unsigned char* q) { OPENSSL_free(q); });
            buffer.SetCBuffer(der, n);
            return 1;
        }
        const X509_NAME* name = fieldType == FIELD_ISSUER    ? X509_get_issuer_name(m_pCert)
                                : fieldType == FIELD_SUBJECT ? X509_get_subject_name(m_pCert)
                                                             : nullptr;
        const unsigned char* der = nullptr;
        size_t n = 0;
        if (name == nullptr || X509_NAME_get0_der(name, &der, &n) != 1 || n > INT_MAX) return 0;
        buffer.SetCBuffer(der, static_cast<int>(n));
        return 1;
    } catch (...) {
        return 0;
    }
}

// Parses the certificate again on each call.
int CAlgCert::GetField(const unsigned char* der, int len, int fieldType,
                       KRW::CBufferT<unsigned char>& buffer) {
    return CAlgCert(der, len).GetField(fieldType, buffer);
}

}  // namespace Kavro

using RnbCrypto::ExportFrame;

extern "C" {

// Formats the subject name; BMPString values in it are skipped.
OSSL_EXPORT unsigned int Ossl_ParseCertDN(const unsigned char* cert, unsigned int certLen,
                                          char* text, unsigned int* textLen) {
    return ExportFrame(OSSL_E_BAD_ARGUMENT, [&] {
        return RnbCrypto::ParseCertName(cert, certLen, text, textLen, false);
    });
}

// Formats the issuer name, with BMPString values converted to UTF-8.
OSSL_EXPORT unsigned int Ossl_ParseCertIssure(const unsigned char* cert, unsigned int certLen,
                                              char* text, unsigned int* textLen) {
    return ExportFrame(OSSL_E_BAD_ARGUMENT, [&] {
        return RnbCrypto::ParseCertName(cert, certLen, text, textLen, true);
    });
}

}  // extern "C"
