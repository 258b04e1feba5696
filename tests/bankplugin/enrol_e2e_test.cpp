// The enrolment end to end: the frame's key and serial checks and its login in process, and
// CreatePKCS10 of both installed builds, loaded by path, over simulated "8417" and "8436" keys,
// with the installed ZizeWatch, libW5P11_RNB and libW5Token_RNB and the scripted PIN pad daemon
// typing the PIN. OpenSSL verifies every request.
#include <dlfcn.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BankBuild.h"
#include "GMUsbKeyCommon.h"
#include "KavroPaths.h"
#include "KavroToken.h"
#include "KeyListing.h"
#include "KeyOfCall.h"
#include "P11Daemon.h"
#include "P11Inter.h"
#include "PinpadLogin.h"
#include "OpensslCli.h"
#include "PinpadProtocol.h"
#include "PinpadStubBinding.h"
#include "ScriptedPinpadDaemon.h"
#include "ProvisionedKey.h"
#include "TestPki.h"
#include "TokenParamRecords.h"
#include "TokenApiDaemon.h"
#include "cache_settings.h"
#include "hotplug_support.h"
#include "key_state.h"
#include "other_user.h"
#include "peer_command.h"
#include "test_provisioning.h"

namespace {

using pinpadsim::Step;
using Bytes = std::vector<unsigned char>;

// One build with its enrolment exports.
class Build : public rnbtest::BankBuild {
 public:
  Build(const char* file, int mode) : BankBuild(file, mode) {
    if (!Loaded()) return;
    KeepLoaded();
    m_create = Get<CreateFn>("CreatePKCS10");
    m_write = Get<WriteFn>("WritePKCS7");
    m_allCertDN = Get<AllCertDNFn>("getAllCertDN");
    m_delete = Get<DeleteFn>("deleteTempKeyOrCert");
  }
  int Delete(const char* names, const char* devSN) const {
    std::string list = names == nullptr ? "" : names, sn = devSN == nullptr ? "" : devSN;
    return m_delete(names == nullptr ? nullptr : &list[0], 0,
                    devSN == nullptr ? nullptr : &sn[0], nullptr);
  }
  int Write(const std::string& text, const std::string& mediaID) const {
    std::string p7 = text, id = mediaID;
    return m_write(&id[0], &p7[0], static_cast<int>(p7.size()));
  }
  std::string AllCertDN(const std::string& serial) const {
    std::string sn = serial;
    const rnbtest::Output o = rnbtest::CallSized(
        [&](char* out, int* len) { return m_allCertDN(&sn[0], out, len); }, 2048);
    return o.code == 0 ? o.text.substr(0, static_cast<std::size_t>(o.length))
                       : "error " + std::to_string(o.code);
  }
  // CreatePKCS10 with an area of room bytes (negative: out null).
  rnbtest::Output Create(const std::string& request, const std::string& mediaID,
                         int room) const {
    std::string req = request, id = mediaID;
    return rnbtest::CallSized(
        [&](char* out, int* len) {
          return m_create(&req[0], static_cast<int>(req.size()), &id[0], out, len);
        },
        room);
  }

