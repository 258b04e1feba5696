// Messages of the daemon's control socket: what is sent, how replies are read and copied, event
// waits with their cancel, and the per-call connection guard.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "FakeDaemon.h"
#include "TestSupport.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "krwerror.h"
#include "other_user.h"
#include "test_time.h"

namespace {

using rnbtest::Answer;
using rnbtest::Bytes;
using rnbtest::Concat;
using rnbtest::ControlReply;
using rnbtest::FakeDaemon;
using rnbtest::Hex;
using rnbtest::ThrownCode;

Bytes HostU32(std::uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

Bytes EventRecord(std::uint32_t type, std::uint32_t ringOffset, std::uint32_t slot) {
  _KAVRO_EVENT_INFO e{};
  e.EventType = type;
  e.RingOffset = ringOffset;
  e.SlotID = slot;
  const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(&e);
  return Bytes(p, p + sizeof(e));
}

// The daemon's control side as the protocol describes it, with a fixed key list and ring.
class ControlSide {
 public:
  Bytes slots;              // payload of the key list (host-order u32 ids)
  std::uint32_t ring = 42;  // write index
  Bytes nextEvent;          // record delivered to a wait; empty: none
  bool park = true;         // mode 0 with no event gets no answer

  Answer Handle(const Bytes& c) {
    switch (c[0]) {
      case KAVRO_MSG_DEVICE_ENUM:
        return Answer::Reply(ControlReply(0, slots));
      case KAVRO_MSG_DEVICE_EXIST:
        return Answer::Reply(ControlReply(1, {static_cast<std::uint8_t>(c[6] == 3 ? 1 : 0)}));
      case KAVRO_MSG_STORE_WRITES:  // slot 3: arrival 0x0102030405060708, counts 1, 2, 0x10000000A
        return Answer::Reply(ControlReply(
            KAVRO_MSG_STORE_WRITES,
            c[6] == 3 ? Hex("01 02 03 04 05 06 07 08 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02"
                            " 00 00 00 01 00 00 00 0A")
                      : Bytes(32, 0)));
      case KAVRO_MSG_REQUEST:
        if (!nextEvent.empty()) return Answer::Reply(ControlReply(5, nextEvent));
        if (c[7] == 1) return Answer::Reply(ControlReply(8, {0}));
        return Answer::None();
      case KAVRO_MSG_APPEND:
        return Answer::Reply(ControlReply(5, {}));
      case KAVRO_MSG_GETOFFSET:
        return Answer::Reply(ControlReply(7, Hex("00 00 00 2A")));
      default:
        return Answer::None();
    }
  }
};

class ControlMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon.Serve(0, [this](const Bytes& c) { return side.Handle(c); });
    ins.Init(0);
    ins.ConnectSocket();
  }
  void TearDown() override { ins.CloseSocket(); }
  Bytes Last() {
    EXPECT_TRUE(daemon.WaitForCommands(0, 1));
    return daemon.Commands(0).back();
  }

  ControlSide side;
  FakeDaemon daemon;
  CKavroSocketIns ins;
};

