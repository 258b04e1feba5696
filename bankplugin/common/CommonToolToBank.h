// Helper class of the bank plug-in: splitting texts into lists and maps and joining them again,
// Base64 through OpenSSL, the plug-in's packed form of the public keys of PKCS#10 requests,
// writers of the bank's ASCII items (form data and the three items of the confirmation text),
// code-page conversion of file data, hash names, PKCS#7 signing, the machine-information report.
// Helpers report failure only by their result and never throw.
#ifndef RNB_BANKPLUGIN_COMMONTOOLTOBANK_H
#define RNB_BANKPLUGIN_COMMONTOOLTOBANK_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "krwstring.h"

class CommonToolToBank {
 public:
  // A digest id of the token library's OSSL_HASHTYPE (MD5 2, SHA-1 3, SHA-256 4, SHA-384 5,
  // SHA-512 6, SM3 8).
  typedef int OSSL_HASHTYPE;
  // The two numbers of the "02" item: data code (one digit) and language id (three digits). The
  // key takes data codes and language ids 1 to 4.
  enum E_Encode : int { E_ENCODE_1 = 1, E_ENCODE_2 = 2, E_ENCODE_3 = 3, E_ENCODE_4 = 4 };
  enum E_Lang : int { E_LANG_1 = 1, E_LANG_2 = 2, E_LANG_3 = 3, E_LANG_4 = 4 };

  // Room of the packed public-key information of GetSelfDefPubKeyInfo.
  static constexpr std::uint32_t kPackedKeysRoom = 1000;

  // Every character of text found in delimiters becomes delimiters' first character; the text is
  // then cut at each occurrence of the whole delimiters text. Empty tokens are dropped when
  // skipEmpty is set. So one character splits plainly, a repeated one ("||") at each run of it,
  // and several different characters not at all. Empty delimiters throw KRW_E_INVALIDARG.
  static std::vector<std::string> splitString(const std::string& text,
                                              const std::string& delimiters, bool skipEmpty);
  // The items, each followed by separator, less the separator after the last one.
  static std::string assignVectorToString(const std::vector<std::string>& items,
                                          const std::string& separator);
  // Items that split (empty pieces kept) into exactly two pieces give key and value; the first
  // value of a key stays; other items are ignored.
  static std::map<std::string, std::string> splitVectorToMap(const std::vector<std::string>& items,
                                                             const std::string& separator);

  // ---- Base64 through OpenSSL's filter ---------------------------------------------------------
  // *outLen = the text length (with lineBreaks a line feed after every 64 characters and at the
  // end, else none); with out given the text is copied there (room the caller's, no NUL).
  // 0, or -1 when the filter chain cannot be made.
  static int openssl_base64_encode(const unsigned char* data, int len, char* out, int* outLen,
                                   bool lineBreaks);
  // *outLen = len first (with out null that is all: 0). Else decodes the text (room len at out)
  // and *outLen = the bytes read. 0, or -1 when the chain cannot be made or the read fails.
  static int openssl_base64_decode(char* text, int len, unsigned char* out, int* outLen,
                                   bool lineBreaks);

  // ---- public keys of PKCS#10 requests -------------------------------------------------------
  // The n low bytes of value, big-endian (n up to 4; bytes above the value's 4 are 0).
  static void IntToBinary(std::uint32_t value, std::uint32_t n, unsigned char* out);
  // One to three Base64 (or PEM) requests joined by "||" into their packed keys joined by "||"
  // (at most kPackedKeysRoom bytes). capacity is the room at out. 1 with the packed keys in out
  // and *outLen, or 0 with nothing written.
  static std::uint32_t GetSelfDefPubKeyInfo(const char* requests, std::uint32_t len,
                                            unsigned char* out, int* outLen,
                                            std::uint32_t capacity);
  // One request's packed key, by the key's type: an EC key as 00 20 X 00 20 Y (68 bytes), an RSA
  // key as u16 modulus length, modulus, u16 exponent length (3, or 4 with bit 31 set), exponent,
  // all big-endian. *ioLen: room in, length out. False when the request does not parse or the
  // room is short.
  static bool X_PackPubKeyData(const char* request, std::uint32_t len, unsigned char* out,
                               int* ioLen, std::uint32_t unused);
  // The public key of a Base64 PKCS#10 request into key (room capacity): X || Y of an EC point
  // with *exponent 0, else the RSA modulus with *exponent the request's public exponent.
  static bool ParsePKCS10(const char* request, std::uint32_t len, unsigned char* key,
                          std::uint32_t* keyLen, std::uint32_t capacity, std::uint32_t* exponent);
  // Decodes the request text (up to its NUL, at most len characters; PEM armour stripped) into
  // out. With out null or *ioLen below the bound (characters x 3 / 4): *ioLen = the bound, false.
  // Nothing decoded: false with *ioLen unchanged. Else *ioLen = the bytes decoded, true.
  static bool Base64P10Decode(const char* request, std::uint32_t len, unsigned char* out,
                              std::uint32_t* ioLen);
  // Keeps only the body between the PEM request markers (unchanged without both in order).
  static void FilterP10Header(KRW::CString& text);
  // The public key of a DER request (see ParsePKCS10) into out; *outLen: room in, length out.
  // 0, or 1 with the outputs untouched (no request, no key, too little room).
  static long Ossl_GetNFromX509Req(unsigned char* der, std::uint32_t len, unsigned char* out,
                                   std::uint32_t* outLen, std::uint32_t unused);
  // Upper-case hex text of the bytes and a NUL (room 2 x len + 1).
  static void HexToStr(unsigned char* data, std::uint32_t len, char* out);
  // count bytes from pairs of hex digits; a character that is not a hex digit counts as 0.
  static void StrToHex(const char* text, unsigned char* out, int count);

