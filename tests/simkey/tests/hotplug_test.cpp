// The fake libusb where real libusb's behaviour hides bugs: hot-plug enumeration during
// registration, live events only from event handling, BUSY for synchronous transfers inside a
// hot-plug callback, exclusive claims, NO_DEVICE after unplug with descriptors still readable,
// time-outs, and the bus as the device list and descriptors show it.
#include <dirent.h>

#include <vector>

#include "descriptors.h"
#include "sim_fixture.h"
#include "test_time.h"

namespace simkey::test {
namespace {

struct Event {
  std::string name;
  libusb_hotplug_event event;
  std::uint16_t vendor;
  int transfer_rc;
  int open_rc;
  int handle_rc;
};

// Records every callback; optionally tries I/O on the device inside it.
struct Recorder {
  std::vector<Event> events;
  bool try_io = false;
  bool nested_handling = false;  // also call event handling from inside the callback

  static int Callback(libusb_context* ctx, libusb_device* dev, libusb_hotplug_event event, void* self) {
    auto* r = static_cast<Recorder*>(self);
    libusb_device_descriptor d{};
    libusb_get_device_descriptor(dev, &d);  // must work for a device that left, too
    Event e{NameOf(dev), event, d.idVendor, 1, 1, 1};
    if (r->try_io && event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
      libusb_device_handle* h = nullptr;
      e.open_rc = libusb_open(dev, &h);
      if (h) {
        std::uint8_t report[64] = {0x80, 5, 0, 5, 0xF0, 0xF6, 0, 0, 0};
        int got = 0;
        e.transfer_rc = libusb_bulk_transfer(h, 0x02, report, 64, &got, 1000);
        if (e.transfer_rc == 0) libusb_bulk_transfer(h, 0x81, report, 64, &got, 1000);
        libusb_close(h);
      }
    }
    if (r->nested_handling) {
      timeval zero{0, 0};
      e.handle_rc = libusb_handle_events_timeout_completed(ctx, &zero, nullptr);
    }
    r->events.push_back(e);
    return 0;
  }
};

class Hotplug : public SimFixture {
 protected:
  int Register(Recorder& r, int events, int flags, libusb_context* ctx = nullptr) {
    return libusb_hotplug_register_callback(ctx ? ctx : ctx_, events, flags, KAVRO_USB_VENDOR_ID,
                                            LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                            &Recorder::Callback, &r, nullptr);
  }
  void Pump(libusb_context* ctx = nullptr) {
    timeval tv{0, 100000};
    ASSERT_EQ(0, libusb_handle_events_timeout_completed(ctx ? ctx : ctx_, &tv, nullptr));
  }
  // Handles events until `n` callbacks have come.
  void PumpUntil(Recorder& r, std::size_t n) {
    ASSERT_TRUE(WaitUntil([&] {
      timeval tv{0, 50000};
      libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
      return r.events.size() >= n;
    }));
  }
  std::vector<std::string> DeviceNames(libusb_context* ctx = nullptr) {
    libusb_device** list;
    ssize_t n = libusb_get_device_list(ctx ? ctx : ctx_, &list);
    std::vector<std::string> names;
    for (ssize_t i = 0; i < n; ++i) names.push_back(NameOf(list[i]));
    libusb_free_device_list(list, 1);
    return names;
  }
};

TEST_F(Hotplug, PresentKeysArriveDuringRegistration) {
  auto k1 = Plug("k1", Transport::Hid);
  auto k2 = Plug("k2", Transport::Ccid);
  libusb_context* fresh = nullptr;
  ASSERT_EQ(0, libusb_init(&fresh));  // starts with both keys on its bus
  ASSERT_EQ(1, libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG));
  Recorder in, out;
  ASSERT_EQ(0, Register(in, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_ENUMERATE, fresh));
  ASSERT_EQ(2u, in.events.size());  // inside the registration call
  EXPECT_EQ(k1.device_name, in.events[0].name);
  EXPECT_EQ(k2.device_name, in.events[1].name);
  ASSERT_EQ(0, Register(out, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_ENUMERATE, fresh));
  EXPECT_TRUE(out.events.empty());  // enumeration reports no departures
  Pump(fresh);
  EXPECT_EQ(2u, in.events.size());  // nothing more: they were there before the context
  libusb_exit(fresh);
}

TEST_F(Hotplug, ArrivalAfterInitIsReportedTwiceWithEnumerate) {
  auto k = Plug("k", Transport::Bot);  // after the fixture's context was made
  Recorder in;
  ASSERT_EQ(0, Register(in, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_ENUMERATE));
  EXPECT_EQ(1u, in.events.size());  // from the device list
  PumpUntil(in, 2);                 // and again from event handling, as libusb does
  EXPECT_EQ(k.device_name, in.events[1].name);
}

TEST_F(Hotplug, LiveEventsComeOnlyFromEventHandlingInOrder) {
  Recorder r;
  ASSERT_EQ(0, Register(r, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0));
  auto a = Plug("a", Transport::Hid);
  auto b = Plug("b", Transport::Bot);
  host_.Unplug("a");
  EXPECT_TRUE(r.events.empty());
  // The device list follows the bus at once, before any event is handled.
  EXPECT_EQ(std::vector<std::string>{b.device_name}, DeviceNames());
  PumpUntil(r, 3);
  ASSERT_EQ(3u, r.events.size());
  EXPECT_EQ(a.device_name, r.events[0].name);
  EXPECT_EQ(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, r.events[0].event);
  EXPECT_EQ(b.device_name, r.events[1].name);
  EXPECT_EQ(a.device_name, r.events[2].name);
  EXPECT_EQ(LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, r.events[2].event);
  EXPECT_EQ(KAVRO_USB_VENDOR_ID, r.events[2].vendor);  // the departed device's descriptor

  // A foreign vendor id does not match the filter.
  auto foreign = Spec("f", Transport::Hid);
  foreign.vendor_id = 0x1234;
  host_.Plug(foreign);
  Pump();
  EXPECT_EQ(3u, r.events.size());
  EXPECT_EQ(2u, DeviceNames().size());
}

TEST_F(Hotplug, TransfersInsideEventHandlingCallbacksAreBusy) {
  Recorder live;
  live.try_io = true;
  live.nested_handling = true;
  ASSERT_EQ(0, Register(live, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0));
  Plug("k", Transport::Hid);
  PumpUntil(live, 1);
  EXPECT_EQ(0, live.events[0].open_rc);  // opening works
  EXPECT_EQ(LIBUSB_ERROR_BUSY, live.events[0].transfer_rc);
  EXPECT_EQ(LIBUSB_ERROR_BUSY, live.events[0].handle_rc);  // so is event handling

  // Inside the registration's enumeration the same I/O works.
  Recorder enumerated;
  enumerated.try_io = true;
  ASSERT_EQ(0, Register(enumerated, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_ENUMERATE));
  ASSERT_EQ(1u, enumerated.events.size());
  EXPECT_EQ(0, enumerated.events[0].transfer_rc);
}

TEST_F(Hotplug, ClaimsAreExclusiveAcrossHandles) {
  auto k = Plug("k", Transport::Ccid);
  libusb_device** list;
  ASSERT_EQ(1, libusb_get_device_list(ctx_, &list));
  libusb_device_handle *h1, *h2;
  ASSERT_EQ(0, libusb_open(list[0], &h1));
  ASSERT_EQ(0, libusb_open(list[0], &h2));  // opening is not exclusive
  libusb_free_device_list(list, 1);
  EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_detach_kernel_driver(h1, 0));
  EXPECT_EQ(0, libusb_claim_interface(h1, 0));
  EXPECT_EQ(0, libusb_claim_interface(h1, 0));  // again by the holder: fine
  EXPECT_EQ(LIBUSB_ERROR_BUSY, libusb_claim_interface(h2, 0));
  std::uint8_t buf[64];
  int got;
  EXPECT_EQ(LIBUSB_ERROR_BUSY, libusb_bulk_transfer(h2, 0x02, buf, 10, &got, 100));
  EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_release_interface(h2, 0));
  EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_claim_interface(h1, 1));
  EXPECT_EQ(0, libusb_release_interface(h1, 0));
  EXPECT_EQ(0, libusb_claim_interface(h2, 0));
  libusb_close(h2);  // closing gives the claim back
  EXPECT_EQ(0, libusb_claim_interface(h1, 0));
  libusb_close(h1);

  host_.ArmFault("k", "claim-fail count=3");
  host_.ArmFault("k", "open-fail");
  int rc = 0;
  EXPECT_FALSE(Open(k, &rc));
  EXPECT_EQ(LIBUSB_ERROR_ACCESS, rc);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(Open(k, &rc));
    EXPECT_EQ(LIBUSB_ERROR_BUSY, rc);
  }
  EXPECT_TRUE(Open(k));  // the fourth try, as the daemon's connect makes it
}

