// nativernb as the browser starts it: a process in a working directory holding fake bank
// plug-ins, fed frames on its standard input. Runs isolated (the host logs to /tmp/rnb).
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "NativeHostHarness.h"
#include "Reply.h"
#include "fake_bank.h"
#include "test_time.h"

namespace fs = std::filesystem;
using nativehost::Finished;
using nativehost::Frame;
using nativehost::HostProcess;

namespace {

const char kLogDir[] = "/tmp/rnb";
const char kLogFile[] = "/tmp/rnb/nativernb.log";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Log lines without their time stamp ("YYYY-MM-DD HH:MM:SS ") and the blank before " \r\n".
std::vector<std::string> LogMessages() {
  std::vector<std::string> messages;
  for (std::string line : Lines(ReadFile(kLogFile))) {
    if (line.size() >= 20) line.erase(0, 20);
    if (!line.empty() && line.back() == ' ') line.pop_back();
    messages.push_back(line);
  }
  return messages;
}

bool Logged(const std::string& message) {
  for (const std::string& m : LogMessages())
    if (m == message) return true;
  return false;
}

// Replies as a failure shows them: long ones by their length, head and tail.
std::vector<std::string> Brief(const std::vector<std::string>& replies) {
  std::vector<std::string> brief;
  for (const std::string& r : replies)
    brief.push_back(r.size() <= 200 ? r
                                    : std::to_string(r.size()) + " bytes: " + r.substr(0, 60) +
                                          "..." + r.substr(r.size() - 20));
  return brief;
}

bool IsJson(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  return !doc.HasParseError() && doc.IsObject();
}

std::string Request(const std::string& type, const std::string& more = "") {
  return "{\"type\":\"" + type + "\"" + (more.empty() ? "" : "," + more) + "}";
}

// Runs a shell command as another user (setpriv); true when it succeeded.
bool AsOtherUser(const std::string& command) {
  const std::string line =
      "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "' 2>/dev/null";
  return std::system(line.c_str()) == 0;
}

class NativeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("RNB_TEST_ISOLATED") == nullptr)
      GTEST_SKIP() << "writes /tmp/rnb: run through ctest";
    char name[] = "/tmp/nativehost.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir = name;
    fs::remove_all(kLogDir);
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  std::unique_ptr<HostProcess> Start() {
    auto host = std::make_unique<HostProcess>(NATIVERNB_PROGRAM, dir);
    EXPECT_TRUE(host->Started());
    return host;
  }

  // Runs a whole conversation: frames in, input closed; the replies and the exit status.
  Finished Converse(const std::string& input) { return Start()->Converse(input); }

  // Sends one request to a running host: its reply, or "(no reply)".
  static std::string Ask(HostProcess& host, const std::string& request) {
    host.Send(request);
    const auto reply = host.Receive();
    return reply.has_value() ? *reply : "(no reply)";
  }

  std::string dir;
};

