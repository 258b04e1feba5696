// The installed builds of the bank plug-in loaded by path into a test process, the plug-in's log,
// and calls of exports that write into a caller's area.
#ifndef RNB_TESTS_BANKPLUGIN_SUPPORT_BANK_BUILD_H
#define RNB_TESTS_BANKPLUGIN_SUPPORT_BANK_BUILD_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "BankLogFile.h"
#include "KavroPaths.h"
#include "TokenApiDaemon.h"

namespace rnbtest {

// One build (KavroPaths::kBankPlugin72 or kBankPlugin73) from the installation directory.
class BankBuild {
 public:
  BankBuild(const char* file, int mode)
      : m_path(std::string(KavroPaths::kInstallDir) + file),
        m_handle(::dlopen(m_path.c_str(), mode)) {}
  ~BankBuild() {
    if (m_handle != nullptr) ::dlclose(m_handle);
  }
  BankBuild(const BankBuild&) = delete;
  BankBuild& operator=(const BankBuild&) = delete;

  bool Loaded() const { return m_handle != nullptr; }
  // Keeps the build mapped for the rest of the process, as the bridges keep it: its lasting
  // caches (the SM2 curve's precomputed group) then stay reachable for the leak check.
  void KeepLoaded() const {
    if (m_handle != nullptr) (void)::dlopen(m_path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
  // An export by name (a test failure when the build lacks it).
  template <typename F>
  F* Get(const char* name) const {
    F* f = reinterpret_cast<F*>(::dlsym(m_handle, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

 private:
  std::string m_path;
  void* m_handle;
};

// The installed ZizeWatch with simulated keys and both builds loaded into the test process, one
// global and one local: each still answers for its own generation. Build derives from BankBuild.
template <typename Build>
class BankBuildsTest : public TokenApiDaemonTest {
 protected:
  void SetUp() override {
    TokenApiDaemonTest::SetUp();
    b73 = std::make_unique<Build>(KavroPaths::kBankPlugin73, RTLD_NOW | RTLD_GLOBAL);
    b72 = std::make_unique<Build>(KavroPaths::kBankPlugin72, RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(b72->Loaded() && b73->Loaded()) << dlerror();
  }
  void TearDown() override {
    b72.reset();
    b73.reset();
    TokenApiDaemonTest::TearDown();
  }

  std::unique_ptr<Build> b72, b73;
};


// What an export wrote into a caller's area.
struct Output {
  int code;
  int length;        // the length after the call
  std::string text;  // the area's bytes after the call
};

// Calls fn(out, &length) with a heap area of exactly room bytes filled with '#' (AddressSanitizer
// sees any write past it) and length = room; a negative room passes a null out and length 0.
inline Output CallSized(const std::function<int(char*, int*)>& fn, int room) {
  Output o{0, 0, {}};
  if (room < 0) {
    o.code = fn(nullptr, &o.length);
    return o;
  }
  std::unique_ptr<char[]> area(new char[room > 0 ? room : 1]);
  std::memset(area.get(), '#', room > 0 ? room : 1);
  o.length = room;
  o.code = fn(area.get(), &o.length);
  o.text.assign(area.get(), static_cast<std::size_t>(room));
  return o;
}

}  // namespace rnbtest

#endif
