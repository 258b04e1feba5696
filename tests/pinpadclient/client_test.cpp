// The PIN pad daemon client against the scripted daemon, with the stub PIN pad library on the
// loader path for requests that run in this process. Isolated: the daemon's socket and the start
// script live at the system's own paths.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "KavroPaths.h"
#include "KavroPinpad.h"
#include "KavroProtocol.h"
#include "KeyPeer.h"
#include "PinpadClient.h"
#include "PinpadFolder.h"
#include "PinpadStubBinding.h"
#include "ScriptedPinpadDaemon.h"
#include "other_user.h"
#include "test_time.h"
#include "unix/krwunix.fd.h"

namespace {

using pinpadsim::Record;
using pinpadsim::ScriptedPinpadDaemon;
using pinpadsim::Step;
using pinpadtest::Bytes;
using pinpadtest::KeyPeer;
using pinpadtest::kPoll;

using Clock = std::chrono::steady_clock;

Bytes RequestBytes(const tagPinpadDaemonParam& request) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&request);
  return Bytes(p, p + sizeof(request));
}

// Requests sent in the current test: the start script runs once for each.
unsigned g_sent = 0;

std::uint32_t Send(int descriptor, tagPinpadDaemonParam& request) {
  ++g_sent;
  return static_cast<std::uint32_t>(sendToAndRecvFromPinpadDaemon(
      descriptor, reinterpret_cast<unsigned char*>(&request), sizeof(request)));
}

tagPinpadDaemonParam PinRequest() {
  tagPinpadDaemonParam r;
  FillVerifyPinRequest(&r, 1, 6);
  return r;
}
tagPinpadDaemonParam ConfirmRequest() {
  tagPinpadDaemonParam r;
  FillConfirmRequest(&r, 1, PAD_CONFIRM_OP_DELETEKEY, false, 6);
  return r;
}
tagPinpadDaemonParam HomePageRequest() {
  tagPinpadDaemonParam r;
  FillOpenWebRequest(&r, 1);
  return r;
}

bool Loaded() {
  void* h = ::dlopen(KavroPaths::kPinpadLibrary, RTLD_LAZY | RTLD_NOLOAD);
  if (h != nullptr) ::dlclose(h);
  return h != nullptr;
}

using Stub = pinpadsim::StubLibrary;

class PinpadClient : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sent = 0;
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
  }
  // Every request ran the start script (in the background, so its runs may come late).
  void TearDown() override {
    EXPECT_TRUE(pinpadsim::WaitForStartScriptRuns(g_sent)) << g_sent << " requests";
  }
};

// First in this program: nothing has loaded the PIN pad library yet.
TEST_F(PinpadClient, BusyDaemonPinRequestFailsWithoutLoadingTheLibrary) {
  ScriptedPinpadDaemon daemon({Step::Busy(1)});
  ASSERT_TRUE(daemon.Start());
  ASSERT_FALSE(Loaded());
  tagPinpadDaemonParam request = PinRequest();
  EXPECT_EQ(0xE011FFFFu, Send(-1, request));
  EXPECT_FALSE(Loaded());
  ASSERT_TRUE(daemon.WaitForRecords(1));
  EXPECT_TRUE(daemon.Records()[0].request.empty()) << "a busy daemon gets no request";
}

TEST_F(PinpadClient, OnlyAReplyOfExactlyFourBytesIsAResult) {
  Bytes announced4096(4 + 16, 0);
  const std::uint32_t big = 4096;
  std::memcpy(announced4096.data(), &big, 4);
  const struct {
    const char* what;
    Step step;
    std::uint32_t result;
  } cases[] = {
      {"4-byte code", Step::Code(0xE0110013u), 0xE0110013u},
      {"4 zero bytes", Step::Framed({0, 0, 0, 0}), 0},
      {"5 zero bytes", Step::Framed({0, 0, 0, 0, 0}), 0xE011FFFFu},
      {"one byte", Step::Framed({0}), 0xE011FFFFu},
      {"no reply", Step::None(), 0xE011FFFFu},
      {"closed inside the length", Step::Raw({4, 0}), 0xE011FFFFu},
      {"4,096 bytes announced", Step::Raw(announced4096), 0xE011FFFFu},
  };
  ScriptedPinpadDaemon daemon;
  for (const auto& c : cases) daemon.Append(c.step);
  ASSERT_TRUE(daemon.Start());
  for (const auto& c : cases) {
    tagPinpadDaemonParam request = PinRequest();
    EXPECT_EQ(c.result, Send(-1, request)) << c.what;
  }
  // The start script ran once before every request.
  EXPECT_TRUE(pinpadsim::WaitForStartScriptRuns(g_sent));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_sent, pinpadsim::StartScriptRuns());
}

