// The signing facade end to end: the installed libW5P11_RNB (loaded by its bare name) over the
// real libW5Token_RNB and the installed ZizeWatch with simulated "8417" and "8436" keys
// provisioned as enrolment leaves them. The facade's own PIN entries go to the stub PIN pad
// library in this process (first on the loader path), which types scripted PINs into their
// callback; the PKCS#11 library's PIN entries and the key's confirmations go to the scripted PIN
// pad daemon. OpenSSL checks every signature and every PKCS#7.
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KavroPaths.h"
#include "OpensslChecks.h"
#include "OpensslCli.h"
#include "PinpadLogin.h"
#include "PinpadProtocol.h"
#include "PinpadStubBinding.h"
#include "ProvisionedKey.h"
#include "ScriptedPinpadDaemon.h"
#include "SignPlugin.h"
#include "SigningTools.h"
#include "TokenApiDaemon.h"
#include "cache_settings.h"
#include "test_provisioning.h"

namespace {

using rnbtest::Bytes;
using rnbtest::ProvisionedPair;
namespace prov = rnbtest::provisioning;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One item of the bank's text: the tag, seven unread characters, nine digits of length, data.
std::string Item(const char* tag, const std::string& data) {
  char length[16];
  std::snprintf(length, sizeof(length), "%09zu", data.size());
  return std::string(tag) + "0000000" + length + data;
}
// The bank's text: "02" (data code, language id), "01" (hashed only) and "00" (shown).
std::string BankText() {
  return Item("02", "1001") + Item("01", std::string(110, '7')) +
         Item("00", "PAY 12.00 CNY TO 6222");
}
const char kOtherText[] = "ACCOUNT 6222 0000 1111 PAY 12.00 CNY";
const char kNewPin[] = "13572468";

// The double-hash block an on-key signature of a type-3 pair covers: double prefix, SHA-256 of
// all data, 04 20 and SHA-256 of the shown "00" item with its head.
Bytes DoubleBlock(const std::string& text) {
  Bytes block = simkey::FromHex("3055300D060960864801650304020105003044 0420");
  const Bytes all = rnbtest::Digest(EVP_sha256(), B(text));
  const Bytes shown = rnbtest::Digest(EVP_sha256(), B(Item("00", "PAY 12.00 CNY TO 6222")));
  block.insert(block.end(), all.begin(), all.end());
  block.insert(block.end(), {0x04, 0x20});
  block.insert(block.end(), shown.begin(), shown.end());
  return block;
}

// Base64 text as OpenSSL decodes it.
Bytes Unbase64(const Bytes& text) {
  OpensslCli::TempDir dir;
  const std::string in = dir.Write("in.b64", text);
  const OpensslCli::Result r = OpensslCli::Run("base64 -d -in " + in + " -out " + dir.Path() + "/out");
  EXPECT_EQ(r.status, 0) << r.output;
  return dir.Read("out");
}

// openssl cms -verify of a DER SignedData against the test CA: the content it verified (detached
// content given as a file), or "!" and the tool's words.
std::string CmsVerified(const Bytes& der, const std::string* detached = nullptr) {
  OpensslCli::TempDir dir;
  const std::string pem = rnbtest::Pem(rnbtest::DefaultCa().cert.get());
  const std::string ca = dir.Write("ca.pem", B(pem));
  const std::string p7 = dir.Write("p7.der", der);
  std::string args = "cms -verify -binary -inform DER -in " + p7 + " -CAfile " + ca +
                     " -purpose any -out " + dir.Path() + "/content.out";
  if (detached != nullptr) args += " -content " + dir.Write("content.in", B(*detached));
  const OpensslCli::Result r = OpensslCli::Run(args);
  if (r.status != 0) return "!" + r.output;
  return S(dir.Read("content.out"));
}

// The signature value and the digest algorithm of a SignedData's one signer.
struct Signer {
  Bytes value;
  int digestNid = 0;
  Bytes content;
};
Signer SignerOf(const Bytes& der) {
  Signer s;
  const unsigned char* p = der.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  if (p7 == nullptr) return s;
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
  if (si != nullptr) {
    s.value.assign(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length);
    s.digestNid = OBJ_obj2nid(si->digest_alg->algorithm);
  }
  ASN1_OCTET_STRING* inner = p7->d.sign->contents->d.data;
  if (inner != nullptr) s.content.assign(inner->data, inner->data + inner->length);
  PKCS7_free(p7);
  return s;
}

class SignFacade : public rnbtest::TokenApiDaemonTest {
 protected:
  void SetUp() override {
    rnbtest::TokenApiDaemonTest::SetUp();
    ASSERT_TRUE(prov::WriteProvisionFile());
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
    rnbtest::WriteCacheSettings(true, 300);
    pinpad.SetTokenParam(KavroT_ManTokenParam);
    pinpad.SetPinHook(rnbtest::LoginWith);
    ASSERT_TRUE(pinpad.Start());
    ASSERT_TRUE(stub.ok()) << "the stub PIN pad library is not first on the loader path";
    stub.Reset();
    stub.TypePins(prov::kDefaultUserPin);
  }
  void TearDown() override {
    pinpad.Stop();
    rnbtest::DropLibraryObjects();
    rnbtest::TokenApiDaemonTest::TearDown();
  }

