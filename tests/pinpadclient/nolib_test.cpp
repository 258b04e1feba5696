// Without the PIN pad library on the loader path: the bindings refuse every call, and a request
// that a busy daemon leaves to this process fails without touching the key.
#include <gtest/gtest.h>

#include "KavroPaths.h"
#include "KavroPinpad.h"
#include "KeyPeer.h"
#include "PinpadClient.h"
#include "ScriptedPinpadDaemon.h"

namespace {

using pinpadsim::ScriptedPinpadDaemon;
using pinpadsim::Step;
using pinpadtest::KeyPeer;

TEST(MissingPinpadLibrary, BindingsRefuseEveryCall) {
  tagPADPARAM block;
  block.ZeroFill();
  CKavroPinpad pinpad(KavroPaths::kPinpadLibrary);
  void* callback = reinterpret_cast<void*>(&X_ButtonCoordinatePoll);
  EXPECT_EQ(0xE011FFFFu, pinpad.Indicator(nullptr, callback, 1, nullptr));
  EXPECT_EQ(0xE011FFFFu, pinpad.CreateKey(3, callback, PAD_USE_TYPE_CONFIRM, nullptr));
  CKavroDialog dialog(KavroPaths::kPinpadLibrary);
  EXPECT_EQ(0xE011FFFFu, dialog.ShowDialog(14, nullptr));
}

TEST(MissingPinpadLibrary, BusyDaemonConfirmationFails) {
  ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
  ScriptedPinpadDaemon daemon({Step::Busy(1)});
  ASSERT_TRUE(daemon.Start());
  KeyPeer key({{0x90, 0x00}});
  tagPinpadDaemonParam request;
  FillConfirmRequest(&request, 1, PAD_CONFIRM_OP_VERIFYPIN, false, 6);
  EXPECT_EQ(0xE011FFFF, static_cast<unsigned>(sendToAndRecvFromPinpadDaemon(
                            key.fd(), reinterpret_cast<unsigned char*>(&request),
                            sizeof(request))));
  EXPECT_TRUE(key.Commands().empty());
}

}  // namespace
