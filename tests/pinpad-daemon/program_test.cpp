// The installed KavroPinpadDaemon as a child process (offscreen): the exchange by function type
// through raw peers and the real client; requests it refuses (mismatched types, oversize or lying
// blocks, a peer of another user, more connections than its workers, more requests in progress
// than it takes) while it keeps serving and nothing reaches the lent key connection; its
// single-instance lock, its stop signals, a missing PIN pad library, and the request phase's
// time-out; each user's daemon in that user's folder, which no other user's plant can block.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KavroPaths.h"
#include "PinpadClient.h"
#include "ScriptedKey.h"
#include "ScriptedPinpadDaemon.h"
#include "daemon_peer.h"
#include "other_user.h"
#include "test_time.h"

namespace {

using daemontest::Bytes;
using daemontest::Idle;
using daemontest::PinpadDaemonProcess;
using daemontest::PinRequest;
using daemontest::RawPeer;
using daemontest::Request;
using daemontest::Served;

constexpr std::uint32_t kFailed = PINPAD_RESULT_FAILED;

Bytes Result(std::uint32_t code) {
  return {static_cast<unsigned char>(code >> 24), static_cast<unsigned char>(code >> 16),
          static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());  // the client starts nothing itself
    ASSERT_TRUE(daemon.Start());
  }
  void TearDown() override {
    if (daemon.pid() > 0) {
      EXPECT_TRUE(daemon.Running()) << "the daemon ended during the test";
    }
    daemon.Stop();
  }
  PinpadDaemonProcess daemon;
};

TEST_F(Program, RepliesByFunctionType) {
  struct Row {
    const char* what;
    tagPinpadDaemonParam request;
    Bytes reply;
  } rows[] = {
      {"close wait without a wait dialog", Request(PINPAD_FUNC_CLOSE_WAIT, 0, 0), Result(kFailed)},
      {"choose file", Request(PINPAD_FUNC_CHOOSE_FILE, 0, 0), Bytes{0x00}},
      {"save file", Request(PINPAD_FUNC_SAVE_FILE, 0, 0), Bytes{0x00}},
      {"function type 7", Request(7, 0, 0), Result(kFailed)},
      {"function type 0", Request(0, PAD_USE_TYPE_VERIFYPIN, PAD_USE_TYPE_VERIFYPIN), Result(kFailed)},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<RawPeer> peer = Served();  // the last row's worker may still count its own
    ASSERT_NE(nullptr, peer);
    ASSERT_TRUE(peer->SendRequest(row.request));
    EXPECT_EQ(row.reply, peer->ReadReply().value_or(Bytes{0xDE, 0xAD}));
    EXPECT_TRUE(peer->EndsWithoutReply());
  }

  // A text confirmation with two empty blocks and no key connection: the poll finds no key.
  {
    std::unique_ptr<RawPeer> peer = Served();
    ASSERT_NE(nullptr, peer);
    ASSERT_TRUE(peer->SendRequest(Request(PINPAD_FUNC_BUTTON, PAD_USE_TYPE_SIGNCONFIRM,
                                          PAD_USE_TYPE_SIGNCONFIRM)));
    ASSERT_TRUE(peer->SendBlock({}) && peer->SendBlock({}));
    EXPECT_EQ(PINPAD_POLL_CONNECTION_LOST, peer->ReadResult(10000).value_or(0xDEAD));
  }

  // The real client: its results for the same exchanges (each once the daemon counts no
  // request, else the client would serve it in this process).
  tagPinpadDaemonParam request = Request(7, 0, 0);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(static_cast<int>(kFailed),
            sendToAndRecvFromPinpadDaemon(-1, reinterpret_cast<unsigned char*>(&request), 243));
  request = Request(PINPAD_FUNC_CHOOSE_FILE, 0, 0);
  ASSERT_TRUE(Idle());
  char path[PINPAD_REPLY_CAPACITY] = {};
  EXPECT_EQ(0, sendToAndRecvFromPinpadDaemonForChooseFile(reinterpret_cast<unsigned char*>(&request),
                                                          243, path));
  EXPECT_TRUE(Idle());
}