// Every action over the fakes, in one conversation: the reply of each, byte for byte.
TEST_F(NativeHostTest, EveryActionAnswersWithItsTemplate) {
  fakebank::PlaceStandard(dir);
  fakebank::Control(dir,
                    "41.GetMediaID.text=4D00001\n"
                    "72.GetMediaID.text=2A0000001\n"
                    "73.GetMediaID.text=3B0000002|3B0000003\n"
                    "72.GetListNum.ret=1\n"
                    "73.GetListNum.ret=2\n"
                    "41.GetListNum.ret=4\n"
                    "72.CheckDevice.text=There is not any UsbKey.\n"
                    "72.getAllCertDN.text=CN=a,O=b||CN=c\n"
                    "73.GetDeviceSN.text=3B0000002\n");
  struct Step {
    std::string request, reply;
  } steps[] = {
      {Request("getMediaID", "\"strType\":\"72\""),
       R"({"action": "getMediaID","responseData":"2A0000001"})"},
      {Request("getMediaIDCounts", "\"strType\":\"73\""),
       R"({"action": "getMediaIDCounts","responseData":"2"})"},
      {Request("checkDriver", "\"strType\":\"72\""), R"({"action": "checkDriver","responseData":""})"},
      {Request("checkDevice", "\"strType\":\"72\""),
       R"({"action": "checkDevice","responseData":"There is not any UsbKey."})"},
      {Request("getAllCertDN", "\"strSN\":\"2A0000001\",\"strType\":\"72\""),
       R"({"action": "getAllCertDN","responseData":"CN=a,O=b||CN=c"})"},
      {Request("getAllMediaID"),
       R"({"action": "getAllMediaID","responseData":"4D00001|2A0000001|3B0000002|3B0000003"})"},
      {Request("getAllMediaIDCounts"), R"({"action": "getAllMediaIDCounts","responseData":"7"})"},
      {Request("getDeviceID", "\"strDN\":\"CN=c\",\"strType\":\"73\""),
       R"({"action": "getDeviceID","responseData":"3B0000002"})"},
      {Request("getLastErrorNum"), R"({"action": "getLastErrorNum","responseData": "0"})"},
      {Request("getManageCtrlVersion"),
       R"({"action": "getManageCtrlVersion","responseData": "1.1.1"})"},
      {Request("checkDriverEdition", "\"strType\":\"73\""),
       R"({"action": "checkDriverEdition","responseData": "9.0.5-43"})"},
      {Request("AddFormData",
               "\"isShow\":true,\"index\":3,\"key\":\"amount\",\"value\":\"100\",\"strType\":\"41\""),
       R"({"action": "AddFormData","responseData":"amount=100;"})"},
      {Request("AddCommonData", "\"value\":\"abc\",\"strType\":\"72\""),
       R"({"action": "AddCommonData","responseData":"abc"})"},
      {Request("GetDataToKey", "\"strType\":\"41\""),
       R"({"action": "GetDataToKey","responseData":"DATA[amount=100;]"})"},
      {Request("GetSignAndPackageP7", "\"strType\":\"41\",\"hashType\":\"SHA256\","
                                      "\"plainText\":\"pay 5\",\"dn\":\"CN=c\",\"isAttach\":true"),
       R"({"action": "GetSignAndPackageP7","responseData":"P7[CERT(CN=c)|SIG(pay 5)|pay 5]"})"},
      {Request("noSuchAction"), R"({"action": "noSuchAction","responseData": "All Failed"})"},
  };
  auto host = Start();
  for (const Step& s : steps) {
    host->Send(s.request);
    auto reply = host->Receive();
    ASSERT_TRUE(reply.has_value()) << s.request;
    EXPECT_EQ(*reply, s.reply);
  }
  Finished f = host->Finish();
  EXPECT_EQ(f.status, 0);
  EXPECT_TRUE(f.frames.empty());
  EXPECT_EQ(f.stray, "");

  // What the plug-ins were handed: a size query first, then the true room; checkDriverEdition
  // calls nothing; CheckWorkStatus is never called.
  const std::vector<std::string> calls = fakebank::Calls(dir);
  auto called = [&](const std::string& line) {
    return std::find(calls.begin(), calls.end(), line) != calls.end();
  };
  EXPECT_TRUE(called("72 GetMediaID  out=null len=0"));
  EXPECT_TRUE(called("72 GetMediaID  out=area len=60"));
  EXPECT_TRUE(called("72 getAllCertDN sn=2A0000001 out=area len=256"));
  EXPECT_TRUE(called("73 GetDeviceSN dn=CN=c out=area len=256"));
  EXPECT_TRUE(called("41 AddFormData isShow=1 index=3 key=amount value=100 out=null"));
  EXPECT_TRUE(called("41 GetSignature plain=pay 5 plainLen=5 dn=CN=c dnLen=4 hash=SHA256 hashLen=6 "
                     "sig=null sigLen=0 cert=null certLen=0"));
  EXPECT_TRUE(called("41 PackSignDataP7 cert=CERT(CN=c) certLen=10 sig=SIG(pay 5) sigLen=10 "
                     "out=null outLen=0 attach=pay 5 attachLen=5"));
  for (const std::string& c : calls) {
    EXPECT_EQ(c.find("CheckWorkStatus"), std::string::npos) << c;
    EXPECT_EQ(c.find("CheckDriverEdition"), std::string::npos) << c;
  }
  EXPECT_TRUE(Logged("Hex is [616D6F756E74]"));
  EXPECT_TRUE(Logged("Hex is [313030]"));
  EXPECT_TRUE(Logged("fnPackSignDataP7 667"));
  EXPECT_TRUE(Logged("fnPackSignDataP7 671"));
  EXPECT_TRUE(Logged("fnPackSignDataP7 680"));
  EXPECT_TRUE(Logged("main 683"));
  // The transaction reaches the log only as its length: in the request and in the PKCS#7 that
  // carries it.
  EXPECT_TRUE(Logged("AcceptMessage:{\"type\":\"GetSignAndPackageP7\",\"strType\":\"41\","
                     "\"hashType\":\"SHA256\",\"plainText\":\"<5 bytes>\",\"dn\":\"CN=c\","
                     "\"isAttach\":true}"));
  EXPECT_TRUE(Logged("Send:{\"action\": \"GetSignAndPackageP7\",\"responseData\":\"<31 bytes>\"}"));
  for (const std::string& m : LogMessages()) EXPECT_EQ(m.find("pay 5"), std::string::npos) << m;
}

