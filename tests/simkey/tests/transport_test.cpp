// The three framings exchanged with a host-side driver over the fake libusb, including their odd
// cases: bulk-only status wrapper errors and stalls, HID messages over 60 bytes and broken
// reports, split CCID blocks, time extensions and time-outs.
#include <cstring>
#include <functional>
#include <thread>

#include "sim_fixture.h"

namespace simkey::test {
namespace {

Bytes Cmd(const std::string& hex) { return FromHex(hex); }

// ---- all transports ----------------------------------------------------------------------------

class EveryTransport : public SimFixture, public ::testing::WithParamInterface<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, EveryTransport,
                         ::testing::Values(Transport::Bot, Transport::Hid, Transport::Ccid),
                         [](const auto& info) { return std::string(TransportName(info.param)); });

TEST_P(EveryTransport, CommandsAndLongMessagesBothWays) {
  auto spec = Spec("k", GetParam());
  spec.settings = {{"units", "4"}};
  auto key = Open(host_.Plug(spec));
  ASSERT_TRUE(key);
  Bytes data;
  EXPECT_EQ(0x9000, key->Apdu(Cmd("00A4000002A310"), data));
  EXPECT_EQ(0x9000, key->Apdu(Cmd("00B0000404"), data));
  EXPECT_EQ("8417", std::string(data.begin(), data.end()));
  EXPECT_EQ(0x9000, key->Apdu(Cmd("F0F6000000"), data));
  EXPECT_EQ(92u, data.size());

  // 500 bytes out (extended UPDATE, 507-byte command) and back (502-byte reply).
  Bytes pattern(500);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7);
  Bytes update = Cmd("00D60000" "0001F4");
  update.insert(update.end(), pattern.begin(), pattern.end());
  EXPECT_EQ(0x9000, key->Apdu(Cmd("00A4000002A316"), data));
  EXPECT_EQ(0x9000, key->Apdu(update, data));
  EXPECT_EQ(0x9000, key->Apdu(Cmd("00B00000" "0001F4"), data));
  EXPECT_EQ(pattern, data);

  auto log = host_.Log("k");
  ASSERT_EQ(6u, log.size());
  EXPECT_EQ(update, log[4].command);
}

TEST_P(EveryTransport, SharedFaults) {
  auto key = Open(Plug("k", GetParam()));
  ASSERT_TRUE(key);
  Bytes data;
  host_.ArmFault("k", "truncate length=1");
  EXPECT_EQ(-1, key->Apdu(Cmd("00A4000002A310"), data));  // a reply without a status word
  host_.ArmFault("k", "delay ms=300");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0x9000, key->Apdu(Cmd("00A4000002A310"), data));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_P(EveryTransport, UnplugInTheMiddleOfAnExchange) {
  auto key = Open(Plug("k", GetParam()));
  ASSERT_TRUE(key);
  host_.ArmFault("k", "unplug-mid");
  Bytes reply;
  int rc = key->Transmit(Cmd("00A4000002A310"), reply);
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, rc);
  EXPECT_TRUE(host_.List().empty());
  EXPECT_EQ("00A4000002A310", Hex(host_.Log("k").back().command));  // it took the command

  // A key that never answers: the waiting transfer ends when the key is pulled out.
  auto k2 = Open(Plug("k2", GetParam()));
  ASSERT_TRUE(k2);
  host_.ArmFault("k2", "no-reply");
  std::thread puller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    host_.Unplug("k2");
  });
  rc = k2->Transmit(Cmd("00A4000002A310"), reply);
  puller.join();
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, rc);
}

class KeyDirectory : public SimFixture {};

