// The NPAPI plug-in as a browser drives it: the installed library loaded from the installation
// directory (with fake bank plug-ins copied there), scanned, initialised with the test host's
// browser table, instances and their scriptable object, script calls, and unloaded. Isolated:
// the installation directory is the overlay of tests/tools/rnb-isolate.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "FakeBrowser.h"
#include "KavroPaths.h"
#include "fake_bank.h"

namespace fs = std::filesystem;
using npbrowser::Bool;
using npbrowser::FakeBrowser;
using npbrowser::Int;
using npbrowser::ScriptValue;
using npbrowser::Str;

namespace {

const std::string kInstall = KavroPaths::kInstallDir;
const std::string kPluginPath = kInstall + "libnprnb_qvt_usbkey.so";
char kMimeType[] = "application/nprnb_qvt_usbkey";
constexpr int32_t kNoFunction = -1102;

ScriptValue Text(const std::string& text) { return ScriptValue{NPVariantType_String, text, 0}; }
ScriptValue Number(int32_t n) { return ScriptValue{NPVariantType_Int32, "", n}; }
ScriptValue Nothing() { return ScriptValue{}; }

class NpPluginTest : public ::testing::Test {
 protected:
  struct Page {
    NPP_t npp{};
    NPObject* object = nullptr;  // the page's reference to the scriptable object
  };
  struct Outcome {
    bool ok;
    ScriptValue value;
  };

  void SetUp() override {
    if (std::getenv("RNB_TEST_ISOLATED") == nullptr)
      GTEST_SKIP() << "writes the installation directory: run through ctest";
    char name[] = "/tmp/npplugin.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir = name;
    ASSERT_EQ(::chdir(dir.c_str()), 0);  // the fakes read their control file here
    for (const char* lib : {"librnbsQVTK72.so", "librnbsQVTK73.so"}) fs::remove(kInstall + lib);
    Origins("https://bank.example\n");
  }
  void TearDown() override {
    Unload();
    if (!dir.empty()) {
      ::chdir("/");
      fs::remove_all(dir);
    }
  }

  void Install(const char* fileName, fakebank::Entries entries) {
    fakebank::Place(kInstall, fileName, entries);
  }
  void InstallBoth() {
    Install("librnbsQVTK72.so", fakebank::Entries::kSystem);
    Install("librnbsQVTK73.so", fakebank::Entries::kSystem);
  }
  void Origins(const std::string& text) {
    std::ofstream(KavroPaths::kNpPluginOriginsFile, std::ios::trunc) << text;
  }
  void Control(const std::string& text) { fakebank::Control(dir, text); }

