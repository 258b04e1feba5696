// The token API's frame without a daemon: the function table, argument checks that come before
// any connection, and calls that find no daemon.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "KavroPaths.h"
#include "KavroToken.h"
#include "other_user.h"

namespace {

// Names of the 39 exports in table order: entry i of the table must be the export named here at
// index i, and failures print i + 1 with the name.
const char* const kTableNames[39] = {
    "KavroT_ContextInit",      "KavroT_ContextFinal",       "KavroT_AddCertToSystem",
    "KavroT_GetSlotList",      "KavroT_AppendEventInfo",    "KavroT_WaitForEvent",
    "KavroT_InitToken",        "KavroT_ClearToken",         "KavroT_GetRandBytes",
    "KavroT_ManTokenParam",    "KavroT_GetDeviceInfo",      "KavroT_GetObjectList",
    "KavroT_CreateObject",     "KavroT_ReadObject",         "KavroT_ReadObjectEx",
    "KavroT_UpdateObject",     "KavroT_DeleteObject",       "KavroT_Login",
    "KavroT_LoginEx",          "KavroT_Logout",             "KavroT_SetPin",
    "KavroT_ChangePin",        "KavroT_ReloadPin",          "KavroT_GeneratePairKey",
    "KavroT_GeneratePairKeyEx", "KavroT_ImportPairKey",     "KavroT_ImportPairKeyForPXRT",
    "KavroT_ExportPairKey",    "KavroT_RsaEncrypt",         "KavroT_RsaDecrypt",
    "KavroT_RsaSign",          "KavroT_ECCSign",            "KavroT_RsaSign_rnb",
    "KavroT_RsaVerify",        "KavroT_DevAlgCalc",         "KavroT_EccSign",
    "KavroT_EccVerify",        "KavroT_EccEncrypt",         "KavroT_EccDecrypt",
};

// Reads the whole file into a string; if the file cannot be opened the result is empty, so the
// trace checks below fail on find instead of crashing.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TokenApiFrame, FunctionTableHoldsTheExportsInOrder) {
  void* table = nullptr;
  // The table comes back through the out pointer; it is checked first as raw bytes, then through
  // its struct type.
  ASSERT_EQ(KavroT_GetFunctionList(&table), 0u);
  ASSERT_NE(table, nullptr);
  const auto* bytes = static_cast<const unsigned char*>(table);
  // The first 8 bytes must equal this fixed header exactly; the 39 function pointers follow
  // straight after it.
  EXPECT_EQ(std::memcmp(bytes, "\x01\x00\x01\x03\x00\x00\x00\x00", 8), 0);
  void* entries[39];
  // The pointers are copied out with memcpy rather than read in place at bytes + 8, so no pointer
  // is loaded from an address that may not be aligned for it.
  std::memcpy(entries, bytes + 8, sizeof(entries));
  for (int i = 0; i < 39; ++i) {
    // Every entry is the export of its name.
    EXPECT_NE(entries[i], nullptr) << i + 1 << " " << kTableNames[i];
    // dlsym with RTLD_DEFAULT searches the loaded objects by name, so each entry must be the very
    // address exported under that name, not just some non-null function.
    EXPECT_EQ(entries[i], dlsym(RTLD_DEFAULT, kTableNames[i])) << i + 1 << " " << kTableNames[i];
  }
  // Reading the same memory as KAVROT_FUNCTION_LIST checks that the struct's named field lines up
  // with the raw layout.
  const auto* list = static_cast<const KAVROT_FUNCTION_LIST*>(table);
  EXPECT_EQ(list->KavroT_WaitForEvent, &KavroT_WaitForEvent);
  EXPECT_EQ(KavroT_GetFunctionList(nullptr), KAVROT_E_INVALID_ARGUMENT);
}

