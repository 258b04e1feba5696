// Base64 through OpenSSL's filter and the packed public keys of PKCS#10 requests.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CommonToolToBank.h"
#include "KavroLog.h"

namespace {

// The PEM armour lines that FilterP10Header cuts around. sizeof minus one is a marker's length
// without its terminator, which is how far the text is cut past the begin line.
constexpr const char kBeginMarker[] = "-----BEGIN CERTIFICATE REQUEST-----";
constexpr const char kEndMarker[] = "-----END CERTIFICATE REQUEST-----";
// Separates requests in GetSelfDefPubKeyInfo's input and packed keys in its output. Both places
// step over it by 2, its length.
constexpr const char kJoin[] = "||";
// Room of one request's public key.
constexpr std::uint32_t kKeyRoom = 2048;
// The SM2 form's coordinate length field.
constexpr unsigned char kCoordinateLength[2] = {0x00, 0x20};

// BIO_free_all frees the whole chain, so a pointer to the filter at the head also releases the
// memory BIO pushed beneath it.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
// These deleters let unique_ptr release the OpenSSL objects on every early return.
struct ReqFree {
  void operator()(X509_REQ* req) const { X509_REQ_free(req); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// A Base64 filter over sink, without line breaks unless lineBreaks; null when it cannot be made.
BioPtr Base64Over(BIO* sink, bool lineBreaks) {
  // Ownership of sink is taken first, so the sink is freed when the filter cannot be made. A null
  // sink, from a failed BIO_new, yields a null result.
  BioPtr chain(sink);
  if (!chain) return nullptr;
  BIO* filter = BIO_new(BIO_f_base64());
  if (filter == nullptr) return nullptr;
  // Without this flag the filter breaks its output into lines and expects line breaks when
  // decoding.
  if (!lineBreaks) BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
  // release hands the sink to the chain headed by the filter. The returned pointer then owns both
  // BIOs.
  return BioPtr(BIO_push(filter, chain.release()));
}

// The public key of a request: an EC point's X || Y (exponent 0), or an RSA modulus and its
// public exponent.
struct RequestKey {
  // For EC and SM2 this holds 64 bytes, X then Y. For RSA it holds the modulus big-endian, with as
  // many bytes as BN_num_bytes gives.
  std::vector<unsigned char> value;
  // A value of 0 marks an EC key. X_PackPubKeyData picks its output form by this value.
  std::uint32_t exponent = 0;
};

// Parses DER PKCS#10 into key. Fails on null, empty or oversize input, on unparsable DER, and on
// any key that is neither EC/SM2 nor RSA.
bool ReadRequestKey(const unsigned char* der, std::uint32_t len, RequestKey& key) {
  // d2i_X509_REQ takes a long length, so lengths above LONG_MAX are refused before the cast.
  if (der == nullptr || len == 0 || len > static_cast<std::uint32_t>(LONG_MAX)) return false;
  const unsigned char* p = der;
  // d2i advances the local copy p, and der itself is left as passed.
  std::unique_ptr<X509_REQ, ReqFree> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(len)));
  if (!req) return false;
  X509_PUBKEY* publicKey = X509_REQ_get_X509_PUBKEY(req.get());
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* bits = nullptr;
  int bitsLen = 0;
  // get0_param points bits into the request's own BIT STRING without copying, so bits is valid
  // only while req lives.
  if (publicKey == nullptr ||
      X509_PUBKEY_get0_param(&algorithm, &bits, &bitsLen, nullptr, publicKey) != 1) {
    return false;
  }
  const int nid = OBJ_obj2nid(algorithm);
  if (nid == NID_X9_62_id_ecPublicKey || nid == NID_sm2) {
    // Only an uncompressed point with 32-byte coordinates passes: 65 bytes, tag 0x04, then X and
    // Y. Bytes 1 to 64 become the value.
    if (bitsLen != 65 || bits[0] != 0x04) return false;
    key.value.assign(bits + 1, bits + 65);
    key.exponent = 0;
    return true;
  }
  // get0 takes no reference, so pkey must not be freed here.
  EVP_PKEY* pkey = X509_REQ_get0_pubkey(req.get());
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return false;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // The && skips the exponent fetch when the modulus fetch fails. Any BIGNUM already allocated is
  // then freed by the wrappers below.
  const bool got = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                   EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  const BnPtr modulus(n), exponent(e);
  // The exponent is limited to 32 bits so that BN_get_word fits it into uint32. For example, 65537
  // is 17 bits.
  if (!got || BN_is_zero(modulus.get()) || BN_is_zero(exponent.get()) ||
      BN_num_bits(exponent.get()) > 32) {
    return false;
  }
  // BN_bn2bin writes exactly BN_num_bytes bytes, so the vector is sized to that first.
  key.value.resize(static_cast<std::size_t>(BN_num_bytes(modulus.get())));
  BN_bn2bin(modulus.get(), key.value.data());
  key.exponent = static_cast<std::uint32_t>(BN_get_word(exponent.get()));
  return true;
}

// Packs one request at buffer[used], within room bytes; adds the length written to used.
bool PackInto(const std::string& request, unsigned char* buffer, std::uint32_t& used,
              std::uint32_t room) {
  // length goes in as the room and comes back as the bytes written. Only then is used advanced.
  int length = static_cast<int>(room);
  if (!CommonToolToBank::X_PackPubKeyData(request.c_str(),
                                          static_cast<std::uint32_t>(request.size()),
                                          buffer + used, &length, 0)) {
    return false;
  }
  used += static_cast<std::uint32_t>(length);
  return true;
}

}  // namespace

