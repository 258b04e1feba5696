/*
 * Runs the simulated-key host, a Unix socket server whose acceptor thread starts one thread per
 * connection. Each thread reads a hello frame and serves the connection as a libusb context, a
 * device handle, a control client or a one-shot snapshot. Impl keeps the registry of plugged
 * Devices by name and by id under one mutex, together with per-name fault and button scripts that
 * outlive plugging. Plug and Unplug change the registry and announce the arrival or leaving to
 * every context subscriber, returning only once those frames are written. Handle connections
 * forward requests to their Device, and control lines go through a table of text commands
 * answering "ok" or "error".
 */
#include "simkey/host.h"

#include <libusb-1.0/libusb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "buttons.h"
#include "device.h"
#include "engine.h"
#include "test_time.h"
#include "wire.h"

namespace simkey {

namespace {

// Every key's command log, in one order.
class CommandLog {
 public:
  // One counter numbers the entries of all keys, so entries of different keys can be ordered
  // against each other; each entry is also stamped with its key's name.
  void Add(const std::string& key, LogEntry e) {
    std::lock_guard<std::mutex> lock(mutex_);
    e.seq = ++seq_;
    e.key = key;
    entries_[key].push_back(std::move(e));
  }
  // Returns a copy, so callers read it without the lock; an unknown key gives an empty list.
  std::vector<LogEntry> For(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? std::vector<LogEntry>{} : it->second;
  }
  // Clearing drops the entries but not the counter, so later entries keep rising sequence numbers.
  void Clear(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(key);
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t seq_ = 0;
  std::map<std::string, std::vector<LogEntry>> entries_;
};

// A libusb context's connection: frames queued by the host, written by the connection's thread.
class Subscriber {
 public:
  // The eventfd lets Push wake the writer thread out of poll; being nonblocking, Wake never blocks
  // and the drain loop stops when the counter is empty.
  explicit Subscriber(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Subscriber() {
    if (wake_ >= 0) ::close(wake_);
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  void Push(Bytes frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_.push_back(std::move(frame));
    ++pushed_;
    Wake();
  }
  // Waits (a bounded time, stretched for a slower build) until what was pushed so far is in the
  // socket, so that the context finds it on its next look.
  void WaitWritten() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only frames pushed up to this moment are awaited; the wait also ends once Run has finished,
    // so a context that went away holds its announcer no longer than that.
    std::uint64_t target = pushed_;
    written_cv_.wait_for(lock, rnbtest::Scaled(std::chrono::seconds(2)),
                         [&] { return closed_ || written_ >= target; });
  }
  void Wake() {
    std::uint64_t one = 1;
    // Adding 1 to the eventfd counter makes it readable for the writer's poll.
    if (::write(wake_, &one, sizeof one) < 0) {
      // counter full: already awake
    }
  }
  // Writes queued frames until the peer goes away or `stopping` is set.
  void Run(const std::atomic<bool>& stopping) {
    // closed_ is set however the loop ended, which releases every waiting WaitWritten.
    RunLoop(stopping);
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    written_cv_.notify_all();
  }

 private:
  void RunLoop(const std::atomic<bool>& stopping) {
    while (!stopping) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // The 500 ms bound lets the loop see `stopping` even when nothing arrives.
      if (::poll(fds, 2, 500) < 0 && errno != EINTR) return;
      if (fds[0].revents) {
        std::uint8_t junk[256];
        // Nothing the context sends is used; the read only detects end of file or an error, either
        // of which ends the loop.
        ssize_t r = ::recv(fd_, junk, sizeof junk, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;
      }
      std::uint64_t drained;
      // The counter is drained before the outbox is taken, so a Push after the swap leaves the
      // eventfd readable for the next round.
      while (::read(wake_, &drained, sizeof drained) > 0) {
      }
      std::deque<Bytes> frames;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping under the lock lets the socket writes run without it, so Push is never held up
        // by a slow peer.
        frames.swap(outbox_);
      }
      for (const auto& f : frames)
        if (!wire::SendFrame(fd_, f.data(), f.size())) return;
      std::lock_guard<std::mutex> lock(mutex_);
      // written_ counts frames actually sent, which is what WaitWritten compares with pushed_.
      written_ += frames.size();
      written_cv_.notify_all();
    }
  }

