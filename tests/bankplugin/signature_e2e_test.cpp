// GetSignature end to end: both installed builds loaded by path, the installed ZizeWatch,
// libW5P11_RNB and libW5Token_RNB with simulated "8417" and "8436" keys provisioned as enrolment
// leaves them, the scripted PIN pad daemon typing the PIN (verified with the token library's
// KavroT_Login, as the real daemon does) and polling the key's button, which follows the key's
// button script. Every signature is checked by OpenSSL.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BankBuild.h"
#include "KavroPaths.h"
#include "OpensslChecks.h"
#include "PinpadLogin.h"
#include "PinpadProtocol.h"
#include "ProvisionedKey.h"
#include "ScriptedPinpadDaemon.h"
#include "SigningTools.h"
#include "TokenApiDaemon.h"
#include "cache_settings.h"
#include "hotplug_support.h"
#include "test_provisioning.h"

namespace {

using pinpadsim::Step;
using rnbtest::Bytes;
using rnbtest::ProvisionedPair;
using Clock = std::chrono::steady_clock;

// One build with its GetSignature, kept loaded (BankBuild::KeepLoaded).
class Build : public rnbtest::BankBuild {
 public:
  Build(const char* file, int mode) : BankBuild(file, mode) {
    if (!Loaded()) return;
    KeepLoaded();
    m_sign = Get<Fn>("GetSignature");
  }
  int GetSignature(Bytes& plain, std::string dn, std::string hash, char* sigOut, int* sigLen,
                   char* certOut, int* certLen) const {
    return m_sign(reinterpret_cast<char*>(plain.data()), static_cast<int>(plain.size()), &dn[0],
                  static_cast<int>(dn.size()), &hash[0], static_cast<int>(hash.size()), sigOut,
                  sigLen, certOut, certLen);
  }
  // The size query with the subject's and the hash name's lengths as given.
  int SizeQuery(Bytes& plain, char* dn, int dnLen, char* hash, int hashLen, int* sigLen,
                int* certLen) const {
    return m_sign(reinterpret_cast<char*>(plain.data()), static_cast<int>(plain.size()), dn,
                  dnLen, hash, hashLen, nullptr, sigLen, nullptr, certLen);
  }