// On success returns 0 and sets *outLen to the text length. out may be null to ask for the length
// only. No terminator is written. Empty input gives length 0.
int CommonToolToBank::openssl_base64_encode(const unsigned char* data, int len, char* out,
                                            int* outLen, bool lineBreaks) {
  if ((data == nullptr && len > 0) || len < 0 || outLen == nullptr) return -1;
  BioPtr chain = Base64Over(BIO_new(BIO_s_mem()), lineBreaks);
  if (!chain) return -1;
  // The flush makes the filter emit its last partial group and padding into the memory BIO.
  // Without it, trailing input would be missing from the text.
  if ((len > 0 && BIO_write(chain.get(), data, len) != len) || BIO_flush(chain.get()) != 1) {
    return -1;
  }
  BUF_MEM* text = nullptr;
  // The text lies in the memory BIO beneath the filter, reached by BIO_next from the chain head.
  BIO_get_mem_ptr(BIO_next(chain.get()), &text);
  // BUF_MEM's length is size_t; anything above INT_MAX cannot be reported through *outLen.
  if (text == nullptr || text->length > static_cast<std::size_t>(INT_MAX)) return -1;
  *outLen = static_cast<int>(text->length);
  if (out != nullptr && text->length > 0) std::memcpy(out, text->data, text->length);
  return 0;
}

// With out null, *outLen gets len as an upper bound, since decoded bytes are fewer than text
// characters. Otherwise out needs len bytes. Returns -1 only when the read reports an error.
int CommonToolToBank::openssl_base64_decode(char* text, int len, unsigned char* out, int* outLen,
                                            bool lineBreaks) {
  if (outLen == nullptr || len < 0 || (text == nullptr && len > 0)) return -1;
  *outLen = len;
  if (out == nullptr) return 0;
  if (len == 0) {
    *outLen = 0;
    return 0;
  }
  // BIO_new_mem_buf reads the caller's text in place, so text must stay alive while chain is used.
  BioPtr chain = Base64Over(BIO_new_mem_buf(text, len), lineBreaks);
  if (!chain) return -1;
  const int read = BIO_read(chain.get(), out, len);
  *outLen = read > 0 ? read : 0;
  return read < 0 ? -1 : 0;
}

// Writes the low bytes of value into n bytes, big-endian. For example, 65537 with n 3 gives 01 00
// 01, and 0x104 with n 2 gives 01 04.
void CommonToolToBank::IntToBinary(std::uint32_t value, std::uint32_t n, unsigned char* out) {
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t shift = 8 * (n - 1 - i);
    // Shifting a 32-bit value by 32 or more is undefined, so those leading positions are written
    // as 0. With n 6, the first two bytes are zero.
    out[i] = shift < 32 ? static_cast<unsigned char>(value >> shift) : 0;
  }
}

