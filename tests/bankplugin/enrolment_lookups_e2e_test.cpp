// The enrolment side's lookups that ask the key, against the installed ZizeWatch with simulated
// keys: the ID item listings of device parameters 13 and 17, and a key pair's exported public key
// checked against the public-key area of an enrolment record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EnrolmentLookups.h"
#include "ProvisionedKey.h"
#include "TokenApiDaemon.h"

namespace {

using rnbtest::Bytes;
using namespace EnrolmentLookups;

class EnrolmentLookupsOnKey : public rnbtest::TokenApiDaemonTest {};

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
  out = "";
  ASSERT_EQ(X_GetPublicKeyC_3DES(slot, 1, out), 0);
  EXPECT_STREQ(out.GetString(), "0NHS||AP8=");
  out = "kept";
  EXPECT_EQ(X_GetPublicKeyC_3DES(slot, 2, out), 0);
  EXPECT_EQ(X_GetPublicKeyC_3DES(slot + 40, 0, out), kListingFailed);
  EXPECT_STREQ(out.GetString(), "kept");
}

TEST_F(EnrolmentLookupsOnKey, KeyPairAgainstThePublicKeyArea) {
  const std::uint32_t slot = Plug("k");
  ASSERT_NE(slot, 0u);
  const rnbtest::ProvisionedPair a =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "A"));
  const rnbtest::ProvisionedPair b =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 1, "B"));
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(a.publicKey.size(), 256u);
  const Bytes head = {0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00};
  // An area of two RSA-2048 slots holding the given moduli (the second may be left empty).
  auto area = [&](const Bytes& first, const Bytes& second) {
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
  EXPECT_EQ(X_WriteP7_CheckPubKey(slot, a.keyPairId, area(other, a.publicKey).data()), 0);
  EXPECT_EQ(X_WriteP7_CheckPubKey(slot, b.keyPairId, area(other, a.publicKey).data()), -1);
  EXPECT_EQ(X_WriteP7_CheckPubKey(slot, b.keyPairId, area(b.publicKey, a.publicKey).data()), 0);
  EXPECT_EQ(X_WriteP7_CheckPubKey(slot, b.keyPairId, area(other, {}).data()), -1);
  // A key pair the key does not hold.
  EXPECT_EQ(X_WriteP7_CheckPubKey(slot, 7, area(a.publicKey, {}).data()), -1);
}

}  // namespace