TEST_F(PinpadClient, RequestDescriptorAndBlocksOnTheWire) {
  unsigned char text[6] = {0x00, 0x01, 0xB0, 0xA1, 0x00, 0x00};
  unsigned char font[40];
  for (unsigned i = 0; i < sizeof(font); ++i) font[i] = static_cast<unsigned char>(i * 7);

  Step quiet = Step::Code(0);
  quiet.trailingWaitMs = 200;  // long enough to see a descriptor message that should not come
  Step confirm = Step::Serve(10);
  ScriptedPinpadDaemon daemon({quiet, quiet, confirm, quiet, quiet});
  ASSERT_TRUE(daemon.Start());

  // Descriptors -1 and 0 lend nothing; standard input is left as it was.
  const int stdinFlags = ::fcntl(0, F_GETFD);
  tagPinpadDaemonParam pin = PinRequest();
  const Bytes pinBytes = RequestBytes(pin);
  EXPECT_EQ(0u, Send(-1, pin));
  tagPinpadDaemonParam pin0 = PinRequest();
  EXPECT_EQ(0u, Send(0, pin0));
  EXPECT_EQ(stdinFlags, ::fcntl(0, F_GETFD));

  // A lent key connection: one data byte and the descriptor; the daemon polls over it.
  KeyPeer key({{0x90, 0x00}});
  ASSERT_EQ(0, ::fcntl(key.fd(), F_GETFD) & FD_CLOEXEC);
  tagPinpadDaemonParam confirmation = ConfirmRequest();
  EXPECT_EQ(0u, Send(key.fd(), confirmation));
  EXPECT_NE(0, ::fcntl(key.fd(), F_GETFD) & FD_CLOEXEC) << "the lent connection is close-on-exec";
  EXPECT_EQ(std::vector<Bytes>{kPoll}, key.Commands());
  EXPECT_EQ(1u, key.Announcements()) << "the monitor daemon told that a PIN pad polls";

  // A text confirmation: the two blocks, with headers even when both are empty.
  KeyPeer key2({});
  tagPinpadDaemonParam empty;
  FillSignConfirmRequest(&empty, 2, nullptr, 0, nullptr, 0, false, 8, 0);
  EXPECT_EQ(0u, Send(key2.fd(), empty));
  tagPinpadDaemonParam withText;
  FillSignConfirmRequest(&withText, 2, text, sizeof(text), font, sizeof(font), true, 8, 0);
  EXPECT_EQ(0u, Send(key2.fd(), withText));
  EXPECT_EQ(2u, key2.Announcements());

  ASSERT_TRUE(daemon.WaitForRecords(5));
  const std::vector<Record> records = daemon.Records();
  for (int i : {0, 1}) {
    SCOPED_TRACE(i == 0 ? "descriptor -1" : "descriptor 0");
    const Record& r = records[i];
    ASSERT_TRUE(r.requestComplete);
    EXPECT_EQ(pinBytes, r.request);
    EXPECT_EQ(0, r.request[242]);
    EXPECT_FALSE(r.descriptorMessage);
    EXPECT_EQ(0u, r.trailingBytes);
    EXPECT_EQ(static_cast<pid_t>(::getpid()), r.peerPid);
  }
  const Record& lent = records[2];
  EXPECT_EQ(1, lent.request[242]);
  EXPECT_TRUE(lent.descriptorMessage);
  EXPECT_EQ(1u, lent.descriptorDataBytes);
  EXPECT_EQ(0, lent.descriptorDataByte);
  EXPECT_EQ(20u, lent.controlLength);
  EXPECT_TRUE(lent.descriptorReceived);
  EXPECT_EQ(std::vector<std::uint32_t>{0x9000}, lent.pollStatus);

  const Record& noBlocks = records[3];
  EXPECT_TRUE(noBlocks.blocksRead);
  EXPECT_EQ(0u, noBlocks.insRecvHeader);
  EXPECT_EQ(0u, noBlocks.fontMapHeader);
  EXPECT_EQ(0u, noBlocks.trailingBytes);
  const Record& blocks = records[4];
  EXPECT_TRUE(blocks.blocksRead);
  EXPECT_EQ(Bytes(text, text + sizeof(text)), blocks.insRecv);
  EXPECT_EQ(Bytes(font, font + sizeof(font)), blocks.fontMap);
  EXPECT_EQ(0u, blocks.trailingBytes);
}

