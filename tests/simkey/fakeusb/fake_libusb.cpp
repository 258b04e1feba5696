// A libusb-1.0 whose USB bus is the key host of the simulated keys (see ../README.md).
//
// A context with hot-plug callbacks keeps one connection to the host, which reports the devices
// present and then every arrival and departure; a context without asks the host for the devices
// present whenever it looks at the bus (as libusb enumerates), so that contexts nobody handles
// events on never hold up the host. As in real libusb, a context's device list follows the bus
// at once while hot-plug callbacks run only inside libusb_handle_events*() or, with
// LIBUSB_HOTPLUG_ENUMERATE, inside libusb_hotplug_register_callback(). Each open handle has a
// connection of its own that carries its requests; the host owns claims and transfers.
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "config_parser.h"
#include "wire.h"

namespace wire = simkey::wire;
using Clock = std::chrono::steady_clock;

// A device as this library hands it out, built from one arrival record of the key host. It is
// counted by reference and freed on the last libusb_unref_device(). Its fields are copied at
// arrival and never re-read, so a departed device still answers descriptor and port queries.
struct libusb_device {
  // Starts at 1 for the reference held by the context's device map. Queue(), libusb_ref_device()
  // and open handles each add one.
  std::atomic<int> refs{1};
  libusb_context* ctx = nullptr;
  // The host's identifier for the device. It keys the context's device map and goes in every
  // handle request, so a second arrival with the same id is dropped.
  std::uint64_t id = 0;
  std::uint8_t bus = 0, address = 0, speed = 0, port_count = 0;
  // Port path from the root, of which only the first port_count entries are meaningful. NewDevice
  // rejects records with more than seven.
  std::uint8_t ports[7] = {};
  libusb_device_descriptor descriptor{};
  std::vector<std::uint8_t> config;  // raw configuration descriptor
};

// An open device. It holds a reference on dev until libusb_close() and has a host connection of
// its own, separate from the context's.
struct libusb_device_handle {
  libusb_device* dev = nullptr;
  std::mutex io;  // one request at a time on the handle's connection
  // Set to -1 once a request fails on the connection, after which every request answers
  // LIBUSB_ERROR_NO_DEVICE.
  int fd = -1;
};

namespace {

// A registered hot-plug callback. The handle is unique within its context; events is a bit mask of
// arrival and departure; each match field is either a value or LIBUSB_HOTPLUG_MATCH_ANY.
struct HotplugCallback {
  int handle;
  int events;
  int vendor_id, product_id, dev_class;
  libusb_hotplug_callback_fn fn;
  void* user_data;
};

// An arrival or departure waiting for Dispatch(), which drops its reference once every matching
// callback has run.
struct PendingEvent {
  libusb_device* dev;  // holds a reference
  libusb_hotplug_event event;
};

// Minimum gap between attempts to reach the host from a context with callbacks, so a missing host
// is not retried on every call.
constexpr auto kReconnectInterval = std::chrono::milliseconds(200);
// How long TakeSnapshot waits for each frame of the host's device list before giving up on the
// connection.
constexpr int kSnapshotWaitMs = 10000;

}  // namespace

// State behind a libusb context. Every field but wake is guarded by m, and m is never held while
// user callbacks run, so callbacks may call back into the library.
struct libusb_context {
  std::mutex m;
  int fd = -1;    // connection to the host, -1 while there is none
  int wake = -1;  // eventfd: libusb_interrupt_event_handler()
  // Bytes received on fd that do not yet make up a whole frame; ReadAvailable keeps the tail here
  // between calls.
  std::vector<std::uint8_t> rx;
  std::map<std::uint64_t, libusb_device*> devices;  // present devices, one reference each
  std::deque<PendingEvent> pending;                 // hot-plug events not yet dispatched
  std::vector<HotplugCallback> callbacks;
  // Source of callback handles: 1, 2, 3 and so on, never reused within a context.
  int next_callback = 1;
  // Earliest time EnsureConnected may try again. Zero means at once, which Deregister restores
  // when it drops the connection.
  Clock::time_point next_connect{};
  // Number of libusb_init(nullptr) calls not yet matched by libusb_exit(nullptr); only meaningful
  // on the default context.
  int default_users = 0;
};

