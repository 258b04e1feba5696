// Key administration end to end, in process on the plug-in's enrolment frame: initialisation
// with a new user PIN under the provisioning file's administrator PIN, PIN change, the identity
// record, public-key signature values checked under key 28 with OpenSSL, the key queries by
// serial prefix over three keys, and the protected key-pair import. The installed ZizeWatch with
// simulated keys, libW5P11_RNB and libW5Token_RNB, and the scripted PIN pad daemon.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BankBuild.h"
#include "EnrolKeyAdminExports.h"
#include "GMUsbKeyCommon.h"
#include "KavroLog.h"
#include "KavroOssl.h"
#include "KavroPaths.h"
#include "KavroToken.h"
#include "KeyListing.h"
#include "PinpadLogin.h"
#include "PinpadProtocol.h"
#include "ProvisionedKey.h"
#include "ScriptedPinpadDaemon.h"
#include "TestPki.h"
#include "TokenApiDaemon.h"
#include "hotplug_support.h"
#include "test_provisioning.h"

namespace {

using Bytes = std::vector<unsigned char>;
using pinpadsim::Step;
namespace prov = rnbtest::provisioning;

constexpr char kItem2[] = "A1A2";
const std::string kBirth = std::string(kItem2) + ":000102030405060708090A0B0C0D:0707:09";

// A key's settings: token serial, shell number and model; A316 read whole (16 buffer units); an
// SM2 key 28. (No button script: the key's button confirms at the first poll.)
rnbtest::Settings KeySettings(const std::string& serial, const std::string& shell,
                              const std::string& model = "8417") {
  return {{"serial", serial}, {"chip", "C000000000000001"}, {"shell", shell},
          {"model", model},   {"units", "16"},              {"birth", kBirth},
          {"key28", "sm2"}};
}

// Whether a key command changes or authenticates something (reads of the device record and its
// files do not).
bool IsKeyCommand(const std::string& hex) {
  for (const char* read : {"00A4", "00B0", "F0F6", "10F6"})
    if (hex.rfind(read, 0) == 0) return false;
  return true;
}

// The provisioning file without its AdminPin row, or with another value.
bool WriteProvisionFileWithAdminPin(const std::string& value) {
  std::istringstream in(prov::ProvisionFileText());
  std::ostringstream out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("AdminPin=", 0) == 0) {
      if (!value.empty()) out << "AdminPin=" << value << "\n";
      continue;
    }
    out << line << "\n";
  }
  std::ofstream file(KavroPaths::kProvisionFile, std::ios::trunc);
  file << out.str();
  return static_cast<bool>(file.flush());
}

class KeyAdmin : public rnbtest::TokenApiDaemonTest {
 protected:
  void SetUp() override {
    TokenApiDaemonTest::SetUp();
    ASSERT_TRUE(rnbtest::StartLoginPinpad(pinpad));
  }
  void TearDown() override {
    pinpad.Stop();
    // The next test's daemon numbers its keys from 1 again: what the process's PKCS#11 library
    // holds of these slots goes with their keys.
    (void)GMToken_RNB.m_p11.CloseSession();
    for (std::uint32_t s = 1; s <= 8; ++s) (void)P11_TOKEN_CleanCache(s, 11);
    TokenApiDaemonTest::TearDown();
  }
  std::size_t Commands(const std::string& key) { return rnbtest::KeyCommands(host, key).size(); }
  // The key commands a key received from the index `from` of its log on.
  std::vector<std::string> KeyCommandsSince(const std::string& key, std::size_t from) {
    std::vector<std::string> out;
    const std::vector<std::string> all = rnbtest::KeyCommands(host, key);
    for (std::size_t i = from; i < all.size(); ++i)
      if (IsKeyCommand(all[i])) out.push_back(all[i]);
    return out;
  }
  std::uint8_t TriesLeft(std::uint32_t slot) {
    _S_DEV_CONFIG record;
    EXPECT_EQ(BankApi::ReadDeviceRecord(slot, 0, record), 0u);
    return record.userPin.bTriesLeft;
  }
  static std::uint32_t Login(std::uint32_t slot, const std::string& pin) {
    return rnbtest::LoginWith(slot, 2, pin);
  }
  // The next PIN dialog types these PINs.
  void TypePins(std::vector<std::string> pins) {
    pinpad.Append(rnbtest::TypingPins(std::move(pins)));
  }
  // PIN requests the PIN pad has finished, once at least `atLeast` have (or 20 s passed): the
  // daemon records a request only after its reply has gone out.
  std::size_t PinRequests(std::size_t atLeast = 0) const {
    return rnbtest::PinRequestsDone(pinpad, atLeast);
  }

  // Polls the keys' buttons for the token library; types PINs where a test asks.
  pinpadsim::ScriptedPinpadDaemon pinpad{{}, Step::Serve(50)};
};

