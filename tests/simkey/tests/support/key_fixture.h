// A key engine driven directly, without USB: a fresh key directory per test under /tmp/keys,
// commands given as hex, replies split into data and status word.
#ifndef SIMKEY_TESTS_KEY_FIXTURE_H
#define SIMKEY_TESTS_KEY_FIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "simkey/key.h"

namespace simkey::test {

inline std::uint16_t Sw(const Bytes& r) { return static_cast<std::uint16_t>(GetBe16(&r[r.size() - 2])); }
inline Bytes Data(const Bytes& r) { return Bytes(r.begin(), r.end() - 2); }

class KeyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::string("/tmp/keys/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<Key> Make(const Settings& settings = {}) { return std::make_unique<Key>(dir_, settings); }
  static Bytes Run(Key& key, const std::string& hex) { return key.Execute(FromHex(hex)); }

  std::string dir_;
};

}  // namespace simkey::test

#endif
