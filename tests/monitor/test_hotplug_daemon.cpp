// The installed ZizeWatch as a process with simulated keys behind the fake libusb: keys plugged
// before and after the start are admitted (event 1, a slot, a key socket that reaches the key),
// a broken exchange costs its own command only, unplugged keys are removed (event 2, socket file
// gone), keys of another model or vendor id are left alone, and the PIN cache keeps a record per
// user.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PinpadProtocol.h"
#include "cache_settings.h"
#include "installed_daemon.h"
#include "listed_certificate.h"
#include "peer_command.h"
#include "pin_blocks.h"
#include "other_user.h"
#include "registry/CThreadDevSocket.h"
#include "test_provisioning.h"
#include "test_time.h"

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
  const std::string output = "/tmp/zizewatch.out";
  ::unlink(output.c_str());
  daemon.SetOutput(output);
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
  // The key socket's connection is reported on standard output at once, a whole line.
  const auto written = [&output] {
    std::ifstream in(output);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_TRUE(WaitFor([&] { return written().find("Common channel packet arrival\n") != std::string::npos; }))
      << written();

  // A broken exchange costs its own command only: its answer is the lost connection, the key's
  // transport is taken back (bulk-only: the reset recovery after a transfer cut short), the next
  // command, on a new connection, is answered and the key stays listed.
  const char* broken = GetParam() == Transport::Bot   ? "partial-out bytes=3 after=1"
                       : GetParam() == Transport::Hid ? "hid-short"
                                                      : "ccid-overlong announce=100000";
  host.ArmFault("k", broken);
  EXPECT_EQ(KeyExchange(1, kDeviceInfo), (Bytes{0x80, 0x10, 0x00, 0x2E, 0xFF, 0xFF})) << broken;
  EXPECT_EQ(KeyExchange(1, kDeviceInfo), info) << broken;
  EXPECT_EQ(Slots(), std::vector<std::uint32_t>{1});

  host.Unplug("k");
  ASSERT_TRUE(WaitForSlots(0));
  const _KAVRO_EVENT_INFO removed = EventAt(1);
  EXPECT_EQ(removed.EventType, 2u);
  EXPECT_EQ(removed.SlotID, 1u);
  EXPECT_TRUE(WaitFor([] { return !Exists(KeySocket(1)); }));
  EXPECT_EQ(UsageRecordsWith("[" + shell + "][Remove]"), 1u);
  // Stopped as a service is: nothing it wrote is cut.
  daemon.Stop();
  const std::string text = written();
  EXPECT_TRUE(!text.empty() && text.back() == '\n') << text;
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
  // The trace names the model code that left the key alone.
  std::ifstream trace(KavroPaths::kDaemonTraceFile);
  const std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("model code 8418 not served"), std::string::npos);

  // Their removals post nothing: no event, the good key keeps its slot.
  host.Unplug("model");
  host.Unplug("foreign");
  host.Unplug("good");
  ASSERT_TRUE(WaitForSlots(0));
  const _KAVRO_EVENT_INFO removed = EventAt(1);
  EXPECT_EQ(removed.EventType, 2u);
  EXPECT_EQ(EventAt(2).EventType, 0u);
}

// Another user reads its own PIN cache record of the key of slot 1, empty, then stores args[0]
// (the store command, hex) and reads it back.
RNB_BODY(KeepsAPinCacheRecordOfItsOwn) {
  const Bytes own = KeyExchange(1, {0x11, 0x11, 0x07});
  if (own.size() != 62u || Bytes(own.begin() + 8, own.begin() + 60) != Bytes(52, 0x00)) return 1;
  const Bytes its = call.Hex(0);
  if (KeyExchange(1, its) != Bytes{0x90, 0x00}) return 2;
  const Bytes stored = KeyExchange(1, {0x11, 0x11, 0x07});
  return rnbtest::Pass(stored.size() == 62u &&
                       Bytes(stored.begin() + 8, stored.begin() + 60) == Bytes(its.begin() + 3, its.end()));
}

TEST_F(Hotplug, PinCacheThroughTheDaemonIsARecordPerUserAndEndsWithTheKey) {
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

  // Another user reads its own record, empty, and its store is its own: this user's record and
  // index stay as they were.
  const Bytes index = KeyExchange(1, {0x11, 0x11, 0x08});
  Bytes its = save;
  its[10] ^= 0xFF;
  const long long other = AsOtherUser(65534, "KeepsAPinCacheRecordOfItsOwn", {simkey::Hex(its)});
  if (other < 0) GTEST_SKIP() << "no other user can be taken here";
  EXPECT_EQ(other, 0) << "another user got this user's record, or could not keep its own";
  EXPECT_EQ(KeyExchange(1, {0x11, 0x11, 0x08}), index);
  EXPECT_EQ(KeyExchange(1, {0x11, 0x11, 0x07}), mine);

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

// ---- the private object file goes only to the users that verified the PIN -------------------

namespace privatefile {

constexpr uid_t kCustomer = 65532;
constexpr uid_t kNobody = 65534;
const Bytes kSecret = simkey::FromHex("5EC2E75EC2E75EC2E75EC2E75EC2E75E");
const Bytes kRefused = {0x69, 0x82};
const std::string kPin = "46173925";  // the user PIN of a fresh simulated key
// The key's transport key (key 27), where every user of these tests can read it.
const std::string kTransportKey = "/tmp/keys/transport-key.pem";

// The first bytes of the private file, read on a connection of this process's user: the READ
// BINARY's reply.
Bytes ReadPrivate() {
  Client c(KeySocket(1));
  if (!c.Send(simkey::FromHex("00A4000002A313")) || c.ReceiveOnce() != Bytes{0x90, 0x00}) return {};
  if (!c.Send(simkey::FromHex("00B0000010"))) return {};
  return c.ReceiveOnce();
}

bool Reads(const Bytes& reply) {
  return reply.size() == kSecret.size() + 2 && std::equal(kSecret.begin(), kSecret.end(), reply.begin()) &&
         reply[kSecret.size()] == 0x90 && reply[kSecret.size() + 1] == 0x00;
}

const Bytes kWaitsForButton = {0x90, 0x01};
const Bytes kButtonPoll = {0xFD, 0x00, 0x00, 0x00, 0x00};

// The user PIN given to the key on c as the token library gives it: a challenge, then the PIN and
// the challenge under key 27. The key's answer: 90 01 (it waits for its button; the verdict comes
// at the poll).
Bytes AskToVerify(Client& c, const std::string& pin, int timeoutMs = kReplyTimeoutMs) {
  if (!c.Send({0x00, 0x84, 0x00, 0x00, 0x08})) return {};
  const Bytes challenge = c.ReceiveOnce(timeoutMs);
  if (challenge.size() != 10) return challenge;
  const Bytes block = pinblocks::RsaEncryptPkcs1(
      kTransportKey, pinblocks::Cat(Bytes(pin.begin(), pin.end()),
                                    Bytes(challenge.begin(), challenge.begin() + 8)));
  Bytes command = {0x84, 0x20, 0x00, 0x00, static_cast<std::uint8_t>(block.size())};
  command = pinblocks::Cat(command, block);
  if (!c.Send(command)) return {};
  return c.ReceiveOnce();
}

// The user PIN verified on one connection: the key's verdict at the button poll.
Bytes Verify(const std::string& pin) {
  Client c(KeySocket(1));
  const Bytes waits = AskToVerify(c, pin);
  if (waits != kWaitsForButton) return waits;
  if (!c.Send(kButtonPoll)) return {};
  return c.ReceiveOnce();
}

// Makes the key's transport key (key 27) readable by every user of these tests.
bool ShareTransportKey(const simkey::PlugSpec& spec) {
  std::ifstream in(spec.dir + "/transport-key.pem", std::ios::binary);
  std::ofstream out(kTransportKey, std::ios::binary);
  out << in.rdbuf();
  out.close();
  return out.good() && ::chmod(kTransportKey.c_str(), 0644) == 0;
}

// Processes of the customer and of nobody, each a program of its own.
RNB_BODY(IsRefusedThePrivateFile) { return rnbtest::Pass(ReadPrivate() == kRefused); }
RNB_BODY(ReadsThePrivateFile) { return rnbtest::Pass(Reads(ReadPrivate())); }
// The card-file cache dropped (args[0]: the daemon's answer, 90 00 while nobody gave the PIN on
// the key's arrival, 69 82 once a user did: the drop is the key's change the claim keeps), a write
// of the public area refused as well then (args[1] nonempty): the read refused by the daemon, and
// a private-key operation too.
RNB_BODY(DropsTheCacheAndIsRefused) {
  const bool writes = !call.Text(1).empty();
  return rnbtest::Pass(
      KeyExchange(1, {0x11, 0x11, 0x04, 0x00}) == call.Hex(0) &&
      (!writes || KeyExchange(1, {0x00, 0xD6, 0x00, 0x00, 0x01, 0x00}) == kRefused) &&
      ReadPrivate() == kRefused &&
      KeyExchange(1, simkey::FromHex("E046000102001000")) == kRefused);
}
// The store's write counts of the key in slot 1 as its socket tells them (11 11 0B): the arrival
// and the counts of the three files, without the asking connection's own.
Bytes StoreWrites() {
  const Bytes told = KeyExchange(1, {0x11, 0x11, KAVRO_KEY_OP_STORE_WRITES, 0x00});
  const std::size_t counted = 8 * (1 + KAVRO_STORE_FILES);
  return told.size() < counted ? told : Bytes(told.begin(), told.begin() + counted);
}
RNB_BODY(VerifiesThePin) { return rnbtest::Pass(Verify(kPin) == Bytes{0x90, 0x00}); }
RNB_BODY(GivesAWrongPin) { return rnbtest::Pass(Verify("00000000") == Bytes{0x63, 0xC5}); }
RNB_BODY(LogsOutOnTheKey) {
  return rnbtest::Pass(KeyExchange(1, {0x11, 0x11, 0x05}) == Bytes{0x90, 0x00});
}

// The READ (UPDATE) BINARY commands that reached the key since its log was last cleared.
std::size_t KeyCommandsOf(const simkey::Host& host, const char* head) {
  std::size_t n = 0;
  for (const std::string& c : KeyCommands(host, "k")) n += c.rfind(head, 0) == 0 ? 1 : 0;
  return n;
}
std::size_t KeyReads(const simkey::Host& host) { return KeyCommandsOf(host, "00B0"); }
std::size_t KeyWrites(const simkey::Host& host) { return KeyCommandsOf(host, "00D6"); }

}  // namespace privatefile

// A key keeps its PIN verified until it loses power, whoever asks next, and a logout sends it
// nothing. Another user gets none of the private file's bytes before, during or after the
// customer's session, from the daemon's cache or from the key, nor a private-key operation; the
// customer's other processes read them while the customer is logged in, not after the logout;
// root reads them from the key all along, which shows that only the daemon keeps them from the
// others. A wrong PIN and the key's removal end the customer's right too. Once the customer gave
// the PIN, another user's drop of the daemon's card-file cache and its write of the store are
// refused: they move none of the store's write counts, and the customer's next read is answered
// from the cache as before.
TEST_F(Hotplug, PrivateFileGoesOnlyToTheUserThatVerifiedThePin) {
  using namespace privatefile;
  ASSERT_TRUE(daemon.Start());
  const simkey::PlugSpec spec = KeySpec(
      "k", Transport::Ccid, {{"pin_policy", "required"}, {"file.A313", simkey::Hex(kSecret)}});
  host.Plug(spec);
  ASSERT_TRUE(WaitForSlots(1));
  ASSERT_TRUE(ShareTransportKey(spec));
  const auto as = [](uid_t uid, const char* body) { return AsOtherUser(uid, body); };
  // Nobody's read, refused by the daemon itself: from the cache, and (the cache dropped while the
  // key is nobody's, else a drop and a write refused) without a command reaching the key; what
  // the daemon refused moves none of the store's write counts.
  const auto nobodyRefused = [&](bool claimed) {
    host.ClearLog("k");
    const Bytes counts = StoreWrites();
    const long long cached = as(kNobody, "IsRefusedThePrivateFile");
    const long long dropped =
        AsOtherUser(kNobody, "DropsTheCacheAndIsRefused",
                    {claimed ? "6982" : "9000", claimed ? "writes" : ""});
    const bool countsKept = !claimed || StoreWrites() == counts;
    EXPECT_TRUE(countsKept) << "the store's write counts moved";
    return cached == 0 && dropped == 0 && countsKept && KeyReads(host) == 0 &&
           !Contains(KeyCommands(host, "k"), "E046000102001000") && KeyWrites(host) == 0;
  };
  if (as(kNobody, "RnbNothing") < 0) GTEST_SKIP() << "no other user can be taken here";

  // Before: root's read reaches the key, which refuses it (the proxy's error reply carries its
  // status word) and fills nothing in the cache.
  EXPECT_TRUE(nobodyRefused(false)) << "before the customer's login";
  EXPECT_EQ(as(kCustomer, "IsRefusedThePrivateFile"), 0);
  EXPECT_EQ(ReadPrivate(), (Bytes{0xE0, 0xE0, 0x69, 0x82, 0xFF, 0xFF})) << "the key's own refusal";

  // During: the customer's process verifies the PIN; another of its processes reads.
  ASSERT_EQ(as(kCustomer, "VerifiesThePin"), 0);
  EXPECT_EQ(as(kCustomer, "ReadsThePrivateFile"), 0) << "from the key";
  EXPECT_TRUE(nobodyRefused(true)) << "during the customer's session";
  host.ClearLog("k");
  EXPECT_EQ(as(kCustomer, "ReadsThePrivateFile"), 0);
  EXPECT_EQ(KeyReads(host), 0u) << "the customer's read after nobody's drop: from the cache";

  // After: the customer's process logs out and ends.
  ASSERT_EQ(as(kCustomer, "LogsOutOnTheKey"), 0);
  EXPECT_TRUE(nobodyRefused(true)) << "after the customer's logout";
  EXPECT_EQ(as(kCustomer, "IsRefusedThePrivateFile"), 0);
  EXPECT_TRUE(Reads(ReadPrivate())) << "the key is still verified";

  const struct {
    const char* event;
    std::function<void()> run;
  } endings[] = {
      {"another user's wrong PIN",
       [&] {
         EXPECT_EQ(as(kNobody, "GivesAWrongPin"), 0);
       }},
      {"the key's removal",
       [&] {
         host.Unplug("k");
         ASSERT_TRUE(WaitForSlots(0));
         host.Plug(spec);
         ASSERT_TRUE(WaitForSlots(1));
       }},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.event);
    ASSERT_EQ(as(kCustomer, "VerifiesThePin"), 0);
    ASSERT_EQ(as(kCustomer, "ReadsThePrivateFile"), 0);
    e.run();
    EXPECT_EQ(as(kCustomer, "IsRefusedThePrivateFile"), 0);
  }
}

namespace restart {

using privatefile::kPin;

// The customer's process: the user PIN verified, then the administrator key authenticated (on a
// key whose initialisation asks for it).
RNB_BODY(GivesThePinAndTheAdministratorKey) {
  if (privatefile::Verify(kPin) != Bytes{0x90, 0x00}) return 1;
  Client c(KeySocket(1));
  if (!c.Send({0x00, 0x84, 0x00, 0x00, 0x08})) return 2;
  const Bytes challenge = c.ReceiveOnce();
  if (challenge.size() != 10) return 3;
  const Bytes auth = pinblocks::ExternalAuthentication(
      simkey::FromHex(provisioning::kAdminPin), Bytes(challenge.begin(), challenge.begin() + 8));
  if (!c.Send(pinblocks::Cat({0x00, 0x82, 0x00, 0x00, 0x04}, auth))) return 4;
  return rnbtest::Pass(c.ReceiveOnce() == Bytes{0x90, 0x00});
}
// Another user's initialisation of the key, refused by the daemon.
RNB_BODY(IsRefusedTheInitialisation) {
  return rnbtest::Pass(KeyExchange(1, simkey::FromHex("E0F0000008" "3131313131313131")) ==
                       privatefile::kRefused);
}
std::string Pkcs11Tool() {
  return "pkcs11-tool --module " + InstalledP11Module() + " --login --pin " + kPin + " ";
}
// The customer makes a key pair with pkcs11-tool.
RNB_BODY(MakesAKeyPair) {
  const auto [out, status] = Peer(Pkcs11Tool() + "--keypairgen --key-type rsa:2048 --id 01");
  if (status != 0) std::fprintf(stderr, "pkcs11-tool --keypairgen: %d\n%s\n", status, out.c_str());
  return rnbtest::Pass(status == 0);
}
// The customer logs in with pkcs11-tool and signs args[0]; OpenSSL checks the signature with the
// public key pkcs11-tool reads.
RNB_BODY(LogsInAndSigns) {
  const std::string sig = "/tmp/restart-" + std::to_string(::getuid()) + ".sig";
  const std::string pub = "/tmp/restart-" + std::to_string(::getuid()) + ".pub";
  const auto [signedOut, signedStatus] =
      Peer(Pkcs11Tool() + "-s -m SHA256-RSA-PKCS --id 01 -i " + call.Text(0) + " -o " + sig);
  const auto [readOut, readStatus] =
      Peer(Pkcs11Tool() + "--read-object --type pubkey --id 01 -o " + pub);
  const auto [checked, checkedStatus] =
      Peer("openssl dgst -sha256 -verify " + pub + " -keyform DER -signature " + sig + " " +
           call.Text(0));
  if (checkedStatus != 0) {
    std::fprintf(stderr, "signing %d:\n%s\nreading %d:\n%s\nchecking %d:\n%s\n", signedStatus,
                 signedOut.c_str(), readStatus, readOut.c_str(), checkedStatus, checked.c_str());
  }
  return rnbtest::Pass(checkedStatus == 0);
}

}  // namespace restart

