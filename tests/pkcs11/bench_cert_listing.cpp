// What listing every certificate of a key costs an application of the PKCS#11 library: a session,
// a search for the certificates, and each one's label and value (asked for its size first, as
// applications do). The key holds 24 certificates (its object files enlarged at plug); the
// installed ZizeWatch serves it, with the simulated key behind the fake libusb.
//   FirstListing   the daemon's card-file cache dropped (11 11 04 on the key socket, outside the
//                  measured time), the library re-initialised: every file is read from the key
//   SecondListing  the library re-initialised only: the daemon's cache answers the reads
//   RepeatListing  again within one initialisation: the object API's cache answers (the daemon
//                  tells, on its control socket, that the key's store was not written since)
//   ChangedListing again within one initialisation, after another process wrote the key's
//                  public objects (as its rename of a certificate does: the rig's own connection
//                  to the key writes a byte of the public area again, which the daemon counts),
//                  and the listing reads them again, the daemon's cache kept
//   OwnChangeListing  again within one initialisation, after this process renamed one
//                  certificate (its cache took in what it wrote, and the daemon's counts moved
//                  by that write alone): the object API's cache answers
//   Signature      a logged-in application signs through the private key's handle it kept
//                  (C_SignInit and C_Sign), the daemon's cache kept, on a key without a button
//                  of the model that is asked for the pair's public key (p11_sign_daemon_test
//                  counts the other roads: AKeptHandlesSignatureSendsWhatTheReadmeSays)
// The argument is the key's answer time per command in ms (0: the simulated key answers at once;
// a real key over HID takes a few ms a command, which is what the caches save); the counter
// key_commands is the commands the key received per listing; control_connections and
// key_connections the connections the process opened to ZizeWatch's control socket and to the
// key's socket per listing (each one exchange or more with the daemon). A SecondListing or
// ChangedListing that sends the key a READ BINARY, or a RepeatListing that sends it any command,
// ends the benchmark with a failure, as does a listing or signature whose key commands differ from
// README.md's table (a signature's also by kind); so does an OwnChangeListing that sends the key
// any command.
//
// By hand on a quiet machine, from a RelWithDebInfo build:
//   tests/tools/rnb-isolate build/stage env LD_LIBRARY_PATH=build/tests/simkey/fakeusb
//     build/tests/pkcs11/p11_bench_cert_listing --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <cstring>
#include <vector>

#include "KavroP11.h"
#include "TestPki.h"
#include "bench_key.h"
#include "control_client.h"
#include "listed_certificate.h"
#include "simkey/host.h"
#include "test_provisioning.h"

// Connections of this process to the daemon's control socket and to its key sockets, counted as
// the libraries open them.
std::atomic<long> g_controlConnections{0};
std::atomic<long> g_keyConnections{0};

extern "C" __attribute__((visibility("default"))) int connect(int fd,
                                                              const struct sockaddr* address,
                                                              socklen_t length) {
  using Connect = int (*)(int, const struct sockaddr*, socklen_t);
  static const auto real = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
  if (address != nullptr && address->sa_family == AF_UNIX) {
    const char* path = reinterpret_cast<const sockaddr_un*>(address)->sun_path;
    if (std::strcmp(path, KavroPaths::kControlSocket) == 0) {
      ++g_controlConnections;
    } else if (std::strncmp(path, KavroPaths::kControlSocket, 13) == 0) {
      ++g_keyConnections;  // /tmp/.QVT_RNB_<slot>.sock
    }
  }
  return real(fd, address, length);
}

