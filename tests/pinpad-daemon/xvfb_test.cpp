// The PIN pad daemon as users run it, on an X server (Xvfb), started by the installed
// openPinpadDaemon.sh: the script returns at once and a second start leaves the one daemon; a
// confirmation shows its window on the X server until the key answers.
//
// The PIN road as a user meets it: the client's verify request starts the daemon the same way;
// the PIN is typed into the daemon's dialog with xdotool, as a person would; the daemon checks it
// on a simulated key through the token library and the installed ZizeWatch. A wrong PIN costs the
// key a try and brings the retry box; the right one restores the tries; cancelling gives -100;
// no PIN is left in any file under /tmp.
#include <dlfcn.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KavroPaths.h"
#include "KavroPinpad.h"
#include "PinpadClient.h"
#include "ScriptedKey.h"
#include "daemon_peer.h"
#include "installed_daemon.h"
#include "test_provisioning.h"
#include "test_time.h"

namespace {

constexpr char kWrongPin[] = "13572468";

// Runs xdotool with args; its standard output.
std::string Xdo(const std::string& args) {
  std::string out;
  const std::string bound = std::to_string(rnbtest::ScaledMs(20000) / 1000);
  FILE* pipe = ::popen(("timeout " + bound + " xdotool " + args + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

// Generous bounds on a busy machine (the waits stretch them for a slower build).
constexpr int kStartMs = 120000;   // a daemon's start, up to serving on its socket
constexpr int kWindowMs = 60000;   // a window's coming up

// The first visible window with this exact title (waits for it); empty when none came, or when
// `over` says nothing will come any more. One search at a time, again until the time is up:
// xdotool ends at the X error of a window that goes away while it looks at it.
std::string WaitForWindow(const std::string& title, const std::function<bool()>& over = nullptr) {
  const auto deadline = rnbtest::DeadlineAfterMs(kWindowMs);
  do {
    std::istringstream ids(Xdo("search --onlyvisible --name '^" + title + "$'"));
    std::string id;
    if (ids >> id) return id;
    if (over && over()) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return "";
}

// Gives the window the keyboard, as a click into it would, then types and presses keys.
void TypeInto(const std::string& window, const std::string& text, const std::string& key) {
  Xdo("mousemove --window " + window + " 20 20");
  Xdo("windowfocus " + window);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (!text.empty()) Xdo("type --delay 40 '" + text + "'");
  Xdo("key " + key);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every regular file under dir whose bytes contain needle (the simulated keys' own state aside).
void FilesContaining(const std::string& dir, const std::string& needle,
                     std::vector<std::string>* found) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    if (path == "/tmp/keys") continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      FilesContaining(path, needle, found);
    } else if (S_ISREG(st.st_mode) && ReadFile(path).find(needle) != std::string::npos) {
      found->push_back(path);
    }
  }
  ::closedir(d);
}

// The processes of this namespace whose name begins with one of `names`.
std::vector<pid_t> PidsNamed(const std::vector<std::string>& names) {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  while (d != nullptr) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string comm = ReadFile(std::string("/proc/") + e->d_name + "/comm");
    for (const std::string& name : names) {
      if (comm.rfind(name, 0) == 0) {
        pids.push_back(std::atoi(e->d_name));
        break;
      }
    }
  }
  if (d != nullptr) ::closedir(d);
  return pids;
}

// The daemons the start script started (processes of that name in this namespace).
std::vector<pid_t> DaemonPids() { return PidsNamed({"KavroPinpadDaem"}); }

// The daemons and the starts still on their way to one: the script's background part before it
// runs setsid, and setsid before it runs the daemon.
std::vector<pid_t> DaemonsAndStarts() {
  return PidsNamed({"KavroPinpadDaem", "openPinpadDaemo", "setsid"});
}

// A connection to the daemon reads the count 0.
bool Serves() {
  daemontest::RawPeer peer;
  return peer.connected() && peer.ReadCount() == 0;
}

void StopDaemons() {
  for (pid_t pid : DaemonPids()) ::kill(pid, SIGTERM);
  rnbtest::WaitFor([] { return DaemonPids().empty(); }, 10000);
}

// Runs the installed start script with one argument; its exit status and how long it took.
int RunStartScript(const std::string& argument, std::chrono::milliseconds* took) {
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system((std::string(KavroPaths::kPinpadStartScript) + " " + argument +
                                  " >/dev/null 2>&1").c_str());
  *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StartScript, StartsOneDaemonDetachedAndReturnsAtOnce) {
  std::chrono::milliseconds took{};
  EXPECT_EQ(2, RunStartScript("", &took)) << "only \"once\" starts the daemon";
  EXPECT_TRUE(DaemonPids().empty());
  ASSERT_EQ(0, RunStartScript("once", &took));
  EXPECT_LT(took, rnbtest::Scaled(std::chrono::seconds(2)));
  ASSERT_TRUE(rnbtest::WaitFor(Serves, kStartMs)) << "the daemon serves on the X server";
  const std::vector<pid_t> first = DaemonPids();
  ASSERT_EQ(1u, first.size());
  ASSERT_EQ(0, RunStartScript("once", &took));
  // The second instance meets the lock and ends; the first one stays.
  EXPECT_TRUE(rnbtest::WaitFor([] { return DaemonsAndStarts().size() == 1; }, kStartMs));
  EXPECT_EQ(first, DaemonPids());
  EXPECT_TRUE(Serves());

  // A confirmation's window is on the X server while the key has not answered.
  pinpadsim::ScriptedKey key({}, 0x9001);
  tagPinpadDaemonParam confirm =
      daemontest::Request(PINPAD_FUNC_BUTTON, PAD_USE_TYPE_CONFIRM, PAD_CONFIRM_OP_VERIFYPIN);
  auto result = std::async(std::launch::async, [&] {
    return sendToAndRecvFromPinpadDaemon(key.host(), reinterpret_cast<unsigned char*>(&confirm),
                                         sizeof(confirm));
  });
  EXPECT_FALSE(WaitForWindow("确认信息").empty());
  key.SetFallback(0x9000);
  ASSERT_EQ(std::future_status::ready, result.wait_for(rnbtest::Scaled(std::chrono::seconds(20))));
  EXPECT_EQ(0, result.get());
  StopDaemons();
}

bool TokenLibraryHasLogin() {
  void* token = ::dlopen((std::string(KavroPaths::kInstallDir) + KavroPaths::kTokenLibrary).c_str(),
                         RTLD_LAZY);
  return token != nullptr && ::dlsym(token, "KavroT_Login") != nullptr;
}

class PinRoad : public rnbtest::InstalledDaemonTest {
 protected:
  void SetUp() override {
    // The daemon's PIN dialogs call KavroT_Login of the installed token library: without it
    // this road cannot run, which is a fault of the installation, not a reason to skip.
    ASSERT_TRUE(TokenLibraryHasLogin()) << "the installed token library does not export KavroT_Login";
    rnbtest::InstalledDaemonTest::SetUp();
    ASSERT_TRUE(rnbtest::provisioning::WriteProvisionFile());
    ASSERT_TRUE(daemon.Start());
    spec = rnbtest::KeySpec("k1", simkey::Transport::Ccid);
    host.Plug(spec);
    ASSERT_TRUE(rnbtest::WaitForSlots(1));
    slot = rnbtest::Slots()[0];
  }
  void TearDown() override {
    StopDaemons();
    rnbtest::InstalledDaemonTest::TearDown();
  }
  // The user PIN's tries left as the key keeps them in key.conf ("user_pin.left = N").
  std::string TriesLeft() {
    std::istringstream conf(ReadFile(spec.dir + "/key.conf"));
    for (std::string line; std::getline(conf, line);) {
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string name = line.substr(0, eq), value = line.substr(eq + 1);
      name.erase(name.find_last_not_of(" \t") + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      if (name == "user_pin.left") return value;
    }
    return "";
  }
  // The client's verify request on a thread of its own.
  std::future<int> Verify() {
    return std::async(std::launch::async, [this] {
      tagPinpadDaemonParam request;
      FillVerifyPinRequest(&request, slot, 6);
      return sendToAndRecvFromPinpadDaemon(-1, reinterpret_cast<unsigned char*>(&request),
                                           sizeof(request));
    });
  }

  // The first verify request, which starts the daemon through the start script, and its PIN
  // dialog. The client waits for the start it made up to 30 s; a daemon slower to come up (a
  // sanitizer build on a very busy machine) is not there yet and the request fails then. The
  // daemon it started comes up all the same: once that one serves, the request is made again.
  void FirstVerify(std::future<int>* result, std::string* dialog) {
    *result = Verify();
    *dialog = WaitForWindow("校验密码", [&] {
      return result->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    if (!dialog->empty()) return;
    ASSERT_EQ(std::future_status::ready, result->wait_for(std::chrono::seconds(0)))
        << "the daemon showed no PIN dialog";
    ASSERT_EQ(static_cast<int>(PINPAD_RESULT_FAILED), result->get());
    ASSERT_TRUE(rnbtest::WaitFor([] { return !DaemonPids().empty(); }, kStartMs))
        << "the request started no daemon";
    ASSERT_TRUE(rnbtest::WaitFor(Serves, kStartMs)) << "the daemon it started never served";
    *result = Verify();
    *dialog = WaitForWindow("校验密码");
  }

  simkey::PlugSpec spec;
  std::uint32_t slot = 0;
};

TEST_F(PinRoad, AWrongPinThenTheRightOneAndACancel) {
  std::future<int> result;
  std::string dialog;
  ASSERT_NO_FATAL_FAILURE(FirstVerify(&result, &dialog));
  ASSERT_FALSE(dialog.empty()) << "the daemon showed no PIN dialog";
  // Started through openPinpadDaemon.sh: one daemon, once a second start has met its lock.
  EXPECT_TRUE(rnbtest::WaitFor([] { return DaemonsAndStarts().size() == 1; }, kStartMs));
  TypeInto(dialog, kWrongPin, "Return");

  const std::string box = WaitForWindow("提示");
  ASSERT_FALSE(box.empty()) << "no retry box";
  EXPECT_EQ("5", TriesLeft()) << "the key counted the wrong PIN";
  TypeInto(box, "", "Return");

  dialog = WaitForWindow("校验密码");
  ASSERT_FALSE(dialog.empty());
  TypeInto(dialog, rnbtest::provisioning::kDefaultUserPin, "Return");
  ASSERT_EQ(std::future_status::ready, result.wait_for(rnbtest::Scaled(std::chrono::seconds(30))));
  EXPECT_EQ(0, result.get());
  EXPECT_EQ("6", TriesLeft()) << "the right PIN restored the tries";

  // The daemon counts the last request until just after its reply; with a count the client
  // would not ask the daemon.
  ASSERT_TRUE(daemontest::Idle());
  auto cancelled = Verify();
  dialog = WaitForWindow("校验密码");
  ASSERT_FALSE(dialog.empty());
  TypeInto(dialog, "", "Escape");
  ASSERT_EQ(std::future_status::ready,
            cancelled.wait_for(rnbtest::Scaled(std::chrono::seconds(30))));
  EXPECT_EQ(static_cast<int>(PINPAD_RESULT_CANCELLED), cancelled.get());

  for (const std::string& pin : {std::string(kWrongPin), std::string(rnbtest::provisioning::kDefaultUserPin)}) {
    std::vector<std::string> found;
    FilesContaining("/tmp", pin, &found);
    EXPECT_TRUE(found.empty()) << "a PIN in " << found.front();
  }
}

}  // namespace
