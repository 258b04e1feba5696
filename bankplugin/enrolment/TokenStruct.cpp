// The token-object records of containers, key pairs and certificates. Items are written by the
// record item codec that the PKCS#11 library's record encoder uses.
#include "TokenStruct.h"

#include <cstdint>
#include <cstring>

#include "RecordCodec.h"
#include "krwapi.h"

namespace Kavro {

namespace {

// Key spec of a container object.
constexpr unsigned char kContainerKeySpec = 0xD7;
// The CKA_TOKEN value written into every record.
constexpr unsigned char kTrue = 1;
// sizeof counts the NUL, so the marker value is 12 bytes.
constexpr unsigned char kContainerMarker[] = "kavro-names";
// 65537 as big-endian bytes.
constexpr unsigned char kPublicExponent[] = {0x01, 0x00, 0x01};
// The labels are written with their NUL, so they take 7, 7 and 5 bytes.
constexpr unsigned char kPublicLabel[] = "pubkey";
constexpr unsigned char kPrivateLabel[] = "prikey";
constexpr unsigned char kCertLabel[] = "cert";
// The algorithm value that selects the RSA form; any other value gives the EC form.
constexpr unsigned int kAlgorithmRsa = 1;

// Sizes of the arrays the builders allocate.
constexpr unsigned int kContainerExtra = 58;
// Fixed bytes of each record beyond the key or certificate bytes and twice the name
// (CKA_KAVRO_CONTAINER and CKA_ID); each item costs its value plus 8. The container needs 12 + 9 +
// 9 + 20 + 8 = 58, and the certificate needs 47 + 8 + 30 = 85. The RSA public key needs 122 and
// the EC form 99, both within 152, and the private key needs 91 of its 121.
constexpr unsigned int kPublicKeyExtra = 152;
constexpr unsigned int kPrivateKeyExtra = 121;
constexpr unsigned int kCertExtra = 85;

// A 4-byte little-endian number item.
struct Number {
  // Example: 0x00010001 becomes 01 00 01 00.
  explicit Number(std::uint32_t v)
      : bytes{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)} {}
  unsigned char bytes[4];
};

// Writes items one after another into a record.
class Writer {
 public:
  // m_out must have room for every item written; the builders size it from the counts above.
  Writer(CTokenStruct& s, unsigned char* out) : m_s(s), m_out(out), m_length(0) {}
  Writer& Item(unsigned int type, unsigned int length, const unsigned char* value) {
    // TLVConstruct always returns length + 8, so m_length is the sum of the value lengths plus 8
    // for each item.
    m_length += m_s.TLVConstruct(type, length, const_cast<unsigned char*>(value), m_out + m_length);
    return *this;
  }
  // value is a local copy whose address is used only during this call.
  Writer& Byte(unsigned int type, unsigned char value) { return Item(type, 1, &value); }
  Writer& Num(unsigned int type, std::uint32_t value) {
    const Number n(value);
    return Item(type, sizeof(n.bytes), n.bytes);
  }
  unsigned int Length() const { return m_length; }

 private:
  CTokenStruct& m_s;
  unsigned char* m_out;
  unsigned int m_length;
};

// The head every key and certificate record shares: class, name, key-pair type, key spec and
// key-pair slot.
Writer& PairHead(Writer& w, std::uint32_t cls, unsigned char* name, unsigned int nameLen,
                 unsigned char keyPairId, unsigned char keySpec, unsigned char keyPairType) {
  // The head costs 47 + nameLen bytes: 12 for the class number, 8 + nameLen for the container, and
  // 9 for each of the three single bytes.
  return w.Num(CKA_CLASS, cls)
      .Item(CKA_KAVRO_CONTAINER, nameLen, name)
      .Byte(CKA_KAVRO_KEYPAIR_TYPE, keyPairType)
      .Byte(CKA_KAVRO_KEY_SPEC, keySpec)
      .Byte(CKA_KAVRO_KEYPAIR_ID, keyPairId);
}

// The tail: CKA_ID (the name), the label, CKA_TOKEN.
Writer& Tail(Writer& w, unsigned char* name, unsigned int nameLen, const unsigned char* label,
             unsigned int labelLen) {
  // The tail costs nameLen + labelLen + 25 bytes, which is 32 + nameLen with "pubkey".
  return w.Item(CKA_ID, nameLen, name).Item(CKA_LABEL, labelLen, label).Byte(CKA_TOKEN, kTrue);
}

}  // namespace

CTokenStruct::~CTokenStruct() = default;

