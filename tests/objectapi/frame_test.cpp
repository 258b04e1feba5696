// The object API's frame and function table, without a daemon: what each kind of exception
// becomes and which trace lines it leaves, and the table's layout; and what a slot's information
// comes to beside a fake daemon that keeps ending the connection.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "FakeDaemon.h"
#include "KavroTokenStore.h"
#include "ObjectFixture.h"
#include "P11ObjectList.h"
#include "P11Token.h"
#include "devcmd/KavroSocketIns.h"
#include "frame/FunctionTable.h"
#include "frame/ObjectFrame.h"
#include "other_user.h"

namespace {

using rnbtest::TraceFile;

bool Traced(const std::string& text) { return TraceFile().find(text) != std::string::npos; }

TEST(ObjectApiFrame, ExceptionsBecomeCodesWithTheirTraceLines) {
  const struct {
    const char* name;
    p11t::FrameTrace trace;
    std::function<std::uint32_t()> body;
    std::uint32_t code;
    const char* line;     // expected in the trace, or null
    const char* absent;   // not expected, or null
  } rows[] = {
      {"QvtCase", {"QvtCase"},
       [] () -> std::uint32_t { throw Kavro::CQVTException(0xE0110052, "HANDLE INVALID", "P11Object", "WriteToToken", 7); },
       0xE0110052, "QvtCase Error=E0110052", "QvtCase Info="},
      {"QvtPosition", {"QvtPosition", KRW::KRW_TRACE_LEVEL_INFO, false, false, true},
       [] () -> std::uint32_t { throw Kavro::CQVTException(0xE0110055, "Too Small!", "P11Object", "GetValue", 42); },
       0xE0110055, "QvtPosition Info=\nFile:P11Object\nFunction:GetValue\nLine:42\n", nullptr},
      {"KrwCase", {"KrwCase"},
       [] () -> std::uint32_t { KRW::KrwThrow(KRW::KRW_E_OUTOFMEMORY); },
       KRW::KRW_E_OUTOFMEMORY, "KrwCase Error=8007000E", nullptr},
      {"ZeroCase", {"ZeroCase"},
       [] () -> std::uint32_t { KRW::KrwThrow(0); },
       P11T_E_GENERAL, "ZeroCase Error=E011FFFF", nullptr},
      {"AllocCase", {"AllocCase"},
       [] () -> std::uint32_t { throw std::bad_alloc(); },
       P11T_E_GENERAL, nullptr, "AllocCase Error"},
      {"AllocListed", {"AllocListed", KRW::KRW_TRACE_LEVEL_ERROR, true},
       [] () -> std::uint32_t { throw std::runtime_error("x"); },
       P11T_E_GENERAL, "AllocListed Error!!!", nullptr},
      {"ReturnedCode", {"ReturnedCode"},
       [] () -> std::uint32_t { return 0x8010002Eu; },
       0x8010002Eu, nullptr, "ReturnedCode Error"},
      {"EveryReturn", {"EveryReturn", KRW::KRW_TRACE_LEVEL_ERROR, false, true},
       [] () -> std::uint32_t { return 0; },
       0, "EveryReturn Error=00000000", nullptr},
      {"Listed", {"Listed", KRW::KRW_TRACE_LEVEL_INFO, false, true, false, true},
       [] () -> std::uint32_t { return 0; },
       0, "<Function Listed Leave> OK", nullptr},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(p11t::ObjectCall(row.trace, row.body), row.code) << row.name;
    if (row.line != nullptr) {
      EXPECT_TRUE(Traced(row.line)) << row.name << "\n" << TraceFile();
    }
    if (row.absent != nullptr) {
      EXPECT_FALSE(Traced(row.absent)) << row.name;
    }
  }
  // Lines at the export's level.
  EXPECT_TRUE(Traced("[Level:5]")) << TraceFile();
  EXPECT_TRUE(Traced("[Level:3]"));
}

TEST(ObjectApiFrame, FunctionTableLayout) {
  void* table = nullptr;
  ASSERT_EQ(KavroPT_GetFunctionList(&table), 0u);
  ASSERT_EQ(table, &g_PT_functionList);
  EXPECT_EQ(KavroPT_GetFunctionList(nullptr), P11T_E_INVALID_ARGUMENT);
  const auto* bytes = static_cast<const unsigned char*>(table);
  EXPECT_EQ(std::memcmp(bytes, "\x01\x00\x01\x03\x00\x00\x00\x00", 8), 0);
  void* entries[51];
  std::memcpy(entries, bytes + 8, sizeof(entries));
  // Entries in table order.
  const void* const functions[50] = {
      reinterpret_cast<void*>(&P11_TOKEN_ContextInit),
      reinterpret_cast<void*>(&P11_TOKEN_ContextFinal),
      reinterpret_cast<void*>(&P11_TOKEN_GetSlotList),
      reinterpret_cast<void*>(&P11_TOKEN_GetSlotInfo),
      reinterpret_cast<void*>(&P11_TOKEN_GetTokenInfo),
      reinterpret_cast<void*>(&P11_TOKEN_GetMechanismList),
      reinterpret_cast<void*>(&P11_TOKEN_GetMechanismInfo),
      reinterpret_cast<void*>(&P11_TOKEN_InitToken),
      reinterpret_cast<void*>(&P11_TOKEN_CleanCache),
      reinterpret_cast<void*>(&P11_TOKEN_InitPIN),
      reinterpret_cast<void*>(&P11_TOKEN_SetPIN),
      reinterpret_cast<void*>(&P11_TOKEN_Login),
      reinterpret_cast<void*>(&P11_TOKEN_LogOut),
      reinterpret_cast<void*>(&P11_TOKEN_GetAttribute),
      reinterpret_cast<void*>(&P11_TOKEN_SetAttribute),
      reinterpret_cast<void*>(&P11_TOKEN_RemoveAttribute),
      reinterpret_cast<void*>(&P11_TOKEN_CreateObjcet),
      reinterpret_cast<void*>(&P11_TOKEN_CreateTokenObjcet),
      reinterpret_cast<void*>(&P11_TOKEN_DeleteObject),
      reinterpret_cast<void*>(&P11_TOKEN_GetObjectSize),
      reinterpret_cast<void*>(&P11_TOKEN_FindObjectsInit),
      reinterpret_cast<void*>(&P11_TOKEN_FindObjects),
      reinterpret_cast<void*>(&P11_TOKEN_FindObjectsFinal),
      reinterpret_cast<void*>(&P11_TOKEN_EncryptInit),
      reinterpret_cast<void*>(&P11_TOKEN_EncryptUpdate),
      reinterpret_cast<void*>(&P11_TOKEN_EncryptFinal),
      reinterpret_cast<void*>(&P11_TOKEN_DecryptInit),
      reinterpret_cast<void*>(&P11_TOKEN_Decrypt),
      reinterpret_cast<void*>(&P11_TOKEN_DecryptUpdate),
      reinterpret_cast<void*>(&P11_TOKEN_DecryptFinal),
      reinterpret_cast<void*>(&P11_TOKEN_DigestInit),
      reinterpret_cast<void*>(&P11_TOKEN_Digest),
      reinterpret_cast<void*>(&P11_TOKEN_DigestUpdate),
      reinterpret_cast<void*>(&P11_TOKEN_DigestFinal),
      reinterpret_cast<void*>(&P11_TOKEN_Sign),
      reinterpret_cast<void*>(&P11_TOKEN_Verify),
      reinterpret_cast<void*>(&P11_TOKEN_VerifyRecover),
      reinterpret_cast<void*>(&P11_TOKEN_SeedRandom),
      reinterpret_cast<void*>(&P11_TOKEN_GenerateRandom),
      reinterpret_cast<void*>(&P11_TOKEN_GeneratePairKey),
      reinterpret_cast<void*>(&P11_TOKEN_GeneratePairKey_1),
      reinterpret_cast<void*>(&P11_TOKEN_GeneratePairKeyEx),
      reinterpret_cast<void*>(&P11_TOKEN_ExportPairKey),
      reinterpret_cast<void*>(&P11_TOKEN_ManTokenParam),
      reinterpret_cast<void*>(&P11_TOKEN_SignPKCS7),
      reinterpret_cast<void*>(&P11_TOKEN_AppendEvent),
      reinterpret_cast<void*>(&P11_TOKEN_WaitEvent),
      reinterpret_cast<void*>(&P11_TOKEN_Base64Encode),
      reinterpret_cast<void*>(&P11_TOKEN_Base64Decode),
      reinterpret_cast<void*>(&P11_TOKEN_Sign_RNB),
  };
  for (int i = 0; i < 50; ++i) EXPECT_EQ(entries[i], functions[i]) << "entry " << i + 1;
  const auto* list = static_cast<const P11_TOKEN_FUNCTION_LIST*>(table);
  EXPECT_EQ(list->P11_TOKEN_Sign_RNB, &P11_TOKEN_Sign_RNB);
  EXPECT_EQ(entries[50], nullptr) << "the table ends in a null entry";
}

// A forked child of a process one of whose threads held a lock of the library at the fork (here
// the forking thread itself: a test forks only while its process has one thread) initialises and
// works, finding the lock free: rows, the lock held across the fork. The child makes the calls
// C_Initialize makes of the object API (the cache's lock) and takes a key's store lock as the
// key's work does, within a bounded wait.
TEST(ObjectApiFrame, AForkedChildFindsTheLocksFree) {
  constexpr std::uint32_t kSlot = 7;
  const struct {
    const char* what;
    std::recursive_mutex& lock;
  } rows[] = {{"the object cache's lock", Kavro::g_p11ObjectList.Mutex()},
              {"a key's store lock", kavrot::StoreMutex(kSlot)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.lock.lock();
    const pid_t child = rnbtest::ForkOfOneThread();
    if (child == 0) {
      P11_TOKEN_ContextInit();  // no daemon here: it fails, after its turn under the cache's lock
      const bool cleaned = P11_TOKEN_CleanCache(0, 3) == P11T_OK;
      const bool stored = KavroT_ManTokenParam(kSlot, KAVROT_PARAM_LOCK_STORE, nullptr) == 0 &&
                          KavroT_ManTokenParam(kSlot, KAVROT_PARAM_UNLOCK_STORE, nullptr) == 0;
      _exit(cleaned && stored ? 0 : 1);
    }
    row.lock.unlock();
    ASSERT_GE(child, 0);
    const int status = rnbtest::WaitForChild(child, std::chrono::seconds(60));
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child hung, or failed (status " << status << ")";
  }
}

// A key whose connection the daemon ends in the middle of the device record's read (its client
// silent while others waited), again over every new connection the read is made again on: the
// slot holds a token, and says so as a success (not as a failure with the flag set); the token's
// information, which needs the record whole, is the daemon's word, a call that may be made again.
TEST(ObjectApiSlotInfo, AKeyTheDaemonKeepsEndingTheConnectionToIsATokenInItsSlot) {
  constexpr std::uint32_t kSlot = 2;
  rnbtest::FakeDaemon daemon;
  // Each connection's first command answered, its second ended: a command ended as the first of
  // its connection would be one turned away before its turn, asked again for seconds.
  bool fresh = true;
  daemon.Serve(kSlot, [&fresh](const rnbtest::Bytes&) {
    fresh = !fresh;
    if (fresh) return rnbtest::Answer{{rnbtest::Hex("E0 11 00 63 FF FF")}, true};
    return rnbtest::Answer::Reply(rnbtest::Concat(rnbtest::Bytes(92, 0x30), {0x90, 0x00}));
  });
  CK_SLOT_INFO info;
  std::memset(&info, 0, sizeof(info));
  EXPECT_EQ(P11_TOKEN_GetSlotInfo(kSlot, &info), 0u);
  EXPECT_EQ(info.flags, 7u) << "present, removable, a device";
  fresh = true;
  CK_TOKEN_INFO32 token;
  _S_DEV_CONFIG scratch;
  std::memset(&scratch, 0, sizeof(scratch));
  scratch.dwSize = KAVRO_DEV_CONFIG_SIZE;
  EXPECT_EQ(P11_TOKEN_GetTokenInfo(kSlot, &token, &scratch), KAVROT_E_KEY_SERVED_OTHERS);
  // The read was made again over new connections, up to its bound.
  EXPECT_GE(daemon.Commands(kSlot).size(), 2u * (2 + CKavroSocketIns::kEndedReadTries));
}

}  // namespace
