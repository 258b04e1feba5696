// The helpers of the hot-plug side that the daemon does not call itself: the process probe (no
// shell), the mass-storage probe of the bus, the stand-alone bulk-only exchange against a
// simulated key, the socket file, the framed echo server and the test-message thread.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "control_client.h"
#include "hotplug/DeviceTools.h"
#include "other_user.h"
#include "sim_fixture.h"

namespace {

using rnbtest::Bytes;
using rnbtest::Client;

TEST(DeviceTools, ProcessProbeReadsTheProcessTableWithoutAShell) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", "31.25", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(rnbtest::WaitFor([] { return detect_process("sleep 31.25") == 0; }));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(detect_process("sleep 31.25"), -1);
  // A pattern is text to look for, never a command.
  EXPECT_EQ(detect_process("x'; touch /tmp/probe-ran; echo '"), -1);
  EXPECT_EQ(FileIsExist("/tmp/probe-ran"), 0);
  EXPECT_EQ(detect_process(""), -1);
  EXPECT_EQ(MessageCompose(), 0);
}

// A FIFO nobody reads at the name: refused at once, not waited on (ended after 20 s otherwise).
RNB_BODY(RefusesTheFifo) {
  ::alarm(20);
  return rnbtest::Pass(CreateSockFile("fifo") != 0);
}

TEST(DeviceTools, SocketFileIsCreatedButNeverThroughALink) {
  EXPECT_EQ(FileIsExist("/tmp/.probe.sock"), 0);
  EXPECT_EQ(CreateSockFile("probe"), 0);
  EXPECT_EQ(FileIsExist("/tmp/.probe.sock"), 1);
  ASSERT_EQ(::symlink("/tmp/link-target", "/tmp/.planted.sock"), 0);
  EXPECT_NE(CreateSockFile("planted"), 0);
  EXPECT_EQ(FileIsExist("/tmp/link-target"), 0);
  // A FIFO nobody reads, planted at the name: refused at once, not waited on.
  ASSERT_EQ(::mkfifo("/tmp/.fifo.sock", 0666), 0);
  EXPECT_EQ(rnbtest::InChild("RefusesTheFifo"), 0u);
}

TEST(DeviceTools, TestMessageThreadEndsAtTheFirstFailure) {
  // No daemon: the first message fails and the thread body returns.
  EXPECT_EQ(TestdevicePlugThread11(nullptr), nullptr);
}

TEST(DeviceTools, EchoServerAnswersEveryMessageAndDropsOversizedOnes) {
  std::atomic<bool> stop{false};
  EchoServerArgs args;
  args.name = "echo";
  args.stop = &stop;
  std::thread server([&] { deviceSocketThread(&args); });
  ASSERT_TRUE(rnbtest::WaitFor([] {
    Client probe;
    return probe.Connect("/tmp/.echo.sock");
  }));
  {
    Client c("/tmp/.echo.sock");
    const Bytes message = {0x01, 0x02, 0x00, 0x03, 0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(c.Send(message));
    EXPECT_EQ(c.Receive(message.size()), message);
    ASSERT_TRUE(c.Send(message));
    EXPECT_EQ(c.Receive(message.size()), message);
    // A payload longer than the server takes ends the connection.
    ASSERT_TRUE(c.Send({0x00, 0x00, 0x08, 0x00}));
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    // The next connection is served again; the blocking variants speak the same frames.
    Client c("/tmp/.echo.sock");
    const Bytes message = {0x00, 0x00, 0x00, 0x01, 0x7F};
    ASSERT_EQ(MessageSend11111(c.fd(), message.data(), static_cast<std::uint32_t>(message.size())),
              0);
    unsigned char reply[16];
    std::uint32_t length = sizeof(reply);
    ASSERT_EQ(MessageReceive11111(c.fd(), reply, &length), 0);
    EXPECT_EQ(Bytes(reply, reply + length), message);
  }
  stop = true;
  server.join();
}

class BusProbe : public simkey::test::SimFixture {};

TEST_F(BusProbe, MassStorageOfAnotherVendorIsFoundTheMakersKeysAreSkipped) {
  EXPECT_EQ(hasValidBotDevice(), 0);
  Plug("mine", simkey::Transport::Bot);
  EXPECT_EQ(hasValidBotDevice(), 0);
  simkey::PlugSpec hid = Spec("hid", simkey::Transport::Hid);
  hid.vendor_id = 0x1234;
  host_.Plug(hid);
  EXPECT_EQ(hasValidBotDevice(), 0);  // the first other device decides
  host_.Unplug("hid");
  simkey::PlugSpec disk = Spec("disk", simkey::Transport::Bot);
  disk.vendor_id = 0x1234;
  host_.Plug(disk);
  EXPECT_EQ(hasValidBotDevice(), 1);
}

TEST_F(BusProbe, StandAloneBulkOnlyExchange) {
  const simkey::KeyInfo key = Plug("k", simkey::Transport::Bot);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx_, &list), 1);
  libusb_device_handle* handle = nullptr;
  ASSERT_EQ(libusb_open(list[0], &handle), 0);
  libusb_free_device_list(list, 1);
  ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
  const unsigned char info[] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
  for (std::uint32_t tag = 1; tag <= 2; ++tag) {
    unsigned char reply[2048];
    unsigned int length = sizeof(reply);
    ASSERT_EQ(Transmit_BOT(handle, 0x02, 0x81, tag, info, sizeof(info), reply, &length), 0);
    ASSERT_EQ(length, 94u);
    EXPECT_EQ(reply[92], 0x90);
    EXPECT_EQ(reply[93], 0x00);
  }
  unsigned char reply[8];
  unsigned int length = sizeof(reply);
  EXPECT_EQ(Transmit_BOT(handle, 0x02, 0x81, 3, info, 0, reply, &length),
            LIBUSB_ERROR_INVALID_PARAM);
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  (void)key;
}

}  // namespace