 private:
  using CreateFn = int(char*, int, char*, char*, int*);
  using WriteFn = int(char*, char*, int);
  using AllCertDNFn = int(char*, char*, int*);
  CreateFn* m_create = nullptr;
  WriteFn* m_write = nullptr;
  AllCertDNFn* m_allCertDN = nullptr;
  using DeleteFn = int(char*, int, char*, void*);
  DeleteFn* m_delete = nullptr;
};

// A key's settings: its token serial and shell number, and its model.
rnbtest::Settings KeySettings(const std::string& serial, const std::string& shell,
                              const std::string& model = "8417") {
  return {{"serial", serial}, {"chip", "C000000000000001"}, {"shell", shell}, {"model", model}};
}

// The requests of a CreatePKCS10 text, DER.
std::vector<Bytes> Requests(const std::string& text) {
  std::vector<Bytes> der;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find("||", at);
    std::string b64 = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    b64.erase(std::remove(b64.begin(), b64.end(), '\n'), b64.end());
    Bytes out(b64.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    std::size_t pad = 0;
    while (pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
    der.push_back(out);
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return der;
}

// openssl req -verify of a DER request; the subject line on success, else "".
std::string VerifiedSubject(const Bytes& der, bool sm2) {
  OpensslCli::TempDir dir;
  const std::string in = dir.Write("req.der", der);
  const OpensslCli::Result r =
      OpensslCli::Run("req -inform DER -in " + in + " -verify -noout -subject -nameopt oneline" +
                      (sm2 ? std::string(" -vfyopt distid:1234567812345678") : std::string()));
  if (r.status != 0 || r.output.find("verify OK") == std::string::npos) {
    ADD_FAILURE() << r.output;
    return "";
  }
  return r.output.substr(r.output.find("subject="));
}

// The string type `openssl asn1parse` shows for a request's countryName ("" without one).
std::string CountryType(const Bytes& der) {
  OpensslCli::TempDir dir;
  const OpensslCli::Result r =
      OpensslCli::Run("asn1parse -inform DER -in " + dir.Write("req.der", der));
  EXPECT_EQ(r.status, 0) << r.output;
  const std::size_t at = r.output.find(":countryName\n");
  if (at == std::string::npos) return "";
  const std::size_t prim = r.output.find("prim: ", at);
  if (prim == std::string::npos) return "?";
  const std::size_t from = prim + 6;
  return r.output.substr(from, r.output.find(' ', from) - from);
}

// The names of a "||" list, in any order.
std::multiset<std::string> NameSet(const std::string& text) {
  std::multiset<std::string> names;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find("||", at);
    names.insert(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return names;
    at = end + 2;
  }
}

// Base64 of DER on one line, or in PEM lines of 64 with the certificate markers.
std::string Base64(const Bytes& der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), der.data(),
                                static_cast<int>(der.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}
std::string Pem(const Bytes& der) {
  const std::string b64 = Base64(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

// The test CA's certificate for a request's public key and a subject common name.
TestPki::X509Ptr Issue(const Bytes& request, const std::string& cn, Bytes serial = {0x42}) {
  TestPki::ReqPtr req = TestPki::ParseRequest(request);
  EXPECT_TRUE(req);
  if (!req) return TestPki::X509Ptr(nullptr);
  TestPki::CertSpec spec;
  spec.cn = cn;
  spec.serial = std::move(serial);
  spec.issuerKey = rnbtest::DefaultCa().key;
  spec.issuerCert = rnbtest::DefaultCa().cert.get();
  return TestPki::MakeCert(X509_REQ_get0_pubkey(req.get()), spec);
}

class Enrolment : public rnbtest::BankBuildsTest<Build> {
 protected:
  void SetUp() override {
    rnbtest::BankBuildsTest<Build>::SetUp();
    ASSERT_TRUE(rnbtest::provisioning::WriteProvisionFile());
    rnbtest::WriteCacheSettings(true, 300);
    pinpad.SetTokenParam(KavroT_ManTokenParam);
    pinpad.SetPinHook(rnbtest::LoginWith);
    ASSERT_TRUE(pinpad.Start());
  }
  void TearDown() override {
    pinpad.Stop();
    rnbtest::BankBuildsTest<Build>::TearDown();
  }
  static Step Typing(std::vector<std::string> pins) { return rnbtest::TypingPins(std::move(pins)); }
  // PIN requests the PIN pad has finished, once at least `atLeast` have (or 20 s passed).
  std::size_t PinRequests(std::size_t atLeast = 0) const {
    return rnbtest::PinRequestsDone(pinpad, atLeast);
  }
  // The key's object entries and key-pair files.
  std::set<std::uint32_t> Objects(std::uint32_t slot) const {
    std::vector<std::uint32_t> indices(64);
    std::uint32_t count = static_cast<std::uint32_t>(indices.size());
    EXPECT_EQ(KavroT_GetObjectList(slot, 0xFF, indices.data(), &count), 0u);
    return std::set<std::uint32_t>(indices.begin(), indices.begin() + count);
  }
  std::set<std::string> KeyPairs(const std::string& key) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Dir(key) + "/keypairs", ec))
      names.insert(e.path().filename().string());
    return names;
  }

  pinpadsim::ScriptedPinpadDaemon pinpad{{}, Typing({rnbtest::provisioning::kDefaultUserPin})};
};

// The serial checks of the frame, in process: the token serial exactly for the media ID, the
// shell number as a prefix for the slot, the serial field as a prefix for FindSlotID; the key
// the media ID check found, by its arrival.
TEST_F(Enrolment, SerialChecks) {
  CGMUsbKeyCommonEx frame;
  char out[64];
  int length = sizeof(out);
  EXPECT_EQ(frame.GetMediaID("23A0001", out, &length), -101);
  EXPECT_EQ(frame.CheckDeviceEx(nullptr, 0), 0);
  frame.m_ulLastError = 7;
  EXPECT_EQ(frame.GetSlotIDFromSn(""), -1);
  EXPECT_EQ(frame.m_ulLastError, -102);

  const std::uint32_t k1 = Plug("k1", KeySettings("23A0001", "9930000000000001"));
  unsigned int slot = 0;
  _S_DEV_CONFIG record;
  EXPECT_EQ(frame.CheckDevice(&slot, &record), 0);
  EXPECT_EQ(slot, k1);
  EXPECT_EQ(frame.GetSlotIDFromSn(""), static_cast<int>(k1));
  EXPECT_EQ(frame.GetSlotIDFromSn("99300"), static_cast<int>(k1));
  EXPECT_EQ(frame.GetSlotIDFromSn("23A0001"), -1) << "the shell number, not the serial";
  EXPECT_EQ(frame.GetSlotIDFromSn("99300000000000012"), -1);
  // The enrolment's opening takes the only key, and only when it is the key the exports' serial
  // check found.
  unsigned int opened = 0;
  std::uint32_t modelFlag = 0;
  const unsigned int checked = k1, elsewhere = k1 + 1;
  EXPECT_EQ(frame.X_OpenEnrolKey("99300", -102, &opened, record, &modelFlag, &checked), 0);
  EXPECT_EQ(opened, k1);
  EXPECT_EQ(frame.X_OpenEnrolKey("99300", -102, &opened, record, &modelFlag, &elsewhere), -102);
  EXPECT_EQ(frame.m_ulLastError, -102);

  const std::uint32_t k2 = Plug("k2", KeySettings("23B0002", "9930000000000002"));
  EXPECT_EQ(frame.CheckDeviceEx(nullptr, 0), 1);
  EXPECT_EQ(frame.CheckDevice(&slot, &record), -104);
  frame.m_ulLastError = 0;
  EXPECT_EQ(frame.GetSlotIDFromSn(""), -1);
  EXPECT_EQ(frame.m_ulLastError, -104);

  length = 5;
  EXPECT_EQ(frame.GetMediaID("anything", nullptr, &length), 0);
  EXPECT_EQ(length, 34);
  const struct {
    const char* mediaID;
    int room, code;
    std::string serial;
    std::uint32_t slot;
  } rows[] = {{"23A0001", 64, 0, "23A0001", k1}, {"23B0002", 64, 0, "23B0002", k2},
              {nullptr, 64, 0, "23A0001", k1},   {"23A000", 64, -1103, "", 0},
              {"23A00011", 64, -1103, "", 0},   {"23A0001", 6, -1101, "", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mediaID == nullptr ? "(null)" : row.mediaID);
    std::memset(out, '#', sizeof(out));
    length = row.room;
    unsigned int found = 0;
    EXPECT_EQ(frame.GetMediaID(row.mediaID, out, &length, &found), row.code);
    if (row.code == 0) {
      EXPECT_EQ(length, static_cast<int>(row.serial.size()));
      EXPECT_EQ(std::string(out, row.serial.size()), row.serial);
      EXPECT_EQ(found, row.slot) << "the key the export acts on";
    } else {
      EXPECT_EQ(out[0], '#');
    }
  }
  const struct {
    const char* serial;
    int code;
    std::uint32_t slot;
  } finds[] = {{"23B0", 0, k2}, {"23A0001", 0, k1}, {"", 0, k1},
               {nullptr, 0, k1}, {"23C", -1104, 0}};
  for (const auto& row : finds) {
    unsigned int found = 0;
    EXPECT_EQ(frame.FindSlotID(row.serial, &found), row.code);
    if (row.code == 0) {
      EXPECT_EQ(found, row.slot);
    }
  }

  // The check's key by its arrival: the export's work bound to it reaches no key plugged into
  // its slot since, not even one of the same serial.
  unsigned int checkedSlot = 0;
  std::uint64_t arrival = 0;
  length = sizeof(out);
  ASSERT_EQ(frame.GetMediaID("23A0001", out, &length, &checkedSlot, &arrival), 0);
  EXPECT_EQ(arrival, BankApi::KeyArrivalNow(k1));
  Unplug("k1", k1);
  ASSERT_EQ(Plug("k3", KeySettings("23A0001", "9930000000000003")), k1);
  const std::size_t sent = host.Log("k3").size();
  {
    const BankApi::CBoundKey bound(checkedSlot, arrival);
    EXPECT_EQ(BankApi::ReadDeviceRecord(checkedSlot, 0, record), KAVROT_E_NO_CONNECTION);
    int size = 0;
    EXPECT_NE(frame.GetIDValue("23A0001", nullptr, &size, &checkedSlot), 0);
  }
  EXPECT_EQ(host.Log("k3").size(), sent) << "nothing reached the key plugged in";
  EXPECT_EQ(BankApi::ReadDeviceRecord(checkedSlot, 0, record), 0u) << "unbound: the key there";
}

// Login: a cancel, the PIN pad's PIN (after a wrong one), then the cached PIN without a dialog;
// this process's own PIN pad checks the PIN only on the key it was shown for.
TEST_F(Enrolment, Login) {
  CGMUsbKeyCommonEx frame;
  const std::uint32_t slot = Plug("k", KeySettings("23A0001", "23A0001000000001"));
  pinpad.Append(Typing({}));
  EXPECT_EQ(frame.X_Login(slot), -100);
  EXPECT_EQ(frame.m_ulLastError, -100);
  pinpad.Append(Typing({"00000000", rnbtest::provisioning::kDefaultUserPin}));
  EXPECT_EQ(frame.X_Login(slot), 0);
  EXPECT_EQ(PinRequests(2), 2u);
  // The PIN the daemon now holds for this process logs in without a dialog.
  EXPECT_EQ(frame.X_Login(slot), 0);
  EXPECT_EQ(frame.m_ulLastError, 0);
  EXPECT_EQ(PinRequests(), 2u);

  // This process's own PIN pad, whose callback runs on the PIN pad's thread: shown for the key
  // in the slot, the key swapped for another while it is up, the PIN typed is refused as the
  // lost key and nothing reaches the other key; shown anew, it checks the PIN there.
  const auto typed = [slot] {
    return std::async(std::launch::async, [slot] {
      std::string pin = rnbtest::provisioning::kDefaultUserPin;
      return BankApi::DialogKeyLogin(slot, 2, reinterpret_cast<unsigned char*>(&pin[0]), 8);
    }).get();
  };
  {
    const BankApi::CDialogKey dialog(slot);
    Unplug("k", slot);
    ASSERT_EQ(Plug("k2", KeySettings("23A0002", "23A0002000000002")), slot);
    const std::size_t sent = host.Log("k2").size();
    EXPECT_EQ(typed(), KAVROT_E_NO_CONNECTION);
    EXPECT_EQ(host.Log("k2").size(), sent) << "nothing reached the other key";
  }
  EXPECT_EQ(typed(), KAVROT_E_NO_CONNECTION) << "no dialog up for the slot";
  const BankApi::CDialogKey dialog(slot);
  EXPECT_EQ(typed(), 0u);
}

// One RSA-2048 pair on an "8417" key (one pair per call, signed on the host's digest), then
// three pairs at once on an "8436" key (RSA-1024, RSA-2048, SM2, each signing its completed
// template on the key). Every request verifies; each pair leaves its three objects. A key swapped
// for another during the PIN entry gets nothing.
TEST_F(Enrolment, RequestsVerify) {
  const std::uint32_t s1 = Plug("k1", KeySettings("23A0001", "23A0001000000001"));
  const std::set<std::uint32_t> before = Objects(s1);
  const std::set<std::string> pairsBefore = KeyPairs("k1");
  // A room too small for the request: its length, nothing written, the pair and objects gone.
  const rnbtest::Output small = b73->Create("CN=Alice,OU=Retail,O=Test Bank|RSA2048|sha256|1",
                                            "23A0001", 100);
  EXPECT_EQ(small.code, -1101);
  EXPECT_GT(small.length, 100);
  EXPECT_EQ(small.text, std::string(100, '#'));
  EXPECT_EQ(Objects(s1), before);
  EXPECT_EQ(KeyPairs("k1"), pairsBefore);
  pinpad.Append(Typing({rnbtest::provisioning::kDefaultUserPin}));
  const rnbtest::Output one = b73->Create("CN=Alice,OU=Retail,O=Test Bank|RSA2048|sha256|1",
                                          "23A0001", 16384);
  ASSERT_EQ(one.code, 0);
  const std::string text = one.text.substr(0, static_cast<std::size_t>(one.length));
  EXPECT_EQ(one.text[static_cast<std::size_t>(one.length)], '#') << "no terminator";
  EXPECT_EQ(text.find("||"), std::string::npos);
  EXPECT_EQ(text.back() == '\n', (text.size() - 1) % 64 != 0 || text.size() == 1);
  const std::vector<Bytes> der = Requests(text);
  ASSERT_EQ(der.size(), 1u);
  EXPECT_EQ(VerifiedSubject(der[0], false),
            "subject=CN = Alice, OU = Retail, O = Test Bank\n");
  EXPECT_EQ(Objects(s1).size(), before.size() + 3);
  EXPECT_EQ(PinRequests(2), 2u);
  Unplug("k1", s1);

  const std::uint32_t s2 = Plug("k2", KeySettings("93A0002", "93A0002000000002", "8436"));
  const std::set<std::uint32_t> before2 = Objects(s2);
  pinpad.Append(Typing({rnbtest::provisioning::kDefaultUserPin}));
  const rnbtest::Output three = b72->Create(
      "CN=Bob,OU=Retail,O=Test Bank|RSA1024|SHA1|1||"
      "CN=Bob,OU=Retail,T=s,O=Test Bank,C=CN|rsa2048|Sha512|2||"
      "CN=Bob,OU=Retail,T=EX,O=Test Bank,C=CN|SM2|SM3|3",
      "93A0002", -1);
  ASSERT_EQ(three.code, 0);
  ASSERT_GT(three.length, 0);
  // The length query made the pairs; the same request again writes the text.
  pinpad.Append(Typing({rnbtest::provisioning::kDefaultUserPin}));
  const rnbtest::Output written = b72->Create(
      "CN=Carol,OU=Retail,O=Test Bank|RSA1024|SHA1|1||"
      "CN=Carol,OU=Retail,T=s,O=Test Bank,C=CN|rsa2048|Sha512|2||"
      "CN=Carol,OU=Retail,T=EX,O=Test Bank,C=CN|SM2|SM3|3",
      "93A0002", 16384);
  ASSERT_EQ(written.code, 0);
  const std::vector<Bytes> ders =
      Requests(written.text.substr(0, static_cast<std::size_t>(written.length)));
  ASSERT_EQ(ders.size(), 3u);
  EXPECT_EQ(VerifiedSubject(ders[0], false), "subject=CN = Carol, OU = Retail, O = Test Bank\n");
  EXPECT_EQ(VerifiedSubject(ders[1], false),
            "subject=CN = Carol, OU = Retail, title = s, O = Test Bank, C = CN\n");
  EXPECT_EQ(VerifiedSubject(ders[2], true),
            "subject=CN = Carol, OU = Retail, title = EX, O = Test Bank, C = CN\n");
  // The country as X.520 writes it, in the requests the key signed.
  EXPECT_EQ(CountryType(ders[0]), "");
  EXPECT_EQ(CountryType(ders[1]), "PRINTABLESTRING");
  EXPECT_EQ(CountryType(ders[2]), "PRINTABLESTRING");
  EXPECT_EQ(Objects(s2).size(), before2.size() + 18);

  // The key the serial check found pulled and another plugged in while the PIN pad asks: the PIN
  // typed is refused as the lost key; nothing reaches the other key (no command, its tries as
  // they were, no key pair or object made on it) and no request comes back.
  std::uint32_t swappedLogin = 0;
  std::size_t commandsBefore = 0;
  Bytes storeOfK3;
  std::set<std::string> pairsOfK3;
  std::string triesOfK3;
  pinpad.SetPinHook([&](std::uint32_t at, std::uint32_t type, const std::string& typed) {
    Unplug("k2", at);
    const std::uint32_t other = Plug("k3", KeySettings("93A0003", "93A0003000000003", "8436"));
    EXPECT_EQ(other, at) << "the other key in the same slot";
    // Read from its files: this thread's calls belong to the key the PIN was asked for.
    storeOfK3 = rnbtest::KeyFile(Dir("k3"), 0xA312);
    pairsOfK3 = KeyPairs("k3");
    triesOfK3 = simkey::KeyState::Open(Dir("k3"))->Setting("user_pin.left");
    commandsBefore = host.Log("k3").size();
    swappedLogin = rnbtest::LoginWith(at, type, typed);
    return swappedLogin;
  });
  pinpad.Append(Typing({rnbtest::provisioning::kDefaultUserPin}));
  const rnbtest::Output swapped =
      b72->Create("CN=Dan,OU=Retail,O=Test Bank|RSA1024|SHA1|1", "93A0002", 16384);
  EXPECT_EQ(swapped.code, -102);
  EXPECT_EQ(swapped.length, 0);
  EXPECT_EQ(swappedLogin, KAVROT_E_NO_CONNECTION);
  EXPECT_EQ(host.Log("k3").size(), commandsBefore) << "nothing reached the other key";
  EXPECT_EQ(simkey::KeyState::Open(Dir("k3"))->Setting("user_pin.left"), triesOfK3);
  EXPECT_EQ(KeyPairs("k3"), pairsOfK3);
  EXPECT_EQ(rnbtest::KeyFile(Dir("k3"), 0xA312), storeOfK3);
  pinpad.SetPinHook(rnbtest::LoginWith);
}

// A store with room for four more objects: the second pair's objects fail, and the call takes
// back what it made (both pairs, the first pair's objects); the store and the key-pair slots are
// as before.
TEST_F(Enrolment, FailedObjectsRollBack) {
  const std::uint32_t slot = Plug("k", KeySettings("93A0002", "93A0002000000002", "8436"));
  std::set<std::uint32_t> filled = Objects(slot);
  std::vector<unsigned char> filler(16, 0x5A);
  for (std::uint32_t index = 0; filled.size() < 46 - 4;) {
    ASSERT_EQ(KavroT_CreateObject(slot, 2, &index, filler.data(),
                                  static_cast<std::uint32_t>(filler.size()), 0),
              0u);
    filled.insert(index);
  }
  ASSERT_EQ(Objects(slot), filled);
  const std::set<std::string> pairs = KeyPairs("k");
  const rnbtest::Output o = b73->Create(
      "CN=a,OU=b,O=c|RSA1024|SHA256|1||CN=a,OU=b,O=c|SM2|SM3|1", "93A0002", 16384);
  EXPECT_EQ(o.code, -352);
  EXPECT_EQ(o.length, 0);
  EXPECT_EQ(Objects(slot), filled);
  EXPECT_EQ(KeyPairs("k"), pairs);
}

// What a key's store and key-pair slots hold after an enrolment: the pairs on the key, each named
// by exactly one private and one public key object whose container has exactly one names object
// (or none, with unnamed: a pair a PKCS#11 application made), and nothing else; the mask claims
// exactly the pairs, and no slot is marked.
struct EnrolledStore {
  std::set<unsigned> pairs;  // slots the key holds a pair in
  std::vector<std::string> faults;
};
std::uint32_t Le32At(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
}

// Every object of a key's store (read without the PIN check): its entry and its attributes (the
// last of a type). False when the store cannot be read.
struct StoredObject {
  std::uint32_t entry = 0;
  std::map<std::uint32_t, Bytes> attributes;
  std::uint32_t Class() const {
    const auto a = attributes.find(CKA_CLASS);
    return a == attributes.end() || a->second.size() < 4 ? 0xFFFF : Le32At(a->second, 0);
  }
  unsigned KeyPair() const {
    const auto a = attributes.find(CKA_KAVRO_KEYPAIR_ID);
    return a == attributes.end() || a->second.empty() ? 0 : a->second[0];
  }
  Bytes Of(std::uint32_t type) const {
    const auto a = attributes.find(type);
    return a == attributes.end() ? Bytes{} : a->second;
  }
};
bool ReadStoredObjects(std::uint32_t slot, std::vector<StoredObject>* objects) {
  std::uint32_t len = 0;
  const std::uint32_t readSlot = slot | KAVROT_SLOT_SKIP_PIN_CHECK;
  if (KavroT_ReadObjectEx(readSlot, 3, nullptr, &len) != 0) return false;
  Bytes all(len);
  if (KavroT_ReadObjectEx(readSlot, 3, all.data(), &len) != 0) return false;
  for (std::size_t at = 0; at + 8 <= len;) {
    StoredObject object;
    object.entry = all[at] | all[at + 1] << 8;
    const std::uint32_t n = Le32At(all, at + 4);
    for (std::size_t i = at + 8; i + 8 <= at + 8 + n;) {
      const std::uint32_t type = Le32At(all, i), size = Le32At(all, i + 4);
      object.attributes[type] = Bytes(all.begin() + i + 8, all.begin() + i + 8 + size);
      i += 8 + size;
    }
    objects->push_back(std::move(object));
    at += 8 + n;
  }
  return true;
}

EnrolledStore ReadEnrolledStore(std::uint32_t slot, const std::string& keyDir,
                                bool unnamed = false) {
  EnrolledStore e;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(keyDir + "/keypairs", ec)) {
    const std::string name = f.path().filename().string();
    if (name.size() == 6 && name.substr(2) == ".pem") e.pairs.insert(std::stoul(name.substr(0, 2)));
  }
  std::vector<StoredObject> objects;
  if (!ReadStoredObjects(slot, &objects)) return {{}, {"store not read"}};
  std::map<unsigned, std::pair<int, int>> keys;  // pair -> (private, public) key objects
  std::map<Bytes, int> names;                    // container -> names objects
  std::set<Bytes> containers;                    // the key objects' containers
  for (const StoredObject& object : objects) {
    const std::uint32_t cls = object.Class();
    const Bytes container = object.Of(CKA_KAVRO_CONTAINER);
    if (cls == CKO_PRIVATE_KEY || cls == CKO_PUBLIC_KEY) {
      (cls == CKO_PRIVATE_KEY ? keys[object.KeyPair()].first : keys[object.KeyPair()].second)++;
      containers.insert(container);
    } else if (cls == CKO_DATA && object.Of(CKA_VALUE) == Bytes{'k', 'a', 'v', 'r', 'o', '-', 'n', 'a', 'm', 'e', 's', 0}) {
      names[container]++;
    } else {
      e.faults.push_back("an object of class " + std::to_string(cls));
    }
  }
  std::set<unsigned> named;
  for (const auto& [pair, count] : keys) {
    named.insert(pair);
    if (count != std::make_pair(1, 1)) e.faults.push_back("pair " + std::to_string(pair) + ": " +
                                                          std::to_string(count.first) + " private, " +
                                                          std::to_string(count.second) + " public");
  }
  if (named != e.pairs) e.faults.push_back("the objects name other pairs than the key holds");
  for (const Bytes& c : containers)
    if (names[c] > 1 || (names[c] == 0 && !unnamed))
      e.faults.push_back(std::to_string(names[c]) + " names objects of a container");
  for (const auto& [c, n] : names)
    if (containers.count(c) == 0) e.faults.push_back("a names object of no pair's container");
  const Bytes directory = rnbtest::KeyFile(keyDir, 0xA312);
  unsigned claimed = 0;
  for (unsigned id : e.pairs) claimed |= 1u << (id - 1);
  if (rnbtest::Le16(directory, 2) != claimed) e.faults.push_back("the mask claims other slots");
  if (rnbtest::MarksOf(directory).slots != 0) e.faults.push_back("a slot left marked");
  return e;
}

// How a key takes what the user confirms: without a button, with a button, with a keypad (the
// PIN typed on the key itself).
enum class KeyKind { kNone, kButton, kKeypad };
// What runs first on the key after the cut, in its next arrival.
enum class After {
  kRetry,       // the same request again
  kGeneration,  // a PKCS#11 application's listing without login, its key-pair generation, then
                // its listing logged in
  kEnrolment,   // another (one-pair) enrolment, then a listing
};

// The PKCS#11 library as the bank builds of this process loaded it, in a session on slot (with
// the user's PIN when login; logged out again when it ends).
class P11Session {
 public:
  P11Session(std::uint32_t slot, bool login) : m_p11(s_p11Load.Init(KavroPaths::kP11Library)) {
    if (m_p11 == nullptr ||
        m_p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                             &m_session) != CKR_OK) {
      ADD_FAILURE() << "no session";
      return;
    }
    std::string pin = rnbtest::provisioning::kDefaultUserPin;
    m_ok = !login || m_p11->C_Login(m_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]),
                                    pin.size()) == CKR_OK;
    m_login = login && m_ok;
  }
  ~P11Session() {
    if (m_login) (void)m_p11->C_Logout(m_session);
    if (m_session != 0) (void)m_p11->C_CloseSession(m_session);
  }
  // An RSA-1024 key pair on the key.
  CK_RV Generate() {
    if (!m_ok) return CKR_GENERAL_ERROR;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}};
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE a = 0, b = 0;
    return m_p11->C_GenerateKeyPair(m_session, &gen, pub, 3, pri, 2, &a, &b);
  }
  // The public keys a listing finds, or -1 when it fails.
  int PublicKeys() {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
    return Listed(tmpl, 1);
  }
  // The objects a listing finds (all with no template), or -1 when it fails.
  int Listed(CK_ATTRIBUTE* tmpl = nullptr, CK_ULONG count = 0) {
    if (!m_ok) return -1;
    CK_OBJECT_HANDLE found[64];
    CK_ULONG n = 0;
    if (m_p11->C_FindObjectsInit(m_session, tmpl, count) != CKR_OK) return -1;
    const CK_RV rv = m_p11->C_FindObjects(m_session, found, 64, &n);
    (void)m_p11->C_FindObjectsFinal(m_session);
    return rv == CKR_OK ? static_cast<int>(n) : -1;
  }

 private:
  CK_FUNCTION_LIST_PTR m_p11;
  CK_SESSION_HANDLE m_session = 0;
  bool m_ok = false, m_login = false;
};

