// What the bank's calls cost the key: the installed build librnbsQVTK73.so over the installed
// ZizeWatch and a simulated "8436" key holding three certificates (RSA key-pair types 5 and 4,
// SM2 type 5), the scripted PIN pad daemon in process. Each benchmark reports, per call, the key
// commands by kind from the key's command log (kinds: tests/support/bench_key.h):
//   CertList/Cold|Warm   getAllCertDN on the key's serial, the daemon's card-file cache dropped
//                        (11 11 04, outside the measured time) or kept
//   HostHash/Cold|Warm   GetSignature, way 2 (type 5), inside the signing window (cached PIN)
//   OnKey/Cold|Warm      GetSignature, way 1 (type 4, the bank's text), OK at the first poll
//   SizeQuery            GetSignature without areas
// A warm call that sends the key a READ BINARY (the daemon's cache answers every one) ends the
// benchmark with a failure, as does a call whose key commands differ from README.md's table (in
// all, and by kind when warm).
// BENCH_DUMP=1 in the environment prints every command counted (its first 12 bytes).
//
// By hand on a quiet machine, from a RelWithDebInfo build:
//   tests/tools/rnb-isolate build/stage env
//     LD_LIBRARY_PATH=build/tests/simkey/fakeusb:/opt/apps/com.qvt.uosrnb/files/bin
//     build/tests/bankplugin/bankplugin_bench_signature
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "KavroPaths.h"
#include "ProvisionedKey.h"
#include "ScriptedPinpadDaemon.h"
#include "bench_key.h"
#include "cache_settings.h"
#include "control_client.h"
#include "simkey/host.h"
#include "test_provisioning.h"

namespace {

using rnbtest::Bytes;

constexpr char kSimSocket[] = "/tmp/simkey-bank-bench.sock";
constexpr char kKeyDir[] = "/tmp/keys/bank-bench/k";
constexpr char kSerial[] = "23A0000000000001";

void Fail(const char* why) {
  std::fprintf(stderr, "bench_signature: %s\n", why);
  std::abort();
}

// One item of the bank's text: the tag, seven unread characters, nine digits of length, data.
std::string Item(const char* tag, const std::string& data) {
  char length[16];
  std::snprintf(length, sizeof(length), "%09zu", data.size());
  return std::string(tag) + "0000000" + length + data;
}

using GetSignatureFn = int(char*, int, char*, int, char*, int, char*, int*, char*, int*);
using GetAllCertDNFn = int(char*, char*, int*);

// The daemon, the PIN pad, the key with its three certificates and the build loaded.
struct Rig {
  Rig() {
    host.Start(kSimSocket);
    ::setenv("RNB_SIMKEY_SOCKET", kSimSocket, 1);
    if (!rnbtest::provisioning::WriteProvisionFile()) Fail("no provisioning file");
    if (!pinpadsim::InstallCountingStartScript()) Fail("no start script");
    rnbtest::WriteCacheSettings(true, 3600);
    pinpad.SetTokenParam(KavroT_ManTokenParam);
    pinpad.SetPinHook([](std::uint32_t slot, std::uint32_t type, const std::string& pin) {
      std::string copy = pin;
      return KavroT_Login(slot, type, reinterpret_cast<unsigned char*>(&copy[0]),
                          static_cast<std::uint32_t>(copy.size()));
    });
    if (!pinpad.Start()) Fail("the PIN pad did not start");
    if (!rnbtest::StartBenchDaemon(daemon)) Fail("ZizeWatch did not start");
    slot = rnbtest::PlugBenchKey(host, kKeyDir, kSerial);
    r5 = rnbtest::Provision(slot, kKeyDir, rnbtest::Pair(rnbtest::kAlgRsa, 5, 2, "R5"));
    r4 = rnbtest::Provision(slot, kKeyDir, rnbtest::Pair(rnbtest::kAlgRsa, 4, 2, "R4"));
    s5 = rnbtest::Provision(slot, kKeyDir, rnbtest::Pair(rnbtest::kAlgSm2, 5, 2, "S5"));
    if (r5.certDer.empty() || r4.certDer.empty() || s5.certDer.empty()) Fail("not provisioned");

    void* build = ::dlopen((std::string(KavroPaths::kInstallDir) + KavroPaths::kBankPlugin73).c_str(),
                           RTLD_NOW);  // kept for the process, as the bridges keep it
    if (build == nullptr) Fail(dlerror());
    sign = reinterpret_cast<GetSignatureFn*>(::dlsym(build, "GetSignature"));
    list = reinterpret_cast<GetAllCertDNFn*>(::dlsym(build, "getAllCertDN"));
    if (sign == nullptr || list == nullptr) Fail("exports missing");
    // The first signature asks the PIN pad and opens the signing window.
    if (Sign(r5Text, "R5") != 0) Fail("the first signature failed");
  }
  ~Rig() {
    pinpad.Stop();
    daemon.Stop();
    host.Stop();
  }

