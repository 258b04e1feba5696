#include "GuiHost.h"

#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "PinpadProtocol.h"

namespace PinpadHost {
namespace {

// The library's own GUI thread: made once, it keeps its QApplication and event loop for the life
// of the process (it is never stopped: at exit it sits idle in its event loop).
struct OwnGuiThread {
  std::mutex mutex;
  std::condition_variable started;
  bool ready = false;
  QApplication* application = nullptr;
};

OwnGuiThread& Own() {
  static OwnGuiThread* own = new OwnGuiThread();  // lives as long as the thread
  return *own;
}

// Requests handed over from other threads wait here for their turn.
std::mutex& HandoverMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// The chosen platform is given as "-platform", which wins over QT_QPA_PLATFORM: the process's
// environment is left as it is.
void GuiThreadMain(QByteArray platform) {
  static int argc = 3;
  static char name[] = "libW5Pinpad_RNB";
  static char option[] = "-platform";
  static QByteArray chosen = platform;
  static char* argv[] = {name, option, chosen.data(), nullptr};
  QApplication* application = new QApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  {
    std::lock_guard<std::mutex> lock(Own().mutex);
    Own().application = application;
    Own().ready = true;
  }
  Own().started.notify_all();
  QApplication::exec();
}

// Starts the own GUI thread once; false when the platform cannot start.
bool StartOwnGuiThread() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] {
    const QByteArray platform = ChoosePlatform();
    available = !platform.isEmpty();
    if (!available) return;
    std::thread(GuiThreadMain, platform).detach();
    std::unique_lock<std::mutex> lock(Own().mutex);
    Own().started.wait(lock, [] { return Own().ready; });
  });
  return available;
}

bool XDisplayAnswers() {
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen);
  const bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
  if (connection != nullptr) xcb_disconnect(connection);
  return ok;
}

}  // namespace

QByteArray ChoosePlatform() {
  int xDisplay = -1;  // asked once, when an entry needs it: -1 not yet, 0 no, 1 yes
  auto xAnswers = [&xDisplay] {
    if (xDisplay < 0) xDisplay = XDisplayAnswers() ? 1 : 0;
    return xDisplay == 1;
  };
  for (const QByteArray& listed : qgetenv("QT_QPA_PLATFORM").split(';')) {
    const QByteArray entry = listed.trimmed();
    const QByteArray name = entry.split(':').first().trimmed();
    if (name == "offscreen" || name == "minimal") return entry;
    if (name == "xcb" && xAnswers()) return entry;
  }
  // A Wayland session's own X server, or the default platform.
  return xAnswers() ? QByteArray("xcb") : QByteArray();
}

bool PlatformAvailable() { return !ChoosePlatform().isEmpty(); }

std::uint32_t RunWithDialogs(const std::function<std::uint32_t()>& unguarded) {
  // No exception may cross Qt's event loop or the library's border.
  auto request = [&unguarded]() noexcept -> std::uint32_t {
    try {
      return unguarded();
    } catch (...) {
      return PINPAD_RESULT_FAILED;
    }
  };
  QCoreApplication* core = QCoreApplication::instance();
  if (core == nullptr) {
    if (!StartOwnGuiThread()) return PINPAD_RESULT_FAILED;
    core = QCoreApplication::instance();
  }
  if (qobject_cast<QApplication*>(core) == nullptr) return PINPAD_RESULT_FAILED;
  if (QThread::currentThread() == core->thread()) return request();

  std::lock_guard<std::mutex> turn(HandoverMutex());
  std::uint32_t result = PINPAD_RESULT_FAILED;
  const bool delivered = QMetaObject::invokeMethod(
      core, [&request, &result] { result = request(); }, Qt::BlockingQueuedConnection);
  return delivered ? result : PINPAD_RESULT_FAILED;
}

}  // namespace PinpadHost
