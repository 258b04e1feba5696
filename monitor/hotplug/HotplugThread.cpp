// The hot-plug thread and the admission of keys.
#include "hotplug/HotplugThread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "KavroPaths.h"
#include "KavroSocketUtil.h"
#include "PinpadProtocol.h"
#include "control/ControlFrame.h"
#include "hotplug/DaemonClientSocket.h"
#include "krwcategories.h"
#include "krwtrace.h"
#include "registry/CDevStorage.h"
#include "session/KavroDeviceComm.h"
#include "usb/DeviceName.h"

namespace {

constexpr std::uint32_t kLevelError = KRW::KRW_TRACE_LEVEL_ERROR;
constexpr std::uint32_t kLevelInfo = KRW::KRW_TRACE_LEVEL_INFO;
constexpr std::uint32_t kLevelProgress = KRW::KRW_TRACE_LEVEL_PROGRESS;
// The reply to a post: read once into a buffer of this size.
constexpr std::uint32_t kReplyBufferSize = 1024;

thread_local CHotplugMonitor* t_current = nullptr;

// Makes a monitor the current one of this thread for a scope.
class CurrentMonitor {
 public:
  explicit CurrentMonitor(CHotplugMonitor* monitor) : m_previous(t_current) { t_current = monitor; }
  ~CurrentMonitor() { t_current = m_previous; }
  CurrentMonitor(const CurrentMonitor&) = delete;
  CurrentMonitor& operator=(const CurrentMonitor&) = delete;

 private:
  CHotplugMonitor* m_previous;
};

const CHotplugMonitor::Options& CurrentOptions() {
  static const CHotplugMonitor::Options defaults = [] {
    CHotplugMonitor::Options o;
    o.controlSocket = KavroPaths::kControlSocket;
    return o;
  }();
  return t_current != nullptr ? t_current->GetOptions() : defaults;
}

// Posts one message with the device name to the control socket and waits for the reply. False
// when the message could not be handed over (no descriptor for the socket, the control socket's
// backlog full or missing): the caller posts it again later. Once it is sent it counts as
// delivered, whatever becomes of the reply.
bool Post(MESSAGE_TYPE type, const KRW::CString& name) {
  CHotplugMonitor* monitor = CHotplugMonitor::Current();
  if (monitor != nullptr && monitor->PostOnChannel(type, name)) return true;
  zizewatch::ClientSocket socket;
  if (socket.ClientInitSession() != 0) return false;
  if (socket.ClientSetupSession(CurrentOptions().controlSocket.c_str()) != 0) return false;
  if (socket.ClientSendMessage(type, reinterpret_cast<const unsigned char*>(name.GetString()),
                               static_cast<std::uint32_t>(name.GetLength())) != 0) {
    return false;
  }
  unsigned char reply[kReplyBufferSize];
  std::uint32_t length = sizeof(reply);
  socket.ClientRecvData(reply, &length, zizewatch::ClientSocket::kWaitForever);
  return true;
}

// The device name of a device of the maker's vendor id; false (traced with the given texts) when
// the descriptor cannot be read or the vendor id is another's.
bool NameOfKey(libusb_device* device, KRW::CString& name, const char* descriptorError,
               const char* vendorError) {
  libusb_device_descriptor descriptor;
  std::memset(&descriptor, 0, sizeof(descriptor));
  const int rc = libusb_get_device_descriptor(device, &descriptor);
  if (rc < 0) {
    KRW_TRACE(g_DevSockTrace, kLevelError, descriptorError, rc);
    return false;
  }
  if (descriptor.idVendor != KAVRO_USB_VENDOR_ID) {
    KRW_TRACE(g_DevSockTrace, kLevelError, vendorError, descriptor.idVendor,
              descriptor.idProduct);
    return false;
  }
  return GetDevName(device, &descriptor, name) == 0;
}

// A model code as the trace shows it: its characters when they are printable, else its bytes in
// hexadecimal.
std::string ShownModel(const KRW::CString& model) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(model.GetString());
  const std::size_t length = static_cast<std::size_t>(model.GetLength());
  if (std::all_of(bytes, bytes + length, [](unsigned char c) { return c >= 0x20 && c < 0x7F; }))
    return std::string(model.GetString(), length);
  std::string hex;
  char digits[3];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof(digits), "%02X", bytes[i]);
    hex += digits;
  }
  return hex;
}

}  // namespace

