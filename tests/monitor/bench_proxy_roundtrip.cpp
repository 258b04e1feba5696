// What a key command costs through ZizeWatch: one command round trip on a key socket to the
// simulated key (connect, send, receive) against a bare Unix-socket echo round trip of the same
// shape in the same run, and READ BINARY answered from the card-file cache against one that
// goes to the key. The registry, key thread and command proxy run in this process; the key is
// the simulated key behind the fake libusb (over the CCID framing and the secure channel).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "control_client.h"
#include "proxy/TokenStorage.h"
#include "registry/CDevStorage.h"
#include "simkey/host.h"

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

void RoundTrip(benchmark::State& state, const std::string& path, std::size_t replySize) {
  for (auto _ : state) {
    Client c(path);
    if (!c.Send(kDeviceInfo) || c.Receive(replySize).size() != replySize) {
      state.SkipWithError("no reply");
      return;
    }
  }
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