TEST_F(Hotplug, AfterUnplugEverythingButTheDescriptorsFails) {
  auto k = Plug("k", Transport::Bot);
  auto key = Open(k);
  ASSERT_TRUE(key);
  libusb_device* dev = libusb_ref_device(libusb_get_device(key->handle()));
  host_.Unplug("k");
  std::uint8_t buf[31] = {};
  int got;
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, libusb_bulk_transfer(key->handle(), key->out(), buf, 31, &got, 0));
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, libusb_bulk_transfer(key->handle(), key->in(), buf, 13, &got, 0));
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, libusb_release_interface(key->handle(), 0));
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, libusb_claim_interface(key->handle(), 0));
  libusb_device_handle* h = nullptr;
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, libusb_open(dev, &h));
  EXPECT_TRUE(DeviceNames().empty());
  // What the held device says about itself stays readable.
  EXPECT_EQ(k.device_name, NameOf(dev));
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(0, libusb_get_active_config_descriptor(dev, &config));
  EXPECT_EQ(LIBUSB_CLASS_MASS_STORAGE, config->interface[0].altsetting[0].bInterfaceClass);
  libusb_free_config_descriptor(config);
  libusb_unref_device(dev);
}

// Every closed handle's connection is closed on the key host's side as well, the last one
// included: a process that holds the host (as tests do) counts its descriptors.
TEST_F(Hotplug, ClosedHandlesLeaveNoDescriptorBehind) {
  auto openDescriptors = [] {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (readdir(d) != nullptr) ++n;
      closedir(d);
    }
    return n;
  };
  auto k = Plug("k", Transport::Hid);
  const int before = openDescriptors();
  for (int round = 0; round < 3; ++round) {
    auto key = Open(k);
    ASSERT_TRUE(key);
    Bytes data;
    EXPECT_EQ(0x9000, key->Apdu(FromHex("F0F6000000"), data));
    if (round == 2) host_.Unplug("k");  // the last one ends with its key gone
  }
  EXPECT_TRUE(WaitUntil([&] { return openDescriptors() <= before; }))
      << before << " descriptors before, " << openDescriptors() << " after";
}