// What the customer's programs list of a key's private keys that the key holds no pair for: a
// logged-in search of this process (each private key's pair file on the key, none named twice),
// and, when peers is set, pkcs11-tool -O --login as an ordinary user (as many private keys as the
// key holds pairs). "" when every listed private key has its pair.
std::string UnpairedListed(std::uint32_t slot, const std::string& keyDir, bool peers) {
  std::string faults;
  CK_FUNCTION_LIST_PTR p11 = s_p11Load.Init(KavroPaths::kP11Library);
  CK_SESSION_HANDLE session = 0;
  if (p11 == nullptr ||
      p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
    return "no session";
  std::string pin = rnbtest::provisioning::kDefaultUserPin;
  const CK_RV in =
      p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
  if (in != CKR_OK && in != CKR_USER_ALREADY_LOGGED_IN) faults += "no login; ";
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
  CK_OBJECT_HANDLE found[64];
  CK_ULONG n = 0;
  if (p11->C_FindObjectsInit(session, tmpl, 1) != CKR_OK ||
      p11->C_FindObjects(session, found, 64, &n) != CKR_OK)
    faults += "no search; ";
  (void)p11->C_FindObjectsFinal(session);
  std::set<unsigned> named;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_BYTE id = 0;
    CK_ATTRIBUTE a = {CKA_KAVRO_KEYPAIR_ID, &id, 1};
    const CK_RV read = p11->C_GetAttributeValue(session, found[i], &a, 1);
    char file[32];
    std::snprintf(file, sizeof(file), "/keypairs/%02u.pem", static_cast<unsigned>(id));
    if (read != CKR_OK || !std::filesystem::exists(keyDir + file) || !named.insert(id).second)
      faults += "private key of pair " + std::to_string(id) + " listed without it; ";
  }
  if (in == CKR_OK) (void)p11->C_Logout(session);
  (void)p11->C_CloseSession(session);
  if (!peers) return faults;
  std::size_t pairs = 0;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(keyDir + "/keypairs", ec))
    pairs += f.path().extension() == ".pem" ? 1 : 0;
  const std::string asUser =
      rnbtest::OtherUsersHere() ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const auto [out, rc] = rnbtest::Peer(asUser + "pkcs11-tool --module " +
                                       rnbtest::InstalledP11Module() + " --login --pin " + pin +
                                       " -O");
  std::size_t listed = 0;
  for (std::size_t at = out.find("Private Key Object"); at != std::string::npos;
       at = out.find("Private Key Object", at + 1))
    ++listed;
  if (rc != 0 || listed > pairs)
    faults += "pkcs11-tool lists " + std::to_string(listed) + " private keys of " +
              std::to_string(pairs) + " pairs (exit " + std::to_string(rc) + "); ";
  return faults;
}

