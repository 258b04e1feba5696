// The three USB transports against the simulated key over the fake libusb: commands of every
// size both ways, the framings' fault cases, connecting, and a key pulled out mid-exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "sim_support.h"
#include "test_time.h"

namespace zize_test {
namespace {

using simkey::FromHex;
using simkey::Hex;

using SimFixtureForList = simkey::test::SimFixture;

class TransportSim : public simkey::test::SimFixture,
                     public ::testing::WithParamInterface<Transport> {
 protected:
  // Plugs key "k" and connects a transport of the parameter's kind to it.
  std::unique_ptr<CKavroDeviceBase> Connected(const simkey::PlugSpec& spec, int* rc = nullptr) {
    const simkey::KeyInfo info = host_.Plug(spec);
    DeviceRef device(FindDevice(ctx_, info.device_name));
    EXPECT_NE(device.device, nullptr) << info.device_name;
    if (device.device == nullptr) return nullptr;
    auto transport = MakeTransport(GetParam());
    const int result = transport->Connect(device.device, nullptr);
    if (rc != nullptr) *rc = result;
    return transport;
  }
  std::unique_ptr<CKavroDeviceBase> Connected() { return Connected(Spec("k", GetParam())); }

  static int Exchange(CKavroDeviceBase& t, const Bytes& command, Bytes& reply,
                      unsigned int capacity = 2048) {
    Bytes cmd = command;
    reply.assign(capacity, 0xEE);
    unsigned int length = capacity;
    const int rc = t.Transmit(cmd.data(), static_cast<unsigned int>(cmd.size()), reply.data(),
                              &length);
    reply.resize(rc == 0 ? length : 0);
    return rc;
  }
  // The reply's status word, or -1.
  static int Status(const Bytes& reply) {
    return reply.size() < 2 ? -1 : reply[reply.size() - 2] << 8 | reply.back();
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, TransportSim,
                         ::testing::Values(Transport::Bot, Transport::Hid, Transport::Ccid),
                         TransportTestName);

TEST_P(TransportSim, CommandsOfFiveTo2048BytesBothWays) {
  simkey::PlugSpec spec = Spec("k", GetParam());
  spec.settings = {{"units", "16"}, {"file.A316", Hex(Bytes(2048, 0))}};
  auto t = Connected(spec);
  ASSERT_TRUE(t && t->isConnected());
  Bytes reply;
  ASSERT_EQ(0, Exchange(*t, FromHex("00A4000002A316"), reply));
  ASSERT_EQ(0x9000, Status(reply));

  // Command lengths around the report and packet sizes of every framing.
  ASSERT_EQ(0, Exchange(*t, FromHex("00B0000003"), reply));  // the shortest: 5 bytes
  EXPECT_EQ("0000009000", Hex(reply));
  for (unsigned int length : {6u, 59u, 60u, 61u, 63u, 64u, 65u, 120u, 121u, 260u, 1000u,
                              2047u, 2048u}) {
    const unsigned int head = length - 5 <= 255 ? 5 : 7;
    const unsigned int data = length - head;
    Bytes command = head == 5 ? Bytes{0x00, 0xD6, 0x00, 0x00, static_cast<unsigned char>(data)}
                              : Bytes{0x00, 0xD6, 0x00, 0x00, 0x00,
                                      static_cast<unsigned char>(data >> 8),
                                      static_cast<unsigned char>(data)};
    for (unsigned int i = 0; i < data; ++i) command.push_back(static_cast<unsigned char>(i * 31 + length));
    ASSERT_EQ(0, Exchange(*t, command, reply)) << length;
    EXPECT_EQ(0x9000, Status(reply)) << length;
    EXPECT_EQ(command, host_.Log("k").back().command) << length;

    // And the same bytes back as a reply of data + 2 bytes (the bulk-only data phase carries
    // two bytes more: 2044 data bytes fill it).
    const unsigned int back = std::min(data, 2044u);
    if (back == 0) continue;
    Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x00, static_cast<unsigned char>(back >> 8),
                  static_cast<unsigned char>(back)};
    ASSERT_EQ(0, Exchange(*t, read, reply)) << length;
    ASSERT_EQ(back + 2, reply.size()) << length;
    EXPECT_EQ(0x9000, Status(reply));
    EXPECT_TRUE(std::equal(reply.begin(), reply.end() - 2, command.begin() + head)) << length;
  }
}

TEST_P(TransportSim, OutEndpointListedFirst) {
  simkey::PlugSpec spec = Spec("k", GetParam());
  spec.out_endpoint_first = true;
  auto t = Connected(spec);
  ASSERT_TRUE(t && t->isConnected());
  Bytes reply;
  ASSERT_EQ(0, Exchange(*t, FromHex("00A4000002A310"), reply));
  EXPECT_EQ("9000", Hex(reply));
}

TEST_P(TransportSim, ConnectRetriesClaimsAndLeavesNothingOpen) {
  int rc = 0;
  host_.ArmFault("k", "claim-fail count=3");
  auto t = Connected(Spec("k", GetParam()), &rc);
  EXPECT_EQ(0, rc);  // the fourth attempt claims it
  ASSERT_TRUE(t && t->isConnected());
  EXPECT_EQ(0, t->Disconnect());
  EXPECT_FALSE(t->isConnected());

  host_.ArmFault("k2", "claim-fail count=4");
  auto failed = Connected(Spec("k2", GetParam()), &rc);
  EXPECT_EQ(LIBUSB_ERROR_BUSY, rc);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->isConnected());
  Bytes reply;
  EXPECT_EQ(ZizeUsb::kTransportNotConnected, Exchange(*failed, FromHex("00A4000002A310"), reply));

