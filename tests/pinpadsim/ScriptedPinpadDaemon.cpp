// The scripted PIN pad daemon: the daemon's side of the exchange, answered from a script.
#include "ScriptedPinpadDaemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "KavroPaths.h"
#include "KeyCallbacks.h"
#include "PinpadClient.h"
#include "PinpadProtocol.h"
#include "test_time.h"

namespace pinpadsim {

namespace {

// The counter of the installed start script: a new file per installation, so that a run of an
// earlier installation still going on in the background does not count for the new one.
std::mutex g_counterMutex;
// Replaced on each installation by InstallCountingStartScript and read through Counter(), both
// under g_counterMutex, so a reader never sees the string while it changes.
std::string g_counter = "/tmp/.pinpadsim-start-script-runs";
unsigned g_installations = 0;

// Returns a copy taken under the lock; the caller may then use the path while another installation
// swaps in the next one.
std::string Counter() {
  std::lock_guard<std::mutex> lock(g_counterMutex);
  return g_counter;
}
// Upper bound on the announced length of the font map block: 16 << 20 is 16,777,216 bytes. A
// larger header makes ReadBlock fail, and the connection ends without a reply.
constexpr std::uint32_t kFontMapLimit = 16u << 20;

// Reads four bytes in host order at `offset`; a record too short to hold them yields 0, so a
// truncated request reads as pad type 0 and function type 0.
std::uint32_t U32At(const Bytes& b, std::size_t offset) {
  std::uint32_t v = 0;
  if (b.size() >= offset + 4) std::memcpy(&v, b.data() + offset, 4);
  return v;
}

// Eight bytes: the length 4 in host order, then the code most significant byte first. For example,
// code 0xE011FFFF ends in E0 11 FF FF.
Bytes ResultBytes(std::uint32_t code) {
  const std::uint32_t length = 4;
  Bytes out(8);
  std::memcpy(out.data(), &length, 4);
  out[4] = static_cast<std::uint8_t>(code >> 24);
  out[5] = static_cast<std::uint8_t>(code >> 16);
  out[6] = static_cast<std::uint8_t>(code >> 8);
  out[7] = static_cast<std::uint8_t>(code);
  return out;
}

// Inclusive range: both PINPAD_RESULT_WRONG_PIN_FIRST and PINPAD_RESULT_WRONG_PIN_LAST count as
// wrong PINs.
bool IsWrongPin(std::uint32_t r) {
  return r >= PINPAD_RESULT_WRONG_PIN_FIRST && r <= PINPAD_RESULT_WRONG_PIN_LAST;
}

}  // namespace

// ---- steps --------------------------------------------------------------------------------------

Step Step::Code(std::uint32_t code, std::int32_t workers) {
  // Only the worker count and the code are set; the action keeps Step's default.
  Step s;
  s.workerCount = workers;
  s.code = code;
  return s;
}
// Written to the client exactly as given, with no length in front.
Step Step::Raw(Bytes bytes) {
  Step s;
  s.action = Action::Raw;
  s.raw = std::move(bytes);
  return s;
}
// Frames the payload as a daemon reply: its length as a four-byte host-order count, then the
// payload. A 3-byte payload becomes 7 bytes.
Step Step::Framed(const Bytes& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  Bytes raw(4);
  std::memcpy(raw.data(), &length, 4);
  raw.insert(raw.end(), payload.begin(), payload.end());
  return Raw(std::move(raw));
}
// Serve's switch has no case for None, so the request is read and recorded but nothing is written
// back.
Step Step::None() {
  Step s;
  s.action = Action::None;
  return s;
}
Step Step::Close() {
  Step s;
  s.action = Action::Close;
  return s;
}
// A Close step whose worker count is sent as the first word; for a non-zero count, Serve waits for
// the client to close or send, and records anything it sent.
Step Step::Busy(std::int32_t workers) {
  Step s = Close();
  s.workerCount = workers;
  return s;
}
// Lets ServeReply answer by function type, pausing pollIntervalMs before each button poll.
Step Step::Serve(unsigned pollIntervalMs) {
  Step s;
  s.action = Action::Serve;
  s.pollIntervalMs = pollIntervalMs;
  return s;
}
// A Serve step whose PINs ServePins offers to the hook in order.
Step Step::Pins(std::vector<std::string> pins) {
  Step s = Serve();
  s.pins = std::move(pins);
  return s;
}
// Reads and discards until the client closes or the daemon stops, and never replies.
Step Step::Hang() {
  Step s;
  s.action = Action::Hang;
  return s;
}

// Pad type and function type sit at the request's wire offsets 234 and 238.
std::uint32_t Record::PadType() const { return U32At(request, 234); }
std::uint32_t Record::FunctionType() const { return U32At(request, 238); }

// ---- the daemon ---------------------------------------------------------------------------------

struct ScriptedPinpadDaemon::Impl {
  // Guards the script, fallback, hooks, sink, records, the open set and the worker list; the
  // worker threads and the test thread all reach them.
  mutable std::mutex mutex;
  mutable std::condition_variable finished;
  std::deque<Step> script;
  Step fallback;
  PinHook pinHook;
  pinpad_daemon::TokenParamFunction tokenParam = nullptr;
  std::function<void(const Record&)> sink;
  std::vector<Record> records;
  // Stop shuts these down so that worker threads blocked on them wake with end of stream.
  std::set<int> open;  // connections being served
  std::vector<std::thread> workers;
  std::thread acceptor;
  int listener = -1;
  std::string path;  // the socket; empty until Start (or SetSocketPath) chooses it
  // The stop byte is written once and never read, so the read end stays readable and every later
  // WaitReadable or Pause sees it.
  int stopPipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};