namespace {

// Guards g_default and its default_users count.
std::mutex g_default_mutex;
libusb_context* g_default = nullptr;

// Contexts whose hot-plug callbacks this thread is running from event handling.
thread_local std::vector<libusb_context*> t_dispatching;

// True while this thread is inside Dispatch() for ctx. Event handling and synchronous transfers
// then refuse with LIBUSB_ERROR_BUSY instead of nesting.
bool Dispatching(const libusb_context* ctx) {
  return std::find(t_dispatching.begin(), t_dispatching.end(), ctx) != t_dispatching.end();
}

// A null context means the default one, which is null itself before libusb_init(nullptr) or after
// its last libusb_exit(nullptr).
libusb_context* Resolve(libusb_context* ctx) {
  if (ctx) return ctx;
  std::lock_guard<std::mutex> lock(g_default_mutex);
  return g_default;
}

// Opens a stream to the Unix socket named by the environment variable and announces the role,
// protocol version and process id. Returns -1 when the variable is unset, empty or too long for
// sun_path with its terminator, or when connecting or sending fails.
int ConnectHost(wire::Role role) {
  const char* path = std::getenv(wire::kSocketEnv);
  if (!path || !*path || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  wire::Hello hello{static_cast<std::uint8_t>(role), wire::kVersion,
                    static_cast<std::uint32_t>(::getpid())};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !wire::SendFrame(fd, &hello, sizeof hello)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Builds a device from an arrival frame laid out as a DeviceRecord followed directly by the raw
// configuration descriptor. For example, a config_length of 32 requires a frame exactly
// sizeof(DeviceRecord) + 32 bytes long. Any other size, or more than seven ports, yields null.
libusb_device* NewDevice(libusb_context* ctx, const std::vector<std::uint8_t>& frame) {
  if (frame.size() < sizeof(wire::DeviceRecord)) return nullptr;
  wire::DeviceRecord rec;
  std::memcpy(&rec, frame.data(), sizeof rec);
  if (rec.port_count > 7 || frame.size() != sizeof rec + rec.config_length) return nullptr;
  auto* dev = new libusb_device;
  dev->ctx = ctx;
  dev->id = rec.device_id;
  dev->bus = rec.bus;
  dev->address = rec.address;
  dev->speed = rec.speed;
  dev->port_count = rec.port_count;
  std::memcpy(dev->ports, rec.ports, sizeof dev->ports);
  const std::uint8_t* d = rec.device_descriptor;
  libusb_device_descriptor& desc = dev->descriptor;
  // The 18-byte device descriptor is unpacked field by field, with multi-byte fields little-endian
  // as USB sends them. For example, bytes 0x50 0x10 at offsets 8 and 9 give idVendor 0x1050.
  desc.bLength = d[0];
  desc.bDescriptorType = d[1];
  desc.bcdUSB = static_cast<std::uint16_t>(d[2] | d[3] << 8);
  desc.bDeviceClass = d[4];
  desc.bDeviceSubClass = d[5];
  desc.bDeviceProtocol = d[6];
  desc.bMaxPacketSize0 = d[7];
  desc.idVendor = static_cast<std::uint16_t>(d[8] | d[9] << 8);
  desc.idProduct = static_cast<std::uint16_t>(d[10] | d[11] << 8);
  desc.bcdDevice = static_cast<std::uint16_t>(d[12] | d[13] << 8);
  desc.iManufacturer = d[14];
  desc.iProduct = d[15];
  desc.iSerialNumber = d[16];
  desc.bNumConfigurations = d[17];
  dev->config.assign(frame.begin() + sizeof rec, frame.end());
  return dev;
}

// The event needs its own reference because the device also stays in the device map.
void Queue(libusb_context* ctx, libusb_device* dev, libusb_hotplug_event event) {
  dev->refs.fetch_add(1);
  ctx->pending.push_back({dev, event});
}

// The device left: out of the list, a LEFT event queued. Context lock held.
void Depart(libusb_context* ctx, std::uint64_t id) {
  // An unknown id is ignored, so a departure reported twice, or for a device never seen, queues
  // nothing.
  auto it = ctx->devices.find(id);
  if (it == ctx->devices.end()) return;
  libusb_device* dev = it->second;
  ctx->devices.erase(it);
  ctx->pending.push_back({dev, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT});  // takes the list's reference
}

// Used when the host's connection breaks. Every present device is treated as gone and gets a LEFT
// event, so callbacks see the bus empty out.
void Disconnect(libusb_context* ctx) {
  if (ctx->fd >= 0) ::close(ctx->fd);
  ctx->fd = -1;
  ctx->rx.clear();
  while (!ctx->devices.empty()) Depart(ctx, ctx->devices.begin()->first);
}

// Adds a device unless its id is already present, in which case the new copy is discarded and no
// event is queued. An unreadable frame is ignored.
void Arrive(libusb_context* ctx, const std::vector<std::uint8_t>& frame, bool queue_event) {
  libusb_device* dev = NewDevice(ctx, frame);
  if (!dev) return;
  if (ctx->devices.count(dev->id)) {
    delete dev;
    return;
  }
  ctx->devices[dev->id] = dev;
  if (queue_event) Queue(ctx, dev, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
}

// Reads the host's list of present devices from a new connection: devices learnt count as
// arrivals unless `first`, devices no longer present depart. False (connection closed) when the
// list did not come whole. Lock held.
bool TakeSnapshot(libusb_context* ctx, int fd, bool first) {
  // Ids reported in this snapshot; devices in the map that are not among them are taken to have
  // left while the context was not listening.
  std::set<std::uint64_t> seen;
  std::vector<std::uint8_t> frame;
  for (;;) {
    // A timeout, a read failure or an empty frame abandons the whole snapshot. The map keeps
    // whatever arrivals were already applied, and no departures are computed.
    if (!wire::WaitReadable(fd, kSnapshotWaitMs) || !wire::RecvFrame(fd, frame) || frame.empty()) {
      ::close(fd);
      return false;
    }
    auto op = static_cast<wire::Op>(frame[0]);
    if (op == wire::Op::SnapshotEnd) break;
    // Other frame types inside a snapshot, and Arrived frames too short for a record, are skipped.
    if (op != wire::Op::Arrived || frame.size() < sizeof(wire::DeviceRecord)) continue;
    wire::DeviceRecord rec;
    std::memcpy(&rec, frame.data(), sizeof rec);
    seen.insert(std::uint64_t{rec.device_id});
    // With first set, the initial devices of a new context enter the list silently. Later
    // snapshots queue ARRIVED for devices not already present.
    Arrive(ctx, frame, !first);
  }
  std::vector<std::uint64_t> gone;
  for (auto& [id, dev] : ctx->devices)
    if (!seen.count(id)) gone.push_back(id);
  for (auto id : gone) Depart(ctx, id);
  return true;
}

// Connects to the host when there is no connection (at most every kReconnectInterval) and takes
// its list of present devices. Devices learnt after a reconnection count as arrivals. Lock held.
void EnsureConnected(libusb_context* ctx, bool first) {
  // A live connection already streams every change, so nothing needs doing.
  if (ctx->fd >= 0) return;
  auto now = Clock::now();
  // The throttle applies only to reconnections; a context's first look at the bus always tries.
  if (!first && now < ctx->next_connect) return;
  ctx->next_connect = now + kReconnectInterval;
  int fd = ConnectHost(wire::Role::Context);
  // The attempt time is recorded before connecting, so a failure also waits out
  // kReconnectInterval. The socket is kept only if its snapshot came whole; TakeSnapshot has
  // already closed it otherwise.
  if (fd >= 0 && TakeSnapshot(ctx, fd, first)) ctx->fd = fd;
}

// Takes in whatever the host has sent so far, without waiting. Lock held.
void ReadAvailable(libusb_context* ctx) {
  if (ctx->fd < 0) return;
  std::uint8_t buf[4096];
  for (;;) {
    // Non-blocking reads drain everything buffered. A zero return (peer closed) or any error other
    // than EINTR or EAGAIN falls through to Disconnect.
    ssize_t r = ::recv(ctx->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) {
      ctx->rx.insert(ctx->rx.end(), buf, buf + r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The host is gone: so is every device it served.
    Disconnect(ctx);
    return;
  }
  std::size_t at = 0;
  // Frames are a 4-byte little-endian length followed by that many bytes. For example, 05 00 00 00
  // followed by 5 bytes makes one frame and advances at by 9. A partial frame stays in rx for the
  // next call.
  while (ctx->rx.size() - at >= 4) {
    const std::uint8_t* p = ctx->rx.data() + at;
    std::uint32_t n = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                      (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
    // A zero length or one above wire::kMaxFrame means the stream can no longer be framed, so the
    // connection is dropped along with all its devices.
    if (n == 0 || n > wire::kMaxFrame) {
      Disconnect(ctx);
      return;
    }
    if (ctx->rx.size() - at - 4 < n) break;
    std::vector<std::uint8_t> frame(p + 4, p + 4 + n);
    at += 4 + n;
    auto op = static_cast<wire::Op>(frame[0]);
    if (op == wire::Op::Arrived) {
      Arrive(ctx, frame, true);
    } else if (op == wire::Op::Left && frame.size() >= sizeof(wire::LeftRecord)) {
      wire::LeftRecord rec;
      std::memcpy(&rec, frame.data(), sizeof rec);
      Depart(ctx, rec.device_id);
    }
  }
  // Consumed bytes are removed only once, after the loop, so the pointer into rx stays valid while
  // frames are cut out.
  ctx->rx.erase(ctx->rx.begin(), ctx->rx.begin() + static_cast<std::ptrdiff_t>(at));
}

// Brings the context's device list up to the bus: from its connection when it has hot-plug
// callbacks, else from a snapshot of the host (no host: an empty bus). Lock held.
void Refresh(libusb_context* ctx, bool first) {
  // With callbacks, the context holds a connection and applies the changes it streams.
  if (!ctx->callbacks.empty()) {
    EnsureConnected(ctx, first);
    ReadAvailable(ctx);
    return;
  }
  // Without callbacks, each look opens a one-off connection, reads the current list and closes it,
  // so the host is never left waiting on a context that handles no events.
  int fd = ConnectHost(wire::Role::Snapshot);
  if (fd < 0) {
    while (!ctx->devices.empty()) Depart(ctx, ctx->devices.begin()->first);
    return;
  }
  // The socket is closed here only on success, because a failed TakeSnapshot has closed it
  // already.
  if (TakeSnapshot(ctx, fd, first)) ::close(fd);
}

bool Matches(const HotplugCallback& cb, const libusb_device* dev, libusb_hotplug_event event) {
  const auto& d = dev->descriptor;
  // events is a mask, so a callback registered for both kinds matches either. MATCH_ANY in a field
  // skips that comparison.
  return (cb.events & event) &&
         (cb.vendor_id == LIBUSB_HOTPLUG_MATCH_ANY || cb.vendor_id == d.idVendor) &&
         (cb.product_id == LIBUSB_HOTPLUG_MATCH_ANY || cb.product_id == d.idProduct) &&
         (cb.dev_class == LIBUSB_HOTPLUG_MATCH_ANY || cb.dev_class == d.bDeviceClass);
}

bool Registered(libusb_context* ctx, int handle) {
  for (const auto& cb : ctx->callbacks)
    if (cb.handle == handle) return true;
  return false;
}

// Locks ctx->m itself, so callers must not already hold it. Removing an unknown handle is
// harmless.
void Deregister(libusb_context* ctx, int handle) {
  std::lock_guard<std::mutex> lock(ctx->m);
  auto& cbs = ctx->callbacks;
  cbs.erase(std::remove_if(cbs.begin(), cbs.end(),
                           [handle](const HotplugCallback& cb) { return cb.handle == handle; }),
            cbs.end());
  // Once the last callback is gone the context switches to snapshots. Clearing next_connect lets a
  // later registration connect without waiting.
  if (cbs.empty() && ctx->fd >= 0) {  // no more news wanted: snapshots from now on
    ::close(ctx->fd);
    ctx->fd = -1;
    ctx->rx.clear();
    ctx->next_connect = {};
  }
}

// Runs the hot-plug callbacks of every queued event, in order, as event handling does.
void Dispatch(libusb_context* ctx) {
  // Marks this thread as dispatching for ctx, so callbacks that try to handle events or transfer
  // synchronously get LIBUSB_ERROR_BUSY.
  t_dispatching.push_back(ctx);
  for (;;) {
    PendingEvent ev;
    std::vector<HotplugCallback> targets;
    {
      std::lock_guard<std::mutex> lock(ctx->m);
      if (ctx->pending.empty()) break;
      ev = ctx->pending.front();
      ctx->pending.pop_front();
      for (const auto& cb : ctx->callbacks)
        if (Matches(cb, ev.dev, ev.event)) targets.push_back(cb);
    }
    for (const auto& cb : targets) {
      {
        std::lock_guard<std::mutex> lock(ctx->m);
        // A callback removed since the copy was taken, for instance by an earlier callback for
        // this same event, is skipped.
        if (!Registered(ctx, cb.handle)) continue;
      }
      // A nonzero return from a callback removes it, as in libusb.
      if (cb.fn(ctx, ev.dev, ev.event, cb.user_data)) Deregister(ctx, cb.handle);
    }
    // Drops the reference the queued event held; for a departed device this may free it.
    libusb_unref_device(ev.dev);
  }
  t_dispatching.pop_back();
}

// Reads what the host has sent, waits only if there is nothing to dispatch and the completed flag
// is not set, reads again, then runs the callbacks of all queued events. A negative timeout_ms
// waits without limit.
int HandleEvents(libusb_context* ctx, int timeout_ms, const int* completed) {
  ctx = Resolve(ctx);
  if (!ctx) return LIBUSB_ERROR_INVALID_PARAM;
  // Reentry from a callback of this context is refused rather than nesting Dispatch.
  if (Dispatching(ctx)) return LIBUSB_ERROR_BUSY;
  {
    std::unique_lock<std::mutex> lock(ctx->m);
    if (!ctx->callbacks.empty()) {
      EnsureConnected(ctx, false);
      ReadAvailable(ctx);
    }
    if (ctx->pending.empty() && !(completed && *completed)) {
      // The eventfd wakes the wait on libusb_interrupt_event_handler(); the host connection wakes
      // it on news. Without a connection only the eventfd is polled.
      pollfd fds[2] = {{ctx->wake, POLLIN, 0}, {ctx->fd, POLLIN, 0}};
      nfds_t n = ctx->fd >= 0 ? 2 : 1;
      // Without a host, come back soon to try connecting again.
      if (ctx->fd < 0 && (timeout_ms < 0 || timeout_ms > 200)) timeout_ms = 200;
      // The lock is released for the wait so other threads can use the context, and so the host's
      // messages can be read and arrive.
      lock.unlock();
      while (::poll(fds, n, timeout_ms) < 0 && errno == EINTR) {
      }
      std::uint64_t drained;
      // The eventfd is non-blocking, so this loop empties the counter and then stops on EAGAIN;
      // each interruption therefore ends just one wait.
      while (::read(ctx->wake, &drained, sizeof drained) > 0) {
      }
      lock.lock();
      if (!ctx->callbacks.empty()) {
        EnsureConnected(ctx, false);
        ReadAvailable(ctx);
      }
    }
  }
  Dispatch(ctx);
  return LIBUSB_SUCCESS;
}

// Converts a timeval to whole milliseconds, rounding microseconds up. For example, {1, 500} gives
// 1000 + (500 + 999) / 1000 = 1001. Null means no limit (-1), a negative part means 0, and results
// are capped at INT_MAX.
int TimevalMs(const timeval* tv) {
  if (!tv) return -1;
  if (tv->tv_sec < 0 || tv->tv_usec < 0) return 0;
  long long ms = static_cast<long long>(tv->tv_sec) * 1000 + (tv->tv_usec + 999) / 1000;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

// One request on a handle's connection and its reply. A lost connection counts as an unplug.
int Roundtrip(libusb_device_handle* h, wire::Op op, std::uint8_t number, std::uint32_t length,
              std::uint32_t timeout_ms, const unsigned char* out, unsigned char* in,
              int* transferred) {
  // Calls are serialised per handle by io, so a reply always belongs to the request just sent.
  if (transferred) *transferred = 0;
  std::lock_guard<std::mutex> lock(h->io);
  if (h->fd < 0) return LIBUSB_ERROR_NO_DEVICE;
  wire::Request req{static_cast<std::uint8_t>(op), h->dev->id, number, length, timeout_ms};
  std::vector<std::uint8_t> frame;
  // Sends the request header followed by length bytes of out, if any, then waits for exactly one
  // reply frame. Any failure closes the connection for good.
  if (!wire::SendFrame(h->fd, &req, sizeof req, out, out ? length : 0) ||
      !wire::RecvOnlyFrame(h->fd, frame) || frame.size() < sizeof(wire::Reply)) {
    ::close(h->fd);
    h->fd = -1;
    return LIBUSB_ERROR_NO_DEVICE;
  }
  wire::Reply rep;
  std::memcpy(&rep, frame.data(), sizeof rep);
  std::size_t data = frame.size() - sizeof rep;
  // For reads, the byte count is what the reply carried, capped at the caller's buffer: a 64-byte
  // reply to a 16-byte request copies and reports 16.
  if (in) {
    data = std::min<std::size_t>(data, length);
    if (data) std::memcpy(in, frame.data() + sizeof rep, data);
    if (transferred) *transferred = static_cast<int>(data);
  } else if (transferred) {
    // For writes, the host reports how much it took, again capped at the requested length.
    std::uint32_t taken = rep.transferred;
    *transferred = static_cast<int>(std::min(taken, length));
  }
  // The host's status is returned as the libusb result code.
  return rep.status;
}

int Transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
             int* transferred, unsigned int timeout) {
  if (transferred) *transferred = 0;
  // Negative lengths, missing buffers and lengths within 64 bytes of wire::kMaxFrame or above are
  // rejected before anything is sent.
  if (!h || length < 0 || (length > 0 && !data) ||
      static_cast<std::uint32_t>(length) > wire::kMaxFrame - 64)
    return LIBUSB_ERROR_INVALID_PARAM;
  // As in libusb: a synchronous transfer needs event handling, which this thread is inside of.
  if (Dispatching(h->dev->ctx)) return LIBUSB_ERROR_BUSY;
  // The direction bit of the endpoint address decides whether data is sent or filled in.
  bool in = endpoint & LIBUSB_ENDPOINT_IN;
  return Roundtrip(h, wire::Op::Transfer, endpoint, static_cast<std::uint32_t>(length), timeout,
                   in ? nullptr : data, in ? data : nullptr, transferred);
}

// Closes the context's connection and releases the references held by its device map and pending
// events. Devices still referenced elsewhere outlive it.
void DestroyContext(libusb_context* ctx) {
  {
    std::lock_guard<std::mutex> lock(ctx->m);
    if (ctx->fd >= 0) ::close(ctx->fd);
    ctx->fd = -1;
    for (auto& [id, dev] : ctx->devices) libusb_unref_device(dev);
    ctx->devices.clear();
    for (auto& ev : ctx->pending) libusb_unref_device(ev.dev);
    ctx->pending.clear();
  }
  if (ctx->wake >= 0) ::close(ctx->wake);
  delete ctx;
}

// A new context has no callbacks, so this first refresh is a snapshot, and its devices enter the
// list without ARRIVED events.
libusb_context* NewContext() {
  auto* ctx = new libusb_context;
  ctx->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::lock_guard<std::mutex> lock(ctx->m);
  Refresh(ctx, true);
  return ctx;
}

}  // namespace

// ---- library ----------------------------------------------------------------------------------

int libusb_init(libusb_context** ctx) {
  // With an output pointer, every call creates a separate context. With null, the shared default
  // is created once and counted.
  if (ctx) {
    *ctx = NewContext();
    return LIBUSB_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(g_default_mutex);
  if (!g_default) g_default = NewContext();
  ++g_default->default_users;
  return LIBUSB_SUCCESS;
}

void libusb_exit(libusb_context* ctx) {
  if (!ctx) {
    std::lock_guard<std::mutex> lock(g_default_mutex);
    // Each libusb_exit(nullptr) undoes one libusb_init(nullptr); the default context is destroyed
    // only with its last user.
    if (!g_default || --g_default->default_users > 0) return;
    ctx = g_default;
    g_default = nullptr;
  }
  DestroyContext(ctx);
}

void libusb_set_debug(libusb_context*, int) {}
void libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}

int libusb_set_option(libusb_context*, enum libusb_option option, ...) {
  // The log level and discovery options are accepted without effect; USBDK is reported unsupported
  // and any other option invalid.
  switch (option) {
    case LIBUSB_OPTION_LOG_LEVEL:
    case LIBUSB_OPTION_NO_DEVICE_DISCOVERY:
      return LIBUSB_SUCCESS;
    case LIBUSB_OPTION_USE_USBDK:
      return LIBUSB_ERROR_NOT_SUPPORTED;
    default:
      return LIBUSB_ERROR_INVALID_PARAM;
  }
}

const struct libusb_version* libusb_get_version(void) {
  static const libusb_version version{1, 0, 26, 0, "", "simulated keys"};
  return &version;
}

int libusb_has_capability(uint32_t capability) {
  // Reports hot-plug, HID access and kernel-driver detach as available; every other capability
  // reads as absent.
  switch (capability) {
    case LIBUSB_CAP_HAS_CAPABILITY:
    case LIBUSB_CAP_HAS_HOTPLUG:
    case LIBUSB_CAP_HAS_HID_ACCESS:
    case LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER:
      return 1;
    default:
      return 0;
  }
}

const char* libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    default: return "**UNKNOWN**";
  }
}

const char* libusb_strerror(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    case LIBUSB_ERROR_OTHER: return "Other error";
    default: return "Unknown error";
  }
}

int libusb_setlocale(const char* locale) {
  // Only locales beginning with "en" are accepted. For example, "en_US" succeeds, "de" gives
  // LIBUSB_ERROR_NOT_FOUND, and one character or null is invalid.
  if (!locale || std::strlen(locale) < 2) return LIBUSB_ERROR_INVALID_PARAM;
  return std::strncmp(locale, "en", 2) == 0 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

// ---- devices ----------------------------------------------------------------------------------

ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  ctx = Resolve(ctx);
  if (!ctx || !list) return LIBUSB_ERROR_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(ctx->m);
  // The list is brought up to the bus first. Arrivals and departures found this way change the
  // list at once, while their callbacks wait for event handling.
  Refresh(ctx, false);
  // One slot more than the device count leaves a null terminator, which libusb_free_device_list
  // and libusb_open_device_with_vid_pid walk to.
  auto** out = static_cast<libusb_device**>(
      std::calloc(ctx->devices.size() + 1, sizeof(libusb_device*)));
  if (!out) return LIBUSB_ERROR_NO_MEM;
  std::size_t n = 0;
  // Each entry carries its own reference, which the caller drops by freeing the list with
  // unref_devices set.
  for (auto& [id, dev] : ctx->devices) out[n++] = libusb_ref_device(dev);
  *list = out;
  return static_cast<ssize_t>(n);
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (!list) return;
  if (unref_devices)
    for (libusb_device** d = list; *d; ++d) libusb_unref_device(*d);
  std::free(list);
}

libusb_device* libusb_ref_device(libusb_device* dev) {
  if (dev) dev->refs.fetch_add(1);
  return dev;
}

void libusb_unref_device(libusb_device* dev) {
  // fetch_sub returns the previous count, so 1 means this call dropped the last reference.
  if (dev && dev->refs.fetch_sub(1) == 1) delete dev;
}

int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
  if (!dev || !desc) return LIBUSB_ERROR_INVALID_PARAM;
  *desc = dev->descriptor;  // kept from the arrival: readable after the device left
  return LIBUSB_SUCCESS;
}

int libusb_get_active_config_descriptor(libusb_device* dev,
                                        struct libusb_config_descriptor** config) {
  if (!dev || !config) return LIBUSB_ERROR_INVALID_PARAM;
  // A device whose arrival carried no configuration bytes has no configuration to parse.
  if (dev->config.empty()) return LIBUSB_ERROR_NOT_FOUND;
  return simkey::fakeusb::ParseConfig(dev->config.data(), dev->config.size(), config);
}

int libusb_get_config_descriptor(libusb_device* dev, uint8_t index,
                                 struct libusb_config_descriptor** config) {
  // Each device exposes a single configuration, at index 0.
  if (index >= 1) return LIBUSB_ERROR_NOT_FOUND;
  return libusb_get_active_config_descriptor(dev, config);
}

int libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t value,
                                          struct libusb_config_descriptor** config) {
  if (!dev || !config) return LIBUSB_ERROR_INVALID_PARAM;
  // Offset 5 of a configuration descriptor is bConfigurationValue, so the raw bytes must be at
  // least six long to compare it.
  if (dev->config.size() < 6 || dev->config[5] != value) return LIBUSB_ERROR_NOT_FOUND;
  return libusb_get_active_config_descriptor(dev, config);
}

void libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  simkey::fakeusb::FreeConfig(config);
}