  host_.ArmFault("k3", "open-fail count=4");
  auto unopened = Connected(Spec("k3", GetParam()), &rc);
  EXPECT_EQ(LIBUSB_ERROR_ACCESS, rc);
  EXPECT_FALSE(unopened->isConnected());
}

TEST_P(TransportSim, DeviceWithoutInterfaceOfTheClass) {
  simkey::PlugSpec spec = Spec("k", GetParam());
  spec.interface_class = 7;
  int rc = 0;
  auto t = Connected(spec, &rc);
  EXPECT_EQ(ZizeUsb::kTransportNotConnected, rc);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->isConnected());
}

TEST_P(TransportSim, KeyPulledOutMidExchange) {
  auto t = Connected();
  ASSERT_TRUE(t && t->isConnected());
  host_.ArmFault("k", "unplug-mid");
  Bytes reply;
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, Exchange(*t, FromHex("00A4000002A310"), reply));
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, Exchange(*t, FromHex("00A4000002A310"), reply));
  // The release fails on a removed key; everything is given back all the same.
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, t->Disconnect());
  EXPECT_FALSE(t->isConnected());

  // A key that never answers: the waiting exchange ends when the key is pulled out.
  simkey::PlugSpec spec = Spec("k2", GetParam());
  auto silent = Connected(spec);
  ASSERT_TRUE(silent && silent->isConnected());
  host_.ArmFault("k2", "no-reply");
  std::thread puller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    host_.Unplug("k2");
  });
  const int rc = Exchange(*silent, FromHex("00A4000002A310"), reply);
  puller.join();
  // CCID may see its time-outs run out first; either way the exchange ends in an error.
  EXPECT_TRUE(rc == LIBUSB_ERROR_NO_DEVICE || rc == LIBUSB_ERROR_TIMEOUT) << rc;
}

TEST_F(SimFixtureForList, DeviceListHoldsTheMakersKeysOnly) {
  const simkey::KeyInfo a = Plug("a", Transport::Bot);
  simkey::PlugSpec deep = Spec("b", Transport::Ccid);
  deep.ports = {2, 1, 4};
  const simkey::KeyInfo b = host_.Plug(deep);
  simkey::PlugSpec other = Spec("c", Transport::Hid);
  other.vendor_id = 0x1234;
  host_.Plug(other);

  char buffer[256];
  std::memset(buffer, 'x', sizeof(buffer));
  ASSERT_EQ(2, CKavroDeviceBase::GetDevList(buffer, sizeof(buffer)));
  const std::string first(buffer);
  const std::string second(buffer + first.size() + 1);
  EXPECT_EQ((std::set<std::string>{a.device_name, b.device_name}),
            (std::set<std::string>{first, second}));
  EXPECT_EQ('\0', buffer[first.size() + 1 + second.size() + 1]);
  // Only whole names: a buffer with room for one holds one.
  ASSERT_EQ(1, CKavroDeviceBase::GetDevList(buffer, static_cast<unsigned int>(first.size() + 3)));
  EXPECT_EQ(0, CKavroDeviceBase::GetDevList(buffer, 4));
  EXPECT_EQ('\0', buffer[0]);
}