TEST_F(ControlMessages, MessagesAreSentByteForByte) {
  unsigned int value = 0;
  EXPECT_EQ(ins.Kavro_ContextInit(&value), 0);
  EXPECT_EQ(Last(), Hex("07 00 02 FF FF"));
  EXPECT_EQ(value, 42u);

  EXPECT_EQ(ins.Kavro_GetReaderList(nullptr, &value, 0), 0);
  EXPECT_EQ(Last(), Hex("00 00 02 FF FF"));

  EXPECT_EQ(ins.Kavro_DeviceExists(3), 0);
  EXPECT_EQ(Last(), Hex("01 00 04 00 00 00 03"));
  EXPECT_EQ(static_cast<unsigned int>(ins.Kavro_DeviceExists(0x0102)), 0x8010002Eu);
  EXPECT_EQ(Last(), Hex("01 00 04 00 00 01 02"));

  std::uint64_t arrival = 0;
  std::uint64_t writes[KAVRO_STORE_FILES] = {};
  EXPECT_EQ(ins.Kavro_GetStoreWrites(3, &arrival, writes), 0);
  EXPECT_EQ(Last(), Hex("0B 00 04 00 00 00 03"));
  EXPECT_EQ(arrival, 0x0102030405060708u);
  EXPECT_EQ(writes[0], 1u);
  EXPECT_EQ(writes[1], 2u);
  EXPECT_EQ(writes[2], 0x10000000Au);
  EXPECT_EQ(ins.Kavro_GetStoreWrites(4, &arrival, writes), 0);
  EXPECT_EQ(arrival, 0u) << "no key";

  const Bytes record = EventRecord(101, 0, 2);
  _KAVRO_EVENT_INFO event;
  std::memcpy(&event, record.data(), sizeof(event));
  EXPECT_EQ(ins.Kavro_AppendEventInfo(7, &event), 0);
  EXPECT_EQ(Last(), Concat(Hex("06 01 4C"), record));

  value = 0x0A;
  EXPECT_EQ(static_cast<unsigned int>(ins.Kavro_WaitForEvent(1, 1, &event, &value)), 0xE011FFFFu);
  EXPECT_EQ(Last(), Hex("04 00 09 00 00 00 01 01 00 00 00 0A"));
  EXPECT_EQ(value, 0x0Au);  // nothing new: the offset stays
  EXPECT_EQ(ins.Kavro_ContextFinal(), 0);
}

