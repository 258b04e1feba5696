// What a key command costs through ZizeWatch: one command round trip on a key socket to the
// simulated key (connect, send, receive) against a bare Unix-socket echo round trip of the same
// shape in the same run, and READ BINARY answered from the card-file cache against one that
// goes to the key. In KeyCommandThroughDaemon, KeyCommandHeldConnection and the READ BINARY
// cases ZizeWatch's core (the registry, key thread and command proxy) runs in this process; the
// key is the simulated key behind the fake libusb (over the CCID framing and the secure channel).
// The deployed layout, KeyCommandThroughDaemonProcess and KeyCommandHeldDaemonProcess: the
// installed ZizeWatch as a process of its own (its /tmp and System V IPC its own, so that its
// names do not meet the in-process core's), with a simulated key of its own on the same framing.
//
// For comparison, the same command on a connection held open (the echo likewise), and the same
// APDU through a smart-card stack: Debian's pcscd, started here in the test's namespaces with
// its own socket, its vpcd reader driver and a virtual card of ours that answers at once
// (vpcd_card.h). That case is skipped with a message when pcscd or vpcd is not installed.
//
// By hand on a quiet machine, from a RelWithDebInfo build (pinned: taskset -c 3 before the
// program; ZizeWatch's core writes "Common channel packet arrival" on standard output at every
// connection a key socket takes, which the grep keeps out of the table):
//   tests/tools/rnb-isolate --net-loopback build/stage
//     env LD_LIBRARY_PATH=build/tests/simkey/fakeusb
//     build/tests/monitor/bench_proxy_roundtrip --benchmark_repetitions=5
//     | grep -v '^Common channel packet arrival$'
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef RNB_HAVE_PCSCLITE
#include <winscard.h>
#endif

#include "control_client.h"
#include "proxy/TokenStorage.h"
#include "registry/CDevStorage.h"
#include "simkey/host.h"
#include "test_time.h"
#include "vpcd_card.h"

namespace {

using rnbtest::Bytes;
using rnbtest::Client;

constexpr char kSimSocket[] = "/tmp/simkey-bench.sock";
constexpr char kEchoSocket[] = "/tmp/bench-echo.sock";
const Bytes kDeviceInfo = {0xF0, 0xF6, 0x00, 0x00, 0x00};
constexpr std::size_t kDeviceInfoReply = 92 + 2;

// An echo server: one connection after the other, every read written back.
class EchoServer {
 public:
  EchoServer() {
    ::unlink(kEchoSocket);
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kEchoSocket, sizeof(address.sun_path) - 1);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listen, 5) != 0) {
      std::abort();
    }
    m_thread = std::thread([this] {
      for (;;) {
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0) return;
        std::uint8_t buffer[2048];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
          if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(fd);
      }
    });
    m_thread.detach();
  }

 private:
  int m_listen = -1;
  std::thread m_thread;
};

// The key plugged in and registered in slot 1, once for the whole run.
struct Rig {
  Rig() {
    host.Start(kSimSocket);
    ::setenv("RNB_SIMKEY_SOCKET", kSimSocket, 1);
    simkey::PlugSpec spec;
    spec.name = "k";
    spec.transport = simkey::Transport::Ccid;
    spec.dir = "/tmp/keys/bench";
    const simkey::KeyInfo key = host.Plug(spec);
    devices.SetProxyFactory(&CTokenStorage::Create);
    char shell[KAVRO_SHELL_NUMBER_SIZE];
    std::uint8_t flag = 0;
    if (devices.AppendDev(key.device_name.c_str(), &slot, shell, &flag) != 0) std::abort();
  }
  // The registry's key threads end with the process.
  simkey::Host host;
  CDevStorage devices;
  std::uint32_t slot = 0;
  EchoServer echo;
};

Rig& TheRig() {
  static Rig* rig = new Rig();  // never destroyed: the key threads outlive main's return
  return *rig;
}

std::string KeySocket() {
  char path[108];
  std::snprintf(path, sizeof(path), KavroPaths::kKeySocketFormat,
                static_cast<int>(TheRig().slot));
  return path;
}