// Initialisation: the PIN must have 8 characters; the administrator PIN comes from the
// provisioning file (the key asks for it: SO key 0 before the initialisation); afterwards the key
// holds the new PIN and the process is logged in without a dialog.
TEST_F(KeyAdmin, InitCardGivesTheKeyTheNewPin) {
  rnbtest::Settings settings = KeySettings("23A0001", "23A0001000000001");
  settings.push_back({"pin_options", "8"});
  const std::uint32_t slot = Plug("k", settings);
  ASSERT_NE(slot, 0u);
  std::string serial = "23A0001";
  for (const char* pin : {"1234567", "123456789"}) {
    SCOPED_TRACE(pin);
    std::string p = pin;
    const std::size_t before = Commands("k");
    EXPECT_EQ(BankApi::InitCard(&serial[0], &p[0], nullptr), -1104);
    EXPECT_EQ(G_LastError, -1104);
    EXPECT_TRUE(KeyCommandsSince("k", before).empty()) << "the key is not touched";
  }
  EXPECT_EQ(BankApi::InitCard(&serial[0], nullptr, nullptr), -1104);
  std::string other = "23A0009", pin = "24681357";
  EXPECT_EQ(BankApi::InitCard(&other[0], &pin[0], nullptr), -1103);

  // Without the administrator PIN: -1104 before any key command; with a wrong one the key
  // refuses and keeps its PIN.
  ASSERT_TRUE(WriteProvisionFileWithAdminPin(""));
  std::size_t before = Commands("k");
  EXPECT_EQ(BankApi::InitCard(&serial[0], &pin[0], nullptr), -1104);
  EXPECT_TRUE(KeyCommandsSince("k", before).empty());
  ASSERT_TRUE(WriteProvisionFileWithAdminPin("00112233445566778899AABBCCDDEEF"));
  before = Commands("k");
  EXPECT_EQ(BankApi::InitCard(&serial[0], &pin[0], nullptr), -1104);
  EXPECT_TRUE(KeyCommandsSince("k", before).empty()) << "a malformed value is refused first";
  ASSERT_TRUE(WriteProvisionFileWithAdminPin("00112233445566778899AABBCCDDEEFF"));
  EXPECT_EQ(BankApi::InitCard(&serial[0], &pin[0], nullptr), -1104);
  EXPECT_EQ(Login(slot, prov::kDefaultUserPin), 0u) << "the old PIN stays";

  ASSERT_TRUE(prov::WriteProvisionFile());
  EXPECT_EQ(BankApi::InitCard(nullptr, &pin[0], nullptr), 0) << "the first key";
  EXPECT_EQ(G_LastError, 0);
  // The login needs no PIN dialog: the new PIN is cached for this process.
  EXPECT_EQ(GMToken_RNB.X_Login(slot), 0);
  EXPECT_EQ(PinRequests(), 0u);
  EXPECT_EQ(Login(slot, pin), 0u);
  EXPECT_NE(Login(slot, prov::kDefaultUserPin), 0u);
  // Neither PIN is written to a file in /tmp (traces and logs).
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator("/tmp", ec)) {
    // The key's own state directory holds its PINs.
    if (e.path().string().rfind(Dir("k"), 0) == 0 || !e.is_regular_file(ec)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(pin), std::string::npos) << e.path();
    EXPECT_EQ(content.find(prov::kAdminPin), std::string::npos) << e.path();
  }

  // Keys without a button initialise themselves at once, both models, with and without the
  // administrator PIN: the new PIN logs in, the old one does not, and the key initialises again.
  const struct {
    const char* model;
    bool adminFirst;  // pin_options 8: the administrator PIN before the initialisation
  } buttonless[] = {{"8417", false}, {"8417", true}, {"8436", false}, {"8436", true}};
  int n = 0;
  for (const auto& row : buttonless) {
    SCOPED_TRACE(std::string(row.model) + (row.adminFirst ? ", administrator PIN" : ""));
    std::string name = "b" + std::to_string(++n), mediaID = "23B000" + std::to_string(n);
    rnbtest::Settings buttons = KeySettings(mediaID, mediaID + "000000001", row.model);
    buttons.push_back({"confirm", "none"});
    if (row.adminFirst) buttons.push_back({"pin_options", "8"});
    const std::uint32_t key = Plug(name, buttons);
    ASSERT_NE(key, 0u);
    for (std::string newPin : {"24681357", "97531864"}) {
      EXPECT_EQ(BankApi::InitCard(&mediaID[0], &newPin[0], nullptr), 0);
      EXPECT_EQ(Login(key, newPin), 0u);
    }
    EXPECT_NE(Login(key, prov::kDefaultUserPin), 0u);
    EXPECT_NE(Login(key, "24681357"), 0u);
  }
}