  static pinpadsim::Step Typing(std::vector<std::string> pins) {
    return rnbtest::TypingPins(std::move(pins));
  }
  // PIN entries: the PIN pad daemon's, and the in-process stub's.
  std::size_t DaemonPins() { return rnbtest::PinRequestsDone(pinpad); }
  unsigned StubPins() { return stub.Read().indicatorCalls; }

  // A pair provisioned on the key; the key's objects are read again afterwards, as another
  // process's would be.
  ProvisionedPair Pair(std::uint32_t slot, const std::string& key, unsigned algorithm,
                       unsigned char type, const std::string& cn) {
    return Provisioned(slot, key, rnbtest::Pair(algorithm, type, 2, cn));
  }
  ProvisionedPair Provisioned(std::uint32_t slot, const std::string& key,
                              const rnbtest::PairSpec& spec) {
    ProvisionedPair pair = rnbtest::Provision(slot, Dir(key), spec);
    (void)P11_TOKEN_CleanCache(slot, 11);
    return pair;
  }
  // The certificate in the key's own list (device parameters 31 and 32) as reference ref.
  void ListOnKey(const std::string& key, unsigned ref, const ProvisionedPair& pair) {
    const std::string dir = Dir(key) + "/certs";
    std::filesystem::create_directories(dir);
    std::ofstream out(dir + "/" + std::to_string(ref) + "-" + std::to_string(pair.keyPairId) +
                          "-" + std::to_string(pair.keyPairType) + ".der",
                      std::ios::binary);
    out.write(reinterpret_cast<const char*>(pair.certDer.data()),
              static_cast<std::streamsize>(pair.certDer.size()));
  }
  // Which signing command the key received since the log was cleared: 1 on the key (E0 22 41
  // E6), 2 the host's digest (E0 22 41 B6), 0 none.
  int WaySeen(const std::string& key) {
    int way = 0;
    for (const std::string& command : rnbtest::KeyCommands(host, key)) {
      if (command.compare(0, 8, "E02241E6") == 0) way = 1;
      if (command.compare(0, 8, "E02241B6") == 0) way = 2;
    }
    return way;
  }