// One command and its reply a round: on a connection of its own, or all on one held open.
void RoundTrip(benchmark::State& state, const std::string& path, std::size_t replySize,
               bool held = false) {
  std::optional<Client> kept;
  if (held) kept.emplace(path);
  for (auto _ : state) {
    std::optional<Client> own;
    if (!held) own.emplace(path);
    Client& c = held ? *kept : *own;
    if (!c.Send(kDeviceInfo) || c.Receive(replySize).size() != replySize) {
      state.SkipWithError("no reply");
      return;
    }
  }
}

// The deployed layout: the installed ZizeWatch, a process of its own in a mount and IPC
// namespace of its own whose /tmp is kDeployedTmp here, with a key host of its own in this
// process (at kDeployedTmp/simkey.sock, its /tmp/simkey.sock); its standard output goes to
// zizewatch.out there. Started once for the run, ended with the process.
constexpr char kDeployedTmp[] = "/tmp/deployed";

class DeployedRig {
 public:
  DeployedRig() { m_why = Start(); }
  ~DeployedRig() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
    m_host.Stop();
  }
  DeployedRig(const DeployedRig&) = delete;
  DeployedRig& operator=(const DeployedRig&) = delete;

  // Empty when the daemon serves the key; else why the cases are skipped.
  const std::string& Why() const { return m_why; }
  // The key's socket as this process reaches it (the daemon's first slot).
  std::string KeySocket() const {
    char path[108];
    std::snprintf(path, sizeof(path), KavroPaths::kKeySocketFormat, 1);
    return std::string(kDeployedTmp) + (path + std::strlen("/tmp"));
  }

 private:
  std::string Start() {
    if (std::getenv("RNB_TEST_ISOLATED") == nullptr) {
      return "the installed ZizeWatch runs only inside tests/tools/rnb-isolate: skipped";
    }
    if (::mkdir(kDeployedTmp, 01777) != 0 && errno != EEXIST) {
      return std::string("no ") + kDeployedTmp + ": " + std::strerror(errno);
    }
    const std::string hostSocket = std::string(kDeployedTmp) + "/simkey.sock";
    m_host.Start(hostSocket);
    simkey::PlugSpec spec;
    spec.name = "d";
    spec.transport = simkey::Transport::Ccid;
    spec.dir = std::string(kDeployedTmp) + "/keys/d";
    m_host.Plug(spec);
    // Everything the child needs is made before the fork: it only switches its namespaces,
    // binds its /tmp, opens its output and runs the daemon.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "RNB_SIMKEY_SOCKET=", 18) != 0) environment.emplace_back(*e);
    }
    environment.emplace_back("RNB_SIMKEY_SOCKET=/tmp/simkey.sock");
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const std::string program = std::string(KavroPaths::kInstallDir) + "ZizeWatch";
    char* const argv[] = {const_cast<char*>("ZizeWatch"), nullptr};
    m_pid = ::fork();
    if (m_pid < 0) return std::string("no fork: ") + std::strerror(errno);
    if (m_pid == 0) {
      if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(kDeployedTmp, "/tmp", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(125);
      }
      const int out = ::open("/tmp/zizewatch.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    const std::string socket = KeySocket();
    const auto deadline = rnbtest::DeadlineAfterMs(60000);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = 0;
        return "the installed ZizeWatch ended at its start (wait status " +
               std::to_string(status) + ")";
      }
      Client c(socket);
      if (c.connected() && c.Send(kDeviceInfo) &&
          c.Receive(kDeviceInfoReply).size() == kDeviceInfoReply) {
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "the installed ZizeWatch served no key in time";
  }

  std::string m_why;
  simkey::Host m_host;
  pid_t m_pid = 0;
};

DeployedRig& TheDeployedRig() {
  static DeployedRig rig;
  return rig;
}

// A round trip through the deployed layout's daemon; the echo of the in-process rig is there.
void RoundTripDeployed(benchmark::State& state, bool held) {
  TheRig();
  DeployedRig& deployed = TheDeployedRig();
  if (!deployed.Why().empty()) {
    state.SkipWithError(deployed.Why().c_str());
    return;
  }
  RoundTrip(state, deployed.KeySocket(), kDeviceInfoReply, held);
}