uint8_t libusb_get_bus_number(libusb_device* dev) { return dev ? dev->bus : 0; }
uint8_t libusb_get_device_address(libusb_device* dev) { return dev ? dev->address : 0; }

uint8_t libusb_get_port_number(libusb_device* dev) {
  // The last entry of the port path, or 0 for a device with no ports: ports {1, 3} give 3.
  return dev && dev->port_count ? dev->ports[dev->port_count - 1] : 0;
}

int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
  if (!dev || !port_numbers || port_numbers_len <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  // A buffer shorter than the path is an overflow; on success the return value is the number of
  // ports copied.
  if (port_numbers_len < dev->port_count) return LIBUSB_ERROR_OVERFLOW;
  std::memcpy(port_numbers, dev->ports, dev->port_count);
  return dev->port_count;
}

int libusb_get_port_path(libusb_context*, libusb_device* dev, uint8_t* path, uint8_t path_length) {
  return libusb_get_port_numbers(dev, path, path_length);
}

libusb_device* libusb_get_parent(libusb_device*) { return nullptr; }  // hubs are not modelled

int libusb_get_device_speed(libusb_device* dev) {
  return dev ? int{dev->speed} : int{LIBUSB_SPEED_UNKNOWN};
}

// Parses the configuration and searches every alternate setting of every interface. The first
// endpoint whose address matches wins, and LIBUSB_ERROR_NOT_FOUND is returned when none does.
int libusb_get_max_packet_size(libusb_device* dev, unsigned char endpoint) {
  libusb_config_descriptor* config = nullptr;
  int r = libusb_get_active_config_descriptor(dev, &config);
  if (r != LIBUSB_SUCCESS) return r;
  int size = LIBUSB_ERROR_NOT_FOUND;
  for (int i = 0; i < config->bNumInterfaces; ++i)
    for (int a = 0; a < config->interface[i].num_altsetting; ++a) {
      const auto& alt = config->interface[i].altsetting[a];
      for (int e = 0; e < alt.bNumEndpoints; ++e)
        if (alt.endpoint[e].bEndpointAddress == endpoint && size < 0)
          size = alt.endpoint[e].wMaxPacketSize;
    }
  libusb_free_config_descriptor(config);
  return size;
}