  // The PIN pad daemon types the default PIN, then the one a test sets instead.
  pinpadsim::ScriptedPinpadDaemon pinpad{{}, Typing({prov::kDefaultUserPin, kNewPin})};
  pinpadsim::StubLibrary stub;
};

char* C(std::string& s) { return &s[0]; }

// Both calls of RawSign, DetachedSign and AttachedSign on the PKCS#11 road: the first signs after
// the PIN entries, the second delivers without any; OpenSSL checks the SHA-1 RSA signature and
// both SignedData; rooms one short.
TEST_F(SignFacade, RawDetachedAndAttachedOutputs) {
  const std::uint32_t slot = Plug("k", {{"model", "8436"}});
  ASSERT_NE(slot, 0u);
  const ProvisionedPair pair = Pair(slot, "k", rnbtest::kAlgRsa, 3, "Raw Signer");
  ASSERT_FALSE(HasFailure());
  std::string dn = "C=CN,CN=Raw Signer", other = "C=CN,CN=Nobody";
  std::string text = "PAY 100.00 CNY TO 6222 0000 1111", ignored = "IGNORED TEXT";
  CSignPlugin facade;

  // RawSign: size, then the Base64 of the raw signature; dn and text of the second call unused.
  unsigned int length = 0;
  ASSERT_EQ(facade.RawSign(C(dn), C(text), nullptr, &length), 0);
  ASSERT_EQ(facade.LastResult(), 0);
  ASSERT_NE(length, 0u);
  EXPECT_EQ(StubPins(), 1u);
  const std::size_t daemonPins = DaemonPins();
  Bytes out(length + 4, 0xEE);
  unsigned int room = length + 4;
  ASSERT_EQ(facade.RawSign(C(other), C(ignored), reinterpret_cast<char*>(out.data()), &room), 0);
  EXPECT_EQ(facade.LastResult(), 0);
  EXPECT_EQ(room, length);
  EXPECT_EQ(out[length], 0xEE);
  EXPECT_EQ(facade.SignatureLength(), 0u) << "delivered: the signature is forgotten";
  EXPECT_EQ(StubPins(), 1u) << "no PIN entry on delivery";
  EXPECT_EQ(DaemonPins(), daemonPins);
  const Bytes sig = Unbase64(Bytes(out.begin(), out.begin() + length));
  EXPECT_TRUE(rnbtest::RsaVerifies(pair.key.get(), EVP_sha1(), rnbtest::Digest(EVP_sha1(), B(text)), sig));

  // A room one short: RawSign answers 0, the Base64 step's 1 is the last result, nothing written,
  // and the signature is gone.
  ASSERT_EQ(facade.RawSign(C(dn), C(text), nullptr, &length), 0);
  out.assign(length, 0xEE);
  room = length - 1;
  EXPECT_EQ(facade.RawSign(C(dn), C(text), reinterpret_cast<char*>(out.data()), &room), 0);
  EXPECT_EQ(facade.LastResult(), 1);
  EXPECT_EQ(out, Bytes(length, 0xEE));
  EXPECT_EQ(facade.SignatureLength(), 0u);

  // DetachedSign: the size holds the text; OpenSSL verifies it with the content given.
  ASSERT_EQ(facade.DetachedSign(C(dn), C(text), nullptr, &length), 0);
  const unsigned stubPins = StubPins();
  out.assign(length, 0xEE);
  room = length;
  ASSERT_EQ(facade.DetachedSign(C(other), C(ignored), reinterpret_cast<char*>(out.data()), &room), 0);
  ASSERT_LE(room, length);
  EXPECT_EQ(StubPins(), stubPins);
  const Bytes detached = Unbase64(Bytes(out.begin(), out.begin() + room));
  EXPECT_EQ(CmsVerified(detached, &text), text);
  EXPECT_EQ(SignerOf(detached).content, Bytes()) << "detached: no content inside";
  // One short of the text: the packing's code (converted), nothing written, signature gone.
  const unsigned int exact = room;
  ASSERT_EQ(facade.DetachedSign(C(dn), C(text), nullptr, &length), 0);
  out.assign(exact, 0xEE);
  room = exact - 1;
  EXPECT_EQ(facade.DetachedSign(C(dn), C(text), reinterpret_cast<char*>(out.data()), &room), 1);
  EXPECT_EQ(out, Bytes(exact, 0xEE));
  EXPECT_EQ(facade.SignatureLength(), 0u);

  // AttachedSign signs the stored text, whatever its own text says; the content is inside.
  EXPECT_EQ(facade.AttachedSign(C(dn), C(text), nullptr, &length), 4) << "nothing stored";
  ASSERT_EQ(facade.SetPlainText(C(text)), 0);
  ASSERT_EQ(facade.AttachedSign(C(dn), C(ignored), nullptr, &length), 0);
  out.assign(length, 0xEE);
  room = length;
  ASSERT_EQ(facade.AttachedSign(C(dn), C(ignored), reinterpret_cast<char*>(out.data()), &room), 0);
  const Bytes attached = Unbase64(Bytes(out.begin(), out.begin() + room));
  EXPECT_EQ(CmsVerified(attached), text);
  EXPECT_EQ(SignerOf(attached).digestNid, NID_sha1);
  EXPECT_EQ(facade.AttachedSign(C(dn), C(text), nullptr, &length), 4) << "delivery forgot the text";
}

// X_RawSign takes the first key whose first certificate's subject begins with dn; another dn
// signs with no one's certificate; an empty dn takes the first key with a certificate.
TEST_F(SignFacade, DnChoosesTheKey) {
  const std::uint32_t s1 = Plug("k1");
  const ProvisionedPair first = Pair(s1, "k1", rnbtest::kAlgRsa, 3, "First Holder");
  const std::uint32_t s2 = Plug("k2", {{"model", "8436"}});
  const ProvisionedPair second = Pair(s2, "k2", rnbtest::kAlgRsa, 5, "Second Holder");
  ASSERT_FALSE(HasFailure());
  std::string text = "TRANSFER 5.00";
  const struct {
    std::string dn;
    long code;
    const ProvisionedPair* signer;
  } rows[] = {
      {"C=CN,CN=Second Holder", 0, &second},
      {"C=CN,CN=Second", 0, &second},
      {"C=CN,CN=First Holder", 0, &first},
      {"C=CN,CN=Third Holder", 14, nullptr},
      {"", 0, s1 < s2 ? &first : &second},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dn);
    CSignPlugin facade;
    std::string dn = row.dn;
    ASSERT_EQ(facade.X_RawSign(C(dn), C(text)), row.code);
    EXPECT_EQ(facade.LastResult(), row.code);
    if (row.signer == nullptr) {
      EXPECT_EQ(facade.SignatureLength(), 0u);
      continue;
    }
    EXPECT_EQ(Bytes(facade.Certificate(), facade.Certificate() + facade.CertificateLength()),
              row.signer->certDer);
    EXPECT_EQ(std::string(facade.ContainerName()), row.signer->container);
    const Bytes sig(facade.Signature(), facade.Signature() + facade.SignatureLength());
    EXPECT_TRUE(rnbtest::RsaVerifies(row.signer->key.get(), EVP_sha1(),
                                     rnbtest::Digest(EVP_sha1(), B(text)), sig));
  }
}