// A key with a button confirms the initialisation, then the change of the temporary PIN to the
// new one. A change cancelled or let time out is asked again; once it cannot be finished
// (cancelled on every ask, never pressed, the key pulled out) the key is emptied with a PIN
// nobody knows, and InitCard says so with -1105, not the -1104 of a refusal that changed
// nothing; what this process and the daemon kept of the store goes as well, and a second
// InitCard recovers the key.
TEST_F(KeyAdmin, InitCardOnAKeyWithAButtonSaysWhatItLeaves) {
  const struct Row {
    const char* what;
    std::vector<std::string> presses;  // one press per confirmation; OK once they are used up
    int result;
    bool pulled;
  } rows[] = {
      {"the initialisation cancelled", {"cancel"}, -1104, false},
      {"the change cancelled once", {"ok", "cancel"}, 0, false},
      {"the change timed out once", {"ok", "timeout"}, 0, false},
      {"the change cancelled at every ask", {"ok", "cancel", "cancel", "cancel"}, -1105, false},
      {"the change never pressed", {"ok", "timeout", "timeout", "timeout"}, -1105, false},
      {"pulled out at the change", {"ok", "unplug"}, -1105, true},
  };
  const auto publicObjects = [](std::uint32_t slot) {
    std::uint32_t count = 0;
    EXPECT_EQ(KavroT_GetObjectList(slot, KAVROT_OBJECT_PUBLIC, nullptr, &count), 0u);
    return count;
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "c" + std::to_string(++n);
    std::string mediaID = "23C000" + std::to_string(n), pin = "24681357";
    const rnbtest::Settings settings = KeySettings(mediaID, mediaID + "000000001");
    std::uint32_t slot = Plug(name, settings);
    ASSERT_NE(slot, 0u);
    // An object on the key, its directory read (and cached by the daemon) before.
    ASSERT_EQ(rnbtest::WriteRecord(slot, rnbtest::kKindPublic,
                                   rnbtest::ContainerRecord(rnbtest::NewContainerName())),
              0u);
    ASSERT_EQ(publicObjects(slot), 1u);
    for (const std::string& press : row.presses) host.ArmButton(name, press);

    EXPECT_EQ(BankApi::InitCard(&mediaID[0], &pin[0], nullptr), row.result);
    EXPECT_EQ(G_LastError, row.result);
    if (row.pulled) {
      ASSERT_TRUE(rnbtest::WaitFor([&] {
        const std::vector<std::uint32_t> now = rnbtest::Slots();
        return std::find(now.begin(), now.end(), slot) == now.end();
      }, 30000));
      slot = Plug(name, settings);
      ASSERT_NE(slot, 0u);
    }
    if (row.result == -1104) {
      EXPECT_EQ(publicObjects(slot), 1u) << "nothing changed";
      EXPECT_EQ(Login(slot, prov::kDefaultUserPin), 0u);
      continue;
    }
    EXPECT_EQ(publicObjects(slot), 0u) << "the key is emptied";
    if (row.result == -1105) {
      EXPECT_NE(Login(slot, pin), 0u);
      EXPECT_NE(Login(slot, prov::kDefaultUserPin), 0u);
      EXPECT_EQ(BankApi::InitCard(&mediaID[0], &pin[0], nullptr), 0) << "initialised again";
    }
    EXPECT_EQ(Login(slot, pin), 0u);
  }
}

// The unexported initialisation checks the serial against the prefix before the key is touched.
TEST_F(KeyAdmin, InitCardWithMediaIDChecksThePrefix) {
  const std::uint32_t slot = Plug("k", KeySettings("23A0001", "23A0001000000001"));
  ASSERT_NE(slot, 0u);
  char pin[] = "13572468", serial[] = "23A0001", wrong[] = "22", right[] = "23";
  const std::size_t before = Commands("k");
  EXPECT_EQ(initCardWithMediaID(pin, serial, wrong), -102);
  EXPECT_EQ(G_LastError, -102);
  EXPECT_EQ(initCardWithMediaID(pin, nullptr, right), -102);
  EXPECT_EQ(Commands("k"), before) << "no command at all";
  EXPECT_EQ(initCardWithMediaID(pin, serial, right), 0);
  EXPECT_EQ(Login(slot, pin), 0u);
}