int libusb_get_max_iso_packet_size(libusb_device* dev, unsigned char endpoint) {
  return libusb_get_max_packet_size(dev, endpoint);
}

// ---- handles ----------------------------------------------------------------------------------

int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  if (!dev || !handle) return LIBUSB_ERROR_INVALID_PARAM;
  // Each handle gets a connection of its own. No host reachable reads as the device being gone.
  int fd = ConnectHost(wire::Role::Handle);
  if (fd < 0) return LIBUSB_ERROR_NO_DEVICE;
  auto* h = new libusb_device_handle;
  h->dev = libusb_ref_device(dev);
  h->fd = fd;
  // The host decides whether the device can be opened; on refusal the half-built handle is closed
  // and its result returned.
  int r = Roundtrip(h, wire::Op::Open, 0, 0, 0, nullptr, nullptr, nullptr);
  if (r != LIBUSB_SUCCESS) {
    libusb_close(h);
    return r;
  }
  *handle = h;
  return LIBUSB_SUCCESS;
}

void libusb_close(libusb_device_handle* h) {
  if (!h) return;
  // The claims go before libusb_close returns, as when a process closes its usbfs descriptor.
  Roundtrip(h, wire::Op::Close, 0, 0, 0, nullptr, nullptr, nullptr);
  if (h->fd >= 0) ::close(h->fd);
  libusb_unref_device(h->dev);
  delete h;
}