// Input the host cannot use: what it answers, whether it goes on, how it ends.
TEST_F(NativeHostTest, BadInputGetsAllFailedOrEndsTheHostQuietly) {
  fakebank::PlaceStandard(dir, false);
  const std::string next = Frame(Request("getManageCtrlVersion"));
  const std::string served = R"({"action": "getManageCtrlVersion","responseData": "1.1.1"})";
  auto failed = [](const std::string& name) {
    return "{\"action\": \"" + name + "\",\"responseData\": \"All Failed\"}";
  };
  auto common = [](const std::string& value) {
    return Request("AddCommonData", "\"value\":\"" + value + "\",\"strType\":\"72\"");
  };
  auto commonIs = [](const std::string& value) { return ReplyText("AddCommonData", value); };
  auto nested = [](int depth) {  // a served request with a member nested to depth in all
    return Request("getManageCtrlVersion",
                   "\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']'));
  };
  // Replies the browser still takes (1 MiB) and one byte more; 600 KB twice as a page may send.
  const std::string exact(1048576 - commonIs("").size(), 'm');
  const std::string big(600000, 'a');
  // Quotes double once escaped: 600,000 of them make a 1.2 MB reply from a 600 KB result.
  fakebank::Control(dir, "73.getAllCertDN.text=" + std::string(600000, '"') + "\n");
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> replies;
  } cases[] = {
      {"nothing at all", "", {}},
      {"2 of 4 length bytes", std::string("\x05\x00", 2), {}},
      {"length 0", std::string(4, '\0') + next, {}},
      {"negative length", std::string("\xFF\xFF\xFF\xFF", 4) + next, {}},
      {"over the 64 MiB cap", std::string("\x01\x00\x00\x04", 4) + "{}", {}},
      {"short body", std::string("\x20\x00\x00\x00", 4) + "{\"type\":", {}},
      {"bad JSON", Frame("{\"type\":") + next, {failed(""), served}},
      {"not an object", Frame("[\"getMediaID\"]") + next, {failed(""), served}},
      {"type not a string", Frame("{\"type\":7}") + next, {failed(""), served}},
      {"NUL inside a string", Frame(std::string("{\"type\":\"a\0b\"}", 14)) + next, {failed(""), served}},
      {"a string where an integer is read",
       Frame(Request("AddFormData", "\"isShow\":true,\"index\":\"3\",\"key\":\"k\",\"value\":\"v\","
                                    "\"strType\":\"41\"")) + next,
       {failed("AddFormData"), served}},
      {"a member missing", Frame(Request("getAllCertDN", "\"strType\":\"72\"")) + next,
       {failed("getAllCertDN"), served}},
      {"unknown action", Frame(Request("GetSignature", "\"strType\":\"72\"")) + next,
       {failed("GetSignature"), served}},
      {"unknown strType", Frame(Request("getMediaIDCounts", "\"strType\":\"99\"")) + next, {}},
      {"unknown strType for getDeviceID",
       Frame(Request("getDeviceID", "\"strDN\":\"CN=x\",\"strType\":\"99\"")) + next, {}},
      {"unknown strType for checkDriverEdition",
       Frame(Request("checkDriverEdition", "\"strType\":\"41\"")) + next, {}},
      {"AddFormData without the entry point",
       Frame(Request("AddFormData", "\"isShow\":false,\"index\":1,\"key\":\"k\",\"value\":\"v\","
                                    "\"strType\":\"72\"")) + next, {}},
      {"GetDataToKey without the entry point", Frame(Request("GetDataToKey", "\"strType\":\"73\"")) + next,
       {}},
      {"getAllMediaID without serials", Frame(Request("getAllMediaID")) + next, {}},
      // No recursion that input can exhaust: deep nesting is refused like any text that is no
      // request, and the host serves on.
      {"nested 150,000 deep (300 KB)",
       Frame(std::string(150000, '[') + std::string(150000, ']')) + next, {failed(""), served}},
      {"nested one past the bound", Frame(nested(65)) + next, {failed(""), served}},
      {"nested to the bound", Frame(nested(64)) + next, {served, served}},
      // A reply over 1 MiB is never written: no frame, the request has no effect, the host
      // serves on with its state.
      {"two 600 KB common data", Frame(common(big)) + Frame(common(big)) + Frame(common("x")),
       {commonIs(big), commonIs(big + "x")}},
      {"a reply of exactly 1 MiB, then one byte more",
       Frame(common(exact)) + Frame(common("y")) + next, {commonIs(exact), served}},
      {"a fixed-form reply over 1 MiB once escaped",
       Frame(Request("getAllCertDN", "\"strSN\":\"x\",\"strType\":\"73\"")) + next, {served}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Finished f = Converse(c.input);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(Brief(f.frames), Brief(c.replies));
    EXPECT_EQ(f.stray, "");
  }
  // The stop paths leave their own lines.
  Converse(Frame(Request("getDeviceID", "\"strDN\":\"CN=x\",\"strType\":\"99\"")));
  EXPECT_TRUE(Logged("99 so getDeviceID not find"));
  Converse(Frame(Request("getMediaIDCounts", "\"strType\":\"99\"")));
  EXPECT_TRUE(Logged("99 so not find"));
  Converse(Frame(Request("getAllMediaID")));
  EXPECT_TRUE(Logged("getAllMediaID is NUll"));
  EXPECT_TRUE(Logged("ParseInputData failed:-1"));
  Converse(Frame(common(exact)) + Frame(common("y")));
  EXPECT_TRUE(Logged("Send refused: a reply of 1048577 bytes to AddCommonData is longer than the "
                     "browser takes (1048576)"));
}

// Values with quotes, backslashes, control characters, other scripts and bytes that are not
// UTF-8 arrive as valid JSON, each readable value whole.
TEST_F(NativeHostTest, RepliesStayJsonWhateverTheValues) {
  fakebank::PlaceStandard(dir, false);
  fakebank::Control(dir, "72.getAllCertDN.text=CN=\"Q\\\\\",O=\\x01\\t\xE4\xB8\xAD\xE6\x96\x87||CN=\\xFF\\xC3\n");
  auto host = Start();
  host->Send(Request("getAllCertDN", "\"strSN\":\"S\\\"N\",\"strType\":\"72\""));
  auto reply = host->Receive();
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(IsJson(*reply)) << *reply;
  rapidjson::Document doc;
  doc.Parse(reply->c_str());
  EXPECT_STREQ(doc["responseData"].GetString(),
               "CN=\"Q\\\",O=\x01\t\xE4\xB8\xAD\xE6\x96\x87||CN=\xEF\xBF\xBD\xEF\xBF\xBD");
  // An action name with the same is echoed as JSON too.
  host->Send("{\"type\":\"a\\\"b\\\\c\\n\xE4\xB8\xAD\xFF\"}");
  reply = host->Receive();
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(IsJson(*reply)) << *reply;
  doc.Parse(reply->c_str());
  EXPECT_STREQ(doc["action"].GetString(), "a\"b\\c\n\xE4\xB8\xAD\xEF\xBF\xBD");
  Finished f = host->Finish();
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(fakebank::Calls(dir).back(), "72 getAllCertDN sn=S\"N out=area len=256");
}

// Results larger than the areas the host gives at least: five keys' serials, 2,000 bytes of
// names, both from plug-ins that ignore the room they are given; and the length bytes of a
// 300-byte reply.
TEST_F(NativeHostTest, LargeResultsFitAndLengthsAreLittleEndian) {
  fakebank::PlaceStandard(dir, false);
  const std::string serials = fakebank::FiveSerials();
  std::string names = fakebank::NameList(2000);
  names.resize(2000);
  const std::string fixed = R"({"action": "getDeviceID","responseData":""})";
  const std::string three100(300 - fixed.size(), 'x');
  fakebank::Control(dir, "73.GetMediaID.room=ignore\n73.GetMediaID.text=" + serials +
                             "\n72.getAllCertDN.room=ignore\n72.getAllCertDN.text=" + names +
                             "\n72.GetDeviceSN.text=" + three100 + "\n");
  auto host = Start();
  host->Send(Request("getMediaID", "\"strType\":\"73\""));
  auto reply = host->Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, R"({"action": "getMediaID","responseData":")" + serials + "\"}");
  host->Send(Request("getAllCertDN", "\"strSN\":\"x\",\"strType\":\"72\""));
  reply = host->Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, R"({"action": "getAllCertDN","responseData":")" + names + "\"}");
  host->Send(Request("getDeviceID", "\"strDN\":\"x\",\"strType\":\"72\""));
  reply = host->Receive();
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->size(), 300u);
  EXPECT_EQ(host->LastFrame().substr(0, 4), std::string("\x2C\x01\x00\x00", 4));
  Finished f = host->Finish();
  EXPECT_EQ(f.status, 0);
  // The room passed is the area's true size: the size asked for, terminator included.
  const std::vector<std::string> calls = fakebank::Calls(dir);
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "73 GetMediaID  out=area len=" + std::to_string(serials.size() + 2)),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "72 getAllCertDN sn=x out=area len=" + std::to_string(names.size() + 2)),
            calls.end());
}

