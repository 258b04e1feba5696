// The daemon's settings file .RNBCfg_QVT.ini and the home-page request of key arrivals: the
// settings object on its own, the request of a refused registration through the control loop in
// this process, and the installed ZizeWatch with simulated keys and the scripted PIN pad daemon.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "KavroPaths.h"
#include "ScriptedPinpadDaemon.h"
#include "control/HomePageWorker.h"
#include "control/KavroHandlerConfig.h"
#include "inprocess_daemon.h"
#include "installed_daemon.h"
#include "test_time.h"

namespace {

using namespace rnbtest;
using pinpadsim::Record;
using pinpadsim::ScriptedPinpadDaemon;
using pinpadsim::Step;

const std::string kSettings = KavroPaths::kDaemonSettingsFile;

void WriteSettings(const std::string& text) {
  std::ofstream out(kSettings, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The 243-byte home-page request for a slot, written out field by field (host byte order).
Bytes ExpectedRequest(std::uint32_t slot) {
  Bytes r(243, 0);
  auto put = [&r](std::size_t at, std::uint32_t value) { std::memcpy(&r[at], &value, 4); };
  put(16, 2);          // option bits
  put(24, 0x100081);   // request type: the home page
  put(29, 2);          // user type
  put(33, slot);       // the key's slot
  r[37] = 8;           // PIN length bounds
  r[38] = 8;
  put(234, 0x100081);  // pad type
  put(238, 1);         // function type: through the PIN entry
  return r;            // byte 242: no key connection follows
}

// Every test leaves the installed settings file as it found it.
class SettingsFile {
 public:
  SettingsFile() : m_existed(::access(kSettings.c_str(), F_OK) == 0), m_text(ReadText(kSettings)) {}
  ~SettingsFile() {
    if (m_existed) {
      WriteSettings(m_text);
    } else {
      ::unlink(kSettings.c_str());
    }
  }

 private:
  bool m_existed;
  std::string m_text;
};

// A client's request runs the start script once, in the background, so its run may land after
// the request was answered. A test waits for exactly the runs it caused before it ends: a late
// one would run the next test's script and be counted there. ZizeWatch's home-page request, made
// as root, runs none: it asks a daemon that runs in a user's session and starts none itself.
void ExpectStartScriptRuns(unsigned n) {
  EXPECT_TRUE(pinpadsim::WaitForStartScriptRuns(n)) << n << " runs";
  EXPECT_EQ(n, pinpadsim::StartScriptRuns());
}

int HomePageSetting() {
  int value = -1;
  KavroHandlerConfig config;
  EXPECT_TRUE(config.GetConfigValue(CONFIG_TYPE_HOMEPAGE, &value));
  return value;
}

// ---- the settings object -----------------------------------------------------------------------

class HandlerConfig : public ::testing::Test {
  SettingsFile m_settings;
};

TEST_F(HandlerConfig, InstalledFileAsksForNoHomePage) {
  inifile::IniFile installed;
  ASSERT_EQ(inifile::RET_OK, installed.Load(kSettings)) << "installed with the daemon";
  EXPECT_TRUE(installed.HasKey("Config", "HomePage"));
  EXPECT_EQ(0, HomePageSetting());
}

TEST_F(HandlerConfig, OtherKindsAreRefusedAndLeaveTheOutputAlone) {
  WriteSettings("[Config]\nHomePage=1\n");
  KavroHandlerConfig config;
  for (int kind : {0, 2, -1, 0x100081}) {
    int value = 77;
    EXPECT_FALSE(config.GetConfigValue(static_cast<ConfigTypeEnum>(kind), &value)) << kind;
    EXPECT_EQ(77, value) << kind;
    EXPECT_FALSE(config.SetConfigValue(static_cast<ConfigTypeEnum>(kind), 5)) << kind;
  }
  ASSERT_EQ(0, config.Save());
  EXPECT_EQ(1, HomePageSetting()) << "nothing stored by a refused kind";
}

TEST_F(HandlerConfig, SetAndSaveReadBackTheSameFile) {
  struct Case {
    const char* name;
    const char* before;  // null: no file
    int value;
    const char* kept;    // text the file still holds afterwards
  };
  const Case cases[] = {
      {"no file", nullptr, 1, "[Config]"},
      {"other settings", "# the bank's set-up\n[Other]\nKeep=yes\n[Config]\nHomePage=0\n", 1,
       "# the bank's set-up\n[Other]\nKeep=yes\n"},
      {"section without the key", "[Config]\nOther=3\n", 0, "Other=3"},
      {"negative", "[Config]\nHomePage=1\n", -12, "[Config]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(kSettings.c_str());
    if (c.before != nullptr) WriteSettings(c.before);
    {
      KavroHandlerConfig config;
      ASSERT_TRUE(config.SetConfigValue(CONFIG_TYPE_HOMEPAGE, c.value));
      int value = 99;
      ASSERT_TRUE(config.GetConfigValue(CONFIG_TYPE_HOMEPAGE, &value));
      EXPECT_EQ(c.value, value) << "stored in the object";
      ASSERT_EQ(0, config.Save());
    }
    EXPECT_EQ(c.value, HomePageSetting());
    EXPECT_NE(std::string::npos, ReadText(kSettings).find(c.kept)) << ReadText(kSettings);
  }
}

TEST_F(HandlerConfig, FileThatCannotBeReadWholeIsNotOverwritten) {
  const std::string text = "[Config]\nHomePage=1\nthis is no setting\n[Other]\nKeep=1\n";
  WriteSettings(text);
  KavroHandlerConfig config;
  int value = 0;
  ASSERT_TRUE(config.GetConfigValue(CONFIG_TYPE_HOMEPAGE, &value));
  EXPECT_EQ(1, value) << "what was read before the bad line counts";
  ASSERT_TRUE(config.SetConfigValue(CONFIG_TYPE_HOMEPAGE, 0));
  EXPECT_NE(0, config.Save());
  EXPECT_EQ(text, ReadText(kSettings));
}

// ---- the control loop in this process ----------------------------------------------------------

using HomePageInProcess = HandlerConfig;

TEST_F(HomePageInProcess, RefusedRegistrationStillAsksWithSlotZero) {
  WriteSettings("[Config]\nHomePage=1\n");
  ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
  ScriptedPinpadDaemon pinpad({}, Step::Code(0));
  ASSERT_TRUE(pinpad.Start());
  CHomePageWorker worker;
  InProcessDaemon daemon;
  daemon.SetHomePageRequest(&worker);
  ASSERT_TRUE(daemon.Start());

  for (const std::string device : {"bad-3a59-0101-1-7-1", "3a59-0101-1-5-1-2.1"}) {
    Client c = ControlClient();
    ASSERT_EQ(kEmptyReply, c.Exchange(KeyMessage(KAVRO_MSG_UKEYCOMMING, device))) << device;
  }
  ASSERT_TRUE(pinpad.WaitForRecords(2));
  // The PIN pad keeps its records in the order its connections ended: the first request's
  // connection may end after the second one's (its client already had the reply).
  std::vector<Bytes> requests;
  for (const Record& r : pinpad.Records()) requests.push_back(r.request);
  std::sort(requests.begin(), requests.end());
  std::vector<Bytes> expected = {ExpectedRequest(0), ExpectedRequest(1)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, requests) << "one request for the refused key (slot 0), one for the admitted";
  daemon.Stop();
  ExpectStartScriptRuns(0);
}

// ---- the installed ZizeWatch -------------------------------------------------------------------

class HomePage : public InstalledDaemonTest {
 protected:
  void SetUp() override {
    InstalledDaemonTest::SetUp();
    ClearLogs();
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
  }

  // Plugs the key and waits until the daemon has registered it.
  void PlugKey(const std::string& name, std::size_t slotsAfter) {
    host.Plug(KeySpec(name, simkey::Transport::Hid));
    ASSERT_TRUE(WaitForSlots(slotsAfter)) << name;
  }
  // Home-page requests the daemon has finished (one trace line each, sent or not).
  static std::size_t Finished() {
    std::istringstream trace(ReadText(KavroPaths::kDaemonTraceFile));
    std::size_t n = 0;
    for (std::string line; std::getline(trace, line);) {
      if (line.find("OpenWeb(") != std::string::npos) ++n;
    }
    return n;
  }
  static bool WaitForFinished(std::size_t n) {
    return WaitFor([n] { return Finished() >= n; }, 30000);
  }

 private:
  SettingsFile m_settings;
};

TEST_F(HomePage, EveryArrivalAsksOnceWithItsSlot) {
  WriteSettings("[Config]\nHomePage=1\n");
  ScriptedPinpadDaemon pinpad({}, Step::Code(0));
  ASSERT_TRUE(pinpad.Start());
  ASSERT_TRUE(daemon.Start());

  PlugKey("k1", 1);
  PlugKey("k2", 2);
  ASSERT_TRUE(pinpad.WaitForRecords(2));
  ASSERT_TRUE(WaitForFinished(2));
  const std::vector<Record> records = pinpad.Records();
  ASSERT_EQ(2u, records.size()) << "one request per arrival";
  for (std::uint32_t slot : {1u, 2u}) {
    const Record& r = records[slot - 1];
    EXPECT_EQ(0, r.workerCount);
    EXPECT_EQ(ExpectedRequest(slot), r.request) << "slot " << slot;
    EXPECT_FALSE(r.descriptorMessage) << "no key connection is lent";
    EXPECT_EQ(daemon.pid(), r.peerPid) << "asked by ZizeWatch itself";
  }
  // Removals ask for nothing.
  host.Unplug("k1");
  ASSERT_TRUE(WaitForSlots(1));
  EXPECT_EQ(2u, pinpad.Connections());
  ExpectStartScriptRuns(0);
}

TEST_F(HomePage, OnlyHomePageOneAsksAndTheFileIsReadAtEachArrival) {
  const std::vector<std::pair<const char*, const char*>> quiet = {
      {"zero", "[Config]\nHomePage=0\n"},
      {"two", "[Config]\nHomePage=2\n"},
      {"empty value", "[Config]\nHomePage=\n"},
      {"missing key", "[Config]\nOther=1\n"},
      {"missing section", "[Other]\nHomePage=1\n"},
      {"no file", nullptr},
  };
  ScriptedPinpadDaemon pinpad({}, Step::Code(0));
  ASSERT_TRUE(pinpad.Start());
  ASSERT_TRUE(daemon.Start());

  std::size_t keys = 0;
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.first);
    if (c.second != nullptr) {
      WriteSettings(c.second);
    } else {
      ASSERT_EQ(0, ::unlink(kSettings.c_str()));
    }
    ++keys;
    PlugKey("k" + std::to_string(keys), keys);
    ASSERT_TRUE(WaitForFinished(keys));
    EXPECT_EQ(0u, pinpad.Connections());
  }
  EXPECT_EQ(0u, pinpadsim::StartScriptRuns()) << "the PIN pad daemon is not even started";

  // Changed while the daemon runs: the next arrival asks.
  WriteSettings("[Config]\nHomePage=1\n");
  ++keys;
  PlugKey("k" + std::to_string(keys), keys);
  ASSERT_TRUE(pinpad.WaitForRecords(1));
  EXPECT_EQ(ExpectedRequest(static_cast<std::uint32_t>(keys)), pinpad.Records()[0].request);
  ExpectStartScriptRuns(0);
}

TEST_F(HomePage, WithoutPinpadDaemonTheRequestEndsAtOnce) {
  WriteSettings("[Config]\nHomePage=1\n");
  ASSERT_TRUE(daemon.Start());
  PlugKey("k1", 1);
  ASSERT_TRUE(WaitForFinished(1));
  EXPECT_NE(std::string::npos,
            ReadText(KavroPaths::kDaemonTraceFile).find("OpenWeb(1): request sent, result 0xE011FFFF"));
  ExpectStartScriptRuns(0);
}

// A PIN pad daemon that takes the request and never answers holds only the home page, and that
// for a bounded time: the control loop serves on meanwhile.
TEST_F(HomePage, AHangingPinpadDaemonHoldsOnlyTheHomePageAWhile) {
  WriteSettings("[Config]\nHomePage=1\n");
  ScriptedPinpadDaemon pinpad({}, Step::Hang());
  ASSERT_TRUE(pinpad.Start());
  ASSERT_TRUE(daemon.Start());

  PlugKey("k1", 1);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(std::vector<std::uint32_t>{1}, Slots());
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, rnbtest::Scaled(std::chrono::milliseconds(1000)));
  EXPECT_EQ(0u, Finished()) << "the request was still running";

  // A second key is admitted while the first request still waits; both give up in turn.
  PlugKey("k2", 2);
  ASSERT_TRUE(WaitFor([] { return Finished() >= 2; }, 60000));
  EXPECT_NE(std::string::npos,
            ReadText(KavroPaths::kDaemonTraceFile).find("OpenWeb(2): request sent, result 0xE011FFFF"));
  EXPECT_EQ((std::vector<std::uint32_t>{1, 2}), Slots());
  ExpectStartScriptRuns(0);
}

TEST_F(HomePage, BusyPinpadDaemonOpensNothingAndLoadsNoPinpadLibrary) {
  WriteSettings("[Config]\nHomePage=1\n");
  ScriptedPinpadDaemon pinpad({Step::Busy(1)}, Step::Code(0));
  ASSERT_TRUE(pinpad.Start());
  ASSERT_TRUE(daemon.Start());

  PlugKey("k1", 1);
  ASSERT_TRUE(pinpad.WaitForRecords(1));
  ASSERT_TRUE(WaitForFinished(1));
  const Record r = pinpad.Records()[0];
  EXPECT_EQ(1, r.workerCount);
  EXPECT_TRUE(r.request.empty()) << "a busy daemon gets no request";
  EXPECT_NE(std::string::npos,
            ReadText(KavroPaths::kDaemonTraceFile).find("OpenWeb(1): request sent, result 0xE011FFFF"));
  // The stub PIN pad library is on the loader path, yet ZizeWatch did not load it.
  const std::string maps = ReadText("/proc/" + std::to_string(daemon.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(std::string::npos, maps.find("libW5Pinpad_RNB")) << maps;

  // The daemon goes on: the next arrival asks again, now of a free PIN pad daemon.
  PlugKey("k2", 2);
  ASSERT_TRUE(pinpad.WaitForRecords(2));
  EXPECT_EQ(ExpectedRequest(2), pinpad.Records()[1].request);
  ExpectStartScriptRuns(0);
}

}  // namespace
