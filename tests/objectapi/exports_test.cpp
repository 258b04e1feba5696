// libW5Token_RNB's object-API exports: every name of the family resolves by name (callers bind
// them so), spelled as they are; the function table's own accessor stays inside the library.
#include <dlfcn.h>

#include <gtest/gtest.h>


namespace {

// The 50 functions of the table in table order, then the one outside it.
const char* const kNames[51] = {
    "P11_TOKEN_ContextInit",       "P11_TOKEN_ContextFinal",      "P11_TOKEN_GetSlotList",
    "P11_TOKEN_GetSlotInfo",       "P11_TOKEN_GetTokenInfo",      "P11_TOKEN_GetMechanismList",
    "P11_TOKEN_GetMechanismInfo",  "P11_TOKEN_InitToken",         "P11_TOKEN_CleanCache",
    "P11_TOKEN_InitPIN",           "P11_TOKEN_SetPIN",            "P11_TOKEN_Login",
    "P11_TOKEN_LogOut",            "P11_TOKEN_GetAttribute",      "P11_TOKEN_SetAttribute",
    "P11_TOKEN_RemoveAttribute",   "P11_TOKEN_CreateObjcet",      "P11_TOKEN_CreateTokenObjcet",
    "P11_TOKEN_DeleteObject",      "P11_TOKEN_GetObjectSize",     "P11_TOKEN_FindObjectsInit",
    "P11_TOKEN_FindObjects",       "P11_TOKEN_FindObjectsFinal",  "P11_TOKEN_EncryptInit",
    "P11_TOKEN_EncryptUpdate",     "P11_TOKEN_EncryptFinal",      "P11_TOKEN_DecryptInit",
    "P11_TOKEN_Decrypt",           "P11_TOKEN_DecryptUpdate",     "P11_TOKEN_DecryptFinal",
    "P11_TOKEN_DigestInit",        "P11_TOKEN_Digest",            "P11_TOKEN_DigestUpdate",
    "P11_TOKEN_DigestFinal",       "P11_TOKEN_Sign",              "P11_TOKEN_Verify",
    "P11_TOKEN_VerifyRecover",     "P11_TOKEN_SeedRandom",        "P11_TOKEN_GenerateRandom",
    "P11_TOKEN_GeneratePairKey",   "P11_TOKEN_GeneratePairKey_1", "P11_TOKEN_GeneratePairKeyEx",
    "P11_TOKEN_ExportPairKey",     "P11_TOKEN_ManTokenParam",     "P11_TOKEN_SignPKCS7",
    "P11_TOKEN_AppendEvent",       "P11_TOKEN_WaitEvent",         "P11_TOKEN_Base64Encode",
    "P11_TOKEN_Base64Decode",      "P11_TOKEN_Sign_RNB",          "P11_TOKEN_Sign_RNB_Token",
};

TEST(ObjectApiExports, NamesResolveAndTheTableAccessorStaysInside) {
  void* library = dlopen(RNB_TOKEN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : kNames) EXPECT_NE(dlsym(library, name), nullptr) << name;
  EXPECT_EQ(dlsym(library, "KavroPT_GetFunctionList"), nullptr);
  EXPECT_EQ(dlsym(library, "g_PT_functionList"), nullptr);
  dlclose(library);
}

}  // namespace