 private:
  using Fn = int(char*, int, char*, int, char*, int, char*, int*, char*, int*);
  Fn* m_sign = nullptr;
};

// One item of the bank's text: the tag, seven unread characters, nine digits of length, data.
std::string Item(const char* tag, const std::string& data) {
  char length[16];
  std::snprintf(length, sizeof(length), "%09zu", data.size());
  return std::string(tag) + "0000000" + length + data;
}
// The bank's text: "02" (data code, language id), "01" (hashed only) and "00" (shown).
Bytes BankText(const std::string& codes, const std::string& hidden, const std::string& shown) {
  const std::string text = Item("02", codes) + Item("01", hidden) + Item("00", shown);
  return Bytes(text.begin(), text.end());
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// 转账 1234 元 in GB18030, and as the display shows it (UTF-8) after the "00" item's head.
const std::string kShownGb = "\xD7\xAA\xD5\xCB 1234\xD4\xAA";
const std::string kShownUtf8 = "\xE8\xBD\xAC\xE8\xB4\xA6 1234\xE5\x85\x83";
const std::string kShownHead = "000000000000000011";
// The "01" item: long enough that the bytes before the shown text fill a digest block.
const std::string kHidden = std::string(110, '7');
const std::string kMarkedHidden = std::string(50, '7') + "$VerifyInitAct$Seed" + std::string(41, '7');
const char kMarkerText[] = "$VerifyInitAct$Seed";

// What one GetSignature call left: the code, the lengths and both buffers (filled with EE first).
struct Signed {
  int code = 0;
  int sigLen = 0, certLen = 0;
  Bytes sig, cert;
  Bytes Signature() const { return Bytes(sig.begin(), sig.begin() + (sigLen > 0 ? sigLen : 0)); }
};

class BankSigning : public rnbtest::BankBuildsTest<Build> {
 protected:
  void SetUp() override {
    rnbtest::BankBuildsTest<Build>::SetUp();
    ASSERT_TRUE(rnbtest::provisioning::WriteProvisionFile());
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
    rnbtest::WriteCacheSettings(true, 300);
    pinpad.SetTokenParam(KavroT_ManTokenParam);
    pinpad.SetPinHook(rnbtest::LoginWith);
    ASSERT_TRUE(pinpad.Start());
  }
  void TearDown() override {
    pinpad.Stop();
    rnbtest::BankBuildsTest<Build>::TearDown();
  }

  // The PIN pad types these PINs for the next PIN request (none: the user cancels) and polls
  // buttons every 50 ms.
  static Step Typing(std::vector<std::string> pins) { return rnbtest::TypingPins(std::move(pins)); }
  // PIN requests the PIN pad has finished, once at least `atLeast` have (or 20 s passed).
  std::size_t PinRequests(std::size_t atLeast = 0) {
    return rnbtest::PinRequestsDone(pinpad, atLeast);
  }
  ProvisionedPair Pair(std::uint32_t slot, const std::string& key, unsigned algorithm,
                       unsigned char type, const std::string& cn) {
    return rnbtest::Provision(slot, Dir(key), rnbtest::Pair(algorithm, type, 2, cn));
  }

  // The bridges' two calls: the size query, then the signing call with the rooms it reported.
  Signed Sign(const Build& b, Bytes plain, const std::string& dn, const std::string& hash) {
    Signed s;
    s.code = b.GetSignature(plain, dn, hash, nullptr, &s.sigLen, nullptr, &s.certLen);
    if (s.code != 0) return s;
    return SignInto(b, plain, dn, hash, s.sigLen, s.certLen);
  }
  Signed SignInto(const Build& b, Bytes plain, const std::string& dn, const std::string& hash,
                  int sigRoom, int certRoom, bool withCert = true) {
    Signed s;
    s.sig.assign(static_cast<std::size_t>(sigRoom), 0xEE);
    s.cert.assign(static_cast<std::size_t>(certRoom), 0xEE);
    s.sigLen = sigRoom;
    s.certLen = certRoom;
    s.code = b.GetSignature(plain, dn, hash, reinterpret_cast<char*>(s.sig.data()), &s.sigLen,
                            withCert ? reinterpret_cast<char*>(s.cert.data()) : nullptr,
                            &s.certLen);
    return s;
  }
  static bool Untouched(const Signed& s, int sigRoom, int certRoom) {
    return s.sigLen == sigRoom && s.certLen == certRoom &&
           s.sig == Bytes(static_cast<std::size_t>(sigRoom), 0xEE) &&
           s.cert == Bytes(static_cast<std::size_t>(certRoom), 0xEE);
  }

  // The signing commands a key received: on the key (E0 22 41 E6) or the host's digest (E0 22 41
  // B6), and the button polls after the last of them (a PIN verified on an "8417" key polls too,
  // before).
  struct Log {
    bool onKey = false, hostHash = false;
    std::size_t pollsAfter = 0;
  };
  Log SigningLog(const std::string& key) {
    Log log;
    for (const std::string& command : rnbtest::KeyCommands(host, key)) {
      const bool onKey = command.compare(0, 8, "E02241E6") == 0;
      const bool hostHash = command.compare(0, 8, "E02241B6") == 0;
      if (onKey || hostHash) log.pollsAfter = 0;
      log.onKey |= onKey;
      log.hostHash |= hostHash;
      if (command == "FD00000000" && (log.onKey || log.hostHash)) ++log.pollsAfter;
    }
    return log;
  }

  pinpadsim::ScriptedPinpadDaemon pinpad{{}, Typing({rnbtest::provisioning::kDefaultUserPin})};
};

// The double-hash block an "8417" key's digest form signs: double prefix, digest of all data,
// 04 and the digest length again, digest of the shown "00" item with its head (SHA-256 here).
Bytes DoubleBlock(const Bytes& data, const std::string& shownItem) {
  Bytes block = simkey::FromHex("3055300D060960864801650304020105003044 0420");
  const Bytes all = rnbtest::Digest(EVP_sha256(), data);
  const Bytes shown = rnbtest::Digest(EVP_sha256(), Text(shownItem));
  block.insert(block.end(), all.begin(), all.end());
  block.insert(block.end(), {0x04, 0x20});
  block.insert(block.end(), shown.begin(), shown.end());
  return block;
}

// Codes before any signature: no key, the size queries (no PIN asked, whatever the hash name),
// a pair without its public key, no matching name, the caller's rooms; then the hash names, any
// case, each signature checked; and two keys.
TEST_F(BankSigning, CodesAndHashNames) {
  Bytes plain = Text("PAYMENT 42 CNY TO 6222");
  EXPECT_EQ(Sign(*b72, plain, "R5", "SHA256").code, 3001);

  const std::uint32_t slot = Plug("k", {{"model", "8436"}});
  ASSERT_NE(slot, 0u);
  const ProvisionedPair r5 = Pair(slot, "k", rnbtest::kAlgRsa, 5, "R5");
  const ProvisionedPair s5 = Pair(slot, "k", rnbtest::kAlgSm2, 5, "S5");
  const ProvisionedPair s3 = Pair(slot, "k", rnbtest::kAlgSm2, 3, "S3");
  ASSERT_FALSE(HasFailure());

  const struct {
    const char* dn;
    const char* hash;
    int code, sigLen, certLen;
  } sizes[] = {
      {"R5", "SHA256", 0, 256, static_cast<int>(r5.certDer.size())},
      {"cn=r5", "NO SUCH HASH", 0, 256, static_cast<int>(r5.certDer.size())},
      {"S5", "", 0, 64, static_cast<int>(s5.certDer.size())},
      {"NOBODY", "SHA256", 2006, -1, -1},
  };
  for (const auto& row : sizes) {
    SCOPED_TRACE(std::string(row.dn) + " / " + row.hash);
    int sigLen = -1, certLen = -1;
    EXPECT_EQ(b72->GetSignature(plain, row.dn, row.hash, nullptr, &sigLen, nullptr, &certLen),
              row.code);
    EXPECT_EQ(sigLen, row.sigLen);
    EXPECT_EQ(certLen, row.certLen);
  }
  // Lengths up to the areas' 511 and 259 bytes, past the texts: each is read up to its NUL only
  // (heap copies of exactly their size, so that AddressSanitizer sees a read past them).
  for (const Build* b : {b72.get(), b73.get()}) {
    std::unique_ptr<char[]> dn(new char[3]{'R', '5', '\0'});
    std::unique_ptr<char[]> hash(new char[7]{'S', 'H', 'A', '2', '5', '6', '\0'});
    int sigLen = -1, certLen = -1;
    EXPECT_EQ(b->SizeQuery(plain, dn.get(), 511, hash.get(), 259, &sigLen, &certLen), 0);
    EXPECT_EQ(sigLen, 256);
    EXPECT_EQ(certLen, static_cast<int>(r5.certDer.size()));
    EXPECT_EQ(b->SizeQuery(plain, dn.get(), 512, hash.get(), 6, &sigLen, &certLen), -10003);
  }
  // The rooms, checked before the PIN: one byte short of either, or no certificate area.
  const int certSize = static_cast<int>(r5.certDer.size());
  const struct {
    const char* what;
    int sigRoom, certRoom;
    bool withCert;
  } rooms[] = {
      {"signature room 255", 255, certSize, true},
      {"certificate room one short", 256, certSize - 1, true},
      {"no certificate area", 256, certSize, false},
  };
  for (const auto& row : rooms) {
    SCOPED_TRACE(row.what);
    const Signed s = SignInto(*b73, plain, "R5", "SHA256", row.sigRoom, row.certRoom, row.withCert);
    EXPECT_EQ(s.code, -1101);
    EXPECT_EQ(s.sigLen, 256);
    EXPECT_EQ(s.certLen, certSize);
    EXPECT_EQ(s.sig, Bytes(static_cast<std::size_t>(row.sigRoom), 0xEE));
    EXPECT_EQ(s.cert, Bytes(static_cast<std::size_t>(row.certRoom), 0xEE));
  }
  EXPECT_EQ(PinRequests(), 0u) << "no PIN asked before the rooms are known to fit";

  const EVP_MD* none = nullptr;
  const EVP_MD* sm3 = EVP_sm3();
  const struct {
    const ProvisionedPair* pair;
    const char* dn;
    const char* hash;
    int code;
    const EVP_MD* md;  // RSA: the digest; SM2: EVP_sm3()
  } hashes[] = {
      {&r5, "R5", "sha256", 0, EVP_sha256()}, {&r5, "R5", "SHA1", 0, EVP_sha1()},
      {&r5, "R5", "Md5", 0, EVP_md5()},       {&r5, "R5", "sHa384", 0, EVP_sha384()},
      {&r5, "R5", "SHA512", 0, EVP_sha512()}, {&r5, "R5", "", 0, EVP_sha1()},
      {&r5, "R5", "SM3", -106, none},         {&r5, "R5", "SHA-256", -106, none},
      {&s5, "S5", "", 0, sm3},                {&s5, "S5", "sm3", 0, sm3},
      {&s5, "S5", "SHA256", 3004, none},      {&s3, "S3", "SHA256", 3004, none},
  };
  int i = 0;
  for (const auto& row : hashes) {
    SCOPED_TRACE(std::string(row.dn) + " / " + row.hash);
    const Signed s = Sign(++i % 2 ? *b72 : *b73, plain, row.dn, row.hash);
    ASSERT_EQ(s.code, row.code);
    if (row.code != 0) continue;
    EXPECT_EQ(Bytes(s.cert.begin(), s.cert.begin() + s.certLen), row.pair->certDer);
    if (row.pair->algorithm == rnbtest::kAlgSm2)
      EXPECT_TRUE(rnbtest::Sm2Verifies(row.pair->key.get(), plain, s.Signature()));
    else
      EXPECT_TRUE(rnbtest::RsaVerifies(row.pair->key.get(), row.md, rnbtest::Digest(row.md, plain),
                                       s.Signature()));
  }
  EXPECT_EQ(PinRequests(1), 1u) << "one PIN entry opened the window for every signature";
  // The log: the steps, the choice and the outcome, the plaintext's length but never its bytes.
  const std::string log = rnbtest::BankLog();
  for (const char* line :
       {"rnbh: GetSignature enter,nPlainTextLen:22, szDn:R5, nDnLen:2, strHashType:sha256, "
        "nStrHashType:6\n",
        "rnbh:GetSignature 1, szCertDN C=CN,CN=R5, nCertLen:", "rnbh: GetSignature CompareCertDN OK\n",
        "rnbh: GetSignature CompareCertDN, not found \n", "rnbh: GetSignature X_GetHashType failed!\n",
        "rnbh:GetSignature 11, bKeyPairType 5\n", "rnbh: GetSignatureEx Leave\n",
        "rnbh: GetSignature leave, nRet = 0\n", "HEX begin:[\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(log.find("PAYMENT"), std::string::npos);

  // A container with a certificate but no public key: its pair cannot be read, which fails the
  // size query as well.
  Unplug("k", slot);
  const std::uint32_t other = Plug("k2", {{"model", "8436"}});
  const std::string bare = rnbtest::NewContainerName();
  ASSERT_EQ(rnbtest::WriteRecord(other, rnbtest::kKindPublic, rnbtest::ContainerRecord(bare)), 0u);
  ASSERT_EQ(rnbtest::WriteRecord(other, rnbtest::kKindCert,
                                 rnbtest::CertRecord(bare, 7, 2, 3, s3.certDer)),
            0u);
  int sigLen = -1, certLen = -1;
  EXPECT_EQ(b73->GetSignature(plain, "S3", "", nullptr, &sigLen, nullptr, &certLen), 2012);
  EXPECT_EQ(sigLen, -1);
  const Signed s = SignInto(*b73, plain, "S3", "", 64, certSize);
  EXPECT_EQ(s.code, 2012);
  EXPECT_TRUE(Untouched(s, 64, certSize));

  // Two keys: 3002, although only one of them holds the certificate.
  Plug("k3", {{"model", "8436"}});
  EXPECT_EQ(Sign(*b72, plain, "S3", "").code, 3002);
}

// Two threads sign at once on one key, each for its own subject and through its own build:
// every call succeeds with its own subject's certificate and a signature that OpenSSL verifies
// with that certificate's public key (never the other subject's key or certificate).
TEST_F(BankSigning, TwoThreadsTwoSubjectsOneKey) {
  // The longest PIN cache the settings allow: the sixty signatures of a slow build (the
  // ThreadSanitizer build on a busy machine takes over 300 s) stay inside the window.
  rnbtest::WriteCacheSettings(true, 3600);
  const std::uint32_t slot = Plug("k", {{"model", "8436"}});
  const ProvisionedPair alice = Pair(slot, "k", rnbtest::kAlgRsa, 5, "Alice");
  const ProvisionedPair bob = Pair(slot, "k", rnbtest::kAlgRsa, 5, "Bob");
  ASSERT_FALSE(HasFailure());
  Bytes plain = Text("PAYMENT 42 CNY TO 6222");
  // One PIN entry first opens the signing window for both threads.
  ASSERT_EQ(Sign(*b72, plain, "Alice", "SHA256").code, 0);
  constexpr int kCalls = 30;
  struct Result {
    std::vector<Signed> calls;
  } results[2];
  auto signer = [&](const Build& b, const char* dn, Result& r) {
    for (int i = 0; i < kCalls; ++i) r.calls.push_back(Sign(b, plain, dn, "SHA256"));
  };
  std::thread first(signer, std::cref(*b72), "Alice", std::ref(results[0]));
  std::thread second(signer, std::cref(*b73), "Bob", std::ref(results[1]));
  first.join();
  second.join();
  const ProvisionedPair* pairs[2] = {&alice, &bob};
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(t == 0 ? "Alice" : "Bob");
    int good = 0;
    for (const Signed& s : results[t].calls) {
      EXPECT_EQ(s.code, 0);
      if (s.code != 0) continue;
      const Bytes cert(s.cert.begin(), s.cert.begin() + s.certLen);
      EXPECT_EQ(cert, pairs[t]->certDer) << "another subject's certificate";
      const unsigned char* p = cert.data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
      ASSERT_NE(x, nullptr);
      const bool verified = rnbtest::RsaVerifies(X509_get0_pubkey(x), EVP_sha256(),
                                                 rnbtest::Digest(EVP_sha256(), plain),
                                                 s.Signature());
      X509_free(x);
      EXPECT_TRUE(verified) << "signed by another subject's key";
      good += verified ? 1 : 0;
    }
    EXPECT_EQ(good, kCalls);
  }
  EXPECT_EQ(PinRequests(), 1u);
}

// Which way signs: model x algorithm x key-pair type x text. Way 1 shows the text on the key
// (signing command E0 22 41 E6, polls of the button); way 2 sends the host's digest (E0 22 41 B6)
// and no poll. A text the key's bank signing refuses gives 2012 without a signing command.
TEST_F(BankSigning, WayTable) {
  enum Expect {
    kHost,       // way 2, standard signature over the plaintext
    kDigest,     // way 1, digest form: the double-hash block recovered
    kBlocks,     // way 1, block-hash form ("8436", type 4): standard signature
    kRefused,    // 2012, no signing command (the key's bank signing refuses the request)
    kUnchecked,  // 2012 after way 2's command: an "8417" key checks RSA signatures only
  };
  const Bytes bank = BankText("1001", kHidden, kShownGb);
  const Bytes marked = BankText("1001", kMarkedHidden, kShownGb);
  const Bytes other = Text("ACCOUNT 6222 0000 1111 PAY 12.00 CNY");
  ASSERT_NE(std::string(marked.begin(), marked.end()).find(kMarkerText), std::string::npos);
  const std::string shownItem = Item("00", kShownGb);
  const struct {
    const char* model;
    unsigned algorithm;
    unsigned char type;
    Expect bankText, otherText, markedText;
  } rows[] = {
      {"8417", 1, 3, kDigest, kHost, kHost},        {"8417", 1, 4, kDigest, kRefused, kDigest},
      {"8417", 1, 5, kHost, kHost, kHost},          {"8417", 2, 3, kUnchecked, kUnchecked, kUnchecked},
      {"8417", 2, 4, kRefused, kRefused, kRefused}, {"8417", 2, 5, kUnchecked, kUnchecked, kUnchecked},
      {"8436", 1, 3, kDigest, kHost, kHost},        {"8436", 1, 4, kBlocks, kRefused, kBlocks},
      {"8436", 1, 5, kHost, kHost, kHost},          {"8436", 2, 3, kHost, kHost, kHost},
      {"8436", 2, 4, kBlocks, kRefused, kBlocks},   {"8436", 2, 5, kHost, kHost, kHost},
  };
  int n = 0;
  for (const char* model : {"8417", "8436"}) {
    const std::string key = std::string("k") + model;
    const std::uint32_t slot = Plug(key, {{"model", model}});
    ASSERT_NE(slot, 0u);
    const std::size_t pinsBefore = PinRequests();
    for (const auto& row : rows) {
      if (std::strcmp(row.model, model) != 0) continue;
      const bool sm2 = row.algorithm == rnbtest::kAlgSm2;
      const std::string cn = std::string(sm2 ? "S" : "R") + std::to_string(row.type);
      const ProvisionedPair pair = Pair(slot, key, row.algorithm, row.type, cn);
      ASSERT_FALSE(HasFailure());
      const struct {
        const char* what;
        const Bytes* text;
        Expect expect;
      } texts[] = {{"bank", &bank, row.bankText},
                   {"other", &other, row.otherText},
                   {"marked", &marked, row.markedText}};
      for (const auto& t : texts) {
        SCOPED_TRACE(std::string(model) + " " + cn + " " + t.what);
        const bool onKey = t.expect == kDigest || t.expect == kBlocks;
        host.ClearLog(key);
        host.ClearButtons(key);
        if (onKey) host.ArmButton(key, "ok after=1");
        const Signed s = Sign(++n % 2 ? *b72 : *b73, *t.text, cn, sm2 ? "" : "sha256");
        const Log log = SigningLog(key);
        EXPECT_EQ(log.onKey, onKey);
        EXPECT_EQ(log.hostHash, t.expect == kHost || t.expect == kUnchecked);
        EXPECT_EQ(log.pollsAfter != 0, onKey) << "the button is polled on way 1 only";
        if (t.expect == kRefused || t.expect == kUnchecked) {
          EXPECT_EQ(s.code, 2012);
          continue;
        }
        ASSERT_EQ(s.code, 0);
        EXPECT_EQ(Bytes(s.cert.begin(), s.cert.begin() + s.certLen), pair.certDer);
        const Bytes sig = s.Signature();
        if (t.expect == kDigest)
          EXPECT_TRUE(rnbtest::RsaVerifies(pair.key.get(), nullptr, DoubleBlock(*t.text, shownItem), sig));
        else if (sm2)
          EXPECT_TRUE(rnbtest::Sm2Verifies(pair.key.get(), *t.text, sig));
        else
          EXPECT_TRUE(rnbtest::RsaVerifies(pair.key.get(), EVP_sha256(), rnbtest::Digest(EVP_sha256(), *t.text), sig));
      }
    }
    EXPECT_EQ(PinRequests(pinsBefore + 1), pinsBefore + 1) << "one PIN entry per key";
    Unplug(key, slot);
  }
}

// Way 1: the key's display shows the bank text's "00" item with its head, hanzi and digits, in
// GB18030 cells (data code 1) or UTF-16BE cells (data code 2).
TEST_F(BankSigning, TheKeyShowsTheBankItem) {
  const std::uint32_t slot = Plug("k", {{"model", "8436"}});
  const ProvisionedPair r4 = Pair(slot, "k", rnbtest::kAlgRsa, 4, "R4");
  ASSERT_FALSE(HasFailure());
  const struct {
    const char* codes;
    simkey::CellCode cells;
  } rows[] = {{"1001", simkey::CellCode::Gb18030}, {"2001", simkey::CellCode::Utf16be}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.codes);
    host.ArmButton("k", "ok after=2");
    const Bytes text = BankText(row.codes, kHidden, kShownGb);
    const Signed s = Sign(*b73, text, "R4", "SHA256");
    ASSERT_EQ(s.code, 0);
    const simkey::DisplayView view = host.Display("k");
    EXPECT_EQ(view.text, kShownHead + kShownUtf8);
    EXPECT_EQ(view.code, row.cells);
    EXPECT_TRUE(rnbtest::RsaVerifies(r4.key.get(), EVP_sha256(), rnbtest::Digest(EVP_sha256(), text),
                                     s.Signature()));
  }
}

// Another user's calls on the key of slot args[1], args[2] ms after each answer, until args[0]
// is readable, each a command on a connection of its own: passes when every one was answered.
RNB_BODY(CallsTheKeyAgainAndAgain) {
  ::alarm(240);
  const int stop = static_cast<int>(call.Int(0));
  const Bytes challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
  int calls = 0;
  for (;;) {
    pollfd p{stop, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(call.Int(2))) != 0) break;
    rnbtest::Client c(rnbtest::KeySocket(static_cast<std::uint32_t>(call.Int(1))));
    if (!c.Send(challenge)) return 2;
    const Bytes reply = c.ReceiveOnce(120000);
    if (reply.size() != 10 || reply[8] != 0x90 || reply[9] != 0x00) return 3;
    ++calls;
  }
  return rnbtest::Pass(calls > 0);
}

// The customer's signing, its text shown on the key (the glyphs sent first) and the button
// pressed late, while another user calls the key again and again (every 50 ms, so that one waits
// whenever the key serves the signing), as rows (the button after 1 s and after 5 s): the
// confirmation keeps the key until the button, each signature verifies, and the other user's
// calls are all answered.
TEST_F(BankSigning, SignedBesideAnotherUsersCallsWithALateButton) {
  if (!rnbtest::OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  const std::uint32_t slot = Plug("k", {{"model", "8436"}});
  const ProvisionedPair r4 = Pair(slot, "k", rnbtest::kAlgRsa, 4, "R4");
  ASSERT_FALSE(HasFailure());
  const Bytes text = BankText("1001", kHidden, kShownGb);
  // The PIN entry first, so that each row waits for the signing's own confirmation only.
  ASSERT_EQ(Sign(*b73, text, "R4", "SHA256").code, 0);
  // The PIN pad polls every 50 ms.
  for (const int pollsBeforeButton : {20, 100}) {
    SCOPED_TRACE(std::to_string(pollsBeforeButton * 50) + " ms to the button");
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    rnbtest::BodyOptions options;
    options.user = 65534;
    options.keep = {stop[0]};
    rnbtest::BodyProcess other("CallsTheKeyAgainAndAgain",
                               {std::to_string(stop[0]), std::to_string(slot), "50"}, options);
    other.Ask();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    host.ClearLog("k");
    // The signing's cached PIN is verified again first (pressed at once), then the signing.
    host.ArmButton("k", "ok");
    host.ArmButton("k", "ok after=" + std::to_string(pollsBeforeButton));
    Bytes plain = text;
    const Signed s = Sign(*b72, plain, "R4", "SHA256");
    ::close(stop[1]);
    const std::uint32_t calls = other.Answer();
    ::close(stop[0]);
    if (calls == rnbtest::kNoSuchUser) GTEST_SKIP() << "no other user here";
    EXPECT_EQ(s.code, 0);
    EXPECT_TRUE(rnbtest::RsaVerifies(r4.key.get(), EVP_sha256(),
                                     rnbtest::Digest(EVP_sha256(), text), s.Signature()));
    const std::vector<std::string> commands = rnbtest::KeyCommands(host, "k");
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                            [](const std::string& c) { return c.rfind("FCE103", 0) == 0; }))
        << "no glyphs were sent";
    EXPECT_EQ(calls, 0u) << "the other user's calls";
  }
}