  // Loads the plug-in as a browser does (its load-time set-up loads the bank plug-ins now in the
  // installation directory) and binds its four entry points.
  void Load() {
    handle = ::dlopen(kPluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    initialize = reinterpret_cast<NP_InitializeFunc>(::dlsym(handle, "NP_Initialize"));
    shutdown = reinterpret_cast<NP_ShutdownFunc>(::dlsym(handle, "NP_Shutdown"));
    mimeDescription =
        reinterpret_cast<NP_GetMIMEDescriptionFunc>(::dlsym(handle, "NP_GetMIMEDescription"));
    getValue = reinterpret_cast<NP_GetValueFunc>(::dlsym(handle, "NP_GetValue"));
    ASSERT_TRUE(initialize && shutdown && mimeDescription && getValue);
  }
  NPError Initialize(uint16_t pluginTableSize = sizeof(NPPluginFuncs)) {
    plugin = NPPluginFuncs{};
    plugin.size = pluginTableSize;
    return initialize(&browser->funcs, &plugin);
  }
  // Load, initialise and open the first page.
  void Start() {
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
    Open(page);
  }

  NPObject* Scriptable(Page& p) {
    NPObject* object = reinterpret_cast<NPObject*>(&p);  // must be overwritten
    EXPECT_EQ(plugin.getvalue(&p.npp, NPPVpluginScriptableNPObject, &object), NPERR_NO_ERROR);
    return object;
  }
  void Open(Page& p) {
    ASSERT_EQ(plugin.newp(kMimeType, &p.npp, NP_EMBED, 0, nullptr, nullptr, nullptr),
              NPERR_NO_ERROR);
    p.object = Scriptable(p);
  }
  void Close(Page& p) {
    if (p.object != nullptr) browser->funcs.releaseobject(p.object);
    p.object = nullptr;
    EXPECT_EQ(plugin.destroy(&p.npp, nullptr), NPERR_NO_ERROR);
  }

  Outcome Invoke(NPObject* object, const char* method, std::vector<NPVariant> args = {}) {
    NPVariant result{};
    result.type = NPVariantType_Void;
    const bool ok = object->_class->invoke(object, browser->Id(method), args.data(),
                                           static_cast<uint32_t>(args.size()), &result);
    return Outcome{ok, browser->Take(result)};
  }
  // A script call on the page's object that must run.
  ScriptValue Call(const char* method, std::vector<NPVariant> args = {}) {
    Outcome o = Invoke(page.object, method, std::move(args));
    EXPECT_TRUE(o.ok) << method;
    return o.value;
  }
  ScriptValue LastError() { return Call("GetLastErrorNum"); }

  // Pages closed, NP_Shutdown, the page's own objects dropped: the ledger must be empty, every
  // object gone, no fault recorded; then the library is unloaded, with its bank plug-ins.
  void Unload() {
    if (handle == nullptr) return;
    if (plugin.destroy != nullptr) {
      for (Page* p : {&page, &second})
        if (p->object != nullptr || p->npp.ndata != nullptr) Close(*p);
    }
    EXPECT_EQ(shutdown(), NPERR_NO_ERROR);
    browser->ClosePage();
    EXPECT_EQ(browser->LiveAllocations(), 0u) << "memory from MemAlloc never freed";
    EXPECT_EQ(browser->LiveObjects(), 0u) << "objects still referenced";
    EXPECT_TRUE(browser->faults.empty()) << browser->faults.front();
    ASSERT_EQ(::dlclose(handle), 0);
    handle = nullptr;
    void* again = ::dlopen(kPluginPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(again, nullptr) << "the plug-in stayed loaded";
    if (again != nullptr) ::dlclose(again);
    for (const char* lib : {"librnbsQVTK72.so", "librnbsQVTK73.so"}) {
      again = ::dlopen((kInstall + lib).c_str(), RTLD_NOW | RTLD_NOLOAD);
      EXPECT_EQ(again, nullptr) << lib << " stayed loaded";
      if (again != nullptr) ::dlclose(again);
    }
  }

  std::string dir;
  std::unique_ptr<FakeBrowser> browser = std::make_unique<FakeBrowser>();
  void* handle = nullptr;
  NP_InitializeFunc initialize = nullptr;
  NP_ShutdownFunc shutdown = nullptr;
  NP_GetMIMEDescriptionFunc mimeDescription = nullptr;
  NP_GetValueFunc getValue = nullptr;
  NPPluginFuncs plugin{};
  Page page, second;
};

// What a browser reads before it creates any instance, and what NP_Initialize accepts.
TEST_F(NpPluginTest, EntryPointsAndTables) {
  InstallBoth();
  ASSERT_NO_FATAL_FAILURE(Load());
  EXPECT_STREQ(mimeDescription(), "application/nprnb_qvt_usbkey::QVTSign plugin");
  const char* text = nullptr;
  EXPECT_EQ(getValue(nullptr, NPPVpluginNameString, &text), NPERR_NO_ERROR);
  EXPECT_STREQ(text, "RNB_QVT_NP_Plug_in");
  EXPECT_EQ(getValue(nullptr, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
  EXPECT_STREQ(text, "RNB_QVT_NP_Plug_in (RNB_QVT_NP_Plug_in_Signature_SDK)");
  EXPECT_EQ(getValue(nullptr, static_cast<NPPVariable>(3), &text), NPERR_INVALID_PARAM);

  // Browser tables the plug-in cannot use: nothing is called through them.
  NPNetscapeFuncs shortTable = browser->funcs;
  shortTable.size = sizeof(NPNetscapeFuncs) - 1;
  NPNetscapeFuncs newer = browser->funcs;
  newer.version = ((NP_VERSION_MAJOR + 1) << 8) | 0;
  NPPluginFuncs table{};
  table.size = sizeof table;
  EXPECT_EQ(initialize(&shortTable, &table), NPERR_INVALID_FUNCTABLE_ERROR);
  EXPECT_EQ(initialize(&newer, &table), NPERR_INCOMPATIBLE_VERSION_ERROR);
  EXPECT_EQ(initialize(nullptr, &table), NPERR_INVALID_FUNCTABLE_ERROR);
  EXPECT_EQ(table.newp, nullptr);
  EXPECT_EQ(browser->calls, 0);

  // A plug-in table of 119 bytes stays unfilled; of 120 it is filled, but for its size,
  // version and the slot between urlnotify and getvalue.
  int sentinel = 0;
  plugin = NPPluginFuncs{};
  plugin.size = 119;
  EXPECT_EQ(initialize(&browser->funcs, &plugin), NPERR_INVALID_FUNCTABLE_ERROR);
  EXPECT_EQ(plugin.newp, nullptr);
  EXPECT_EQ(plugin.getvalue, nullptr);
  plugin = NPPluginFuncs{};
  plugin.size = 120;
  plugin.version = 0x1234;
  plugin.javaClass = &sentinel;
  EXPECT_EQ(initialize(&browser->funcs, &plugin), NPERR_NO_ERROR);
  EXPECT_EQ(plugin.size, 120);
  EXPECT_EQ(plugin.version, 0x1234);
  EXPECT_EQ(plugin.javaClass, &sentinel);
  for (void* entry : {reinterpret_cast<void*>(plugin.newp), reinterpret_cast<void*>(plugin.destroy),
                      reinterpret_cast<void*>(plugin.setwindow), reinterpret_cast<void*>(plugin.newstream),
                      reinterpret_cast<void*>(plugin.destroystream), reinterpret_cast<void*>(plugin.asfile),
                      reinterpret_cast<void*>(plugin.writeready), reinterpret_cast<void*>(plugin.write),
                      reinterpret_cast<void*>(plugin.print), reinterpret_cast<void*>(plugin.event),
                      reinterpret_cast<void*>(plugin.urlnotify), reinterpret_cast<void*>(plugin.getvalue),
                      reinterpret_cast<void*>(plugin.setvalue)})
    EXPECT_NE(entry, nullptr);
}

// Instances share one scriptable object; any NPP_Destroy drops the plug-in's reference.
TEST_F(NpPluginTest, InstancesShareOneObjectUntilAnyIsDestroyed) {
  InstallBoth();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Open(second));
  ASSERT_NE(page.object, nullptr);
  EXPECT_EQ(page.object, second.object);
  EXPECT_EQ(browser->RefCount(page.object), 3u);  // the plug-in's and the two pages'

  // Destroying the first instance: the plug-in forgets the object; the second page is given
  // none any more, yet its old reference still works.
  NPObject* shared = page.object;
  Close(page);
  EXPECT_EQ(browser->RefCount(shared), 1u);
  EXPECT_EQ(Scriptable(second), nullptr);
  EXPECT_EQ(Invoke(shared, "GetManageCtrlVersion").value, Text("1.1.1"));
  browser->funcs.releaseobject(shared);
  second.object = nullptr;
  EXPECT_EQ(browser->Deallocated(), 1);

  // A new instance creates a new object.
  ASSERT_NO_FATAL_FAILURE(Open(page));
  ASSERT_NE(page.object, nullptr);
  EXPECT_EQ(browser->RefCount(page.object), 2u);

  // The instance's other values and stream handling.
  NPBool xembed = 0;
  EXPECT_EQ(plugin.getvalue(&page.npp, NPPVpluginNeedsXEmbed, &xembed), NPERR_NO_ERROR);
  EXPECT_EQ(xembed, 1);
  EXPECT_EQ(plugin.getvalue(&page.npp, NPPVpluginNameString, &xembed), NPERR_GENERIC_ERROR);
  EXPECT_EQ(plugin.setvalue(&page.npp, NPNVWindowNPObject, nullptr), NPERR_GENERIC_ERROR);
  uint16_t streamType = 0;
  NPStream stream{};
  EXPECT_EQ(plugin.newstream(&page.npp, kMimeType, &stream, 0, &streamType), NPERR_NO_ERROR);
  EXPECT_EQ(streamType, NP_ASFILEONLY);
  EXPECT_EQ(plugin.writeready(&page.npp, &stream), 0);
  EXPECT_EQ(plugin.write(&page.npp, &stream, 0, 4, const_cast<char*>("data")), 0);
  EXPECT_EQ(plugin.destroystream(&page.npp, &stream, 0), NPERR_NO_ERROR);
  EXPECT_EQ(plugin.setwindow(&page.npp, nullptr), NPERR_NO_ERROR);
  EXPECT_EQ(plugin.event(&page.npp, nullptr), 0);

  // The scriptable class: 16 methods and "GetSignature" known; invoking "GetSignature" fails.
  NPClass* c = page.object->_class;
  EXPECT_EQ(c->structVersion, 3u);
  for (const char* name : {"GetMediaID", "GetAllMediaID", "GetListNum", "GetAllListNum",
                           "CheckDriver", "CheckDevice", "GetDeviceSN", "CheckWorkStatus",
                           "GetAllCertDN", "AddCommonData", "AddFormData", "GetDataToKey",
                           "PackSignDataP7", "GetManageCtrlVersion", "CheckDriverEdition",
                           "GetLastErrorNum", "GetSignature"})
    EXPECT_TRUE(c->hasMethod(page.object, browser->Id(name))) << name;
  EXPECT_FALSE(c->hasMethod(page.object, browser->Id("getMediaID")));
  EXPECT_FALSE(Invoke(page.object, "GetSignature").ok);
  EXPECT_FALSE(Invoke(page.object, "NoSuchMethod").ok);
  NPVariant untouched{};
  untouched.type = NPVariantType_Int32;
  untouched.value.intValue = 7;
  EXPECT_TRUE(c->invokeDefault(page.object, nullptr, 0, &untouched));
  EXPECT_EQ(untouched.value.intValue, 7);
  EXPECT_FALSE(c->hasProperty(page.object, browser->Id("length")));
  EXPECT_FALSE(c->getProperty(page.object, browser->Id("length"), &untouched));
}

// Methods on one bank plug-in across what its library offers: missing library, missing symbol,
// the function returning 0 (a string from the area, or its number) and returning a code.
TEST_F(NpPluginTest, MethodsOverTheBankPluginsStates) {
  struct Row {
    const char* method;
    std::vector<std::string> args;  // strings after the tag
    ScriptValue ok, failed;         // results with ret 0 and with ret -101
  };
  const std::vector<Row> rows = {
      {"GetMediaID", {}, Text("2A0000001"), Number(-101)},
      {"GetListNum", {}, Number(0), Number(-101)},
      {"CheckDriver", {}, Text(""), Number(-101)},
      {"CheckDevice", {}, Text("There is not any UsbKey."), Number(-101)},
      {"GetDeviceSN", {"CN=a"}, Text("2A0000001"), Number(-101)},
      {"GetAllCertDN", {"2A0000001"}, Text("CN=a||CN=b"), Number(-101)},
  };
  const std::string texts =
      "GetMediaID.text=2A0000001\nGetDeviceSN.text=2A0000001\n"
      "CheckDevice.text=There is not any UsbKey.\ngetAllCertDN.text=CN=a||CN=b\n";
  auto run = [&](const Row& row, const char* tag) {
    std::vector<std::string> keep = {tag};
    keep.insert(keep.end(), row.args.begin(), row.args.end());
    std::vector<NPVariant> args;
    for (const std::string& a : keep) args.push_back(Str(a));
    return Call(row.method, args);
  };

  enum class State { kNoLibrary, kNoSymbol, kPresent };
  for (State state : {State::kNoLibrary, State::kNoSymbol, State::kPresent}) {
    SCOPED_TRACE(static_cast<int>(state));
    if (state == State::kNoSymbol) Install("librnbsQVTK72.so", fakebank::Entries::kNone);
    if (state == State::kPresent) Install("librnbsQVTK72.so", fakebank::Entries::kSystem);
    Install("librnbsQVTK73.so", fakebank::Entries::kSystem);
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const Row& row : rows) {
      SCOPED_TRACE(row.method);
      Control(texts);
      if (state != State::kPresent) {
        EXPECT_EQ(run(row, "72"), Number(kNoFunction));
        EXPECT_EQ(LastError(), Number(kNoFunction));
        continue;
      }
      EXPECT_EQ(run(row, "72"), row.ok);
      EXPECT_EQ(LastError(), Number(0));
      Control(texts + "ret=-101\n" + "GetMediaID.ret=-101\nGetListNum.ret=-101\nCheckDriver.ret=-101\n"
              "CheckDevice.ret=-101\nGetDeviceSN.ret=-101\ngetAllCertDN.ret=-101\n");
      EXPECT_EQ(run(row, "72"), row.failed);
      EXPECT_EQ(LastError(), Number(-101));
      // A tag of no library of the plug-in.
      EXPECT_EQ(run(row, "41"), Number(kNoFunction));
      EXPECT_EQ(LastError(), Number(kNoFunction));
    }
    // The 73 library answers all along; CheckWorkStatus calls nothing and answers 0.
    Control("GetListNum.ret=2\n");
    EXPECT_EQ(Call("GetListNum", {Str("73")}), Number(2));
    fakebank::ForgetCalls(dir);
    EXPECT_EQ(Call("CheckWorkStatus"), Number(0));
    EXPECT_EQ(LastError(), Number(0));
    EXPECT_TRUE(fakebank::Calls(dir).empty());
    EXPECT_EQ(Call("GetManageCtrlVersion"), Text("1.1.1"));
    EXPECT_EQ(Call("CheckDriverEdition"), Text("9.0.5-43"));
    Unload();
    browser = std::make_unique<FakeBrowser>();
    page = Page();
  }
}

// The joined serials and the summed counts over both libraries, in path order.
TEST_F(NpPluginTest, AllMediaIdsAndCounts) {
  InstallBoth();
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    std::string control;
    ScriptValue ids, counts;
  } cases[] = {
      {"72.GetMediaID.text=2A01|2A02\n73.GetMediaID.text=3B01\n72.GetListNum.ret=2\n73.GetListNum.ret=1\n",
       Text("2A01|2A02|3B01"), Number(3)},
      {"72.GetMediaID.text=2A01\n72.GetMediaID.ret=-101\n73.GetMediaID.text=3B01\n", Text("3B01"), Number(0)},
      {"72.GetMediaID.ret=-102\n73.GetMediaID.text=3B01\n", Text("3B01"), Number(0)},
      // Keys the bank plug-in could not list: that failure, not the other serials without them.
      {"72.GetMediaID.ret=-1104\n73.GetMediaID.text=3B01\n", Number(-1104), Number(0)},
      {"73.GetMediaID.text=3B01\n", Text("3B01"), Number(0)},
      {"", Text(""), Number(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    Control(c.control);
    EXPECT_EQ(Call("GetAllMediaID"), c.ids);
    EXPECT_EQ(LastError(), c.ids.type == NPVariantType_Int32 ? c.ids : Number(0));
    EXPECT_EQ(Call("GetAllListNum"), c.counts);
  }
  // GetAllListNum leaves the last result alone.
  Control("GetMediaID.ret=-101\nGetListNum.ret=4\n");
  EXPECT_EQ(Call("GetMediaID", {Str("73")}), Number(-101));
  EXPECT_EQ(Call("GetAllListNum"), Number(8));
  EXPECT_EQ(LastError(), Number(-101));
}

// Results larger than the specified areas, from a plug-in that ignores the room it is given:
// five keys' serials and a long name list arrive whole (AddressSanitizer watches the areas).
TEST_F(NpPluginTest, LargeResultsFitTheirAreas) {
  InstallBoth();
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string serials = fakebank::FiveSerials(), names = fakebank::NameList(2000);
  Control("room=ignore\n73.GetMediaID.room=ignore\n73.GetMediaID.text=" + serials +
          "\n73.getAllCertDN.room=ignore\n73.getAllCertDN.text=" + names + "\n");
  EXPECT_EQ(Call("GetMediaID", {Str("73")}), Text(serials));
  EXPECT_EQ(Call("GetAllCertDN", {Str("73"), Str("3B00000000000000")}), Text(names));
  EXPECT_EQ(Call("GetAllMediaID"), Text(serials));
  const std::vector<std::string> calls = fakebank::Calls(dir);
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "73 getAllCertDN sn=3B00000000000000 out=area len=" + std::to_string(names.size() + 2)),
            calls.end());
}

// A listing that outgrew its area between the size query and the call: the plug-in answers -1101
// with the length it needs, and the method calls it again in an area of that room.
TEST_F(NpPluginTest, ListingThatOutgrewItsAreaIsAskedAgain) {
  InstallBoth();
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string serials = fakebank::FiveSerials(), names = fakebank::NameList(600);
  Control("73.GetMediaID.size=18\n73.GetMediaID.text=" + serials +
          "\n73.getAllCertDN.size=10\n73.getAllCertDN.text=" + names + "\n");
  EXPECT_EQ(Call("GetMediaID", {Str("73")}), Text(serials));
  EXPECT_EQ(LastError(), Number(0));
  EXPECT_EQ(Call("GetAllCertDN", {Str("73"), Str("3B00000000000000")}), Text(names));
  EXPECT_EQ(Call("GetAllMediaID"), Text(serials));
  std::vector<std::string> calls = fakebank::Calls(dir);
  calls.erase(std::remove_if(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.compare(0, 3, "73 ") != 0; }),
              calls.end());
  const std::vector<std::string> expected = {
      "73 GetMediaID  out=null len=0",
      "73 GetMediaID  out=area len=60",
      "73 GetMediaID  out=area len=" + std::to_string(serials.size() + 2),
      "73 getAllCertDN sn=3B00000000000000 out=null len=0",
      "73 getAllCertDN sn=3B00000000000000 out=area len=256",
      "73 getAllCertDN sn=3B00000000000000 out=area len=" + std::to_string(names.size() + 2),
      "73 GetMediaID  out=null len=0",
      "73 GetMediaID  out=area len=60",
      "73 GetMediaID  out=area len=" + std::to_string(serials.size() + 2),
  };
  EXPECT_EQ(calls, expected);
}

// Common data and form data accumulate across calls and pages of the process; PackSignDataP7
// clears both whatever its outcome.
TEST_F(NpPluginTest, FormAndCommonDataAndSigning) {
  // A 73 library with every entry point, as another maker's plug-in would offer them.
  Install("librnbsQVTK72.so", fakebank::Entries::kSystem);
  Install("librnbsQVTK73.so", fakebank::Entries::kAll);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Open(second));