// ---- admission ----------------------------------------------------------------------------------

bool ZizeHotplug::IsAcceptedModel(const KRW::CString& model) {
  if (static_cast<std::size_t>(model.GetLength()) < kModelCodeSize) return false;
  for (const char* accepted : kAcceptedModels) {
    if (std::memcmp(model.GetString(), accepted, kModelCodeSize) == 0) return true;
  }
  return false;
}

int GetDevName(libusb_device* device, const libusb_device_descriptor* descriptor,
               KRW::CString& name) {
  return ZizeUsb::KavroDeviceName(device, descriptor, name);
}

int ZizeHotplug::LockForDev(const KRW::CString& name) {
  const int rc = ::LockForDev(name);
  if (rc == -1) {
    std::printf("Create file error!\n");
    std::fflush(stdout);
  }
  return rc;
}

int ZizeHotplug::RemoveSemFile(const KRW::CString& name) { return ::RemoveSemFile(name); }

std::uint32_t GetDevCustomID(libusb_device* device, KRW::CString& model,
                             const KRW::CString& name, bool foundAtStart) {
  CKavroDeviceComm session;
  std::uint32_t rc = session.OpenDevice(device, name);
  if (rc != 0) {
    KRW_TRACE(g_DevSockTrace, kLevelError, " CreateAndOpenDevice error :%x \n", rc);
    return rc;
  }
  // A daemon that ended in the middle of a command may have left its reply in the key.
  rc = session.Resynchronise(foundAtStart);
  if (rc != 0) {
    KRW_TRACE(g_DevSockTrace, kLevelError, " Resynchronise error :%x \n", rc);
    return rc;
  }
  // A key that stops answering is given up within the bound, never waited for without end.
  session.BoundTransfers(ZizeSession::kOpeningLimitMs);
  rc = session.GetDevCustomID(model);
  if (rc == ZizeSession::kStatusBase + ZizeHotplug::kWaitingStatus) {
    // A daemon that ended while the key waited for its button or keypad (a login, a PIN change, a
    // signing under way) left it refusing every command but that wait's: the wait is ended
    // without its effect, as after any confirmation that does not succeed, and the key read again.
    KRW_TRACE(g_DevSockTrace, kLevelInfo,
              " Plug In %s found waiting for its button or keypad (%x): its wait is ended\n",
              name.GetString(), rc);
    unsigned char end[sizeof(kPinpadEndConfirmCommand)];
    std::memcpy(end, kPinpadEndConfirmCommand, sizeof(end));
    const int ended = session.Execute(end, sizeof(end));
    KRW_TRACE(g_DevSockTrace, kLevelInfo,
              " Plug In %s wait ended (%x): its admission is tried again\n", name.GetString(),
              session.GetError());
    rc = ended < 0 ? session.GetError() : session.GetDevCustomID(model);
  }
  if (rc != 0) {
    if (session.BoundPassed()) {
      KRW_TRACE(g_DevSockTrace, kLevelError,
                " Plug In %s gave no answer within %u ms: given up until it is plugged in again\n",
                name.GetString(), ZizeSession::kOpeningLimitMs);
    }
    KRW_TRACE(g_DevSockTrace, kLevelError, " GetDevCustomID error :%x \n", rc);
    return rc;
  }
  session.CloseDevice();
  return 0;
}

std::uint32_t SendDevNameToSev(const KRW::CString&, const KRW::CString& name) {
  return Post(KAVRO_MSG_UKEYCOMMING, name) ? 0 : ZizeHotplug::kPostFailed;
}

std::uint32_t DevPlugOutHandle(const KRW::CString& name) {
  KRW::CTrace trace(nullptr, 0, &g_DevSockTrace);
  trace.Entry(kLevelProgress, "DevPlugOutHandle");
  return Post(KAVRO_MSG_UKEYREMOVE, name) ? 0 : ZizeHotplug::kPostFailed;
}

