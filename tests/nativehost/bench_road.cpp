// The bank page's road through the installed system: nativernb started as the browser starts it
// (in the installation directory, the extension's origin as its argument, frames on its standard
// input and output), the installed bank plug-ins, the token and PKCS#11 libraries, ZizeWatch and
// a simulated "8436" key of a generation-3 serial holding two certificates.
//   FirstReply  a new host each time: from its start to the reply of its first request
//   LaterReply  one host: each further request to its reply
// for getAllCertDN (the certificate names of the key) and getAllMediaID (the serials of the
// keys). Arguments: delay_ms, the key's answer time per command (0: at once; a real key over HID
// takes a few ms a command), and cold, 1 when the daemon's card-file cache is dropped before
// each request (11 11 04, outside the measured time). Counters: the key commands per request by
// kind (tests/support/bench_key.h) and in all (key_commands); FirstReply also host_cpu_ms, the
// processor time (user and system) the host used from its start to its end, which a busy machine
// disturbs far less than the wall time. A warm request (cold 0) that sends the key a READ BINARY
// ends the benchmark with a failure: the daemon's card-file cache answers every one; so does a
// request whose key commands differ from README.md's table (kCertNames, kSerials), in all or,
// when warm, by kind.
//
// By hand on a quiet machine, from a RelWithDebInfo build, pinned as the proxy benchmark:
//   tests/tools/rnb-isolate build/stage env
//     LD_LIBRARY_PATH=build/tests/simkey/fakeusb:/opt/apps/com.qvt.uosrnb/files/bin
//     taskset -c 2 build/tests/nativehost/nativehost_bench_road --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "KavroPaths.h"
#include "NativeHostHarness.h"
#include "ProvisionedKey.h"
#include "bench_key.h"
#include "control_client.h"
#include "simkey/host.h"

namespace {

constexpr char kSimSocket[] = "/tmp/simkey-road-bench.sock";
constexpr char kKeyDir[] = "/tmp/keys/road-bench/k";
constexpr char kSerial[] = "23A0000000000001";

void Fail(const char* why) {
  std::fprintf(stderr, "bench_road: %s\n", why);
  std::abort();
}

struct Request {
  const char* json;
  const char* expected;  // a text the reply must hold
  double cold, warm;     // its key commands, the daemon's cache dropped and kept (README.md)
  rnbtest::KeyCommandKinds warmKinds;  // the warm ones by kind (README.md)
};
// The size query, then the call: twice the same commands.
const Request kCertNames = {
    "{\"type\":\"getAllCertDN\",\"strType\":\"73\",\"strSN\":\"23A0000000000001\"}",
    "CN=Road Bob", 58, 34, {{"record", 2 * 2}, {"pininfo", 2 * 4}, {"select", 2 * 11}}};
const Request kSerials = {"{\"type\":\"getAllMediaID\"}", kSerial, 12, 10,
                          {{"record", 2}, {"pininfo", 4}, {"select", 4}}};

// The daemon and the key with its two certificates.
struct Rig {
  Rig() {
    host.Start(kSimSocket);
    ::setenv("RNB_SIMKEY_SOCKET", kSimSocket, 1);
    if (!rnbtest::StartBenchDaemon(daemon)) Fail("ZizeWatch did not start");
    slot = rnbtest::PlugBenchKey(host, kKeyDir, kSerial);
    const rnbtest::ProvisionedPair alice =
        rnbtest::Provision(slot, kKeyDir, rnbtest::Pair(rnbtest::kAlgRsa, 5, 2, "Road Alice"));
    const rnbtest::ProvisionedPair bob =
        rnbtest::Provision(slot, kKeyDir, rnbtest::Pair(rnbtest::kAlgSm2, 5, 2, "Road Bob"));
    if (alice.certDer.empty() || bob.certDer.empty()) Fail("not provisioned");
  }
  ~Rig() {
    daemon.Stop();
    host.Stop();
  }

  // Every reply of the key comes ms later (0: at once).
  void AnswerTime(std::int64_t ms) {
    host.ClearFaults("k");
    if (ms > 0) host.ArmFault("k", "delay ms=" + std::to_string(ms) + " count=* extensions=0");
  }
  // The daemon forgets what it cached of the key's files.
  void DropDaemonCache() const {
    if (!rnbtest::DropDaemonCache(slot)) Fail("the daemon's cache was not dropped");
  }
  // A host started as the browser starts it.
  static std::unique_ptr<nativehost::HostProcess> StartHost() {
    auto h = std::make_unique<nativehost::HostProcess>(
        std::string(KavroPaths::kInstallDir) + "nativernb", KavroPaths::kInstallDir);
    if (!h->Started()) Fail("nativernb did not start");
    return h;
  }
  static bool Ask(nativehost::HostProcess& h, const Request& r) {
    h.Send(r.json);
    const auto reply = h.Receive(60000);
    return reply && reply->find(r.expected) != std::string::npos;
  }

