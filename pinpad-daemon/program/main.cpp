// KavroPinpadDaemon: shows the PIN pad library's dialogs for other processes of its user (and
// root). Started by openPinpadDaemon.sh; one instance per user at a time; runs until SIGINT or
// SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QTextCodec>

#include <string>

#include "KavroPaths.h"
#include "PinpadFolder.h"
#include "PinpadStart.h"
#include "ServerManager.h"
#include "SingleInstance.h"
#include "unix/krwunix.fd.h"

namespace {

// Ends the process at once with status 255; nothing but _exit is safe in a signal handler.
void OnStopSignal(int) { ::_exit(255); }

void initSigAction() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // The token of the start that ran this program, before anything could start a process that
  // inherits it: the client that started it sees the start under way until the daemon listens,
  // or until the program ends (a second copy at the lock below, a start that fails).
  KRW::UniqueFd start(TakePinpadStartToken());
  // The single-instance lock before anything else: a second copy (the start script runs before
  // every request) ends here without starting the toolkit, and the clients of the one that
  // starts see from the lock that it is on its way (PinpadFolder.h).
  const std::string folder = PinpadDaemonFolder(::geteuid(), true);
  const int lock = folder.empty() ? -1 : pinpad_daemon::checkSingleProcess(folder);
  if (lock < 0) return -1;
  // The dialogs need an X display; a "-platform" argument still chooses another platform.
  qputenv("QT_QPA_PLATFORM", "xcb");
  QCoreApplication::addLibraryPath(QString::fromUtf8(KavroPaths::kInstallDir));
  QApplication application(argc, argv);
  QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF8"));
  QApplication::setQuitOnLastWindowClosed(false);
  initSigAction();

  // Made on the heap and never destroyed: the process ends only through its signal handler.
  auto* manager = new serverManager();
  if (!manager->init(lock)) {
    delete manager;
    return -1;
  }
  // It listens: the start is over.
  start.reset();
  return QApplication::exec();
}