TEST_F(KeyDirectory, ContentsSurviveUnplugAndPlugElsewhere) {
  auto spec = Spec("k", Transport::Hid);
  auto key = Open(host_.Plug(spec));
  ASSERT_TRUE(key);
  Bytes data;
  ASSERT_EQ(0x9000, key->Apdu(Cmd("00A4000002A316"), data));
  ASSERT_EQ(0x9000, key->Apdu(Cmd("00D6010003C0FFEE"), data));
  key.reset();
  host_.Unplug("k");
  spec.transport = Transport::Ccid;  // the same key directory behind another port and transport
  spec.ports = {4};
  auto again = Open(host_.Plug(spec));
  ASSERT_TRUE(again);
  EXPECT_EQ(0x6986, again->Apdu(Cmd("00B0010003"), data));  // a new power-on: nothing selected
  ASSERT_EQ(0x9000, again->Apdu(Cmd("00A4000002A316"), data));
  ASSERT_EQ(0x9000, again->Apdu(Cmd("00B0010003"), data));
  EXPECT_EQ("C0FFEE", Hex(data));
}

// ---- bulk-only ---------------------------------------------------------------------------------

class Bot : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    key_ = Open(Plug("k", Transport::Bot));
    ASSERT_TRUE(key_);
  }
  int Write(const Bytes& b) {
    int got;
    Bytes copy = b;
    return libusb_bulk_transfer(key_->handle(), key_->out(), copy.data(), static_cast<int>(copy.size()), &got, 0);
  }
  Bytes Read(int max) {
    Bytes b(static_cast<std::size_t>(max));
    int got = 0;
    int rc = libusb_bulk_transfer(key_->handle(), key_->in(), b.data(), max, &got, 1000);
    EXPECT_EQ(0, rc);
    b.resize(static_cast<std::size_t>(got));
    return b;
  }
  static Bytes Cbw(std::uint32_t tag, std::uint32_t length, std::uint8_t flags, std::uint8_t op) {
    return CommandBlockWrapper(tag, length, flags, op);
  }
  std::unique_ptr<UsbKey> key_;
};

TEST_F(Bot, WrappersCarryTheTagsAndTheReplyLength) {
  Bytes cmd = Cmd("00A4000002A310");
  ASSERT_EQ(0, Write(Cbw(0x11223344, static_cast<std::uint32_t>(cmd.size()), 0x00, 0xF1)));
  ASSERT_EQ(0, Write(cmd));
  Bytes csw = Read(20);
  EXPECT_EQ("55534253" "44332211" "00000000" "00", Hex(csw));
  ASSERT_EQ(0, Write(Cbw(0x11223345, 2048, 0x80, 0xF2)));
  EXPECT_EQ("00029000", Hex(Read(2048)));  // reply length, then the reply
  EXPECT_EQ("55534253" "45332211" "FC070000" "00", Hex(Read(20)));  // residue 2044

  // The driver's tags go up by one per exchange; every exchange still works.
  Bytes data;
  std::uint32_t before = key_->tag();
  EXPECT_EQ(0x9000, key_->Apdu(Cmd("00B0000404"), data));
  EXPECT_EQ(0x9000, key_->Apdu(Cmd("00B0000404"), data));
  EXPECT_EQ(before + 2, key_->tag());
}

TEST_F(Bot, StatusWrapperFaults) {
  struct Case {
    const char* fault;
    int rc;
  } cases[] = {
      {"bot-csw which=1 status=1", -99},
      {"bot-csw which=2 status=1", -99},
      {"bot-csw which=1 length=12", -99},
      {"bot-csw which=2 length=14", -99},
      {"bot-csw signature=55534243", -99},
  };
  Bytes reply;
  for (const auto& c : cases) {
    host_.ArmFault("k", c.fault);
    EXPECT_EQ(c.rc, key_->Transmit(Cmd("00A4000002A310"), reply)) << c.fault;
    EXPECT_EQ(0, key_->Transmit(Cmd("00A4000002A310"), reply)) << "after " << c.fault;
  }
  // A data phase of two bytes or fewer carries no reply.
  host_.ArmFault("k", "bot-data-short length=2");
  Bytes data;
  EXPECT_EQ(-1, key_->Apdu(Cmd("00A4000002A310"), data));
}