std::uint32_t ZizeHotplug::AdmitKey(libusb_device* device, const KRW::CString& name,
                                    bool foundAtStart, bool* accepted) {
  KRW::CTrace trace(nullptr, 0, &g_DevSockTrace);
  trace.Entry(kLevelProgress, "DevPluginHandle");
  *accepted = false;
  const CHotplugMonitor::Options& options = CurrentOptions();
  // Another process may hold the lock for a while; one that never lets go must not stop the
  // detection of every other key.
  int tries = 1;
  while (ZizeHotplug::LockForDev(name) != 0) {
    const int error = errno;
    if (tries >= options.lockTries) {
      KRW_TRACE(g_DevSockTrace, kLevelError, " Plug In LockForDev gave up after %d tries: %s\n",
                tries, name.GetString());
      return ZizeHotplug::kLockTimeout;
    }
    ++tries;
    std::this_thread::sleep_for(std::chrono::milliseconds(options.lockRetryMs));
    KRW_TRACE(g_DevSockTrace, kLevelInfo,
              " Plug In LockForDev ErrnoCode:%d,Errno Infomation:%s\n", error,
              std::strerror(error));
  }
  KRW::CString model;
  const std::uint32_t rc = GetDevCustomID(device, model, name, foundAtStart);
  ZizeHotplug::RemoveSemFile(name);
  if (rc != 0) {
    KRW_TRACE(g_DevSockTrace, kLevelInfo, " Plug In GetDevCustomID :%x\n", rc);
    return rc;
  }
  // A key of another model is left alone; the trace names the code it gave, so that a key left
  // alone for a code it did not mean (a reply out of step) shows.
  *accepted = ZizeHotplug::IsAcceptedModel(model);
  if (!*accepted) {
    KRW_TRACE(g_DevSockTrace, kLevelInfo, " Plug In %s model code %s not served\n",
              name.GetString(), ShownModel(model).c_str());
  }
  return 0;
}

std::uint32_t DevPluginHandle(libusb_device* device, const KRW::CString& name) {
  bool accepted = false;
  const std::uint32_t rc = ZizeHotplug::AdmitKey(device, name, false, &accepted);
  if (rc != 0 || !accepted) return rc;
  return SendDevNameToSev(KRW::CString(), name);
}

// ---- callbacks ------------------------------------------------------------------------------------

int hotplugIn_callback(libusb_context*, libusb_device* device, libusb_hotplug_event,
                       void* user_data) {
  KRW::CString name;
  if (!NameOfKey(device, name, "Error getting device descriptor:%d\n",
                 "Error idVendor:0x%x idProduct:0x%x\n")) {
    return 0;
  }
  KRW_TRACE(g_DevSockTrace, kLevelInfo, "++++++++ Plug In :%s ++++++++++\n", name.GetString());
  auto* monitor = static_cast<CHotplugMonitor*>(user_data);
  if (monitor != nullptr) monitor->Queue(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, device, name);
  return 0;
}

int hotplugOut_callback(libusb_context*, libusb_device* device, libusb_hotplug_event,
                        void* user_data) {
  KRW::CString name;
  if (!NameOfKey(device, name, "Error getting device descriptor >>>>>>>\n",
                 "<<<<<<<<< Error idVendor:0x%x desc.idProduct : 0x%x>>>>>>>\n")) {
    return 0;
  }
  KRW_TRACE(g_DevSockTrace, kLevelInfo, "+++++++++ Plug Out %s++++++++++\n", name.GetString());
  auto* monitor = static_cast<CHotplugMonitor*>(user_data);
  if (monitor != nullptr) monitor->Queue(LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, device, name);
  return 0;
}

namespace {

// Set once devicePlugThread's set-up is over.
struct Watching {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
};
Watching& TheWatch() {
  static Watching watching;
  return watching;
}

}  // namespace

bool ZizeHotplug::WaitUntilWatching(int timeoutMs) {
  Watching& w = TheWatch();
  std::unique_lock<std::mutex> lock(w.lock);
  return w.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&w] { return w.done; });
}

void* devicePlugThread(void* channel) {
  CHotplugMonitor::Options options;
  if (channel != nullptr) options.controlChannel = *static_cast<const int*>(channel);
  CHotplugMonitor monitor(std::move(options));
  const int setup = monitor.Setup();
  {
    Watching& w = TheWatch();
    std::lock_guard<std::mutex> lock(w.lock);
    w.done = true;
    w.changed.notify_all();
  }
  if (setup == 0) monitor.Run(nullptr);
  return nullptr;
}

