// The enrolment side's lookups that ask the key, against the installed ZizeWatch with simulated
// keys: the ID item listings of device parameters 13 and 17, and a key pair's exported public key
// checked against the public-key area of an enrolment record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EnrolmentLookups.h"
#include "GMUsbKeyCommon.h"
#include "KeySerial.h"
#include "ProvisionedKey.h"
#include "TokenApiDaemon.h"

namespace {

using rnbtest::Bytes;
using namespace EnrolmentLookups;

// The fixture adds nothing of its own; Plug, Dir and the simulated keys come from
// TokenApiDaemonTest.
class EnrolmentLookupsOnKey : public rnbtest::TokenApiDaemonTest {};

// X_GetPublicKeyC_3DES gives the F3 items for spec 0, as text, and the 00 items for spec 1, as
// Base64, each joined by "||". Spec 2 returns 0 and leaves the text alone. A slot with no key
// returns kListingFailed and also leaves the text alone.
TEST_F(EnrolmentLookupsOnKey, IdItemListingsOfBothSpecs) {
  // Items 1 and 3 of parameter 13 (P2 F3), items 2 and 5 of parameter 17 (P2 00).
  const std::uint32_t slot = Plug("k", {{"item.01F3", "3132003334"},
                                        {"item.03F3", "41"},
                                        {"item.0200", "D0D1D2"},
                                        {"item.0500", "00FF"}});
  ASSERT_NE(slot, 0u);
  KRW::CString out;
  ASSERT_EQ(X_GetPublicKeyC_3DES(slot, 0, out), 0);
  EXPECT_STREQ(out.GetString(), "1234||A");
  // The listing appends to out, so out is emptied between calls.
  out = "";
  ASSERT_EQ(X_GetPublicKeyC_3DES(slot, 1, out), 0);
  EXPECT_STREQ(out.GetString(), "0NHS||AP8=");
  out = "kept";
  EXPECT_EQ(X_GetPublicKeyC_3DES(slot, 2, out), 0);
  // slot + 40 names no plugged key.
  EXPECT_EQ(X_GetPublicKeyC_3DES(slot + 40, 0, out), kListingFailed);
  EXPECT_STREQ(out.GetString(), "kept");
}

// X_WriteP7_CheckPubKey exports the key pair's public key and returns 0 when either slot of the
// area holds it. It returns -1 when neither slot does or when the key holds no such key pair.
TEST_F(EnrolmentLookupsOnKey, KeyPairAgainstThePublicKeyArea) {
  const std::uint32_t slot = Plug("k");
  ASSERT_NE(slot, 0u);
  const rnbtest::ProvisionedPair a =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "A"));
  const rnbtest::ProvisionedPair b =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 1, "B"));
  ASSERT_FALSE(HasFailure());
  // The exported key is a 256-byte modulus, which fits the RSA-2048 slots the area is built from.
  ASSERT_EQ(a.publicKey.size(), 256u);
  const Bytes head = {0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00};
  // An area of two RSA-2048 slots holding the given moduli (the second may be left empty).
  auto area = [&](const Bytes& first, const Bytes& second) {
    // The area starts zeroed. A second slot starts at 270, where X_GetPubKey looks for it after an
    // RSA-2048 slot, and stays all zero when not given.
    Bytes out(kPubKeyAreaBytes, 0);
    std::memcpy(out.data(), head.data(), head.size());
    std::memcpy(out.data() + head.size(), first.data(), first.size());
    if (!second.empty()) {
      std::memcpy(out.data() + 270, head.data(), head.size());
      std::memcpy(out.data() + 270 + head.size(), second.data(), second.size());
    }
    return out;
  };
  const Bytes other(256, 0x5A);
  EXPECT_EQ(X_WriteP7_CheckPubKey(slot, a.keyPairId, area(a.publicKey, {}).data()), 0);
  // a's key in the second slot is found as well.
  EXPECT_EQ(X_WriteP7_CheckPubKey(slot, a.keyPairId, area(other, a.publicKey).data()), 0);
  // b's key is in neither slot.
  EXPECT_EQ(X_WriteP7_CheckPubKey(slot, b.keyPairId, area(other, a.publicKey).data()), -1);
  EXPECT_EQ(X_WriteP7_CheckPubKey(slot, b.keyPairId, area(b.publicKey, a.publicKey).data()), 0);
  EXPECT_EQ(X_WriteP7_CheckPubKey(slot, b.keyPairId, area(other, {}).data()), -1);
  // A key pair the key does not hold.
  EXPECT_EQ(X_WriteP7_CheckPubKey(slot, 7, area(a.publicKey, {}).data()), -1);
}