TEST_F(Hotplug, TimeOutsAreHonoured) {
  auto key = Open(Plug("k", Transport::Ccid));
  ASSERT_TRUE(key);
  std::uint8_t buf[64];
  int got = -1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LIBUSB_ERROR_TIMEOUT, libusb_bulk_transfer(key->handle(), key->in(), buf, 64, &got, 300));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(0, got);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, rnbtest::Scaled(std::chrono::seconds(10)));
  Pump();  // the key's arrival
  timeval tv{0, 200000};
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, libusb_handle_events_timeout_completed(ctx_, &tv, nullptr));  // nothing happens
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(Hotplug, BusPositionAndDescriptors) {
  struct Case {
    Transport transport;
    std::vector<std::uint8_t> ports;
    bool out_first;
    int extra;  // class descriptor bytes after the interface descriptor
    std::uint8_t attributes;
  } cases[] = {
      {Transport::Bot, {3}, false, 0, LIBUSB_TRANSFER_TYPE_BULK},
      {Transport::Hid, {2, 1}, false, 9, LIBUSB_TRANSFER_TYPE_INTERRUPT},
      {Transport::Ccid, {1, 4, 2}, true, 54, LIBUSB_TRANSFER_TYPE_BULK},
  };
  const char* names[] = {"3a59-0101-2-9-3-3", "3a59-0101-2-10-1-2.1", "3a59-0101-2-11-2-1.4.2"};
  for (std::size_t i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    auto spec = Spec("k" + std::to_string(i), c.transport);
    spec.bus = 2;
    spec.address = static_cast<std::uint8_t>(9 + i);
    spec.ports = c.ports;
    spec.out_endpoint_first = c.out_first;
    auto info = host_.Plug(spec);
    EXPECT_EQ(names[i], info.device_name);
    libusb_device** list;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    libusb_device* dev = nullptr;
    for (ssize_t j = 0; j < n; ++j)
      if (NameOf(list[j]) == info.device_name) dev = list[j];
    ASSERT_TRUE(dev);
    EXPECT_EQ(2, libusb_get_bus_number(dev));
    EXPECT_EQ(c.ports.back(), libusb_get_port_number(dev));
    std::uint8_t short_buf[1];
    EXPECT_EQ(c.ports.size() > 1 ? LIBUSB_ERROR_OVERFLOW : 1, libusb_get_port_numbers(dev, short_buf, 1));
    libusb_config_descriptor* config;
    ASSERT_EQ(0, libusb_get_active_config_descriptor(dev, &config));
    const auto& alt = config->interface[0].altsetting[0];
    EXPECT_EQ(usb::InterfaceClass(c.transport), alt.bInterfaceClass);
    ASSERT_EQ(2, alt.bNumEndpoints);
    EXPECT_EQ(c.out_first ? 0x02 : 0x81, alt.endpoint[0].bEndpointAddress);
    EXPECT_EQ(c.attributes, alt.endpoint[0].bmAttributes & 3);
    EXPECT_EQ(c.extra, alt.extra_length);
    EXPECT_EQ(64, libusb_get_max_packet_size(dev, 0x81));
    libusb_free_config_descriptor(config);
    libusb_free_device_list(list, 1);
  }
  auto odd = Spec("odd", Transport::Hid);
  odd.interface_class = 7;
  host_.Plug(odd);
  EXPECT_EQ(4u, DeviceNames().size());
}