// Bad arguments are refused before any connection: there is no daemon here at all.
TEST(TokenApiFrame, ArgumentChecksComeFirst) {
  _KAVRO_EVENT_INFO event{};
  uint32_t cursor = 0;
  // Each row pairs a label, printed when its check fails, with the call under test.
  const struct {
    const char* what;
    std::function<uint32_t()> call;
  } rows[] = {
      {"ContextInit without a cursor", [] { return KavroT_ContextInit(nullptr); }},
      {"GetSlotList without a count", [] { return KavroT_GetSlotList(1, nullptr, nullptr); }},
      {"AppendEventInfo without a record", [] { return KavroT_AppendEventInfo(0, nullptr); }},
      {"WaitForEvent without a record", [&] { return KavroT_WaitForEvent(1, 0, nullptr, &cursor); }},
      {"WaitForEvent without a cursor", [&] { return KavroT_WaitForEvent(1, 0, &event, nullptr); }},
      {"GetRandBytes without output", [] { return KavroT_GetRandBytes(1, nullptr, 8); }},
      {"GetDeviceInfo without a record", [] { return KavroT_GetDeviceInfo(1, 0, nullptr); }},
      {"GeneratePairKey without an id", [] { return KavroT_GeneratePairKey(1, nullptr, 1024, nullptr, 0); }},
      {"GeneratePairKeyEx with 4 items",
       [] {
         // Zeroed room for four items of 57 bytes each, and all three id outputs are given, so the
         // refusal comes from the item count alone.
         uint32_t a = 0, b = 0, c = 0;
         unsigned char items[4 * 57] = {};
         return KavroT_GeneratePairKeyEx(1, 4, reinterpret_cast<_S_DEV_KEYPAIRINFO*>(items), &a, &b, &c);
       }},
      {"ImportPairKey without a blob",
       [] {
         // The id and the length are supplied; only the blob pointer is null, so that is what gets
         // refused.
         uint32_t id = 0;
         return KavroT_ImportPairKey(1, &id, 0x10000, nullptr, 2304);
       }},
      {"ExportPairKey without a length", [] { return KavroT_ExportPairKey(1, 1, 0x20000, nullptr, nullptr); }},
      {"InitToken without a request", [] { return KavroT_InitToken(1, nullptr); }},
      {"InitToken with a label length but no label",
       [] {
         // A value-initialised info has a null label pointer; with a length of 3 this pair must be
         // refused.
         _S_DEV_INITINFO info{};
         info.dwLabelLength = 3;
         return KavroT_InitToken(1, &info);
       }},
      {"load type without output",
       [] { return KavroT_ManTokenParam(1, KAVROT_PARAM_LOAD_TYPE, nullptr); }},
  };
  // Every row must give KAVROT_E_INVALID_ARGUMENT: a call that reached for the daemon instead
  // would return KAVROT_E_NO_CONNECTION, since none runs in this test.
  for (const auto& row : rows) EXPECT_EQ(row.call(), KAVROT_E_INVALID_ARGUMENT) << row.what;
}

TEST(TokenApiFrame, WithoutADaemonCallsFindNoConnection) {
  // Outputs start at non-zero values so the test can see that a call failing for want of a daemon
  // leaves them untouched.
  uint32_t cursor = 7;
  EXPECT_EQ(KavroT_ContextInit(&cursor), KAVROT_E_NO_CONNECTION);
  EXPECT_EQ(cursor, 7u);
  uint32_t count = 5;
  EXPECT_EQ(KavroT_GetSlotList(1, nullptr, &count), KAVROT_E_NO_CONNECTION);
  EXPECT_EQ(count, 5u);
  _KAVRO_EVENT_INFO event{};
  EXPECT_EQ(KavroT_AppendEventInfo(0, &event), KAVROT_E_NO_CONNECTION);
  EXPECT_EQ(KavroT_WaitForEvent(1, 0, &event, &cursor), KAVROT_E_NO_CONNECTION);
  unsigned char random[8];
  EXPECT_EQ(KavroT_GetRandBytes(1, random, sizeof(random)), KAVROT_E_NO_CONNECTION);
  _S_DEV_CONFIG config{};
  EXPECT_EQ(KavroT_GetDeviceInfo(1, 0, &config), KAVROT_E_NO_CONNECTION);
  // Calls that need nobody.
  EXPECT_EQ(KavroT_ContextFinal(), 0u);
  // These calls succeed with no daemon, so they must not open a connection.
  EXPECT_EQ(KavroT_AddCertToSystem(), 0u);
  EXPECT_EQ(KavroT_ManTokenParam(1, KAVROT_PARAM_NOP, nullptr), 0u);
  // Export sizes are known without the key.
  uint32_t size = 0;
  // With a null output buffer the call only reports the size: 0x10000 gives 2304 bytes and 0x20000
  // gives 768, without asking any key.
  EXPECT_EQ(KavroT_ExportPairKey(1, 1, 0x10000, nullptr, &size), 0u);
  EXPECT_EQ(size, 2304u);
  EXPECT_EQ(KavroT_ExportPairKey(1, 1, 0x20000, nullptr, &size), 0u);
  EXPECT_EQ(size, 768u);
}

TEST(TokenApiFrame, ContextFinalAndUnloadAreTraced) {
  EXPECT_EQ(KavroT_ContextFinal(), 0u);
  // The child calls exit, which runs the library's unload in the child; its trace line lands in
  // the same trace file this process then reads.
  const pid_t child = rnbtest::ForkOfOneThread();
  ASSERT_GE(child, 0);
  if (child == 0) ::exit(0);  // the library's unload runs as the process ends
  int status = -1;
  // Waiting for the child first ensures its unload has finished writing before the file is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string trace = ReadFile(KavroPaths::kTokenTraceFile);
  EXPECT_NE(trace.find("<Function KavroT_ContextFinal Entry>"), std::string::npos);
  EXPECT_NE(trace.find("<Function KavroT_ContextFinal Leave> OK"), std::string::npos);
  // The whole trace is printed on failure to show what was logged instead.
  EXPECT_NE(trace.find("<Function Token_unload Entry>"), std::string::npos) << trace;
}

}  // namespace
