// The library frame: the function list, initialisation as a nesting count, C_GetInfo, the
// template trace helpers and what runs at unload.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>

#include "ObjectList.h"
#include "P11Entry.h"
#include "P11Functions.h"
#include "SessionTable.h"
#include "TokenLayer.h"
#include "unix/krwunix.sync.h"

namespace P11 {

CObjectApiScope::CObjectApiScope() noexcept {
  std::uint32_t begin = P11T_REFRESH_SCOPE_BEGIN;
  (void)P11_TOKEN_ManTokenParam(0, P11T_PARAM_REFRESH_SCOPE, &begin);
}

CObjectApiScope::~CObjectApiScope() {
  std::uint32_t end = P11T_REFRESH_SCOPE_END;
  (void)P11_TOKEN_ManTokenParam(0, P11T_PARAM_REFRESH_SCOPE, &end);
}

namespace {

// C_Initialize calls not yet finalised (saturating: never wraps), and the process that made them.
// Changed under the library lock; read without it by every entry's initialisation test.
std::atomic<std::uint32_t> g_Initialized{0};
std::atomic<pid_t> g_initPid{0};

// The lock of the shared sessions' users (P11_LockSharedSession).
std::recursive_mutex& SharedSessionMutex() noexcept {
  static std::recursive_mutex mutex;
  return mutex;
}

// No lock is held across fork (see P11Frame.h). The shared sessions' lock may be held for as
// long as a PIN entry takes, so the fork does not wait for it: the child starts with a fresh one
// too.
void ForkPrepare() { PrepareLocksForFork(); }
void ForkParent() { ReleaseLocksAfterFork(); }
void ForkChild() {
  FreshLocksInChild();
  KRW::FreshMutex(SharedSessionMutex().native_handle(), PTHREAD_MUTEX_RECURSIVE);
}
[[maybe_unused]] const int g_forkHandlers = pthread_atfork(ForkPrepare, ForkParent, ForkChild);

// Attribute types whose values never reach the trace: secret key values and private key parts.
bool IsSecret(CK_ATTRIBUTE_TYPE type) noexcept {
  switch (type) {
    case CKA_VALUE: case CKA_PRIVATE_EXPONENT: case CKA_PRIME_1: case CKA_PRIME_2:
    case CKA_EXPONENT_1: case CKA_EXPONENT_2: case CKA_COEFFICIENT:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool Initialized() noexcept { return g_Initialized != 0 && g_initPid == getpid(); }

}  // namespace P11

using P11::CFunctionTrace;
using P11::EntryCall;
using P11::Map;

extern "C" {

P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  CFunctionTrace trace("C_GetFunctionList");
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(&P11::g_FunctionList.standard);
  return CKR_OK;
}

P11_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  CFunctionTrace trace("C_Initialize");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("para = %p\n", pInitArgs);
    if (pInitArgs != nullptr) {
      const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
      if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
      // All four callbacks or none (they are never called; one library lock serves).
      const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                        (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
      if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    }
    std::lock_guard<std::recursive_mutex> lock(P11::LibraryMutex());
    if (P11::g_Initialized != 0 && P11::g_initPid != getpid()) {
      // A forked child starts afresh: what it inherited belongs to its parent.
      P11::g_Initialized = 0;
      OBJECT_FindObjectsFinal(&P11::g_ObjectFinder);
      P11::HS_EmptySessionList();
    }
    if (P11::g_Initialized == 0) P11::g_initPid = getpid();
    if (P11::g_Initialized != std::numeric_limits<std::uint32_t>::max()) ++P11::g_Initialized;
    if (P11::g_Initialized != 1) return CKR_OK;
    P11_TRACE("C_Initialize rv=%08x\n", static_cast<unsigned>(Map(P11_TOKEN_ContextInit())));
    P11_TRACE("P11_TOKEN_CleanCache rv=%08x\n",
              static_cast<unsigned>(Map(P11_TOKEN_CleanCache(0, 3))));
    return CKR_OK;
  });
}

P11_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  CFunctionTrace trace("C_Finalize");
  return EntryCall([&]() -> CK_RV {
    if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    std::lock_guard<std::recursive_mutex> lock(P11::LibraryMutex());
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (--P11::g_Initialized != 0) return CKR_OK;
    if (P11::g_ObjectFinder.bActive) OBJECT_FindObjectsFinal(&P11::g_ObjectFinder);
    P11::HS_EmptySessionList();
    // Wakes a C_WaitForSlotEvent waiting in another thread.
    P11_TRACE("C_Finalize rv=%08x\n", static_cast<unsigned>(Map(P11_TOKEN_ContextFinal())));
    return CKR_OK;
  });
}

P11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  CFunctionTrace trace("C_GetInfo");
  if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  pInfo->cryptokiVersion = {2, 1};
  P11::X_StrCopy(pInfo->manufacturerID, P11::m_ManufacturerID, sizeof(pInfo->manufacturerID));
  pInfo->flags = 0;
  P11::X_StrCopy(pInfo->libraryDescription, P11::m_LibraryDescription,
                 sizeof(pInfo->libraryDescription));
  pInfo->libraryVersion = {2, 0};
  return CKR_OK;
}

P11_EXPORT void P11_LogAttrs(const char* title, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  try {
    KRW::CTrace trace(nullptr, 0, &g_P11Trace);
    trace.Entry(KRW::KRW_TRACE_LEVEL_INFO, "P11_LogAttrs");
    for (CK_ULONG i = 0; tmpl != nullptr && i < count; ++i) {
      const CK_ATTRIBUTE& a = tmpl[i];
      if (a.pValue == nullptr) {
        P11_TRACE("attr type is %x data is NULL len %x\n", static_cast<unsigned>(a.type),
                  static_cast<unsigned>(a.ulValueLen));
        continue;
      }
      char heading[160];
      std::snprintf(heading, sizeof(heading), "%s Template, TYPE:%08lX, DATA<%lu>",
                    title != nullptr ? title : "", a.type, a.ulValueLen);
      // Secret values are shown by type and length only.
      if (P11::IsSecret(a.type) || a.ulValueLen > 0x7FFFFFFF)
        P11_TRACE("%s\n", heading);
      else
        trace.WriteHex(heading, a.pValue, static_cast<int>(a.ulValueLen));
    }
  } catch (...) {
  }
}

P11_EXPORT void P11_LogAttrsType(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  try {
    KRW::CTrace trace(nullptr, 0, &g_P11Trace);
    trace.Entry(KRW::KRW_TRACE_LEVEL_INFO, "P11_LogAttrs Types");
    P11_TRACE("P11_LogAttrsType ulCount:%08lX\n", count);
    for (CK_ULONG i = 0; tmpl != nullptr && i < count; ++i)
      P11_TRACE("Template[%d], TYPE:%08lX\n", static_cast<int>(i + 1), tmpl[i].type);
  } catch (...) {
  }
}

// The mutex's own calls: nothing is thrown across the library's border.
P11_EXPORT void P11_LockSharedSession(void) {
  (void)pthread_mutex_lock(P11::SharedSessionMutex().native_handle());
}

P11_EXPORT void P11_UnlockSharedSession(void) {
  (void)pthread_mutex_unlock(P11::SharedSessionMutex().native_handle());
}

[[gnu::destructor]] P11_EXPORT void P11_unload(void) {
  try {
    CFunctionTrace trace("P11_unload");
  } catch (...) {
  }
}

}  // extern "C"
