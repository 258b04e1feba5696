// libW5Token_RNB loads with every symbol resolved and shows only its exported families and the
// bank text's parser class.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool StartsWithAny(const std::string& name, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes)
    if (name.compare(0, p.size(), p) == 0) return true;
  return false;
}

TEST(TokenLibrary, LoadsAndExportsItsFamiliesOnly) {
  void* library = dlopen(RNB_TOKEN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* symbol : {"Ossl_DigestInit", "Ossl_RsaPublic_crypt", "ALG_Digest",
                             "_ZN8TLVParse5ParseEPhjPNS_9stTLVDataE"})
    EXPECT_NE(dlsym(library, symbol), nullptr) << symbol;
  dlclose(library);

  // Every defined dynamic symbol belongs to an exported family.
  const std::string command = std::string("nm -D --defined-only ") + RNB_TOKEN_LIBRARY;
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  const std::vector<std::string> families = {"Ossl_", "ALG_", "KavroT_", "P11_TOKEN_",
                                             "_ZN8TLVParse"};
  char line[1024];
  int exported = 0;
  while (std::fgets(line, sizeof(line), nm) != nullptr) {
    char type = 0;
    char name[900] = {};
    if (std::sscanf(line, "%*s %c %899s", &type, name) != 2) continue;
    if (type == 'A') continue;  // version nodes
    ++exported;
    EXPECT_TRUE(StartsWithAny(name, families)) << name;
  }
  EXPECT_EQ(pclose(nm), 0);
  EXPECT_GT(exported, 10);
}

}  // namespace