TEST_F(Bot, BadWrapperStallsUntilTheHaltIsCleared) {
  Bytes bad = Cbw(1, 7, 0x00, 0xF1);
  bad[0] = 'X';
  ASSERT_EQ(0, Write(bad));
  Bytes reply;
  EXPECT_EQ(LIBUSB_ERROR_PIPE, key_->Transmit(Cmd("00A4000002A310"), reply));
  EXPECT_NE(std::string::npos, host_.Log("k").back().note.find("invalid command block wrapper"));
  ASSERT_EQ(0, libusb_clear_halt(key_->handle(), key_->in()));
  ASSERT_EQ(0, libusb_clear_halt(key_->handle(), key_->out()));
  EXPECT_EQ(0, key_->Transmit(Cmd("00A4000002A310"), reply));

  // Fetching a reply when no command came first fails in the status wrapper.
  ASSERT_EQ(0, Write(Cbw(9, 2048, 0x80, 0xF2)));
  EXPECT_EQ(0u, Read(2048).size());
  EXPECT_EQ(1, Read(20).at(12));
}

// A host that goes away in the middle of an exchange (its process ended) leaves the key in it: a
// command half sent, a status wrapper or a reply not fetched, a reply the key still owes. The next
// host finds the key out of step with it, until its reset recovery (the Bulk-Only Mass Storage
// Reset, then both halts cleared) brings the key back to a command block wrapper: each command
// then gets its own reply, and nothing the last host left comes later. A stall outlives the
// reset until its halt is cleared; the key takes no other control request.
TEST_F(Bot, ResetRecoveryTakesTheKeyBackFromAnExchangeItsLastHostLeft) {
  const KeyInfo info = Plug("r", Transport::Bot);
  const Bytes select = Cmd("00A4000002A310");
  const auto size = static_cast<std::uint32_t>(select.size());
  const auto reset = [&] {
    return libusb_control_transfer(key_->handle(), 0x21, 0xFF, 0, 0, nullptr, 0, 1000);
  };
  const auto recover = [&] {
    return reset() == 0 && libusb_clear_halt(key_->handle(), key_->in()) == 0 &&
           libusb_clear_halt(key_->handle(), key_->out()) == 0;
  };
  struct Case {
    const char* left;
    std::function<void()> leave;
  } cases[] = {
      {"a command half sent",
       [&] {
         ASSERT_EQ(0, Write(Cbw(1, size, 0x00, 0xF1)));
         ASSERT_EQ(0, Write(Bytes(select.begin(), select.begin() + 3)));
       }},
      {"its status wrapper not read",
       [&] {
         ASSERT_EQ(0, Write(Cbw(2, size, 0x00, 0xF1)));
         ASSERT_EQ(0, Write(select));
       }},
      {"its reply not fetched",
       [&] {
         ASSERT_EQ(0, Write(Cbw(3, size, 0x00, 0xF1)));
         ASSERT_EQ(0, Write(select));
         ASSERT_EQ(13u, Read(20).size());
         ASSERT_EQ(0, Write(Cbw(3, 2048, 0x80, 0xF2)));
       }},
      {"a reply the key still owes",
       [&] {
         host_.ArmFault("r", "delay ms=300");
         ASSERT_EQ(0, Write(Cbw(4, size, 0x00, 0xF1)));
         ASSERT_EQ(0, Write(select));
       }},
  };
  Bytes data;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    key_.reset();
    key_ = Open(info);
    ASSERT_TRUE(key_);
    c.leave();
    key_.reset();
    key_ = Open(info);  // the next host
    ASSERT_TRUE(key_);
    ASSERT_TRUE(recover());
    EXPECT_EQ(0x9000, key_->Apdu(select, data));
    EXPECT_EQ(0x9000, key_->Apdu(Cmd("00B0000404"), data));
    EXPECT_EQ("8417", std::string(data.begin(), data.end()));
    std::uint8_t in[64];
    int got = 0;
    EXPECT_EQ(LIBUSB_ERROR_TIMEOUT, libusb_bulk_transfer(key_->handle(), key_->in(), in, 64, &got, 500));
  }
  // Without the recovery the next host is out of step: the reply the last one left comes first.
  ASSERT_EQ(0, Write(Cbw(5, size, 0x00, 0xF1)));
  ASSERT_EQ(0, Write(select));
  ASSERT_EQ(13u, Read(20).size());
  ASSERT_EQ(0, Write(Cbw(5, 2048, 0x80, 0xF2)));
  key_.reset();
  key_ = Open(info);
  ASSERT_TRUE(key_);
  Bytes reply;
  EXPECT_EQ(-99, key_->Transmit(select, reply));

  // A stall stays through the reset until its halt is cleared.
  Bytes bad = Cbw(6, size, 0x00, 0xF1);
  bad[0] = 'X';
  ASSERT_EQ(0, Write(bad));
  ASSERT_EQ(0, reset());
  EXPECT_EQ(LIBUSB_ERROR_PIPE, key_->Transmit(select, reply));
  ASSERT_TRUE(recover());
  EXPECT_EQ(0x9000, key_->Apdu(select, data));
  // Any other request stalls: Get Max LUN, the reset to another interface.
  std::uint8_t lun = 0;
  EXPECT_EQ(LIBUSB_ERROR_PIPE, libusb_control_transfer(key_->handle(), 0xA1, 0xFE, 0, 0, &lun, 1, 1000));
  EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND,
            libusb_control_transfer(key_->handle(), 0x21, 0xFF, 0, 1, nullptr, 0, 1000));

  // A key that cannot cut off a slow command (bot-reset-late) sends that command's status
  // wrapper, with its tag, once it ends: only a host that goes by the tags stays in step. With
  // ms, the command runs until the reset comes and ends that long after it, however long it had
  // still to run.
  const struct {
    const char* slow;
    const char* late;
    std::uint32_t tag;
  } slow[] = {{"delay ms=300", "bot-reset-late", 7},
              {"delay ms=600000", "bot-reset-late ms=100", 9}};
  for (const auto& c : slow) {
    SCOPED_TRACE(c.late);
    host_.ArmFault("r", c.slow);
    ASSERT_EQ(0, Write(Cbw(c.tag, size, 0x00, 0xF1)));
    ASSERT_EQ(0, Write(select));
    host_.ArmFault("r", c.late);
    ASSERT_TRUE(recover());
    ASSERT_EQ(0, Write(Cbw(c.tag + 1, size, 0x00, 0xF1)));
    ASSERT_EQ(0, Write(select));
    const Bytes late = Read(20);
    ASSERT_EQ(13u, late.size());
    EXPECT_EQ(c.tag, GetLe32(&late[4]));
    const Bytes own = Read(20);
    ASSERT_EQ(13u, own.size());
    EXPECT_EQ(c.tag + 1, GetLe32(&own[4]));
  }
}