// A confirmation whose key connection is lost or ended when the PIN pad is announced on it, or
// that gets no answer to the announcement within the key-reply bound, ends there as the first poll
// would end it: no PIN pad is started, and the monitor daemon's word stays for the connection's
// other holder.
TEST_F(PinpadClient, AConfirmationOnAConnectionGoneAtItsAnnouncementStartsNoPinpad) {
  constexpr unsigned kBoundMs = 500;  // the programs wait 300 s
  SetKeyReplyTimeout(kBoundMs);
  const Bytes ended = {0xE0, 0x11, 0x00, 0x63, 0xFF, 0xFF};
  const struct {
    const char* what;
    bool said;    // the monitor daemon's word written first
    bool closed;  // then the connection closed
    std::uint32_t result;
  } cases[] = {
      {"ended, the word its answer", true, false, 0xE0110063u},
      {"ended before the announcement", true, true, 0xE0110063u},
      {"closed", false, true, 0xA0120008u},
      {"no answer", false, false, 0xA0120008u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    if (c.said) {
      ASSERT_EQ(6, ::write(fds[1], ended.data(), ended.size()));
    }
    if (c.closed) ::close(fds[1]);
    tagPinpadDaemonParam request = ConfirmRequest();
    const auto start = Clock::now();
    EXPECT_EQ(c.result, static_cast<std::uint32_t>(sendToAndRecvFromPinpadDaemon(
                            fds[0], reinterpret_cast<unsigned char*>(&request), sizeof(request))));
    EXPECT_LT(Clock::now() - start,
              std::chrono::milliseconds(kBoundMs) + rnbtest::Scaled(std::chrono::seconds(5)));
    unsigned char left[8];
    EXPECT_EQ(c.closed ? (c.said ? 6 : 0) : -1, ::recv(fds[0], left, sizeof(left), MSG_DONTWAIT));
    ::close(fds[0]);
    if (!c.closed) ::close(fds[1]);
  }
  SetKeyReplyTimeout(KAVRO_KEY_REPLY_TIMEOUT_MS);
  EXPECT_EQ(0u, pinpadsim::StartScriptRuns()) << "a PIN pad daemon was started";
}

TEST_F(PinpadClient, BusyDaemonConfirmationsRunInThisProcess) {
  Stub stub;
  ASSERT_TRUE(stub.ok());
  ScriptedPinpadDaemon daemon({}, Step::Busy(1));
  ASSERT_TRUE(daemon.Start());

  {  // A plain confirmation: the library's dialog polls the key until it answers.
    stub.Reset();
    KeyPeer key({{0x90, 0x01}, {0x90, 0x01}, {0x90, 0x00}});
    tagPinpadDaemonParam request = ConfirmRequest();
    EXPECT_EQ(0u, Send(key.fd(), request));
    const PinpadStubRecord seen = stub.Read();
    EXPECT_EQ(1u, seen.createKeyCalls);
    EXPECT_EQ(999u, seen.padType);
    EXPECT_EQ(static_cast<unsigned>(key.fd()), seen.device);
    EXPECT_EQ(108, seen.block[12]);
    EXPECT_EQ(32, seen.block[13]);
    // All 234 bytes of the request's block, not the binding's defaults.
    tagPinpadDaemonParam expected = ConfirmRequest();
    expected.padParam.bSizeA = 108;
    expected.padParam.bSizeB = 32;
    EXPECT_EQ(0, std::memcmp(&expected.padParam, seen.block, sizeof(seen.block)));
    EXPECT_EQ(3u, seen.polls);
    EXPECT_EQ(0xA0112002u, seen.pollResults[0]);
    EXPECT_EQ(0xA0112002u, seen.pollResults[1]);
    EXPECT_EQ(0u, seen.pollResults[2]);
    EXPECT_EQ(std::vector<Bytes>(3, kPoll), key.Commands());
  }
  {  // A text confirmation without display text is polled the same way.
    stub.Reset();
    KeyPeer key({{0x90, 0x0C}});
    tagPinpadDaemonParam request;
    FillSignConfirmRequest(&request, 1, nullptr, 0, nullptr, 0, false, 8, 0);
    EXPECT_EQ(0xE011F001u, Send(key.fd(), request));
    EXPECT_EQ(204u, stub.Read().padType);
  }
  {  // With display text it is never confirmed unseen.
    stub.Reset();
    KeyPeer key({{0x90, 0x00}});
    unsigned char text[6] = {0x00, 0x01, 0xB0, 0xA1, 0x00, 0x00};
    tagPinpadDaemonParam request;
    FillSignConfirmRequest(&request, 1, text, sizeof(text), nullptr, 0, false, 8, 0);
    EXPECT_EQ(0xE011FFFFu, Send(key.fd(), request));
    EXPECT_EQ(0u, stub.Read().createKeyCalls);
    EXPECT_TRUE(key.Commands().empty());

    // A glyph-sending poll, once linked in, serves it.
    SetInProcessSignPollCallback([](std::uint32_t, unsigned char*, std::uint32_t, std::uint8_t,
                                    std::int8_t, std::uint32_t, unsigned char* insRecv,
                                    std::uint32_t* insRecvLength, unsigned char*,
                                    std::uint32_t) -> std::uint32_t {
      return insRecv != nullptr && *insRecvLength == 6 ? 0 : 0xE011FFFFu;
    });
    FillSignConfirmRequest(&request, 1, text, sizeof(text), nullptr, 0, false, 8, 0);
    EXPECT_EQ(0u, Send(key.fd(), request));
    SetInProcessSignPollCallback(nullptr);
  }
  ASSERT_TRUE(daemon.WaitForRecords(4));
  for (const Record& r : daemon.Records()) EXPECT_TRUE(r.request.empty());
}

TEST_F(PinpadClient, WaitDialogAndFileRequests) {
  Step file = Step::Framed({1, '/', 'k', 'e', 'y'});
  ScriptedPinpadDaemon daemon({Step::Serve(), Step::Serve(), file});
  ASSERT_TRUE(daemon.Start());
  tagPinpadDaemonParam wait;
  wait.ZeroFill();
  wait.padParam.nRequestType = PAD_USE_TYPE_WAIT;
  wait.nPadType = PAD_USE_TYPE_WAIT;
  wait.nFunctionType = PINPAD_FUNC_OPEN_WAIT;
  ++g_sent;
  EXPECT_EQ(243, sendToPinpadDaemonForOpenWaitDlg(reinterpret_cast<unsigned char*>(&wait),
                                                  sizeof(wait)));
  tagPinpadDaemonParam choose;
  choose.ZeroFill();
  choose.nFunctionType = PINPAD_FUNC_CHOOSE_FILE;
  char path[64] = {};
  ++g_sent;
  EXPECT_EQ(0, sendToAndRecvFromPinpadDaemonForChooseFile(
                   reinterpret_cast<unsigned char*>(&choose), sizeof(choose), path));
  EXPECT_EQ('\0', path[0]);
  ++g_sent;
  EXPECT_EQ(1, sendToAndRecvFromPinpadDaemonForChooseFile(
                   reinterpret_cast<unsigned char*>(&choose), sizeof(choose), path));
  EXPECT_STREQ("/key", path);
  ASSERT_TRUE(daemon.WaitForRecords(3));
  const Record waitRecord = daemon.Records()[0];
  EXPECT_TRUE(waitRecord.requestComplete);
  EXPECT_FALSE(waitRecord.replied);
}

// The scripted daemon's verify dialog: PINs in turn while the hook says "wrong PIN".
TEST_F(PinpadClient, ScriptedPinsReachTheHook) {
  ScriptedPinpadDaemon daemon({Step::Pins({"11111111", "22222222", "33333333"}),
                               Step::Pins({"11111111"})});
  daemon.SetPinHook([](std::uint32_t slot, std::uint32_t userType, const std::string& pin) {
    return slot == 1 && userType == 2 && pin == "33333333" ? 0u : 0xE0110014u;
  });
  ASSERT_TRUE(daemon.Start());
  tagPinpadDaemonParam first = PinRequest();
  EXPECT_EQ(0u, Send(-1, first));
  tagPinpadDaemonParam second = PinRequest();
  EXPECT_EQ(0xFFFFFF9Cu, Send(-1, second)) << "the user gives up: cancelled";
  ASSERT_TRUE(daemon.WaitForRecords(2));
  EXPECT_EQ(3u, daemon.Records()[0].pinsTried.size());
  EXPECT_EQ((std::vector<std::uint32_t>{0xE0110014u, 0xE0110014u, 0}),
            daemon.Records()[0].pinResults);
}

TEST_F(PinpadClient, NoDaemonTenTriesThenFailure) {
  tagPinpadDaemonParam request = PinRequest();
  const auto start = Clock::now();
  EXPECT_EQ(0xE011FFFFu, Send(-1, request));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_GE(elapsed.count(), 2900);
  EXPECT_LT(elapsed.count(), rnbtest::ScaledMs(6000));
  EXPECT_TRUE(pinpadsim::WaitForStartScriptRuns(1));

  // A daemon that comes up while the client is still trying is reached: it starts once the
  // client has run the start script, before its tries.
  ScriptedPinpadDaemon late({Step::Code(0x1234)});
  std::thread starter([&] {
    pinpadsim::WaitForStartScriptRuns(2);
    late.Start();
  });
  tagPinpadDaemonParam again = PinRequest();
  EXPECT_EQ(0x1234u, Send(-1, again));
  starter.join();
}

// A daemon on its way, its single-instance lock held from its start as the daemon holds it while
// its toolkit starts: a PIN request waits for it past the ten tries of a daemon that gives no
// sign, and is served once it listens (5 s later here); one that lets its lock go without
// listening (it ended: it cannot start) ends the request with its code at once, neither at the
// ten tries nor at the bound of a daemon on its way. The same for a start slow before the
// daemon's program (its start script waiting 5 s): the request waits for the start it made, is
// served once its daemon listens, and ends soon with its code when the start ends without one:
// at once when a daemon it started lets its lock go, within the ten tries when none came.
TEST_F(PinpadClient, APinRequestWaitsForADaemonOnItsWayAsLongAsItLives) {
  const std::string daemonProgram = SCRIPTED_PINPAD_DAEMON;
  const struct {
    const char* name;
    int listensAfterMs;  // -1: never (the rows where the test holds the lock)
    int endsAfterMs;     // -1: stays
    std::string start;   // else: what the start script runs in the background
    std::uint32_t result;
    long long fromMs, toMs;  // the request's time
  } rows[] = {
      {"listening 5 s after it took its lock", 5000, -1, "", 0x1234u, 5000,
       5000 + rnbtest::ScaledMs(3000)},
      {"ended 1 s after it took its lock, never listening", -1, 1000, "", 0xE011FFFFu, 1000, 2500},
      {"its start script waiting 5 s before it starts the daemon", -1, -1,
       "sleep 5; exec " + daemonProgram + " --start-ms 0 code=1234", 0x1234u, 5000,
       5000 + rnbtest::ScaledMs(3000)},
      {"its start script waiting 5 s before it starts a daemon that cannot start", -1, -1,
       "sleep 5; exec " + daemonProgram + " --start-ms 1500 --no-listen code=1234", 0xE011FFFFu,
       6500, 6500 + rnbtest::ScaledMs(3500)},
      {"its start script waiting 5 s, then ending without a daemon", -1, -1, "sleep 5",
       0xE011FFFFu, 5000 + 2900, 5000 + 2900 + rnbtest::ScaledMs(3500)},
  };
  const std::string lockPath = PinpadLockIn(PinpadDaemonFolder(::geteuid(), true));
  ASSERT_FALSE(lockPath.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool scripted = !row.start.empty();
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript(row.start));
    g_sent = 0;
    int lock = -1;
    std::unique_ptr<ScriptedPinpadDaemon> late;
    std::thread daemon;
    if (!scripted) {
      lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(lock, 0);
      struct flock write {};
      write.l_type = F_WRLCK;
      write.l_whence = SEEK_SET;
      ASSERT_EQ(::fcntl(lock, F_OFD_SETLK, &write), 0);
      ASSERT_TRUE(PinpadDaemonHoldsLock(::geteuid()));
      late = std::make_unique<ScriptedPinpadDaemon>(std::vector<Step>{Step::Code(0x1234)});
      daemon = std::thread([&] {
        const int afterMs = row.listensAfterMs >= 0 ? row.listensAfterMs : row.endsAfterMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
        if (row.listensAfterMs >= 0) late->Start();
        if (row.endsAfterMs >= 0) ::close(lock);
      });
    }
    tagPinpadDaemonParam request = PinRequest();
    const auto start = Clock::now();
    EXPECT_EQ(row.result, Send(-1, request));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (daemon.joinable()) daemon.join();
    if (!scripted && row.endsAfterMs < 0) ::close(lock);
    late.reset();
    EXPECT_TRUE(pinpadsim::WaitForStartScriptRuns(g_sent));
    EXPECT_TRUE(pinpadsim::EndStartScriptProcesses());
    EXPECT_GE(ms, row.fromMs);
    EXPECT_LT(ms, row.toMs);
    EXPECT_FALSE(PinpadDaemonHoldsLock(::geteuid()));
  }
}