  int fd_;
  int wake_;
  std::mutex mutex_;
  std::condition_variable written_cv_;
  std::deque<Bytes> outbox_;
  std::uint64_t pushed_ = 0, written_ = 0;
  bool closed_ = false;
};

// One accepted connection. Its thread closes the descriptor as soon as the conversation ends, so
// that no descriptor outlives its peer; Stop only wakes the thread (under the lock, so it never
// touches a descriptor number that has been closed and handed out again).
struct Connection {
  std::mutex mutex;
  int fd = -1;  // -1 once closed
  std::thread thread;
  std::atomic<bool> done{false};

  // fd becomes -1 under the same lock Shutdown takes, so Shutdown never acts on a number already
  // closed.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // shutdown, not close: the serving thread's blocked read returns, and the thread then closes the
  // descriptor itself.
  void Shutdown() {
    std::lock_guard<std::mutex> lock(mutex);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

bool PeerClosed(int fd) {
  // A zero timeout makes this a check, not a wait; POLLRDHUP reports the peer closing its writing
  // side.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// The reply format Control::Send splits: "ok", then each line after its own newline.
std::string Ok(const std::vector<std::string>& lines = {}) {
  std::string s = "ok";
  for (const auto& l : lines) s += "\n" + l;
  return s;
}

}  // namespace

struct Host::Impl {
  // Registry.
  mutable std::mutex mutex;
  // A plugged Device is in both maps; Remove erases it from both.
  std::map<std::string, std::shared_ptr<Device>> by_name;
  std::map<std::uint64_t, std::shared_ptr<Device>> by_id;
  // Faults and button scripts are keyed by name and created on first use. They can be armed before
  // a key of that name is plugged, and they stay after it is unplugged.
  std::map<std::string, std::shared_ptr<simkey::Faults>> faults;
  std::map<std::string, std::shared_ptr<ButtonScript>> buttons;
  // Each Plug runs every factory once to give the new Key its command families.
  std::vector<std::function<std::unique_ptr<CommandFamily>()>> families;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  std::uint64_t next_id = 1;
  // Per bus, the address Place tries first; a bus not in the map starts at 2.
  std::map<std::uint8_t, std::uint8_t> next_address;
  CommandLog log;

  // Server.
  std::string path;
  int listen_fd = -1;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  std::mutex connections_mutex;
  std::vector<std::unique_ptr<Connection>> connections;
  // Handle numbers are unique across all connections; Device tells claim holders apart by them.
  std::atomic<std::uint64_t> next_handle{1};

  // Callers hold the registry lock; looking a name up fills its slot, so asking also creates.
  std::shared_ptr<simkey::Faults> FaultsOf(const std::string& name) {
    auto& f = faults[name];
    if (!f) f = std::make_shared<simkey::Faults>();
    return f;
  }
  std::shared_ptr<ButtonScript> ButtonsOf(const std::string& name) {
    auto& b = buttons[name];
    if (!b) b = std::make_shared<ButtonScript>();
    return b;
  }
  // Registry lock held.
  std::shared_ptr<Device> Plugged(const std::string& name) const {
    auto it = by_name.find(name);
    if (it == by_name.end()) throw Error("no key " + name + " is plugged in");
    return it->second;
  }
  // What arming for a name says (registry lock held): nothing for a plugged key.
  std::vector<std::string> ArmedFor(const std::string& name) const {
    if (by_name.count(name)) return {};
    return {"no key " + name + " is plugged in: armed for when it is"};
  }

  // Tells every libusb context, and returns once the news is in their sockets.
  void Announce(const Bytes& frame) {
    // All subscribers are pushed to first and then waited on, so their threads write in parallel.
    // The caller holds the registry lock, so each change reaches every socket before the next
    // change can start.
    for (auto& s : subscribers) s->Push(frame);
    for (auto& s : subscribers) s->WaitWritten();
  }

  KeyInfo Info(const Device& d) const {
    KeyInfo k;
    k.name = d.spec().name;
    k.transport = d.spec().transport;
    k.device_id = d.id();
    k.device_name = d.device_name();
    k.dir = d.spec().dir;
    k.bus = d.spec().bus;
    k.address = d.spec().address;
    k.ports = d.spec().ports;
    return k;
  }

  // Fills in the address and the port chain the way a hub would: the next free ones.
  void Place(PlugSpec& spec) const {
    // used says whether any plugged key on the same bus matches pred.
    auto used = [&](auto pred) {
      for (const auto& [n, d] : by_name)
        if (d->spec().bus == spec.bus && pred(d->spec())) return true;
      return false;
    };
    // Without given ports the key takes the lowest single port free on its bus; with keys at {1}
    // and {3}, the new key gets {2}.
    if (spec.ports.empty())
      for (std::uint8_t p = 1;; ++p)
        if (!used([p](const PlugSpec& s) { return s.ports == std::vector<std::uint8_t>{p}; })) {
          spec.ports = {p};
          break;
        }
    if (spec.address == 0) {
      // The search starts at the bus's next address and wraps from 127 to 2, covering all 126
      // addresses 2 to 127. For example, with next 127 and 127 taken, 2 is tried next.
      std::uint8_t a = next_address.count(spec.bus) ? next_address.at(spec.bus) : 2;
      for (int tries = 0; tries < 126 && spec.address == 0; ++tries, a = a >= 127 ? 2 : a + 1)
        if (!used([a](const PlugSpec& s) { return s.address == a; })) spec.address = a;
      if (spec.address == 0) throw Error("no free address on bus " + std::to_string(spec.bus));
    } else if (used([&](const PlugSpec& s) { return s.address == spec.address; })) {
      throw Error("address " + std::to_string(spec.address) + " is taken on bus " +
                  std::to_string(spec.bus));
    }
  }

  KeyInfo Plug(PlugSpec spec) {
    // The name is sent inside blank-separated control lines, so a blank in it would split it.
    if (spec.name.empty() || spec.name.find_first_of(" \t\n") != std::string::npos)
      throw Error("plug: a key name without blanks is required");
    if (spec.ports.size() > 7) throw Error("plug: at most 7 ports");
    std::lock_guard<std::mutex> lock(mutex);
    if (by_name.count(spec.name)) throw Error("key " + spec.name + " is already plugged in");
    // Directories are compared after making them absolute and lexically normal, so "x/../k" and
    // "k" name the same directory and cannot back two keys.
    std::string dir = std::filesystem::absolute(spec.dir).lexically_normal().string();
    for (const auto& [n, d] : by_name)
      if (d->spec().dir == dir) throw Error("directory " + dir + " is in use by key " + n);
    spec.dir = dir;
    // Placement works on a copy, so a spec that cannot be placed leaves the registry unchanged.
    PlugSpec placed = spec;
    Place(placed);  // before the key's directory is touched
    std::string key_name = spec.name;
    // Key and Device share this name's single Faults object, and both log into this name's command
    // log.
    auto key = std::make_unique<Key>(dir, spec.settings, spec.template_dir, FaultsOf(key_name),
                                     ButtonsOf(key_name),
                                     [this, key_name](LogEntry e) { log.Add(key_name, std::move(e)); });
    for (const auto& make : families) key->AddFamily(make());
    spec = std::move(placed);
    // The next search on this bus starts just past the address taken, with 127 wrapping to 2.
    next_address[spec.bus] = static_cast<std::uint8_t>(spec.address >= 127 ? 2 : spec.address + 1);
    std::string name = spec.name;
    std::string device_name = DeviceName(spec.vendor_id, spec.product_id, spec.bus, spec.address, spec.ports);
    // Device ids only grow while the host lives, so an id is never reused, unlike names and
    // addresses.
    auto device = std::make_shared<Device>(
        next_id++, std::move(spec), device_name, std::move(key), FaultsOf(name),
        [this, name](LogEntry e) { log.Add(name, std::move(e)); });
    by_name[name] = device;
    by_id[device->id()] = device;
    // This is announced under the same lock ServeContext takes for its snapshot. A context
    // connecting now therefore learns of this key exactly once: in its snapshot or as this frame.
    Announce(device->ArrivalRecord());
    return Info(*device);
  }

  void Unplug(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = by_name.find(name);
    if (it == by_name.end()) throw Error("no key " + name + " is plugged in");
    Remove(it->second);
  }

  // The key pulled itself out (unplug-mid), unless it is gone already.
  void UnplugDevice(const std::shared_ptr<Device>& device) {
    // The key may already be gone through Unplug; the id check keeps a second Left record from
    // going out.
    std::lock_guard<std::mutex> lock(mutex);
    if (by_id.count(device->id())) Remove(device);
  }

  void Remove(std::shared_ptr<Device> device) {  // registry lock held
    // The registry entries go first. Then Device::Unplug makes every later request answer
    // NO_DEVICE and wakes waiting transfers. Handle threads still hold their shared_ptr until they
    // end.
    by_name.erase(device->spec().name);
    by_id.erase(device->id());
    device->Unplug();
    wire::LeftRecord rec{static_cast<std::uint8_t>(wire::Op::Left), device->id()};
    const auto* p = reinterpret_cast<const std::uint8_t*>(&rec);
    Announce(Bytes(p, p + sizeof rec));
  }

  // ---- connections ----

  void Serve(Connection& c) {
    std::vector<std::uint8_t> frame;
    // A peer has 10 seconds to send its hello. A frame of the wrong size, a different version or a
    // role not listed just ends the connection.
    if (wire::WaitReadable(c.fd, 10000) && wire::RecvFrame(c.fd, frame) &&
        frame.size() == sizeof(wire::Hello)) {
      wire::Hello hello;
      std::memcpy(&hello, frame.data(), sizeof hello);
      if (hello.version == wire::kVersion) {
        switch (static_cast<wire::Role>(hello.role)) {
          case wire::Role::Context: ServeContext(c.fd); break;
          case wire::Role::Handle: ServeHandle(c.fd); break;
          case wire::Role::Control: ServeControl(c.fd); break;
          case wire::Role::Snapshot: ServeSnapshot(c.fd); break;
        }
      }
    }
    // The descriptor is closed before done is set, so the acceptor joins and frees only
    // connections whose descriptor is already closed.
    c.Close();
    c.done = true;
  }

  void ServeContext(int fd) {
    auto sub = std::make_shared<Subscriber>(fd);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The snapshot and the subscription happen under one lock, so no plug or unplug falls
      // between them; SnapshotEnd marks the end of the keys present.
      for (const auto& [id, d] : by_id) sub->Push(d->ArrivalRecord());
      wire::LeftRecord end{static_cast<std::uint8_t>(wire::Op::SnapshotEnd), 0};
      const auto* p = reinterpret_cast<const std::uint8_t*>(&end);
      sub->Push(Bytes(p, p + sizeof end));
      subscribers.push_back(sub);
    }
    // Run blocks until the context leaves or the host stops; until it is removed afterwards,
    // announcements keep reaching it.
    sub->Run(stopping);
    std::lock_guard<std::mutex> lock(mutex);
    subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), sub), subscribers.end());
  }

