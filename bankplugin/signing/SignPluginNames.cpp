// The signing facade's certificates and names, and its small text helpers.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "CertNames.h"
#include "KavroHandlerCertDN.h"
#include "SignPlugin.h"

namespace {

constexpr long kRefused = 4;
constexpr long kNoCertificate = 14;
constexpr long kNoDevice = 15;
// The 32-bit code 0xE011FFFF sign-extended into a long, the form the facade gives all such codes.
constexpr long kBadCertificate = static_cast<std::int32_t>(0xE011FFFFu);
// Room for one name text and its terminator; Ossl_ParseCertDN refuses a longer name, so
// X_CompareCertDN answers 14 for it and JoinedNames leaves that certificate out.
constexpr int kNameRoom = 256;
// The wrapper's listing buffers.
constexpr unsigned int kNamesRoom = 1024;
// The whole certificate listing must fit here, or EnumCertDNFromTokenEx fails and JoinedNames
// answers 14.
constexpr unsigned int kCertsRoom = 8192;
constexpr char kSeparator[] = "||";

// A BMPString (UCS-2 big-endian; surrogate pairs joined) in the multibyte encoding of the
// current locale; false when a character cannot be written there.
bool BmpToLocale(const ASN1_STRING* value, std::string& text) {
  const unsigned char* p = ASN1_STRING_get0_data(value);
  const int n = ASN1_STRING_length(value);
  // An odd byte count is not UCS-2; false leaves the value out of the name.
  if (n % 2 != 0) return false;
  std::wstring wide;
  for (int i = 0; i + 1 < n; i += 2) {
    unsigned int c = (static_cast<unsigned int>(p[i]) << 8) | p[i + 1];
    // A high surrogate followed by a low one forms one code point, e.g. D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, and i also skips the low half.
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < n) {
      const unsigned int low = (static_cast<unsigned int>(p[i + 2]) << 8) | p[i + 3];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // A zero character or an unpaired surrogate ends the conversion with false.
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return false;
    wide += static_cast<wchar_t>(c);
  }
  // One conversion state is carried across all characters, as wcrtomb needs for stateful
  // encodings; it returns (size_t)-1 for a character the locale has no form for.
  std::mbstate_t state{};
  char piece[MB_LEN_MAX];
  text.clear();
  for (wchar_t c : wide) {
    const std::size_t m = std::wcrtomb(piece, c, &state);
    if (m == static_cast<std::size_t>(-1)) return false;
    text.append(piece, m);
  }
  return true;
}

// The facade's subject-name text; false when the certificate does not decode.
bool SubjectName(const unsigned char* der, int derLength, std::string& text) {
  const unsigned char* p = der;
  // d2i_X509 advances the pointer it is given, so a copy of der is passed.
  X509* cert = d2i_X509(nullptr, &p, derLength);
  if (cert == nullptr) return false;
  const X509_NAME* name = X509_get_subject_name(cert);
  text.clear();
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    // The prefix is appended before the value's type is checked, so a skipped value still leaves
    // its prefix in the text.
    text += KavroHandlerCertDN::TagOf(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    const int type = ASN1_STRING_type(value);
    std::string v;
    if (type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING) {
      v.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
               static_cast<std::size_t>(ASN1_STRING_length(value)));
    } else if (type != V_ASN1_BMPSTRING || !BmpToLocale(value, v)) {
      // Other string types, and BMP values that fail conversion, are skipped together with their
      // comma.
      continue;
    }
    text += v;
    text += ',';
  }
  X509_free(cert);
  // Only a final comma is removed: two values A and B give "<prefix>A,<prefix>B"; when the last
  // entry was skipped, the text ends with its prefix and nothing is removed.
  if (!text.empty() && text.back() == ',') text.pop_back();
  return true;
}

}  // namespace

long CSignPlugin::Ossl_ParseCertDN(unsigned char* der, int derLen, char* out, int* outLen) {
  // A null argument and a non-positive length give the same code as a certificate that does not
  // decode.
  if (der == nullptr || out == nullptr || outLen == nullptr || derLen <= 0)
    return Keep(kBadCertificate);
  std::string text;
  if (!SubjectName(der, derLen, text)) return Keep(kBadCertificate);
  // The room counts the terminator, so a 10-character name needs *outLen of at least 11; on
  // refusal neither out nor *outLen changes.
  if (*outLen < 0 || text.size() + 1 > static_cast<std::size_t>(*outLen)) return Keep(kRefused);
  std::memcpy(out, text.c_str(), text.size() + 1);
  *outLen = static_cast<int>(text.size());
  return Keep(0);
}

long CSignPlugin::X_CompareCertDN(char* dn) {
  // A certificate is required before dn is looked at, so even an empty dn gives 14 without one.
  if (m_certLength == 0 || m_cert[0] == 0) return Keep(kNoCertificate);
  if (dn == nullptr || *dn == '\0') return Keep(0);
  char name[kNameRoom] = {};
  int length = kNameRoom;
  // A name that does not decode or does not fit 256 bytes is reported as 14.
  if (Ossl_ParseCertDN(m_cert, static_cast<int>(m_certLength), name, &length) != 0)
    return Keep(kNoCertificate);
  const std::size_t dnLength = std::strlen(dn);
  // Only dn's own bytes are compared, so dn "CN=A" also matches a name starting "CN=Ab".
  if (static_cast<std::size_t>(length) < dnLength || std::memcmp(name, dn, dnLength) != 0)
    return Keep(kNoCertificate);
  return Keep(0);
}