  // Each served connection takes one step; once the script is empty every connection gets a copy
  // of the fallback. Steps go in the order worker threads call this, not strictly the order of
  // accepts.
  Step NextStep() {
    std::lock_guard<std::mutex> lock(mutex);
    if (script.empty()) return fallback;
    Step s = std::move(script.front());
    script.pop_front();
    return s;
  }

  // Waits up to timeoutMs (-1: no limit) for the descriptor to become readable; false when the
  // daemon is stopping or the time ran out.
  bool WaitReadable(int fd, int timeoutMs) {
    // A stop seen together with data counts as stopping. EINTR restarts poll with the whole
    // timeout again.
    pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    for (;;) {
      const int n = ::poll(p, 2, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (p[1].revents & POLLIN) != 0) return false;
      return true;
    }
  }
  // Sleeps unless the daemon stops first; false when it stops.
  bool Pause(unsigned ms) {
    pollfd p{stopPipe[0], POLLIN, 0};
    // Poll returns 0 only when the time ran out; the stop byte gives 1 and an error gives -1, both
    // false.
    return ::poll(&p, 1, static_cast<int>(ms)) == 0;
  }

  // Waits without limit for one message: one data byte plus its control data. The message is
  // recorded even when it carries no descriptor.
  void ReceiveDescriptor(int client, Record& r, int* lent) {
    unsigned char data[4] = {};
    iovec io{data, 1};
    alignas(cmsghdr) unsigned char control[64] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    if (!WaitReadable(client, -1)) return;
    const ssize_t n = ::recvmsg(client, &m, MSG_CMSG_CLOEXEC);
    if (n <= 0) return;
    r.descriptorMessage = true;
    r.descriptorDataBytes = static_cast<std::size_t>(n);
    r.descriptorDataByte = data[0];
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      r.controlLength = c->cmsg_len;
      // The number of ints after the header. For one descriptor, CMSG_LEN(4) - CMSG_LEN(0) is 4,
      // so count is 1.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        // Only the first descriptor is kept; any further ones are closed here, so none stays open
        // in this process.
        if (*lent < 0) {
          *lent = fd;
          r.descriptorReceived = true;
        } else {
          ::close(fd);
        }
      }
    }
  }

  // A host-order length, then that many bytes. The header is stored before the limit check, so a
  // refused block still shows its announced length; a length of 0 reads nothing more.
  bool ReadBlock(int client, std::uint32_t limit, std::uint32_t* header, Bytes* block) {
    if (Readn(client, header, sizeof(*header)) < 0 || *header > limit) return false;
    block->resize(*header);
    return *header == 0 || Readn(client, block->data(), *header) >= 0;
  }

  // A single non-blocking recv of at most 4096 bytes after the wait: it counts what had arrived,
  // not every byte that may follow. A wait of 0 skips it.
  void CountTrailing(int client, Record& r, unsigned waitMs) {
    if (waitMs == 0 || !WaitReadable(client, static_cast<int>(waitMs))) return;
    unsigned char sink[4096];
    const ssize_t n = ::recv(client, sink, sizeof(sink), MSG_DONTWAIT);
    if (n > 0) r.trailingBytes = static_cast<std::size_t>(n);
  }

  // Function 1: the verify dialog's loop over the scripted PINs.
  std::uint32_t ServePins(const Step& step, Record& r) {
    // The home-page request is answered 0 without any PIN or hook.
    if (r.PadType() == PAD_USE_TYPE_OPENWEB) return 0;
    const std::uint32_t slot = U32At(r.request, 33);
    const std::uint32_t userType = U32At(r.request, 29);
    // Hook and binding are copied under the lock and called without it, so a hook may call daemon
    // methods that take the mutex.
    PinHook hook;
    pinpad_daemon::TokenParamFunction bind = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      hook = pinHook;
      bind = tokenParam;
    }
    tagPADPARAM block;
    block.ZeroFill();
    // The block is zeroed first, so a request shorter than the block leaves the rest zero.
    std::memcpy(static_cast<void*>(&block), r.request.data(),
                std::min(sizeof(block), r.request.size()));
    const pinpad_daemon::CRequestKeyBinding key(block, bind);
    // Without a held binding no PIN is tried and the result is a failure.
    if (!key.Holds()) return PINPAD_RESULT_FAILED;
    // Stops at the first result outside the wrong-PIN range. With no hook every result is 0, so
    // only the first PIN is tried. Pins {"1111","2222"} with results wrong-PIN then 0 record both
    // and return 0; an empty list or all wrong gives CANCELLED.
    for (const std::string& pin : step.pins) {
      const std::uint32_t result = hook ? hook(slot, userType, pin) : 0;
      r.pinsTried.push_back(pin);
      r.pinResults.push_back(result);
      if (!IsWrongPin(result)) return result;
    }
    return PINPAD_RESULT_CANCELLED;
  }

  // Function 2: the confirmation dialog's polls over the lent key connection.
  std::uint32_t ServePolls(const Step& step, Record& r, int lent) {
    // Without a lent descriptor no poll is attempted.
    if (lent < 0) return PINPAD_POLL_CONNECTION_LOST;
    // A text confirmation polls with the daemon's own sign callback, which first sends the
    // glyphs of each text the key gives: the daemon's copy of the text and its length.
    const bool sign = r.PadType() == PAD_USE_TYPE_SIGNCONFIRM;
    // ReadBlock capped insRecv at PINPAD_INSRECV_MAX, so the copy holds all of it and textLength
    // matches.
    unsigned char text[PINPAD_INSRECV_MAX] = {};
    if (!r.insRecv.empty())
      std::memcpy(text, r.insRecv.data(), std::min<std::size_t>(r.insRecv.size(), sizeof(text)));
    std::uint32_t textLength = static_cast<std::uint32_t>(r.insRecv.size());
    tagPADPARAM block;
    std::memcpy(static_cast<void*>(&block), r.request.data(), sizeof(block));
    // A maxPolls of 0 polls until a code other than AGAIN comes or the daemon stops; a stop during
    // the pause gives FAILED.
    for (unsigned n = 0; step.maxPolls == 0 || n < step.maxPolls; ++n) {
      if (!Pause(step.pollIntervalMs)) return PINPAD_RESULT_FAILED;
      unsigned char keyInfo[PINPAD_KEYINFO_SIZE] = {PINPAD_KEYINFO_EVENT_POLL};
      // The sign path never sets the status, so its entries in pollStatus stay 0.
      std::uint32_t status = 0;
      std::uint32_t code;
      if (sign) {
        code = pinpad_daemon::SignPoll(
            static_cast<std::uint32_t>(lent), keyInfo, sizeof(keyInfo), block.bDisplayByte,
            block.cCodeForm, block.nFontGroups, text, &textLength,
            r.fontMap.empty() ? nullptr : r.fontMap.data(),
            static_cast<std::uint32_t>(r.fontMap.size()));
      } else {
        unsigned char command[sizeof(kPinpadPollCommand)];
        std::memcpy(command, kPinpadPollCommand, sizeof(command));
        unsigned int length = 0;
        status = sendToAndRecvFromSocket(lent, command, sizeof(command), nullptr, &length);
        code = PinpadPollCodeFromStatus(status);
      }
      r.pollStatus.push_back(status);
      r.pollCodes.push_back(code);
      if (code != PINPAD_POLL_AGAIN) return code;
    }
    // Reached only when maxPolls polls all said AGAIN.
    return r.PadType() == PAD_USE_TYPE_CONFIRM ? PINPAD_RESULT_DIALOG_CLOSED
                                               : PINPAD_POLL_CANCELLED;
  }

  // What the real daemon answers per function type; nullopt-like false: no reply.
  bool ServeReply(const Step& step, Record& r, int lent, Bytes* reply) {
    // False means no reply: the connection is recorded and closed without an answer, which is how
    // open-wait requests end.
    switch (r.FunctionType()) {
      case PINPAD_FUNC_PIN:
        *reply = ResultBytes(ServePins(step, r));
        return true;
      case PINPAD_FUNC_BUTTON:
        *reply = ResultBytes(ServePolls(step, r, lent));
        return true;
      case PINPAD_FUNC_OPEN_WAIT:
        return false;
      case PINPAD_FUNC_CHOOSE_FILE:
      case PINPAD_FUNC_SAVE_FILE:
        *reply = Bytes{1, 0, 0, 0, 0};
        return true;
      default:
        *reply = ResultBytes(PINPAD_RESULT_FAILED);
        return true;
    }
  }

  // Runs on its own thread per accepted connection. The lambda lets every early return still reach
  // the cleanup below: closing the lent descriptor, leaving the open set, recording and notifying.
  void Serve(int client) {
    Record r;
    Step step = NextStep();
    r.workerCount = step.workerCount;
    ucred peer{};
    socklen_t size = sizeof(peer);
    // The peer's pid and uid come from the socket itself; on failure they keep their defaults.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
      r.peerPid = peer.pid;
      r.peerUid = peer.uid;
    }
    int lent = -1;
    [&] {
      // The worker count is always sent first, as a raw int32; if that write fails nothing is
      // read.
      if (Writen(client, &step.workerCount, sizeof(step.workerCount)) < 0) return;
      if (step.action == Step::Action::Close) {
        // A busy daemon's client sends nothing: the end of the stream shows it.
        unsigned char extra[PINPAD_REQUEST_SIZE];
        // Waits until the client sends or closes; recv then reads without blocking. A count of 0
        // skips the wait and closes at once.
        if (step.workerCount != 0 && WaitReadable(client, -1)) {
          const ssize_t n = ::recv(client, extra, sizeof(extra), MSG_DONTWAIT);
          if (n > 0) r.request.assign(extra, extra + n);
        }
        return;
      }
      r.request.resize(PINPAD_REQUEST_SIZE);
      std::size_t got = 0;
      // The stream may deliver the request in pieces, so recv repeats until the full size or until
      // end of stream, error or stop.
      while (got < r.request.size()) {
        if (!WaitReadable(client, -1)) break;
        const ssize_t n = ::recv(client, r.request.data() + got, r.request.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      r.request.resize(got);
      r.requestComplete = got == PINPAD_REQUEST_SIZE;
      // An incomplete request gets no reply.
      if (!r.requestComplete) return;
      // Byte 242 is the request's has-descriptor flag; when set, the descriptor message follows
      // the request.
      if (r.request[242] != 0) ReceiveDescriptor(client, r, &lent);
      // Text confirmations send two length-prefixed blocks after the request: the text, then the
      // font map. If either cannot be read, no reply is sent.
      if (r.FunctionType() == PINPAD_FUNC_BUTTON && r.PadType() == PAD_USE_TYPE_SIGNCONFIRM) {
        if (!ReadBlock(client, PINPAD_INSRECV_MAX, &r.insRecvHeader, &r.insRecv) ||
            !ReadBlock(client, kFontMapLimit, &r.fontMapHeader, &r.fontMap))
          return;
        r.blocksRead = true;
      }
      CountTrailing(client, r, step.trailingWaitMs);

      Bytes reply;
      switch (step.action) {
        case Step::Action::Code:
          reply = ResultBytes(step.code);
          break;
        case Step::Action::Raw:
          reply = step.raw;
          break;
        case Step::Action::Serve:
          if (!ServeReply(step, r, lent, &reply)) return;
          break;
        case Step::Action::Hang:
          while (WaitReadable(client, -1)) {
            unsigned char b[256];
            if (::recv(client, b, sizeof(b), 0) <= 0) break;
          }
          return;
        default:
          return;
      }
      // The reply is recorded even when the write fails; replied tells the two apart.
      r.replied = Writen(client, reply.data(), reply.size()) >= 0;
      r.reply = std::move(reply);
    }();
    if (lent >= 0) ::close(lent);
    std::function<void(const Record&)> sinkCopy;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Closed under the same lock Stop holds while it shuts down the open set, so Stop never acts
      // on a descriptor number already closed and possibly reused.
      open.erase(client);
      ::close(client);
      records.push_back(r);
      // The sink is copied here and called outside the lock, so it may call Records or other
      // locked methods.
      sinkCopy = sink;
    }
    if (sinkCopy) sinkCopy(r);
    // Wakes WaitForRecords only after the record is in the list.
    finished.notify_all();
  }

  void Accept() {
    for (;;) {
      if (!WaitReadable(listener, -1)) return;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard<std::mutex> lock(mutex);
      // Checked under the mutex Stop holds while setting stopping, so a connection accepted after
      // that is closed rather than served.
      if (stopping) {
        ::close(client);
        return;
      }
      open.insert(client);
      workers.emplace_back([this, client] { Serve(client); });
    }
  }
};