// CreatePKCS10 cut at every command (the key pulled out after it took command k, before it
// answers). The call fails with a lost key's code: the code of the step the key was lost in
// (never one that blames the request, as -106 would). Plugged in again, the first operation on
// the key (the same request again, a PKCS#11 generation, a listing and another enrolment) finds
// only its own pairs: whatever runs first takes back what the cut call left in the slots it
// marked (the pairs, their key objects, their containers' names objects), and no listing shows
// them; after a cut at a write, every private key a logged-in search lists has its pair. Only a cut at the call's last command, the one write that finishes its pairs, leaves
// them whole beside the new ones: the key ran it, and the call could not learn so.
class EnrolmentCuts : public Enrolment {
 protected:
  // Once the key pulled out of *slot has left the slot list, plugs it in again (its new slot).
  void PlugInAgain(const std::string& key, const rnbtest::Settings& settings, std::uint32_t* slot) {
    const std::uint32_t pulled = *slot;
    ASSERT_TRUE(rnbtest::WaitFor(
        [&] {
          const std::vector<std::uint32_t> now = rnbtest::Slots();
          return std::find(now.begin(), now.end(), pulled) == now.end();
        },
        30000));
    *slot = Plug(key, settings);
  }
  void CutAtEveryCommand(const char* model, const char* request, std::size_t pairs,
                         KeyKind kind = KeyKind::kNone, After after = After::kRetry) {
    const std::string key = std::string("k") + model, serial = std::string("93A") + model;
    rnbtest::Settings settings = KeySettings(serial, serial + "000000000", model);
    if (kind == KeyKind::kNone) settings.push_back({"confirm", "none"});
    if (kind == KeyKind::kKeypad) settings.push_back({"keypad", "2"});
    settings.push_back({"display.ok_deletion", "9000"});
    const bool allAtOnce = std::string(model) == "8436";
    // The codes of the steps a key can be lost in: the serial check (-1103), the key's opening
    // and its model (-302, -102), the PIN entry (-102), the generation (-403), the public key's
    // export (-351, one pair per call), the objects and the pairs' finishing (-352), the key's
    // signature over the request (-300, one pair per call).
    const std::set<int> lostKey = allAtOnce
                                      ? std::set<int>{-1103, -302, -102, -403, -352}
                                      : std::set<int>{-1103, -302, -102, -403, -351, -352, -300};
    // A keypad key takes the PIN typed on it at each login.
    const auto typing = [&] {
      if (kind == KeyKind::kKeypad) {
        host.ClearButtons(key);
        host.ArmButton(key, std::string("ok pin=") + rnbtest::provisioning::kDefaultUserPin);
      }
      pinpad.Append(Typing({rnbtest::provisioning::kDefaultUserPin}));
    };
    std::uint32_t slot = Plug(key, settings);
    std::vector<int> wholeAt;  // the cuts that left the cut call's pairs whole
    std::map<int, int> codes;  // code -> cuts that answered it
    int k = 0;
    for (;; ++k) {
      SCOPED_TRACE("pulled after command " + std::to_string(k + 1));
      ASSERT_LT(k, 400) << "the enrolment never ends";
      typing();
      host.ArmFault(key, "unplug-mid after=" + std::to_string(k));
      const rnbtest::Output cut = b73->Create(request, serial, 16384);
      // Whether the key was pulled out as it took a write (UPDATE BINARY).
      bool atWrite = false;
      for (const simkey::LogEntry& e : host.Log(key))
        if (!e.framing) atWrite = simkey::Hex(e.command).rfind("00D6", 0) == 0;
      if (!host.Faults(key).empty()) {
        host.ClearFaults(key);
        EXPECT_EQ(cut.code, 0);
        break;
      }
      ++codes[cut.code];
      EXPECT_EQ(lostKey.count(cut.code), 1u) << "answered " << cut.code;
      // The length as it was when the serial check fails, else 0.
      if (cut.code != -1103) {
        EXPECT_EQ(cut.length, 0);
      }
      ASSERT_NO_FATAL_FAILURE(PlugInAgain(key, settings, &slot));
      const std::set<unsigned> cutPairs = ReadEnrolledStore(slot, Dir(key)).pairs;
      const unsigned cutClaimed = rnbtest::Le16(rnbtest::KeyFile(Dir(key), 0xA312), 2);
      if (cutClaimed != 0) wholeAt.push_back(k);
      const std::size_t whole = cutClaimed != 0 ? pairs : 0;  // the cut call's, finished
      std::size_t made = 0;  // the pairs the operations after the cut made
      // Past the retry, only the cuts that left something on the key (the pairs, objects or
      // marks of the cut call) are followed by the operation under test.
      const bool left = !cutPairs.empty() || !Objects(slot).empty() ||
                        rnbtest::MarksOf(rnbtest::KeyFile(Dir(key), 0xA312)).slots != 0;
      if (after != After::kRetry && !left) {
        // nothing to find
      } else if (after == After::kRetry) {
        typing();
        const rnbtest::Output again = b73->Create(request, serial, 16384);
        ASSERT_EQ(again.code, 0) << "the request again";
        ASSERT_EQ(Requests(again.text.substr(0, static_cast<std::size_t>(again.length))).size(),
                  pairs);
        made = pairs;
      } else if (after == After::kGeneration) {
        EXPECT_EQ(P11Session(slot, false).PublicKeys(), static_cast<int>(whole)) << "listed first";
        P11Session application(slot, true);
        ASSERT_EQ(application.Generate(), CKR_OK);
        made = 1;
        EXPECT_EQ(application.PublicKeys(), static_cast<int>(made + whole));
      } else {
        typing();
        const rnbtest::Output other =
            b73->Create("CN=d,OU=e,O=f|RSA1024|SHA256|1", serial, 16384);
        ASSERT_EQ(other.code, 0) << "another enrolment";
        made = 1;
        EXPECT_EQ(P11Session(slot, false).PublicKeys(), static_cast<int>(made + whole));
      }
      const EnrolledStore now =
          ReadEnrolledStore(slot, Dir(key), after == After::kGeneration);
      EXPECT_EQ(now.faults, std::vector<std::string>{});
      EXPECT_EQ(now.pairs.size(), made + whole) << cutPairs.size() << " pairs after the cut";
      // Pulled at a write: what a logged-in search lists (a keypad key would take its PIN on
      // the keypad).
      if (atWrite && kind != KeyKind::kKeypad) {
        EXPECT_EQ(UnpairedListed(slot, Dir(key), false), "");
      }
      if (HasFailure()) return;  // one broken cut tells enough
      // Empty again: the store cleared, the pairs deleted.
      ASSERT_EQ(KavroT_ClearToken(slot, 0), 0u);
      std::vector<std::uint8_t> ids(now.pairs.begin(), now.pairs.end());
      KAVRO_KEYPAIR_LIST list = {static_cast<std::uint32_t>(ids.size()), ids.data()};
      if (!ids.empty()) {
        ASSERT_EQ(KavroT_ManTokenParam(slot, KAVRO_PARAM_DELETE_KEYPAIRS, &list), 0u);
      }
    }
    EXPECT_TRUE(wholeAt.empty() || wholeAt == std::vector<int>{k - 1})
        << wholeAt.size() << " cuts left whole pairs, the first after command " << wholeAt[0] + 1
        << " of " << k;
    std::string seen;
    for (const auto& [code, n] : codes) seen += " " + std::to_string(code) + " x" + std::to_string(n);
    std::printf("%d cuts, codes:%s\n", k, seen.c_str());
    host.ClearButtons(key);
    Unplug(key, slot);
  }

