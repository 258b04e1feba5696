// The library's process-wide objects, in the order the library sets them up. Every one is
// constant-initialised, so all exist before the first dynamic initialiser of any unit runs. The
// managers and the lock are never destroyed: objects of other units that the library is unloaded
// or the process ends with (object caches, strings, smart objects) release their memory through
// them in their own destructors, whatever the order of those.
#include "krwmem.h"
#include "krwtrace.h"
#include "unix/krwunix.sync.h"

namespace KRW {

namespace {

// Storage for an object whose destructor never runs.
template <class T>
union Immortal {
  template <typename... Args>
  constexpr explicit Immortal(Args... args) : value(args...) {}
  ~Immortal() {}
  T value;
};

// Initialised at compile time (the compiler refuses them otherwise), so that they also serve the
// initialisers of units that run before this one.
#if defined(__clang__)
#define KRW_CONSTINIT __attribute__((require_constant_initialization))
#else
#define KRW_CONSTINIT __constinit
#endif
KRW_CONSTINIT Immortal<CCRTHeap> s_heapmgr;
KRW_CONSTINIT Immortal<CKrwBufferMgr> s_bufmgr(&s_heapmgr.value);
KRW_CONSTINIT Immortal<CCriticalSection> s_csTheadSafe;

}  // namespace

CTraceCategory krwTraceGeneral(KRW_TRACE_FILE_NAME, 4, "TraceGeneral", nullptr);

CCRTHeap& g_heapmgr = s_heapmgr.value;
IKrwMemMgr* _krwMemoryManager = &s_heapmgr.value;
CKrwBufferMgr& g_bufmgr = s_bufmgr.value;
IKrwBufferMgr* _krwBufferManager = &s_bufmgr.value;

CCriticalSection& g_csTheadSafe = s_csTheadSafe.value;

void KrwTheadSafe_Enter() { g_csTheadSafe.Enter(); }
void KrwTheadSafe_Leave() { g_csTheadSafe.Leave(); }

void DoInitialization() {}
void DoCleanup() {}

}  // namespace KRW