// Steps are served front to back; the fallback answers every connection after them.
ScriptedPinpadDaemon::ScriptedPinpadDaemon(std::vector<Step> script, Step fallback)
    : m_impl(new Impl) {
  m_impl->script.assign(script.begin(), script.end());
  m_impl->fallback = std::move(fallback);
}

ScriptedPinpadDaemon::~ScriptedPinpadDaemon() { Stop(); }

bool ScriptedPinpadDaemon::Start() {
  Impl& d = *m_impl;
  // A second Start while listening does nothing.
  if (d.listener >= 0) return true;
  if (::pipe2(d.stopPipe, O_CLOEXEC) != 0) return false;
  d.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (d.listener < 0) return false;
  const int reuse = 1;
  ::setsockopt(d.listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  // The socket of this user's daemon, in the folder the daemon itself would make.
  if (d.path.empty()) d.path = PinpadSocketIn(PinpadDaemonFolder(::geteuid(), true));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path longer than sun_path minus one byte is cut short.
  std::strncpy(address.sun_path, d.path.c_str(), sizeof(address.sun_path) - 1);
  ::unlink(d.path.c_str());
  // Mode 0666 lets clients of any user connect.
  if (::bind(d.listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(d.path.c_str(), 0666) != 0 || ::listen(d.listener, 5) != 0) {
    ::close(d.listener);
    d.listener = -1;
    return false;
  }
  d.acceptor = std::thread([&d] { d.Accept(); });
  return true;
}

void ScriptedPinpadDaemon::Stop() {
  Impl& d = *m_impl;
  // Does nothing before a successful Start or after an earlier Stop, as both leave listener at -1.
  if (d.listener < 0) return;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.stopping = true;
    // Shutting down the served connections wakes workers blocked in recv or in Writen to a full
    // socket.
    for (int fd : d.open) ::shutdown(fd, SHUT_RDWR);
  }
  const char byte = 1;
  (void)!::write(d.stopPipe[1], &byte, 1);
  // The acceptor is joined before the worker list is taken, so no worker can be added after the
  // swap.
  d.acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    workers.swap(d.workers);
  }
  for (std::thread& t : workers) t.join();
  ::close(d.listener);
  d.listener = -1;
  ::unlink(d.path.c_str());
  ::close(d.stopPipe[0]);
  ::close(d.stopPipe[1]);
}