// PIN change: the key whose shell number devSN begins with; a wrong old PIN costs a try.
TEST_F(KeyAdmin, ChangePinOnTheKeyOfTheShellNumber) {
  char none[] = "0";
  EXPECT_EQ(BankApi::ChangePIN(nullptr, none, none), -101);
  const std::uint32_t slot = Plug("k", KeySettings("23A0001", "23S777"));
  ASSERT_NE(slot, 0u);
  std::string oldPin = prov::kDefaultUserPin, newPin = "11223344", wrong = "99999999";
  // devSN must begin with the shell number, not the reverse.
  std::string shorter = "23S7", longer = "23S777-0001";
  EXPECT_EQ(BankApi::ChangePIN(&shorter[0], &oldPin[0], &newPin[0]), -1103);
  EXPECT_EQ(G_LastError, -1103);
  const std::uint8_t tries = TriesLeft(slot);
  EXPECT_EQ(BankApi::ChangePIN(&longer[0], &wrong[0], &newPin[0]), -1104);
  EXPECT_EQ(G_LastError, -1104);
  EXPECT_EQ(TriesLeft(slot), tries - 1);
  EXPECT_EQ(BankApi::ChangePIN(&longer[0], nullptr, &newPin[0]), -1104);
  EXPECT_EQ(BankApi::ChangePIN(&longer[0], &oldPin[0], &newPin[0]), 0);
  EXPECT_EQ(Login(slot, newPin), 0u);
  EXPECT_EQ(BankApi::ChangePIN(nullptr, &newPin[0], &oldPin[0]), 0) << "the first key";
  EXPECT_EQ(Login(slot, oldPin), 0u);

  ASSERT_NE(Plug("k2", KeySettings("23A0002", "23S888")), 0u);
  EXPECT_EQ(BankApi::ChangePIN(&longer[0], &oldPin[0], &newPin[0]), -104);
}

// The identity record: its size, then the key's birth certificate; one byte short: -1101.
TEST_F(KeyAdmin, IdValueIsTheBirthCertificate) {
  const std::uint32_t slot = Plug("k", KeySettings("23A0001", "23A0001000000001"));
  ASSERT_NE(slot, 0u);
  std::string serial = "23A0001";
  int n = 0;
  ASSERT_EQ(BankApi::GetIDValue(&serial[0], nullptr, &n), 0);
  ASSERT_GT(n, 58);
  std::uint32_t expectedLength = 0;
  ASSERT_EQ(KavroT_ManTokenParam(slot, 402, &expectedLength), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(n), expectedLength);
  Bytes expected(expectedLength);
  ASSERT_EQ(KavroT_ManTokenParam(slot, 401, expected.data()), 0u);
  // Its first records: the serial's first two characters, item 2, item 3.
  EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 6), Bytes({0, 1, 0, 2, '2', '3'}));
  EXPECT_EQ(Bytes(expected.begin() + 6, expected.begin() + 12), Bytes({0, 2, 0, 2, 0xA1, 0xA2}));

  std::vector<char> out(static_cast<std::size_t>(n) + 8, '#');
  int length = n - 1;
  EXPECT_EQ(BankApi::GetIDValue(&serial[0], out.data(), &length), -1101);
  EXPECT_EQ(length, n - 1) << "untouched";
  EXPECT_EQ(out[0], '#');
  length = n + 8;
  ASSERT_EQ(BankApi::GetIDValue(&serial[0], out.data(), &length), 0);
  EXPECT_EQ(length, n);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), expected);
  EXPECT_EQ(out[static_cast<std::size_t>(n)], '#');
  std::string unknown = "23A0009";
  EXPECT_EQ(BankApi::GetIDValue(&unknown[0], nullptr, &n), -1103);
}

// The bank's public-key data of one key: X and Y of an SM2 key, or an RSA modulus and exponent.
Bytes Group(const rnbtest::ProvisionedPair& pair) {
  Bytes g;
  auto item = [&](const unsigned char* p, std::size_t n) {
    g.push_back(static_cast<unsigned char>(n >> 8));
    g.push_back(static_cast<unsigned char>(n));
    g.insert(g.end(), p, p + n);
  };
  if (pair.algorithm == rnbtest::kAlgSm2) {
    item(pair.publicKey.data() + 1, 32);
    item(pair.publicKey.data() + 33, 32);
  } else {
    const unsigned char exponent[] = {0x01, 0x00, 0x01};
    item(pair.publicKey.data(), pair.publicKey.size());
    item(exponent, sizeof(exponent));
  }
  return g;
}

// Checks one value under key 28 (SM2, SM3 with the default ID): it signs the pair's public key as
// the key exports it and the additional data (key length, A316 bytes 11-12, serial, type, tag).
void ExpectSignedByKey28(const std::string& keyDir, const Bytes& value,
                         const rnbtest::ProvisionedPair& pair, const std::string& serial,
                         unsigned char type, const std::string& tag) {
  ASSERT_EQ(value.size(), 66u);
  EXPECT_EQ(Bytes(value.begin(), value.begin() + 2), Bytes({0x00, 0x40}));
  Bytes message = pair.publicKey;
  const std::size_t keyLength = pair.algorithm == rnbtest::kAlgSm2 ? 64 : pair.publicKey.size();
  message.push_back(static_cast<unsigned char>(keyLength >> 8));
  message.push_back(static_cast<unsigned char>(keyLength));
  message.push_back(0xA1);
  message.push_back(0xA2);
  std::string padded = serial;
  padded.resize(16, '\0');
  message.insert(message.end(), padded.begin(), padded.end());
  message.push_back(type);
  message.insert(message.end(), tag.begin(), tag.end());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(value.data() + 2, 32, nullptr),
                 BN_bin2bn(value.data() + 34, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  FILE* f = std::fopen((keyDir + "/keypairs/28.pem").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* key28 = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(key28, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key28, nullptr);
  ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16), 1);
  EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
  EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sm3(), nullptr, key28), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, der, static_cast<std::size_t>(derLen), message.data(),
                             message.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_free(key28);
  OPENSSL_free(der);
}