// A key whose user PIN has no tries left: 8 from both roads' first steps, no PIN pad shown.
TEST_F(SignFacade, BlockedPinWithoutThePinPad) {
  const std::uint32_t slot =
      Plug("k", {{"model", "8436"}, {"user_pin.max", "6"}, {"user_pin.left", "0"}});
  ASSERT_NE(slot, 0u);
  const ProvisionedPair pair = Pair(slot, "k", rnbtest::kAlgRsa, 5, "Locked");
  ASSERT_FALSE(HasFailure());
  CSignPlugin facade;
  std::string dn = "C=CN,CN=Locked", text = "PAY 1.00";
  EXPECT_EQ(facade.X_RawSign(C(dn), C(text)), 8);
  unsigned int length = 0;
  EXPECT_EQ(facade.DetachedSign(C(dn), C(text), nullptr, &length), 8);
  EXPECT_EQ(StubPins(), 0u);
  EXPECT_EQ(DaemonPins(), 0u);
}

// A key whose user PIN must be changed: the set-PIN dialog comes first, then the PIN entry with
// the new PIN; the signature follows.
TEST_F(SignFacade, PinToBeChangedIsSetFirst) {
  const std::uint32_t slot =
      Plug("k", {{"model", "8436"}, {"token.flags", std::to_string(0x40D | 0x80000)}});
  ASSERT_NE(slot, 0u);
  const ProvisionedPair pair = Pair(slot, "k", rnbtest::kAlgRsa, 5, "Fresh");
  ASSERT_FALSE(HasFailure());
  stub.TypePins(kNewPin, prov::kDefaultUserPin);
  CSignPlugin facade;
  std::string dn = "C=CN,CN=Fresh", text = "PAY 3.00";
  ASSERT_EQ(facade.X_RawSign(C(dn), C(text)), 0);
  EXPECT_EQ(StubPins(), 2u) << "set, then verify";
  const Bytes sig(facade.Signature(), facade.Signature() + facade.SignatureLength());
  EXPECT_TRUE(rnbtest::RsaVerifies(pair.key.get(), EVP_sha1(), rnbtest::Digest(EVP_sha1(), B(text)),
                                   sig));
}

