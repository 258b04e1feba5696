// A test with the installed ZizeWatch as a child process and a key host in the test's process:
// the fake libusb (first on the loader path through the test's environment) reaches the host
// through RNB_SIMKEY_SOCKET, which the daemon inherits. Keys are plugged with host.Plug (see
// KeySpec); the daemon is started by the test, so that keys can be present before it starts.
// Tests using it run isolated (private /tmp, the staged installation).
#ifndef RNB_TESTS_SUPPORT_INSTALLED_DAEMON_H
#define RNB_TESTS_SUPPORT_INSTALLED_DAEMON_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "control_client.h"
#include "hotplug_support.h"
#include "other_user.h"
#include "simkey/host.h"

namespace rnbtest {

class InstalledDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Start(kSimSocket);
    ::setenv("RNB_SIMKEY_SOCKET", kSimSocket, 1);
  }
  void TearDown() override {
    if (daemon.pid() > 0) {
      EXPECT_TRUE(daemon.Running()) << "the daemon ended during the test";
    }
    daemon.Stop();
    host.Stop();
  }

  simkey::Host host;
  DaemonProcess daemon;
};

}  // namespace rnbtest

#endif