std::vector<Bytes> SplitValues(const std::vector<char>& out, int length, std::size_t valueSize) {
  std::vector<Bytes> values;
  std::size_t at = 0;
  while (at < static_cast<std::size_t>(length)) {
    values.emplace_back(out.begin() + at, out.begin() + at + valueSize);
    at += valueSize;
    if (at < static_cast<std::size_t>(length)) {
      EXPECT_EQ(std::string(out.begin() + at, out.begin() + at + 2), "||");
      at += 2;
    }
  }
  return values;
}

TEST_F(KeyAdmin, PublicKeySignValuesOfTheKeysOwnPairs) {
  for (const char* model : {"8417", "8436"}) {
    SCOPED_TRACE(model);
    const std::string name = std::string("k") + model;
    const std::uint32_t slot = Plug(name, KeySettings("23A0001", "23A0001000000001", model));
    ASSERT_NE(slot, 0u);
    const rnbtest::ProvisionedPair sm2 =
        rnbtest::Provision(slot, Dir(name), rnbtest::Pair(rnbtest::kAlgSm2, 5, 1, "Sm2"));
    const rnbtest::ProvisionedPair rsa =
        rnbtest::Provision(slot, Dir(name), rnbtest::Pair(rnbtest::kAlgRsa, 4, 2, "Rsa"));
    ASSERT_FALSE(HasFailure());
    std::string tag = "TG01", serial = "23A0001";
    // The key-pair type sent to the key: 1, or on an "8436" key the pair's own type.
    const bool typed = std::string(model) == "8436";

    Bytes one = Group(sm2);
    int n = 7;
    ASSERT_EQ(BankApi::GetPubKeySignValue(&tag[0], &serial[0], reinterpret_cast<char*>(one.data()),
                                          static_cast<int>(one.size()), nullptr, &n),
              0);
    EXPECT_EQ(n, 66);
    std::vector<char> out(1024, '#');
    int room = n;
    ASSERT_EQ(BankApi::GetPubKeySignValue(&tag[0], &serial[0], reinterpret_cast<char*>(one.data()),
                                          static_cast<int>(one.size()), out.data(), &room),
              0);
    EXPECT_EQ(room, n);
    EXPECT_EQ(out[66], '#');
    ExpectSignedByKey28(Dir(name), Bytes(out.begin(), out.begin() + 66), sm2, serial,
                        typed ? 5 : 1, tag);

    Bytes three = one;
    for (const Bytes& g : {Group(rsa), Group(sm2)}) {
      three.push_back('|');
      three.push_back('|');
      three.insert(three.end(), g.begin(), g.end());
    }
    ASSERT_EQ(BankApi::GetPubKeySignValue(&tag[0], &serial[0],
                                          reinterpret_cast<char*>(three.data()),
                                          static_cast<int>(three.size()), nullptr, &n),
              0);
    EXPECT_EQ(n, 3 * 66 + 4);
    // One byte short: -1101, nothing written.
    std::fill(out.begin(), out.end(), '#');
    room = n - 1;
    EXPECT_EQ(BankApi::GetPubKeySignValue(&tag[0], &serial[0],
                                          reinterpret_cast<char*>(three.data()),
                                          static_cast<int>(three.size()), out.data(), &room),
              -1101);
    EXPECT_EQ(room, n - 1);
    EXPECT_EQ(out[0], '#');
    room = static_cast<int>(out.size());
    ASSERT_EQ(BankApi::GetPubKeySignValue(&tag[0], &serial[0],
                                          reinterpret_cast<char*>(three.data()),
                                          static_cast<int>(three.size()), out.data(), &room),
              0);
    ASSERT_EQ(room, n);
    const std::vector<Bytes> values = SplitValues(out, room, 66);
    ASSERT_EQ(values.size(), 3u);
    ExpectSignedByKey28(Dir(name), values[0], sm2, serial, typed ? 5 : 1, tag);
    ExpectSignedByKey28(Dir(name), values[1], rsa, serial, typed ? 4 : 1, tag);
    ExpectSignedByKey28(Dir(name), values[2], sm2, serial, typed ? 5 : 1, tag);

    // Groups that do not parse: RSA lengths that do not add up, a short SM2 group.
    Bytes badRsa = Group(rsa);
    badRsa.push_back(0);
    Bytes shortSm2(one.begin(), one.end() - 1);
    for (Bytes* bad : {&badRsa, &shortSm2}) {
      EXPECT_EQ(BankApi::GetPubKeySignValue(&tag[0], &serial[0],
                                            reinterpret_cast<char*>(bad->data()),
                                            static_cast<int>(bad->size()), nullptr, &n),
                -1203);
    }
    // A key that is on no slot: the key has no value for it.
    Bytes stranger = one;
    stranger[10] ^= 1;
    EXPECT_EQ(BankApi::GetPubKeySignValue(&tag[0], &serial[0],
                                          reinterpret_cast<char*>(stranger.data()),
                                          static_cast<int>(stranger.size()), out.data(), &room),
              -1201);
    Unplug(name, slot);
    // The model of a key gone from its slot cannot be read: the lost key's code, not a value
    // asked for a key-pair type guessed without it.
    n = 7;
    EXPECT_EQ(GMToken_RNB.X_GetPubKeySign(tag.c_str(), slot, one.data(),
                                          static_cast<int>(one.size()), nullptr, &n, 0),
              -102);
    EXPECT_EQ(n, 7);
  }
}