// A listing that outgrew its area between the size query and the call (a key plugged in, a
// certificate written meanwhile): the plug-in answers -1101 with the length it needs, and the host
// calls it again in an area of that room, so the reply holds the whole listing.
TEST_F(NativeHostTest, ListingThatOutgrewItsAreaIsAskedAgain) {
  fakebank::PlaceStandard(dir, false);
  const std::string serials = fakebank::FiveSerials(), names = fakebank::NameList(600);
  // Size queries that answer less than the listing now holds.
  fakebank::Control(dir, "73.GetMediaID.size=18\n73.GetMediaID.text=" + serials +
                             "\n72.getAllCertDN.size=10\n72.getAllCertDN.text=" + names + "\n");
  auto host = Start();
  EXPECT_EQ(Ask(*host, Request("getMediaID", "\"strType\":\"73\"")),
            R"({"action": "getMediaID","responseData":")" + serials + "\"}");
  EXPECT_EQ(Ask(*host, Request("getLastErrorNum")),
            R"({"action": "getLastErrorNum","responseData": "0"})");
  EXPECT_EQ(Ask(*host, Request("getAllCertDN", "\"strSN\":\"x\",\"strType\":\"72\"")),
            R"({"action": "getAllCertDN","responseData":")" + names + "\"}");
  Finished f = host->Finish();
  EXPECT_EQ(f.status, 0);
  const std::vector<std::string> expected = {
      "73 GetMediaID  out=null len=0",
      "73 GetMediaID  out=area len=60",
      "73 GetMediaID  out=area len=" + std::to_string(serials.size() + 2),
      "72 getAllCertDN sn=x out=null len=0",
      "72 getAllCertDN sn=x out=area len=256",
      "72 getAllCertDN sn=x out=area len=" + std::to_string(names.size() + 2),
  };
  EXPECT_EQ(fakebank::Calls(dir), expected);
}

