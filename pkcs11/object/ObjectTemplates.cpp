// The seven exported class default tables. They are the object API's class defaults (one source
// for both libraries), copied in when the library is loaded; the private-key defaults here keep
// CKA_PRIVATE false, since they decide which attributes a stored record leaves out.
#include <algorithm>

#include "ObjectList.h"
#include "P11Templates.h"

extern "C" {

CK_ATTRIBUTE DataTemplates[8];
const int DataAttrCount = 8;
CK_ATTRIBUTE CertTemplates[12];
const int CertAttrCount = 12;
CK_ATTRIBUTE PubKeyTemplates[16];
const int PubKeyAttrCount = 16;
CK_ATTRIBUTE PriKeyTemplates[20];
const int PriKeyAttrCount = 20;
CK_ATTRIBUTE SecKeyTemplates[23];
const int SecKeyAttrCount = 23;
CK_ATTRIBUTE PubKeyTemplates_ECC[16];
const int PubKeyAttrCount_ECC = 16;
CK_ATTRIBUTE PriKeyTemplates_ECC[20];
const int PriKeyAttrCount_ECC = 20;

}  // extern "C"

namespace {

static_assert(Kavro::c_dataAttrCount == 8 && Kavro::c_certAttrCount == 12 &&
                  Kavro::c_pubKeyAttrCount == 16 && Kavro::c_priKeyAttrCount == 20 &&
                  Kavro::c_secKeyAttrCount == 23,
              "the object API's class defaults");

template <std::size_t N>
void Fill(CK_ATTRIBUTE (&to)[N], const CK_ATTRIBUTE (&from)[N]) {
  std::copy(from, from + N, to);
}

void PrivateFalse(CK_ATTRIBUTE (&tmpl)[20]) {
  for (CK_ATTRIBUTE& a : tmpl)
    if (a.type == CKA_PRIVATE) a.pValue = const_cast<CK_BBOOL*>(&Kavro::c_bfalse);
}

// The object API's tables are constant-initialised, so they are ready before this runs.
const bool g_templatesFilled = [] {
  Fill(DataTemplates, Kavro::c_dataTemplates);
  Fill(CertTemplates, Kavro::c_certTemplates);
  Fill(PubKeyTemplates, Kavro::c_pubKeyTemplates);
  Fill(PriKeyTemplates, Kavro::c_priKeyTemplates);
  Fill(SecKeyTemplates, Kavro::c_secKeyTemplates);
  Fill(PubKeyTemplates_ECC, Kavro::c_pubKeyTemplates);
  Fill(PriKeyTemplates_ECC, Kavro::c_priKeyTemplates);
  PrivateFalse(PriKeyTemplates);
  PrivateFalse(PriKeyTemplates_ECC);
  return true;
}();

}  // namespace

namespace P11 {

bool ClassDefaults(CK_ULONG objectClass, const CK_ATTRIBUTE** tmpl, CK_ULONG* count) noexcept {
  switch (objectClass) {
    case CKO_DATA: *tmpl = DataTemplates; *count = DataAttrCount; return true;
    case CKO_CERTIFICATE: *tmpl = CertTemplates; *count = CertAttrCount; return true;
    case CKO_PUBLIC_KEY: *tmpl = PubKeyTemplates; *count = PubKeyAttrCount; return true;
    case CKO_PRIVATE_KEY: *tmpl = PriKeyTemplates; *count = PriKeyAttrCount; return true;
    case CKO_SECRET_KEY: *tmpl = SecKeyTemplates; *count = SecKeyAttrCount; return true;
    default: return false;
  }
}

}  // namespace P11