// The key-administration exports as one caller reaches them: in process, or through an
// installed build.
struct AdminExports {
  std::string name;
  int (*initCard)(char*, char*, void*);
  int (*getIDValue)(char*, char*, int*);
  int (*getPubKeySignValue)(char*, char*, char*, int, char*, int*);
};

AdminExports ExportsOf(const std::string& name, const rnbtest::BankBuild& build) {
  return {name, build.Get<int(char*, char*, void*)>("InitCard"),
          build.Get<int(char*, char*, int*)>("GetIDValue"),
          build.Get<int(char*, char*, char*, int, char*, int*)>("GetPubKeySignValue")};
}

// Two keys, the first one listed holding a serial that begins with the other's: a longer serial,
// or any serial before a blank one (an unpersonalised key, which initialisation is for). The
// exports that check the serial exactly act on the key of that serial, never on the first key
// whose serial merely begins with it: in process and through both installed builds.
TEST_F(KeyAdmin, ExactSerialWinsOverAKeyListedFirst) {
  ASSERT_TRUE(prov::WriteProvisionFile());
  rnbtest::BankBuild b73(KavroPaths::kBankPlugin73, RTLD_NOW | RTLD_GLOBAL);
  rnbtest::BankBuild b72(KavroPaths::kBankPlugin72, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(b72.Loaded() && b73.Loaded()) << dlerror();
  b72.KeepLoaded();
  b73.KeepLoaded();
  const AdminExports callers[] = {
      {"in process", &BankApi::InitCard, &BankApi::GetIDValue, &BankApi::GetPubKeySignValue},
      ExportsOf("librnbsQVTK72", b72), ExportsOf("librnbsQVTK73", b73)};
  const struct {
    std::string first, exact;  // the two keys' serials, first plugged first
    int unexported;            // the unexported initialisation with the prefix "23"
  } rows[] = {{"23A00011", "23A0001", 0}, {"23A0001", "", -102}};
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE("first \"" + row.first + "\", exact \"" + row.exact + "\"");
    const std::string firstKey = "first" + std::to_string(round),
                      exactKey = "exact" + std::to_string(round);
    ++round;
    rnbtest::Settings firstSettings = KeySettings(row.first, "23A0001100000001");
    for (auto& setting : firstSettings)
      if (setting.first == "birth") setting.second = "B1B2:000102030405060708090A0B0C0D:0707:09";
    const std::uint32_t first = Plug(firstKey, firstSettings);
    const std::uint32_t exact = Plug(exactKey, KeySettings(row.exact, "23A0001000000002"));
    ASSERT_TRUE(first != 0 && exact != 0);
    const rnbtest::ProvisionedPair pair =
        rnbtest::Provision(exact, Dir(exactKey), rnbtest::Pair(rnbtest::kAlgSm2, 5, 1, "Sm2"));
    ASSERT_FALSE(HasFailure());
    // The exact key's identity record (its item 2 is A1 A2, the other key's B1 B2).
    std::uint32_t length = 0;
    ASSERT_EQ(KavroT_ManTokenParam(exact, 402, &length), 0u);
    Bytes expected(length);
    ASSERT_EQ(KavroT_ManTokenParam(exact, 401, expected.data()), 0u);
    Bytes group = Group(pair);
    std::string serial = row.exact, tag = "TG01";
    for (const AdminExports& caller : callers) {
      SCOPED_TRACE(caller.name);
      std::vector<char> out(4096, '#');
      int room = static_cast<int>(out.size());
      ASSERT_EQ(caller.getIDValue(&serial[0], out.data(), &room), 0);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + room), expected);
      // The public-key signature value of a pair only the exact key holds.
      room = static_cast<int>(out.size());
      ASSERT_EQ(caller.getPubKeySignValue(&tag[0], &serial[0],
                                          reinterpret_cast<char*>(group.data()),
                                          static_cast<int>(group.size()), out.data(), &room),
                0);
      ExpectSignedByKey28(Dir(exactKey), Bytes(out.begin(), out.begin() + room), pair, row.exact,
                          1, tag);
    }
    // Initialisation (which takes the key's pairs) gives the new PIN to the exact key only.
    std::string pin = "24681350";
    for (const AdminExports& caller : callers) {
      SCOPED_TRACE(caller.name);
      ++pin.back();
      ASSERT_EQ(caller.initCard(&serial[0], &pin[0], nullptr), 0);
      EXPECT_EQ(Login(exact, pin), 0u);
      EXPECT_EQ(Login(first, prov::kDefaultUserPin), 0u) << "the first key keeps its PIN";
    }
    // The unexported initialisation (no exact check: FindSlotID's exact key first).
    std::string pin2 = "13572468", prefix = "23";
    ASSERT_EQ(initCardWithMediaID(&pin2[0], &serial[0], &prefix[0]), row.unexported);
    EXPECT_EQ(Login(exact, row.unexported == 0 ? pin2 : pin), 0u);
    EXPECT_EQ(Login(first, prov::kDefaultUserPin), 0u);

    Unplug(exactKey, exact);
    Unplug(firstKey, first);
    // The next round's keys take these slot ids again.
    for (std::uint32_t s : {first, exact}) (void)P11_TOKEN_CleanCache(s, 11);
  }
}