// Splits the text into at most three requests at "||" and packs each one's public key, joined by
// "||". The result goes to out only if the whole packing fits capacity. Returns 1, or 0 on any
// failure.
std::uint32_t CommonToolToBank::GetSelfDefPubKeyInfo(const char* requests, std::uint32_t len,
                                                     unsigned char* out, int* outLen,
                                                     std::uint32_t capacity) {
  if (requests == nullptr || out == nullptr || outLen == nullptr) return 0;
  try {
    // The text ends at the first NUL within len, or at len.
    const std::string text(requests, strnlen(requests, len));
    std::vector<std::string> parts;
    const std::size_t first = text.find(kJoin);
    // For example, "A||B||C" gives A, B and C, and "A||B||C||D" gives A, B and "C||D". With
    // "A||||B", second is 0, so the parts are "A" and "||B".
    if (first == std::string::npos) {
      parts.push_back(text);
    } else {
      const std::string rest = text.substr(first + 2);
      const std::size_t second = rest.find(kJoin);
      parts.push_back(text.substr(0, first));
      if (second == std::string::npos || second == 0) {
        parts.push_back(rest);
      } else {
        parts.push_back(rest.substr(0, second));
        parts.push_back(rest.substr(second + 2));
      }
    }
    // Keys are built in a local buffer, so out is written only once every part has packed.
    unsigned char buffer[kPackedKeysRoom] = {};
    std::uint32_t used = 0;
    for (const std::string& part : parts) {
      if (used > 0) {
        // A separator goes before every key after the first, checked against the buffer's room.
        if (used + 2 > kPackedKeysRoom) return 0;
        std::memcpy(buffer + used, kJoin, 2);
        used += 2;
      }
      // Passing the remaining room keeps PackInto inside the buffer.
      if (!PackInto(part, buffer, used, kPackedKeysRoom - used)) return 0;
    }
    if (used > capacity) return 0;
    std::memcpy(out, buffer, used);
    *outLen = static_cast<int>(used);
    return 1;
  } catch (...) {
    return 0;
  }
}

// *ioLen is the room on entry and the bytes written on success. The EC form is 68 bytes: length
// field, X, length field, Y. The RSA form is a 2-byte modulus length, the modulus, a 2-byte
// exponent length, then the exponent. The last parameter is unused.
bool CommonToolToBank::X_PackPubKeyData(const char* request, std::uint32_t len,
                                        unsigned char* out, int* ioLen, std::uint32_t) {
  if (out == nullptr || ioLen == nullptr || *ioLen < 0) return false;
  unsigned char key[kKeyRoom];
  std::uint32_t keyLen = kKeyRoom;
  std::uint32_t exponent = 0;
  if (!ParsePKCS10(request, len, key, &keyLen, kKeyRoom, &exponent)) return false;
  const auto room = static_cast<std::uint32_t>(*ioLen);
  // An exponent of 0 is ReadRequestKey's mark for an EC key.
  if (exponent == 0) {
    if (keyLen != 64 || room < 68) return false;
    std::memcpy(out, kCoordinateLength, 2);
    std::memcpy(out + 2, key, 32);
    std::memcpy(out + 34, kCoordinateLength, 2);
    std::memcpy(out + 36, key + 32, 32);
    *ioLen = 68;
    return true;
  }
  // The exponent takes 4 bytes only when its top bit is set, else 3. For a 256-byte modulus with
  // exponent 65537, total is 2+256+2+3 = 263: 01 00, the modulus, 00 03, then 01 00 01.
  const std::uint32_t exponentLen = (exponent & 0x80000000u) != 0 ? 4 : 3;
  const std::uint32_t total = 2 + keyLen + 2 + exponentLen;
  if (total > room) return false;
  IntToBinary(keyLen, 2, out);
  std::memcpy(out + 2, key, keyLen);
  IntToBinary(exponentLen, 2, out + 2 + keyLen);
  IntToBinary(exponent, exponentLen, out + 4 + keyLen);
  *ioLen = static_cast<int>(total);
  return true;
}