// A confirmation the monitor daemon was told a PIN pad polls gives the daemon just started the
// time the monitor daemon gives its first poll, not the ten tries of other requests: a daemon up
// after 4 s still confirms it. With no daemon at all the monitor daemon's word on the key
// connection (it ended the connection meanwhile) is the result.
TEST_F(PinpadClient, AnAnnouncedConfirmationWaitsForAPinpadThatStartsLate) {
  {
    KeyPeer key({{0x90, 0x00}});
    ScriptedPinpadDaemon late({Step::Serve(10)});
    std::thread starter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(4000));
      late.Start();
    });
    tagPinpadDaemonParam confirmation = ConfirmRequest();
    EXPECT_EQ(0u, Send(key.fd(), confirmation));
    starter.join();
    EXPECT_EQ(std::vector<Bytes>{kPoll}, key.Commands());
  }
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  // The monitor daemon answers the announcement, then ends the connection and says so.
  std::thread monitor([&] {
    unsigned char announcement[16];
    if (::read(fds[1], announcement, sizeof(announcement)) != 3) return;
    const unsigned char ok[] = {0x90, 0x00};
    const unsigned char ended[] = {0xE0, 0x11, 0x00, 0x63, 0xFF, 0xFF};
    if (::write(fds[1], ok, sizeof(ok)) != 2) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (::write(fds[1], ended, sizeof(ended)) != 6) return;
    ::close(fds[1]);
  });
  tagPinpadDaemonParam confirmation = ConfirmRequest();
  const auto start = Clock::now();
  EXPECT_EQ(0xE0110063u, Send(fds[0], confirmation));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4000)) << "it waited as for others";
  monitor.join();
  ::close(fds[0]);
}