// The host's three pieces of state across requests: the last result, the common data and the
// form data, with the signing paths that keep or clear them.
TEST_F(NativeHostTest, StateAcrossRequests) {
  fakebank::PlaceStandard(dir);
  const std::string sign72 = Request("GetSignAndPackageP7", "\"strType\":\"72\",\"hashType\":\"SM3\","
                                                            "\"plainText\":\"t\",\"dn\":\"CN=a\",\"isAttach\":false");
  const std::string sign41 = Request("GetSignAndPackageP7", "\"strType\":\"41\",\"hashType\":\"SM3\","
                                                            "\"plainText\":\"t\",\"dn\":\"CN=a\",\"isAttach\":false");
  const std::string lastError = Request("getLastErrorNum");
  auto common = [](const std::string& v) { return Request("AddCommonData", "\"value\":\"" + v + "\",\"strType\":\"72\""); };
  auto form = [](const std::string& k) {
    return Request("AddFormData", "\"isShow\":false,\"index\":0,\"key\":\"" + k + "\",\"value\":\"1\",\"strType\":\"41\"");
  };
  auto lastIs = [](int n) {
    return "{\"action\": \"getLastErrorNum\",\"responseData\": \"" + std::to_string(n) + "\"}";
  };
  auto commonIs = [](const std::string& v) {
    return "{\"action\": \"AddCommonData\",\"responseData\":\"" + v + "\"}";
  };
  auto formIs = [](const std::string& v) {
    return "{\"action\": \"AddFormData\",\"responseData\":\"" + v + "\"}";
  };
  // A step's control file is written once the previous reply arrived: a step without a reply is
  // followed by one that has a reply before the control changes again.
  struct Step {
    std::string control;  // written before the request, when not empty
    std::string request;
    std::string reply;    // empty: no reply expected
  } steps[] = {
      {"", lastError, lastIs(0)},
      {"72.GetMediaID.ret=-101\n", Request("getMediaID", "\"strType\":\"72\""),
       R"({"action": "getMediaID","responseData":""})"},
      {"", lastError, lastIs(-101)},
      // Keys one of this system's plug-ins could not list: the listing of all plug-ins is that
      // failure, not the other serials without them; no key of its generation, and another
      // maker's code, fail nothing.
      {"72.GetMediaID.ret=-1104\n73.GetMediaID.text=3B01\n", Request("getAllMediaID"),
       R"({"action": "getAllMediaID","responseData":""})"},
      {"", lastError, lastIs(-1104)},
      {"72.GetMediaID.ret=-102\n73.GetMediaID.text=3B01\n41.GetMediaID.ret=-1104\n",
       Request("getAllMediaID"), R"({"action": "getAllMediaID","responseData":"3B01"})"},
      {"", lastError, lastIs(0)},
      {"", common("a"), commonIs("a")},
      {"", common("b"), commonIs("ab")},
      {"", form("k"), formIs("k=1;")},
      // The size call fails: no reply, nothing cleared.
      {"GetSignature.ret=3001\n", sign72, ""},
      {"", lastError, lastIs(3001)},
      {"", common("c"), commonIs("abc")},
      // Signing with a plug-in without PackSignDataP7: signed, no reply, both texts cleared.
      {"GetSignature.ret=0\n", sign72, ""},
      {"", lastError, lastIs(0)},
      {"", common("d"), commonIs("d")},
      {"", form("m"), formIs("m=1;")},
      // The second call fails: no reply, cleared anyway.
      {"GetSignature.ret=2014\nGetSignature.ret.size=0\n", sign41, ""},
      {"", lastError, lastIs(2014)},
      {"", common("e"), commonIs("e")},
      // Sizes the host cannot use fail the call.
      {"GetSignature.siglen=0\n", sign41, ""},
      {"", lastError, lastIs(-1102)},
      {"GetSignature.certlen=1048577\n", sign41, ""},
      {"", lastError, lastIs(-1102)},
      {"", common("f"), commonIs("ef")},
      {"AddFormData.size=0\n", form("x"), "{\"action\": \"AddFormData\",\"responseData\": \"All Failed\"}"},
      {"AddFormData.size=-5\n", form("x"), "{\"action\": \"AddFormData\",\"responseData\": \"All Failed\"}"},
      {"# sizes as they come\n", form("y"), formIs("y=1;")},
      {"GetDataToKey.size=2000000\n", Request("GetDataToKey", "\"strType\":\"41\""),
       "{\"action\": \"GetDataToKey\",\"responseData\": \"All Failed\"}"},
      // PackSignDataP7 answering false: no reply.
      {"PackSignDataP7.ret=0\n", sign41, ""},
      {"", lastError, lastIs(0)},
      {"", Request("GetDataToKey", "\"strType\":\"41\""),
       R"({"action": "GetDataToKey","responseData":""})"},
      // A PKCS#7 size the host cannot take: no reply, a failed signing.
      {"PackSignDataP7.size=2000000\n", sign41, ""},
      {"", lastError, lastIs(-1102)},
      {"PackSignDataP7.size=-5\n", sign41, ""},
      {"", lastError, lastIs(-1102)},
      // A PKCS#7 whose reply would pass 1 MiB once escaped: no reply, a failed signing.
      {"", common("g"), commonIs("g")},
      {"PackSignDataP7.text=" + std::string(600000, '"') + "\n", sign41, ""},
      {"", lastError, lastIs(-1102)},
      {"", common("h"), commonIs("h")},
  };
  auto host = Start();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.request);
    if (!s.control.empty()) fakebank::Control(dir, s.control);
    host->Send(s.request);
    if (s.reply.empty()) continue;
    auto reply = host->Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, s.reply);
  }
  Finished f = host->Finish();
  EXPECT_EQ(f.status, 0);
  EXPECT_TRUE(f.frames.empty());
  EXPECT_TRUE(Logged("fnPackSignDataP7 658 0 (nil)"));  // the plug-in without PackSignDataP7
  EXPECT_TRUE(Logged("fnPackSignDataP7 667"));
}

