// bank-provision SLOT KEY-DIR OUT-DIR: the bank road's stand-in for enrolment. On the simulated
// key in SLOT (its state in KEY-DIR) of the running ZizeWatch it generates an RSA-2048 key pair
// of key-pair type 3 (signed on the key with the bank's text confirmed), has a test CA certify it
// and writes the container, private-key, public-key and certificate records as enrolment and
// certificate writing leave them (tests/bankplugin/support/ProvisionedKey.h). OUT-DIR receives
// cert.der and the CA's ca.pem for OpenSSL. Prints the container, the key pair and the subject;
// exits 1 after the failures when anything failed. Test equipment, never installed.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ProvisionedKey.h"

namespace {

bool WriteFile(const std::string& path, const rnbtest::Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
}

bool WriteCaPem(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = PEM_write_X509(f, rnbtest::DefaultCa().cert.get()) == 1;
  return std::fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SLOT KEY-DIR OUT-DIR\n", argv[0]);
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const std::uint32_t slot = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const std::string keyDir = argv[2], out = argv[3];

  rnbtest::PairSpec spec = rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Zhang San");
  spec.subject = {
      {NID_countryName, V_ASN1_PRINTABLESTRING, TestPki::Str("CN")},
      {NID_organizationName, V_ASN1_UTF8STRING, TestPki::Str("Test Bank")},
      {NID_organizationalUnitName, V_ASN1_UTF8STRING, TestPki::Str("Customers")},
      {NID_commonName, V_ASN1_UTF8STRING, TestPki::Str("Zhang San 6222000011112222")}};
  const rnbtest::ProvisionedPair pair = rnbtest::Provision(slot, keyDir, spec);
  // Provision reports its failures as test failures; here they were printed already.
  if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() || pair.certDer.empty())
    return 1;
  if (!WriteFile(out + "/cert.der", pair.certDer) || !WriteCaPem(out + "/ca.pem")) {
    std::fprintf(stderr, "cannot write into %s\n", out.c_str());
    return 1;
  }
  std::printf("container %s: RSA-2048 key pair %u on the key (key-pair type %u, key spec %u)\n",
              pair.container.c_str(), pair.keyPairId, pair.keyPairType, pair.keySpec);
  std::printf("records written: container, private key, public key, certificate\n");
  return 0;
}
