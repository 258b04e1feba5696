// ZizeWatch's control loop taking any message from a client: the loop, the registry and the
// event ring run in this process (the fuzz run is isolated: the control socket is the private
// /tmp's). Each input is one client's message; the loop must answer or ignore it and go on
// serving, which a second client's question after every message checks.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "KavroPaths.h"
#include "control/ControlServer.h"
#include "registry/CDevStorage.h"
#include "registry/CEventStorage.h"
#include "test_time.h"

namespace {

// A check that failed: said on standard error, then the run stops as a crash.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_control: %s (errno %d)\n", what, errno);
  __builtin_trap();
}

int Connect() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, KavroPaths::kControlSocket, sizeof(address.sun_path) - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// The daemon's loop on a thread of its own, for the life of the process. Without a proxy
// factory no key can be registered: arrival messages exercise the registration's failure.
struct Daemon {
  CDevStorage devices;
  CEventStorage events;
  CControlServer server{devices, events};
  std::thread loop;
  int probe = -1;

  Daemon() {
    if (server.CreateListener() != 0) Fail("no control socket");
    loop = std::thread([this] { server.Run(); });
    probe = Connect();
    if (probe < 0) Fail("probe cannot connect");
  }
};

Daemon* g_daemon = nullptr;

// Longest wait for the loop; short of libFuzzer's own time-out for one input (both stretched by
// the fuzz build's time factor).
const int kWaitMs = rnbtest::ScaledMs(8000);

// The ring offset asked on the probe connection: answered only once the loop is free again.
void Probe() {
  static const std::uint8_t ask[] = {KAVRO_MSG_GETOFFSET, 0x00, 0x02, 0xFF, 0xFF};
  if (::send(g_daemon->probe, ask, sizeof(ask), MSG_NOSIGNAL) != sizeof(ask)) {
    Fail("probe cannot send");
  }
  std::uint8_t reply[9];
  std::size_t got = 0;
  while (got < sizeof(reply)) {
    pollfd p{g_daemon->probe, POLLIN, 0};
    const int ready = ::poll(&p, 1, kWaitMs);
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's own alarm
    if (ready != 1) Fail("the loop stopped serving");
    const ssize_t n = ::read(g_daemon->probe, reply + got, sizeof(reply) - got);
    if (n <= 0) Fail("the loop closed the probe");
    got += static_cast<std::size_t>(n);
  }
  if (reply[0] != KAVRO_MSG_GETOFFSET || reply[2] != 0x06 || reply[7] != 0x90) {
    Fail("the probe's answer is not the ring offset");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_daemon = new Daemon();  // never freed: the loop runs until the process ends
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int client = Connect();
  if (client < 0) Fail("client cannot connect");
  if (size > 0 && ::send(client, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    ::close(client);
    return 0;
  }
  // Wait until the loop has taken the message off the socket, then until it is free again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (int pending = 1; pending > 0;) {
    if (::ioctl(client, SIOCOUTQ, &pending) != 0) break;
    if (std::chrono::steady_clock::now() > deadline) Fail("the loop does not read");
    if (pending > 0) std::this_thread::yield();
  }
  Probe();
  // Whatever was answered is read and dropped; a parked wait ends with the connection.
  std::uint8_t drain[1024];
  while (::recv(client, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
  }
  ::close(client);
  return 0;
}
