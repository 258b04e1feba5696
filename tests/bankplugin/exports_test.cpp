// The two installed builds of the plug-in: what they export, the installation check and the
// version text, and both builds loaded into one process.
#include <dlfcn.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "KavroPaths.h"

namespace {

const std::string kDir = KavroPaths::kInstallDir;
const std::string kPlugins[] = {kDir + KavroPaths::kBankPlugin72, kDir + KavroPaths::kBankPlugin73};

const std::set<std::string> kBankExports = {
    "CheckDevice",    "CheckWorkStatus", "GetMediaID",          "GetListNum",
    "GetDeviceSN",    "CheckDriver",     "CheckDriverEdition",  "getAllCertDN",
    "GetSignature",   "EnumCertsDNByIsser", "InitCard",         "GetIDValue",
    "CreatePKCS10",   "WritePKCS7",      "GetPubKeySignValue",  "ChangePIN",
    "deleteTempKeyOrCert"};

// The dynamic symbols a library defines.
std::set<std::string> DefinedSymbols(const std::string& path) {
  std::set<std::string> names;
  FILE* nm = ::popen(("nm -D --defined-only " + path).c_str(), "r");
  if (nm == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof(line), nm) != nullptr) {
    char type = 0;
    char name[900] = {};
    if (std::sscanf(line, "%*s %c %899s", &type, name) == 2 && type != 'A') names.insert(name);
  }
  EXPECT_EQ(::pclose(nm), 0);
  return names;
}

class Plugin {
 public:
  Plugin(const std::string& path, int mode) : m_handle(::dlopen(path.c_str(), mode)) {}
  ~Plugin() {
    if (m_handle != nullptr) ::dlclose(m_handle);
  }
  bool Loaded() const { return m_handle != nullptr; }
  template <typename F>
  F* Get(const char* name) const {
    return reinterpret_cast<F*>(::dlsym(m_handle, name));
  }

 private:
  void* m_handle;
};

TEST(BankPluginBuilds, ExportOnlyBankFunctions) {
  for (const std::string& path : kPlugins) {
    const std::set<std::string> names = DefinedSymbols(path);
    EXPECT_TRUE(names.count("CheckDriver") && names.count("CheckDriverEdition")) << path;
    for (const std::string& name : names) {
      EXPECT_TRUE(kBankExports.count(name)) << path << " exports " << name;
    }
  }
}

// The enrolment module's plain-named queries differ from exports only by case or not at all from
// member names: none of them is in either build's dynamic symbol table.
TEST(BankPluginBuilds, PrefixQueriesStayInside) {
  for (const std::string& path : kPlugins) {
    const std::set<std::string> names = DefinedSymbols(path);
    for (const char* name : {"getVersion", "getMediaID", "getMediaIDCounts", "checkDevice",
                             "initCardWithMediaID", "getDeviceID"}) {
      EXPECT_EQ(names.count(name), 0u) << path << " exports " << name;
    }
    EXPECT_EQ(names.count("GetMediaID"), 1u) << path;
  }
}

// The dynamic symbols a library takes from others.
std::set<std::string> UndefinedSymbols(const std::string& path) {
  std::set<std::string> names;
  FILE* nm = ::popen(("nm -D --undefined-only " + path).c_str(), "r");
  if (nm == nullptr) return names;
  char line[1024];
  char name[900] = {};
  while (std::fgets(line, sizeof(line), nm) != nullptr)
    if (std::sscanf(line, " U %899s", name) == 1) names.insert(name);
  EXPECT_EQ(::pclose(nm), 0);
  return names;
}

// The bank text's parser is the token library's: each build imports it and keeps no copy.
TEST(BankPluginBuilds, ParseTheBankTextWithTheTokenLibrary) {
  const std::string parse = "_ZN8TLVParse5ParseEPhjPNS_9stTLVDataE";
  EXPECT_TRUE(DefinedSymbols(kDir + KavroPaths::kTokenLibrary).count(parse));
  for (const std::string& path : kPlugins) EXPECT_TRUE(UndefinedSymbols(path).count(parse)) << path;
}

TEST(BankPluginBuilds, InstallationCheckAndVersionText) {
  Plugin p72(kPlugins[0], RTLD_NOW | RTLD_GLOBAL);
  Plugin p73(kPlugins[1], RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(p72.Loaded()) << dlerror();
  ASSERT_TRUE(p73.Loaded()) << dlerror();
  for (const Plugin* p : {&p72, &p73}) {
    auto* edition = p->Get<int(char*)>("CheckDriverEdition");
    ASSERT_NE(edition, nullptr);
    char text[12];
    std::memset(text, '#', sizeof(text));
    EXPECT_EQ(edition(text), 0);
    EXPECT_EQ(std::string(text, 10), std::string("9.0.5-43\0#", 10)) << "nine bytes written";
  }

  // Both builds test both names; the buffer is never touched.
  const auto bothAnswer = [&](int expected, const char* what) {
    for (const Plugin* p : {&p72, &p73}) {
      char untouched = '#';
      EXPECT_EQ(p->Get<int(char*)>("CheckDriver")(&untouched), expected) << what;
      EXPECT_EQ(untouched, '#');
    }
  };
  bothAnswer(1, "both installed");
  for (const std::string& path : kPlugins) {
    const std::string aside = path + ".aside";
    ASSERT_EQ(std::rename(path.c_str(), aside.c_str()), 0);
    bothAnswer(0, path.c_str());
    ASSERT_EQ(std::rename(aside.c_str(), path.c_str()), 0);
  }
  bothAnswer(1, "both back");
}

// Whether a library whose file name holds `name` is mapped into this process.
bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

// Loading the builds (as the browser's host does, both into one process) leaves the PIN pad
// library and its GUI toolkit unloaded until a dialog is shown.
TEST(BankPluginBuilds, LoadingLeavesThePinPadLibraryForItsFirstDialog) {
  Plugin p72(kPlugins[0], RTLD_NOW);
  Plugin p73(kPlugins[1], RTLD_NOW);
  ASSERT_TRUE(p72.Loaded()) << dlerror();
  ASSERT_TRUE(p73.Loaded()) << dlerror();
  ASSERT_TRUE(Mapped(KavroPaths::kTokenLibrary));
  EXPECT_FALSE(Mapped(KavroPaths::kPinpadLibrary));
  EXPECT_FALSE(Mapped("libQt5"));
}

}  // namespace