  // The devices present, once, for a context without hot-plug callbacks.
  void ServeSnapshot(int fd) {
    // Records are gathered under the lock but written after releasing it, so a slow reader does
    // not hold up the registry.
    std::vector<Bytes> frames;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& [id, d] : by_id) frames.push_back(d->ArrivalRecord());
    }
    wire::LeftRecord end{static_cast<std::uint8_t>(wire::Op::SnapshotEnd), 0};
    const auto* p = reinterpret_cast<const std::uint8_t*>(&end);
    frames.emplace_back(p, p + sizeof end);
    for (const auto& f : frames)
      if (!wire::SendFrame(fd, f.data(), f.size())) return;
  }

  void ServeHandle(int fd) {
    try {
      ServeHandleRequests(fd);
    } catch (const std::exception& e) {
      // The key host's own failure ends this handle's connection only: the program sees the
      // device go away on that handle, the other keys go on.
      std::fprintf(stderr, "simkey: handle connection ended: %s\n", e.what());
    }
  }

  void ServeHandleRequests(int fd) {
    // The Device uses this number to track the handle's claims and its closed check.
    const std::uint64_t handle = next_handle++;
    std::shared_ptr<Device> device;
    // The handle's claims and its check of this descriptor go before the descriptor is closed,
    // however this ends (a failure of the key host's own included).
    struct Closer {
      std::shared_ptr<Device>& device;
      std::uint64_t handle;
      ~Closer() {
        if (device) device->Close(handle);
      }
    } closer{device, handle};
    // A waiting IN transfer gives up when the host stops or this socket's peer has closed.
    auto abandoned = [this, fd] { return stopping.load() || PeerClosed(fd); };
    std::vector<std::uint8_t> frame;
    while (!stopping && wire::RecvOnlyFrame(fd, frame)) {
      // A frame shorter than a Request header ends the connection.
      if (frame.size() < sizeof(wire::Request)) break;
      wire::Request req;
      std::memcpy(&req, frame.data(), sizeof req);
      // The bytes after the header are OUT data or, for a control request, its setup packet.
      Bytes out(frame.begin() + sizeof req, frame.end());
      Device::TransferResult r;
      auto op = static_cast<wire::Op>(req.op);
      if (op == wire::Op::Open) {
        // Opening again first drops the claims held through the device opened before.
        if (device) device->Close(handle);  // a handle opens one device
        device.reset();
        {
          std::lock_guard<std::mutex> lock(mutex);
          std::uint64_t id = req.device_id;  // packed field: copy before binding a reference
          auto it = by_id.find(id);
          if (it != by_id.end()) device = it->second;
        }
        // This closed check lets another handle take over the claim once this program has gone.
        r.status = device ? device->Open(handle, [fd] { return PeerClosed(fd); })
                          : LIBUSB_ERROR_NO_DEVICE;
        // After a failed open the handle has no device, so every later request answers NO_DEVICE
        // until a successful open.
        if (r.status != LIBUSB_SUCCESS) device.reset();
      } else if (!device) {
        r.status = LIBUSB_ERROR_NO_DEVICE;
      } else {
        switch (op) {
          case wire::Op::Claim: r.status = device->Claim(handle, req.number); break;
          case wire::Op::Release: r.status = device->Release(handle, req.number); break;
          case wire::Op::DetachKernelDriver: r.status = device->DetachKernelDriver(req.number); break;
          case wire::Op::KernelDriverActive: r.status = device->InterfaceExists(req.number); break;
          case wire::Op::ClearHalt: r.status = device->ClearHalt(req.number); break;
          case wire::Op::Reset: r.status = device->Reset(); break;
          case wire::Op::Control: r.status = device->ControlTransfer(handle, out); break;
          // Close is answered like any request; the loop then ends below.
          case wire::Op::Close: device->Close(handle); break;
          case wire::Op::Transfer:
            r = device->Transfer(handle, req.number, req.length, req.timeout_ms, out, abandoned);
            break;
          default: r.status = LIBUSB_ERROR_NOT_SUPPORTED; break;
        }
      }
      // A key that pulled itself out is removed and announced before this request's reply goes
      // out.
      if (r.pulled_out) UnplugDevice(device);
      // Each request gets one reply frame: status, bytes transferred, then any IN data.
      wire::Reply rep{static_cast<std::uint8_t>(wire::Op::Reply), r.status, r.transferred};
      if (!wire::SendFrame(fd, &rep, sizeof rep, r.data.data(), r.data.size())) break;
      if (op == wire::Op::Close) break;
    }
  }

  void ServeControl(int fd) {
    std::vector<std::uint8_t> frame;
    // Each control frame holds one command line, and each reply goes back as one frame.
    while (!stopping && wire::RecvFrame(fd, frame)) {
      std::string reply = Control(std::string(frame.begin(), frame.end()));
      if (!wire::SendFrame(fd, reply.data(), reply.size())) break;
    }
  }

  void Accept() {
    for (;;) {
      // Stop shuts the listening socket down, which makes accept4 return; the stopping check then
      // ends the loop, closing any descriptor accepted meanwhile.
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        // EINTR and ECONNABORTED are retried; any other failure ends accepting.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard<std::mutex> lock(connections_mutex);
      // Finished connections are joined and freed only here, when a new one arrives; the remaining
      // ones are left for Stop.
      for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->done) {
          (*it)->thread.join();
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      Connection* raw = c.get();
      // The thread gets a raw pointer; the unique_ptr in connections keeps the Connection alive
      // until the thread is joined.
      c->thread = std::thread([this, raw] { Serve(*raw); });
      connections.push_back(std::move(c));
    }
  }

  // ---- control commands ----

  std::string Control(const std::string& line);

  // These three look the key up under the registry lock but call it after releasing the lock, so a
  // slow key does not hold up the registry; the shared_ptr keeps the Device alive if it is
  // unplugged meanwhile.
  DisplayView Display(const std::string& name) {
    std::shared_ptr<Device> device;
    {
      std::lock_guard<std::mutex> lock(mutex);
      device = Plugged(name);
    }
    return device->key().Display();
  }

  Bytes Confirm(const std::string& name, const std::string& spec) {
    std::shared_ptr<Device> device;
    {
      std::lock_guard<std::mutex> lock(mutex);
      device = Plugged(name);
    }
    return device->key().Confirm(spec);
  }

  Bytes Apdu(const std::string& name, const Bytes& command) {
    std::shared_ptr<Device> device;
    {
      std::lock_guard<std::mutex> lock(mutex);
      device = Plugged(name);
    }
    return device->Apdu(command);
  }
};

