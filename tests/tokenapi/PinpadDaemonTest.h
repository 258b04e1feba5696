// The token API end to end with the provisioning file in place and the scripted PIN pad daemon
// polling every confirmation on the lent key connection, as the real PIN pad daemon does.
#ifndef RNB_TESTS_TOKENAPI_PINPAD_DAEMON_TEST_H
#define RNB_TESTS_TOKENAPI_PINPAD_DAEMON_TEST_H

#include "ScriptedPinpadDaemon.h"
#include "TokenApiDaemon.h"
#include "test_provisioning.h"

namespace rnbtest {

class PinpadDaemonTest : public TokenApiDaemonTest {
 protected:
  void SetUp() override {
    TokenApiDaemonTest::SetUp();
    ASSERT_TRUE(provisioning::WriteProvisionFile());
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
    ASSERT_TRUE(pinpad.Start());
  }
  void TearDown() override {
    pinpad.Stop();
    TokenApiDaemonTest::TearDown();
  }

  pinpadsim::ScriptedPinpadDaemon pinpad{{}, pinpadsim::Step::Serve(50)};
};

}  // namespace rnbtest

#endif
