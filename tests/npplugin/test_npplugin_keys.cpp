// The NPAPI plug-in over the real bank plug-ins and simulated keys: the test host plays the
// browser (tests/npplugin/FakeBrowser.h) and loads the installed plug-in, which loads the
// installed librnbsQVTK72/73; the installed ZizeWatch serves simulated keys behind the fake
// libusb; for signing, the scripted PIN pad daemon types the PIN (checked with the token
// library's KavroT_Login) and the key's button follows its button script. Isolated.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "FakeBrowser.h"
#include "KavroPaths.h"
#include "ProvisionedKey.h"
#include "ScriptedPinpadDaemon.h"
#include "TokenApiDaemon.h"
#include "cache_settings.h"
#include "hotplug_support.h"
#include "test_provisioning.h"

using npbrowser::FakeBrowser;
using npbrowser::ScriptValue;
using npbrowser::Bool;
using npbrowser::Str;

namespace {

const std::string kPluginPath = std::string(KavroPaths::kInstallDir) + "libnprnb_qvt_usbkey.so";
char kMimeType[] = "application/nprnb_qvt_usbkey";

ScriptValue Text(const std::string& text) { return ScriptValue{NPVariantType_String, text, 0}; }
ScriptValue Number(int32_t n) { return ScriptValue{NPVariantType_Int32, "", n}; }

// A key of this serial (a chip number that is not all zeros keeps the serial the key reports).
rnbtest::Settings Key(const std::string& serial, const std::string& model) {
  return {{"serial", serial}, {"chip", "C000000000000001"}, {"model", model}};
}

class NpPluginKeys : public rnbtest::TokenApiDaemonTest {
 protected:
  void SetUp() override {
    rnbtest::TokenApiDaemonTest::SetUp();
    std::ofstream(KavroPaths::kNpPluginOriginsFile, std::ios::trunc) << "https://bank.example\n";
    handle = ::dlopen(kPluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    auto initialize = reinterpret_cast<NP_InitializeFunc>(::dlsym(handle, "NP_Initialize"));
    shutdown = reinterpret_cast<NP_ShutdownFunc>(::dlsym(handle, "NP_Shutdown"));
    ASSERT_TRUE(initialize && shutdown);
    plugin.size = sizeof(NPPluginFuncs);
    ASSERT_EQ(initialize(&browser->funcs, &plugin), NPERR_NO_ERROR);
    ASSERT_EQ(plugin.newp(kMimeType, &npp, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
    ASSERT_EQ(plugin.getvalue(&npp, NPPVpluginScriptableNPObject, &object), NPERR_NO_ERROR);
    ASSERT_NE(object, nullptr);
  }
  void TearDown() override {
    if (object != nullptr) browser->funcs.releaseobject(object);
    if (plugin.destroy != nullptr) {
      EXPECT_EQ(plugin.destroy(&npp, nullptr), NPERR_NO_ERROR);
    }
    if (shutdown != nullptr) {
      EXPECT_EQ(shutdown(), NPERR_NO_ERROR);
    }
    browser->ClosePage();
    EXPECT_EQ(browser->LiveAllocations(), 0u) << "memory from MemAlloc never freed";
    EXPECT_TRUE(browser->faults.empty()) << browser->faults.front();
    if (handle != nullptr) ::dlclose(handle);
    rnbtest::TokenApiDaemonTest::TearDown();
  }

  ScriptValue Call(const char* method, std::vector<NPVariant> args = {}) {
    NPVariant result{};
    result.type = NPVariantType_Void;
    EXPECT_TRUE(object->_class->invoke(object, browser->Id(method), args.data(),
                                       static_cast<uint32_t>(args.size()), &result))
        << method;
    return browser->Take(result);
  }

  std::unique_ptr<FakeBrowser> browser = std::make_unique<FakeBrowser>();
  void* handle = nullptr;
  NP_ShutdownFunc shutdown = nullptr;
  NPPluginFuncs plugin{};
  NPP_t npp{};
  NPObject* object = nullptr;
};

// Both builds answer through the plug-in: each lists its own generation, the joined list puts
// the serials of 72 first, presence is the number 1 with keys and the text without.
TEST_F(NpPluginKeys, ListsTheKeysOfBothGenerations) {
  EXPECT_EQ(Call("CheckDevice", {Str("73")}), Text("There is not any UsbKey."));
  EXPECT_EQ(Call("GetAllMediaID"), Text(""));

  Plug("bank", Key("93A8436000000053", "8436"));
  Plug("old", Key("12B8417000000072", "8417"));
  EXPECT_EQ(Call("CheckDevice", {Str("73")}), Number(1));
  EXPECT_EQ(Call("GetAllMediaID"), Text("12B8417000000072|93A8436000000053"));
  EXPECT_EQ(Call("GetMediaID", {Str("73")}), Text("93A8436000000053"));
  EXPECT_EQ(Call("GetMediaID", {Str("72")}), Text("12B8417000000072"));
  EXPECT_EQ(Call("GetAllListNum"), Number(2));
  EXPECT_EQ(Call("GetLastErrorNum"), Number(0));
}

// One item of the bank's text: the tag, seven unread characters, nine digits of length, data.
std::string Item(const char* tag, const std::string& data) {
  char length[16];
  std::snprintf(length, sizeof(length), "%09zu", data.size());
  return std::string(tag) + "0000000" + length + data;
}

// PackSignDataP7 of plug-in "73" over a provisioned key: the PIN on the PIN pad, the bank's text
// confirmed with the key's button, the key's signature fetched and the usage log's "Sign"
// record; then, the plug-ins of this system packing no PKCS#7, the number -1102 and
// GetLastErrorNum -1102.
TEST_F(NpPluginKeys, PackSignDataP7SignsOnTheKeyThenAnswersNoFunction) {
  ASSERT_TRUE(rnbtest::provisioning::WriteProvisionFile());
  ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
  rnbtest::WriteCacheSettings(true, 300);
  pinpadsim::Step typing = pinpadsim::Step::Pins({rnbtest::provisioning::kDefaultUserPin});
  typing.pollIntervalMs = 50;
  pinpadsim::ScriptedPinpadDaemon pinpad{{}, typing};
  pinpad.SetTokenParam(KavroT_ManTokenParam);
  pinpad.SetPinHook([](std::uint32_t slot, std::uint32_t type, const std::string& pin) {
    std::string copy = pin;
    return KavroT_Login(slot, type, reinterpret_cast<unsigned char*>(&copy[0]),
                        static_cast<std::uint32_t>(copy.size()));
  });
  ASSERT_TRUE(pinpad.Start());

  const std::uint32_t slot = Plug("bank", Key("93A8436000000053", "8436"));
  rnbtest::PairSpec spec = rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Zhang San");
  const rnbtest::ProvisionedPair pair = rnbtest::Provision(slot, Dir("bank"), spec);
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(Call("GetAllMediaID"), Text("93A8436000000053"));
  EXPECT_EQ(Call("CheckDevice", {Str("73")}), Number(1));
  const ScriptValue dn = Call("GetAllCertDN", {Str("73"), Str("93A8436000000053")});
  ASSERT_EQ(dn, Text("C=CN,CN=Zhang San"));

  host.ClearButtons("bank");
  host.ArmButton("bank", "ok after=2");
  const std::string text = Item("02", "1001") + Item("01", "PAYEE=6222000033334444;AMOUNT=1234.00") +
                           Item("00", "Transfer 1234.00 CNY");
  EXPECT_EQ(Call("PackSignDataP7", {Str("73"), Str("SHA256"), Str(text), Str(dn.text), Bool(false)}),
            Number(-1102));
  EXPECT_EQ(Call("GetLastErrorNum"), Number(-1102));

  // The key showed the "00" item (head included), its button was polled until pressed, then
  // the signature was fetched.
  EXPECT_EQ(host.Display("bank").text, "000000000000000020Transfer 1234.00 CNY");
  bool signedOnKey = false, fetched = false;
  std::size_t pollsAfter = 0;
  for (const std::string& command : rnbtest::KeyCommands(host, "bank")) {
    if (command.compare(0, 8, "E02241E6") == 0) signedOnKey = true;
    if (signedOnKey && command == "FD00000000") ++pollsAfter;
    if (signedOnKey && command.compare(0, 8, "E02AEE9A") == 0) fetched = true;
  }
  EXPECT_TRUE(signedOnKey && fetched);
  EXPECT_GE(pollsAfter, 1u);
  EXPECT_EQ(rnbtest::UsageRecordsWith("[93A8436000000053][Sign]"), 1u);
  pinpad.Stop();
}

}  // namespace