// ---- HID ---------------------------------------------------------------------------------------

class Hid : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    key_ = Open(Plug("k", Transport::Hid));
    ASSERT_TRUE(key_);
  }
  std::unique_ptr<UsbKey> key_;
};

TEST_F(Hid, ReplyFaults) {
  struct Case {
    const char* fault;
    int rc;
  } cases[] = {
      {"hid-overlong", -11},               // announces 2049 bytes to a 2048-byte buffer
      {"hid-overrun", -11},                // a report runs past the announced length
      {"hid-short", -99},                  // ends before the announced length
      {"hid-more-time messages=3", 0},     // 0x60 messages first, then the reply
  };
  Bytes reply;
  for (const auto& c : cases) {
    host_.ArmFault("k", c.fault);
    EXPECT_EQ(c.rc, key_->Transmit(Cmd("F0F6000000"), reply)) << c.fault;
    // Whatever the host did not read is still queued: start each case on an empty pipe.
    Bytes drain(64);
    int got;
    while (libusb_bulk_transfer(key_->handle(), key_->in(), drain.data(), 64, &got, 50) == 0) {
    }
  }
  EXPECT_EQ(94u, reply.size());
}

TEST_F(Hid, BrokenReportsAreAnsweredWithWrongLength) {
  auto report = [](std::uint8_t b0, std::uint8_t len, std::uint8_t seq, std::uint8_t count) {
    Bytes r(64, 0);
    r[0] = b0;
    r[1] = len;
    r[2] = seq;
    r[3] = count;
    return r;
  };
  struct Case {
    const char* what;
    Bytes report;
  } cases[] = {
      {"out of order", report(0x80, 5, 1, 5)},
      {"count 0", report(0x80, 5, 0, 0)},
      {"count 61", report(0x80, 70, 0, 61)},
      {"last bit early", report(0x80, 70, 0, 60)},
      {"no last bit", report(0x00, 5, 0, 5)},
      {"short report", Bytes(63, 0)},
  };
  for (auto& c : cases) {
    int got;
    ASSERT_EQ(0, libusb_bulk_transfer(key_->handle(), key_->out(), c.report.data(),
                                      static_cast<int>(c.report.size()), &got, 0));
    std::uint8_t in[64];
    ASSERT_EQ(0, libusb_bulk_transfer(key_->handle(), key_->in(), in, 64, &got, 1000)) << c.what;
    EXPECT_EQ("800200026700", Hex(in, 6)) << c.what;
    EXPECT_NE("", host_.Log("k").back().note) << c.what;
  }
  Bytes data;
  EXPECT_EQ(0x9000, key_->Apdu(Cmd("00A4000002A310"), data));
}

