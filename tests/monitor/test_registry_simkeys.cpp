// Keys from the simulated key behind the fake libusb, each served by the daemon's command proxy,
// registered through the control socket by arrival and removal messages sent from this process
// (the daemon's own), as the hot-plug thread sends them: slots and the keys' arrival numbers, the
// key sockets with commands reaching the key, removal while a client holds a key connection, keys
// that cannot be opened.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "proxy/TokenStorage.h"
#include "simkey_daemon.h"
#include "test_time.h"

namespace {

using namespace rnbtest;


// The device information command and where the shell number sits in its reply.
const Bytes kDeviceInfo = {0xF0, 0xF6, 0x00, 0x00, 0x00};
constexpr std::size_t kInfoSize = 92;
constexpr std::size_t kShellOffset = 52;

std::string ShellNumber(int n) {
  std::string shell = "92" + std::to_string(1000 + n);
  shell.resize(16, '7');
  return shell;
}

class SimKeys : public SimKeyDaemonTest {
 protected:
  simkey::KeyInfo Plug(const std::string& name, simkey::Transport transport, int n,
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
    simkey::PlugSpec spec;
    spec.name = name;
    spec.transport = transport;
    spec.dir = "/tmp/keys/" + std::string(::testing::UnitTest::GetInstance()
                                              ->current_test_info()
                                              ->name()) +
               "/" + name;
    spec.settings = {{"shell", ShellNumber(n)}};
    spec.settings.insert(spec.settings.end(), extra.begin(), extra.end());
    return host.Plug(spec);
  }
  // Posts the key message as the hot-plug thread does and waits for the empty reply.
  void Post(std::uint8_t type, const simkey::KeyInfo& key) {
    Client c = ControlClient();
    ASSERT_EQ(c.Exchange(KeyMessage(type, key.device_name)), kEmptyReply) << key.device_name;
  }
  Bytes SlotList() {
    Client c = ControlClient();
    return c.Exchange({0x00, 0x00, 0x02, 0xFF, 0xFF});
  }
  // The arrival number of the key in a slot as the control socket tells it (0: none), after
  // checking that the key's own socket tells the same.
  std::uint64_t Arrival(std::uint32_t slot) {
    Client c = ControlClient();
    const Bytes reply = c.Exchange(Cat({{KAVRO_MSG_DEVICE_ARRIVAL, 0x00, 0x04}, Be32(slot)}));
    EXPECT_EQ(reply.size(), 13u);
    if (reply.size() != 13) return 0;
    const Bytes number(reply.begin() + 3, reply.begin() + 11);
    std::uint64_t arrival = 0;
    for (std::uint8_t b : number) arrival = arrival << 8 | b;
    if (arrival != 0) {
      Client key(KeySocketPath(slot));
      EXPECT_TRUE(key.Send({0x11, 0x11, KAVRO_KEY_OP_ARRIVAL, 0x00}));
      EXPECT_EQ(key.Receive(10), Cat({number, {0x90, 0x00}})) << "the key's own socket";
    }
    return arrival;
  }
  // The arrival number and the store's writes of the key in a slot as the control socket tells
  // them (directory, private area, public area).
  std::vector<std::uint64_t> StoreWrites(std::uint32_t slot) {
    Client c = ControlClient();
    const Bytes reply = c.Exchange(Cat({{KAVRO_MSG_STORE_WRITES, 0x00, 0x04}, Be32(slot)}));
    EXPECT_EQ(reply.size(), 3u + 8 * (1 + KAVRO_STORE_FILES) + 2);
    return Numbers(reply, 3);
  }
  // The u64 big-endian numbers of a reply from byte from to its status word.
  static std::vector<std::uint64_t> Numbers(const Bytes& reply, std::size_t from) {
    std::vector<std::uint64_t> numbers;
    for (std::size_t at = from; at + 8 + 2 <= reply.size(); at += 8) {
      std::uint64_t n = 0;
      for (std::size_t i = 0; i < 8; ++i) n = n << 8 | reply[at + i];
      numbers.push_back(n);
    }
    return numbers;
  }
  // The shell number the key in a slot reports on its socket.
  std::string ShellOnSocket(std::uint32_t slot) {
    Client key(KeySocketPath(slot));
    if (!key.Send(kDeviceInfo)) return "no connection";
    const Bytes reply = key.Receive(kInfoSize + 2);
    if (reply.size() != kInfoSize + 2 || reply[kInfoSize] != 0x90 || reply[kInfoSize + 1] != 0) {
      return "bad reply";
    }
    return std::string(reply.begin() + kShellOffset, reply.begin() + kShellOffset + 16);
  }

};

TEST_F(SimKeys, SlotsFollowTheKeysAndEachSocketReachesItsKey) {
  Client waiter = ControlClient();
  ASSERT_TRUE(waiter.Send(WaitRequest(1, 0, 0)));

  const simkey::KeyInfo k1 = Plug("k1", simkey::Transport::Bot, 1);
  const simkey::KeyInfo k2 = Plug("k2", simkey::Transport::Hid, 2);
  Post(KAVRO_MSG_UKEYCOMMING, k1);
  EXPECT_EQ(waiter.ReceiveFrame(), ReplyFrame(KAVRO_MSG_REPLY, RecordBytes(Event(1, 1, 1))));
  Post(KAVRO_MSG_UKEYCOMMING, k2);
  EXPECT_EQ(SlotList(), ReplyFrame(0, Cat({HostU32(1), HostU32(2)})));
  EXPECT_EQ(ShellOnSocket(1), ShellNumber(1));
  EXPECT_EQ(ShellOnSocket(2), ShellNumber(2));
  // Every arrival has a number of its own.
  const std::uint64_t first = Arrival(1), second = Arrival(2);
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(Arrival(3), 0u) << "no key there";
  EXPECT_EQ(UsageRecordsWith("[" + ShellNumber(1) + "][Insert]"), 1u);

  // Unplug the first, plug a third: it takes slot 1.
  host.Unplug("k1");
  Post(KAVRO_MSG_UKEYREMOVE, k1);
  EXPECT_EQ(UsageRecordsWith("[" + ShellNumber(1) + "][Remove]"), 1u);
  EXPECT_EQ(Arrival(1), 0u);
  const simkey::KeyInfo k3 = Plug("k3", simkey::Transport::Ccid, 3);
  Post(KAVRO_MSG_UKEYCOMMING, k3);
  host.ClearLog("k3");
  // The slot's new key is another arrival; the arrival number never reaches the key.
  const std::uint64_t third = Arrival(1);
  EXPECT_NE(third, 0u);
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  EXPECT_EQ(Arrival(2), second);
  EXPECT_EQ(SlotList(), ReplyFrame(0, Cat({HostU32(1), HostU32(2)})));
  EXPECT_EQ(ShellOnSocket(1), ShellNumber(3));
  EXPECT_EQ(ShellOnSocket(2), ShellNumber(2));

  // The command reached the key through the secure channel, once.
  const std::vector<simkey::LogEntry> log = host.Log("k3");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].command, kDeviceInfo);
  EXPECT_TRUE(log[0].enveloped);
}