// A reply longer than the caller's buffer ends its own exchange only: the next command gets its
// own reply, never the unread rest of the long one.
TEST_P(TransportSim, ReplyLongerThanTheBufferLeavesNothingForTheNextExchange) {
  auto t = Connected();
  ASSERT_TRUE(t && t->isConnected());
  Bytes reply;
  const int rc = Exchange(*t, FromHex("F0F6000000"), reply, 64);  // 94 bytes come back
  if (GetParam() != Transport::Bot) {
    EXPECT_EQ(ZizeUsb::kTransportTooLong, rc);
  }
  ASSERT_EQ(0, Exchange(*t, FromHex("00A4000002A310"), reply));
  EXPECT_EQ(reply, FromHex("9000"));
  ASSERT_EQ(0, Exchange(*t, FromHex("F0F6000000"), reply));
  EXPECT_EQ(94u, reply.size());
  EXPECT_EQ(0x9000, Status(reply));
}

// ---- framing faults ------------------------------------------------------------------------

struct FaultCase {
  Transport transport;
  const char* fault;
  int rc;       // of the faulty exchange
  int status;   // of its reply when rc is 0 (-1: no status word)
  unsigned int boundMs = 0;  // the exchange's transfers bounded so (0: as the transport's)
};

class FramingFaults : public TransportSim {};