// Whatever a plug-in or a child of it writes to standard output reaches standard error; the
// browser's pipe carries frames only and ends with the host, not with the child (which writes
// 8 s later; the host ends within 5 s, both stretched alike).
TEST_F(NativeHostTest, OnlyFramesReachTheBrowserAndNoChildHoldsItsPipe) {
  const int childS = rnbtest::ScaledMs(8000) / 1000;
  fakebank::PlaceStandard(dir, false);
  fakebank::Control(dir,
                    "72.load.stdout=noise at load\\n\n"
                    "72.GetMediaID.text=2A0000001\n"
                    "72.GetMediaID.stdout=noise in a call\\n\n"
                    "72.GetMediaID.child=" + std::to_string(childS) + "\n");
  auto host = Start();
  host->Send(Request("getMediaID", "\"strType\":\"72\""));
  auto reply = host->Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, R"({"action": "getMediaID","responseData":"2A0000001"})");
  host->Send(Request("getMediaIDCounts", "\"strType\":\"99\""));  // the host stops
  Finished f = host->Finish();
  EXPECT_EQ(f.status, 0);
  EXPECT_TRUE(f.frames.empty());
  EXPECT_EQ(f.stray, "");
  EXPECT_LT(f.seconds, childS * 5.0 / 8) << "a child of the host held the browser's pipe";
  const std::string err = host->Stderr();
  EXPECT_NE(err.find("noise at load"), std::string::npos) << err;
  EXPECT_NE(err.find("noise in a call"), std::string::npos) << err;
}

// Loading: which files are filed under which key, and the log lines of each step.
TEST_F(NativeHostTest, LoadsWhatIsThereAndLogsEachStep) {
  // Only 73: "72" stops the host, getAllMediaID asks only 73.
  fakebank::Place(dir, "librnbsQVTK73.so", fakebank::Entries::kSystem);
  fakebank::Control(dir, "GetMediaID.text=3B01\n");
  Finished f = Converse(Frame(Request("getAllMediaID")) + Frame(Request("getMediaID", "\"strType\":\"72\"")) +
                        Frame(Request("getLastErrorNum")));
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.frames, std::vector<std::string>{R"({"action": "getAllMediaID","responseData":"3B01"})"});
  for (const std::string& call : fakebank::Calls(dir)) EXPECT_EQ(call.substr(0, 3), "73 ");
  EXPECT_TRUE(Logged("strtype:73"));
  EXPECT_TRUE(Logged(dir + "/librnbsQVTK72.so not exist continue"));

  // A file the loader rejects is logged with the reason, and the next name is tried; this
  // system's plug-ins are filed without the three other makers' entry points.
  fs::remove_all(kLogDir);
  std::ofstream(dir + "/librnbsQVTK72.so") << "not a library\n";
  f = Converse(Frame(Request("getMediaIDCounts", "\"strType\":\"73\"")));
  EXPECT_EQ(f.frames.size(), 1u);
  bool rejected = false;
  const std::string rejectedLine = dir + "/librnbsQVTK72.so  can not find,reason is : ";
  for (const std::string& m : LogMessages())
    rejected = rejected || (m.rfind(rejectedLine, 0) == 0 && m.size() > rejectedLine.size());
  EXPECT_TRUE(rejected);
  for (const char* entry : {"AddFormData", "GetDataToKey", "PackSignDataP7"}) {
    bool found = false;
    const std::string prefix = "path:" + dir + "/librnbsQVTK73.so," + entry + " load failed,reasion is : ";
    for (const std::string& m : LogMessages()) found = found || m.rfind(prefix, 0) == 0;
    EXPECT_TRUE(found) << entry;
  }

  // A plug-in without any entry point is filed too; its missing entries stop the actions.
  fs::remove_all(kLogDir);
  fakebank::Place(dir, "librnbsQVTK72.so", fakebank::Entries::kNone);
  f = Converse(Frame(Request("getMediaID", "\"strType\":\"72\"")) + Frame(Request("getLastErrorNum")));
  EXPECT_TRUE(f.frames.empty());
  bool misspelt = false;
  for (const std::string& m : LogMessages())
    misspelt = misspelt || m.rfind("path:" + dir + "/librnbsQVTK72.so,GetMdediaID load failed,reasion is : ", 0) == 0;
  EXPECT_TRUE(misspelt);
  EXPECT_TRUE(Logged("so name " + dir + "/librnbsQVTK72.so load functions ok!"));
  EXPECT_TRUE(Logged("GetMediaID function not find"));
}

