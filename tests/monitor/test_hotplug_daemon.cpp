// The installed ZizeWatch as a process with simulated keys behind the fake libusb: keys plugged
// before and after the start are admitted (event 1, a slot, a key socket that reaches the key),
// unplugged keys are removed (event 2, socket file gone), keys of another model or vendor id are
// left alone, and the PIN cache goes only to the user who stored it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "installed_daemon.h"

namespace {

using namespace rnbtest;
using simkey::Transport;

const Bytes kDeviceInfo = {0xF0, 0xF6, 0x00, 0x00, 0x00};

using Hotplug = InstalledDaemonTest;

class HotplugEveryTransport : public Hotplug, public ::testing::WithParamInterface<Transport> {};
INSTANTIATE_TEST_SUITE_P(Transports, HotplugEveryTransport,
                         ::testing::Values(Transport::Bot, Transport::Hid, Transport::Ccid),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return simkey::TransportName(info.param);
                         });

TEST_P(HotplugEveryTransport, KeyPluggedWhileRunningIsAdmittedAndRemoved) {
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(Slots().empty());
  // A shell number of its own per transport: the usage log outlives each case.
  const std::string shell = "920000000000004" + std::to_string(static_cast<int>(GetParam()));
  const simkey::KeyInfo key = host.Plug(KeySpec("k", GetParam(), {{"shell", shell}}));
  ASSERT_TRUE(WaitForSlots(1)) << key.device_name;
  EXPECT_EQ(Slots(), std::vector<std::uint32_t>{1});
  const _KAVRO_EVENT_INFO arrived = EventAt(0);
  EXPECT_EQ(arrived.EventType, 1u);
  EXPECT_EQ(arrived.SlotID, 1u);
  EXPECT_EQ(UsageRecordsWith("[" + shell + "][Insert]"), 1u);

  const Bytes info = KeyExchange(1, kDeviceInfo);
  ASSERT_EQ(info.size(), 92u + 2);
  EXPECT_EQ(std::string(info.begin() + 52, info.begin() + 68), shell);
  EXPECT_EQ(Bytes(info.end() - 2, info.end()), (Bytes{0x90, 0x00}));

  host.Unplug("k");
  ASSERT_TRUE(WaitForSlots(0));
  const _KAVRO_EVENT_INFO removed = EventAt(1);
  EXPECT_EQ(removed.EventType, 2u);
  EXPECT_EQ(removed.SlotID, 1u);
  EXPECT_TRUE(WaitFor([] { return !Exists(KeySocket(1)); }));
  EXPECT_EQ(UsageRecordsWith("[" + shell + "][Remove]"), 1u);
}

TEST_F(Hotplug, KeysPresentAtStartAreAdmittedInOrderOfTheBus) {
  host.Plug(KeySpec("a", Transport::Ccid, {{"model", "8417"}}));
  host.Plug(KeySpec("b", Transport::Bot, {{"model", "8436"}}));
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(WaitForSlots(2));
  EXPECT_EQ(EventAt(0).EventType, 1u);
  EXPECT_EQ(EventAt(1).EventType, 1u);
  EXPECT_EQ(EventAt(2).EventType, 0u);
  // Both keys answer on their own socket.
  EXPECT_EQ(KeyExchange(1, kDeviceInfo).size(), 94u);
  EXPECT_EQ(KeyExchange(2, kDeviceInfo).size(), 94u);
}