// X_verifyPin on the stub: the block it fills, PINs typed into the object API's login (a wrong
// one costs a try on the key), the result table, the blocked PIN's event 5; X_setPin's dialog.
TEST_F(SignFacade, PinEntriesInProcess) {
  const std::uint32_t slot =
      Plug("k", {{"confirm", "none"}, {"user_pin.max", "6"}, {"user_pin.left", "5"}});
  ASSERT_NE(slot, 0u);
  stub.TypePins("11111111;46173925");
  ASSERT_EQ(X_verifyPin(slot), 0u);
  const PinpadStubRecord r = stub.Read();
  tagPADPARAM block;
  std::memcpy(&block, r.block, sizeof(block));
  const std::uint32_t blockSlot = block.nSlotID, userType = block.nUserType;
  const std::uint32_t options = block.nOptions, requestType = block.nRequestType;
  EXPECT_EQ(blockSlot, slot);
  EXPECT_EQ(userType, 2u);
  EXPECT_EQ(block.bPinLenBound1, 8);
  EXPECT_EQ(block.bPinLenBound2, 8);
  EXPECT_NE(options & PAD_OPTION_PIN, 0u);
  EXPECT_EQ(requestType, PAD_USE_TYPE_VERIFYPIN);
  EXPECT_EQ(block.bTriesLeft, 5) << "the key's tries left";
  ASSERT_EQ(r.pinsTyped, 2u);
  EXPECT_GE(r.pinResults[0], PINPAD_RESULT_WRONG_PIN_FIRST);
  EXPECT_LE(r.pinResults[0], PINPAD_RESULT_WRONG_PIN_LAST);
  EXPECT_EQ(r.pinResults[1], 0u);

  stub.TypePins("");
  EXPECT_EQ(X_verifyPin(slot), 0xFFFFFF9Cu) << "cancelled";
  // No device record: no key to ask the PIN for, no PIN pad shown.
  const unsigned shown = StubPins();
  EXPECT_EQ(X_verifyPin(slot + 50), 15u);
  EXPECT_EQ(StubPins(), shown);

  // What the PIN pad answers, and what X_verifyPin makes of it.
  std::uint32_t cursor = 0;
  ASSERT_EQ(KavroT_ContextInit(&cursor), 0u);
  const struct {
    std::uint32_t pinpad, result;
    bool event;
  } rows[] = {{0, 0, false},           {0x8010002Eu, 15, false},
              {22, 22, false},         {0xE011000Fu, 16, false},
              {0xE0110010u, 0xE0110010u, true}, {0xE0E06983u, 0xE0E06983u, true},
              {0xE0110015u, 0xE0110015u, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pinpad);
    stub.Reset(10, 0, row.pinpad);
    EXPECT_EQ(X_verifyPin(slot), row.result);
    bool posted = false;
    _KAVRO_EVENT_INFO event{};
    while (KavroT_WaitForEvent(1, 0, &event, &cursor) == 0)
      posted |= event.EventType == 5 && event.SlotID == slot;
    EXPECT_EQ(posted, row.event);
  }

  // Typed: the last try wrong blocks the PIN on the key.
  const std::uint32_t locked =
      Plug("k2", {{"confirm", "none"}, {"user_pin.max", "6"}, {"user_pin.left", "1"}});
  stub.Reset();
  stub.TypePins("11111111");
  EXPECT_EQ(X_verifyPin(locked), 0xE0110010u);
  stub.Reset();
  stub.TypePins(prov::kDefaultUserPin);
  EXPECT_EQ(X_verifyPin(locked), 0xE0110010u) << "no tries left: the PIN pad tells it at once";
  EXPECT_EQ(stub.Read().pinsTyped, 0u);

  // X_setPin: the set-PIN dialog replaces the default PIN with the one typed.
  stub.Reset();
  stub.TypePins("13572468", prov::kDefaultUserPin);
  EXPECT_EQ(X_setPin(slot), 0u);
  std::memcpy(&block, stub.Read().block, sizeof(block));
  const std::uint32_t setRequest = block.nRequestType;
  EXPECT_EQ(setRequest, PAD_USE_TYPE_SETPIN);
  EXPECT_EQ(block.bTriesLeft, 0);
  unsigned char newPin[] = "13572468";
  EXPECT_EQ(P11_TOKEN_Login(slot, 2, newPin, 8), 0u);
}

