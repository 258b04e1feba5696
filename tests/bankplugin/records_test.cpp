// The token-object records of containers, key pairs and certificates, byte for byte, and read
// back by the record item decoder the PKCS#11 library and the object API share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordCodec.h"
#include "TestPki.h"
#include "TokenStruct.h"

namespace {

using Bytes = std::vector<unsigned char>;
using TestPki::FromHex;
using TestPki::Str;
using TestPki::ToHex;

// Gives the build methods a writable byte pointer into a string's buffer, which is why name20 is a
// non-const global.
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

// Runs one build call on a fresh CTokenStruct, copies the n bytes it returned through out into a
// vector and releases that buffer with delete[]; the returned count is also passed back through
// length when asked.
template <typename Build>
Bytes Built(Build build, unsigned int* length = nullptr) {
  Kavro::CTokenStruct s;
  unsigned char* out = nullptr;
  const unsigned int n = build(s, &out);
  if (length != nullptr) *length = n;
  Bytes record(out, out + n);
  delete[] out;
  return record;
}

// The record's items as (type, value) pairs, decoded the way the library reads stored objects.
std::vector<std::pair<CK_ULONG, Bytes>> Items(const Bytes& record) {
  std::vector<std::pair<CK_ULONG, Bytes>> items;
  const unsigned char* cursor = record.data();
  CK_ULONG left = record.size();
  // Create both advances cursor and lowers left by the item it consumed, so the loop ends when the
  // record is used up exactly.
  while (left > 0) {
    P11::CP11ObjectAttribute item;
    EXPECT_TRUE(item.Create(&cursor, &left)) << "malformed at " << record.size() - left;
    // Stops decoding as soon as the test holds any failure, including one from an earlier
    // expectation, so a failed Create that does not advance cannot loop forever.
    if (::testing::Test::HasFailure()) break;
    const CK_ATTRIBUTE& a = item.Attribute();
    const unsigned char* v = static_cast<const unsigned char*>(a.pValue);
    // An item without a value pointer is recorded as an empty value, so empty and absent values
    // look the same to callers.
    items.emplace_back(a.type, v != nullptr ? Bytes(v, v + a.ulValueLen) : Bytes());
  }
  return items;
}

std::vector<CK_ULONG> Types(const Bytes& record) {
  std::vector<CK_ULONG> types;
  for (const auto& item : Items(record)) types.push_back(item.first);
  return types;
}

// Returns the first item of that type only; a missing type fails the test and yields an empty
// vector.
Bytes Value(const Bytes& record, CK_ULONG type) {
  for (const auto& item : Items(record))
    if (item.first == type) return item.second;
  ADD_FAILURE() << "no attribute " << std::hex << type;
  return {};
}

// Exactly 20 characters, matching the length of 20 passed with it to the build methods.
std::string name20 = "{0123ABCD-4567-89ab}";

TEST(TokenRecords, ContainerObjectByteForByte) {
  unsigned int length = 0;
  const Bytes r = Built([](Kavro::CTokenStruct& s, unsigned char** out) {
    return s.BuildContainerObject(U(name20), 20, out);
  }, &length);
  // 78 is the 12-byte class item, 8 + 20 for the name item, two 9-byte one-byte items and the 8 +
  // 12 value item; each item is a little-endian 4-byte type, a 4-byte length and the value.
  EXPECT_EQ(length, 78u);
  EXPECT_EQ(ToHex(r), ToHex(FromHex("000000000400000000000000"
                                    "0400008014000000" + ToHex(Str(name20)) +
                                    "010000000100000001"
                                    "0300008001000000D7"
                                    "110000000C0000006B6176726F2D6E616D657300")));
}

TEST(TokenRecords, PrivateAndCertificateObjectsByteForByte) {
  std::string n = "N";
  const Bytes priv = Built([&](Kavro::CTokenStruct& s, unsigned char** out) {
    return s.BuildPrivateKeyObject(U(n), 1, 3, 2, 5, 2, out);
  });
  EXPECT_EQ(ToHex(priv), ToHex(FromHex("000000000400000003000000"
                                       "04000080010000004E"
                                       "060000800100000005"
                                       "030000800100000002"
                                       "020000800100000003"
                                       "000100000400000003000000"
                                       "02010000010000004E"
                                       "03000000070000007072696B657900"
                                       "010000000100000001")));
  // The name is stored twice, in the container item and in CKA_ID, so a one-byte name adds 2 to
  // the fixed 91 bytes: 12 + 9 + 27 + 12 + 9 + 15 + 9.
  EXPECT_EQ(priv.size(), 2u * 1 + 91);

  Bytes der = {0x30, 0x03, 0x02, 0x01, 0x07};
  const Bytes cert = Built([&](Kavro::CTokenStruct& s, unsigned char** out) {
    return s.BuildCertObject(U(n), 1, 1, 1, 4, der.data(), 5, out);
  });
  EXPECT_EQ(ToHex(cert), ToHex(FromHex("000000000400000001000000"
                                       "04000080010000004E"
                                       "060000800100000004"
                                       "030000800100000001"
                                       "020000800100000001"
                                       "11000000050000003003020107"
                                       "02010000010000004E"
                                       "03000000050000006365727400"
                                       "010000000100000001")));
  // The certificate drops the 12-byte key type item, adds 8 + 5 for the DER value and has a
  // 13-byte label, so the fixed part is 85.
  EXPECT_EQ(cert.size(), 5u + 2 * 1 + 85);
}

TEST(TokenRecords, RsaAndSm2PublicKeys) {
  struct Case {
    unsigned algorithm;
    std::size_t keyLen;
    std::size_t length;
    std::vector<CK_ULONG> types;
    std::string bits;  // CKA_MODULUS_BITS as stored, or empty
  };
  const std::vector<CK_ULONG> head = {CKA_CLASS, CKA_KAVRO_CONTAINER, CKA_KAVRO_KEYPAIR_TYPE,
                                      CKA_KAVRO_KEY_SPEC, CKA_KAVRO_KEYPAIR_ID};
  auto with = [&](std::vector<CK_ULONG> middle) {
    std::vector<CK_ULONG> t = head;
    t.insert(t.end(), middle.begin(), middle.end());
    t.insert(t.end(), {CKA_ID, CKA_LABEL, CKA_TOKEN});
    return t;
  };
  const std::vector<CK_ULONG> rsa =
      with({CKA_PUBLIC_EXPONENT, CKA_MODULUS_BITS, CKA_MODULUS, CKA_KEY_TYPE});
  // Every length is key length + 40 (20-byte name stored twice) + a fixed part; the RSA fixed part
  // of 122 exceeds the 99 of the other algorithms by the 11-byte exponent item and the 12-byte
  // bits item.
  const Case cases[] = {
      {1, 128, 290, rsa, "00040000"},
      {1, 256, 256 + 40 + 122, rsa, "00080000"},
      {2, 65, 65 + 40 + 99, with({CKA_EC_POINT, CKA_KEY_TYPE}), ""},
      {7, 65, 65 + 40 + 99, with({CKA_EC_POINT, CKA_KEY_TYPE}), ""},
  };
  for (const Case& c : cases) {
    // Labels each case by algorithm and key length, for example 1128 for the 128-byte RSA key.
    SCOPED_TRACE(c.algorithm * 1000 + c.keyLen);
    Bytes key = TestPki::RandomBytes(c.keyLen);
    unsigned int length = 0;
    const Bytes r = Built([&](Kavro::CTokenStruct& s, unsigned char** out) {
      return s.BuildPublicKeyObject(U(name20), 20, 1, 2, 3, key.data(),
                                    static_cast<unsigned>(key.size()), c.algorithm, out);
    }, &length);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(Types(r), c.types);
    EXPECT_EQ(ToHex(Value(r, CKA_LABEL)), ToHex(Str(std::string("pubkey", 7))));
    if (c.algorithm == 1) {
      // The bits are stored little-endian as eight times the key length in bytes, so 128 bytes
      // gives 0x400 = 1024 and 256 bytes gives 2048.
      EXPECT_EQ(ToHex(Value(r, CKA_MODULUS_BITS)).substr(0, 8), c.bits);
      EXPECT_EQ(Value(r, CKA_MODULUS), key);
      EXPECT_EQ(ToHex(Value(r, CKA_PUBLIC_EXPONENT)), "010001");
      // Stored in four bytes after the 67-byte head and the 11-byte exponent item.
      EXPECT_EQ(ToHex(Bytes(r.begin() + 78, r.begin() + 90)), "21010000" "04000000" + c.bits);
    } else {
      EXPECT_EQ(Value(r, CKA_EC_POINT), key);
    }
    // The key type item sits before CKA_ID, the label and CKA_TOKEN (28 + 15 + 9 bytes).
    const std::size_t keyType = r.size() - 52 - 12;
    // Algorithm 1 stores key type 0 and both other algorithms store 3, so algorithms 2 and 7
    // produce records of the same layout.
    EXPECT_EQ(ToHex(Bytes(r.begin() + keyType, r.begin() + keyType + 12)),
              c.algorithm == 1 ? "000100000400000000000000" : "000100000400000003000000");
  }
}

TEST(TokenRecords, EmptyNamesAndEmptyItems) {
  Kavro::CTokenStruct s;
  unsigned char out[8];
  // With length 0 only the 8-byte type and length header is written, so a null value pointer is
  // accepted here.
  EXPECT_EQ(s.TLVConstruct(0x11, 0, nullptr, out), 8u);
  EXPECT_EQ(ToHex(Bytes(out, out + 8)), "1100000000000000");
  // Number items of another length than 4 are written as given, in exactly length + 8 bytes.
  unsigned char eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    unsigned int type, length;
    std::string hex;
  };
  const Case numbers[] = {
      {CKA_CLASS, 4, "00000000040000000102030400"},
      {CKA_CLASS, 8, "0000000008000000010203040506070800"},
      {CKA_KEY_TYPE, 1, "0001000001000000" "0100"},
      {CKA_MODULUS_BITS, 0, "2101000000000000" "00"},
  };
  for (const Case& c : numbers) {
    Bytes area(c.length + 9, 0);  // one byte more, which stays untouched
    // The returned count is the header plus the given length, whatever the item type.
    EXPECT_EQ(s.TLVConstruct(c.type, c.length, eight, area.data()), c.length + 8);
    EXPECT_EQ(ToHex(area), ToHex(FromHex(c.hex))) << c.type << "/" << c.length;
  }