TEST_F(Program, AWaitRequestGetsNoReplyAndIsNotCounted) {
  {
    tagPinpadDaemonParam wait = Request(PINPAD_FUNC_OPEN_WAIT, PAD_USE_TYPE_WAIT, 0);
    RawPeer peer;
    ASSERT_EQ(0, peer.ReadCount());
    ASSERT_TRUE(peer.SendRequest(wait));
    EXPECT_TRUE(peer.EndsWithoutReply());
    EXPECT_EQ(243, sendToPinpadDaemonForOpenWaitDlg(reinterpret_cast<unsigned char*>(&wait), 243));
  }
  EXPECT_TRUE(Idle());
  // A confirmation runs on top of the wait dialog; then a close-wait request ends it.
  pinpadsim::ScriptedKey key({}, 0x9000);
  tagPinpadDaemonParam confirm = Request(PINPAD_FUNC_BUTTON, PAD_USE_TYPE_CONFIRM, 4);
  EXPECT_EQ(0, sendToAndRecvFromPinpadDaemon(key.host(), reinterpret_cast<unsigned char*>(&confirm), 243));
  EXPECT_EQ(1u, key.CommandCount());
  tagPinpadDaemonParam close = Request(PINPAD_FUNC_CLOSE_WAIT, 0, 0);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(static_cast<int>(kFailed),
            sendToAndRecvFromPinpadDaemon(-1, reinterpret_cast<unsigned char*>(&close), 243));
  EXPECT_TRUE(Idle());
}

// While a request is answered, clients read the count 1 and may leave without a request; the
// daemon goes on, answers the request and counts 0 again.
TEST_F(Program, ABusyCountAndAClientThatLeaves) {
  pinpadsim::ScriptedKey key({}, 0x9001);  // the button is not pressed until released
  RawPeer held;
  ASSERT_EQ(0, held.ReadCount());
  tagPinpadDaemonParam confirm = Request(PINPAD_FUNC_BUTTON, PAD_USE_TYPE_CONFIRM, 4);
  confirm.bHasDescriptor = 1;
  ASSERT_TRUE(held.SendRequest(confirm) && held.Lend(key.host()));
  const auto start = std::chrono::steady_clock::now();
  while (key.CommandCount() == 0 &&
         std::chrono::steady_clock::now() - start < rnbtest::Scaled(std::chrono::seconds(10)))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(key.CommandCount(), 0u);
  EXPECT_NE(nullptr, daemontest::Counting(1)) << "a client that leaves";
  std::unique_ptr<RawPeer> another = daemontest::Counting(1);
  ASSERT_NE(nullptr, another);
  another->Close();
  key.SetFallback(0x9000);
  EXPECT_EQ(0u, held.ReadResult(10000).value_or(0xDEAD));
  EXPECT_TRUE(Idle());
}

// Requests in progress are bounded: with eight confirmations waiting for their keys' buttons
// (each a dialog nested in the one before), one more request, sent although the count says busy,
// is answered E0 11 FF FF at once (a file request 00) and reaches no key; the eight end as their
// keys answer.
TEST_F(Program, RequestsInProgressAreBounded) {
  constexpr int kInProgress = 8;
  tagPinpadDaemonParam confirm = Request(PINPAD_FUNC_BUTTON, PAD_USE_TYPE_CONFIRM, 4);
  confirm.bHasDescriptor = 1;
  std::vector<std::unique_ptr<pinpadsim::ScriptedKey>> keys;
  std::vector<std::unique_ptr<RawPeer>> held;
  for (int i = 0; i < kInProgress; ++i) {
    keys.push_back(std::make_unique<pinpadsim::ScriptedKey>(std::vector<unsigned>{}, 0x9001));
    // The request before is counted (the count follows its dialog's first poll).
    held.push_back(daemontest::Counting(i));
    ASSERT_NE(nullptr, held.back()) << i;
    ASSERT_TRUE(held.back()->SendRequest(confirm) && held.back()->Lend(keys.back()->host()));
    // Counted once its dialog polls the key.
    const auto start = std::chrono::steady_clock::now();
    while (keys.back()->CommandCount() == 0 &&
           std::chrono::steady_clock::now() - start < rnbtest::Scaled(std::chrono::seconds(15)))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(keys.back()->CommandCount(), 0u) << i;
  }
  {
    pinpadsim::ScriptedKey key({}, 0x9000);
    std::unique_ptr<RawPeer> over = daemontest::Counting(kInProgress);
    ASSERT_NE(nullptr, over);
    ASSERT_TRUE(over->SendRequest(confirm) && over->Lend(key.host()));
    EXPECT_EQ(kFailed, over->ReadResult(5000).value_or(0xDEAD));
    EXPECT_TRUE(over->EndsWithoutReply());
    EXPECT_EQ(0u, key.CommandCount());
    // A file request refused meanwhile gets its own reply form: none chosen. (The refused
    // request's worker counts until just after its reply.)
    std::unique_ptr<RawPeer> file = daemontest::Counting(kInProgress);
    ASSERT_NE(nullptr, file);
    ASSERT_TRUE(file->SendRequest(Request(PINPAD_FUNC_CHOOSE_FILE, 0, 0)));
    EXPECT_EQ(Bytes{0x00}, file->ReadReply().value_or(Bytes{0xDE, 0xAD}));
  }
  for (auto& key : keys) key->SetFallback(0x9000);
  for (auto& peer : held) EXPECT_EQ(0u, peer->ReadResult(20000).value_or(0xDEAD));
  EXPECT_TRUE(Idle());
}

