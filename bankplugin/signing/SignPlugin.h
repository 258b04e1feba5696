// CSignPlugin: a signing facade of the plug-in over the token wrapper. It signs a text with the
// key whose certificate it finds and hands out Base64 text: of the raw signature, of a detached
// or attached PKCS#7 SignedData packed by the PKCS#11 library, or of a PKCS#7 SignedData built
// here. Two roads sign:
//   X_RawSign  the PKCS#11 library (SHA-1 with RSA) with the first key whose first certificate's
//              subject name begins with dn;
//   C_RawSign  the token API on the first key, the certificate chosen from the key's own list
//              (device parameters 31 and 32); by key model, key-pair type and text either the key
//              hashes and shows the bank's text for its button (way 1), or the host hashes and the
//              key signs the digest (way 2).
// Nothing exports the facade; it is a module of the plug-in.
//
// Two calls deliver an output: the first, with a null output, signs, keeps the signature (and the
// text) and reports the output's length; the second, with a buffer, writes the output and forgets
// the signature and the text (CryptSign keeps its text). A failed signing or packing forgets the
// signature, so that the next call signs again. Every operation also keeps the code it returns as
// the last result.
//
// Codes: 0 success; 4 missing or refused input (no text, a null argument, no certificate of the
// name, the model query failing, a way the key model, key-pair type and text do not allow, an SM2
// key with another hash than SM3 on the host's road, an output room too small); 8 the user PIN
// blocked; 14 no certificate; 15 no key, or its device record unreadable; 16 the PIN pad's
// 0xE011000F; -100 cancelled on the PIN pad; other codes passed on from the layer below (32-bit
// codes sign-extended).
//
// One thread at a time; the PIN pad's dialogs run in this process.
#ifndef RNB_BANKPLUGIN_SIGNPLUGIN_H
#define RNB_BANKPLUGIN_SIGNPLUGIN_H

#include <cstdint>
#include <string>

#include "KavroOssl.h"
#include "TokenWrapper.h"

// PIN entry on the PIN pad library in this process for the slot, each PIN checked on the key with
// the object API's login. 0, 15 (0x8010002E, or the device record unreadable: no PIN pad shown),
// 16 (0xE011000F), -100, or the PIN pad's code; a blocked PIN (0xE0110010, 0xE0E06983) also posts
// event 5 for the slot.
std::uint32_t X_verifyPin(std::uint32_t slot);
// The PIN pad's dialog that replaces the factory PIN for the slot (object API's PIN change); the
// PIN pad's code.
std::uint32_t X_setPin(std::uint32_t slot);

class CSignPlugin : public Kavro::CKavroP11 {
 public:
  // Room of the certificate storage the facade owns: what device parameter 32 delivers at most.
  static constexpr unsigned int kCertRoom = 4096;
  static constexpr unsigned int kSignatureRoom = 512;
  static constexpr unsigned int kTextRoom = 4096;
  static constexpr unsigned int kContainerRoom = 512;

  CSignPlugin();
  ~CSignPlugin();
  CSignPlugin(const CSignPlugin&) = delete;
  CSignPlugin& operator=(const CSignPlugin&) = delete;

  // Outputs (two calls, see above). *outLen: on the second call the room, on return the length.
  // Detached PKCS#7 of text (Base64), PKCS#11 road.
  long DetachedSign(char* dn, char* text, char* out, unsigned int* outLen);
  // PKCS#7 with the stored text (SetPlainText) as content; text is not read. No stored text: 4.
  long AttachedSign(char* dn, char* text, char* out, unsigned int* outLen);
  // Base64 of the raw signature, PKCS#11 road. Returns 0 once signed; the Base64 step's code
  // (1 for a room too small) is the last result.
  long RawSign(char* dn, char* text, char* out, unsigned int* outLen);
  // PKCS#7 built here over C_RawSign's signature, as Base64 lines of 64 characters. a and b must
  // not be null and are not used otherwise. The text is written, then a terminator when the room
  // holds it; a room below the text's length gives 4, nothing written, the signature kept.
  long CryptSign(char* a, char* b, char* dn, int hashAlg, char* text, char* out,
                 unsigned int* outLen);

  // The two roads: the text signed into the held signature.
  long X_RawSign(char* dn, char* text);
  long C_RawSign(char* a, char* b, char* dn, int hashAlg, char* text);