// X_P7_FindCert_DN looks for the key pair whose certificate matches the device serial and the
// given name parts. A wrong country, organisation or serial returns -405 and leaves every output
// as it was, and each result is also stored in m_ulLastError.
TEST_F(EnrolmentLookupsOnKey, CertifiedKeyPairBySerialAndNameParts) {
  const std::uint32_t slot = Plug("k", {{"serial", "2311000000000042"}, {"chip", "C000000000000001"}});
  ASSERT_NE(slot, 0u);
  rnbtest::PairSpec withParts = rnbtest::Pair(rnbtest::kAlgRsa, 4, 1, "Alice");
  withParts.subject = {{NID_countryName, V_ASN1_PRINTABLESTRING, TestPki::Str("CN")},
                       {NID_organizationName, V_ASN1_UTF8STRING, TestPki::Str("Test Bank")},
                       {NID_organizationalUnitName, V_ASN1_UTF8STRING, TestPki::Str("Retail")},
                       {NID_commonName, V_ASN1_UTF8STRING, TestPki::Str("Alice")}};
  const rnbtest::ProvisionedPair bob =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgSm2, 3, 2, "Bob"));
  const rnbtest::ProvisionedPair alice = rnbtest::Provision(slot, Dir("k"), withParts);
  rnbtest::PairSpec bareSpec = rnbtest::Pair(rnbtest::kAlgRsa, 5, 2, "Bare");
  bareSpec.withCert = false;
  const rnbtest::ProvisionedPair bare = rnbtest::Provision(slot, Dir("k"), bareSpec);
  ASSERT_FALSE(HasFailure());
  _S_DEV_CONFIG record{};
  // The record read from the key supplies the serial text that the lookups compare with.
  ASSERT_EQ(KavroT_GetDeviceInfo(slot, 0, &record), 0u);
  ASSERT_EQ(BankApi::KeySerialText(record), "2311000000000042");

  // A frame of its own, so m_ulLastError here reflects only this object's calls.
  CGMUsbKeyCommonEx frame;
  // A walk of the frame that ends on a key pair without certificate goes first: the lookups
  // still read every certificate whole.
  unsigned int bareType = 0;
  ASSERT_EQ(frame.GetKeyPairType_PubKey(slot, bare.publicKey.data(),
                                        static_cast<unsigned int>(bare.publicKey.size()),
                                        &bareType),
            0);
  EXPECT_EQ(bareType, 5u);
  struct Case {
    const char* serial;
    const char* cn;
    const char* o;
    const char* ou;
    const char* c;
    const rnbtest::ProvisionedPair* found;
  } cases[] = {
      {"2311000000000042", "Alice", "Test Bank", "Retail", "CN", &alice},
      {"2311000000000042", "Bob", "", "", "", &bob},
      {"2311000000000042", "Alice", "Test Bank", "Retail", "US", nullptr},
      {"2311000000000042", "Alice", "Other Bank", "Retail", "CN", nullptr},
      {"2311000000000099", "Alice", "Test Bank", "Retail", "CN", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cn) + " " + c.o + " " + c.c);
    // The 0xEE seeds show that a failed lookup writes none of the outputs.
    unsigned char id = 0xEE, alg = 0xEE, spec = 0xEE, type = 0xEE;
    Bytes cert(4096, 0xEE), pub(300, 0xEE);
    unsigned int certLen = 0, pubLen = 0;
    const int rv = frame.X_P7_FindCert_DN(slot, record, c.serial, c.cn, c.o, c.ou, "", c.c, &id,
                                          &alg, &spec, &type, cert.data(), &certLen, pub.data(),
                                          &pubLen);
    EXPECT_EQ(rv, frame.m_ulLastError);
    if (c.found == nullptr) {
      EXPECT_EQ(rv, -405);
      EXPECT_EQ(id, 0xEE);
      EXPECT_EQ(certLen, 0u);
      continue;
    }
    ASSERT_EQ(rv, 0);
    EXPECT_EQ(id, c.found->keyPairId);
    EXPECT_EQ(alg, c.found->algorithm);
    EXPECT_EQ(spec, c.found->keySpec);
    EXPECT_EQ(type, c.found->keyPairType);
    EXPECT_EQ(Bytes(cert.begin(), cert.begin() + certLen), c.found->certDer);
    // Only a nonzero public-key length is required here.
    EXPECT_GT(pubLen, 0u);
  }
  // Outputs may be null.
  EXPECT_EQ(frame.X_P7_FindCert_DN(slot, record, "2311000000000042", "Bob", "", "", "", "",
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr),
            0);
  // The members that forward or do nothing.
  KRW::CString items;
  // Through the frame, the same empty-slot listing gives -302 instead of kListingFailed and stores
  // it in m_ulLastError.
  EXPECT_EQ(frame.X_GetPublicKeyC_3DES(slot + 40, 1, items), -302);
  EXPECT_EQ(frame.m_ulLastError, -302);
  unsigned char* out = nullptr;
  unsigned int outLen = 0;
  // With a path that does not exist, X_P7_TransData returns -106, stores it, and leaves out null.
  EXPECT_EQ(frame.X_P7_TransData(slot, 1, 2, 3, "text", "other", "/nonexistent", &out, &outLen),
            -106);
  EXPECT_EQ(frame.m_ulLastError, -106);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(frame.EncodeTrsmit(1, "t", 1, &out, &outLen), -1);
  // Each of these members returns 0 when given null inputs.
  EXPECT_EQ(frame.X_PackageCertTLV(slot, 0, 0, 0, "", "", "", nullptr, 0, nullptr, 0, nullptr,
                                   nullptr),
            0);
  EXPECT_EQ(frame.getAllCertDNEx(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(frame.deleteTempKeyOrCertEx(nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(frame.GetSignatureEx(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                 nullptr),
            0);
  CDelCertsList certs(10);
  certs.AddTail(new _st_delcerts());
  certs.AddTail(new _st_delcerts());
  // FreeCertListData leaves the list with none of its two entries.
  frame.FreeCertListData(certs);
  EXPECT_EQ(certs.GetCount(), 0u);
}

}  // namespace