void BM_UnixSocketEcho(benchmark::State& state) {
  TheRig();
  RoundTrip(state, kEchoSocket, kDeviceInfo.size());
}
BENCHMARK(BM_UnixSocketEcho)->UseRealTime();

void BM_KeyCommandThroughDaemon(benchmark::State& state) {
  TheRig();
  RoundTrip(state, KeySocket(), kDeviceInfoReply);
}
BENCHMARK(BM_KeyCommandThroughDaemon)->UseRealTime();

void BM_KeyCommandThroughDaemonProcess(benchmark::State& state) { RoundTripDeployed(state, false); }
BENCHMARK(BM_KeyCommandThroughDaemonProcess)->UseRealTime();

void BM_UnixSocketEchoHeld(benchmark::State& state) {
  TheRig();
  RoundTrip(state, kEchoSocket, kDeviceInfo.size(), true);
}
BENCHMARK(BM_UnixSocketEchoHeld)->UseRealTime();

void BM_KeyCommandHeldConnection(benchmark::State& state) {
  TheRig();
  RoundTrip(state, KeySocket(), kDeviceInfoReply, true);
}
BENCHMARK(BM_KeyCommandHeldConnection)->UseRealTime();

void BM_KeyCommandHeldDaemonProcess(benchmark::State& state) { RoundTripDeployed(state, true); }
BENCHMARK(BM_KeyCommandHeldDaemonProcess)->UseRealTime();

// pcscd with the vpcd reader and a virtual card that answers the device-information command
// with a reply of the same length, started once for the run; ended with the process.
constexpr char kPcscd[] = "/usr/sbin/pcscd";
constexpr char kVpcdDriver[] = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr char kPcscdDir[] = "/tmp/pcscd-bench";

// A TCP port on the loopback interface that nobody listens on now.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

