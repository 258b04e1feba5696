// The PIN pad client's busy path with the real PIN pad library: the scripted daemon answers a
// busy worker count, the client loads libW5Pinpad_RNB.so into this process (which has no
// QApplication), and the library's confirmation polls a scripted key over a socket pair.
#include <gtest/gtest.h>

#include <vector>

#include "KavroPinpad.h"
#include "PinpadClient.h"
#include "ScriptedKey.h"
#include "ScriptedPinpadDaemon.h"

namespace {

TEST(BusyPath, ConfirmationShownInThisProcessPollsTheKey) {
  ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
  pinpadsim::ScriptedPinpadDaemon daemon({pinpadsim::Step::Busy(1), pinpadsim::Step::Busy(1)});
  ASSERT_TRUE(daemon.Start());
  {
    pinpadsim::ScriptedKey key({0x9001, 0x9001, 0x9000});
    tagPinpadDaemonParam request;
    FillConfirmRequest(&request, 1, PAD_CONFIRM_OP_VERIFYPIN, false, 3);
    EXPECT_EQ(sendToAndRecvFromPinpadDaemon(key.host(), reinterpret_cast<unsigned char*>(&request), sizeof(request)),
              0);
    ASSERT_EQ(key.CommandCount(), 3u);
    for (const auto& command : key.Commands()) {
      EXPECT_EQ(command, std::vector<unsigned char>(kPinpadPollCommand, kPinpadPollCommand + 5));
    }
  }
  // A PIN request is not served in this process.
  tagPinpadDaemonParam pin;
  FillVerifyPinRequest(&pin, 1, 3);
  EXPECT_EQ(static_cast<std::uint32_t>(sendToAndRecvFromPinpadDaemon(-1, reinterpret_cast<unsigned char*>(&pin),
                                                                     sizeof(pin))),
            PINPAD_RESULT_FAILED);
  ASSERT_TRUE(daemon.WaitForRecords(2));
  for (const pinpadsim::Record& record : daemon.Records()) EXPECT_EQ(record.workerCount, 1);
}

}  // namespace
