// Distinguished names as the bank's pages see them: the one text form in which the plug-in writes
// a certificate's subject or issuer name, and the rules by which such a text matches what a page
// asked for. Stateless; every member is static.
//
// Name text: the components in stored order, each a tag ("CN=", "C=", "L=", "S=", "O=", "OU=",
// "T=") and its value, separated by commas without blanks, no escaping. Components of other
// attributes are written as their bare value.
#ifndef RNB_BANKPLUGIN_KAVROHANDLERCERTDN_H
#define RNB_BANKPLUGIN_KAVROHANDLERCERTDN_H

#include <string>

#include <openssl/x509.h>

class KavroHandlerCertDN {
 public:
  // The subject (kind 2) or issuer (any other kind) name text of an X509 certificate into out.
  // *outLen on entry is out's room; the text and its NUL must fit. Returns 0 with *outLen the
  // text's length; RNB_BANK_TOO_SMALL with *outLen the room needed; -1 for a null certificate or
  // length. Nothing is written on failure. A null out asks for the room needed (result 0).
  static int ParseDetailCertDN(int kind, void* x509, unsigned char* out, int* outLen);
  // The name text itself.
  static std::string NameText(const X509_NAME* name);
  // The tag of a name attribute's NID ("CN=" ... "T="), or "" for attributes without one.
  static const char* TagOf(int nid);

  // 1 when the name text matches the pattern (both upper-cased by the caller), else 0: a pattern
  // without "CN=" is a bare common name; with "CN=", "O=" and "OU=" all of CN, O, OU, T and C
  // must agree; with "CN=" but without "O=" or "OU=" those the pattern has must. length is not
  // used.
  static int CompareCertDN(const char* pattern, char* text, int length);
  // 1 when both texts hold the same set of key=value components, in any order, else 0. length
  // is not used.
  static int CompareIsserDN(const char* a, char* b, int length);
};

#endif