// Each fault of the key's framing ends the exchange it breaks, and only that one: the next
// exchange gets its own reply.
TEST_P(FramingFaults, EachFaultEndsItsExchangeOnly) {
  const FaultCase cases[] = {
      {Transport::Bot, "bot-csw which=1 status=1", ZizeUsb::kTransportFraming, 0},
      {Transport::Bot, "bot-csw which=2 status=1", ZizeUsb::kTransportFraming, 0},
      {Transport::Bot, "bot-csw which=1 length=12", ZizeUsb::kTransportFraming, 0},
      {Transport::Bot, "bot-csw which=2 length=14", ZizeUsb::kTransportFraming, 0},
      {Transport::Bot, "bot-csw signature=55534243", ZizeUsb::kTransportFraming, 0},
      {Transport::Bot, "bot-data-short length=2", 0, -1},  // an empty reply, never a stale one
      {Transport::Bot, "bot-data-short length=0", 0, -1},
      // The late status wrapper of an exchange an earlier owner left is passed over.
      {Transport::Bot, "bot-stale-csw which=1", 0, 0x9000},
      {Transport::Bot, "bot-stale-csw which=2", 0, 0x9000},
      // A transfer cut short: the command block wrapper (the key halts both endpoints), the
      // command (the key waits for the rest of it). The reset recovery takes the key back.
      {Transport::Bot, "partial-out bytes=3", ZizeUsb::kTransportFraming, 0},
      {Transport::Bot, "partial-out bytes=3 after=1", ZizeUsb::kTransportFraming, 0},
      // Bounded (as a key's admission is), a key that never answers or keeps asking for more
      // time is given up at the bound.
      {Transport::Bot, "no-reply", LIBUSB_ERROR_TIMEOUT, 0, 1000},
      {Transport::Bot, "delay ms=5000", LIBUSB_ERROR_TIMEOUT, 0, 1000},
      {Transport::Hid, "no-reply", LIBUSB_ERROR_TIMEOUT, 0, 1000},
      {Transport::Hid, "delay ms=5000 extensions=1", LIBUSB_ERROR_TIMEOUT, 0, 1000},
      {Transport::Ccid, "delay ms=5000 extensions=1", LIBUSB_ERROR_TIMEOUT, 0, 1000},
      {Transport::Hid, "hid-overlong", ZizeUsb::kTransportTooLong, 0},
      {Transport::Hid, "hid-overrun", ZizeUsb::kTransportTooLong, 0},
      {Transport::Hid, "hid-short", ZizeUsb::kTransportFraming, 0},
      {Transport::Hid, "hid-more-time messages=3", 0, 0x9000},
      {Transport::Hid, "delay ms=700 extensions=1", 0, 0x9000},
      {Transport::Ccid, "ccid-split parts=3", 0, 0x9000},
      {Transport::Ccid, "ccid-extensions messages=5", 0, 0x9000},
      {Transport::Ccid, "delay ms=1800 extensions=1", 0, 0x9000},
      {Transport::Ccid, "partial-out bytes=3", 0, 0x9000},
      {Transport::Ccid, "ccid-overlong announce=2049", ZizeUsb::kTransportTooLong, 0},
      {Transport::Ccid, "ccid-overlong announce=100000", ZizeUsb::kTransportTooLong, 0},
      {Transport::Ccid, "no-reply", LIBUSB_ERROR_TIMEOUT, 0},  // the fourth 500 ms time-out
      {Transport::Ccid, "delay ms=2600 extensions=0", LIBUSB_ERROR_TIMEOUT, 0},
  };
  int n = 0;
  for (const FaultCase& c : cases) {
    if (c.transport != GetParam()) continue;
    const std::string key = "k" + std::to_string(++n);
    auto t = Connected(Spec(key, GetParam()));
    ASSERT_TRUE(t && t->isConnected()) << c.fault;
    Bytes reply;
    // A stale status in the buffer must never read as the reply.
    ASSERT_EQ(0, Exchange(*t, FromHex("00A4000002A310"), reply));
    host_.ArmFault(key, c.fault);
    Bytes stale(2048, 0);
    stale[0] = 0x90;
    stale[1] = 0x00;
    unsigned int length = 2048;
    Bytes cmd = FromHex("00A4000002A310");
    if (c.boundMs != 0) t->BoundTransfers(c.boundMs);
    const auto start = std::chrono::steady_clock::now();
    const int rc = t->Transmit(cmd.data(), static_cast<unsigned int>(cmd.size()), stale.data(),
                               &length);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(c.rc, rc) << c.fault;
    if (c.boundMs != 0) {
      EXPECT_TRUE(t->BoundPassed()) << c.fault;
      EXPECT_LT(took, std::chrono::milliseconds(c.boundMs) + rnbtest::Scaled(std::chrono::seconds(1)))
          << c.fault;
    }
    if (rc == 0) {
      stale.resize(length);
      EXPECT_EQ(c.status, Status(stale)) << c.fault;
    }
    // The next exchange gets its own reply (past a bound the key is given up instead).
    if (c.boundMs == 0) {
      ASSERT_EQ(0, Exchange(*t, FromHex("00A4000002BEEF"), reply)) << c.fault;
      EXPECT_EQ(0x6A82, Status(reply)) << c.fault;
    }
    host_.Unplug(key);
  }
}

// A CCID reply that comes after the exchange gave up is the earlier command's: the next command
// must get its own reply, never that one.
TEST_P(TransportSim, CcidLateReplyIsNotTakenForTheNextCommand) {
  if (GetParam() != Transport::Ccid) GTEST_SKIP() << "only CCID gives up on a slow key";
  auto t = Connected(Spec("late", Transport::Ccid));
  ASSERT_TRUE(t && t->isConnected());
  host_.ArmFault("late", "delay ms=2600 extensions=0");
  Bytes reply;
  EXPECT_EQ(LIBUSB_ERROR_TIMEOUT, Exchange(*t, FromHex("00A4000002A310"), reply));
  // The key still answers the first SELECT (9000) before it takes this one, which names a file
  // the key does not have.
  ASSERT_EQ(0, Exchange(*t, FromHex("00A4000002BEEF"), reply));
  EXPECT_EQ(0x6A82, Status(reply));
  EXPECT_EQ(2u, host_.Log("late").size());
}

INSTANTIATE_TEST_SUITE_P(Transports, FramingFaults,
                         ::testing::Values(Transport::Bot, Transport::Hid, Transport::Ccid),
                         TransportTestName);

}  // namespace
}  // namespace zize_test