  simkey::Host host;
  rnbtest::DaemonProcess daemon;
  std::uint32_t slot = 0;
  std::map<std::string, double> commands;  // of the measured requests, by kind
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

using Clock = std::chrono::steady_clock;

// Processor time of the ended and waited-for children so far, in ms.
double ChildrenCpuMs() {
  struct rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The counters of the key commands, checked against the README's table.
void Report(benchmark::State& state, Rig& rig, const Request& request) {
  double all = 0;
  for (const auto& [kind, n] : rig.commands) {
    state.counters[kind] = benchmark::Counter(n, benchmark::Counter::kAvgIterations);
    all += n;
  }
  state.counters["key_commands"] = benchmark::Counter(all, benchmark::Counter::kAvgIterations);
  const bool cold = state.range(1) != 0;
  const double calls = static_cast<double>(state.iterations());
  rnbtest::CheckKeyCommands("bench_road", request.json, all / calls,
                            cold ? request.cold : request.warm);
  if (!cold)
    rnbtest::CheckKeyCommandKinds("bench_road", request.json, rig.commands, calls,
                                  request.warmKinds);
}

// Before a measured request: the key's answer time, the cache, the log.
void Prepare(Rig& rig, bool cold) {
  if (cold) rig.DropDaemonCache();
  rig.host.ClearLog("k");
}
void Collect(Rig& rig, bool cold) {
  const double readsBefore = rig.commands["read"];
  rig.commands = rnbtest::CountKeyCommands(rig.host.Log("k"), std::move(rig.commands));
  if (!cold && rig.commands["read"] != readsBefore) Fail("a warm request sent a READ BINARY");
}

void BM_FirstReply(benchmark::State& state, Request request) {
  Rig& rig = TheRig();
  rig.AnswerTime(0);
  // Warm: the daemon's cache holds what the same request read before.
  if (state.range(1) == 0) {
    auto h = Rig::StartHost();
    if (!Rig::Ask(*h, request)) {
      state.SkipWithError("the warming request got no reply");
      return;
    }
    h->Finish();
  }
  rig.AnswerTime(state.range(0));
  rig.commands = {{"record", 0}, {"select", 0}, {"read", 0}, {"pininfo", 0}};
  double hostCpuMs = 0;
  for (auto _ : state) {
    Prepare(rig, state.range(1) != 0);
    const double cpuBefore = ChildrenCpuMs();
    const Clock::time_point start = Clock::now();
    auto h = Rig::StartHost();
    const bool answered = Rig::Ask(*h, request);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    Collect(rig, state.range(1) != 0);
    if (!answered) {
      state.SkipWithError(("no reply; the host said: " + h->Stderr()).c_str());
      return;
    }
    h->Finish();
    hostCpuMs += ChildrenCpuMs() - cpuBefore;
  }
  Report(state, rig, request);
  state.counters["host_cpu_ms"] = benchmark::Counter(hostCpuMs, benchmark::Counter::kAvgIterations);
}

void BM_LaterReply(benchmark::State& state, Request request) {
  Rig& rig = TheRig();
  rig.AnswerTime(0);
  auto h = Rig::StartHost();
  if (!Rig::Ask(*h, request)) {
    state.SkipWithError("the first request got no reply");
    return;
  }
  rig.AnswerTime(state.range(0));
  rig.commands = {{"record", 0}, {"select", 0}, {"read", 0}, {"pininfo", 0}};
  for (auto _ : state) {
    Prepare(rig, state.range(1) != 0);
    const Clock::time_point start = Clock::now();
    const bool answered = Rig::Ask(*h, request);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    Collect(rig, state.range(1) != 0);
    if (!answered) {
      state.SkipWithError("no reply");
      return;
    }
  }
  Report(state, rig, request);
  h->Finish();
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"delay_ms", "cold"})
      ->ArgsProduct({{0, 3}, {0, 1}})
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
}
BENCHMARK_CAPTURE(BM_FirstReply, getAllCertDN, kCertNames)->Apply(Args);
BENCHMARK_CAPTURE(BM_LaterReply, getAllCertDN, kCertNames)->Apply(Args);
BENCHMARK_CAPTURE(BM_FirstReply, getAllMediaID, kSerials)->Apply(Args);
BENCHMARK_CAPTURE(BM_LaterReply, getAllMediaID, kSerials)->Apply(Args);

}  // namespace