namespace {

using rnbtest::Bytes;
using rnbtest::Client;

constexpr char kSimSocket[] = "/tmp/simkey-p11-bench.sock";
constexpr int kCertificates = 24;
// The key commands of a listing in README.md's table: the library re-initialised with the
// daemon's cache dropped, with it kept, and a repeat within one initialisation.
constexpr double kFirstListingCommands = 105;
constexpr double kSecondListingCommands = 30;
// A listing after another process wrote the key's public objects: they are read again, as a
// second listing reads them.
constexpr double kChangedListingCommands = 30;
// A listing after this process's own rename: nothing read again.
constexpr double kOwnChangeListingCommands = 0;
// A signature through a kept handle, logged in, and what reaches the key for it.
constexpr double kSignatureCommands = 20;
const rnbtest::KeyCommandKinds kSignatureKinds = {
    {"record", 2},   {"pininfo", 5}, {"select", 6}, {"transport", 2}, {"challenge", 1},
    {"pin", 1},      {"export", 1},  {"sign", 1},   {"fetch", 1}};

void Fail(const char* why) {
  std::fprintf(stderr, "bench_cert_listing: %s\n", why);
  std::abort();
}

// The daemon, the key with its certificates, and the library initialised.
struct Rig {
  Rig() {
    host.Start(kSimSocket);
    ::setenv("RNB_SIMKEY_SOCKET", kSimSocket, 1);
    if (!rnbtest::StartBenchDaemon(daemon)) Fail("ZizeWatch did not start");
    simkey::PlugSpec spec;
    spec.name = "k";
    spec.transport = simkey::Transport::Hid;
    spec.dir = "/tmp/keys/p11-bench/k";
    // Room for the certificates in the public object file.
    spec.settings = {{"memory.public", "32768"}, {"memory.private", "8192"}};
    host.Plug(spec);
    if (C_Initialize(nullptr) != CKR_OK) Fail("C_Initialize");
    if (!rnbtest::WaitFor([this] {
          CK_ULONG n = 1;
          return C_GetSlotList(CK_TRUE, &slot, &n) == CKR_OK && n == 1;
        }, 30000))
      Fail("the key was not listed");
    CK_SESSION_HANDLE s = 0;
    if (C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
      Fail("C_OpenSession");
    EVP_PKEY* key = TestPki::RsaKey(1024);
    for (int i = 0; i < kCertificates; ++i) {
      rnbtest::ListedCertificate cert(key, i);
      auto t = cert.Template();
      CK_OBJECT_HANDLE h = 0;
      if (C_CreateObject(s, t.data(), t.size(), &h) != CKR_OK) Fail("a certificate was not stored");
    }
    C_CloseSession(s);
  }
  ~Rig() {
    C_Finalize(nullptr);
    daemon.Stop();
    host.Stop();
  }

  // The first certificate's label written through this process's library; false when it fails.
  bool Rename(const char* label) const {
    CK_SESSION_HANDLE s = 0;
    if (C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
      return false;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE byClass = {CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    CK_ATTRIBUTE named = {CKA_LABEL, const_cast<char*>(label), std::strlen(label)};
    const bool ok = C_FindObjectsInit(s, &byClass, 1) == CKR_OK &&
                    C_FindObjects(s, &h, 1, &n) == CKR_OK && C_FindObjectsFinal(s) == CKR_OK &&
                    n == 1 && C_SetAttributeValue(s, h, &named, 1) == CKR_OK;
    C_CloseSession(s);
    return ok;
  }

  // Every certificate's label and value; false unless all of them came.
  bool List() const {
    CK_SESSION_HANDLE s = 0;
    if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return false;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE byClass = {CKA_CLASS, &cls, sizeof cls};
    std::vector<CK_OBJECT_HANDLE> found(64);
    CK_ULONG n = 0;
    bool ok = C_FindObjectsInit(s, &byClass, 1) == CKR_OK &&
              C_FindObjects(s, found.data(), found.size(), &n) == CKR_OK &&
              C_FindObjectsFinal(s) == CKR_OK && n == kCertificates;
    for (CK_ULONG i = 0; ok && i < n; ++i) {
      CK_ATTRIBUTE sizes[] = {{CKA_LABEL, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
      ok = C_GetAttributeValue(s, found[i], sizes, 2) == CKR_OK;
      std::vector<unsigned char> label(sizes[0].ulValueLen), value(sizes[1].ulValueLen);
      sizes[0].pValue = label.data();
      sizes[1].pValue = value.data();
      ok = ok && C_GetAttributeValue(s, found[i], sizes, 2) == CKR_OK && !value.empty();
    }
    C_CloseSession(s);
    return ok;
  }

  // A second key, without a button, holding an RSA pair that a logged-in session made: its slot
  // (plugged at the first call, after the listings, which see one key).
  CK_SLOT_ID SigningKey() {
    if (signingSlot != 0) return signingSlot;
    simkey::PlugSpec spec;
    spec.name = "s";
    spec.transport = simkey::Transport::Hid;
    spec.dir = "/tmp/keys/p11-bench/s";
    spec.settings = {{"confirm", "none"}};
    host.Plug(spec);
    CK_SLOT_ID slots[2] = {};
    if (!rnbtest::WaitFor([&] {
          CK_ULONG n = 2;
          return C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK && n == 2;
        }, 30000))
      Fail("the signing key was not listed");
    signingSlot = slots[0] == slot ? slots[1] : slots[0];
    CK_SESSION_HANDLE s = 0;
    std::string pin = rnbtest::provisioning::kDefaultUserPin;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1},
                           {CKA_MODULUS_BITS, &bits, sizeof bits},
                           {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE priT[] = {{CKA_SIGN, &yes, 1}};
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    if (C_OpenSession(signingSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) !=
            CKR_OK ||
        C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), 8) != CKR_OK ||
        C_GenerateKeyPair(s, &gen, pubT, 3, priT, 1, &pub, &pri) != CKR_OK ||
        C_Logout(s) != CKR_OK || C_CloseSession(s) != CKR_OK)
      Fail("no key pair was made");
    return signingSlot;
  }

  // Every reply of the key comes ms later (0: at once).
  void AnswerTime(std::int64_t ms) {
    host.ClearFaults("k");
    if (ms > 0) host.ArmFault("k", "delay ms=" + std::to_string(ms) + " count=* extensions=0");
  }
  // The commands the key received since the last call; reads: the READ BINARYs among them.
  std::size_t Commands(std::size_t* reads = nullptr) {
    const std::map<std::string, double> kinds = rnbtest::CountKeyCommands(host.Log("k"));
    host.ClearLog("k");
    double n = 0;
    for (const auto& [kind, count] : kinds) n += count;
    if (reads != nullptr) *reads = kinds.count("read") != 0 ? kinds.at("read") : 0;
    return static_cast<std::size_t>(n);
  }

  // Another process's write of the key's public objects: a connection of the rig's own writes
  // the first byte of the public area again as it is (the daemon counts it as any write).
  void WritePublicArea() const {
    char path[108];
    std::snprintf(path, sizeof(path), KavroPaths::kKeySocketFormat, static_cast<int>(slot));
    Client c(path);
    const Bytes ok = {0x90, 0x00};
    if (!c.connected() || !c.Send(Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x14}) ||
        c.ReceiveOnce() != ok || !c.Send(Bytes{0x00, 0xB0, 0x00, 0x00, 0x01}))
      Fail("the public area was not read");
    const Bytes first = c.ReceiveOnce();
    if (first.size() != 3 || !c.Send(Bytes{0x00, 0xD6, 0x00, 0x00, 0x01, first[0]}) ||
        c.ReceiveOnce() != ok)
      Fail("the public area was not written");
  }

  // The daemon forgets what it cached of the key's files.
  void DropDaemonCache() const {
    char path[108];
    std::snprintf(path, sizeof(path), KavroPaths::kKeySocketFormat, static_cast<int>(slot));
    Client c(path);
    if (!c.connected() || !c.Send(Bytes{0x11, 0x11, 0x04, 0x00}) ||
        c.ReceiveOnce() != Bytes{0x90, 0x00})
      Fail("the daemon's cache was not dropped");
  }

  simkey::Host host;
  rnbtest::DaemonProcess daemon;
  CK_SLOT_ID slot = 0;
  CK_SLOT_ID signingSlot = 0;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

// The connections to the daemon per listing.
void Connections(benchmark::State& state, long control, long key) {
  state.counters["control_connections"] =
      benchmark::Counter(static_cast<double>(control), benchmark::Counter::kAvgIterations);
  state.counters["key_connections"] =
      benchmark::Counter(static_cast<double>(key), benchmark::Counter::kAvgIterations);
}

// Listings, each after a fresh initialisation of the library (and the daemon's cache dropped
// when cold), or within one after another process's write (changed) or this process's rename.
enum class Before { kCold, kWarm, kChanged, kOwnChange };
void Listing(benchmark::State& state, Before before) {
  Rig& rig = TheRig();
  rig.AnswerTime(state.range(0));
  const bool within = before == Before::kChanged || before == Before::kOwnChange;
  if (within && !rig.List()) state.SkipWithError("the listing failed");
  std::size_t commands = 0;
  long control = 0, key = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (before == Before::kCold) rig.DropDaemonCache();
    if (before == Before::kChanged) rig.WritePublicArea();
    // A rename alternates two labels of the same length.
    if (before == Before::kOwnChange &&
        !rig.Rename(++round % 2 == 0 ? "Renamed A" : "Renamed B")) {
      state.SkipWithError("the rename failed");
      return;
    }
    if (!within) C_Finalize(nullptr);
    rig.Commands();
    const long controlBefore = g_controlConnections, keyBefore = g_keyConnections;
    state.ResumeTiming();
    if ((!within && C_Initialize(nullptr) != CKR_OK) || !rig.List()) {
      state.SkipWithError("the listing failed");
      return;
    }
    state.PauseTiming();
    control += g_controlConnections - controlBefore;
    key += g_keyConnections - keyBefore;
    std::size_t reads = 0;
    const std::size_t sent = rig.Commands(&reads);
    commands += sent;
    if (before != Before::kCold && reads != 0)
      Fail("a listing with the daemon's cache kept sent a READ BINARY");
    if (before == Before::kOwnChange && sent != 0)
      Fail("a listing after this process's own rename sent the key commands");
    state.ResumeTiming();
  }
  const char* call = before == Before::kCold      ? "a first listing"
                     : before == Before::kWarm    ? "a second listing"
                     : before == Before::kChanged ? "a listing after another process's write"
                                                  : "a listing after this process's rename";
  const double table = before == Before::kCold      ? kFirstListingCommands
                       : before == Before::kWarm    ? kSecondListingCommands
                       : before == Before::kChanged ? kChangedListingCommands
                                                    : kOwnChangeListingCommands;
  rnbtest::CheckKeyCommands("bench_cert_listing", call,
                            static_cast<double>(commands) / static_cast<double>(state.iterations()),
                            table);
  state.SetItemsProcessed(state.iterations() * kCertificates);
  state.counters["key_commands"] =
      benchmark::Counter(static_cast<double>(commands), benchmark::Counter::kAvgIterations);
  Connections(state, control, key);
}

void BM_FirstListing(benchmark::State& state) { Listing(state, Before::kCold); }
void BM_SecondListing(benchmark::State& state) { Listing(state, Before::kWarm); }
void BM_ChangedListing(benchmark::State& state) { Listing(state, Before::kChanged); }
void BM_OwnChangeListing(benchmark::State& state) { Listing(state, Before::kOwnChange); }
void BM_RepeatListing(benchmark::State& state) {
  Rig& rig = TheRig();
  rig.AnswerTime(state.range(0));
  if (!rig.List()) state.SkipWithError("the listing failed");
  rig.Commands();
  const long controlBefore = g_controlConnections, keyBefore = g_keyConnections;
  for (auto _ : state) {
    if (!rig.List()) {
      state.SkipWithError("the listing failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kCertificates);
  const std::size_t commands = rig.Commands();
  const long control = g_controlConnections - controlBefore;
  if (commands != 0) Fail("a repeated listing sent the key commands");
  state.counters["key_commands"] =
      benchmark::Counter(static_cast<double>(commands), benchmark::Counter::kAvgIterations);
  Connections(state, control, g_keyConnections - keyBefore);
}
// A signature through a kept handle: a logged-in application found its private key once and
// signs with it again and again (C_SignInit and C_Sign, SHA256-RSA-PKCS, the daemon's cache kept).
void BM_Signature(benchmark::State& state) {
  Rig& rig = TheRig();
  const CK_SLOT_ID slot = rig.SigningKey();
  rig.host.ClearFaults("s");
  if (state.range(0) > 0)
    rig.host.ArmFault("s", "delay ms=" + std::to_string(state.range(0)) + " count=* extensions=0");
  CK_SESSION_HANDLE s = 0;
  std::string pin = rnbtest::provisioning::kDefaultUserPin;
  CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE byClass = {CKA_CLASS, &priClass, sizeof priClass};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK ||
      C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), 8) != CKR_OK ||
      C_FindObjectsInit(s, &byClass, 1) != CKR_OK || C_FindObjects(s, &key, 1, &found) != CKR_OK ||
      C_FindObjectsFinal(s) != CKR_OK || found != 1)
    Fail("no private key found");
  const unsigned char message[] = "pay 12.00 to account 6222 0000 1111";
  auto sign = [&] {
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    unsigned char signature[256];
    CK_ULONG n = sizeof signature;
    return C_SignInit(s, &m, key) == CKR_OK &&
           C_Sign(s, const_cast<unsigned char*>(message), sizeof message, signature, &n) ==
               CKR_OK;
  };
  // The first signature reads what the daemon's cache keeps.
  if (!sign()) Fail("the first signature failed");
  rig.host.ClearLog("s");
  std::map<std::string, double> kinds;
  for (auto _ : state) {
    if (!sign()) {
      state.SkipWithError("the signature failed");
      return;
    }
    state.PauseTiming();
    kinds = rnbtest::CountKeyCommands(rig.host.Log("s"), kinds);
    rig.host.ClearLog("s");
    state.ResumeTiming();
  }
  C_CloseSession(s);
  double commands = 0;
  for (const auto& [kind, count] : kinds) commands += count;
  const double calls = static_cast<double>(state.iterations());
  rnbtest::CheckKeyCommands("bench_cert_listing", "a signature through a kept handle",
                            commands / calls, kSignatureCommands);
  rnbtest::CheckKeyCommandKinds("bench_cert_listing", "a signature through a kept handle", kinds,
                                calls, kSignatureKinds);
  state.counters["key_commands"] = benchmark::Counter(commands, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_FirstListing)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SecondListing)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RepeatListing)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChangedListing)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OwnChangeListing)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Signature)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