// Takes effect only when set before Start; Start keeps a path that is not empty, and Stop unlinks
// it.
void ScriptedPinpadDaemon::SetSocketPath(std::string path) { m_impl->path = std::move(path); }

// Queued behind the steps not yet taken, still ahead of the fallback.
void ScriptedPinpadDaemon::Append(Step step) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->script.push_back(std::move(step));
}

void ScriptedPinpadDaemon::SetPinHook(PinHook hook) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->pinHook = std::move(hook);
}

void ScriptedPinpadDaemon::SetTokenParam(pinpad_daemon::TokenParamFunction tokenParam) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->tokenParam = tokenParam;
}

void ScriptedPinpadDaemon::SetRecordSink(std::function<void(const Record&)> sink) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->sink = std::move(sink);
}

std::vector<Record> ScriptedPinpadDaemon::Records() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->records;
}

// Counts finished connections, as a record is added only when a connection ends.
std::size_t ScriptedPinpadDaemon::Connections() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->records.size();
}

bool ScriptedPinpadDaemon::WaitForRecords(std::size_t n, unsigned timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_impl->mutex);
  // The timeout is stretched by ScaledMs; true once at least n records exist.
  return m_impl->finished.wait_for(lock, std::chrono::milliseconds(rnbtest::ScaledMs(timeoutMs)),
                                   [&] { return m_impl->records.size() >= n; });
}

