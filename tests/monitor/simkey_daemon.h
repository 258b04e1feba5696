// The daemon's control loop running in the test process beside a simulated key host, whose keys
// the daemon's command proxy reaches through the fake libusb.
#ifndef RNB_TESTS_MONITOR_SIMKEY_DAEMON_H
#define RNB_TESTS_MONITOR_SIMKEY_DAEMON_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include "inprocess_daemon.h"
#include "proxy/TokenStorage.h"
#include "simkey/host.h"

namespace rnbtest {

inline constexpr char kSimSocket[] = "/tmp/simkey.sock";

class SimKeyDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLogs();
    host.Start(kSimSocket);
    ::setenv("RNB_SIMKEY_SOCKET", kSimSocket, 1);
    ASSERT_TRUE(daemon.Start());
  }
  void TearDown() override {
    daemon.Stop();
    host.Stop();
  }

  simkey::Host host;
  InProcessDaemon daemon{&CTokenStorage::Create};
};

}  // namespace rnbtest

#endif