// A ZizeWatch restarted while a key stays plugged (as after an upgrade): the key keeps its user
// PIN verified and its administrator key authenticated, as a key does until it loses power, while
// the new ZizeWatch knows of nobody who gave them. What changes the key waits for a user that
// gives the PIN again: another user's initialisation, which the key would take at once (a key
// without a button), is refused without reaching it; the customer, as an ordinary user, logs in
// again and signs.
TEST_F(Hotplug, ARestartKeepsWhatChangesTheKeyForAUserThatGivesThePinAgain) {
  using namespace privatefile;
  const simkey::PlugSpec spec =
      KeySpec("k", Transport::Ccid,
              {{"confirm", "none"}, {"pin_options", "8"}, {"pin_policy", "required"}});
  host.Plug(spec);
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(WaitForSlots(1));
  ASSERT_TRUE(ShareTransportKey(spec));
  if (AsOtherUser(kNobody, "RnbNothing") < 0) GTEST_SKIP() << "no other user can be taken here";
  ASSERT_EQ(AsOtherUser(kCustomer, "MakesAKeyPair"), 0);
  ASSERT_EQ(AsOtherUser(kCustomer, "GivesThePinAndTheAdministratorKey"), 0);
  EXPECT_EQ(AsOtherUser(kNobody, "IsRefusedTheInitialisation"), 0) << "before the restart";

  daemon.Stop();
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(WaitForSlots(1));
  const Bytes rootRead = ReadPrivate();
  EXPECT_TRUE(rootRead.size() == 0x10 + 2 && rootRead[0x10] == 0x90 && rootRead[0x11] == 0x00)
      << "root's read: the key is still verified";
  host.ClearLog("k");
  EXPECT_EQ(AsOtherUser(kNobody, "IsRefusedTheInitialisation"), 0) << "after the restart";
  for (const std::string& command : KeyCommands(host, "k"))
    EXPECT_NE(command.rfind("E0F0", 0), 0u) << "the initialisation reached the key";

  const std::string data = "/tmp/restart-data";
  {
    std::ofstream out(data);
    out << "standing order 12.00 to account 6222 0000 3333\n";
  }
  ASSERT_EQ(::chmod(data.c_str(), 0644), 0);
  EXPECT_EQ(AsOtherUser(kCustomer, "LogsInAndSigns", {data}), 0);
  EXPECT_EQ(AsOtherUser(kNobody, "IsRefusedTheInitialisation"), 0) << "after the customer's login";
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

// ---- no local user holds a key or the daemon's own messages hostage ----------------------------

namespace hostage {

using Clock = std::chrono::steady_clock;

const Bytes kChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};
// Room for a loaded machine on top of the daemon's bounds (stretched for a slower build).
const int kSlackMs = rnbtest::ScaledMs(50000);
// How long an idle connection is kept open beyond the time it should have been closed in: a
// daemon that never closes it keeps the others waiting past their limit.
constexpr int kHoldMs = 15000;
// Longest life of a child process of these tests: a child stuck on a failed expectation (or on a
// lock another thread held at its fork) ends instead of holding its parent's wait.
const unsigned kChildLifeS = static_cast<unsigned>(rnbtest::ScaledMs(240000) / 1000);

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One command on a new connection to the key's socket: its reply, or nothing after timeoutMs.
Bytes Exchange(std::uint32_t slot, const Bytes& command, int timeoutMs) {
  Client c(KeySocket(slot));
  if (!c.connected() || !c.Send(command)) return {};
  return c.ReceiveOnce(timeoutMs);
}

bool Answered(const Bytes& reply) {
  return reply.size() == 10 && reply[8] == 0x90 && reply[9] == 0x00;
}

// A body of these tests as user uid, in a process of its own (started at once, as that user):
// Start() runs the body, Wait() gives its verdict (0 held, 1 not, -1 no such user here, 2 no
// verdict) and ms() the time the body took. Descriptors the body uses by number are kept.
class UserProcess {
 public:
  UserProcess(uid_t uid, const char* body, std::vector<std::string> args = {},
              std::vector<int> keep = {})
      : m_process(body, std::move(args), Options(uid, std::move(keep))) {}
  void Start() { m_process.Ask(); }
  int Wait() {
    const std::uint32_t result = m_process.Answer();
    if (result == rnbtest::kNoSuchUser) return -1;
    return result <= 1 ? static_cast<int>(result) : 2;
  }
  long long ms() const { return m_process.ms(); }
  // False when the user cannot be had here.
  bool UserTaken() const { return m_process.userTaken(); }

 private:
  static rnbtest::BodyOptions Options(uid_t uid, std::vector<int> keep) {
    rnbtest::BodyOptions options;
    options.user = uid;
    options.keep = std::move(keep);
    return options;
  }
  rnbtest::BodyProcess m_process;
};

// A UserProcess whose body runs at once.
class OtherUsersRun : public UserProcess {
 public:
  OtherUsersRun(uid_t uid, const char* body, std::vector<std::string> args = {},
                std::vector<int> keep = {})
      : UserProcess(uid, body, std::move(args), std::move(keep)) {
    Start();
  }
};

// A pipe whose ends no process started meanwhile takes along (only a body given an end by
// number keeps it).
bool Pipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC) == 0; }

// A body stuck on a failed expectation ends instead of holding the test's wait.
void EndsInTime() { ::alarm(kChildLifeS); }

// args: connections, 1 when each sends one command and takes its reply first, the descriptor to
// signal once they are made, how long to hold them, and the bound within which the daemon must
// have closed them all.
RNB_BODY(IdlesOnTheKey) {
  EndsInTime();
  const int connections = static_cast<int>(call.Int(0));
  const bool commandFirst = call.Int(1) != 0;
  const int ready = static_cast<int>(call.Int(2));
  const long long holdMs = call.Int(3);
  const long long limitMs = call.Int(4);
  // Connected without waiting for room in the backlog: as many as the daemon takes.
  std::vector<Client> held;
  for (int i = 0; i < connections; ++i) {
    Client c(Client::kNoWait, KeySocket(1));
    if (!c.connected()) break;
    if (commandFirst && (!c.Send(kChallenge) || !Answered(c.ReceiveOnce(kReplyTimeoutMs)))) return 1;
    held.push_back(std::move(c));
  }
  if (held.empty()) return 1;
  const char b = 1;
  if (::write(ready, &b, 1) != 1) return 1;
  const Clock::time_point start = Clock::now();
  for (Client& c : held) {
    if (!c.ClosedByPeer(static_cast<int>(std::max(0LL, holdMs - MsSince(start))))) return 1;
  }
  return rnbtest::Pass(MsSince(start) < limitMs);
}
// One command answered within args[0] ms.
RNB_BODY(CallsWithin) {
  EndsInTime();
  return rnbtest::Pass(Answered(Exchange(1, kChallenge, static_cast<int>(call.Int(0)))));
}

}  // namespace hostage

