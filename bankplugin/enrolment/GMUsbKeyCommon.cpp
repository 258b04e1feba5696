// The enrolment frame: certificate names and the enrolment side's name matchers.
#include "GMUsbKeyCommon.h"

#include <cstring>
#include <string>

#include <openssl/x509.h>

#include "KavroHandlerCertDN.h"
#include "OsslPtr.h"

// Decodes a DER certificate so its name text can be formatted, and matches the enrolment side's
// name texts against wanted serials and name parts. CompareCertDN and CompareCertDNEx both go
// through MatchName, which compares the serials, then either looks for the parts anywhere in the
// text or compares each tag's value exactly.
template class KRW::CKrwList<_ST_REG_CERTDATA*>;
template class KRW::CKrwList<_st_delcerts*>;

int CGMUsbKeyCommonEx::GetCertNameStr(int kind, const void* der, int derLength, char* out,
                                      int* outLen) {
  if (der == nullptr || derLength <= 0) return -1;
  // d2i_X509 moves the pointer it is given past the bytes it reads, so a copy is passed and der
  // stays untouched.
  const unsigned char* p = static_cast<const unsigned char*>(der);
  // X509Ptr frees the decoded certificate on every return path.
  RnbCrypto::X509Ptr cert(d2i_X509(nullptr, &p, derLength));
  if (!cert) return -1;
  return KavroHandlerCertDN::ParseDetailCertDN(kind, cert.get(),
                                               reinterpret_cast<unsigned char*>(out), outLen);
}

namespace Enrolment {

namespace {

// Treating null as empty keeps strstr and strcmp from ever receiving a null pointer.
const char* OrEmpty(const char* text) { return text == nullptr ? "" : text; }

// The value behind the first occurrence of tag, up to the next ", " or the end.
bool FindValue(const char* text, const char* tag, std::string& value) {
  const char* at = std::strstr(text, tag);
  if (at == nullptr) return false;
  at += std::strlen(tag);
  const char* end = std::strstr(at, ", ");
  // Example: for "CN=Ann, O=Bank" and the tag "CN=", value becomes "Ann".
  value.assign(at, end == nullptr ? std::strlen(at) : static_cast<std::size_t>(end - at));
  return true;
}

// Both matchers: t and c null leave the title and the country out of the comparison.
int MatchName(const char* serialA, const char* text, const char* serialB, const char* cn,
              const char* o, const char* ou, const char* t, const char* c) {
  text = OrEmpty(text);
  cn = OrEmpty(cn);
  o = OrEmpty(o);
  ou = OrEmpty(ou);
  // A null serial and an empty one count as equal.
  if (std::strcmp(OrEmpty(serialA), OrEmpty(serialB)) != 0) return 0;
  if (*cn == '\0' || *o == '\0' || *ou == '\0') {
    for (const char* wanted : {cn, o, ou}) {
      // An empty part is skipped. Example: cn "Ann", o "" and ou "Ops" need both "Ann" and "Ops"
      // somewhere in text.
      if (*wanted != '\0' && std::strstr(text, wanted) == nullptr) return 0;
    }
    return 1;
  }
  std::string cnValue, oValue, ouValue;
  if (!FindValue(text, "CN=", cnValue) || !FindValue(text, "O=", oValue) ||
      !FindValue(text, "OU=", ouValue) || cnValue != cn || oValue != o || ouValue != ou) {
    return 0;
  }
  // A null t or c (CompareCertDN) leaves the title and country out.
  if (t == nullptr || c == nullptr) return 1;
  std::string title, country;
  const bool hasTitle = FindValue(text, "T=", title) || FindValue(text, "TITLE=", title);
  const bool hasCountry = FindValue(text, "C=", country);
  if ((*t != '\0' && !hasTitle) || (*c != '\0' && !hasCountry)) return 0;
  // A component that is missing leaves its string empty, so it matches an empty t or c.
  return title == t && country == c ? 1 : 0;
}

}  // namespace

int CompareCertDN(const char* serialA, const char* text, const char* serialB, const char* cn,
                  const char* o, const char* ou) {
  return MatchName(serialA, text, serialB, cn, o, ou, nullptr, nullptr);
}

int CompareCertDNEx(const char* serialA, const char* text, const char* serialB, const char* cn,
                    const char* o, const char* ou, const char* t, const char* c) {
  // Passing non-null t and c means the title and country are always compared.
  return MatchName(serialA, text, serialB, cn, o, ou, OrEmpty(t), OrEmpty(c));
}

}  // namespace Enrolment