TEST_F(NativeHostTest, NothingToLoadEndsWithStatus255) {
  Finished f = Converse(Frame(Request("getLastErrorNum")));
  EXPECT_EQ(f.status, 255);
  EXPECT_TRUE(f.frames.empty());
  const std::vector<std::string> log = LogMessages();
  ASSERT_EQ(log.size(), 13u);
  EXPECT_EQ(log[0], std::string(87, '-'));
  for (int i = 0; i < 5; ++i) {
    const std::string path = dir + "/" + std::vector<std::string>{"librnbsQVTK72.so", "librnbsQVTK73.so",
        "librnbsDLVA41.so", "librnbsMEOR58.so", "librnbsHOPT26.so"}[i];
    EXPECT_EQ(log[1 + 2 * i], "index is " + std::to_string(i) + ",so name is " + path);
    EXPECT_EQ(log[2 + 2 * i], path + " not exist continue");
  }
  EXPECT_EQ(log[11], "Nothing!");
  EXPECT_EQ(log[12], "Loadfunc failed:-1");
}

// The log: line format, the 15 MiB deletion, and nothing planted in /tmp/rnb followed.
TEST_F(NativeHostTest, LogFileIsWrittenSafely) {
  fakebank::PlaceStandard(dir, false);
  const std::string body = Request("getManageCtrlVersion");

  // Line format and modes as "mkdir -p" and "ab" give them.
  Converse(Frame(body));
  const std::string raw = ReadFile(kLogFile);
  ASSERT_GE(raw.size(), 20u);
  EXPECT_EQ(raw.substr(4, 1) + raw.substr(7, 1) + raw.substr(10, 1) + raw.substr(13, 1) + raw.substr(16, 1),
            "-- ::");
  EXPECT_EQ(raw.substr(19, 88), " " + std::string(87, '-'));
  EXPECT_EQ(raw.substr(107, 3), " \r\n");
  EXPECT_TRUE(Logged("AcceptMessage:" + body));
  EXPECT_TRUE(Logged("Accept command:getManageCtrlVersion"));
  EXPECT_TRUE(Logged("Send:{\"action\": \"getManageCtrlVersion\",\"responseData\": \"1.1.1\"}"));
  EXPECT_TRUE(Logged("nativernb is still exists"));
  // The running user's alone, whatever the umask, also where an earlier version left the
  // directory and the file open to all.
  auto expectPrivate = [] {
    struct stat st {};
    ASSERT_EQ(::lstat(kLogDir, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(kLogFile, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  };
  expectPrivate();
  ASSERT_EQ(::chmod(kLogDir, 0777), 0);
  ASSERT_EQ(::chmod(kLogFile, 0666), 0);
  const mode_t mask = ::umask(0);
  Converse(Frame(body));
  ::umask(mask);
  expectPrivate();

  // At 15 MiB the next message deletes the file and is lost; the one after starts a new file.
  ASSERT_EQ(::truncate(kLogFile, 15728640), 0);
  Converse(Frame(body));
  const std::vector<std::string> after = LogMessages();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].rfind("index is 0,so name is ", 0), 0u) << after[0];
  EXPECT_LT(fs::file_size(kLogFile), 100000u);

  // Planted entries: a link for the directory, a link or a second link for the file, a file for
  // the directory. The victims stay as they were and the host serves as usual.
  const std::string victimDir = dir + "/victim";
  const std::string victim = victimDir + "/file";
  auto plantAndRun = [&](const std::function<void()>& plant) {
    fs::remove_all(kLogDir);
    fs::remove_all(victimDir);
    fs::create_directory(victimDir);
    std::ofstream(victim) << "precious";
    plant();
    Finished f = Converse(Frame(body));
    EXPECT_EQ(f.frames.size(), 1u);
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_FALSE(fs::exists(victimDir + "/nativernb.log"));
  };
  plantAndRun([&] { fs::create_directory_symlink(victimDir, kLogDir); });
  plantAndRun([&] {
    fs::create_directory(kLogDir);
    fs::create_symlink(victim, kLogFile);
  });
  plantAndRun([&] {
    fs::create_directory(kLogDir);
    fs::create_hard_link(victim, kLogFile);
  });
  plantAndRun([&] { std::ofstream(kLogDir) << "a file"; });
  EXPECT_EQ(ReadFile(kLogDir), "a file");

  // A second link to a file past 15 MiB: the host neither writes to it nor deletes it.
  fs::remove_all(kLogDir);
  fs::create_directory(kLogDir);
  ASSERT_EQ(::truncate(victim.c_str(), 15728640), 0);
  fs::create_hard_link(victim, kLogFile);
  Converse(Frame(body));
  EXPECT_TRUE(fs::exists(kLogFile));
  EXPECT_EQ(fs::file_size(victim), 15728640u);
}

// The log holds what the bank's pages ask for: it is the running user's alone. Another user reads
// nothing of it, and a folder or log file another user planted first gets no line. What another
// user plants at the log's name where the user's folder was left open to all (a FIFO, a folder,
// a file of theirs) is skipped at once: the host answers as fast as with its own log.
TEST_F(NativeHostTest, LogIsTheRunningUsersAlone) {
  if (::geteuid() != 0 || !AsOtherUser("true")) GTEST_SKIP() << "no other user can be taken here";
  fakebank::PlaceStandard(dir, false);
  const std::string body = Frame(Request("getManageCtrlVersion"));
  const std::vector<std::string> served = {R"({"action": "getManageCtrlVersion","responseData": "1.1.1"})"};

  EXPECT_EQ(Converse(body).frames, served);
  ASSERT_GT(fs::file_size(kLogFile), 0u);
  EXPECT_FALSE(AsOtherUser(std::string("cat ") + kLogFile + " >/dev/null"));

  struct Case {
    const char* what;
    std::string asRunningUser, asOtherUser;  // shell commands that plant, in this order
  } cases[] = {
      {"another user's folder, open to all, with a log open to all", "",
       "mkdir -m 0777 /tmp/rnb && touch /tmp/rnb/nativernb.log && chmod 0666 /tmp/rnb/nativernb.log"},
      {"another user's folder without a log", "", "mkdir -m 0777 /tmp/rnb"},
      {"another user's log in a folder an earlier version left open to all",
       "mkdir -m 0777 /tmp/rnb",
       "touch /tmp/rnb/nativernb.log && chmod 0666 /tmp/rnb/nativernb.log"},
      {"another user's FIFO at the log's name in a folder left open to all",
       "mkdir -m 0777 /tmp/rnb", "mkfifo -m 0666 /tmp/rnb/nativernb.log"},
      {"another user's folder at the log's name in a folder left open to all",
       "mkdir -m 0777 /tmp/rnb", "mkdir -m 0777 /tmp/rnb/nativernb.log"},
  };
  // The host's own log as the measure of "at once": every message of the conversation opens the
  // log, and a wait of a second for any of them would show many times over.
  fs::remove_all(kLogDir);
  auto timed = [&] {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> frames = Converse(body).frames;
    EXPECT_EQ(frames, served);
    return std::chrono::steady_clock::now() - start;
  };
  const auto usual = timed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kLogDir);
    if (!c.asRunningUser.empty()) {
      ASSERT_EQ(std::system(c.asRunningUser.c_str()), 0);
    }
    ASSERT_TRUE(AsOtherUser(c.asOtherUser));
    struct stat before {};
    ASSERT_EQ(::lstat(kLogDir, &before), 0);
    struct stat plantedFile {};
    const bool planted = ::lstat(kLogFile, &plantedFile) == 0;

    EXPECT_LT(timed(), usual + rnbtest::Scaled(std::chrono::seconds(5)))
        << "a log line was waited for";
    struct stat file {};
    EXPECT_EQ(::lstat(kLogFile, &file) == 0, planted);
    if (planted) {
      EXPECT_EQ(file.st_mode, plantedFile.st_mode);
      EXPECT_EQ(file.st_uid, plantedFile.st_uid);
      EXPECT_EQ(file.st_size, plantedFile.st_size) << "a line was written to it";
    }
    struct stat after {};
    ASSERT_EQ(::lstat(kLogDir, &after), 0);
    if (before.st_uid != ::geteuid()) {
      EXPECT_EQ(after.st_mode, before.st_mode);
    }
  }
}

}  // namespace