  // The certificates of a three-pair enrolment written in one download (a one-line certificate,
  // a PEM one and a PKCS#7 with the CA first, joined by "||"), the download cut at every command
  // (the key pulled out after it took command k, before it answers). The cut call answers a lost
  // key's code, never the package's -407; plugged in again, the same download again finishes
  // it: every certificate on the key once, beside its own pair (the pair its request was made
  // for: its key-pair id and container). Only a cut at the download's last command, the third
  // certificate's write, leaves all three written: the download again then answers -353.
  void CutTheDownloadAtEveryCommand() {
    const std::string key = "k8436", serial = "93A8436";
    rnbtest::Settings settings = KeySettings(serial, serial + "000000000", "8436");
    settings.push_back({"confirm", "none"});
    std::uint32_t slot = Plug(key, settings);
    const rnbtest::Output o = b73->Create(
        "CN=Dan,OU=Retail,O=Test Bank|RSA1024|SHA256|1||CN=Dan,OU=Retail,O=Test Bank|SM2|SM3|1||"
        "CN=Dan,OU=Retail,O=Test Bank|RSA1024|SHA1|1",
        serial, 16384);
    ASSERT_EQ(o.code, 0);
    const std::vector<Bytes> reqs = Requests(o.text.substr(0, static_cast<std::size_t>(o.length)));
    ASSERT_EQ(reqs.size(), 3u);
    ASSERT_EQ(ReadEnrolledStore(slot, Dir(key)).pairs, (std::set<unsigned>{1, 2, 3}));
    std::vector<TestPki::X509Ptr> certs;
    std::vector<Bytes> ders;
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      certs.push_back(Issue(reqs[i], "Dan " + std::to_string(i + 1)));
      ASSERT_TRUE(certs.back());
      ders.push_back(TestPki::ToDer(certs.back().get()));
    }
    const std::string download =
        Base64(ders[0]) + "||" + Pem(ders[1]) + "||" +
        Base64(TestPki::P7Bundle({rnbtest::DefaultCa().cert.get(), certs[2].get()}));
    // The codes of the steps a key can be lost in: the serial check (-1103), the key's opening
    // (-103, -302, -102), the containers' reading (-102), a certificate's write (-408).
    const std::set<int> lostKey = {-1103, -103, -302, -102, -408};
    std::vector<int> allAt;    // the cuts after which the key held all three
    std::map<int, int> codes;  // code -> cuts that answered it
    int k = 0;
    for (;; ++k) {
      SCOPED_TRACE("pulled after command " + std::to_string(k + 1));
      ASSERT_LT(k, 400) << "the download never ends";
      host.ArmFault(key, "unplug-mid after=" + std::to_string(k));
      const int cut = b73->Write(download, serial);
      if (!host.Faults(key).empty()) {
        host.ClearFaults(key);
        EXPECT_EQ(cut, 0);
        break;
      }
      ++codes[cut];
      EXPECT_EQ(lostKey.count(cut), 1u) << "answered " << cut;
      ASSERT_NO_FATAL_FAILURE(PlugInAgain(key, settings, &slot));
      const int again = b73->Write(download, serial);
      EXPECT_TRUE(again == 0 || again == -353) << "the download again answered " << again;
      if (again == -353) allAt.push_back(k);
      std::vector<StoredObject> objects;
      ASSERT_TRUE(ReadStoredObjects(slot, &objects));
      std::map<unsigned, std::set<Bytes>> pairContainers;  // pair -> its key objects' containers
      std::map<Bytes, std::vector<const StoredObject*>> written;  // certificate -> its objects
      std::vector<std::uint32_t> certificates;
      for (const StoredObject& object : objects) {
        if (object.Class() == CKO_PRIVATE_KEY || object.Class() == CKO_PUBLIC_KEY)
          pairContainers[object.KeyPair()].insert(object.Of(CKA_KAVRO_CONTAINER));
        if (object.Class() != CKO_CERTIFICATE) continue;
        written[object.Of(CKA_VALUE)].push_back(&object);
        certificates.push_back(object.entry);
      }
      EXPECT_EQ(certificates.size(), 3u);
      for (std::size_t i = 0; i < ders.size(); ++i) {
        const std::vector<const StoredObject*>& stored = written[ders[i]];
        ASSERT_EQ(stored.size(), 1u) << "certificate " << i + 1;
        const unsigned pair = static_cast<unsigned>(i + 1);
        EXPECT_EQ(stored[0]->KeyPair(), pair) << "certificate " << i + 1;
        EXPECT_EQ(pairContainers[pair], std::set<Bytes>{stored[0]->Of(CKA_KAVRO_CONTAINER)})
            << "certificate " << i + 1 << " beside another pair's objects";
      }
      if (HasFailure()) return;  // one broken cut tells enough
      // The certificates go again; the pairs stay for the next cut.
      for (std::uint32_t entry : certificates) ASSERT_EQ(KavroT_DeleteObject(slot, 0, entry, 0), 0u);
    }
    EXPECT_TRUE(allAt.empty() || allAt == std::vector<int>{k - 1})
        << allAt.size() << " cuts left all three written, the first after command "
        << allAt[0] + 1 << " of " << k;
    std::string seen;
    for (const auto& [code, n] : codes) seen += " " + std::to_string(code) + " x" + std::to_string(n);
    std::printf("%d cuts, codes:%s\n", k, seen.c_str());
    Unplug(key, slot);
  }

  // CreatePKCS10 on a key that already holds an enrolled pair, with the key refusing the k-th
  // write (UPDATE BINARY) it is sent and the one after it, for every k until the enrolment makes
  // no k-th write: the first refusal fails the call (its generation's mark, one of its objects'
  // chains or directory writes, or the finishing write), the second hits its roll-back's first
  // write, which is made again. The call answers the failed step's code (-403, -352); the key
  // holds the enrolled pair alone, its store whole (no object of the call, no mark), and every
  // private key a logged-in search or pkcs11-tool -O --login as an ordinary user lists has its
  // pair, before and after the key is plugged in again.
  void RefuseEveryWrite(const char* model, const char* request) {
    const std::string key = std::string("r") + model, serial = std::string("93A") + model;
    rnbtest::Settings settings = KeySettings(serial, serial + "000000000", model);
    settings.push_back({"confirm", "none"});
    settings.push_back({"display.ok_deletion", "9000"});
    std::uint32_t slot = Plug(key, settings);
    pinpad.Append(Typing({rnbtest::provisioning::kDefaultUserPin}));
    ASSERT_EQ(b73->Create("CN=e,OU=f,O=g|RSA1024|SHA256|1", serial, 16384).code, 0);
    const std::set<unsigned> enrolled = ReadEnrolledStore(slot, Dir(key)).pairs;
    ASSERT_EQ(enrolled.size(), 1u);
    std::map<int, int> codes;  // code -> refusals that answered it
    int k = 0;
    for (;; ++k) {
      SCOPED_TRACE("the key refusing write " + std::to_string(k + 1) + " and the next");
      ASSERT_LT(k, 200) << "the enrolment never ends";
      pinpad.Append(Typing({rnbtest::provisioning::kDefaultUserPin}));
      // The key's refusal reaches the token library as the same write sent twice: two uses
      // of the fault a write.
      host.ArmFault(key, "status match=00D6 sw=6581 count=4 after=" + std::to_string(k));
      const rnbtest::Output refused = b73->Create(request, serial, 16384);
      const bool untouched = host.Faults(key).size() == 1 &&
                             host.Faults(key)[0].find("count=4") != std::string::npos;
      host.ClearFaults(key);
      if (refused.code == 0) {
        EXPECT_TRUE(untouched) << "a refused write went unnoticed";
        break;
      }
      ++codes[refused.code];
      EXPECT_TRUE(refused.code == -403 || refused.code == -352) << "answered " << refused.code;
      for (int plugged = 0; plugged < 2; ++plugged) {
        SCOPED_TRACE(plugged == 0 ? "the key left in" : "plugged in again");
        const EnrolledStore now = ReadEnrolledStore(slot, Dir(key));
        EXPECT_EQ(now.faults, std::vector<std::string>{});
        EXPECT_EQ(now.pairs, enrolled);
        EXPECT_EQ(UnpairedListed(slot, Dir(key), true), "");
        if (plugged == 0) {
          Unplug(key, slot);
          slot = Plug(key, settings);
        }
      }
      if (HasFailure()) return;  // one broken refusal tells enough
    }
    std::string seen;
    for (const auto& [code, n] : codes)
      seen += " " + std::to_string(code) + " x" + std::to_string(n);
    std::printf("%d refusals, codes:%s\n", k, seen.c_str());
    Unplug(key, slot);
  }

  // CreatePKCS10 of three pairs in a process of its own (the page's bridge, ended with the page
  // or the browser) on an "8436" key, killed while the key runs its command k + 1, made slow: for
  // k at several points of the call. Neither a listing without login nor a logged-in one shows
  // anything of its pairs afterwards (the key held nothing else), while the key stays in; plugged
  // in again, the key's next logged-in listing takes them back: no pair, mark or object left.
  void KillTheEnrolmentMidway() {
    const std::string request =
        "CN=a,OU=b,O=c|RSA1024|SHA256|1||CN=a,OU=b,O=c|SM2|SM3|1||CN=a,OU=b,O=c|RSA1024|SHA1|1";
    const std::string serial = "93A8436";
    rnbtest::Settings settings = KeySettings(serial, serial + "000000000", "8436");
    settings.push_back({"confirm", "none"});
    // The commands of a whole enrolment in such a process.
    std::size_t whole = 0;
    {
      const std::uint32_t slot = Plug("counted", settings);
      host.ClearLog("counted");
      ASSERT_EQ(rnbtest::InChild("EnrolsInAProcess", {request, serial}), 0u);
      for (const simkey::LogEntry& e : host.Log("counted")) whole += e.framing ? 0 : 1;
      Unplug("counted", slot);
    }
    ASSERT_GT(whole, 20u);
    for (const std::size_t tenths : {3, 5, 7, 9}) {
      const std::size_t k = whole * tenths / 10;
      SCOPED_TRACE("killed after command " + std::to_string(k) + " of " + std::to_string(whole));
      const std::string key = "killed" + std::to_string(tenths);
      std::uint32_t slot = Plug(key, settings);
      host.ArmFault(key, "delay ms=3000 after=" + std::to_string(k));
      {
        rnbtest::BodyProcess enrolment("EnrolsInAProcess", {request, serial});
        enrolment.Ask();
        ASSERT_TRUE(rnbtest::WaitFor([&] { return host.Faults(key).empty(); }, 60000))
            << "the enrolment never reached the slow command";
        enrolment.Kill();
      }
      EXPECT_EQ(P11Session(slot, false).Listed(), 0) << "listed without login";
      EXPECT_EQ(P11Session(slot, true).Listed(), 0) << "listed logged in";
      Unplug(key, slot);
      slot = Plug(key, settings);
      EXPECT_EQ(P11Session(slot, true).Listed(), 0) << "listed logged in, plugged in again";
      const EnrolledStore left = ReadEnrolledStore(slot, Dir(key));
      EXPECT_EQ(left.faults, std::vector<std::string>{});
      EXPECT_EQ(left.pairs, std::set<unsigned>{}) << "pairs left on the key";
      EXPECT_EQ(Objects(slot), std::set<std::uint32_t>{}) << "objects left on the key";
      Unplug(key, slot);
      if (HasFailure()) return;
    }
  }
};

// The key refusing each write of the enrolment, then its roll-back's first: one pair on an
// "8417" key, two at once on an "8436" key.
TEST_F(EnrolmentCuts, AWriteRefusedAtEachWrite) {
  for (const auto& [model, request] :
       {std::make_pair("8417", "CN=a,OU=b,O=c|RSA1024|SHA256|1"),
        std::make_pair("8436", "CN=a,OU=b,O=c|SM2|SM3|1||CN=a,OU=b,O=c|RSA1024|SHA256|1")}) {
    SCOPED_TRACE(model);
    RefuseEveryWrite(model, request);
    if (HasFailure()) return;
  }
}

// The certificates of three pairs in one download on an "8436" key, cut at every command; the
// same download again finishes it.
TEST_F(EnrolmentCuts, ThreeCertificatesInOneDownload) { CutTheDownloadAtEveryCommand(); }

// An enrolment whose process is killed in the middle: its pairs are never listed.
TEST_F(EnrolmentCuts, AnEnrolmentInAKilledProcess) { KillTheEnrolmentMidway(); }

// One RSA pair on an "8417" key, signed on the host's digest.
TEST_F(EnrolmentCuts, OnePairOn8417) {
  CutAtEveryCommand("8417", "CN=a,OU=b,O=c|RSA1024|SHA256|1", 1);
}