  // ---- the bank's ASCII items ----------------------------------------------------------------
  // Tag, number in w1 digits, dataLen in w2 digits, the data; returns the bytes written, or 0
  // (nothing written) when a number has more digits than its width.
  static int SetFormData(unsigned char* out, const char* tag, int number, int w1, int w2,
                         const unsigned char* data, std::uint32_t dataLen);
  // Tag, len in width digits, the data: returns the item's length; writes only with out given.
  // 0 (nothing written) when len is negative or has more digits than width.
  static std::uint32_t SetTLVData(unsigned char* out, const char* tag, const unsigned char* data,
                                  int len, int width);
  static std::uint32_t SetTLVDataImpl(unsigned char* out, const char* tag,
                                      const unsigned char* data, int len, int width);
  // The items "02" (data code and language id, "%01d%03d"), "01" (file data) and "00" (the
  // signing text), each of width 16; in this order they form the bank's confirmation text.
  static std::uint32_t SetEncodeAndLangData(unsigned char* out, E_Encode encode, E_Lang lang);
  static std::uint32_t AddFileData(const unsigned char* data, int len, unsigned char* out);
  static std::uint32_t SetKeySignData(const unsigned char* data, int len, unsigned char* out);
  // 8 digits: the length after this field; 8 digits: the name's length; name; content (both
  // converted by MB2MB mode). Returns the component's length, also in *outLen; writes only with
  // out given. -1 (nothing written) when a conversion fails.
  static int AddFileDataComponent(std::uint32_t mode, const char* name, const char* content,
                                  unsigned char* out, int* outLen);
  // mode 1: UTF-8 to GB18030; mode 2: a copy (in a buffer of inLen + 10 bytes, inLen not 0).
  // 0 with *out (release with delete[]) and *outLen, or -1 with *out null.
  static int MB2MB(std::uint32_t mode, const char* in, std::uint32_t inLen, unsigned char** out,
                   std::uint32_t* outLen);
  // Value in decimal, left-filled with "0" to width, no terminator (all digits when longer).
  static void X_TransLengthToStrLeftFillZero(int value, int width, unsigned char* out);

  // ---- hashes and PKCS#7 ---------------------------------------------------------------------
  // "SM3" 8, "SHA1" 3, "MD5" 2, "SHA256" 4, "SHA384" 5, "SHA512" 6 (exact), any other 3.
  static OSSL_HASHTYPE X_OSSL_HASHTYPE(char* name);
  // The PKCS#7 writer's digest selector: 2 -> 0, 3 -> 1, 4 -> 2, 5 -> 3, 6 -> 4, 8 -> 5, else 1.
  static int X_HashType(OSSL_HASHTYPE type);
  // a-z to A-Z in place; returns text.
  static char* strupr(char* text);
  // A PKCS#7 SignedData around a signature made elsewhere (mode 0: PKCS#7 content types; 1 and 2
  // with SM3: the SM2 ones). 1 with *out (release with delete[]) and *outLen, or 0.
  static int Ossl_PKCS7_Sign(OSSL_HASHTYPE type, const unsigned char* content,
                             std::uint32_t contentLen, const unsigned char* sig,
                             std::uint32_t sigLen, const unsigned char* cert,
                             std::uint32_t certLen, unsigned char** out, std::uint32_t* outLen,
                             int mode);

  // The machine-information report of this machine (MachineInfo.h), whole.
  static std::string getClientInfo();
};

#endif