class PcscdRig {
 public:
  PcscdRig() { m_why = Start(); }
  ~PcscdRig() {
#ifdef RNB_HAVE_PCSCLITE
    if (m_connected) SCardDisconnect(m_card, SCARD_LEAVE_CARD);
    if (m_haveContext) SCardReleaseContext(m_context);
#endif
    m_virtualCard.reset();
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  PcscdRig(const PcscdRig&) = delete;
  PcscdRig& operator=(const PcscdRig&) = delete;

  // Empty when the card is connected; else why the case is skipped.
  const std::string& Why() const { return m_why; }

#ifdef RNB_HAVE_PCSCLITE
  // One APDU and its reply's length; false when pcscd failed it.
  bool Transmit(const Bytes& apdu, DWORD* replyLength) {
    BYTE reply[MAX_BUFFER_SIZE];
    *replyLength = sizeof(reply);
    return SCardTransmit(m_card, m_pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                         reply, replyLength) == SCARD_S_SUCCESS;
  }
#endif

 private:
  std::string Start() {
#ifndef RNB_HAVE_PCSCLITE
    return "built without libpcsclite-dev: the pcscd case is skipped";
#else
    if (::access(kPcscd, X_OK) != 0 || ::access(kVpcdDriver, R_OK) != 0) {
      return "pcscd or its vpcd reader driver is not installed (Debian packages pcscd and "
             "vsmartcard-vpcd): the pcscd case is skipped";
    }
    const char* isolated = std::getenv("RNB_TEST_ISOLATED");
    if (isolated == nullptr || std::string(isolated) != "1") {
      return "pcscd runs only inside tests/tools/rnb-isolate (it takes /run/pcscd): skipped";
    }
    // pcscd's socket and pid file live in /run/pcscd: a private /run for this namespace.
    if (::mount("rnb-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
        ::mkdir("/run/pcscd", 0755) != 0 || (::mkdir(kPcscdDir, 0700) != 0 && errno != EEXIST)) {
      return std::string("no private /run/pcscd: ") + std::strerror(errno);
    }
    const std::uint16_t port = FreePort();
    const std::string config = std::string(kPcscdDir) + "/reader.conf";
    const std::string log = std::string(kPcscdDir) + "/pcscd.log";
    {
      std::ofstream out(config);
      out << "FRIENDLYNAME \"Bench Virtual Card\"\n"
          << "DEVICENAME /dev/null:" << port << "\n"
          << "LIBPATH " << kVpcdDriver << "\n"
          << "CHANNELID " << port << "\n";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {"pcscd", "--foreground", "--config", config.c_str(), nullptr};
    const int spawned = posix_spawn(&m_pid, kPcscd, &actions, nullptr,
                                    const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      m_pid = 0;
      return std::string("pcscd could not be started: ") + std::strerror(spawned);
    }
    // Device information: 92 bytes and 90 00, like the simulated key's.
    Bytes reply(kDeviceInfoReply - 2, 0x5A);
    reply.push_back(0x90);
    reply.push_back(0x00);
    m_virtualCard = std::make_unique<rnbtest::VpcdCard>(port, reply);

    const auto deadline = rnbtest::DeadlineAfterMs(20000);
    LONG rc = SCARD_E_NO_SERVICE;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!m_haveContext) {
        rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context);
        m_haveContext = rc == SCARD_S_SUCCESS;
      }
      if (m_haveContext) {
        char readers[4096];
        DWORD size = sizeof(readers);
        rc = SCardListReaders(m_context, nullptr, readers, &size);
        DWORD protocol = 0;
        if (rc == SCARD_S_SUCCESS) {
          rc = SCardConnect(m_context, readers, SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_card, &protocol);
        }
        if (rc == SCARD_S_SUCCESS) {
          m_connected = true;
          m_pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
          return "";
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    return "pcscd brought no card up in 20 s (" + std::string(pcsc_stringify_error(rc)) +
           "); pcscd said: " + output.substr(0, 600);
#endif
  }

  std::string m_why;
  pid_t m_pid = 0;
  std::unique_ptr<rnbtest::VpcdCard> m_virtualCard;
#ifdef RNB_HAVE_PCSCLITE
  SCARDCONTEXT m_context = 0;
  SCARDHANDLE m_card = 0;
  const SCARD_IO_REQUEST* m_pci = nullptr;
  bool m_haveContext = false;
  bool m_connected = false;
#endif
};

PcscdRig& ThePcscdRig() {
  static PcscdRig rig;  // pcscd is ended when the process ends
  return rig;
}

void BM_ApduThroughPcscd(benchmark::State& state) {
  PcscdRig& rig = ThePcscdRig();
  if (!rig.Why().empty()) {
    state.SkipWithError(rig.Why().c_str());
    return;
  }
#ifdef RNB_HAVE_PCSCLITE
  for (auto _ : state) {
    DWORD n = 0;
    if (!rig.Transmit(kDeviceInfo, &n) || n != kDeviceInfoReply) {
      state.SkipWithError("pcscd gave no reply of the expected length");
      return;
    }
  }
#endif
}
BENCHMARK(BM_ApduThroughPcscd)->UseRealTime();

// READ BINARY of state.range(0) bytes of file A313 on one connection; the cache dropped before
// every read (outside the measured time) when uncached.
void ReadBinary(benchmark::State& state, bool cached) {
  TheRig();
  Client c(KeySocket());
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Bytes select = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x13};
  const Bytes drop = {0x11, 0x11, 0x04, 0x00};
  const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(n >> 8),
                      static_cast<std::uint8_t>(n)};
  if (!c.Send(select) || c.Receive(2).size() != 2 || !c.Send(read) ||
      c.Receive(n + 2).size() != n + 2) {
    state.SkipWithError("no key");
    return;
  }
  for (auto _ : state) {
    if (!cached) {
      state.PauseTiming();
      c.Send(drop);
      c.Receive(2);
      state.ResumeTiming();
    }
    if (!c.Send(read) || c.Receive(n + 2).size() != n + 2) {
      state.SkipWithError("no reply");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_ReadBinaryCached(benchmark::State& state) { ReadBinary(state, true); }
void BM_ReadBinaryUncached(benchmark::State& state) { ReadBinary(state, false); }
BENCHMARK(BM_ReadBinaryCached)->Arg(32)->Arg(1024)->UseRealTime();
BENCHMARK(BM_ReadBinaryUncached)->Arg(32)->Arg(1024)->UseRealTime();

}  // namespace
