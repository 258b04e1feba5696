// libW5Pinpad_RNB's dynamic symbol table holds its exported families and nothing else, and the
// entry points bind by name with dlopen and dlsym.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

namespace {

// "nm -DC --defined-only": the demangled names the library defines.
std::set<std::string> DefinedSymbols(const std::string& library) {
  // Runs nm with -D (dynamic table), -C (demangled) and --defined-only through a pipe and keeps
  // everything after the second space, so demangled signatures with inner spaces stay whole. Lines
  // with fewer than two spaces are skipped.
  std::set<std::string> names;
  const std::string command = "nm -DC --defined-only '" + library + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  // If the pipe cannot be opened the set is empty, which the ASSERT_FALSE in the test turns into a
  // failure.
  if (pipe == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // "<address> <type> <name>"
    const std::size_t first = s.find(' ');
    const std::size_t second = s.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    names.insert(s.substr(second + 1));
  }
  ::pclose(pipe);
  return names;
}

TEST(Exports, OnlyTheFamilies) {
  const std::set<std::string> names = DefinedSymbols(RNB_PINPAD_LIBRARY);
  ASSERT_FALSE(names.empty());
  // Every defined name must match one family, so any stray export fails; the required names must
  // each appear exactly once and KavroT_Login must not appear.
  const std::regex allowed(
      "(Pinpad_(Indicator|CreateKeyEx|Param|NSChooseFile|SaveFile)|Run|gLangType|gToolLangId|gCSPLangId"
      "|(Doc|Node|Prop)_[A-Za-z]+\\(.*\\)"
      "|(VerifyPinEnc|ChangePinEnc|InitDevEnc|SetPinEnc|ConfirmEnc|ConfirmSignatureInfoEnc|WaitLongTimeProcessingEnc"
      "|OpenWeb|SaveLog|MessageEnc|SetLanguage|VerifyPin|ChangePin|InitDev|SetPin|Confirm|getConfirmValue"
      "|WaitLongTimeProcessing|VerifySignInfoEnc|ConfirmSignatureInfo|getConfirmSignatureValue|VerifySignInfo"
      "|DePinPadSo::DePinPadSo)\\(.*\\)"
      "|_init|_fini|_edata|_end|__bss_start|(PINPAD|LIBW5PINPAD)[A-Za-z0-9_.]*)");
  for (const std::string& name : names) EXPECT_TRUE(std::regex_match(name, allowed)) << name;
  for (const char* required :
       {"Pinpad_Indicator", "Pinpad_CreateKeyEx", "Pinpad_Param", "Pinpad_NSChooseFile", "Pinpad_SaveFile", "Run",
        "gLangType", "gToolLangId", "gCSPLangId", "Doc_SetXMLData(unsigned char*, unsigned int)",
        "Doc_CloseHandle(void**)", "Node_GetNodeData(void*, char*, int, char*)", "Prop_GetProperData(void*, char*)",
        "OpenWeb()", "DePinPadSo::DePinPadSo()"}) {
    EXPECT_EQ(names.count(required), 1u) << required;
  }
  EXPECT_EQ(names.count("KavroT_Login"), 0u);
}

TEST(Exports, EntriesBindByName) {
  // dlsym must find the plain entry names and the data symbol, and must return null for names
  // outside the families.
  void* library = ::dlopen(RNB_PINPAD_LIBRARY, RTLD_LAZY | RTLD_NODELETE);
  ASSERT_NE(library, nullptr) << ::dlerror();
  for (const char* name : {"Pinpad_Indicator", "Pinpad_CreateKeyEx", "Pinpad_Param", "Pinpad_NSChooseFile",
                           "Pinpad_SaveFile", "Run", "gLangType"}) {
    EXPECT_NE(::dlsym(library, name), nullptr) << name;
  }
  for (const char* absent : {"Pinpad_VerifyData", "Pinpad_ShowDialog", "localizedString"}) {
    EXPECT_EQ(::dlsym(library, absent), nullptr) << absent;
  }
  ::dlclose(library);
}

}  // namespace
