// The hot-plug thread with the control loop, the registry and the command proxies inside the
// test process (so LeakSanitizer sees everything at exit), simulated keys behind the fake
// libusb: duplicate arrivals, a named lock someone else holds, a key pulled during admission, a
// missing control socket, and churn of plugging and pulling while clients send commands.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "KavroSocketUtil.h"
#include "control/ControlServer.h"
#include "hotplug/HotplugThread.h"
#include "hotplug_support.h"
#include "proxy/TokenStorage.h"
#include "registry/CDevStorage.h"
#include "registry/CEventStorage.h"
#include "session/KavroDeviceComm.h"
#include "test_time.h"

namespace {

using namespace rnbtest;
using simkey::Transport;

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Start(kSimSocket);
    ::setenv("RNB_SIMKEY_SOCKET", kSimSocket, 1);
    devices.SetProxyFactory(&CTokenStorage::Create);
    ASSERT_EQ(server.CreateListener(), 0);
    loop = std::thread([this] { server.Run(); });
  }
  void TearDown() override {
    StopMonitor();
    server.Stop();
    loop.join();
    host.Stop();
  }

  CHotplugMonitor::Options Options() {
    CHotplugMonitor::Options options;
    options.isRegistered = [this](const char* name) { return devices.IsExistDev(name); };
    options.controlSocket = KavroPaths::kControlSocket;
    return options;
  }
  void StartMonitor(CHotplugMonitor::Options options) {
    monitor = std::make_unique<CHotplugMonitor>(std::move(options));
    ASSERT_EQ(monitor->Setup(), 0);
    stop = false;
    watcher = std::thread([this] { monitor->Run(&stop); });
  }
  void StopMonitor() {
    if (!watcher.joinable()) return;
    stop = true;
    watcher.join();
    monitor.reset();
  }
  // The daemon's trace so far.
  static std::string DaemonTrace() {
    std::ifstream in(KavroPaths::kDaemonTraceFile);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Admission commands a key received: its model code was read.
  bool ModelAsked(const std::string& key) {
    return Contains(KeyCommands(host, key), "00A4000002A310");
  }

  simkey::Host host;
  CDevStorage devices;
  CEventStorage events;
  CControlServer server{devices, events};
  std::thread loop;
  std::unique_ptr<CHotplugMonitor> monitor;
  std::atomic<bool> stop{false};
  std::thread watcher;
};