// C_RawSign's way by model, key-pair type, algorithm and text, seen in the key's log: on the key
// (E0 22 41 E6) or the host's digest (E0 22 41 B6); refused combinations give 4 before any PIN.
// On the key, "8417" keys and type-3 pairs sign the double-hash block, "8436" type-4 pairs the
// text's digest.
TEST_F(SignFacade, WayTableOfTheTokenRoad) {
  const std::string bank = BankText();
  // The token library's answers where the way is chosen but the "8417" key cannot sign an SM2
  // pair that way: the bank signing refuses it before any command, the host's digest is signed
  // but fails the library's check.
  constexpr long kRefusedBelow = static_cast<std::int32_t>(0xE0110003u);
  constexpr long kUnchecked = static_cast<std::int32_t>(0xE011FFFFu);
  const struct {
    const char* model;
    unsigned algorithm;
    unsigned char type;
    int bankWay, otherWay;      // 0: refused (4)
    long bankCode, otherCode;  // the result after the way's choice
  } rows[] = {
      {"8436", 1, 3, 1, 2, 0, 0}, {"8436", 1, 4, 1, 0, 0, 4}, {"8436", 1, 5, 2, 2, 0, 0},
      {"8436", 2, 3, 2, 2, 0, 0}, {"8436", 2, 4, 1, 0, 0, 4}, {"8436", 2, 5, 2, 2, 0, 0},
      {"8417", 1, 3, 1, 2, 0, 0}, {"8417", 1, 4, 1, 2, 0, 0}, {"8417", 1, 5, 1, 2, 0, 0},
      {"8417", 2, 3, 1, 2, kRefusedBelow, kUnchecked},
  };
  for (const char* model : {"8417", "8436"}) {
    const std::string key = std::string("k") + model;
    const std::uint32_t slot = Plug(key, {{"model", model}});
    ASSERT_NE(slot, 0u);
    unsigned ref = 0;
    for (const auto& row : rows) {
      if (std::strcmp(row.model, model) != 0) continue;
      const bool sm2 = row.algorithm == rnbtest::kAlgSm2;
      const std::string cn = std::string(sm2 ? "S" : "R") + std::to_string(row.type);
      const ProvisionedPair pair = Pair(slot, key, row.algorithm, row.type, cn);
      ListOnKey(key, ++ref, pair);
      ASSERT_FALSE(HasFailure());
      for (const bool bankText : {true, false}) {
        std::string text = bankText ? bank : kOtherText;
        const int way = bankText ? row.bankWay : row.otherWay;
        const long expected = way == 0 ? 4 : bankText ? row.bankCode : row.otherCode;
        SCOPED_TRACE(std::string(model) + " " + cn + (bankText ? " bank" : " other"));
        host.ClearLog(key);
        host.ClearButtons(key);
        if (way == 1) host.ArmButton(key, "ok after=1");
        const unsigned pinsBefore = StubPins();
        CSignPlugin facade;
        std::string a = "a", b = "b", dn = "C=CN,CN=" + cn;
        const long code = facade.C_RawSign(C(a), C(b), C(dn), sm2 ? 261 : 258, C(text));
        EXPECT_EQ(code, expected);
        EXPECT_EQ(StubPins(), pinsBefore + (way == 0 ? 0 : 1)) << "refused before the PIN entry";
        EXPECT_EQ(WaySeen(key), expected == kRefusedBelow ? 0 : way);
        if (code != 0) {
          EXPECT_EQ(facade.SignatureLength(), 0u);
          continue;
        }
        EXPECT_EQ(Bytes(facade.Certificate(), facade.Certificate() + facade.CertificateLength()),
                  pair.certDer);
        EXPECT_EQ(std::string(facade.ContainerName()), dn);
        const Bytes sig(facade.Signature(), facade.Signature() + facade.SignatureLength());
        if (sm2)
          EXPECT_TRUE(rnbtest::Sm2Verifies(pair.key.get(), B(text), sig));
        else if (way == 1 && (row.type == 3 || std::strcmp(model, "8417") == 0))
          EXPECT_TRUE(rnbtest::RsaVerifies(pair.key.get(), nullptr, DoubleBlock(text), sig));
        else
          EXPECT_TRUE(rnbtest::RsaVerifies(pair.key.get(), EVP_sha256(),
                                           rnbtest::Digest(EVP_sha256(), B(text)), sig));
      }
    }
    Unplug(key, slot);
  }
}

