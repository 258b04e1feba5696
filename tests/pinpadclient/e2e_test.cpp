// End to end: a confirmation lends a key connection of the installed ZizeWatch (simulated key)
// to the scripted PIN pad daemon, which polls the key's button over it; the connection stays
// the client's afterwards.
#include <gtest/gtest.h>

#include "PinpadClient.h"
#include "KavroPinpad.h"
#include "ScriptedPinpadDaemon.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "installed_daemon.h"

namespace {

using pinpadsim::Record;
using pinpadsim::ScriptedPinpadDaemon;
using pinpadsim::Step;

class PinpadThroughZizeWatch : public rnbtest::InstalledDaemonTest {
 protected:
  void SetUp() override {
    rnbtest::InstalledDaemonTest::SetUp();
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
    ASSERT_TRUE(daemon.Start());
  }
};

TEST_F(PinpadThroughZizeWatch, LentKeyConnectionIsPolledAndStaysTheClients) {
  host.Plug(rnbtest::KeySpec("k1", simkey::Transport::Hid));
  ASSERT_TRUE(rnbtest::WaitForSlots(1));
  const std::uint32_t slot = rnbtest::Slots()[0];

  Step serve = Step::Serve(50);
  serve.maxPolls = 3;
  ScriptedPinpadDaemon pinpad({serve});
  ASSERT_TRUE(pinpad.Start());

  CKavroSocketIns ins;
  CSlotAutoConnectAndLock call(ins, slot);
  tagPinpadDaemonParam request;
  FillConfirmRequest(&request, slot, PAD_CONFIRM_OP_VERIFYPIN, false, 6);
  const auto result = static_cast<std::uint32_t>(sendToAndRecvFromPinpadDaemon(
      ins.GetSocketID(), reinterpret_cast<unsigned char*>(&request), sizeof(request)));

  ASSERT_TRUE(pinpad.WaitForRecords(1));
  const Record r = pinpad.Records()[0];
  EXPECT_TRUE(r.descriptorReceived);
  ASSERT_FALSE(r.pollStatus.empty());
  EXPECT_NE(0xFFFFFFFFu, r.pollStatus[0]) << "the key answered the poll";
  // The daemon's answer is the client's result: the last poll's code, or a dialog closed
  // without an answer while the key still waited.
  const std::uint32_t last = r.pollCodes.back();
  EXPECT_EQ(last == PINPAD_POLL_AGAIN ? PINPAD_RESULT_DIALOG_CLOSED : last, result);
  EXPECT_TRUE(rnbtest::Contains(rnbtest::KeyCommands(host, "k1"), "FD00000000"));

  // The client's next command on its connection is answered.
  unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  EXPECT_EQ(0x9000, call->Execute(challenge, sizeof(challenge)));
  EXPECT_EQ(8u, call->GetLength());
}

}  // namespace