// ---- the monitor ----------------------------------------------------------------------------------

CHotplugMonitor::CHotplugMonitor() : CHotplugMonitor(Options()) {}

CHotplugMonitor::CHotplugMonitor(Options options)
    : m_options(std::move(options)), m_channel(m_options.controlChannel) {
  m_options.controlChannel = -1;  // owned by m_channel from here on
  if (!m_options.isRegistered) {
    m_options.isRegistered = [](const char* name) {
      return CDevStorage::Instance().IsExistDev(name);
    };
  }
  if (!m_options.pluggedBeforeStart) {
    m_options.pluggedBeforeStart = [](const char* name) {
      CDevStorage::Instance().MarkPluggedBeforeStart(name);
    };
  }
  if (m_options.controlSocket.empty()) m_options.controlSocket = KavroPaths::kControlSocket;
  if (m_options.lockTries < 1) m_options.lockTries = 1;
}

CHotplugMonitor::~CHotplugMonitor() { Release(); }

CHotplugMonitor* CHotplugMonitor::Current() { return t_current; }

void CHotplugMonitor::Release() {
  if (m_context != nullptr) {
    if (m_inRegistered) libusb_hotplug_deregister_callback(m_context, m_in);
    if (m_outRegistered) libusb_hotplug_deregister_callback(m_context, m_out);
  }
  m_inRegistered = m_outRegistered = false;
  TakeInbox();
  // Admissions under way end within their bounds; they use the context until then.
  for (Pending& pending : m_queue) pending.admission.reset();
  for (Pending& pending : m_queue) libusb_unref_device(pending.device);
  m_queue.clear();
  if (m_context != nullptr) libusb_exit(m_context);
  m_context = nullptr;
}

int CHotplugMonitor::Setup() {
  Release();
  int rc = libusb_init(&m_context);
  if (rc != 0) {
    m_context = nullptr;
    KRW_TRACE(g_DevSockTrace, kLevelError, "libusb_init failed %d\n", rc);
    return rc;
  }
  KRW_TRACE(g_DevSockTrace, kLevelInfo, "devicePlugThread in\n");
  if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    KRW_TRACE(g_DevSockTrace, kLevelError,
              "Hotplug capabilites are not supported on this platform\n");
    Release();
    return LIBUSB_ERROR_NOT_SUPPORTED;
  }
  m_enumerating = true;
  rc = libusb_hotplug_register_callback(
      m_context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_ENUMERATE,
      KAVRO_USB_VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, hotplugIn_callback,
      this, &m_in);
  m_enumerating = false;
  if (rc != LIBUSB_SUCCESS) {
    KRW_TRACE(g_DevSockTrace, kLevelError, "Error registering callback 0\n");
    Release();
    return rc;
  }
  m_inRegistered = true;
  rc = libusb_hotplug_register_callback(
      m_context, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_ENUMERATE, KAVRO_USB_VENDOR_ID,
      LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, hotplugOut_callback, this, &m_out);
  if (rc != LIBUSB_SUCCESS) {
    KRW_TRACE(g_DevSockTrace, kLevelError, "Error registering callback 1\n");
    Release();
    return rc;
  }
  m_outRegistered = true;
  return 0;
}

void CHotplugMonitor::Queue(libusb_hotplug_event event, libusb_device* device,
                            const KRW::CString& name) {
  Pending pending{event, libusb_ref_device(device), name, false, m_enumerating.load(), nullptr};
  std::lock_guard<std::mutex> lock(m_inboxLock);
  m_inbox.push_back(std::move(pending));
}