TEST_F(Hotplug, KeysOfAnotherModelOrVendorAreLeftAlone) {
  ASSERT_TRUE(daemon.Start());
  host.Plug(KeySpec("model", Transport::Hid, {{"model", "8418"}}));
  simkey::PlugSpec foreign = KeySpec("foreign", Transport::Hid, {{"model", "8417"}});
  foreign.vendor_id = static_cast<std::uint16_t>(KAVRO_USB_VENDOR_ID ^ 0x0101);
  host.Plug(foreign);
  // A good key after them: once it is in, the two before it were handled.
  host.Plug(KeySpec("good", Transport::Ccid));
  ASSERT_TRUE(WaitForSlots(1));
  EXPECT_EQ(EventAt(0).EventType, 1u);
  EXPECT_EQ(EventAt(1).EventType, 0u);

  // The other model was asked for its model code and nothing more.
  const std::vector<std::string> asked = KeyCommands(host, "model");
  EXPECT_TRUE(Contains(asked, "00A4000002A310"));
  EXPECT_FALSE(Contains(asked, "00A4000002A311"));
  // The foreign vendor's key was never opened.
  EXPECT_TRUE(KeyCommands(host, "foreign").empty());

  // Their removals post nothing: no event, the good key keeps its slot.
  host.Unplug("model");
  host.Unplug("foreign");
  host.Unplug("good");
  ASSERT_TRUE(WaitForSlots(0));
  const _KAVRO_EVENT_INFO removed = EventAt(1);
  EXPECT_EQ(removed.EventType, 2u);
  EXPECT_EQ(EventAt(2).EventType, 0u);
}

TEST_F(Hotplug, PinCacheThroughTheDaemonIsTheStoringUsersAndEndsWithTheKey) {
  ASSERT_TRUE(daemon.Start());
  host.Plug(KeySpec("k", Transport::Ccid));
  ASSERT_TRUE(WaitForSlots(1));
  const Bytes save = simkey::FromHex("111106" "5A5A5A5A" + std::string(64, '5') +
                                     std::string(32, '7'));
  ASSERT_EQ(KeyExchange(1, save), (Bytes{0x90, 0x00}));
  const Bytes mine = KeyExchange(1, {0x11, 0x11, 0x07});
  ASSERT_EQ(mine.size(), 62u);
  EXPECT_EQ(Bytes(mine.begin() + 8, mine.begin() + 60), Bytes(save.begin() + 3, save.end()));

  // Neither the stored record nor the one handed out reaches the daemon's trace.
  std::ifstream trace(KavroPaths::kDaemonTraceFile);
  std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' '; }), text.end());
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(text.find("111106"), std::string::npos) << "the trace shows no daemon command";
  EXPECT_EQ(text.find("5A5A"), std::string::npos);
  EXPECT_EQ(text.find("55555555"), std::string::npos);
  EXPECT_EQ(text.find("77777777"), std::string::npos);

  const Bytes index = KeyExchange(1, {0x11, 0x11, 0x08});
  const int other = AsOtherUser(65534, [&] {
    return KeyExchange(1, {0x11, 0x11, 0x07}) == Bytes{0xE0, 0x11, 0xFF, 0xFF, 0xFF, 0xFF} &&
           KeyExchange(1, {0x11, 0x11, 0x08}) == index;
  });
  if (other < 0) GTEST_SKIP() << "no other user can be taken here";
  EXPECT_EQ(other, 0) << "another user got the cached PIN or no index";

  // The card-file cache of the key: a second read never reaches the key.
  ASSERT_EQ(KeyExchange(1, simkey::FromHex("00A4000002A311")), (Bytes{0x90, 0x00}));
  host.ClearLog("k");
  const Bytes first = KeyExchange(1, simkey::FromHex("00B0000020"));
  EXPECT_EQ(KeyExchange(1, simkey::FromHex("00B0000020")), first);
  EXPECT_EQ(KeyCommands(host, "k"), std::vector<std::string>{"00B0000020"});

  // The key comes back: a new record, nothing of the old one.
  host.Unplug("k");
  ASSERT_TRUE(WaitForSlots(0));
  host.Plug(KeySpec("k", Transport::Ccid));
  ASSERT_TRUE(WaitForSlots(1));
  const Bytes fresh = KeyExchange(1, {0x11, 0x11, 0x07});
  ASSERT_EQ(fresh.size(), 62u);
  EXPECT_EQ(Bytes(fresh.begin() + 8, fresh.begin() + 60), Bytes(52, 0x00));
}

