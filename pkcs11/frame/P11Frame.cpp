// The library's trace category, lock and token-API table.
#include "P11Frame.h"

#include "KavroPaths.h"

KRW::CTraceCategory g_P11Trace(KRW::KRW_TRACE_FILE_NAME | KRW::KRW_TRACE_TIME,
                               KRW::KRW_TRACE_LEVEL_INFO, "P11", KavroPaths::kP11TraceFile);

namespace P11 {

std::recursive_mutex& LibraryMutex() noexcept {
  static std::recursive_mutex mutex;
  return mutex;
}

const KAVROT_FUNCTION_LIST& KavroTable() noexcept {
  // Filled once by the token library; never changes while it is loaded.
  static const KAVROT_FUNCTION_LIST* const table = [] {
    void* t = nullptr;
    KavroT_GetFunctionList(&t);
    return static_cast<const KAVROT_FUNCTION_LIST*>(t);
  }();
  return *table;
}

}  // namespace P11