libusb_device* libusb_get_device(libusb_device_handle* h) { return h ? h->dev : nullptr; }

libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vendor_id,
                                                      uint16_t product_id) {
  // Only the first device matching both ids is tried; a failed open returns null without trying
  // others. The handle keeps its own reference after the list is freed.
  libusb_device** list = nullptr;
  if (libusb_get_device_list(ctx, &list) < 0) return nullptr;
  libusb_device_handle* h = nullptr;
  for (libusb_device** d = list; *d; ++d)
    if ((*d)->descriptor.idVendor == vendor_id && (*d)->descriptor.idProduct == product_id) {
      if (libusb_open(*d, &h) != LIBUSB_SUCCESS) h = nullptr;
      break;
    }
  libusb_free_device_list(list, 1);
  return h;
}

int libusb_get_configuration(libusb_device_handle* h, int* config) {
  if (!h || !config) return LIBUSB_ERROR_INVALID_PARAM;
  *config = h->dev->config.size() > 5 ? h->dev->config[5] : 0;
  return LIBUSB_SUCCESS;
}

int libusb_set_configuration(libusb_device_handle* h, int configuration) {
  if (!h) return LIBUSB_ERROR_INVALID_PARAM;
  int active = h->dev->config.size() > 5 ? h->dev->config[5] : 0;
  // Only -1 or the active value are accepted. The host is then asked something so that a vanished
  // device still reports its error, and any non-negative answer becomes success.
  if (configuration != -1 && configuration != active) return LIBUSB_ERROR_NOT_FOUND;
  int r = Roundtrip(h, wire::Op::KernelDriverActive, 0, 0, 0, nullptr, nullptr, nullptr);
  return r < 0 ? r : LIBUSB_SUCCESS;
}

