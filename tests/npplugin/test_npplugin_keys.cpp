// The NPAPI plug-in over the real bank plug-ins and simulated keys: the test host plays the
// browser (tests/npplugin/FakeBrowser.h) and loads the installed plug-in, which loads the
// installed librnbsQVTK72/73; the installed ZizeWatch serves simulated keys behind the fake
// libusb. Isolated.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "FakeBrowser.h"
#include "KavroPaths.h"
#include "TokenApiDaemon.h"

using npbrowser::FakeBrowser;
using npbrowser::ScriptValue;
using npbrowser::Str;

namespace npbrowser {
bool operator==(const ScriptValue& a, const ScriptValue& b) {
  return a.type == b.type && a.text == b.text && a.number == b.number;
}
void PrintTo(const ScriptValue& v, std::ostream* os) {
  if (v.type == NPVariantType_String) *os << "string \"" << v.text << "\"";
  else if (v.type == NPVariantType_Int32) *os << "int32 " << v.number;
  else *os << "type " << v.type;
}
}  // namespace npbrowser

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

}  // namespace