// When the time the monitor daemon gives an announced confirmation's first poll is up (9 s here)
// and its PIN pad is still on its way (the start the request made still under way, or a daemon
// holding its lock), that PIN pad is late: the client ends the key's wait itself (FD 09 1B 00 00,
// the operation without its effect) and the confirmation comes to 0xE0110063, as a wait the
// monitor daemon ended, so that the token library begins it again. With nothing on its way it
// fails as before (0xE011FFFF) and sends nothing more on the key connection.
TEST_F(PinpadClient, AnAnnouncedConfirmationWhosePinpadIsLateIsEndedToBeBegunAgain) {
  const Bytes kEnd(kPinpadEndConfirmCommand, kPinpadEndConfirmCommand + 5);
  const struct {
    const char* name;
    std::string start;  // what the start script runs in the background
    bool lockHeld;      // a daemon holds its lock all along, never listening
    std::uint32_t result;
    std::vector<Bytes> commands;  // the key connection's, besides the announcement
  } rows[] = {
      {"its start script still waiting", "sleep 20", false, 0xE0110063u, {kEnd}},
      {"its daemon holding its lock, not listening", "", true, 0xE0110063u, {kEnd}},
      {"nothing on its way", "", false, 0xE011FFFFu, {}},
  };
  const long long boundMs = kPinpadStartTries * 300;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript(row.start));
    g_sent = 0;
    KRW::UniqueFd lock;
    if (row.lockHeld) {
      lock.reset(::open(PinpadLockIn(PinpadDaemonFolder(::geteuid(), true)).c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      struct flock write {};
      write.l_type = F_WRLCK;
      write.l_whence = SEEK_SET;
      ASSERT_EQ(::fcntl(lock.get(), F_OFD_SETLK, &write), 0);
    }
    KeyPeer key({{0x90, 0x00}});
    tagPinpadDaemonParam confirmation = ConfirmRequest();
    const auto start = Clock::now();
    EXPECT_EQ(row.result, Send(key.fd(), confirmation));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, boundMs) << "it waited the time the monitor daemon gives";
    EXPECT_LT(ms, boundMs + rnbtest::ScaledMs(3000));
    EXPECT_EQ(1u, key.Announcements());
    EXPECT_EQ(row.commands, key.Commands());
    lock.reset();
    EXPECT_TRUE(pinpadsim::WaitForStartScriptRuns(g_sent));
    EXPECT_TRUE(pinpadsim::EndStartScriptProcesses());
  }
}