TEST_F(SimKeys, RemovalCompletesWhileAClientHoldsTheKeyConnection) {
  const simkey::KeyInfo k1 = Plug("k1", simkey::Transport::Hid, 1);
  Post(KAVRO_MSG_UKEYCOMMING, k1);
  Client holder(KeySocketPath(1));
  ASSERT_TRUE(holder.Send(kDeviceInfo));
  ASSERT_EQ(holder.Receive(kInfoSize + 2).size(), kInfoSize + 2);

  // The key is pulled out; a command sent before the removal arrives gets an error reply.
  host.Unplug("k1");
  ASSERT_TRUE(holder.Send(kDeviceInfo));
  const Bytes error = holder.ReceiveOnce();
  ASSERT_EQ(error.size(), 6u);
  EXPECT_EQ(error[4], 0xFF);
  EXPECT_EQ(error[5], 0xFF);

  // The client keeps its connection open and sends nothing: the removal does not wait for it.
  const auto start = std::chrono::steady_clock::now();
  Post(KAVRO_MSG_UKEYREMOVE, k1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, rnbtest::Scaled(std::chrono::seconds(3)));
  EXPECT_TRUE(holder.ClosedByPeer());
  EXPECT_EQ(SlotList(), (Bytes{0x00, 0x00, 0x02, 0x90, 0x00}));
}

TEST_F(SimKeys, KeyThatCannotBeOpenedIsNotRegistered) {
  host.ArmFault("k1", "claim-fail count=*");
  const simkey::KeyInfo k1 = Plug("k1", simkey::Transport::Bot, 1);
  Post(KAVRO_MSG_UKEYCOMMING, k1);
  EXPECT_EQ(SlotList(), (Bytes{0x00, 0x00, 0x02, 0x90, 0x00}));
  Client c = ControlClient();
  EXPECT_EQ(c.Exchange({0x07, 0x00, 0x02, 0xFF, 0xFF}), ReplyFrame(KAVRO_MSG_GETOFFSET, Be32(0)));
  EXPECT_EQ(UsageRecordsWith(ShellNumber(1)), 0u);
  EXPECT_FALSE(::access(KeySocketPath(1).c_str(), F_OK) == 0);

  // The same key once it can be opened: registered in slot 1.
  host.ClearFaults("k1");
  Post(KAVRO_MSG_UKEYCOMMING, k1);
  EXPECT_EQ(SlotList(), ReplyFrame(0, HostU32(1)));
  EXPECT_EQ(ShellOnSocket(1), ShellNumber(1));
}