void CHotplugMonitor::HandleOnce(int timeoutMs) {
  if (m_context == nullptr) return;
  // The devices the enumeration reported are waiting already; so may be those of the last round.
  Drain();
  // A post that could not be handed over is tried again soon, less often the longer it fails.
  if (m_postFailing) {
    const int retry = ZizeHotplug::kPostRetryMs << std::min(m_postTries, 4u);
    timeoutMs = std::min(timeoutMs, retry);
  }
  // An admission that ends interrupts the event handling; one that outgrows its hold is seen soon.
  if (AdmissionsRunning()) timeoutMs = std::min(timeoutMs, ZizeHotplug::kAdmissionSliceMs);
  timeval slice{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int rc = libusb_handle_events_timeout_completed(m_context, &slice, nullptr);
  if (rc != 0 && rc != LIBUSB_ERROR_INTERRUPTED && rc != LIBUSB_ERROR_TIMEOUT) {
    // Never spin on a context that keeps failing.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
  }
  Drain();
}

void CHotplugMonitor::Run(const std::atomic<bool>* stop) {
  while (stop == nullptr || !stop->load()) HandleOnce();
}

bool CHotplugMonitor::PostOnChannel(MESSAGE_TYPE type, const KRW::CString& name) {
  if (!m_channel.valid()) return false;
  std::vector<unsigned char> frame;
  if (!FrameControlRequest(type, reinterpret_cast<const unsigned char*>(name.GetString()),
                           static_cast<std::uint32_t>(name.GetLength()), frame)) {
    return false;
  }
  if (SendWhenWritable(m_channel.get(), frame.data(), static_cast<std::uint32_t>(frame.size()),
                       nullptr) != 0) {
    KRW_TRACE(g_DevSockTrace, kLevelError, "daemon channel lost: posts go to the control socket\n");
    m_channel.reset();
    return false;
  }
  // The whole reply is read, so that the next one starts clean: its header, then what it says.
  unsigned char reply[kReplyBufferSize];
  std::uint32_t have = 0;
  std::uint32_t total = static_cast<std::uint32_t>(KAVRO_CTRL_HEADER_SIZE);
  const RecvWait wait{kRecvNoLimit, nullptr, nullptr, -2};
  while (have < total) {
    std::uint32_t n = total - have;
    if (RecvWhenReadable(m_channel.get(), reply + have, &n, wait) != 0) {
      KRW_TRACE(g_DevSockTrace, kLevelError,
                "daemon channel lost: posts go to the control socket\n");
      m_channel.reset();
      break;
    }
    have += n;
    if (have == total && total == KAVRO_CTRL_HEADER_SIZE) {
      total += (std::uint32_t{reply[1]} << 8) | reply[2];
      if (total > sizeof(reply)) {
        m_channel.reset();
        break;
      }
    }
  }
  return true;
}

bool CHotplugMonitor::Drain() {
  CurrentMonitor current(this);
  TakeInbox();
  // Set once an admission still within its hold comes first: the posts behind it wait for it.
  bool held = false;
  for (std::size_t i = 0; i < m_queue.size();) {
    // A device's events go one after the other, in the order libusb reported them.
    if (EarlierOfTheSameDevice(i)) {
      ++i;
      continue;
    }
    Pending& pending = m_queue[i];
    if (pending.event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
      const Step step = Arrived(pending);
      if (step == Step::kAdmitting) {
        const auto age = std::chrono::steady_clock::now() - pending.admission->started;
        held = held || age < std::chrono::milliseconds(ZizeHotplug::kAdmissionHoldMs);
        ++i;
        continue;
      }
      if (step == Step::kDone) {
        libusb_unref_device(pending.device);
        m_queue.erase(m_queue.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
    }
    if (held) {
      ++i;
      continue;
    }
    const bool done = pending.event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? PostArrival(pending)
                                                                           : Left(pending.name);
    // A post not handed over keeps its place: nothing behind it overtakes it.
    if (!done) return false;
    libusb_unref_device(pending.device);
    m_queue.erase(m_queue.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return m_queue.empty();
}

void CHotplugMonitor::TakeInbox() {
  std::lock_guard<std::mutex> lock(m_inboxLock);
  for (Pending& pending : m_inbox) m_queue.push_back(std::move(pending));
  m_inbox.clear();
}

bool CHotplugMonitor::EarlierOfTheSameDevice(std::size_t index) const {
  for (std::size_t i = 0; i < index; ++i) {
    if (m_queue[i].name == m_queue[index].name.GetString()) return true;
  }
  return false;
}

bool CHotplugMonitor::AdmissionsRunning() const {
  return std::any_of(m_queue.begin(), m_queue.end(), [](const Pending& pending) {
    return pending.admission && !pending.admission->done.load();
  });
}

CHotplugMonitor::Admission::Admission(CHotplugMonitor* monitor, libusb_device* device,
                                      const KRW::CString& name, bool beforeStart)
    : started(std::chrono::steady_clock::now()) {
  libusb_ref_device(device);  // the worker's own, dropped when it ends
  try {
    worker = std::thread(&Admission::Run, this, monitor, device, name, beforeStart);
  } catch (const std::system_error&) {
    Run(monitor, device, name, beforeStart);  // no thread to be had: admitted here
  }
}

CHotplugMonitor::Admission::~Admission() {
  if (worker.joinable()) worker.join();
}

void CHotplugMonitor::Admission::Run(CHotplugMonitor* monitor, libusb_device* device,
                                     KRW::CString name, bool beforeStart) {
  {
    CurrentMonitor current(monitor);
    bool isAccepted = false;
    rc = ZizeHotplug::AdmitKey(device, name, beforeStart, &isAccepted);
    accepted = isAccepted;
  }
  libusb_unref_device(device);
  done.store(true);
  // The monitor's thread posts it without waiting for its slice to end.
  if (monitor->m_context != nullptr) libusb_interrupt_event_handler(monitor->m_context);
}

CHotplugMonitor::Step CHotplugMonitor::Arrived(Pending& pending) {
  const KRW::CString& name = pending.name;
  if (pending.admitted) return Step::kPost;
  if (!pending.admission) {
    const std::string key(name.GetString(), static_cast<std::size_t>(name.GetLength()));
    // libusb may report one arrival twice (enumeration and event): one slot per key. A name
    // that left since it was posted is another key at the same place, whose entry is stale.
    if (m_options.isRegistered(name.GetString()) && m_departed.count(key) == 0) {
      KRW_TRACE(g_DevSockTrace, kLevelInfo, "+++++++++ Plug In %s already registered +++++++\n",
                name.GetString());
      return Step::kDone;
    }
    m_departed.erase(key);
    pending.admission =
        std::make_shared<Admission>(this, pending.device, name, pending.beforeStart);
  }
  if (!pending.admission->done.load()) return Step::kAdmitting;
  const std::uint32_t rc = pending.admission->rc;
  const bool accepted = pending.admission->accepted;
  pending.admission.reset();
  if (rc != 0) {
    KRW_TRACE(g_DevSockTrace, kLevelInfo, "+++++++++ DevPluginHandle %x  +++++++\n", rc);
    return Step::kDone;
  }
  if (!accepted) return Step::kDone;
  pending.admitted = true;
  return Step::kPost;
}

bool CHotplugMonitor::PostArrival(const Pending& pending) {
  if (pending.beforeStart) m_options.pluggedBeforeStart(pending.name.GetString());
  return Delivered(SendDevNameToSev(KRW::CString(), pending.name), pending.name);
}

bool CHotplugMonitor::Left(const KRW::CString& name) {
  if (!m_options.isRegistered(name.GetString())) {
    KRW_TRACE(g_DevSockTrace, kLevelInfo, "+++++++++ Plug Out %s No ExistDev +++++++\n",
              name.GetString());
    return true;
  }
  if (!Delivered(DevPlugOutHandle(name), name)) return false;
  // Should the entry outlive the removal, the next arrival at this place replaces it.
  if (m_options.isRegistered(name.GetString())) {
    m_departed.insert(std::string(name.GetString(), static_cast<std::size_t>(name.GetLength())));
  }
  KRW_TRACE(g_DevSockTrace, kLevelInfo, "+++++++++ hotplugOut_callback Success +++++\n");
  return true;
}

bool CHotplugMonitor::Delivered(std::uint32_t rc, const KRW::CString& name) {
  if (rc == 0) {
    if (m_postFailing) {
      KRW_TRACE(g_DevSockTrace, kLevelInfo, "post of %s delivered after %u tries\n",
                name.GetString(), m_postTries + 1);
    }
    m_postFailing = false;
    m_postTries = 0;
    return true;
  }
  if (!m_postFailing) {
    KRW_TRACE(g_DevSockTrace, kLevelError, "post of %s not handed over (%s): tried again\n",
              name.GetString(), std::strerror(errno));
  }
  m_postFailing = true;
  ++m_postTries;
  return false;
}