// C_RawSign's refusals: no certificate begins with dn; an SM2 key on the host's road with
// another hash than SM3 (after the PIN entry, no signing command); a certificate of a second key.
TEST_F(SignFacade, TokenRoadRefusals) {
  const std::uint32_t slot = Plug("k", {{"model", "8436"}});
  const ProvisionedPair s5 = Pair(slot, "k", rnbtest::kAlgSm2, 5, "S5");
  ListOnKey("k", 1, s5);
  ASSERT_FALSE(HasFailure());
  CSignPlugin facade;
  std::string a = "a", b = "b", dn = "C=CN,CN=S5", nobody = "C=CN,CN=S6", text = kOtherText;
  EXPECT_EQ(facade.C_RawSign(C(a), C(b), C(nobody), 261, C(text)), 4);
  EXPECT_EQ(StubPins(), 0u);
  host.ClearLog("k");
  EXPECT_EQ(facade.C_RawSign(C(a), C(b), C(dn), 258, C(text)), 4);
  EXPECT_EQ(StubPins(), 1u);
  EXPECT_EQ(WaySeen("k"), 0);
  EXPECT_EQ(facade.SignatureLength(), 0u);

  // Only the first key is asked: a certificate on a second key is not found.
  const std::uint32_t second = Plug("k2", {{"model", "8436"}});
  const ProvisionedPair r5 = Pair(second, "k2", rnbtest::kAlgRsa, 5, "R5");
  ListOnKey("k2", 1, r5);
  ASSERT_FALSE(HasFailure());
  std::string r5dn = "C=CN,CN=R5";
  EXPECT_EQ(facade.C_RawSign(C(a), C(b), C(r5dn), 258, C(text)), 4);
  EXPECT_EQ(StubPins(), 1u);
}

// CryptSign: the PKCS#7 built here over C_RawSign's signature, RSA checked by openssl cms, SM2
// with the default id; a room one short keeps the signature for the retry, which needs no PIN
// and gives the same bytes; the text stays after delivery.
TEST_F(SignFacade, CryptSignPkcs7) {
  const std::uint32_t slot = Plug("k", {{"model", "8436"}});
  const ProvisionedPair r5 = Pair(slot, "k", rnbtest::kAlgRsa, 5, "R5");
  const ProvisionedPair s5 = Pair(slot, "k", rnbtest::kAlgSm2, 5, "S5");
  ListOnKey("k", 1, r5);
  ListOnKey("k", 2, s5);
  ASSERT_FALSE(HasFailure());
  const struct {
    const ProvisionedPair* pair;
    const char* dn;
    int hash;
    int digestNid;
  } rows[] = {{&r5, "C=CN,CN=R5", 258, NID_sha256}, {&s5, "C=CN,CN=S5", 261, NID_sm3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dn);
    CSignPlugin facade;
    std::string a = "a", b = "b", dn = row.dn, text = kOtherText, ignored = "IGNORED";
    unsigned int length = 0;
    ASSERT_EQ(facade.CryptSign(C(a), C(b), C(dn), row.hash, C(text), nullptr, &length), 0);
    ASSERT_NE(length, 0u);
    const unsigned pins = StubPins();
    Bytes out(length, 0xEE);
    unsigned int room = length - 1;
    EXPECT_EQ(facade.CryptSign(C(a), C(b), C(dn), row.hash, C(ignored),
                               reinterpret_cast<char*>(out.data()), &room),
              4);
    EXPECT_EQ(room, length);
    EXPECT_EQ(out, Bytes(length, 0xEE));
    EXPECT_NE(facade.SignatureLength(), 0u) << "kept for the retry";
    room = length;
    ASSERT_EQ(facade.CryptSign(C(a), C(b), C(dn), row.hash, C(ignored),
                               reinterpret_cast<char*>(out.data()), &room),
              0);
    EXPECT_EQ(room, length);
    EXPECT_EQ(StubPins(), pins) << "no PIN entry on delivery";
    EXPECT_EQ(facade.SignatureLength(), 0u);
    EXPECT_EQ(std::string(facade.Text()), text) << "CryptSign keeps its text";
    const std::string lines = S(out);
    EXPECT_EQ(lines.find('\n'), 64u);
    EXPECT_EQ(lines.back(), '\n');
    const Bytes der = Unbase64(out);
    const Signer signer = SignerOf(der);
    EXPECT_EQ(signer.digestNid, row.digestNid);
    EXPECT_EQ(S(signer.content), text);
    if (row.pair->algorithm == rnbtest::kAlgRsa) {
      EXPECT_EQ(CmsVerified(der), text);
    } else {
      EXPECT_TRUE(TestPki::VerifySm2(row.pair->key.get(), B(text), signer.value));
    }
    // A room with space for the terminator gets it.
    ASSERT_EQ(facade.CryptSign(C(a), C(b), C(dn), row.hash, C(text), nullptr, &length), 0);
    Bytes withNul(length + 1, 0xEE);
    room = length + 1;
    ASSERT_EQ(facade.CryptSign(C(a), C(b), C(dn), row.hash, C(text),
                               reinterpret_cast<char*>(withNul.data()), &room),
              0);
    EXPECT_EQ(withNul[length], 0);
  }
}