// The PIN: asked once, then not within the window (a signing with the cached PIN does not
// renew it), asked again after the time-out; cancelled or timed out on the PIN pad or on the key:
// 2014; a wrong PIN, then the blocked PIN: the token library's code. Outputs stay untouched on failure.
// The window is the cache time-out of the settings file, read at each signing: the test sets one
// far longer than its calls where the PIN must stay cached, and one the PIN entry has outlived
// where it must be asked again, so that no answer depends on how fast the machine is.
TEST_F(BankSigning, PinPadAndSigningWindow) {
  const std::uint32_t slot =
      Plug("k", {{"model", "8436"}, {"user_pin.max", "2"}, {"user_pin.left", "2"}});
  const ProvisionedPair r5 = Pair(slot, "k", rnbtest::kAlgRsa, 5, "R5");
  const ProvisionedPair r4 = Pair(slot, "k", rnbtest::kAlgRsa, 4, "R4");
  ASSERT_FALSE(HasFailure());
  Bytes plain = Text("PAYMENT 42 CNY TO 6222");
  auto signs = [&](const Build& b) {
    const Signed s = Sign(b, plain, "R5", "SHA256");
    return s.code == 0 && rnbtest::RsaVerifies(r5.key.get(), EVP_sha256(), rnbtest::Digest(EVP_sha256(), plain),
                                            s.Signature());
  };
  // Whole seconds since t (the settings and the PIN's mark count whole seconds).
  auto secondsSince = [](Clock::time_point t) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count());
  };

  rnbtest::WriteCacheSettings(true, 300);
  ASSERT_TRUE(signs(*b73));
  Clock::time_point entered = Clock::now();  // the PIN was entered before this
  EXPECT_EQ(PinRequests(1), 1u);
  ASSERT_TRUE(signs(*b72));
  EXPECT_EQ(PinRequests(), 1u) << "within the window";
  // A window of one second, once the PIN entry is more than two seconds old.
  rnbtest::WriteCacheSettings(true, 1);
  std::this_thread::sleep_until(entered + std::chrono::milliseconds(2100));
  ASSERT_TRUE(signs(*b73));
  entered = Clock::now();
  EXPECT_EQ(PinRequests(2), 2u) << "after the time-out";

  // A signing with the cached PIN some seconds into the window, then a window that this PIN entry
  // has outlived but that a mark renewed by that signing would not have: the PIN is asked again.
  // (On a machine so slow that the last signing reaches its check more than two seconds after the
  // window is set, a renewed mark would have outlived it too: the check then proves less, but
  // never fails a sound build.)
  rnbtest::WriteCacheSettings(true, 300);
  std::this_thread::sleep_until(entered + std::chrono::seconds(5));
  ASSERT_TRUE(signs(*b72));
  EXPECT_EQ(PinRequests(), 2u);
  rnbtest::WriteCacheSettings(true, secondsSince(entered) - 1);
  ASSERT_TRUE(signs(*b73));
  EXPECT_EQ(PinRequests(3), 3u) << "the window counts from the PIN entry";

  // Cancel and time-out on the key, inside the window.
  rnbtest::WriteCacheSettings(true, 300);
  const int certSize = static_cast<int>(r4.certDer.size());
  Bytes bank = BankText("1001", kHidden, kShownGb);
  for (const char* button : {"cancel after=1", "timeout"}) {
    SCOPED_TRACE(button);
    host.ClearLog("k");
    host.ArmButton("k", button);
    const Signed s = SignInto(*b72, bank, "R4", "SHA256", 256, certSize);
    EXPECT_EQ(s.code, 2014);
    EXPECT_TRUE(Untouched(s, 256, certSize));
    EXPECT_TRUE(rnbtest::Contains(rnbtest::KeyCommands(host, "k"), "FD091B0000"));
  }

  // Cancel on the PIN pad, then a wrong PIN and the blocked PIN.
  const int r5Cert = static_cast<int>(r5.certDer.size());
  const struct {
    const char* what;
    Step step;
    int code;
  } entries[] = {
      {"cancelled", Typing({}), 2014},
      {"timed out", Step::Code(KAVROT_E_TIMEOUT), 2014},
      {"cancelled as older PIN pads say", Step::Code(0xFFFFFF97u), 2014},
      {"wrong, then blocked", Typing({"00000000", "11111111"}),
       static_cast<int>(KAVROT_E_PIN_LOCKED)},
  };
  for (const auto& row : entries) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(KavroT_ManTokenParam(slot, KAVROT_PARAM_SIGN_PIN_FORGET, nullptr), 0u);
    const std::size_t before = PinRequests();
    pinpad.Append(row.step);
    const Signed s = SignInto(*b73, plain, "R5", "SHA256", 256, r5Cert);
    EXPECT_EQ(s.code, row.code);
    EXPECT_TRUE(Untouched(s, 256, r5Cert));
    EXPECT_EQ(PinRequests(before + 1), before + 1);
  }
  EXPECT_NE(rnbtest::BankLog().find("rnbh:GetSignature 10, login nRet:ffffff97\n"),
            std::string::npos);
  // The last PIN request's record: other connections (the client's count query) may be
  // recorded after it.
  const std::vector<pinpadsim::Record> records = pinpad.Records();
  const auto lastPin =
      std::find_if(records.rbegin(), records.rend(),
                   [](const pinpadsim::Record& r) { return r.FunctionType() == PINPAD_FUNC_PIN; });
  ASSERT_NE(lastPin, records.rend());
  EXPECT_EQ(lastPin->pinResults,
            (std::vector<std::uint32_t>{KAVROT_E_PIN_LOCKED + 1, KAVROT_E_PIN_LOCKED}));
}

}  // namespace
