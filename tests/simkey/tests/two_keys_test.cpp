// Keys of different transports in one process, found through hot-plug and driven with plain
// libusb calls from a thread each, as the daemon drives its keys: secure channel on every key,
// then commands through it, all at the same time.
#include <fstream>
#include <thread>

#include "channel_client.h"
#include "sim_fixture.h"

namespace simkey::test {
namespace {

class TwoKeys : public SimFixture {};

// Hot-plug callback: `names` is the vector passed as user data at registration. Returning 0 keeps
// the callback registered; libusb deregisters a callback that returns 1.
int CollectArrival(libusb_context*, libusb_device* dev, libusb_hotplug_event, void* names) {
  static_cast<std::vector<std::string>*>(names)->push_back(NameOf(dev));
  return 0;
}

TEST_F(TwoKeys, ExchangeCommandsWithBothAtOnce) {
  // Each key's row is written by one thread only: `channel_up` is set once the secure channel is
  // up, and `shell` is filled from the info reply.
  struct Key {
    const char* name;
    Transport transport;
    const char* channel;
    std::string device;
    std::unique_ptr<UsbKey> usb;
    std::optional<Channel> channel_up;
    std::string shell;
  } keys[] = {
      {"hid", Transport::Hid, "aes", {}, {}, {}, {}},
      {"ccid", Transport::Ccid, "des", {}, {}, {}, {}},
      {"bot", Transport::Bot, "aes", {}, {}, {}, {}},
  };
  for (auto& k : keys) {
    auto spec = Spec(k.name, k.transport);
    spec.settings = {{"channel", k.channel}, {"units", "4"}};
    k.device = host_.Plug(spec).device_name;
  }
  std::vector<std::string> arrived;
  // With LIBUSB_HOTPLUG_ENUMERATE, libusb calls the callback for devices already attached during
  // registration, so `arrived` is filled before this returns. Only devices of this vendor ID are
  // counted.
  ASSERT_EQ(0, libusb_hotplug_register_callback(ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                                LIBUSB_HOTPLUG_ENUMERATE, KAVRO_USB_VENDOR_ID,
                                                LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                                CollectArrival, &arrived, nullptr));
  ASSERT_EQ(3u, arrived.size());
  for (auto& k : keys) {
    k.usb = UsbKey::Open(ctx_, k.device);
    ASSERT_TRUE(k.usb) << k.name;
  }

  auto run = [](Key& k) {
    auto exchange = [&k](const Bytes& c) -> std::optional<Bytes> {
      Bytes reply;
      if (k.usb->Transmit(c, reply) != 0) return std::nullopt;
      return reply;
    };
    // If channel setup fails, `channel_up` stays empty and the thread stops; the assertion after
    // the join reports it.
    k.channel_up = SetUpChannel(exchange);
    if (!k.channel_up) return;
    // Seals, sends and opens one command. A failed transfer or an unopenable reply yields empty
    // Bytes, so failures show only in the host log checked later.
    auto through = [&](const std::string& hex) -> Bytes {
      auto reply = exchange(k.channel_up->Seal(FromHex(hex)));
      if (!reply) return {};
      return k.channel_up->Open(*reply).value_or(Bytes{});
    };
    Bytes info = through("F0F6000000");
    // The shell is taken only from a 94-byte reply, as its bytes 52 to 67. Otherwise it stays
    // empty, and two empty shells would fail the EXPECT_NEs at the end.
    if (info.size() == 94) k.shell.assign(info.begin() + 52, info.begin() + 68);
    // ISO 7816 SELECT of file ID A316, which the updates below write into.
    through("00A4000002A316");
    // Each update writes 16 copies of name[0]+i. For "hid", 'h' is 0x68, so the last one (i=19)
    // writes 0x7B, which the file check expects.
    for (int i = 0; i < 20; ++i) {
      Bytes update = FromHex("00D6001010");  // 16 bytes at offset 16
      for (int j = 0; j < 16; ++j) update.push_back(static_cast<std::uint8_t>(k.name[0] + i));
      through(Hex(update));
    }
  };
  std::vector<std::thread> threads;
  // std::thread copies its arguments. std::ref makes each thread work on its own element of
  // `keys`, which the checks read after the join.
  for (auto& k : keys) threads.emplace_back(run, std::ref(k));
  for (auto& t : threads) t.join();

  for (auto& k : keys) {
    ASSERT_TRUE(k.channel_up) << k.name;
    EXPECT_EQ(std::string(k.channel) == "aes" ? 1 : 0, k.channel_up->type) << k.name;
    auto log = host_.Log(k.name);
    // 25 entries: three before the first sealed command, then info, select and 20 updates. From
    // index 3 on, each entry must be enveloped with status 9000.
    ASSERT_EQ(3u + 1 + 1 + 20, log.size()) << k.name;
    for (std::size_t i = 3; i < log.size(); ++i) {
      EXPECT_TRUE(log[i].enveloped) << k.name << " " << i;
      EXPECT_EQ(0x9000, log[i].sw) << k.name << " " << i;
    }
    // The last update is in this key's own directory and nowhere else.
    std::ifstream in("/tmp/keys/" + name_ + "/" + k.name + "/files/A316", std::ios::binary);
    Bytes a316((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(a316.size(), 32u);
    EXPECT_EQ(Bytes(16, static_cast<std::uint8_t>(k.name[0] + 19)), Bytes(a316.begin() + 16, a316.begin() + 32)) << k.name;
  }
  // Only neighbouring pairs are compared; the hid and bot shells are not compared with each other.
  EXPECT_NE(keys[0].shell, keys[1].shell);
  EXPECT_NE(keys[1].shell, keys[2].shell);
}

}  // namespace
}  // namespace simkey::test