// The names of the first key's certificates in the facade's form (title, emailAddress and a
// BMPString under C.UTF-8), joined by "||"; the rooms; the first certificate alone.
TEST_F(SignFacade, CertificateNames) {
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  const std::uint32_t slot = Plug("k", {{"model", "8436"}});
  rnbtest::PairSpec one = rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "");
  one.subject = {{NID_countryName, V_ASN1_PRINTABLESTRING, TestPki::Str("CN")},
                 {NID_title, V_ASN1_UTF8STRING, TestPki::Str("Teller")},
                 {NID_commonName, V_ASN1_BMPSTRING, {0x5F, 0x20, 0x4E, 0x09}},
                 {NID_pkcs9_emailAddress, V_ASN1_UTF8STRING, TestPki::Str("z@bank.cn")}};
  const ProvisionedPair first = Provisioned(slot, "k", one);
  const ProvisionedPair second = Pair(slot, "k", rnbtest::kAlgSm2, 5, "Second");
  ASSERT_FALSE(HasFailure());
  const std::string names =
      "C=CN,T=Teller,CN=\xE5\xBC\xA0\xE4\xB8\x89,z@bank.cn||C=CN,CN=Second";

  CSignPlugin facade;
  unsigned int length = 0;
  ASSERT_EQ(facade.X_GetAllSignCertDN(nullptr, &length), 0);
  ASSERT_EQ(length, names.size());
  Bytes out(length + 1, 0xEE);
  unsigned int room = length - 1;
  EXPECT_EQ(facade.X_GetAllSignCertDN(reinterpret_cast<char*>(out.data()), &room), 4);
  EXPECT_EQ(out, Bytes(length + 1, 0xEE));
  room = length + 1;
  ASSERT_EQ(facade.X_GetAllSignCertDN(reinterpret_cast<char*>(out.data()), &room), 0);
  EXPECT_EQ(room, length);
  EXPECT_EQ(S(out), names + '\0');

  Bytes plain(length + 1, 0xEE);
  room = length;
  ASSERT_EQ(facade.GetSignCert(plain.data(), &room), 0);
  EXPECT_EQ(S(Bytes(plain.begin(), plain.begin() + length)), names);
  EXPECT_EQ(plain[length], 0xEE) << "no terminator";
  room = length - 1;
  EXPECT_EQ(facade.GetSignCert(plain.data(), &room), 4);

  ASSERT_EQ(facade.X_GetSignCert(), 0);
  EXPECT_EQ(Bytes(facade.Certificate(), facade.Certificate() + facade.CertificateLength()),
            first.certDer);
  EXPECT_EQ(std::string(facade.ContainerName()), first.container);
  EXPECT_EQ(facade.KeySpec(), 2);
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