// The queries by serial prefix over three keys: two serials "22…", one "23…".
TEST_F(KeyAdmin, QueriesByPrefixOverThreeKeys) {
  char p22[] = "22", p23[] = "23", p24[] = "24", p2[] = "2";
  EXPECT_EQ(checkDevice(p22), 1) << "no key";
  const std::uint32_t a = Plug("a", KeySettings("2211000000000001", "9922000000000001"));
  const std::uint32_t b = Plug("b", KeySettings("2211000000000002", "9922000000000002"));
  const std::uint32_t c = Plug("c", KeySettings("2311000000000003", "9923000000000003", "8436"));
  ASSERT_TRUE(a != 0 && b != 0 && c != 0);
  EXPECT_EQ(getMediaIDCounts(p22), 2);
  EXPECT_EQ(getMediaIDCounts(p23), 1);
  EXPECT_EQ(getMediaIDCounts(p24), 0);
  EXPECT_EQ(getMediaIDCounts(p2), -102);
  EXPECT_EQ(checkDevice(p22), 0);
  EXPECT_EQ(checkDevice(p24), 1);
  G_LastError = 17;
  EXPECT_EQ(getMediaID(nullptr, nullptr), 17);
  char version[16];
  std::memset(version, '#', sizeof(version));
  EXPECT_EQ(getVersion(version), 0);
  EXPECT_EQ(std::string(version, 9), std::string("1.0.0.1\0#", 9));
  EXPECT_EQ(getVersion(nullptr), 0);

  const rnbtest::ProvisionedPair onB =
      rnbtest::Provision(b, Dir("b"), rnbtest::Pair(rnbtest::kAlgSm2, 3, 2, "Second Key"));
  ASSERT_FALSE(HasFailure());
  char subject[256] = {};
  unsigned int subjectLen = sizeof(subject);
  ASSERT_EQ(Ossl_ParseCertDN(onB.certDer.data(), static_cast<unsigned>(onB.certDer.size()),
                             subject, &subjectLen),
            0u);
  char out[32];
  int length = sizeof(out);
  EXPECT_EQ(getDeviceID(subject, out, &length, p22), 0);
  EXPECT_STREQ(out, "2211000000000002");
  EXPECT_EQ(length, 16);
  length = sizeof(out);
  EXPECT_EQ(getDeviceID(subject, out, &length, p23), -102);
  EXPECT_EQ(G_LastError, -102);
  // No key holds such a certificate: -405, whatever out held before.
  std::strcpy(out, "22 from before");
  char nobody[] = "cn=Nobody";
  EXPECT_EQ(getDeviceID(nobody, out, &length, p22), -405);
  EXPECT_EQ(G_LastError, -405);
}