TEST_F(Hotplug, DefaultContext) {
  auto k = Plug("k", Transport::Bot);
  ASSERT_EQ(0, libusb_init(nullptr));
  ASSERT_EQ(0, libusb_init(nullptr));  // counted
  libusb_device** list;
  ASSERT_EQ(1, libusb_get_device_list(nullptr, &list));
  EXPECT_EQ(k.device_name, NameOf(list[0]));
  libusb_free_device_list(list, 1);
  libusb_exit(nullptr);
  EXPECT_EQ(1, libusb_get_device_list(nullptr, &list));  // still there: one user left
  libusb_free_device_list(list, 1);
  libusb_exit(nullptr);
}

TEST_F(Hotplug, HostGoingAwayUnplugsEverythingAndComingBackPlugsAgain) {
  Recorder r;
  ASSERT_EQ(0, Register(r, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0));
  Plug("k", Transport::Hid);
  PumpUntil(r, 1);
  host_.Stop();
  PumpUntil(r, 2);
  EXPECT_EQ(LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, r.events[1].event);
  EXPECT_TRUE(DeviceNames().empty());
  host_.Start(socket_);  // the key is still plugged into the restarted host
  PumpUntil(r, 3);
  EXPECT_EQ(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, r.events[2].event);
  EXPECT_EQ(r.events[0].name, r.events[2].name);
}

}  // namespace
}  // namespace simkey::test
