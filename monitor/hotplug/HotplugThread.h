// The hot-plug thread: watches the USB bus through libusb's hot-plug callbacks for devices of the
// maker's vendor id. An arriving device gets its device name and is opened briefly, under the
// device's named lock, to read its model code; a key with the model code "8417" or "8436" is
// posted to the daemon's control socket (KAVRO_MSG_UKEYCOMMING with the device name). A device
// that leaves and is registered is posted as KAVRO_MSG_UKEYREMOVE. The thread never changes the
// registry itself: the main loop registers and removes keys when it gets the messages.
//
// The callbacks do no USB transfers (libusb refuses synchronous transfers inside callbacks that
// its event handling dispatches): they take a reference on the device and queue the event. The
// thread works through the queue, in order, after each round of event handling, and posts one
// message at a time, so arrivals and removals reach the main loop one at a time and each device's
// in the order libusb reported them. Each admission (lock, take-back, model code) runs on a worker
// thread of its own, so that one key's admission never holds up another's: the posts keep the
// order of the queue, but one behind an admission that runs longer than kAdmissionHoldMs (a key
// that is slow to answer) goes first. A post that the control socket cannot take yet (no
// descriptor for it, the backlog full) is never dropped: it keeps its place and is tried again
// shortly, and nothing behind it overtakes it. Keys present at start are reported by the
// enumeration of the arrival callback's registration; the registry hears of them as such (an
// earlier daemon may have left them verified).
#ifndef ZIZEWATCH_HOTPLUG_THREAD_H
#define ZIZEWATCH_HOTPLUG_THREAD_H

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "KavroProtocol.h"
#include "krwstring.h"
#include "unix/krwunix.fd.h"

namespace ZizeHotplug {
// Model codes of the keys the daemon serves (the first four characters of the code).
inline constexpr const char* kAcceptedModels[] = {"8417", "8436"};
constexpr std::size_t kModelCodeSize = 4;
// The named lock is tried every kLockRetryMs, at most kLockTries times.
constexpr int kLockRetryMs = 200;
constexpr int kLockTries = 50;
// Longest wait of one round of event handling, in milliseconds; while admissions run, at most
// kAdmissionSliceMs.
constexpr int kEventSliceMs = 1000;
constexpr int kAdmissionSliceMs = 100;
// An admission that runs longer than this no longer keeps the posts behind it waiting.
constexpr int kAdmissionHoldMs = 2000;
// The key's answer to the admission's first command while it waits for its button or keypad
// (an earlier daemon ended during a confirmation): the wait is ended and the key read again.
constexpr std::uint16_t kWaitingStatus = 0x6985;
// Result of an admission that could not take the device's named lock.
constexpr std::uint32_t kLockTimeout = 0x8000000Bu;
// Result of a post that could not be handed over to the control socket.
constexpr std::uint32_t kPostFailed = 0xE011FFFFu;
// A post that could not be handed over is tried again after this many milliseconds, doubled
// with each failure up to 16 times as long.
constexpr int kPostRetryMs = 100;

// Whether a model code is one of the accepted ones.
bool IsAcceptedModel(const KRW::CString& model);
}  // namespace ZizeHotplug

// ---- the thread and its callbacks -------------------------------------------------------------

// The thread body, started detached by the daemon's start-up. The argument, when not null, points
// at the descriptor of the daemon's own channel to its control loop (CControlServer::
// OpenDaemonChannel), which the thread then owns and posts on; without it (or once it fails) the
// thread posts to the control socket. Runs for the life of the process, or ends at once when
// hot-plug is unavailable or a callback cannot be registered (the daemon then runs on without
// key detection).
void* devicePlugThread(void* channel);
namespace ZizeHotplug {
// Waits at most timeoutMs until devicePlugThread watches the bus: its callbacks registered and the
// keys present then queued (or its set-up failed). A key plugged in after that is a new arrival.
// True when it does.
bool WaitUntilWatching(int timeoutMs);
}  // namespace ZizeHotplug
// libusb hot-plug callbacks; both return 0 so that they stay registered. user_data is the
// CHotplugMonitor that queues the event.
int hotplugIn_callback(libusb_context* ctx, libusb_device* device, libusb_hotplug_event event,
                       void* user_data);
int hotplugOut_callback(libusb_context* ctx, libusb_device* device, libusb_hotplug_event event,
                        void* user_data);

// ---- admission --------------------------------------------------------------------------------

// The device name of a device (see usb/DeviceName.h); 0, or -1 for a null device or descriptor.
int GetDevName(libusb_device* device, const libusb_device_descriptor* descriptor,
               KRW::CString& name);
// Lock, model code, unlock, and the arrival posted when the model code is accepted. 0 (also for a
// model code that is not accepted), the session's code when the model code cannot be read,
// ZizeHotplug::kLockTimeout, or ZizeHotplug::kPostFailed.
std::uint32_t DevPluginHandle(libusb_device* device, const KRW::CString& name);
// Reads the model code over a short session on the device; the device is released again on
// return; `foundAtStart`: the key was plugged in before the daemon started. 0 or the session's
// error code.
std::uint32_t GetDevCustomID(libusb_device* device, KRW::CString& model, const KRW::CString& name,
                             bool foundAtStart);
