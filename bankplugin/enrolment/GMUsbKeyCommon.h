// The enrolment side of the bank plug-in: CGMUsbKeyCommonEx, of which the plug-in holds one
// instance for the life of the process, and the record lists of its key-pair and certificate
// searches.
#ifndef RNB_BANKPLUGIN_GMUSBKEYCOMMON_H
#define RNB_BANKPLUGIN_GMUSBKEYCOMMON_H

#include "krwcoll.h"
#include "rnbhQVT.h"

// A certificate entry of the deletion search (defined with the deletion).
struct _st_delcerts;

// The lists hold pointers to records they do not own; callers build them with a block size of 10.
extern template class KRW::CKrwList<_ST_REG_CERTDATA*>;
extern template class KRW::CKrwList<_st_delcerts*>;
typedef KRW::CKrwList<_ST_REG_CERTDATA*> CRegCertDataList;
typedef KRW::CKrwList<_st_delcerts*> CDelCertsList;

class CGMUsbKeyCommonEx {
 public:
  // The subject (kind 2) or issuer (any other kind) name text of a DER certificate, in the bank's
  // name-text form. *outLen on entry is out's room (text and NUL); on success it receives the
  // text's length. Returns 0; -1 when the DER does not decode; RNB_ENROL_TOO_SMALL with *outLen
  // the room needed. Nothing is written on failure.
  static int GetCertNameStr(int kind, const void* der, int derLength, char* out, int* outLen);
};

namespace Enrolment {

// The enrolment side's name matchers, for texts whose components are separated by ", ". Both
// give 0 when the serials differ. With one of cn, o, ou empty, the others must each occur
// somewhere in text; otherwise the values behind "CN=", "O=" and "OU=" (first occurrence, up to
// the next ", ") must equal cn, o and ou.
int CompareCertDN(const char* serialA, const char* text, const char* serialB, const char* cn,
                  const char* o, const char* ou);
// The same, and in the full comparison the title (behind "T=", else behind "TITLE=") and the
// country (behind "C=") must equal t and c, an absent one counting as empty; a non-empty t or c
// needs the component present.
int CompareCertDNEx(const char* serialA, const char* text, const char* serialB, const char* cn,
                    const char* o, const char* ou, const char* t, const char* c);

}  // namespace Enrolment

#endif