TEST_F(Hid, ABrokenMessageIsAnsweredOnceAndTheNextMessagesGetTheirOwnReplies) {
  // Two reports of one 100-byte message whose first report breaks it (byte count 0): its second
  // report is dropped with it, so one 67 00 comes, then each SELECT's own reply.
  Bytes first(64, 0), second(64, 0);
  first[1] = 100;  // length 100, sequence 0, count 0
  second[0] = 0x80;
  second[1] = 100;
  second[2] = 1;
  second[3] = 40;
  int got;
  for (Bytes* r : {&first, &second})
    ASSERT_EQ(0, libusb_bulk_transfer(key_->handle(), key_->out(), r->data(), 64, &got, 0));
  std::uint8_t in[64];
  ASSERT_EQ(0, libusb_bulk_transfer(key_->handle(), key_->in(), in, 64, &got, 1000));
  EXPECT_EQ("800200026700", Hex(in, 6));
  Bytes data;
  EXPECT_EQ(0x9000, key_->Apdu(Cmd("00A4000002A310"), data));
  EXPECT_EQ(0x6A82, key_->Apdu(Cmd("00A40000027777"), data));
  EXPECT_EQ(LIBUSB_ERROR_TIMEOUT, libusb_bulk_transfer(key_->handle(), key_->in(), in, 64, &got, 200));
  std::vector<LogEntry> log = host_.Log("k");
  ASSERT_EQ(3u, log.size());
  EXPECT_TRUE(log[0].framing);
  EXPECT_NE(std::string::npos, log[0].Format().find(" framing note=hid: byte count 0")) << log[0].Format();
}