  EXPECT_EQ(Call("AddCommonData", {Str("72"), Str("a")}), Text("a"));
  EXPECT_EQ(Invoke(second.object, "AddCommonData", {Str("73"), Str("b")}).value, Text("ab"));
  EXPECT_EQ(Call("AddCommonData", {Str("41"), Str("c")}), Number(kNoFunction));
  EXPECT_EQ(LastError(), Number(kNoFunction));
  EXPECT_EQ(Call("GetDataToKey", {Str("73")}), Text("ab"));  // no form data: the common data
  EXPECT_EQ(LastError(), Number(0));

  EXPECT_EQ(Call("AddFormData", {Str("73"), Bool(true), Int(1), Str("amount"), Str("5")}),
            Text("amount=5;"));
  EXPECT_EQ(Call("AddFormData", {Str("73"), Bool(false), Int(2), Str("to"), Str("x")}),
            Text("amount=5;to=x;"));
  EXPECT_EQ(Call("AddFormData", {Str("72"), Bool(false), Int(2), Str("to"), Str("y")}),
            Number(kNoFunction));
  // Wrong argument types: the call fails before anything is done.
  EXPECT_FALSE(Invoke(page.object, "AddFormData", {Str("73"), Bool(true), Str("3"), Str("k"), Str("v")}).ok);
  EXPECT_FALSE(Invoke(page.object, "AddFormData", {Str("73"), Bool(true), Int(3), Str("k")}).ok);
  EXPECT_FALSE(Invoke(page.object, "GetMediaID", {Int(72)}).ok);
  EXPECT_EQ(LastError(), Number(kNoFunction));  // unchanged by the refused calls
  EXPECT_EQ(Call("GetDataToKey", {Str("73")}), Text("DATA[amount=5;to=x;]"));
  EXPECT_EQ(Call("GetDataToKey", {Str("72")}), Number(kNoFunction));