// Decodes the Base64 request in two calls, first sizing the buffer and then filling it. It then
// extracts the public key and copies it out only if it fits capacity. *exponent is 0 for EC keys.
bool CommonToolToBank::ParsePKCS10(const char* request, std::uint32_t len, unsigned char* key,
                                   std::uint32_t* keyLen, std::uint32_t capacity,
                                   std::uint32_t* exponent) {
  if (key == nullptr || keyLen == nullptr || exponent == nullptr) return false;
  try {
    std::uint32_t size = 0;
    // This call only sizes: out is null, so Base64P10Decode stores its bound in size and returns
    // false. That false is expected here.
    Base64P10Decode(request, len, nullptr, &size);
    if (size == 0) return false;
    std::vector<unsigned char> der(size, 0);
    // This call replaces size with the count actually decoded, which is what ReadRequestKey is
    // given.
    if (!Base64P10Decode(request, len, der.data(), &size)) return false;
    RequestKey taken;
    if (!ReadRequestKey(der.data(), size, taken) || taken.value.size() > capacity) return false;
    std::memcpy(key, taken.value.data(), taken.value.size());
    *keyLen = static_cast<std::uint32_t>(taken.value.size());
    *exponent = taken.exponent;
    return true;
  } catch (...) {
    return false;
  }
}

// Strips the PEM markers, then decodes. When out is null or *ioLen is below the bound, *ioLen is
// set to the bound and the result is false, so callers use this first call as a size query.
bool CommonToolToBank::Base64P10Decode(const char* request, std::uint32_t len, unsigned char* out,
                                       std::uint32_t* ioLen) {
  if (request == nullptr || ioLen == nullptr) return false;
  try {
    // The length is capped at INT_MAX for CString's int length, and the text stops at the first
    // NUL.
    KRW::CString text(request, static_cast<int>(strnlen(request, len < INT_MAX ? len : INT_MAX)));
    FilterP10Header(text);
    const int characters = text.GetLength();
    const auto bound = static_cast<std::uint32_t>(decode(nullptr, characters, nullptr));
    if (out == nullptr || *ioLen < bound) {
      *ioLen = bound;
      return false;
    }
    const int decoded = decode(text.GetString(), characters, out);
    // Decoding fewer than one byte counts as failure.
    if (decoded < 1) return false;
    *ioLen = static_cast<std::uint32_t>(decoded);
    return true;
  } catch (...) {
    return false;
  }
}

// Keeps only the text between the markers, including its line breaks. If either marker is missing,
// or END comes first, the text is left unchanged.
void CommonToolToBank::FilterP10Header(KRW::CString& text) {
  const int begin = text.Find(kBeginMarker);
  const int end = text.Find(kEndMarker);
  if (begin < 0 || end < 0 || begin >= end) return;
  // The tail is cut first because removing the head first would move the end marker's offset.
  text.Delete(end, text.GetLength() - end);
  text.Delete(0, begin + static_cast<int>(sizeof(kBeginMarker) - 1));
}

// Returns 0 on success and 1 on failure. *outLen is the room on entry and the length on success.
// For an EC request, the output is X||Y rather than a modulus.
long CommonToolToBank::Ossl_GetNFromX509Req(unsigned char* der, std::uint32_t len,
                                            unsigned char* out, std::uint32_t* outLen,
                                            std::uint32_t) {
  if (out == nullptr || outLen == nullptr) return 1;
  try {
    RequestKey taken;
    if (!ReadRequestKey(der, len, taken) || taken.value.size() > *outLen) return 1;
    std::memcpy(out, taken.value.data(), taken.value.size());
    *outLen = static_cast<std::uint32_t>(taken.value.size());
    return 0;
  } catch (...) {
    return 1;
  }
}

// Writes uppercase hex plus a terminator, so out needs 2*len+1 bytes. For example, {0x0A, 0xFF}
// gives "0AFF".
void CommonToolToBank::HexToStr(unsigned char* data, std::uint32_t len, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (std::uint32_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  out[2 * len] = '\0';
}

// Reads 2*count characters. A non-hex character counts as nibble 0, so "1G" gives 0x10.
void CommonToolToBank::StrToHex(const char* text, unsigned char* out, int count) {
  const auto nibble = [](char c) -> unsigned {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return 0;
  };
  for (int i = 0; i < count; ++i) {
    out[i] = static_cast<unsigned char>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
}
