// A module carrying its own copy of the foundation and globals that hold its blocks and nodes is
// loaded, used and unloaded again, as the browser hosts and the bank plug-in's callers do with
// their plug-ins: the module's exit code must find its memory and block managers alive. Each run
// is a child process, so that a crash (or a sanitizer report) in the unload is this test's
// failure.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace {

// 0 when the module loaded, read back its globals and unloaded, else the failing step.
int LoadUseAndUnload() {
  void* module = ::dlopen(UNLOAD_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 10;
  }
  auto use = reinterpret_cast<int (*)()>(::dlsym(module, "UnloadModule_Use"));
  const int used = use != nullptr ? use() : 11;
  if (::dlclose(module) != 0) return 12;
  return used;
}

TEST(FoundationUnload, ModuleGlobalsAreDestroyedBeforeItsManagers) {
  EXPECT_EXIT(::_exit(LoadUseAndUnload()), ::testing::ExitedWithCode(0), "");
}

TEST(FoundationUnload, ModuleCanBeLoadedAgainAfterUnloading) {
  EXPECT_EXIT(
      {
        int rc = 0;
        for (int i = 0; i < 3 && rc == 0; ++i) rc = LoadUseAndUnload();
        ::_exit(rc);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