// Posts KAVRO_MSG_UKEYCOMMING with the device name and waits for the reply (the model code is not
// used). 0 once the message is handed over, ZizeHotplug::kPostFailed when it could not be.
std::uint32_t SendDevNameToSev(const KRW::CString& model, const KRW::CString& name);
// Posts KAVRO_MSG_UKEYREMOVE with the device name and waits for the reply; 0 or kPostFailed.
std::uint32_t DevPlugOutHandle(const KRW::CString& name);
namespace ZizeHotplug {
// Lock, model code and unlock: 0 with *accepted telling whether the model code is one of the
// accepted ones; the session's code when it cannot be read; kLockTimeout.
std::uint32_t AdmitKey(libusb_device* device, const KRW::CString& name, bool foundAtStart,
                       bool* accepted);
// The device's named lock /tmp/.<device name>.sem, taken without waiting: 0 when taken, else
// non-zero ("Create file error!" on standard output when the lock cannot be created).
int LockForDev(const KRW::CString& name);
// Releases the device's named lock and removes it.
int RemoveSemFile(const KRW::CString& name);
}  // namespace ZizeHotplug

// ---- the monitor the thread runs --------------------------------------------------------------

class CHotplugMonitor {
 public:
  struct Options {
    // Whether a device name is registered; default: the daemon's registry.
    std::function<bool(const char*)> isRegistered;
    // Told, before its arrival is posted, of a key that was plugged in before the monitor
    // started (the enumeration of its registration reported it); default: the daemon's registry
    // (CDevStorage::MarkPluggedBeforeStart).
    std::function<void(const char*)> pluggedBeforeStart;
    // The control socket the messages go to.
    std::string controlSocket;
    // The daemon's own channel to its control loop, which the monitor then owns: messages go
    // there while it works, to the control socket otherwise. -1: none.
    int controlChannel = -1;
    int lockTries = ZizeHotplug::kLockTries;
    int lockRetryMs = ZizeHotplug::kLockRetryMs;
  };

  CHotplugMonitor();
  explicit CHotplugMonitor(Options options);
  // Deregisters the callbacks, drops queued devices and ends the libusb context.
  ~CHotplugMonitor();
  CHotplugMonitor(const CHotplugMonitor&) = delete;
  CHotplugMonitor& operator=(const CHotplugMonitor&) = delete;

  // Own libusb context, hot-plug capability, both callbacks (the arrival callback enumerates the
  // devices present). 0, or the failure (traced; the context is released again).
  int Setup();
  // One round: handles libusb events for at most timeoutMs, then every queued event.
  void HandleOnce(int timeoutMs = ZizeHotplug::kEventSliceMs);
  // Rounds until stop becomes true (forever when stop is null).
  void Run(const std::atomic<bool>* stop);

  // Called by the callbacks, on whichever thread handles libusb's events: queues an event with a
  // reference on the device.
  void Queue(libusb_hotplug_event event, libusb_device* device, const KRW::CString& name);
  // Handles the queued events in order: starts the admissions of arrivals, posts what is ready
  // (an arrival once its admission accepted the key). A post that cannot be handed over stops the
  // round and stays in its place (the next round tries it again). True when the queue is empty.
  bool Drain();

  // Posts one message with the device name on the daemon's own channel and reads its whole
  // reply. True once it is sent; false when there is no channel or it failed before (the
  // channel is then dropped and the caller posts to the control socket).
  bool PostOnChannel(MESSAGE_TYPE type, const KRW::CString& name);

  const Options& GetOptions() const noexcept { return m_options; }
  // The monitor whose callbacks and admission run on this thread, if any.
  static CHotplugMonitor* Current();

 private:
  // One admission on a worker thread of its own (joined when destroyed).
  struct Admission {
    Admission(CHotplugMonitor* monitor, libusb_device* device, const KRW::CString& name,
              bool beforeStart);
    ~Admission();
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    void Run(CHotplugMonitor* monitor, libusb_device* device, KRW::CString name, bool beforeStart);

    std::chrono::steady_clock::time_point started;
    std::atomic<bool> done{false};
    std::uint32_t rc = 0;   // once done: AdmitKey's result
    bool accepted = false;  // once done: the model code is one of the accepted ones
    std::thread worker;
  };
  struct Pending {
    libusb_hotplug_event event;
    libusb_device* device;  // one reference held
    KRW::CString name;
    bool admitted;  // an arrival whose model code was read and accepted: only its post is left
    bool beforeStart;  // reported by the enumeration: plugged in before the monitor started
    std::shared_ptr<Admission> admission;  // an arrival's, once started
  };
  // What an arrival has to do next.
  enum class Step { kAdmitting, kPost, kDone };
  Step Arrived(Pending& pending);
  // Each true when the event is done with, false when its post must be tried again.
  bool PostArrival(const Pending& pending);
  bool Left(const KRW::CString& name);
  bool Delivered(std::uint32_t rc, const KRW::CString& name);
  // Moves what the callbacks queued into m_queue.
  void TakeInbox();
  // An entry before the one at index that is of the same device.
  bool EarlierOfTheSameDevice(std::size_t index) const;
  bool AdmissionsRunning() const;
  void Release();

  Options m_options;
  KRW::UniqueFd m_channel;
  libusb_context* m_context = nullptr;
  libusb_hotplug_callback_handle m_in = 0;
  libusb_hotplug_callback_handle m_out = 0;
  bool m_inRegistered = false;
  bool m_outRegistered = false;
  std::atomic<bool> m_enumerating{false};  // the arrival callback's registration reports the keys present
  std::mutex m_inboxLock;
  std::deque<Pending> m_inbox;  // queued by the callbacks, taken into m_queue by Drain
  std::deque<Pending> m_queue;
  std::set<std::string> m_departed;  // left, yet still registered after their removal's post
  bool m_postFailing = false;        // one trace line per run of failed posts
  unsigned int m_postTries = 0;
};

#endif