std::string Host::Impl::Control(const std::string& line) {
  auto words = SplitWords(line);
  if (words.empty()) return "error empty command";
  const std::string& cmd = words[0];
  // rest(n) joins the words from n onward with one space each.
  auto rest = [&](std::size_t from) {
    std::string s;
    for (std::size_t i = from; i < words.size(); ++i) s += (s.empty() ? "" : " ") + words[i];
    return s;
  };
  // The count includes the command word, so need(2) asks for one argument.
  auto need = [&](std::size_t n) {
    if (words.size() < n) throw Error(cmd + ": missing arguments");
  };
  using Command = std::function<std::string()>;
  // The control commands. A later family that needs one (buttons, ...) adds a row here.
  const std::map<std::string, Command> commands = {
      {"ping", [&] { return Ok(); }},
      {"plug", [&] { need(2); return Ok({Plug(PlugSpec::Parse(rest(1))).Format()}); }},
      {"unplug", [&] { need(2); Unplug(words[1]); return Ok(); }},
      {"list", [&] {
         std::vector<std::string> lines;
         // list takes the registry lock itself; plug, unplug, display, confirm and apdu take it
         // inside Impl's methods.
         std::lock_guard<std::mutex> lock(mutex);
         for (const auto& [n, d] : by_name) lines.push_back(Info(*d).Format());
         return Ok(lines);
       }},
      {"log", [&] {
         need(2);
         std::vector<std::string> lines;
         for (const auto& e : log.For(words[1])) lines.push_back(e.Format());
         return Ok(lines);
       }},
      {"log-clear", [&] { need(2); log.Clear(words[1]); return Ok(); }},
      {"fault", [&] {
         need(3);
         std::lock_guard<std::mutex> lock(mutex);
         // Arming works for a name not plugged yet; the reply then carries one line saying so.
         FaultsOf(words[1])->Arm(rest(2));
         return Ok(ArmedFor(words[1]));
       }},
      {"faults", [&] {
         need(2);
         std::lock_guard<std::mutex> lock(mutex);
         return Ok(FaultsOf(words[1])->List());
       }},
      {"fault-clear", [&] {
         need(2);
         std::lock_guard<std::mutex> lock(mutex);
         FaultsOf(words[1])->Clear();
         return Ok();
       }},
      {"fault-kinds", [&] { return Ok(simkey::Faults::Describe()); }},
      {"button", [&] {
         need(3);
         std::lock_guard<std::mutex> lock(mutex);
         ButtonsOf(words[1])->Arm(rest(2));
         return Ok(ArmedFor(words[1]));
       }},
      {"buttons", [&] {
         need(2);
         std::lock_guard<std::mutex> lock(mutex);
         return Ok(ButtonsOf(words[1])->List());
       }},
      {"button-clear", [&] {
         need(2);
         std::lock_guard<std::mutex> lock(mutex);
         ButtonsOf(words[1])->Clear();
         return Ok();
       }},
      {"display", [&] {
         need(2);
         std::vector<std::string> lines;
         // The display's formatted text is split so that each of its lines becomes one reply line.
         std::istringstream in(Display(words[1]).Format());
         for (std::string l; std::getline(in, l);) lines.push_back(l);
         return Ok(lines);
       }},
      {"confirm", [&] {
         need(2);
         // The confirm spec may be empty, because need(2) only requires the key name.
         return Ok({Hex(Confirm(words[1], rest(2)))});
       }},
      {"apdu", [&] {
         need(3);
         // The hex command is joined from all words after the name before it is decoded.
         return Ok({Hex(Apdu(words[1], FromHex(rest(2))))});
       }},
  };
  auto it = commands.find(cmd);
  // An unknown command and any exception a command throws both become an "error" line, which
  // Control::Send turns back into an exception.
  if (it == commands.end()) return "error unknown command \"" + cmd + "\"";
  try {
    return it->second();
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

Host::Host() : impl_(std::make_unique<Impl>()) {}

Host::~Host() { Stop(); }

void Host::Start(const std::string& socket_path) {
  // A host listens on one socket at a time; Stop resets listen_fd, so Start can run again
  // afterwards.
  if (impl_->listen_fd >= 0) throw Error("the host is already listening");
  sockaddr_un addr{};
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path)
    throw Error("socket path empty or too long: " + socket_path);
  struct stat st;
  // lstat does not follow links. Only a leftover socket file is removed; any other file at the
  // path makes Start throw.
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw Error(socket_path + " exists and is not a socket");
    ::unlink(socket_path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(std::string("socket: ") + std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  // On a failed bind or listen the socket is closed before throwing, so no descriptor is left
  // open.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    throw Error("cannot listen on " + socket_path + ": " + std::strerror(err));
  }
  impl_->path = socket_path;
  impl_->listen_fd = fd;
  // stopping is cleared so that a host started again after Stop accepts connections.
  impl_->stopping = false;
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

void Host::Stop() {
  Impl& s = *impl_;
  // Stop on a host never started, or a second Stop, does nothing; the destructor relies on this.
  if (s.listen_fd < 0) return;
  s.stopping = true;
  ::shutdown(s.listen_fd, SHUT_RDWR);
  // The acceptor is joined before the listening descriptor is closed, so it never uses a closed
  // number.
  s.acceptor.join();
  ::close(s.listen_fd);
  s.listen_fd = -1;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Subscribers and waiting transfers are woken so they see `stopping` now rather than at their
    // next 500 ms poll or 200 ms wait.
    for (auto& sub : s.subscribers) sub->Wake();
    for (auto& [id, d] : s.by_id) d->Wake();
  }
  std::lock_guard<std::mutex> lock(s.connections_mutex);
  // Every connection is shut down before any join, so each blocked thread returns; each thread
  // closes its own descriptor.
  for (auto& c : s.connections) c->Shutdown();
  for (auto& c : s.connections) c->thread.join();
  s.connections.clear();
  ::unlink(s.path.c_str());
}

const std::string& Host::socket_path() const { return impl_->path; }

KeyInfo Host::Plug(const PlugSpec& spec) { return impl_->Plug(spec); }
void Host::Unplug(const std::string& name) { impl_->Unplug(name); }

std::vector<KeyInfo> Host::List() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<KeyInfo> out;
  for (const auto& [n, d] : impl_->by_name) out.push_back(impl_->Info(*d));
  return out;
}

// Log reads take only the command log's own lock, not the registry lock.
std::vector<LogEntry> Host::Log(const std::string& name) const { return impl_->log.For(name); }
void Host::ClearLog(const std::string& name) { impl_->log.Clear(name); }

// As with the control command, faults armed here wait for a key of that name that is not plugged
// yet.
void Host::ArmFault(const std::string& name, const std::string& spec) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->FaultsOf(name)->Arm(spec);
}

std::vector<std::string> Host::Faults(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->FaultsOf(name)->List();
}

void Host::ClearFaults(const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->FaultsOf(name)->Clear();
}

void Host::ArmButton(const std::string& name, const std::string& spec) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->ButtonsOf(name)->Arm(spec);
}

std::vector<std::string> Host::Buttons(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->ButtonsOf(name)->List();
}

void Host::ClearButtons(const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->ButtonsOf(name)->Clear();
}

DisplayView Host::Display(const std::string& name) const { return impl_->Display(name); }
Bytes Host::Apdu(const std::string& name, const Bytes& command) { return impl_->Apdu(name, command); }
Bytes Host::Confirm(const std::string& name, const std::string& spec) { return impl_->Confirm(name, spec); }

// A family added here reaches only keys plugged after it, since Plug runs the factories.
void Host::AddFamily(std::function<std::unique_ptr<CommandFamily>()> factory) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->families.push_back(std::move(factory));
}

std::string Host::Control(const std::string& line) { return impl_->Control(line); }

}  // namespace simkey
