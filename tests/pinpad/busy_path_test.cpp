// The PIN pad client's busy path with the real PIN pad library: the scripted daemon answers a
// busy worker count, the client loads libW5Pinpad_RNB.so into this process (which has no
// QApplication), and the library's confirmation polls a scripted key over a socket pair.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "KavroPinpad.h"
#include "PinpadClient.h"
#include "ScriptedPinpadDaemon.h"

namespace {

// The key's side of the connection: answers every poll command with the next status word.
class ScriptedKey {
 public:
  explicit ScriptedKey(std::vector<unsigned> words) : m_words(std::move(words)) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    m_host = pair[0];
    m_key = pair[1];
    m_thread = std::thread([this] { Serve(); });
  }
  ~ScriptedKey() {
    ::shutdown(m_key, SHUT_RDWR);
    m_thread.join();
    ::close(m_host);
    ::close(m_key);
  }
  int host() const { return m_host; }
  std::vector<std::vector<unsigned char>> commands;

 private:
  void Serve() {
    for (unsigned word : m_words) {
      unsigned char command[64];
      const ssize_t n = ::read(m_key, command, sizeof(command));
      if (n <= 0) return;
      commands.emplace_back(command, command + n);
      const unsigned char reply[2] = {static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
      if (::write(m_key, reply, 2) != 2) return;
    }
  }
  std::vector<unsigned> m_words;
  int m_host = -1;
  int m_key = -1;
  std::thread m_thread;
};

TEST(BusyPath, ConfirmationShownInThisProcessPollsTheKey) {
  ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
  pinpadsim::ScriptedPinpadDaemon daemon({pinpadsim::Step::Busy(1), pinpadsim::Step::Busy(1)});
  ASSERT_TRUE(daemon.Start());
  {
    ScriptedKey key({0x9001, 0x9001, 0x9000});
    tagPinpadDaemonParam request;
    FillConfirmRequest(&request, 1, PAD_CONFIRM_OP_VERIFYPIN, false, 3);
    EXPECT_EQ(sendToAndRecvFromPinpadDaemon(key.host(), reinterpret_cast<unsigned char*>(&request), sizeof(request)),
              0);
    ASSERT_EQ(key.commands.size(), 3u);
    for (const auto& command : key.commands) {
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