TEST_F(SimKeys, KeyRefusingTheSecureChannelIsServedInPlain) {
  host.ArmFault("k1", "refuse-channel count=*");
  const simkey::KeyInfo k1 = Plug("k1", simkey::Transport::Ccid, 1);
  Post(KAVRO_MSG_UKEYCOMMING, k1);
  EXPECT_EQ(ShellOnSocket(1), ShellNumber(1));
  const std::vector<simkey::LogEntry> log = host.Log("k1");
  ASSERT_FALSE(log.empty());
  EXPECT_FALSE(log.back().enveloped);
  EXPECT_EQ(log.back().command, kDeviceInfo);
}

// The daemon counts the writes of each key's object store per file, as they pass to the key:
// an UPDATE BINARY counts for the file its connection selected last, one on a connection that
// selected nothing, and a drop of the card-file cache, for all three; a write of another file, one
// the daemon refused without passing it to the key, a read, or a command of another key counts
// for none. Each arrival starts at zero; no key: zeros.
// A connection asks on its key socket (11 11 0B) for the key's counts and its own writes among
// them, as the control socket and the steps before it tell them.
TEST_F(SimKeys, StoreWritesCountWhatEachFileOfTheStoreTook) {
  const simkey::KeyInfo k1 = Plug("k1", simkey::Transport::Hid, 1);
  const simkey::KeyInfo k2 = Plug("k2", simkey::Transport::Hid, 2);
  Post(KAVRO_MSG_UKEYCOMMING, k1);
  Post(KAVRO_MSG_UKEYCOMMING, k2);
  const std::uint64_t arrival = Arrival(1);
  using Counts = std::vector<std::uint64_t>;
  EXPECT_EQ(StoreWrites(1), (Counts{arrival, 0, 0, 0}));
  const auto select = [](std::uint16_t file) {
    return Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<std::uint8_t>(file >> 8),
                 static_cast<std::uint8_t>(file)};
  };
  const Bytes write = {0x00, 0xD6, 0x00, 0x00, 0x01, 0x00};
  const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x04};
  struct Step {
    std::vector<Bytes> commands;  // on one connection of the key in slot 1
    Counts after;                 // the counts then
    Counts mine;                  // those of the connection's own writes
  } steps[] = {
      // Refused by the daemon before any file was selected: it never reached the key.
      {{write}, {arrival, 0, 0, 0}, {0, 0, 0}},
      {{select(0xA314), read, write}, {arrival, 0, 0, 1}, {0, 0, 1}},
      {{select(0xA313), write, write}, {arrival, 0, 2, 1}, {0, 2, 0}},
      {{select(0xA312), write, select(0xA314), write}, {arrival, 1, 2, 2}, {1, 0, 1}},
      {{select(0xA311), write, read}, {arrival, 1, 2, 2}, {0, 0, 0}},
      {{write}, {arrival, 2, 3, 3}, {1, 1, 1}},
      {{{0x11, 0x11, 0x04, 0x00}}, {arrival, 3, 4, 4}, {1, 1, 1}},
  };
  for (const Step& step : steps) {
    Client key(KeySocketPath(1));
    for (const Bytes& command : step.commands) {
      ASSERT_TRUE(key.Send(command));
      EXPECT_GE(key.ReceiveOnce().size(), 2u);
    }
    // Counted by the time the reply came.
    EXPECT_EQ(StoreWrites(1), step.after);
    ASSERT_TRUE(key.Send({0x11, 0x11, KAVRO_KEY_OP_STORE_WRITES, 0x00}));
    const Bytes told = key.ReceiveOnce();
    ASSERT_EQ(told.size(), 8 * (1 + 2 * KAVRO_STORE_FILES) + 2);
    EXPECT_EQ(Bytes(told.end() - 2, told.end()), (Bytes{0x90, 0x00}));
    Counts expected = step.after;
    expected.insert(expected.end(), step.mine.begin(), step.mine.end());
    EXPECT_EQ(Numbers(told, 0), expected) << "on the key socket, with the connection's own";
  }
  EXPECT_EQ(StoreWrites(2), (Counts{Arrival(2), 0, 0, 0})) << "the other key's";
  EXPECT_EQ(StoreWrites(3), (Counts{0, 0, 0, 0})) << "no key there";
  host.Unplug("k1");
  Post(KAVRO_MSG_UKEYREMOVE, k1);
  EXPECT_EQ(StoreWrites(1), (Counts{0, 0, 0, 0}));
  Plug("k1", simkey::Transport::Hid, 1);
  Post(KAVRO_MSG_UKEYCOMMING, k1);
  const std::uint64_t again = Arrival(1);
  EXPECT_NE(again, arrival);
  EXPECT_EQ(StoreWrites(1), (Counts{again, 0, 0, 0})) << "a new arrival starts at zero";
}

}  // namespace