// A host that goes away before it read a reply (its process ended) leaves it in the key, whose
// reports carry no tag: the next host to read gets it first, after the "more time" messages the
// key sends while it still runs the command. A half-sent command is dropped at the next host's
// first report, and the key takes no bulk-only reset.
TEST_F(Hid, AReplyItsHostNeverReadWaitsForTheNextHost) {
  const KeyInfo info = Plug("r", Transport::Hid);
  std::unique_ptr<UsbKey> key = Open(info);
  ASSERT_TRUE(key);
  host_.ArmFault("r", "delay ms=900 extensions=1");
  Bytes report(64, 0);
  const Bytes command = Cmd("F0F6000000");
  report[0] = 0x80;
  report[1] = static_cast<std::uint8_t>(command.size());
  report[3] = static_cast<std::uint8_t>(command.size());
  std::copy(command.begin(), command.end(), report.begin() + 4);
  int got = 0;
  ASSERT_EQ(0, libusb_bulk_transfer(key->handle(), key->out(), report.data(), 64, &got, 0));
  key.reset();
  key = Open(info);  // the next host
  ASSERT_TRUE(key);
  std::vector<std::string> heads;
  std::uint8_t in[64];
  while (libusb_bulk_transfer(key->handle(), key->in(), in, 64, &got, 700) == 0)
    heads.push_back(Hex(in, 5));
  ASSERT_GE(heads.size(), 4u);
  EXPECT_EQ("8001000160", heads.front()) << "more time";
  EXPECT_EQ("005E003C", heads[heads.size() - 2].substr(0, 8)) << "the device information";
  EXPECT_EQ("805E0122", heads.back().substr(0, 8));

  // Half a 61-byte command, then the next host's own.
  Bytes first(64, 0);
  first[1] = 61;
  first[3] = 60;
  ASSERT_EQ(0, libusb_bulk_transfer(key->handle(), key->out(), first.data(), 64, &got, 0));
  key.reset();
  key = Open(info);
  ASSERT_TRUE(key);
  Bytes data;
  EXPECT_EQ(0x9000, key->Apdu(Cmd("00A4000002A310"), data));
  EXPECT_EQ(LIBUSB_ERROR_PIPE, libusb_control_transfer(key->handle(), 0x21, 0xFF, 0, 0, nullptr, 0, 1000));
}

// ---- CCID --------------------------------------------------------------------------------------

class Ccid : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    key_ = Open(Plug("k", Transport::Ccid));
    ASSERT_TRUE(key_);
  }
  // One raw message and the raw block that answers it.
  Bytes Raw(const std::string& hex) {
    Bytes m = FromHex(hex);
    int got;
    EXPECT_EQ(0, libusb_bulk_transfer(key_->handle(), key_->out(), m.data(), static_cast<int>(m.size()), &got, 500));
    Bytes in(512);
    EXPECT_EQ(0, libusb_bulk_transfer(key_->handle(), key_->in(), in.data(), 512, &got, 1000));
    in.resize(static_cast<std::size_t>(std::max(got, 0)));
    return in;
  }
  std::unique_ptr<UsbKey> key_;
};

TEST_F(Ccid, ReplyFaults) {
  struct Case {
    const char* fault;
    int rc;
  } cases[] = {
      {"ccid-split parts=3", 0},
      {"ccid-extensions messages=4", 0},      // not counted as time-outs
      {"delay ms=1500 extensions=1", 0},      // a time extension every 400 ms keeps it going
      {"partial-out bytes=3 count=*", 0},     // the host continues partial writes
      {"ccid-overlong announce=3000", -11},
      {"no-reply", LIBUSB_ERROR_TIMEOUT},     // the fourth 500 ms time-out ends the exchange
  };
  Bytes reply;
  for (const auto& c : cases) {
    host_.ArmFault("k", c.fault);
    EXPECT_EQ(c.rc, key_->Transmit(Cmd("F0F6000000"), reply)) << c.fault;
    host_.ClearFaults("k");
    Bytes drain(512);
    int got;
    while (libusb_bulk_transfer(key_->handle(), key_->in(), drain.data(), 512, &got, 50) == 0) {
    }
  }
}

TEST_F(Ccid, SlotMessages) {
  EXPECT_EQ("8100000000000140" "0500", Hex(Raw("6F050000000101000000" "F0F6000000")));  // slot 1
  EXPECT_EQ("8100000000000200" "0000", Hex(Raw("65000000000002000000")));     // slot status
  EXPECT_EQ("8100000000000301" "0000", Hex(Raw("63000000000003000000")));     // power off
  EXPECT_EQ("810000000000044" "1FE00", Hex(Raw("6F050000000004000000F0F6000000")));  // mute
  EXPECT_EQ("80020000000005000000" "3B00", Hex(Raw("62000000000005000000")));  // power on: ATR
  EXPECT_EQ("8100000000000640" "0000", Hex(Raw("6B000000000006000000")));     // unsupported
  Bytes data;
  EXPECT_EQ(0x9000, key_->Apdu(Cmd("00A4000002A310"), data));
}

}  // namespace
}  // namespace simkey::test