unsigned int CTokenStruct::TLVConstruct(unsigned int type, unsigned int length,
                                        unsigned char* value, unsigned char* out) {
  const CK_ATTRIBUTE item = {type, value, length};
  // Tries the PKCS#11 library's attribute encoder with exactly length + 8 bytes of room and keeps
  // its output only if it reports that same size. Otherwise the item is written by hand below, so
  // both paths fill exactly length + 8 bytes.
  const CK_ULONG size = static_cast<CK_ULONG>(length) + 8;
  CK_ULONG room = size;
  if (P11::CP11ObjectAttribute::GetBytes(item, out, &room) && room == size) return length + 8;
  // The codec writes a number item (class, key type, ...) with a 4-byte value; one of another
  // length is written as given, within its length + 8 bytes.
  KRW::Helper::LittleEndian::UInt32ToBytes(type, out);
  KRW::Helper::LittleEndian::UInt32ToBytes(length, out + 4);
  // A null value or a zero length leaves only the 8-byte header.
  if (length != 0 && value != nullptr) std::memcpy(out + 8, value, length);
  return length + 8;
}

unsigned int CTokenStruct::BuildContainerObject(unsigned char* name, unsigned int nameLen,
                                                unsigned char** out) {
  *out = new unsigned char[nameLen + kContainerExtra];
  Writer w(*this, *out);
  // Item order: class, container name, token, key spec, marker.
  w.Num(CKA_CLASS, CKO_DATA)
      .Item(CKA_KAVRO_CONTAINER, nameLen, name)
      .Byte(CKA_TOKEN, kTrue)
      .Byte(CKA_KAVRO_KEY_SPEC, kContainerKeySpec)
      .Item(CKA_VALUE, sizeof(kContainerMarker), kContainerMarker);
  return w.Length();
}

unsigned int CTokenStruct::BuildPublicKeyObject(unsigned char* name, unsigned int nameLen,
                                                unsigned char keyPairId, unsigned char keySpec,
                                                unsigned char keyPairType, unsigned char* key,
                                                unsigned int keyLen, unsigned int algorithm,
                                                unsigned char** out) {
  *out = new unsigned char[keyLen + 2 * nameLen + kPublicKeyExtra];
  Writer w(*this, *out);
  PairHead(w, CKO_PUBLIC_KEY, name, nameLen, keyPairId, keySpec, keyPairType);
  if (algorithm == kAlgorithmRsa) {
    // For RSA, a 256-byte modulus gives CKA_MODULUS_BITS 2048.
    w.Item(CKA_PUBLIC_EXPONENT, sizeof(kPublicExponent), kPublicExponent)
        .Num(CKA_MODULUS_BITS, keyLen * 8)
        .Item(CKA_MODULUS, keyLen, key)
        .Num(CKA_KEY_TYPE, CKK_RSA);
  } else {
    // The EC form writes key unchanged as CKA_EC_POINT.
    w.Item(CKA_EC_POINT, keyLen, key).Num(CKA_KEY_TYPE, CKK_EC);
  }
  Tail(w, name, nameLen, kPublicLabel, sizeof(kPublicLabel));
  return w.Length();
}

unsigned int CTokenStruct::BuildPrivateKeyObject(unsigned char* name, unsigned int nameLen,
                                                 unsigned char keyPairId, unsigned char keySpec,
                                                 unsigned char keyPairType,
                                                 unsigned int algorithm, unsigned char** out) {
  *out = new unsigned char[2 * nameLen + kPrivateKeyExtra];
  Writer w(*this, *out);
  // The key type follows the same algorithm choice as the public key.
  PairHead(w, CKO_PRIVATE_KEY, name, nameLen, keyPairId, keySpec, keyPairType)
      .Num(CKA_KEY_TYPE, algorithm == kAlgorithmRsa ? CKK_RSA : CKK_EC);
  Tail(w, name, nameLen, kPrivateLabel, sizeof(kPrivateLabel));
  return w.Length();
}

unsigned int CTokenStruct::BuildCertObject(unsigned char* name, unsigned int nameLen,
                                           unsigned char keyPairId, unsigned char keySpec,
                                           unsigned char keyPairType, unsigned char* cert,
                                           unsigned int certLen, unsigned char** out) {
  *out = new unsigned char[certLen + 2 * nameLen + kCertExtra];
  Writer w(*this, *out);
  // The certificate bytes follow the head as CKA_VALUE; no key type is written.
  PairHead(w, CKO_CERTIFICATE, name, nameLen, keyPairId, keySpec, keyPairType)
      .Item(CKA_VALUE, certLen, cert);
  Tail(w, name, nameLen, kCertLabel, sizeof(kCertLabel));
  return w.Length();
}

}  // namespace Kavro