// ---- the stub start script ----------------------------------------------------------------------

ScriptedDaemonProgram::ScriptedDaemonProgram(const std::string& path,
                                             const std::vector<std::string>& args) {
  // execv takes char*; the strings live until the exec in the child.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return;
  // The child's standard output becomes the pipe's write end.
  m_pid = ::fork();
  if (m_pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char line[16] = {};
  // A single read of at most 15 bytes; the program counts as ready only if its first output starts
  // with "ready".
  m_ready = m_pid > 0 && ::read(out[0], line, sizeof(line) - 1) > 0 &&
            std::strncmp(line, "ready", 5) == 0;
  ::close(out[0]);
}

ScriptedDaemonProgram::~ScriptedDaemonProgram() {
  // Terminates the child and reaps it so no zombie remains.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  ::waitpid(m_pid, nullptr, 0);
}

bool InstallCountingStartScript(const std::string& then) {
  std::string counter;
  {
    std::lock_guard<std::mutex> lock(g_counterMutex);
    // Numbered by installation; the third one writes to ".3".
    g_counter = "/tmp/.pinpadsim-start-script-runs." + std::to_string(++g_installations);
    counter = g_counter;
  }
  // Every user's client runs the script: the counter and the list of what it started are made
  // here, empty, for all to append to (whatever the umask), before any of them runs it.
  for (const std::string& file : {counter, counter + ".pids"}) {
    ::unlink(file.c_str());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool shared = ::fchmod(fd, 0666) == 0;
    ::close(fd);
    if (!shared) return false;
  }
  // Written beside and renamed over the script: a run of the old one may still be going on, and
  // a file being executed cannot be opened for writing.
  const std::string temporary = std::string(KavroPaths::kPinpadStartScript) + ".new";
  {
    std::ofstream script(temporary, std::ios::trunc);
    if (!script) return false;
    // Each run appends its arguments as one line, so the line count is the run count. With `then`,
    // the command runs in the background detached from the script's streams and its pid is
    // appended to the .pids file.
    script << "#!/bin/sh\n"
           << "# Test stand-in: counts its runs" << (then.empty() ? ", starts nothing" : "")
           << ".\n"
           << "echo \"$*\" >> " << counter << "\n";
    if (!then.empty())
      script << "( " << then << " ) </dev/null >/dev/null 2>&1 &\n"
             << "echo $! >> " << counter << ".pids\n";
    if (!script) return false;
  }
  // The rename replaces the script in one step, so a run of the old one keeps its file.
  return ::chmod(temporary.c_str(), 0755) == 0 &&
         ::rename(temporary.c_str(), KavroPaths::kPinpadStartScript) == 0;
}

bool EndStartScriptProcesses(unsigned timeoutMs) {
  std::vector<pid_t> started;
  {
    std::ifstream in(Counter() + ".pids");
    // Reads the pids of the current installation only; non-positive values are skipped.
    for (pid_t pid = 0; in >> pid;)
      if (pid > 0) started.push_back(pid);
  }
  for (pid_t pid : started) ::kill(pid, SIGTERM);
  // Gone, or ended and not reaped yet by whoever it was left to: a zombie whose other threads
  // have ended too (until the last one has, the process still holds its descriptors: a daemon's
  // socket and lock).
  const auto gone = [](pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name sits in parentheses and may itself hold ')', so the last one is searched;
    // the state letter is two characters after it. In "1234 (sh) Z ...", that letter is Z.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z')
      return false;
    std::size_t threads = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(proc + "/task", error), end; !error && it != end;
         it.increment(error))
      ++threads;
    return threads <= 1;
  };
  // One deadline covers all pids together, not each pid separately.
  const auto deadline = rnbtest::DeadlineAfterMs(timeoutMs);
  for (pid_t pid : started) {
    while (!gone(pid)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Emptied only on success, so a timed-out call leaves the list for another try.
  std::ofstream(Counter() + ".pids", std::ios::trunc);
  return true;
}

// One line per run; a missing counter file gives 0.
unsigned StartScriptRuns() {
  std::ifstream in(Counter());
  unsigned runs = 0;
  std::string line;
  while (std::getline(in, line)) ++runs;
  return runs;
}

bool WaitForStartScriptRuns(unsigned n, unsigned timeoutMs) {
  const auto deadline = rnbtest::DeadlineAfterMs(timeoutMs);
  while (StartScriptRuns() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pinpadsim