TEST_F(InProcess, ArrivalReportedTwiceGivesOneSlot) {
  StartMonitor(Options());
  const simkey::KeyInfo key = host.Plug(KeySpec("k", Transport::Hid));
  ASSERT_TRUE(WaitForSlots(1));
  StopMonitor();
  host.ClearLog("k");

  // The same device reported again, as libusb does for a key that arrives during start-up.
  CHotplugMonitor again(Options());
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  ASSERT_EQ(n, 1);
  again.Queue(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, list[0], key.device_name.c_str());
  again.Queue(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, list[0], key.device_name.c_str());
  libusb_free_device_list(list, 1);
  again.Drain();
  libusb_exit(ctx);
  EXPECT_EQ(Slots(), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(KeyCommands(host, "k").empty()) << "a registered key was opened again";
  EXPECT_EQ(EventAt(1).EventType, 0u);
}

TEST_F(InProcess, NamedLockHeldElsewhereIsWaitedForOnlyAWhile) {
  CHotplugMonitor::Options options = Options();
  options.lockTries = 3;
  options.lockRetryMs = 20;
  StartMonitor(options);
  // A fixed place on the bus: the key gets the same name at every plug.
  simkey::PlugSpec spec = KeySpec("k", Transport::Ccid);
  spec.address = 9;
  spec.ports = {5};
  const std::string name = host.Plug(spec).device_name;
  ASSERT_TRUE(WaitForSlots(1));
  host.Unplug("k");
  ASSERT_TRUE(WaitForSlots(0));
  // Someone else holds the key's named lock.
  ASSERT_EQ(::LockForDev(KRW::CString(name.c_str())), 0);
  host.ClearLog("k");
  ASSERT_EQ(host.Plug(spec).device_name, name);
  // A key after it is still admitted: detection goes on.
  host.Plug(KeySpec("next", Transport::Hid));
  ASSERT_TRUE(WaitForSlots(1));
  EXPECT_FALSE(devices.IsExistDev(name.c_str()));
  EXPECT_FALSE(ModelAsked("k"));
  ::RemoveSemFile(KRW::CString(name.c_str()));
  // Plugged in again, the key is admitted.
  host.Unplug("k");
  host.Plug(KeySpec("k", Transport::Ccid));
  ASSERT_TRUE(WaitForSlots(2));
}

// A key whose model code cannot be read is not posted, and holds up no other key's admission, as
// rows: a key pulled out during the read, and keys of each transport that answer their first
// command only after a minute (asking for more time meanwhile, where the transport has a way):
// each is given up at the admission's bound, with a line in the trace, while a key plugged in
// after it is admitted in the meantime. A key that stops answering at its registration (its
// device information, which the admission read already, answered a minute late) is given up at
// the same bound, traced, and the key after it is admitted then.
TEST_F(InProcess, KeyPulledWhileItsModelIsReadIsNotPosted) {
  enum class Fails { kPulledOut, kAdmission, kRegistration };
  struct Row {
    const char* name;
    Transport transport;
    const char* fault;
    Fails fails;
  };
  const Row rows[] = {
      {"pulled out, bulk-only", Transport::Bot, "unplug-mid", Fails::kPulledOut},
      {"a minute late, bulk-only", Transport::Bot, "delay ms=60000 extensions=1",
       Fails::kAdmission},
      {"a minute late, HID", Transport::Hid, "delay ms=60000 extensions=1", Fails::kAdmission},
      {"a minute late, CCID", Transport::Ccid, "delay ms=60000 extensions=1", Fails::kAdmission},
      {"a minute late at its registration, HID", Transport::Hid,
       "delay ms=60000 extensions=1 match=F0F6 after=1", Fails::kRegistration},
  };
  StartMonitor(Options());
  std::uint32_t start = 0;  // where the row's events begin in the ring: two per row
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string faulty = std::string("faulty") + std::to_string(start);
    host.ArmFault(faulty, row.fault);
    const simkey::KeyInfo key = host.Plug(KeySpec(faulty, row.transport));
    const std::string givenUp =
        (row.fails == Fails::kRegistration ? "PrepareDevice " : " Plug In ") + key.device_name +
        " gave no answer within";
    host.Plug(KeySpec("good", Transport::Hid));
    ASSERT_TRUE(WaitForSlots(1, rnbtest::ScaledMs(ZizeSession::kOpeningLimitMs + 30000)));
    const bool givenUpFirst = DaemonTrace().find(givenUp) != std::string::npos;
    if (row.fails == Fails::kAdmission) {
      EXPECT_FALSE(givenUpFirst) << "the good key waited for the faulty one's admission to end";
    }
    if (row.fails != Fails::kPulledOut) {
      EXPECT_TRUE(WaitFor([&] { return DaemonTrace().find(givenUp) != std::string::npos; },
                          rnbtest::ScaledMs(ZizeSession::kOpeningLimitMs + 10000)));
    }
    EXPECT_EQ(EventAt(start).EventType, 1u);
    EXPECT_EQ(EventAt(start + 1).EventType, 0u);
    EXPECT_FALSE(devices.IsExistDev(key.device_name.c_str())) << "the faulty key was registered";
    host.Unplug("good");
    ASSERT_TRUE(WaitForSlots(0));
    EXPECT_EQ(EventAt(start + 1).EventType, 2u);
    EXPECT_EQ(EventAt(start + 2).EventType, 0u);
    if (row.fails != Fails::kPulledOut) host.Unplug(faulty);
    start += 2;
  }
}