// Another user's connections to a key's socket that idle (sending no command, or nothing after
// a reply) keep no one from the key: a client of root and one of a third user are each served
// within the daemon's bound, and the idle connections are closed by then. More idle connections
// than the socket's backlog holds are waited out together, not one after the other.
TEST_F(Hotplug, IdleConnectionsOfAnotherUserHoldNoKey) {
  using namespace hostage;
  ASSERT_TRUE(daemon.Start());
  host.Plug(KeySpec("k", Transport::Ccid));
  ASSERT_TRUE(WaitFor([] { return Client(KeySocket(1)).connected(); }, 30000));
  struct Row {
    const char* name;
    int connections;
    bool commandFirst;  // each sends one command and takes its reply, then idles
    int boundMs;
  } rows[] = {
      {"no command", 8, false, CThreadDevSocket::kFirstCommandMs},
      {"idle after a reply", 1, true, CThreadDevSocket::kIdleMs},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int limitMs = row.boundMs + kSlackMs;
    const int holdMs = limitMs + kHoldMs;
    int ready[2];
    ASSERT_TRUE(Pipe(ready));
    OtherUsersRun idler(65534, "IdlesOnTheKey",
                        {std::to_string(row.connections), row.commandFirst ? "1" : "0",
                         std::to_string(ready[1]), std::to_string(holdMs), std::to_string(limitMs)},
                        {ready[1]});
    pollfd started{ready[0], POLLIN, 0};
    if (::poll(&started, 1, rnbtest::ScaledMs(30000)) != 1) {
      ::close(ready[0]);
      ::close(ready[1]);
      if (idler.Wait() < 0) GTEST_SKIP() << "no other user here";
      FAIL() << "the idle connections were not made";
    }
    const Clock::time_point start = Clock::now();
    OtherUsersRun third(65533, "CallsWithin", {std::to_string(limitMs)});
    const Bytes rootReply = Exchange(1, kChallenge, limitMs);
    const long long rootMs = MsSince(start);
    EXPECT_TRUE(Answered(rootReply)) << simkey::Hex(rootReply);
    EXPECT_LT(rootMs, limitMs);
    EXPECT_EQ(third.Wait(), 0);
    EXPECT_LT(third.ms(), limitMs);
    EXPECT_EQ(idler.Wait(), 0) << "an idle connection was not closed in time";
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

// Another process, as the PIN pad: the button poll over the key connection args[0] lent to it,
// answered 90 00.
RNB_BODY(PollsOverTheLentConnection) {
  const int fd = static_cast<int>(call.Int(0));
  const Bytes poll = {0xFD, 0x00, 0x00, 0x00, 0x00};
  if (::send(fd, poll.data(), poll.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(poll.size()))
    return 1;
  pollfd p{fd, POLLIN, 0};
  std::uint8_t answer[64];
  return rnbtest::Pass(::poll(&p, 1, kReplyTimeoutMs) == 1 &&
                       ::read(fd, answer, sizeof(answer)) == 2 && answer[0] == 0x90 &&
                       answer[1] == 0x00);
}

// While the key waits for its button (a reply 9001) the PIN pad polls over the connection the
// caller lent it, and the caller goes on once the PIN pad has answered. A connection alone on its
// key stays however long it idles; once another waits for the key, an idle one is closed (a
// confirmation nobody polls as soon as any other idle connection, its wait ended on the key) and
// the other is served.
TEST_F(Hotplug, ConfirmationOnTheKeyIsNotCutShortButBounded) {
  using namespace hostage;
  ASSERT_TRUE(daemon.Start());
  host.Plug(KeySpec("a", Transport::Ccid));
  ASSERT_TRUE(WaitForSlots(1));
  host.Plug(KeySpec("b", Transport::Hid));
  ASSERT_TRUE(WaitForSlots(2));
  const int longerThanIdle = CThreadDevSocket::kIdleMs + 2000;
  // The key's answers stand in for a confirmation: 9001 while it waits.
  const Bytes poll = {0xFD, 0x00, 0x00, 0x00, 0x00};

  // Key b: asked to confirm, then nobody polls while another client waits for the key: it is set
  // aside, its wait ended on the key, and the poll it sends at last is told that the key served
  // others.
  std::atomic<long long> unpolledMs{-1};
  std::atomic<bool> waiterServed{false};
  std::atomic<bool> pollRefused{false};
  std::thread unpolled([&] {
    host.ArmFault("b", "status match=0084 sw=9001");
    Client c(KeySocket(2));
    if (!c.Send(kChallenge)) return;
    const Bytes reply = c.ReceiveOnce();
    if (reply.size() < 2 || reply[reply.size() - 1] != 0x01) return;
    const Clock::time_point start = Clock::now();
    host.ArmFault("b", "status match=FD00 sw=9000");
    Client waiter(KeySocket(2));
    if (!waiter.Send(kChallenge)) return;
    waiterServed = Answered(waiter.ReceiveOnce(CThreadDevSocket::kIdleMs + kSlackMs));
    if (waiterServed) unpolledMs = MsSince(start);
    waiter.Close();
    const Bytes servedOthers = {0xE0, 0x11, 0x00, 0x63, 0xFF, 0xFF};
    pollRefused = c.Send(poll) && c.ReceiveOnce(kSlackMs) == servedOthers;
  });

  // Key a: a confirmation whose first poll comes late, from another process over the lent
  // connection, then the caller's command after another long gap.
  host.ArmFault("a", "status match=0084 sw=9001");
  Client c(KeySocket(1));
  ASSERT_TRUE(c.Send(kChallenge));
  Bytes reply = c.ReceiveOnce();
  ASSERT_GE(reply.size(), 2u);
  EXPECT_EQ(Bytes(reply.end() - 2, reply.end()), (Bytes{0x90, 0x01}));
  EXPECT_TRUE(c.Silent(longerThanIdle)) << "closed while the key waits for its button";
  host.ArmFault("a", "status match=FD00 sw=9000");
  EXPECT_EQ(InChild("PollsOverTheLentConnection", {std::to_string(c.fd())}, {c.fd()}), 0u)
      << "the PIN pad's poll over the lent connection";
  // The confirmation is over; the caller hears of it from the PIN pad, then goes on.
  EXPECT_TRUE(c.Silent(longerThanIdle)) << "closed before the caller went on";
  ASSERT_TRUE(c.Send(kChallenge));
  EXPECT_TRUE(Answered(c.ReceiveOnce()));
  // Back to the ordinary bound, which holds only while another waits for the key.
  EXPECT_TRUE(c.Silent(longerThanIdle)) << "closed while alone on its key";
  const Bytes otherReply = Exchange(1, kChallenge, kSlackMs);
  EXPECT_TRUE(Answered(otherReply)) << simkey::Hex(otherReply);
  EXPECT_TRUE(c.ClosedByPeer(kSlackMs)) << "the idle connection outlasted another's wait";

  unpolled.join();
  EXPECT_GE(unpolledMs.load(), 0) << "a confirmation nobody polls kept the key";
  EXPECT_TRUE(waiterServed.load()) << "the client waiting behind the confirmation";
  EXPECT_TRUE(pollRefused.load()) << "the late poll of a confirmation ended on the key";
}

// ---- another user's connections beside the customer's work --------------------------------------

// The daemon's trace so far, from byte `from` on.
std::string DaemonTrace(std::size_t from = 0) {
  std::ifstream in(KavroPaths::kDaemonTraceFile, std::ios::binary);
  std::ostringstream text;
  if (in.seekg(static_cast<std::streamoff>(from))) text << in.rdbuf();
  return text.str();
}

// The length of the daemon's trace so far, in bytes, found without reading it.
std::size_t DaemonTraceSize() {
  struct stat st{};
  return ::stat(KavroPaths::kDaemonTraceFile, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

namespace turns {

using hostage::Answered;
using hostage::Clock;
using hostage::Exchange;
using hostage::kChallenge;
using hostage::kSlackMs;
using hostage::MsSince;
using hostage::EndsInTime;
using hostage::OtherUsersRun;
using hostage::Pipe;
using hostage::UserProcess;
using privatefile::kButtonPoll;
using privatefile::kCustomer;
using privatefile::kNobody;
using privatefile::kPin;
using privatefile::kWaitsForButton;

// What the daemon tells a connection it ends because the key served others.
const Bytes kServedOthers = {0xE0, 0x11, 0x00, 0x63, 0xFF, 0xFF};
// Room for a loaded machine on top of a bound of the daemon's (stretched for a slower build).
const int kCallSlackMs = rnbtest::ScaledMs(4000);
// What a call waits for at most beside one other user's busy connection: the rest of that
// connection's turn, until it reaches a command at which it is set aside.
const long long kCallBoundMs =
    CThreadDevSocket::kTurnMs + CThreadDevSocket::kSetAsideGraceMs + kCallSlackMs;
// The certificates of a full key.
constexpr int kFullKeyCertificates = 44;
// Polls of the customer's confirmation answered 90 01 before the button: 65 s.
constexpr int kConfirmationPolls = 130;

bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// What a body of the other user's tells the row when it is ready: its connections are made (the
// row gives them a moment to take the key), or what the customer's calls are to meet holds the key
// now (the customer starts at once, before it is over).
constexpr char kConnected = 1;
constexpr char kStateHeld = 2;

bool Signal(int fd, char what = kConnected) { return ::write(fd, &what, 1) == 1; }

// The PIN tries the key has left (10 F6 00 10 04, byte 2); -1 when it does not answer.
int TriesLeft() {
  const Bytes info = KeyExchange(1, {0x10, 0xF6, 0x00, 0x10, 0x04});
  return info.size() == 6 ? info[2] : -1;
}

// Another user's connections as long as the bounds let them hold the key, until stop: one busy
// (a harmless command a second after each reply, never silent for the idle bound), three that
// send one command each and then idle; every one closed is opened again at once. True when the
// busy one was never cut: each of its commands got its reply (it steps aside at the end of its
// turn and carries on later).
bool BusyAndIdle(int stop, int ready) {
  constexpr int kBusyPeriodMs = 1000;
  constexpr int kIdlers = 3;
  struct Held {
    explicit Held(bool isBusy) : busy(isBusy) { Open(); }
    // A new connection with its first command.
    void Open() {
      c.Connect(KeySocket(1));
      pending = c.Send(kChallenge);
    }
    Client c;
    bool busy;
    bool pending = false;  // a command sent, its reply not in yet
    Clock::time_point nextSend{};
  };
  std::vector<std::unique_ptr<Held>> held;
  held.push_back(std::make_unique<Held>(true));
  for (int i = 0; i < kIdlers; ++i) held.push_back(std::make_unique<Held>(false));
  if (!Signal(ready)) return false;
  int cut = 0;
  int busyReplies = 0;
  for (;;) {
    std::vector<pollfd> fds;
    for (const auto& h : held) fds.push_back({h->c.fd(), POLLIN, 0});
    fds.push_back({stop, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) < 0) return false;
    if (fds.back().revents != 0) break;
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < held.size(); ++i) {
      Held& h = *held[i];
      bool closed = false;
      if (fds[i].revents != 0) {
        const Bytes reply = h.c.ReceiveOnce(0);
        closed = reply.empty() || reply == kServedOthers;
        if (closed && h.busy && h.pending) ++cut;
        if (!closed) {
          h.pending = false;
          busyReplies += h.busy ? 1 : 0;
          h.nextSend = now + std::chrono::milliseconds(kBusyPeriodMs);
        }
      }
      if (!closed && h.busy && !h.pending && now >= h.nextSend) {
        closed = !h.c.Send(kChallenge);
        h.pending = !closed;
      }
      if (closed) h.Open();
    }
  }
  return cut == 0 && busyReplies > 0;
}

// Another user's PIN verifications that nobody polls, until stop: each connection gives the key
// a wrong PIN (the key then waits for its button) and sends nothing more; one closed is opened
// again at once. True when some were made.
bool UnpolledConfirmations(int stop, int ready) {
  int asked = 0;
  while (!Readable(stop, 0)) {
    Client c(KeySocket(1));
    if (privatefile::AskToVerify(c, "00000000") != kWaitsForButton) continue;
    if (asked++ == 0 && !Signal(ready)) return false;
    // Until the daemon ends it (or the end of the row).
    pollfd fds[2] = {{c.fd(), POLLIN, 0}, {stop, POLLIN, 0}};
    ::poll(fds, 2, -1);
  }
  return asked > 0;
}

// The polls a key answers 90 01 before its own time-out ends each of the chained confirmations.
constexpr int kTimeoutPolls = 8;
// What a call waits for at most beside another user's confirmations one after another: the rest
// of the one under way, then the other connection steps aside.
const long long kChainedBoundMs = kTimeoutPolls * PINPAD_POLL_INTERVAL_MS +
                                      CThreadDevSocket::kSetAsideGraceMs + kCallSlackMs;

// Another user's confirmations on one connection, each begun as soon as the last ended, until
// stop: a wrong PIN polled as a PIN pad polls it until the key's own time-out ends it (90 0F, no
// try spent). True when each ended so: the connection was never cut, only made to wait for its
// turn between two of them.
// On a machine so busy that this process is not run for over 2 s between two of its commands,
// ZizeWatch ends the wait and refuses its next poll: the PIN pad then begins again, as the token
// library does. A refusal after a shorter silence fails.
bool ChainedConfirmations(int stop, int ready) {
  Client c(KeySocket(1));
  const auto silentTooLong = [](Clock::time_point since) {
    return Clock::now() - since >= std::chrono::milliseconds(CThreadDevSocket::kIdleMs);
  };
  for (int chained = 0;; ++chained) {
    Clock::time_point sent = Clock::now();
    if (privatefile::AskToVerify(c, "00000000", kSlackMs) != kWaitsForButton) return false;
    if (chained == 0 && !Signal(ready)) return false;
    Bytes reply = kWaitsForButton;
    bool late = false;
    while (reply == kWaitsForButton) {
      if (Readable(stop, PINPAD_POLL_INTERVAL_MS)) return true;
      late = silentTooLong(sent);
      sent = Clock::now();
      if (!c.Send(kButtonPoll)) return false;
      reply = c.ReceiveOnce(kSlackMs);
    }
    if (late && reply == kServedOthers) continue;
    if (reply != Bytes{0x90, 0x0F}) return false;
  }
}

// The start script of the installation in place of the real one: the calling user's PIN pad
// daemon (the scripted one, polling every pollMs) started once, `delay` seconds late; its process
// id in /tmp/.pinpad-<uid>/pid. With a PIN it also types that PIN for a PIN request, verified by
// the installed token library's KavroT_Login in the daemon, as the real daemon verifies it. With
// startMs it starts as the real daemon does on a busy machine: its single-instance lock at once,
// its socket startMs later.
bool InstallPinpadStart(const char* delay, int pollMs, const std::string& pin = "",
                        int startMs = -1) {
  const std::string temporary = std::string(KavroPaths::kPinpadStartScript) + ".new";
  const std::string serve =
      "serve,poll-ms=" + std::to_string(pollMs) + (pin.empty() ? "" : ",pins=" + pin);
  const std::string hook = pin.empty() ? ""
                                       : std::string(" --pin-hook ") + KavroPaths::kInstallDir +
                                             KavroPaths::kTokenLibrary + ":KavroT_Login";
  {
    std::ofstream script(temporary, std::ios::trunc);
    script << "#!/bin/sh\n"
           << "mark=/tmp/.pinpad-$(id -u)\n"
           << "mkdir \"$mark\" 2>/dev/null || exit 0\n"
           << "( sleep " << delay << "; exec " << SCRIPTED_PINPAD_DAEMON << hook
           << (startMs >= 0 ? " --start-ms " + std::to_string(startMs) : "") << " --fallback "
           << serve << " " << serve << " ) </dev/null >/dev/null 2>&1 &\n"
           << "echo $! > \"$mark/pid\"\n";
    if (!script) return false;
  }
  return ::chmod(temporary.c_str(), 0755) == 0 &&
         ::rename(temporary.c_str(), KavroPaths::kPinpadStartScript) == 0;
}

// How often the PIN pad daemons of the login rows and of the bank's roads poll.
constexpr int kSlowPinpadPollMs = 1000;
constexpr int kBankPinpadPollMs = 100;

// The PIN pad daemon polling every second, 1.5 s late, as a daemon that has to start first on a
// loaded machine comes.
bool InstallSlowPinpadStart() {
  // A slower build's daemon is as late by its own start: the wait before it is shortened by the
  // build's time factor, so that it still comes within the three seconds its client tries.
  char late[16];
  std::snprintf(late, sizeof(late), "%.2f", 1.5 / rnbtest::TimeFactor());
  return InstallPinpadStart(late, kSlowPinpadPollMs);
}

// Ends the PIN pad daemon InstallPinpadStart started for a user; its next request starts one
// again.
void EndPinpadOf(uid_t uid) {
  const std::string mark = "/tmp/.pinpad-" + std::to_string(uid);
  std::ifstream pid(mark + "/pid");
  pid_t daemon = 0;
  if (pid >> daemon && daemon > 0) ::kill(daemon, SIGTERM);
  ::unlink((mark + "/pid").c_str());
  ::rmdir(mark.c_str());
}

// The customer logs in with pkcs11-tool (the PIN given, confirmed on the key through the PIN pad)
// and lists the key's objects; then ends the PIN pad daemon the login started. True when the
// login and the listing succeeded.
bool LoggedInListing() {
  const auto [out, status] = Peer("pkcs11-tool --module " + InstalledP11Module() + " --login --pin " +
                                  privatefile::kPin + " -O");
  EndPinpadOf(::getuid());
  if (status == 0) return true;
  std::fprintf(stderr, "pkcs11-tool --login -O: exit %d:\n%s\n", status, out.c_str());
  return false;
}

// The device record F0 F6, a call's command in place of the challenge where the customer's
// challenges are counted.
const Bytes kDeviceRecord = {0xF0, 0xF6, 0x00, 0x00, 0x00};

// One call (one command on a connection of its own, the challenge or the device record)
// answered within bound; its time into *longest when longer.
bool Call(long long boundMs, long long* longest, const Bytes& command = kChallenge) {
  const Clock::time_point start = Clock::now();
  const Bytes reply = Exchange(1, command, static_cast<int>(boundMs + kSlackMs));
  const bool answered = command == kChallenge
                            ? Answered(reply)
                            : reply.size() > 2 && reply[reply.size() - 2] == 0x90 &&
                                  reply[reply.size() - 1] == 0x00;
  if (!answered) return false;
  *longest = std::max(*longest, MsSince(start));
  return MsSince(start) < boundMs;
}

// A client's calls until stop, a moment apart: true when every one was answered within bound.
// The longest is printed (README figures).
bool CallsMeanwhile(int stop, long long boundMs, const Bytes& command = kChallenge) {
  long long longest = 0;
  int calls = 0;
  do {
    if (!Call(boundMs, &longest, command)) return false;
    ++calls;
  } while (!Readable(stop, 300));
  std::printf("[ turns ] %d calls beside, the longest %lld ms\n", calls, longest);
  std::fflush(stdout);  // a child process ends without flushing
  return true;
}

// The customer's calls (three): true when each was answered within bound.
bool Calls(long long boundMs) {
  long long longest = 0;
  for (int i = 0; i < 3; ++i)
    if (!Call(boundMs, &longest)) return false;
  std::printf("[ turns ] 3 calls, the longest %lld ms\n", longest);
  std::fflush(stdout);  // a child process ends without flushing
  return true;
}

// The customer lists the key's objects with pkcs11-tool; true when it succeeds with certificates
// certificates among them.
bool Listing(int certificates) {
  const auto [out, status] = Peer("pkcs11-tool --module " + InstalledP11Module() + " -O");
  std::size_t listed = 0;
  for (std::size_t at = out.find("Certificate Object"); at != std::string::npos;
       at = out.find("Certificate Object", at + 1))
    ++listed;
  if (status == 0 && listed == static_cast<std::size_t>(certificates)) return true;
  std::fprintf(stderr, "pkcs11-tool -O: exit %d, %zu certificates:\n%s\n", status, listed,
               out.c_str());
  return false;
}

// Stores certificates and one RSA key pair on the key in slot 1 (a key without a button, so that
// the login needs no PIN pad) through the installed PKCS#11 library, loaded as an application
// loads it. Empty when it worked, else what failed.
std::string FillKey(int certificates) {
  void* library = ::dlopen(InstalledP11Module().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return ::dlerror();
  const auto getList =
      reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (getList == nullptr || getList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
    ::dlclose(library);
    return "C_GetFunctionList, C_Initialize";
  }
  const std::string failed = [&]() -> std::string {
    CK_SLOT_ID slot = 0;
    CK_ULONG n = 1;
    CK_SESSION_HANDLE s = 0;
    if (f->C_GetSlotList(CK_TRUE, &slot, &n) != CKR_OK || n != 1) return "C_GetSlotList";
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
      return "C_OpenSession";
    std::string pin = kPin;
    if (f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()) !=
        CKR_OK)
      return "C_Login";
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE publicPart[] = {{CKA_TOKEN, &yes, 1},
                                 {CKA_MODULUS_BITS, &bits, sizeof bits},
                                 {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE privatePart[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    const CK_RV generated =
        f->C_GenerateKeyPair(s, &generate, publicPart, 3, privatePart, 2, &pub, &pri);
    if (generated != CKR_OK) return "C_GenerateKeyPair " + std::to_string(generated);
    EVP_PKEY* key = TestPki::RsaKey(1024);
    for (int i = 0; i < certificates; ++i) {
      ListedCertificate cert(key, i);
      auto t = cert.Template();
      CK_OBJECT_HANDLE h = 0;
      const CK_RV created = f->C_CreateObject(s, t.data(), t.size(), &h);
      if (created != CKR_OK)
        return "C_CreateObject " + std::to_string(i) + ": " + std::to_string(created);
    }
    f->C_Logout(s);
    f->C_CloseSession(s);
    return "";
  }();
  f->C_Finalize(nullptr);
  ::dlclose(library);
  return failed;
}

// A body of the other user's that runs until stop (args: stop, ready, cue).
std::uint32_t UntilStop(bool (*run)(int stop, int ready), const rnbtest::BodyCall& call) {
  EndsInTime();
  return rnbtest::Pass(run(static_cast<int>(call.Int(0)), static_cast<int>(call.Int(1))));
}

// The other user's bodies of the rows below.
RNB_BODY(BusyAndIdle) { return UntilStop(BusyAndIdle, call); }
RNB_BODY(UnpolledConfirmations) { return UntilStop(UnpolledConfirmations, call); }
// A call that waits for the key once the customer's confirmation has begun.
RNB_BODY(CallsOnceTheConfirmationBegins) {
  EndsInTime();
  const int stop = static_cast<int>(call.Int(0));
  if (!Signal(static_cast<int>(call.Int(1))) ||
      !Readable(static_cast<int>(call.Int(2)), rnbtest::ScaledMs(60000)))
    return 1;
  const int waitMs = kConfirmationPolls * PINPAD_POLL_INTERVAL_MS + kSlackMs;
  return rnbtest::Pass(Answered(Exchange(1, kChallenge, waitMs)) && Readable(stop, kSlackMs));
}
// Calls each within a turn, or within the bound args[3] gives (a turn and the customer's
// confirmation beside them); with "record" among args[3]'s words each call reads the device record.
RNB_BODY(CallsMeanwhile) {
  EndsInTime();
  long long boundMs = kCallBoundMs;
  const Bytes* command = &kChallenge;
  std::istringstream words(call.Text(3));
  for (std::string word; words >> word;) {
    if (word == "record")
      command = &kDeviceRecord;
    else
      boundMs = std::stoll(word);
  }
  return rnbtest::Pass(Signal(static_cast<int>(call.Int(1))) &&
                       CallsMeanwhile(static_cast<int>(call.Int(0)), boundMs, *command));
}
RNB_BODY(ChainedConfirmations) { return UntilStop(ChainedConfirmations, call); }
// Calls while the customer's PIN pad daemon starts: each may wait for its first poll.
RNB_BODY(CallsMeanwhileAPinpadStarts) {
  EndsInTime();
  return rnbtest::Pass(Signal(static_cast<int>(call.Int(1))) &&
                       CallsMeanwhile(static_cast<int>(call.Int(0)),
                                      CThreadDevSocket::kPinpadStartMs + kCallBoundMs));
}

// The customer's bodies of the rows below (args: cue, then the row's own).
RNB_BODY(ThreeCalls) {
  EndsInTime();
  return rnbtest::Pass(Calls(kCallBoundMs));
}
RNB_BODY(Lists) {
  EndsInTime();
  return rnbtest::Pass(Listing(static_cast<int>(call.Int(1))));
}
// args[1] calls a second apart, each within a turn.
RNB_BODY(CallsEverySecond) {
  EndsInTime();
  long long longest = 0;
  for (long long i = 0; i < call.Int(1); ++i) {
    if (i != 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!Call(kCallBoundMs, &longest)) return 1;
  }
  std::printf("[ turns ] %lld calls a second apart, the longest %lld ms\n", call.Int(1), longest);
  std::fflush(stdout);  // a child process ends without flushing
  return 0;
}
// One call, answered within args[1] ms.
RNB_BODY(CallsOnce) {
  EndsInTime();
  long long longest = 0;
  return rnbtest::Pass(Call(call.Int(1), &longest));
}
RNB_BODY(LogsInAndLists) {
  EndsInTime();
  return rnbtest::Pass(LoggedInListing());
}
// Its own confirmation, polled as the PIN pad polls, until the key's button ends it.
RNB_BODY(PollsItsConfirmation) {
  EndsInTime();
  Client c(KeySocket(1));
  if (privatefile::AskToVerify(c, kPin) != kWaitsForButton || !Signal(static_cast<int>(call.Int(0))))
    return 1;
  Bytes reply;
  int polls = 0;
  for (; polls <= kConfirmationPolls + 1; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(PINPAD_POLL_INTERVAL_MS));
    if (!c.Send(kButtonPoll)) return 1;
    reply = c.ReceiveOnce(kSlackMs);
    if (reply != kWaitsForButton) break;
  }
  return rnbtest::Pass(reply == Bytes{0x90, 0x00} && polls == kConfirmationPolls);
}

// The display's font mode and data code, the customer's (the host sends the glyphs of a text,
// cells in UTF-16BE) and the other user's.
const char kCustomersFontMode[] = "FCE1040100";
const char kCustomersDataCode[] = "F0FE00020101";
const char kOthersFontMode[] = "FCE1040000";
const char kOthersDataCode[] = "F0FE00020100";

// The customer's connection of the set-aside test: selects its file and sets the display's font
// mode and data code (signalling args[0] then), reads its file until args[1] tells that the
// other's write is done, then is refused a write, sets what the daemon keeps of the key for it
// (the PIN flags, its PIN cache record, a drop of the card-file cache: none rests on what the
// connection read) and reads on.
RNB_BODY(ReadsAcrossAnothersWrite) {
  EndsInTime();
  const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x10};
  const Bytes expected = pinblocks::Cat(Bytes(16, 0x5A), {0x90, 0x00});
  Client c(KeySocket(1));
  for (const char* command : {"00A4000002A314", kCustomersFontMode, kCustomersDataCode}) {
    if (!c.Send(simkey::FromHex(command)) || c.ReceiveOnce() != Bytes{0x90, 0x00}) return 1;
  }
  if (!Signal(static_cast<int>(call.Int(0)))) return 1;
  // Reads until the other's write is done: it came between two of them.
  const Clock::time_point start = Clock::now();
  do {
    if (!c.Send(read) || c.ReceiveOnce(kSlackMs) != expected) return 1;
  } while (!Readable(static_cast<int>(call.Int(1)), 0) && MsSince(start) < kSlackMs);
  if (!c.Send(simkey::FromHex("00D6000004A5A5A5A5")) || c.ReceiveOnce() != kServedOthers) return 1;
  Bytes record = {0x11, 0x11, 0x06, 0x00, 0x00, 0x00, 0x08};
  record.resize(record.size() + 32 + 16, 0x00);
  for (const Bytes& daemons : {simkey::FromHex("11110100000000"), record,
                               simkey::FromHex("11110400")}) {
    if (!c.Send(daemons) || c.ReceiveOnce() != Bytes{0x90, 0x00}) return 1;
  }
  return rnbtest::Pass(c.Send(read) && c.ReceiveOnce() == expected);
}
// The other user's display font mode and data code and its write of another file (nobody gave
// the PIN: the key decides); args[0] signalled once it is done.
RNB_BODY(WritesAnotherFile) {
  EndsInTime();
  Client c(KeySocket(1));
  const bool wrote = c.Send(simkey::FromHex("00A4000002A312")) &&
                     c.ReceiveOnce(kSlackMs) == Bytes{0x90, 0x00} &&
                     c.Send(simkey::FromHex(kOthersFontMode)) &&
                     c.ReceiveOnce() == Bytes{0x90, 0x00} &&
                     c.Send(simkey::FromHex(kOthersDataCode)) &&
                     c.ReceiveOnce() == Bytes{0x90, 0x00} &&
                     c.Send(simkey::FromHex("00D600000442424242")) &&
                     c.ReceiveOnce() == Bytes{0x90, 0x00};
  return rnbtest::Pass(wrote && Signal(static_cast<int>(call.Int(0))));
}

// What a connection reads before the daemon's end: true when it is `said` and then the end.
bool ToldAndClosed(Client& c, const Bytes& said) {
  const Bytes first = c.Receive(said.size(), kSlackMs);
  if (first == said && c.ClosedByPeer(kSlackMs)) return true;
  std::fprintf(stderr, "read %s before the end\n", simkey::Hex(first).c_str());
  return false;
}

// One served connection (it idles: nobody waits with a command), as many waiting as the daemon
// keeps of one user (no command: they hold nobody back), then one more: that one is told why it
// is ended.
RNB_BODY(WaitsWithOneConnectionTooMany) {
  EndsInTime();
  Client served(KeySocket(1));
  if (!served.Send(kChallenge) || !Answered(served.ReceiveOnce(kSlackMs))) return 1;
  std::vector<Client> waiting;
  for (std::size_t i = 0; i < CThreadDevSocket::kMaxWaitingPerUser; ++i)
    waiting.emplace_back(KeySocket(1));
  Client over(KeySocket(1));
  over.Send(kChallenge);  // may find the connection ended already
  return rnbtest::Pass(ToldAndClosed(over, kServedOthers));
}

// The customer's connection whose key is pulled out: selects and reads its file, signals args[0],
// waits for args[1] (the fault armed), then reads (from the daemon's cache) until one is answered
// with the lost key: set aside meanwhile, it is carried on with its file selected again, which the
// key is pulled at.
RNB_BODY(ReadsUntilItsKeyIsPulled) {
  EndsInTime();
  const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x10};
  const Bytes expected = pinblocks::Cat(Bytes(16, 0x5A), {0x90, 0x00});
  const Bytes lostKey = {0x80, 0x10, 0x00, 0x2E, 0xFF, 0xFF};
  Client c(KeySocket(1));
  if (!c.Send(simkey::FromHex("00A4000002A314")) || c.ReceiveOnce() != Bytes{0x90, 0x00} ||
      !c.Send(read) || c.ReceiveOnce() != expected || !Signal(static_cast<int>(call.Int(0))) ||
      !Readable(static_cast<int>(call.Int(1)), kSlackMs))
    return 1;
  const Clock::time_point start = Clock::now();
  Bytes reply = expected;
  while (reply == expected && MsSince(start) < kSlackMs) {
    if (!c.Send(read)) return 1;
    reply = c.ReceiveOnce(kSlackMs);
  }
  return rnbtest::Pass(reply == lostKey && c.ClosedByPeer(kSlackMs));
}

// ---- the key's waits as its command set defines them -------------------------------------------

const Bytes kKeypadEntry = {0xEB, 0x1E, 0x01, 0xE8, 0x00};
// The key's tries counter read, before and after a PIN's verdict.
const Bytes kTriesRead = {0x10, 0xF6, 0x00, 0x10, 0x04};

bool WaitsForButton(const Bytes& reply) {
  return reply.size() >= 2 && reply[reply.size() - 2] == 0x90 && reply.back() == 0x01;
}

// Another user's keypad entries on a key with a keypad, until stop: each connection asks for the
// keypad entry again and again and never takes a PIN; one closed is opened again at once. True
// when the key was asked.
bool KeypadEntries(int stop, int ready) {
  int asked = 0;
  while (!Readable(stop, 0)) {
    Client c(KeySocket(1));
    for (;;) {
      if (Readable(stop, 50) || !c.Send(kKeypadEntry)) break;
      const Bytes reply = c.ReceiveOnce(kSlackMs);
      if (reply.empty() || reply == kServedOthers) break;
      if (WaitsForButton(reply) && asked++ == 0 && !Signal(ready)) return false;
    }
  }
  return asked > 0;
}

// Another user's signatures without pause, until stop, on one connection (opened again when
// closed): its PIN verified on a key without a button, then the security environment of slot 1
// and the signature, one after the other. True when it signed.
bool SignsWithoutPause(int stop, int ready) {
  const Bytes environment = pinblocks::Cat({0xE0, 0x22, 0x41, 0xB6, 0x23, 0x01, 0x22, 0x00},
                                           Bytes(32, 0x5C));
  const Bytes fetch = {0xE0, 0x2A, 0x9E, 0x9A, 0x00};
  int signatures = 0;
  while (!Readable(stop, 0)) {
    Client c(KeySocket(1));
    if (privatefile::AskToVerify(c, kPin, kSlackMs) != Bytes{0x90, 0x00}) return false;
    while (!Readable(stop, 0)) {
      if (!c.Send(environment)) break;
      const Bytes set = c.ReceiveOnce(kSlackMs);
      if (set != Bytes{0x90, 0x00}) break;
      if (!c.Send(fetch)) break;
      const Bytes signature = c.ReceiveOnce(kSlackMs);
      if (signature.size() < 2 || signature[signature.size() - 2] != 0x90) break;
      if (signatures++ == 0 && !Signal(ready)) return false;
    }
  }
  return signatures > 0;
}

// The customer lists the slots with pkcs11-tool: one, with its key.
bool SlotListing() {
  const auto [out, status] = Peer("pkcs11-tool --module " + InstalledP11Module() + " -L");
  if (status == 0 && out.find("token label") != std::string::npos) return true;
  std::fprintf(stderr, "pkcs11-tool -L: exit %d:\n%s\n", status, out.c_str());
  return false;
}

// Another user's waits kept without a poll, until stop: each connection leaves the key waiting
// after a 90 01 and then sends, a second apart (or back to back: a form that ends so, each command
// as soon as the last is answered), one command of the form: the poll's notice after a wrong PIN
// ("notice"), the same on a key with a keypad after its entry and keypad verification ("keypad
// notice"), a malformed glyph chunk (answered 67 00) after a wrong PIN ("glyphs"), the second
// keypad entry after the first ("second entry"); or a PIN pad announced (11 11 0A) after a wrong
// PIN and then nothing for longer than a PIN pad's start-up ("announce"; on a key with a keypad
// after its entry, then its keypad verification announced alike: "keypad announce"). One closed
// is opened again at once. True when the key was made to wait.
const std::string kBackToBack = " back to back";
bool KeepsAWaitUnpolled(std::string form, int stop, int ready) {
  const bool backToBack = form.size() > kBackToBack.size() &&
                          form.compare(form.size() - kBackToBack.size(), std::string::npos,
                                       kBackToBack) == 0;
  if (backToBack) form.resize(form.size() - kBackToBack.size());
  const int pauseMs = backToBack ? 0 : 1000;
  const Bytes notice = {0xFD, 0x00, 0x00, 0xDA, 0x00};
  const Bytes malformedGlyphs = {0xFC, 0xE1, 0x03, 0x00, 0x00};
  const Bytes secondEntry = {0xEB, 0x1E, 0x02, 0xE8, 0x00};
  const Bytes kAnnounce = {0x11, 0x11, KAVRO_KEY_OP_PINPAD_COMING};
  int asked = 0;
  while (!Readable(stop, 0)) {
    Client c(KeySocket(1));
    bool waits = false;
    Bytes step = notice;
    if (form == "notice" || form == "glyphs" || form == "announce") {
      waits = privatefile::AskToVerify(c, "00000000", kSlackMs) == kWaitsForButton;
      if (form == "glyphs") step = malformedGlyphs;
    } else {
      waits = c.Send(kKeypadEntry) && WaitsForButton(c.ReceiveOnce(kSlackMs));
      if (form == "second entry") {
        step = secondEntry;
      } else if (form != "keypad announce") {
        waits = waits && c.Send({0x84, 0x20, 0x00, 0x00, 0x00}) &&
                WaitsForButton(c.ReceiveOnce(kSlackMs));
      }
    }
    if (!waits) {
      // Refused while an earlier wait is being ended: asked again a moment later.
      if (Readable(stop, 100)) break;
      continue;
    }
    const bool announces = form == "announce" || form == "keypad announce";
    if (!announces && asked++ == 0 && !Signal(ready)) return false;
    if (announces) {
      // A PIN pad announced for the wait, and none comes: silent past the PIN pad's start-up,
      // then (on a keypad key) the keypad operation's wait announced alike. The customer's calls
      // are to meet the first one while it holds the key.
      if (!c.Send(kAnnounce) || c.ReceiveOnce(kSlackMs) != Bytes{0x90, 0x00}) continue;
      if (asked++ == 0 && !Signal(ready, kStateHeld)) return false;
      Bytes told = c.ReceiveOnce(CThreadDevSocket::kPinpadStartMs - 500);
      if (form == "keypad announce" && told.empty() && c.Send({0x84, 0x20, 0x00, 0x00, 0x00}) &&
          WaitsForButton(c.ReceiveOnce(kSlackMs)) && c.Send(kAnnounce) &&
          c.ReceiveOnce(kSlackMs) == Bytes{0x90, 0x00})
        told = c.ReceiveOnce(CThreadDevSocket::kPinpadStartMs + 2000);
      continue;
    }
    for (;;) {
      if (Readable(stop, pauseMs) || !c.Send(step)) break;
      const Bytes reply = c.ReceiveOnce(kSlackMs);
      if (reply.empty() || reply == kServedOthers) break;
    }
  }
  return asked > 0;
}

RNB_BODY(KeepsAWaitUnpolled) {
  EndsInTime();
  return rnbtest::Pass(
      KeepsAWaitUnpolled(call.Text(3), static_cast<int>(call.Int(0)), static_cast<int>(call.Int(1))));
}
// ---- the customer's bank signing, slow clients ------------------------------------------------

// The key of the signing rows: the second character of its serial picks the build
// (librnbsQVTK72.so), whose enrolment writes a certificate of this subject (bank-enrol's request).
const char kSigningSerial[] = "12A00123";
const char kSigningSubject[] = "Test Customer";

// One item of the bank's text: the tag, seven unread characters, nine digits of length, data.
std::string BankItem(const char* tag, const std::string& data) {
  char length[16];
  std::snprintf(length, sizeof(length), "%09zu", data.size());
  return std::string(tag) + "0000000" + length + data;
}

// A tool of the bank's roads in a process of its own (bank-enrol, bank-sign), the installation
// directory on the loader path (the sanitizers' dlopen takes no run path), as `user` when given
// (from root, through setpriv).
std::pair<std::string, int> BankTool(const std::string& toolAndArgs, uid_t user = 0) {
  const std::string id = std::to_string(user);
  const std::string as =
      user == 0 ? "" : "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups ";
  return Peer(as + "env LD_LIBRARY_PATH=\"$LD_LIBRARY_PATH:" + KavroPaths::kInstallDir + "\" " +
              toolAndArgs);
}

// The customer's signing of a transaction shown and confirmed on the key, through the installed
// bank plug-in (one GetSignature, its PIN typed on the customer's PIN pad): its time, or -1 when it
// failed (why, on standard error).
long long BankSigning(uid_t user = 0) {
  const std::string text =
      BankItem("02", "1001") + BankItem("01", std::string(40, '7')) + BankItem("00", "PAY 1234 CNY");
  const Clock::time_point start = Clock::now();
  const auto [out, status] = BankTool(std::string(BANK_SIGN_TOOL) + " " + kSigningSerial + " '" +
                                          kSigningSubject + "' '" + text + "'",
                                      user);
  if (status == 0) return MsSince(start);
  std::fprintf(stderr, "bank-sign: exit %d:\n%s\n", status, out.c_str());
  return -1;
}

// The customer enrols the key in slot 1 through the installed bank plug-in (bank-enrol: the
// request with its PIN typed on its PIN pad, the certificate written back), its PIN pad daemon
// startMs to start when given and started `delay` seconds late (InstallPinpadStart): true when it
// succeeded.
bool Enrol(const std::string& keyName, int startMs = -1, const char* delay = "0") {
  if (!provisioning::WriteProvisionFile()) return false;
  WriteCacheSettings(true, 300);
  // The customer's PIN pad daemon types its PIN and polls its confirmations.
  if (!InstallPinpadStart(delay, kBankPinpadPollMs, kPin, startMs)) return false;
  const std::string dir = "/tmp/enrolment-" + keyName;
  if (::mkdir(dir.c_str(), 0700) != 0 || ::chown(dir.c_str(), kCustomer, kCustomer) != 0)
    return false;
  const auto [out, status] =
      BankTool(std::string(BANK_ENROL_TOOL) + " " + kSigningSerial + " " + dir, kCustomer);
  if (status == 0) return true;
  std::fprintf(stderr, "bank-enrol: exit %d:\n%s\n", status, out.c_str());
  return false;
}

// The customer enrols the key (Enrol) and signs once alone: the time of that signing, or -1.
long long EnrolAndSignAlone(const std::string& keyName) {
  // Its PIN pad daemon takes its lock as it starts, as the real one does, so that the request
  // waits for it on a busy machine.
  return Enrol(keyName, 0) ? BankSigning(kCustomer) : -1;
}

// The customer's call and then its bank signing (args[1]: the bound of the signing), beside the
// other user's work: true when each ended within its bound; the times printed (README figures).
RNB_BODY(CallsOnceAndSigns) {
  EndsInTime();
  long long callMs = 0;
  const bool called = Call(kCallBoundMs, &callMs);
  const long long signMs = BankSigning();
  std::printf("[ turns ] a call %lld ms, a bank signing %lld ms\n", callMs, signMs);
  std::fflush(stdout);
  return rnbtest::Pass(called && signMs >= 0 && signMs < call.Int(1));
}

// The customer's bank enrolment of the key in slot 1 (bank-enrol: the request with its PIN typed
// on its PIN pad, the certificate written back) into the folder args[1]; then it ends the PIN pad
// daemon the enrolment started. True when the enrolment succeeded.
RNB_BODY(Enrols) {
  EndsInTime();
  const auto [out, status] =
      BankTool(std::string(BANK_ENROL_TOOL) + " " + kSigningSerial + " " + call.Text(1));
  EndPinpadOf(::getuid());
  if (status != 0) std::fprintf(stderr, "bank-enrol: exit %d:\n%s\n", status, out.c_str());
  return rnbtest::Pass(status == 0);
}
// The same beside another program of the customer's, which its PIN pad daemon serves too: the
// row ends that daemon once both are done.
RNB_BODY(EnrolsBesideItsOwnProgram) {
  EndsInTime();
  const auto [out, status] =
      BankTool(std::string(BANK_ENROL_TOOL) + " " + kSigningSerial + " " + call.Text(1));
  if (status != 0) std::fprintf(stderr, "bank-enrol: exit %d:\n%s\n", status, out.c_str());
  return rnbtest::Pass(status == 0);
}

// The customer makes a key pair with pkcs11-tool, signs with it (pkcs11-tool --sign, its own
// process) and OpenSSL checks the signature with the public key pkcs11-tool reads: true when it
// verifies.
RNB_BODY(MakesAPairAndSigns) {
  EndsInTime();
  const std::string tool = "pkcs11-tool --module " + InstalledP11Module() + " --login --pin " +
                           kPin + " ";
  const std::string at = "/tmp/turns-" + std::to_string(::getuid());
  {
    std::ofstream text(at + ".txt", std::ios::trunc);
    text << "PAYMENT 42 CNY TO 6222";
  }
  const auto [made, madeStatus] = Peer(tool + "--keypairgen --key-type rsa:1024 --id 01");
  const auto [signedOut, signedStatus] =
      Peer(tool + "-s -m SHA256-RSA-PKCS --id 01 -i " + at + ".txt -o " + at + ".sig");
  const auto [readOut, readStatus] =
      Peer(tool + "--read-object --type pubkey --id 01 -o " + at + ".pub");
  const auto [checked, checkedStatus] =
      Peer("openssl dgst -sha256 -verify " + at + ".pub -keyform DER -signature " + at + ".sig " +
           at + ".txt");
  if (checkedStatus != 0) {
    std::fprintf(stderr, "making %d:\n%s\nsigning %d:\n%s\nreading %d:\n%s\nchecking %d:\n%s\n",
                 madeStatus, made.c_str(), signedStatus, signedOut.c_str(), readStatus,
                 readOut.c_str(), checkedStatus, checked.c_str());
  }
  return rnbtest::Pass(checkedStatus == 0);
}

// The customer's login on a key's keypad (pkcs11-tool --login, the PIN typed on the key), its PIN
// pad library 3 s to load (the stub, first on the loader path, as slow as the real one on a busy
// machine), then a listing: true when both succeed.
RNB_BODY(LogsInWithASlowPinpadLibraryAndLists) {
  EndsInTime();
  const auto [out, status] =
      Peer(std::string("env LD_LIBRARY_PATH=") + PINPAD_STUB_DIR +
           ":\"$LD_LIBRARY_PATH\" RNB_PINPAD_STUB_LOAD_MS=3000 pkcs11-tool --module " +
           InstalledP11Module() + " --login --pin " + kPin + " -O");
  EndPinpadOf(::getuid());
  if (status == 0) return 0;
  std::fprintf(stderr, "pkcs11-tool --login -O: exit %d:\n%s\n", status, out.c_str());
  return 1;
}

// Three listings of the customer at once (pkcs11-tool -O, each in a process of its own), one of
// them stopped again and again for 3 s at any point (a client starved past the daemon's bound on
// a silence while the others wait): true when each lists args[1] certificates.
RNB_BODY(ListsInThreeProcessesOnePausing) {
  EndsInTime();
  const long long certificates = call.Int(1);
  std::vector<pid_t> listings;
  std::vector<std::string> outputs;
  for (int i = 0; i < 3; ++i) {
    outputs.push_back("/tmp/listing-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    const std::string command =
        PeerCommand("exec pkcs11-tool --module " + InstalledP11Module() + " -O >" + outputs.back());
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) return 1;
    listings.push_back(pid);
  }
  // The first one: a moment on, then 3 s stopped, until it ends.
  int pauses = 0;
  std::vector<int> statuses(listings.size(), 0);
  while (::waitpid(listings[0], &statuses[0], WNOHANG) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::kill(listings[0], SIGSTOP);
    ++pauses;
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    ::kill(listings[0], SIGCONT);
  }
  bool all = true;
  for (std::size_t i = 0; i < listings.size(); ++i) {
    if (i != 0 && ::waitpid(listings[i], &statuses[i], 0) != listings[i]) return 1;
    const int status = statuses[i];
    std::ifstream in(outputs[i]);
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(outputs[i].c_str());
    std::size_t listed = 0;
    for (std::size_t at = out.find("Certificate Object"); at != std::string::npos;
         at = out.find("Certificate Object", at + 1))
      ++listed;
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                    listed == static_cast<std::size_t>(certificates);
    if (!ok) std::fprintf(stderr, "listing %zu: %zu certificates:\n%s\n", i, listed, out.c_str());
    all = all && ok;
  }
  std::printf("[ turns ] three listings, one stopped %d times for 3 s\n", pauses);
  std::fflush(stdout);
  return rnbtest::Pass(all);
}

// Another user's reads with pauses, until stop: a connection selects a card file and reads it, falls
// silent for 3 s (past the daemon's bound on a silence while another waits), reads again, and so
// on, and once more after stop. True when every read was answered: a connection silent where the
// key keeps nothing for it loses its turn, not its call.
bool ReadsWithPauses(int stop, int ready) {
  const Bytes select = simkey::FromHex("00A4000002A311");
  const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x10};
  Client c(KeySocket(1));
  if (!c.Send(select) || c.ReceiveOnce(kSlackMs) != Bytes{0x90, 0x00}) return false;
  if (!Signal(ready)) return false;
  for (bool last = false; !last;) {
    last = Readable(stop, 3000);
    if (!c.Send(read)) return false;
    const Bytes reply = c.ReceiveOnce(kSlackMs);
    if (reply.size() != 18 || reply[16] != 0x90) return false;
  }
  return true;
}
RNB_BODY(ReadsWithPauses) { return UntilStop(ReadsWithPauses, call); }

// Another user's PIN steps that fall silent, until stop, as fast as the key answers: each
// connection reads the tries counter and key 27's modulus, falls silent past the daemon's bound
// (as a process stopped there, again and again), then asks for the challenge that would go with
// its PIN. True when every such step beside the customer's calls (set aside silent meanwhile) was
// refused with the daemon's word, one at least, and none reached the key; answered when it was
// alone on the key (never set aside), the connection gives no PIN and begins again.
bool FallsSilentInItsPinSteps(int stop, int ready) {
  const Bytes tries = {0x10, 0xF6, 0x00, 0x10, 0x04};
  const Bytes modulus = simkey::FromHex("E0B4011B022000");
  int refused = 0;
  bool signalled = false;
  while (!Readable(stop, 0)) {
    Client c(KeySocket(1));
    if (!c.Send(tries) || c.ReceiveOnce(kSlackMs).size() != 6) continue;
    const Bytes part = c.Send(modulus) ? c.ReceiveOnce(kSlackMs) : Bytes();
    if (part.size() < 2 || part[part.size() - 2] != 0x90) continue;
    if (!signalled && !(signalled = Signal(ready))) return false;
    // Silent past the bound, unless the row ends meanwhile.
    if (Readable(stop, CThreadDevSocket::kIdleMs + 1000)) break;
    if (!c.Send(kChallenge)) return false;
    const Bytes reply = c.ReceiveOnce(kSlackMs);
    if (reply == kServedOthers) {
      ++refused;
    } else if (reply.size() != 10) {
      std::fprintf(stderr, "the challenge after a silence: %s\n", simkey::Hex(reply).c_str());
      return false;
    }
  }
  std::printf("[ turns ] %d PIN steps refused after a silence\n", refused);
  std::fflush(stdout);
  return refused > 0;
}
RNB_BODY(FallsSilentInItsPinSteps) { return UntilStop(FallsSilentInItsPinSteps, call); }

// The key pairs the customer's other program makes beside its enrolment (pkcs11-tool
// --keypairgen), a key's slots left for the enrolment's.
constexpr int kOwnGenerations = 3;

// The customer's other program beside its own bank enrolment, until stop: with "generates" first
// kOwnGenerations key pairs made one after another (pkcs11-tool --keypairgen --login, the PIN
// given), then, as without it, logged-in listings (pkcs11-tool --login -O) one after another. True
// when every one succeeded (a failure says why on standard error).
bool OwnProgramBesideItsEnrolment(const std::string& form, int stop, int ready) {
  const std::string tool =
      "pkcs11-tool --module " + InstalledP11Module() + " --login --pin " + privatefile::kPin + " ";
  int done = 0;
  do {
    const bool generates = form == "generates" && done < kOwnGenerations;
    const std::string id = std::to_string(41 + done);
    const auto [out, status] =
        Peer(tool + (generates ? "--keypairgen --key-type rsa:1024 --id " + id + " --label own" + id
                               : std::string("-O")));
    if (status != 0) {
      std::fprintf(stderr, "pkcs11-tool %s (%d before): exit %d:\n%s\n",
                   generates ? "--keypairgen" : "--login -O", done, status, out.c_str());
      return false;
    }
    if (done++ == 0 && !Signal(ready)) return false;
  } while (!Readable(stop, 0));
  std::printf("[ turns ] the customer's other program: %d runs beside its enrolment\n", done);
  std::fflush(stdout);
  return true;
}
RNB_BODY(OwnProgramBesideItsEnrolment) {
  EndsInTime();
  return rnbtest::Pass(OwnProgramBesideItsEnrolment(call.Text(3), static_cast<int>(call.Int(0)),
                                                    static_cast<int>(call.Int(1))));
}

RNB_BODY(KeypadEntries) { return UntilStop(KeypadEntries, call); }
RNB_BODY(SignsWithoutPause) { return UntilStop(SignsWithoutPause, call); }
RNB_BODY(ListsSlots) {
  EndsInTime();
  return rnbtest::Pass(SlotListing());
}
// The customer's login with a wrong PIN (pkcs11-tool, the PIN given): refused as a wrong PIN.
RNB_BODY(GivesTheLoginAWrongPin) {
  EndsInTime();
  const auto [out, status] = Peer("pkcs11-tool --module " + InstalledP11Module() +
                                  " --login --pin 00000000 -O");
  EndPinpadOf(::getuid());
  if (status != 0 && out.find("CKR_PIN_INCORRECT") != std::string::npos) return 0;
  std::fprintf(stderr, "pkcs11-tool --login -O with a wrong PIN: exit %d:\n%s\n", status,
               out.c_str());
  return 1;
}

// Another user leaves the key waiting for its button (a wrong PIN answered 90 01), then sends one
// command in the wait that the key refuses (args[0] "key"), that the daemon answers from its
// card-file cache ("cache") or that the daemon refuses for want of the PIN ("rights"), and closes.
RNB_BODY(StrandsAWait) {
  EndsInTime();
  const std::string form = call.Text(0);
  Client c(KeySocket(1));
  if (!c.Send(simkey::FromHex("00A4000002A311")) || c.ReceiveOnce() != Bytes{0x90, 0x00} ||
      !c.Send(simkey::FromHex("00B0000010")) || c.ReceiveOnce().size() != 18)
    return 2;
  if (privatefile::AskToVerify(c, "00000000") != kWaitsForButton) return 3;
  Bytes command, expected;
  if (form == "key") {
    command = simkey::FromHex("00A4000002A312");
    expected = {0x69, 0x85};
  } else if (form == "cache") {
    command = simkey::FromHex("00B0000010");
  } else {
    command = simkey::FromHex("E046000102001000");
    expected = {0x69, 0x82};
  }
  if (!c.Send(command)) return 4;
  const Bytes reply = c.ReceiveOnce();
  if (expected.empty() ? reply.size() != 18 : reply != expected) return 5;
  return 0;
}

// A PIN verification as the token library makes it, on one connection: the tries counter, the PIN
// under key 27 (90 01), args[2] signalled, the button polled as a PIN pad polls it, and the
// counter again; the verdict as the library reads it from the two counts. Passes when it is
// args[1] ("right" or "wrong"). args[0]: the PIN; args[3] (when given): a descriptor to wait on
// before anything.
RNB_BODY(VerifiesAndReadsItsVerdict) {
  EndsInTime();
  if (!call.Text(3).empty() && !Readable(static_cast<int>(call.Int(3)), kSlackMs)) return 2;
  Client c(KeySocket(1));
  const auto tries = [&c]() -> int {
    if (!c.Send(kTriesRead)) return -1;
    const Bytes info = c.ReceiveOnce(kSlackMs);
    return info.size() == 6 ? info[2] : -1;
  };
  const int before = tries();
  if (before < 0 || privatefile::AskToVerify(c, call.Text(0), kSlackMs) != kWaitsForButton)
    return 3;
  if (!call.Text(2).empty() && !Signal(static_cast<int>(call.Int(2)))) return 4;
  Bytes reply = kWaitsForButton;
  for (int polls = 0; reply == kWaitsForButton && polls < 200; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!c.Send(kButtonPoll)) return 5;
    reply = c.ReceiveOnce(kSlackMs);
  }
  const int after = tries();
  const bool right = reply == Bytes{0x90, 0x00} && after >= before;
  std::printf("[ verdict ] %s PIN: poll %s, tries %d then %d\n", call.Text(0).c_str(),
              simkey::Hex(reply).c_str(), before, after);
  std::fflush(stdout);
  return rnbtest::Pass(right == (call.Text(1) == "right"));
}

// The customer's application with 24 threads on one key: each lists the slots and reads the key's
// token information, over and over. Passes when no call says the key is gone while it is there.
RNB_BODY(ListsOn24Threads) {
  EndsInTime();
  void* library = ::dlopen(InstalledP11Module().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 2;
  const auto getList =
      reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (getList == nullptr || getList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return 3;
  std::atomic<int> gone{0}, calls{0}, served{0}, endedByDaemon{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 12; ++i) {
        CK_SLOT_ID slot = 0;
        CK_ULONG n = 1;
        CK_RV rv = f->C_GetSlotList(CK_TRUE, &slot, &n);
        if (rv == CKR_OK && n == 1) {
          CK_TOKEN_INFO info;
          rv = f->C_GetTokenInfo(slot, &info);
        } else if (rv == CKR_OK) {
          rv = CKR_TOKEN_NOT_PRESENT;
        }
        ++calls;
        if (rv == CKR_OK) ++served;
        if (rv == CKR_DEVICE_ERROR) ++endedByDaemon;
        if (rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT) ++gone;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  f->C_Finalize(nullptr);
  ::dlclose(library);
  std::printf("[ threads ] %d calls, %d answered, %d ended by the daemon, %d said the key was "
              "gone\n",
              calls.load(), served.load(), endedByDaemon.load(), gone.load());
  std::fflush(stdout);
  return rnbtest::Pass(gone.load() == 0 && served.load() > 0);
}

// The installed PKCS#11 library in a body's process, a session on the key with the customer's
// login; null when something failed (what, on standard error).
struct P11Session {
  void* library = nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SESSION_HANDLE session = 0;
  bool Open() {
    library = ::dlopen(InstalledP11Module().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    const auto getList =
        reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
    CK_SLOT_ID slot = 0;
    CK_ULONG n = 1;
    return getList != nullptr && getList(&f) == CKR_OK && f->C_Initialize(nullptr) == CKR_OK &&
           f->C_GetSlotList(CK_TRUE, &slot, &n) == CKR_OK && n == 1 &&
           f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                            &session) == CKR_OK;
  }
  CK_RV Login() {
    std::string pin = kPin;
    return f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                      pin.size());
  }
  ~P11Session() {
    if (f != nullptr) f->C_Finalize(nullptr);
    if (library != nullptr) ::dlclose(library);
  }
};

// The soak's signer: logged in once, then signs with the key's private key until stop (args[0]).
// Passes when every signature succeeded (at least one).
RNB_BODY(SignsWhileLoggedIn) {
  EndsInTime();
  P11Session p;
  if (!p.Open() || p.Login() != CKR_OK) return 2;
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE find[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  if (p.f->C_FindObjectsInit(p.session, find, 1) != CKR_OK ||
      p.f->C_FindObjects(p.session, &key, 1, &found) != CKR_OK || found != 1)
    return 3;
  p.f->C_FindObjectsFinal(p.session);
  CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_BYTE data[] = "PAYMENT 42 CNY";
  int signatures = 0, failures = 0;
  const int stop = static_cast<int>(call.Int(0));
  while (!Readable(stop, 0)) {
    CK_BYTE signature[512];
    CK_ULONG length = sizeof signature;
    CK_RV rv = p.f->C_SignInit(p.session, &mechanism, key);
    if (rv == CKR_OK) rv = p.f->C_Sign(p.session, data, sizeof data - 1, signature, &length);
    if (rv == CKR_OK) {
      ++signatures;
    } else {
      ++failures;
      std::fprintf(stderr, "C_Sign: 0x%lX\n", static_cast<unsigned long>(rv));
    }
  }
  std::printf("[ soak ] %d signatures, %d failed\n", signatures, failures);
  std::fflush(stdout);
  return rnbtest::Pass(failures == 0 && signatures > 0);
}

// The soak's other process of the same user: logs in and out until stop (args[0]). Passes when
// every login succeeded (at least one).
RNB_BODY(LogsInAndOut) {
  EndsInTime();
  P11Session p;
  if (!p.Open()) return 2;
  int logins = 0, failures = 0;
  const int stop = static_cast<int>(call.Int(0));
  while (!Readable(stop, 0)) {
    const CK_RV rv = p.Login();
    if (rv == CKR_OK) {
      ++logins;
    } else {
      ++failures;
      std::fprintf(stderr, "C_Login: 0x%lX\n", static_cast<unsigned long>(rv));
    }
    p.f->C_Logout(p.session);
  }
  std::printf("[ soak ] %d logins and logouts, %d failed\n", logins, failures);
  std::fflush(stdout);
  return rnbtest::Pass(failures == 0 && logins > 0);
}

// The customer's login (pkcs11-tool, the PIN confirmed on the key through the PIN pad) whose
// ZizeWatch ends while the key waits for its button: the key is lost to it, as to every client at
// a restart, and pkcs11-tool fails; then ends the PIN pad daemon the login started.
RNB_BODY(LogsInAcrossARestart) {
  EndsInTime();
  const auto [out, status] = Peer("pkcs11-tool --module " + InstalledP11Module() + " --login --pin " +
                                  privatefile::kPin + " -O");
  EndPinpadOf(::getuid());
  if (status != 0) return 0;
  std::fprintf(stderr, "pkcs11-tool --login -O across a restart: exit %d:\n%s\n", status,
               out.c_str());
  return 1;
}

// The process of a user's program of this name (as the kernel has it), once one runs: its id,
// or 0 when none came within the bound.
pid_t ProgramOf(uid_t user, const std::string& name, int boundMs) {
  pid_t found = 0;
  WaitFor(
      [&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
          const std::string pid = entry.path().filename();
          if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
          std::ifstream status(entry.path() / "status");
          std::string line, comm;
          long uid = -1;
          while (std::getline(status, line)) {
            if (line.rfind("Name:\t", 0) == 0) comm = line.substr(6);
            if (line.rfind("Uid:\t", 0) == 0) uid = std::stol(line.substr(5));
          }
          if (comm == name && uid == static_cast<long>(user)) {
            found = static_cast<pid_t>(std::stol(pid));
            return true;
          }
        }
        return false;
      },
      boundMs);
  return found;
}

}  // namespace turns

// Another user's connections beside the customer's work (clients as ordinary users, the
// customer's with pkcs11-tool where it is an application's operation), as rows:
// - busy and idle connections (one sends a harmless command every second, three send one each and
//   idle, each closed is opened again): each of the customer's calls, and of root's meanwhile,
//   waits for at most the rest of one turn of the other user's; the busy connection is set aside
//   at the end of its turn, never cut;
// - PIN verifications nobody polls (each connection leaves the key waiting for its button): the
//   customer's listing of the key's objects takes seconds, as an unpolled confirmation is ended
//   like any idle connection, and on the key without its effect (no PIN try spent);
// - the customer's own confirmation, polled as the PIN pad polls, beside another user's call
//   that waits for the key: it keeps the key until the key's button ends it (after longer than
//   the minute that once cut it), and the other call is served then;
// - another user's confirmations one after another on one connection, each polled until the
//   key's own time-out (no try spent): the customer's call waits for the rest of one of them, not
//   for the chain (one confirmation a turn);
// - the customer's login with pkcs11-tool, its PIN pad daemon started by the login and polling
//   first 2.5 s after the key's request for its button, beside another user's calls that wait for
//   the key: the confirmation is not ended for want of a poll, and the calls are served; the same
//   with the PIN typed on the key's own keypad (the PIN pad's start counted from the keypad
//   operation's request for the button);
// - a cold load of a full key (44 certificates and a key pair) at 100 ms a key command beside a
//   client that keeps calling: the load completes whole, and every call beside it is answered
//   within a turn;
// - another user's keypad entries one after another on a key with a keypad (each asked again
//   while the last waits, none taking a PIN), refused by the key while one waits or (as some
//   keys do) each answered 90 01: the customer's call waits for one turn;
// - the customer's listing (pkcs11-tool -O, several key connections) beside another user's long
//   confirmations one after another: its connections are one turn, it waits for one of them;
// - the customer's slot listing (pkcs11-tool -L) beside another user's signatures without pause:
//   the signer's key time counts against its turn, and it steps aside;
// - another user's wait kept without a poll, a command a second after the key's 90 01 that shows
//   nothing of the wait (the poll's notice on a key with a button and on one with a keypad, a
//   malformed glyph chunk, the second keypad entry again and again): the customer's call waits
//   for one turn, and no PIN try is spent;
// - the same loops back to back on a key whose answers come 10 ms (20 ms) late: the key's time on
//   them is the connection's, and the customer's call and its whole bank signing (one
//   GetSignature, its PIN typed on its PIN pad; after an enrolment and a signing alone) each wait
//   for one turn;
// - the customer's keypad login whose PIN pad library takes 3 s to load, beside another user's
//   calls: the library is loaded before the keypad entry, the connection silent meanwhile is set
//   aside and carried on, and the login succeeds;
// - three listings of the customer at once, one stopped for 3 s again and again, beside another
//   user's busy and idle connections: each lists every certificate;
// - another user's reads 3 s apart beside the customer's calls: its connection is set aside while
//   silent and keeps its call, the customer's calls wait for no more than a turn;
// - the customer's slot listing (pkcs11-tool -L) stopped in the middle of a read of the device
//   record until ZizeWatch, others waiting, ended its connection (set aside silent for 30 s):
//   the token library reads again over a new connection, and the token is listed;
// - the customer's login stopped past the grace between its tries read and its PIN: ZizeWatch
//   refuses the next step, the token library begins again from the tries read, and the login
//   succeeds; with a wrong PIN it costs one try, never two;
// - another user's PIN steps falling silent after the tries read again and again (as a process
//   stopped there): each step after a silence beside the customer's calls is refused, none
//   reaches the key, and the customer's calls wait for no more than a turn;
// - the customer's login, its pkcs11-tool or its PIN pad daemon silent 3 s inside the PIN's
//   steps where the key keeps something for it (after the PIN command's 90 01 or a keypad
//   entry's, at a poll, between the poll's verdict and the tries read that takes it; on a key
//   without a button after the PIN's verdict), beside another user's calls: the login succeeds (a
//   wrong PIN is told as one, one try spent); the same for its bank signing's bank-sign silent
//   3 s after the signature's fetch;
// - the customer's bank enrolment silent 3 s after the challenge of its second PIN command (its
//   cached PIN checked before the pair's private key is stored), beside another user's calls:
//   ZizeWatch ends the connection, the token library begins the PIN's steps again from the tries
//   read over a new connection, and, nobody having written the key's store since the call read
//   it, stores the pair's objects: the enrolment succeeds;
// - the customer's bank enrolment on a key slowed to 150 ms a command beside its own other
//   program, logged-in listings one after another or PKCS#11 key-pair generations: a write whose
//   reads the other's writes made old while it waited for its turn is refused before it reaches
//   the key and its store operation begun again from its reads, and both programs complete;
// - another user's PIN pad announced for its wait (on a keypad key for its entry and its keypad
//   verification) and never coming: the customer's call waits for one turn.
// The fairness table below runs as RNB_TURNS_PARTS CTest entries of their own, part p taking the
// rows whose index leaves p divided by the number of parts, so that each entry stays well inside
// its time limit on a busy machine however many rows the table grows.
class HotplugTurns : public Hotplug, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Parts, HotplugTurns, ::testing::Range(0, RNB_TURNS_PARTS),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "p" + std::to_string(info.param);
                         });

TEST_P(HotplugTurns, AnotherUsersConnectionsDelayTheCustomerBySecondsAndCutNoHonestWork) {
  using namespace turns;
  if (!OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  ASSERT_TRUE(daemon.Start());
  // What pkcs11-tool's listing waits for at most beside unpolled confirmations: each of its key
  // connections (three) waits for one of them to idle.
  constexpr int kListingKeyConnections = 3;
  // The chained confirmations beside a listing: each long enough that waiting for one of them
  // per key connection would show.
  constexpr int kLongTimeoutPolls = 30;
  // The certificates of the key three processes list at once.
  constexpr int kListedCertificates = 6;
  struct Row {
    const char* name;
    const char* keyName;  // a key of its own in a folder of its own
    std::vector<std::pair<std::string, std::string>> key;
    std::function<void()> prepare;  // as root, before the other user starts
    const char* other;     // the other user's body, until stop (args: stop, ready, cue)
    const char* customer;  // the customer's body: its verdict (args: cue, then customerArg)
    std::string customerArg;
    long long boundMs;  // the customer's operation in all
    bool rootToo;       // root makes the customer's calls meanwhile
    std::string otherArg = "";  // the other user's body's own (its args[3])
    // The customer enrols the key and signs once alone first (a key of the signing serial); its
    // body then gets the time of that signing and one turn as the bound of its own, and its
    // operation that time more.
    bool signs = false;
    // As root, once the customer's operation has begun.
    std::function<void()> meanwhile = [] {};
    // The PIN tries the row costs the key.
    int triesSpent = 0;
    // Whose the other body is: another user's, or the customer's own other program.
    uid_t otherUser = kNobody;
    // As root before the other user and the customer start (after the customer's enrolment and
    // signing alone where it signs first): a fault armed in `meanwhile` may come after the
    // command it is for.
    std::function<void()> beforeCustomer = [] {};
  };
  // The bound of the row under way on the customer's whole operation, in milliseconds.
  long long rowBoundMs = 0;
  // Whether the key took the `nth` command beginning `at` (in hex) within the bound of the
  // customer's whole operation (an operation that failed before it sends it no more).
  const auto took = [this, &rowBoundMs](const char* key, const std::string& at, int nth) {
    return WaitFor(
        [&] {
          int seen = 0;
          for (const simkey::LogEntry& e : host.Log(key))
            seen += simkey::Hex(e.command).rfind(at, 0) == 0 ? 1 : 0;
          return seen >= nth;
        },
        // WaitFor stretches it by the build's time factor, which the bound has already.
        static_cast<int>(static_cast<double>(rowBoundMs) / rnbtest::TimeFactor()));
  };
  // Once the key has taken the customer's `nth` command beginning `at` (made late with lateOnce,
  // so that the stop lands before its answer; the other user of these rows sends none such), the
  // customer's pkcs11-tool is stopped until the daemon's trace says of its process that it was
  // set aside silent while others wait and, when `until` is given, says `until` after that; then
  // it goes on, and, when `then` is given, the trace is to say `then` of it. Each is waited for
  // from the last: the set-aside comes once its answer is there and it stays silent, what follows
  // it within the bound of a connection set aside silent. The customer's program sees only the
  // time it was stopped.
  const auto stopAt = [took](const char* key, const std::string& at, int nth,
                             const std::string& until, const std::string& then = "") {
    return [took, key, at, nth, until, then] {
      ASSERT_TRUE(took(key, at, nth)) << "the customer's " << at << " never came";
      const pid_t program = ProgramOf(kCustomer, "pkcs11-tool", kCallSlackMs);
      ASSERT_GT(program, 0) << "no pkcs11-tool of the customer's";
      // The trace from the stop on (its length taken at once: the stop is to land in the answer
      // made late).
      std::size_t from = DaemonTraceSize();
      ASSERT_EQ(::kill(program, SIGSTOP), 0);
      // Whether the trace has, from `from` on, a line about the program's process that says
      // `what`; `from` then moves past it.
      const std::string of = "process " + std::to_string(program) + " ";
      const auto said = [&of, &from](const std::string& what) {
        return [&of, &from, what] {
          const std::string trace = DaemonTrace(from);
          for (std::size_t line = trace.find(of); line != std::string::npos;
               line = trace.find(of, line + 1)) {
            const std::size_t end = std::min(trace.find('\n', line), trace.size());
            if (trace.substr(line, end - line).find(what) != std::string::npos) {
              from += end;
              return true;
            }
          }
          return false;
        };
      };
      const int boundMs = CThreadDevSocket::kSilentSetAsideMs + 2 * kCallSlackMs;
      const bool setAside = WaitFor(said("set aside silent while others wait"), boundMs);
      const bool stopped = setAside && (until.empty() || WaitFor(said(until), boundMs));
      ::kill(program, SIGCONT);
      EXPECT_TRUE(setAside) << "ZizeWatch never set the stopped program aside silent";
      EXPECT_TRUE(stopped) << "ZizeWatch never said \"" << until << "\" of the stopped program";
      if (!then.empty()) {
        EXPECT_TRUE(WaitFor(said(then), kCallSlackMs)) << "nor \"" << then << "\" after";
      }
    };
  };
  // Once the key has taken the customer's `nth` command beginning `at` (made late with lateOnce,
  // so that the stop lands before its answer), the customer's `program` (its pkcs11-tool, or the
  // PIN pad daemon its login started) is stopped for `ms`: silent 3 s once the answer is there.
  const auto stopFor = [took](const char* key, const std::string& at, int nth,
                             const std::string& program, int ms) {
    return [took, key, at, nth, program, ms] {
      ASSERT_TRUE(took(key, at, nth)) << "the customer's " << at << " never came";
      const pid_t stopped = ProgramOf(kCustomer, program, kCallSlackMs);
      ASSERT_GT(stopped, 0) << "no " << program << " of the customer's";
      ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ::kill(stopped, SIGCONT);
    };
  };
  // How late the key answers the command of the customer's that lateOnce makes late.
  constexpr int kLateMs = 2000;
  // The customer's program stopped so: its answer comes late, then 3 s of silence.
  constexpr int kLateAndSilentMs = kLateMs + 3000;
  const std::string pinpadDaemon = "scripted-pinpad";  // the kernel's name: 15 characters
  // A key whose answers come 10 ms (20 ms) late, as a real key's do: the other user's loops below
  // run back to back at its speed.
  const auto late = [this](const char* key, int ms) {
    host.ArmFault(key, "delay ms=" + std::to_string(ms) + " count=* extensions=0");
  };
  // Once the key's registration is over (root's exchange answered), its log cleared and one of
  // the customer's commands made late: the customer is stopped while the key takes it.
  const auto lateOnce = [this](const char* key, const std::string& fault) {
    return [this, key, fault] {
      ASSERT_GE(TriesLeft(), 0) << "the key's registration";
      host.ClearLog(key);
      host.ArmFault(key, "delay ms=" + std::to_string(kLateMs) + " " + fault);
    };
  };
  // The key's button pressed as `press` says, the customer's PIN pad daemon started late, and one
  // of the customer's commands made late.
  const auto pressedAndLate = [&](const char* key, const std::string& press,
                                  const std::string& fault) {
    return [this, key, press, fault, lateOnce] {
      host.ArmButton(key, press);
      ASSERT_TRUE(InstallSlowPinpadStart());
      lateOnce(key, fault)();
    };
  };
  // The customer's bank enrolment (body Enrols, its folder /tmp/enrolment-<key>), its PIN pad
  // daemon typing the PIN and polling every 100 ms, the key's button pressed at the second poll,
  // and one of its commands made late.
  const auto enrolment = [this](const char* key) {
    ASSERT_TRUE(provisioning::WriteProvisionFile());
    WriteCacheSettings(true, 300);
    ASSERT_TRUE(InstallPinpadStart("0", kBankPinpadPollMs, kPin, 0));
    const std::string dir = std::string("/tmp/enrolment-") + key;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), kCustomer, kCustomer), 0);
    host.ArmButton(key, "ok after=2");
  };
  const auto enrolmentAndLate = [&](const char* key, const std::string& fault) {
    return [key, fault, lateOnce, enrolment] {
      enrolment(key);
      if (!::testing::Test::HasFatalFailure()) lateOnce(key, fault)();
    };
  };
  // The same on a key whose every answer comes 150 ms late.
  const auto slowEnrolment = [&](const char* key) {
    return [key, enrolment, late] {
      enrolment(key);
      late(key, 150);
    };
  };
  // The customer's login on a key's keypad, its PIN pad daemon started late: the login's PIN, and
  // the same typed again for the listing's check of the cached PIN (on a keypad the key takes it
  // from the keypad, not from the host).
  const auto keypadLogin = [this](const char* key) {
    return [this, key] {
      host.ArmButton(key, "ok after=2 pin=" + kPin);
      host.ArmButton(key, "ok pin=" + kPin);
      ASSERT_TRUE(InstallSlowPinpadStart());
    };
  };
  // The bound on each of the other user's calls beside the customer's confirmation that its PIN
  // pad polls every pollMs, the key's button pressed after `polls` polls answered 90 01: a turn,
  // and the confirmation while it is polled (which counts against no turn), one of its polls
  // answered late when latePoll.
  const auto besideConfirmation = [](int pollMs, int polls, bool latePoll) {
    return std::to_string(kCallBoundMs + polls * pollMs + (latePoll ? kLateMs : 0));
  };
  const std::vector<std::pair<std::string, std::string>> signingKey = {
      {"serial", kSigningSerial},
      {"shell", std::string(kSigningSerial) + "00000001"},
      {"chip", "C000000000000001"}};
  const Row rows[] = {
      {"busy and idle connections", "busy", {}, [] {}, "BusyAndIdle", "ThreeCalls", "",
       3 * kCallBoundMs, true},
      {"confirmations nobody polls", "unpolled", {}, [] {}, "UnpolledConfirmations", "Lists", "0",
       kListingKeyConnections * (CThreadDevSocket::kIdleMs + 1000) + 4 * kCallSlackMs, false},
      {"the customer's polled confirmation", "polled", {},
       [this] { host.ArmButton("polled", "ok after=" + std::to_string(kConfirmationPolls)); },
       "CallsOnceTheConfirmationBegins", "PollsItsConfirmation", "",
       kConfirmationPolls * 2 * PINPAD_POLL_INTERVAL_MS, false},
      {"another user's confirmations one after another", "chained", {},
       [this] {
         // More time-outs than a row's confirmations: no press lets a wrong PIN count.
         for (int i = 0; i < 40; ++i)
           host.ArmButton("chained", "timeout after=" + std::to_string(kTimeoutPolls));
       },
       "ChainedConfirmations", "CallsOnce", std::to_string(kChainedBoundMs), kChainedBoundMs,
       false},
      {"the customer's login, its PIN pad daemon started first", "login", {},
       [this] {
         host.ArmButton("login", "ok after=2");
         ASSERT_TRUE(InstallSlowPinpadStart());
       },
       "CallsMeanwhileAPinpadStarts", "LogsInAndLists", "",
       CThreadDevSocket::kPinpadStartMs + 3 * kCallBoundMs, false},
      {"the customer's login on a key's keypad, its PIN pad daemon started first", "keypadlogin",
       {{"keypad", "2"}, {"token.input", "04000000"}}, keypadLogin("keypadlogin"),
       "CallsMeanwhileAPinpadStarts", "LogsInAndLists", "",
       CThreadDevSocket::kPinpadStartMs + 3 * kCallBoundMs, false},
      {"a cold load of a full key, 100 ms a command", "full",
       {{"confirm", "none"}, {"memory.public", "27648"}, {"memory.private", "1024"}},
       [this] {
         ASSERT_EQ(FillKey(kFullKeyCertificates), "");
         // Cold: nothing of the key's files cached in the daemon, every command slow.
         ASSERT_EQ(KeyExchange(1, {0x11, 0x11, 0x04, 0x00}), (Bytes{0x90, 0x00}));
         host.ArmFault("full", "delay ms=100 count=*");
       },
       "CallsMeanwhile", "Lists", std::to_string(kFullKeyCertificates),
       hostage::kChildLifeS * 1000, false},
      {"another user's keypad entries one after another", "keypad", {{"keypad", "2"}}, [] {},
       "KeypadEntries", "CallsOnce", std::to_string(kCallBoundMs), kCallBoundMs, false},
      {"another user's keypad entries, each answered 90 01", "keypadlax", {{"keypad", "2"}},
       [this] { host.ArmFault("keypadlax", "status match=EB1E01E8 sw=9001 count=*"); },
       "KeypadEntries", "CallsOnce", std::to_string(kCallBoundMs), kCallBoundMs, false},
      {"a listing beside another user's long confirmations one after another", "chainedlist", {},
       [this] {
         for (int i = 0; i < 40; ++i)
           host.ArmButton("chainedlist", "timeout after=" + std::to_string(kLongTimeoutPolls));
       },
       "ChainedConfirmations", "Lists", "0",
       kLongTimeoutPolls * PINPAD_POLL_INTERVAL_MS + CThreadDevSocket::kSetAsideGraceMs +
           3 * kCallSlackMs,
       false},
      {"the slots listed beside another user's signatures without pause", "signer",
       {{"confirm", "none"}},
       [] { ASSERT_EQ(KeyExchange(1, simkey::FromHex("E0460001020010")), (Bytes{0x90, 0x00})); },
       "SignsWithoutPause", "ListsSlots", "", 3 * kCallBoundMs, false},
      {"another user's wait kept with the poll's notice", "notice", {}, [] {},
       "KeepsAWaitUnpolled", "CallsOnce", std::to_string(kCallBoundMs), kCallBoundMs, false,
       "notice"},
      {"another user's keypad wait kept with the poll's notice", "keypadnotice",
       {{"keypad", "2"}}, [] {}, "KeepsAWaitUnpolled", "CallsOnce",
       std::to_string(kCallBoundMs), kCallBoundMs, false, "keypad notice"},
      {"another user's wait kept with malformed glyphs", "glyphs", {}, [] {},
       "KeepsAWaitUnpolled", "CallsOnce", std::to_string(kCallBoundMs), kCallBoundMs, false,
       "glyphs"},
      {"another user's keypad entry kept with second entries", "secondentry", {{"keypad", "2"}},
       [] {}, "KeepsAWaitUnpolled", "CallsOnce", std::to_string(kCallBoundMs), kCallBoundMs,
       false, "second entry"},
      {"another user's notices back to back, 10 ms a command", "fastnotice", signingKey,
       [&] { late("fastnotice", 10); }, "KeepsAWaitUnpolled", "CallsOnceAndSigns", "",
       2 * kCallBoundMs, false, "notice" + kBackToBack, true},
      {"another user's notices back to back, 20 ms a command", "slownotice", signingKey,
       [&] { late("slownotice", 20); }, "KeepsAWaitUnpolled", "CallsOnceAndSigns", "",
       2 * kCallBoundMs, false, "notice" + kBackToBack, true},
      {"another user's keypad notices back to back, 10 ms a command", "fastkeypadnotice",
       {{"keypad", "2"}}, [&] { late("fastkeypadnotice", 10); }, "KeepsAWaitUnpolled", "CallsOnce",
       std::to_string(kCallBoundMs), kCallBoundMs, false, "keypad notice" + kBackToBack},
      {"another user's malformed glyphs back to back, 10 ms a command", "fastglyphs", signingKey,
       [&] { late("fastglyphs", 10); }, "KeepsAWaitUnpolled", "CallsOnceAndSigns", "",
       2 * kCallBoundMs, false, "glyphs" + kBackToBack, true},
      {"another user's second entries back to back, 10 ms a command", "fastsecondentry",
       {{"keypad", "2"},
        {"serial", kSigningSerial},
        {"shell", std::string(kSigningSerial) + "00000001"},
        {"chip", "C000000000000001"}},
       [&] { late("fastsecondentry", 10); }, "KeepsAWaitUnpolled", "CallsOnceAndSigns", "",
       2 * kCallBoundMs, false, "second entry" + kBackToBack, true},
      {"the customer's keypad login, its PIN pad library 3 s to load, beside another user's calls",
       "slowlibrary", {{"keypad", "2"}, {"token.input", "04000000"}}, keypadLogin("slowlibrary"),
       "CallsMeanwhileAPinpadStarts", "LogsInWithASlowPinpadLibraryAndLists", "",
       CThreadDevSocket::kPinpadStartMs + 3 * kCallBoundMs, false},
      {"three listings of the customer, one stopped for 3 s again and again, beside another user's "
       "busy and idle connections",
       "paused", {{"confirm", "none"}},
       [] {
         ASSERT_EQ(FillKey(kListedCertificates), "");
         ASSERT_EQ(KeyExchange(1, {0x11, 0x11, 0x04, 0x00}), (Bytes{0x90, 0x00}));
       },
       "BusyAndIdle", "ListsInThreeProcessesOnePausing", std::to_string(kListedCertificates),
       hostage::kChildLifeS * 1000, false},
      {"another user's reads, each 3 s after the last, beside the customer's calls", "pausedreads",
       {}, [] {}, "ReadsWithPauses", "ThreeCalls", "", 3 * kCallBoundMs, false},
      {"the customer's slot listing, stopped in the token information's read of the device "
       "record until ZizeWatch ended its connection, beside another user's busy and idle "
       "connections",
       // The PIN information of the listing's second read of the record (the token's, after
       // the slot's) comes late: the listing is stopped inside that read.
       "stoppedread", {}, lateOnce("stoppedread", "match=10F6001104 after=1"),
       "BusyAndIdle", "ListsSlots", "", CThreadDevSocket::kSilentSetAsideMs + 4 * kCallBoundMs,
       false, "", false,
       stopAt("stoppedread", "F0F6", 2, "sent no command since it was set aside silent: closed")},
      {"the customer's login, stopped past the grace between its tries read and its PIN, beside "
       "another user's busy and idle connections",
       "stoppedpin", {{"confirm", "none"}},
       lateOnce("stoppedpin", "match=E0B4021B"),
       "BusyAndIdle", "LogsInAndLists", "", 4 * kCallBoundMs, false, "", false,
       stopAt("stoppedpin", "E0B4011B", 1, "", "refused: its steps were cut")},
      {"the customer's login with a wrong PIN, stopped the same way", "stoppedwrongpin",
       {{"confirm", "none"}},
       lateOnce("stoppedwrongpin", "match=E0B4021B"),
       "BusyAndIdle", "GivesTheLoginAWrongPin", "", 4 * kCallBoundMs, false, "", false,
       stopAt("stoppedwrongpin", "E0B4011B", 1, "", "refused: its steps were cut"),
       1},
      {"another user's PIN steps falling silent again and again after the tries read, beside the "
       "customer's calls",
       "silentpin", {}, [] {}, "FallsSilentInItsPinSteps", "CallsEverySecond", "10",
       10 * (kCallBoundMs + 1000), false},
      {"the customer's login, its pkcs11-tool silent 3 s after the PIN command's 90 01, beside "
       "another user's calls",
       "silentafterpin", {}, pressedAndLate("silentafterpin", "ok after=2", "match=8420"),
       "CallsMeanwhile", "LogsInAndLists", "", 4 * kCallBoundMs, false,
       besideConfirmation(kSlowPinpadPollMs, 2, false), false,
       stopFor("silentafterpin", "8420", 1, "pkcs11-tool", kLateAndSilentMs)},
      {"the customer's login, its PIN pad daemon silent 3 s at a poll, beside another user's calls",
       "silentpoll", {}, pressedAndLate("silentpoll", "ok after=2", "match=FD00000000"),
       "CallsMeanwhile", "LogsInAndLists", "", 4 * kCallBoundMs, false,
       besideConfirmation(kSlowPinpadPollMs, 2, true), false,
       stopFor("silentpoll", "FD00000000", 1, pinpadDaemon, kLateAndSilentMs)},
      {"the customer's login, its pkcs11-tool silent 3 s between the poll's verdict and the tries "
       "read, beside another user's calls",
       "silentverdict", {},
       pressedAndLate("silentverdict", "ok after=2", "match=FD00000000 after=2"), "CallsMeanwhile",
       "LogsInAndLists", "", 4 * kCallBoundMs, false,
       besideConfirmation(kSlowPinpadPollMs, 2, true), false,
       stopFor("silentverdict", "FD00000000", 3, "pkcs11-tool", kLateAndSilentMs)},
      {"the customer's login with a wrong PIN, silent the same way", "silentwrongverdict", {},
       pressedAndLate("silentwrongverdict", "ok after=2", "match=FD00000000 after=2"),
       "CallsMeanwhile", "GivesTheLoginAWrongPin", "", 4 * kCallBoundMs, false,
       besideConfirmation(kSlowPinpadPollMs, 2, true), false,
       stopFor("silentwrongverdict", "FD00000000", 3, "pkcs11-tool", kLateAndSilentMs), 1},
      {"the customer's login on a key's keypad, its pkcs11-tool silent 3 s after the keypad "
       "entry's 90 01, beside another user's calls",
       "silentkeypad", {{"keypad", "2"}, {"token.input", "04000000"}},
       [lateOnce, keypadLogin] {
         keypadLogin("silentkeypad")();
         lateOnce("silentkeypad", "match=EB1E01E8")();
       },
       "CallsMeanwhile", "LogsInAndLists", "", 4 * kCallBoundMs, false,
       besideConfirmation(kSlowPinpadPollMs, 2, false), false,
       stopFor("silentkeypad", "EB1E01E8", 1, "pkcs11-tool", kLateAndSilentMs)},
      {"the customer's login on a key without a button, its pkcs11-tool silent 3 s after the "
       "PIN's verdict, beside another user's calls",
       "silentbuttonless", {{"confirm", "none"}}, lateOnce("silentbuttonless", "match=8420"),
       "CallsMeanwhile", "LogsInAndLists", "", 4 * kCallBoundMs, false, "", false,
       stopFor("silentbuttonless", "8420", 1, "pkcs11-tool", kLateAndSilentMs)},
      {"the customer's login with a wrong PIN on a key without a button, silent the same way",
       "silentbuttonlesswrong", {{"confirm", "none"}},
       lateOnce("silentbuttonlesswrong", "match=8420"), "CallsMeanwhile",
       "GivesTheLoginAWrongPin", "", 4 * kCallBoundMs, false, "", false,
       stopFor("silentbuttonlesswrong", "8420", 1, "pkcs11-tool", kLateAndSilentMs), 1},
      {"the customer's bank signing, its bank-sign silent 3 s after the signature's fetch, beside "
       "another user's calls",
       "silentfetch", signingKey, [] {}, "CallsMeanwhile", "CallsOnceAndSigns", "",
       2 * kCallBoundMs, false, besideConfirmation(kBankPinpadPollMs, 0, false), true,
       stopFor("silentfetch", "E02AEE9A", 1, "bank-sign", kLateAndSilentMs), 0, kNobody,
       // Armed once the signing alone is over, before the customer starts.
       lateOnce("silentfetch", "match=E02AEE9A")},
      {"the customer's bank enrolment, its bank-enrol silent 3 s after the PIN command's 90 01, "
       "beside another user's calls",
       "silentenrolpin", signingKey, enrolmentAndLate("silentenrolpin", "match=8420"),
       "CallsMeanwhile", "Enrols", "/tmp/enrolment-silentenrolpin", 6 * kCallBoundMs, false,
       besideConfirmation(kBankPinpadPollMs, 2, false), false,
       stopFor("silentenrolpin", "8420", 1, "bank-enrol", kLateAndSilentMs)},
      {"the customer's bank enrolment, its bank-enrol silent 3 s after the challenge of its second "
       "PIN command (its cached PIN checked for the pair's private key), beside another user's "
       "calls",
       // The other user reads the device record: the customer's challenges alone are counted.
       "silentenrolchallenge", signingKey,
       enrolmentAndLate("silentenrolchallenge", "match=0084000008 after=1"), "CallsMeanwhile",
       "Enrols", "/tmp/enrolment-silentenrolchallenge", 6 * kCallBoundMs, false,
       besideConfirmation(kBankPinpadPollMs, 2, false) + " record", false,
       stopFor("silentenrolchallenge", "0084000008", 2, "bank-enrol", kLateAndSilentMs)},
      {"the customer's bank enrolment, its PIN pad daemon silent 3 s at a poll, beside another "
       "user's calls",
       "silentenrolpoll", signingKey, enrolmentAndLate("silentenrolpoll", "match=FD00000000"),
       "CallsMeanwhile", "Enrols", "/tmp/enrolment-silentenrolpoll", 6 * kCallBoundMs, false,
       besideConfirmation(kBankPinpadPollMs, 2, true), false,
       stopFor("silentenrolpoll", "FD00000000", 1, pinpadDaemon, kLateAndSilentMs)},
      {"the customer's bank enrolment, its bank-enrol silent 3 s between the poll's verdict and "
       "the tries read, beside another user's calls",
       "silentenrolverdict", signingKey,
       enrolmentAndLate("silentenrolverdict", "match=FD00000000 after=2"), "CallsMeanwhile",
       "Enrols", "/tmp/enrolment-silentenrolverdict", 6 * kCallBoundMs, false,
       besideConfirmation(kBankPinpadPollMs, 2, true), false,
       stopFor("silentenrolverdict", "FD00000000", 3, "bank-enrol", kLateAndSilentMs)},
      {"the customer's bank enrolment on a key slowed to 150 ms a command, beside its own "
       "logged-in listings one after another",
       "enrollisted", signingKey, slowEnrolment("enrollisted"), "OwnProgramBesideItsEnrolment",
       "EnrolsBesideItsOwnProgram", "/tmp/enrolment-enrollisted", 12 * kCallBoundMs, false,
       "lists", false, [] {}, 0, kCustomer},
      {"the customer's bank enrolment on a key slowed to 150 ms a command, beside its own PKCS#11 "
       "key-pair generations",
       "enrolgenerated", signingKey, slowEnrolment("enrolgenerated"),
       "OwnProgramBesideItsEnrolment", "EnrolsBesideItsOwnProgram",
       "/tmp/enrolment-enrolgenerated", 12 * kCallBoundMs, false, "generates", false, [] {}, 0,
       kCustomer},
      {"the customer's PKCS#11 signature, its pkcs11-tool silent 3 s after the signature's fetch, "
       "beside another user's calls",
       "silentp11fetch", {{"confirm", "none"}}, lateOnce("silentp11fetch", "match=E02A9E9A"),
       "CallsMeanwhile", "MakesAPairAndSigns", "", 6 * kCallBoundMs, false, "", false,
       stopFor("silentp11fetch", "E02A9E9A", 1, "pkcs11-tool", kLateAndSilentMs)},
      {"another user's PIN pad announced for its wait and silent, beside the customer's calls",
       "announced", {}, [] {}, "KeepsAWaitUnpolled", "CallsEverySecond", "5",
       5 * (kCallBoundMs + 1000), false, "announce"},
      {"another user's PIN pad announced for its keypad waits and silent, beside the customer's "
       "calls",
       "keypadannounced", {{"keypad", "2"}}, [] {}, "KeepsAWaitUnpolled", "CallsEverySecond", "5",
       5 * (kCallBoundMs + 1000), false, "keypad announce"},
  };
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < std::size(rows);
       i += RNB_TURNS_PARTS) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const simkey::PlugSpec spec = KeySpec(row.keyName, Transport::Hid, row.key);
    host.Plug(spec);
    ASSERT_TRUE(WaitFor([] { return Client(KeySocket(1)).connected(); }, 30000));
    ASSERT_TRUE(privatefile::ShareTransportKey(spec));
    row.prepare();
    if (HasFatalFailure()) return;
    std::string customerArg = row.customerArg;
    long long boundMs = row.boundMs;
    if (row.signs) {
      const long long aloneMs = EnrolAndSignAlone(row.keyName);
      ASSERT_GE(aloneMs, 0) << "the customer's enrolment and signing alone";
      std::printf("[ turns ] %s: a bank signing alone took %lld ms\n", row.name, aloneMs);
      customerArg = std::to_string(aloneMs + kCallBoundMs);
      boundMs += aloneMs;
    }
    row.beforeCustomer();
    if (HasFatalFailure()) return;
    rowBoundMs = boundMs;
    // An answer of the key's: its registration is over, nothing works with it now.
    const int tries = TriesLeft();
    int stop[2], ready[2], cue[2];
    ASSERT_TRUE(Pipe(stop));
    ASSERT_TRUE(Pipe(ready));
    ASSERT_TRUE(Pipe(cue));
    UserProcess customer(kCustomer, row.customer, {std::to_string(cue[1]), customerArg},
                         {cue[1]});
    OtherUsersRun other(
        row.otherUser, row.other,
        {std::to_string(stop[0]), std::to_string(ready[1]), std::to_string(cue[0]), row.otherArg},
        {stop[0], ready[1], cue[0]});
    char told = 0;
    if (!Readable(ready[0], rnbtest::ScaledMs(30000)) || ::read(ready[0], &told, 1) != 1) {
      ::close(stop[1]);
      if (other.Wait() < 0) GTEST_SKIP() << "no other user here";
      FAIL() << "the other user's connections were not made";
    }
    // The other user's connections have the key by now (stretched for a slower build), unless
    // it told that what the customer is to meet holds the key already.
    if (told != kStateHeld) std::this_thread::sleep_for(rnbtest::Scaled(std::chrono::seconds(2)));
    customer.Start();
    if (row.rootToo) {
      EXPECT_TRUE(Calls(kCallBoundMs)) << "a call of root's";
    }
    row.meanwhile();
    EXPECT_EQ(customer.Wait(), 0) << "the customer's operation took " << customer.ms() << " ms";
    EXPECT_LT(customer.ms(), boundMs);
    std::printf("[ turns ] %s: the customer's operation took %lld ms\n", row.name, customer.ms());
    std::fflush(stdout);
    ::close(stop[1]);
    EXPECT_EQ(other.Wait(), 0) << "the other user's connections";
    // Nothing the others left pending cost the customer's key a PIN try, nor anything the
    // customer's program did twice.
    EXPECT_EQ(TriesLeft(), tries - row.triesSpent);
    for (int fd : {stop[0], ready[0], ready[1], cue[0], cue[1]}) ::close(fd);
    if (row.signs || row.otherUser == kCustomer) EndPinpadOf(kCustomer);
    host.Unplug(row.keyName);
    ASSERT_TRUE(WaitForSlots(0));
  }
}