  // Stores the text (up to 4,095 bytes and a terminator): 0. A longer one empties the stored
  // text: 4. Null stores the empty text.
  long SetPlainText(char* text);
  // Forgets text and signature (both zeroed): 0.
  long CleanText();
  // Loads the PKCS#11 library by its file name.
  long Init();
  // The wrapper's slot list (*count: room in, number out), session open and close.
  long GetSlotList(std::uint64_t* slots, std::uint64_t* count);
  long OpenSession(unsigned int slot);
  long CloseSession();

  // The first key's first certificate, container name and key spec into the facade: 0, 15 (no
  // device selected), 14 (listing failed, or no certificate).
  long X_GetSignCert();
  // The subject names of every certificate on the first key, joined by "||"; written, then a
  // terminator when the room holds it (room below the length: 4, nothing written; null out asks
  // for the length). 15 no device selected; 14 listing failed or no certificate.
  long X_GetAllSignCertDN(char* out, unsigned int* outLen);
  // The same names without terminator: null out asks for the length; room below it: 4.
  long GetSignCert(unsigned char* out, unsigned int* outLen);
  // The object API's P11_TOKEN_SignPKCS7 with the arguments in this order (its third and fourth
  // argument are the signature value, its fifth and sixth the content).
  long pkcs7(unsigned char* cert, unsigned int certLen, unsigned char* data, unsigned int dataLen,
             unsigned char* sig, unsigned int sigLen, unsigned char* out, unsigned int* outLen);

  // The subject name of a DER certificate in the facade's form: per entry in order a prefix
  // ("CN=", "C=", "L=", "S=", "O=", "OU=", "T="; none for other attributes) and the value
  // followed by ","; UTF8String and PrintableString values as stored, BMPString values in the
  // multibyte encoding of the current locale; a value of another type (or one the locale cannot
  // write) is left out with its comma, its prefix stays. The last "," becomes the terminator.
  // *outLen: room in (text and terminator), text length out. 0; 4 when it does not fit (nothing
  // written); 0xE011FFFF for a null argument or a certificate that does not decode.
  long Ossl_ParseCertDN(unsigned char* der, int derLen, char* out, int* outLen);
  // 0 when the certificate storage holds a certificate whose subject name (above) begins with dn
  // (any certificate for a null or empty dn); else 14.
  long X_CompareCertDN(char* dn);
  // The OSSL_HASHTYPE of a token hash flag: MD5 2, SHA-1 3, SHA-256 4, SHA-384 5, SHA-512 6,
  // SM3 8; anything else SHA-1 (3).
  int X_OSSL_HASHTYPE(std::uint32_t hashFlags);
  // Token hash flags of a hash number: 257 SHA-1, 258 SHA-256, 259 SHA-384, 260 SHA-512, 261
  // SM3; others 0.
  static std::uint32_t HashFlagsOf(int hashAlg);
  // Two lower-case hexadecimal digits a byte and a terminator into out (null: nothing written);
  // returns 2 * len.
  std::uint32_t HexToStr(unsigned char* data, std::uint32_t len, char* out);
  // "1.0.0.1" and "1001", with their terminators; 0.
  long GetVersion(char* out);
  long GetJWDVersion(char* out);

  long LastResult() const noexcept { return m_lastResult; }
  // The held signature (length 0: none).
  const unsigned char* Signature() const noexcept { return m_signature; }
  unsigned int SignatureLength() const noexcept { return m_signatureLength; }
  const unsigned char* Certificate() const noexcept { return m_cert; }
  unsigned int CertificateLength() const noexcept { return m_certLength; }
  int KeySpec() const noexcept { return m_keySpec; }
  const char* ContainerName() const noexcept { return m_containerName; }
  const char* Text() const noexcept { return m_text; }

 private:
  long Keep(long code) noexcept { return m_lastResult = code; }
  void ForgetSignature() noexcept;
  // Loads the library and lists the keys (*count: room in, number out): 0, the failing step's
  // code, or 15 without a key.
  long ListKeys(std::uint64_t* slots, std::uint64_t* count);
  // Without a held signature, X_RawSign of the stored text; a failure forgets the text.
  long SignStoredText(char* dn);
  // The PKCS#7 of the held signature through the PKCS#11 library; content null: detached.
  long Deliver(unsigned char* content, unsigned int contentLength, char* out,
               unsigned int* outLen);
  // The subject names of the first key's certificates joined by "||".
  long JoinedNames(std::string& names);

  int m_keySpec;
  char m_containerName[kContainerRoom];
  unsigned char* m_cert;
  unsigned int m_certLength;
  long m_lastResult;
  unsigned char m_signature[kSignatureRoom];
  unsigned int m_signatureLength;
  char m_text[kTextRoom];
  unsigned int m_textLength;
};

#endif