// Every line the scripted daemon program recorded so far (one per finished connection), once
// there are n of them or `wait` has passed: 4 s stretched by the build's time factor for lines that
// must come; a look for a line that must not come passes its window.
std::vector<std::string> RecordLines(
    const std::string& file, std::size_t n,
    std::chrono::milliseconds wait = rnbtest::Scaled(std::chrono::seconds(4))) {
  const auto deadline = Clock::now() + wait;
  std::vector<std::string> lines;
  for (;;) {
    lines.clear();
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= n || Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lines;
}
constexpr std::chrono::seconds kNoMoreLines{4};

// A daemon of another user at this user's socket gets no request, lends it no key connection and
// trusts none of its answers; root's home-page request passes it over too (its socket does not
// belong to the user whose folder holds it). Nobody but this user and root can make a name in
// the folder: another user's daemon listens in /tmp, and root moves its socket in.
TEST_F(PinpadClient, ADaemonOfAnotherUserAtThisUsersNameIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  const char* record = "/tmp/planted-daemon.txt";
  const std::string planted = "/tmp/planted-daemon.sock";
  const pinpadsim::ScriptedDaemonProgram daemon(
      SCRIPTED_PINPAD_DAEMON, {"--uid", "65534", "--socket", planted, "--record", record,
                               "--fallback", "code=0"});
  if (!daemon.ready()) GTEST_SKIP() << "cannot run a process as user 65534 here";
  const std::string folder = PinpadDaemonFolder(::geteuid(), true);
  ASSERT_FALSE(folder.empty());
  ASSERT_EQ(0, std::rename(planted.c_str(), PinpadSocketIn(folder).c_str()));

  KeyPeer key({{0x90, 0x00}});
  tagPinpadDaemonParam confirmation = ConfirmRequest();
  EXPECT_EQ(0xE011FFFFu, Send(key.fd(), confirmation));
  EXPECT_TRUE(key.Commands().empty()) << "the key connection was not lent";
  tagPinpadDaemonParam pin = PinRequest();
  EXPECT_EQ(0xE011FFFFu, Send(-1, pin));
  tagPinpadDaemonParam home = HomePageRequest();
  EXPECT_EQ(0xE011FFFFu, static_cast<std::uint32_t>(sendToAndRecvFromPinpadDaemon(
                             -1, reinterpret_cast<unsigned char*>(&home), sizeof(home))));

  // The two refused connections, closed by the client unseen; root's home page made none.
  const std::vector<std::string> lines = RecordLines(record, 2);
  ASSERT_EQ(2u, lines.size());
  for (const std::string& line : lines)
    EXPECT_NE(std::string::npos, line.find(" complete=0 request= fdmsg=0 ")) << line;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(2u, RecordLines(record, 3, kNoMoreLines).size());
}

// Root's home-page request (ZizeWatch's) goes to the daemon of a user who runs one, the lowest
// user id first, and starts no daemon; with none it ends with 0xE011FFFF at once. Each daemon is
// found in its user's folder: 1001's in its runtime folder /run/user/1001, 1002's (who has none)
// in /tmp.
TEST_F(PinpadClient, RootsHomePageGoesToTheDaemonOfAUser) {
  if (!rnbtest::OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  const std::vector<uid_t> users = {1002, 1001};
  const std::string runtime = "/run/user/1001";
  ASSERT_EQ(0, ::mkdir(runtime.c_str(), 0700));
  ASSERT_EQ(0, ::chown(runtime.c_str(), 1001, 1001));
  std::vector<std::unique_ptr<pinpadsim::ScriptedDaemonProgram>> daemons;
  auto recordOf = [](uid_t user) { return "/tmp/user-daemon-" + std::to_string(user) + ".txt"; };
  for (uid_t user : users) {
    daemons.push_back(std::make_unique<pinpadsim::ScriptedDaemonProgram>(
        SCRIPTED_PINPAD_DAEMON, std::vector<std::string>{"--uid", std::to_string(user), "--record",
                                                         recordOf(user), "--fallback", "code=0"}));
    if (!daemons.back()->ready()) GTEST_SKIP() << "cannot run a process as user " << user;
  }
  struct stat st {};
  EXPECT_EQ(0, ::lstat((runtime + "/.KavroPinPad_RNB.sock").c_str(), &st));
  EXPECT_EQ(0, ::lstat("/tmp/.KavroPinPad_RNB-1002/.KavroPinPad_RNB.sock", &st));
  auto homePage = [] {
    tagPinpadDaemonParam home = HomePageRequest();
    return static_cast<std::uint32_t>(sendToAndRecvFromPinpadDaemon(
        -1, reinterpret_cast<unsigned char*>(&home), sizeof(home)));
  };
  EXPECT_EQ(0u, homePage());
  std::vector<std::string> lines = RecordLines(recordOf(1001), 1);
  ASSERT_EQ(1u, lines.size());
  std::string request;  // as the program records it: upper-case hexadecimal
  for (unsigned char c : RequestBytes(HomePageRequest())) {
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02X", c);
    request += hex;
  }
  EXPECT_NE(std::string::npos, lines[0].find(" complete=1 request=" + request + " ")) << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find(" peer_uid=0 ")) << lines[0];
  EXPECT_TRUE(RecordLines(recordOf(1002), 1, kNoMoreLines).empty());

  // Without 1001's daemon, 1002's; without any, a failure at once.
  daemons.pop_back();
  EXPECT_EQ(0u, homePage());
  EXPECT_EQ(1u, RecordLines(recordOf(1002), 1).size());
  daemons.clear();
  const auto start = Clock::now();
  EXPECT_EQ(0xE011FFFFu, homePage());
  // At once: well within the 3 s of the ten tries a client makes for a daemon it starts.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0u, pinpadsim::StartScriptRuns()) << "root starts no PIN pad daemon for the home page";
  std::filesystem::remove_all(runtime);
}

// Root's home-page search reads /tmp once, however many names it holds: among thousands of
// names that give users (plain files at their folders' names, so that each user's other names
// are looked for too, and some of those), the daemon of the user after them all answers at once.
TEST_F(PinpadClient, RootsHomePageSearchAmongThousandsOfNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a daemon as another user";
  constexpr uid_t kFirst = 20000, kPlanted = 8000, kDaemonUser = 40000;
  std::vector<std::string> planted;
  for (uid_t uid = kFirst; uid < kFirst + kPlanted; ++uid) {
    planted.push_back("/tmp/.KavroPinPad_RNB-" + std::to_string(uid));
    if (uid % 8 == 0) planted.push_back(planted.back() + "-abcdef");
  }
  for (const std::string& name : planted) std::ofstream(name).put('x');
  const std::string record = "/tmp/search-daemon.txt";
  const pinpadsim::ScriptedDaemonProgram daemon(
      SCRIPTED_PINPAD_DAEMON, {"--uid", std::to_string(kDaemonUser), "--record", record,
                               "--fallback", "code=0"});
  if (!daemon.ready()) GTEST_SKIP() << "cannot run a process as user " << kDaemonUser;
  tagPinpadDaemonParam home = HomePageRequest();
  const auto start = Clock::now();
  EXPECT_EQ(0u, static_cast<std::uint32_t>(sendToAndRecvFromPinpadDaemon(
                    -1, reinterpret_cast<unsigned char*>(&home), sizeof(home))));
  // Read once, the search takes some milliseconds; a read for each user, most of a minute.
  EXPECT_LT(Clock::now() - start, rnbtest::Scaled(std::chrono::seconds(5)));
  EXPECT_EQ(1u, RecordLines(record, 1).size());
  for (const std::string& name : planted) std::remove(name.c_str());
}

TEST_F(PinpadClient, BindingsFillTheSizeBytesOnlyWhereTheyAreZero) {
  Stub stub;
  ASSERT_TRUE(stub.ok());
  stub.Reset(0);
  auto answer = [](std::uint32_t, unsigned char*, std::uint32_t, std::uint8_t, std::int8_t,
                   std::uint32_t, unsigned char*, std::uint32_t*, unsigned char*,
                   std::uint32_t) -> std::uint32_t { return 0; };
  void* poll = reinterpret_cast<void*>(+answer);

  CKavroPinpad fresh(KavroPaths::kPinpadLibrary);
  const tagPADPARAM* p = fresh.GetParam();
  EXPECT_EQ(234u, p->nSize);
  EXPECT_EQ(1, p->bByte14);
  EXPECT_EQ(7, p->bByte15);
  EXPECT_EQ(500u, p->nValue20);

  const struct {
    const char* what;
    int call;  // 0 Indicator kind 1, 1 Indicator kind 2, 2 CreateKey
    std::uint8_t preset12;
    std::uint8_t byte12;
    std::uint8_t byte13;
  } cases[] = {
      {"PIN entry of kind 1", 0, 0, 64, 64},
      {"PIN entry of kind 2", 1, 0, 32, 28},
      {"confirmation", 2, 0, 108, 32},
      {"confirmation, byte 12 preset", 2, 5, 5, 32},
      {"PIN entry, byte 12 preset", 1, 9, 9, 28},
  };
  for (const auto& c : cases) {
    CKavroPinpad pinpad(KavroPaths::kPinpadLibrary);
    pinpad.GetParam()->bSizeA = c.preset12;
    const std::uint32_t r = c.call == 2 ? pinpad.CreateKey(3, poll, PAD_USE_TYPE_CONFIRM, nullptr)
                                        : pinpad.Indicator(nullptr, poll, c.call == 0 ? 1 : 2,
                                                           nullptr);
    EXPECT_EQ(0u, r) << c.what;
    const PinpadStubRecord seen = stub.Read();
    EXPECT_EQ(c.byte12, seen.block[12]) << c.what;
    EXPECT_EQ(c.byte13, seen.block[13]) << c.what;
  }

  // A copied block replaces the constructor's values, size word included.
  CKavroPinpad copied(KavroPaths::kPinpadLibrary);
  tagPADPARAM zero;
  zero.ZeroFill();
  copied.SetParam(zero);
  EXPECT_EQ(0u, copied.GetParam()->nSize);
  EXPECT_EQ(0u, copied.GetParam()->nValue20);

  // The library of this system has no Pinpad_ShowDialog.
  CKavroDialog dialog(KavroPaths::kPinpadLibrary);
  EXPECT_EQ(0xE011FFFFu, dialog.ShowDialog(14, nullptr));
}

}  // namespace
