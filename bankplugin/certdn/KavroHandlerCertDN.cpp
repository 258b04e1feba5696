// Name text of certificates and the bank's matching rules.
#include "KavroHandlerCertDN.h"

#include <cstring>
#include <map>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include "CommonToolToBank.h"
#include "rnbhQVT.h"

namespace {

// Trailing NUL bytes of a stored or converted value are removed, so "ABC\0" and "ABC" give the
// same text.
void DropTrailingNuls(std::string& value) {
  while (!value.empty() && value.back() == '\0') value.pop_back();
}

// The value of one component as written, or false when the component is left out: UTF8String
// and PrintableString values as stored; for an attribute with a tag, BMPString, T61String and
// IA5String values converted to UTF-8 as well.
bool ValueText(const ASN1_STRING* value, bool tagged, std::string& text) {
  // An untagged attribute thus keeps only UTF8String and PrintableString values, written as its
  // bare value; an untagged IA5String value is left out.
  const int type = ASN1_STRING_type(value);
  if (type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING) {
    text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                static_cast<std::size_t>(ASN1_STRING_length(value)));
  } else if (tagged &&
             (type == V_ASN1_BMPSTRING || type == V_ASN1_T61STRING || type == V_ASN1_IA5STRING)) {
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the converted text, which is freed with OPENSSL_free after the
    // copy. A negative result means the conversion failed, and the component is skipped.
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) return false;
    text.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  } else {
    return false;
  }
  DropTrailingNuls(text);
  return true;
}

// One component of a text for the comparisons: from the first occurrence of its tag (included)
// to the next comma or the end.
struct Component {
  bool present = false;
  std::string text;
};

// strstr finds the tag anywhere in the text, not only at the start of a component. The component
// runs to the next comma, so a value that contains a comma is cut there.
Component FindComponent(const char* text, const char* tag) {
  Component c;
  const char* at = std::strstr(text, tag);
  if (at == nullptr) return c;
  const char* end = std::strchr(at, ',');
  c.present = true;
  c.text.assign(at, end == nullptr ? std::strlen(at) : static_cast<std::size_t>(end - at));
  return c;
}

constexpr const char* kComparedTags[] = {"CN=", "O=", "OU=", "T=", "C="};
constexpr int kCn = 0, kO = 1, kOu = 2, kT = 3, kC = 4;

// part[i] holds the component for kComparedTags[i], indexed by kCn to kC.
struct Components {
  Component part[5];
  explicit Components(const char* text) {
    for (int i = 0; i < 5; ++i) part[i] = FindComponent(text, kComparedTags[i]);
  }
};

bool Same(const Component& a, const Component& b) {
  return a.present == b.present && a.text == b.text;
}

}  // namespace

const char* KavroHandlerCertDN::TagOf(int nid) {
  switch (nid) {
    case NID_commonName: return "CN=";
    case NID_countryName: return "C=";
    case NID_localityName: return "L=";
    case NID_stateOrProvinceName: return "S=";
    case NID_organizationName: return "O=";
    case NID_organizationalUnitName: return "OU=";
    case NID_title: return "T=";
    default: return "";
  }
}

// Example: CN "Ann" (UTF8String) and O "Bank" (PrintableString) give "CN=Ann,O=Bank". Each kept
// component gets a trailing comma, and the last comma is removed at the end; a name with no kept
// component gives "".
std::string KavroHandlerCertDN::NameText(const X509_NAME* name) {
  std::string text;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const char* tag = TagOf(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    std::string value;
    if (!ValueText(X509_NAME_ENTRY_get_data(entry), *tag != '\0', value)) continue;
    text += tag;
    text += value;
    text += ',';
  }
  if (!text.empty()) text.pop_back();
  return text;
}

// Example: the text "CN=A" needs room 5. *outLen 4 on entry gives RNB_BANK_TOO_SMALL with *outLen
// 5; *outLen 5 gives 0, with "CN=A" and its NUL written and *outLen 4.
int KavroHandlerCertDN::ParseDetailCertDN(int kind, void* x509, unsigned char* out, int* outLen) {
  if (x509 == nullptr || outLen == nullptr) return -1;
  X509* cert = static_cast<X509*>(x509);
  const std::string text =
      NameText(kind == 2 ? X509_get_subject_name(cert) : X509_get_issuer_name(cert));
  const int room = static_cast<int>(text.size() + 1);
  if (out == nullptr) {
    *outLen = room;
    return 0;
  }
  if (*outLen < room) {
    *outLen = room;
    return RNB_BANK_TOO_SMALL;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  *outLen = static_cast<int>(text.size());
  return 0;
}

int KavroHandlerCertDN::CompareCertDN(const char* pattern, char* text, int) {
  if (pattern == nullptr || text == nullptr) return 0;
  const Components want(pattern);
  const Components have(text);
  // compare(3, ...) skips the "CN=" at the front of the text's component: pattern "ANN" matches
  // "O=X,CN=ANN,C=Y", whose component is "CN=ANN".
  if (!want.part[kCn].present) {
    // A bare common name: equal to the value behind the text's "CN=".
    return have.part[kCn].present && have.part[kCn].text.compare(3, std::string::npos, pattern) == 0
               ? 1
               : 0;
  }
  // Full form: pattern "CN=A,O=B,OU=C" matches only a text whose CN, O and OU components are the
  // same and which, like the pattern, has neither a T nor a C component.
  if (want.part[kO].present && want.part[kOu].present) {
    if (want.part[kT].present != have.part[kT].present) return 0;
    if (want.part[kC].present != have.part[kC].present) return 0;
    if (!have.part[kCn].present || !have.part[kO].present || !have.part[kOu].present) return 0;
    for (int i = 0; i < 5; ++i) {
      if (!Same(want.part[i], have.part[i])) return 0;
    }
    return 1;
  }
  // Partial form: only the components the pattern has are compared, tag included. "CN=A,C=CN"
  // matches "CN=A,O=X,C=CN" but not "CN=A,C=US".
  for (int i = 0; i < 5; ++i) {
    if (want.part[i].present && !Same(want.part[i], have.part[i])) return 0;
  }
  return 1;
}

// The texts become key-to-value maps, so "CN=A,O=B" and "O=B,CN=A" give 1. A component with no '='
// or with several is ignored on both sides, and for a repeated key only the first value counts. A
// null text counts as empty and gives an empty map.
int KavroHandlerCertDN::CompareIsserDN(const char* a, char* b, int) {
  const auto components = [](const char* text) {
    return CommonToolToBank::splitVectorToMap(
        CommonToolToBank::splitString(text == nullptr ? "" : text, ",", false), "=");
  };
  return components(a) == components(b) ? 1 : 0;
}