int libusb_claim_interface(libusb_device_handle* h, int interface_number) {
  // Interface numbers travel as a single byte, hence the 0 to 255 range check shared by the
  // per-interface calls.
  if (!h || interface_number < 0 || interface_number > 255) return LIBUSB_ERROR_INVALID_PARAM;
  return Roundtrip(h, wire::Op::Claim, static_cast<std::uint8_t>(interface_number), 0, 0, nullptr,
                   nullptr, nullptr);
}

int libusb_release_interface(libusb_device_handle* h, int interface_number) {
  if (!h || interface_number < 0 || interface_number > 255) return LIBUSB_ERROR_INVALID_PARAM;
  return Roundtrip(h, wire::Op::Release, static_cast<std::uint8_t>(interface_number), 0, 0,
                   nullptr, nullptr, nullptr);
}

int libusb_set_interface_alt_setting(libusb_device_handle* h, int interface_number,
                                     int alternate_setting) {
  if (!h || interface_number < 0 || interface_number > 255) return LIBUSB_ERROR_INVALID_PARAM;
  if (alternate_setting != 0) return LIBUSB_ERROR_NOT_FOUND;  // the keys have one setting
  // As with set_configuration, the query only turns a lost device or a host error into the result.
  int r = Roundtrip(h, wire::Op::KernelDriverActive, static_cast<std::uint8_t>(interface_number),
                    0, 0, nullptr, nullptr, nullptr);
  return r < 0 ? r : LIBUSB_SUCCESS;
}