// Whatever a local user plants at a key socket's name or at the usage log's file: the key is
// admitted and served all the same, and nothing is written through what was planted.
TEST_F(Hotplug, PlantedEntriesAtKeySocketAndUsageLogNames) {
  const std::string precious = "/tmp/precious";
  const std::string keySocket = KeySocket(1);
  const std::string usageLog =
      std::string(KavroPaths::kUsageLogDir) + "/" + KavroPaths::kUsageLogFile1;
  ::mkdir(KavroPaths::kUsageLogDir, 01777);  // unless an earlier case's key made it
  ASSERT_EQ(::chmod(KavroPaths::kUsageLogDir, 01777), 0);
  struct Row {
    const char* name;
    const std::string& path;
    int kind;  // 0 symbolic link, 1 hard link, 2 directory, 3 FIFO
  };
  const std::vector<Row> rows = {
      {"symbolic link at the key socket", keySocket, 0},
      {"hard link at the key socket", keySocket, 1},
      {"directory at the key socket", keySocket, 2},
      {"FIFO at the key socket", keySocket, 3},
      {"symbolic link at the usage log", usageLog, 0},
      {"hard link at the usage log", usageLog, 1},
      {"directory at the usage log", usageLog, 2},
      {"FIFO at the usage log", usageLog, 3},
  };
  ASSERT_TRUE(daemon.Start());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    { std::ofstream(precious) << "keep"; }
    ASSERT_EQ(::chmod(precious.c_str(), 0600), 0);
    const char* path = row.path.c_str();
    ::unlink(path);  // the usage log file of the row before
    switch (row.kind) {
      case 0: ASSERT_EQ(::symlink(precious.c_str(), path), 0); break;
      case 1: ASSERT_EQ(::link(precious.c_str(), path), 0); break;
      case 2:
        ASSERT_EQ(::mkdir(path, 0777), 0);
        { std::ofstream(row.path + "/x") << "x"; }
        break;
      default: ASSERT_EQ(::mkfifo(path, 0666), 0); break;
    }

    host.Plug(KeySpec("k", Transport::Ccid));
    ASSERT_TRUE(WaitForSlots(1));
    EXPECT_EQ(KeyExchange(1, kDeviceInfo).size(), 94u);
    struct stat st {};
    ASSERT_EQ(::stat(precious.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    host.Unplug("k");
    ASSERT_TRUE(WaitForSlots(0));
    EXPECT_TRUE(WaitFor([&] { return !Exists(keySocket); }));

    // What was planted at the usage log stays there (the log is not the daemon's to clear).
    ::unlink(row.path.c_str());
    ::unlink((row.path + "/x").c_str());
    ::rmdir(row.path.c_str());
    ::unlink(precious.c_str());
  }
}

// With a low descriptor limit and a flood of idle control connections (root's, which no
// per-user bound holds back), a key plugged meanwhile is still admitted and served: client
// connections leave the keys their descriptors.
TEST_F(Hotplug, KeyPluggedDuringAFloodOfIdleConnectionsIsAdmitted) {
  ASSERT_TRUE(daemon.Start());
  const rlimit low{256, 256};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, KavroPaths::kControlSocket, sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the backlog drains
      continue;
    }
    flood.push_back(fd);
  }
  host.Plug(KeySpec("k", Transport::Ccid));
  // The socket file appears at bind, a moment before the key thread listens on it.
  ASSERT_TRUE(WaitFor([] { return Client(KeySocket(1)).connected(); }, 30000));
  EXPECT_EQ(KeyExchange(1, kDeviceInfo).size(), 94u);
  for (int fd : flood) ::close(fd);
  ASSERT_TRUE(WaitForSlots(1));
  EXPECT_EQ(EventAt(0).EventType, 1u);
}

}  // namespace