// Three pairs at once on an "8436" key, RSA and SM2.
TEST_F(EnrolmentCuts, ThreePairsOn8436) {
  CutAtEveryCommand(
      "8436",
      "CN=a,OU=b,O=c|RSA1024|SHA256|1||CN=a,OU=b,O=c|SM2|SM3|1||CN=a,OU=b,O=c|RSA1024|SHA1|1", 3);
}

// Two pairs at once on an "8436" key with a button; after the cut, a PKCS#11 application lists
// the key, then generates a pair before any logged-in listing.
TEST_F(EnrolmentCuts, TwoPairsOnAButtonKeyThenAGeneration) {
  CutAtEveryCommand("8436", "CN=a,OU=b,O=c|SM2|SM3|1||CN=a,OU=b,O=c|RSA1024|SHA256|1", 2,
                    KeyKind::kButton, After::kGeneration);
}

// An SM2 pair on an "8436" key with a keypad; another enrolment comes first after the cut.
TEST_F(EnrolmentCuts, AnSm2PairOnAKeypadKeyThenAnotherEnrolment) {
  CutAtEveryCommand("8436", "CN=a,OU=b,O=c|SM2|SM3|1", 1, KeyKind::kKeypad, After::kEnrolment);
}

// The certificates of three new pairs in one call (one line; PEM lines; a PKCS#7 with the CA
// first), each written next to its pair, after the same with bytes appended were refused; the
// same again, a stranger's and a re-issued one are refused without writing anything.
TEST_F(Enrolment, CertificatesWritten) {
  const std::uint32_t slot = Plug("k", KeySettings("93A0002", "93A0002000000002", "8436"));
  const rnbtest::Output o = b73->Create(
      "CN=Dan,OU=Retail,O=Test Bank|RSA1024|SHA256|1||"
      "CN=Dan,OU=Retail,T=S,O=Test Bank,C=CN|RSA2048|SHA256|2||"
      "CN=Dan,OU=Retail,T=Ex,O=Test Bank,C=CN|SM2|SM3|3",
      "93A0002", 16384);
  ASSERT_EQ(o.code, 0);
  const std::vector<Bytes> reqs = Requests(o.text.substr(0, static_cast<std::size_t>(o.length)));
  ASSERT_EQ(reqs.size(), 3u);
  TestPki::X509Ptr c1 = Issue(reqs[0], "Dan One");
  TestPki::X509Ptr c2 = Issue(reqs[1], "Dan Two");
  TestPki::X509Ptr c3 = Issue(reqs[2], "Dan Three");
  ASSERT_TRUE(c1 && c2 && c3);
  const std::string p7 =
      Base64(TestPki::P7Bundle({rnbtest::DefaultCa().cert.get(), c3.get()}));
  const std::set<std::uint32_t> before = Objects(slot);
  // Decoded data past the certificate's (or the PKCS#7's) DER: refused, nothing written, and the
  // clean certificate is still taken afterwards.
  const Bytes tail(40, 0x5A);
  for (Bytes der : {TestPki::ToDer(c1.get()),
                    TestPki::P7Bundle({rnbtest::DefaultCa().cert.get(), c3.get()})}) {
    der.insert(der.end(), tail.begin(), tail.end());
    EXPECT_EQ(b73->Write(Base64(der), "93A0002"), -407);
  }
  EXPECT_EQ(Objects(slot), before);
  EXPECT_EQ(b72->Write(Base64(TestPki::ToDer(c1.get())) + "||" + Pem(TestPki::ToDer(c2.get())) +
                           "||" + p7,
                       "93A0002"),
            0);
  EXPECT_EQ(Objects(slot).size(), before.size() + 3);
  EXPECT_EQ(NameSet(b73->AllCertDN("93A0002")),
            NameSet("C=CN,CN=Dan One||C=CN,CN=Dan Two||C=CN,CN=Dan Three"));

  const std::set<std::uint32_t> written = Objects(slot);
  EXPECT_EQ(b72->Write(Base64(TestPki::ToDer(c2.get())), "93A0002"), -353);
  // Wrapped in lines (line feeds or CR LF) without markers it decodes the same.
  for (const char* eol : {"\n", "\r\n"}) {
    const std::string b64 = Base64(TestPki::ToDer(c1.get()));
    std::string wrapped;
    for (std::size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + eol;
    EXPECT_EQ(b72->Write(wrapped, "93A0002"), -353) << eol[0];
  }
  TestPki::CertSpec strange;
  strange.cn = "Stranger";
  strange.issuerKey = rnbtest::DefaultCa().key;
  strange.issuerCert = rnbtest::DefaultCa().cert.get();
  EXPECT_EQ(b72->Write(Base64(TestPki::ToDer(
                           TestPki::MakeCert(TestPki::RsaKey(2048), strange).get())),
                       "93A0002"),
            -407);
  TestPki::X509Ptr again = Issue(reqs[0], "Dan One", {0x43});
  EXPECT_EQ(b72->Write(Base64(TestPki::ToDer(again.get())), "93A0002"), -407);
  const std::string c1Text = Base64(TestPki::ToDer(c1.get()));
  const struct {
    std::string text;
    int code;
  } bad[] = {{"-----BEGIN CERTIFICATE-----\n" + c1Text, -407},
             {c1Text.substr(0, 64), -407},
             {std::string(6000, 'A'), -407},
             {"", -407}};
  for (const auto& row : bad) EXPECT_EQ(b72->Write(row.text, "93A0002"), row.code);
  EXPECT_EQ(b72->Write(c1Text, "93A000"), -1103);
  EXPECT_EQ(Objects(slot), written);
}

// Containers deleted by the subjects of their certificates: every name must be found, each
// container goes once, and a name is a whole subject ("CN=Bob" spares "CN=Bob Smith").
TEST_F(Enrolment, ContainersDeletedByName) {
  const std::uint32_t slot = Plug("k", KeySettings("23A0001", "23A0001000000001"));
  for (const char* cn : {"Alice", "Bob", "Bob Smith"}) {
    rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, cn));
  }
  rnbtest::PairSpec one = rnbtest::Pair(rnbtest::kAlgRsa, 3, 1, "Carol One");
  one.container = rnbtest::NewContainerName();
  rnbtest::PairSpec two = rnbtest::Pair(rnbtest::kAlgSm2, 3, 2, "Carol Two");
  two.container = one.container;
  rnbtest::Provision(slot, Dir("k"), one);
  rnbtest::Provision(slot, Dir("k"), two);
  ASSERT_FALSE(HasFailure());
  const std::string all =
      "C=CN,CN=Alice||C=CN,CN=Bob||C=CN,CN=Bob Smith||C=CN,CN=Carol One||C=CN,CN=Carol Two";
  ASSERT_EQ(NameSet(b73->AllCertDN("23A0001")), NameSet(all));
  const std::set<std::uint32_t> objects = Objects(slot);
  const std::set<std::string> pairs = KeyPairs("k");

  std::string many;
  for (int i = 0; i < 101; ++i) many += (i == 0 ? "" : "||") + std::string("C=CN,CN=Alice");
  const struct {
    const char* names;
    const char* devSN;
    int code;
  } refused[] = {{"C=CN,CN=Bob Smith||C=CN,CN=Nobody", "23A0001", -106},
                 {"C=CN,CN=Bob Smith||", "23A0001", -106},
                 {"CN=Alice", "23A0001", -106},
                 {"C=CN,CN=Ali", "23A0001", -106},
                 {"C=CN,CN=Alice||C=CN,CN=Alice", "23A0001", -106},
                 {"", "23A0001", -106},
                 {nullptr, "23A0001", -106},
                 {many.c_str(), "23A0001", -106},
                 {"C=CN,CN=Alice", "23A0002", -101}};
  for (const auto& row : refused) {
    SCOPED_TRACE(row.names == nullptr ? "(null)" : std::string(row.names).substr(0, 40));
    EXPECT_EQ(b72->Delete(row.names, row.devSN), row.code);
  }
  EXPECT_EQ(Objects(slot), objects);
  EXPECT_EQ(KeyPairs("k"), pairs);

  EXPECT_EQ(b72->Delete("C=CN, CN=Alice||C=CN,CN=Bob", nullptr), 0);
  EXPECT_EQ(NameSet(b73->AllCertDN("23A0001")),
            NameSet("C=CN,CN=Bob Smith||C=CN,CN=Carol One||C=CN,CN=Carol Two"));
  EXPECT_EQ(b72->Delete("C=CN,CN=Carol Two||C=CN,CN=Carol One", "23A"), 0);
  EXPECT_EQ(b73->AllCertDN("23A0001"), "C=CN,CN=Bob Smith");
  EXPECT_EQ(Objects(slot).size(), objects.size() - 4 * 4);
  EXPECT_EQ(KeyPairs("k").size(), pairs.size() - 4);

  Plug("k2", KeySettings("23B0002", "23B0002000000002"));
  EXPECT_EQ(b72->Delete("C=CN,CN=Bob Smith", nullptr), -101);
}

// CreatePKCS10 of the installed "73" build in a process of its own: request call.Text(0) on the
// key of serial call.Text(1) (the PIN typed by the test's PIN pad daemon); its result code.
RNB_BODY(EnrolsInAProcess) {
  Build b73(KavroPaths::kBankPlugin73, RTLD_NOW | RTLD_GLOBAL);
  if (!b73.Loaded()) return 0xDEAD0011u;
  return static_cast<std::uint32_t>(b73.Create(call.Text(0), call.Text(1), 16384).code);
}

// Another process lists the objects of the key in slot call.step through the installed PKCS#11
// library, without login: the listing's result.
RNB_BODY(ListsTheObjects) {
  static const CK_FUNCTION_LIST_PTR p11 = [] {
    void* library = ::dlopen(rnbtest::InstalledP11Module().c_str(), RTLD_NOW);
    const auto get =
        library == nullptr ? nullptr
                           : reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK || list->C_Initialize(nullptr) != CKR_OK)
      return CK_FUNCTION_LIST_PTR(nullptr);
    return list;
  }();
  if (p11 == nullptr) return 0xDEAD0010u;
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = p11->C_OpenSession(static_cast<CK_SLOT_ID>(call.step), CKF_SERIAL_SESSION, nullptr,
                                nullptr, &session);
  if (rv != CKR_OK) return static_cast<std::uint32_t>(rv);
  CK_OBJECT_HANDLE found[64];
  CK_ULONG n = 0;
  rv = p11->C_FindObjectsInit(session, nullptr, 0);
  if (rv == CKR_OK) rv = p11->C_FindObjects(session, found, 64, &n);
  (void)p11->C_FindObjectsFinal(session);
  (void)p11->C_CloseSession(session);
  return static_cast<std::uint32_t>(rv);
}

