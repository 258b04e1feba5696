// A PKCS#11 library for tests that makes one chosen step fail. Its function list is the installed
// libW5P11_RNB's (loaded by its bare file name from the loader path, vendor entries included),
// with C_GetSlotList, C_GetTokenInfo, C_OpenSession, C_FindObjectsInit and C_FindObjects passing
// through a check: FailingP11_Fail(step, code) makes the named step answer code without reaching
// the library (FailingP11_FailAfter(step, code, n): once n calls of it went through), until
// FailingP11_Fail(nullptr, 0) clears it. FailingP11_Overstate(1) makes
// C_GetAttributeValue claim one byte more than the room of every value it wrote, C_GetSlotList
// one slot more than the room of its list, and C_Encrypt, C_EncryptUpdate and the vendor entries
// C_SignPKCS7 and C_Base64Encode one byte more than their output's room, as a faulty library would, until
// FailingP11_Overstate(0). Every other entry is the library's.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstring>

#define FAILING_P11_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The library's list: the standard entries and the three vendor entries after them.
struct ListWithVendor {
  CK_FUNCTION_LIST standard;
  void* vendor[3];
};
static_assert(sizeof(ListWithVendor) == 576, "vendor entries at 552, 560 and 568");

enum Step { kNone, kGetSlotList, kGetTokenInfo, kOpenSession, kFindObjectsInit, kFindObjects };

const struct {
  const char* name;
  Step step;
} kSteps[] = {{"C_GetSlotList", kGetSlotList},
              {"C_GetTokenInfo", kGetTokenInfo},
              {"C_OpenSession", kOpenSession},
              {"C_FindObjectsInit", kFindObjectsInit},
              {"C_FindObjects", kFindObjects}};

std::atomic<int> g_step{kNone};
std::atomic<CK_RV> g_code{CKR_OK};
std::atomic<int> g_passes{0};  // calls of the step that still go through before it fails
CK_FUNCTION_LIST_PTR g_real = nullptr;
ListWithVendor g_list;

// The chosen code when step is the failing one (once its passes are used up), else CKR_OK.
CK_RV Failing(Step step) {
  if (g_step.load() != step) return CKR_OK;
  if (g_passes.load() > 0 && g_passes.fetch_sub(1) > 0) return CKR_OK;
  return g_code.load();
}

std::atomic<bool> g_overstate{false};

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (const CK_RV rv = Failing(kGetSlotList)) return rv;
  const CK_ULONG room = count != nullptr ? *count : 0;
  const CK_RV rv = g_real->C_GetSlotList(present, list, count);
  if (rv == CKR_OK && list != nullptr && g_overstate.load()) *count = room + 1;
  return rv;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  if (const CK_RV rv = Failing(kGetTokenInfo)) return rv;
  return g_real->C_GetTokenInfo(slot, info);
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
  if (const CK_RV rv = Failing(kOpenSession)) return rv;
  return g_real->C_OpenSession(slot, flags, app, notify, session);
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  if (const CK_RV rv = Failing(kFindObjectsInit)) return rv;
  return g_real->C_FindObjectsInit(session, tmpl, count);
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR handles, CK_ULONG max,
                  CK_ULONG_PTR found) {
  if (const CK_RV rv = Failing(kFindObjects)) return rv;
  return g_real->C_FindObjects(session, handles, max, found);
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
  constexpr CK_ULONG kMostAttributes = 16;
  CK_ULONG rooms[kMostAttributes] = {};
  for (CK_ULONG i = 0; i < count && i < kMostAttributes; ++i) rooms[i] = tmpl[i].ulValueLen;
  const CK_RV rv = g_real->C_GetAttributeValue(session, object, tmpl, count);
  if (rv != CKR_OK || !g_overstate.load()) return rv;
  for (CK_ULONG i = 0; i < count && i < kMostAttributes; ++i)
    if (tmpl[i].pValue != nullptr) tmpl[i].ulValueLen = rooms[i] + 1;
  return rv;
}

// An answer written into a room: one byte more than the room when overstating.
CK_RV Overstated(CK_RV rv, CK_BYTE_PTR out, CK_ULONG room, CK_ULONG_PTR outLen) {
  if (rv == CKR_OK && out != nullptr && g_overstate.load()) *outLen = room + 1;
  return rv;
}

