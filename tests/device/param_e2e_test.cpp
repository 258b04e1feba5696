// End to end: device parameters through the installed ZizeWatch to a simulated "8436" keypad key
// with an SM2 key 28: the token label on the key's disk, the certificate list and a certificate
// read in pieces, the birth certificate, and the PIN verified on the key's keypad with the
// scripted PIN pad daemon polling its button.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "ScriptedPinpadDaemon.h"
#include "TestSupport.h"
#include "devcmd/DeviceParam.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "installed_daemon.h"
#include "test_provisioning.h"

namespace {

namespace fs = std::filesystem;
using pinpadsim::ScriptedPinpadDaemon;
using pinpadsim::Step;
using simkey::Bytes;
namespace prov = rnbtest::provisioning;

// Reads four bytes at p in host byte order; memcpy avoids an unaligned load, so the count at list
// + 48 and the length at record + 3 can be read wherever they fall.
std::uint32_t U32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

class ParamsThroughZizeWatch : public rnbtest::InstalledDaemonTest {
 protected:
  // The order matters: the base setup comes first, then the start script and provisioning file,
  // then the key is plugged and its certificate written. Only after that does the daemon start and
  // the wait for its single slot finish, and only then does the PIN pad daemon start.
  void SetUp() override {
    rnbtest::InstalledDaemonTest::SetUp();
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
    ASSERT_TRUE(prov::WriteProvisionFile());
    // The birth setting's fields after 1122 are 14 bytes in hex, 10 bytes of 0x77 (20 hex sevens)
    // and 72 bytes of 0x99 (144 nines). These sizes give the 204-byte birth certificate checked in
    // the test.
    const simkey::PlugSpec spec = rnbtest::KeySpec(
        "k1", simkey::Transport::Hid,
        {{"model", "8436"}, {"keypad", "2"}, {"key28", "sm2"}, {"cert.piece", "700"},
         {"birth", "1122:000102030405060708090A0B0C0D:" + std::string(20, '7') + ":" +
                       std::string(144, '9')}});
    dir = spec.dir;
    host.Plug(spec);
    // Certificates are read at every command: they may come after the key is made.
    fs::create_directories(dir + "/certs");
    // Byte i is i * 7 + 1 cut to eight bits, so the 1,500 bytes are not all alike. For example,
    // byte 37 is 260 mod 256 = 4.
    for (std::size_t i = 0; i < certificate.size(); ++i)
      certificate[i] = static_cast<unsigned char>(i * 7 + 1);
    std::ofstream(dir + "/certs/5-1-2.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(certificate.data()),
               static_cast<std::streamsize>(certificate.size()));
    ASSERT_TRUE(daemon.Start());
    ASSERT_TRUE(rnbtest::WaitForSlots(1));
    ASSERT_TRUE(pinpad.Start());
  }

  std::string dir;
  Bytes certificate = Bytes(1500);
  ScriptedPinpadDaemon pinpad{{}, Step::Serve(50)};
};

TEST_F(ParamsThroughZizeWatch, LabelCertificatesBirthCertificateKeypadVerify) {
  const std::vector<std::uint32_t> slots = rnbtest::Slots();
  ASSERT_EQ(1u, slots.size());
  CKavroSocketIns ins;
  // The configuration loaded next is the one passed with every parameter id below.
  CSlotAutoConnectAndLock call(ins, slots[0]);
  _S_DEV_CONFIG config{};
  ASSERT_EQ(0u, ins.Kavro_LoadConfig(&config));

  char label[] = "Savings key";
  EXPECT_EQ(0u, ins.Kavro_DeviceParam(&config, KAVRO_PARAM_LABEL, label));
  std::ifstream a311(dir + "/files/A311", std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(a311)), std::istreambuf_iterator<char>());
  // The label occupies bytes 4 to 35 of A311, zero-padded. "Savings key" gives 11 characters
  // followed by 21 zeros.
  ASSERT_GE(file.size(), 36u);
  Bytes expected(label, label + std::strlen(label));
  expected.resize(32, 0);
  EXPECT_EQ(expected, Bytes(file.begin() + 4, file.begin() + 36));

  unsigned char list[KAVRO_CERT_LIST_BYTES];
  EXPECT_EQ(0u, ins.Kavro_DeviceParam(&config, KAVRO_PARAM_CERT_LIST, list));
  // The list keeps its entry count as a 32-bit word at byte 48 and three-byte entries from byte 0.
  // The one file 5-1-2.der gives a count of 1 and the entry 5, 1, 2.
  EXPECT_EQ(1u, U32(list + 48));
  EXPECT_EQ(Bytes({5, 1, 2}), Bytes(list, list + 3));
  std::vector<unsigned char> record(KAVRO_CERT_RECORD_BYTES);
  // The record's first byte names the certificate to read. The reply puts the length at byte 3 and
  // the DER from byte 7.
  record[0] = 5;
  EXPECT_EQ(0u, ins.Kavro_DeviceParam(&config, KAVRO_PARAM_CERT_READ, record.data()));
  EXPECT_EQ(certificate.size(), U32(record.data() + 3));
  EXPECT_EQ(certificate, Bytes(record.begin() + 7, record.begin() + 7 + certificate.size()));

  std::uint32_t length = 0;
  EXPECT_EQ(0u, ins.Kavro_DeviceParam(&config, KAVRO_PARAM_BIRTH_CERT_LENGTH, &length));
  // 58 bytes of record headers and short fields, plus the two 32-byte point halves, the 10-byte
  // item and the 72 trailing bytes, make 204.
  EXPECT_EQ(58u + 32 + 32 + 10 + 72, length);
  std::vector<unsigned char> birth(length);
  EXPECT_EQ(0u, ins.Kavro_DeviceParam(&config, KAVRO_PARAM_BIRTH_CERT, birth.data()));
  // Bytes 46 to 49 are the fifth record's header: tag 5 with length 0x20.
  EXPECT_EQ(Bytes({0x00, 0x05, 0x00, 0x20}), Bytes(birth.begin() + 46, birth.begin() + 50));
  EXPECT_EQ(Bytes(72, 0x99), Bytes(birth.end() - 72, birth.end()));

  std::uint32_t unused = 0;
  // The first press types a wrong PIN, so the key's 63C5 word is thrown under E0E0. The second
  // types the provisioned PIN, and the PIN state then reads 3.
  host.ArmButton("k1", "ok pin=0000");
  EXPECT_EQ(0xE0E063C5u, rnbtest::ThrownCode([&] {
              ins.Kavro_DeviceParam(&config, KAVRO_PARAM_KEYPAD_VERIFY, &unused);
            }));
  host.ArmButton("k1", std::string("ok pin=") + prov::kDefaultUserPin);
  EXPECT_EQ(0u, ins.Kavro_DeviceParam(&config, KAVRO_PARAM_KEYPAD_VERIFY, &unused));
  std::uint32_t state = 0;
  EXPECT_EQ(0u, ins.Kavro_DeviceParam(&config, KAVRO_PARAM_PIN_STATE, &state));
  EXPECT_EQ(3u, state);
}

}  // namespace
