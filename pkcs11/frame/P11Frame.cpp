// The library's trace category, lock and token-API table.
#include "P11Frame.h"

#include <dlfcn.h>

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

void* TokenSymbol(const char* name) noexcept {
  // The token library this library was linked with, found through one of its exports.
  static void* const library = []() -> void* {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&KavroT_GetFunctionList), &info) == 0 ||
        info.dli_fname == nullptr)
      return nullptr;
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  }();
  return library != nullptr ? dlsym(library, name) : nullptr;
}

}  // namespace P11