CK_RV Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
              CK_ULONG_PTR outLen) {
  const CK_ULONG room = outLen != nullptr ? *outLen : 0;
  return Overstated(g_real->C_Encrypt(session, in, inLen, out, outLen), out, room, outLen);
}

CK_RV EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLen) {
  const CK_ULONG room = outLen != nullptr ? *outLen : 0;
  return Overstated(g_real->C_EncryptUpdate(session, in, inLen, out, outLen), out, room, outLen);
}

// The vendor entries that write into a room: C_SignPKCS7 and C_Base64Encode.
using SignPkcs7 = CK_RV (*)(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG,
                            CK_BYTE_PTR, CK_ULONG_PTR);
using Base64Encode = CK_RV (*)(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
SignPkcs7 g_realSignPkcs7 = nullptr;
Base64Encode g_realBase64Encode = nullptr;

CK_RV SignPkcs7Entry(CK_BYTE_PTR cert, CK_ULONG certLen, CK_BYTE_PTR sig, CK_ULONG sigLen,
                     CK_BYTE_PTR content, CK_ULONG contentLen, CK_BYTE_PTR out,
                     CK_ULONG_PTR outLen) {
  const CK_ULONG room = outLen != nullptr ? *outLen : 0;
  return Overstated(g_realSignPkcs7(cert, certLen, sig, sigLen, content, contentLen, out, outLen),
                    out, room, outLen);
}

CK_RV Base64EncodeEntry(CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  const CK_ULONG room = outLen != nullptr ? *outLen : 0;
  return Overstated(g_realBase64Encode(in, inLen, out, outLen), out, room, outLen);
}

}  // namespace

FAILING_P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  if (g_real == nullptr) {
    // Stays loaded for the life of the process.
    void* library = ::dlopen("libW5P11_RNB.so", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) return CKR_GENERAL_ERROR;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR real = nullptr;
    if (getList == nullptr || getList(&real) != CKR_OK || real == nullptr) return CKR_GENERAL_ERROR;
    std::memcpy(&g_list, real, sizeof(g_list));
    g_list.standard.C_GetSlotList = GetSlotList;
    g_list.standard.C_GetTokenInfo = GetTokenInfo;
    g_list.standard.C_OpenSession = OpenSession;
    g_list.standard.C_FindObjectsInit = FindObjectsInit;
    g_list.standard.C_FindObjects = FindObjects;
    g_list.standard.C_GetAttributeValue = GetAttributeValue;
    g_list.standard.C_Encrypt = Encrypt;
    g_list.standard.C_EncryptUpdate = EncryptUpdate;
    g_realSignPkcs7 = reinterpret_cast<SignPkcs7>(g_list.vendor[0]);
    g_realBase64Encode = reinterpret_cast<Base64Encode>(g_list.vendor[1]);
    g_list.vendor[0] = reinterpret_cast<void*>(&SignPkcs7Entry);
    g_list.vendor[1] = reinterpret_cast<void*>(&Base64EncodeEntry);
    g_real = real;
  }
  *list = &g_list.standard;
  return CKR_OK;
}

// step: one of the wrapped entries' names; null or an unknown name with code 0 clears. Returns 0,
// or -1 for an unknown name with a non-zero code.
FAILING_P11_EXPORT int FailingP11_FailAfter(const char* step, CK_RV code, int passes) {
  Step chosen = kNone;
  for (const auto& s : kSteps)
    if (step != nullptr && std::strcmp(step, s.name) == 0) chosen = s.step;
  if (chosen == kNone && code != CKR_OK) return -1;
  g_step.store(kNone);
  g_code.store(code);
  g_passes.store(passes > 0 ? passes : 0);
  g_step.store(code != CKR_OK ? chosen : kNone);
  return 0;
}

FAILING_P11_EXPORT int FailingP11_Fail(const char* step, CK_RV code) {
  return FailingP11_FailAfter(step, code, 0);
}

// on: C_GetAttributeValue's lengths claim one byte past each room, C_GetSlotList's count one slot
// past its list's and the lengths of C_Encrypt, C_EncryptUpdate and the two vendor entries one
// byte past their rooms, from now on; 0 ends that.
FAILING_P11_EXPORT void FailingP11_Overstate(int on) { g_overstate.store(on != 0); }