  // Signing with packing: the PKCS#7 text, the attached content when asked; texts cleared.
  const std::vector<std::string> before = fakebank::Calls(dir);
  EXPECT_EQ(Call("PackSignDataP7", {Str("73"), Str("SHA256"), Str("pay 5"), Str("CN=c"), Bool(true)}),
            Text("P7[CERT(CN=c)|SIG(pay 5)|pay 5]"));
  EXPECT_EQ(LastError(), Number(0));
  const std::vector<std::string> calls = fakebank::Calls(dir);
  EXPECT_EQ(calls[before.size()], "73 GetSignature plain=pay 5 plainLen=5 dn=CN=c dnLen=4 hash=SHA256 "
                                  "hashLen=6 sig=null sigLen=0 cert=null certLen=0");
  EXPECT_EQ(Call("GetDataToKey", {Str("73")}), Text(""));
  EXPECT_EQ(Call("AddCommonData", {Str("73"), Str("z")}), Text("z"));
  EXPECT_EQ(Call("PackSignDataP7", {Str("73"), Str("SM3"), Str("t"), Str("CN=c"), Bool(false)}),
            Text("P7[CERT(CN=c)|SIG(t)|]"));

  struct Case {
    const char* what;
    std::string control;
    const char* tag;
    ScriptValue result, lastError;
  } cases[] = {
      // This system's plug-in signs, then has nothing to pack with.
      {"no PackSignDataP7", "", "72", Number(kNoFunction), Number(kNoFunction)},
      {"size call fails", "GetSignature.ret=3001\n", "73", Number(3001), Number(3001)},
      {"signing call fails", "GetSignature.ret=2014\nGetSignature.ret.size=0\n", "73", Number(2014),
       Number(2014)},
      {"packing answers false", "PackSignDataP7.ret=0\n", "73", Nothing(), Number(0)},
      {"no signature size", "GetSignature.siglen=0\n", "73", Number(kNoFunction), Number(kNoFunction)},
      {"huge certificate size", "GetSignature.certlen=1048577\n", "73", Number(kNoFunction),
       Number(kNoFunction)},
      {"negative packing size", "PackSignDataP7.size=-4\n", "73", Number(kNoFunction), Number(kNoFunction)},
      {"tag without GetSignature", "", "41", Number(kNoFunction), Number(kNoFunction)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Control(c.control);
    Call("AddCommonData", {Str("72"), Str("kept?")});
    const std::size_t callsBefore = fakebank::Calls(dir).size();
    EXPECT_EQ(Call("PackSignDataP7", {Str(c.tag), Str("SM3"), Str("t"), Str("CN=a"), Bool(false)}), c.result);
    EXPECT_EQ(LastError(), c.lastError);
    EXPECT_EQ(Call("AddCommonData", {Str("72"), Str("x")}), Text("x")) << "texts not cleared";
    if (std::string(c.tag) == "72") {
      const std::vector<std::string> now = fakebank::Calls(dir);
      ASSERT_EQ(now.size(), callsBefore + 2) << "this system's plug-in signs first";
      EXPECT_NE(now.back().find("72 GetSignature plain=t plainLen=1 dn=CN=a"), std::string::npos);
      EXPECT_NE(now.back().find("sig=area sigLen=6 cert=area certLen=10"), std::string::npos);
    }
  }
  EXPECT_FALSE(Invoke(page.object, "PackSignDataP7", {Str("73"), Str("SM3"), Str("t"), Str("CN=a")}).ok);
}

// Only pages of the listed origins get the scriptable object.
TEST_F(NpPluginTest, OnlyListedOriginsGetTheObject) {
  InstallBoth();
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
  struct Case {
    const char* what;
    const char* origins;  // null: no settings file
    std::string href;
    FakeBrowser::Location location;
    bool granted;
  } cases[] = {
      {"listed", "https://bank.example\n", "https://bank.example/pay", FakeBrowser::Location::kObject, true},
      {"listed among others", "# the bank's pages\nhttps://other.example\n  HTTPS://Bank.Example/  \n",
       "https://BANK.example/pay?x=1#y", FakeBrowser::Location::kObject, true},
      {"with its port", "https://bank.example:8443\n", "https://bank.example:8443/a", FakeBrowser::Location::kObject, true},
      {"location given as text", "https://bank.example\n", "https://bank.example/", FakeBrowser::Location::kText, true},
      {"unlisted", "https://bank.example\n", "https://evil.example/bank.example", FakeBrowser::Location::kObject, false},
      {"another port", "https://bank.example\n", "https://bank.example:444/", FakeBrowser::Location::kObject, false},
      {"another scheme", "https://bank.example\n", "http://bank.example/", FakeBrowser::Location::kObject, false},
      {"user part", "https://bank.example\n", "https://bank.example@evil.example/", FakeBrowser::Location::kObject, false},
      {"empty list", "", "https://bank.example/", FakeBrowser::Location::kObject, false},
      {"no file", nullptr, "https://bank.example/", FakeBrowser::Location::kObject, false},
      {"location fails", "https://bank.example\n", "https://bank.example/", FakeBrowser::Location::kMissing, false},
      {"no window", "https://bank.example\n", "https://bank.example/", FakeBrowser::Location::kNoWindow, false},
      {"not a URL", "https://bank.example\n", "about:blank", FakeBrowser::Location::kObject, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.origins != nullptr) {
      Origins(c.origins);
    } else {
      fs::remove(KavroPaths::kNpPluginOriginsFile);
    }
    browser->href = c.href;
    browser->location = c.location;
    Page p;
    ASSERT_NO_FATAL_FAILURE(Open(p));
    EXPECT_EQ(p.object != nullptr, c.granted);
    if (p.object != nullptr) {
      EXPECT_EQ(Invoke(p.object, "CheckDriverEdition").value, Text("9.0.5-43"));
    }
    Close(p);
  }
}

}  // namespace