  int Sign(Bytes& plain, std::string dn, bool sizeOnly = false) {
    std::string hash = "SHA256";
    int sigLen = sizeof(sig), certLen = sizeof(cert);
    return sign(reinterpret_cast<char*>(plain.data()), static_cast<int>(plain.size()), &dn[0],
                static_cast<int>(dn.size()), &hash[0], static_cast<int>(hash.size()),
                sizeOnly ? nullptr : sig, &sigLen, sizeOnly ? nullptr : cert, &certLen);
  }
  bool ListNames() {
    char serial[] = "23A0000000000001";
    int length = sizeof(names);
    return list(serial, names, &length) == 0 && length > 0;
  }

  // The daemon forgets what it cached of the key's files.
  void DropDaemonCache() const {
    if (!rnbtest::DropDaemonCache(slot)) Fail("the daemon's cache was not dropped");
  }

  // The key commands since the log was cleared, per kind and per call, into the counters; the
  // commands by kind in all calls.
  std::map<std::string, double> Count(benchmark::State& state) {
    std::map<std::string, double> kinds = rnbtest::CountKeyCommands(
        host.Log("k"), {{"record", 0}, {"select", 0}, {"read", 0}, {"pin", 0}, {"sign", 0},
                        {"fetch", 0}, {"polls", 0}});
    const double calls = static_cast<double>(state.iterations());
    for (const auto& [kind, n] : kinds) state.counters[kind] = calls > 0 ? n / calls : 0;
    return kinds;
  }

  simkey::Host host;
  rnbtest::DaemonProcess daemon;
  pinpadsim::ScriptedPinpadDaemon pinpad{
      {}, [] {
        pinpadsim::Step s = pinpadsim::Step::Pins({rnbtest::provisioning::kDefaultUserPin});
        s.pollIntervalMs = 50;
        return s;
      }()};
  std::uint32_t slot = 0;
  rnbtest::ProvisionedPair r5, r4, s5;
  GetSignatureFn* sign = nullptr;
  GetAllCertDNFn* list = nullptr;
  Bytes r5Text = [] {
    const std::string t = "PAYMENT 42 CNY TO 6222";
    return Bytes(t.begin(), t.end());
  }();
  Bytes bankText = [] {
    const std::string t = Item("02", "1001") + Item("01", std::string(110, '7')) +
                          Item("00", "\xD7\xAA\xD5\xCB 1234\xD4\xAA");
    return Bytes(t.begin(), t.end());
  }();
  char sig[512];
  char cert[4096];
  char names[2048];
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

// Its calls (what: their name in a failure), each with the daemon's cache dropped first when
// cold; table: the key commands of a call in README.md's table (negative: a call it does not give).
template <typename Call>
void Measure(benchmark::State& state, const char* what, bool cold, double table,
             const rnbtest::KeyCommandKinds& warmKinds, Call call) {
  Rig& rig = TheRig();
  rig.host.ClearLog("k");
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      rig.DropDaemonCache();
      state.ResumeTiming();
    }
    if (!call(rig)) {
      state.SkipWithError("the call failed");
      return;
    }
  }
  const std::map<std::string, double> kinds = rig.Count(state);
  if (kinds.at("read") != 0 && !cold) Fail("a warm call sent the key a READ BINARY");
  if (table < 0) return;
  double all = 0;
  for (const auto& [kind, n] : kinds) all += n;
  const double calls = static_cast<double>(state.iterations());
  rnbtest::CheckKeyCommands("bench_signature", what, all / calls, table);
  if (!cold) rnbtest::CheckKeyCommandKinds("bench_signature", what, kinds, calls, warmKinds);
}

// The commands of a warm signature by kind (README.md); way 1 adds a poll (the key waits for the
// button once more: the PIN verification's, then the signing's), the glyphs and the display
// settings.
const rnbtest::KeyCommandKinds kHostHashWarm = {
    {"record", 4}, {"pininfo", 10}, {"select", 18},  {"pin", 1},   {"challenge", 1},
    {"transport", 2}, {"sign", 1},  {"fetch", 1},    {"polls", 1}};
const rnbtest::KeyCommandKinds kOnKeyWarm = [] {
  rnbtest::KeyCommandKinds kinds = kHostHashWarm;
  kinds["polls"] = 2;
  kinds["glyphs"] = 6;
  kinds["settings"] = 4;
  return kinds;
}();

void BM_CertList(benchmark::State& state, bool cold) {
  Measure(state, "getAllCertDN", cold, cold ? 56 : 20,
          {{"record", 2}, {"pininfo", 4}, {"select", 14}},
          [](Rig& rig) { return rig.ListNames(); });
}
void BM_HostHash(benchmark::State& state, bool cold) {
  Measure(state, "GetSignature way 2", cold, cold ? 75 : 39, kHostHashWarm,
          [](Rig& rig) { return rig.Sign(rig.r5Text, "R5") == 0; });
}
void BM_OnKey(benchmark::State& state, bool cold) {
  Measure(state, "GetSignature way 1", cold, cold ? 86 : 50, kOnKeyWarm,
          [](Rig& rig) { return rig.Sign(rig.bankText, "R4") == 0; });
}
void BM_SizeQuery(benchmark::State& state) {
  Measure(state, "the size query", false, -1, {},
          [](Rig& rig) { return rig.Sign(rig.r5Text, "R5", true) == 0; });
}
BENCHMARK_CAPTURE(BM_CertList, Cold, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CertList, Warm, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_HostHash, Cold, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_HostHash, Warm, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OnKey, Cold, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OnKey, Warm, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SizeQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