// Plugs key "k" into slot 1, its transport key readable by every user of these tests.
bool PlugSharedKey(simkey::Host& host) {
  const simkey::PlugSpec spec = KeySpec("k", Transport::Ccid);
  host.Plug(spec);
  return WaitFor([] { return Client(KeySocket(1)).connected(); }, 30000) &&
         privatefile::ShareTransportKey(spec);
}

// Another user leaves the key waiting for its button and then sends one command in the wait that
// changes nothing of it (the key's refusal, a read from the daemon's cache, the daemon's refusal
// for want of the PIN) before it closes, as rows: the daemon ends the wait on the key, so that the
// next user is answered within seconds, no PIN try spent, and the customer's listing finds the key.
TEST_F(Hotplug, AWaitLeftBehindIsEndedForTheNextUser) {
  using namespace turns;
  if (!OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(PlugSharedKey(host));
  const int tries = TriesLeft();
  ASSERT_GT(tries, 0);
  for (const char* form : {"key", "cache", "rights"}) {
    SCOPED_TRACE(form);
    ASSERT_EQ(AsOtherUser(kNobody, "StrandsAWait", {form}), 0);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(Answered(Exchange(1, kChallenge, kSlackMs)));
    EXPECT_LT(MsSince(start), kCallSlackMs);
    EXPECT_EQ(TriesLeft(), tries);
    EXPECT_EQ(AsOtherUser(kCustomer, "Lists", {"0", "0"}), 0);
  }
}

// A ZizeWatch ended (as a restart of the service or a crash ends it) while a key is in the middle
// of something leaves the key so for the next one, as rows for each transport:
// - a client's command the key answers late (1.5 s), asking for more time meanwhile: the next
//   ZizeWatch takes back what it left before its first command (bulk-only: the transport's reset
//   recovery; HID, whose reports carry no tag: reading until the key sends nothing; CCID: the
//   sequence numbers of its blocks), admits the key and gives every command its own reply;
// - a slow command (2.5 s), which a bulk-only key runs through the reset recovery and whose status
//   wrapper it sends late (it runs until the next ZizeWatch's reset and ends 0.3 s after it,
//   however long the restart takes), ZizeWatch killed: the wrapper is passed over by its tag; a
//   second key plugged in meanwhile is admitted too, each key served within a bound;
// - the customer's login (pkcs11-tool, its PIN pad polling) waiting for the button of a key with
//   a button and of a key with a keypad, ZizeWatch ended with SIGTERM and with SIGKILL: the next
//   ZizeWatch finds the key waiting, ends its wait after the transport's take-back (no PIN try
//   spent) and tries the admission again, the trace saying so; the customer's program meets a lost
//   key, and its next login succeeds.
TEST_P(HotplugEveryTransport, AKeyLeftInTheMiddleOfACommandIsAdmittedByTheNextStart) {
  using namespace turns;
  // A command that runs until a reset ends it: longer than any restart of the daemon.
  constexpr int kUntilTheResetMs = 600000;
  enum class Left { kSlowCommand, kLoginWaiting };
  struct Row {
    const char* name;
    const char* keyName;  // a key of its own in a folder of its own
    std::vector<std::pair<std::string, std::string>> key;
    Left left;
    int signal;
    int slowMs;                         // kSlowCommand: how late the key answers
    const char* secondKey;              // plugged in while the first is admitted again, or null
    std::vector<std::string> pressesAfter;  // kLoginWaiting: the presses of the next login
  };
  const std::vector<std::pair<std::string, std::string>> keypad = {{"keypad", "2"},
                                                                   {"token.input", "04000000"}};
  // On a keypad the key takes the PIN from the keypad, not from the host (at the login alone).
  const std::vector<std::string> typed = {"ok pin=" + kPin};
  const Row rows[] = {
      {"a command answered late, SIGTERM", "slow", {}, Left::kSlowCommand, SIGTERM, 1500, nullptr,
       {}},
      {"a slow command run through the reset, SIGKILL, a second key plugged in meanwhile",
       "through", {}, Left::kSlowCommand, SIGKILL, 2500, "second", {}},
      {"the customer's login waiting for the button, SIGTERM", "button", {}, Left::kLoginWaiting,
       SIGTERM, 0, nullptr, {"ok"}},
      {"the customer's login waiting for the button, SIGKILL", "buttonkill", {},
       Left::kLoginWaiting, SIGKILL, 0, nullptr, {"ok"}},
      {"the customer's login on a keypad waiting for the button, SIGTERM", "keypad", keypad,
       Left::kLoginWaiting, SIGTERM, 0, nullptr, typed},
      {"the customer's login on a keypad waiting for the button, SIGKILL", "keypadkill", keypad,
       Left::kLoginWaiting, SIGKILL, 0, nullptr, typed},
  };
  // The logins are the customer's, an ordinary user's.
  RowsOfOtherUsers others;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!others.Runs(row.name, row.left == Left::kLoginWaiting)) continue;
    const simkey::KeyInfo key = host.Plug(KeySpec(row.keyName, GetParam(), row.key));
    ASSERT_TRUE(daemon.Start());
    ASSERT_TRUE(WaitForSlots(1));
    const Bytes info = KeyExchange(1, kDeviceInfo);
    ASSERT_EQ(info.size(), 92u + 2);
    const int tries = TriesLeft();

    if (row.left == Left::kSlowCommand) {
      // A bulk-only key that cannot cut the command off at the reset recovery: the command runs
      // until the next ZizeWatch's reset comes (longer than any restart), its status wrapper
      // 0.3 s after it.
      const bool throughReset = row.secondKey != nullptr && GetParam() == Transport::Bot;
      const int slowMs = throughReset ? kUntilTheResetMs : row.slowMs;
      // The device information answered late, the key asking for more time meanwhile.
      host.ArmFault(row.keyName,
                    "delay ms=" + std::to_string(slowMs) + " extensions=1 match=F0F6");
      host.ClearLog(row.keyName);
      std::thread client([] { KeyExchange(1, kDeviceInfo); });
      const bool taken =
          WaitFor([&] { return Contains(KeyCommands(host, row.keyName), "F0F6000000"); });
      if (throughReset) host.ArmFault(row.keyName, "bot-reset-late ms=300");
      daemon.Stop(row.signal);
      client.join();
      ASSERT_TRUE(taken) << "the command never reached the key";
    } else {
      // The login's confirmation waits for a press that does not come before the daemon ends.
      host.ArmButton(row.keyName, "ok after=100000");
      ASSERT_TRUE(InstallPinpadStart("0", PINPAD_POLL_INTERVAL_MS));
      host.ClearLog(row.keyName);
      UserProcess customer(kCustomer, "LogsInAcrossARestart");
      customer.Start();
      const bool waiting = WaitFor(
          [&] {
            // A poll (the button's, or the keypad's coordinates) answered "still waiting".
            for (const simkey::LogEntry& e : host.Log(row.keyName)) {
              const std::string command = simkey::Hex(e.command);
              if (e.sw == 0x9001 && (command == "FD00000000" || command == "EB1E01E404"))
                return true;
            }
            return false;
          },
          rnbtest::ScaledMs(60000));
      daemon.Stop(row.signal);
      EXPECT_EQ(customer.Wait(), 0) << "the customer's program across the restart";
      ASSERT_TRUE(waiting) << "the login never waited for the button";
      host.ClearButtons(row.keyName);
      for (const std::string& press : row.pressesAfter) host.ArmButton(row.keyName, press);
    }

    ASSERT_TRUE(daemon.Start());
    if (row.secondKey != nullptr) host.Plug(KeySpec(row.secondKey, Transport::Ccid));
    const std::size_t keys = row.secondKey != nullptr ? 2 : 1;
    ASSERT_TRUE(WaitForSlots(keys)) << "the key was not admitted again";
    // Every command gets its own reply, on every key.
    int sameInfo = 0;
    for (std::uint32_t slot = 1; slot <= keys; ++slot) {
      for (int i = 0; i < 3; ++i) {
        const Bytes again = KeyExchange(slot, kDeviceInfo);
        EXPECT_EQ(again.size(), 92u + 2) << "slot " << slot;
        sameInfo += again == info ? 1 : 0;
        EXPECT_EQ(KeyExchange(slot, simkey::FromHex("00A4000002A310")), (Bytes{0x90, 0x00}));
      }
    }
    EXPECT_GE(sameInfo, 3);
    // The wait the key was found in ended without its effect.
    if (keys == 1) {
      EXPECT_EQ(TriesLeft(), tries);
    }
    const std::string trace = DaemonTrace();
    const std::string found = " Plug In " + key.device_name + " found waiting";
    if (row.left == Left::kLoginWaiting) {
      EXPECT_NE(trace.find(found), std::string::npos) << trace;
      EXPECT_NE(trace.find(" Plug In " + key.device_name + " wait ended"), std::string::npos);
      EXPECT_NE(trace.find("admission is tried again"), std::string::npos);
      EXPECT_EQ(AsOtherUser(kCustomer, "LogsInAndLists"), 0) << "the customer's next login";
    } else {
      EXPECT_EQ(trace.find(found), std::string::npos) << "a key that waited for nothing";
    }
    if (row.secondKey != nullptr && GetParam() == Transport::Bot) {
      EXPECT_NE(trace.find("status wrapper of another exchange"), std::string::npos) << trace;
    }
    daemon.Stop();
    host.Unplug(row.keyName);
    if (row.secondKey != nullptr) host.Unplug(row.secondKey);
  }
  others.ReportLeftOut(std::size(rows));
}