  std::string empty;
  Bytes der = {0x30, 0x00};
  // Every build method is called with a null name of length 0, giving records whose name items are
  // empty.
  const Bytes records[] = {
      Built([&](Kavro::CTokenStruct& t, unsigned char** o) {
        return t.BuildContainerObject(nullptr, 0, o);
      }),
      Built([&](Kavro::CTokenStruct& t, unsigned char** o) {
        return t.BuildPublicKeyObject(nullptr, 0, 1, 1, 3, der.data(), 2, 1, o);
      }),
      Built([&](Kavro::CTokenStruct& t, unsigned char** o) {
        return t.BuildPrivateKeyObject(nullptr, 0, 1, 1, 3, 1, o);
      }),
      Built([&](Kavro::CTokenStruct& t, unsigned char** o) {
        return t.BuildCertObject(nullptr, 0, 1, 1, 3, der.data(), 2, o);
      }),
  };
  // Each length is the fixed part from the tests above without the name bytes: 78 − 20 for the
  // container, and 2-byte DER values added to 122 and 85.
  const std::size_t lengths[] = {58, 2 + 122, 91, 2 + 85};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].size(), lengths[i]);
    EXPECT_TRUE(Value(records[i], CKA_KAVRO_CONTAINER).empty());
    // The container record has no CKA_ID item, so asking for one there would fail the test.
    if (i > 0) {
      EXPECT_TRUE(Value(records[i], CKA_ID).empty());
    }
  }
}

}  // namespace