TEST_F(Program, RefusedRequestsReachNoKeyAndTheDaemonServesOn) {
  auto mismatched = PinRequest(PAD_USE_TYPE_VERIFYPIN, 1);
  mismatched.padParam.nRequestType = PAD_USE_TYPE_INITDEV;  // the library would pick another dialog
  struct Row {
    const char* what;
    tagPinpadDaemonParam request;
    std::vector<Bytes> blocks;  // sent after the descriptor
    bool replied;               // E0 11 FF FF; else closed without a reply
  } rows[] = {
      {"PIN request whose type at 24 differs", mismatched, {}, true},
      {"PIN function with a button pad type", Request(PINPAD_FUNC_PIN, 999, 999), {}, true},
      {"PIN function with the wait pad type", Request(PINPAD_FUNC_PIN, 301, 301), {}, true},
      {"button function with the wait pad type", Request(PINPAD_FUNC_BUTTON, 301, 301), {}, true},
      {"button function with pad type 150", Request(PINPAD_FUNC_BUTTON, 150, 150), {}, true},
      {"button function with a PIN pad type",
       Request(PINPAD_FUNC_BUTTON, PAD_USE_TYPE_VERIFYPIN, PAD_USE_TYPE_VERIFYPIN), {}, true},
      {"wait function with pad type 204", Request(PINPAD_FUNC_OPEN_WAIT, 204, 204), {}, false},
      {"text block over 2,048 bytes", Request(PINPAD_FUNC_BUTTON, 204, 204),
       {Bytes(PINPAD_INSRECV_MAX + 1, 0x11)}, false},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    pinpadsim::ScriptedKey key({});
    RawPeer peer;
    ASSERT_EQ(0, peer.ReadCount());
    row.request.bHasDescriptor = 1;
    ASSERT_TRUE(peer.SendRequest(row.request));
    ASSERT_TRUE(peer.Lend(key.host()));
    for (const Bytes& block : row.blocks) peer.SendBlock(block);
    if (row.replied) {
      EXPECT_EQ(kFailed, peer.ReadResult().value_or(0xDEAD));
    }
    EXPECT_TRUE(peer.EndsWithoutReply());
    EXPECT_EQ(0u, key.CommandCount()) << "a command reached the key";
    EXPECT_TRUE(Idle());
  }

  // A font block above 4 MiB: the header alone ends the connection.
  pinpadsim::ScriptedKey key({});
  RawPeer peer;
  ASSERT_EQ(0, peer.ReadCount());
  tagPinpadDaemonParam text = Request(PINPAD_FUNC_BUTTON, 204, 204);
  text.bHasDescriptor = 1;
  ASSERT_TRUE(peer.SendRequest(text) && peer.Lend(key.host()) && peer.SendBlock(Bytes(8, 0)));
  const std::uint32_t huge = 4u * 1024u * 1024u + 1u;
  ASSERT_TRUE(peer.Write(&huge, 4));
  EXPECT_TRUE(peer.EndsWithoutReply());
  EXPECT_EQ(0u, key.CommandCount());
  EXPECT_TRUE(Idle());
}