// A brand-new key, its store blank, listed without login beside the first enrolment (one pair) by
// another process of the same user and by another user (an ordinary one, taken through setpriv),
// at the moment the enrolment's PIN is verified: the key is the enrolling user's to change from
// then on, and the enrolment has not yet touched the store. In some rounds the enrolment waits
// for the listing, in the others it goes on beside it. Every listing answers a sound result
// (CKR_OK: what the key holds, nothing yet or the new pair's objects), never
// CKR_USER_NOT_LOGGED_IN; the enrolment succeeds and the store it leaves is whole.
TEST_F(Enrolment, AFirstListingBesideTheFirstEnrolment) {
  rnbtest::RowsOfOtherUsers rows;
  const struct {
    const char* what;
    uid_t user;
  } listers[] = {{"another process of the same user", rnbtest::kSameUser},
                 {"another user", 65534}};
  int keys = 0;
  for (const auto& lister : listers) {
    SCOPED_TRACE(lister.what);
    if (!rows.Runs(lister.what, lister.user != rnbtest::kSameUser)) continue;
    rnbtest::BodyOptions options;
    options.user = lister.user;
    rnbtest::BodyProcess listing("ListsTheObjects", {}, options);
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const bool waits = round % 2 == 0;
      const std::string key = "blank" + std::to_string(keys++);
      const std::uint32_t slot = Plug(key, KeySettings("23A0001", "23A0001000000001"));
      std::uint32_t listed = 0xFFFFFFFFu;
      bool asked = false;
      pinpad.SetPinHook([&](std::uint32_t at, std::uint32_t type, const std::string& typed) {
        const std::uint32_t verified = rnbtest::LoginWith(at, type, typed);
        if (verified == 0 && !asked) {
          asked = true;
          if (waits) {
            listed = listing.Step(static_cast<int>(at));
          } else {
            listing.Ask(static_cast<int>(at));
          }
        }
        return verified;
      });
      pinpad.Append(Typing({rnbtest::provisioning::kDefaultUserPin}));
      const rnbtest::Output enrolled =
          b73->Create("CN=a,OU=b,O=c|RSA1024|SHA256|1", "23A0001", 16384);
      if (asked && !waits) listed = listing.Answer();
      pinpad.SetPinHook(rnbtest::LoginWith);
      ASSERT_TRUE(asked) << "no PIN verified";
      ASSERT_NE(listed, rnbtest::kNoSuchUser) << "the user cannot be taken here";
      EXPECT_EQ(listed, CKR_OK);
      EXPECT_EQ(enrolled.code, 0);
      EXPECT_EQ(listing.Step(static_cast<int>(slot)), CKR_OK) << "listed after the enrolment";
      const EnrolledStore store = ReadEnrolledStore(slot, Dir(key));
      EXPECT_EQ(store.faults, std::vector<std::string>{});
      EXPECT_EQ(store.pairs.size(), 1u);
      Unplug(key, slot);
      if (HasFailure()) return;
    }
  }
  rows.ReportLeftOut(std::size(listers));
}