// The protected key-pair import. Its inputs are checked before the key is touched; the
// certificate checks find the signing pair; with this token library the import itself is
// refused after the login (its key-slot search asks device parameters the key does not know).
class KeyImport : public KeyAdmin {
 protected:
  void SetUp() override {
    KeyAdmin::SetUp();
    slot = Plug("k", KeySettings("23A0001", "23A0001000000001", "8436"));
    ASSERT_NE(slot, 0u);
    rnbtest::PairSpec bare = rnbtest::Pair(rnbtest::kAlgSm2, 3, 2, "Signer");
    bare.withCert = false;
    signer = rnbtest::Provision(slot, Dir("k"), bare);
    certified =
        rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgSm2, 3, 1, "Certified"));
    ASSERT_FALSE(HasFailure());
    signCert = Certificate(signer.key.get(), "Signer");
    encCert = Certificate(TestPki::Sm2Key(1), "Encryption");
    keys = B64(TestPki::RandomBytes(48)) + "||" + B64(TestPki::RandomBytes(116));
  }
  static std::string B64(const Bytes& der) {
    char* text = base64_encode(der.data(), static_cast<int>(der.size()));
    std::string s(text);
    base64_free(text);
    return s;
  }
  // A certificate of the test CA for the key, Base64 on one line.
  static std::string Certificate(EVP_PKEY* key, const std::string& cn) {
    TestPki::CertSpec cs;
    cs.cn = cn;
    cs.serial = TestPki::RandomBytes(8);
    cs.serial[0] &= 0x7F;
    cs.issuerKey = rnbtest::DefaultCa().key;
    cs.issuerCert = rnbtest::DefaultCa().cert.get();
    return B64(TestPki::ToDer(TestPki::MakeCert(key, cs).get()));
  }
  int Import(const std::string& certs, const std::string& keyText) {
    return GMToken_RNB.ImportKeyPair("23A0001", certs.data(), static_cast<int>(certs.size()),
                                     keyText.data(), static_cast<int>(keyText.size()));
  }
  // Commands of the import family (customer import and key-pair import).
  std::size_t ImportCommands() {
    std::size_t n = 0;
    for (const std::string& c : rnbtest::KeyCommands(host, "k"))
      if (c.rfind("E446", 0) == 0 || c.rfind("E448", 0) == 0 || c.rfind("E048", 0) == 0) ++n;
    return n;
  }

  std::uint32_t slot = 0;
  rnbtest::ProvisionedPair signer, certified;
  std::string signCert, encCert, keys;
};

TEST_F(KeyImport, InputsAreCheckedBeforeTheKey) {
  const std::size_t before = Commands("k");
  GMToken_RNB.m_ulLastError = 5;
  EXPECT_EQ(Import(signCert + "|" + encCert, keys), -106);
  EXPECT_EQ(GMToken_RNB.m_ulLastError, 0) << "-106 is not kept";
  EXPECT_EQ(Import(signCert + "||" + encCert, B64(TestPki::RandomBytes(48))), -106);
  EXPECT_EQ(Import(std::string(4096, 'A') + "||" + encCert, keys), -106);
  EXPECT_EQ(Import(signCert + "||" + encCert,
                   B64(TestPki::RandomBytes(48)) + "||" + B64(TestPki::RandomBytes(115))),
            -106);
  EXPECT_TRUE(KeyCommandsSince("k", before).empty());
  EXPECT_EQ(PinRequests(), 0u);
  EXPECT_EQ(GMToken_RNB.ImportKeyPair("99", signCert.data(), static_cast<int>(signCert.size()),
                                      keys.data(), static_cast<int>(keys.size())),
            -103);
}

TEST_F(KeyImport, CertificateChecksBeforeTheLogin) {
  // The signing certificate is already on the key.
  EXPECT_EQ(Import(B64(certified.certDer) + "||" + encCert, keys), -353);
  EXPECT_EQ(GMToken_RNB.m_ulLastError, -353);
  // A stranger's: no key pair without certificate has its public key.
  EXPECT_EQ(Import(Certificate(TestPki::Sm2Key(2), "Stranger") + "||" + encCert, keys), -407);
  EXPECT_EQ(GMToken_RNB.m_ulLastError, -407);
  // The encryption certificate already on the key, or not a certificate.
  EXPECT_EQ(Import(signCert + "||" + B64(certified.certDer), keys), -353);
  EXPECT_EQ(Import(signCert + "||" + B64(TestPki::RandomBytes(300)), keys), -407);
  EXPECT_EQ(PinRequests(), 0u);
  // Nothing was deleted: both pairs and the certificate are still there.
  unsigned int type = 0;
  EXPECT_EQ(GMToken_RNB.GetKeyPairType_PubKey(slot, signer.publicKey.data() + 1, 64, &type), 0);
  EXPECT_EQ(type, 3u);
}

TEST_F(KeyImport, RefusedByTheTokenLibraryAfterOneLogin) {
  TypePins({prov::kDefaultUserPin});
  EXPECT_EQ(Import(signCert + "||" + encCert, keys), -412);
  EXPECT_EQ(GMToken_RNB.m_ulLastError, -412);
  EXPECT_EQ(PinRequests(1), 1u);
  EXPECT_EQ(ImportCommands(), 0u) << "refused before any key command";
}

}  // namespace