// Another user cannot even connect: the daemon's folder is its user's alone. One who got past the
// folder's permissions all the same is closed before the count.
// A peer of the daemon of user args[0]: it cannot connect.
RNB_BODY(CannotReachTheDaemon) {
  RawPeer peer(static_cast<uid_t>(call.Int(0)));
  return rnbtest::Pass(!peer.connected() && errno == EACCES);
}
// A peer of the daemon of user args[0] who got past the folder: closed before the count.
RNB_BODY(IsClosedBeforeTheCount) {
  RawPeer peer(static_cast<uid_t>(call.Int(0)));
  return rnbtest::Pass(peer.connected() && peer.EndsWithoutReply());
}

TEST_F(Program, APeerOfAnotherUserIsClosedBeforeTheCount) {
  const std::string daemonUser = std::to_string(::geteuid());
  const long long status = rnbtest::AsOtherUser(65534, "CannotReachTheDaemon", {daemonUser});
  if (status == -1) GTEST_SKIP() << "no other user can be taken here";
  EXPECT_EQ(0, status);
  const long long past =
      rnbtest::AsOtherUserPastPermissions(65534, "IsClosedBeforeTheCount", {daemonUser});
  ASSERT_NE(-1, past) << "cannot keep a power of root for another user here";
  EXPECT_EQ(0, past);
  EXPECT_TRUE(Idle());
}

TEST_F(Program, ASecondInstanceEndsWith255AndTheFirstServesOn) {
  const int status = PinpadDaemonProcess().RunToExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(255, WEXITSTATUS(status));
  EXPECT_TRUE(Idle());
}