int libusb_clear_halt(libusb_device_handle* h, unsigned char endpoint) {
  if (!h) return LIBUSB_ERROR_INVALID_PARAM;
  return Roundtrip(h, wire::Op::ClearHalt, endpoint, 0, 0, nullptr, nullptr, nullptr);
}

int libusb_reset_device(libusb_device_handle* h) {
  if (!h) return LIBUSB_ERROR_INVALID_PARAM;
  return Roundtrip(h, wire::Op::Reset, 0, 0, 0, nullptr, nullptr, nullptr);
}

int libusb_kernel_driver_active(libusb_device_handle* h, int interface_number) {
  if (!h || interface_number < 0 || interface_number > 255) return LIBUSB_ERROR_INVALID_PARAM;
  return Roundtrip(h, wire::Op::KernelDriverActive, static_cast<std::uint8_t>(interface_number),
                   0, 0, nullptr, nullptr, nullptr);
}

int libusb_detach_kernel_driver(libusb_device_handle* h, int interface_number) {
  if (!h || interface_number < 0 || interface_number > 255) return LIBUSB_ERROR_INVALID_PARAM;
  return Roundtrip(h, wire::Op::DetachKernelDriver, static_cast<std::uint8_t>(interface_number),
                   0, 0, nullptr, nullptr, nullptr);
}

int libusb_attach_kernel_driver(libusb_device_handle* h, int interface_number) {
  if (!h || interface_number < 0 || interface_number > 255) return LIBUSB_ERROR_INVALID_PARAM;
  int r = libusb_kernel_driver_active(h, interface_number);
  // Any non-negative answer from the host still ends in LIBUSB_ERROR_NOT_FOUND; only errors pass
  // through.
  return r < 0 ? r : LIBUSB_ERROR_NOT_FOUND;  // no driver to give the interface back to
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int) {
  // Accepted for any open handle and otherwise ignored.
  return h ? LIBUSB_SUCCESS : LIBUSB_ERROR_INVALID_PARAM;
}

// ---- synchronous I/O --------------------------------------------------------------------------

int libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout) {
  return Transfer(h, endpoint, data, length, transferred, timeout);
}

int libusb_interrupt_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data,
                              int length, int* transferred, unsigned int timeout) {
  return Transfer(h, endpoint, data, length, transferred, timeout);
}