// A PIN's verdict is the key's tries counter read before the PIN and after the poll that ends the
// key's wait: the customer's verification, polled as a PIN pad polls it, while another user's
// verification waits behind it, each with its own PIN, as rows (the right PIN beside a wrong one,
// and the reverse): each verdict is its own, never the other's.
TEST_F(Hotplug, EachPinVerdictIsItsOwnWhileAnotherWaits) {
  using namespace turns;
  if (!OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(PlugSharedKey(host));
  const struct {
    const char* customerPin;
    const char* customerVerdict;
    const char* otherPin;
    const char* otherVerdict;
  } rows[] = {
      {kPin.c_str(), "right", "00000000", "wrong"},
      {"00000000", "wrong", kPin.c_str(), "right"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("the customer's PIN is ") + row.customerVerdict);
    // The customer's confirmation is pressed after a few polls, with the other's waiting by then.
    host.ClearButtons("k");
    host.ArmButton("k", "ok after=8");
    host.ArmButton("k", "ok after=2");
    int cue[2];
    ASSERT_TRUE(Pipe(cue));
    UserProcess customer(kCustomer, "VerifiesAndReadsItsVerdict",
                         {row.customerPin, row.customerVerdict, std::to_string(cue[1])}, {cue[1]});
    UserProcess other(kNobody, "VerifiesAndReadsItsVerdict",
                      {row.otherPin, row.otherVerdict, "", std::to_string(cue[0])}, {cue[0]});
    customer.Start();
    other.Start();
    EXPECT_EQ(customer.Wait(), 0) << "the customer's verdict";
    EXPECT_EQ(other.Wait(), 0) << "the other user's verdict";
    ::close(cue[0]);
    ::close(cue[1]);
  }
}

// The customer's first PIN pad request on a key with a button while another user calls the key,
// its PIN pad daemon started by it, as rows:
// - the login (its PIN given, confirmed through the PIN pad) whose PIN pad daemon polls first 11 s
//   after the key's request for its button, past the turn and the 10 s the daemon gives a PIN
//   pad's start-up: the daemon ends the confirmation on the key (no PIN try spent) as it sets the
//   login's connection aside and refuses the PIN pad's late poll; the token library begins the
//   login again, and it succeeds with the PIN pad up;
// - the login, and the bank enrolment (its PIN typed on the PIN pad), whose PIN pad daemon takes
//   5 s to start (its lock held meanwhile, as the real one's toolkit starts on a busy machine),
//   and the bank enrolment and its bank signing (their PINs typed on the PIN pad) whose start
//   script waits 5 s before it starts the daemon (the part of a start before the daemon's
//   program: script, shell, the loading of the toolkit's libraries): each waits for it and
//   completes, no PIN try spent;
// - the login whose PIN pad daemon listens only 12 s after its start, past the time the daemon
//   gives a PIN pad's first poll, beside the other user's calls and alone on the key: its client
//   ends the confirmation on the key (no PIN try spent) at that time, the token library begins
//   the login again, and it succeeds with the PIN pad up.
TEST_F(Hotplug, TheFirstPinpadRequestWaitsForItsDaemonWithinTheMonitorsBound) {
  using namespace turns;
  if (!OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  ASSERT_TRUE(daemon.Start());
  // A busy machine's start of the PIN pad daemon.
  constexpr int kStartMs = 5000;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> key;
    std::function<bool()> prepare;   // the start script
    std::function<bool()> customer;  // the customer's operation: true when as expected
    bool alone = false;              // no other user calls the key meanwhile
  } rows[] = {
      {"a login whose PIN pad daemon polls too late", {},
       [] { return InstallPinpadStart("6", 5000); },
       [] {
         const bool loggedIn = AsOtherUser(kCustomer, "LogsInAndLists") == 0;
         const std::string trace = DaemonTrace();
         EXPECT_NE(trace.find("connection set aside while the key waits"), std::string::npos);
         EXPECT_NE(trace.find("refused: the wait was ended when it was set aside"),
                   std::string::npos);
         return loggedIn;
       }},
      {"a login whose PIN pad daemon takes 5 s to start", {},
       [] { return InstallPinpadStart("0", 100, "", kStartMs); },
       [] { return AsOtherUser(kCustomer, "LogsInAndLists") == 0; }},
      {"the bank enrolment, its PIN typed on a PIN pad daemon that takes 5 s to start",
       {{"serial", kSigningSerial},
        {"shell", std::string(kSigningSerial) + "00000001"},
        {"chip", "C000000000000001"}},
       [] { return true; },
       [] {
         const bool enrolled = Enrol("slowpinpad", kStartMs);
         EndPinpadOf(kCustomer);
         return enrolled;
       }},
      {"the bank enrolment and its bank signing, each PIN typed on a PIN pad daemon whose start "
       "script waits 5 s before it starts it",
       {{"serial", kSigningSerial},
        {"shell", std::string(kSigningSerial) + "00000001"},
        {"chip", "C000000000000001"}},
       [] { return true; },
       [] {
         bool done = Enrol("slowscript", -1, "5");
         EndPinpadOf(kCustomer);
         const Clock::time_point signing = Clock::now();
         done = done && InstallPinpadStart("5", 100, kPin) && BankSigning(kCustomer) >= 0;
         std::printf("[ pinpad start ] its bank signing: %lld ms\n", MsSince(signing));
         EndPinpadOf(kCustomer);
         return done;
       }},
      {"a login whose PIN pad daemon listens 12 s late", {},
       [] { return InstallPinpadStart("12", 100); },
       [] { return AsOtherUser(kCustomer, "LogsInAndLists") == 0; }},
      {"a login whose PIN pad daemon listens 12 s late, alone on the key", {},
       [] { return InstallPinpadStart("12", 100); },
       [] { return AsOtherUser(kCustomer, "LogsInAndLists") == 0; }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const simkey::PlugSpec spec = KeySpec("k", Transport::Ccid, row.key);
    host.Plug(spec);
    ASSERT_TRUE(WaitFor([] { return Client(KeySocket(1)).connected(); }, 30000));
    ASSERT_TRUE(privatefile::ShareTransportKey(spec));
    const int tries = TriesLeft();
    ASSERT_GT(tries, 0);
    ASSERT_TRUE(row.prepare());
    int stop[2], ready[2];
    ASSERT_TRUE(Pipe(stop));
    ASSERT_TRUE(Pipe(ready));
    std::optional<OtherUsersRun> other;
    if (!row.alone) {
      other.emplace(kNobody, "CallsMeanwhileAPinpadStarts",
                    std::vector<std::string>{std::to_string(stop[0]), std::to_string(ready[1])},
                    std::vector<int>{stop[0], ready[1]});
      if (!Readable(ready[0], 30000)) {
        ::close(stop[1]);
        if (other->Wait() < 0) GTEST_SKIP() << "no other user here";
        FAIL() << "the other user's calls did not begin";
      }
    }
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(row.customer());
    std::printf("[ pinpad start ] %s: %lld ms\n", row.name, MsSince(start));
    ::close(stop[1]);
    if (other) {
      EXPECT_EQ(other->Wait(), 0) << "the other user's calls";
    }
    EXPECT_EQ(TriesLeft(), tries);
    for (int fd : {stop[0], ready[0], ready[1]}) ::close(fd);
    host.Unplug("k");
    ASSERT_TRUE(WaitForSlots(0));
  }
}

// The customer's application with 24 threads on one key, more connections at once than the daemon
// keeps waiting for one user: those it ends are told so, and no call reports the key gone.
TEST_F(Hotplug, ManyThreadsOfOneUserNeverSeeTheKeyGone) {
  using namespace turns;
  if (!OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  ASSERT_TRUE(daemon.Start());
  host.Plug(KeySpec("k", Transport::Ccid));
  ASSERT_TRUE(WaitFor([] { return Client(KeySocket(1)).connected(); }, 30000));
  ASSERT_GE(TriesLeft(), 0);
  EXPECT_EQ(AsOtherUser(kCustomer, "ListsOn24Threads"), 0);
}

// Soak: the customer's process logged in signs with the key's private key without pause while
// another process of the same user logs in and out on a key with a button (each login and each
// re-check of the signer's cached PIN confirmed on the key through the customer's PIN pad). No
// signature and no login fails. RNB_SOAK_SECONDS sets how long (20 s by default; longer by hand).
TEST_F(Hotplug, SoakASignerBesideTheSameUsersLoginsAndLogouts) {
  using namespace turns;
  if (!OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  const char* seconds = std::getenv("RNB_SOAK_SECONDS");
  const int soakS = seconds != nullptr && std::atoi(seconds) > 0 ? std::atoi(seconds) : 20;
  ASSERT_TRUE(daemon.Start());
  host.Plug(KeySpec("k", Transport::Hid));
  ASSERT_TRUE(WaitFor([] { return Client(KeySocket(1)).connected(); }, 30000));
  ASSERT_TRUE(InstallPinpadStart("0", 100));
  ASSERT_EQ(FillKey(0), "");
  EndPinpadOf(0);
  int stop[2];
  ASSERT_TRUE(Pipe(stop));
  UserProcess signer(kCustomer, "SignsWhileLoggedIn", {std::to_string(stop[0])}, {stop[0]});
  UserProcess other(kCustomer, "LogsInAndOut", {std::to_string(stop[0])}, {stop[0]});
  signer.Start();
  other.Start();
  std::this_thread::sleep_for(std::chrono::seconds(soakS));
  ::close(stop[1]);
  EXPECT_EQ(signer.Wait(), 0) << "the signer";
  EXPECT_EQ(other.Wait(), 0) << "the logins and logouts";
  EndPinpadOf(kCustomer);
  ::close(stop[0]);
}

// A connection set aside at the end of its turn carries on with the file it had selected and the
// display's font mode and data code it had set, though another selected and wrote another file
// and set others meanwhile (a bank signing's text would reach the key's display without its
// cells); since that write may have changed what it read, it writes nothing of the key's card
// files itself from then on (the daemon's refusal, not the key's), while what the daemon keeps for
// it (the PIN flags, the PIN cache, the card-file cache's drop, after which its read reaches the
// key) rests on no read and is taken. Clients as ordinary users: the customer reads all along,
// another user waits with a write.
TEST_F(Hotplug, ASetAsideConnectionCarriesOnWithItsFileAndWritesNothingAfterAnothersWrite) {
  using namespace turns;
  if (!OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  ASSERT_TRUE(daemon.Start());
  const Bytes mine = Bytes(16, 0x5A);
  host.Plug(KeySpec("k", Transport::Ccid, {{"file.A314", simkey::Hex(mine)}}));
  ASSERT_TRUE(WaitFor([] { return Client(KeySocket(1)).connected(); }, 30000));
  // An answer of the key's: its registration is over, nothing works with it now.
  ASSERT_GE(TriesLeft(), 0);
  int ready[2], written[2];
  ASSERT_TRUE(Pipe(ready));
  ASSERT_TRUE(Pipe(written));
  UserProcess customer(kCustomer, "ReadsAcrossAnothersWrite",
                       {std::to_string(ready[1]), std::to_string(written[0])},
                       {ready[1], written[0]});
  UserProcess writer(kNobody, "WritesAnotherFile", {std::to_string(written[1])}, {written[1]});
  customer.Start();
  if (!Readable(ready[0], rnbtest::ScaledMs(30000))) {
    if (customer.Wait() < 0) GTEST_SKIP() << "no other user here";
    FAIL() << "the customer's connection was not made";
  }
  writer.Start();
  const int other = writer.Wait();
  if (other < 0) GTEST_SKIP() << "no other user here";
  EXPECT_EQ(other, 0) << "the other user's write";
  EXPECT_EQ(customer.Wait(), 0) << "the customer's connection after it was set aside";
  const std::vector<std::string> commands = KeyCommands(host, "k");
  EXPECT_FALSE(Contains(commands, "00D6000004A5A5A5A5"));
  // The customer's session made again after the other's write, the last the key was sent but
  // the read after the drop of the card-file cache.
  std::vector<std::string> again;
  for (const char* hex : {"00A4000002A314", kCustomersFontMode, kCustomersDataCode, "00B0000010"})
    again.push_back(simkey::Hex(simkey::FromHex(hex)));
  ASSERT_GE(commands.size(), again.size() + 1);
  EXPECT_EQ(commands[commands.size() - again.size() - 1],
            simkey::Hex(simkey::FromHex("00D600000442424242")));
  EXPECT_EQ(std::vector<std::string>(commands.end() - again.size(), commands.end()), again);
  EXPECT_EQ(host.Display("k").font_mode, 1);
  for (int fd : {ready[0], ready[1], written[0], written[1]}) ::close(fd);
}

// A key connection the daemon ends itself is told why before it goes (E0 11 00 63 FF FF: the key is
// still there, the call may be made again), and a key that answers no more is the lost key it is,
// never that (80 10 00 2E FF FF), as rows:
// - one connection over those one ordinary user may have waiting for a key: ended as soon as it is
//   accepted;
// - a queued connection that sends no command within its time while another waits behind it;
// - a connection set aside at the end of its turn whose key is pulled out as it carries on (the
//   selection made again is the command the key is pulled at): its command's answer is the lost
//   key.
TEST_F(Hotplug, ConnectionsTheDaemonEndsAreToldWhyAndAPulledKeyIsTheLostKey) {
  using namespace turns;
  if (!OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  ASSERT_TRUE(daemon.Start());
  host.Plug(KeySpec("k", Transport::Ccid, {{"file.A314", simkey::Hex(Bytes(16, 0x5A))}}));
  ASSERT_TRUE(WaitFor([] { return Client(KeySocket(1)).connected(); }, 30000));
  ASSERT_GE(TriesLeft(), 0);
  {
    SCOPED_TRACE("over the connections one user may have waiting");
    UserProcess user(kNobody, "WaitsWithOneConnectionTooMany");
    user.Start();
    const int verdict = user.Wait();
    if (verdict < 0) GTEST_SKIP() << "no other user here";
    EXPECT_EQ(verdict, 0);
  }
  {
    SCOPED_TRACE("a queued connection without a command");
    Client busy(KeySocket(1));
    ASSERT_TRUE(busy.Send(kChallenge));
    ASSERT_TRUE(Answered(busy.ReceiveOnce(kSlackMs)));
    Client behind(KeySocket(1));
    ASSERT_TRUE(behind.Send(kChallenge));
    Client silent(KeySocket(1));
    // Busy past the silent one's time for a command, then gone.
    const Clock::time_point start = Clock::now();
    while (MsSince(start) < CThreadDevSocket::kFirstCommandMs + 1000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      ASSERT_TRUE(busy.Send(kChallenge));
      ASSERT_TRUE(Answered(busy.ReceiveOnce(kSlackMs)));
    }
    busy.Close();
    EXPECT_TRUE(ToldAndClosed(silent, kServedOthers));
    EXPECT_TRUE(Answered(behind.ReceiveOnce(kSlackMs)));
  }
  {
    SCOPED_TRACE("the key pulled out as a set-aside connection carries on");
    int ready[2], armed[2];
    ASSERT_TRUE(Pipe(ready));
    ASSERT_TRUE(Pipe(armed));
    UserProcess customer(kCustomer, "ReadsUntilItsKeyIsPulled",
                         {std::to_string(ready[1]), std::to_string(armed[0])},
                         {ready[1], armed[0]});
    // Its one command to the key passes the fault; it then leaves at once.
    UserProcess other(kNobody, "CallsWithin", {std::to_string(kSlackMs)});
    customer.Start();
    if (!Readable(ready[0], rnbtest::ScaledMs(30000))) {
      if (customer.Wait() < 0) GTEST_SKIP() << "no other user here";
      FAIL() << "the customer's connection was not made";
    }
    host.ArmFault("k", "unplug-mid after=1");
    ASSERT_TRUE(Signal(armed[1]));
    other.Start();
    EXPECT_EQ(other.Wait(), 0) << "the other user's call";
    EXPECT_EQ(customer.Wait(), 0) << "the customer's connection as its key was pulled";
    for (int fd : {ready[0], ready[1], armed[0], armed[1]}) ::close(fd);
  }
}

// Test messages the daemon reads, traces and answers, on as many connections as the daemon lets
// one user hold, and a new connection tried all the time, until args[0] ends; args[1] is told
// once the first connections are made.
RNB_BODY(CrowdsTheControlSocket) {
  hostage::EndsInTime();
  const int stop = static_cast<int>(call.Int(0));
  const int ready = static_cast<int>(call.Int(1));
  const Bytes message = Request(KAVRO_MSG_TEST1, Bytes(1000, 0x5A));
  std::vector<int> held;
  std::uint8_t sink[4096];
  for (bool told = false;; told = told || (!held.empty() && turns::Signal(ready))) {
    pollfd p{stop, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) break;
    // The backlog kept full: connections made until it refuses one.
    while (held.size() < 256) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, KavroPaths::kControlSocket, sizeof(address.sun_path) - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        break;
      }
      held.push_back(fd);
    }
    for (auto it = held.begin(); it != held.end();) {
      while (::recv(*it, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
      }
      if (::send(*it, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN) {
        ::close(*it);
        it = held.erase(it);
        continue;
      }
      ++it;
    }
  }
  for (int fd : held) ::close(fd);
  return 0;
}

// While other users hold as many control connections as they may and keep connecting, a key
// plugged in is registered at once: the hot-plug thread's messages reach the control loop on a
// channel of the daemon's own, neither through the socket's backlog nor behind other clients.
TEST_F(Hotplug, KeyArrivesAtOnceWhileOtherUsersCrowdTheControlSocket) {
  using namespace hostage;
  ASSERT_TRUE(daemon.Start());
  int stop[2], ready[2];
  ASSERT_TRUE(hostage::Pipe(stop));
  ASSERT_TRUE(hostage::Pipe(ready));
  std::vector<std::unique_ptr<OtherUsersRun>> crowd;
  for (uid_t uid : {65534u, 65533u, 65532u}) {
    crowd.push_back(std::make_unique<OtherUsersRun>(
        uid, "CrowdsTheControlSocket",
        std::vector<std::string>{std::to_string(stop[0]), std::to_string(ready[1])},
        std::vector<int>{stop[0], ready[1]}));
    if (!crowd.back()->UserTaken()) {
      for (int fd : {stop[0], stop[1], ready[0], ready[1]}) ::close(fd);
      GTEST_SKIP() << "no other user here";
    }
  }
  // The crowd's connections are made.
  for (std::size_t told = 0; told < crowd.size(); ++told) {
    char b = 0;
    if (!turns::Readable(ready[0], rnbtest::ScaledMs(30000)) || ::read(ready[0], &b, 1) != 1)
      break;
  }
  const Clock::time_point start = Clock::now();
  host.Plug(KeySpec("k", Transport::Ccid));
  const bool arrived = WaitFor([] { return Exists(KeySocket(1)); }, 60000);
  const long long ms = MsSince(start);
  ::close(stop[1]);
  for (auto& run : crowd) {
    if (run->Wait() < 0) GTEST_SKIP() << "no other user here";
  }
  for (int fd : {stop[0], ready[0], ready[1]}) ::close(fd);
  ASSERT_TRUE(arrived);
  EXPECT_LT(ms, rnbtest::ScaledMs(10000)) << "the arrival waited behind other users' connections";
  ASSERT_TRUE(WaitForSlots(1));
  EXPECT_EQ(EventAt(0).EventType, 1u);
}

}  // namespace