TEST_F(Program, StopSignalsEndItWith255) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    if (!daemon.Running()) {
      ASSERT_TRUE(daemon.Start());
    }
    const int status = daemon.Stop(sig);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(255, WEXITSTATUS(status));
  }
  // The socket and lock files stay; the next start takes over the socket. The lock is this
  // user's alone: nobody else may open it and hold the lock.
  struct stat st {};
  EXPECT_EQ(0, ::lstat(PinpadSocketPath(::geteuid()).c_str(), &st));
  EXPECT_EQ(0, ::lstat(PinpadLockPath(::geteuid()).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_TRUE(daemon.Start());
  EXPECT_TRUE(Idle());
}

// What stands at the lock's or the socket's name in the daemon's folder (only its user and root
// can put it there) stops the start (status 255) and is never written through: a link, a FIFO or
// another user's file at the lock's name, something the socket cannot replace.
TEST_F(Program, PlantedLockOrSocketNamesEndTheStartWith255) {
  daemon.Stop();
  const std::string target = "/tmp/planted-target";
  const std::string lock = PinpadLockPath(::geteuid());
  const std::string socket = PinpadSocketPath(::geteuid());
  struct Row {
    const char* what;
    const char* path;
    std::function<int(const char*)> plant;
    bool otherUser = false;  // the row plants another user's file: left out where none exists
  } rows[] = {
      {"link at the lock", lock.c_str(), [&](const char* p) { return ::symlink(target.c_str(), p); }},
      {"FIFO at the lock", lock.c_str(), [](const char* p) { return ::mkfifo(p, 0666); }},
      {"another user's file at the lock", lock.c_str(),
       [](const char* p) {
         const int fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
         const int r = fd < 0 ? -1 : ::fchown(fd, 65534, 65534);
         if (fd >= 0) ::close(fd);
         return r;
       },
       true},
      {"folder at the socket", socket.c_str(), [](const char* p) { return ::mkdir(p, 0755); }},
  };
  rnbtest::RowsOfOtherUsers others;
  for (Row& row : rows) {
    if (!others.Runs(row.what, row.otherUser)) continue;
    SCOPED_TRACE(row.what);
    ::unlink(lock.c_str());
    ::unlink(socket.c_str());
    ::rmdir(socket.c_str());
    ASSERT_EQ(0, row.plant(row.path));
    const int status = PinpadDaemonProcess().RunToExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(255, WEXITSTATUS(status));
    struct stat st {};
    EXPECT_NE(0, ::lstat(target.c_str(), &st)) << "created through the link";
    EXPECT_FALSE(RawPeer().connected()) << "nobody may be listening";
    ::unlink(row.path);
    ::rmdir(row.path);
  }
  ASSERT_TRUE(daemon.Start());
  EXPECT_TRUE(Idle());
  others.ReportLeftOut(std::size(rows));
}

// The client that starts the daemon through the start script waits for that start however slow
// its part before the program is (the script waiting 5 s before it starts the daemon) and is
// served once the daemon it started listens: the daemon gives up the start's token only then. A
// start whose daemon cannot start (its toolkit finds no display) ends the request soon with its
// code, long before the 30 s a start under way is given.
TEST_F(Program, ARequestWaitsForTheStartItMadeAndEndsWithAStartThatFails) {
  daemon.Stop();
  const std::string program =
      std::string("cd ") + KavroPaths::kInstallDir + " && exec setsid ./KavroPinpadDaemon";
  const struct {
    const char* what;
    std::string start;  // what the start script runs in the background
    std::uint32_t result;
    long long fromMs, toMs;
  } rows[] = {
      {"its start script waiting 5 s before it starts the daemon",
       "sleep 5; " + program + " -platform offscreen", PINPAD_POLL_CONNECTION_LOST, 5000,
       5000 + rnbtest::ScaledMs(10000)},
      {"its start script waiting 5 s before it starts a daemon that finds no display",
       "sleep 5; unset DISPLAY WAYLAND_DISPLAY; " + program + " -platform xcb", kFailed, 5000,
       25000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript(row.start));
    // A text confirmation without a key connection: the daemon's poll finds no key.
    tagPinpadDaemonParam request =
        Request(PINPAD_FUNC_BUTTON, PAD_USE_TYPE_SIGNCONFIRM, PAD_USE_TYPE_SIGNCONFIRM);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(static_cast<int>(row.result),
              sendToAndRecvFromPinpadDaemon(-1, reinterpret_cast<unsigned char*>(&request), 243));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_GE(ms, row.fromMs);
    EXPECT_LT(ms, row.toMs);
    EXPECT_TRUE(pinpadsim::WaitForStartScriptRuns(1));
    EXPECT_TRUE(pinpadsim::EndStartScriptProcesses());
  }
  ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
  ASSERT_TRUE(daemon.Start());
  EXPECT_TRUE(Idle());
}

// User args[0] confirms on a key of its own through its daemon, the confirmation held open until
// user args[1]'s is under way too (each marks args[2]<user> once its key is polled); the other
// user's daemon is out of its reach.
RNB_BODY(ConfirmsBesideAnotherUser) {
  const uid_t user = static_cast<uid_t>(call.Int(0));
  const uid_t other = static_cast<uid_t>(call.Int(1));
  const std::string under = call.Text(2);
  pinpadsim::ScriptedKey key({}, 0x9001);
  std::thread release([&] {
    // Under way: this user's key is polled. Then wait for the other user's.
    const auto deadline = rnbtest::DeadlineAfterMs(30000);
    while (key.CommandCount() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(under + std::to_string(user)) << "1";
    struct stat st {};
    while (::stat((under + std::to_string(other)).c_str(), &st) != 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    key.SetFallback(0x9000);
  });
  tagPinpadDaemonParam confirm = Request(PINPAD_FUNC_BUTTON, PAD_USE_TYPE_CONFIRM, 4);
  const int result =
      sendToAndRecvFromPinpadDaemon(key.host(), reinterpret_cast<unsigned char*>(&confirm), 243);
  release.join();
  RawPeer foreign(other);
  return rnbtest::Pass(result == 0 && key.CommandCount() >= 2 && !foreign.connected());
}

// Each user has a daemon of their own: while user 1001's daemon runs, user 1002's starts too
// (it used to stop at the one lock of the machine, and 1002's PIN entry failed), each with a
// socket and a lock named by and belonging to its user, and both users' requests are served side
// by side, each by its own user's daemon.
TEST(Users, EachUserHasADaemonOfItsOwn) {
  if (!rnbtest::OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  ASSERT_TRUE(pinpadsim::InstallCountingStartScript());  // the clients start nothing themselves
  const std::vector<uid_t> users = {1001, 1002};
  std::vector<std::unique_ptr<PinpadDaemonProcess>> daemons;
  for (uid_t user : users) {
    daemons.push_back(std::make_unique<PinpadDaemonProcess>(user));
    ASSERT_TRUE(daemons.back()->Start()) << "the daemon of user " << user;
  }
  for (uid_t user : users) {
    SCOPED_TRACE(user);
    struct stat st {};
    ASSERT_EQ(0, ::lstat(PinpadSocketPath(user).c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(user, st.st_uid);
    ASSERT_EQ(0, ::lstat(PinpadLockPath(user).c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(user, st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 0777);
  }

  // Both users confirm at once on keys of their own; each confirmation stays open until both
  // are under way, so that the two run side by side. Each user's request reaches that user's
  // daemon, and the other user's cannot (its folder lets no other user connect).
  std::vector<std::unique_ptr<rnbtest::BodyProcess>> confirming;
  for (uid_t user : users) {
    rnbtest::BodyOptions as;
    as.user = user;
    const uid_t other = user == users[0] ? users[1] : users[0];
    confirming.push_back(std::make_unique<rnbtest::BodyProcess>(
        "ConfirmsBesideAnotherUser",
        std::vector<std::string>{std::to_string(user), std::to_string(other), "/tmp/confirming-"},
        as));
  }
  for (auto& process : confirming) process->Ask();
  for (std::size_t i = 0; i < users.size(); ++i) {
    const std::uint32_t status = confirming[i]->Answer();
    ASSERT_NE(rnbtest::kNoSuchUser, status) << "cannot change users here";
    EXPECT_EQ(0u, status) << "user " << users[i];
  }
  for (auto& daemon : daemons) EXPECT_TRUE(daemon->Running());
}

// What the planting user does, in one process of its own: step n does args[n], "file PATH",
// "link TARGET PATH", "folder PATH" (open to all) or "cannot PATH" (the name cannot be made).
RNB_BODY(PlantsAsAsked) {
  std::istringstream words(call.Text(static_cast<std::size_t>(call.step)));
  std::string what, path, second;
  words >> what >> path >> second;
  if (what == "file")
    return rnbtest::Pass(::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666)) == 0);
  if (what == "link") return rnbtest::Pass(::symlink(path.c_str(), second.c_str()) == 0);
  if (what == "folder")
    return rnbtest::Pass(::mkdir(path.c_str(), 0777) == 0 && ::chmod(path.c_str(), 0777) == 0);
  if (what == "cannot")
    return rnbtest::Pass(::open(path.c_str(), O_WRONLY | O_CREAT, 0666) < 0 && errno == EACCES);
  return 2;
}
// A PIN entry through the user's daemon (the stub library answers it), at each step.
RNB_BODY(EntersAPin) {
  tagPinpadDaemonParam pin = PinRequest(PAD_USE_TYPE_VERIFYPIN, 1);
  return rnbtest::Pass(sendToAndRecvFromPinpadDaemon(-1, reinterpret_cast<unsigned char*>(&pin), 243) == 0);
}

// What one user plants before another user's daemon starts keeps nobody from the PIN pad:
// user 1001 plants a listening socket, a plain file, a link or a folder open to all (a listener
// inside at the daemon's socket name) at 1002's names of old in /tmp (.KavroPinPad_RNB_1002.sock
// and .lock) and at the name of 1002's folder in /tmp, with 1002 having a runtime folder
// /run/user/1002 (where 1001 cannot make a name at all) and without one. Each time 1002's daemon
// starts, 1002's PIN entry is answered by it, and no planted listener gets a connection. The
// PIN dialog is the stub PIN pad library's, which answers at once. Each user's steps are made by
// one process of theirs, asked again for each (as a new client would, it finds the daemon anew).
TEST(Users, NamesAnotherUserPlantsStopNoDaemon) {
  constexpr uid_t kPlanter = 1001;
  constexpr uid_t kUser = 1002;
  const std::string runtime = "/run/user/" + std::to_string(kUser);
  const std::string ownFolder = "/tmp/.KavroPinPad_RNB-" + std::to_string(kUser);
  const std::vector<std::string> names = {"/tmp/.KavroPinPad_RNB_1002.sock",
                                          "/tmp/.KavroPinPad_RNB_1002.lock", ownFolder};
  const std::string target = "/tmp/planted-target";
  struct Row {
    const char* what;
    const char* plant;  // the planter's step for a name; none: a listener of the planter's
    bool listenerInside;
  } rows[] = {
      {"a listening socket", nullptr, false},
      {"a plain file", "file", false},
      {"a link", "link", false},
      {"a folder open to all with a listener inside", "folder", true},
  };
  // The planter's steps, in the order the rows take them.
  std::vector<std::string> steps;
  for (bool withRuntimeFolder : {true, false}) {
    for (const Row& row : rows) {
      if (withRuntimeFolder) steps.push_back("cannot " + runtime + "/.KavroPinPad_RNB.sock");
      for (const std::string& name : names) {
        if (row.plant == nullptr) continue;
        steps.push_back(std::string(row.plant) + " " +
                        (std::string(row.plant) == "link" ? target + " " : "") + name);
      }
    }
  }
  rnbtest::BodyOptions asPlanter, asUser;
  asPlanter.user = kPlanter;
  asUser.user = kUser;
  rnbtest::BodyProcess planter("PlantsAsAsked", steps, asPlanter);
  if (!planter.userTaken()) GTEST_SKIP() << "cannot change users here";
  int step = 0;
  rnbtest::BodyProcess entering("EntersAPin", {}, asUser);

  ASSERT_TRUE(pinpadsim::InstallCountingStartScript());  // the client starts nothing itself
  const std::string library = std::string(KavroPaths::kInstallDir) + KavroPaths::kPinpadLibrary;
  ASSERT_EQ(0, std::rename(library.c_str(), (library + ".real").c_str()));
  ASSERT_EQ(0, std::system(("cp " + std::string(PINPAD_STUB_LIBRARY) + " " + library).c_str()));

  // The planter's listeners, each recording the connections it gets.
  std::vector<std::unique_ptr<pinpadsim::ScriptedDaemonProgram>> listeners;
  std::vector<std::string> records;
  auto listen = [&](const std::string& path) {
    records.push_back("/tmp/planted-listener-" + std::to_string(records.size()) + ".txt");
    listeners.push_back(std::make_unique<pinpadsim::ScriptedDaemonProgram>(
        SCRIPTED_PINPAD_DAEMON, std::vector<std::string>{"--uid", std::to_string(kPlanter), "--socket",
                                                         path, "--record", records.back(),
                                                         "--fallback", "code=0"}));
    return listeners.back()->ready();
  };
  for (bool withRuntimeFolder : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (withRuntimeFolder ? ", runtime folder" : ", no runtime folder"));
      listeners.clear();
      records.clear();
      ASSERT_EQ(0, std::system("rm -rf /tmp/.KavroPinPad_RNB* /tmp/planted-* /run/user/*"));
      if (withRuntimeFolder) {
        ASSERT_EQ(0, ::mkdir(runtime.c_str(), 0700));
        ASSERT_EQ(0, ::chown(runtime.c_str(), kUser, kUser));
        EXPECT_EQ(0u, planter.Step(step++)) << "another user made a name in the runtime folder";
      }
      for (const std::string& name : names) {
        if (row.plant != nullptr) {
          ASSERT_EQ(0u, planter.Step(step++)) << name;
        } else {
          ASSERT_TRUE(listen(name)) << name;
        }
        if (row.listenerInside) {
          ASSERT_TRUE(listen(name + "/.KavroPinPad_RNB.sock")) << name;
        }
      }

      PinpadDaemonProcess daemon(kUser);
      ASSERT_TRUE(daemon.Start()) << "the daemon did not start";
      const std::string folder = PinpadDaemonFolder(kUser);
      EXPECT_EQ(withRuntimeFolder, folder == runtime) << folder;
      EXPECT_TRUE(IsPrivateFolderOf(folder, kUser)) << folder;
      for (const std::string& path : {PinpadSocketIn(folder), PinpadLockIn(folder)}) {
        struct stat st {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << path;
        EXPECT_EQ(kUser, st.st_uid) << path;
      }
      EXPECT_EQ(0u, entering.Step()) << "the PIN entry failed";
      EXPECT_TRUE(daemon.Running());
      daemon.Stop();
      listeners.clear();  // each has written its record by the time it ended
      for (const std::string& record : records) {
        std::ifstream in(record);
        std::string line;
        EXPECT_FALSE(std::getline(in, line)) << "a planted listener got a connection: " << line;
      }
      struct stat st {};
      EXPECT_NE(0, ::lstat(target.c_str(), &st)) << "created through the link";
    }
  }
  ASSERT_EQ(0, std::rename((library + ".real").c_str(), library.c_str()));
  ASSERT_EQ(0, std::system("rm -rf /tmp/.KavroPinPad_RNB* /tmp/planted-* /run/user/*"));
}

TEST_F(Program, WithoutThePinpadLibraryDialogRequestsFail) {
  daemon.Stop();
  const std::string library = std::string(KavroPaths::kInstallDir) + KavroPaths::kPinpadLibrary;
  ASSERT_EQ(0, std::rename(library.c_str(), (library + ".away").c_str()));
  const bool started = daemon.Start();
  if (started) {
    pinpadsim::ScriptedKey key({});
    tagPinpadDaemonParam verify = PinRequest(PAD_USE_TYPE_VERIFYPIN, 1);
    EXPECT_EQ(static_cast<int>(kFailed),
              sendToAndRecvFromPinpadDaemon(-1, reinterpret_cast<unsigned char*>(&verify), 243));
    tagPinpadDaemonParam confirm = Request(PINPAD_FUNC_BUTTON, PAD_USE_TYPE_CONFIRM, 4);
    EXPECT_TRUE(Idle());
    EXPECT_EQ(static_cast<int>(kFailed),
              sendToAndRecvFromPinpadDaemon(key.host(), reinterpret_cast<unsigned char*>(&confirm), 243));
    EXPECT_EQ(0u, key.CommandCount());
    tagPinpadDaemonParam wait = Request(PINPAD_FUNC_OPEN_WAIT, PAD_USE_TYPE_WAIT, 0);
    EXPECT_TRUE(Idle());
    EXPECT_EQ(243, sendToPinpadDaemonForOpenWaitDlg(reinterpret_cast<unsigned char*>(&wait), 243));
    EXPECT_TRUE(Idle());
    // The wait dialog that could not open is not tried again and again: the main thread goes
    // on to the next request while the long-operation flag stays set.
    RawPeer peer;
    EXPECT_EQ(0, peer.ReadCount());
    confirm.bHasDescriptor = 1;
    EXPECT_TRUE(peer.SendRequest(confirm) && peer.Lend(key.host()));
    EXPECT_EQ(kFailed, peer.ReadResult(30000).value_or(0xDEAD));
    tagPinpadDaemonParam close = Request(PINPAD_FUNC_CLOSE_WAIT, 0, 0);
    EXPECT_EQ(static_cast<int>(kFailed),
              sendToAndRecvFromPinpadDaemon(-1, reinterpret_cast<unsigned char*>(&close), 243));
    EXPECT_EQ(0u, key.CommandCount());
  }
  ASSERT_EQ(0, std::rename((library + ".away").c_str(), library.c_str()));
  EXPECT_TRUE(started);
}

TEST_F(Program, WorkerLimitAndRequestTimeOut) {
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int i = 0; i < 32; ++i) {
    idle.push_back(std::make_unique<RawPeer>());
    ASSERT_EQ(0, idle.back()->ReadCount()) << i;
  }
  {
    RawPeer over;
    ASSERT_TRUE(over.connected());
    EXPECT_TRUE(over.EndsWithoutReply()) << "the 33rd connection gets no count";
  }
  idle.pop_back();  // one worker ends; its place is free again

  // The others never send their request: each is closed once the request phase has run out,
  // as is a client that announces a block and sends less.
  std::unique_ptr<RawPeer> liar = Served();
  ASSERT_NE(nullptr, liar);
  ASSERT_TRUE(liar->SendRequest(Request(PINPAD_FUNC_BUTTON, 204, 204)));
  const std::uint32_t announced = 100;
  ASSERT_TRUE(liar->Write(&announced, 4) && liar->Write("0123456789", 10));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(liar->EndsWithoutReply(15000));
  for (auto& peer : idle) EXPECT_TRUE(peer->EndsWithoutReply(5000));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(8));
  EXPECT_TRUE(Idle());
}

}  // namespace