// The setup packet (and the data of a request to the device) goes to the key host, which answers
// the requests the key takes; a request from the device brings back no data (the keys have none
// to give).
int libusb_control_transfer(libusb_device_handle* h, uint8_t request_type, uint8_t request,
                            uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                            unsigned int timeout) {
  // A request to the device sends its data after the 8-byte setup packet. A request from the
  // device sends only the setup, and its buffer is left untouched.
  if (!h || (length > 0 && !data)) return LIBUSB_ERROR_INVALID_PARAM;
  if (Dispatching(h->dev->ctx)) return LIBUSB_ERROR_BUSY;
  const bool to_device = (request_type & LIBUSB_ENDPOINT_IN) == 0;
  // The setup packet has the standard USB layout, with wValue, wIndex and wLength little-endian.
  std::vector<unsigned char> setup = {request_type,
                                      request,
                                      static_cast<unsigned char>(value),
                                      static_cast<unsigned char>(value >> 8),
                                      static_cast<unsigned char>(index),
                                      static_cast<unsigned char>(index >> 8),
                                      static_cast<unsigned char>(length),
                                      static_cast<unsigned char>(length >> 8)};
  if (to_device && length > 0) setup.insert(setup.end(), data, data + length);
  const int r = Roundtrip(h, wire::Op::Control, 0, static_cast<std::uint32_t>(setup.size()),
                          timeout, setup.data(), nullptr, nullptr);
  // A successful request to the device reports the full length as sent; a request from the device
  // reports 0 bytes.
  return r < 0 ? r : (to_device ? length : 0);
}

// ---- hot-plug and event handling --------------------------------------------------------------

int libusb_hotplug_register_callback(libusb_context* ctx, int events, int flags, int vendor_id,
                                     int product_id, int dev_class,
                                     libusb_hotplug_callback_fn cb_fn, void* user_data,
                                     libusb_hotplug_callback_handle* callback_handle) {
  ctx = Resolve(ctx);
  // Match values must be MATCH_ANY or fit in 16 bits.
  auto in_range = [](int v) { return v == LIBUSB_HOTPLUG_MATCH_ANY || (v >= 0 && v <= 0xFFFF); };
  if (!ctx || !cb_fn || events == 0 ||
      (events & ~(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)) ||
      (flags & ~LIBUSB_HOTPLUG_ENUMERATE) || !in_range(vendor_id) || !in_range(product_id) ||
      !in_range(dev_class))
    return LIBUSB_ERROR_INVALID_PARAM;
  HotplugCallback cb{0, events, vendor_id, product_id, dev_class, cb_fn, user_data};
  std::vector<libusb_device*> present;
  {
    std::lock_guard<std::mutex> lock(ctx->m);
    cb.handle = ctx->next_callback++;
    // The callback is added before the refresh so that Refresh takes the connection path, and the
    // first callback opens the context's stream.
    ctx->callbacks.push_back(cb);
    Refresh(ctx, false);  // the context's connection starts with its first callback
    // Matching present devices are collected under the lock, each with a reference, and reported
    // only after the lock is released.
    if ((flags & LIBUSB_HOTPLUG_ENUMERATE) && (events & LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED))
      for (auto& [id, dev] : ctx->devices)
        if (Matches(cb, dev, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED))
          present.push_back(libusb_ref_device(dev));
  }
  if (callback_handle) *callback_handle = cb.handle;
  // Present devices are reported here, on the caller's thread, outside event handling. An
  // arrival still queued for event handling will be reported a second time, as libusb does.
  for (libusb_device* dev : present) {
    bool armed;
    {
      std::lock_guard<std::mutex> lock(ctx->m);
      // Checked before each call, so a callback that returns nonzero, or is deregistered from
      // elsewhere, stops receiving the remaining present devices.
      armed = Registered(ctx, cb.handle);
    }
    if (armed && cb_fn(ctx, dev, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, user_data))
      Deregister(ctx, cb.handle);
    libusb_unref_device(dev);
  }
  return LIBUSB_SUCCESS;
}

// A handle that is unknown, or already removed, changes nothing.
void libusb_hotplug_deregister_callback(libusb_context* ctx,
                                        libusb_hotplug_callback_handle callback_handle) {
  ctx = Resolve(ctx);
  if (ctx) Deregister(ctx, callback_handle);
}

void* libusb_hotplug_get_user_data(libusb_context* ctx,
                                   libusb_hotplug_callback_handle callback_handle) {
  ctx = Resolve(ctx);
  if (!ctx) return nullptr;
  std::lock_guard<std::mutex> lock(ctx->m);
  for (const auto& cb : ctx->callbacks)
    if (cb.handle == callback_handle) return cb.user_data;
  return nullptr;
}

int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv,
                                           int* completed) {
  return HandleEvents(ctx, TimevalMs(tv), completed);
}

int libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
  return HandleEvents(ctx, TimevalMs(tv), nullptr);
}

int libusb_handle_events_completed(libusb_context* ctx, int* completed) {
  // The plain variants wait at most 60 seconds per call.
  return HandleEvents(ctx, 60000, completed);
}

int libusb_handle_events(libusb_context* ctx) { return HandleEvents(ctx, 60000, nullptr); }

void libusb_interrupt_event_handler(libusb_context* ctx) {
  ctx = Resolve(ctx);
  if (!ctx) return;
  std::uint64_t one = 1;
  // Adds to the eventfd counter, which makes a concurrent poll in HandleEvents return.
  if (::write(ctx->wake, &one, sizeof one) < 0) {
    // The counter is full: the handler is already woken.
  }
}

int libusb_event_handling_ok(libusb_context*) { return 1; }
// No thread is ever reported as holding the event-handling lock, so callers are free to handle
// events themselves.
int libusb_event_handler_active(libusb_context*) { return 0; }

int libusb_get_next_timeout(libusb_context*, struct timeval*) { return 0; }  // none pending

// Timeouts need no separate handling by callers.
int libusb_pollfds_handle_timeouts(libusb_context*) { return 1; }