TEST_F(ControlMessages, KeyListsAreCopiedWithinTheCallersArray) {
  struct Case {
    Bytes payload;
    unsigned int capacity;
    unsigned int count;
    unsigned int copied;
  };
  const Case cases[] = {
      {{}, 4, 0, 0},
      {Concat(HostU32(1), HostU32(3)), 4, 2, 2},
      {Concat(HostU32(1), HostU32(3)), 1, 2, 1},
      {Concat(HostU32(7), Hex("00 00")), 4, 1, 1},  // a broken tail is no slot
  };
  for (const Case& c : cases) {
    side.slots = c.payload;
    unsigned int ids[5] = {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
    unsigned int count = 99;
    EXPECT_EQ(ins.Kavro_GetReaderList(ids, &count, c.capacity), 0);
    EXPECT_EQ(count, c.count);
    for (unsigned int i = 0; i < 5; ++i) {
      if (i < c.copied) {
        unsigned int want = 0;
        std::memcpy(&want, c.payload.data() + 4 * i, 4);
        EXPECT_EQ(ids[i], want);
      } else {
        EXPECT_EQ(ids[i], 0xEEEEEEEEu) << i;
      }
    }
  }
}

TEST_F(ControlMessages, AnEventIsCopiedAsOneRecordAndMovesTheOffset) {
  struct {
    _KAVRO_EVENT_INFO event;
    std::uint8_t guard[64];
  } out;
  std::memset(&out, 0xEE, sizeof(out));
  // A record followed by bytes no record has: only the 332 bytes are taken.
  side.nextEvent = Concat(EventRecord(2, 13, 4), Bytes(40, 0x77));
  unsigned int offset = 12;
  EXPECT_EQ(ins.Kavro_WaitForEvent(0, 1, &out.event, &offset), 0);
  EXPECT_EQ(out.event.EventType, 2u);
  EXPECT_EQ(out.event.SlotID, 4u);
  EXPECT_EQ(offset, 13u);
  for (std::uint8_t b : out.guard) ASSERT_EQ(b, 0xEE);

  // A record cut short is refused and the offset stays.
  side.nextEvent = Bytes(20, 0x01);
  EXPECT_EQ(ThrownCode([&] { ins.Kavro_WaitForEvent(0, 0, &out.event, &offset); }), 0xE011FFFFu);
  EXPECT_EQ(offset, 13u);
}

TEST_F(ControlMessages, ControlRepliesAreReadUpToTheirAnnouncedLength) {
  daemon.Serve(0, [](const Bytes& c) {
    if (c[0] != KAVRO_MSG_REQUEST) return Answer::None();
    Bytes reply = ControlReply(5, EventRecord(1, 5, 2));
    return Answer{{Bytes(reply.begin(), reply.begin() + 100), Bytes(reply.begin() + 100, reply.end())},
                  false};
  });
  CKavroSocketIns split;
  split.Init(0);
  split.ConnectSocket();
  _KAVRO_EVENT_INFO event{};
  unsigned int offset = 4;
  EXPECT_EQ(split.Kavro_WaitForEvent(0, 0, &event, &offset), 0);
  EXPECT_EQ(event.EventType, 1u);
  EXPECT_EQ(offset, 5u);
  split.CloseSocket();
}

TEST_F(ControlMessages, ARepliesLengthBeyondTheBufferIsALostConnection) {
  daemon.Serve(0, [](const Bytes&) { return Answer::Reply(Hex("07 FF FF 00 00")); });
  CKavroSocketIns bogus;
  bogus.Init(0);
  bogus.ConnectSocket();
  unsigned int offset = 0;
  EXPECT_EQ(ThrownCode([&] { bogus.Kavro_ContextInit(&offset); }), 0x8010002Eu);
  bogus.CloseSocket();
}

TEST_F(ControlMessages, CancelEndsAParkedWait) {
  _KAVRO_EVENT_INFO event{};
  unsigned int offset = 42;
  std::thread canceller([this] {
    daemon.WaitForCommands(0, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ins.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ThrownCode([&] { ins.Kavro_WaitForEvent(0, 0, &event, &offset); }), 0x8010002Eu);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, rnbtest::Scaled(std::chrono::seconds(10)));
  EXPECT_EQ(offset, 42u);
}

// The slot list asked with standard input closed: slots 1 and 3, on a socket above 2, and
// standard input still closed. (A first call, with standard input open, lets the library open
// what it keeps open, its trace file, as a process does long before.)
RNB_BODY(ListsWithoutStandardInput) {
  CKavroSocketIns mine;
  unsigned int ids[4] = {}, count = 0;
  int socket = -1;
  try {
    CSlotAutoConnectAndLock(mine, 0)->Kavro_GetReaderList(ids, &count, 4);
    ::close(0);
    count = 0;
    CSlotAutoConnectAndLock call(mine, 0);
    socket = call->GetSocketID();
    call->Kavro_GetReaderList(ids, &count, 4);
  } catch (...) {
    return 1;
  }
  errno = 0;
  return rnbtest::Pass(count == 2 && ids[1] == 3 && socket > 2 && ::fcntl(0, F_GETFD) == -1 &&
                       errno == EBADF);
}

// A process started with standard input closed: the system hands the first socket out as
// descriptor 0, which means "no socket" to the client. The call works at once, and standard
// input is left closed, not taken over by a socket.
TEST_F(ControlMessages, AProcessWithoutStandardInputGetsItsSlotListAtOnce) {
  side.slots = Concat(HostU32(1), HostU32(3));
  EXPECT_EQ(rnbtest::InChild("ListsWithoutStandardInput"), 0u);
}

TEST(SlotGuard, OneConnectionPerCall) {
  FakeDaemon daemon;
  daemon.Serve(3, [](const Bytes&) { return Answer::Reply(Hex("90 00")); });
  CKavroSocketIns ins;
  {
    CSlotAutoConnectAndLock guard(ins, 3);
    EXPECT_EQ(guard->GetSlotID(), 3u);
    EXPECT_GT(guard->GetSocketID(), 0);
    EXPECT_EQ(guard->SetPinFlags(0), 0);
  }
  EXPECT_EQ(ins.GetSocketID(), 0);

  CKavroSocketIns absent;
  EXPECT_EQ(ThrownCode([&] { CSlotAutoConnectAndLock guard(absent, 4); }), 0x8010002Eu);
  EXPECT_EQ(absent.GetSocketID(), 0);
}

}  // namespace