// The customer's enrolment (two pairs at once) on a key slowed to 150 ms a command, beside
// another program of the same customer: pkcs11-tool listing the key logged in (-O --login) again
// and again, or generating a pair (--keypairgen --login). Both complete: a write of one refused
// for the other's is begun again from its reads. Every private key a logged-in search or
// pkcs11-tool -O --login as an ordinary user lists has its pair, and the store holds each pair's
// key objects once and nothing of a pair it does not hold, before and after the key is plugged
// in again.
TEST_F(Enrolment, BesideTheCustomersOwnProgramsOnASlowKey) {
  const std::string tool = "pkcs11-tool --module " + rnbtest::InstalledP11Module() +
                           " --login --pin " + rnbtest::provisioning::kDefaultUserPin + " ";
  const struct {
    const char* what;
    std::string command;
    bool loops;
  } rows[] = {
      {"a logged-in listing again and again", tool + "-O", true},
      {"a key-pair generation", tool + "--keypairgen --key-type rsa:1024 --label theirs", false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string key = "slow" + std::to_string(n++), serial = "93A0436";
    rnbtest::Settings settings = KeySettings(serial, serial + "000000000", "8436");
    settings.push_back({"confirm", "none"});
    settings.push_back({"display.ok_deletion", "9000"});
    std::uint32_t slot = Plug(key, settings);
    host.ArmFault(key, "delay ms=150 count=* extensions=0");
    std::atomic<bool> enrolled{false};
    std::atomic<int> runs{0}, failed{0};
    std::string failure;
    std::thread other([&] {
      do {
        const auto [out, rc] = rnbtest::Peer(row.command);
        ++runs;
        if (rc != 0 && failed++ == 0) failure = out;
      } while (row.loops && !enrolled);
    });
    pinpad.Append(Typing({rnbtest::provisioning::kDefaultUserPin}));
    const rnbtest::Output o =
        b73->Create("CN=a,OU=b,O=c|RSA1024|SHA256|1||CN=a,OU=b,O=c|SM2|SM3|1", serial, 16384);
    enrolled = true;
    other.join();
    host.ClearFaults(key);
    std::printf("%s: the enrolment answered %d; the other program ran %d times, %d failed\n",
                row.what, o.code, runs.load(), failed.load());
    EXPECT_EQ(o.code, 0);
    if (o.code == 0) {
      EXPECT_EQ(Requests(o.text.substr(0, static_cast<std::size_t>(o.length))).size(), 2u);
    }
    EXPECT_EQ(failed.load(), 0) << failure;
    for (int plugged = 0; plugged < 2; ++plugged) {
      SCOPED_TRACE(plugged == 0 ? "the key left in" : "plugged in again");
      const EnrolledStore now = ReadEnrolledStore(slot, Dir(key), true);
      EXPECT_EQ(now.faults, std::vector<std::string>{});
      EXPECT_EQ(now.pairs.size(), (o.code == 0 ? 2u : 0u) + (row.loops ? 0u : 1u));
      EXPECT_EQ(UnpairedListed(slot, Dir(key), true), "");
      if (plugged == 0) {
        Unplug(key, slot);
        slot = Plug(key, settings);
      }
    }
    Unplug(key, slot);
    if (HasFailure()) return;
  }
}

// The enrolment tool in a process of its own: one pair of type "2" on the key, certified by
// the openssl test CA and written back; getAllCertDN lists it.
TEST_F(Enrolment, EnrolmentTool) {
  Plug("k", KeySettings("93A0002", "93A0002000000002", "8436"));
  OpensslCli::TempDir dir;
  const std::string command = std::string(RNB_BANK_ENROL_TOOL) + " 93A0002 " + dir.Path();
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char line[512];
  while (std::fgets(line, sizeof(line), p) != nullptr) output += line;
  EXPECT_EQ(::pclose(p), 0) << output;
  EXPECT_NE(output.find("written"), std::string::npos) << output;
  EXPECT_EQ(b73->AllCertDN("93A0002"), "CN=Test Customer,OU=Retail,T=S,O=Test Bank,C=CN");

  // pkcs11-tool signs with the new private key; openssl checks it with the certificate's key.
  const std::string data = dir.Write("data", Bytes{'p', 'a', 'y', ' ', '4', '2'});
  const std::string sig = dir.Path() + "/sig";
  const auto [signedOut, signedRc] = rnbtest::Peer(
      "pkcs11-tool --module " + rnbtest::InstalledP11Module() + " --login --pin " +
      rnbtest::provisioning::kDefaultUserPin + " -s -m SHA256-RSA-PKCS -i " + data + " -o " + sig);
  ASSERT_EQ(signedRc, 0) << signedOut;
  const OpensslCli::Result pub = OpensslCli::Run("x509 -in " + dir.Path() +
                                                 "/cert1.pem -pubkey -noout -out " + dir.Path() +
                                                 "/pub.pem");
  ASSERT_EQ(pub.status, 0) << pub.output;
  const OpensslCli::Result checked = OpensslCli::Run(
      "dgst -sha256 -verify " + dir.Path() + "/pub.pem -signature " + sig + " " + data);
  EXPECT_EQ(checked.status, 0) << checked.output;
}

// X_DelCerts collecting certificates of the same subject and issuer: the certificate itself and
// one of another subject are passed over, nothing is deleted and no PIN is asked.
TEST_F(Enrolment, NothingSharesSubjectAndIssuer) {
  const std::uint32_t slot = Plug("k", KeySettings("23A0001", "23A0001000000001"));
  const rnbtest::ProvisionedPair a =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Alice"));
  const rnbtest::ProvisionedPair b =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Bob"));
  ASSERT_FALSE(HasFailure());
  const std::set<std::uint32_t> objects = Objects(slot);
  std::vector<_st_delcerts> entries(2);
  for (std::size_t i = 0; i < 2; ++i) {
    const rnbtest::ProvisionedPair& p = i == 0 ? a : b;
    std::memcpy(entries[i].cert, p.certDer.data(), p.certDer.size());
    entries[i].certLen = static_cast<unsigned int>(p.certDer.size());
    std::snprintf(entries[i].containerName, sizeof(entries[i].containerName), "%s",
                  p.container.c_str());
    entries[i].keyPairId = p.keyPairId;
    entries[i].keySpec = 2;
  }
  CDelCertsList list(10);
  for (_st_delcerts& e : entries) list.AddTail(&e);
  CGMUsbKeyCommonEx frame;
  for (unsigned int mode : {1u, 0u}) {
    EXPECT_EQ(frame.X_DelCerts(slot, mode, list, a.certDer.data(),
                               static_cast<unsigned int>(a.certDer.size()), nullptr, 0),
              0);
  }
  EXPECT_EQ(Objects(slot), objects);
  EXPECT_EQ(PinRequests(), 0u);
}

// The key-pair file of a pair on the simulated key.
std::string PairFile(const rnbtest::ProvisionedPair& p) {
  char name[16];
  std::snprintf(name, sizeof(name), "%02u.pem", static_cast<unsigned>(p.keyPairId));
  return name;
}

// The deletion entry of a provisioned pair, as the certificate walk makes it.
_st_delcerts DelEntry(const rnbtest::ProvisionedPair& p) {
  _st_delcerts e{};
  std::memcpy(e.cert, p.certDer.data(), p.certDer.size());
  e.certLen = static_cast<unsigned int>(p.certDer.size());
  std::snprintf(e.containerName, sizeof(e.containerName), "%s", p.container.c_str());
  e.keyPairId = p.keyPairId;
  e.keySpec = p.keySpec;
  return e;
}

// The key pairs of older certificates of the same subject and issuer as a new one, deleted
// after the PIN typed into this process's PIN pad (the stub library first on the loader path):
// one container at a time (X_DelCerts mode 0, X_DelKey_NoCert) and after one PIN entry for all
// (mode 1, X_DelAllKey_NoCert; "8417" and "8436" keys). A one-pair container goes whole; in a
// two-pair container only the older certificate's pair and certificate go. A cancelled PIN entry
// deletes nothing.
TEST_F(Enrolment, KeysOfOlderCertificatesDeleted) {
  pinpadsim::StubLibrary stub;
  ASSERT_TRUE(stub.ok()) << "the stub PIN pad library is not first on the loader path";
  TestPki::CertSpec caSpec;
  caSpec.cn = "Other CA";
  caSpec.ca = true;
  const TestPki::X509Ptr otherCa = TestPki::MakeCert(TestPki::RsaKey(1024), caSpec);
  CGMUsbKeyCommonEx frame;
  const struct {
    unsigned int mode;
    const char* model;
  } ways[] = {{0, "8417"}, {1, "8417"}, {1, "8436"}};
  for (const auto& way : ways) {
    const unsigned int mode = way.mode;
    SCOPED_TRACE(std::to_string(mode) + " " + way.model);
    const std::string k = "k" + std::to_string(mode) + way.model;
    const std::uint32_t slot = Plug(k, KeySettings("23A0001", "23A0001000000001", way.model));
    // An older one-pair container; an older pair (spec 1) sharing its container with another
    // subject's pair (spec 2); the new certificate; the same subject from another issuer.
    const rnbtest::ProvisionedPair single =
        rnbtest::Provision(slot, Dir(k), rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Dave"));
    rnbtest::PairSpec one = rnbtest::Pair(rnbtest::kAlgRsa, 3, 1, "Dave");
    one.container = rnbtest::NewContainerName();
    rnbtest::PairSpec two = rnbtest::Pair(rnbtest::kAlgSm2, 3, 2, "Erin");
    two.container = one.container;
    const rnbtest::ProvisionedPair shared = rnbtest::Provision(slot, Dir(k), one);
    const rnbtest::ProvisionedPair partner = rnbtest::Provision(slot, Dir(k), two);
    const rnbtest::ProvisionedPair fresh =
        rnbtest::Provision(slot, Dir(k), rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Dave"));
    rnbtest::PairSpec stranger = rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Dave");
    stranger.issuerKey = TestPki::RsaKey(1024);
    stranger.issuerCert = otherCa.get();
    const rnbtest::ProvisionedPair other = rnbtest::Provision(slot, Dir(k), stranger);
    ASSERT_FALSE(HasFailure());
    // The key's objects are read again, as after a certificate written.
    (void)P11_TOKEN_CleanCache(slot, 11);
    std::vector<_st_delcerts> entries;
    for (const rnbtest::ProvisionedPair* p : {&single, &shared, &partner, &fresh, &other})
      entries.push_back(DelEntry(*p));
    CDelCertsList list(10);
    for (_st_delcerts& e : entries) list.AddTail(&e);
    const std::set<std::uint32_t> objects = Objects(slot);
    const std::set<std::string> pairs = KeyPairs(k);

    // The user cancels: nothing goes.
    stub.Reset();
    stub.TypePins("");
    EXPECT_EQ(frame.X_DelCerts(slot, mode, list, fresh.certDer.data(),
                               static_cast<unsigned int>(fresh.certDer.size()), nullptr, 0),
              -100);
    EXPECT_EQ(stub.Read().indicatorCalls, 1u);
    EXPECT_EQ(Objects(slot), objects);
    EXPECT_EQ(KeyPairs(k), pairs);

    // A wrong PIN, then the right one.
    stub.Reset();
    const std::string pins = std::string("00000000;") + rnbtest::provisioning::kDefaultUserPin;
    stub.TypePins(pins.c_str());
    EXPECT_EQ(frame.X_DelCerts(slot, mode, list, fresh.certDer.data(),
                               static_cast<unsigned int>(fresh.certDer.size()), nullptr, 0),
              0);
    const PinpadStubRecord r = stub.Read();
    // One PIN entry per container one at a time, one for all at once.
    EXPECT_EQ(r.indicatorCalls, mode == 0 ? 2u : 1u);
    EXPECT_EQ(r.block[24] | r.block[25] << 8 | r.block[26] << 16, 0x100001);
    std::set<std::string> left = pairs;
    left.erase(PairFile(single));
    left.erase(PairFile(shared));
    EXPECT_EQ(KeyPairs(k), left);
    // The one-pair container's four records, the shared container's pair and certificate.
    EXPECT_EQ(Objects(slot).size(), objects.size() - 4 - 3);
    EXPECT_EQ(NameSet(b73->AllCertDN("23A0001")),
              NameSet("C=CN,CN=Dave||C=CN,CN=Erin||C=CN,CN=Dave"));
    // The partner still answers as its container's spec-2 pair, spec 1 is gone.
    CP11Inter p11(0);
    ASSERT_EQ(p11.Init(KavroPaths::kP11Library), 0u);
    ASSERT_EQ(p11.OpenSession(slot), 0u);
    std::string name = partner.container;
    tag_H_DATA data = {reinterpret_cast<unsigned char*>(&name[0]),
                       static_cast<unsigned int>(name.size())};
    EXPECT_EQ(p11.GetPubKeyInfo(&data, 2, nullptr, nullptr), 0u);
    EXPECT_NE(p11.GetPubKeyInfo(&data, 1, nullptr, nullptr), 0u);
    (void)p11.CloseSession();
    Unplug(k, slot);
  }
}

// X_DelKey_NoCert and X_DelAllKey_NoCert called directly: an absent container, a slot without
// a key and an empty list change nothing and ask for no PIN.
TEST_F(Enrolment, KeylessDeletions) {
  pinpadsim::StubLibrary stub;
  ASSERT_TRUE(stub.ok());
  const std::uint32_t slot = Plug("k", KeySettings("23A0001", "23A0001000000001"));
  rnbtest::PairSpec bare = rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Ivy");
  const rnbtest::ProvisionedPair ivy = rnbtest::Provision(slot, Dir("k"), bare);
  ASSERT_FALSE(HasFailure());
  const std::set<std::uint32_t> objects = Objects(slot);
  const std::set<std::string> pairs = KeyPairs("k");
  CGMUsbKeyCommonEx frame;
  stub.Reset();
  stub.TypePins(rnbtest::provisioning::kDefaultUserPin);
  const std::string absent = rnbtest::NewContainerName();
  // Nothing to delete: the wrapper's converted code.
  EXPECT_EQ(frame.X_DelKey_NoCert(0, slot, absent.c_str(),
                                  static_cast<unsigned int>(absent.size()), 2),
            18);
  EXPECT_NE(frame.X_DelKey_NoCert(0, slot + 1000, ivy.container.c_str(),
                                  static_cast<unsigned int>(ivy.container.size()), 2),
            0);
  std::vector<unsigned char> names(64), ids(8), specs(8);
  _CSP_MULTI_CERTS_KEYID empty{slot, names.data(), 0, ids.data(), specs.data(), 64, 8};
  EXPECT_EQ(frame.X_DelAllKey_NoCert(&empty, sizeof(empty)), 0);
  EXPECT_EQ(stub.Read().indicatorCalls, 0u);
  EXPECT_EQ(Objects(slot), objects);
  EXPECT_EQ(KeyPairs("k"), pairs);
}

// Refusals before any PIN entry or key generation, on a one-pair key and on an all-at-once
// key: nothing on the key changes.
TEST_F(Enrolment, RefusedRequests) {
  const std::string ok = "CN=a,OU=b,O=c|RSA2048|SHA256|1";
  const struct {
    std::string request;
    const char* mediaID;
    int code;
    std::string model = "8417";
  } rows[] = {
      {ok + "||" + ok + "||" + ok + "||" + ok, "23A0001", -106},
      {ok + "||" + ok + "||CN=a,OU=b,O=c|RSA4096|SHA256|1", "23A0001", -106},
      {"CN=a,OU=b,O=c", "23A0001", -106},
      {"CN=a,O=c|RSA2048|SHA256|1", "23A0001", -106},
      {"OU=b,O=c,CN=a|RSA2048|SHA256|1", "23A0001", -106},
      {"cn=a,OU=b,O=c|RSA2048|SHA256|1", "23A0001", -106},
      {"CN=a,OU=b,O=c|RSA2048|SM3|1", "23A0001", -106},
      {"CN=a,OU=b,O=c|SM2|SHA256|1", "23A0001", -106},
      {"CN=a,OU=b,O=c|SM2|SM3|1", "23A0001", -106},
      {"CN=a,OU=b,T=S,O=c|RSA2048|SHA256|1", "23A0001", -106},
      {"CN=a,OU=b,T=Ex,O=c,C=CN|RSA2048|SHA256|2", "23A0001", -106},
      {"CN=a,OU=b,O=c,C=CN|RSA2048|SHA256|2", "23A0001", -106},
      {"CN=a,OU=b,O=c|RSA2048|SHA256|4", "23A0001", -106},
      {"CN=a,OU=b,T=S,O=c,C=C*|RSA2048|SHA256|2", "23A0001", -106},  // no PrintableString
      {"CN=a,OU=b,T=S,O=c,C=CHINA|RSA2048|SHA256|2", "23A0001", -106},  // not two characters
      {"CN=a,OU=b,T=Ex,O=c,C=C|SM2|SM3|3", "23A0001", -106, "8436"},
      {"CN=" + std::string(256, 'x') + ",OU=b,O=c|RSA2048|SHA256|1", "23A0001", -106},
      {ok + "||" + ok, "23A0001", -106},
      {ok, "23A000", -1103},
      {ok, "23A00011", -1103},
      // The all-at-once key signs only the templates it completes itself: no MD5, alone or
      // after a pair it could make.
      {"CN=a,OU=b,O=c|RSA1024|MD5|1", "23A0001", -106, "8436"},
      {ok + "||CN=a,OU=b,O=c|rsa2048|md5|1", "23A0001", -106, "8436"},
  };
  std::set<std::uint32_t> objects;
  for (const char* model : {"8436", "8417"}) {
    SCOPED_TRACE(model);
    const std::string name = std::string("k") + model;
    const std::uint32_t slot = Plug(name, KeySettings("23A0001", "23A0001000000001", model));
    objects = Objects(slot);
    const std::set<std::string> pairs = KeyPairs(name);
    for (const auto& row : rows) {
      if (row.model != model) continue;
      SCOPED_TRACE(row.request.substr(0, 80));
      const rnbtest::Output o = b73->Create(row.request, row.mediaID, 100);
      EXPECT_EQ(o.code, row.code);
      EXPECT_EQ(o.length, row.code == -1103 ? 100 : 0);
    }
    EXPECT_EQ(PinRequests(), 0u);
    EXPECT_EQ(Objects(slot), objects);
    EXPECT_EQ(KeyPairs(name), pairs);
    Unplug(name, slot);
  }

  // The serial is the token serial, and the key's shell number must begin with it.
  const std::uint32_t other = Plug("k2", KeySettings("23A0001", "9930000000000001"));
  EXPECT_EQ(b73->Create(ok, "23A0001", 100).code, -102);
  EXPECT_EQ(b73->Create(ok, "99300", 100).code, -1103);
  EXPECT_EQ(PinRequests(), 0u);
  EXPECT_EQ(Objects(other).size(), objects.size());
}

}  // namespace
