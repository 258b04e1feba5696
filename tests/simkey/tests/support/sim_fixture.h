// A key host in the test's own process on a socket in /tmp, with the fake libusb pointed at it
// and one libusb context open. Tests using it run isolated (private /tmp).
#ifndef SIMKEY_TESTS_SIM_FIXTURE_H
#define SIMKEY_TESTS_SIM_FIXTURE_H

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "simkey/host.h"
#include "usb_driver.h"
#include "test_time.h"
#include "wire.h"

namespace simkey::test {

inline bool WaitUntil(const std::function<bool()>& done, int ms = 10000) {
  auto deadline = rnbtest::DeadlineAfterMs(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name_)
      if (c == '/') c = '_';
    socket_ = "/tmp/simkey-" + name_ + ".sock";
    host_.Start(socket_);
    ::setenv(wire::kSocketEnv, socket_.c_str(), 1);
    ASSERT_EQ(0, libusb_init(&ctx_));
  }
  void TearDown() override {
    libusb_exit(ctx_);
    host_.Stop();
  }

  PlugSpec Spec(const std::string& key, Transport t) {
    PlugSpec s;
    s.name = key;
    s.transport = t;
    s.dir = "/tmp/keys/" + name_ + "/" + key;
    return s;
  }
  KeyInfo Plug(const std::string& key, Transport t) { return host_.Plug(Spec(key, t)); }
  std::unique_ptr<UsbKey> Open(const KeyInfo& k, int* error = nullptr) {
    return UsbKey::Open(ctx_, k.device_name, error);
  }

  std::string name_;
  std::string socket_;
  Host host_;
  libusb_context* ctx_ = nullptr;
};

}  // namespace simkey::test

#endif