long CSignPlugin::X_GetSignCert() {
  // Any non-zero result of device selection is reported as 15.
  if (ConnectDevice() != 0) return Keep(kNoDevice);
  // The room handed to the listing is kCertRoom, the size the header gives the certificate
  // storage.
  m_certLength = kCertRoom;
  if (EnumCertDNFromToken(m_containerName, kContainerRoom, m_cert, &m_certLength, &m_keySpec) !=
      0) {
    // Zeroed because a room too small leaves the needed length in m_certLength; afterwards
    // X_CompareCertDN answers 14.
    m_certLength = 0;
    return Keep(kNoCertificate);
  }
  // The listing succeeds with length 0 when the key holds fewer than two bytes of certificates or
  // names.
  return Keep(m_certLength == 0 ? kNoCertificate : 0);
}

long CSignPlugin::JoinedNames(std::string& names) {
  // Cleared first, so every failure leaves an empty text.
  names.clear();
  if (ConnectDevice() != 0) return Keep(kNoDevice);
  std::vector<char> nameRecords(kNamesRoom);
  std::vector<unsigned char> certs(kCertsRoom);
  unsigned int certsLength = kCertsRoom;
  int unused = 0;
  if (EnumCertDNFromTokenEx(nameRecords.data(), kNamesRoom, certs.data(), &certsLength, &unused) !=
      0)
    return Keep(kNoCertificate);
  if (certsLength == 0) return Keep(kNoCertificate);
  // Trimmed to the listing's length, so the walk sees only the records delivered.
  certs.resize(certsLength);
  BankApi::ForEachCert(certs, [&](const unsigned char* der, std::size_t length) {
    char name[kNameRoom] = {};
    int nameLength = kNameRoom;
    if (Ossl_ParseCertDN(const_cast<unsigned char*>(der), static_cast<int>(length), name,
                         &nameLength) == 0) {
      // Every name is followed by "||"; certificates whose names fail are skipped without one.
      names.append(name, static_cast<std::size_t>(nameLength));
      names += kSeparator;
    }
    return false;
  });
  // Drops the trailing "||": names A and B give "A||B"; when no name parsed, the text is empty and
  // the code is still 0.
  if (names.size() >= 2) names.resize(names.size() - 2);
  return Keep(0);
}

long CSignPlugin::X_GetAllSignCertDN(char* out, unsigned int* outLen) {
  std::string names;
  const long listed = JoinedNames(names);
  // Without outLen the listing's failure code is returned, else 4; the listing runs first either
  // way.
  if (outLen == nullptr) return Keep(listed != 0 ? listed : kRefused);
  const unsigned int room = *outLen;
  if (listed != 0) {
    // On a listing failure a buffer with room gets an empty string and the length reads 0.
    if (out != nullptr && room > 0) out[0] = '\0';
    *outLen = 0;
    return Keep(listed);
  }
  const unsigned int length = static_cast<unsigned int>(names.size());
  if (out == nullptr) {
    *outLen = length;
    return Keep(0);
  }
  // A room equal to the length takes the names without terminator, e.g. 8 bytes of names into a
  // room of 8.
  if (room < length) {
    *outLen = length;
    return Keep(kRefused);
  }
  std::memcpy(out, names.data(), length);
  if (room > length) out[length] = '\0';
  *outLen = length;
  return Keep(0);
}

long CSignPlugin::GetSignCert(unsigned char* out, unsigned int* outLen) {
  std::string names;
  const long listed = JoinedNames(names);
  if (listed != 0) return Keep(listed);
  if (outLen == nullptr) return Keep(kRefused);
  const unsigned int length = static_cast<unsigned int>(names.size());
  const unsigned int room = *outLen;
  *outLen = length;
  if (out == nullptr) return Keep(0);
  if (room < length) return Keep(kRefused);
  std::memcpy(out, names.data(), length);
  return Keep(0);
}

std::uint32_t CSignPlugin::HexToStr(unsigned char* data, std::uint32_t len, char* out) {
  if (out != nullptr) {
    // Each byte's terminator is overwritten by the next byte's digits; the last one lands at out[2
    // * len], so out needs 2 * len + 1 bytes, e.g. {0xAB, 0x01} gives "ab01".
    for (std::uint32_t i = 0; i < len; ++i) std::snprintf(out + 2 * i, 3, "%02x", data[i]);
    if (len == 0) out[0] = '\0';
  }
  // The digit count is returned even for a null out, so a null out asks for the size.
  return 2 * len;
}

long CSignPlugin::GetVersion(char* out) {
  if (out != nullptr) std::memcpy(out, "1.0.0.1", sizeof("1.0.0.1"));
  return Keep(0);
}

long CSignPlugin::GetJWDVersion(char* out) {
  if (out != nullptr) std::memcpy(out, "1001", sizeof("1001"));
  return Keep(0);
}
