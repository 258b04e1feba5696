// The library's process-wide objects, in the order the library sets them up. Every one is
// constant-initialised, so all exist before the first dynamic initialiser of any unit runs.
#include "krwmem.h"
#include "krwtrace.h"
#include "unix/krwunix.sync.h"

namespace KRW {

CTraceCategory krwTraceGeneral(KRW_TRACE_FILE_NAME, 4, "TraceGeneral", nullptr);

CCRTHeap g_heapmgr;
IKrwMemMgr* _krwMemoryManager = &g_heapmgr;
CKrwBufferMgr g_bufmgr(&g_heapmgr);
IKrwBufferMgr* _krwBufferManager = &g_bufmgr;

CCriticalSection g_csTheadSafe;

void KrwTheadSafe_Enter() { g_csTheadSafe.Enter(); }
void KrwTheadSafe_Leave() { g_csTheadSafe.Leave(); }

void DoInitialization() {}
void DoCleanup() {}

}  // namespace KRW