// A post the control socket cannot take yet is never lost: it is tried again, in its order,
// until it is handed over; events behind it wait for it.
TEST_F(InProcess, PostsWaitUntilTheControlSocketTakesThem) {
  struct Row {
    const char* name;
    bool backlogFull;  // else: nothing at the control socket's name for a while
  };
  // The monitor posts to a name of the test's, which leads to the daemon or not.
  const std::string path = "/tmp/.later.sock";
  auto leadToDaemon = [&] {
    ::unlink(path.c_str());
    return ::symlink(KavroPaths::kControlSocket, path.c_str()) == 0;
  };
  ASSERT_TRUE(leadToDaemon());
  CHotplugMonitor::Options options = Options();
  options.controlSocket = path;
  StartMonitor(options);
  std::uint32_t start = 0;  // where the row's events begin in the ring: four per row
  for (const Row row : {Row{"control socket missing", false}, Row{"backlog full", true}}) {
    SCOPED_TRACE(row.name);
    host.Plug(KeySpec("a", Transport::Ccid));
    ASSERT_TRUE(WaitForSlots(1));
    host.ClearLog("a");

    ::unlink(path.c_str());
    // A listener of the test's own that never accepts, its backlog filled up.
    zizewatch::UniqueFd full;
    std::vector<zizewatch::UniqueFd> fillers;
    if (row.backlogFull) {
      zizewatch::ListenStep step;
      full = zizewatch::CreateListenSocket(path.c_str(), 0, &step);
      ASSERT_TRUE(full.valid());
      for (;;) {
        zizewatch::UniqueFd filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
          ASSERT_EQ(errno, EAGAIN);
          break;
        }
        fillers.push_back(std::move(filler));
      }
    }
    host.Unplug("a");
    host.Plug(KeySpec("b", Transport::Hid));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(Slots(), std::vector<std::uint32_t>{1}) << "the removal was not kept";
    EXPECT_FALSE(ModelAsked("b")) << "an event overtook a post";

    // The name leads to the daemon again: everything arrives, in order.
    full.reset();
    fillers.clear();
    ASSERT_TRUE(leadToDaemon());
    ASSERT_TRUE(WaitFor([&] { return EventAt(start + 2).EventType != 0; }));
    EXPECT_EQ(EventAt(start).EventType, 1u);
    EXPECT_EQ(EventAt(start + 1).EventType, 2u);
    EXPECT_EQ(EventAt(start + 1).SlotID, 1u);
    EXPECT_EQ(EventAt(start + 2).EventType, 1u);
    EXPECT_EQ(Slots(), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(ModelAsked("b"));
    host.Unplug("b");
    ASSERT_TRUE(WaitForSlots(0));
    host.ClearLog("b");
    start += 4;
  }
}

TEST_F(InProcess, ChurnOfTwoKeysWhileClientsSendCommands) {
  StartMonitor(Options());
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&, c] {
      const Bytes commands[] = {{0xF0, 0xF6, 0x00, 0x00, 0x00},
                                simkey::FromHex("00A4000002A311"),
                                simkey::FromHex("00B0000020"),
                                {0x11, 0x11, 0x08}};
      for (int i = 0; !done; ++i) {
        const Bytes reply = KeyExchange(1 + (i + c) % 2, commands[(i + c) % 4]);
        if (reply.size() >= 2) ++answered;
        if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  constexpr int kCycles = 200;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    host.Plug(KeySpec("a", Transport::Ccid));
    host.Plug(KeySpec("b", cycle % 2 == 0 ? Transport::Hid : Transport::Bot));
    ASSERT_TRUE(WaitForSlots(2, 60000)) << "cycle " << cycle;
    host.Unplug("a");
    host.Unplug("b");
    ASSERT_TRUE(WaitForSlots(0, 60000)) << "cycle " << cycle;
  }
  done = true;
  for (std::thread& t : clients) t.join();
  EXPECT_GT(answered.load(), 0);
  // Every arrival and removal made its event; the ring wrapped many times.
  // And the daemon still serves.
  host.Plug(KeySpec("a", Transport::Ccid));
  ASSERT_TRUE(WaitForSlots(1));
  EXPECT_EQ(KeyExchange(1, {0xF0, 0xF6, 0x00, 0x00, 0x00}).size(), 94u);
  EXPECT_FALSE(Exists(KeySocket(2)));
}

}  // namespace
